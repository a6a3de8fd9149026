// skerrywick-mcp under the official MCP client, against a stand-in backend:
// handshake, tool list, the request each tool sends and the exact text it
// returns, error results, the stats resource and the improvements filter.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { startBridge, startStandIn, toolText } from './mcp_helpers.mjs';

// The bridge's text for a JSON value: keys sorted at every level, two-blank
// indentation, "<", ">", "&", U+2028 and U+2029 escaped.
function indented(value) {
  const sort = (v) => {
    if (Array.isArray(v)) return v.map(sort);
    if (v && typeof v === 'object') {
      return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])]));
    }
    return v;
  };
  return JSON.stringify(sort(value), null, 2)
    .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

const LOGS = {
  logs: [{ id: 'l1', body: '<b>hi</b> & bye', attributes: { 'http.route': '/x' }, severity: 'INFO', traceId: '' }],
  totalCount: 2,
};
const METRICS = { series: [{ name: 'cpu', type: 'gauge', labels: null, points: [{ timestamp: '2024-01-15T07:00:00Z', value: 0.25 }] }] };
const NAMES = { metrics: [{ name: 'cpu', type: 'gauge' }, { name: 'mem', type: 'sum' }] };
const TRACES = { traces: [{ traceId: 't1', rootService: 'api', durationNs: 1500000, spanCount: 3, errorCount: 0 }] };
const SPANS = { spans: [{ traceId: 'a/b', spanId: 's1', name: 'GET', durationNs: 5 }] };
const HEALTH = {
  healthy: true, version: '0.2.0', otlpGrpcPort: 0, otlpHttpPort: 14318, grpcReady: false, httpReady: true,
  otlpGrpcConfiguredPort: 14317, otlpHttpConfiguredPort: 14318, otlpGrpcPortConflict: true,
  otlpHttpPortConflict: false, otlpGrpcError: 'address in use', commit: 'v0.2.0', databasePath: '/x',
};
const finding = (id, kind, impact, source, extra = {}) => ({
  id, kind, impact, title: `t-${id}`, description: `d-${id}`, source, recommendation: 'r', action: 'review', ai: false, ...extra,
});
const REPORT = {
  generatedAt: '2026-09-11T10:00:00.250+02:00',
  windowSecs: 3600,
  findings: [
    finding('noisy_logs:1', 'noisy_logs', 'high', 'logs', { meta: { share: '0.4', body: 'x' } }),
    finding('stale_metric:cpu', 'stale_metric', 'med', 'metrics', { meta: {} }),
    finding('odd:1', 'odd', 'urgent', 'logs'),
    finding('suggested_alert:1', 'suggested_alert', 'high', 'traces'),
    finding('useless_logs:1', 'useless_logs', 'low', 'logs'),
  ],
  metricHealth: [
    { metric: 'cpu', state: 'stale', points: 0, lastSeen: '2026-09-11T07:00:00Z' },
    { metric: 'mem', state: 'ok', points: 12, lastSeen: '2026-09-11T07:59:00.5Z' },
  ],
  counts: { total: 5, high: 2, med: 1, low: 1 },
};

describe('skerrywick-mcp tools', () => {
  let backend;
  let bridge;
  let proxyHits = 0;
  let proxy;
  const routes = {
    '/api/health': { body: HEALTH },
    '/api/logs': { body: LOGS },
    '/api/metrics': { body: METRICS },
    '/api/metrics/names': { body: NAMES },
    '/api/traces': { body: TRACES },
    '/api/traces/*': { body: SPANS },
    '/api/improvements': { body: REPORT },
  };

  before(async () => {
    // A proxy in the environment must not see loopback requests.
    proxy = http.createServer((req, res) => { proxyHits++; res.writeHead(502); res.end('proxy'); });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
    backend = await startStandIn(routes);
    bridge = await startBridge(backend.url, {
      env: { http_proxy: proxyUrl, HTTP_PROXY: proxyUrl, https_proxy: proxyUrl, ALL_PROXY: proxyUrl },
    });
  });
  after(async () => {
    await bridge?.close();
    await backend?.close();
    await new Promise((r) => proxy.close(r));
  });

  async function call(name, args) {
    return bridge.client.callTool({ name, arguments: args });
  }

  test('handshake announces identity and capabilities', () => {
    assert.deepEqual(bridge.client.getServerVersion(), { name: 'skerrywick', version: '1.0.0' });
    const caps = bridge.client.getServerCapabilities();
    assert.deepEqual(caps.tools, { listChanged: true });
    assert.deepEqual(caps.resources, { subscribe: true, listChanged: false });
    assert.equal(caps.prompts, undefined);
    assert.equal(caps.logging, undefined);
    assert.equal(bridge.client.getInstructions(), undefined);
    assert.match(bridge.stderrText(), /Backend health check passed \(http:\/\/127\.0\.0\.1:\d+\)/);
  });

  test('tool list: six tools sorted by name with schemas and annotations', async () => {
    const { tools } = await bridge.client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
      ['get_receiver_info', 'get_trace', 'query_improvements', 'query_logs', 'query_metrics', 'query_traces']);
    for (const t of tools) {
      assert.deepEqual(t.annotations, { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true }, t.name);
      assert.equal(t.inputSchema.type, 'object');
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.query_metrics.inputSchema.required, ['start_time', 'end_time']);
    assert.deepEqual(byName.get_trace.inputSchema.required, ['trace_id']);
    for (const n of ['get_receiver_info', 'query_improvements', 'query_logs', 'query_traces']) {
      assert.equal(byName[n].inputSchema.required, undefined, n);
    }
    assert.equal(byName.query_logs.description,
      'Search and filter application logs. Returns logs matching the specified criteria, ordered by timestamp descending.');
    assert.deepEqual(Object.keys(byName.query_logs.inputSchema.properties), ['query', 'severity', 'start_time', 'end_time', 'limit']);
    assert.deepEqual(byName.query_logs.inputSchema.properties.severity,
      { type: 'string', description: 'Filter by log severity level', enum: ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR', 'FATAL'] });
    assert.deepEqual(byName.query_traces.inputSchema.properties.min_duration_ms,
      { type: 'number', description: 'Minimum trace duration in milliseconds' });
    assert.deepEqual(byName.get_receiver_info.inputSchema.properties, {});
    assert.deepEqual(byName.query_improvements.inputSchema.properties.include_metric_health,
      { type: 'boolean', description: 'Also return the per-metric health table (ok, stale, broken) (default: false)' });
    assert.match(byName.get_receiver_info.description, /^Report the effective OTLP endpoints of the root receiver\. .*Do not assume the default ports\.$/);
    assert.match(byName.query_improvements.description, /^List the telemetry-quality findings .* Start with the high-impact findings\.$/);
  });

  // name, arguments, the request it must send (null: none), the text it must return.
  const calls = [
    ['query_logs', {}, '/api/logs', 'limit=100', indented(LOGS)],
    ['query_logs', { limit: 2500 }, '/api/logs', 'limit=1000', indented(LOGS)],
    ['query_logs', { limit: 12.9 }, '/api/logs', 'limit=12', indented(LOGS)],
    ['query_logs', { limit: '50' }, '/api/logs', 'limit=100', indented(LOGS)],
    ['query_logs', { limit: -1e300 }, '/api/logs', 'limit=1', indented(LOGS)],
    ['query_logs', { start_time: '2024-01-15T09:00:00+02:00', end_time: 'no date', query: 'a b&c', severity: 'warning' },
      '/api/logs', 'limit=100&query=a+b%26c&severity=warning&startTime=1705302000000', indented(LOGS)],
    ['query_metrics', { name: 'cpu', start_time: '2024-01-15T09:00:00Z', end_time: '2024-01-15T17:00:00.5Z' },
      '/api/metrics', 'endTime=1705338000500&name=cpu&startTime=1705309200000', indented(METRICS)],
    ['query_metrics', {}, null, null, 'start_time is required'],
    ['query_metrics', { start_time: '2024-01-15T09:00:00Z' }, null, null, 'end_time is required'],
    ['query_traces', { min_duration_ms: 1.5 }, '/api/traces', 'limit=100&minDuration=1500000', indented(TRACES)],
    ['query_traces', { limit: 5000, service_name: 'api', operation_name: 'GET /x' }, '/api/traces',
      'limit=5000&operation=GET+%2Fx&service=api', indented(TRACES)],
    ['query_traces', { limit: 1e300, min_duration_ms: 1e300 }, '/api/traces',
      'limit=9223372036854775807&minDuration=9223372036854775807', indented(TRACES)],
    ['get_trace', { trace_id: 'a/b' }, '/api/traces/a%2Fb', '', indented({ ...SPANS, trace_id: 'a/b' })],
    ['get_trace', { trace_id: '..' }, '/api/traces/%2E%2E', '', indented({ ...SPANS, trace_id: '..' })],
    ['get_trace', { trace_id: 'x y?z' }, '/api/traces/x%20y%3Fz', '', indented({ ...SPANS, trace_id: 'x y?z' })],
    ['get_trace', {}, null, null, 'trace_id is required'],
    ['get_receiver_info', { ignored: 1 }, '/api/health', '', [
      '{',
      '  "otlpGrpcPort": 0,',
      '  "otlpHttpPort": 14318,',
      '  "otlpGrpcConfiguredPort": 14317,',
      '  "otlpHttpConfiguredPort": 14318,',
      '  "otlpGrpcPortConflict": true,',
      '  "otlpHttpPortConflict": false,',
      '  "grpcEndpoint": "http://127.0.0.1:0",',
      '  "httpEndpoint": "http://127.0.0.1:14318"',
      '}'].join('\n')],
  ];

  for (const [name, args, wantPath, wantQuery, wantText] of calls) {
    test(`${name} ${JSON.stringify(args)}`, async () => {
      const before = backend.requests.length;
      const result = await call(name, args);
      const sent = backend.requests.slice(before);
      if (wantPath === null) {
        assert.equal(sent.length, 0, 'no request may be sent');
        assert.equal(result.isError, true);
      } else {
        assert.equal(sent.length, 1);
        assert.deepEqual([sent[0].method, sent[0].path, sent[0].query], ['GET', wantPath, wantQuery]);
        assert.ok(!result.isError, toolText(result));
      }
      assert.equal(toolText(result), wantText);
    });
  }

  test('log bodies come back HTML-safe', async () => {
    const text = toolText(await call('query_logs', {}));
    assert.ok(text.includes('"body": "\\u003cb\\u003ehi\\u003c/b\\u003e \\u0026 bye"'), text);
  });

  test('an unparsable required time is named', async () => {
    const result = await call('query_metrics', { start_time: '' });
    assert.equal(result.isError, true);
    assert.match(toolText(result), /^invalid start_time format: /);
  });

  test('backend errors and bad bodies become error results', async () => {
    const saved = routes['/api/logs'];
    try {
      routes['/api/logs'] = { status: 500, body: '{"error":"failed to query logs: boom"}\n' };
      let result = await call('query_logs', {});
      assert.equal(result.isError, true);
      assert.equal(toolText(result), 'backend error: {"error":"failed to query logs: boom"}\n');

      routes['/api/logs'] = { body: '[1,2]' };
      result = await call('query_logs', {});
      assert.equal(result.isError, true);
      assert.match(toolText(result), /^failed to parse response: /);

      routes['/api/logs'] = { body: 'null' };
      assert.equal(toolText(await call('query_logs', {})), 'null');

      // An answer too large for one MCP message is refused with a clear text.
      routes['/api/logs'] = { body: JSON.stringify({ logs: [{ body: 'x'.repeat(9 * 1024 * 1024) }], totalCount: 1 }) };
      result = await call('query_logs', {});
      assert.equal(result.isError, true);
      assert.match(toolText(result), /^failed to read response: .*larger than 8388608 bytes/);

      // Still serving afterwards.
      routes['/api/logs'] = saved;
      assert.equal(toolText(await call('query_logs', {})), indented(LOGS));
    } finally {
      routes['/api/logs'] = saved;
    }
  });

  test('an argument cut inside a surrogate pair is answered, read with U+FFFD', async () => {
    // The client writes the lone high surrogate as the escape \ud83d.
    const before = backend.requests.length;
    const result = await call('query_logs', { query: 'cut emoji \ud83d' });
    assert.ok(!result.isError, toolText(result));
    const sent = backend.requests.slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].query, 'limit=100&query=cut+emoji+%EF%BF%BD');
  });

  test('answers nested too deep, or too large once indented, become error results', async () => {
    const saved = routes['/api/logs'];
    try {
      routes['/api/logs'] = { body: `{"logs":${'['.repeat(20000)}${']'.repeat(20000)}}` };
      let result = await call('query_logs', {});
      assert.equal(result.isError, true);
      assert.equal(toolText(result), 'failed to parse response: JSON nests deeper than 256 levels');

      // 40 KB that would be indented into far more than 8 MiB.
      routes['/api/logs'] = { body: `{"logs":${'['.repeat(250)}${'0,'.repeat(20000)}0${']'.repeat(250)}}` };
      result = await call('query_logs', {});
      assert.equal(result.isError, true);
      assert.match(toolText(result), /^the answer is longer than 8388608 bytes once indented; ask for less/);

      routes['/api/logs'] = { body: '{"logs":[{"body":"cut \\ud83d"}],"totalCount":1}' };
      assert.equal(toolText(await call('query_logs', {})), indented({ logs: [{ body: 'cut \ufffd' }], totalCount: 1 }));
    } finally {
      routes['/api/logs'] = saved;
    }
  });

  test('redirects are not followed', async () => {
    const elsewhere = await startStandIn({ '/*': { body: SPANS } });
    const saved = routes['/api/traces/*'];
    try {
      for (const location of [`${elsewhere.url}/api/traces/x`, 'file:///etc/passwd', 'ftp://127.0.0.1/x']) {
        routes['/api/traces/*'] = () => ({ status: 302, body: 'moved', headers: { Location: location } });
        const result = await call('get_trace', { trace_id: 'x' });
        assert.equal(result.isError, true);
        assert.equal(toolText(result), 'backend error: moved');
      }
      assert.equal(elsewhere.requests.length, 0);
    } finally {
      routes['/api/traces/*'] = saved;
      await elsewhere.close();
    }
  });

  test('an unknown tool is a protocol error', async () => {
    await assert.rejects(call('no_such_tool', {}), (err) => err instanceof McpError && err.code === -32602);
  });

  test('calls run concurrently', async () => {
    const saved = routes['/api/traces'];
    routes['/api/traces'] = { body: TRACES, delayMs: 300 };
    try {
      backend.stats.maxInFlight = 0;
      const results = await Promise.all([1, 2, 3, 4].map((n) => call('query_traces', { limit: n })));
      for (const r of results) assert.equal(toolText(r), indented(TRACES));
      assert.ok(backend.stats.maxInFlight >= 2, `at most ${backend.stats.maxInFlight} request(s) at once`);
    } finally {
      routes['/api/traces'] = saved;
    }
  });

  test('stats resource', async () => {
    const { resources } = await bridge.client.listResources();
    assert.deepEqual(resources, [{
      uri: 'skerrywick://stats', name: 'Database Statistics', mimeType: 'application/json',
      description: 'Overview statistics of stored observability data including log, metric, and trace counts',
    }]);
    const { resourceTemplates } = await bridge.client.listResourceTemplates();
    assert.deepEqual(resourceTemplates, []);
    await bridge.client.subscribeResource({ uri: 'skerrywick://stats' });
    await bridge.client.unsubscribeResource({ uri: 'skerrywick://stats' });

    const before = backend.requests.length;
    const started = Date.now();
    const { contents } = await bridge.client.readResource({ uri: 'skerrywick://stats' });
    assert.deepEqual(contents, [{
      uri: 'skerrywick://stats', mimeType: 'application/json',
      text: '{\n  "logs": {\n    "total_count": 2\n  },\n  "metrics": {\n    "unique_names": 2\n  },\n  "traces": {\n    "recent_count_24h": 1\n  }\n}',
    }]);
    const sent = backend.requests.slice(before);
    assert.deepEqual(sent.map((r) => r.path), ['/api/logs', '/api/traces', '/api/metrics/names']);
    assert.match(sent[0].query, /^limit=[1-9]\d*$/);
    const m = sent[1].query.match(/^startTime=(\d+)&endTime=(\d+)&limit=1000$/);
    assert.ok(m, sent[1].query);
    assert.equal(Number(m[2]) - Number(m[1]), 24 * 3600 * 1000);
    assert.ok(Math.abs(Number(m[2]) - started) < 60000);
  });

  test('stats resource: error objects count 0, unparsable bodies fail with -32603', async () => {
    const saved = { ...routes };
    try {
      routes['/api/metrics/names'] = { status: 500, body: { error: 'names failed' } };
      const { contents } = await bridge.client.readResource({ uri: 'skerrywick://stats' });
      assert.match(contents[0].text, /"unique_names": 0/);

      routes['/api/traces'] = { body: 'not json' };
      await assert.rejects(bridge.client.readResource({ uri: 'skerrywick://stats' }),
        (err) => err instanceof McpError && err.code === -32603 && /failed to parse traces response: /.test(err.message));

      await assert.rejects(bridge.client.readResource({ uri: 'skerrywick://other' }),
        (err) => err instanceof McpError && err.code === -32002);
    } finally {
      Object.assign(routes, saved);
    }
  });

  describe('query_improvements', () => {
    const result = async (args) => JSON.parse(toolText(await call('query_improvements', args)));

    test('no filter: every finding in order, counts recomputed, no health table', async () => {
      const before = backend.requests.length;
      const text = toolText(await call('query_improvements', {}));
      assert.deepEqual(backend.requests.slice(before).map((r) => [r.path, r.query]), [['/api/improvements', '']]);
      const got = JSON.parse(text);
      assert.deepEqual(Object.keys(got), ['generatedAt', 'windowSecs', 'findings', 'counts']);
      assert.equal(got.generatedAt, '2026-09-11T10:00:00.25+02:00');
      assert.equal(got.windowSecs, 3600);
      assert.deepEqual(got.findings.map((f) => f.id), REPORT.findings.map((f) => f.id));
      assert.deepEqual(got.counts, { total: 5, high: 2, med: 1, low: 1 });
      assert.deepEqual(Object.keys(got.findings[0]),
        ['id', 'kind', 'impact', 'title', 'description', 'source', 'meta', 'recommendation', 'action', 'ai']);
      assert.deepEqual(Object.keys(got.findings[0].meta), ['body', 'share']);
      assert.equal('meta' in got.findings[1], false, 'an empty meta map is left out');
      assert.equal('meta' in got.findings[2], false, 'an absent meta map is left out');
    });

    test('filters combine; impact is compared exactly', async () => {
      let got = await result({ impact: 'high', source: 'logs' });
      assert.deepEqual(got.findings.map((f) => f.id), ['noisy_logs:1']);
      assert.deepEqual(got.counts, { total: 1, high: 1, med: 0, low: 0 });

      got = await result({ impact: 'HIGH' });
      assert.deepEqual(got.findings, []);
      assert.deepEqual(got.counts, { total: 0, high: 0, med: 0, low: 0 });

      got = await result({ source: 'logs' });
      assert.deepEqual(got.findings.map((f) => f.id), ['noisy_logs:1', 'odd:1', 'useless_logs:1']);
      assert.deepEqual(got.counts, { total: 3, high: 1, med: 0, low: 1 }, 'an unknown impact counts in total only');

      got = await result({ impact: 7, kind: null });
      assert.equal(got.findings.length, 5, 'non-text filters are ignored');
    });

    test('health table only on request, unfiltered', async () => {
      let got = await result({ kind: 'stale_metric', include_metric_health: true });
      assert.deepEqual(got.findings.map((f) => f.id), ['stale_metric:cpu']);
      assert.deepEqual(got.metricHealth, [
        { metric: 'cpu', state: 'stale', points: 0, lastSeen: '2026-09-11T07:00:00Z' },
        { metric: 'mem', state: 'ok', points: 12, lastSeen: '2026-09-11T07:59:00.5Z' },
      ]);
      assert.deepEqual(Object.keys(got), ['generatedAt', 'windowSecs', 'findings', 'counts', 'metricHealth']);

      got = await result({ include_metric_health: 'true' });
      assert.equal('metricHealth' in got, false);

      const saved = routes['/api/improvements'];
      try {
        routes['/api/improvements'] = { body: { generatedAt: '0001-01-01T00:00:00Z', windowSecs: 0, findings: null } };
        const text = toolText(await call('query_improvements', { include_metric_health: true }));
        assert.equal(text, [
          '{',
          '  "generatedAt": "0001-01-01T00:00:00Z",',
          '  "windowSecs": 0,',
          '  "findings": [],',
          '  "counts": {',
          '    "total": 0,',
          '    "high": 0,',
          '    "med": 0,',
          '    "low": 0',
          '  },',
          '  "metricHealth": []',
          '}'].join('\n'));

        routes['/api/improvements'] = { body: { findings: {} } };
        const bad = await call('query_improvements', {});
        assert.equal(bad.isError, true);
        assert.match(toolText(bad), /^failed to parse response: /);
      } finally {
        routes['/api/improvements'] = saved;
      }
    });
  });

  test('no request went through the proxy', () => {
    assert.equal(proxyHits, 0);
    for (const r of backend.requests) assert.equal(r.headers['proxy-authorization'], undefined);
  });

  test('a backend that went away gives transport error results', async () => {
    await backend.close();
    const result = await call('query_logs', {});
    assert.equal(result.isError, true);
    assert.match(toolText(result), /^failed to query logs: /);
    const info = await call('get_receiver_info', {});
    assert.match(toolText(info), /^failed to get receiver info: /);
    await assert.rejects(bridge.client.readResource({ uri: 'skerrywick://stats' }),
      (err) => err instanceof McpError && err.code === -32603 && /failed to get logs: /.test(err.message));
  });
});
