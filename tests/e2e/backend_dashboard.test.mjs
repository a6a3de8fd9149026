// The dashboard of the real backend: telemetry sent with the OpenTelemetry
// exporters shows up in the volume, the service health and the summary.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { SeverityNumber } from '@opentelemetry/api-logs';

import { eventually } from './poll.mjs';
import { sendLogRecords, sendTelemetry, startBackend } from './backend_helpers.mjs';

const sum = (buckets, key) => buckets.reduce((acc, b) => acc + b[key], 0);

describe('the dashboard of skerrywick-backend', () => {
  let backend;
  before(async () => { backend = await startBackend(); });
  after(() => backend?.close());

  test('volume, services and summary of the last hour', async () => {
    // One WARN log, a trace of two spans (the root failed) and two metric
    // points over gRPC; one ERROR log over HTTP/JSON.
    await sendTelemetry('grpc', backend.grpcBase, { service: 'shop' });
    await sendLogRecords('json', backend.httpBase, 'shop', [{ severityNumber: SeverityNumber.ERROR, body: 'boom' }]);

    const volume = await eventually(async () => {
      const { body } = await backend.get('/api/dashboard/volume');
      return sum(body.buckets, 'logs') === 2 && sum(body.buckets, 'traces') === 2 && sum(body.buckets, 'metrics') === 2
        && body;
    }, 30000, 'the telemetry in the volume view');
    assert.equal(volume.window, '1h0m0s');
    assert.equal(volume.bucketSecs, 60);
    assert.equal(volume.buckets.length, 61);
    assert.equal(Date.parse(volume.end) - Date.parse(volume.start), 3600 * 1000);
    const times = volume.buckets.map((b) => Date.parse(b.timestamp));
    assert.ok(times.every((t, i) => i === 0 || t - times[i - 1] === 60000));

    const { status, body: health } = await backend.get('/api/dashboard/services?window=15m');
    assert.equal(status, 200);
    assert.equal(health.window, '15m');
    assert.equal(health.services.length, 1);
    const [shop] = health.services;
    assert.equal(shop.service, 'shop');
    assert.equal(shop.spanCount, 2);
    assert.equal(shop.errorCount, 1);
    assert.equal(shop.errorRate, 0.5);
    assert.equal(shop.status, 'crit');
    assert.ok(Math.abs(shop.requestsMin - 2 / 15) < 1e-9);
    assert.ok(shop.p95LatencyMs > 0.5 && shop.p95LatencyMs <= 1.5, String(shop.p95LatencyMs));

    const { body: summary } = await backend.get('/api/dashboard/summary?window=7d');
    assert.equal(summary.window, '7d');
    assert.equal(Date.parse(summary.end) - Date.parse(summary.start), 7 * 24 * 3600 * 1000);
    assert.ok(Math.abs(summary.logsPerMin - 2 / (7 * 24 * 60)) < 1e-12);
    assert.equal(summary.logsPerMinDelta, summary.logsPerMin);
    assert.equal(summary.errorRate, 0.5);
    assert.equal(summary.errorRateDelta, 0.5);
    assert.equal(summary.activeAlerts, 0);
    assert.equal(summary.improvements, 0);
    assert.equal(summary.improvementsDelta, 0);
    assert.equal(summary.improvementsAvailable, false);
  });
});
