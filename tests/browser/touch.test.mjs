// The page on touch screens and by pointer: faders ridden from anywhere on their track, taps and
// vertical swipes that change nothing, target sizes and the compact layout at phone and tablet
// sizes. Against the real backend in demo mode, in headless Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, backend, browserTests, openPage, screenshot, waitFor, waitForPosts, assertNoMorePosts, lowContrast } from './harness.mjs';
import { DEMO } from './demo-values.mjs';

const T = { timeout: 60000 };
browserTests({ demo: true });

const PHONE = { width: 390, height: 844 };
const TABLET = { width: 820, height: 1180 };
const ch = (key) => `[data-channel="${key}"]`;
const gain = (n) => `${ch(`input.${n}`)} .slot-gain`;
const level = (n) => `${ch(`output.${n}`)} .slot-level`;
const readout = (page, sel) => page.textContent(`${sel} .readout-val`).then((t) => t.trim());
const waitReadout = (page, sel, want) => page.waitForFunction(([s, w]) => document.querySelector(`${s} .readout-val`)?.textContent.trim() === w, [sel, want]);

// Touches through the browser's own input pipeline, so touch-action and scrolling apply as on a phone.
async function touches(page) {
  const cdp = await page.context().newCDPSession(page);
  const send = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y]) => ({ x, y })) });
  return {
    async swipe(from, to, steps = 8) {
      await send('touchStart', [from]);
      for (let i = 1; i <= steps; i++) {
        await send('touchMove', [[from[0] + ((to[0] - from[0]) * i) / steps, from[1] + ((to[1] - from[1]) * i) / steps]]);
      }
      await send('touchEnd', []);
    },
    async tap(at) { await send('touchStart', [at]); await send('touchEnd', []); },
  };
}
async function boxes(page, sel) {
  return page.evaluate((s) => {
    const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
    return { track: box(document.querySelector(`${s} .slider-track`)), thumb: box(document.querySelector(`${s} .slider-thumb`)) };
  }, sel);
}

for (const [name, viewport, touch] of [['desktop by mouse', { width: 1280, height: 800 }, false], ['phone by touch', PHONE, true]]) {
  test(`${name}: a drag that starts off the thumb rides the fader from where it was; a press without movement changes nothing`, T, async () => {
    const p = await openPage(browser, backend.url + '/', { viewport, touch });
    const { page } = p;
    await page.locator(gain(2)).scrollIntoViewIfNeeded();
    let { track, thumb } = await boxes(page, gain(2));
    let y = thumb.y + thumb.height / 2;
    // 18 dB sits at 27 % of the track: the press is far from it, at 80 %.
    let from = track.x + track.width * 0.8;
    const travel = track.width * (9 / 66);
    let n = p.posts('/api/set').length;
    if (touch) {
      const t = await touches(page);
      await t.tap([from, y]);
      await t.tap([thumb.x + thumb.width / 2, y]);
    } else {
      await page.mouse.click(from, y);
      await page.mouse.click(thumb.x + thumb.width / 2, y);
    }
    await assertNoMorePosts(p, '/api/set', n, 'a tap on the track or the thumb sends nothing');
    assert.equal(await readout(page, gain(2)), '18 dB');
    // The proof above scrolled to the Refresh button: the fader is found again.
    await page.locator(gain(2)).scrollIntoViewIfNeeded();
    ({ track, thumb } = await boxes(page, gain(2)));
    y = thumb.y + thumb.height / 2;
    from = track.x + track.width * 0.8;

    n = p.posts('/api/set').length;
    if (touch) {
      await (await touches(page)).swipe([from, y], [from + travel, y + 2]);
    } else {
      await page.mouse.move(from, y);
      await page.mouse.down();
      await page.mouse.move(from + travel, y + 2, { steps: 8 });
      await page.mouse.up();
    }
    // Up by 9 dB from 18, wherever the drag began; never the 80 % (about 54 dB) under the finger.
    await waitReadout(page, gain(2), '27 dB');
    const sent = (await waitForPosts(p, '/api/set', n)).map((b) => b.value);
    assert.equal(sent.at(-1), 27, `the ride ends on 27 dB: ${sent}`);
    assert.ok(sent.every((v) => v > 18 && v <= 27), `every value sent lies on the ride: ${sent}`);
    assert.ok(!p.statuses('/api/set').includes(409), 'no change was refused as busy');

    // The same ride back down, started on the other side of the thumb.
    n = p.posts('/api/set').length;
    const left = track.x + track.width * 0.05;
    if (touch) {
      await (await touches(page)).swipe([left, y], [left - travel / 3 * 2, y]);
    } else {
      await page.mouse.move(left, y);
      await page.mouse.down();
      await page.mouse.move(left - travel / 3 * 2, y, { steps: 6 });
      await page.mouse.up();
    }
    await waitReadout(page, gain(2), '21 dB');
    assert.equal((await waitForPosts(p, '/api/set', n)).at(-1).value, 21);
  });
}

// Resolves once the page has not scrolled for ten frames: a swipe's glide goes on after the finger lifts.
const scrollSettled = (page) => page.evaluate(() => new Promise((resolve) => {
  let last = scrollY;
  let still = 0;
  const look = () => {
    if (scrollY !== last) { last = scrollY; still = 0; } else if (++still >= 10) { resolve(); return; }
    requestAnimationFrame(look);
  };
  look();
}));

test('phone: a vertical swipe over a fader scrolls the page and sends nothing; a sideways ride after it rides', T, async () => {
  const p = await openPage(browser, backend.url + '/', { viewport: PHONE, touch: true });
  const { page } = p;
  const t = await touches(page);
  await page.locator(level(1)).scrollIntoViewIfNeeded();
  const before = await page.evaluate(() => scrollY);
  let { track } = await boxes(page, level(1));
  let y = track.y + track.height / 2;
  let n = p.posts('/api/set').length;
  await t.swipe([track.x + track.width * 0.5, y], [track.x + track.width * 0.5 + 4, y - 250], 10);
  await waitFor(async () => (await page.evaluate(() => scrollY)) > before + 100, { what: 'the page to scroll' });
  assert.equal(await readout(page, level(1)), '−1.5 dB');
  await assertNoMorePosts(p, '/api/set', n, 'a vertical swipe sends nothing');

  // Once the glide has ended, the fader is brought to mid-screen (clear of the sticky top bar)
  // and ridden down from the middle of its track.
  await scrollSettled(page);
  await page.$eval(level(1), (e) => e.scrollIntoView({ block: 'center' }));
  await scrollSettled(page);
  ({ track } = await boxes(page, level(1)));
  y = track.y + track.height / 2;
  n = p.posts('/api/set').length;
  await t.swipe([track.x + track.width * 0.5, y], [track.x + track.width * 0.3, y], 8);
  const sent = await waitForPosts(p, '/api/set', n);
  // −1.5 dB is 252 in the device's half-dB steps: every value sent lies below it.
  assert.ok(sent.every((b) => b.field === 'level' && b.channel === 1 && b.value < 252), `a ride down: ${JSON.stringify(sent)}`);
  await page.waitForFunction((s) => !document.querySelector(s).textContent.includes('−1.5'), `${level(1)} .readout-val`);
});

for (const [name, viewport] of [['phone', PHONE], ['tablet', TABLET]]) {
  test(`${name}: every visible target is at least 44 × 44 px and all four faders start within the first two screens`, T, async () => {
    const p = await openPage(browser, backend.url + '/', { viewport, touch: true });
    const { page } = p;
    // A preset row, a deleted-preset notice and a filled log show their buttons too.
    await page.fill('#preset-name', 'Show');
    await page.click('#preset-save');
    await page.waitForSelector('#preset-list .preset');
    const small = await page.evaluate(() => {
      const found = [];
      const interactive = 'button, a[href], input, select, [role="slider"], [role="switch"], summary, [tabindex="0"]';
      for (const e of document.querySelectorAll(interactive)) {
        if (e.closest('[hidden], dialog:not([open])') || e.matches('.skip:not(:focus)')) continue;
        const style = getComputedStyle(e);
        if (style.display === 'none' || style.visibility === 'hidden') continue;
        // A box that is ticked through its label is as big as the label.
        const target = (e.type === 'checkbox' || e.type === 'radio') && e.closest('label') ? e.closest('label') : e;
        const r = target.getBoundingClientRect();
        if (!r.width && !r.height) continue;
        if (r.width < 44 - 0.01 || r.height < 44 - 0.01) found.push(`${target.tagName.toLowerCase()}${target.id ? '#' + target.id : ''}.${[...target.classList].join('.')} "${(target.textContent || target.getAttribute('aria-label') || '').trim().slice(0, 24)}" ${r.width.toFixed(0)}×${r.height.toFixed(0)}`);
      }
      return found;
    });
    assert.deepEqual(small, [], 'targets smaller than 44 × 44 px');
    const tops = await page.$$eval('.slider', (els) => els.map((e) => e.getBoundingClientRect().bottom + scrollY));
    assert.equal(tops.length, 4);
    for (const bottom of tops) assert.ok(bottom <= 2 * viewport.height, `a fader ends at ${bottom} px, past two screens of ${viewport.height}`);
    assert.ok(await page.$eval('.skip', (e) => e.getBoundingClientRect().bottom <= 0), 'the skip link stays out of sight until focused');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= viewport.width, `no sideways scroll: ${width}`);
  });
}

test('the new states in both themes reach 4.5:1 and are pictured: compact phone and tablet pages, the replace question, the ordered preview', { timeout: 180000 }, async () => {
  const tail = { ...structuredClone(DEMO), outputs: [{ channel: 1, level: 200, mute: false }, { channel: 2, level: 200, mute: false }] };
  tail.inputs[0].gain = 30;
  const document = { format: 'lumivane-presets', version: 1, presets: [{ name: 'Tail', saved_at: '2026-01-31T18:30:00Z', device: '169.254.217.249', values: tail }] };
  for (const colorScheme of ['dark', 'light']) {
    for (const [size, viewport, touch] of [['phone', PHONE, true], ['tablet', TABLET, true], ['desktop', { width: 1280, height: 800 }, false]]) {
      const p = await openPage(browser, backend.url + '/', { viewport, colorScheme, touch });
      const { page } = p;
      if (!(await page.$('#preset-list .preset'))) {
        await page.setInputFiles('#preset-file', [{ name: 'tail.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(document)) }]);
      }
      await page.waitForSelector('#preset-list .preset');
      assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, ${size}, the page`);
      await screenshot(page, `${size}-compact-${colorScheme}`, { fullPage: true });

      await page.click('#preset-list .preset-replace');
      await page.waitForSelector('#confirm[open]');
      assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, ${size}, the replace question`);
      await screenshot(page, `${size}-preset-replace-${colorScheme}`);
      await page.click('#confirm button[value="cancel"]');

      await page.click('#preset-list .preset-recall');
      await page.waitForSelector('#recall-dialog[open][data-plan="ready"]');
      await page.setChecked('#recall-rows li[data-key="output.1.level"] input', false);
      await page.waitForFunction(() => !document.querySelector('#recall-rows li[data-key="output.2.level"]') && document.querySelector('#recall-dialog').dataset.plan === 'ready');
      assert.deepEqual(await page.$$eval('#recall-rows li', (els) => els.map((e) => e.dataset.key)), ['input.1.gain', 'output.1.level'], 'what changes first');
      assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, ${size}, the preview`);
      await screenshot(page, `${size}-preview-ordered-${colorScheme}`);
      await page.click('#recall-cancel');
      await p.close();
    }
  }
});
