// The big meter view, read from across the room: against the real backend in demo mode, in
// headless Chromium, with chosen meter reports fed to the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, backend, browserTests, openPage, screenshot, fakeNews, lowContrast } from './harness.mjs';

const T = { timeout: 60000 };
browserTests({ demo: true });

const big = (i) => `#bigm-list .bigm:nth-child(${i + 1})`;
const shown = (page) => page.$$eval('#bigm-list .bigm', (els) => els.map((e) => ({
  name: e.querySelector('.bigm-name').textContent,
  level: e.querySelector('.bigm-level-val').textContent,
  peak: `${e.querySelector('.bigm-peak-label').textContent} ${e.querySelector('.bigm-peak-val').textContent}`,
  clips: e.querySelector('.bigm-clips').textContent,
})));
const waitClips = (page, want) => page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('#bigm-list .bigm-clips')].map((e) => e.textContent)) === w, JSON.stringify(want), { timeout: 15000 });

test('big meters: four tall meters with level and peak figures of at least 48 px at 1280 × 800, clip counts, and Esc closes', T, async () => {
  const p = await openPage(browser, backend.url + '/');
  const { page } = p;
  await page.click('#big-meters-open');
  await page.waitForSelector('#big-meters[open]');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'bigm-close');

  let report = { valid: true, demo: false, status: 'live', sequence: 1, levels: [0, -10, -0.5, 0], age_seconds: 0.01 };
  const state = await backend.state();
  const release = await fakeNews(page, () => ({ state, meters: report }));
  await waitClips(page, ['1 clip', 'No clips', 'No clips', '1 clip']);
  await page.waitForFunction((s) => document.querySelector(s).textContent === '0.0', `${big(0)} .bigm-peak-val`);
  // Figures change at most ten times a second: input 2's may still show a demo level for a moment.
  await page.waitForFunction((s) => document.querySelector(s).textContent === '−10.0', `${big(1)} .bigm-level-val`);
  const now = await shown(page);
  assert.deepEqual(now.map((m) => m.name), ['Input 1', 'Input 2', 'Output 1', 'Output 2']);
  assert.deepEqual(now.map((m) => m.peak.split(' ')[0]), ['Peak', 'Peak', 'Peak', 'Peak'], 'every peak figure is labelled');
  assert.equal(now[1].level, '−10.0');

  const sizes = await page.$$eval('#bigm-list .bigm', (els) => els.map((e) => {
    const px = (sel) => parseFloat(getComputedStyle(e.querySelector(sel)).fontSize);
    const bar = e.querySelector('.bigm-bar').getBoundingClientRect();
    const box = e.getBoundingClientRect();
    return { level: px('.bigm-level-val'), peak: px('.bigm-peak-val'), bar: bar.height, inside: box.bottom <= innerHeight && box.right <= innerWidth };
  }));
  for (const [i, s] of sizes.entries()) {
    assert.ok(s.level >= 48 && s.peak >= 48, `meter ${i + 1}: figures of ${s.level} and ${s.peak} px`);
    assert.ok(s.bar >= 300, `meter ${i + 1}: a tall bar, ${s.bar} px`);
    assert.ok(s.inside, `meter ${i + 1} fits the window`);
  }
  // The filled part of a bar stands as high as the level: −10 dB is at 64.7 % of the scale.
  const fill = await page.$eval(`${big(1)} .bigm-fill`, (e) => e.style.clipPath);
  assert.match(fill, /^inset\(35\.3% /);

  // A second clip after a clean report counts again; a clip held over many reports counts once.
  report = { ...report, sequence: 2, levels: [-12, -10, -0.5, -6] };
  await page.waitForFunction((s) => document.querySelector(s).textContent === '−12.0', `${big(0)} .bigm-level-val`);
  report = { ...report, sequence: 3, levels: [0.5, -10, -0.5, -6] };
  await waitClips(page, ['2 clips', 'No clips', 'No clips', '1 clip']);
  assert.equal(await page.$eval(big(0), (e) => e.classList.contains('is-clipped')), true);
  await screenshot(page, 'desktop-big-meters-dark');

  // Cleared once the clipping has stopped, or it would light again at the next report.
  report = { ...report, sequence: 4, levels: [-14, -10, -0.5, -6] };
  await page.waitForFunction((s) => document.querySelector(s).textContent === '−14.0', `${big(0)} .bigm-level-val`);
  await page.click('#bigm-clear');
  await waitClips(page, ['No clips', 'No clips', 'No clips', 'No clips']);
  assert.equal(await page.$eval(`${'[data-channel="input.1"]'} .clip`, (e) => e.classList.contains('is-clipped')), false, 'the page\'s CLIP is cleared too');
  await release();

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#big-meters').open);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'big-meters-open', 'focus comes back to the button');
});

test('big meters: every text reaches 4.5:1 in both themes, at desktop and phone sizes', T, async () => {
  for (const colorScheme of ['dark', 'light']) {
    for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
      const p = await openPage(browser, backend.url + '/', { colorScheme, viewport, touch: size === 'phone' });
      const { page } = p;
      await page.click('#big-meters-open');
      await page.waitForSelector('#big-meters[open]');
      const state = await backend.state();
      const release = await fakeNews(page, () => ({ state, meters: { valid: true, demo: false, status: 'live', sequence: 1, levels: [-4, -20, 0, -40], age_seconds: 0.01 } }));
      await waitClips(page, ['No clips', 'No clips', '1 clip', 'No clips']);
      assert.deepEqual(await lowContrast(page, 4.5), [], `${colorScheme}, ${size}`);
      await screenshot(page, `${size}-big-meters-${colorScheme}`);
      if (size === 'phone') {
        const fits = await page.$$eval('#bigm-list .bigm', (els) => els.every((e) => e.getBoundingClientRect().bottom <= innerHeight));
        assert.ok(fits, 'all four meters on one phone screen');
      }
      await release();
      await p.close();
    }
  }
});
