// A recall against the device simulator, inside the private test network of
// scripts/with-test-network: every control changes, each set is confirmed by the simulated
// device, and a fault injected into it stops a second recall partway.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browser, browserTests, deviceSkip, withDevice, screenshot, connectDevice, assertNoMorePosts, openPage, startBackend, waitFor, DEVICE_IP, HOST_IP } from './harness.mjs';

const skip = deviceSkip();
browserTests({ needed: !skip });

const both = (rec) => [{ channel: 1, ...rec }, { channel: 2, ...rec }];
// From the simulator's start (everything 0, levels 255) this changes every control.
const FULL = {
  inputs: both({ gain: 30, phantom: true, hpf: true, pad: true, mode: 1 }),
  outputs: both({ level: 200, mute: true }),
  input_link: true,
  output_link: true,
};
const QUIET = {
  inputs: both({ gain: 0, phantom: false, hpf: false, pad: false, mode: 0 }),
  outputs: both({ level: 255, mute: false }),
  input_link: false,
  output_link: false,
};
const presetFile = (presets) => ({
  name: 'presets.json', mimeType: 'application/json',
  buffer: Buffer.from(JSON.stringify({ format: 'lumivane-presets', version: 1, presets: presets.map(([name, values]) => ({ name, saved_at: '2026-01-31T18:30:00Z', device: DEVICE_IP, values })) })),
});

// The simulator's stored values as "P C" -> value.
async function deviceValues(sim) {
  const lines = (await sim.command('values')).split('\n');
  return Object.fromEntries(lines.slice(1).map((l) => { const [pp, c, v] = l.trim().split(/\s+/); return [`${pp.replace(/^0x/, '').padStart(2, '0')} ${c}`, Number(v)]; }));
}

test('device mode: a full recall confirmed set by set, and a recall stopped by a device fault', { skip, timeout: 90000 }, () => withDevice(async ({ sim, backend, p, page }) => {
  const text = (sel) => page.textContent(sel).then((v) => v.trim());
  await connectDevice(page);
  await page.setInputFiles('#preset-file', [presetFile([['Full', FULL], ['Quiet', QUIET]])]);
  await page.waitForFunction(() => document.querySelector('#preset-msg').textContent === 'Imported 2 presets from 1 file.');

  await page.click('#preset-list li:first-child .preset-recall');
  await page.waitForSelector('#recall-dialog[open]');
  assert.equal(await page.$$eval('#recall-rows li', (els) => els.length), 16, 'every control differs');
  assert.equal(await text('#recall-phantom'), '48V phantom power switches on for Input 1 and Input 2. Switch it on only for microphones or DI boxes that need it.');
  let n = p.posts('/api/set').length;
  await page.click('#recall-apply');
  await page.waitForSelector('#recall-result:not([hidden])', { timeout: 30000 });
  assert.equal(await text('#recall-result .result-head'), 'Recall of “Full”: all 9 changes confirmed by the device.');
  assert.deepEqual(p.posts('/api/set').slice(n).map((r) => JSON.parse(r.body)), [
    { group: 'input', field: 'mode', channel: 1, value: 1 },
    { group: 'input', field: 'pad', channel: 1, value: true },
    { group: 'input', field: 'phantom', channel: 1, value: true },
    { group: 'input', field: 'hpf', channel: 1, value: true },
    { group: 'input', field: 'gain', channel: 1, value: 30 },
    { group: 'input', field: 'link', value: true },
    { group: 'output', field: 'mute', channel: 1, value: true },
    { group: 'output', field: 'level', channel: 1, value: 200 },
    { group: 'output', field: 'link', value: true },
  ]);
  const want = {};
  for (const c of [1, 2]) Object.assign(want, { [`01 ${c}`]: 1, [`02 ${c}`]: 1, [`03 ${c}`]: 1, [`04 ${c}`]: 10, [`05 ${c}`]: 1, [`07 ${c}`]: 200, [`08 ${c}`]: 1, [`09 ${c}`]: 1 });
  assert.deepEqual(await deviceValues(sim), want);
  await page.waitForFunction(() => document.querySelectorAll('#log-list .ev-success').length >= 10);
  const log = await page.$$eval('#log-list .ev', (els) => els.map((e) => `${e.querySelector('.ev-text').textContent} | ${e.querySelector('.ev-change')?.textContent}`));
  assert.equal(log[0], 'Output link → On · confirmed | Off → On');
  assert.equal(log[4], 'Input 1 · gain → 30 dB · confirmed | 0 dB → 30 dB');
  assert.equal(log[8], 'Input 1 · mode → Line · confirmed | Mic → Line');

  // The simulated device reads input 2's phantom power back as on, whatever was written.
  assert.match(await sim.command('fault readback 03 2 1'), /^ok/);
  await page.click('#preset-list li:nth-child(2) .preset-recall');
  await page.waitForSelector('#recall-dialog[open]');
  n = p.posts('/api/set').length;
  await page.click('#recall-apply');
  await page.waitForSelector('#recall-result.is-failed', { timeout: 30000 });
  const sent = p.posts('/api/set').slice(n).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent.at(-1), { group: 'input', field: 'phantom', channel: 2, value: false });
  assert.equal(await text('#recall-result .result-failed'), 'Failed: Input 2 · 48V On → Off — DPRO readback mismatch: requested 0, received 1');
  const applied = await page.$$eval('#recall-result .result-applied li', (els) => els.map((e) => e.textContent));
  assert.equal(applied.length, sent.length - 1);
  assert.deepEqual(applied.slice(0, 2), ['Input link On → Off', 'Output link On → Off']);
  const notApplied = await page.$$eval('#recall-result .result-not-applied li', (els) => els.map((e) => e.textContent));
  assert.equal(notApplied[0], 'Input 2 · 48V On → Off');
  assert.match(await text('#recall-result .result-head'), new RegExp(`^Recall of “Quiet” stopped: ${applied.length} of ${applied.length + notApplied.length} changes applied\\.`));
  await screenshot(page, 'presets-device-recall-stopped');
  await assertNoMorePosts(p, '/api/set', n + sent.length, 'nothing is sent after the failure');
  const values = await deviceValues(sim);
  assert.equal(values['09 1'], 0, 'what was confirmed stays on the device');
  assert.equal(values['04 1'], 0);
  assert.match(await sim.command('fault clear'), /^ok/);
}));

test('device mode: the interface and device address of the last connect come back after a restart on a new port', { skip, timeout: 60000 }, async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-store-'));
  let again;
  try {
    await withDevice(async ({ backend, page }) => {
      await connectDevice(page);
      await waitFor(async () => {
        const { settings } = await backend.get('/api/settings');
        return settings.interface === HOST_IP && settings.device === DEVICE_IP;
      }, { what: 'the addresses in the stored settings' });
    }, { dataDir: data });
    again = await startBackend({ demo: false, dataDir: data });
    const q = await openPage(browser, again.url + '/', { wait: false });
    await q.page.waitForFunction(([i, d]) => document.querySelector('#iface').value === i && document.querySelector('#device-ip').value === d, [HOST_IP, DEVICE_IP]);
    assert.equal(await q.page.evaluate(() => localStorage.length), 0);
    await q.close();
  } finally {
    await again?.stop();
    fs.rmSync(data, { recursive: true, force: true });
  }
});
