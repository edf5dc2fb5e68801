// Every recall the page can plan, checked against the device's rules written apart from the
// page's own model: each set is accepted in turn and the sets end where the preview promised.
// The page's planner runs here without a browser, as the preview calls it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { page, LABELS } from './page-script.mjs';

const clone = (v) => JSON.parse(JSON.stringify(v));
const inputs = (a, b = a) => [{ channel: 1, ...a }, { channel: 2, ...b }];
const outputs = (a, b = a) => [{ channel: 1, ...a }, { channel: 2, ...b }];

// The device's rules, written apart from the page's own model, to check its plans against.
function deviceApply(v, { group, field, channel, value }) {
  const fields = group === 'input' ? ['mode', 'hpf', 'pad', 'phantom', 'gain'] : ['mute', 'level'];
  const recs = group === 'input' ? v.inputs : v.outputs;
  const link = `${group}_link`;
  if (field === 'link') {
    v[link] = value;
    if (value) for (const f of fields) recs[1][f] = recs[0][f];
    return;
  }
  if (field === 'pad' && (v.input_link ? v.inputs : [v.inputs[channel - 1]]).some((r) => r.mode !== 1)) throw new Error('PAD refused outside Line mode');
  recs[channel - 1][field] = value;
  if (v[link]) recs[2 - channel][field] = value;
}
const KEYS = ['input.link', 'output.link', ...[1, 2].flatMap((c) => ['mode', 'pad', 'phantom', 'hpf', 'gain'].map((f) => `input.${c}.${f}`)),
  ...[1, 2].flatMap((c) => ['mute', 'level'].map((f) => `output.${c}.${f}`))];
function randomValues(rnd) {
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const input = () => ({ gain: pick([0, 3, 24, 30, 66]), phantom: rnd() < 0.5, hpf: rnd() < 0.5, pad: rnd() < 0.5, mode: pick([0, 1]) });
  const output = () => ({ level: pick([0, 100, 200, 255]), mute: rnd() < 0.5 });
  const v = { inputs: inputs(input(), input()), outputs: outputs(output(), output()), input_link: rnd() < 0.4, output_link: rnd() < 0.4 };
  if (v.input_link) v.inputs[1] = { ...v.inputs[0], channel: 2 };
  if (v.output_link) v.outputs[1] = { ...v.outputs[0], channel: 2 };
  return v;
}

test('every planned recall is accepted set by set by the device\'s rules and ends at what its preview promised', () => {
  let seed = 20261216;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const cases = Array.from({ length: 400 }, () => ({ current: randomValues(rnd), target: randomValues(rnd), leaveOut: rnd() < 0.5 ? Math.floor(rnd() * 16) : -1 }));
  // The page's own planner, as the preview uses it: every row of a difference included but one.
  const planned = cases.map(({ current, target, leaveOut }) => {
    const cur = page.snapshotValues(current);
    const tgt = page.snapshotValues(target);
    const choice = new Map(leaveOut >= 0 ? [[page.CONTROLS[leaveOut], false]] : []);
    const model = page.recallModel(cur, tgt, choice, new Set(), LABELS);
    return { error: model.planError, end: page.valuesRecord(model.end), rows: model.rows.map((r) => [r.control.id, r.status]),
      sets: model.steps.map((s) => page.setBody(s.control, s.value)) };
  });
  assert.deepEqual(page.CONTROLS.map((c) => c.id), KEYS);
  let sets = 0;
  planned.forEach((plan, i) => {
    const { current, target, leaveOut } = cases[i];
    assert.equal(plan.error, '', `case ${i}`);
    const device = clone(current);
    for (const body of plan.sets) deviceApply(device, body);
    assert.deepEqual(device, plan.end, `case ${i}: the sets end where the preview said`);
    // Without a row left out (and no link waiting on a safe), the recall ends at the preset.
    if (leaveOut < 0) assert.deepEqual(device, target, `case ${i}`);
    // A row left out keeps its control as it was, unless a link copies channel 1 over it.
    if (leaveOut >= 0) {
      const [group, a, field] = KEYS[leaveOut].split('.');
      const at = (v) => (a === 'link' ? v[`${group}_link`] : v[`${group}s`][Number(a) - 1][field]);
      if (!(a === '2' && device[`${group}_link`])) assert.equal(at(device), at(current), `case ${i}: ${KEYS[leaveOut]} left out`);
    }
    sets += plan.sets.length;
  });
  assert.ok(sets > 400, `${sets} sets planned`);
});
