// Improvements end to end: logs and spans from the OpenTelemetry JS exporters
// make findings appear in GET /api/improvements, the MCP bridge's
// query_improvements (under the official MCP client) reads and filters them,
// and the create_alert action makes a rule that the alert engine fires.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { LoggerProvider, BatchLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { BasicTracerProvider, BatchSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { SeverityNumber } from '@opentelemetry/api-logs';
import { SpanKind, SpanStatusCode } from '@opentelemetry/api';

import { startBridge, tempDir, toolText } from './mcp_helpers.mjs';
import { checkExported, eventually, recording } from './otlp_helpers.mjs';
import { startBackend, TRANSPORTS } from './backend_helpers.mjs';

// The engine runs at start-up and then every 30 seconds.
const NEXT_RUN_MS = 75000;

// `n` ERROR log lines with one body and no trace context, in batches (one
// export a record would pass the exporter's limit of concurrent exports).
async function sendErrorLogs(base, service, n, body) {
  const exporter = recording(TRANSPORTS.proto.logs(base));
  const resource = resourceFromAttributes({ 'service.name': service });
  const provider = new LoggerProvider({ resource, processors: [new BatchLogRecordProcessor({ exporter, maxExportBatchSize: 512 })] });
  const logger = provider.getLogger('e2e');
  for (let i = 0; i < n; i++) logger.emit({ severityNumber: SeverityNumber.ERROR, severityText: 'ERROR', body });
  await provider.forceFlush();
  await provider.shutdown();
  checkExported(exporter.results, 'error logs');
}

// `n` traces of one parentless CLIENT span each: a poller that starts a new
// trace on every call.
async function sendPollerSpans(base, service, n) {
  const exporter = recording(TRANSPORTS.grpc.traces(base));
  const resource = resourceFromAttributes({ 'service.name': service });
  const provider = new BasicTracerProvider({ resource, spanProcessors: [new BatchSpanProcessor(exporter, { maxExportBatchSize: 512 })] });
  const tracer = provider.getTracer('e2e');
  for (let i = 0; i < n; i++) {
    const span = tracer.startSpan('poll jobs', { kind: SpanKind.CLIENT });
    span.setStatus({ code: SpanStatusCode.OK });
    span.end();
  }
  await provider.forceFlush();
  await provider.shutdown();
  checkExported(exporter.results, 'poller spans');
}

async function callJSON(bridge, args = {}) {
  const result = await bridge.client.callTool({ name: 'query_improvements', arguments: args });
  assert.ok(!result.isError, toolText(result));
  return JSON.parse(toolText(result));
}

describe('improvements', () => {
  let backend;
  let report;
  before(async () => {
    // A short alert interval, so that a pass follows the logs quickly.
    backend = await startBackend({ env: { SKERRYWICK_ALERT_INTERVAL: '200ms' } });
    await sendErrorLogs(backend.httpBase, 'checkout', 150, 'payment provider timed out');
    await sendPollerSpans(backend.grpcBase, 'worker', 60);
    report = await eventually(async () => {
      const { body } = await backend.get('/api/improvements');
      return body.findings.some((f) => f.kind === 'root_client_spans') ? body : undefined;
    }, NEXT_RUN_MS, 'findings from the next engine run', 500);
  });
  after(() => backend?.close());

  test('the report holds the findings of the telemetry sent', () => {
    const byKind = Object.fromEntries(report.findings.map((f) => [f.kind, f]));
    assert.equal(report.windowSecs, 3600);
    assert.deepEqual(Object.keys(byKind).sort(), ['missing_trace_context', 'noisy_logs', 'root_client_spans']);
    assert.equal(byKind.noisy_logs.description,
      'A single log line accounts for 100% of log volume (150 of 150 lines): "payment provider timed out"');
    assert.equal(byKind.missing_trace_context.id, 'missing_trace_context:errors');
    assert.equal(byKind.root_client_spans.id, 'root_client_spans:worker:poll jobs');
    assert.equal(byKind.root_client_spans.meta.traces, '60');
    assert.deepEqual(report.counts, { total: 3, high: 1, med: 2, low: 0 });
    // Highest impact first.
    assert.equal(report.findings[0].kind, 'missing_trace_context');
  });

  test('query_improvements reads and filters the report', async () => {
    const home = tempDir('skw-mcp-home-');
    const bridge = await startBridge(backend.url, { env: { HOME: home.dir } });
    try {
      const all = await callJSON(bridge);
      assert.deepEqual(all.findings.map((f) => f.id), report.findings.map((f) => f.id));
      assert.deepEqual(all.counts, report.counts);
      assert.equal(all.windowSecs, 3600);
      assert.ok(!('metricHealth' in all));

      const high = await callJSON(bridge, { impact: 'high', source: 'logs' });
      assert.deepEqual(high.findings.map((f) => f.kind), ['missing_trace_context']);
      assert.deepEqual(high.counts, { total: 1, high: 1, med: 0, low: 0 });

      const traces = await callJSON(bridge, { kind: 'root_client_spans', include_metric_health: true });
      assert.equal(traces.findings.length, 1);
      assert.equal(traces.findings[0].meta.service, 'worker');
      assert.deepEqual(traces.metricHealth, []);
    } finally {
      await bridge.close();
      home.remove();
    }
  });

  test('create_alert makes a rule on ERROR that the alert engine fires', async () => {
    const post = (route, body) => backend.get(route, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    // The seeded "Error Rate Spike" rule covers errors already.
    const exists = await post('/api/improvements/actions', { action: 'create_alert', findingId: 'x' });
    assert.equal(exists.status, 200);
    assert.equal(exists.body.status, 'exists');
    assert.equal(exists.body.rule.name, 'Error Rate Spike');
    assert.equal((await backend.get(`/api/alerts/rules/${exists.body.rule.id}`, { method: 'DELETE' })).status, 204);

    const created = await post('/api/improvements/actions', { action: 'create_alert', title: 'Checkout errors' });
    assert.equal(created.status, 201, created.text);
    assert.equal(created.body.status, 'created');
    const rule = created.body.rule;
    assert.equal(rule.name, 'Checkout errors');
    assert.equal(rule.severityFilter, 'ERROR');

    await sendErrorLogs(backend.httpBase, 'checkout', 10, 'card declined');
    const alert = await eventually(async () => {
      const { body } = await backend.get('/api/alerts');
      return body.alerts.find((a) => a.ruleId === rule.id);
    }, 30000, 'an alert of the created rule');
    assert.equal(alert.ruleName, 'Checkout errors');
    assert.equal(alert.severity, 'critical');
  });

  test('shutdown ends the engine loop before the store closes', async () => {
    const { code } = await backend.stop();
    assert.equal(code, 0);
    const err = backend.stderrText();
    const stopped = err.indexOf('[Improvements] Stopped');
    assert.ok(stopped > err.indexOf('Shutting down...'), err);
    assert.ok(stopped < err.indexOf('[Telemetry] Shutdown complete'), err);
    assert.ok(!err.includes('store closed'), err);
  });
});
