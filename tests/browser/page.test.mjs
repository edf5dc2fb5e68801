// The control page against the real backend in demo mode, in headless Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { browser, backend, browserTests, startBackend, openPage, screenshot, waitFor, waitForPosts, assertNoMorePosts, holdPosts, report, holdNews, fakeNews, pushed, morePushed, lowContrast } from './harness.mjs';

// Each test bounds its own run; a hang fails that test rather than the whole file.
const T = { timeout: 40000 };
browserTests({ demo: true });
let p;

const ch = (key) => `[data-channel="${key}"]`;
const gain = (n) => `${ch(`input.${n}`)} .slot-gain`;
const level = (n) => `${ch(`output.${n}`)} .slot-level`;
const text = (sel) => p.page.textContent(sel).then((t) => t.trim());
const attr = (sel, name) => p.page.getAttribute(sel, name);
const waitText = (sel, want) => p.page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.trim() === w, [sel, want]);
const waitAttr = (sel, name, want) => p.page.waitForFunction(([s, n, w]) => document.querySelector(s)?.getAttribute(n) === w, [sel, name, want]);
const logTexts = () => p.page.$$eval('#log-list .ev-text', (els) => els.map((e) => e.textContent));

test('loads with no console error or CSP violation and shows the demo state at once', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  assert.equal(await page.title(), 'Lumivane');
  assert.ok(await page.$('#signal-groups'));
  await waitText('#conn-text', 'Connected to 169.254.217.249 via Demo interface');
  assert.equal(await page.isVisible('#demo-badge'), true);
  assert.equal(await attr('#conn-status', 'aria-live'), 'polite');
  assert.equal(await text(`${gain(1)} .readout-val`), '24 dB');
  assert.equal(await text(`${gain(2)} .readout-val`), '18 dB');
  assert.equal(await text(`${level(1)} .readout-val`), '−1.5 dB');
  assert.equal(await attr(`${gain(1)} .slider`, 'aria-valuetext'), 'Gain 24 dB');
  assert.equal(await attr(`${ch('input.1')} [data-field="phantom"]`, 'aria-checked'), 'true');
  assert.equal(await attr(`${ch('input.2')} [data-field="phantom"]`, 'aria-checked'), 'false');
  assert.equal(await attr('#output-link', 'aria-checked'), 'true');
  assert.equal(await attr('#input-link', 'aria-checked'), 'false');
  await waitText('#meter-status', 'demo');

  const first = await page.evaluate(() => performance.getEntriesByName('lumivane-first-state')[0]?.startTime);
  assert.ok(typeof first === 'number', 'the page marks the first state it shows');
  await page.waitForFunction((t) => performance.getEntriesByName('lumivane-first-values-drawn')[0]?.startTime >= t, first);
  // How quickly it shows is measured in bench/page_bench.mjs.
  await page.reload();
  await page.waitForSelector('body[data-conn="connected"]');
  for (const asset of ['/', '/app.js', '/styles.css', '/favicon.svg']) {
    await waitFor(() => p.rec.responses.some((r) => r.path === asset && r.status === 200), { what: `${asset} served` });
  }
  assert.deepEqual(p.rec.pageErrors, []);
  assert.deepEqual(p.rec.console, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  const size = fs.statSync(new URL('../../ui/static/app.js', import.meta.url)).size;
  report(`app.js is ${(size / 1024).toFixed(1)} KB`);
});

test('gain by keyboard: a step is sent at once, the newest value wins while one is on its way, PageUp/PageDown move 12 dB, jumps to an end take Shift', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const slider = `${gain(1)} .slider`;
  const lastPost = async (n) => (await waitForPosts(p, '/api/set', n)).at(-1);
  await page.focus(slider);
  let n = p.posts('/api/set').length;
  // A state poll can show the new value before the page has its own answer; the hold below must
  // not begin while that answer is still on its way, or the next step would wait behind it.
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/set'));
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'gain', channel: 1, value: 27 }]);
  assert.equal(p.posts('/api/set')[n].headers['x-dpro-token'], backend.config.token);
  assert.equal((await answered).status(), 200);
  await waitText(`${gain(1)} .readout-val`, '27 dB');
  await waitAttr(slider, 'aria-valuetext', 'Gain 27 dB');
  assert.equal(await attr(slider, 'aria-valuenow'), '27');
  assert.equal((await backend.state()).snapshot.inputs[0].gain, 27);

  // While one change is on its way, further presses only replace the next value: two changes, not four.
  const release = await holdPosts(page, '/api/set');
  n = p.posts('/api/set').length;
  await page.keyboard.press('ArrowUp');
  await waitForPosts(p, '/api/set', n);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await waitAttr(slider, 'aria-valuetext', 'Gain 39 dB (sending)');
  assert.equal(await text(`${gain(1)} .readout-val`), '27 dB', 'the readout keeps the confirmed value');
  await release();
  await waitText(`${gain(1)} .readout-val`, '39 dB');
  await waitAttr(slider, 'aria-valuetext', 'Gain 39 dB');
  assert.deepEqual(p.posts('/api/set').slice(n).map((r) => JSON.parse(r.body).value), [30, 39]);
  assert.ok(!p.statuses('/api/set').includes(409), 'no change was refused as busy');

  // Home/End jump to an end of the range, so alone they only explain themselves; with Shift they move.
  for (const key of ['Home', 'End']) {
    await page.keyboard.press(key);
    await waitText(`${gain(1)} .slider-hint`, `Hold Shift with ${key} to jump; the arrow keys move one step.`);
  }
  // PageUp/PageDown move four steps (12 dB) with no Shift.
  for (const [key, want] of [['PageDown', 27], ['Shift+End', 66], ['Shift+Home', 0]]) {
    n = p.posts('/api/set').length;
    // The pushed state can show the value before the page has its answer; the next press must
    // not meet this change still on its way, or it would only replace the next value.
    const done = page.waitForResponse((r) => r.url().endsWith('/api/set') && JSON.parse(r.request().postData() || '{}').value === want);
    await page.keyboard.press(key);
    assert.deepEqual((await lastPost(n)).value, want, key);
    await done;
    await waitAttr(slider, 'aria-valuetext', `Gain ${want} dB`);
  }
  // Nothing below 0 dB: the next change sent is the one after the refused step.
  n = p.posts('/api/set').length;
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('PageUp');
  await page.keyboard.press('PageUp');
  await waitAttr(slider, 'aria-valuetext', 'Gain 24 dB');
  assert.deepEqual(p.posts('/api/set').slice(n).map((r) => JSON.parse(r.body).value)[0], 12, 'the step below 0 dB sent nothing');
  // Presses in quick succession are one gesture: its one line ends at the value it came to.
  await page.waitForFunction(() => /^Input 1 · gain (→ 24 dB · demo|\d+ → 24 dB)$/.test(document.querySelector('#log-list .ev-text')?.textContent));
  assert.equal(await page.$eval('#log-list .ev', (e) => e.className), 'ev ev-success');
  assert.equal(await text(`${gain(2)} .readout-val`), '18 dB', 'an unlinked partner stays');
});

test('gain by pointer: a drag sends as it goes and the readout follows; a press without movement changes nothing; the wheel steps a focused slider', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const track = await page.$(`${gain(2)} .slider-track`);
  const thumb = await page.$(`${gain(2)} .slider-thumb`);
  const tb = await track.boundingBox();
  const hb = await thumb.boundingBox();
  const y = hb.y + hb.height / 2;
  let n = p.posts('/api/set').length;
  await page.mouse.move(hb.x + hb.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(tb.x + tb.width * (30 / 66), y, { steps: 4 });
  // Sent while the thumb is still held, and the readout follows the confirmation.
  const during = await waitForPosts(p, '/api/set', n);
  assert.deepEqual(Object.keys(during[0]), ['group', 'field', 'channel', 'value']);
  await page.waitForFunction((s) => document.querySelector(s).textContent.trim() !== '18 dB', `${gain(2)} .readout-val`);
  assert.equal(await page.isVisible(`${gain(2)} .dragging`), true, 'still dragging');
  await page.mouse.move(tb.x + tb.width * (40 / 66), y, { steps: 6 });
  await page.mouse.move(tb.x + tb.width * (36 / 66), y, { steps: 3 });
  await page.mouse.up();
  await waitFor(() => p.posts('/api/set').length > n && JSON.parse(p.posts('/api/set').at(-1).body).value === 36, { what: 'the value let go to be sent' });
  await waitText(`${gain(2)} .readout-val`, '36 dB');
  await waitFor(() => page.isHidden(`${gain(2)} .pending-tag`), { what: 'the pending mark to go' });
  assert.ok(!p.statuses('/api/set').includes(409), 'no change was refused as busy');

  // A stray click near the top of the range, on the track or on the thumb, changes nothing.
  n = p.posts('/api/set').length;
  await page.mouse.click(tb.x + tb.width * 0.97, tb.y + tb.height / 2);
  const held = await thumb.boundingBox();
  await page.mouse.click(held.x + held.width / 2, held.y + held.height / 2);
  await assertNoMorePosts(p, '/api/set', n, 'a press without movement sent nothing');
  assert.equal(await text(`${gain(2)} .readout-val`), '36 dB');

  // Each stepper click is one step, sent at once or as the newest value after the one on its way.
  n = p.posts('/api/set').length;
  await page.click(`${gain(2)} .step-down`);
  await page.click(`${gain(2)} .step-down`);
  await waitText(`${gain(2)} .readout-val`, '30 dB');
  assert.equal(JSON.parse(p.posts('/api/set').at(-1).body).value, 30);

  // The wheel: one step per notch, however large the notch, and only on the focused slider.
  await page.mouse.move(tb.x + tb.width / 2, y);
  await page.mouse.wheel(0, -400);
  n = p.posts('/api/set').length;
  await page.focus(`${gain(2)} .slider`);
  await page.hover(`${gain(2)} .slider`);
  await page.mouse.wheel(0, -400);
  assert.deepEqual((await waitForPosts(p, '/api/set', n))[0].value, 33, 'the unfocused wheel sent nothing; the focused one stepped once');
  await waitText(`${gain(2)} .readout-val`, '33 dB');
});

test('output level: raw value with its dB label, half-dB key steps from −30 dB up, and the linked partner moves with it', T, async () => {
  p = await openPage(browser, backend.url + '/');
  assert.equal(await text(`${level(2)} .readout-sub`), 'raw 252');
  await p.page.focus(`${level(2)} .slider`);
  let n = p.posts('/api/set').length;
  await p.page.keyboard.press('ArrowDown');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'output', field: 'level', channel: 2, value: 251 }]);
  await waitText(`${level(2)} .readout-val`, '−2 dB');
  await waitText(`${level(1)} .readout-val`, '−2 dB');
  assert.equal(await text(`${level(1)} .readout-sub`), 'raw 251');
  n = p.posts('/api/set').length;
  await p.page.keyboard.press('Shift+ArrowDown');
  assert.deepEqual((await waitForPosts(p, '/api/set', n))[0].value, 250);
  await waitText(`${level(2)} .readout-val`, '−2.5 dB');
  assert.equal(await attr(`${level(2)} .slider`, 'aria-valuetext'), 'Level -2.5 dB, raw 250');
  // Whether the two presses made one gesture or two, the newest line ends at the value reached.
  await waitFor(async () => /−2\.5 dB/.test((await logTexts())[0] || ''), { what: 'the log to show the change' });
  // Home would cut the output to nothing: alone it only explains itself.
  await p.page.keyboard.press('Home');
  await waitText(`${level(2)} .slider-hint`, 'Hold Shift with Home to jump; the arrow keys move one step.');

  // Mute of a linked output mutes both.
  await p.page.click(`${ch('output.1')} [data-field="mute"]`);
  await waitAttr(`${ch('output.2')} [data-field="mute"]`, 'aria-checked', 'true');
  assert.equal(await attr(`${ch('output.1')} [data-field="mute"]`, 'aria-checked'), 'true');
  assert.equal(await text(`${ch('output.2')} [data-field="mute"] .sw-state`), 'On');
});

test('PAD is disabled with its reason in Mic mode and works after switching to Line', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const pad = `${ch('input.1')} [data-field="pad"]`;
  assert.equal(await attr(pad, 'aria-disabled'), 'true');
  assert.equal(await text(`${ch('input.1')} .pad-reason`), 'PAD is available only in Line mode.');
  let n = p.posts('/api/set').length;
  // A disabled PAD sends nothing: the only change after its click is the mode's.
  await p.page.click(pad, { force: true });

  await p.page.click(`${ch('input.1')} .seg-btn[data-mode="1"]`);
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'mode', channel: 1, value: 1 }]);
  await waitAttr(`${ch('input.1')} .seg-btn[data-mode="1"]`, 'aria-pressed', 'true');
  await p.page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-disabled') === null, pad);
  assert.equal(await p.page.isVisible(`${ch('input.1')} .pad-reason`), false);
  assert.equal(await attr(`${ch('input.2')} [data-field="pad"]`, 'aria-disabled'), 'true', 'input 2 is still in Mic mode');

  n = p.posts('/api/set').length;
  await p.page.click(pad);
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'pad', channel: 1, value: true }]);
  await waitAttr(pad, 'aria-checked', 'true');
  assert.equal((await logTexts())[0], 'Input 1 · PAD → On · demo');
});

test('enabling the input link asks first, then copies input 1 to input 2; linked changes apply to both', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  assert.match(await text('#input-link-hint'), /copies Input 1 to Input 2/);
  let n = p.posts('/api/set').length;
  await page.click('#input-link');
  await page.waitForSelector('#confirm[open]');
  assert.match(await text('#confirm-body'), /copies every setting of Input 1 to Input 2/);
  assert.match(await text('#confirm-body'), /gain 24 dB, 48V On, HPF On, PAD Off, Mic/);
  // What the copy changes on the partner, old → new, and the phantom warning, since 48V goes on there.
  assert.match(await text('#confirm-body'), /Input 2: gain 18 → 24 dB, 48V Off → On[,.]/);
  assert.match(await text('#confirm-body'), /Input 2 will get 48 V phantom power/);
  assert.equal(await text('#confirm-ok'), 'Link, with 48 V on both');
  await screenshot(page, 'desktop-confirm-link');
  // Cancel sends nothing: the only change after it is the confirmed one below.
  await page.click('#confirm button[value="cancel"]');
  assert.equal(await attr('#input-link', 'aria-checked'), 'false');

  await page.click('#input-link');
  await page.click('#confirm-ok');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'link', value: true }]);
  await waitAttr('#input-link', 'aria-checked', 'true');
  await waitText(`${gain(2)} .readout-val`, '24 dB');
  assert.equal(await attr(`${ch('input.2')} [data-field="phantom"]`, 'aria-checked'), 'true');
  assert.equal(await page.isVisible(`${ch('input.2')} .linked-badge`), true);
  assert.equal((await logTexts())[0], 'Input link → On · demo');

  n = p.posts('/api/set').length;
  await page.click(`${ch('input.2')} [data-field="hpf"]`);
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'hpf', channel: 2, value: false }]);
  await waitAttr(`${ch('input.1')} [data-field="hpf"]`, 'aria-checked', 'false');
  assert.equal(await attr(`${ch('input.2')} [data-field="hpf"]`, 'aria-checked'), 'false');

  // Switching the link off asks nothing and leaves both inputs as they are.
  n = p.posts('/api/set').length;
  await page.click('#input-link');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'link', value: false }]);
  await waitAttr('#input-link', 'aria-checked', 'false');
  assert.equal(await page.isVisible('#confirm[open]'), false);
});

test('phantom power asks before switching on and not before switching off', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const ph2 = `${ch('input.2')} [data-field="phantom"]`;
  let n = p.posts('/api/set').length;
  await page.focus(ph2);
  await page.keyboard.press('Space');
  await page.waitForSelector('#confirm[open]');
  assert.match(await text('#confirm-title'), /phantom power/);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'the safe answer has the focus');
  // Escape sends nothing: the only change after it is the confirmed one below.
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'phantom', 'focus returns to the switch');

  await page.keyboard.press('Enter');
  await page.waitForSelector('#confirm[open]');
  await page.click('#confirm-ok');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'phantom', channel: 2, value: true }]);
  await waitAttr(ph2, 'aria-checked', 'true');

  // A click while the page still sees the first change's job running is refused with "Please
  // wait", as it should be; the test clicks once the switch takes changes again.
  const ph1 = `${ch('input.1')} [data-field="phantom"]`;
  await waitFor(async () => (await page.getAttribute(ph1, 'aria-disabled')) !== 'true', { what: 'the switch to take changes again' });
  n = p.posts('/api/set').length;
  await page.click(ph1);
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'phantom', channel: 1, value: false }]);
  await waitAttr(`${ch('input.1')} [data-field="phantom"]`, 'aria-checked', 'false');
  assert.equal(await page.isVisible('#confirm[open]'), false);
});

test('a failed change shows its error beside the control and returns to the confirmed value', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  // Hold the page's news so it still believes it is connected when the device goes away.
  const release = await holdNews(page);
  assert.equal((await backend.post('disconnect', {})).status, 200);
  const n = p.posts('/api/set').length;
  await page.focus(`${gain(1)} .slider`);
  await page.keyboard.press('ArrowRight');
  await waitForPosts(p, '/api/set', n);
  await waitText(`${gain(1)} .ctl-error`, 'Connect to a device before changing parameters.');
  assert.equal(await text(`${gain(1)} .readout-val`), '24 dB');
  await waitAttr(`${gain(1)} .slider`, 'aria-valuetext', 'Gain 24 dB');
  assert.equal(await page.isVisible(`${gain(1)} .pending-tag`), false);
  await release();
  await waitText('#conn-text', 'Not connected');
});

test('an error of the state record shows in a banner that can be dismissed', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  assert.equal(await page.isVisible('#notice-error'), false);
  // Another client's failed change: the page learns of it only through the state record.
  assert.equal((await backend.post('set', { group: 'input', field: 'pad', channel: 1, value: true })).status, 400);
  await page.waitForSelector('#notice-error:not([hidden])');
  assert.equal(await text('#error-text'), 'PAD is available only in Line mode.');
  assert.equal(await attr('#notice-error', 'role'), 'alert');
  assert.equal((await logTexts())[0], 'PAD is available only in Line mode.');
  assert.equal(await page.$eval('#log-list .ev', (e) => e.className), 'ev ev-error');
  await page.click('#error-close');
  assert.equal(await page.isVisible('#notice-error'), false);
  // The same record again, as a reopened stream brings it first.
  const seen = await pushed(page, 'state');
  await page.evaluate(() => openStream());
  await page.waitForFunction((n) => window.__pushed.state > n, seen);
  assert.equal(await page.isVisible('#notice-error'), false, 'a dismissed message stays dismissed');
  await backend.post('set', { group: 'input', field: 'gain', channel: 1, value: 25 });
  await waitText('#error-text', 'Gain must be 0–66 dB in 3 dB steps.');
  assert.equal(await page.isVisible('#notice-error'), true, 'a new message shows again');
});

test('the controls wait for the first values, but at most a second, and then show dashes until they come', T, async () => {
  p = await openPage(browser, null);
  const { page } = p;
  // Every way to the state is held: the opening read, the stream and the polls.
  const held = [];
  let holding = true;
  const hold = async (route) => {
    if (!holding) { await route.continue().catch(() => {}); return; }
    held.push(route);
  };
  await page.route('**/api/state*', hold);
  await page.route('**/api/events', hold);
  const opened = Date.now();
  await page.goto(backend.url + '/');
  assert.equal(await page.isVisible('main'), false, 'no controls are laid out before the first values');
  assert.equal(await page.isVisible('header.topbar'), true);
  await page.waitForSelector('main', { state: 'visible', timeout: 5000 });
  assert.ok(Date.now() - opened >= 900, 'the controls waited for the values for a while');
  assert.equal(await text(`${gain(1)} .readout-val`), '—');
  holding = false;
  for (const route of held.splice(0)) await route.continue().catch(() => {});
  await page.waitForFunction((sel) => / dB$/.test(document.querySelector(sel).textContent.trim()), `${gain(1)} .readout-val`);
  await page.waitForFunction(() => performance.getEntriesByName('lumivane-first-values-drawn').length === 1);
});

test('before any value has been read, the page shows dashes rather than guesses', T, async () => {
  p = await openPage(browser, null);
  const { page } = p;
  // A service in device mode that has never connected, as the backend reports it.
  const fresh = { connected: false, demo: false, busy: null, error: null, local_ip: null, device_ip: null, interface: null,
    snapshot: null, updated_at: null, events: [], candidates: [], age_seconds: null };
  const offline = { valid: false, demo: false, status: 'offline', levels: null, sequence: 0, peak: null };
  await fakeNews(page, () => ({ state: fresh, meters: offline }));
  await page.route('**/api/config', async (route) => {
    try {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), demo: false } });
    } catch { /* the page went away meanwhile: each reopened stream reads the configuration again */ }
  });
  await page.goto(backend.url + '/');
  await waitText('#conn-text', 'Not connected');
  assert.equal(await page.isVisible('#demo-badge'), false);
  assert.equal(await text(`${gain(1)} .readout-val`), '—');
  assert.equal(await text(`${level(2)} .readout-val`), '—');
  for (const sel of [`${ch('input.1')} [data-field="phantom"] .sw-state`, `${ch('output.1')} [data-field="mute"] .sw-state`, '#input-link .sw-state']) {
    assert.equal(await text(sel), '—', sel);
  }
  assert.equal(await page.$$eval('.seg-btn[aria-pressed="true"]', (els) => els.length), 0);
  assert.equal(await attr(`${gain(1)} .slider`, 'aria-disabled'), 'true');
  assert.match(await text('#values-note'), /No values yet/);
  assert.match(await text('#conn-detail'), /Choose the network interface/);
  await waitText('#meter-status', 'offline');
  assert.equal(await page.isVisible('#reconnect'), false);
  await screenshot(page, 'desktop-never-connected');
});

test('controls are disabled while a job runs, so the busy refusal is never met by accident', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const busy = { ...await backend.state(), busy: 'refresh' };
  const release = await fakeNews(page, () => ({ state: busy }));
  await waitText('#busy-text', 'Reading the device…');
  for (const sel of [`${gain(1)} .slider`, `${ch('input.1')} [data-field="hpf"]`, `${ch('output.1')} [data-field="mute"]`, '#input-link', '#connect', '#disconnect']) {
    await waitAttr(sel, 'aria-disabled', 'true');
  }
  const n = p.posts('/api/set').length;
  await page.focus(`${gain(1)} .slider`);
  await page.keyboard.press('ArrowRight');
  await page.click(`${ch('input.1')} [data-field="hpf"]`, { force: true });
  await release();
  await p.page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-disabled') === null, `${gain(1)} .slider`);
  assert.equal(await page.isVisible('#busy'), false);
  // Nothing was sent meanwhile: the first request after is the one made now.
  await page.focus(`${gain(1)} .slider`);
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'gain', channel: 1, value: 27 }]);
});

test('meters move, hold their peak about 1 s, fall at about 15 dB/s and latch a clip until cleared', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  // Each meter shows at least three different demo levels, all in the demo's range.
  const seen = await page.evaluate(() => new Promise((resolve) => {
    const bars = [...document.querySelectorAll('.meter-bar')];
    const sets = bars.map(() => new Set());
    const look = () => {
      bars.forEach((b, i) => { if (b.dataset.level) sets[i].add(Number(b.dataset.level)); });
      if (sets.every((x) => x.size >= 3)) resolve(sets.map((x) => [...x])); else requestAnimationFrame(look);
    };
    look();
  }));
  assert.equal(seen.length, 4);
  for (const v of seen.flat()) assert.ok(v >= -47.5 && v <= -8.5, `demo level ${v} in range`);
  const labels = await page.$$eval('.meter-bar', (els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(labels, ['Input 1 level', 'Input 2 level', 'Output 1 level', 'Output 2 level']);

  // Drive the meters with chosen reports to check the hold, the fall and the clip latch.
  const waitPeak = (key, want) => page.waitForFunction(([s, w]) => document.querySelector(s)?.dataset.peak === w, [`${ch(key)} .meter-bar`, want]);
  const clipped = (key) => page.$eval(`${ch(key)} .clip`, (e) => e.classList.contains('is-clipped'));
  let report = { valid: true, demo: false, status: 'live', sequence: 1, levels: [0, -5, -0.5, 0], age_seconds: 0.01 };
  const state = await backend.state();
  const release = await fakeNews(page, () => ({ state, meters: report }));
  await waitPeak('input.1', '0.0');
  await waitText('#meter-status', 'live');
  // CLIP lights at the top of the device's scale, 0 dB, and not below it.
  assert.equal(await clipped('input.1'), true);
  assert.equal(await clipped('output.2'), true);
  assert.equal(await clipped('input.2'), false);
  assert.equal(await clipped('output.1'), false, '−0.5 dB is below the top of the scale');
  assert.equal(await attr(`${ch('input.2')} .clip`, 'aria-disabled'), 'true', 'nothing to clear');
  assert.equal(await attr(`${ch('input.1')} .clip`, 'aria-label'), 'Input 1 clipped: clear');
  assert.equal(await attr(`${ch('input.1')} .clip`, 'aria-pressed'), null, 'a clear button, not a toggle');
  await page.waitForFunction(() => /Input 1 clipped\. .*Output 2 clipped\./.test(document.querySelector('#clip-announce').textContent));
  assert.equal(await attr('#clip-announce', 'aria-live'), 'polite');
  // A peak that has fallen onto a steady level holds again when that level drops.
  await waitPeak('input.2', '−5.0');
  report = { ...report, levels: [0, -10, -0.5, 0] };
  await waitPeak('input.2', '−10.0');
  // "−10.0" shows while the peak is still falling onto the level: it must rest there before the drop.
  const met = await page.evaluate(() => performance.now());
  await page.waitForFunction((t) => performance.now() > t + 1500, met);
  // The page's own clock times the hold and the fall, whatever the delays between the test and the page.
  await page.evaluate((sel) => {
    const bar = document.querySelector(sel);
    window.__meter = [];
    new MutationObserver(() => window.__meter.push({ t: performance.now(), level: Number(bar.dataset.level), peak: Number((bar.dataset.peak || '').replace('\u2212', '-')) }))
      .observe(bar, { attributes: true, attributeFilter: ['data-level', 'data-peak'] });
  }, `${ch('input.2')} .meter-bar`);
  report = { ...report, levels: [-60, -60, -60, -90] };
  await page.waitForFunction(() => window.__meter.some((x) => x.peak <= -25), null, { timeout: 10000 });
  const track = await page.evaluate(() => window.__meter);
  const dropSeen = track.find((x) => x.level < -10).t;
  const falls = track.find((x) => x.peak < -10).t;
  const at15 = track.find((x) => x.peak <= -15).t;
  const at25 = track.find((x) => x.peak <= -25).t;
  const hold = falls - dropSeen;
  const rate = 10 / ((at25 - at15) / 1000);
  assert.ok(hold >= 850 && hold <= 1300, `peak held ${hold.toFixed(0)} ms`);
  assert.ok(rate >= 11 && rate <= 20, `peak falls at ${rate.toFixed(1)} dB/s`);
  assert.equal(await clipped('input.1'), true, 'the clip latch stays after the level drops');
  await page.click(`${ch('input.1')} .clip`);
  assert.equal(await clipped('input.1'), false);
  assert.equal(await clipped('output.2'), true, 'clearing one clip leaves the others');
  await page.click('#clear-clips');
  assert.equal(await clipped('output.2'), false);
  assert.equal(await attr('#clear-clips', 'aria-disabled'), 'true');

  report = { valid: false, demo: false, status: 'stale', sequence: 1, levels: null, age_seconds: 1.4 };
  await waitText('#meter-status', 'stale');
  await release();
  await waitText('#meter-status', 'demo');
});

test('meter scale: marks from −60 to 0 with the top 20 dB on about half the bar, apart from each other on a phone', T, async () => {
  for (const width of [360, 1280]) {
    p = await openPage(browser, backend.url + '/', { viewport: { width, height: 800 } });
    const marks = await p.page.$eval(`${ch('output.2')} .meter`, (meter) => {
      const bar = meter.querySelector('.meter-bar').getBoundingClientRect();
      return { bar: { left: bar.left, width: bar.width }, spans: [...meter.querySelectorAll('.meter-scale span')].map((e) => { const r = e.getBoundingClientRect(); return { text: e.textContent, left: r.left, right: r.right }; }) };
    });
    assert.deepEqual(marks.spans.map((x) => x.text), ['−60', '−40', '−30', '−20', '−12', '−6', '−3', '0']);
    for (let i = 1; i < marks.spans.length; i++) {
      assert.ok(marks.spans[i].left >= marks.spans[i - 1].right + 2, `${marks.spans[i - 1].text} and ${marks.spans[i].text} collide at ${width} px`);
    }
    const minus20 = marks.spans[3];
    const at = ((minus20.left + minus20.right) / 2 - marks.bar.left) / marks.bar.width;
    assert.ok(at >= 0.4 && at <= 0.55, `−20 dB sits at ${at} of the bar: the top 20 dB get about half of it`);
    assert.ok(marks.spans.at(-1).right <= marks.bar.left + marks.bar.width + 1, 'the 0 mark ends at the bar\'s end');
    await p.close();
    p = null;
  }
});

test('meter drawing runs without long tasks while the meters are pushed', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask' });
  });
  await morePushed(page, 'meters', 20);
  const long = await page.evaluate(() => window.__long);
  assert.ok(long.every((d) => d < 400), `long tasks: ${long}`);
});

test('the stream is held only while the tab is visible: no meters and slow state polls while hidden, the stream again when shown', T, async () => {
  p = await openPage(browser, backend.url + '/', { hiddenControl: true });
  const { page } = p;
  const streams = () => p.rec.requests.filter((r) => r.path === '/api/events');
  const meterPolls = () => p.rec.requests.filter((r) => r.path === '/api/meters');
  await morePushed(page, 'meters', 5);
  const statePolls = () => p.rec.requests.filter((r) => r.path === '/api/state');
  const hiddenAt = Date.now();
  const pushedBefore = await pushed(page, 'meters');
  await page.evaluate(() => window.__setHidden(true));
  // The stream is closed once the chip says so; from then on the page's next state poll, slowed
  // for a hidden tab, is the event that shows what was sent meanwhile.
  await page.waitForFunction(() => document.querySelector('#meter-status').textContent === 'offline');
  assert.equal(await page.evaluate(() => news.source), null, 'the hidden tab holds no stream');
  const [meters, states, opened] = [meterPolls().length, statePolls().length, streams().length];
  await waitFor(() => statePolls().length > states, { timeout: 10000, what: 'the hidden tab\'s next state poll' });
  const quiet = (statePolls()[states].at - hiddenAt) / 1000;
  report(`while hidden: ${meterPolls().length - meters} meter polls, ${streams().length - opened} streams opened, first state poll after ${quiet.toFixed(1)} s`);
  assert.equal(meterPolls().length, meters, 'no meter poll while hidden');
  assert.equal(streams().length, opened, 'no stream opened while hidden');
  assert.ok(quiet >= 4, `the state poll slows down while hidden (first after ${quiet} s)`);
  assert.ok(await pushed(page, 'meters') - pushedBefore <= 2, 'no meters taken while hidden');
  await page.evaluate(() => window.__setHidden(false));
  await morePushed(page, 'meters', 5);
  assert.equal(streams().length, opened + 1, 'one stream again when shown');
  assert.equal(meterPolls().length, meters, 'the meters come on the stream, not by polling');
});

test('disconnect dims the last values with their age and stops the meters; connect brings them back', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const n = p.posts('/api/disconnect').length;
  await page.click('#disconnect');
  await waitForPosts(p, '/api/disconnect', n);
  await waitText('#conn-text', 'Not connected');
  await page.waitForSelector('#signal-groups.is-stale');
  assert.match(await text('#values-note'), /^Not connected · values from \d+ s ago$/);
  // Marked as old by a dashed, striped card, with its text as legible as before.
  const look = await page.$eval(`${ch('input.1')}`, (e) => { const cs = getComputedStyle(e); return { border: cs.borderTopStyle, image: cs.backgroundImage, opacity: cs.opacity }; });
  assert.equal(look.border, 'dashed');
  assert.match(look.image, /repeating-linear-gradient/);
  assert.equal(look.opacity, '1');
  assert.equal(await text(`${gain(1)} .readout-val`), '24 dB', 'the last confirmed values stay');
  await waitText('#meter-status', 'offline');
  await waitAttr(`${gain(1)} .slider`, 'aria-disabled', 'true');
  assert.equal(await attr('#disconnect', 'aria-disabled'), 'true');
  assert.equal((await logTexts())[0], 'Disconnected. Last confirmed values retained.');
  // The age grows, and no meter is polled meanwhile: from the moment it read 1 s until it reads 3 s.
  const ageAtLeast = (n) => page.waitForFunction((k) => Number(/values from (\d+) s ago/.exec(document.querySelector('#values-note').textContent)?.[1]) >= k, n, { timeout: 10000 });
  await ageAtLeast(1);
  const since = Date.now();
  await ageAtLeast(3);
  assert.equal(p.rec.requests.filter((r) => r.path === '/api/meters' && r.at > since).length, 0, 'no meter polling while not connected');
  await screenshot(page, 'desktop-disconnected');

  assert.equal(await page.$eval('#connect', (e) => e.classList.contains('btn-primary')), true, 'Connect leads while not connected');
  let c = p.posts('/api/connect').length;
  await page.click('#connect');
  const [body] = await waitForPosts(p, '/api/connect', c);
  assert.deepEqual(Object.keys(body), ['local_ip', 'device_ip']);
  assert.equal(body.device_ip, '169.254.217.249');
  await waitText('#conn-text', 'Connected to 169.254.217.249 via Demo interface');
  await page.waitForSelector('#signal-groups:not(.is-stale)');
  await waitText('#meter-status', 'demo');

  // Connected, Connect is the secondary button and asks first, since it drops and re-reads the device.
  assert.equal(await page.$eval('#connect', (e) => e.classList.contains('btn-primary')), false);
  c = p.posts('/api/connect').length;
  await page.click('#connect');
  await page.waitForSelector('#confirm[open]');
  assert.equal(await text('#confirm-title'), 'Connect again?');
  assert.match(await text('#confirm-body'), /drops the connection to 169\.254\.217\.249 and reads every value again/);
  await page.click('#confirm button[value="cancel"]');
  const r = p.posts('/api/refresh').length;
  await page.click('#refresh');
  await waitForPosts(p, '/api/refresh', r);
  assert.equal(p.posts('/api/connect').length, c, 'cancel sent nothing');
  await page.waitForSelector('#busy', { state: 'hidden' });
  await page.click('#connect');
  await page.click('#confirm-ok');
  await waitForPosts(p, '/api/connect', c);
  await waitText('#conn-text', 'Connected to 169.254.217.249 via Demo interface');
});

test('the lock disables every control while meters and log keep running, and is remembered', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await page.click('#lock');
  await waitAttr('#lock', 'aria-checked', 'true');
  assert.equal(await page.isVisible('#notice-lock'), true);
  const controls = await page.$$eval('.slider, .switch, .seg-btn, .step, #connect, #discover, #disconnect, #refresh',
    (els) => els.map((e) => [e.id || e.className, e.getAttribute('aria-disabled')]));
  for (const [name, dis] of controls) assert.equal(dis, 'true', `${name} is disabled`);
  const n = p.posts().length;
  await page.focus(`${gain(1)} .slider`);
  await page.keyboard.press('ArrowRight');
  await page.click(`${ch('output.1')} [data-field="mute"]`, { force: true });
  const a = await page.$eval('.meter-bar', (e) => e.dataset.level);
  await page.waitForFunction((v) => document.querySelector('.meter-bar').dataset.level !== v, a);
  await backend.post('set', { group: 'input', field: 'hpf', channel: 2, value: false });
  await page.waitForFunction(() => document.querySelector('#log-list .ev-text')?.textContent === 'Input 2 · HPF → Off · demo');
  // A change from the clicks above would have left at once, long before this state arrived.
  assert.equal(p.posts().length, n, 'nothing is sent while locked');
  await waitAttr(`${ch('input.2')} [data-field="hpf"]`, 'aria-checked', 'false');

  await page.reload();
  await page.waitForSelector('body[data-conn="connected"]');
  assert.equal(await attr('#lock', 'aria-checked'), 'true', 'remembered across reloads');
  await page.click('#lock');
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-disabled') === null, `${gain(1)} .slider`);
});

test('channel labels can be renamed, are used everywhere and are remembered', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await page.click(`${ch('input.1')} .rename`);
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Vocal');
  await page.keyboard.press('Enter');
  await page.waitForFunction((s) => document.querySelector(s).firstChild?.textContent === 'Vocal', `${ch('input.1')} .ch-name`);
  assert.equal(await text(`${ch('input.1')} .ch-orig`), 'Input 1', 'the hardware name stays visible');
  assert.equal(await attr(`${gain(1)} .slider`, 'aria-label'), 'Vocal gain');
  assert.equal(await attr(`${ch('input.1')} .meter-bar`, 'aria-label'), 'Vocal level');
  assert.match(await text('#input-link-hint'), /copies Vocal to Input 2/);
  await waitFor(async () => (await backend.get('/api/settings')).settings.channel_names['input.1'] === 'Vocal', { what: 'the name in the stored settings' });
  await page.reload();
  await page.waitForSelector('body[data-conn="connected"]');
  await waitAttr(`${ch('input.1')} .meter-bar`, 'aria-label', 'Vocal level');
  // An empty name restores the default; Escape keeps the old one.
  await page.click(`${ch('output.2')} .rename`);
  await page.keyboard.type('Wedge');
  await page.keyboard.press('Escape');
  assert.equal(await attr(`${ch('output.2')} .meter-bar`, 'aria-label'), 'Output 2 level');
  await page.click(`${ch('input.1')} .rename`);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  assert.equal(await attr(`${ch('input.1')} .meter-bar`, 'aria-label'), 'Input 1 level');
});

test('the event log is newest first in local clock time and can be copied and downloaded', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page, context } = p;
  await backend.post('set', { group: 'output', field: 'level', channel: 2, value: 200 });
  await backend.post('set', { group: 'input', field: 'mode', channel: 2, value: 1 });
  await page.waitForFunction(() => document.querySelectorAll('#log-list .ev').length === 2);
  assert.deepEqual(await logTexts(), ['Input 2 · mode → Line · demo', 'Output 2 · level → −27.5 dB · demo']);
  const times = await page.$$eval('#log-list time', (els) => els.map((e) => e.textContent));
  for (const t of times) assert.match(t, /^\d\d:\d\d:\d\d$/);
  const events = (await backend.state()).events;
  const local = await page.evaluate((t) => { const d = new Date(t * 1000); return [d.getHours(), d.getMinutes(), d.getSeconds()].map((v) => String(v).padStart(2, '0')).join(':'); }, events[0].time);
  assert.equal(times[0], local);
  assert.equal(await page.$eval('#log-list .ev', (e) => e.querySelector('.ev-icon').getAttribute('aria-label')), 'success');

  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.url });
  await page.click('#log-copy');
  await waitText('#log-note', 'Log copied to the clipboard.');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^\d\d:\d\d:\d\d {2}success {2}Input 2 · mode → Line · demo\n/);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-download')]);
  assert.match(download.suggestedFilename(), /^lumivane-log-\d{8}-\d{6}\.txt$/);
  const saved = fs.readFileSync(await download.path(), 'utf8');
  assert.match(saved, /Output 2 · level → -27\.5 dB · demo/);
  assert.match(saved, /^Lumivane event log/);
});

test('every control is reachable and works by keyboard, with a visible focus', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const seen = new Set();
  let outline = true;
  await page.focus('body');
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const f = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      const card = e.closest('[data-channel]');
      const cs = getComputedStyle(e);
      return { key: `${card ? card.dataset.channel + ' ' : ''}${e.id || e.dataset.field || e.dataset.mode || e.className}`, outline: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2 };
    });
    if (!f) continue;
    if (!f.outline) outline = false;
    seen.add(f.key);
  }
  for (const want of ['lock', 'iface', 'device-ip', 'discover', 'connect', 'disconnect', 'refresh', 'input-link', 'output-link', 'log-copy', 'log-download',
    'input.1 slider', 'input.1 phantom', 'input.1 hpf', 'input.1 0', 'input.1 1', 'input.1 btn step step-down', 'input.1 btn step step-up', 'input.1 btn-icon rename',
    'input.2 slider', 'output.1 slider', 'output.1 mute', 'output.2 slider', 'output.2 mute', 'output.2 clip']) {
    assert.ok(seen.has(want), `${want} is reachable by Tab (seen: ${[...seen].join(', ')})`);
  }
  assert.ok(outline, 'every focused control shows a focus ring');

  await page.focus(`${ch('input.1')} [data-field="hpf"]`);
  const n = p.posts('/api/set').length;
  await page.keyboard.press('Space');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'hpf', channel: 1, value: false }]);
  await waitAttr(`${ch('input.1')} [data-field="hpf"]`, 'aria-checked', 'false');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'hpf', 'focus stays on the switch through its job');
});

// Lets the meters draw a few reports so a screenshot shows them moving.
const settle = () => p.page.waitForFunction(() => document.querySelectorAll('.meter-bar[data-level]').length === 4).then(() => sleep(400));

test('screenshots at desktop and phone sizes; nothing overflows at 360 px', T, async () => {
  p = await openPage(browser, backend.url + '/');
  await settle();
  await screenshot(p.page, 'desktop-1280x800');
  await p.close();
  p = await openPage(browser, backend.url + '/', { colorScheme: 'light' });
  await settle();
  await screenshot(p.page, 'desktop-1280x800-light');
  await p.close();
  p = await openPage(browser, backend.url + '/', { viewport: { width: 390, height: 844 } });
  await settle();
  await screenshot(p.page, 'phone-390x844');
  await screenshot(p.page, 'phone-390x844-full', { fullPage: true });
  await p.close();
  p = await openPage(browser, backend.url + '/', { viewport: { width: 360, height: 740 } });
  const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page wider than 360 px by ${overflow}`);
  const box = await p.page.$eval(`${gain(1)} .slider`, (e) => e.getBoundingClientRect().width);
  assert.ok(box >= 150, `gain slider only ${box} px wide on a phone`);
});

test('a change made before the configuration has arrived waits for its token instead of being refused', T, async () => {
  p = await openPage(browser, null);
  const { page } = p;
  let letThrough;
  const held = new Promise((resolve) => { letThrough = resolve; });
  await page.route('**/api/config', async (route) => { await held; await route.continue(); });
  await page.goto(backend.url + '/');
  await page.waitForSelector('body[data-conn="connected"]');
  await page.focus(`${gain(1)} .slider`);
  await page.keyboard.press('ArrowRight');
  await waitAttr(`${gain(1)} .slider`, 'aria-valuetext', 'Gain 27 dB (sending)');
  assert.equal(p.posts('/api/set').length, 0, 'nothing leaves without the token');
  letThrough();
  assert.deepEqual(await waitForPosts(p, '/api/set', 0), [{ group: 'input', field: 'gain', channel: 1, value: 27 }]);
  assert.equal(p.posts('/api/set')[0].headers['x-dpro-token'], backend.config.token);
  await waitText(`${gain(1)} .readout-val`, '27 dB');
  assert.equal(await page.isVisible('#notice-reload'), false);
});

test('a configuration read refused with a message shows the message, not a vanished backend, and is retried', T, async () => {
  const message = 'Listing the network interfaces took longer than 4 seconds. Try again.';
  p = await openPage(browser, null);
  const { page } = p;
  let refusals = 2;
  await page.route('**/api/config', async (route) => {
    if (refusals-- > 0) await route.fulfill({ status: 504, contentType: 'application/json', body: JSON.stringify({ error: message }) });
    else await route.continue();
  });
  await page.goto(backend.url + '/');
  await page.waitForSelector('#notice-config:not([hidden])');
  assert.equal(await text('#config-error-text'), message);
  await page.waitForSelector('body[data-conn="connected"]');
  assert.equal(await page.isVisible('#notice-offline'), false, 'the program answers, so it is not reported gone');
  await screenshot(page, 'desktop-config-refused');
  // The third read is let through: the notice goes, the interface list and the token arrive, and a change goes out.
  await page.waitForSelector('#notice-config', { state: 'hidden', timeout: 10000 });
  assert.equal(p.rec.requests.filter((r) => r.path === '/api/config').length, 3);
  assert.deepEqual(await page.$$eval('#iface option', (els) => els.map((e) => e.value)), backend.config.interfaces.map((i) => i.ip).concat(backend.config.interfaces.length ? [] : ['']));
  const n = p.posts('/api/set').length;
  await page.click(`${ch('input.1')} [data-field="hpf"]`);
  await waitForPosts(p, '/api/set', n);
  await waitAttr(`${ch('input.1')} [data-field="hpf"]`, 'aria-checked', 'false');
});

test('a vanished backend is reported and retried quietly; a restarted one is noticed before any change: reload banner, or a reload by itself when idle', T, async () => {
  // The page's requests go through a forwarder, so the same page origin can reach a restarted program.
  let target = backend.url;
  const forward = async (route) => {
    if (!target) return route.abort('connectionrefused').catch(() => {});
    const req = route.request();
    const u = new URL(req.url());
    try {
      const res = await fetch(target + u.pathname + u.search, {
        method: req.method(), body: req.method() === 'POST' ? req.postData() : undefined,
        headers: Object.fromEntries(Object.entries(req.headers()).filter(([k]) => k === 'x-dpro-token' || k === 'content-type')),
      });
      await route.fulfill({ status: res.status, headers: Object.fromEntries(res.headers), body: Buffer.from(await res.arrayBuffer()) });
    } catch {
      await route.abort('connectionrefused').catch(() => {});
    }
  };
  p = await openPage(browser, null);
  const { page } = p;
  await page.route('**/*', forward);
  await page.goto(backend.url + '/');
  await page.waitForSelector('body[data-conn="connected"]');

  // A change is waiting for an answer from the user when the program goes away.
  await page.click(`${ch('input.2')} [data-field="phantom"]`);
  await page.waitForSelector('#confirm[open]');
  await backend.stop();
  target = null;
  await page.waitForSelector('#notice-offline:not([hidden])', { timeout: 6000 });
  assert.equal(await text('#conn-text'), 'Lumivane is not answering');
  // Two retries of the state poll mark the window: whatever else the page sent meanwhile shows.
  const since = p.rec.requests.length;
  const retries = () => p.rec.requests.slice(since).filter((r) => r.path === '/api/state');
  await waitFor(() => retries().length >= 2, { timeout: 10000, what: 'two retries while the backend is gone' });
  const sent = p.rec.requests.slice(since, p.rec.requests.indexOf(retries()[1]) + 1);
  const apart = (retries()[1].at - retries()[0].at) / 1000;
  report(`while the backend was gone: ${sent.length} requests up to the second retry, retries ${apart.toFixed(1)} s apart`);
  assert.ok(sent.length <= 4, `quiet retries: ${sent.map((r) => r.path).join(', ')}`);
  assert.ok(apart >= 1.5, `retries ${apart} s apart`);

  let restarted = await startBackend();
  try {
    target = restarted.url;
    // Answering again, the page reads the configuration at once and knows it is out of date before any change.
    await page.waitForSelector('#notice-reload:not([hidden])', { timeout: 8000 });
    assert.equal(await text('#reload-text'), 'Reload this local control page and try again.');
    assert.equal(await page.isVisible('#notice-offline'), false);
    await page.click('#confirm-ok');
    await waitAttr(`${gain(1)} .slider`, 'aria-disabled', 'true');
    await screenshot(page, 'desktop-reload-needed');
    assert.equal(p.posts('/api/set').length, 0, 'the waiting change was not sent with the old token');
    await page.click('#reload-btn');
    await page.waitForSelector('body[data-conn="connected"]');
    assert.equal(await page.isVisible('#notice-reload'), false);
    let m = p.posts('/api/set').length;
    await page.click(`${ch('input.1')} [data-field="hpf"]`);
    await waitForPosts(p, '/api/set', m);
    await waitAttr(`${ch('input.1')} [data-field="hpf"]`, 'aria-checked', 'false');
    assert.equal(p.posts('/api/set').at(-1).headers['x-dpro-token'], restarted.config.token);

    // With nothing waiting, a restart with a new token makes the page reload by itself.
    await page.evaluate(() => { window.__sameDocument = true; });
    await restarted.stop();
    target = null;
    await page.waitForSelector('#notice-offline:not([hidden])', { timeout: 6000 });
    restarted = await startBackend();
    target = restarted.url;
    await page.waitForFunction(() => !window.__sameDocument && document.body.dataset.conn === 'connected', null, { timeout: 10000 });
    m = p.posts('/api/set').length;
    await page.click(`${ch('input.1')} [data-field="hpf"]`);
    await waitForPosts(p, '/api/set', m);
    await waitAttr(`${ch('input.1')} [data-field="hpf"]`, 'aria-checked', 'false');
    assert.equal(p.posts('/api/set').at(-1).headers['x-dpro-token'], restarted.config.token);
    assert.ok(!p.statuses('/api/set').includes(403), 'no change ever met the old token');
  } finally {
    await restarted.stop();
  }
});

test('every text reaches 4.5:1 contrast in both themes, connected, dimmed and under an error banner', T, async () => {
  for (const colorScheme of ['dark', 'light']) {
    p = await openPage(browser, backend.url + '/', { colorScheme });
    const { page } = p;
    assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, connected`);
    // Every switch on, so the on colours are checked too.
    for (const [group, field, value] of [['output', 'mute', true], ['input', 'hpf', true]]) {
      for (const channel of [1, 2]) await backend.post('set', { group, field, channel, value });
    }
    await backend.post('set', { group: 'input', field: 'link', value: true });
    await waitAttr(`${ch('input.2')} [data-field="phantom"]`, 'aria-checked', 'true');
    await waitAttr(`${ch('output.2')} [data-field="mute"]`, 'aria-checked', 'true');
    assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, switches on`);
    await page.click('#disconnect');
    await page.waitForSelector('#signal-groups.is-stale');
    await waitText('#meter-status', 'offline');
    assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, dimmed`);
    await screenshot(page, `desktop-dimmed-${colorScheme}`);
    // An error banner, its dismiss button included.
    await backend.post('set', { group: 'input', field: 'gain', channel: 1, value: 25 });
    await page.waitForSelector('#notice-error:not([hidden])');
    assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, error banner`);
    await backend.post('set', { group: 'input', field: 'link', value: false }).catch(() => {});
    await backend.post('connect', {});
    await p.close();
    p = null;
  }
});

test('small words: −∞ for a silent output, link hints only while unlinked, the demo interface, switch names without their state', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await backend.post('set', { group: 'output', field: 'level', channel: 1, value: 0 });
  await waitText(`${level(1)} .readout-val`, '−∞ dB');
  assert.equal(await text(`${level(1)} .readout-sub`), '(off) · raw 0');
  assert.equal(await attr(`${level(1)} .slider`, 'aria-valuetext'), 'Level minus infinity dB (off), raw 0');
  assert.equal(await page.isVisible('#output-link-hint'), false, 'the outputs are linked already');
  assert.equal(await page.isVisible('#input-link-hint'), true);
  assert.match(await text('#iface-detail'), /^Demo mode uses no network interface/);
  for (const name of ['Link inputs', 'Link outputs']) {
    assert.equal(await page.getByRole('switch', { name, exact: true }).count(), 1, `${name} is named without On/Off`);
  }
});

test('the Tab order follows the order on screen at phone and desktop widths', T, async () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 800 }]) {
    p = await openPage(browser, backend.url + '/', { viewport });
    const { page } = p;
    await page.focus('body');
    const stops = [];
    // Each fader has its readout and reset buttons as stops of their own.
    for (let i = 0; i < 90; i++) {
      await page.keyboard.press('Tab');
      const f = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const r = e.getBoundingClientRect();
        const panel = e.closest('#connection, #signal-groups, #log, .topbar');
        return { id: e.id || e.className, y: r.top + window.scrollY, x: r.left, panel: panel && (panel.id || panel.className) };
      });
      if (f) stops.push(f);
    }
    const panels = [...new Set(stops.map((s) => s.panel).filter(Boolean))];
    assert.deepEqual(panels, ['topbar', 'signal-groups', 'connection', 'log'], `${viewport.width} px: panels in Tab order`);
    if (viewport.width < 720) {
      // One column: every stop is at or below the one before, apart from controls on one row.
      for (let i = 1; i < stops.length; i++) {
        if (stops[i].panel === null || stops[i - 1].panel === null) continue;
        assert.ok(stops[i].y >= stops[i - 1].y - 30, `${stops[i].id} comes after ${stops[i - 1].id} but sits above it`);
      }
    }
    await p.close();
    p = null;
  }
});

test('long channel names and out-of-range values never push controls off their card or scroll the page sideways', { timeout: 180000 }, async () => {
  const name = (n, seed) => (seed + ' Kick In Overhead Left Snare Top Vocal Lead').slice(0, n).trimEnd().padEnd(n, 'x');
  p = await openPage(browser, backend.url + '/');
  for (const width of [360, 390, 1400]) {
    await p.page.setViewportSize({ width, height: 800 });
    for (const n of [1, 7, 14, 18, 24, 40]) {
      const labels = { 'input.1': name(n, 'Vox'), 'input.2': name(n, 'Gtr'), 'output.1': name(n, 'Mon'), 'output.2': name(n, 'FOH') };
      const stored = await backend.get('/api/settings');
      assert.equal((await backend.post('settings', { revision: stored.revision, settings: { ...stored.settings, channel_names: labels } })).status, 200);
      await p.page.reload();
      await p.page.waitForSelector('body[data-conn="connected"]');
      await p.page.waitForFunction((l) => document.querySelector('[data-channel="output.2"] .ch-name').title === l, labels['output.2']);
      const found = await p.page.evaluate(() => {
        const bad = [];
        if (document.documentElement.scrollWidth > window.innerWidth) bad.push(`page is ${document.documentElement.scrollWidth} px wide`);
        const cards = [...document.querySelectorAll('.card')];
        for (const card of cards) {
          const c = card.getBoundingClientRect();
          for (const e of card.querySelectorAll('*')) {
            const r = e.getBoundingClientRect();
            if (r.width === 0 || !e.checkVisibility()) continue;
            // What is seen of it: its box cut by every clipping box between it and the card.
            let [left, right] = [r.left, r.right];
            for (let a = e.parentElement; a && a !== card; a = a.parentElement) {
              if (getComputedStyle(a).overflowX !== 'visible') { const b = a.getBoundingClientRect(); left = Math.max(left, b.left); right = Math.min(right, b.right); }
            }
            if (right <= left) continue;
            if (left < c.left - 0.5 || right > c.right + 0.5) bad.push(`${card.dataset.channel} ${e.className} leaves its card`);
          }
          for (const other of cards) {
            if (other === card) continue;
            const o = other.getBoundingClientRect();
            if (c.left < o.right && o.left < c.right && c.top < o.bottom && o.top < c.bottom) bad.push(`${card.dataset.channel} overlaps ${other.dataset.channel}`);
          }
        }
        return bad;
      });
      assert.deepEqual(found, [], `${n} characters at ${width} px`);
      const title = await p.page.$eval(`${ch('output.1')} .ch-name`, (e) => e.title);
      assert.equal(title, labels['output.1'], 'the whole name shows on hover');
    }
  }
  await p.close();
  // A value the device reports outside the control's range: clamped on the slider, true in the readout.
  p = await openPage(browser, null, { viewport: { width: 390, height: 844 } });
  const wide = await backend.state();
  wide.snapshot.inputs[0].gain = 90;
  await fakeNews(p.page, () => ({ state: wide }));
  await p.page.goto(backend.url + '/');
  await waitText(`${gain(1)} .readout-val`, '90 dB');
  const box = await p.page.$eval(gain(1), (slot) => {
    const t = slot.closest('.card').getBoundingClientRect();
    const h = slot.querySelector('.slider-thumb').getBoundingClientRect();
    const f = slot.querySelector('.slider-fill').getBoundingClientRect();
    return { track: [t.left, t.right], thumb: [h.left, h.right], fill: f.right, scroll: document.documentElement.scrollWidth - window.innerWidth };
  });
  assert.ok(box.thumb[1] <= box.track[1] && box.fill <= box.track[1], `thumb and fill within the card: ${JSON.stringify(box)}`);
  assert.ok(box.scroll <= 0, 'no sideways scroll');
});

test('PAD on in Mic mode says why it is locked and offers a one-click Switch to Line, by pointer and by keyboard', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  const pad = (n) => `${ch(`input.${n}`)} [data-field="pad"]`;
  for (const [field, value] of [['mode', 1], ['pad', true], ['mode', 0]]) {
    assert.equal((await backend.post('set', { group: 'input', field, channel: 1, value })).status, 200);
  }
  await waitText(`${ch('input.1')} .pad-reason`, 'PAD is on; switch this input to Line to change it.');
  assert.equal(await attr(pad(1), 'aria-checked'), 'true');
  assert.equal(await attr(pad(1), 'aria-disabled'), 'true');
  assert.equal(await attr(pad(1), 'aria-describedby'), 'input-1-pad-reason');
  assert.equal(await page.isVisible(`${ch('input.1')} .pad-line`), true);
  assert.equal(await attr(`${ch('input.1')} .pad-line`, 'aria-label'), 'Switch Input 1 to Line');
  await screenshot(page, 'desktop-pad-on-in-mic');
  let n = p.posts('/api/set').length;
  await page.click(`${ch('input.1')} .pad-line`);
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'mode', channel: 1, value: 1 }]);
  await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-disabled') === null, pad(1));
  assert.equal(await page.isVisible(`${ch('input.1')} .pad-line`), false);

  // Input 2, PAD off in Mic mode: the same way to Line, by keyboard.
  assert.equal(await text(`${ch('input.2')} .pad-reason`), 'PAD is available only in Line mode.');
  await page.focus(`${ch('input.2')} .pad-line`);
  n = p.posts('/api/set').length;
  await page.keyboard.press('Enter');
  assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'mode', channel: 2, value: 1 }]);
  await waitAttr(`${ch('input.2')} .seg-btn[data-mode="1"]`, 'aria-pressed', 'true');
});

test('changes made while the page was disconnected are listed in a banner and the log, phantom power marked', T, async () => {
  p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await page.click('#disconnect');
  await waitText('#conn-text', 'Not connected');
  // The stream shows the device gone while the disconnect job still holds the service.
  await waitFor(async () => (await backend.state()).busy === null, { what: 'the disconnect to end' });
  // Another window reconnects and changes two settings; this page sees only the state after it.
  const release = await holdNews(page);
  assert.equal((await backend.post('connect', {})).status, 200);
  assert.equal((await backend.post('set', { group: 'input', field: 'phantom', channel: 2, value: true })).status, 200);
  assert.equal((await backend.post('set', { group: 'input', field: 'gain', channel: 2, value: 0 })).status, 200);
  await release();
  const want = 'While disconnected: Input 2 48V Off → On, gain 18 → 0 dB';
  await waitText('#away-text', want);
  assert.equal(await text('#notice-away .phantom-change'), '48V Off → On');
  await page.waitForFunction((w) => [...document.querySelectorAll('#log-list .ev-text')].some((e) => e.textContent === w), want);
  assert.deepEqual(await lowContrast(page, 4.5), []);
  await screenshot(page, 'desktop-changed-while-away');
  await page.click('#away-close');
  assert.equal(await page.isVisible('#notice-away'), false);
  assert.equal((await logTexts()).includes(want), true, 'the log keeps it');
});

test('screenshots of the new states on desktop and phone, in both themes', { timeout: 240000 }, async () => {
  for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    for (const colorScheme of ['dark', 'light']) {
      const own = await startBackend();
      try {
        p = await openPage(browser, own.url + '/', { viewport, colorScheme });
        const { page } = p;
        const shot = (name) => screenshot(page, `${size}-${colorScheme}-${name}`);
        for (const [field, value] of [['mode', 1], ['pad', true], ['mode', 0]]) await own.post('set', { group: 'input', field, channel: 1, value });
        await page.waitForSelector(`${ch('input.1')} .pad-line:not([hidden])`);
        await page.locator(ch('input.1')).scrollIntoViewIfNeeded();
        await shot('pad-on-in-mic');
        await page.click('#input-link');
        await page.waitForSelector('#confirm[open]');
        await shot('link-dialog');
        await page.click('#confirm button[value="cancel"]');
        await page.click('#disconnect');
        await page.waitForSelector('#signal-groups.is-stale');
        const release = await holdNews(page);
        await own.post('connect', {});
        await own.post('set', { group: 'input', field: 'phantom', channel: 2, value: true });
        await own.post('set', { group: 'output', field: 'level', channel: 1, value: 0 });
        await release();
        await page.waitForSelector('#notice-away:not([hidden])');
        await page.evaluate(() => window.scrollTo(0, 0));
        await shot('changed-while-away');
        await p.close();
        p = null;
      } finally {
        await own.stop();
      }
    }
  }
});
