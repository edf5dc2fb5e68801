// The phone-size page and the big meters against the device simulator, inside the private test
// network of scripts/with-test-network: a touch ride confirmed by the device, a tap that sends
// nothing, and the big meters reading the device's own levels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, browserTests, deviceSkip, withDevice, connectDevice, openPage, screenshot, waitForPosts, IN_TEST_NETWORK } from './harness.mjs';

const skip = deviceSkip();
browserTests({ needed: IN_TEST_NETWORK });

const gainSel = '[data-channel="input.1"] .slot-gain';

test('device mode: on a phone, a touch ride from the track is confirmed by the device and a tap sends nothing; the big meters read the device', { skip, timeout: 120000 }, () => withDevice(async ({ sim, backend, page }) => {
  await connectDevice(page);
  const q = await openPage(browser, backend.url + '/', { viewport: { width: 390, height: 844 }, touch: true });
  const phone = q.page;
  const cdp = await phone.context().newCDPSession(phone);
  const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y]) => ({ x, y })) });
  const start = (await backend.state()).snapshot.inputs[0].gain;
  await phone.waitForFunction(([s, w]) => document.querySelector(`${s} .readout-val`).textContent.trim() === `${w} dB`, [gainSel, start]);
  await phone.locator(gainSel).scrollIntoViewIfNeeded();
  const track = await phone.$eval(`${gainSel} .slider-track`, (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; });
  const y = track.y + track.height / 2;

  // A tap far from the thumb: nothing sent, the device keeps its value.
  let n = q.posts('/api/set').length;
  await touch('touchStart', [[track.x + track.width * 0.9, y]]);
  await touch('touchEnd', []);
  // Six steps up, ridden from the far end of the track, whatever the start.
  const want = Math.min(66, start + 18);
  const from = track.x + track.width * 0.95;
  const to = from + track.width * ((want - start) / 66);
  await touch('touchStart', [[from, y]]);
  for (let i = 1; i <= 10; i++) await touch('touchMove', [[from + ((to - from) * i) / 10, y]]);
  await touch('touchEnd', []);
  const sent = (await waitForPosts(q, '/api/set', n)).map((b) => b.value);
  assert.ok(sent.every((v) => v > start && v <= want), `only the ride was sent, no jump to the tap: ${sent}`);
  await phone.waitForFunction(([s, w]) => document.querySelector(`${s} .readout-val`).textContent.trim() === `${w} dB`, [gainSel, want], { timeout: 15000 });
  await phone.waitForSelector(`${gainSel} .slider-ctl:not(.is-pending)`, { timeout: 15000 });
  assert.equal(await sim.command('get 04 1'), `ok ${want / 3}`, 'the device holds the value ridden to');
  assert.deepEqual(q.statuses('/api/set').filter((s) => s !== 200), [], 'no change was refused');

  // The big meters show the device's levels: the same figures as the page's own meters at rest.
  await page.click('#big-meters-open');
  await page.waitForSelector('#big-meters[open]');
  await page.waitForFunction(() => document.querySelector('#meter-status').textContent === 'live', null, { timeout: 10000 });
  await page.waitForFunction(() => {
    const bars = [...document.querySelectorAll('.meter-bar')].map((b) => Number(b.dataset.level));
    const figures = [...document.querySelectorAll('#bigm-list .bigm-level-val')].map((e) => Number(e.textContent.replace('\u2212', '-')));
    return bars.every((v, i) => v > -90 && Math.abs(v - figures[i]) < 0.05);
  }, null, { timeout: 10000 });
  await screenshot(page, 'device-big-meters');
  await q.close();
}));
