// Presets, recall with its preview and scope, and undo: the page against the real backend in demo
// mode, in headless Chromium. The demo device follows the device's rules (PAD only in Line mode,
// a link turned on copies channel 1 to channel 2, linked channels move together). The backend
// plans and runs every recall (POST /api/recall): the preview shows its dry run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { browser, backend, browserTests, openPage, screenshot, startBackend, waitFor, waitForPosts, assertNoMorePosts, holdNews, holdPosts, pushed, DEVICE_IP } from './harness.mjs';
import { DEMO } from './demo-values.mjs';

const T = { timeout: 40000 };
browserTests({ demo: true });
let p;

const clone = (v) => JSON.parse(JSON.stringify(v));
const preset = (name, values) => ({ name, saved_at: '2026-01-31T18:30:00Z', device: DEVICE_IP, values });
const doc = (presets) => ({ format: 'lumivane-presets', version: 1, presets });
const file = (name, content) => ({ name, mimeType: 'application/json', buffer: Buffer.from(typeof content === 'string' ? content : JSON.stringify(content)) });
const inputs = (a, b = a) => [{ channel: 1, ...a }, { channel: 2, ...b }];
const outputs = (a, b = a) => [{ channel: 1, ...a }, { channel: 2, ...b }];

// The values a snapshot holds, in the preset file's order, so the two compare whole.
function values(snapshot) {
  return {
    inputs: snapshot.inputs.map((r) => ({ channel: r.channel, gain: r.gain, phantom: r.phantom, hpf: r.hpf, pad: r.pad, mode: r.mode })),
    outputs: snapshot.outputs.map((r) => ({ channel: r.channel, level: r.level, mute: r.mute })),
    input_link: snapshot.input_link,
    output_link: snapshot.output_link,
  };
}

const text = (sel) => p.page.textContent(sel).then((t) => t.trim());
const attr = (sel, name) => p.page.getAttribute(sel, name);
const waitText = (sel, want) => p.page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.trim() === w, [sel, want]);
const waitAttr = (sel, name, want) => p.page.waitForFunction(([s, n, w]) => document.querySelector(s)?.getAttribute(n) === w, [sel, name, want]);
const presetNames = () => p.page.$$eval('#preset-list .preset-name', (els) => els.map((e) => e.textContent));
const presetRow = (name) => `#preset-list li:has(.preset-name:text-is("${name}"))`;
const rows = () => p.page.$$eval('#recall-rows li', (els) => els.map((e) => ({ key: e.dataset.key, text: e.querySelector('.rrow-text').textContent, status: e.className.match(/is-(\w+)/)[1], tag: e.querySelector('.rrow-tag').textContent, checked: e.querySelector('input').checked })));
const logEntries = () => p.page.$$eval('#log-list .ev', (els) => els.map((e) => [e.querySelector('.ev-text').textContent, e.querySelector('.ev-change')?.textContent ?? null]));
const recallBodies = (from = 0) => p.posts('/api/recall').slice(from).map((r) => JSON.parse(r.body));
// The recalls the page ran, leaving out the dry runs of its preview.
const realRecalls = () => recallBodies().filter((b) => !b.dry_run);
// A set of the recall's report as the set request that makes it.
function setOf({ control, to }) {
  const [group, a, field] = control.split('.');
  return a === 'link' ? { group, field: 'link', value: to } : { group, field, channel: Number(a), value: to };
}
// Every control, in the preview's order.
const ALL_CONTROLS = ['input.link', 'output.link', ...[1, 2].flatMap((c) => ['mode', 'pad', 'phantom', 'hpf', 'gain'].map((f) => `input.${c}.${f}`)),
  ...[1, 2].flatMap((c) => ['mute', 'level'].map((f) => `output.${c}.${f}`))];
const ROW_STATUS = { changes: 'apply', safe: 'safe', 'left out': 'left', 'follows the link': 'stays', 'copied by the link': 'copied' };

async function importPresets(...files) {
  await p.page.setInputFiles('#preset-file', files);
}
async function openRecall(name) {
  await p.page.click(`${presetRow(name)} .preset-recall`);
  await p.page.waitForSelector('#recall-dialog[open][data-plan="ready"]');
}
// Ticks or unticks a row of the open preview and waits for the dry run that follows.
async function tick(key, on) {
  const n = p.posts('/api/recall').length;
  await p.page.setChecked(`#recall-rows li[data-key="${key}"] input`, on);
  await waitForPosts(p, '/api/recall', n);
  await p.page.waitForSelector('#recall-dialog[data-plan="ready"]');
}
// The preview shows the backend's last dry run: the same rows and statuses, those that change the
// device first, each part in the plan's order, and a row that follows its linked partner and ends
// where it is left out; as many changes to apply as its plan holds. Returns the dry run's body.
async function assertPreviewIsDryRun() {
  const body = recallBodies().at(-1);
  assert.equal(body.dry_run, true, 'the preview asked for a dry run');
  const dry = await backend.post('recall', body);
  assert.equal(dry.status, 200);
  const differing = dry.body.rows.filter((r) => r.status !== 'same' && r.status !== 'follows the link');
  const changes = (r) => r.status === 'changes' || r.status === 'copied by the link';
  const want = [...differing.filter(changes), ...differing.filter((r) => !changes(r))];
  assert.deepEqual((await rows()).map((r) => [r.key, r.status]), want.map((r) => [r.control, ROW_STATUS[r.status]]));
  const n = dry.body.plan.length;
  assert.equal(await text('#recall-apply'), n ? `Apply ${n} ${n === 1 ? 'change' : 'changes'}` : 'Apply');
  return body;
}
// Applies the open preview, waits until the page reports the recall's end and returns the
// recall's body and the backend's answer to it.
// A recall that switches 48V on asks first with the question a 48V switch asks: `phantom` names
// the inputs it must name, and the question is agreed to.
async function applyRecall(phantom = '') {
  const answered = p.page.waitForResponse((r) => r.url().endsWith('/api/recall') && !JSON.parse(r.request().postData()).dry_run, { timeout: 15000 });
  await p.page.click('#recall-apply');
  if (phantom) await agreePhantom(phantom);
  const res = await answered;
  await p.page.waitForSelector('#recall-result:not([hidden])', { timeout: 15000 });
  return { body: JSON.parse(res.request().postData()), status: res.status(), answer: await res.json() };
}
async function askedPhantom(names) {
  await p.page.waitForSelector('#confirm[open]');
  assert.equal(await text('#confirm-title'), 'Switch on phantom power?');
  assert.equal(await text('#confirm-body p:first-child'), `${names} will get 48 V phantom power.`);
}
async function agreePhantom(names) {
  await askedPhantom(names);
  await p.page.click('#confirm-ok');
}
async function waitSnapshot(check, what) {
  const end = Date.now() + 8000;
  for (;;) {
    const s = (await backend.state()).snapshot;
    if (check(s)) return s;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
    await sleep(50);
  }
}

test('save, export and re-import a preset; rename, delete and undo the delete; presets are kept by the backend over a reload', T, async () => {
  p = await openPage(browser, backend.url + '/', { wait: true });
  const { page } = p;
  assert.equal(await page.isVisible('#preset-empty'), true);
  await page.fill('#preset-name', 'Band A');
  await page.click('#preset-save');
  await waitText('#preset-msg', 'Saved “Band A”.');
  assert.deepEqual(await presetNames(), ['Band A']);
  assert.match(await text(`${presetRow('Band A')} .preset-meta`), / · 169\.254\.217\.249$/);
  assert.equal(await page.inputValue('#preset-name'), '');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click(`${presetRow('Band A')} .preset-export`)]);
  assert.equal(download.suggestedFilename(), 'lumivane-preset-band-a.json');
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.deepEqual(Object.keys(exported), ['format', 'version', 'presets']);
  assert.equal(exported.format, 'lumivane-presets');
  assert.equal(exported.version, 1);
  assert.equal(exported.presets.length, 1);
  const saved = exported.presets[0];
  assert.deepEqual(Object.keys(saved), ['name', 'saved_at', 'device', 'values']);
  assert.equal(saved.name, 'Band A');
  assert.equal(saved.device, '169.254.217.249');
  assert.ok(Math.abs(Date.parse(saved.saved_at) - Date.now()) < 60000, saved.saved_at);
  assert.deepEqual(saved.values, DEMO);

  // A name in use asks before it replaces a preset; a cancel keeps it.
  await page.fill('#preset-name', 'Band A');
  await page.click('#preset-save');
  await page.waitForSelector('#confirm[open]');
  assert.equal(await text('#confirm-title'), 'Replace “Band A”?');
  await page.click('#confirm button[value="cancel"]');
  await waitText('#preset-msg', '“Band A” was kept as it was.');
  assert.deepEqual(await presetNames(), ['Band A']);
  assert.equal(p.posts('/api/presets/save').length, 1, 'the cancelled replace was never sent');

  await page.click(`${presetRow('Band A')} .preset-rename`);
  await page.fill('#preset-list .rename-input', 'Band B');
  await page.keyboard.press('Enter');
  await waitText('#preset-msg', 'Renamed to “Band B”.');
  assert.deepEqual(await presetNames(), ['Band B']);

  await page.click(`${presetRow('Band B')} .preset-delete`);
  await page.waitForSelector('#preset-deleted:not([hidden])');
  assert.equal(await text('#preset-deleted-text'), 'Deleted “Band B”.');
  assert.deepEqual(await presetNames(), []);
  await page.click('#preset-undelete');
  await waitText('#preset-msg', 'Restored “Band B”.');
  assert.deepEqual(await presetNames(), ['Band B']);
  assert.equal(await page.isVisible('#preset-deleted'), false);

  // Re-import: the file's name comes back beside the renamed one; a second import keeps both.
  await importPresets(file('band-a.json', exported));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await importPresets(file('band-a.json', exported));
  await page.waitForFunction(() => document.querySelectorAll('#preset-list .preset').length === 3);
  assert.deepEqual(await presetNames(), ['Band B', 'Band A', 'Band A (2)']);

  await page.reload();
  await page.waitForSelector('body[data-conn="connected"]');
  await page.waitForFunction(() => document.querySelectorAll('#preset-list .preset').length === 3);
  assert.deepEqual(await presetNames(), ['Band B', 'Band A', 'Band A (2)']);
  const stored = await backend.get('/api/presets');
  assert.deepEqual(stored.presets.map((x) => [x.name, x.values]), [['Band B', DEMO], ['Band A', DEMO], ['Band A (2)', DEMO]]);
  assert.equal(await page.evaluate(() => localStorage.length), 0, 'the browser keeps none of them');
  const onDisk = JSON.parse(fs.readFileSync(`${backend.dataDir}/presets.json`, 'utf8'));
  assert.deepEqual(onDisk.presets.map((x) => x.name), ['Band B', 'Band A', 'Band A (2)']);
  assert.equal(p.posts('/api/set').length, 0, 'saving and importing send nothing to the device');
});

test('a strict import refuses a bad file whole, names what is wrong, and keeps every preset', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const good = doc([preset('Good', DEMO)]);
  await importPresets(file('first.json', doc([preset('Kept', DEMO)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  const withValues = (edit) => { const v = clone(DEMO); edit(v); return doc([preset('Bad', v)]); };
  const withPreset = (edit) => { const x = preset('Bad', clone(DEMO)); edit(x); return doc([x]); };
  const cases = [
    { name: 'not JSON', content: '{"format": "lumivane-presets", ', want: /^ is not JSON \(/ },
    { name: 'another kind of JSON', content: { hello: 1 }, want: /^ is not a Lumivane preset file\.$/ },
    { name: 'a JSON array', content: [good], want: /^ is not a Lumivane preset file\.$/ },
    { name: 'a newer format version', content: { ...good, version: 2 }, want: /^ has format version 2; this page reads version 1\.$/ },
    { name: 'no version', content: { format: 'lumivane-presets', presets: good.presets }, want: /^ has no format version; this page reads version 1\.$/ },
    { name: 'an unknown field at the top', content: { ...good, comment: 'x' }, want: /^: the file has an unknown field "comment"\.$/ },
    { name: 'an unknown field in a preset', content: withPreset((x) => { x.colour = 'red'; }), want: /^: preset 1 has an unknown field "colour"\.$/ },
    { name: 'an unknown field in an input', content: withValues((v) => { v.inputs[0].trim = 2; }), want: /preset 1 “Bad”, input 1 has an unknown field "trim"/ },
    { name: 'a missing group', content: withValues((v) => { delete v.outputs; }), want: /preset 1 “Bad”, values lacks the field "outputs"/ },
    { name: 'a gain off the 3 dB steps', content: withValues((v) => { v.inputs[0].gain = 25; }), want: /input 1: gain must be 0–66 dB in 3 dB steps \(found 25\)/ },
    { name: 'a gain above 66 dB', content: withValues((v) => { v.inputs[1].gain = 69; }), want: /input 2: gain must be 0–66 dB in 3 dB steps \(found 69\)/ },
    { name: 'a gain as text', content: withValues((v) => { v.inputs[1].gain = '24'; }), want: /input 2: gain must be 0–66 dB in 3 dB steps \(found "24"\)/ },
    { name: 'a level above 255', content: withValues((v) => { v.outputs[1].level = 256; }), want: /output 2: level must be a raw level 0–255 \(found 256\)/ },
    { name: 'a negative level', content: withValues((v) => { v.outputs[0].level = -1; }), want: /output 1: level must be a raw level 0–255 \(found -1\)/ },
    { name: 'phantom power as a number', content: withValues((v) => { v.inputs[0].phantom = 1; }), want: /input 1: phantom must be true or false \(found 1\)/ },
    { name: 'a mode other than Mic or Line', content: withValues((v) => { v.inputs[0].mode = 2; }), want: /input 1: mode must be 0 \(Mic\) or 1 \(Line\) \(found 2\)/ },
    { name: 'a link as text', content: withValues((v) => { v.output_link = 'on'; }), want: /output_link must be true or false/ },
    { name: 'three inputs', content: withValues((v) => { v.inputs.push({ ...v.inputs[1], channel: 3 }); }), want: /inputs must list exactly two channels/ },
    { name: 'channels out of order', content: withValues((v) => { v.outputs.reverse(); }), want: /output 1: channel must be 1 \(found 2\)/ },
    { name: 'linked inputs that differ', content: withValues((v) => { v.input_link = true; }), want: /the input link is on, but input 1 and input 2 differ/ },
    { name: 'no presets', content: doc([]), want: /^ holds no presets\.$/ },
    { name: 'an empty name', content: withPreset((x) => { x.name = '  '; }), want: /preset 1: the name must be text of 1–60 characters/ },
    { name: 'a time that is not UTC', content: withPreset((x) => { x.saved_at = 'yesterday'; }), want: /saved_at must be a UTC time/ },
    { name: 'a device that is not an address', content: withPreset((x) => { x.device = '300.1.2.3'; }), want: /device must be an IPv4 address or null/ },
  ];
  for (const [i, c] of cases.entries()) {
    // A good file beside the bad one: nothing of either is imported. Each bad file has a name of
    // its own, so the message that answers it is told apart from the one before.
    const prefix = `Nothing was imported. bad${i}.json`;
    await importPresets(file('good.json', good), file(`bad${i}.json`, c.content));
    await p.page.waitForFunction((want) => document.querySelector('#preset-msg').textContent.startsWith(want), prefix);
    const msg = await text('#preset-msg');
    assert.match(msg.slice(prefix.length), c.want, c.name);
    assert.deepEqual(await presetNames(), ['Kept'], c.name);
  }
  const stored = await backend.get('/api/presets');
  assert.deepEqual(stored.presets.map((x) => x.name), ['Kept']);
  // A preset in Mic mode with PAD on is a state the device can be in, so it is accepted.
  await importPresets(file('ok.json', withValues((v) => { v.inputs[0].pad = true; })));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  assert.deepEqual(await presetNames(), ['Kept', 'Bad']);
});

test('the recall preview is the backend\'s dry run: exactly the differing rows, asked again when the device moves on, nothing sent; a matching device is told so', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await importPresets(file('start.json', doc([preset('Start', DEMO)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await page.click(`${presetRow('Start')} .preset-recall`);
  await waitText('#preset-msg', 'The device already matches “Start”: nothing to recall.');
  assert.equal(await page.isVisible('#recall-dialog'), false);

  // Another client changes three values; the page learns of them from its stream.
  for (const body of [
    { group: 'input', field: 'gain', channel: 1, value: 30 },
    { group: 'input', field: 'hpf', channel: 2, value: false },
    { group: 'output', field: 'link', value: false },
  ]) assert.equal((await backend.post('set', body)).status, 200);
  await page.waitForFunction(() => document.querySelector('#output-link').getAttribute('aria-checked') === 'false');
  await waitText(`[data-channel="input.1"] .slot-gain .readout-val`, '30 dB');
  await openRecall('Start');
  assert.equal(await text('#recall-title'), 'Recall “Start”');
  assert.match(await text('#recall-meta'), /^Saved .+ from 169\.254\.217\.249$/);
  assert.deepEqual(await rows(), [
    { key: 'output.link', text: 'Output link Off → On', status: 'apply', tag: 'will be set', checked: true },
    { key: 'input.1.gain', text: 'Input 1 · gain 30 → 24 dB', status: 'apply', tag: 'will be set', checked: true },
    { key: 'input.2.hpf', text: 'Input 2 · HPF Off → On', status: 'apply', tag: 'will be set', checked: true },
  ]);
  assert.equal(await text('#recall-apply'), 'Apply 3 changes');
  assert.equal(await page.isVisible('#recall-phantom'), false);
  assert.match(await text('#recall-summary'), /^3 values differ from the device's confirmed values\. 3 will be set; nothing is sent until you apply\.$/);
  assert.deepEqual(await assertPreviewIsDryRun(), { values: DEMO, dry_run: true });
  // Leaving a row out keeps it visible, crossed out, after the rows that apply.
  await tick('input.1.gain', false);
  assert.deepEqual((await rows()).map((r) => [r.key, r.status, r.checked]), [['output.link', 'apply', true], ['input.2.hpf', 'apply', true], ['input.1.gain', 'left', false]]);
  assert.equal(await text('#recall-apply'), 'Apply 2 changes');
  assert.deepEqual(await assertPreviewIsDryRun(), { values: DEMO, leave_out: ['input.1.gain'], dry_run: true });
  // The preview asks again only when the device's values move on, keeping the ticks.
  const asked = p.posts('/api/recall').length;
  // The same record again, as a reopened stream brings it first.
  const seen = await pushed(page, 'state');
  await page.evaluate(() => openStream());
  await page.waitForFunction((n) => window.__pushed.state > n, seen);
  assert.equal(p.posts('/api/recall').length, asked, 'no new dry run while nothing changed');
  assert.equal((await backend.post('set', { group: 'output', field: 'mute', channel: 1, value: true })).status, 200);
  await waitForPosts(p, '/api/recall', asked);
  await page.waitForSelector('#recall-dialog[data-plan="ready"]');
  assert.deepEqual(await assertPreviewIsDryRun(), { values: DEMO, leave_out: ['input.1.gain'], dry_run: true });
  assert.deepEqual((await rows()).map((r) => [r.key, r.status]), [['output.link', 'apply'], ['input.2.hpf', 'apply'], ['output.1.mute', 'apply'], ['input.1.gain', 'left']]);
  await page.click('#recall-cancel');
  await page.waitForSelector('#recall-dialog', { state: 'hidden' });
  await assertNoMorePosts(p, '/api/set', 0, 'the preview and a cancel send nothing');
  assert.deepEqual(realRecalls(), [], 'only dry runs were asked for');
  assert.equal((await backend.state()).snapshot.inputs[0].gain, 30);
});

test('a recall switches links, mode, PAD and 48V in a valid order and ends equal to the preset', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const target = {
    inputs: inputs({ gain: 30, phantom: true, hpf: false, pad: true, mode: 1 }),
    outputs: outputs({ level: 200, mute: true }, { level: 100, mute: false }),
    input_link: true,
    output_link: false,
  };
  await importPresets(file('full.json', doc([preset('Full', target)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await openRecall('Full');
  assert.deepEqual((await rows()).map((r) => [r.text, r.status]), [
    ['Input link Off → On', 'apply'],
    ['Output link On → Off', 'apply'],
    ['Input 1 · mode Mic → Line', 'apply'],
    ['Input 1 · PAD Off → On', 'apply'],
    ['Input 1 · HPF On → Off', 'apply'],
    ['Input 1 · gain 24 → 30 dB', 'apply'],
    ['Input 2 · mode Mic → Line', 'copied'],
    ['Input 2 · PAD Off → On', 'copied'],
    ['Input 2 · 48V Off → On', 'copied'],
    ['Input 2 · HPF On → Off', 'copied'],
    ['Input 2 · gain 18 → 30 dB', 'copied'],
    ['Output 1 · mute Off → On', 'apply'],
    ['Output 1 · level −1.5 → −27.5 dB', 'apply'],
    ['Output 2 · level −1.5 → −77.5 dB', 'apply'],
  ]);
  assert.equal(await text('#recall-phantom'), '48V phantom power switches on for Input 2. Switch it on only for microphones or DI boxes that need it.');
  assert.equal(await attr('#recall-rows li[data-key="input.2.phantom"]', 'class'), 'rrow is-copied is-phantom');
  assert.equal(await text('#recall-apply'), 'Apply 11 changes');
  assert.deepEqual(await assertPreviewIsDryRun(), { values: target, dry_run: true });
  await screenshot(page, 'presets-recall-preview-desktop');
  const { body, status, answer } = await applyRecall('Input 2');
  assert.deepEqual(body, { values: target, phantom_agreed: true }, 'one recall of the preset\'s values');
  assert.equal(status, 200);
  assert.equal(answer.failed, null);
  // Output link off first, so nothing later is mirrored; the mute on and the levels down
  // before anything rises; mode before PAD, input 2's PAD by its own set; the gain raised last;
  // the input link then copies input 1's 48V and gain onto input 2, raising it in one step.
  assert.deepEqual(answer.applied.map(setOf), [
    { group: 'output', field: 'link', value: false },
    { group: 'output', field: 'mute', channel: 1, value: true },
    { group: 'output', field: 'level', channel: 1, value: 200 },
    { group: 'output', field: 'level', channel: 2, value: 100 },
    { group: 'input', field: 'mode', channel: 1, value: 1 },
    { group: 'input', field: 'mode', channel: 2, value: 1 },
    { group: 'input', field: 'hpf', channel: 1, value: false },
    { group: 'input', field: 'pad', channel: 1, value: true },
    { group: 'input', field: 'pad', channel: 2, value: true },
    { group: 'input', field: 'gain', channel: 1, value: 30 },
    { group: 'input', field: 'link', value: true },
  ]);
  assert.deepEqual(p.posts('/api/set'), [], 'the backend sent the sets, not the page');
  assert.deepEqual(values((await backend.state()).snapshot), target);
  assert.equal(await text('#recall-result .result-head'), 'Recall of “Full”: all 11 changes confirmed by the device.');
  assert.equal(await page.$$eval('#recall-result .result-applied li', (els) => els.length), 11);
  // The log puts the old value beside the new one for every change.
  await page.waitForFunction(() => document.querySelectorAll('#log-list .ev-success').length >= 11);
  assert.deepEqual((await logEntries()).slice(0, 11).reverse(), [
    ['Output link → Off · demo', 'On → Off'],
    ['Output 1 · mute → On · demo', 'Off → On'],
    ['Output 1 · level → −27.5 dB · demo', '−1.5 dB → −27.5 dB'],
    ['Output 2 · level → −77.5 dB · demo', '−1.5 dB → −77.5 dB'],
    ['Input 1 · mode → Line · demo', 'Mic → Line'],
    ['Input 2 · mode → Line · demo', 'Mic → Line'],
    ['Input 1 · HPF → Off · demo', 'On → Off'],
    ['Input 1 · PAD → On · demo', 'Off → On'],
    ['Input 2 · PAD → On · demo', 'Off → On'],
    ['Input 1 · gain → 30 dB · demo', '24 dB → 30 dB'],
    ['Input link → On · demo', 'Off → On'],
  ]);
  await screenshot(page, 'presets-panel-after-recall-desktop');
  // A second recall finds nothing to do.
  await page.click(`${presetRow('Full')} .preset-recall`);
  await waitText('#preset-msg', 'The device already matches “Full”: nothing to recall.');
});

test('a recall with the preamps safe leaves gain, PAD and 48V as they were; a link over a safe waits for a tick', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await page.check('#safes-list input[value="preamps"]');
  await waitFor(async () => (await backend.get('/api/settings')).settings.safes.join() === 'preamps', { what: 'the safe in the stored settings' });
  const other = {
    inputs: inputs({ gain: 60, phantom: false, hpf: false, pad: false, mode: 1 }, { gain: 3, phantom: true, hpf: false, pad: false, mode: 1 }),
    outputs: outputs({ level: 240, mute: false }),
    input_link: false,
    output_link: true,
  };
  const linked = { ...clone(DEMO), inputs: inputs({ gain: 36, phantom: false, hpf: true, pad: false, mode: 0 }), input_link: true };
  await importPresets(file('two.json', doc([preset('Other', other), preset('Linked', linked)])));
  await waitText('#preset-msg', 'Imported 2 presets from 1 file.');

  await openRecall('Other');
  // What will change first; what the safe keeps after it.
  assert.deepEqual((await rows()).map((r) => [r.text, r.status, r.tag, r.checked]), [
    ['Input 1 · mode Mic → Line', 'apply', 'will be set', true],
    ['Input 1 · HPF On → Off', 'apply', 'will be set', true],
    ['Input 2 · mode Mic → Line', 'apply', 'will be set', true],
    ['Input 2 · HPF On → Off', 'apply', 'will be set', true],
    ['Output 1 · level −1.5 → −7.5 dB', 'apply', 'will be set', true],
    ['Output 2 · level −1.5 → −7.5 dB', 'copied', 'copied by the link', true],
    ['Input 1 · 48V On → Off', 'safe', 'safe · Preamps', false],
    ['Input 1 · gain 24 → 60 dB', 'safe', 'safe · Preamps', false],
    ['Input 2 · 48V Off → On', 'safe', 'safe · Preamps', false],
    ['Input 2 · gain 18 → 3 dB', 'safe', 'safe · Preamps', false],
  ]);
  assert.equal(await page.isVisible('#recall-phantom'), false, 'a safe 48V row carries no warning');
  await assertPreviewIsDryRun();
  const { body, answer } = await applyRecall();
  assert.deepEqual(body, { values: other }, 'the standing safe is the backend\'s own: the page sends no ticks');
  assert.deepEqual(answer.applied.map(setOf), [
    { group: 'output', field: 'level', channel: 1, value: 240 },
    { group: 'input', field: 'mode', channel: 1, value: 1 },
    { group: 'input', field: 'mode', channel: 2, value: 1 },
    { group: 'input', field: 'hpf', channel: 1, value: false },
    { group: 'input', field: 'hpf', channel: 2, value: false },
  ]);
  const after = values((await backend.state()).snapshot);
  assert.deepEqual(after.inputs, inputs({ gain: 24, phantom: true, hpf: false, pad: false, mode: 1 }, { gain: 18, phantom: false, hpf: false, pad: false, mode: 1 }));
  assert.deepEqual(after.outputs, outputs({ level: 240, mute: false }));

  // Linking copies input 1 onto input 2, whose preamp is safe: the link row waits for the user.
  await openRecall('Linked');
  const linkRow = '#recall-rows li[data-key="input.link"]';
  assert.equal(await attr(linkRow, 'class'), 'rrow is-left');
  assert.equal(await page.isChecked(`${linkRow} input`), false);
  assert.equal(await text(`${linkRow} .rrow-warn`), 'Linking copies Input 1 onto Input 2 and would change safe controls: '
    + 'Input 2 · 48V Off → On; Input 2 · gain 18 → 24 dB. Tick this row to link anyway.');
  assert.equal(await page.isVisible('#recall-phantom'), false);
  await tick('input.link', true);
  assert.deepEqual(await assertPreviewIsDryRun(), { values: linked, include: ['input.link'], dry_run: true });
  assert.equal(await attr(linkRow, 'class'), 'rrow is-apply');
  assert.equal(await text('#recall-rows li[data-key="input.2.gain"] .rrow-note'), 'Preamps safe, but the link copies Input 1 onto it');
  assert.equal(await text('#recall-phantom'), '48V phantom power switches on for Input 2. Switch it on only for microphones or DI boxes that need it.');
  await tick('input.link', false);
  const unticked = await applyRecall();
  assert.deepEqual(unticked.body, { values: linked, leave_out: ['input.link'] });
  assert.deepEqual(unticked.answer.applied.map(setOf), [
    { group: 'input', field: 'hpf', channel: 1, value: true },
    { group: 'input', field: 'hpf', channel: 2, value: true },
    { group: 'input', field: 'mode', channel: 1, value: 0 },
    { group: 'input', field: 'mode', channel: 2, value: 0 },
    { group: 'output', field: 'level', channel: 1, value: 252 },
  ]);
  assert.deepEqual(values((await backend.state()).snapshot), DEMO, 'the link and both preamps stayed as they were');
});

test('a recall or an undo that switches 48V on asks first; declined, nothing is sent', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  // The demo has 48V on for input 1 and off for input 2.
  const swapped = { ...clone(DEMO), inputs: inputs({ gain: 24, phantom: false, hpf: true, pad: false, mode: 0 }, { gain: 18, phantom: true, hpf: true, pad: false, mode: 0 }) };
  await importPresets(file('swapped.json', doc([preset('Swapped', swapped)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await openRecall('Swapped');
  const asked = p.posts('/api/recall').length;
  await page.click('#recall-apply');
  await askedPhantom('Input 2');
  await page.click('#confirm button[value="cancel"]');
  await assertNoMorePosts(p, '/api/recall', asked, 'declined: no recall');
  assert.deepEqual(values((await backend.state()).snapshot), DEMO);

  await openRecall('Swapped');
  const { body, status } = await applyRecall('Input 2');
  assert.deepEqual(body, { values: swapped, phantom_agreed: true });
  assert.equal(status, 200);
  assert.deepEqual(values((await backend.state()).snapshot), swapped);

  // Its undo switches input 1's 48V back on: it asks too.
  await waitText('#undo-what', 'Last change: Recall of “Swapped”');
  const n = p.posts('/api/recall').length;
  await page.click('#undo');
  await askedPhantom('Input 1');
  await page.click('#confirm button[value="cancel"]');
  assert.deepEqual((await waitForPosts(p, '/api/recall', n)).map((b) => b.dry_run), [true], 'only the dry run');
  await assertNoMorePosts(p, '/api/recall', n + 1, 'declined: no undo');
  assert.deepEqual(values((await backend.state()).snapshot), swapped);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/recall') && !JSON.parse(r.request().postData()).dry_run);
  await page.click('#undo');
  await agreePhantom('Input 1');
  const undone = await answered;
  assert.equal(JSON.parse(undone.request().postData()).phantom_agreed, true);
  assert.equal(undone.status(), 200);
  assert.deepEqual(values((await backend.state()).snapshot), DEMO);
});

// A recall stopped partway by the device, and one that finds a value changed meanwhile, run
// against the simulated device: see presets-device.test.mjs.

test('undo reverts a gain change and a whole recall; Ctrl+Z works outside text fields', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  assert.equal(await attr('#undo', 'aria-disabled'), 'true');
  assert.equal(await text('#undo-note'), 'Nothing to undo yet.');
  const slider = '[data-channel="input.1"] .slot-gain .slider';
  await page.focus(slider);
  let n = p.posts('/api/set').length;
  await page.keyboard.press('ArrowRight');
  await waitForPosts(p, '/api/set', n);
  await waitText('#undo-what', 'Last change: Input 1 · gain 24 → 27 dB');
  assert.equal(await attr('#undo', 'aria-disabled'), null);
  await waitText('#log-list .ev-change', '24 dB → 27 dB');
  assert.deepEqual((await logEntries())[0], ['Input 1 · gain → 27 dB · demo', '24 dB → 27 dB']);

  // Ctrl+Z in a text field belongs to the field.
  await page.focus('#preset-name');
  n = p.posts('/api/recall').length;
  await page.keyboard.press('Control+z');
  await assertNoMorePosts(p, '/api/recall', n, 'Ctrl+Z in a text field undoes nothing');
  // Undo is a recall of the values from before, every control taken in whatever the safes.
  let answered = page.waitForResponse((r) => r.url().endsWith('/api/recall') && !JSON.parse(r.request().postData()).dry_run);
  await page.focus(slider);
  await page.keyboard.press('Control+z');
  assert.deepEqual(await waitForPosts(p, '/api/recall', n, 2), [{ values: DEMO, include: ALL_CONTROLS, dry_run: true }, { values: DEMO, include: ALL_CONTROLS }]);
  assert.deepEqual((await (await answered).json()).applied, [{ control: 'input.1.gain', from: 27, to: 24 }]);
  await waitText('[data-channel="input.1"] .slot-gain .readout-val', '24 dB');
  await waitText('#log-list .ev-change', '27 dB → 24 dB');
  await waitText('#undo-note', 'Nothing to undo yet.');
  assert.deepEqual(values((await backend.state()).snapshot), DEMO);

  // A recall that links the inputs is undone as a whole, input 2's own values included.
  const target = { ...clone(DEMO), inputs: inputs({ gain: 42, phantom: true, hpf: false, pad: false, mode: 0 }), input_link: true };
  await importPresets(file('linked.json', doc([preset('Linked', target)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await openRecall('Linked');
  await applyRecall('Input 2');
  assert.deepEqual(values((await backend.state()).snapshot), target);
  await waitText('#undo-what', 'Last change: Recall of “Linked”');
  answered = page.waitForResponse((r) => r.url().endsWith('/api/recall') && !JSON.parse(r.request().postData()).dry_run);
  await page.click('#undo');
  await page.waitForFunction(() => document.querySelector('#recall-result .result-head')?.textContent.startsWith('Undo (Recall of “Linked”): all'));
  const undone = await answered;
  assert.deepEqual(JSON.parse(undone.request().postData()), { values: DEMO, include: ALL_CONTROLS });
  assert.deepEqual((await undone.json()).applied.map(setOf), [
    { group: 'input', field: 'link', value: false },
    { group: 'input', field: 'gain', channel: 1, value: 24 },
    { group: 'input', field: 'gain', channel: 2, value: 18 },
    { group: 'input', field: 'phantom', channel: 2, value: false },
    { group: 'input', field: 'hpf', channel: 1, value: true },
    { group: 'input', field: 'hpf', channel: 2, value: true },
  ]);
  assert.deepEqual(values((await backend.state()).snapshot), DEMO);
  assert.equal(await attr('#undo', 'aria-disabled'), 'true');
  assert.deepEqual(p.posts('/api/set').length, 1, 'only the slider\'s own change went as a set');
});

test('undo is refused after a change made elsewhere, and after a reconnect', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  let n = p.posts('/api/set').length;
  await page.click('[data-channel="input.1"] [data-field="hpf"]');
  await waitForPosts(p, '/api/set', n);
  await waitText('#undo-what', 'Last change: Input 1 · HPF On → Off');
  assert.equal(await attr('#undo', 'aria-disabled'), null);

  assert.equal((await backend.post('set', { group: 'input', field: 'gain', channel: 2, value: 21 })).status, 200);
  await waitAttr('#undo', 'aria-disabled', 'true');
  const refused = 'Undo is off: the device\'s values were changed elsewhere after the last change (Input 1 · HPF On → Off).';
  assert.equal(await text('#undo-note'), refused);
  assert.equal(await attr('#undo', 'title'), refused);
  n = p.posts('/api/set').length;
  await page.focus('#undo');
  await page.keyboard.press('Control+z');
  await page.click('#undo', { force: true });
  await assertNoMorePosts(p, '/api/set', n, 'a refused undo sends nothing');
  assert.deepEqual(recallBodies(), [], 'nor asks for a recall');

  // Back to what the undo expects: it is offered again.
  assert.equal((await backend.post('set', { group: 'input', field: 'gain', channel: 2, value: 18 })).status, 200);
  await waitAttr('#undo', 'aria-disabled', null);
  assert.equal((await backend.post('disconnect', {})).status, 200);
  assert.equal((await backend.post('connect', {})).status, 200);
  await waitText('#undo-note', 'Undo is off after a reconnect: the device may have been changed meanwhile.');
  assert.equal(await attr('#undo', 'aria-disabled'), 'true');
  assert.equal(await text('#undo-what'), '');
});

test('while locked, presets can be viewed but not recalled, saved, imported or changed', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await importPresets(file('start.json', doc([preset('Start', { ...clone(DEMO), output_link: false })])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await screenshot(page, 'presets-panel-desktop');
  await page.click('#lock');
  await waitAttr('#preset-save', 'aria-disabled', 'true');
  for (const sel of ['#preset-import', `${presetRow('Start')} .preset-rename`, `${presetRow('Start')} .preset-delete`]) {
    assert.equal(await attr(sel, 'aria-disabled'), 'true', sel);
    assert.equal(await attr(sel, 'title'), 'Controls are locked.', sel);
  }
  assert.equal(await attr(`${presetRow('Start')} .preset-export`, 'aria-disabled'), null);
  await openRecall('Start');
  assert.deepEqual((await rows()).map((r) => r.text), ['Output link On → Off']);
  assert.equal(await attr('#recall-apply', 'aria-disabled'), 'true');
  assert.equal(await text('#recall-block'), 'Controls are locked.');
  await page.click('#recall-apply', { force: true });
  await page.click('#recall-cancel');
  await page.click(`${presetRow('Start')} .preset-delete`, { force: true });
  // Unlocked again, the page's own Refresh proves that nothing was sent meanwhile.
  await page.click('#lock');
  await assertNoMorePosts(p, '/api/set', 0, 'nothing is sent while locked');
  assert.deepEqual(realRecalls(), [], 'nor recalled');
  assert.deepEqual(await presetNames(), ['Start']);
  await p.close();
  p = await openPage(browser, backend.url + '/', { viewport: { width: 390, height: 844 } });
  await importPresets(file('start.json', doc([preset('Start', DEMO)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await p.page.$eval('#presets', (e) => e.scrollIntoView());
  await screenshot(p.page, 'presets-panel-phone');
});

/* ----------------------------------------------------- the backend's store */

const tempFolder = () => fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-store-'));
const namesOf = (q) => q.page.$$eval('#preset-list .preset-name', (els) => els.map((e) => e.textContent));
const waitNames = (q, want) => q.page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('#preset-list .preset-name')].map((e) => e.textContent)) === w, JSON.stringify(want));
const waitMsg = (q, want) => q.page.waitForFunction((w) => document.querySelector('#preset-msg').textContent === w, want);
// Another tab was looked at and this one comes back to the front.
const lookAgain = (q) => q.page.evaluate(() => { window.__setHidden(true); window.__setHidden(false); });
async function savePresetAs(q, name) {
  await q.page.fill('#preset-name', name);
  await q.page.click('#preset-save');
  await waitMsg(q, `Saved “${name}”.`);
}
async function renameChannel(q, key, name) {
  await q.page.click(`[data-channel="${key}"] .rename`);
  await q.page.fill(`[data-channel="${key}"] .rename-input`, name);
  await q.page.keyboard.press('Enter');
}

test('a safe ticked while an earlier settings change is on its way stays ticked when that change comes back', { timeout: 60000 }, async () => {
  const a = await openPage(browser, backend.url + '/', { hiddenControl: true });
  const box = '#safes-list input[value="links"]';
  await a.page.evaluate((sel) => {
    const el = document.querySelector(sel);
    window.__unticked = false;
    const look = () => { if (window.__ticked && !el.checked) window.__unticked = true; requestAnimationFrame(look); };
    look();
  }, box);
  const release = await holdPosts(a.page, '/api/settings');
  const before = a.posts('/api/settings').length;
  await renameChannel(a, 'output.2', 'Wedge');
  await waitForPosts(a, '/api/settings', before);
  await a.page.check(box);
  await a.page.evaluate(() => { window.__ticked = true; });
  await release();
  await waitFor(async () => (await backend.get('/api/settings')).settings.safes.includes('links'), { what: 'the tick stored' });
  assert.equal(await a.page.evaluate(() => window.__unticked), false, 'the tick vanished while the earlier change came back');
  assert.equal(await a.page.isChecked(box), true);
  // Leaves the shared backend's safes as they were.
  await a.page.uncheck(box);
  await waitFor(async () => !(await backend.get('/api/settings')).settings.safes.includes('links'), { what: 'the untick stored' });
});

test('presets, channel names and safes saved in one browser appear in another, and after a restart on a new port', { timeout: 60000 }, async () => {
  const data = tempFolder();
  let first = await startBackend({ dataDir: data });
  let second;
  try {
    const a = await openPage(browser, first.url + '/', { hiddenControl: true });
    const b = await openPage(browser, first.url + '/', { hiddenControl: true });
    await savePresetAs(a, 'Shared');
    await renameChannel(a, 'input.1', 'Kick');
    await a.page.check('#safes-list input[value="outputs"]');
    await waitFor(async () => {
      const s = (await first.get('/api/settings')).settings;
      return s.safes.join() === 'outputs' && s.channel_names['input.1'] === 'Kick';
    }, { what: 'the stored settings' });
    // The other browser learns of them when it is looked at again.
    await lookAgain(b);
    await waitNames(b, ['Shared']);
    await b.page.waitForFunction(() => document.querySelector('[data-channel="input.1"] .ch-name').firstChild.textContent === 'Kick');
    assert.equal(await b.page.isChecked('#safes-list input[value="outputs"]'), true);
    assert.equal(await b.page.evaluate(() => localStorage.length), 0, 'the browser keeps none of its own');

    await first.stop();
    second = await startBackend({ dataDir: data });
    assert.notEqual(new URL(second.url).port, new URL(first.url).port);
    const c = await openPage(browser, second.url + '/');
    await waitNames(c, ['Shared']);
    await c.page.waitForFunction(() => document.querySelector('[data-channel="input.1"] .ch-name').firstChild.textContent === 'Kick');
    assert.equal(await c.page.isChecked('#safes-list input[value="outputs"]'), true);
    const stored = await second.get('/api/presets');
    assert.deepEqual(stored.presets.map((x) => [x.name, x.values]), [['Shared', DEMO]]);
    // The safe still applies to a recall made on the new port.
    await c.page.click('#preset-list .preset-recall');
    await waitMsg(c, 'The device already matches “Shared”: nothing to recall.');
  } finally {
    await first.stop();
    await second?.stop();
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('presets and settings kept in the browser by earlier versions move into the store once; a clashing name becomes "Name (2)"', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const mine = { ...clone(DEMO), output_link: false };
  await waitNames(p, []);
  assert.equal((await backend.post('presets/save', { revision: 0, preset: preset('Band A', DEMO), replace: false })).status, 200);
  await page.evaluate((old) => {
    for (const [k, v] of Object.entries(old)) localStorage.setItem(k, JSON.stringify(v));
  }, {
    'lumivane.presets': doc([preset('Band A', mine), preset('Other', DEMO)]),
    'lumivane.labels': { 'input.1': 'Kick', 'output.2': 'Wedge' },
    'lumivane.safes': ['outputs', 'nonsense'],
    'lumivane.deviceIp': '169.254.1.2',
    // An output's home moves; anything else under that key was never a home and is dropped.
    'lumivane.homes': { 'output.1.level': 179, 'input.1.gain': 9 },
    'lumivane.lock': false,
  });
  await page.reload();
  await waitMsg(p, 'Moved 2 presets kept in this browser into Lumivane\'s store (“Band A” is now “Band A (2)”, as a name was taken).');
  assert.deepEqual(await namesOf(p), ['Band A', 'Band A (2)', 'Other']);
  const stored = await backend.get('/api/presets');
  assert.deepEqual(stored.presets.map((x) => [x.name, x.values.output_link]), [['Band A', true], ['Band A (2)', false], ['Other', true]]);
  const { settings } = await backend.get('/api/settings');
  assert.deepEqual(settings.channel_names, { 'input.1': 'Kick', 'output.2': 'Wedge' });
  assert.deepEqual(settings.safes, ['outputs']);
  assert.equal(settings.device, '169.254.1.2');
  assert.deepEqual(settings.output_homes, { 'output.1': 179 });
  await page.waitForFunction(() => document.querySelector('[data-channel="output.1"] .home-go')?.textContent.trim() === 'To −38 dB');
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ['lumivane.lock'], 'only the lock stays with the browser');
  assert.equal(await page.isChecked('#safes-list input[value="outputs"]'), true);

  // Moved once: another load adds nothing.
  await page.reload();
  await page.waitForSelector('body[data-conn="connected"]');
  await waitNames(p, ['Band A', 'Band A (2)', 'Other']);
  assert.equal((await backend.get('/api/presets')).revision, stored.revision);
});

test('two pages editing from an old revision lose nothing: each edit is made again on the current list', T, async () => {
  const a = await openPage(browser, backend.url + '/');
  const b = await openPage(browser, backend.url + '/');
  p = a;
  await waitNames(b, []);
  // Neither page hears of the other's edits, so each edits from a revision gone by.
  const releases = [await holdNews(a.page), await holdNews(b.page)];
  await savePresetAs(a, 'One');
  // b still holds revision 0: its save is refused as stale and made again on the list with "One".
  await savePresetAs(b, 'Two');
  await waitNames(b, ['One', 'Two']);
  assert.deepEqual(b.statuses('/api/presets/save'), [409, 200]);
  // a holds revision 1 now: its rename and b's delete both land.
  await a.page.click(`${presetRow('One')} .preset-rename`);
  await a.page.fill('#preset-list .rename-input', 'Uno');
  await a.page.keyboard.press('Enter');
  await waitMsg(a, 'Renamed to “Uno”.');
  assert.deepEqual(a.statuses('/api/presets/rename'), [409, 200]);
  await waitNames(a, ['Uno', 'Two']);
  await b.page.click(`#preset-list li:has(.preset-name:text-is("Two")) .preset-down`, { force: true });
  await b.page.click(`#preset-list li:has(.preset-name:text-is("Two")) .preset-up`);
  await waitNames(b, ['Two', 'Uno']);
  assert.deepEqual(b.statuses('/api/presets/reorder'), [409, 200]);
  // Settings: a safe ticked on each page, both from an old revision.
  await a.page.check('#safes-list input[value="preamps"]');
  await b.page.check('#safes-list input[value="links"]');
  await waitFor(async () => (await backend.get('/api/settings')).settings.safes.join() === 'preamps,links', { what: 'both safes stored' });
  const stored = await backend.get('/api/presets');
  assert.deepEqual(stored.presets.map((x) => x.name), ['Two', 'Uno']);
  for (const release of releases) await release();
  await b.close();
});

test('a presets file the backend could not read is told with where it was kept; a store that cannot be written keeps the browser\'s presets', T, async () => {
  const data = tempFolder();
  fs.writeFileSync(path.join(data, 'presets.json'), '{"format": "lumivane-presets", ');
  const blocked = path.join(data, 'not-a-folder');
  fs.writeFileSync(blocked, '');
  let broken;
  let readOnly;
  try {
    broken = await startBackend({ dataDir: data });
    const q = await openPage(browser, broken.url + '/');
    await q.page.waitForFunction(() => /kept as /.test(document.querySelector('#store-notice').textContent));
    const notice = await q.page.textContent('#store-notice');
    const aside = fs.readdirSync(data).filter((n) => n.startsWith('presets.json') && n !== 'presets.json');
    assert.equal(aside.length, 1, `one file set aside: ${fs.readdirSync(data)}`);
    assert.match(notice, /^The presets file could not be read \(.+\); it was kept as (.+) and the list starts empty\.$/);
    assert.ok(notice.includes(path.join(data, aside[0])), notice);
    await q.close();

    // The store's folder cannot be made: the page says so and the browser's own copy stays.
    readOnly = await startBackend({ dataDir: path.join(blocked, 'store') });
    p = await openPage(browser, readOnly.url + '/');
    await p.page.evaluate((d) => localStorage.setItem('lumivane.presets', JSON.stringify(d)), doc([preset('Mine', DEMO)]));
    await p.page.reload();
    await p.page.waitForFunction(() => document.querySelector('#store-notice').textContent.startsWith('The presets kept in this browser could not be moved'));
    assert.match(await text('#store-notice'), /^The presets kept in this browser could not be moved into Lumivane's store, so they stay there for now: The change could not be stored in .+not-a-folder\/store \(.+\)\. Nothing was changed\. /);
    assert.ok(await p.page.evaluate(() => localStorage.getItem('lumivane.presets')), 'the browser still holds them');
    await p.page.fill('#preset-name', 'Not kept');
    await p.page.click('#preset-save');
    await p.page.waitForFunction(() => document.querySelector('#preset-msg').textContent.startsWith('The change could not be stored in '));
    assert.deepEqual(await namesOf(p), []);
    await renameChannel(p, 'input.2', 'Snare');
    await p.page.waitForFunction(() => /Not kept for the next visit: The change could not be stored in /.test(document.querySelector('#store-notice').textContent));
  } finally {
    await broken?.stop();
    await readOnly?.stop();
    fs.rmSync(data, { recursive: true, force: true });
  }
});

test('replace asks first and keeps the preset\'s place; duplicate puts a copy right after; export all downloads every preset in order', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const quiet = { ...clone(DEMO), outputs: outputs({ level: 200, mute: false }) };
  await importPresets(file('two.json', doc([preset('Verse', DEMO), preset('Quiet', quiet)])));
  await waitText('#preset-msg', 'Imported 2 presets from 1 file.');
  assert.equal((await backend.post('set', { group: 'input', field: 'gain', channel: 1, value: 42 })).status, 200);
  await waitText('[data-channel="input.1"] .slot-gain .readout-val', '42 dB');
  const now = { ...clone(DEMO), inputs: inputs({ ...DEMO.inputs[0], gain: 42 }, DEMO.inputs[1]) };

  // From the row: asked first; a cancel sends nothing, Replace swaps the values in place.
  await page.click(`${presetRow('Verse')} .preset-replace`);
  await page.waitForSelector('#confirm[open]');
  assert.equal(await text('#confirm-title'), 'Replace “Verse”?');
  await page.click('#confirm button[value="cancel"]');
  assert.equal(p.posts('/api/presets/save').length, 0, 'a cancelled replace sends nothing');
  await page.click(`${presetRow('Verse')} .preset-replace`);
  await page.waitForSelector('#confirm[open]');
  await page.click('#confirm-ok');
  await waitText('#preset-msg', 'Replaced “Verse” with the current values.');
  let stored = (await backend.get('/api/presets')).presets;
  assert.deepEqual(stored.map((x) => [x.name, x.values]), [['Verse', now], ['Quiet', quiet]]);

  // From the save form, under a name in use.
  assert.equal((await backend.post('set', { group: 'output', field: 'mute', channel: 1, value: true })).status, 200);
  await page.waitForFunction(() => document.querySelector('[data-channel="output.1"] [data-field="mute"]').getAttribute('aria-checked') === 'true');
  await page.fill('#preset-name', 'Quiet');
  await page.click('#preset-save');
  await page.waitForSelector('#confirm[open]');
  assert.equal(await text('#confirm-title'), 'Replace “Quiet”?');
  await page.click('#confirm-ok');
  await waitText('#preset-msg', 'Replaced “Quiet” with the current values.');
  stored = (await backend.get('/api/presets')).presets;
  assert.deepEqual(stored.map((x) => x.name), ['Verse', 'Quiet']);
  assert.deepEqual(stored[1].values.outputs, outputs({ level: 252, mute: true }));

  await page.click(`${presetRow('Verse')} .preset-duplicate`);
  await waitText('#preset-msg', 'Copied “Verse” as “Verse (2)”.');
  await page.waitForFunction(() => document.querySelectorAll('#preset-list .preset').length === 3);
  assert.deepEqual(await presetNames(), ['Verse', 'Verse (2)', 'Quiet']);
  stored = (await backend.get('/api/presets')).presets;
  assert.deepEqual(stored[1].values, stored[0].values, 'the copy holds the same values');
  await page.click(`${presetRow('Verse')} .preset-down`);
  await page.waitForFunction(() => document.querySelector('#preset-list .preset-name').textContent === 'Verse (2)');
  assert.deepEqual(await presetNames(), ['Verse (2)', 'Verse', 'Quiet']);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#preset-export-all')]);
  assert.equal(download.suggestedFilename(), 'lumivane-presets.json');
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.deepEqual(exported, doc((await backend.get('/api/presets')).presets));
  assert.deepEqual(exported.presets.map((x) => x.name), ['Verse (2)', 'Verse', 'Quiet']);
  assert.equal(p.posts('/api/set').length, 0, 'no preset edit sends anything to the device');
});

test('the recall preview leaves out a row that follows its linked partner and ends where it is, and says so', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const tail = { ...clone(DEMO), inputs: inputs({ ...DEMO.inputs[0], gain: 30 }, DEMO.inputs[1]), outputs: outputs({ level: 200, mute: false }) };
  await importPresets(file('tail.json', doc([preset('Tail', tail)])));
  await waitText('#preset-msg', 'Imported 1 preset from 1 file.');
  await openRecall('Tail');
  assert.deepEqual((await rows()).map((r) => [r.key, r.status]), [['input.1.gain', 'apply'], ['output.1.level', 'apply'], ['output.2.level', 'copied']]);
  // Output 1 left out: output 2 follows it while linked and stays where it is, so it has nothing to show.
  await tick('output.1.level', false);
  assert.deepEqual(await rows(), [
    { key: 'input.1.gain', text: 'Input 1 · gain 24 → 30 dB', status: 'apply', tag: 'will be set', checked: true },
    { key: 'output.1.level', text: 'Output 1 · level −1.5 → −27.5 dB', status: 'left', tag: 'left out', checked: false },
  ]);
  assert.equal(await text('#recall-summary'), '3 values differ from the device\'s confirmed values. 1 will be set, 1 kept as they are; nothing is sent until you apply. '
    + 'Output 2 follows Output 1 while linked: one value of the preset stays as the device has it, not listed.');
  await assertPreviewIsDryRun();
  await page.click('#recall-cancel');
});
