// The stand-in Docker daemon against a real Docker client library
// (dockerode): listing containers and following multiplexed and terminal
// logs must work as they do against a real daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PassThrough } from 'node:stream';

import Docker from 'dockerode';

import { waitFor } from './mcp_helpers.mjs';
import { startFakeDocker } from './pull_helpers.mjs';

const WEB = {
  id: 'c0ffee0000000000000000000000000000000000000000000000000000000001',
  names: ['/shop-web-1'],
  image: 'shop/web:1.2',
  labels: { 'com.docker.compose.service': 'web' },
  script: [{ stream: 1, text: 'out line' }, { stream: 2, text: 'err line' }],
};
const TTY = { id: 'tty0000000000', names: ['/console'], image: 'sh', tty: true, script: [{ stream: 1, text: 'tty line' }] };

test('dockerode lists containers and follows their logs', async (t) => {
  const daemon = await startFakeDocker();
  t.after(() => daemon.stop());
  await daemon.send({ containers: [WEB, TTY] });
  const docker = new Docker({ socketPath: daemon.socket });

  const version = await docker.version();
  assert.equal(version.ApiVersion, '1.47');
  const list = await docker.listContainers();
  assert.deepEqual(list.map((c) => c.Names[0]), ['/shop-web-1', '/console']);
  assert.equal(list[0].Labels['com.docker.compose.service'], 'web');
  assert.equal(list[0].State, 'running');

  // Multiplexed: dockerode's demultiplexer splits stdout from stderr.
  const raw = await docker.getContainer(WEB.id).logs({ follow: true, stdout: true, stderr: true, timestamps: true });
  const out = [];
  const err = [];
  const stdout = new PassThrough();
  const stderr = new PassThrough();
  stdout.on('data', (d) => out.push(d.toString()));
  stderr.on('data', (d) => err.push(d.toString()));
  docker.modem.demuxStream(raw, stdout, stderr);
  await waitFor(() => out.join('').includes('out line') && err.join('').includes('err line'), 10000, 'scripted lines');
  await daemon.send({ log: { id: WEB.id, stream: 1, text: 'live line' } });
  await waitFor(() => out.join('').includes('live line'), 10000, 'a live line');
  assert.match(out.join(''), /^\d{4}-\d\d-\d\dT[\d:.]+Z out line\n/);
  raw.destroy();

  // Terminal: the raw text.
  const tty = await docker.getContainer(TTY.id).logs({ follow: true, stdout: true, stderr: true });
  const text = [];
  tty.on('data', (d) => text.push(d.toString()));
  await waitFor(() => text.join('') === 'tty line\n', 10000, 'the terminal line');
  const ended = new Promise((resolve) => tty.on('end', resolve));
  await daemon.send({ close: TTY.id });
  await ended;
});

test('versions outside the daemon range are refused as the daemon does', async (t) => {
  const daemon = await startFakeDocker({ api: '1.52', min: '1.44' });
  t.after(() => daemon.stop());
  const old = new Docker({ socketPath: daemon.socket, version: 'v1.41' });
  await assert.rejects(old.listContainers(), /client version 1.41 is too old. Minimum supported API version is 1.44/);
  const current = new Docker({ socketPath: daemon.socket, version: 'v1.52' });
  assert.deepEqual(await current.listContainers(), []);
  await assert.rejects(docker404(daemon), /No such container/);
});

async function docker404(daemon) {
  return new Docker({ socketPath: daemon.socket }).getContainer('missing').logs({ stdout: true });
}
