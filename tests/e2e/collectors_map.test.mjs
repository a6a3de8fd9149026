// Collectors that announce themselves: telemetry from the OpenTelemetry JS
// exporters with the collector-id resource attribute makes the sending
// collector appear in the list and on the map with its services; a
// registered collector shows its endpoint.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { eventually } from './poll.mjs';
import { sendTelemetry, startBackend } from './backend_helpers.mjs';

describe('collectors seen in telemetry', () => {
  let backend;
  before(async () => { backend = await startBackend(); });
  after(() => backend?.close());

  test('sightings and registrations show on the map', async () => {
    // The helper sends with skerrywick.collector.id = col-<transport>.
    await sendTelemetry('grpc', backend.grpcBase, { service: 'checkout' });
    await sendTelemetry('json', backend.httpBase, { service: 'billing', signals: ['logs', 'traces'] });
    const reg = await backend.get('/api/collectors/register', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ collectorId: 'col-grpc', name: 'Edge gateway', kind: 'otel', endpoint: '10.9.8.7:4317' }),
    });
    assert.equal(reg.status, 201, reg.text);

    const map = await eventually(async () => {
      const { body } = await backend.get('/api/collectors/map');
      const grpc = body.collectors.find((c) => c.id === 'col-grpc');
      const json = body.collectors.find((c) => c.id === 'col-json');
      return grpc?.stats.spanCount === 2 && grpc.stats.metricCount === 2 && json?.stats.spanCount === 2 && body;
    }, 30000, 'collectors on the map');

    assert.equal(map.windowSeconds, 3600);
    assert.equal(map.root.grpcReady, true);
    assert.equal(map.root.otlpGrpcPort, backend.health.otlpGrpcPort);
    assert.deepEqual(map.collectors.map((c) => c.id), ['local', 'col-grpc', 'col-json']);

    const grpc = map.collectors.find((c) => c.id === 'col-grpc');
    assert.equal(grpc.name, 'Edge gateway');
    assert.equal(grpc.kind, 'otel');
    assert.equal(grpc.online, true);
    assert.equal(grpc.endpoint, '10.9.8.7:4317');
    assert.deepEqual(grpc.services.map((s) => [s.name, s.logCount, s.spanCount, s.errorCount]),
      [['checkout', 1, 2, 1]]);
    assert.equal(grpc.stats.logCount, 1);
    assert.equal(grpc.stats.errorCount, 1);
    assert.deepEqual(grpc.pullSources, []);

    const json = map.collectors.find((c) => c.id === 'col-json');
    assert.equal(json.kind, 'branch');
    assert.equal(json.direction, 'it forwards to us');
    assert.equal(json.online, true);
    assert.equal(json.status, 'running');
    assert.equal(json.endpoint, undefined);
    assert.deepEqual(json.services.map((s) => s.name), ['billing']);

    const { body: list } = await backend.get('/api/collectors');
    const listed = list.collectors.find((c) => c.id === 'col-json');
    assert.equal(listed.ready, true);
    assert.equal(listed.registered.online, true);
    assert.equal(listed.stats.spanCount, 2);
    assert.equal(listed.stats.sourceCount, 2, 'billing in logs and in spans');
  });
});
