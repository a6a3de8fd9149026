// Alerting in the real backend: ERROR and FATAL logs sent with the
// OpenTelemetry exporters make the seeded rules fire; the alerts are read back
// through the API and arrive on the live alert stream (a real SSE client);
// they are acknowledged; rules are created, read, changed and deleted.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { EventSource } from 'eventsource';
import { SeverityNumber } from '@opentelemetry/api-logs';

import { eventually } from './poll.mjs';
import { sendLogRecords, startBackend } from './backend_helpers.mjs';

const DEFAULT_RULES = ['Error Rate Spike', 'Fatal Log Detected', 'High Latency', 'Memory Pressure'];
const ALERT_KEYS = ['id', 'ruleId', 'ruleName', 'message', 'severity', 'firedAt', 'acknowledged', 'metadata'];

describe('alerting in skerrywick-backend', () => {
  let backend;
  // A short interval, so that a pass follows the logs quickly.
  before(async () => { backend = await startBackend({ env: { SKERRYWICK_ALERT_INTERVAL: '200ms' } }); });
  after(() => backend?.close());

  const post = (route, body) => backend.get(route, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const put = (route, body) => backend.get(route, {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });

  test('the default rules fire on ERROR and FATAL logs; alerts are listed, streamed and acknowledged', async () => {
    const { status, body: rules } = await backend.get('/api/alerts/rules');
    assert.equal(status, 200);
    assert.equal(rules.alertsActive, true);
    assert.deepEqual(rules.rules.map((r) => r.name), DEFAULT_RULES);
    assert.ok(rules.rules.every((r) => r.isDefault && r.enabled));
    assert.ok(backend.stderrText().includes('Alert evaluation engine started'));
    assert.ok(backend.stderrText().includes('[AlertEngine] Starting evaluation loop (interval: 200ms)'));

    const stream = new EventSource(`${backend.url}/api/alerts/stream`);
    const events = [];
    stream.addEventListener('alert', (e) => events.push(JSON.parse(e.data)));
    try {
      await backend.waitForStderr('[SSE] Alert client connected, total clients: 1');

      await sendLogRecords('proto', backend.httpBase, 'checkout', [
        ...Array.from({ length: 10 }, (_, i) => ({ severityNumber: SeverityNumber.ERROR, body: `payment failed ${i}` })),
        { severityNumber: SeverityNumber.FATAL, body: 'out of memory' },
      ]);
      await eventually(() => events.length >= 2, 30000, 'two alert events');

      const byRule = Object.fromEntries(events.map((e) => [e.ruleName, e]));
      const fatal = byRule['Fatal Log Detected'];
      const spike = byRule['Error Rate Spike'];
      assert.ok(fatal && spike, JSON.stringify(events));
      assert.equal(fatal.message, 'Fatal Log Detected: 1 FATAL logs in the last 60s (threshold: 1)');
      assert.equal(spike.message, 'Error Rate Spike: 10 ERROR logs in the last 60s (threshold: 10)');
      for (const e of [fatal, spike]) {
        assert.deepEqual(Object.keys(e), ALERT_KEYS);
        assert.equal(e.severity, 'critical');
        assert.equal(e.acknowledged, false);
        assert.deepEqual(e.metadata, { source: 'log', windowSeconds: '60' });
        assert.equal(e.ruleId, rules.rules.find((r) => r.name === e.ruleName).id);
      }
      assert.ok(backend.stderrText().includes(
        '[AlertEngine] \u{1F514} Alert fired: Fatal Log Detected: 1 FATAL logs in the last 60s (threshold: 1) [critical]'));

      // The same alerts through the API, newest first; the cooldowns keep the
      // rules from firing again at the next passes.
      const { body: fired } = await backend.get('/api/alerts');
      assert.equal(fired.totalCount, 2);
      assert.deepEqual(fired.alerts.map((a) => a.id).sort(), [fatal.id, spike.id].sort());
      assert.ok(Date.parse(fired.alerts[0].firedAt) >= Date.parse(fired.alerts[1].firedAt));
      assert.equal((await backend.get('/api/alerts/unacknowledged/count')).body.count, 2);
      assert.equal((await backend.get('/api/alerts?severity=critical&acknowledged=false')).body.totalCount, 2);

      const acked = await post(`/api/alerts/${fatal.id}/acknowledge`);
      assert.equal(acked.status, 200);
      assert.deepEqual(acked.body, { status: 'acknowledged' });
      assert.equal((await backend.get('/api/alerts/unacknowledged/count')).body.count, 1);
      const [one] = (await backend.get('/api/alerts?acknowledged=true')).body.alerts;
      assert.equal(one.id, fatal.id);
      assert.ok(one.acknowledgedAt);
      const unknown = await post('/api/alerts/no-such-alert/acknowledge');
      assert.equal(unknown.status, 404);

      assert.deepEqual((await post('/api/alerts/acknowledge-all')).body, { acknowledged: 1 });
      assert.deepEqual((await post('/api/alerts/acknowledge-all')).body, { acknowledged: 0 });
      assert.equal((await backend.get('/api/alerts/unacknowledged/count')).body.count, 0);
      assert.equal((await backend.get('/api/alerts')).body.totalCount, 2);
      assert.equal(events.length, 2);
    } finally {
      stream.close();
    }
  });

  test('rules: create, read, change and delete, with their errors', async () => {
    const created = await post('/api/alerts/rules', {
      Name: 'slow checkout', SOURCE: 'metric', metricName: 'checkout_seconds', metricOperator: '>', metricThreshold: 5,
      enabled: true, cooldownSeconds: 120,
    });
    assert.equal(created.status, 201);
    assert.match(created.headers.get('content-type'), /^application\/json/);
    const rule = created.body;
    assert.match(rule.id, /^[0-9a-f-]{36}$/);
    assert.equal(rule.name, 'slow checkout');
    assert.equal(rule.windowSeconds, 0);
    assert.equal(rule.isDefault, false);
    assert.equal(rule.createdAt, rule.updatedAt);

    const bad = [
      [{ name: 'x' }, 'name and source are required'],
      [{ name: 'x', source: 'log', windowSeconds: '60' }, /^invalid JSON: /],
      [{ name: 'x', source: 'log', windowSeconds: 1.5 }, /^invalid JSON: /],
      [{ name: 'x', source: 'log', cooldownSeconds: 2 ** 31 }, /^invalid JSON: /],
    ];
    for (const [body, error] of bad) {
      for (const res of [await post('/api/alerts/rules', body), await put(`/api/alerts/rules/${rule.id}`, body)]) {
        assert.equal(res.status, 400, JSON.stringify(body));
        if (typeof error === 'string') assert.equal(res.body.error, error);
        else assert.match(res.body.error, error);
      }
    }

    const got = await backend.get(`/api/alerts/rules/${rule.id}`);
    assert.equal(got.status, 200);
    assert.deepEqual(got.body, rule);

    const changed = await put(`/api/alerts/rules/${rule.id}`, { name: 'slower checkout', source: 'metric', isDefault: true });
    assert.equal(changed.status, 200);
    assert.equal(changed.body.name, 'slower checkout');
    assert.equal(changed.body.enabled, false);
    assert.equal(changed.body.isDefault, false);  // kept by the store
    assert.equal(changed.body.createdAt, rule.createdAt);
    assert.ok(Date.parse(changed.body.updatedAt) >= Date.parse(rule.updatedAt));
    assert.deepEqual((await backend.get(`/api/alerts/rules/${rule.id}`)).body, changed.body);

    const missing = await put('/api/alerts/rules/no-such-rule', { name: 'x', source: 'log' });
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.body, { error: 'alert rule not found' });

    const del = await backend.get(`/api/alerts/rules/${rule.id}`, { method: 'DELETE' });
    assert.equal(del.status, 204);
    assert.equal((await backend.get(`/api/alerts/rules/${rule.id}`)).status, 404);
    assert.equal((await backend.get('/api/alerts/rules/no-such-rule', { method: 'DELETE' })).status, 204);
    assert.deepEqual((await backend.get('/api/alerts/rules')).body.rules.map((r) => r.name), DEFAULT_RULES);
  });
});
