// Supervised collectors in the real backend, over the stand-in collector
// executable (tests/supervisor/stand_in_collector.sh): push, scrape and
// docker collectors created through the API start and run, a crashing one is
// restarted up to the limit, a stubborn one is killed after the grace,
// autoStart collectors start at boot, statuses stay truthful after a crash of
// the backend, and no collector process outlives the backend.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import YAML from 'yaml';

import { eventually } from './poll.mjs';
import { startBackend } from './backend_helpers.mjs';
import { tempDir } from './mcp_helpers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const STAND_IN = path.resolve(HERE, '../supervisor/stand_in_collector.sh');

const SCRAPE_TEMPLATE = `receivers:
  prometheus:
    config:
      scrape_configs:
        - job_name: \${env:SKERRYWICK_PROM_JOB}
          static_configs:
            - targets:
                - \${env:SKERRYWICK_PROM_TARGET}
exporters:
  otlp:
    endpoint: \${env:SKERRYWICK_OTLP_ENDPOINT}
`;

// Whether a process of the stand-in runs (a zombie counts as gone), from
// /proc. A process id of an old record may belong to any other process by
// now: only one with the stand-in's environment counts.
function alive(pid, standinDir) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') return false;
    return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`SKW_STANDIN_DIR=${standinDir}`);
  } catch {
    return false;
  }
}

// The records the stand-in left for collector `id`: one per start.
function starts(dir, id) {
  return fs.readdirSync(dir)
    .map((name) => new RegExp(`^${id}\\.(\\d+)\\.start$`).exec(name))
    .filter(Boolean)
    .map((m) => Number(m[1]));
}

function env(dir, id, pid) {
  return Object.fromEntries(fs.readFileSync(path.join(dir, `${id}.${pid}.env`), 'utf8').split('\n')
    .filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
}

// Every process of the stand-in that is still alive (background children included).
function survivors(dir) {
  const pids = [];
  for (const name of fs.readdirSync(dir)) {
    const m = /\.(\d+)\.(start|child)$/.exec(name);
    if (!m) continue;
    pids.push(m[2] === 'child' ? Number(fs.readFileSync(path.join(dir, name), 'utf8')) : Number(m[1]));
  }
  return pids.filter((pid) => alive(pid, dir));
}

describe('supervised collectors', () => {
  const work = tempDir('skw-collectors-');
  const dirs = Object.fromEntries(['data', 'configs', 'standin', 'tmp'].map((d) => [d, path.join(work.dir, d)]));
  for (const d of Object.values(dirs)) fs.mkdirSync(d);
  fs.writeFileSync(path.join(dirs.configs, 'local-otlp.yaml'), 'receivers: {otlp: {}}\n');
  fs.writeFileSync(path.join(dirs.configs, 'prometheus-scrape.yaml'), SCRAPE_TEMPLATE);
  fs.writeFileSync(path.join(dirs.configs, 'docker-discover.yaml'), 'receivers: {docker_stats: {}}\n');
  const backendEnv = {
    DATA_DIR: dirs.data,
    TMPDIR: dirs.tmp,
    SKERRYWICK_COLLECTOR_BINARY: STAND_IN,
    SKERRYWICK_COLLECTOR_CONFIG_DIR: dirs.configs,
    SKW_STANDIN_DIR: dirs.standin,
  };
  const setMode = (id, mode) => fs.writeFileSync(path.join(dirs.standin, `${id}.mode`), `${mode}\n`);

  let backend;
  const ids = {};
  const post = (route, body) => backend.get(route, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: body === undefined ? '' : JSON.stringify(body),
  });
  const status = async (id) => (await backend.get(`/api/collectors/${id}`)).body;

  before(async () => { backend = await startBackend({ env: backendEnv }); });
  after(async () => {
    for (const pid of survivors(dirs.standin)) process.kill(pid, 'SIGKILL');
    if (backend) await backend.stop();
    work.remove();
  });

  test('collectors of the three kinds start and run', async () => {
    const made = {
      push: { name: 'push', kind: 'push', config: { autoStart: true } },
      scrape: { name: 'scrape', kind: 'scrape', config: { targets: ['[::1]:9100', '*.local:9100', '#x'] } },
      docker: { name: 'docker', kind: 'docker', config: { socket: 'unix:///var/run/docker.sock', autoStart: true } },
    };
    for (const [kind, body] of Object.entries(made)) {
      const { status: code, body: view } = await post('/api/collectors', body);
      assert.equal(code, 201, JSON.stringify(view));
      assert.equal(view.status, 'stopped');
      ids[kind] = view.id;
    }
    for (const [kind, id] of Object.entries(ids)) {
      const { status: code, body: view } = await post(`/api/collectors/${id}/start`);
      assert.equal(code, 200, JSON.stringify(view));
      assert.equal(view.status, 'running', kind);
      assert.equal(view.ready, true, kind);
      const again = await post(`/api/collectors/${id}/start`);
      assert.equal(again.status, 409);
      assert.deepEqual(again.body, { error: 'collector already running' });
    }

    const endpoint = `127.0.0.1:${backend.health.otlpGrpcPort}`;
    for (const [kind, id] of Object.entries(ids)) {
      const [pid] = await eventually(() => { const s = starts(dirs.standin, id); return s.length === 1 && s; });
      assert.ok(alive(pid, dirs.standin), kind);
      const e = env(dirs.standin, id, pid);
      assert.equal(e.SKERRYWICK_COLLECTOR_ID, id);
      assert.equal(e.SKERRYWICK_OTLP_ENDPOINT, endpoint);
    }
    const scrapePid = starts(dirs.standin, ids.scrape)[0];
    assert.equal(env(dirs.standin, ids.scrape, scrapePid).SKERRYWICK_PROM_TARGET, '[::1]:9100');
    assert.equal(env(dirs.standin, ids.docker, starts(dirs.standin, ids.docker)[0]).SKERRYWICK_DOCKER_HOST,
      'unix:///var/run/docker.sock');
    // The rendered configuration lists every target, each as written.
    const rendered = YAML.parse(fs.readFileSync(path.join(dirs.standin, `${ids.scrape}.${scrapePid}.config`), 'utf8'));
    assert.deepEqual(rendered.receivers.prometheus.config.scrape_configs[0].static_configs[0].targets,
      ['[::1]:9100', '*.local:9100', '#x']);
    assert.deepEqual(Object.keys(rendered), ['receivers', 'exporters']);
    const renderDir = path.join(dirs.tmp, 'skerrywick-collector-configs');
    assert.equal(fs.statSync(renderDir).mode & 0o777, 0o700);
  });

  test('a crashing collector is restarted up to the limit, then left errored', async () => {
    const id = ids.push;
    setMode(id, 'exit1');
    process.kill(starts(dirs.standin, id)[0], 'SIGKILL');
    const view = await eventually(async () => { const v = await status(id); return v.status === 'errored' && v; },
      30000, 'errored status');
    assert.equal(view.lastError, 'collector crashed: exit status 1');
    assert.equal(view.ready, false);
    assert.equal(starts(dirs.standin, id).length, 6, 'the first process and five restarts');
    assert.match(backend.stderrText(), new RegExp(`collector "${id}" collector crashed: exit status 1 \\(restart 5/5\\)`));

    const stop = await post(`/api/collectors/${id}/stop`);
    assert.equal(stop.status, 409);
    assert.deepEqual(stop.body, { error: 'collector is not running' });
    setMode(id, 'run');
    const restarted = await post(`/api/collectors/${id}/restart`);
    assert.equal(restarted.status, 200);
    assert.equal(restarted.body.status, 'running');
    assert.equal(restarted.body.lastError, undefined);
  });

  test('a collector that ignores SIGTERM is killed after the grace', async () => {
    const id = ids.docker;
    const [pid] = starts(dirs.standin, id);
    assert.equal((await post(`/api/collectors/${id}/stop`)).status, 200);
    assert.ok(!alive(pid, dirs.standin));
    setMode(id, 'ignore-term');
    assert.equal((await post(`/api/collectors/${id}/start`)).status, 200);
    const stubborn = await eventually(() => starts(dirs.standin, id).find((p) => p !== pid));
    const began = Date.now();
    const { status: code, body } = await post(`/api/collectors/${id}/stop`);
    const tookMs = Date.now() - began;
    assert.equal(code, 200);
    assert.equal(body.status, 'stopped');
    assert.equal(body.ready, false);
    assert.ok(!alive(stubborn, dirs.standin));
    assert.ok(tookMs >= 4500, `stopped after ${tookMs} ms, before the grace`);
    assert.ok(!fs.existsSync(path.join(dirs.standin, `${id}.${stubborn}.term`)));
    setMode(id, 'run');
  });

  test('a wrapper and its children end with the backend; autoStart collectors start at boot', async () => {
    // The scrape collector leaves a background child that ignores SIGTERM.
    setMode(ids.scrape, 'fork-child');
    assert.equal((await post(`/api/collectors/${ids.scrape}/restart`)).status, 200);
    await eventually(() => fs.readdirSync(dirs.standin).some((n) => n.startsWith(`${ids.scrape}.`) && n.endsWith('.child')));
    assert.ok(survivors(dirs.standin).length >= 3);

    const { code } = await backend.stop();
    assert.equal(code, 0, backend.stderrText());
    assert.deepEqual(survivors(dirs.standin), [], 'no collector process outlives the backend');

    backend = await startBackend({ env: backendEnv });
    await eventually(async () => (await status(ids.push)).status === 'running'
      && (await status(ids.docker)).status === 'running', 20000, 'auto-started collectors');
    assert.equal((await status(ids.scrape)).status, 'stopped');
    assert.match(backend.stderrText(), new RegExp(`auto-start: collector "${ids.push}" \\(push\\) started`));
  });

  test('statuses are truthful after the backend crashed', async () => {
    setMode(ids.scrape, 'run');
    const before = starts(dirs.standin, ids.scrape).length;
    assert.equal((await post(`/api/collectors/${ids.scrape}/start`)).status, 200);
    await eventually(() => starts(dirs.standin, ids.scrape).length > before, 20000, 'the scrape collector');
    backend.child.kill('SIGKILL');
    await backend.exited;
    // Its collectors were in process groups of their own; end them as a
    // process manager would.
    for (const pid of survivors(dirs.standin)) process.kill(pid, 'SIGKILL');

    backend = await startBackend({ env: backendEnv });
    const scrape = await status(ids.scrape);
    assert.equal(scrape.status, 'stopped', 'no process of the last run is supervised');
    assert.equal(scrape.ready, false);
    await eventually(async () => (await status(ids.push)).status === 'running', 20000, 'auto-start');
    const { code } = await backend.stop();
    assert.equal(code, 0, backend.stderrText());
    assert.deepEqual(survivors(dirs.standin), []);
    backend = undefined;
  });
});
