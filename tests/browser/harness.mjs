// Shared pieces of the browser tests: the real backend in demo mode, headless Chromium, and a page
// wrapper that records console errors, CSP violations and every API request the page makes.
import { before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
export const BACKEND = process.env.LUMIVANE_BACKEND || path.join(root, 'build/backend_entry');
export const OUTPUT = process.env.LUMIVANE_TEST_OUTPUT || path.join(root, 'test-output/browser');
export const CHROMIUM = process.env.LUMIVANE_CHROMIUM || '/usr/bin/chromium';
export const SIMULATOR = process.env.LUMIVANE_SIMULATOR || path.join(path.dirname(BACKEND), 'dpro-sim');

// The private network of scripts/with-test-network: the host's side (on dpro0) and the address
// the device simulator listens on.
export const HOST_IP = '169.254.105.31';
export const DEVICE_IP = '169.254.217.249';
export const IN_TEST_NETWORK = process.env.LUMIVANE_IN_TEST_NETWORK === '1';

// Why a device-mode test cannot run here, or false: it needs the test network, and mostly the simulator.
export function deviceSkip({ simulator = true } = {}) {
  if (!IN_TEST_NETWORK) return 'runs only inside scripts/with-test-network';
  if (simulator && !fs.existsSync(SIMULATOR)) return `no simulator at ${SIMULATOR}`;
  return false;
}

// Only loopback traffic: no background services, no QUIC, no component updates.
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function waitFor(check, { timeout = 5000, interval = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

// Starts `backend_entry` (in demo mode unless asked otherwise) and waits for its ready file.
// Its standard input stays open: closing it ends the backend. Its presets and settings live in
// `dataDir`, by default a folder of its own that goes with it, never the user's real one.
export async function startBackend({ demo = true, dataDir = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-browser-'));
  const ready = path.join(dir, 'ready.json');
  const data = dataDir || path.join(dir, 'data');
  const args = demo ? ['--demo', '--ready-file', ready] : ['--ready-file', ready];
  const proc = spawn(BACKEND, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, LUMIVANE_DATA_DIR: data } });
  let log = '';
  proc.stdout.on('data', (d) => { log += d; });
  proc.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  let info;
  try {
    info = await waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`backend ended early (${proc.exitCode}): ${log}`);
      try { return JSON.parse(fs.readFileSync(ready, 'utf8')); } catch { return null; }
    }, { timeout: 10000, what: 'the backend ready file' });
  } catch (err) {
    proc.kill('SIGKILL');
    throw err;
  }
  const url = info.url;
  const config = await (await fetch(url + '/api/config')).json();
  const backend = {
    url, pid: info.pid, proc, config, exited, dataDir: data,
    log: () => log,
    async post(action, body) {
      const res = await fetch(`${url}/api/${action}`, {
        method: 'POST', headers: { 'X-DPRO-Token': config.token }, body: JSON.stringify(body || {}),
      });
      return { status: res.status, body: await res.json() };
    },
    async state() { return (await fetch(url + '/api/state')).json(); },
    async get(apiPath) { return (await fetch(url + apiPath)).json(); },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.stdin.end();
      const done = await Promise.race([exited, sleep(5000).then(() => null)]);
      if (!done) { proc.kill('SIGKILL'); await exited; }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return backend;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS, timeout: 30000 });
}

// The browser of the running test file and, with demo backends, the backend of the running test (see browserTests).
export let browser = null;
export let backend = null;
const openContexts = new Set();

// Registers the hooks of a file of browser tests: one browser for the file, launched only when
// `needed`. With `demo`, every test also gets a demo-mode backend of its own, so the demo device
// starts from its known values, and the pages it opened are closed after it.
export function browserTests({ demo = false, needed = true } = {}) {
  before(async () => { if (needed) browser = await launchBrowser(); });
  after(async () => { await browser?.close(); browser = null; });
  if (!demo) return;
  beforeEach(async () => { backend = await startBackend(); });
  afterEach(async () => {
    for (const context of openContexts) await context.close();
    openContexts.clear();
    await backend?.stop();
    backend = null;
  });
}

// Opens the page in a fresh context (fresh storage) and records what a reviewer would want to know.
export async function openPage(browser, url, { viewport = { width: 1280, height: 800 }, colorScheme = 'dark', hiddenControl = false, wait = true, touch = false } = {}) {
  // Reduced motion: transitions end at once, so a check always reads an end state. `touch` makes a
  // phone or tablet: a touch screen and a mobile viewport.
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: 'reduce', acceptDownloads: true, ...(touch ? { hasTouch: true, isMobile: true } : {}) });
  openContexts.add(context);
  context.on('close', () => openContexts.delete(context));
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  const rec = { console: [], pageErrors: [], csp: [], requests: [], responses: [] };
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    // The page asks every program for its phones panel; one without LAN access answers 404, which the browser reports.
    if (/status of 404/.test(m.text()) && new URL(m.location().url || 'about:blank').pathname === '/api/lan') return;
    rec.console.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => rec.pageErrors.push(String(e)));
  page.on('request', (r) => {
    const u = new URL(r.url());
    rec.requests.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postData(), headers: r.headers(), at: Date.now() });
  });
  page.on('response', (r) => rec.responses.push({ path: new URL(r.url()).pathname, status: r.status() }));
  await page.addInitScript(() => {
    // Counts the events of the page's stream once the page has handled each of them: the count's
    // own listener is added after the page's, which come right after the stream is made.
    window.__pushed = { state: 0, meters: 0 };
    const Base = window.EventSource;
    window.EventSource = class extends Base {
      constructor(...args) {
        super(...args);
        queueMicrotask(() => {
          for (const type of ['state', 'meters']) this.addEventListener(type, () => { window.__pushed[type] += 1; });
        });
      }
    };
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (hiddenControl) {
    // Headless Chromium always reports a visible page, so the Page Visibility API is driven from the test.
    await page.addInitScript(() => {
      let hidden = false;
      Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
      Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
      window.__setHidden = (h) => { hidden = h; document.dispatchEvent(new Event('visibilitychange')); };
    });
  }
  const api = {
    page, context, rec,
    sets: () => rec.requests.filter((r) => r.method === 'POST').map((r) => ({ path: r.path, body: JSON.parse(r.body || 'null') })),
    posts: (p) => rec.requests.filter((r) => r.method === 'POST' && (!p || r.path === p)),
    statuses: (p) => rec.responses.filter((r) => r.path === p).map((r) => r.status),
    async close() { await context.close(); },
  };
  if (url) {
    await page.goto(url);
    if (wait) await page.waitForSelector('body[data-conn="connected"]');
  }
  return api;
}

export async function screenshot(page, name, opts = {}) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  const file = path.join(OUTPUT, `${name}.png`);
  await page.screenshot({ path: file, ...opts });
  return file;
}

// How many `type` events ('state' or 'meters') the page has taken from its own stream.
export const pushed = (page, type) => page.evaluate((t) => window.__pushed[t], type);

// Waits until the page has taken `count` more `type` events from its stream than it had when called.
export async function morePushed(page, type, count = 1, timeout = 8000) {
  const from = await pushed(page, type);
  await page.waitForFunction(([t, n]) => window.__pushed[t] >= n, [type, from + count], { timeout });
}

// Stops the pushed news reaching the page, as a stream gone quiet would, until the returned
// release() opens it again.
export async function holdNews(page) {
  await page.waitForFunction(() => document.body.dataset.news === 'stream');
  await page.evaluate(() => news.source.close());
  return () => page.evaluate(() => openStream());
}

// The page's polls of state and meters; the one read the page opens with is not a poll.
export const statePolls = (p) => p.rec.requests.filter((r) => (r.path === '/api/state' || r.path === '/api/meters') && r.query !== '?opening');

// Gives the page made-up news: `news()` ({ state, meters? }) is what its stream brings, and its
// polls in the moments the stream is reopened (it ends after each delivery and comes back 100 ms
// later), so the page takes these values whichever way it asks. release() lets the backend's through again.
export async function fakeNews(page, values) {
  const sse = (type, value) => `event: ${type}\ndata: ${JSON.stringify(value)}\n\n`;
  await page.route('**/api/events', (route) => {
    const { state, meters } = values();
    const body = 'retry: 100\n\n' + sse('state', state) + (meters ? sse('meters', meters) : '');
    return route.fulfill({ status: 200, contentType: 'text/event-stream', body }).catch(() => {});
  });
  // The opening read too (/api/state?opening).
  await page.route('**/api/state*', (route) => route.fulfill({ json: values().state }).catch(() => {}));
  await page.route('**/api/meters', (route) => {
    const { meters } = values();
    return meters ? route.fulfill({ json: meters }).catch(() => {}) : route.continue().catch(() => {});
  });
  await page.evaluate(() => { if (typeof openStream === 'function' && news.leading) openStream(); }).catch(() => {});
  return async () => {
    for (const path of ['**/api/events', '**/api/state*', '**/api/meters']) await page.unroute(path);
  };
}

// Holds every POST to `apiPath` until the returned release() is called, so a test can act while a change is on its way.
const gates = new WeakMap();
export async function holdPosts(page, apiPath) {
  // One route per page and path, kept for the page's life: turning the browser's interception on
  // and off around each hold would leave windows where a request in flight meets the change.
  let routes = gates.get(page);
  if (!routes) gates.set(page, (routes = new Map()));
  let gate = routes.get(apiPath);
  if (!gate) {
    gate = { closed: null };
    routes.set(apiPath, gate);
    await page.route(`**${apiPath}`, async (route) => {
      while (gate.closed) await gate.closed;
      await route.continue().catch(() => {});
    });
  }
  if (gate.closed) throw new Error(`${apiPath} is already held`);
  let release;
  gate.closed = new Promise((r) => { release = r; });
  return async () => { gate.closed = null; release(); };
}

// Waits until the page has posted `count` more requests to `path` than `before`, then returns the new ones.
export async function waitForPosts(p, apiPath, before, count = 1) {
  await waitFor(() => p.posts(apiPath).length >= before + count, { what: `${count} POST(s) to ${apiPath}` });
  return p.posts(apiPath).slice(before).map((r) => JSON.parse(r.body));
}

// Proves the page sent no more than `count` POSTs to `apiPath`: a later known action, the page's
// Refresh, is sent and answered, then one more refresh is made and its news reaches the page on
// its stream; anything the page still had to send would have left before that. Refresh must be
// available (connected, unlocked).
export async function assertNoMorePosts(p, apiPath, count, message) {
  const { page } = p;
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/refresh'));
  await page.click('#refresh');
  assert.equal((await answered).status(), 200, 'the page\'s Refresh is answered');
  const before = await pushed(page, 'state');
  const status = await page.evaluate(async () => (await fetch('/api/refresh', { method: 'POST', headers: { 'X-DPRO-Token': api.token }, body: '{}' })).status);
  assert.equal(status, 200, 'the later refresh is answered');
  // Its start and its end, each a new state record.
  await page.waitForFunction((n) => window.__pushed.state >= n, before + 2);
  assert.equal(p.posts(apiPath).length, count, message);
}

// The contrast check lives beside the tests that share it.
export { lowContrast } from './contrast.mjs';

export function report(line) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  fs.appendFileSync(path.join(OUTPUT, 'figures.txt'), line + '\n');
  console.log(`# ${line}`);
}

// Runs `body` against the device simulator and a backend in device mode, with a page open on
// the backend (not yet connected); all three are stopped afterwards, whatever happens.
export async function withDevice(body, { dataDir = null } = {}) {
  const sim = await startSimulator(DEVICE_IP);
  let backend;
  let p;
  try {
    backend = await startBackend({ demo: false, dataDir });
    p = await openPage(browser, backend.url + '/', { wait: false });
    await body({ sim, backend, p, page: p.page });
  } finally {
    await p?.close();
    await backend?.stop();
    await sim.stop();
  }
}

// A data folder whose settings file holds `settings` over empty ones, as a page would have left
// it: { auto_reconnect: false } for the behaviour of a user who turned reconnecting off.
export function settingsDir(settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-data-'));
  const merged = { interface: null, device: null, safes: [], channel_names: {}, preset_order: [], ...settings };
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ revision: 1, settings: merged }));
  return dir;
}

// Chooses the test network's interface, types the simulator's address and connects; resolves once connected.
export async function connectDevice(page) {
  await page.selectOption('#iface', HOST_IP);
  await page.fill('#device-ip', DEVICE_IP);
  await page.click('#connect');
  await page.waitForSelector('body[data-conn="connected"]', { timeout: 20000 });
}

// Starts the device simulator on `address`, port 49280, with meters, and returns a handle with its control channel.
export async function startSimulator(address) {
  const proc = spawn(SIMULATOR, ['--listen', address, '--port', '49280', '--control', '0', '--meters', '20', '--levels', '60,80,100,120'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const port = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`dpro-sim ended early: ${out}`);
    const m = /control on 127\.0\.0\.1:(\d+)/.exec(out);
    return m && Number(m[1]);
  }, { timeout: 10000, what: 'dpro-sim to listen' });
  return {
    proc, port,
    // One command on the control channel; resolves with the reply line.
    command(line) {
      return new Promise((resolve, reject) => {
        const sock = net.connect(port, '127.0.0.1');
        let reply = '';
        sock.setTimeout(5000, () => { sock.destroy(); reject(new Error(`dpro-sim control: no answer to ${line}`)); });
        sock.on('data', (d) => { reply += d; if (reply.includes('\n')) { sock.end(); resolve(reply.trim()); } });
        sock.on('error', reject);
        sock.write(line + '\n');
      });
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const done = await Promise.race([exited, sleep(5000).then(() => null)]);
      if (done === null) { proc.kill('SIGKILL'); await exited; }
    },
  };
}

// A loopback HTTP forwarder in front of a backend, so one page origin can outlive the program
// behind it: requests (streams included) go to `target`, or are refused while it is null.
export async function startForwarder(target) {
  const http = await import('node:http');
  const sockets = new Set();
  const forwarder = { target };
  const server = http.createServer((req, res) => {
    if (!forwarder.target) { req.socket.destroy(); return; }
    const to = new URL(forwarder.target);
    const headers = { ...req.headers, host: to.host };
    const out = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
      answer.on('error', () => res.destroy());
    });
    out.on('error', () => req.socket.destroy());
    res.on('close', () => out.destroy());
    req.pipe(out);
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  forwarder.url = `http://127.0.0.1:${server.address().port}`;
  // Ends every connection in flight, as a program that has gone would.
  forwarder.cut = () => { for (const s of sockets) s.destroy(); };
  forwarder.close = () => new Promise((resolve) => { forwarder.cut(); server.close(resolve); });
  return forwarder;
}
