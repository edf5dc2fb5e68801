// The service connecting again by itself, seen from the page, inside the private test network of
// scripts/with-test-network: the countdown with Reconnect now and Stop, every card marked while the
// program does not answer, and the last values with their age over a restart of the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { lowContrast } from './contrast.mjs';
import { browser, browserTests, deviceSkip, withDevice, connectDevice, startBackend, startSimulator, startForwarder, openPage,
  screenshot, waitFor, waitForPosts, DEVICE_IP, IN_TEST_NETWORK } from './harness.mjs';

const skip = deviceSkip();
browserTests({ needed: IN_TEST_NETWORK });

const text = (page, sel) => page.textContent(sel).then((v) => v.trim());
const waitMatch = (page, sel, re, timeout = 10000) => page.waitForFunction(([s, src]) => new RegExp(src).test(document.querySelector(s)?.textContent.trim() ?? ''), [sel, re.source], { timeout });
// The texts this file's states add; the rest of the page has its own contrast test.
const OURS = /^(Reconnect|Stop|Not confirmed now|Last values shown)/;
const lowOfOurs = async (page) => (await lowContrast(page, 4.5)).filter((line) => OURS.test(line));
const COUNTDOWN = /^Reconnecting to 169\.254\.217\.249 in \d+ s \(attempt (\d+)\)$/;
const attemptShown = async (page) => Number((COUNTDOWN.exec(await text(page, '#auto-reconnect-text')) || [])[1] || 0);

for (const size of [{ name: 'desktop', viewport: { width: 1280, height: 800 } }, { name: 'phone', viewport: { width: 390, height: 844 } }]) {
  test(`device mode (${size.name}): a lost device is counted down to, hurried with Reconnect now, and Stop ends it`, { skip, timeout: 120000 }, () => withDevice(async ({ sim, p, page }) => {
    if (size.name === 'phone') await page.setViewportSize(size.viewport);
    await connectDevice(page);
    let back;
    try {
      await sim.stop();
      await page.waitForSelector('#auto-reconnect:not([hidden])', { timeout: 10000 });
      await waitMatch(page, '#auto-reconnect-text', COUNTDOWN);
      assert.equal(await page.isVisible('#reconnect'), false, 'the one-click Reconnect gives way to the countdown');
      await page.waitForSelector('#signal-groups.is-stale');
      // Attempts go on by themselves, each a step further off.
      await page.waitForFunction((src) => Number((new RegExp(src).exec(document.querySelector('#auto-reconnect-text').textContent.trim()) || [])[1]) >= 2, COUNTDOWN.source, { timeout: 10000 });
      // The new words are readable in both themes.
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        assert.deepEqual(await lowOfOurs(page), [], `contrast in the ${colorScheme} theme`);
        await screenshot(page, `reconnect-countdown-${size.name}-${colorScheme}`);
      }

      // Reconnect now runs the waiting attempt at once; the device is back, so it connects.
      back = await startSimulator(DEVICE_IP);
      const n = p.posts('/api/reconnect').length;
      await page.waitForSelector('#auto-reconnect-now[aria-disabled="false"], #auto-reconnect-now:not([aria-disabled])', { timeout: 10000 });
      await page.click('#auto-reconnect-now');
      assert.deepEqual(await waitForPosts(p, '/api/reconnect', n), [{ action: 'now' }]);
      await page.waitForSelector('body[data-conn="connected"]', { timeout: 10000 });
      await page.waitForSelector('#auto-reconnect', { state: 'hidden' });
      await page.waitForSelector('#signal-groups:not(.is-stale)');
      assert.deepEqual(p.statuses('/api/reconnect'), [200]);

      // Stop: the countdown goes, and the one-click Reconnect is offered instead.
      await back.stop();
      await page.waitForSelector('#auto-reconnect:not([hidden])', { timeout: 10000 });
      await page.click('#auto-reconnect-stop');
      assert.deepEqual(await waitForPosts(p, '/api/reconnect', n + 1), [{ action: 'stop' }]);
      await page.waitForSelector('#auto-reconnect', { state: 'hidden' });
      await page.waitForSelector('#reconnect:not([hidden])');
      assert.equal(await text(page, '#conn-text'), 'Connection lost');
      await screenshot(page, `reconnect-stopped-${size.name}`);
    } finally {
      await back?.stop();
    }
  }));
}

test('device mode: the setting turns reconnecting by itself off', { skip, timeout: 60000 }, () => withDevice(async ({ sim, backend, page }) => {
  await connectDevice(page);
  await page.waitForSelector('#auto-reconnect-setting:checked');
  await page.click('#auto-reconnect-setting');
  await waitFor(async () => (await backend.get('/api/settings')).settings.auto_reconnect === false, { what: 'the setting stored' });
  assert.match(await sim.command('close'), /^ok/);
  await page.waitForSelector('#reconnect:not([hidden])', { timeout: 10000 });
  assert.equal(await page.isVisible('#auto-reconnect'), false, 'no countdown');
}));

// The same origin before and after a restart: a forwarder in front of one backend, then the next,
// both with one data folder, as the launcher restarted on its port would be.
test('device mode: cards are marked while the program is down, and after its restart the last values show with their age until the device is read again', { skip, timeout: 90000 }, async () => {
  const sim = await startSimulator(DEVICE_IP);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-data-'));
  let first = await startBackend({ demo: false, dataDir });
  const forwarder = await startForwarder(first.url);
  let second;
  let p;
  try {
    p = await openPage(browser, forwarder.url + '/', { wait: false });
    const { page } = p;
    await connectDevice(page);
    await waitMatch(page, '#values-note', /^Confirmed by the device/);
    const connects = p.posts('/api/connect').length;
    const gain = await text(page, '[data-channel="input.1"] .slot-gain .readout-val');
    assert.match(gain, /dB$/);

    await first.stop();
    first = null;
    forwarder.target = null;
    forwarder.cut();
    await waitMatch(page, '#values-note', /^Not confirmed now: Lumivane is not answering · values \d+ s old$/);
    await page.waitForSelector('#signal-groups.is-stale');
    assert.equal(await text(page, '[data-channel="input.1"] .slot-gain .readout-val'), gain, 'the values stay on screen');
    assert.equal(await page.locator('text=Confirmed by the device').count(), 0);
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await lowOfOurs(page), [], `contrast in the ${colorScheme} theme`);
      await screenshot(page, `reconnect-program-down-${colorScheme}`);
    }

    // The device answers slowly after the restart, so the page's reload comes before its values.
    assert.match(await sim.command('fault delay 02 1 4000 1'), /^ok/);
    await page.evaluate(() => { window.__sameDocument = true; });
    second = await startBackend({ demo: false, dataDir });
    forwarder.target = second.url;
    await page.waitForFunction(() => !window.__sameDocument, null, { timeout: 10000 });
    // Seen together, in one look: the values, their mark and their age.
    await page.waitForFunction((g) => /^Last values shown here · 169\.254\.217\.249 · \d+ s old · not confirmed now$/.test(document.querySelector('#values-note').textContent.trim())
      && document.querySelector('#signal-groups').classList.contains('is-stale')
      && document.querySelector('[data-channel="input.1"] .slot-gain .readout-val').textContent.trim() === g, gain, { timeout: 10000, polling: 20 });
    await screenshot(page, 'reconnect-last-values-after-restart');
    assert.deepEqual(await lowOfOurs(page), [], 'contrast of the kept values and their note');
    // No click: the service connects to the device it had.
    await page.waitForSelector('body[data-conn="connected"]', { timeout: 15000 });
    await waitMatch(page, '#values-note', /^Confirmed by the device/);
    assert.equal(p.posts('/api/connect').length, connects, 'the reloaded page posted no connect');
  } finally {
    await p?.close();
    await forwarder.close();
    await first?.stop();
    await second?.stop();
    await sim.stop();
  }
});
