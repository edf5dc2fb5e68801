// A phone on the local network, end to end, inside the private network of scripts/with-test-network:
// the real launcher with LAN access on the host side's address and the device simulator; the
// computer's page on loopback shows a pairing code, a phone-sized browser opens its link on the
// LAN address, pairs, rides a gain that the device confirms step by step, and turns into "Pair
// this device first" when the computer revokes it. Also the figure "scan to first values".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { browser, browserTests, deviceSkip, startSimulator, connectDevice, openPage, screenshot, waitFor, report,
  BACKEND, HOST_IP, DEVICE_IP, IN_TEST_NETWORK } from './harness.mjs';

const LAUNCHER = process.env.LUMIVANE_LAUNCHER || path.join(path.dirname(BACKEND), 'lumivane');
const PHONE = { width: 390, height: 844 };
const gainSel = '[data-channel="input.1"] .slot-gain';

// Why this file cannot run here: the test network and simulator, and a launcher that offers LAN access.
function skipWhy() {
  const why = deviceSkip();
  if (why) return why;
  if (!fs.existsSync(LAUNCHER)) return `no launcher at ${LAUNCHER}`;
  const help = spawnSync(LAUNCHER, ['--help'], { encoding: 'utf8', timeout: 10000 });
  if (!`${help.stdout}${help.stderr}`.includes('--lan')) return 'this launcher has no --lan option';
  return false;
}
const skip = skipWhy();
browserTests({ needed: IN_TEST_NETWORK && !skip });

// A port free on both addresses now, for the launcher's two listeners.
async function freePort() {
  for (let i = 0; i < 20; i++) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once('error', reject);
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const onLan = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, HOST_IP, () => s.close(() => resolve(true)));
    });
    if (onLan) return port;
  }
  throw new Error('no free port on both addresses');
}

// The launcher as a user starts it, with a data folder of its own; resolves once it serves.
async function startLauncher() {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-lan-'));
  const proc = spawn(LAUNCHER, ['--port', String(port), '--lan', HOST_IP], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, LUMIVANE_DATA_DIR: dir } });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const local = `http://127.0.0.1:${port}`;
  try {
    await waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`the launcher ended early (${proc.exitCode}): ${out}`);
      return out.includes(`Lumivane: ${local}`) && out.includes('Phones and tablets:');
    }, { timeout: 15000, what: 'the launcher to serve' });
  } catch (err) {
    proc.kill('SIGKILL');
    throw err;
  }
  return {
    port, local, lan: `http://${HOST_IP}:${port}`, out: () => out,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGINT');
        const done = await Promise.race([exited, sleep(8000).then(() => null)]);
        if (done === null) { proc.kill('SIGKILL'); await exited; }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Shows a new code in the computer's panel and returns its link.
async function newCode(page) {
  const before = (await page.textContent('#lan-link')) || '';
  await page.click('#lan-code');
  return page.waitForFunction((b) => {
    const box = document.querySelector('#lan-code-box');
    const t = document.querySelector('#lan-link').textContent.trim();
    return !box.hidden && t && t !== b ? t : null;
  }, before.trim()).then((h) => h.jsonValue());
}

// Opens a pairing link on a new phone and resolves, with the time it took, once the phone shows
// values the device confirmed: connected, the gain read, nothing pending.
async function scanOnPhone(link) {
  const phone = await openPage(browser, null, { viewport: PHONE, touch: true });
  const started = performance.now();
  await phone.page.goto(link);
  await phone.page.waitForFunction((s) => document.body.dataset.conn === 'connected' && !document.body.dataset.pair
    && /dB$/.test(document.querySelector(`${s} .readout-val`)?.textContent.trim() ?? ''), gainSel, { polling: 'raf', timeout: 15000 });
  return { phone, ms: performance.now() - started };
}

test('device mode: a phone pairs by the link the computer shows, rides a gain with every value confirmed, and a revoke turns it into "Pair this device first"', { skip, timeout: 240000 }, async () => {
  const sim = await startSimulator(DEVICE_IP);
  let launcher;
  let computer;
  const phones = [];
  try {
    launcher = await startLauncher();
    assert.ok(launcher.out().includes(`Phones and tablets: ${launcher.lan}/pair`), 'the launcher names the pairing address');
    computer = await openPage(browser, launcher.local + '/', { wait: false });
    const { page } = computer;
    await connectDevice(page);
    await page.waitForSelector('#lan:not([hidden])');

    const link = await newCode(page);
    assert.match(link, new RegExp(`^${launcher.lan}/pair#[A-Za-z0-9_-]{22,}$`), 'a link on the LAN address with a code of 128 bits or more');
    assert.match(await page.getAttribute('#lan-qr', 'src'), /^data:image\/svg\+xml;base64,/);
    // The program's QR image is drawn, within the page's policy.
    await page.waitForFunction(() => { const img = document.querySelector('#lan-qr'); return img.complete && img.naturalWidth > 0; });
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    await screenshot(page.locator('#lan'), 'lan-device-computer-panel');
    assert.ok(!launcher.out().includes(link.split('#')[1]), 'the code is never printed');

    const { phone } = await scanOnPhone(link);
    phones.push(phone);
    const pp = phone.page;
    assert.equal(pp.url(), `${launcher.lan}/`, 'the code is gone from the phone\'s address');
    await pp.waitForSelector('#client-bar:not([hidden])');
    assert.equal((await pp.textContent('#client-device')).trim(), DEVICE_IP);
    assert.match((await pp.textContent('#client-who')).trim(), /^Paired as .+ · control$/);
    // The computer's panel lists it.
    await page.waitForSelector('.lan-device', { timeout: 10000 });

    // A ride on the phone, one step at a time, each confirmed by the device before the next.
    const start = (await (await fetch(`${launcher.local}/api/state`)).json()).snapshot.inputs[0].gain;
    const dir = start <= 54 ? 1 : -1;
    await pp.focus(`${gainSel} .slider`);
    for (let i = 1; i <= 4; i++) {
      const want = start + dir * 3 * i;
      const answered = pp.waitForResponse((r) => r.url().endsWith('/api/set') && r.request().method() === 'POST', { timeout: 15000 });
      await pp.keyboard.press(dir > 0 ? 'ArrowUp' : 'ArrowDown');
      const res = await answered;
      assert.equal(res.status(), 200, `step ${i} answered`);
      assert.equal(JSON.parse(res.request().postData()).value, want);
      assert.ok(res.request().headers()['x-dpro-token'], 'the phone posts with the run token');
      await pp.waitForFunction(([s, w]) => document.querySelector(`${s} .readout-val`).textContent.trim() === `${w} dB`
        && !document.querySelector(`${s} .slider-ctl`).classList.contains('is-pending'), [gainSel, want], { timeout: 15000 });
      assert.equal(await sim.command('get 04 1'), `ok ${want / 3}`, `step ${i}: the device holds ${want} dB`);
    }
    // The computer's page follows the phone's change.
    const end = start + dir * 12;
    await page.waitForFunction(([s, w]) => document.querySelector(`${s} .readout-val`).textContent.trim() === `${w} dB`, [gainSel, end], { timeout: 10000 });
    for (const colorScheme of ['light', 'dark']) {
      await pp.emulateMedia({ colorScheme });
      await screenshot(pp, `lan-device-phone-${colorScheme}`);
    }

    // Revoked from the computer: the phone's page gives way to the message at once.
    await page.click('.lan-device .lan-revoke');
    await page.click('#confirm-ok');
    await page.waitForSelector('.lan-device', { state: 'detached', timeout: 10000 });
    await pp.waitForFunction(() => document.querySelector('#pair-title')?.textContent.trim() === 'Pair this device first', null, { timeout: 10000 });
    assert.equal(await pp.isVisible('#signal-groups'), false);
    await screenshot(pp, 'lan-device-phone-revoked');
    assert.equal((await fetch(`${launcher.local}/api/state`)).status, 200, 'the computer\'s page is untouched');
  } finally {
    for (const p of phones) await p.close();
    await computer?.close();
    await launcher?.stop();
    await sim.stop();
  }
});

test('device mode: scan to first values on the phone, median of 10', { skip, timeout: 300000 }, async () => {
  const sim = await startSimulator(DEVICE_IP);
  let launcher;
  let computer;
  try {
    launcher = await startLauncher();
    computer = await openPage(browser, launcher.local + '/', { wait: false });
    await connectDevice(computer.page);
    await computer.page.waitForSelector('#lan:not([hidden])');
    const times = [];
    const parts = { pair: [], first: [] };
    for (let i = 0; i < 10; i++) {
      const link = await newCode(computer.page);
      const { phone, ms } = await scanOnPhone(link);
      times.push(ms);
      // Where the time went, on the phone's own clock from the start of its navigation.
      const at = await phone.page.evaluate(() => ({
        pair: performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/pair'))?.responseEnd,
        first: performance.getEntriesByName('lumivane-first-state')[0]?.startTime,
      }));
      parts.pair.push(at.pair);
      parts.first.push(at.first);
      await phone.close();
    }
    const median = (xs) => { const v = [...xs].sort((a, b) => a - b); return (v[4] + v[5]) / 2; };
    times.sort((a, b) => a - b);
    report(`scan to first values on a phone (pairing link opened → confirmed values shown), median of 10: ${median(times).toFixed(0)} ms `
      + `(min ${times[0].toFixed(0)}, max ${times[9].toFixed(0)}); of which pairing answered at ${median(parts.pair).toFixed(0)} ms, `
      + `first values drawn at ${median(parts.first).toFixed(0)} ms after the navigation began`);
  } finally {
    await computer?.close();
    await launcher?.stop();
    await sim.stop();
  }
});
