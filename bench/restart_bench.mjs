// A restart of the program with the page open, against the device simulator inside the private
// test network (scripts/with-test-network): from the new backend listening on the page's origin
// to the device's values shown as confirmed and the device connected again, with no click.
// Anchor from the same run: a reload of the same page with the backend up and connected.
//   scripts/with-test-network node bench/restart_bench.mjs [RUNS]
// LUMIVANE_BACKEND and LUMIVANE_SIMULATOR name the programs (bench/page_bench.sh passes them).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend, startSimulator, startForwarder, launchBrowser, openPage, connectDevice, DEVICE_IP } from '../tests/browser/harness.mjs';

if (process.env.LUMIVANE_IN_TEST_NETWORK !== '1') {
  console.error('restart_bench talks to a device address: run it inside scripts/with-test-network');
  process.exit(2);
}

const runs = Number(process.argv[2] || 5);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); return s[Math.floor((s.length - 1) / 2)]; };
const summary = (xs) => `median ${median(xs)} ms (${Math.min(...xs)}–${Math.max(...xs)})`;

const sim = await startSimulator(DEVICE_IP);
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-bench-data-'));
let current = await startBackend({ demo: false, dataDir });
// One origin for the page over both programs, as the launcher restarted on its port gives.
const forwarder = await startForwarder(current.url);
const browser = await launchBrowser();
// Values on screen, confirmed by the device through this program, and the header saying so.
const shown = () => /^Confirmed by the device/.test(document.querySelector('#values-note')?.textContent.trim() ?? '')
  && document.body.dataset.conn === 'connected';
// The time `check` first holds on the page, looked at every 10 ms; a look that meets the page
// navigating counts as not yet.
async function until(page, check, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      if (await page.evaluate(check)) return Date.now();
    } catch { /* the page is reloading */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${check}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

try {
  const p = await openPage(browser, forwarder.url + '/', { wait: false });
  const { page } = p;
  await connectDevice(page);
  await page.waitForFunction(shown, null, { timeout: 15000 });
  const reloads = [];
  const values = [];
  const settled = [];
  const device = [];
  for (let i = 0; i < runs; ++i) {
    let t0 = Date.now();
    await page.reload();
    await page.waitForFunction(shown, null, { timeout: 15000, polling: 10 });
    reloads.push(Date.now() - t0);

    await current.stop();
    forwarder.target = null;
    forwarder.cut();
    await page.waitForSelector('#signal-groups.is-stale', { timeout: 10000 });
    await page.evaluate(() => { window.__sameDocument = true; });
    current = await startBackend({ demo: false, dataDir });
    // The device connected again, seen by the program itself.
    const connectedAt = (async () => {
      for (;;) {
        if ((await current.state()).connected) return Date.now();
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    t0 = Date.now();
    forwarder.target = current.url;
    // The open page shows them as its stream comes back, then reloads itself for the new token
    // and shows them again: both moments are timed.
    values.push(await until(page, shown) - t0);
    settled.push(await until(page, () => !window.__sameDocument && /^Confirmed by the device/.test(document.querySelector('#values-note')?.textContent.trim() ?? '')
      && document.body.dataset.conn === 'connected') - t0);
    device.push(Math.max(0, await connectedAt - t0));  // 0: connected before it listened
  }
  const worst = Math.max(...settled);
  console.log(`restart, page open: values shown and connected after the backend listened: ${summary(values)}`);
  console.log(`restart, page open: the same on the page reloaded for the new token: ${summary(settled)}; target <= 3000 ms${worst > 3000 ? ' (MISSED)' : ''}`);
  console.log(`restart, page open: device connected (backend's own state) after it listened: ${summary(device)}`);
  console.log(`anchor: page reload with the backend up, values shown: ${summary(reloads)}`);
  await p.close();
} finally {
  await browser.close();
  await forwarder.close();
  await current?.stop();
  await sim.stop();
}
