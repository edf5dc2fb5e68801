// Full preset recall from the control page against the device simulator, inside the private
// test network (scripts/with-test-network): every one of the sixteen controls changes. Each run
// times the page's recall from the click on Apply to its report (on the page's clock; the page
// posts one recall to the backend), and, as the anchor, the same sets, as the recall's report
// lists them, posted one after the other by a plain HTTP client to the same backend and device.
//   scripts/with-test-network node bench/recall_bench.mjs [RUNS]
// LUMIVANE_BACKEND and LUMIVANE_SIMULATOR name the programs (bench/run passes the Release ones).
import { startBackend, startSimulator, launchBrowser, openPage, waitFor, connectDevice, DEVICE_IP } from '../tests/browser/harness.mjs';

const runs = Number(process.argv[2] || 5);
if (process.env.LUMIVANE_IN_TEST_NETWORK !== '1') {
  console.error('recall_bench talks to a device address: run it inside scripts/with-test-network');
  process.exit(2);
}

const both = (rec) => [{ channel: 1, ...rec }, { channel: 2, ...rec }];
const FULL = { inputs: both({ gain: 30, phantom: true, hpf: true, pad: true, mode: 1 }), outputs: both({ level: 200, mute: true }), input_link: true, output_link: true };
// The simulator's own start values; `set` on its control channel stores them without a frame.
const START = [];
for (const c of [1, 2]) for (const [param, v] of [['01', 0], ['02', 0], ['03', 0], ['04', 0], ['05', 0], ['07', 255], ['08', 0], ['09', 0]]) START.push(`set ${param} ${c} ${v}`);

// A set of the recall's report as the set request that makes it.
function setOf({ control, to }) {
  const [group, a, field] = control.split('.');
  return a === 'link' ? { group, field: 'link', value: to } : { group, field, channel: Number(a), value: to };
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor((a.length - 1) / 2)];
const fmt = (a) => { const s = [...a].sort((x, y) => x - y); return `median ${median(a).toFixed(1)} ms (min ${s[0].toFixed(1)}, max ${s.at(-1).toFixed(1)})`; };

const sim = await startSimulator(DEVICE_IP);
const backend = await startBackend({ demo: false });
const browser = await launchBrowser();
let status = 0;
try {
  const p = await openPage(browser, backend.url + '/', { wait: false });
  const { page } = p;
  await connectDevice(page);
  await page.setInputFiles('#preset-file', [{ name: 'full.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({ format: 'lumivane-presets', version: 1, presets: [{ name: 'Full', saved_at: '2026-01-31T18:30:00Z', device: DEVICE_IP, values: FULL }] })) }]);
  await page.waitForSelector('#preset-list .preset');

  // Puts the device back to its start values and waits until the page shows them.
  const reset = async () => {
    for (const line of START) await sim.command(line);
    const r = await backend.post('refresh', {});
    if (r.status !== 200) throw new Error(`refresh: ${r.body.error}`);
    await page.waitForFunction(() => snap() && !snap().input_link && snap().inputs[0].gain === 0 && !store.inFlight && !(store.state && store.state.busy));
  };

  const paged = [];
  const direct = [];
  let sets = 0;
  for (let run = 0; run < runs; run++) {
    await reset();
    await page.click('#preset-list .preset-recall');
    await page.waitForSelector('#recall-dialog[open][data-plan="ready"]');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/recall') && !JSON.parse(r.request().postData()).dry_run, { timeout: 30000 });
    // Timed in the page, from the last click (agreeing to 48V going on) to the report, so the
    // driver's own waits stay out.
    await page.evaluate(() => {
      window.__recall = {};
      document.querySelector('#confirm-ok').addEventListener('click', () => { window.__recall.start = performance.now(); }, { once: true, capture: true });
      const result = document.querySelector('#recall-result');
      new MutationObserver((m, o) => { if (!result.hidden) { window.__recall.end = performance.now(); o.disconnect(); } }).observe(result, { attributes: true });
    });
    await page.click('#recall-apply');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-ok');
    await page.waitForSelector('#recall-result:not([hidden])', { timeout: 30000 });
    paged.push(await page.evaluate(() => window.__recall.end - window.__recall.start));
    const bodies = (await (await answered).json()).applied.map(setOf);
    if (p.posts('/api/set').length) throw new Error('the page sent sets of its own');
    const head = (await page.textContent('#recall-result .result-head')).trim();
    if (!head.endsWith('confirmed by the device.')) throw new Error(head);
    sets = bodies.length;
    await page.click('#recall-result button');

    // The anchor: the same sets, posted directly, each waiting for the confirmed answer.
    await reset();
    const t1 = performance.now();
    for (const body of bodies) {
      const r = await backend.post('set', body);
      if (r.status !== 200) throw new Error(`direct set: ${r.body.error}`);
    }
    direct.push(performance.now() - t1);
    await waitFor(() => page.evaluate(() => !store.inFlight), { what: 'the page to settle' });
  }
  const ratios = paged.map((v, i) => v / direct[i]);
  console.log(`full recall from the page: ${fmt(paged)}, ${sets} sets, ${runs} runs`);
  console.log(`same sets posted directly: ${fmt(direct)}`);
  console.log(`ratio run by run: median ${median(ratios).toFixed(2)} (min ${Math.min(...ratios).toFixed(2)}, max ${Math.max(...ratios).toFixed(2)})`);
  await p.close();
} catch (err) {
  console.error(err);
  status = 1;
} finally {
  await browser.close();
  await backend.stop();
  await sim.stop();
}
process.exit(status);
