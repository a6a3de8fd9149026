// Real browser pages against the real backend: a page of another site cannot
// read or change anything, neither across origins nor through its own name
// rebound onto this machine (DNS rebinding), while a page of this machine
// (http://localhost) can. Headless Chromium from the system, driven by
// puppeteer-core; the test serves the pages on loopback, and Chromium's
// resolver maps the site's name evil.test to 127.0.0.1. Skipped where no
// Chromium is installed.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

import { eventually } from './poll.mjs';
import { sendTelemetry, startBackend } from './backend_helpers.mjs';

const CROSS_ORIGIN = 'cross-origin request refused';
const UNEXPECTED_HOST = 'unexpected Host header';

// SKERRYWICK_CHROMIUM, else the system's Chromium; undefined when there is none.
function chromiumPath() {
  const candidates = [process.env.SKERRYWICK_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
  for (const p of candidates) if (p && fs.existsSync(p)) return p;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim() || undefined;
  } catch {
    return undefined;
  }
}

const CHROMIUM = chromiumPath();
const skip = CHROMIUM ? false : 'no Chromium installed';

// Serves an empty page at /, and hands every /api/ request on to the backend
// unchanged (Host and Origin included): to the browser the page's own origin
// answers the API, as it does once an attacker's name resolves to this
// machine.
async function startPageServer(apiPort) {
  const server = http.createServer((req, res) => {
    if (!req.url.startsWith('/api/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>page</title><p>page</p>');
      return;
    }
    const upstream = http.request(
      { host: '127.0.0.1', port: apiPort, method: req.method, path: req.url, headers: req.headers },
      (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
    upstream.on('error', (e) => {
      res.writeHead(502);
      res.end(String(e));
    });
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, port: server.address().port };
}

// Runs the calls one after another in the page, each a fetch; returns for
// each its status and body text, or the error it threw.
function fetchFromPage(page, calls) {
  return page.evaluate(async (list) => {
    const out = [];
    for (const c of list) {
      try {
        const res = await fetch(c.url, c.init);
        out.push({ ...c, status: res.status, text: await res.text() });
      } catch (e) {
        out.push({ ...c, error: String(e) });
      }
    }
    return out;
  }, calls);
}

// The calls that a page makes to the API at `base`: read the logs, then
// delete everything (a simple POST without preflight, and one with a JSON
// body that needs a preflight).
function apiCalls(base, service) {
  return [
    { what: `GET logs via ${base}`, url: `${base}/api/logs?service=${service}` },
    { what: `POST cleanup via ${base}`, url: `${base}/api/cleanup?retentionHours=0`, init: { method: 'POST' } },
    {
      what: `JSON POST cleanup via ${base}`,
      url: `${base}/api/cleanup?retentionHours=0`,
      init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' },
    },
  ];
}

describe('browser pages and the API', () => {
  let backend;
  let pages;
  let browser;
  let profile;
  const service = 'browser-e2e';

  before(async () => {
    if (skip) return;
    backend = await startBackend();
    pages = await startPageServer(backend.apiPort);
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'skw-chromium-'));
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: profile,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--host-resolver-rules=MAP evil.test 127.0.0.1',
      ],
    });
    await sendTelemetry('json', backend.httpBase, { service, signals: ['logs'] });
    await eventually(async () => (await backend.get(`/api/logs?service=${service}`)).body.totalCount === 1,
      20000, 'the log record stored');
  });

  after(async () => {
    await browser?.close();
    if (pages) await new Promise((resolve) => pages.server.close(resolve));
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    await backend?.close();
  });

  async function openPage(url) {
    const page = await browser.newPage();
    const res = await page.goto(url);
    assert.equal(res.status(), 200, `page ${url}`);
    return page;
  }

  test('a page of another site reads nothing and changes nothing', { skip }, async () => {
    const page = await openPage(`http://evil.test:${pages.port}/`);
    const results = await fetchFromPage(page, [
      ...apiCalls(`http://127.0.0.1:${backend.apiPort}`, service),
      ...apiCalls(`http://evil.test:${backend.apiPort}`, service),
      // The page's own origin, answered by the backend: a rebound name.
      ...apiCalls('', service),
    ]);
    await page.close();

    for (const r of results) {
      const desc = JSON.stringify(r);
      const sameOrigin = r.url.startsWith('/');
      if (r.init?.headers && !sameOrigin) {
        // The preflight is refused, so the browser never sends the POST.
        assert.ok(r.error, desc);
        continue;
      }
      assert.equal(r.status, 403, desc);
      // A same-origin GET carries no Origin: only its Host gives it away.
      const expected = sameOrigin && !r.init ? UNEXPECTED_HOST : CROSS_ORIGIN;
      assert.deepEqual(JSON.parse(r.text), { error: expected }, desc);
    }

    const { body } = await backend.get(`/api/logs?service=${service}`);
    assert.equal(body.totalCount, 1, 'the stored log is still there');
  });

  test('a page of this machine reads and cleans up', { skip }, async () => {
    const page = await openPage(`http://localhost:${pages.port}/`);
    const results = await fetchFromPage(page, [
      ...apiCalls(`http://127.0.0.1:${backend.apiPort}`, service),
      ...apiCalls(`http://localhost:${backend.apiPort}`, service),
      ...apiCalls('', service),
    ]);
    await page.close();

    for (const r of results) assert.equal(r.status, 200, JSON.stringify(r));
    // The first read saw the record, the first cleanup deleted it.
    assert.equal(JSON.parse(results[0].text).totalCount, 1, results[0].text);
    assert.ok(JSON.parse(results[1].text).deletedLogs >= 1, results[1].text);
    const { body } = await backend.get(`/api/logs?service=${service}`);
    assert.equal(body.totalCount, 0);
  });
});
