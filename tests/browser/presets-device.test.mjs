// A recall against the device simulator, inside the private test network of
// scripts/with-test-network: every control changes, each set is confirmed by the simulated
// device, a fault injected into it stops a second recall partway, and a value changed on the
// device while a recall runs is named. The backend runs the recall (POST /api/recall); the
// page shows its dry run and its report.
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

// A set of the recall's report as the set request that makes it.
function setOf({ control, to }) {
  const [group, a, field] = control.split('.');
  return a === 'link' ? { group, field: 'link', value: to } : { group, field, channel: Number(a), value: to };
}
const isDryRun = (r) => JSON.parse(r.request().postData()).dry_run === true;
// Clicks Apply on the open preview; resolves with the recall's body, status and answer once the page shows its report.
// A recall that switches 48V on asks first: `phantom` names the inputs, and the question is agreed to.
async function applyRecall(page, resultSelector = '#recall-result:not([hidden])', phantom = '') {
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/recall') && !isDryRun(r), { timeout: 30000 });
  await page.click('#recall-apply');
  if (phantom) {
    await page.waitForSelector('#confirm[open]');
    assert.equal((await page.textContent('#confirm-body p:first-child')).trim(), `${phantom} will get 48 V phantom power.`);
    await page.click('#confirm-ok');
  }
  const res = await answered;
  await page.waitForSelector(resultSelector, { timeout: 30000 });
  return { body: JSON.parse(res.request().postData()), status: res.status(), answer: await res.json() };
}
// Opens the preview of the preset at `index` (1-based) and checks that it shows the backend's dry run.
async function openPreview(backend, page, index) {
  const asked = page.waitForResponse((r) => r.url().endsWith('/api/recall') && isDryRun(r));
  await page.click(`#preset-list li:nth-child(${index}) .preset-recall`);
  const dryBody = JSON.parse((await asked).request().postData());
  await page.waitForSelector('#recall-dialog[open][data-plan="ready"]');
  const dry = await backend.post('recall', dryBody);
  assert.equal(dry.status, 200);
  const shown = await page.$$eval('#recall-rows li', (els) => els.map((e) => e.dataset.key));
  // Those that change the device first; a row that follows its linked partner and ends where it is, not at all.
  const differing = dry.body.rows.filter((r) => r.status !== 'same' && r.status !== 'follows the link');
  const changes = (r) => r.status === 'changes' || r.status === 'copied by the link';
  const want = [...differing.filter(changes), ...differing.filter((r) => !changes(r))];
  assert.deepEqual(shown, want.map((r) => r.control), 'the preview is the dry run');
  assert.equal((await page.textContent('#recall-apply')).trim(), `Apply ${dry.body.plan.length} changes`);
  return dry.body;
}

test('device mode: a full recall confirmed set by set, and a recall stopped by a device fault', { skip, timeout: 90000 }, () => withDevice(async ({ sim, backend, p, page }) => {
  const text = (sel) => page.textContent(sel).then((v) => v.trim());
  await connectDevice(page);
  await page.setInputFiles('#preset-file', [presetFile([['Full', FULL], ['Quiet', QUIET]])]);
  await page.waitForFunction(() => document.querySelector('#preset-msg').textContent === 'Imported 2 presets from 1 file.');

  const dry = await openPreview(backend, page, 1);
  assert.equal(await page.$$eval('#recall-rows li', (els) => els.length), 16, 'every control differs');
  assert.equal(await text('#recall-phantom'), '48V phantom power switches on for Input 1 and Input 2. Switch it on only for microphones or DI boxes that need it.');
  const full = await applyRecall(page, undefined, 'Input 1 and Input 2');
  assert.deepEqual(full.body, { values: FULL, phantom_agreed: true });
  assert.equal(full.status, 200);
  assert.deepEqual(full.answer.applied, dry.plan, 'the recall sent what the preview showed');
  assert.equal(await text('#recall-result .result-head'), 'Recall of “Full”: all 13 changes confirmed by the device.');
  assert.deepEqual(full.answer.applied.map(setOf), [
    { group: 'output', field: 'mute', channel: 1, value: true },
    { group: 'output', field: 'mute', channel: 2, value: true },
    { group: 'output', field: 'level', channel: 1, value: 200 },
    { group: 'output', field: 'level', channel: 2, value: 200 },
    { group: 'input', field: 'mode', channel: 1, value: 1 },
    { group: 'input', field: 'mode', channel: 2, value: 1 },
    { group: 'input', field: 'hpf', channel: 1, value: true },
    { group: 'input', field: 'pad', channel: 1, value: true },
    { group: 'input', field: 'pad', channel: 2, value: true },
    { group: 'input', field: 'phantom', channel: 1, value: true },
    { group: 'input', field: 'gain', channel: 1, value: 30 },
    { group: 'input', field: 'link', value: true },
    { group: 'output', field: 'link', value: true },
  ]);
  const want = {};
  for (const c of [1, 2]) Object.assign(want, { [`01 ${c}`]: 1, [`02 ${c}`]: 1, [`03 ${c}`]: 1, [`04 ${c}`]: 10, [`05 ${c}`]: 1, [`07 ${c}`]: 200, [`08 ${c}`]: 1, [`09 ${c}`]: 1 });
  assert.deepEqual(await deviceValues(sim), want);
  await page.waitForFunction(() => document.querySelectorAll('#log-list .ev-success').length >= 14);
  const log = await page.$$eval('#log-list .ev', (els) => els.map((e) => `${e.querySelector('.ev-text').textContent} | ${e.querySelector('.ev-change')?.textContent}`));
  assert.equal(log[0], 'Output link → On · confirmed | Off → On');
  assert.equal(log[2], 'Input 1 · gain → 30 dB · confirmed | 0 dB → 30 dB');
  assert.equal(log[8], 'Input 1 · mode → Line · confirmed | Mic → Line');

  // The simulated device reads input 2's phantom power back as on, whatever was written.
  assert.match(await sim.command('fault readback 03 2 1'), /^ok/);
  await openPreview(backend, page, 2);
  const quiet = await applyRecall(page, '#recall-result.is-failed');
  assert.equal(quiet.status, 409);
  assert.deepEqual(quiet.answer.failed, { control: 'input.2.phantom', from: true, to: false, message: 'DPRO readback mismatch: requested 0, received 1', device_holds: true });
  assert.equal(await text('#recall-result .result-holds'), 'The device holds On for Input 2 · 48V.');
  assert.equal(await text('#recall-result .result-failed'), 'Failed: Input 2 · 48V On → Off — DPRO readback mismatch: requested 0, received 1');
  const applied = await page.$$eval('#recall-result .result-applied li', (els) => els.map((e) => e.textContent));
  assert.equal(applied.length, quiet.answer.applied.length);
  assert.deepEqual(applied, ['Input link On → Off', 'Output link On → Off', 'Input 1 · gain 30 → 0 dB', 'Input 2 · gain 30 → 0 dB', 'Input 1 · 48V On → Off']);
  const notApplied = await page.$$eval('#recall-result .result-not-applied li', (els) => els.map((e) => e.textContent));
  assert.equal(notApplied[0], 'Input 2 · 48V On → Off');
  assert.equal(notApplied.length, 1 + quiet.answer.not_applied.length);
  assert.match(await text('#recall-result .result-head'), new RegExp(`^Recall of “Quiet” stopped: ${applied.length} of ${applied.length + notApplied.length} changes applied\\. The device keeps the values it confirmed\\.$`));
  await screenshot(page, 'presets-device-recall-stopped');
  await assertNoMorePosts(p, '/api/set', 0, 'the page sends no set of its own');
  assert.equal(p.posts('/api/recall').filter((r) => !JSON.parse(r.body).dry_run).length, 2, 'and no second recall');
  const values = await deviceValues(sim);
  assert.equal(values['09 1'], 0, 'what was confirmed stays on the device');
  assert.equal(values['04 1'], 0);
  assert.equal(values['03 2'], 0, 'written, though read back as on');
  assert.equal(values['07 1'], 200, 'nothing after the failed set was sent');
  // The report on a phone: nothing wider than the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.$eval('#presets', (e) => e.scrollIntoView());
  await screenshot(page, 'presets-recall-stopped-phone');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page wider than the phone by ${overflow}`);
  assert.match(await sim.command('fault clear'), /^ok/);
}));

test('device mode: a recall that ends with a value changed meanwhile on the device says which', { skip, timeout: 90000 }, () => withDevice(async ({ sim, backend, page }) => {
  await connectDevice(page);
  const out = { ...QUIET, outputs: both({ level: 200, mute: true }) };
  await page.setInputFiles('#preset-file', [presetFile([['Out', out]])]);
  await page.waitForFunction(() => document.querySelector('#preset-msg').textContent === 'Imported 1 preset from 1 file.');
  const dry = await openPreview(backend, page, 1);
  assert.deepEqual(dry.plan.map((s) => s.control), ['output.1.mute', 'output.2.mute', 'output.1.level', 'output.2.level']);
  // Output 2's level answers late, so the recall is still on its last set when input 2's filter
  // is switched on at the device itself.
  assert.match(await sim.command('fault delay 07 2 1500'), /^ok/);
  const done = applyRecall(page);
  await page.waitForFunction(() => /^Recall of “Out”: 3 of 4 applied/.test(document.querySelector('#recall-progress').textContent), null, { timeout: 20000 });
  assert.match(await sim.command('set 01 2 1'), /^ok/);
  const { status, answer } = await done;
  assert.equal(status, 200);
  assert.deepEqual(answer.changed_meanwhile, [{ control: 'input.2.hpf', expected: false, found: true }]);
  assert.equal((await page.textContent('#recall-result .result-head')).trim(), 'Recall of “Out”: all 4 changes confirmed by the device.');
  assert.equal((await page.textContent('#recall-result .result-failed')).trim(), 'Changed meanwhile, not by this recall: Input 2 · HPF.');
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
