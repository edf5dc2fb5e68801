// What the page says when the device's answer to a change comes late, never, or with another value:
// the page against the backend in device mode and the device simulator with its faults, inside the
// private test network of scripts/with-test-network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, browserTests, deviceSkip, withDevice, connectDevice, screenshot, waitFor, waitForPosts, IN_TEST_NETWORK } from './harness.mjs';
import { lowContrast } from './contrast.mjs';

const skip = deviceSkip();
browserTests({ needed: IN_TEST_NETWORK });

const SIZES = [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
const level2 = '[data-channel="output.2"] .slot-level';
const LATE_TIMEOUT = 15000;

// Types −30 dB (raw 195) into output 2's readout, which the simulator will answer as the fault says.
async function typeLevel(page, p, text = '-30') {
  const n = p.posts('/api/set').length;
  await page.locator(level2).scrollIntoViewIfNeeded();
  await page.click(`${level2} .readout`);
  await page.fill(`${level2} .readout-input`, text);
  await page.keyboard.press('Enter');
  await waitForPosts(p, '/api/set', n);
}
const ctlError = (page) => page.textContent(`${level2} .ctl-error`).then((t) => t.trim());
const waitError = (page, want) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.trim() === w, [`${level2} .ctl-error`, want], { timeout: LATE_TIMEOUT });
const logRows = (page) => page.$$eval('#log-list .ev', (els) => els.map((e) => [e.querySelector('.ev-text').textContent, e.querySelector('.ev-change')?.textContent || '']));

for (const [size, viewport] of SIZES) {
  test(`${size}: an echo that never comes for a value the device took: applied, confirmed late, and undo still works`, { skip, timeout: 90000 }, () => withDevice(async ({ sim, backend, p, page }) => {
    await page.setViewportSize(viewport);
    await connectDevice(page);
    const start = (await backend.state()).snapshot.outputs[1].level;
    assert.notEqual(start, 195);
    assert.match(await sim.command('fault noecho 07 2 1'), /^ok/);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/set'), { timeout: LATE_TIMEOUT });
    await typeLevel(page, p);
    assert.equal((await answered).status(), 504);
    await waitError(page, 'Applied: the device holds −30 dB, but confirmed it late.');
    assert.equal(await page.textContent(`${level2} .readout-val`), '−30 dB');
    assert.equal(await page.isVisible('#notice-error'), false, 'no banner contradicts it');
    // The service's own line stays as it is, with the page's words beside it.
    const [text, words] = (await logRows(page)).find(([, w]) => w.startsWith('Applied'));
    assert.equal(text, 'No DPRO confirmation for parameter 0x07, channel 2', 'the device\'s own message');
    assert.equal(words, 'Applied: the device holds −30 dB, but confirmed it late.');
    assert.deepEqual(await lowContrast(page, 4.5), [], 'the message is readable');
    await page.locator(level2).scrollIntoViewIfNeeded();
    await screenshot(page, `hands-device-${size}-confirmed-late`);

    // Undo is offered for it, and brings back the exact start.
    await page.waitForFunction(() => document.querySelector('#undo-what')?.textContent.startsWith('Last change: Output 2 · level'));
    assert.equal(await page.getAttribute('#undo', 'aria-disabled'), null);
    await page.click('#undo');
    await waitFor(async () => (await backend.state()).snapshot.outputs[1].level === start, { what: 'the start value back', timeout: LATE_TIMEOUT });
    assert.equal(await sim.command('get 07 2'), `ok ${start}`);
  }));
}

test('an echo that never comes for a value the device did not keep: not applied', { skip, timeout: 90000 }, () => withDevice(async ({ sim, backend, p, page }) => {
  await connectDevice(page);
  const start = (await backend.state()).snapshot.outputs[1].level;
  assert.match(await sim.command('fault noecho 07 2 1'), /^ok/);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/set'), { timeout: LATE_TIMEOUT });
  await typeLevel(page, p);
  // The device takes the write unanswered; then something puts the old value back before the read.
  await waitFor(async () => (await sim.command('get 07 2')) === 'ok 195', { what: 'the write to arrive' });
  assert.match(await sim.command(`set 07 2 ${start}`), /^ok/);
  assert.equal((await answered).status(), 504);
  const held = await page.textContent(`${level2} .readout-val`);
  await waitError(page, `Not applied: the device did not take −30 dB; it holds ${held.trim()}.`);
  assert.equal(await page.getAttribute('#undo', 'aria-disabled'), 'true', 'nothing to undo');
  await page.locator(level2).scrollIntoViewIfNeeded();
  await screenshot(page, 'hands-device-not-applied');
}));

test('a read-back mismatch is told in dB beside the control and beside the device\'s raw text in the log', { skip, timeout: 90000 }, () => withDevice(async ({ sim, page, p }) => {
  await connectDevice(page);
  // The 1.5 s poll may read the value once before the write's own read-back does.
  assert.match(await sim.command('fault readback 07 2 255 3'), /^ok/);
  await typeLevel(page, p);
  await waitError(page, 'Read back 0 dB, not the −30 dB asked.');
  await page.waitForFunction(() => [...document.querySelectorAll('#log-list .ev-change')].some((e) => e.textContent === 'Output 2 · level: read back 0 dB, not the −30 dB asked'));
  const row = (await logRows(page)).find(([, w]) => w.startsWith('Output 2 · level: read back'));
  assert.equal(row[0], 'DPRO readback mismatch: requested 195, received 255', 'the device\'s raw text stays');
  assert.equal(await page.isVisible('#notice-error'), false, 'the banner does not repeat it in device units');
  assert.deepEqual(await lowContrast(page, 4.5), []);
  await page.locator(level2).scrollIntoViewIfNeeded();
  await screenshot(page, 'hands-device-mismatch');
  assert.match(await sim.command('fault clear'), /^ok/);
}));
