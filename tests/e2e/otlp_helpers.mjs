// Helpers of the OTLP end-to-end tests: the sink server, a certificate made
// with openssl, exporters whose results are recorded.
import { spawn, execFileSync } from 'node:child_process';
import { OTLPLogExporter as LogsGrpc } from '@opentelemetry/exporter-logs-otlp-grpc';
import { OTLPLogExporter as LogsProto } from '@opentelemetry/exporter-logs-otlp-proto';
import { OTLPLogExporter as LogsJson } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPMetricExporter as MetricsGrpc } from '@opentelemetry/exporter-metrics-otlp-grpc';
import { OTLPMetricExporter as MetricsProto } from '@opentelemetry/exporter-metrics-otlp-proto';
import { OTLPMetricExporter as MetricsJson } from '@opentelemetry/exporter-metrics-otlp-http';
import { OTLPTraceExporter as TraceGrpc } from '@opentelemetry/exporter-trace-otlp-grpc';
import { OTLPTraceExporter as TraceProto } from '@opentelemetry/exporter-trace-otlp-proto';
import { OTLPTraceExporter as TraceJson } from '@opentelemetry/exporter-trace-otlp-http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const SINK_BIN = process.env.SKERRYWICK_OTLP_SINK_BIN;

// Starts the sink server; resolves once it printed its ports.
export async function startSink(args = []) {
  if (!SINK_BIN) throw new Error('SKERRYWICK_OTLP_SINK_BIN is not set');
  const child = spawn(SINK_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
  });
  const lines = createInterface({ input: child.stdout });
  const ports = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`sink did not start: ${stderr}`)), 20000);
    child.once('exit', (code) => reject(new Error(`sink exited with ${code}: ${stderr}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
  });
  const control = `http://127.0.0.1:${ports.control}`;
  return {
    ...ports,
    log: () => stderr,
    async records() {
      const res = await fetch(`${control}/records`);
      return res.json();
    },
    async reset() {
      await fetch(`${control}/reset`, { method: 'POST' });
    },
    async setClosed(closed) {
      await fetch(`${control}/closed`, { method: 'POST', body: closed ? '1' : '0' });
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// A self-signed certificate for localhost and 127.0.0.1.
export function makeCert() {
  const dir = mkdtempSync(join(tmpdir(), 'otlp-e2e-cert-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { dir, cert, key, pem: readFileSync(cert), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Fails unless something was exported and every export succeeded.
export function checkExported(results, what) {
  if (results.length === 0) throw new Error(`${what}: nothing was exported`);
  for (const r of results) if (r.code !== 0) throw new Error(`${what}: export failed: ${r.error}`);
}

// Wraps an exporter so that every export's result code is kept (0: success).
export function recording(exporter) {
  const results = [];
  return {
    results,
    export(items, done) {
      exporter.export(items, (r) => {
        results.push(r);
        done(r);
      });
    },
    forceFlush: () => exporter.forceFlush?.() ?? Promise.resolve(),
    shutdown: () => exporter.shutdown(),
  };
}

export { eventually } from './poll.mjs';

// Exporter factories per transport; `base` is "http://host:port" of the receiver.
export const TRANSPORTS = {
  grpc: {
    logs: (base, o) => new LogsGrpc({ url: base, ...o }),
    metrics: (base, o) => new MetricsGrpc({ url: base, ...o }),
    traces: (base, o) => new TraceGrpc({ url: base, ...o }),
  },
  proto: {
    logs: (base, o) => new LogsProto({ url: `${base}/v1/logs`, ...o }),
    metrics: (base, o) => new MetricsProto({ url: `${base}/v1/metrics`, ...o }),
    traces: (base, o) => new TraceProto({ url: `${base}/v1/traces`, ...o }),
  },
  json: {
    logs: (base, o) => new LogsJson({ url: `${base}/v1/logs`, ...o }),
    metrics: (base, o) => new MetricsJson({ url: `${base}/v1/metrics`, ...o }),
    traces: (base, o) => new TraceJson({ url: `${base}/v1/traces`, ...o }),
  },
};
