// Scan to first values on a phone: the launcher with LAN access and the device simulator inside
// the private test network; the computer's page shows a new pairing code each time, and a fresh
// phone-sized browser opens its link, from navigation to values the device confirmed. Anchor from
// the same run: the computer's own page opened fresh on loopback, to the same values.
//   scripts/with-test-network node bench/lan_scan_bench.mjs [RUNS]
// LUMIVANE_LAUNCHER and LUMIVANE_SIMULATOR name the programs (bench/page_bench.sh passes them).
import { launchBrowser, openPage, startSimulator, connectDevice, DEVICE_IP } from '../tests/browser/harness.mjs';
import { gainSel, startLauncher, newCode, scanOnPhone } from '../tests/browser/lan-harness.mjs';

if (process.env.LUMIVANE_IN_TEST_NETWORK !== '1') {
  console.error('lan_scan_bench talks to a device address: run it inside scripts/with-test-network');
  process.exit(2);
}

const runs = Number(process.argv[2] || 10);
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); return s[Math.floor((s.length - 1) / 2)]; };
const summary = (xs) => `median ${median(xs).toFixed(0)} ms (${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)})`;

const sim = await startSimulator(DEVICE_IP);
const browser = await launchBrowser();
let launcher;
let computer;
try {
  launcher = await startLauncher();
  computer = await openPage(browser, launcher.local + '/', { wait: false });
  await connectDevice(computer.page);
  await computer.page.waitForSelector('#lan:not([hidden])');
  const scans = [];
  const parts = { pair: [], first: [] };
  const local = [];
  for (let i = 0; i < runs; i++) {
    const link = await newCode(computer.page);
    const { phone, ms } = await scanOnPhone(browser, link);
    scans.push(ms);
    // Where the time went, on the phone's own clock from the start of its navigation.
    await phone.page.waitForFunction(() => performance.getEntriesByName('lumivane-first-values-drawn').length > 0, null, { timeout: 15000 });
    const at = await phone.page.evaluate(() => ({
      pair: performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/pair'))?.responseEnd,
      first: performance.getEntriesByName('lumivane-first-values-drawn')[0]?.startTime,
    }));
    parts.pair.push(at.pair);
    parts.first.push(at.first);
    await phone.close();

    // The anchor: the computer's page opened fresh, timed the same way.
    const page = await openPage(browser, null);
    const started = performance.now();
    await page.page.goto(launcher.local + '/');
    await page.page.waitForFunction((s) => document.body.dataset.conn === 'connected'
      && /dB$/.test(document.querySelector(`${s} .readout-val`)?.textContent.trim() ?? ''), gainSel, { polling: 'raf', timeout: 15000 });
    local.push(performance.now() - started);
    await page.close();
  }
  console.log(`scan to first values on a phone, ${runs} scans: ${summary(scans)}; pairing answered at `
    + `${median(parts.pair).toFixed(0)} ms, first values drawn at ${median(parts.first).toFixed(0)} ms after the navigation began (medians)`);
  console.log(`the computer's page opened on loopback to the same values (anchor): ${summary(local)}`);
} finally {
  await computer?.close();
  await launcher?.stop();
  await browser.close();
  await sim.stop();
}
