// The control page's pure parts, without a browser. Run by `node --test tests/static/`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO } from '../browser/demo-values.mjs';
import { page, LABELS } from './page-script.mjs';

// A copy of the demo values with `changes` ({ 'input.1.gain': 30, 'output.link': false, ... }) applied.
function snapshotWith(changes = {}) {
  const s = structuredClone(DEMO);
  for (const [id, value] of Object.entries(changes)) {
    const [group, a, field] = id.split('.');
    if (a === 'link') s[`${group}_link`] = value;
    else s[`${group}s`][Number(a) - 1][field] = value;
  }
  return s;
}
const valuesWith = (changes) => page.snapshotValues(snapshotWith(changes));
const near = (got, want, what) => assert.ok(Math.abs(got - want) < 1e-9, `${what}: got ${got}, want ${want}`);

test('a control is one object per value, with its partner, link and request body', () => {
  assert.equal(page.CONTROLS.length, 16);
  assert.deepEqual(page.CONTROLS.slice(0, 3).map((c) => c.id), ['input.link', 'output.link', 'input.1.mode']);
  const gain = page.control('input', 1, 'gain');
  assert.equal(page.control('input', 1, 'gain'), gain, 'the same key is the same object');
  assert.equal(page.partnerOf(gain), page.control('input', 2, 'gain'));
  assert.equal(page.linkOf('output').id, 'output.link');
  assert.deepEqual(page.setBody(gain, 27), { group: 'input', field: 'gain', channel: 1, value: 27 });
  assert.deepEqual(page.setBody(page.linkOf('input'), true), { group: 'input', field: 'link', value: true });
  assert.deepEqual(page.valuesRecord(page.snapshotValues(DEMO)), DEMO, 'values and the preset record convert both ways');
});

test('meter scale: the top 20 dB take about half the bar, and levels outside the scale sit at its ends', () => {
  const cases = [
    { name: 'below the floor', db: -120, want: 0 },
    { name: 'the floor', db: -90, want: 0 },
    { name: 'between two marks', db: -75, want: 0.035 },
    { name: 'a mark', db: -20, want: 0.47 },
    { name: 'the top mark', db: -3, want: 0.84 },
    { name: 'full scale', db: 0, want: 1 },
    { name: 'above full scale', db: 6, want: 1 },
  ];
  for (const c of cases) near(page.meterPos(c.db), c.want, c.name);
});

test('meter ballistics: rises at once, falls at the release rate, the peak holds and then falls', () => {
  const cases = [
    { name: 'a rise shows at once and starts the hold', m: { target: -10, level: -60, peak: -60, holdUntil: 0 }, ts: 1000, prevTs: 984, dt: 0.016,
      want: { level: -10, peak: -10, holdUntil: 2000, moving: false } },
    { name: 'a fall releases at 60 dB/s while the peak holds', m: { target: -60, level: -10, peak: -10, holdUntil: 2000 }, ts: 1100, prevTs: 1000, dt: 0.1,
      want: { level: -16, peak: -10, holdUntil: 2000, moving: true } },
    { name: 'the release stops at the target', m: { target: -12, level: -10, peak: -10, holdUntil: 2000 }, ts: 1100, prevTs: 1000, dt: 0.1,
      want: { level: -12, peak: -10, holdUntil: 2000, moving: true } },
    { name: 'after the hold the peak falls at 15 dB/s', m: { target: -60, level: -60, peak: -10, holdUntil: 1000 }, ts: 1200, prevTs: 1100, dt: 0.1,
      want: { level: -60, peak: -11.5, holdUntil: 1000, moving: true } },
    { name: 'the peak falls only from the end of the hold', m: { target: -60, level: -60, peak: -10, holdUntil: 1150 }, ts: 1200, prevTs: 1100, dt: 0.1,
      want: { level: -60, peak: -10.75, holdUntil: 1150, moving: true } },
    { name: 'the peak never falls below the level', m: { target: -20, level: -20, peak: -19.9, holdUntil: 0 }, ts: 2000, prevTs: 1000, dt: 0.25,
      want: { level: -20, peak: -20, holdUntil: 0, moving: false } },
    { name: 'a silent meter rests', m: { target: -90, level: -90, peak: -90, holdUntil: 0 }, ts: 5000, prevTs: 4984, dt: 0.016,
      want: { level: -90, peak: -90, holdUntil: 5000 + 1000, moving: false } },
  ];
  for (const c of cases) {
    const m = { ...c.m };
    const moving = page.meterStep(m, c.ts, c.prevTs, c.dt);
    for (const k of ['level', 'peak', 'holdUntil']) near(m[k], c.want[k], `${c.name}: ${k}`);
    assert.equal(moving, c.want.moving, `${c.name}: moving`);
  }
});

test('meter reports: targets clamp to the scale, clips light at 0 dB, anything unreadable falls to the floor', () => {
  const cases = [
    { name: 'no news', report: null, want: [[-90, false], [-90, false], [-90, false], [-90, false]] },
    { name: 'a live report', report: { valid: true, status: 'live', levels: [-20, 0, 3, -120] }, want: [[-20, false], [0, true], [0, true], [-90, false]] },
    { name: 'values missing or not numbers', report: { valid: true, status: 'live', levels: ['x', -6] }, want: [[-90, false], [-6, false], [-90, false], [-90, false]] },
    { name: 'a report marked invalid', report: { valid: false, status: 'stale', levels: [0, 0, 0, 0] }, want: [[-90, false], [-90, false], [-90, false], [-90, false]] },
  ];
  for (const c of cases) {
    assert.deepEqual(page.meterTargets(c.report).map((t) => [t.target, t.clip]), c.want, c.name);
  }
  assert.equal(page.peakText(-90), '—');
  assert.equal(page.peakText(-12.34), '\u221212.3');
});

test('selectors: why a change or a connection action is refused now', () => {
  const connected = (patch = {}) => ({ connected: true, busy: null, demo: true, device_ip: '169.254.217.249', local_ip: '127.0.0.1', interface: 'Demo interface', snapshot: DEMO, error: null, events: [], candidates: [], age_seconds: 0, ...patch });
  const gain = page.control('input', 1, 'gain');
  const cases = [
    { name: 'idle and connected', set: (st) => { st.state = connected(); }, edit: null, action: null },
    { name: 'an old token', set: (st) => { st.state = connected(); st.needsReload = true; }, edit: 'Reload the page first.', action: 'Reload the page first.' },
    { name: 'the backend is gone', set: (st) => { st.state = connected(); st.backendDown = true; }, edit: 'Lumivane is not answering.', action: 'Lumivane is not answering.' },
    { name: 'locked', set: (st) => { st.state = connected(); st.locked = true; }, edit: 'Controls are locked.', action: 'Controls are locked.' },
    { name: 'not connected', set: (st) => { st.state = connected({ connected: false }); }, edit: 'Connect to a device to change settings.', action: null },
    { name: 'connected, nothing read', set: (st) => { st.state = connected({ snapshot: null }); }, edit: 'No values read yet.', action: null },
    { name: 'another window\'s change', set: (st) => { st.state = connected({ busy: 'set' }); }, edit: page.PLEASE_WAIT, action: page.PLEASE_WAIT },
    { name: 'this page\'s change on its way', set: (st) => { st.state = connected({ busy: 'set' }); st.sender.current = { control: gain, value: 27 }; }, edit: null, action: page.PLEASE_WAIT },
    { name: 'this page\'s change waiting', set: (st) => { st.state = connected(); st.wanted.set(gain, 27); }, edit: null, action: page.PLEASE_WAIT },
    { name: 'this page\'s refresh', set: (st) => { st.state = connected(); st.inFlight = 'refresh'; }, edit: page.PLEASE_WAIT, action: page.PLEASE_WAIT },
  ];
  for (const c of cases) {
    const st = page.newStore();
    c.set(st);
    assert.equal(page.editBlock(st), c.edit, `${c.name}: change`);
    assert.equal(page.actionBlock(st), c.action, `${c.name}: action`);
  }
});

test('selectors: the header words, the values held over a reconnect and the value a control heads for', () => {
  const base = { connected: false, busy: null, demo: false, device_ip: '169.254.217.249', local_ip: '169.254.105.31', interface: 'en0', snapshot: null, error: null, events: [], candidates: [], age_seconds: null };
  const cases = [
    { name: 'before the first state', state: null, want: ['starting', 'Starting…'] },
    { name: 'connected', state: { ...base, connected: true, snapshot: DEMO }, want: ['connected', 'Connected to 169.254.217.249 via en0'] },
    { name: 'connecting', state: { ...base, busy: 'connect' }, want: ['connecting', 'Connecting…'] },
    { name: 'lost', state: { ...base, events: [{ time: 2, kind: 'error', text: page.LOST_EVENT }] }, want: ['lost', 'Connection lost'] },
    { name: 'lost, then connected again and left', state: { ...base, events: [{ time: 3, kind: 'info', text: 'Disconnected. Last confirmed values retained.' }, { time: 2, kind: 'error', text: page.LOST_EVENT }] }, want: ['idle', 'Not connected'] },
  ];
  for (const c of cases) {
    const st = page.newStore();
    st.state = c.state;
    const words = page.connectionWords(st);
    assert.deepEqual([words.cls, words.text], c.want, c.name);
  }
  const st = page.newStore();
  st.state = { ...base, busy: 'connect' };
  st.held = { snapshot: DEMO, device_ip: base.device_ip, age: 3, at: 0 };
  assert.equal(page.heldValues(st), true);
  assert.equal(page.snapOf(st), DEMO, 'a reconnect shows the values held from before');
  const gain = page.control('input', 1, 'gain');
  assert.equal(page.targetValue(st, gain), 24, 'no change: the confirmed value');
  st.pending.set(gain, 27);
  assert.equal(page.targetValue(st, gain), 27, 'a change on its way');
  st.wanted.set(gain, 33);
  assert.equal(page.runningJob(st), 'connect');
  assert.equal(page.targetValue(st, gain), 33, 'the newest wanted value wins');
});

test('link diff: what linking copies onto channel 2', () => {
  const cases = [
    { name: 'inputs of the demo', snapshot: DEMO, group: 'input', want: ['gain 18 → 24 dB', '48V Off → On'] },
    { name: 'equal outputs', snapshot: DEMO, group: 'output', want: [] },
    { name: 'every input setting', snapshot: snapshotWith({ 'input.2.gain': 0, 'input.2.hpf': false, 'input.2.pad': true, 'input.2.mode': 1 }),
      group: 'input', want: ['gain 0 → 24 dB', '48V Off → On', 'HPF Off → On', 'PAD On → Off', 'mode Line → Mic'] },
    { name: 'output level and mute', snapshot: snapshotWith({ 'output.2.level': 200, 'output.2.mute': true }), group: 'output', want: ['level −27.5 → −1.5 dB', 'mute On → Off'] },
  ];
  for (const c of cases) assert.deepEqual(page.partnerChanges(c.snapshot, c.group), c.want, c.name);
});

test('reconnect diff: what changed while the page was away', () => {
  const cases = [
    { name: 'nothing', now: {}, want: [] },
    { name: 'input 2 phantom and gain', now: { 'input.2.phantom': true, 'input.2.gain': 24 },
      want: [{ label: 'Input 2', changes: [{ text: '48V Off → On', phantom: true }, { text: 'gain 18 → 24 dB', phantom: false }] }] },
    { name: 'an output and the output link', now: { 'output.1.mute': true, 'output.link': false },
      want: [{ label: 'Output 1', changes: [{ text: 'mute Off → On', phantom: false }] }, { label: 'Output link', changes: [{ text: 'On → Off', phantom: false }] }] },
  ];
  for (const c of cases) assert.deepEqual(page.awayChanges(DEMO, snapshotWith(c.now), LABELS), c.want, c.name);
});

test('recall sets from the backend: a set sent while its group is linked moves both channels; a mode set undone later is there for the PAD', () => {
  const cases = [
    { name: 'PAD of a Mic input goes through Line and back', links: {},
      sets: [['input.1.mode', 0, 1], ['input.1.pad', false, true], ['input.1.mode', 1, 0]],
      want: [['input.1.mode', 1, false, 'for the PAD change'], ['input.1.pad', true, false, ''], ['input.1.mode', 0, false, '']] },
    { name: 'a mode set to Line that stays is the preset\'s own', links: {},
      sets: [['input.2.mode', 0, 1], ['input.2.pad', false, true]],
      want: [['input.2.mode', 1, false, ''], ['input.2.pad', true, false, '']] },
    { name: 'a link turned off first: later sets move one channel', links: { output: false },
      sets: [['output.link', true, false], ['output.2.level', 252, 100]],
      want: [['output.link', false, false, ''], ['output.2.level', 100, false, '']] },
    { name: 'a link turned on last: earlier sets move one channel', links: { input: true },
      sets: [['input.1.gain', 24, 30], ['input.link', false, true]],
      want: [['input.1.gain', 30, false, ''], ['input.link', true, false, '']] },
    { name: 'no link set: the link as it stands decides', links: { output: true, input: false },
      sets: [['output.1.level', 252, 100], ['input.1.hpf', true, false]],
      want: [['output.1.level', 100, true, ''], ['input.1.hpf', false, false, '']] },
  ];
  for (const c of cases) {
    const sets = c.sets.map(([control, from, to]) => ({ control, from, to }));
    const steps = page.stepsOf(sets, (g) => !!c.links[g]);
    assert.deepEqual(steps.map((s) => [s.control.id, s.value, s.linked, s.note]), c.want, c.name);
    assert.deepEqual(steps.map((s) => s.from), c.sets.map(([, from]) => from), `${c.name}: from`);
  }
  assert.throws(() => page.stepsOf([{ control: 'input.3.gain', from: 0, to: 3 }], () => false), /unknown control "input\.3\.gain"/);
});

test('recall preview from the backend\'s dry run: the rows that change or differ, 48V said once, the link\'s own warning kept', () => {
  const row = (control, from, to, end, status, extra = {}) => ({ control, from, to, end, status, safe: null, note: null, warning: null, ...extra });
  const ids = page.CONTROLS.map((c) => c.id);
  const changed = {
    'input.link': row('input.link', false, true, false, 'left out', { safe: 'Links', warning: 'Linking copies Input 1 onto Input 2 and would change safe controls: Input 2 · gain 18 → 24 dB. Tick this row to link anyway.' }),
    'input.1.phantom': row('input.1.phantom', false, true, true, 'changes', { warning: '48V phantom power switches on for Input 1. Switch it on only for microphones or DI boxes that need it.' }),
    'input.1.gain': row('input.1.gain', 24, 30, 24, 'safe', { safe: 'Preamps' }),
    'output.2.level': row('output.2.level', 252, 252, 100, 'copied by the link', { note: 'Output 2 follows Output 1 while linked' }),
    'output.1.level': row('output.1.level', 252, 100, 100, 'changes'),
  };
  const rows = ids.map((id) => changed[id] || row(id, 0, 0, 0, 'same'));
  const model = page.previewOf({ plan: [{ control: 'input.1.phantom', from: false, to: true }, { control: 'output.1.level', from: 252, to: 100 }], rows });
  assert.deepEqual(model.rows.map((r) => [r.control.id, r.status, r.safe, r.note, r.warn, r.phantom]), [
    ['input.link', 'left', 'Links', '', changed['input.link'].warning, false],
    ['input.1.phantom', 'apply', null, '', '', true],
    ['input.1.gain', 'safe', 'Preamps', '', '', false],
    ['output.1.level', 'apply', null, '', '', false],
    ['output.2.level', 'copied', null, 'Output 2 follows Output 1 while linked', '', false],
  ]);
  assert.equal(model.differing, 4, 'output 2 differs only through the link');
  assert.deepEqual(model.steps.map((s) => [s.control.id, s.value]), [['input.1.phantom', true], ['output.1.level', 100]]);
  assert.equal(model.error, '');
});

test('48V a recall or an undo switches on is named from its dry run, link copies included', () => {
  const row = (control, from, end) => ({ control, from, to: end, end, status: 'changes', safe: null, note: null, warning: null });
  const cases = [
    { name: 'set on', rows: [row('input.2.phantom', false, true)], want: 'Input 2' },
    { name: 'both, one copied by the link', rows: [row('input.1.phantom', false, true), row('input.2.phantom', false, true)], want: 'Input 1 and Input 2' },
    { name: 'going off asks nothing', rows: [row('input.1.phantom', true, false)], want: '' },
    { name: 'staying on asks nothing', rows: [row('input.1.phantom', true, true)], want: '' },
    { name: 'other switches are not 48V', rows: [row('input.1.hpf', false, true), row('output.1.mute', false, true)], want: '' },
  ];
  for (const c of cases) assert.equal(page.phantomOnOf(c.rows, LABELS), c.want, c.name);
});

test('a failed recall set says what the device holds after it, read by the backend', () => {
  const step = page.stepsOf([{ control: 'input.1.gain', from: 24, to: 30 }], () => false)[0];
  const cases = [
    { name: 'taken without its echo', holds: 30, want: 'The device holds 30 dB for Input 1 · gain: it took the change without confirming it.' },
    { name: 'kept the old value', holds: 24, want: 'The device holds 24 dB for Input 1 · gain.' },
    { name: 'the read failed', holds: null, want: 'What Input 1 · gain holds now could not be read.' },
    { name: 'not said', holds: undefined, want: '' },
  ];
  for (const c of cases) assert.equal(page.failedHolds({ step, message: 'm', holds: c.holds }, LABELS), c.want, c.name);
});

test('preset files: a good file reads whole, names trimmed', () => {
  const doc = { format: 'lumivane-presets', version: 1, presets: [{ name: ' Stage ', saved_at: '2026-01-31T18:30:00Z', device: null, values: DEMO }] };
  assert.deepEqual(page.parsePresetFile(JSON.stringify(doc)), [{ name: 'Stage', saved_at: '2026-01-31T18:30:00Z', device: null, values: DEMO }]);
});

test('preset files: every fault is refused with where it is', () => {
  const good = () => ({ format: 'lumivane-presets', version: 1, presets: [{ name: 'Stage', saved_at: '2026-01-31T18:30:00Z', device: '169.254.217.249', values: structuredClone(DEMO) }] });
  const bad = [
    // why: the text is not JSON at all
    { name: 'not JSON', text: '{', want: /^is not JSON \(/ },
    // why: another program's JSON
    { name: 'another format', doc: { format: 'other', version: 1, presets: [] }, want: /^is not a Lumivane preset file$/ },
    // why: a later format this page cannot know
    { name: 'a newer version', edit: (d) => { d.version = 2; }, want: /^has format version 2; this page reads version 1$/ },
    // why: unknown members would be lost on the next save
    { name: 'an unknown member', edit: (d) => { d.extra = 1; }, want: /^the file has an unknown field "extra"$/ },
    // why: an empty file holds nothing to import
    { name: 'no presets', edit: (d) => { d.presets = []; }, want: /^holds no presets$/ },
    // why: the device takes gain in 3 dB steps only
    { name: 'a gain off the steps', edit: (d) => { d.presets[0].values.inputs[0].gain = 25; }, want: /^preset 1 “Stage”, input 1: gain must be 0–66 dB in 3 dB steps \(found 25\)$/ },
    // why: 66 dB is the top of the preamp; 69 is a whole step past it
    { name: 'a gain above the range', edit: (d) => { d.presets[0].values.inputs[1].gain = 69; }, want: /^preset 1 “Stage”, input 2: gain must be 0–66 dB in 3 dB steps \(found 69\)$/ },
    // why: the preamp has no negative gain
    { name: 'a gain below the range', edit: (d) => { d.presets[0].values.inputs[0].gain = -3; }, want: /^preset 1 “Stage”, input 1: gain must be 0–66 dB in 3 dB steps \(found -3\)$/ },
    // why: linked channels always hold the same values on the device
    { name: 'linked outputs that differ', edit: (d) => { d.presets[0].values.outputs[1].level = 100; }, want: /^preset 1 “Stage”: the output link is on, but output 1 and output 2 differ$/ },
    // why: an address the device could never have
    { name: 'a bad device address', edit: (d) => { d.presets[0].device = '300.1.1.1'; }, want: /^preset 1 “Stage”: device must be an IPv4 address or null$/ },
    // why: a time the file format does not allow
    { name: 'a local time', edit: (d) => { d.presets[0].saved_at = '2026-01-31 18:30'; }, want: /^preset 1 “Stage”: saved_at must be a UTC time/ },
    // why: a channel record without all its settings
    { name: 'a missing setting', edit: (d) => { delete d.presets[0].values.outputs[0].mute; }, want: /^preset 1 “Stage”, output 1 lacks the field "mute"$/ },
    // why: the channels must come in order
    { name: 'channels swapped', edit: (d) => { d.presets[0].values.inputs[0].channel = 2; }, want: /^preset 1 “Stage”, input 1: channel must be 1 \(found 2\)$/ },
  ];
  for (const c of bad) {
    let text = c.text;
    if (text === undefined) {
      const d = c.doc || good();
      if (c.edit) c.edit(d);
      text = JSON.stringify(d);
    }
    assert.throws(() => page.parsePresetFile(text), (err) => c.want.test(err.message) || assert.fail(`${c.name}: ${err.message}`), c.name);
  }
});

test('undo: offered only while the device still holds what the last change left', () => {
  const after = valuesWith({ 'input.1.gain': 30 });
  const last = { label: 'Input 1 gain 24 → 30 dB', before: valuesWith(), after, time: 0 };
  const cases = [
    { name: 'the device holds the values the change left', last, block: null, snapshot: snapshotWith({ 'input.1.gain': 30 }), want: null },
    { name: 'nothing recorded yet', last: undefined, block: null, snapshot: snapshotWith(), want: 'Nothing to undo yet.' },
    { name: 'nothing recorded, the history was dropped', last: undefined, off: 'Undo is off after a reconnect: the device may have been changed meanwhile.', block: null, snapshot: snapshotWith(),
      want: 'Undo is off after a reconnect: the device may have been changed meanwhile.' },
    { name: 'something else is under way', last, block: page.PLEASE_WAIT, snapshot: snapshotWith({ 'input.1.gain': 30 }), want: page.PLEASE_WAIT },
    { name: 'the device changed elsewhere after the change', last, block: null, snapshot: snapshotWith({ 'input.1.gain': 30, 'output.2.mute': true }),
      want: 'Undo is off: the device\'s values were changed elsewhere after the last change (Input 1 gain 24 → 30 dB).' },
    { name: 'the changed control itself was moved elsewhere', last, block: null, snapshot: snapshotWith({ 'input.1.gain': 33 }),
      want: 'Undo is off: the device\'s values were changed elsewhere after the last change (Input 1 gain 24 → 30 dB).' },
  ];
  for (const c of cases) assert.equal(page.undoRefusal(c.last, c.off || '', c.block, c.snapshot), c.want, c.name);
});

test('a connection that nothing answered says so, and macOS\'s Local Network advice follows the system\'s words', () => {
  const privacy = 'macOS may be blocking Lumivane from the local network: allow it in System Settings › Privacy & Security › Local Network, then try again.';
  const cases = [
    { name: 'a refused connection', message: 'Connection refused', ip: '169.254.1.2',
      want: 'Nothing answered at 169.254.1.2:49280. Is the device on, and on this network? (Connection refused)' },
    { name: 'no route, without an address yet', message: 'No route to host', ip: null,
      want: 'Nothing answered at the device address. Is the device on, and on this network? (No route to host)' },
    // why: the advice is a sentence of its own, not part of the system's words in brackets
    { name: 'macOS refused the route at once', message: `No route to host. ${privacy}`, ip: '169.254.1.2',
      want: `Nothing answered at 169.254.1.2:49280. Is the device on, and on this network? (No route to host) ${privacy}` },
    { name: 'macOS refused the send at once', message: `Operation not permitted. ${privacy}`, ip: '169.254.1.2',
      want: `Operation not permitted. ${privacy}` },
    { name: 'any other message', message: 'DPRO is not connected.', ip: '169.254.1.2', want: 'DPRO is not connected.' },
  ];
  for (const c of cases) assert.equal(page.withAdvice(c.message, c.ip), c.want, c.name);
});
