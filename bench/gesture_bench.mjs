// One gesture, one step: a 2 s drag of an output level in headless Chromium, against the real
// backend in demo mode on loopback, or in device mode against dpro-sim inside the private test
// network. Each run drags output 2 from its start over two seconds (20 moves, 100 ms apart),
// counts the sets sent, the undo entries and the log lines the drag made, times the release to
// its undo entry on the page's clock, then undoes it and compares all sixteen values with those
// from before. The anchor, in the same run: one click on the fader's − button, measured the same way.
//   node bench/gesture_bench.mjs demo [RUNS]
//   scripts/with-test-network node bench/gesture_bench.mjs device [RUNS]
import { setTimeout as sleep } from 'node:timers/promises';
import { startBackend, startSimulator, launchBrowser, openPage, waitFor, connectDevice, DEVICE_IP } from '../tests/browser/harness.mjs';

const mode = process.argv[2] || 'demo';
const runs = Number(process.argv[3] || 5);
if (!['demo', 'device'].includes(mode)) throw new Error('mode is demo or device');
if (mode === 'device' && process.env.LUMIVANE_IN_TEST_NETWORK !== '1') {
  console.error('gesture_bench device: run it inside scripts/with-test-network');
  process.exit(2);
}
const level2 = '[data-channel="output.2"] .slot-level';
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor((a.length - 1) / 2)];
const span = (a) => `median ${median(a).toFixed(0)} (min ${Math.min(...a).toFixed(0)}, max ${Math.max(...a).toFixed(0)})`;
const counts = (a) => [...new Set(a)].sort().map((v) => `${v}: ${a.filter((x) => x === v).length}×`).join(', ');
const values = (s) => JSON.stringify({ inputs: s.inputs, outputs: s.outputs, input_link: s.input_link, output_link: s.output_link });

const sim = mode === 'device' ? await startSimulator(DEVICE_IP) : null;
const backend = await startBackend({ demo: mode === 'demo' });
const browser = await launchBrowser();
let status = 0;
try {
  const p = await openPage(browser, backend.url + '/', { wait: mode === 'demo' });
  const { page } = p;
  if (mode === 'device') await connectDevice(page);
  await page.waitForSelector(`${level2} .slider-thumb:not([hidden])`);
  await page.locator(level2).scrollIntoViewIfNeeded();
  // The page's own clock: when the undo history grows, seen from a poll of its length every frame.
  const undoDepth = () => page.evaluate(() => presetStore.undo.length);
  const logLines = () => page.evaluate(() => document.querySelectorAll('#log-list .ev').length);
  const settled = () => page.waitForSelector(`${level2} .slider-ctl:not(.is-pending)`, { timeout: 15000 });
  const watchUndo = (from) => page.evaluate((n) => new Promise((resolve) => {
    const tick = () => (presetStore.undo.length > n ? resolve(performance.now()) : requestAnimationFrame(tick));
    tick();
  }), from);

  // One gesture, the drag or the click; then its undo. Returns what it made and whether undo was exact.
  async function measure(gesture) {
    const start = values((await backend.state()).snapshot);
    const [depth, lines, sets] = [await undoDepth(), await logLines(), p.posts('/api/set').length];
    const endAt = await gesture();
    const entryAt = await watchUndo(depth);
    await settled();
    await waitFor(async () => (await logLines()) > lines, { what: 'the log line', timeout: 10000 });
    const made = { sets: p.posts('/api/set').length - sets, undo: (await undoDepth()) - depth, log: (await logLines()) - lines, ms: entryAt - endAt };
    await page.evaluate(() => { presetStore.message = ''; });
    await page.click('#undo');
    // The undo's report, and with it its own log lines, are in before the next run counts.
    await waitFor(() => page.evaluate(() => !presetStore.progress && presetStore.message.startsWith('Undone')), { what: 'the undo', timeout: 15000 });
    made.exact = values((await backend.state()).snapshot) === start;
    await settled();
    return made;
  }
  async function drag() {
    const track = await (await page.$(`${level2} .slider-track`)).boundingBox();
    const thumb = await (await page.$(`${level2} .slider-thumb`)).boundingBox();
    const [x0, y] = [thumb.x + thumb.width / 2, thumb.y + thumb.height / 2];
    const x1 = track.x + track.width * 0.45;
    await page.mouse.move(x0, y);
    await page.mouse.down();
    for (let i = 1; i <= 20; i++) { await page.mouse.move(x0 + (x1 - x0) * (i / 20), y); await sleep(100); }
    const at = await page.evaluate(() => performance.now());
    await page.mouse.up();
    return at;
  }
  async function click() {
    const at = await page.evaluate(() => performance.now());
    await page.click(`${level2} .step-down`);
    return at;
  }

  const results = { drag: [], click: [] };
  for (let i = 0; i < runs; i++) {
    results.drag.push(await measure(drag));
    results.click.push(await measure(click));
  }
  for (const [name, list] of [['2 s drag', results.drag], ['single click (anchor)', results.click]]) {
    console.log(`${mode} ${name}: runs ${list.length}; sets sent ${span(list.map((r) => r.sets))}; undo entries per gesture ${counts(list.map((r) => r.undo))}; `
      + `log lines per gesture ${counts(list.map((r) => r.log))}; undo back to the exact start ${list.filter((r) => r.exact).length}/${list.length}; `
      + `end of input to undo entry ${span(list.map((r) => r.ms))} ms`);
  }
  const bad = [...results.drag, ...results.click].filter((r) => r.undo !== 1 || r.log !== 1 || !r.exact);
  if (bad.length) { console.error(`gesture_bench: ${bad.length} gesture(s) missed one entry, one line or an exact undo`); status = 1; }
} finally {
  await browser.close();
  await backend.stop();
  await sim?.stop();
}
process.exit(status);
