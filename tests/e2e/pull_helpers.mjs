// Helpers of the pull-source end-to-end tests: the stand-in Docker daemon
// program, and a Prometheus endpoint served by prom-client.
//
//   const docker = await startFakeDocker();
//   await docker.send({ containers: [{ id: 'c1', names: ['/web'], image: 'img', script: [...] }] });
//   await docker.send({ log: { id: 'c1', stream: 1, text: 'hello' } });
//   await docker.stop();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import readline from 'node:readline';

import client from 'prom-client';

import { tempDir, waitFor } from './mcp_helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export function fakeDockerBinary() {
  if (process.env.SKERRYWICK_FAKE_DOCKER_BIN) return process.env.SKERRYWICK_FAKE_DOCKER_BIN;
  for (const dir of ['build', 'build-e2e']) {
    const p = path.resolve(here, '..', '..', dir, 'tests', 'pull', 'fake_docker_server');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('fake_docker_server not found: set SKERRYWICK_FAKE_DOCKER_BIN');
}

// Starts the stand-in daemon on a Unix socket in a fresh folder. `send`
// writes one command and resolves once the daemon has carried it out.
export async function startFakeDocker({ api = '1.47', min = '1.24' } = {}) {
  const folder = tempDir('skw-docker-');
  const socket = path.join(folder.dir, 'docker.sock');
  const child = spawn(fakeDockerBinary(), ['--socket', socket, '--api', api, '--min', min], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  await waitFor(() => lines.includes('ready'), 10000, 'the stand-in Docker daemon');
  let acked = 1;
  return {
    socket,
    endpoint: `unix://${socket}`,
    async send(cmd) {
      child.stdin.write(`${JSON.stringify(cmd)}\n`);
      acked += 1;
      await waitFor(() => lines.length >= acked, 10000, 'the daemon to take a command');
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
      folder.remove();
    },
  };
}

// A metrics endpoint on a free loopback port serving a registry of crafted
// families. Returns the URL, the registry and the number of scrapes.
export async function startPromTarget(setup) {
  const registry = new client.Registry();
  setup(registry);
  let scrapes = 0;
  const server = http.createServer(async (req, res) => {
    scrapes += 1;
    res.setHeader('Content-Type', registry.contentType);
    res.end(await registry.metrics());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/metrics`,
    registry,
    scrapes: () => scrapes,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
