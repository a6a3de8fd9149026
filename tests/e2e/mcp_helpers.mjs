// Helpers for the end-to-end tests of skerrywick-mcp: a stand-in backend, the
// bridge started under the real MCP client, and the bridge run on its own
// with standard input closed. Reusable by tests against the real backend:
//
//   const bridge = await startBridge(backendUrl);
//   const result = await bridge.client.callTool({ name: 'query_logs', arguments: {} });
//   await bridge.close();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { eventually } from './poll.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The bridge executable: SKERRYWICK_MCP_BIN (set by ctest), else the usual build folders.
// A program of a build tree: the path in `envVar` when set, else
// apps/<name>/<name> in the first of `dirs` (below the repository) that has it.
export function builtProgram(envVar, name, dirs) {
  if (process.env[envVar]) return process.env[envVar];
  for (const dir of dirs) {
    const p = path.resolve(here, '..', '..', dir, 'apps', name, name);
    if (fs.existsSync(p)) return p;
  }
  throw new Error(`${name} not found: set ${envVar}`);
}

export function bridgeBinary() {
  return builtProgram('SKERRYWICK_MCP_BIN', 'skerrywick-mcp', ['build-mcp', 'build']);
}

// A small HTTP server on a free loopback port. `routes` maps a path (without
// query) or a path prefix ending in "*" to a reply {status, body, delayMs} or
// to a function of the request giving one. Every request is recorded with
// its raw path and raw query text. A reply may add `headers`.
export async function startStandIn(routes = {}) {
  const requests = [];
  let inFlight = 0;
  const stats = { maxInFlight: 0 };
  const server = http.createServer(async (req, res) => {
    const [rawPath, ...rest] = req.url.split('?');
    const record = { method: req.method, path: rawPath, query: rest.join('?'), headers: req.headers };
    requests.push(record);
    inFlight++;
    stats.maxInFlight = Math.max(stats.maxInFlight, inFlight);
    try {
      let route = routes[rawPath];
      if (route === undefined) {
        const prefix = Object.keys(routes).find((k) => k.endsWith('*') && rawPath.startsWith(k.slice(0, -1)));
        route = prefix === undefined ? undefined : routes[prefix];
      }
      let reply = typeof route === 'function' ? await route(record) : route;
      if (reply === undefined) reply = { status: 404, body: '404 page not found\n' };
      if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
      res.writeHead(reply.status ?? 200, { 'Content-Type': reply.contentType ?? 'application/json', ...reply.headers });
      res.end(typeof reply.body === 'string' || Buffer.isBuffer(reply.body) ? reply.body : JSON.stringify(reply.body) + '\n');
    } finally {
      inFlight--;
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    routes,
    requests,
    stats,
    last: () => requests.at(-1),
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}

// A loopback port with nothing listening on it (taken, then released).
export async function deadPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A fresh temporary folder, removed by the returned function.
export function tempDir(prefix = 'skw-mcp-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// The environment the bridge runs with: nothing of ours leaks in (the
// transport adds only PATH, HOME and a few more, and HOME is overridden).
function bridgeEnv(env) {
  return { HOME: env.HOME ?? '', PATH: process.env.PATH ?? '/usr/bin:/bin', ...env };
}

// Starts the bridge against `backendUrl` under the official MCP client.
// Returns the connected client, the transport, the diagnostics seen so far
// and close().
export async function startBridge(backendUrl, { env = {}, args = [] } = {}) {
  const transport = new StdioClientTransport({
    command: bridgeBinary(),
    args: ['--backend-url', backendUrl, ...args],
    env: bridgeEnv(env),
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr.on('data', (d) => stderr.push(d));
  const client = new Client({ name: 'skerrywick-e2e', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    transport,
    stderrText: () => Buffer.concat(stderr).toString(),
    close: () => client.close(),
  };
}

// Runs the bridge with `args` and standard input closed; resolves with the
// exit status, the signal, and both outputs.
export function runBridge(args = [], env = {}, { timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bridgeBinary(), args, { env: bridgeEnv(env), stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.end();
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`bridge did not end within ${timeoutMs} ms; stderr:\n${Buffer.concat(err)}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: Buffer.concat(out).toString(), stderr: Buffer.concat(err).toString() });
    });
  });
}

// Spawns the bridge with open pipes for tests that speak raw lines.
// send(text) writes one line; nextLine() waits for the next stdout line.
export function spawnRawBridge(args = [], env = {}) {
  const child = spawn(bridgeBinary(), args, { env: bridgeEnv(env), stdio: ['pipe', 'pipe', 'pipe'] });
  let buffer = '';
  const lines = [];
  const waiters = [];
  const err = [];
  child.stderr.on('data', (d) => err.push(d));
  child.stdout.on('data', (d) => {
    buffer += d.toString();
    for (let nl; (nl = buffer.indexOf('\n')) >= 0;) {
      lines.push(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
    }
    while (waiters.length && lines.length) waiters.shift()(lines.shift());
  });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    stderrText: () => Buffer.concat(err).toString(),
    send: (text) => child.stdin.write(text.endsWith('\n') ? text : text + '\n'),
    nextLine: (timeoutMs = 30000) =>
      new Promise((resolve, reject) => {
        if (lines.length) return resolve(lines.shift());
        const timer = setTimeout(() => reject(new Error('no line from the bridge in time')), timeoutMs);
        waiters.push((line) => { clearTimeout(timer); resolve(line); });
      }),
    pendingLines: () => lines.slice(),
  };
}

// Waits until `predicate()` holds, polling up to `timeoutMs`.
export async function waitFor(predicate, timeoutMs = 30000, what = 'condition') {
  await eventually(predicate, timeoutMs, what, 20);
}

// The text of a tool result's single content item.
export function toolText(result) {
  if (!result?.content || result.content.length !== 1 || result.content[0].type !== 'text') {
    throw new Error(`unexpected tool result ${JSON.stringify(result)}`);
  }
  return result.content[0].text;
}
