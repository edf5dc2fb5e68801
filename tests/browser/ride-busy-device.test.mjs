// Riding a control while another client's long job holds the service: the page keeps its newest
// value through the busy refusals and sends it when that job ends, without showing an error.
// Device mode against the simulator, inside the private test network of scripts/with-test-network.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserTests, connectDevice, deviceSkip, holdPosts, screenshot, waitFor, withDevice, IN_TEST_NETWORK } from './harness.mjs';

const skip = deviceSkip();
browserTests({ needed: IN_TEST_NETWORK });

const BUSY_MESSAGE = 'Another operation is in progress. Please wait.';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a ride that meets another client\'s long job sends its newest value when the job ends', { skip, timeout: 120000 }, () => withDevice(async ({ sim, backend, p, page }) => {
  await connectDevice(page);
  const gainSel = '[data-channel="input.1"] .slot-gain';
  const start = (await backend.state()).snapshot.inputs[0].gain;
  const newest = start + 9;
  assert.ok(newest <= 66, `room to ride up from ${start} dB`);

  // Another client's recall of four switches, each answer of the device held back: a job of
  // several seconds, longer than a page would once wait before giving up with an error.
  for (const pc of ['01 1', '01 2', '05 1', '05 2']) assert.match(await sim.command(`fault delay ${pc} 900`), /^ok/);
  const values = structuredClone((await backend.state()).snapshot);
  for (const input of values.inputs) input.hpf = !input.hpf;
  for (const output of values.outputs) output.mute = !output.mute;

  // The page's first step is on its way when the other job starts, so the service refuses it.
  const release = await holdPosts(page, '/api/set');
  await page.focus(`${gainSel} .slider`);
  await page.keyboard.press('ArrowRight');
  await waitFor(() => p.posts('/api/set').length >= 1, { what: 'the first step' });
  const recall = backend.post('recall', { values });
  recall.catch(() => {});  // a failure below ends the backend under it; that failure is the one to report
  await waitFor(async () => (await backend.state()).busy === 'recall', { timeout: 10000, what: 'the other client\'s recall to start' });
  const started = Date.now();
  await release();
  await waitFor(() => p.statuses('/api/set').includes(409), { timeout: 10000, what: 'the busy refusal' });

  // The ride goes on meanwhile; only the newest value matters.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(([s, want]) => document.querySelector(s).getAttribute('aria-valuenow') === want, [`${gainSel} .slider`, String(newest)]);
  assert.equal((await page.textContent(`${gainSel} .readout-val`)).trim(), `${start} dB`, 'the readout keeps the confirmed value');
  await sleep(Math.max(0, 6000 - (Date.now() - started)));
  assert.equal((await backend.state()).busy, 'recall', 'the other job still runs after six seconds');
  assert.equal(await page.evaluate((m) => document.body.innerText.includes(m), BUSY_MESSAGE), false, 'no busy error while it runs');
  await screenshot(page, 'ride-waits-for-another-job');

  const answered = await recall;
  assert.equal(answered.status, 200, JSON.stringify(answered.body));
  await page.waitForSelector(`${gainSel} .slider-ctl:not(.is-pending)`, { timeout: 30000 });
  assert.equal((await page.textContent(`${gainSel} .readout-val`)).trim(), `${newest} dB`);
  assert.equal(await sim.command('get 04 1'), `ok ${newest / 3}`, 'the device holds the newest value');
  const sets = p.posts('/api/set').map((r) => JSON.parse(r.body).value);
  assert.equal(sets.at(-1), newest);
  assert.deepEqual(p.statuses('/api/set').filter((s) => s !== 200 && s !== 409), [], 'nothing but busy refusals and confirmations');
  assert.equal(p.statuses('/api/set').at(-1), 200);
  assert.equal(await page.evaluate((m) => document.body.innerText.includes(m), BUSY_MESSAGE), false, 'no busy error after it');
  assert.match((await backend.state()).events[0].text, new RegExp(`^Input 1 · gain → ${newest} dB · confirmed$`));
  await sim.command('fault clear');
}));
