// Fast hands on the faders against the real backend in demo mode: one gesture one step, typed
// values, home resets, the output taper, and the warning before Mic with PAD on; desktop and phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { browser, backend, browserTests, openPage, screenshot, waitFor, waitForPosts, assertNoMorePosts } from './harness.mjs';
import { lowContrast } from './contrast.mjs';

const T = { timeout: 60000 };
browserTests({ demo: true });

const SIZES = [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
const ch = (key) => `[data-channel="${key}"]`;
const gain = (n) => `${ch(`input.${n}`)} .slot-gain`;
const level = (n) => `${ch(`output.${n}`)} .slot-level`;

// Each test has a demo backend of its own, so the demo values start where the test expects them.
async function withPage(viewport, body, colorScheme = 'dark') {
  let p;
  try {
    p = await openPage(browser, backend.url + '/', { viewport, colorScheme });
    const page = p.page;
    const h = {
      backend, p, page,
      text: (sel) => page.textContent(sel).then((t) => t.trim()),
      waitText: (sel, want) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.trim() === w, [sel, want]),
      logTexts: () => page.$$eval('#log-list .ev-text', (els) => els.map((e) => e.textContent)),
      undoDepth: () => page.evaluate(() => presetStore.undo.length),
    };
    await body(h);
  } finally {
    await p?.close();
  }
}

for (const [size, viewport] of SIZES) {
  test(`${size}: one 2 s drag of an output level is one undo entry and one log line, and undo returns the exact start`, T, () => withPage(viewport, async (h) => {
    const { page, p } = h;
    await page.locator(level(2)).scrollIntoViewIfNeeded();
    const track = await (await page.$(`${level(2)} .slider-track`)).boundingBox();
    const thumb = await (await page.$(`${level(2)} .slider-thumb`)).boundingBox();
    const y = thumb.y + thumb.height / 2;
    const logBefore = (await h.logTexts()).length;
    assert.equal(await h.undoDepth(), 0);
    const n = p.posts('/api/set').length;
    await page.mouse.move(thumb.x + thumb.width / 2, y);
    await page.mouse.down();
    // Twenty moves, 100 ms apart: the pace of a hand over two seconds.
    for (let i = 1; i <= 20; i++) {
      await page.mouse.move(thumb.x + thumb.width / 2 + ((track.x + track.width * 0.45) - (thumb.x + thumb.width / 2)) * (i / 20), y);
      await sleep(100);
    }
    await page.mouse.up();
    await page.waitForSelector(`${level(2)} .slider-ctl:not(.is-pending)`);
    const sent = p.posts('/api/set').length - n;
    assert.ok(sent >= 5, `the drag sent as it went (${sent} sets)`);
    const end = await h.text(`${level(2)} .readout-val`);
    const line = `Output 2 · level −1.5 → ${end}`;
    await h.waitText('#undo-what', `Last change: ${line}`);
    assert.equal(await h.undoDepth(), 1, 'one undo entry');
    const log = await h.logTexts();
    assert.equal(log[0], line);
    assert.equal(log.length, logBefore + 1, `one log line: ${JSON.stringify(log.slice(0, 5))}`);
    assert.equal(log.filter((t) => t.startsWith('Output 2 · level')).length, 1);
    // The taper: about 45% of the track is −30 dB.
    assert.match(end, /^−(29|29\.5|30|30\.5|31) dB$/);

    await page.click('#undo');
    await h.waitText(`${level(2)} .readout-val`, '−1.5 dB');
    await h.waitText(`${level(1)} .readout-val`, '−1.5 dB');
    const state = await h.backend.state();
    assert.deepEqual(state.snapshot.outputs.map((o) => o.level), [252, 252], 'both linked outputs are back at raw 252');
    await h.waitText('#undo-note', 'Nothing to undo yet.');
  }));
}

test('held keys and a burst of wheel notches are one gesture each', T, () => withPage(SIZES[0][1], async (h) => {
  const { page, p } = h;
  const slider = `${gain(1)} .slider`;
  await page.focus(slider);
  // A held key: repeats until it is let go.
  await page.keyboard.down('ArrowRight');
  for (let i = 0; i < 5; i++) { await sleep(60); await page.keyboard.down('ArrowRight'); }
  await page.keyboard.up('ArrowRight');
  await page.waitForSelector(`${gain(1)} .slider-ctl:not(.is-pending)`);
  const held = await h.text(`${gain(1)} .readout-val`);
  await h.waitText('#undo-what', `Last change: Input 1 · gain 24 → ${held}`);
  assert.equal(await h.undoDepth(), 1);
  // A burst of wheel notches on the focused fader.
  await page.hover(slider);
  const n = p.posts('/api/set').length;
  for (let i = 0; i < 6; i++) { await page.mouse.wheel(0, 100); await sleep(50); }
  await waitForPosts(p, '/api/set', n);
  await page.waitForSelector(`${gain(1)} .slider-ctl:not(.is-pending)`);
  const after = await h.text(`${gain(1)} .readout-val`);
  await h.waitText('#undo-what', `Last change: Input 1 · gain ${held.slice(0, -3)} → ${after}`);
  assert.equal(await h.undoDepth(), 2);
  assert.deepEqual((await h.logTexts()).filter((t) => t.startsWith('Input 1 · gain')).length, 2);
}));

for (const [size, viewport] of SIZES) {
  test(`${size}: click a readout to type a value; Enter sends the nearest step, Escape cancels, a bad value says why`, T, () => withPage(viewport, async (h) => {
    const { page, p } = h;
    const input = `${level(2)} .readout-input`;
    await page.click(`${level(2)} .readout`);
    await page.waitForSelector(input);
    assert.equal(await page.$eval(input, (e) => e.value), '−1.5');
    let n = p.posts('/api/set').length;
    await page.fill(input, '-20.3');
    await page.keyboard.press('Enter');
    assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'output', field: 'level', channel: 2, value: 214 }]);
    await h.waitText(`${level(2)} .readout-val`, '−20.5 dB');
    assert.equal(await page.$(input), null, 'the field closes');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('slider')), true, 'focus returns to the fader');
    await h.waitText('#undo-what', 'Last change: Output 2 · level −1.5 → −20.5 dB');

    // A value the output cannot take is refused in words, and the field stays open.
    await page.click(`${gain(1)} .readout`);
    await page.fill(`${gain(1)} .readout-input`, '70');
    await page.keyboard.press('Enter');
    await h.waitText(`${gain(1)} .slider-hint`, 'Gain goes from 0 to 66 dB.');
    await screenshot(page, `hands-${size}-typing-refused`);
    assert.deepEqual(await lowContrast(page, 4.5), [], 'the field and its hint are readable');
    // Escape leaves everything as it was.
    n = p.posts('/api/set').length;
    await page.fill(`${gain(1)} .readout-input`, '36');
    await page.keyboard.press('Escape');
    await page.waitForSelector(`${gain(1)} .readout-input`, { state: 'detached' });
    await page.click(`${gain(1)} .readout`);
    await page.fill(`${gain(1)} .readout-input`, '25');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${gain(1)} .readout-input`, { state: 'detached' });
    await assertNoMorePosts(p, '/api/set', n, 'nothing sent: 25 dB is nearest to 24 dB, where the gain already is');
    assert.equal(await h.text(`${gain(1)} .readout-val`), '24 dB');
  }));
}

for (const [size, viewport] of SIZES) {
  test(`${size}: double-click or Alt-click sends a fader home: gain 0 dB, an output −20 dB until its own home is set, which Lumivane keeps for every browser`, T, () => withPage(viewport, async (h) => {
    const { page, p } = h;
    // Gain: double-click the fader.
    let n = p.posts('/api/set').length;
    await page.locator(`${gain(1)} .slider`).scrollIntoViewIfNeeded();
    await page.dblclick(`${gain(1)} .slider-thumb`);
    await h.waitText(`${gain(1)} .readout-val`, '0 dB');
    assert.equal(JSON.parse(p.posts('/api/set').at(-1).body).value, 0);
    await h.waitText('#undo-what', 'Last change: Input 1 · gain 24 → 0 dB');
    // Output: never to 0 dB by default, −20 dB.
    assert.equal(await h.text(`${level(2)} .home-go`), 'To −20 dB');
    await page.locator(`${level(2)} .slider`).scrollIntoViewIfNeeded();
    const box = await (await page.$(`${level(2)} .slider-thumb`)).boundingBox();
    n = p.posts('/api/set').length;
    await page.keyboard.down('Alt');
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.up('Alt');
    assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'output', field: 'level', channel: 2, value: 215 }]);
    await h.waitText(`${level(2)} .readout-val`, '−20 dB');
    await h.waitText('#undo-what', 'Last change: Output 2 · level −1.5 → −20 dB');
    // The output's own home: set from where it is now, kept over a reload.
    await page.focus(`${level(2)} .slider`);
    for (let i = 0; i < 3; i++) await page.keyboard.press('PageDown');
    await h.waitText(`${level(2)} .readout-val`, '−38 dB');
    await page.click(`${level(2)} .home-set`);
    await h.waitText(`${level(2)} .slider-hint`, 'Home is now −38 dB.');
    await h.waitText(`${level(2)} .home-go`, 'To −38 dB');
    assert.equal(await h.text(`${level(1)} .home-go`), 'To −20 dB', 'each output has its own home');
    await screenshot(page, `hands-${size}-home-set`);
    await page.reload();
    await page.waitForSelector('body[data-conn="connected"]');
    await h.waitText(`${level(2)} .home-go`, 'To −38 dB');
    // Kept by Lumivane, not by this browser: another browser (a phone, say) finds the same home.
    const other = await openPage(browser, backend.url + '/', { viewport: { width: 390, height: 844 }, touch: true });
    await other.page.waitForFunction((s) => document.querySelector(s)?.textContent.trim() === 'To −38 dB', `${level(2)} .home-go`);
    assert.equal(await other.page.textContent(`${level(1)} .home-go`).then((t) => t.trim()), 'To −20 dB');
    await other.close();
    await page.click(`${level(2)} .step-up`);
    await h.waitText(`${level(2)} .readout-val`, '−36 dB');
    n = p.posts('/api/set').length;
    await page.click(`${level(2)} .home-go`);
    assert.deepEqual((await waitForPosts(p, '/api/set', n)).at(-1).value, 179);
    await h.waitText(`${level(2)} .readout-val`, '−38 dB');
  }));
}

for (const [size, viewport] of SIZES) {
  for (const colorScheme of ['dark', 'light']) {
    test(`${size}, ${colorScheme}: Line → Mic with PAD on asks first and can switch PAD off before`, T, () => withPage(viewport, async (h) => {
      const { page, p, backend } = h;
      for (const [field, value] of [['mode', 1], ['pad', true]]) await backend.post('set', { group: 'input', field, channel: 1, value });
      await page.waitForFunction((s) => document.querySelector(s)?.getAttribute('aria-checked') === 'true', `${ch('input.1')} [data-field="pad"]`);
      await page.locator(ch('input.1')).scrollIntoViewIfNeeded();
      const mic = `${ch('input.1')} .seg-btn[data-mode="0"]`;
      let n = p.posts('/api/set').length;
      await page.click(mic);
      await page.waitForSelector('#confirm[open]');
      assert.equal(await h.text('#confirm-title'), 'PAD is on: switch it off first?');
      assert.equal(await h.text('#confirm-ok'), 'Switch PAD off, then Mic');
      assert.equal(await h.text('#confirm-alt'), 'Mic, PAD stays on');
      assert.deepEqual(await lowContrast(page, 4.5), [], 'the question is readable');
      await screenshot(page, `hands-${size}-${colorScheme}-pad-before-mic`);
      // Cancel sends nothing.
      await page.click('#confirm button[value="cancel"]');
      await page.waitForSelector('#confirm[open]', { state: 'detached' });
      assert.equal(p.posts('/api/set').length, n);
      // PAD off first, then Mic.
      await page.click(mic);
      await page.click('#confirm-ok');
      assert.deepEqual(await waitForPosts(p, '/api/set', n, 2), [
        { group: 'input', field: 'pad', channel: 1, value: false },
        { group: 'input', field: 'mode', channel: 1, value: 0 },
      ]);
      await page.waitForFunction((s) => document.querySelector(s)?.getAttribute('aria-pressed') === 'true', mic);
      const s = (await backend.state()).snapshot.inputs[0];
      assert.deepEqual([s.pad, s.mode], [false, 0]);
      // Keeping PAD on is a choice too.
      await backend.post('set', { group: 'input', field: 'mode', channel: 1, value: 1 });
      await backend.post('set', { group: 'input', field: 'pad', channel: 1, value: true });
      await page.waitForFunction((sel) => document.querySelector(sel)?.getAttribute('aria-checked') === 'true', `${ch('input.1')} [data-field="pad"]`);
      n = p.posts('/api/set').length;
      await page.click(mic);
      await page.click('#confirm-alt');
      assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'mode', channel: 1, value: 0 }]);
      await waitFor(async () => (await backend.state()).snapshot.inputs[0].mode === 0, { what: 'Mic' });
      assert.equal((await backend.state()).snapshot.inputs[0].pad, true);
      // Mic → Line never asks.
      n = p.posts('/api/set').length;
      await page.click(`${ch('input.1')} .seg-btn[data-mode="1"]`);
      assert.deepEqual(await waitForPosts(p, '/api/set', n), [{ group: 'input', field: 'mode', channel: 1, value: 1 }]);
      assert.equal(await page.isVisible('#confirm[open]'), false);
    }, colorScheme));
  }
}

for (const colorScheme of ['dark', 'light']) {
  test(`${colorScheme}: the new controls and hints reach 4.5:1 contrast`, T, () => withPage(SIZES[0][1], async (h) => {
    const { page } = h;
    await page.focus(`${gain(1)} .slider`);
    await page.keyboard.press('End');
    await h.waitText(`${gain(1)} .slider-hint`, 'Hold Shift with End to jump; the arrow keys move one step.');
    await page.click(`${level(1)} .readout`);
    await page.waitForSelector(`${level(1)} .readout-input`);
    assert.deepEqual(await lowContrast(page, 4.5), []);
    await screenshot(page, `hands-desktop-${colorScheme}-controls`);
  }, colorScheme));
}
