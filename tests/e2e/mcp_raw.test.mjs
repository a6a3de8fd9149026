// skerrywick-mcp spoken to in raw lines: what the official client never
// sends (invalid JSON, odd ids, malformed requests) and the replies' exact
// shape on the wire.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { spawnRawBridge, startStandIn, tempDir } from './mcp_helpers.mjs';

describe('skerrywick-mcp raw JSON-RPC lines', () => {
  let backend;
  let bridge;
  let tmp;

  before(async () => {
    backend = await startStandIn({ '/api/health': { body: { otlpGrpcPort: 4317 } } });
    tmp = tempDir();
    bridge = spawnRawBridge(['--backend-url', backend.url], { HOME: tmp.dir });
  });
  after(async () => {
    bridge.child.kill('SIGKILL');
    await backend.close();
    tmp.remove();
  });

  // Sends `line` and returns the next reply, parsed, with its raw text.
  async function exchange(line) {
    bridge.send(line);
    const raw = await bridge.nextLine();
    return { raw, msg: JSON.parse(raw) };
  }

  test('initialize negotiates the protocol version', async () => {
    const init = (v, id) => `{"jsonrpc":"2.0","id":${id},"method":"initialize","params":{"protocolVersion":"${v}","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}`;
    for (const v of ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05']) {
      const { msg } = await exchange(init(v, 1));
      assert.equal(msg.result.protocolVersion, v);
    }
    const { raw, msg } = await exchange(init('1999-01-01', 2));
    assert.equal(msg.result.protocolVersion, '2025-11-25');
    assert.equal(raw, '{"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25","capabilities":{"resources":{"subscribe":true,"listChanged":false},"tools":{"listChanged":true}},"serverInfo":{"name":"skerrywick","version":"1.0.0"}}}');
  });

  test('invalid JSON: parse error with a null id', async () => {
    const { msg } = await exchange('{"jsonrpc":"2.0","id":1,"method":');
    assert.equal(msg.id, null);
    assert.equal(msg.error.code, -32700);
    const again = await exchange('not json at all');
    assert.equal(again.msg.error.code, -32700);
  });

  test('notifications get no reply', async () => {
    bridge.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
    bridge.send('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}');
    bridge.send('{"jsonrpc":"2.0","method":"no/such/notification"}');
    const { raw } = await exchange('{"jsonrpc":"2.0","id":"after","method":"ping"}');
    assert.equal(raw, '{"jsonrpc":"2.0","id":"after","result":{}}', 'the ping answer is the very next line');
  });

  test('ids are echoed exactly as sent', async () => {
    for (const id of ['"abc-1"', '"x\\"y"', '""', '0', '-7', '1.50', '12345678901234567890', '1e3']) {
      const { raw } = await exchange(`{"jsonrpc":"2.0","id":${id},"method":"ping"}`);
      assert.equal(raw, `{"jsonrpc":"2.0","id":${id},"result":{}}`);
    }
  });

  test('malformed requests', async () => {
    const cases = [
      ['{"jsonrpc":"2.0","id":5}', -32600, 5],
      ['42', -32600, null],
      ['{"jsonrpc":"1.0","id":6,"method":"ping"}', -32600, 6],
      ['{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', -32600, null],
      ['{"jsonrpc":"2.0","id":7,"method":5}', -32600, 7],
      ['{"jsonrpc":"2.0","id":8,"method":"nope"}', -32601, 8],
      ['{"jsonrpc":"2.0","id":9,"method":"logging/setLevel","params":{"level":"info"}}', -32601, 9],
      ['{"jsonrpc":"2.0","id":10,"method":"tools/list","params":5}', -32602, 10],
      ['{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{}}', -32602, 11],
      ['{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"nope"}}', -32602, 12],
      ['{"jsonrpc":"2.0","id":13,"method":"resources/read","params":{}}', -32602, 13],
      ['{"jsonrpc":"2.0","id":14,"method":"resources/read","params":{"uri":"skerrywick://nope"}}', -32002, 14],
      ['{"jsonrpc":"2.0","id":15,"method":"resources/subscribe","params":{"uri":"skerrywick://nope"}}', -32002, 15],
    ];
    for (const [line, code, id] of cases) {
      const { msg } = await exchange(line);
      assert.equal(msg.jsonrpc, '2.0', line);
      assert.equal(msg.error?.code, code, line);
      assert.equal(msg.id, id, line);
      assert.equal(typeof msg.error.message, 'string');
    }
  });

  test('lists, subscriptions and a tool call on the wire', async () => {
    let r = await exchange('{"jsonrpc":"2.0","id":20,"method":"resources/templates/list"}');
    assert.equal(r.raw, '{"jsonrpc":"2.0","id":20,"result":{"resourceTemplates":[]}}');
    r = await exchange('{"jsonrpc":"2.0","id":21,"method":"resources/subscribe","params":{"uri":"skerrywick://stats"}}');
    assert.equal(r.raw, '{"jsonrpc":"2.0","id":21,"result":{}}');
    r = await exchange('{"jsonrpc":"2.0","id":22,"method":"resources/unsubscribe","params":{"uri":"skerrywick://stats"}}\r');
    assert.equal(r.raw, '{"jsonrpc":"2.0","id":22,"result":{}}', 'a line may end in CR LF');
    r = await exchange('{"jsonrpc":"2.0","id":23,"method":"tools/call","params":{"name":"get_receiver_info","arguments":"not an object"}}');
    assert.equal(r.msg.result.isError, undefined);
    assert.match(r.msg.result.content[0].text, /"grpcEndpoint": "http:\/\/127\.0\.0\.1:4317"/);
    r = await exchange('{"jsonrpc":"2.0","id":24,"method":"tools/call","params":{"name":"get_trace","arguments":{}}}');
    assert.equal(r.raw, '{"jsonrpc":"2.0","id":24,"result":{"content":[{"type":"text","text":"trace_id is required"}],"isError":true}}');
  });

  test('batches: one array of replies under 2025-03-26, refused under the versions that dropped them', async () => {
    const init = (v) => `{"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"${v}","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}`;
    const batch = '[{"jsonrpc":"2.0","id":1,"method":"ping"}]';
    const refused = (msg) => {
      assert.equal(msg.id, null);
      assert.equal(msg.error.code, -32600);
    };
    for (const v of ['2025-11-25', '2025-06-18']) {
      assert.equal((await exchange(init(v))).msg.result.protocolVersion, v);
      refused((await exchange(batch)).msg);
      refused((await exchange('[]')).msg);
    }

    assert.equal((await exchange(init('2025-03-26'))).msg.result.protocolVersion, '2025-03-26');
    const { raw, msg } = await exchange('[' + [
      '{"jsonrpc":"2.0","id":"logs","method":"tools/call","params":{"name":"get_receiver_info"}}',
      '{"jsonrpc":"2.0","method":"notifications/initialized"}',
      '{"jsonrpc":"2.0","id":2.50,"method":"ping"}',
      '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}}',
      '"not a message"',
      '{"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"skerrywick://nope"}}',
    ].join(',') + ']');
    assert.ok(Array.isArray(msg), raw);
    const byId = new Map(msg.map((r) => [JSON.stringify(r.id), r]));
    assert.deepEqual([...byId.keys()].sort(), ['"logs"', '2.5', '3', '4', 'null']);
    assert.match(byId.get('"logs"').result.content[0].text, /"grpcEndpoint": "http:\/\/127\.0\.0\.1:4317"/);
    assert.deepEqual(byId.get('2.5').result, {});
    assert.match(raw, /"id":2\.50,/, 'ids are echoed as sent inside a batch too');
    assert.equal(byId.get('3').error.code, -32602);
    assert.equal(byId.get('null').error.code, -32600);
    assert.equal(byId.get('4').error.code, -32002);

    // Only notifications: nothing comes back; an empty batch is invalid.
    bridge.send('[{"jsonrpc":"2.0","method":"notifications/initialized"}]');
    assert.equal((await exchange('{"jsonrpc":"2.0","id":"after","method":"ping"}')).raw,
      '{"jsonrpc":"2.0","id":"after","result":{}}');
    refused((await exchange('[]')).msg);
    // initialize may not be batched.
    const inBatch = await exchange(`[${init('2025-03-26')}]`);
    assert.equal(inBatch.msg[0].error.code, -32600);
    assert.equal(inBatch.msg[0].id, 'init');
  });

  test('end of input ends the bridge with status 0 and nothing extra on stdout', async () => {
    bridge.child.stdin.end();
    const { code } = await bridge.exited;
    assert.equal(code, 0, bridge.stderrText());
    assert.deepEqual(bridge.pendingLines(), []);
  });
});
