// Fast hands on the faders, without a browser: the output taper, key steps, typed values, the words
// after a time-out or a read-back mismatch, and one log line per gesture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO } from '../browser/demo-values.mjs';
import { page, LABELS } from './page-script.mjs';

const near = (got, want, what) => assert.ok(Math.abs(got - want) < 1e-9, `${what}: got ${got}, want ${want}`);
const rawOf = (db) => 255 + db * 2;

test('output taper: −30…0 dB take more than half of the track, and position and value convert both ways', () => {
  const cases = [
    { name: 'off at the left end', raw: 0, want: 0 },
    { name: '−60 dB', raw: rawOf(-60), want: 0.2 },
    { name: '−30 dB', raw: rawOf(-30), want: 0.45 },
    { name: '−15 dB, halfway through the top range', raw: rawOf(-15), want: 0.725 },
    { name: '0 dB at the right end', raw: 255, want: 1 },
    { name: 'above the range sits at the end', raw: 300, want: 1 },
  ];
  for (const c of cases) near(page.rangePos(page.LEVEL, c.raw), c.want, c.name);
  assert.ok(1 - page.rangePos(page.LEVEL, rawOf(-30)) >= 0.5, '−30…0 dB is at least half of the track');
  for (let raw = 0; raw <= 255; raw++) near(page.rangeValue(page.LEVEL, page.rangePos(page.LEVEL, raw)), raw, `raw ${raw} there and back`);
  // The gain stays linear.
  near(page.rangePos(page.GAIN, 33), 0.5, 'gain 33 dB mid-track');
  near(page.rangeValue(page.GAIN, 0.5), 33, 'mid-track gain');
});

test('keys: PageUp/PageDown without Shift, ends only with Shift, 0.5 dB arrow steps from −30 dB up', () => {
  const cases = [
    { name: 'gain PageUp moves 12 dB', range: 'GAIN', v: 24, key: 'PageUp', shift: false, want: 36 },
    { name: 'gain PageDown stops at 0 dB', range: 'GAIN', v: 6, key: 'PageDown', shift: false, want: 0 },
    { name: 'gain arrow is one 3 dB step', range: 'GAIN', v: 24, key: 'ArrowRight', shift: false, want: 27 },
    { name: 'gain End alone is refused', range: 'GAIN', v: 24, key: 'End', shift: false, want: 'guard' },
    { name: 'gain Shift+End goes to the top', range: 'GAIN', v: 24, key: 'End', shift: true, want: 66 },
    { name: 'level arrow up at −30 dB is 0.5 dB', range: 'LEVEL', v: rawOf(-30), key: 'ArrowUp', shift: false, want: rawOf(-29.5) },
    { name: 'level arrow down near the top is 0.5 dB', range: 'LEVEL', v: rawOf(-1.5), key: 'ArrowDown', shift: false, want: rawOf(-2) },
    { name: 'level arrow below −30 dB is 2 dB', range: 'LEVEL', v: rawOf(-40), key: 'ArrowUp', shift: false, want: rawOf(-38) },
    { name: 'level arrow down from −29.5 dB stops at −30 dB', range: 'LEVEL', v: rawOf(-29.5), key: 'ArrowDown', shift: false, want: rawOf(-30) },
    { name: 'level arrow down from −30 dB is 2 dB', range: 'LEVEL', v: rawOf(-30), key: 'ArrowDown', shift: false, want: rawOf(-32) },
    { name: 'level Shift+arrow is 0.5 dB anywhere', range: 'LEVEL', v: rawOf(-60), key: 'ArrowUp', shift: true, want: rawOf(-59.5) },
    { name: 'level PageUp is 6 dB and stops at 0 dB', range: 'LEVEL', v: rawOf(-3), key: 'PageUp', shift: false, want: 255 },
    { name: 'level End alone is refused: 0 dB is the loudest', range: 'LEVEL', v: rawOf(-20), key: 'End', shift: false, want: 'guard' },
    { name: 'level Home alone is refused: off', range: 'LEVEL', v: rawOf(-20), key: 'Home', shift: false, want: 'guard' },
    { name: 'a key the slider does not take', range: 'LEVEL', v: rawOf(-20), key: 'a', shift: false, want: null },
  ];
  for (const c of cases) assert.equal(page.keyValue(page[c.range], c.v, c.key, c.shift), c.want, c.name);
});

test('typed values: the nearest step in the control\'s own units', () => {
  const cases = [
    { name: 'gain in dB', field: 'gain', text: '30', want: 30 },
    { name: 'gain with its unit and spaces', field: 'gain', text: ' 27 dB ', want: 27 },
    { name: 'gain between steps goes to the nearest', field: 'gain', text: '25', want: 24 },
    { name: 'gain half-way goes up', field: 'gain', text: '25.5', want: 27 },
    { name: 'gain just above the top rounds to it', field: 'gain', text: '67', want: 66 },
    { name: 'level in dB', field: 'level', text: '-30', want: rawOf(-30) },
    { name: 'level with the typographic minus', field: 'level', text: '−20 dB', want: rawOf(-20) },
    { name: 'level between half-dB steps', field: 'level', text: '-20.3', want: rawOf(-20.5) },
    { name: 'level with a decimal comma', field: 'level', text: '-3,5', want: rawOf(-3.5) },
    { name: 'level 0 dB', field: 'level', text: '0', want: 255 },
    { name: 'level off', field: 'level', text: 'off', want: 0 },
    { name: 'level −∞', field: 'level', text: '−∞', want: 0 },
  ];
  for (const c of cases) assert.deepEqual(page.typedValue(c.field, c.text), { value: c.want }, c.name);
  const bad = [
    { why: 'not a number', field: 'gain', text: 'loud', want: 'Type the gain in dB, for example 30.' },
    { why: 'empty', field: 'level', text: '', want: 'Type the level in dB, for example −20, or off.' },
    { why: 'gain above the range', field: 'gain', text: '70', want: 'Gain goes from 0 to 66 dB.' },
    { why: 'negative gain', field: 'gain', text: '-6', want: 'Gain goes from 0 to 66 dB.' },
    { why: 'a level above 0 dB would be louder than the device goes', field: 'level', text: '+3', want: 'The loudest level is 0 dB.' },
    { why: 'below the quietest step', field: 'level', text: '-140', want: 'The quietest level is −127.5 dB; type off for silence.' },
    { why: 'two numbers', field: 'level', text: '-3 -4', want: 'Type the level in dB, for example −20, or off.' },
  ];
  for (const b of bad) assert.deepEqual(page.typedValue(b.field, b.text), { error: b.want }, b.why);
});

test('a read-back mismatch in dB, Mic/Line and On/Off rather than the device\'s numbers', () => {
  const cases = [
    { name: 'gain in 3 dB units', c: ['input', 1, 'gain'], msg: 'DPRO readback mismatch: requested 7, received 20', want: { asked: '21 dB', got: '60 dB' } },
    { name: 'raw level', c: ['output', 2, 'level'], msg: 'DPRO readback mismatch: requested 195, received 255', want: { asked: '−30 dB', got: '0 dB' } },
    { name: 'a silent output', c: ['output', 1, 'level'], msg: 'DPRO readback mismatch: requested 0, received 1', want: { asked: '−∞ dB', got: '−127 dB' } },
    { name: 'mode', c: ['input', 2, 'mode'], msg: 'DPRO readback mismatch: requested 1, received 0', want: { asked: 'Line', got: 'Mic' } },
    { name: 'a switch', c: ['input', 1, 'phantom'], msg: 'DPRO readback mismatch: requested 0, received 1', want: { asked: 'Off', got: 'On' } },
    { name: 'any other message', c: ['input', 1, 'gain'], msg: 'Another operation is in progress. Please wait.', want: null },
  ];
  for (const c of cases) assert.deepEqual(page.mismatchWords(page.control(...c.c), c.msg), c.want, c.name);
});

test('after a time-out the words follow what the device holds', () => {
  const level = page.control('output', 2, 'level');
  const cases = [
    { name: 'held: applied, confirmed late', asked: 195, held: 195, busy: false,
      want: { applied: true, text: 'Applied: the device holds −30 dB, but confirmed it late.' } },
    { name: 'not held: not applied', asked: 195, held: 252, busy: false,
      want: { applied: false, text: 'Not applied: the device did not take −30 dB; it holds −1.5 dB.' } },
    { name: 'still working: nothing can be said', asked: 195, held: 252, busy: true,
      want: { applied: false, text: 'Not confirmed: the device has not answered for −30 dB yet; the value shown is the last it confirmed.' } },
    { name: 'nothing read', asked: 195, held: null, busy: false,
      want: { applied: false, text: 'Not confirmed: the device has not answered for −30 dB yet; the value shown is the last it confirmed.' } },
  ];
  for (const c of cases) assert.deepEqual(page.lateWords(level, c.asked, c.held, c.busy), c.want, c.name);
});

test('Line → Mic: which inputs would keep PAD on', () => {
  const with_ = (patch) => { const s = structuredClone(DEMO); patch(s); return s; };
  const cases = [
    { name: 'PAD off: nothing to warn of', s: with_(() => {}), ch: 1, want: [] },
    { name: 'PAD on this input', s: with_((s) => { s.inputs[0].pad = true; }), ch: 1, want: [1] },
    { name: 'PAD on the other, unlinked input does not count', s: with_((s) => { s.inputs[1].pad = true; }), ch: 1, want: [] },
    { name: 'linked: both go to Mic', s: with_((s) => { s.input_link = true; s.inputs[0].pad = true; s.inputs[1].pad = true; }), ch: 2, want: [1, 2] },
  ];
  for (const c of cases) assert.deepEqual(page.padOnGoingToMic(c.s, c.ch), c.want, c.name);
});

test('one gesture, one log line: its service events are held back and written as one line when it ends', () => {
  const ev = (time, text, kind = 'success') => ({ time, kind, text });
  const level = page.control('output', 2, 'level');
  const line = page.changeText(level, 252, 195, LABELS);
  assert.equal(line, 'Output 2 · level −1.5 → −30 dB');
  const cases = [
    {
      name: 'a drag of many steps is one line; events before it and of other controls stay',
      before: [ev(99, 'Input 1 · gain → 30 dB · demo')],
      during: [ev(100.1, 'Output 2 · level → -2 dB · demo'), ev(100.2, 'Input 2 · hpf → On · demo'), ev(100.3, 'Output 2 · level → -10 dB · demo'), ev(101.9, 'Output 2 · level → -30 dB · demo')],
      want: [line, 'Input 2 · hpf → On · demo', 'Input 1 · gain → 30 dB · demo'],
    },
    {
      name: 'a gesture of one change keeps the service\'s own line',
      before: [], during: [ev(100.4, 'Output 2 · level → -30 dB · demo')],
      want: ['Output 2 · level → -30 dB · demo'],
    },
    {
      name: 'a failure is not part of the line',
      before: [], during: [ev(100.1, 'Output 2 · level → -2 dB · demo'), ev(100.2, 'Timed out', 'error'), ev(100.3, 'Output 2 · level → -30 dB · demo')],
      want: [line, 'Timed out'],
    },
    { name: 'nothing confirmed, no line', before: [], during: [], want: [] },
  ];
  for (const c of cases) {
    const log = page.newPageLog();
    page.takeEvents(log, c.before);
    const g = { control: level, label: 'Output 2 · level', before: new Map(), start: 100, end: null, events: [] };
    log.gestures.push(g);
    // The service's list grows one event at a time, each time sent whole.
    for (let i = 1; i <= c.during.length; i++) page.takeEvents(log, [...c.before, ...c.during.slice(0, i)].reverse());
    const mid = log.entries.map((e) => e.text);
    assert.ok(!mid.some((t) => t.startsWith('Output 2 · level')), `${c.name}: nothing of the gesture shows while it is open`);
    page.endGesture(log, g, line, 102);
    // A late copy of one of its events, sent again in the next list, is still its own.
    page.takeEvents(log, [...c.before, ...c.during].reverse());
    assert.deepEqual(log.entries.map((e) => e.text), c.want, c.name);
  }
});

test('a gesture takes only its own events: not those of the next gesture just after it, nor those of an older list again', () => {
  const ev = (time, text) => ({ time, kind: 'success', text });
  const level = page.control('output', 2, 'level');
  const log = page.newPageLog();
  const first = { control: level, label: 'Output 2 · level', before: new Map(), start: 100, end: null, events: [] };
  log.gestures.push(first);
  const a = [ev(100.2, 'Output 2 · level → -2 dB · demo'), ev(100.4, 'Output 2 · level → -3 dB · demo')];
  page.takeEvents(log, [...a].reverse());
  page.endGesture(log, first, 'Output 2 · level −1.5 → −3 dB', 100.5);
  // The next gesture on the same fader starts 0.1 s later.
  const next = { control: level, label: 'Output 2 · level', before: new Map(), start: 100.6, end: null, events: [] };
  log.gestures.push(next);
  const b = ev(100.7, 'Output 2 · level → -4 dB · demo');
  page.takeEvents(log, [b, ...a].reverse());
  assert.deepEqual(next.events, [b], 'the event after the first gesture ended is the next one\'s');
  // A list from before the newest event, then the newest again: nothing is taken twice.
  page.takeEvents(log, [...a].reverse());
  page.takeEvents(log, [b, ...a].reverse());
  assert.deepEqual(next.events, [b]);
  page.endGesture(log, next, 'Output 2 · level −3 → −4 dB', 101);
  assert.deepEqual(log.entries.map((e) => e.text), ['Output 2 · level → -4 dB · demo', 'Output 2 · level −1.5 → −3 dB']);
});

test('the page keeps 200 log lines, more than the service\'s 30, each once', () => {
  const log = page.newPageLog();
  const all = Array.from({ length: 250 }, (_, i) => ({ time: i, kind: 'success', text: `Input 1 · gain → ${i % 23 * 3} dB · demo` }));
  // The service sends its newest 30, newest first, after each new event.
  for (let n = 1; n <= all.length; n++) page.takeEvents(log, all.slice(Math.max(0, n - 30), n).reverse());
  assert.equal(log.entries.length, 200);
  assert.deepEqual(log.entries.map((e) => e.time), Array.from({ length: 200 }, (_, i) => 249 - i));
});
