// The real backend under the OpenTelemetry JS exporters: records sent over
// gRPC, HTTP/protobuf and HTTP/JSON are read back through the query API and
// reach live-stream clients as server-sent events.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { eventually } from './otlp_helpers.mjs';
import { openStream, sendTelemetry, startBackend } from './backend_helpers.mjs';

const LOG_KEYS = ['id', 'timestamp', 'severity', 'body', 'attributes', 'resourceName', 'traceId', 'spanId'];
const SPAN_KEYS = ['traceId', 'spanId', 'parentSpanId', 'name', 'serviceName', 'startTime', 'endTime', 'durationNs',
  'status', 'kind', 'attributes'];
const TRACE_KEYS = ['traceId', 'rootService', 'rootOperation', 'startTime', 'durationNs', 'spanCount', 'errorCount'];
const METRIC_EVENT_KEYS = ['name', 'type', 'timestamp', 'value', 'labels'];

// One transport per signal path; gzip on the protobuf one.
const SENDS = [
  { transport: 'grpc', compression: 'none' },
  { transport: 'proto', compression: 'gzip' },
  { transport: 'json', compression: 'none' },
];

describe('skerrywick-backend with the OpenTelemetry exporters', () => {
  let backend;
  before(async () => { backend = await startBackend(); });
  after(() => backend?.close());

  test('logs, metrics and traces over every transport are read back', async () => {
    const startMs = Date.now();
    const sent = {};
    for (const { transport, compression } of SENDS) {
      sent[transport] = await sendTelemetry(transport, transport === 'grpc' ? backend.grpcBase : backend.httpBase,
        { service: `svc-${transport}`, compression });
    }
    const endMs = Date.now();
    // Everything is readable once the store's writer has flushed it.
    const window = `startTime=${startMs - 60000}&endTime=${endMs + 60000}`;
    await eventually(async () => {
      const [logs, names, traces] = await Promise.all(['/api/logs', '/api/metrics/names', `/api/traces?${window}`]
        .map(async (route) => (await backend.get(route)).body));
      const namesSent = Object.values(sent).flatMap((s) => [s.gauge, s.counter]);
      return logs.totalCount === 3 && traces.traces.length === 3 && traces.traces.every((t) => t.spanCount === 2)
        && namesSent.every((n) => names.metrics.some((m) => m.name === n));
    });

    // Logs: all three are counted, whatever the page size.
    const { status, body: page } = await backend.get('/api/logs?limit=1');
    assert.equal(status, 200);
    assert.equal(page.totalCount, 3);
    assert.equal(page.logs.length, 1);

    for (const [transport, s] of Object.entries(sent)) {
      const { body } = await backend.get(`/api/logs?service=${s.service}`);
      assert.equal(body.totalCount, 1, transport);
      const [log] = body.logs;
      assert.deepEqual(Object.keys(log), LOG_KEYS);
      // A time-ordered (version 7) UUID.
      assert.match(log.id, /^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(log.severity, 'WARN');
      assert.equal(log.body, s.body);
      assert.deepEqual(log.attributes, { 'user.id': '42', ratio: '1.500000', ok: 'true', off: '', name: 'x' });
      assert.equal(log.resourceName, s.service);
      assert.equal(log.traceId, s.traceId);
      assert.equal(log.spanId, s.spanId);
      // Stored to the microsecond, written in UTC.
      assert.equal(log.timestamp, `${new Date(s.second * 1000).toISOString().slice(0, 19)}.123456Z`);
    }
    const { body: services } = await backend.get('/api/logs/services');
    assert.deepEqual(services, { services: ['svc-grpc', 'svc-json', 'svc-proto'] });
    const { body: bySeverity } = await backend.get('/api/logs?severity=ERROR');
    assert.deepEqual(bySeverity, { logs: [], totalCount: 0 });

    // Metrics: a gauge and a sum per transport, in a window around the send.
    const { body: names } = await backend.get('/api/metrics/names');
    for (const s of Object.values(sent)) {
      assert.deepEqual(names.metrics.find((m) => m.name === s.gauge), { name: s.gauge, type: 'gauge' });
      assert.deepEqual(names.metrics.find((m) => m.name === s.counter), { name: s.counter, type: 'sum' });

      const { status, body } = await backend.get(`/api/metrics?name=${s.gauge}&${window}`);
      assert.equal(status, 200);
      const gauge = body.series.filter((x) => x.name === s.gauge);
      assert.equal(gauge.length, 1, JSON.stringify(body));
      assert.equal(gauge[0].type, 'gauge');
      assert.deepEqual(gauge[0].labels, { room: 'kitchen' });
      assert.equal(gauge[0].points.length, 1);
      assert.equal(gauge[0].points[0].value, 21.5);
      const at = Date.parse(gauge[0].points[0].timestamp);
      assert.ok(at >= startMs - 1000 && at <= endMs + 1000, gauge[0].points[0].timestamp);

      const { body: sums } = await backend.get(`/api/metrics?name=${s.counter}&${window}`);
      const counter = sums.series.filter((x) => x.name === s.counter);
      assert.equal(counter.length, 1, JSON.stringify(sums));
      assert.equal(counter[0].type, 'sum');
      assert.deepEqual(counter[0].labels, { route: '/a' });
      assert.deepEqual(counter[0].points.map((p) => p.value), [3]);
    }
    // A window that ends before the send holds none of them.
    const { body: before } = await backend.get(`/api/metrics?startTime=${startMs - 7200000}&endTime=${startMs - 3600000}`);
    assert.deepEqual(before, { series: [] });

    // Traces: one summary per trace, then every span of it by start time.
    for (const [transport, s] of Object.entries(sent)) {
      const { body } = await backend.get(`/api/traces?service=${s.service}`);
      assert.equal(body.traces.length, 1, JSON.stringify(body));
      const [summary] = body.traces;
      assert.deepEqual(Object.keys(summary), TRACE_KEYS);
      // A trace's duration is counted in whole milliseconds (1.501 ms gives 1 ms).
      assert.deepEqual({ ...summary, startTime: Date.parse(summary.startTime) }, {
        traceId: s.spanTraceId, rootService: s.service, rootOperation: s.rootName, startTime: s.second * 1000,
        durationNs: 1000000, spanCount: 2, errorCount: 1,
      });

      const { status, body: one } = await backend.get(`/api/traces/${s.spanTraceId}`);
      assert.equal(status, 200);
      assert.equal(one.spans.length, 2, transport);
      const [root, child] = one.spans;
      assert.deepEqual(Object.keys(root), SPAN_KEYS);
      assert.equal(root.traceId, s.spanTraceId);
      assert.equal(root.spanId, s.rootSpanId);
      assert.equal(root.parentSpanId, '');
      assert.equal(root.name, s.rootName);
      assert.equal(root.serviceName, s.service);
      assert.equal(root.kind, 'SERVER');
      assert.equal(root.status, 'ERROR');
      assert.equal(root.durationNs, 1501000);
      assert.equal(Date.parse(root.startTime), s.second * 1000);
      assert.equal(root.endTime, `${new Date(s.second * 1000).toISOString().slice(0, 19)}.001501Z`);
      assert.deepEqual(root.attributes, { 'http.status_code': '500' });
      assert.equal(child.spanId, s.childSpanId);
      assert.equal(child.parentSpanId, s.rootSpanId);
      assert.equal(child.name, 'SELECT items');
      assert.equal(child.kind, 'CLIENT');
      assert.equal(child.status, 'OK');
      assert.equal(child.durationNs, 500000);
    }
    const { body: unknown } = await backend.get('/api/traces/0123456789abcdef0123456789abcdef');
    assert.deepEqual(unknown, { spans: [] });
  });

  test('live streams carry the records sent after the client connected', async () => {
    const logs = await openStream(backend, '/api/logs/stream');
    const metrics = await openStream(backend, '/api/metrics/stream');
    const traces = await openStream(backend, '/api/traces/stream');
    try {
      const s = await sendTelemetry('json', backend.httpBase, { service: 'svc-live', prefix: 'e2e.live' });

      const log = await logs.waitForEvent((e) => e.data.body === s.body);
      const metric = await metrics.waitForEvent((e) => e.data.name === s.counter);
      await metrics.waitForEvent((e) => e.data.name === s.gauge);
      const rootEvent = await traces.waitForEvent((e) => e.data.rootOperation === s.rootName);
      const childEvent = await traces.waitForEvent((e) => e.data.rootOperation === 'SELECT items');

      // Reply head, then only "event:"/"data:" pairs, each closed by an empty line.
      for (const [stream, name] of [[logs, 'log'], [metrics, 'metric'], [traces, 'trace']]) {
        const res = await stream.response;
        assert.equal(res.statusCode, 200);
        assert.equal(res.headers['content-type'], 'text/event-stream');
        assert.equal(res.headers['cache-control'], 'no-cache');
        assert.equal(res.headers['access-control-allow-origin'], '*');
        assert.match(stream.raw(), new RegExp(`^(event: ${name}\\ndata: \\{[^\\n]*\\}\\n\\n)+$`));
        assert.ok(stream.events.every((e) => e.event === name));
      }

      assert.deepEqual(Object.keys(log.data), LOG_KEYS);
      assert.equal(log.data.severity, 'WARN');
      assert.equal(log.data.resourceName, 'svc-live');
      assert.equal(log.data.traceId, s.traceId);
      assert.equal(Date.parse(log.data.timestamp), s.second * 1000 + 123);
      // The event carries the id that is stored.
      const stored = await eventually(async () => (await backend.get('/api/logs?service=svc-live')).body.logs[0]);
      assert.equal(log.data.id, stored.id);

      // Metric events carry the time as Unix nanoseconds, not as a date text.
      assert.deepEqual(Object.keys(metric.data), METRIC_EVENT_KEYS);
      assert.deepEqual({ ...metric.data, timestamp: undefined },
        { name: s.counter, type: 'sum', timestamp: undefined, value: 3, labels: { route: '/a' } });
      const ns = BigInt(/"timestamp":(\d+),/.exec(metric.dataText)[1]);
      assert.ok(ns >= BigInt(s.sentAfterMs - 5000) * 1000000n && ns <= BigInt(s.sentBeforeMs + 5000) * 1000000n,
        metric.dataText);

      // One trace event per span, each counted as a trace of one span.
      assert.deepEqual(Object.keys(rootEvent.data), TRACE_KEYS);
      assert.deepEqual({ ...rootEvent.data, startTime: Date.parse(rootEvent.data.startTime) }, {
        traceId: s.spanTraceId, rootService: 'svc-live', rootOperation: s.rootName, startTime: s.second * 1000,
        durationNs: 1501000, spanCount: 1, errorCount: 1,
      });
      assert.equal(childEvent.data.traceId, s.spanTraceId);
      assert.equal(childEvent.data.spanCount, 1);
      assert.equal(childEvent.data.errorCount, 0);
      assert.equal(childEvent.data.durationNs, 500000);
    } finally {
      for (const stream of [logs, metrics, traces]) stream.close();
    }
    // Each handler notices its client has gone.
    await backend.waitForStderr('[SSE] Client disconnected, remaining clients: 0');
    await backend.waitForStderr('[SSE] Metrics client disconnected, remaining clients: 0');
    await backend.waitForStderr('[SSE] Trace client disconnected, remaining clients: 0');
  });
});
