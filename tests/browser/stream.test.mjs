// The pushed news against the real backend in demo mode: one change seen by two windows, eight
// tabs of one browser sharing one stream, a stream reopened after the program restarts, the
// fallback to polling while no stream can be had, and the polled answers as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { DEMO } from './demo-values.mjs';
import { browser, backend, browserTests, startBackend, openPage, waitFor, waitForPosts, report, startForwarder, pushed, statePolls } from './harness.mjs';

const T = { timeout: 60000 };
browserTests({ demo: true });

const hpf = (n) => `[data-channel="input.${n}"] [data-field="hpf"]`;
const gainText = (page) => page.textContent('[data-channel="input.1"] .slot-gain .readout-val').then((t) => t.trim());
const waitGain = (page, want) => page.waitForFunction((w) => document.querySelector('[data-channel="input.1"] .slot-gain .readout-val')?.textContent.trim() === w, want);
const newsOf = (page) => page.evaluate(() => document.body.dataset.news);

test('a change confirmed in one window shows in another at once, carried by the stream, with no poll', T, async () => {
  const a = await openPage(browser, backend.url + '/');
  const b = await openPage(browser, backend.url + '/');
  // A page whose stream is slow to bring its first news polls meanwhile, as it should; what
  // counts here is that the changes come by the stream alone.
  for (const p of [a, b]) await p.page.waitForFunction(() => document.body.dataset.news === 'stream');
  const polledBefore = [a, b].map((p) => statePolls(p).length);
  const times = [];
  for (const [i, value] of [[1, 27], [2, 30], [3, 33]]) {
    await b.page.evaluate((w) => {
      const el = document.querySelector('[data-channel="input.1"] .slot-gain .readout-val');
      window.__seen = new Promise((resolve) => new MutationObserver(() => { if (el.textContent.trim() === w) resolve(performance.timeOrigin + performance.now()); })
        .observe(el, { childList: true, characterData: true, subtree: true }));
    }, `${value} dB`);
    const n = a.posts('/api/set').length;
    const answered = a.page.waitForResponse((r) => r.url().endsWith('/api/set'));
    await a.page.focus('[data-channel="input.1"] .slot-gain .slider');
    await a.page.evaluate(() => document.addEventListener('keydown', () => { window.__pressedAt = performance.timeOrigin + performance.now(); }, { once: true, capture: true }));
    await a.page.keyboard.press('ArrowRight');
    await waitForPosts(a, '/api/set', n);
    assert.equal((await answered).status(), 200, `change ${i} confirmed`);
    const seenAt = await b.page.evaluate(() => window.__seen);
    times.push(seenAt - await a.page.evaluate(() => window.__pressedAt));
    assert.equal(await gainText(b.page), `${value} dB`);
  }
  report(`second window saw each change ${times.map((t) => t.toFixed(0)).join(', ')} ms after the key press in the first`);
  for (const [i, p] of [a, b].entries()) {
    assert.equal(statePolls(p).length, polledBefore[i], 'nothing polled while the changes came');
    assert.equal(p.rec.requests.filter((r) => r.path === '/api/events').length, 1, 'one stream per window');
  }
});

test('eight tabs of one browser share one stream, all post changes and see each other\'s, and another leads when the leader closes', { timeout: 120000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, reducedMotion: 'reduce' });
  try {
    const streams = [];
    const posts = [];
    context.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (path === '/api/events') streams.push(r);
      if (r.method() === 'POST') posts.push(path);
    });
    const tabs = [];
    for (let i = 0; i < 8; i++) {
      const page = await context.newPage();
      await page.goto(backend.url + '/');
      await page.waitForSelector('body[data-conn="connected"]');
      tabs.push(page);
    }
    for (const page of tabs) await page.waitForFunction(() => ['stream', 'relay'].includes(document.body.dataset.news));
    // Each tab opens a stream of its own at its start and lets it go once it hears the leader.
    const holding = async () => (await Promise.all(tabs.map((t) => t.evaluate(() => news.source !== null)))).filter(Boolean).length;
    await waitFor(async () => await holding() === 1, { what: 'one stream held' });
    const modes = await Promise.all(tabs.map(newsOf));
    assert.deepEqual(modes.filter((m) => m === 'stream').length, 1, `one leader: ${modes}`);
    const opened = streams.length;

    // Every tab switches its own HPF in turn; each change is confirmed and reaches every tab.
    let on = await tabs[0].getAttribute(hpf(1), 'aria-checked') === 'true';
    for (const [i, page] of tabs.entries()) {
      on = !on;
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/set'));
      await page.click(hpf(1));
      assert.equal((await answered).status(), 200, `tab ${i} posted its change`);
      for (const other of tabs) {
        await other.waitForFunction(([s, w]) => document.querySelector(s).getAttribute('aria-checked') === w, [hpf(1), String(on)]);
      }
    }
    assert.equal(posts.filter((p) => p === '/api/set').length, 8);

    // The leader goes; a tab left behind takes the stream over, and news flows on.
    const leader = tabs[modes.indexOf('stream')];
    await leader.close();
    const rest = tabs.filter((t) => t !== leader);
    await waitFor(async () => (await Promise.all(rest.map(newsOf))).filter((m) => m === 'stream').length === 1, { timeout: 8000, what: 'a new leader' });
    assert.equal(streams.length, opened + 1, 'one new stream');
    assert.equal(await Promise.all(rest.map((t) => t.evaluate(() => news.source !== null))).then((h) => h.filter(Boolean).length), 1, 'held by the new leader alone');
    const answered = rest[0].waitForResponse((r) => r.url().endsWith('/api/set'));
    await rest[0].click(hpf(2));
    assert.equal((await answered).status(), 200);
    const want = await rest[0].getAttribute(hpf(2), 'aria-checked');
    for (const other of rest) await other.waitForFunction(([s, w]) => document.querySelector(s).getAttribute('aria-checked') === w, [hpf(2), want]);
    report(`eight tabs: ${streams.length} streams opened in all, ${posts.length} POSTs, every one answered`);
  } finally {
    await context.close();
  }
});

test('a preset saved elsewhere shows at once in every tab of a browser, leader and led alike', T, async () => {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, reducedMotion: 'reduce' });
  try {
    const tabs = [];
    for (let i = 0; i < 3; i++) {
      const page = await context.newPage();
      await page.goto(backend.url + '/');
      await page.waitForSelector('body[data-conn="connected"]');
      tabs.push(page);
    }
    for (const page of tabs) await page.waitForFunction(() => ['stream', 'relay'].includes(document.body.dataset.news));
    const preset = { name: 'Pushed', saved_at: '2026-01-31T18:30:00Z', device: '169.254.217.249', values: DEMO };
    assert.equal((await backend.post('presets/save', { revision: 0, preset, replace: false })).status, 200);
    for (const page of tabs) {
      await page.waitForFunction(() => [...document.querySelectorAll('#preset-list .preset-name')].some((e) => e.textContent === 'Pushed'));
    }
  } finally {
    await context.close();
  }
});

test('the stream reopens by itself after the program restarts, and the page takes the new token', T, async () => {
  const forwarder = await startForwarder(backend.url);
  let restarted;
  try {
    const p = await openPage(browser, forwarder.url + '/');
    const { page } = p;
    await page.waitForFunction(() => document.body.dataset.news === 'stream');
    await page.evaluate(() => { window.__sameDocument = true; });
    await backend.stop();
    forwarder.target = null;
    forwarder.cut();
    await page.waitForSelector('#notice-offline:not([hidden])', { timeout: 8000 });
    assert.equal(await newsOf(page), 'poll', 'polling while no stream can be opened');
    restarted = await startBackend();
    forwarder.target = restarted.url;
    // Idle, the page reloads by itself with the new token and streams again.
    await page.waitForFunction(() => !window.__sameDocument && document.body.dataset.conn === 'connected' && document.body.dataset.news === 'stream', null, { timeout: 15000 });
    const n = p.posts('/api/set').length;
    await page.click(hpf(1));
    await waitForPosts(p, '/api/set', n);
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-checked') === 'false', hpf(1));
    assert.equal(p.posts('/api/set').at(-1).headers['x-dpro-token'], restarted.config.token);
    assert.ok(!p.statuses('/api/set').includes(403), 'no change met the old token');
  } finally {
    await forwarder.close();
    await restarted?.stop();
  }
});

test('with every stream taken the page polls, and takes the stream as soon as one is free', T, async () => {
  const held = [];
  const open = () => new Promise((resolve, reject) => {
    const u = new URL(backend.url);
    const req = http.get({ host: u.hostname, port: u.port, path: '/api/events', headers: { host: u.host } }, (res) => { res.resume(); resolve({ req, status: res.statusCode }); });
    req.on('error', reject);
  });
  try {
    for (let i = 0; i < 32; i++) {
      const s = await open();
      held.push(s);
      assert.equal(s.status, 200, `stream ${i + 1} opened`);
    }
    const p = await openPage(browser, backend.url + '/');
    const { page } = p;
    await page.waitForFunction(() => document.body.dataset.news === 'poll');
    assert.ok(p.statuses('/api/events').includes(503), 'the 33rd stream is refused');
    // Polled, the page still follows a change made elsewhere.
    const before = await page.getAttribute(hpf(2), 'aria-checked');
    assert.equal((await backend.post('set', { group: 'input', field: 'hpf', channel: 2, value: before !== 'true' })).status, 200);
    await page.waitForFunction(([s, w]) => document.querySelector(s).getAttribute('aria-checked') === w, [hpf(2), String(before !== 'true')]);
    assert.ok(p.rec.requests.some((r) => r.path === '/api/meters'), 'meters polled meanwhile');
    held.pop().req.destroy();
    await page.waitForFunction(() => document.body.dataset.news === 'stream', null, { timeout: 8000 });
    const streamed = await pushed(page, 'meters');
    const polls = p.rec.requests.filter((r) => r.path === '/api/meters' || r.path === '/api/state').length;
    await page.waitForFunction((n) => window.__pushed.meters >= n + 10, streamed);
    assert.equal(p.rec.requests.filter((r) => r.path === '/api/meters' || r.path === '/api/state').length, polls, 'no more polls once streaming');
  } finally {
    for (const s of held) s.req.destroy();
  }
});

test('the polled answers and their headers are as they were while streams are open', T, async () => {
  const p = await openPage(browser, backend.url + '/');
  await p.page.waitForFunction(() => document.body.dataset.news === 'stream');
  const csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'";
  for (const path of ['/api/state', '/api/meters', '/api/config']) {
    const res = await fetch(backend.url + path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get('content-type'), 'application/json', path);
    assert.equal(res.headers.get('cache-control'), 'no-store', path);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', path);
    assert.equal(res.headers.get('content-security-policy'), csp, path);
    const body = await res.text();
    assert.equal(Number(res.headers.get('content-length')), Buffer.byteLength(body), path);
    assert.ok(!('peak' in JSON.parse(body)), `${path}: nothing of the stream's own members`);
  }
  const u = new URL(backend.url);
  const status = await new Promise((resolve, reject) => {
    http.get({ host: u.hostname, port: u.port, path: '/api/events', headers: { host: 'example.com' } }, (r) => { r.resume(); resolve(r.statusCode); }).on('error', reject);
  });
  assert.equal(status, 403, 'a stream keeps the Host check');
});
