// Shared pieces of the browser tests: the real backend in demo mode, headless Chromium, and a page
// wrapper that records console errors, CSP violations and every API request the page makes.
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
// Its standard input stays open: closing it ends the backend.
export async function startBackend({ demo = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-browser-'));
  const ready = path.join(dir, 'ready.json');
  const args = demo ? ['--demo', '--ready-file', ready] : ['--ready-file', ready];
  const proc = spawn(BACKEND, args, { stdio: ['pipe', 'pipe', 'pipe'] });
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
    url, pid: info.pid, proc, config, exited,
    log: () => log,
    async post(action, body) {
      const res = await fetch(`${url}/api/${action}`, {
        method: 'POST', headers: { 'X-DPRO-Token': config.token }, body: JSON.stringify(body || {}),
      });
      return { status: res.status, body: await res.json() };
    },
    async state() { return (await fetch(url + '/api/state')).json(); },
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

// Opens the page in a fresh context (fresh storage) and records what a reviewer would want to know.
export async function openPage(browser, url, { viewport = { width: 1280, height: 800 }, colorScheme = 'dark', hiddenControl = false, wait = true } = {}) {
  // Reduced motion: transitions end at once, so a check always reads an end state.
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: 'reduce', acceptDownloads: true });
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  const rec = { console: [], pageErrors: [], csp: [], requests: [], responses: [] };
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') rec.console.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => rec.pageErrors.push(String(e)));
  page.on('request', (r) => {
    const u = new URL(r.url());
    rec.requests.push({ method: r.method(), path: u.pathname, body: r.postData(), headers: r.headers(), at: Date.now() });
  });
  page.on('response', (r) => rec.responses.push({ path: new URL(r.url()).pathname, status: r.status() }));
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

// Holds every POST to `apiPath` until the returned release() is called, so a test can act while a change is on its way.
export async function holdPosts(page, apiPath) {
  let release;
  const gate = new Promise((r) => { release = r; });
  const handler = async (route) => { await gate; await route.continue().catch(() => {}); };
  await page.route(`**${apiPath}`, handler);
  return async () => { release(); await page.unroute(`**${apiPath}`, handler); };
}

// Waits until the page has posted `count` more requests to `path` than `before`, then returns the new ones.
export async function waitForPosts(p, apiPath, before, count = 1) {
  await waitFor(() => p.posts(apiPath).length >= before + count, { what: `${count} POST(s) to ${apiPath}` });
  return p.posts(apiPath).slice(before).map((r) => JSON.parse(r.body));
}

export function report(line) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  fs.appendFileSync(path.join(OUTPUT, 'figures.txt'), line + '\n');
  console.log(`# ${line}`);
}

export const SIMULATOR = process.env.LUMIVANE_SIMULATOR || path.join(path.dirname(BACKEND), 'dpro-sim');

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
