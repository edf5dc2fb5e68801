// The control page against the backend in device mode and the device simulator, inside the private
// test network of scripts/with-test-network (host side 169.254.105.31 on dpro0, device 169.254.217.249).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, browserTests, deviceSkip, startBackend, withDevice, openPage, screenshot, waitForPosts, settingsDir, HOST_IP, DEVICE_IP, IN_TEST_NETWORK } from './harness.mjs';

const skip = deviceSkip();
browserTests({ needed: IN_TEST_NETWORK });

// With reconnecting by itself turned off, as the user may have it: the one-click Reconnect.
test('device mode: connect, a confirmed change, a drag, a lost connection and Reconnect', { skip, timeout: 90000 }, () => withDevice(async ({ sim, backend, p, page }) => {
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
  assert.equal(answer.status(), 200, `connect answered ${answer.status()}: ${JSON.stringify(await answer.json())}`);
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

  // A drag sends as it goes, each change confirmed by the device, and the value let go ends on it.
  const gainSel = '[data-channel="input.1"] .slot-gain';
  const track = await (await page.$(`${gainSel} .slider-track`)).boundingBox();
  const thumb = await (await page.$(`${gainSel} .slider-thumb`)).boundingBox();
  const y = thumb.y + thumb.height / 2;
  n = p.posts('/api/set').length;
  await page.mouse.move(thumb.x + thumb.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(track.x + track.width * 0.1, y, { steps: 10 });
  await waitForPosts(p, '/api/set', n);
  await page.mouse.move(track.x + track.width * (42 / 66), y, { steps: 10 });
  await page.mouse.up();
  await waitText(`${gainSel} .readout-val`, '42 dB', 15000);
  await page.waitForSelector(`${gainSel} .slider-ctl:not(.is-pending)`);
  assert.equal(p.posts('/api/set').at(-1).body, JSON.stringify({ group: 'input', field: 'gain', channel: 1, value: 42 }));
  assert.ok(p.posts('/api/set').length - n >= 2, 'sent while dragging, not only on release');
  assert.equal(await sim.command('get 04 1'), 'ok 14', 'the device holds the value let go');
  assert.deepEqual(p.statuses('/api/set').filter((s) => s !== 200), [], 'no change was refused');

  // The device drops the connection: the next poll fails and the page offers a one-click Reconnect.
  assert.match(await sim.command('close'), /^ok/);
  await waitText('#conn-text', 'Connection lost', 10000);
  await page.waitForSelector('#signal-groups.is-stale');
  assert.equal(await text('[data-channel="input.1"] .slot-gain .readout-val'), '42 dB', 'the last confirmed values stay');
  assert.match(await text('#values-note'), /^Not connected · values from \d+ s ago$/);
  await waitText('#meter-status', 'offline');
  await page.waitForSelector('#reconnect:not([hidden])');
  assert.equal(await text('#reconnect'), `Reconnect to ${DEVICE_IP}`);
  await screenshot(page, 'device-connection-lost');
  // Someone changes the device meanwhile: the reconnect tells what is different.
  assert.match(await sim.command('set 03 2 1'), /^ok/);
  assert.match(await sim.command('set 04 2 2'), /^ok/);
  n = p.posts('/api/connect').length;
  await page.click('#reconnect');
  assert.deepEqual(await waitForPosts(p, '/api/connect', n), [{ local_ip: HOST_IP, device_ip: DEVICE_IP }]);
  await waitText('#conn-text', `Connected to ${DEVICE_IP} via dpro0`, 15000);
  await page.waitForSelector('#signal-groups:not(.is-stale)');
  assert.equal(await page.isVisible('#reconnect'), false);
  await waitText('#away-text', 'While disconnected: Input 2 48V Off → On, gain 0 → 6 dB');

  // Connect while connected asks first; while the new read runs, the last values stay, dimmed and labelled.
  const gainText = () => text('[data-channel="input.1"] .slot-gain .readout-val');
  const heldNote = /^From before the reconnect · 169\.254\.217\.249 · \d+ s old$/;
  const waitNote = (re) => page.waitForFunction((src) => new RegExp(src).test(document.querySelector('#values-note').textContent.trim()), re.source, { timeout: 15000 });
  assert.match(await sim.command('fault delay 02 1 1500 1'), /^ok/);
  await page.click('#connect');
  await page.click('#confirm-ok');
  await waitNote(heldNote);
  assert.equal(await gainText(), '42 dB');
  assert.equal(await page.isVisible('#signal-groups.is-stale'), true);
  assert.equal((await backend.state()).snapshot, null, 'the service itself holds no values during the read');
  assert.equal(await text('#conn-detail'), `Reading ${DEVICE_IP}… the values shown are from before the reconnect.`);
  await screenshot(page, 'device-reconnecting');
  await waitText('#conn-text', `Connected to ${DEVICE_IP} via dpro0`, 15000);
  await page.waitForSelector('#signal-groups:not(.is-stale)');

  // A failed reconnect: the values stay in view, and the raw error comes with advice.
  await sim.stop();
  n = p.posts('/api/connect').length;
  await page.click('#connect');
  await page.click('#confirm-ok');
  await waitForPosts(p, '/api/connect', n);
  await waitText('#conn-error', `Nothing answered at ${DEVICE_IP}:49280. Is the device on, and on this network? (Connection refused)`, 15000);
  await waitNote(heldNote);
  assert.equal(await gainText(), '42 dB');
  assert.equal(await page.isVisible('#signal-groups.is-stale'), true);
  assert.equal(await text('#log-list .ev-text'), 'Connection refused', 'the log keeps the raw text');
  assert.equal(await text('#conn-detail'), `Not connected to ${DEVICE_IP}. The values shown are from before the reconnect.`);
  await screenshot(page, 'device-reconnect-failed');
}, { dataDir: settingsDir({ auto_reconnect: false }) }));

test('discover lists the candidates and a pick fills the device address', { skip: deviceSkip({ simulator: false }), timeout: 60000 }, async () => {
  // Demo mode sends nothing; the test network gives the chooser interfaces to offer.
  const backend = await startBackend();
  let p;
  try {
    p = await openPage(browser, backend.url + '/');
    const { page } = p;
    const ifaces = backend.config.interfaces;
    assert.ok(ifaces.length > 0, 'the test network has interfaces');
    assert.equal(await page.inputValue('#iface'), ifaces[0].ip);
    assert.match(await page.textContent('#iface-detail'), /^Demo mode uses no network interface/);
    await page.fill('#device-ip', '');
    const n = p.posts('/api/discover').length;
    await page.click('#discover');
    assert.deepEqual(await waitForPosts(p, '/api/discover', n), [{ local_ip: ifaces[0].ip }]);
    await page.waitForSelector('#candidates .candidate');
    assert.deepEqual(await page.$$eval('#candidates .candidate', (els) => els.map((e) => e.textContent)), ['169.254.217.249']);
    await page.click('#candidates .candidate');
    assert.equal(await page.inputValue('#device-ip'), '169.254.217.249');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'connect');
  } finally {
    await p?.close();
    await backend.stop();
  }
});
