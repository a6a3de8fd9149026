// Helpers of the end-to-end tests that run the real skerrywick-backend: the
// process on free ports with a temporary data folder, a live-stream client
// that keeps the raw bytes it read, and the OpenTelemetry JS exporters that
// send one small batch of logs, spans and metrics.
//
//   const backend = await startBackend();
//   const sent = await sendTelemetry('grpc', backend.grpcBase, { service: 'svc' });
//   const { body } = await backend.get('/api/logs?service=svc');
//   const { code } = await backend.stop();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { BasicTracerProvider, SimpleSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { MeterProvider, PeriodicExportingMetricReader } from '@opentelemetry/sdk-metrics';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { SeverityNumber } from '@opentelemetry/api-logs';
import { SpanKind, SpanStatusCode, trace, ROOT_CONTEXT, TraceFlags } from '@opentelemetry/api';

import { builtProgram, deadPort, tempDir, waitFor } from './mcp_helpers.mjs';
import { checkExported, recording, TRANSPORTS } from './otlp_helpers.mjs';

export { TRANSPORTS };

// The backend executable: SKERRYWICK_BACKEND_BIN (set by ctest), else the usual build folders.
export function backendBinary() {
  return builtProgram('SKERRYWICK_BACKEND_BIN', 'skerrywick-backend', ['build-e2e', 'build']);
}

// A free loopback port for a receiver, drawn at random below the range from
// which the system hands out ports for outgoing connections and port 0, so
// that nothing else running takes it before the backend binds it. Falls back
// to a port that the system picks.
export async function freePort() {
  for (let i = 0; i < 50; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const server = net.createServer();
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (ok) {
      await new Promise((resolve) => server.close(resolve));
      return port;
    }
  }
  return deadPort();
}

const READY_LINE = 'Retention enforcement loop started';

// Starts the backend with a fresh DATA_DIR (or `dataDir`, which it keeps) and
// free receiver ports (the API port is left to the system and read from the
// port file). `env` adds to or replaces these variables. Unless `receiversReady` is false, a start whose
// receivers did not both come up (a free port taken meanwhile by another
// program) is retried on new ports.
export async function startBackend({ env = {}, receiversReady = true, dataDir } = {}) {
  for (let attempt = 1; ; attempt++) {
    const backend = await spawnBackend(env, dataDir);
    const { body } = await backend.get('/api/health');
    backend.health = body;
    if (!receiversReady || (body.grpcReady && body.httpReady)) return backend;
    await backend.stop();
    backend.remove();
    if (attempt === 3) throw new Error(`receivers not ready after ${attempt} starts:\n${backend.stderrText()}`);
  }
}

async function spawnBackend(extraEnv, dataDir) {
  const data = dataDir ? { dir: dataDir, remove: () => {} } : tempDir('skw-backend-');
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: data.dir,
    DATA_DIR: data.dir,
    OTLP_GRPC_PORT: String(await freePort()),
    OTLP_HTTP_PORT: String(await freePort()),
    // The backend follows this test process: it stops if the test dies.
    SKERRYWICK_EXIT_WITH_PARENT: '1',
    ...extraEnv,
  };
  const child = spawn(backendBinary(), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const err = [];
  child.stderr.on('data', (d) => err.push(d));
  const stderrText = () => Buffer.concat(err).toString();
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let exit;
  exited.then((e) => { exit = e; });

  try {
    await waitFor(() => exit !== undefined || stderrText().includes(READY_LINE), 30000, 'backend start-up');
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}; stderr:\n${stderrText()}`);
  }
  if (exit !== undefined) throw new Error(`backend exited with ${JSON.stringify(exit)}:\n${stderrText()}`);

  const apiPort = Number(fs.readFileSync(path.join(env.DATA_DIR, 'api-port'), 'utf8'));
  const url = `http://127.0.0.1:${apiPort}`;
  const backend = {
    child,
    env,
    url,
    apiPort,
    dataDir: data.dir,
    stderrText,
    exited,
    // GET (or another method) on the API; the body parsed as JSON.
    async get(route, init) {
      const res = await fetch(url + route, init);
      const text = await res.text();
      return { status: res.status, headers: res.headers, text, body: text ? JSON.parse(text) : undefined };
    },
    // Waits until standard error holds `what` (a text or a regular expression).
    waitForStderr(what, timeoutMs = 30000) {
      const test = typeof what === 'string' ? (t) => t.includes(what) : (t) => what.test(t);
      return waitFor(() => test(stderrText()), timeoutMs, `backend line ${what}`);
    },
    // SIGTERM; resolves with the exit status and signal (SIGKILL after `timeoutMs`).
    async stop(timeoutMs = 20000) {
      if (exit === undefined) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
    remove: data.remove,
    // Stops the backend, removes its data folder, and fails unless it exited with status 0.
    async close() {
      const { code, signal } = await backend.stop();
      data.remove();
      if (code !== 0) throw new Error(`backend exited with ${code} (${signal}):\n${stderrText()}`);
    },
  };
  // Receiver addresses as exporters take them (from the health answer once known).
  Object.defineProperty(backend, 'grpcBase', { get: () => `http://127.0.0.1:${backend.health.otlpGrpcPort}` });
  Object.defineProperty(backend, 'httpBase', { get: () => `http://127.0.0.1:${backend.health.otlpHttpPort}` });
  return backend;
}

const CONNECT_LINES = {
  '/api/logs/stream': '[SSE] Client connected, total clients: ',
  '/api/metrics/stream': '[SSE] Metrics client connected, total clients: ',
  '/api/traces/stream': '[SSE] Trace client connected, total clients: ',
};

// Opens a live stream and resolves once the backend has logged the client's
// subscription (the reply's status and headers come only with the first
// event). `raw()` is every byte read so far; `events` the parsed events
// {event, data, dataText}; `response` resolves with the reply head; `ended`
// resolves when the reply ends or the connection closes.
export async function openStream(backend, route) {
  const line = CONNECT_LINES[route];
  const count = (t) => t.split(line).length - 1;
  const before = count(backend.stderrText());
  const stream = { events: [], chunks: [] };
  stream.raw = () => Buffer.concat(stream.chunks).toString();
  let ended = false;
  const req = http.get(backend.url + route);
  stream.ended = new Promise((resolve) => {
    const done = () => { ended = true; resolve(); };
    req.on('close', done);
    req.on('error', done);
  });
  stream.response = new Promise((resolve, reject) => {
    req.on('error', reject);
    req.on('response', (res) => {
      resolve(res);
      let pending = '';
      res.on('data', (d) => {
        stream.chunks.push(d);
        pending += d.toString();
        for (let end; (end = pending.indexOf('\n\n')) >= 0;) {
          const block = pending.slice(0, end);
          pending = pending.slice(end + 2);
          const event = /^event: (.*)$/m.exec(block)?.[1];
          const dataText = /^data: (.*)$/m.exec(block)?.[1];
          stream.events.push({ event, dataText, data: dataText === undefined ? undefined : JSON.parse(dataText) });
        }
      });
    });
  });
  stream.response.catch(() => {});
  stream.isEnded = () => ended;
  // Waits for an event for which `predicate(event)` holds and returns it.
  stream.waitForEvent = async (predicate, timeoutMs = 30000, what = 'stream event') => {
    await waitFor(() => stream.events.some(predicate), timeoutMs, `${what} on ${route}`);
    return stream.events.find(predicate);
  };
  stream.close = () => req.destroy();
  await waitFor(() => count(backend.stderrText()) > before, 30000, `subscription to ${route}`);
  return stream;
}


// One log record, one trace of two spans and two metrics (a gauge and a
// counter), sent with the exporters of `transport` to the receiver at `base`
// with the resource's service.name `service`. `signals` picks what is sent.
// Resolves with what was sent, for comparison with what is read back.
export async function sendTelemetry(transport, base, {
  service, compression = 'none', prefix = `e2e.${transport}`, signals = ['logs', 'traces', 'metrics'],
} = {}) {
  const make = TRANSPORTS[transport];
  const resource = resourceFromAttributes({ 'service.name': service, 'skerrywick.collector.id': `col-${transport}` });
  // Whole seconds a little in the past, so that default query windows hold them.
  const second = Math.floor(Date.now() / 1000) - 5;
  const sent = {
    service,
    second,
    body: `disk almost full on ${service}`,
    traceId: Buffer.from(`${service}-trace-id-padding`).subarray(0, 16).toString('hex'),
    spanId: Buffer.from(`${service}-span-id`).subarray(0, 8).toString('hex'),
    gauge: `${prefix}.temperature`,
    counter: `${prefix}.requests`,
    sentAfterMs: Date.now(),
  };

  if (signals.includes('logs')) {
    const exporter = recording(make.logs(base, { compression }));
    const provider = new LoggerProvider({ resource, processors: [new SimpleLogRecordProcessor({ exporter })] });
    const ctx = trace.setSpanContext(ROOT_CONTEXT, { traceId: sent.traceId, spanId: sent.spanId, traceFlags: TraceFlags.SAMPLED });
    provider.getLogger('e2e').emit({
      severityNumber: SeverityNumber.WARN,
      severityText: 'ignored',
      body: sent.body,
      timestamp: [second, 123456789],
      context: ctx,
      attributes: { 'user.id': 42, ratio: 1.5, ok: true, off: false, name: 'x' },
    });
    await provider.forceFlush();
    await provider.shutdown();
    checkExported(exporter.results, `${transport} logs`);
  }

  if (signals.includes('traces')) {
    const exporter = recording(make.traces(base, { compression }));
    const provider = new BasicTracerProvider({ resource, spanProcessors: [new SimpleSpanProcessor(exporter)] });
    const tracer = provider.getTracer('e2e');
    const root = tracer.startSpan(`GET /items/${transport}`, { kind: SpanKind.SERVER, startTime: [second, 0] });
    root.setAttribute('http.status_code', 500);
    root.setStatus({ code: SpanStatusCode.ERROR, message: 'boom' });
    const child = tracer.startSpan('SELECT items', { kind: SpanKind.CLIENT, startTime: [second, 1000] },
      trace.setSpan(ROOT_CONTEXT, root));
    child.setStatus({ code: SpanStatusCode.OK });
    child.end([second, 501000]);
    root.end([second, 1501000]);
    await provider.forceFlush();
    await provider.shutdown();
    checkExported(exporter.results, `${transport} traces`);
    sent.rootName = `GET /items/${transport}`;
    sent.spanTraceId = root.spanContext().traceId;
    sent.rootSpanId = root.spanContext().spanId;
    sent.childSpanId = child.spanContext().spanId;
  }

  if (signals.includes('metrics')) {
    const exporter = recording(make.metrics(base, { compression }));
    const reader = new PeriodicExportingMetricReader({ exporter, exportIntervalMillis: 600000 });
    const provider = new MeterProvider({ resource, readers: [reader] });
    const meter = provider.getMeter('e2e');
    meter.createGauge(sent.gauge).record(21.5, { room: 'kitchen' });
    meter.createCounter(sent.counter).add(3, { route: '/a' });
    await provider.shutdown(); // one final export of each point
    checkExported(exporter.results, `${transport} metrics`);
  }
  sent.sentBeforeMs = Date.now();
  return sent;
}

// Log records sent with the log exporter of `transport` to the receiver at
// `base`, one export per record: each record is {severityNumber, body,
// timeMs?} (timeMs defaults to now), all under the resource's service.name
// `service`.
export async function sendLogRecords(transport, base, service, records) {
  const exporter = recording(TRANSPORTS[transport].logs(base, {}));
  const resource = resourceFromAttributes({ 'service.name': service });
  const provider = new LoggerProvider({ resource, processors: [new SimpleLogRecordProcessor({ exporter })] });
  const logger = provider.getLogger('e2e');
  for (const r of records) {
    logger.emit({ severityNumber: r.severityNumber, body: r.body, timestamp: r.timeMs ?? Date.now() });
  }
  await provider.forceFlush();
  await provider.shutdown();
  checkExported(exporter.results, `${transport} logs`);
}
