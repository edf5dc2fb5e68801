// A phone on the local network, end to end, inside the private network of scripts/with-test-network:
// the real launcher with LAN access on the host side's address and the device simulator; the
// computer's page on loopback shows a pairing code, a phone-sized browser opens its link on the
// LAN address, pairs, rides a gain that the device confirms step by step, and turns into "Pair
// this device first" when the computer revokes it. The figure "scan to first values" is bench/lan_scan_bench.mjs's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { browser, browserTests, deviceSkip, startSimulator, connectDevice, openPage, screenshot,
  DEVICE_IP, IN_TEST_NETWORK } from './harness.mjs';
import { LAUNCHER, gainSel, startLauncher, newCode, scanOnPhone } from './lan-harness.mjs';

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

    const { phone } = await scanOnPhone(browser, link);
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
