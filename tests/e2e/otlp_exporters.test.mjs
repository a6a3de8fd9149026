// The OTLP receivers under the real OpenTelemetry JS exporters: logs, metrics
// and traces over gRPC, HTTP/protobuf and HTTP/JSON, with and without gzip;
// TLS; the token check with its loopback exemption; retries after a refusal.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { credentials as grpcCredentials, Metadata } from '@grpc/grpc-js';
import { LoggerProvider, SimpleLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { BasicTracerProvider, SimpleSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { MeterProvider, PeriodicExportingMetricReader } from '@opentelemetry/sdk-metrics';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { SeverityNumber } from '@opentelemetry/api-logs';
import { SpanKind, SpanStatusCode, trace, ROOT_CONTEXT, TraceFlags } from '@opentelemetry/api';

import { startSink, makeCert, recording, eventually, checkExported, TRANSPORTS as transports } from './otlp_helpers.mjs';

const TRACE_ID = '5b8efff798038103d269b633813fc60c';
const SPAN_ID = 'eee19b7ec3c1b174';


function resource(service) {
  return resourceFromAttributes({ 'service.name': service, 'skerrywick.collector.id': 'col-e2e' });
}

async function sendLogs(exporter, service) {
  const rec = recording(exporter);
  const provider = new LoggerProvider({ resource: resource(service), processors: [new SimpleLogRecordProcessor({ exporter: rec })] });
  const ctx = trace.setSpanContext(ROOT_CONTEXT, { traceId: TRACE_ID, spanId: SPAN_ID, traceFlags: TraceFlags.SAMPLED });
  const logger = provider.getLogger('e2e');
  logger.emit({
    severityNumber: SeverityNumber.WARN,
    severityText: 'WARN',
    body: 'disk almost full',
    timestamp: [1700000000, 123],
    context: ctx,
    attributes: { 'user.id': 42, ratio: 0.5, ok: true, off: false, name: 'x', list: [1, 2] },
  });
  logger.emit({ severityNumber: SeverityNumber.ERROR2, body: { structured: true } });
  logger.emit({ severityNumber: SeverityNumber.FATAL, body: 'fatal' });
  await provider.forceFlush();
  await provider.shutdown();
  return rec.results;
}

async function sendSpans(exporter, service) {
  const rec = recording(exporter);
  const provider = new BasicTracerProvider({ resource: resource(service), spanProcessors: [new SimpleSpanProcessor(rec)] });
  const tracer = provider.getTracer('e2e');
  const root = tracer.startSpan('GET /items', { kind: SpanKind.SERVER, startTime: [1700000000, 0] });
  root.setAttribute('http.status_code', 500);
  root.setStatus({ code: SpanStatusCode.ERROR, message: 'boom' });
  const child = tracer.startSpan('SELECT items', { kind: SpanKind.CLIENT, startTime: [1700000000, 1000] },
    trace.setSpan(ROOT_CONTEXT, root));
  child.setStatus({ code: SpanStatusCode.OK });
  child.end([1700000000, 501000]);
  root.end([1700000000, 1500000]);
  await provider.forceFlush();
  await provider.shutdown();
  return { results: rec.results, rootId: root.spanContext().spanId, traceId: root.spanContext().traceId };
}

async function sendMetrics(exporter, service) {
  const rec = recording(exporter);
  const reader = new PeriodicExportingMetricReader({ exporter: rec, exportIntervalMillis: 600000 });
  const provider = new MeterProvider({ resource: resource(service), readers: [reader] });
  const meter = provider.getMeter('e2e');
  meter.createGauge('room.temperature').record(21.5, { room: 'kitchen' });
  meter.createCounter('requests').add(3, { route: '/a' });
  meter.createUpDownCounter('queue.depth').add(-2);
  meter.createHistogram('latency').record(5);
  await reader.forceFlush();
  await provider.shutdown();
  return rec.results;
}

describe('exporters over every transport', () => {
  let sink;
  before(async () => { sink = await startSink(); });
  after(async () => { await sink?.stop(); });

  for (const [name, make] of Object.entries(transports)) {
    for (const compression of ['none', 'gzip']) {
      test(`${name}, compression ${compression}`, async () => {
        await sink.reset();
        const port = name === 'grpc' ? sink.grpc : sink.http;
        const base = `http://127.0.0.1:${port}`;
        const service = `svc-${name}-${compression}`;

        checkExported(await sendLogs(make.logs(base, { compression }), service), 'logs');
        const spans = await sendSpans(make.traces(base, { compression }), service);
        checkExported(spans.results, 'traces');
        checkExported(await sendMetrics(make.metrics(base, { compression }), service), 'metrics');

        const got = await sink.records();
        // Logs: severities from the numbers, ids as hex, attributes flattened to text.
        assert.equal(got.logs.length, 3);
        // Each record is exported on its own, so they may arrive in any order.
        const warn = got.logs.find((l) => l.body === 'disk almost full');
        const fatal = got.logs.find((l) => l.body === 'fatal');
        const structured = got.logs.find((l) => l.body === '');
        assert.equal(warn.severity, 'WARN');
        assert.equal(warn.body, 'disk almost full');
        assert.equal(warn.timeUnixNano, '1700000000000000123');
        assert.equal(warn.traceId, TRACE_ID);
        assert.equal(warn.spanId, SPAN_ID);
        assert.equal(warn.resourceName, service);
        assert.equal(warn.collectorId, 'col-e2e');
        assert.deepEqual(warn.attributes, { 'user.id': '42', ratio: '0.500000', ok: 'true', off: '', name: 'x', list: '' });
        assert.match(warn.id, /^[0-9a-f-]{36}$/);
        assert.equal(structured.severity, 'ERROR');
        assert.equal(structured.body, '');
        assert.equal(structured.traceId, '');
        assert.equal(fatal.severity, 'FATAL');

        // Spans: kinds, statuses, durations, the parent link.
        assert.equal(got.spans.length, 2);
        const root = got.spans.find((s) => s.name === 'GET /items');
        const child = got.spans.find((s) => s.name === 'SELECT items');
        assert.equal(root.traceId, spans.traceId);
        assert.equal(root.spanId, spans.rootId);
        assert.equal(root.parentSpanId, '');
        assert.equal(root.kind, 'SERVER');
        assert.equal(root.status, 'ERROR');
        assert.equal(root.durationNs, '1500000');
        assert.equal(root.startTimeUnixNano, '1700000000000000000');
        assert.equal(root.serviceName, service);
        assert.deepEqual(root.attributes, { 'http.status_code': '500' });
        assert.equal(child.kind, 'CLIENT');
        assert.equal(child.status, 'OK');
        assert.equal(child.durationNs, '500000');
        assert.equal(child.parentSpanId, spans.rootId);
        assert.equal(child.traceId, spans.traceId);

        // Metrics: gauge and sum points; histograms are not kept.
        const byName = Object.fromEntries(got.metrics.map((m) => [m.name, m]));
        assert.deepEqual(Object.keys(byName).sort(), ['queue.depth', 'requests', 'room.temperature']);
        assert.equal(byName['room.temperature'].type, 'gauge');
        assert.equal(byName['room.temperature'].value, 21.5);
        assert.deepEqual(byName['room.temperature'].labels, { room: 'kitchen' });
        assert.equal(byName.requests.type, 'sum');
        assert.equal(byName.requests.value, 3);
        assert.deepEqual(byName.requests.labels, { route: '/a' });
        assert.equal(byName['queue.depth'].value, -2);
        assert.equal(byName.requests.collectorId, 'col-e2e');
      });
    }
  }
});

describe('texts cut by the exporter', () => {
  let sink;
  before(async () => { sink = await startSink(); });
  after(async () => { await sink?.stop(); });

  test('a lone surrogate half in a JSON export is stored as U+FFFD beside the plain record', async () => {
    const rec = recording(transports.json.logs(`http://127.0.0.1:${sink.http}`));
    const provider = new LoggerProvider({ resource: resource('cut'), processors: [new SimpleLogRecordProcessor({ exporter: rec })] });
    const logger = provider.getLogger('e2e');
    logger.emit({ body: 'cut emoji \ud83d', attributes: { half: '\ude00 tail' } });
    logger.emit({ body: 'plain' });
    await provider.forceFlush();
    await provider.shutdown();
    checkExported(rec.results, 'JSON logs');
    const bodies = (await sink.records()).logs.map((l) => l.body).sort();
    assert.deepEqual(bodies, ['cut emoji \ufffd', 'plain']);
    const cut = (await sink.records()).logs.find((l) => l.body !== 'plain');
    assert.deepEqual(cut.attributes, { half: '\ufffd tail' });
  });
});

describe('TLS', () => {
  let sink;
  let cert;
  before(async () => {
    cert = makeCert();
    sink = await startSink(['--tls-cert', cert.cert, '--tls-key', cert.key]);
  });
  after(async () => {
    await sink?.stop();
    cert?.remove();
  });

  test('TLS clients are stored, plain clients fail', async () => {
    const grpcTls = transports.grpc.logs(`https://localhost:${sink.grpc}`,
      { credentials: grpcCredentials.createSsl(cert.pem) });
    checkExported(await sendLogs(grpcTls, 'tls-grpc'), 'gRPC over TLS');
    const protoTls = transports.proto.traces(`https://localhost:${sink.http}`,
      { httpAgentOptions: { ca: cert.pem }, compression: 'gzip' });
    checkExported((await sendSpans(protoTls, 'tls-proto')).results, 'HTTP over TLS');

    const before = await sink.records();
    assert.equal(before.logs.length, 3);
    assert.equal(before.spans.length, 2);

    const plainGrpc = await sendLogs(transports.grpc.logs(`http://127.0.0.1:${sink.grpc}`, { timeoutMillis: 3000 }),
      'plain');
    assert.ok(plainGrpc.every((r) => r.code !== 0), 'plain gRPC must fail');
    const plainHttp = await sendLogs(transports.proto.logs(`http://127.0.0.1:${sink.http}`, { timeoutMillis: 3000 }),
      'plain');
    assert.ok(plainHttp.every((r) => r.code !== 0), 'plain HTTP must fail');
    assert.equal((await sink.records()).logs.length, 3);
  });
});

// Every client connects over loopback; the second sink sees its clients as
// coming from 192.0.2.10 (a documentation address), so they stand for a
// remote machine.
describe('ingestion token', () => {
  let sink;
  let remoteSink;
  const auth = ['--require-auth', '--token', 's3cret'];
  before(async () => {
    sink = await startSink(auth);
    remoteSink = await startSink([...auth, '--peer-ip', '192.0.2.10']);
  });
  after(async () => {
    await sink?.stop();
    await remoteSink?.stop();
  });

  test('loopback peers need no token', async () => {
    await sink.reset();
    checkExported(await sendLogs(transports.proto.logs(`http://127.0.0.1:${sink.http}`), 'lo'), 'HTTP');
    checkExported(await sendLogs(transports.grpc.logs(`http://127.0.0.1:${sink.grpc}`), 'lo'), 'gRPC');
    assert.equal((await sink.records()).logs.length, 6);
  });

  test('remote peers need the token', async () => {
    await remoteSink.reset();
    const httpBase = `http://127.0.0.1:${remoteSink.http}`;
    const grpcBase = `http://127.0.0.1:${remoteSink.grpc}`;
    const denied = [
      ...(await sendLogs(transports.proto.logs(httpBase, { timeoutMillis: 3000 }), 'remote')),
      ...(await sendLogs(transports.json.logs(httpBase, { headers: { Authorization: 'Bearer wrong' }, timeoutMillis: 3000 }),
        'remote')),
      ...(await sendLogs(transports.grpc.logs(grpcBase, { timeoutMillis: 3000 }), 'remote')),
    ];
    assert.equal(denied.length, 9);
    assert.ok(denied.every((r) => r.code !== 0));
    assert.equal((await remoteSink.records()).logs.length, 0);

    const md = new Metadata();
    md.set('authorization', 'Bearer s3cret');
    checkExported(await sendLogs(transports.proto.logs(httpBase, { headers: { Authorization: 'Bearer s3cret' } }),
      'remote'), 'HTTP with token');
    checkExported(await sendLogs(transports.grpc.logs(grpcBase, { metadata: md }), 'remote'), 'gRPC with token');
    assert.equal((await remoteSink.records()).logs.length, 6);
  });
});

describe('a closing store is answered retryably', () => {
  let sink;
  before(async () => { sink = await startSink(); });
  after(async () => { await sink?.stop(); });

  for (const name of ['proto', 'json']) {
    test(`${name} exporter retries after 503 until the records are stored`, async () => {
      await sink.reset();
      await sink.setClosed(true);
      const sending = sendLogs(transports[name].logs(`http://127.0.0.1:${sink.http}`, { timeoutMillis: 20000 }), 'retry');
      await eventually(() => /Failed to insert log: .*store closed/.test(sink.log()));
      await sink.setClosed(false);
      checkExported(await sending, 'after the retry');
      assert.equal((await sink.records()).logs.length, 3);
    });
  }

  test('gRPC exporter is told UNAVAILABLE, not success', async () => {
    await sink.reset();
    await sink.setClosed(true);
    // This exporter does not retry by itself; it must at least see the failure.
    const results = await sendLogs(transports.grpc.logs(`http://127.0.0.1:${sink.grpc}`), 'unavailable');
    await sink.setClosed(false);
    assert.equal(results.length, 3);
    for (const r of results) {
      assert.notEqual(r.code, 0);
      assert.equal(r.error?.code, 14, String(r.error));
    }
    assert.equal((await sink.records()).logs.length, 0);
  });
});
