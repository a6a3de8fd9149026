// skerrywick-mcp under the official MCP client against the real backend:
// records sent with the OpenTelemetry exporters come back through the tools,
// with the backend named on the command line or found through its port file.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startBridge, tempDir, toolText, waitFor } from './mcp_helpers.mjs';
import { eventually } from './otlp_helpers.mjs';
import { sendTelemetry, startBackend } from './backend_helpers.mjs';

async function callJSON(bridge, name, args = {}) {
  const result = await bridge.client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${toolText(result)}`);
  return JSON.parse(toolText(result));
}

describe('skerrywick-mcp against skerrywick-backend', () => {
  let backend;
  let sent;
  before(async () => {
    backend = await startBackend();
    sent = await sendTelemetry('grpc', backend.grpcBase, { service: 'svc-mcp', signals: ['logs', 'traces'] });
    // Both signals are readable before the bridge asks.
    await eventually(async () => (await backend.get('/api/logs?service=svc-mcp')).body.totalCount === 1
      && (await backend.get(`/api/traces/${sent.spanTraceId}`)).body.spans.length === 2);
  });
  after(() => backend?.close());

  test('query_logs, query_traces, get_trace and get_receiver_info with --backend-url', async () => {
    const home = tempDir('skw-mcp-home-');
    const bridge = await startBridge(backend.url, { env: { HOME: home.dir } });
    try {
      const logs = await callJSON(bridge, 'query_logs', { query: 'disk almost full', severity: 'WARN' });
      assert.equal(logs.totalCount, 1);
      assert.equal(logs.logs[0].body, sent.body);
      assert.equal(logs.logs[0].resourceName, 'svc-mcp');
      assert.equal(logs.logs[0].traceId, sent.traceId);
      assert.deepEqual(logs.logs[0].attributes, { 'user.id': '42', ratio: '1.500000', ok: 'true', off: '', name: 'x' });
      const none = await callJSON(bridge, 'query_logs', { severity: 'ERROR' });
      assert.deepEqual(none, { logs: [], totalCount: 0 });

      const traces = await callJSON(bridge, 'query_traces', { service_name: 'svc-mcp' });
      assert.equal(traces.traces.length, 1);
      assert.equal(traces.traces[0].traceId, sent.spanTraceId);
      assert.equal(traces.traces[0].rootOperation, sent.rootName);
      assert.equal(traces.traces[0].spanCount, 2);
      assert.equal(traces.traces[0].errorCount, 1);

      const one = await callJSON(bridge, 'get_trace', { trace_id: sent.spanTraceId });
      assert.equal(one.trace_id, sent.spanTraceId);
      assert.deepEqual(one.spans.map((s) => [s.spanId, s.parentSpanId, s.kind, s.status, s.durationNs]), [
        [sent.rootSpanId, '', 'SERVER', 'ERROR', 1501000],
        [sent.childSpanId, sent.rootSpanId, 'CLIENT', 'OK', 500000],
      ]);

      const h = backend.health;
      const info = toolText(await bridge.client.callTool({ name: 'get_receiver_info', arguments: {} }));
      assert.deepEqual(JSON.parse(info), {
        otlpGrpcPort: h.otlpGrpcPort,
        otlpHttpPort: h.otlpHttpPort,
        otlpGrpcConfiguredPort: h.otlpGrpcConfiguredPort,
        otlpHttpConfiguredPort: h.otlpHttpConfiguredPort,
        otlpGrpcPortConflict: false,
        otlpHttpPortConflict: false,
        grpcEndpoint: `http://127.0.0.1:${h.otlpGrpcPort}`,
        httpEndpoint: `http://127.0.0.1:${h.otlpHttpPort}`,
      });
      // Keys in their fixed order.
      assert.deepEqual(Object.keys(JSON.parse(info)), ['otlpGrpcPort', 'otlpHttpPort', 'otlpGrpcConfiguredPort',
        'otlpHttpConfiguredPort', 'otlpGrpcPortConflict', 'otlpHttpPortConflict', 'grpcEndpoint', 'httpEndpoint']);
    } finally {
      await bridge.close();
      home.remove();
    }
  });

  test('without a URL the bridge finds the backend through DATA_DIR and the port file', async () => {
    const home = tempDir('skw-mcp-home-');
    const bridge = await startBridge('', { env: { HOME: home.dir, DATA_DIR: backend.dataDir } });
    try {
      const found = `Backend URL from port file in ${backend.dataDir}: ${backend.url}`;
      await waitFor(() => bridge.stderrText().includes(found), 10000, `"${found}" in:\n${bridge.stderrText()}`);
      const info = await callJSON(bridge, 'get_receiver_info');
      assert.equal(info.grpcEndpoint, backend.grpcBase);
      const logs = await callJSON(bridge, 'query_logs', {});
      assert.equal(logs.totalCount, 1);
      assert.equal(logs.logs[0].resourceName, 'svc-mcp');
      const one = await callJSON(bridge, 'get_trace', { trace_id: sent.spanTraceId });
      assert.equal(one.spans.length, 2);
    } finally {
      await bridge.close();
      home.remove();
    }
  });
});
