// The real backend's receivers when their port is taken, and its shutdown
// while live-stream clients are connected.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { eventually } from './otlp_helpers.mjs';
import { freePort, openStream, sendTelemetry, startBackend } from './backend_helpers.mjs';

const AUTOPORT_HINT = 'Set SKERRYWICK_OTLP_AUTOPORT=true to bind a free port automatically, or change the configured port';

// Occupies a loopback port for the length of `fn`.
async function withBusyPort(fn) {
  const blocker = net.createServer();
  await new Promise((resolve, reject) => {
    blocker.once('error', reject);
    blocker.listen(0, '127.0.0.1', resolve);
  });
  try {
    return await fn(blocker.address().port);
  } finally {
    await new Promise((resolve) => blocker.close(resolve));
  }
}

// Runs `fn` with a backend started with `options`, then stops it and expects exit status 0.
async function withBackend(options, fn) {
  const backend = await startBackend(options);
  try {
    await fn(backend);
  } finally {
    await backend.close();
  }
}

async function storedLogs(backend, service) {
  return eventually(async () => {
    const { body } = await backend.get(`/api/logs?service=${service}`);
    return body.totalCount > 0 && body.logs;
  });
}

describe('a busy gRPC port', () => {
  test('without fallback: gRPC reported unavailable, HTTP still ingests', () => withBusyPort(async (busy) => {
    const httpPort = await freePort();
    const env = { OTLP_GRPC_PORT: String(busy), OTLP_HTTP_PORT: String(httpPort) };
    await withBackend({ env, receiversReady: false }, async (backend) => {
      const h = backend.health;
      assert.equal(h.grpcReady, false);
      assert.equal(h.otlpGrpcPort, 0);
      assert.equal(h.otlpGrpcConfiguredPort, busy);
      assert.equal(h.otlpGrpcPortConflict, false);
      assert.ok(h.otlpGrpcError?.endsWith(AUTOPORT_HINT), h.otlpGrpcError);
      assert.equal('otlpHttpError' in h, false);
      assert.equal(h.httpReady, true);
      assert.equal(h.otlpHttpPort, httpPort);
      assert.equal(h.otlpHttpConfiguredPort, httpPort);
      assert.match(backend.stderrText(), /ERROR: OTLP gRPC receiver unavailable: .*Set SKERRYWICK_OTLP_AUTOPORT=true/);

      await sendTelemetry('proto', backend.httpBase, { service: 'svc-http-only', signals: ['logs'] });
      const [log] = await storedLogs(backend, 'svc-http-only');
      assert.equal(log.body, 'disk almost full on svc-http-only');
    });
  }));

  test('with SKERRYWICK_OTLP_AUTOPORT=yes: a fallback port that ingests', () => withBusyPort(async (busy) => {
    const env = { OTLP_GRPC_PORT: String(busy), SKERRYWICK_OTLP_AUTOPORT: 'yes' };
    await withBackend({ env }, async (backend) => {
      const h = backend.health;
      assert.equal(h.grpcReady, true);
      assert.ok(h.otlpGrpcPort > 0 && h.otlpGrpcPort !== busy, String(h.otlpGrpcPort));
      assert.equal(h.otlpGrpcConfiguredPort, busy);
      assert.equal(h.otlpGrpcPortConflict, true);
      assert.equal(h.otlpHttpPortConflict, false);
      assert.equal('otlpGrpcError' in h, false);
      assert.ok(backend.stderrText().includes(`WARNING: OTLP gRPC receiver preferred port was busy; bound free port ${
        h.otlpGrpcPort} instead. Reconfigure producers to target it.`), backend.stderrText());

      await sendTelemetry('grpc', backend.grpcBase, { service: 'svc-fallback', signals: ['logs'] });
      const [log] = await storedLogs(backend, 'svc-fallback');
      assert.equal(log.body, 'disk almost full on svc-fallback');
    });
  }));
});

test('SIGTERM with live-stream clients connected: streams end, exit status 0', async () => {
  const backend = await startBackend();
  try {
    const logs = await openStream(backend, '/api/logs/stream');
    const quiet = await openStream(backend, '/api/traces/stream');
    await sendTelemetry('proto', backend.httpBase, { service: 'svc-bye', signals: ['logs'] });
    await logs.waitForEvent((e) => e.data.resourceName === 'svc-bye');

    // The SIGKILL fallback of stop() comes long after the 5-second shutdown deadline.
    const { code, signal } = await backend.stop(30000);
    assert.equal(signal, null, backend.stderrText());
    assert.equal(code, 0, backend.stderrText());
    await eventually(() => logs.isEnded() && quiet.isEnded());
    // The quiet stream ends as an empty, well-formed reply.
    assert.equal((await quiet.response).statusCode, 200);
    assert.equal(quiet.raw(), '');

    const err = backend.stderrText();
    assert.match(err, /Shutting down\.\.\./);
    // Closing the streams lets the API stop before its deadline.
    assert.doesNotMatch(err, /Error stopping HTTP server/);
    assert.match(err, /\[SSE\] Client disconnected, remaining clients: 0/);
    assert.match(err, /\[SSE\] Trace client disconnected, remaining clients: 0/);
    assert.equal(fs.existsSync(path.join(backend.dataDir, 'api-port')), false);
  } finally {
    await backend.stop();
    backend.remove();
  }
});
