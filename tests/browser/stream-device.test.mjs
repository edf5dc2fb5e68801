// The pushed meters against the device simulator, inside the private test network of
// scripts/with-test-network: short clips are caught, and a device gone silent turns the meters
// stale with nothing polled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { browserTests, deviceSkip, withDevice, connectDevice, report, IN_TEST_NETWORK, statePolls } from './harness.mjs';

const skip = deviceSkip();
browserTests({ needed: IN_TEST_NETWORK });

// One control connection to the simulator, kept open so two commands can follow each other closely.
async function controlLine(port) {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  let buffer = '';
  const waiting = [];
  sock.on('data', (d) => {
    buffer += d;
    for (let i; (i = buffer.indexOf('\n')) >= 0;) {
      const line = buffer.slice(0, i);
      buffer = buffer.slice(i + 1);
      waiting.shift()?.(line);
    }
  });
  return {
    send(line) { return new Promise((resolve) => { waiting.push(resolve); sock.write(line + '\n'); }); },
    close() { sock.destroy(); },
  };
}

const clipped = (page) => page.$eval('[data-channel="input.1"] .clip', (e) => e.classList.contains('is-clipped'));

test('device mode: a 25 ms clip from the device is caught every time', { skip, timeout: 120000 }, () => withDevice(async ({ sim, p, page }) => {
  await connectDevice(page);
  const control = await controlLine(sim.port);
  try {
    assert.equal(await control.send('meters on 50 60 80 100 120'), 'ok');
    await page.waitForFunction(() => document.querySelector('#meter-status').textContent === 'live');
    let caught = 0;
    for (let i = 0; i < 10; i++) {
      assert.equal(await clipped(page), false, `trial ${i}: no clip before`);
      const sent = Number((await sim.command('meters')).split(' ')[1]);
      // Full scale on input 1 for 25 ms: one or two frames of the device's 50 a second.
      const start = performance.now();
      await control.send('meters on 50 0 80 100 120');
      await sleep(Math.max(0, 25 - (performance.now() - start)));
      await control.send('meters on 50 60 80 100 120');
      // The clip has reached the page once the frames after it have.
      await page.waitForFunction((n) => window.__pushed.meters >= n, await page.evaluate(() => window.__pushed.meters) + 3);
      assert.ok(Number((await sim.command('meters')).split(' ')[1]) > sent, 'the device sent frames meanwhile');
      if (await clipped(page)) caught += 1;
      await page.click('#clear-clips');
      await page.waitForFunction(() => !document.querySelector('[data-channel="input.1"] .clip').classList.contains('is-clipped'));
    }
    report(`25 ms clips caught: ${caught} in 10`);
    assert.equal(caught, 10, `${caught} of 10 clips caught`);
    assert.equal(p.rec.requests.filter((r) => r.path === '/api/meters').length, 0, 'the meters were never polled');
  } finally {
    control.close();
  }
}));

test('device mode: a device gone silent turns the pushed meters stale, and live again when it speaks', { skip, timeout: 90000 }, () => withDevice(async ({ sim, p, page }) => {
  await connectDevice(page);
  const status = (want) => page.waitForFunction((w) => document.querySelector('#meter-status').textContent === w, want, { timeout: 8000 });
  await status('live');
  assert.equal(await sim.command('meters off'), 'ok');
  await status('stale');
  // No bar is left standing.
  await page.waitForFunction(() => [...document.querySelectorAll('.meter-bar')].every((e) => Number(e.dataset.level) <= -90), null, { timeout: 8000 });
  assert.equal(await sim.command('meters on 20 60 80 100 120'), 'ok');
  await status('live');
  assert.equal(statePolls(p).length, 0, 'nothing polled');
  assert.equal(p.rec.requests.filter((r) => r.path === '/api/events').length, 1, 'one stream all along');
}));
