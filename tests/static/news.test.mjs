// The pushed news's pure parts: clips caught from the peaks, where a tab takes its news from,
// and what the leading tab answers a newcomer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import './page-script.mjs';

const { meterTargets, newsSource, leaderReplies, NEWS } = vm.runInThisContext('({ meterTargets, newsSource, leaderReplies, NEWS })');

test('a clip between two reports is caught from the peak, and the peak is held above the level', () => {
  const live = (levels, peak) => ({ valid: true, status: 'live', levels, peak });
  const cases = [
    { name: 'a clip seen only in the peak', report: live([-30, -30, -30, -30], [0, -30, -30, -30]),
      want: [[-30, 0, true], [-30, -30, false], [-30, -30, false], [-30, -30, false]] },
    { name: 'a peak just below full scale is no clip', report: live([-30, -30, -30, -30], [-0.5, -12, -30, -90]),
      want: [[-30, -0.5, false], [-30, -12, false], [-30, -30, false], [-30, -30, false]] },
    { name: 'a clip in the level with an older peak', report: live([0, -6, -6, -6], [-6, -6, -6, -6]),
      want: [[0, 0, true], [-6, -6, false], [-6, -6, false], [-6, -6, false]] },
    { name: 'a polled report has no peak: the level stands for it', report: { valid: true, status: 'live', levels: [-20, 0, -90, -45] },
      want: [[-20, -20, false], [0, 0, true], [-90, -90, false], [-45, -45, false]] },
  ];
  for (const c of cases) {
    assert.deepEqual(meterTargets(c.report).map((t) => [t.target, t.peak, t.clip]), c.want, c.name);
  }
});

test('peaks that cannot count never light a clip', () => {
  const floorAll = [[-90, -90, false], [-90, -90, false], [-90, -90, false], [-90, -90, false]];
  const cases = [
    // A stale or offline report keeps no levels; a peak left beside them is old news.
    { name: 'a report marked invalid', report: { valid: false, status: 'stale', levels: null, peak: [0, 0, 0, 0] }, want: floorAll },
    // The stream sends null where a meter has no level.
    { name: 'null peaks', report: { valid: true, status: 'live', levels: [-90, -90, -90, -90], peak: [null, null, null, null] }, want: floorAll },
    // Anything that is not a number is ignored rather than read as 0.
    { name: 'peaks that are not numbers', report: { valid: true, status: 'live', levels: [-90, -90, -90, -90], peak: ['x', {}, [], 'NaN'] }, want: floorAll },
    // A peak array of another shape names no meter beyond its end.
    { name: 'a short peak array', report: { valid: true, status: 'live', levels: [-90, -90, -90, -90], peak: [] }, want: floorAll },
    { name: 'peak not an array', report: { valid: true, status: 'live', levels: [-90, -90, -90, -90], peak: 0 }, want: floorAll },
  ];
  for (const c of cases) {
    assert.deepEqual(meterTargets(c.report).map((t) => [t.target, t.peak, t.clip]), c.want, c.name);
  }
});

test('news: a tab streams, is relayed to, waits a moment or polls', () => {
  const t0 = 10000;
  const cases = [
    { name: 'the leader with its stream open', n: { leading: true, own: true, phase: 'open', at: 0 }, now: t0, want: 'stream' },
    // A tab that has only just started reads its own stream until it hears of a leader.
    { name: 'a tab not yet leading, with a stream of its own', n: { leading: false, own: true, phase: 'open', at: 0 }, now: t0, want: 'stream' },
    { name: 'the leader opening its stream', n: { leading: true, own: true, phase: 'waiting', at: t0 }, now: t0 + NEWS.graceMs - 1, want: 'wait' },
    { name: 'a stream that does not open in time', n: { leading: true, own: true, phase: 'waiting', at: t0 }, now: t0 + NEWS.graceMs, want: 'poll' },
    { name: 'the leader whose stream failed', n: { leading: true, own: true, phase: 'closed', at: t0 }, now: t0, want: 'poll' },
    { name: 'a tab that has just asked the leader', n: { leading: false, own: false, phase: 'waiting', at: t0 }, now: t0 + 10, want: 'wait' },
    { name: 'a tab the leader relays to', n: { leading: false, own: false, phase: 'open', at: t0 }, now: t0 + NEWS.relayStaleMs - 1, want: 'relay' },
    { name: 'a leader gone quiet', n: { leading: false, own: false, phase: 'open', at: t0 }, now: t0 + NEWS.relayStaleMs, want: 'poll' },
    { name: 'a leader that said goodbye', n: { leading: false, own: false, phase: 'closed', at: t0 }, now: t0, want: 'poll' },
  ];
  for (const c of cases) assert.equal(newsSource(c.n, c.now), c.want, c.name);
});

test('news: the leader answers a newcomer with the newest state and meters, and nothing else', () => {
  const last = { state: { connected: true }, meters: { status: 'live' } };
  const cases = [
    { name: 'a hello to a streaming leader', m: { t: 'hello' }, n: { leading: true, own: true, phase: 'open', at: 0 }, last,
      want: [{ t: 'alive', streaming: true }, { t: 'state', d: last.state }, { t: 'meters', d: last.meters }] },
    { name: 'a hello before anything came', m: { t: 'hello' }, n: { leading: true, own: true, phase: 'open', at: 0 }, last: { state: null, meters: null },
      want: [{ t: 'alive', streaming: true }] },
    { name: 'a hello to a leader without its stream: old news would mislead', m: { t: 'hello' }, n: { leading: true, own: true, phase: 'closed', at: 0 }, last,
      want: [{ t: 'alive', streaming: false }] },
    { name: 'a tab that does not lead answers nothing', m: { t: 'hello' }, n: { leading: false, own: false, phase: 'open', at: 0 }, last, want: [] },
    { name: 'another tab\'s relay is not answered', m: { t: 'state', d: {} }, n: { leading: true, own: true, phase: 'open', at: 0 }, last, want: [] },
  ];
  for (const c of cases) assert.deepEqual(leaderReplies(c.m, c.n, c.last), c.want, c.name);
});

test('news: a newcomer also hears of an attempt to reconnect that waits', () => {
  const waiting = { status: 'waiting', next_at: 100, in_seconds: 4, attempt: 2, local_ip: '169.254.105.31', device_ip: '169.254.217.249' };
  const last = { state: { connected: false }, meters: null, reconnect: waiting };
  assert.deepEqual(leaderReplies({ t: 'hello' }, { leading: true, own: true, phase: 'open', at: 0 }, last),
    [{ t: 'alive', streaming: true }, { t: 'state', d: last.state }, { t: 'reconnect', d: waiting }]);
});

test('the countdown of the service\'s own attempts', () => {
  const { reconnectWords } = vm.runInThisContext('({ reconnectWords })');
  const news = (status, attempt = 3) => ({ status, next_at: null, in_seconds: null, attempt, local_ip: '169.254.105.31', device_ip: '169.254.217.249' });
  const cases = [
    { name: 'waiting', r: news('waiting'), left: 7.2, want: 'Reconnecting to 169.254.217.249 in 7 s (attempt 3)' },
    { name: 'waiting, rounded to the nearest second', r: news('waiting'), left: 14.6, want: 'Reconnecting to 169.254.217.249 in 15 s (attempt 3)' },
    { name: 'due: the attempt is about to run', r: news('waiting'), left: 0.2, want: 'Reconnecting to 169.254.217.249… (attempt 3)' },
    { name: 'past due on a slow page', r: news('waiting'), left: -3, want: 'Reconnecting to 169.254.217.249… (attempt 3)' },
    { name: 'running', r: news('trying', 1), left: 0, want: 'Reconnecting to 169.254.217.249… (attempt 1)' },
    { name: 'stopped by the user: nothing to count', r: news('stopped', 0), left: 0, want: '' },
    { name: 'idle', r: news('idle', 0), left: 0, want: '' },
    { name: 'no news', r: null, left: 0, want: '' },
  ];
  for (const c of cases) assert.equal(reconnectWords(c.r, c.left), c.want, c.name);
});
