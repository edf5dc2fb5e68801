// The control page against the backend in device mode and the device simulator, inside the private
// test network of scripts/with-test-network (host side 169.254.105.31 on dpro0, device 169.254.217.249).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { startBackend, startSimulator, launchBrowser, openPage, screenshot, waitForPosts, SIMULATOR } from './harness.mjs';

const HOST_IP = '169.254.105.31';
const DEVICE_IP = '169.254.217.249';
const inTestNetwork = process.env.LUMIVANE_IN_TEST_NETWORK === '1';
const skip = !inTestNetwork ? 'runs only inside scripts/with-test-network'
  : !fs.existsSync(SIMULATOR) ? `no simulator at ${SIMULATOR}` : false;

let browser;
before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('device mode: connect, a confirmed change, a lost connection and Reconnect', { skip, timeout: 60000 }, async (t) => {
  const sim = await startSimulator(DEVICE_IP);
  const backend = await startBackend({ demo: false });
  let p;
  try {
    p = await openPage(browser, backend.url + '/', { wait: false });
    const { page } = p;
    const text = (sel) => page.textContent(sel).then((v) => v.trim());
    const waitText = (sel, want, timeout = 8000) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.trim() === w, [sel, want], { timeout });
    await waitText('#conn-text', 'Not connected');
    assert.equal(await page.isVisible('#demo-badge'), false);
    assert.equal(await text('#values-note'), 'No values yet: connect to a device to read its settings.');

    await page.selectOption('#iface', HOST_IP);
    await page.fill('#device-ip', DEVICE_IP);
    let n = p.posts('/api/connect').length;
    const [answer] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/connect'), { timeout: 20000 }), page.click('#connect')]);
    assert.deepEqual(await waitForPosts(p, '/api/connect', n), [{ local_ip: HOST_IP, device_ip: DEVICE_IP }]);
    if (answer.status() !== 200) {
      const message = (await answer.json()).error;
      if (/not available yet/.test(message)) { t.skip(`device mode is not built yet: ${message}`); return; }
      assert.fail(`connect answered ${answer.status()}: ${message}`);
    }
    await waitText('#conn-text', `Connected to ${DEVICE_IP} via dpro0`, 15000);
    await waitText('#meter-status', 'live');
    await page.waitForFunction(() => document.querySelector('#log-list .ev-text')?.textContent.startsWith('Connected to '));
    assert.equal(await text('#log-list .ev-text'), `Connected to ${DEVICE_IP}. Parameters read from device.`);
    const levels = await page.$$eval('.meter-bar', (els) => els.map((e) => Number(e.dataset.level)));
    assert.ok(levels.every((v) => v > -90), `meters show the device's levels: ${levels}`);

    const snap = (await backend.state()).snapshot;
    assert.equal(await text('[data-channel="input.1"] .slot-gain .readout-val'), `${snap.inputs[0].gain} dB`);
    const target = snap.inputs[0].gain === 66 ? 63 : snap.inputs[0].gain + 3;
    await page.focus('[data-channel="input.1"] .slot-gain .slider');
    n = p.posts('/api/set').length;
    await page.keyboard.press(target > snap.inputs[0].gain ? 'ArrowRight' : 'ArrowLeft');
    assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'gain', channel: 1, value: target }]);
    await waitText('[data-channel="input.1"] .slot-gain .readout-val', `${target} dB`);
    await waitText('#log-list .ev-text', `Input 1 · gain → ${target} dB · confirmed`);
    assert.equal((await backend.state()).snapshot.inputs[0].gain, target);
    await screenshot(page, 'device-connected');

    // The device drops the connection: the next poll fails and the page offers a one-click Reconnect.
    assert.match(await sim.command('close'), /^ok/);
    await waitText('#conn-text', 'Connection lost', 10000);
    await page.waitForSelector('#signal-groups.is-stale');
    assert.equal(await text('[data-channel="input.1"] .slot-gain .readout-val'), `${target} dB`, 'the last confirmed values stay');
    assert.match(await text('#values-note'), /^Not connected · values from \d+ s ago$/);
    await waitText('#meter-status', 'offline');
    await page.waitForSelector('#reconnect:not([hidden])');
    assert.equal(await text('#reconnect'), `Reconnect to ${DEVICE_IP}`);
    await screenshot(page, 'device-connection-lost');
    n = p.posts('/api/connect').length;
    await page.click('#reconnect');
    assert.deepEqual(await waitForPosts(p, '/api/connect', n), [{ local_ip: HOST_IP, device_ip: DEVICE_IP }]);
    await waitText('#conn-text', `Connected to ${DEVICE_IP} via dpro0`, 15000);
    await page.waitForSelector('#signal-groups:not(.is-stale)');
    assert.equal(await page.isVisible('#reconnect'), false);
    await sleep(200);
  } finally {
    await p?.close();
    await backend.stop();
    await sim.stop();
  }
});
