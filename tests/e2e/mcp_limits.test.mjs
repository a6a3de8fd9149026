// skerrywick-mcp under hostile or careless input: lines nested a million
// levels deep or longer than any message, and a client that closes its input
// while calls hang on the backend. The bridge answers what it can, never
// crashes, and ends promptly.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { spawnRawBridge, startStandIn, tempDir, waitFor } from './mcp_helpers.mjs';

const INIT = '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}';

describe('skerrywick-mcp limits', () => {
  let tmp;
  before(() => { tmp = tempDir(); });
  after(() => tmp.remove());

  test('deep and over-long lines get a parse error; the next request is served', async () => {
    const backend = await startStandIn({ '/api/health': { body: {} } });
    const bridge = spawnRawBridge(['--backend-url', backend.url], { HOME: tmp.dir });
    try {
      const parseError = async (line, message) => {
        bridge.send(line);
        const reply = JSON.parse(await bridge.nextLine());
        assert.equal(reply.id, null);
        assert.equal(reply.error.code, -32700);
        assert.equal(reply.error.message, message);
      };
      const depth = 1_000_000;
      await parseError(
        `{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_logs","arguments":${'['.repeat(depth)}${']'.repeat(depth)}}}`,
        'Parse error: JSON nests deeper than 256 levels');
      await parseError(`{"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":"${'x'.repeat(17 * 1024 * 1024)}"}}`,
        'Parse error: the message is longer than 16777216 bytes');
      bridge.send('{"jsonrpc":"2.0","id":3,"method":"ping"}');
      assert.equal(await bridge.nextLine(), '{"jsonrpc":"2.0","id":3,"result":{}}');
      bridge.child.stdin.end();
      assert.equal((await bridge.exited).code, 0, bridge.stderrText());
    } finally {
      bridge.child.kill('SIGKILL');
      await backend.close();
    }
  });

  test('end of input with calls queued against a hanging backend: waiting calls dropped, exit at once', async () => {
    const backend = await startStandIn({
      '/api/health': { body: {} },
      '/api/logs': () => new Promise(() => {}), // never answers
    });
    const bridge = spawnRawBridge(['--backend-url', backend.url], { HOME: tmp.dir });
    try {
      bridge.send(INIT);
      await bridge.nextLine();
      const calls = 105;
      for (let i = 1; i <= calls; i++) {
        bridge.send(`{"jsonrpc":"2.0","id":${i},"method":"tools/call","params":{"name":"query_logs","arguments":{"limit":${i}}}}`);
      }
      await waitFor(() => backend.requests.filter((r) => r.path === '/api/logs').length === 5, 30000, 'five calls running');
      const started = Date.now();
      bridge.child.stdin.end();
      const { code } = await bridge.exited;
      const took = Date.now() - started;
      assert.equal(code, 0, bridge.stderrText());
      // Each backend request may take 30 s; the bridge must not wait for them.
      assert.ok(took < 15000, `the bridge took ${took} ms to end`);
      assert.equal(backend.requests.filter((r) => r.path === '/api/logs').length, 5, 'waiting calls never started');
      for (const line of bridge.pendingLines()) {
        const reply = JSON.parse(line);
        assert.ok(reply.result?.isError || reply.error, line);
      }
    } finally {
      bridge.child.kill('SIGKILL');
      await backend.close();
    }
  });
});
