// The control page in headless Chromium against the real backend, one mode per run:
//   node bench/page_bench.mjs demo      demo backend on loopback
//   node bench/page_bench.mjs device    device-mode backend and dpro-sim; only inside
//                                       scripts/with-test-network
// Prints one "name: figures" line per measure. Every figure has its anchor from the same run:
// a key press to the confirmed readout next to the same POST made by fetch() in the same page;
// the main thread's work with the meters running next to the same page with the meters stopped.
import { setTimeout as sleep } from 'node:timers/promises';
import { startBackend, startSimulator, launchBrowser, openPage, connectDevice, DEVICE_IP } from '../tests/browser/harness.mjs';

const mode = process.argv[2] || 'demo';
const presses = Number(process.env.LUMIVANE_PAGE_PRESSES || 60);
if (!['demo', 'device'].includes(mode)) throw new Error('mode is demo or device');
if (mode === 'device' && process.env.LUMIVANE_IN_TEST_NETWORK !== '1') {
  console.error('page_bench device: run it inside scripts/with-test-network');
  process.exit(2);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95), min: s[0], max: s.at(-1), n: s.length };
};
const ms = (v) => v.toFixed(1);
const line = (name, text) => console.log(`${name}: ${text}`);
const gainSel = '[data-channel="input.1"] .slot-gain';

// Time from a key press to the readout showing the confirmed new value, measured inside the page:
// from the keydown event to the mutation of the readout, both on the page's own clock.
async function keyToReadout(page) {
  await page.focus(`${gainSel} .slider`);
  await page.evaluate((sel) => {
    const readout = document.querySelector(`${sel} .readout-val`);
    if (window.__lat) { window.__lat = { start: 0, want: '', done: [] }; return; }
    window.__lat = { start: 0, want: '', done: [] };
    document.addEventListener('keydown', () => { window.__lat.start = performance.now(); }, true);
    new MutationObserver(() => {
      const l = window.__lat;
      if (l.start && readout.textContent === l.want) { l.done.push(performance.now() - l.start); l.start = 0; }
    }).observe(readout, { childList: true, characterData: true, subtree: true });
  }, gainSel);
  const times = [];
  for (let i = 0; i < presses; i++) {
    const now = Number((await page.textContent(`${gainSel} .readout-val`)).replace(' dB', ''));
    const up = now < 60;
    const want = `${now + (up ? 3 : -3)} dB`;
    await page.evaluate((w) => { window.__lat.want = w; }, want);
    await page.keyboard.press(up ? 'ArrowRight' : 'ArrowLeft');
    await page.waitForFunction((n) => window.__lat.done.length === n, i + 1, { timeout: 10000 });
    // The next press starts from a settled page: nothing on its way.
    await page.waitForSelector(`${gainSel} .slider-ctl:not(.is-pending)`, { timeout: 10000 });
  }
  times.push(...await page.evaluate(() => window.__lat.done));
  return stats(times);
}

// The anchor: the same change posted by fetch() from the same page, no page code in between,
// started from here one at a time as the key presses are, so both pay the same wake-ups.
async function fetchRoundTrip(page, token) {
  const times = [];
  let gain = (await (await fetch(new URL('/api/state', page.url()))).json()).snapshot.inputs[0].gain;
  for (let i = 0; i < presses; i++) {
    gain = gain < 60 ? gain + 3 : gain - 3;
    times.push(await page.evaluate(async ({ t, value }) => {
      const t0 = performance.now();
      const res = await fetch('/api/set', { method: 'POST', headers: { 'X-DPRO-Token': t }, body: JSON.stringify({ group: 'input', field: 'gain', channel: 1, value }) });
      await res.json();
      return performance.now() - t0;
    }, { t: token, value: gain }));
    await page.waitForSelector(`${gainSel} .slider-ctl:not(.is-pending)`, { timeout: 10000 });
  }
  return stats(times);
}

// A 2 s drag back and forth over the gain track: POSTs sent while the thumb is held, and any 409.
async function drag(p) {
  const { page } = p;
  await page.waitForFunction(() => !document.querySelector('.is-pending'), null, { timeout: 10000 });
  await page.locator(gainSel).scrollIntoViewIfNeeded();
  const tb = await (await page.$(`${gainSel} .slider-track`)).boundingBox();
  let y = 0;
  const before = p.posts('/api/set').length;
  const statusesBefore = p.statuses('/api/set').length;
  // A press on the thumb becomes a ride with the first sideways movement; a press that did not
  // is tried again.
  for (let attempt = 0; ; attempt++) {
    const hb = await (await page.$(`${gainSel} .slider-thumb`)).boundingBox();
    y = hb.y + hb.height / 2;
    await page.mouse.move(hb.x + hb.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(hb.x + hb.width / 2 + 12, y, { steps: 3 });
    if (await page.$(`${gainSel} .slider-ctl.dragging`)) break;
    await page.mouse.up();
    if (attempt === 3) throw new Error('the drag never took hold of the thumb');
  }
  const end = Date.now() + 2000;
  let right = true;
  while (Date.now() < end) {
    await page.mouse.move(tb.x + tb.width * (right ? 0.9 : 0.1), y, { steps: 20 });
    right = !right;
  }
  const sentWhileHeld = p.posts('/api/set').length - before;
  await page.mouse.up();
  await page.waitForSelector(`${gainSel} .slider-ctl:not(.is-pending)`, { timeout: 10000 });
  await page.waitForFunction(() => !document.querySelector('.is-pending'), null, { timeout: 10000 });
  const statuses = p.statuses('/api/set').slice(statusesBefore);
  return { sentWhileHeld, total: p.posts('/api/set').length - before, refused: statuses.filter((s) => s === 409).length, other: statuses.filter((s) => s !== 200 && s !== 409).length };
}

// Main-thread work over a fixed interval from Chrome's own counters.
async function mainThread(p, seconds) {
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const a = await read();
  await sleep(seconds * 1000);
  const b = await read();
  await cdp.detach();
  const d = (k) => b[k] - a[k];
  return { busy: d('TaskDuration') / seconds * 100, layouts: d('LayoutCount') / seconds, styles: d('RecalcStyleCount') / seconds };
}

// The page's meter input replaced by one that drops every frame, and put back.
const freezeMeters = (page) => page.evaluate(() => { window.__feedMeters = window.feedMeters; window.feedMeters = () => {}; });
const thawMeters = (page) => page.evaluate(() => { window.feedMeters = window.__feedMeters; });

async function firstState(page) {
  const times = [];
  for (let i = 0; i < 7; i++) {
    await page.reload();
    await page.waitForSelector('body[data-conn="connected"]');
    // The task after the frame that drew the first state.
    await page.waitForFunction(() => performance.getEntriesByName('lumivane-first-values-drawn').length > 0);
    times.push(await page.evaluate(() => performance.getEntriesByName('lumivane-first-values-drawn')[0].startTime));
  }
  return stats(times);
}

const browser = await launchBrowser();
let sim = null;
const backend = await startBackend({ demo: mode === 'demo' });
let p;
try {
  if (mode === 'device') {
    sim = await startSimulator(DEVICE_IP);
    p = await openPage(browser, backend.url + '/', { wait: false });
    await connectDevice(p.page);
  } else {
    p = await openPage(browser, backend.url + '/');
  }
  const { page } = p;
  const press = await keyToReadout(page);
  const anchor = await fetchRoundTrip(page, backend.config.token);
  // The same presses with the meters frozen: what the live meters cost the page's answer. The
  // page hears no meter frame; its state still comes on its stream.
  await freezeMeters(page);
  const quiet = await keyToReadout(page);
  await thawMeters(page);
  line(`key press to confirmed readout [${mode}]`, `median ${ms(press.median)} ms, p95 ${ms(press.p95)} ms, min ${ms(press.min)}, max ${ms(press.max)} (${press.n} presses)`);
  line(`key press to confirmed readout, meters frozen [${mode}]`, `median ${ms(quiet.median)} ms, p95 ${ms(quiet.p95)} ms (${quiet.n} presses)`);
  line(`fetch POST /api/set from the page [${mode}]`, `median ${ms(anchor.median)} ms, p95 ${ms(anchor.p95)} ms (${anchor.n} posts)`);
  line(`page overhead over fetch [${mode}]`, `median ${ms(press.median - anchor.median)} ms, ratio ${(press.median / anchor.median).toFixed(2)}x`);
  const d = await drag(p);
  line(`2 s drag [${mode}]`, `${d.sentWhileHeld} POSTs while held, ${d.total} in all, ${d.refused} answered 409, ${d.other} other errors`);
  if (mode === 'demo') {
    const f = await firstState(page);
    line('first values drawn after a reload', `median ${ms(f.median)} ms, min ${ms(f.min)}, max ${ms(f.max)} (${f.n} reloads)`);
    await page.waitForSelector('body[data-conn="connected"]');
    await page.waitForFunction(() => document.querySelectorAll('.meter-bar[data-level]').length === 4);
    const running = await mainThread(p, 10);
    // The anchor: the same page and stream, with meters that never move.
    await freezeMeters(page);
    await sleep(1500);
    const stopped = await mainThread(p, 10);
    await thawMeters(page);
    const fmt = (m) => `busy ${m.busy.toFixed(1)}%, ${m.layouts.toFixed(1)} layouts/s, ${m.styles.toFixed(1)} style recalcs/s`;
    line('main thread, meters running (10 s)', fmt(running));
    line('main thread, meters stopped (10 s)', fmt(stopped));
  }
} finally {
  await p?.close();
  await browser.close();
  await backend.stop();
  await sim?.stop();
}
