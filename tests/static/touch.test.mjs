// The page's pointer gestures, big meters and preset preview order, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import './page-script.mjs';

const page = vm.runInThisContext('({ dragIntent, rideValue, previewRows, control, GAIN, LEVEL })');

test('a press becomes a ride only when it moves sideways past the slop of its pointer', () => {
  const cases = [
    { name: 'a mouse that has not moved', dx: 0, dy: 0, type: 'mouse', want: null },
    { name: 'a mouse 2 px sideways: a tremor', dx: 2, dy: 0, type: 'mouse', want: null },
    { name: 'a mouse 4 px sideways', dx: 4, dy: 0, type: 'mouse', want: 'ride' },
    { name: 'a finger 6 px sideways: still a tap', dx: 6, dy: 0, type: 'touch', want: null },
    { name: 'a finger 6 px each way: still a tap', dx: 6, dy: 6, type: 'touch', want: null },
    { name: 'a finger 12 px left', dx: -12, dy: 3, type: 'touch', want: 'ride' },
    { name: 'a finger swiping down', dx: 4, dy: 30, type: 'touch', want: 'scroll' },
    { name: 'a finger swiping up at 45°: the page wins a tie', dx: 20, dy: -20, type: 'touch', want: 'scroll' },
    { name: 'a pen 7 px sideways', dx: 7, dy: 1, type: 'pen', want: 'ride' },
    { name: 'an unknown pointer is treated as a finger', dx: 8, dy: 0, type: '', want: null },
  ];
  for (const c of cases) {
    assert.equal(page.dragIntent(c.dx, c.dy, c.type), c.want, c.name);
  }
});

test('a ride moves the value by the travel from where it was, never to the finger', () => {
  const cases = [
    { name: 'no travel keeps the value', range: page.GAIN, start: 18, dx: 0, width: 330, want: 18 },
    { name: 'a third of the track up', range: page.GAIN, start: 18, dx: 110, width: 330, want: 39 },
    { name: 'a small travel snaps to the nearest step', range: page.GAIN, start: 18, dx: 12, width: 330, want: 21 },
    { name: 'less than half a step stays put', range: page.GAIN, start: 18, dx: 7, width: 330, want: 18 },
    { name: 'down past the start of the track stops at its end', range: page.GAIN, start: 6, dx: -300, width: 330, want: 0 },
    { name: 'up past the end stops at the top', range: page.GAIN, start: 60, dx: 300, width: 330, want: 66 },
    // −30…0 dB holds 55 % of the track: a fifth of it down from −1.5 dB lands at −12.5 dB (raw 230), not −27.
    { name: 'output level, by the fader\'s taper', range: page.LEVEL, start: 252, dx: -51, width: 255, want: 230 },
    { name: 'output level below −30 dB, where the taper is coarse', range: page.LEVEL, start: 195, dx: -51, width: 255, want: 147 },
    { name: 'a track with no width yet keeps the value', range: page.LEVEL, start: 200, dx: 40, width: 0, want: 200 },
  ];
  for (const c of cases) {
    assert.equal(page.rideValue(c.range, c.start, c.dx, c.width), c.want, c.name);
  }
});

test('a recall preview lists the rows that change first and leaves out the rows that end where they are', () => {
  const row = (id, status) => {
    const [group, a, field] = id.split('.');
    return { control: page.control(group, a === 'link' ? 0 : Number(a), a === 'link' ? 'link' : field), status };
  };
  const cases = [
    {
      name: 'the phone preview of a partial recall: the two rows that apply come before seven left out',
      rows: [
        row('input.link', 'left'), row('input.1.mode', 'left'), row('input.1.pad', 'left'), row('input.1.phantom', 'left'),
        row('input.1.hpf', 'left'), row('input.1.gain', 'apply'), row('input.2.gain', 'left'), row('output.1.mute', 'left'),
        row('output.1.level', 'apply'),
      ],
      want: ['input.1.gain', 'output.1.level', 'input.link', 'input.1.mode', 'input.1.pad', 'input.1.phantom', 'input.1.hpf', 'input.2.gain', 'output.1.mute'],
      unlisted: [],
    },
    {
      name: 'a row copied by the link changes the device; one that follows and ends the same is only counted',
      rows: [row('input.1.gain', 'safe'), row('input.2.gain', 'stays'), row('input.2.hpf', 'stays'), row('output.1.level', 'apply'), row('output.2.level', 'copied')],
      want: ['output.1.level', 'output.2.level', 'input.1.gain'],
      unlisted: [['input', 2]],
    },
    { name: 'nothing differs', rows: [], want: [], unlisted: [] },
  ];
  for (const c of cases) {
    const got = page.previewRows(c.rows);
    assert.deepEqual(got.listed.map((r) => r.control.id), c.want, c.name);
    assert.deepEqual([...got.unlisted], c.unlisted, c.name);
  }
});
