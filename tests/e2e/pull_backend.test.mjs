// Pull sources in the real backend: a file source, a scrape source (a
// prom-client endpoint) and a Docker source (the stand-in daemon) created
// through the API store their data, show in /api/logs and /api/metrics and
// on the live streams, report status and lastPoll, and stop at DELETE.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import client from 'prom-client';

import { openStream, startBackend } from './backend_helpers.mjs';
import { tempDir } from './mcp_helpers.mjs';
import { eventually } from './poll.mjs';
import { startFakeDocker, startPromTarget } from './pull_helpers.mjs';

const SOURCES = '/api/collectors/local/sources';

async function post(backend, route, body, method = 'POST') {
  return backend.get(route, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

async function logsOf(backend, source) {
  const { body } = await backend.get('/api/logs?limit=1000');
  return body.logs.filter((l) => l.attributes?.['skerrywick.pull.source'] === source);
}

test('file, scrape and docker sources end to end', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.close());
  const files = tempDir('skw-pull-files-');
  t.after(() => files.remove());

  const target = await startPromTarget((registry) => {
    const depth = new client.Gauge({ name: 'queue_depth', help: 'Queue depth.', labelNames: ['queue'], registers: [registry] });
    depth.set({ queue: 'a "quoted"\\ name' }, 3);
    new client.Counter({ name: 'jobs_total', help: 'Jobs.', registers: [registry] }).inc(5);
    const h = new client.Histogram({ name: 'request_seconds', help: 'Requests.', buckets: [0.1, 1], registers: [registry] });
    h.observe(0.05);
    h.observe(0.5);
    new client.Summary({ name: 'payload_bytes', help: 'Payloads.', percentiles: [0.5], registers: [registry] }).observe(42);
  });
  t.after(() => target.close());

  const docker = await startFakeDocker();
  t.after(() => docker.stop());
  const WEB = { id: 'c0ffee00000000000000000000000000000000000000000000000000000000aa', names: ['/shop-web-1'],
                image: 'shop/web:1', labels: { 'com.docker.compose.service': 'web' },
                script: [{ stream: 2, text: '{"level":"ERROR","msg":"payment failed"}' }] };
  await docker.send({ containers: [WEB] });

  const logStream = await openStream(backend, '/api/logs/stream');
  const metricStream = await openStream(backend, '/api/metrics/stream');
  t.after(() => { logStream.close(); metricStream.close(); });

  const appLog = path.join(files.dir, 'app.log');
  fs.writeFileSync(appLog, 'first line\n{"level":"WARN","msg":"second"}\n');

  let res = await post(backend, SOURCES, { name: 'app logs', type: 'file',
                                           config: { paths: [appLog], startAt: 'beginning', pollEvery: '200ms' } });
  assert.equal(res.status, 201, res.text);
  assert.equal(res.body.status, 'idle');
  assert.equal(res.body.enabled, true);
  const fileId = res.body.id;

  res = await post(backend, SOURCES, { name: 'prom', type: 'prometheus', config: { url: target.url, interval: '200ms' } });
  assert.equal(res.status, 201, res.text);
  const promId = res.body.id;

  res = await post(backend, SOURCES, { name: 'containers', type: 'docker',
                                       config: { socket: docker.endpoint, discoverEvery: '200ms', nameFilter: 'web' } });
  assert.equal(res.status, 201, res.text);
  const dockerId = res.body.id;

  // The file's lines, stored and live.
  const fileLogs = await eventually(async () => {
    const l = await logsOf(backend, 'app logs');
    return l.length === 2 && l;
  }, 20000, 'the file lines in /api/logs');
  const second = fileLogs.find((l) => l.body === 'second');
  assert.equal(second.severity, 'warn');
  assert.equal(second.resourceName, 'app.log');
  assert.equal(second.attributes['log.file.path'], appLog);
  await logStream.waitForEvent((e) => e.data?.body === 'first line', 20000, 'the live file line');

  // The scraped families, stored with their types, labels and live.
  const series = await eventually(async () => {
    const { body } = await backend.get('/api/metrics?name=queue_depth');
    return body.series.length > 0 && body.series;
  }, 20000, 'queue_depth in /api/metrics');
  const instance = new URL(target.url).host;
  assert.equal(series[0].type, 'gauge');
  assert.deepEqual(series[0].labels, { job: 'skerrywick-pull', instance, queue: 'a "quoted"\\ name',
                                       'skerrywick.pull.source': 'prom' });
  assert.equal(series[0].points[0].value, 3);
  const { body: names } = await backend.get('/api/metrics/names');
  const typeOf = Object.fromEntries(names.metrics.map((m) => [m.name, m.type]));
  assert.equal(typeOf.jobs_total, 'sum');
  assert.equal(typeOf.request_seconds_bucket, 'sum');
  assert.equal(typeOf.payload_bytes, 'sum');
  const { body: buckets } = await backend.get('/api/metrics?name=request_seconds_bucket');
  assert.deepEqual([...new Set(buckets.series.map((s) => s.labels.le))].sort(), ['+Inf', '0.1', '1']);
  await metricStream.waitForEvent((e) => e.data?.name === 'jobs_total' && e.data.value === 5, 20000, 'a live metric');

  // The container's lines.
  const containerLogs = await eventually(async () => {
    const l = await logsOf(backend, 'containers');
    return l.length > 0 && l;
  }, 20000, 'the container line in /api/logs');
  assert.equal(containerLogs[0].body, 'payment failed');
  assert.equal(containerLogs[0].severity, 'error');
  assert.equal(containerLogs[0].resourceName, 'shop-web-1');
  assert.equal(containerLogs[0].attributes['docker.container.service'], 'web');
  assert.equal(containerLogs[0].attributes['log.iostream'], 'stderr');
  await docker.send({ log: { id: WEB.id, stream: 1, text: 'live from docker' } });
  await logStream.waitForEvent((e) => e.data?.body === 'live from docker', 20000, 'the live container line');

  // Every source reports running with a last poll.
  const listed = await eventually(async () => {
    const { body } = await backend.get(SOURCES);
    return body.sources.every((s) => s.status === 'running' && s.lastPoll) && body;
  }, 20000, 'running sources with lastPoll');
  assert.deepEqual(listed.types, ['docker', 'file', 'prometheus']);
  assert.deepEqual(listed.sources.map((s) => s.id), [fileId, promId, dockerId]);

  // DELETE stops each runner before it answers.
  for (const id of [fileId, promId, dockerId]) {
    const started = Date.now();
    res = await backend.get(`${SOURCES}/${id}`, { method: 'DELETE' });
    assert.equal(res.status, 204);
    assert.ok(Date.now() - started < 1000, `DELETE took ${Date.now() - started} ms`);
  }
  const scrapes = target.scrapes();
  fs.appendFileSync(appLog, 'after delete\n');
  await new Promise((r) => setTimeout(r, 1000));  // five intervals of the deleted sources
  assert.equal(target.scrapes(), scrapes);
  assert.equal((await logsOf(backend, 'app logs')).length, 2);
  assert.deepEqual((await backend.get(SOURCES)).body.sources, []);
});

test('probes, refusals and the built-in collector only', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.close());

  let res = await post(backend, `${SOURCES}/probe`, { type: 'prometheus', config: { url: 'http://127.0.0.1:1/metrics' } });
  assert.equal(res.status, 200);
  assert.equal(res.body.ok, false);
  assert.match(res.body.summary, /^scrape http:\/\/127\.0\.0\.1:1\/metrics: /);

  res = await post(backend, `${SOURCES}/probe`, { type: 'syslog' });
  assert.equal(res.status, 400);
  res = await post(backend, SOURCES, { name: 'x', type: 'prometheus', config: { url: 'localhost:9090' } });
  assert.equal(res.status, 400);
  assert.equal(res.body.error, 'invalid pull source: config field "url" must be an absolute http:// or https:// URL (e.g. http://localhost:9090/metrics)');
  res = await backend.get('/api/collectors/abc/sources');
  assert.equal(res.status, 400);
  assert.match(res.body.error, /\(got id abc\)$/);
});

test('stored sources start with the backend and stop with it', async (t) => {
  const data = tempDir('skw-pull-restart-');
  t.after(() => data.remove());
  const first = await startBackend({ dataDir: data.dir });
  const res = await post(first, SOURCES, { name: 'later', type: 'file',
                                           config: { paths: [path.join(data.dir, 'none-*.log')], pollEvery: '200ms' } });
  assert.equal(res.status, 201, res.text);
  assert.equal((await first.stop()).code, 0);

  const second = await startBackend({ dataDir: data.dir });
  t.after(() => second.close());
  assert.match(second.stderrText(), /Pull sources started: 1 running/);
  const source = await eventually(async () => {
    const { body } = await second.get(SOURCES);
    return body.sources[0]?.status === 'errored' && body.sources[0];
  }, 20000, 'the restored source to report');
  assert.equal(source.lastError, `no files match ${path.join(data.dir, 'none-*.log')}`);
});
