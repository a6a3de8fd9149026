// skerrywick-mcp start-up: command line, backend resolution through flag,
// environment and port files, the health check and the exit statuses. The
// binary runs with standard input closed (serving ends at once after a
// successful start).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { deadPort, runBridge, spawnRawBridge, startStandIn, tempDir, waitFor } from './mcp_helpers.mjs';

const MAC_DIR = ['Library', 'Application Support', 'Skerrywick'];
const SANDBOX_DIR = ['Library', 'Containers', 'com.tavorn.Skerrywick', 'Data', 'Library', 'Application Support', 'Skerrywick'];

function writePort(dir, content) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'api-port'), content);
}

// The diagnostic lines without their date and time.
function logLines(stderr) {
  return stderr.split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /, ''));
}

describe('skerrywick-mcp start-up', () => {
  let healthy;
  let unhealthy;
  let tmp;
  let home;

  before(async () => {
    healthy = await startStandIn({ '/api/health': { body: { healthy: true } } });
    unhealthy = await startStandIn({ '/api/health': { status: 503, body: { error: 'starting' } } });
  });
  after(async () => {
    await healthy.close();
    await unhealthy.close();
  });
  const fresh = () => {
    tmp?.remove();
    tmp = tempDir();
    home = path.join(tmp.dir, 'home');
    fs.mkdirSync(home);
  };
  after(() => tmp?.remove());

  test('help and malformed command lines', async () => {
    for (const flag of ['-h', '--help', '-help']) {
      const r = await runBridge([flag]);
      assert.equal(r.code, 0, flag);
      assert.match(r.stderr, /-backend-url string/);
      assert.match(r.stderr, /Skerrywick backend API URL\. Empty: use SKERRYWICK_BACKEND_URL, then the backend's api-port file, then http:\/\/localhost:9696/);
      assert.equal(r.stdout, '');
    }
    let r = await runBridge(['--nope']);
    assert.equal(r.code, 2);
    assert.match(r.stderr, /^flag provided but not defined: -nope\n/);
    assert.match(r.stderr, /Skerrywick backend API URL/);
    r = await runBridge(['-backend-url']);
    assert.equal(r.code, 2);
    assert.match(r.stderr, /^flag needs an argument: -backend-url\n/);
  });

  test('every flag form reaches the backend; end of input ends with 0', async () => {
    fresh();
    for (const args of [['--backend-url', healthy.url], [`--backend-url=${healthy.url}`], ['-backend-url', healthy.url],
      [`-backend-url=${healthy.url}`, 'ignored', '--nope']]) {
      const r = await runBridge(args, { HOME: home });
      assert.equal(r.code, 0, `${args}: ${r.stderr}`);
      assert.equal(r.stdout, '', 'standard output carries the protocol alone');
      assert.deepEqual(logLines(r.stderr), [
        'Skerrywick MCP server starting',
        `Backend URL from --backend-url: ${healthy.url}`,
        `Backend health check passed (${healthy.url})`,
      ]);
    }
  });

  test('the flag wins over the variable; nothing else is probed', async () => {
    fresh();
    const other = await startStandIn({ '/api/health': { body: {} } });
    writePort(path.join(home, ...MAC_DIR), `${other.port}\n`);
    const r = await runBridge(['--backend-url', healthy.url], { HOME: home, DATA_DIR: path.join(home, ...MAC_DIR), SKERRYWICK_BACKEND_URL: other.url });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(other.requests.length, 0);
    await other.close();

    const before = healthy.requests.length;
    const e = await runBridge([], { HOME: home, SKERRYWICK_BACKEND_URL: healthy.url });
    assert.equal(e.code, 0, e.stderr);
    assert.ok(logLines(e.stderr).includes(`Backend URL from SKERRYWICK_BACKEND_URL: ${healthy.url}`), e.stderr);
    assert.deepEqual(healthy.requests.slice(before).map((q) => q.path), ['/api/health'], 'only the health check');
  });

  test('port files: stale ones are logged and skipped, the first live one wins', async () => {
    fresh();
    const stale = await deadPort();
    const dbDir = path.join(tmp.dir, 'db');
    const dataDir = path.join(tmp.dir, 'data');
    writePort(dbDir, `${stale}\n`);
    writePort(dataDir, ` ${healthy.port}\r\n`);
    writePort(path.join(home, ...MAC_DIR), `${unhealthy.port}\n`);
    const r = await runBridge([], {
      HOME: home, SKERRYWICK_BACKEND_URL: '', SKERRYWICK_DB_PATH: path.join(dbDir, 'skerrywick.db'), DATA_DIR: dataDir,
    });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(logLines(r.stderr), [
      'Skerrywick MCP server starting',
      `Port file in ${dbDir} names http://127.0.0.1:${stale}, but no backend answered there`,
      `Backend URL from port file in ${dataDir}: http://127.0.0.1:${healthy.port}`,
      `Backend health check passed (http://127.0.0.1:${healthy.port})`,
    ]);
  });

  test('port files in the home folder and the sandbox container; invalid ones are silent', async () => {
    fresh();
    const dataDir = path.join(tmp.dir, 'data');
    writePort(dataDir, '65536\n');
    writePort(path.join(home, ...MAC_DIR), `+${unhealthy.port}`);
    writePort(path.join(home, ...SANDBOX_DIR), `${healthy.port}\n`);
    const r = await runBridge([], { HOME: home, DATA_DIR: dataDir });
    assert.equal(r.code, 0, r.stderr);
    const macDir = path.join(home, ...MAC_DIR);
    const sandboxDir = path.join(home, ...SANDBOX_DIR);
    assert.deepEqual(logLines(r.stderr).slice(1, 3), [
      `Port file in ${macDir} names http://127.0.0.1:${unhealthy.port}, but no backend answered there`,
      `Backend URL from port file in ${sandboxDir}: http://127.0.0.1:${healthy.port}`,
    ]);
  });

  test('a FIFO in place of the port file does not hang the start-up', async () => {
    fresh();
    const dataDir = path.join(tmp.dir, 'data');
    fs.mkdirSync(dataDir);
    execFileSync('mkfifo', [path.join(dataDir, 'api-port')]);
    writePort(path.join(home, ...MAC_DIR), `${healthy.port}\n`);
    const r = await runBridge([], { HOME: home, DATA_DIR: dataDir }, { timeoutMs: 20000 });
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stderr, /Backend URL from port file in .*Application Support\/Skerrywick: /);
  });

  test('no backend anywhere: dev default, not reachable, status 1', async () => {
    fresh();
    const r = await runBridge([], { HOME: '' });
    assert.equal(r.code, 1);
    const lines = logLines(r.stderr);
    assert.equal(lines[1], 'No port file found; using the dev default http://localhost:9696');
    assert.match(lines[2], /^Backend health check failed: backend not reachable: /);
    assert.equal(lines.length, 4, 'one line of advice follows');
    assert.match(lines[3], /desktop app/);
  });

  test('a backend answering 503: unhealthy, status 1', async () => {
    fresh();
    const r = await runBridge(['--backend-url', unhealthy.url], { HOME: home });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /Backend health check failed: backend unhealthy: status 503\n/);

    const d = await runBridge(['--backend-url', `http://127.0.0.1:${await deadPort()}`], { HOME: home });
    assert.equal(d.code, 1);
    assert.match(d.stderr, /Backend health check failed: backend not reachable: /);
  });

  test('user information and queries of URLs are never logged', async () => {
    fresh();
    const anything = await startStandIn({ '/*': { body: {} } });
    const secretUrl = `http://alice:s3cret@127.0.0.1:${anything.port}/?token=t0ken`;
    for (const [args, env] of [[['--backend-url', secretUrl], {}], [[], { SKERRYWICK_BACKEND_URL: secretUrl }]]) {
      const r = await runBridge(args, { HOME: home, ...env });
      assert.equal(r.code, 0, r.stderr);
      assert.doesNotMatch(r.stderr, /s3cret|alice|t0ken/);
      assert.match(r.stderr, new RegExp(`Backend health check passed \\(http://127\\.0\\.0\\.1:${anything.port}/\\)`));
    }
    await anything.close();
  });

  test('SIGTERM while serving ends with status 1 and the cancellation', async () => {
    fresh();
    const bridge = spawnRawBridge(['--backend-url', healthy.url], { HOME: home });
    await waitFor(() => bridge.stderrText().includes('Backend health check passed'), 30000, 'the start-up');
    bridge.child.kill('SIGTERM');
    const { code } = await bridge.exited;
    assert.equal(code, 1);
    assert.match(bridge.stderrText(), /MCP server error: context canceled\n/);
  });
});
