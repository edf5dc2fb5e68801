// Phones and tablets on the local network, the page's side: the computer's "Phones and tablets"
// panel, the bar and the watch-only page of a paired phone, the page a device without a pairing
// gets, and the pairing link. The program's LAN answers are made up in the browser (page.route)
// over the real backend in demo mode, in headless Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser, backend, browserTests, openPage, screenshot, waitFor, waitForPosts, morePushed, lowContrast } from './harness.mjs';

const T = { timeout: 60000 };
browserTests({ demo: true });

const PHONE = { width: 390, height: 844 };
const QR = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect width="21" height="21" fill="#fff"/><rect x="1" y="1" width="7" height="7"/></svg>').toString('base64');
const SCAN_LINE = 'Scan the pairing code shown in Lumivane on the computer (Phones and tablets).';
const text = (page, sel) => page.textContent(sel).then((v) => v.trim());
const waitText = (page, sel, want, timeout = 8000) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent.trim() === w, [sel, want], { timeout });

const device = (id, name, role = 'control', extra = {}) => ({
  id, name, browser: 'Safari on iOS 18', role, paired_at: '2026-12-17T15:04:05Z', last_seen: null, online: false, ...extra,
});

// A program with LAN access, as its panel routes answer: GET /api/lan and the four actions, each
// taking the run's token. `posts` holds what the page sent, with the token it carried.
async function fakeLan(page, start = {}) {
  const lan = {
    body: { address: '169.254.105.31', port: 8767, pairing: true, code: null, devices: [device('d-1', 'iPhone'), device('d-2', 'iPad', 'view only')], ...start },
    posts: [],
    gets: 0,
  };
  const ok = (route) => route.fulfill({ json: lan.body });
  await page.route('**/api/lan', (route) => { lan.gets += 1; return ok(route); });
  await page.route('**/api/lan/*', async (route) => {
    const req = route.request();
    const body = JSON.parse(req.postData() || 'null');
    const action = new URL(req.url()).pathname.slice('/api/lan/'.length);
    lan.posts.push({ action, body, token: req.headers()['x-dpro-token'] });
    if (req.headers()['x-dpro-token'] !== backend.config.token) return route.fulfill({ status: 403, json: { error: 'Reload this local control page and try again.' } });
    const b = lan.body;
    if (action === 'code') {
      if (!b.pairing) return route.fulfill({ status: 409, json: { error: 'Pairing is paused.' } });
      b.code = { link: `http://169.254.105.31:8767/pair#c${lan.posts.length}-Zq8`, qr: QR, expires_in: lan.expiresIn ?? 300, role: body.role };
    } else if (action === 'pairing') {
      b.pairing = body.open;
      if (!body.open) b.code = null;
    } else if (action === 'device') {
      const d = b.devices.find((x) => x.id === body.id);
      if (!d) return route.fulfill({ status: 404, json: { error: 'No such paired device.' } });
      if (body.name !== undefined) d.name = body.name;
      if (body.role !== undefined) d.role = body.role;
    } else if (action === 'revoke') {
      b.devices = b.devices.filter((x) => x.id !== body.id);
    }
    return ok(route);
  });
  return lan;
}

// The page of a phone paired as `client`: the program's configuration with the member it adds for one.
async function asPairedPhone(page, client) {
  await page.route('**/api/config', async (route) => {
    const res = await route.fetch();
    return route.fulfill({ response: res, json: { ...(await res.json()), client } });
  });
}

test('the panel is offered only by a program that answers /api/lan, and is asked for only after the first values', T, async () => {
  const cases = [
    { name: 'no LAN access (404 from the real backend)', fake: false, shown: false },
    { name: 'LAN access', fake: true, shown: true },
  ];
  for (const c of cases) {
    const p = await openPage(browser, null);
    if (c.fake) await fakeLan(p.page);
    await p.page.goto(backend.url + '/');
    await p.page.waitForSelector('body[data-conn="connected"]');
    await waitFor(() => p.statuses('/api/lan').length > 0, { what: `${c.name}: the panel asked for` });
    const asked = p.rec.requests.find((r) => r.path === '/api/lan');
    const firstState = await p.page.evaluate(() => performance.timeOrigin + performance.getEntriesByName('lumivane-first-state')[0].startTime);
    assert.ok(asked.at >= firstState - 50, `${c.name}: asked after the first values were shown`);
    if (c.shown) await p.page.waitForSelector('#lan:not([hidden])');
    else await p.page.waitForFunction(() => document.querySelector('#lan').hidden);
    assert.equal(await p.page.isVisible('#lan'), c.shown, c.name);
    assert.deepEqual(p.rec.console, [], `${c.name}: nothing reported in the console`);
    await p.close();
  }
});

test('Show pairing code: the role chosen is posted with the token, the code shows as a QR image and the link as text, with a countdown to its end', T, async () => {
  const p = await openPage(browser, null);
  const { page } = p;
  const lan = await fakeLan(page);
  await page.goto(backend.url + '/');
  await page.waitForSelector('#lan:not([hidden])');
  assert.equal(await page.isVisible('#lan-code-box'), false, 'no code before one is asked for');

  await page.click('#lan-role [data-role="view only"]');
  assert.equal(await page.getAttribute('#lan-role [data-role="view only"]', 'aria-pressed'), 'true');
  await page.click('#lan-code');
  await page.waitForSelector('#lan-code-box:not([hidden])');
  assert.deepEqual(lan.posts, [{ action: 'code', body: { role: 'view only' }, token: backend.config.token }]);
  const link = lan.body.code.link;
  assert.equal(await page.getAttribute('#lan-qr', 'src'), QR);
  assert.match(await page.getAttribute('#lan-qr', 'alt'), /QR code .*pairing link.*view only/);
  assert.equal(await text(page, '#lan-link'), link);
  // The link can be taken whole from the page.
  const selected = await page.evaluate(() => {
    const r = document.createRange();
    r.selectNodeContents(document.querySelector('#lan-link'));
    getSelection().removeAllRanges();
    getSelection().addRange(r);
    return getSelection().toString();
  });
  assert.equal(selected, link);
  assert.match(await text(page, '#lan-expiry'), /^Pairs one device as view only\. Valid for (5:00|4:5\d)\.$/);
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await lowContrast(page, 4.5), [], `contrast in the ${colorScheme} theme`);
    await screenshot(page.locator('#lan'), `lan-panel-code-${colorScheme}`);
  }

  // A code about to run out: once it has, it is taken off the screen.
  lan.expiresIn = 2;
  await page.click('#lan-role [data-role="control"]');
  await page.click('#lan-code');
  await waitFor(() => lan.posts.length === 2, { what: 'the second code asked for' });
  assert.deepEqual(lan.posts[1].body, { role: 'control' });
  await page.waitForSelector('#lan-code-box[hidden]', { state: 'attached', timeout: 5000 });
  await waitText(page, '#lan-expired', 'The code has run out. Show a new one.');
});

test('the panel\'s actions are POSTs with the token, and the panel shows each answer', T, async () => {
  const row = (id) => `.lan-device[data-id="${id}"]`;
  const cases = [
    {
      name: 'pause pairing', start: {},
      act: (page) => page.click('#lan-pairing'),
      want: { action: 'pairing', body: { open: false } },
      after: async (page) => {
        await waitText(page, '#lan-pairing', 'Resume pairing');
        await page.waitForSelector('#lan-code[aria-disabled="true"]');
      },
    },
    {
      name: 'resume pairing', start: { pairing: false },
      act: (page) => page.click('#lan-pairing'),
      want: { action: 'pairing', body: { open: true } },
      after: (page) => waitText(page, '#lan-pairing', 'Pause pairing'),
    },
    {
      name: 'rename', start: {},
      act: async (page) => {
        await page.click(`${row('d-1')} .rename`);
        await page.fill(`${row('d-1')} .rename-input`, '  Stage left  ');
        await page.keyboard.press('Enter');
      },
      want: { action: 'device', body: { id: 'd-1', name: 'Stage left' } },
      after: (page) => waitText(page, `${row('d-1')} .lan-device-name`, 'Stage left'),
    },
    {
      name: 'role', start: {},
      act: (page) => page.click(`${row('d-1')} [data-part="role-view only"]`),
      want: { action: 'device', body: { id: 'd-1', role: 'view only' } },
      after: (page) => page.waitForSelector(`${row('d-1')} [data-part="role-view only"][aria-pressed="true"]`),
    },
    {
      name: 'revoke, after a confirmation (a cancel sends nothing)', start: {},
      act: async (page, lan) => {
        await page.click(`${row('d-2')} .lan-revoke`);
        await page.waitForSelector('#confirm[open]');
        assert.equal(await text(page, '#confirm-title'), 'Revoke iPad?');
        await page.click('#confirm button[value="cancel"]');
        await page.waitForSelector('#confirm:not([open])', { state: 'attached' });
        assert.equal(lan.posts.length, 0, 'cancelled: nothing sent');
        await page.click(`${row('d-2')} .lan-revoke`);
        await page.click('#confirm-ok');
      },
      want: { action: 'revoke', body: { id: 'd-2' } },
      after: (page) => page.waitForSelector(row('d-2'), { state: 'detached' }),
    },
  ];
  for (const c of cases) {
    const p = await openPage(browser, null);
    const { page } = p;
    const lan = await fakeLan(page, c.start);
    await page.goto(backend.url + '/');
    await page.waitForSelector('#lan:not([hidden])');
    await page.waitForSelector(row('d-1'));
    await c.act(page, lan);
    await waitFor(() => lan.posts.length > 0, { what: `${c.name}: the POST` });
    assert.deepEqual(lan.posts, [{ ...c.want, token: backend.config.token }], c.name);
    await c.after(page);
    assert.equal(await text(page, '#lan-error'), '', `${c.name}: no error`);
    await p.close();
  }
});

test('the panel follows changes made elsewhere (a phone paired with the code shown) by reading itself again', T, async () => {
  const p = await openPage(browser, null);
  const { page } = p;
  const lan = await fakeLan(page, { devices: [] });
  await page.goto(backend.url + '/');
  await page.waitForSelector('#lan:not([hidden])');
  await waitText(page, '#lan-empty', 'No phone or tablet is paired yet.');
  await page.click('#lan-code');
  await page.waitForSelector('#lan-code-box:not([hidden])');
  // The phone used the code: it is gone, and the phone is listed.
  lan.body.code = null;
  lan.body.devices = [device('d-9', 'Android phone', 'control', { online: true, last_seen: '2026-12-17T15:09:00Z' })];
  await page.waitForSelector('.lan-device[data-id="d-9"]', { timeout: 12000 });
  assert.equal(await page.isVisible('#lan-code-box'), false, 'a used code is taken off the screen');
  assert.equal(await text(page, '#lan-expired'), 'Paired: Android phone.');
  assert.equal(await page.isVisible('#lan-empty'), false);
  assert.match(await text(page, '.lan-device[data-id="d-9"] .lan-device-meta'), /^Safari on iOS 18 · paired .* · last seen /);
  assert.equal(await text(page, '.lan-device[data-id="d-9"] .lan-online'), 'Online');
});

test('the panel\'s targets are 44 px on a touch screen, and it reads in both themes', T, async () => {
  const p = await openPage(browser, null, { viewport: { width: 820, height: 1180 }, touch: true });
  const { page } = p;
  await fakeLan(page);
  await page.goto(backend.url + '/');
  await page.waitForSelector('.lan-device[data-id="d-2"]');
  await page.click('#lan-code');
  await page.waitForSelector('#lan-code-box:not([hidden])');
  const small = await page.$$eval('#lan button', (all) => all.filter((b) => b.checkVisibility()).map((b) => {
    const r = b.getBoundingClientRect();
    return { t: b.textContent.trim() || b.getAttribute('aria-label'), w: r.width, h: r.height };
  }).filter((b) => b.w < 44 || b.h < 44));
  assert.deepEqual(small, []);
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    assert.deepEqual(await lowContrast(page, 4.5), [], `contrast in the ${colorScheme} theme`);
    await screenshot(page.locator('#lan'), `lan-panel-tablet-${colorScheme}`);
  }
});

test('a paired phone shows the device it works and its pairing; one paired to watch only has every control disabled and sends nothing', T, async () => {
  const cases = [
    { name: 'control', client: { id: 'd-1', name: 'Lena\'s iPhone', role: 'control' }, who: 'Paired as Lena\'s iPhone · control' },
    { name: 'view only', client: { id: 'd-2', name: 'FOH iPad', role: 'view only' }, who: 'Paired as FOH iPad · view only' },
  ];
  for (const c of cases) {
    const p = await openPage(browser, null, { viewport: PHONE, touch: true });
    const { page } = p;
    await asPairedPhone(page, c.client);
    await page.goto(backend.url + '/');
    await page.waitForSelector('body[data-conn="connected"]');
    await page.waitForSelector('#client-bar:not([hidden])');
    await waitText(page, '#client-device', 'Demo');
    assert.equal(await text(page, '#client-who'), c.who, c.name);
    const gainSlider = '[data-channel="input.1"] .slot-gain .slider';
    if (c.client.role === 'control') {
      await page.waitForSelector(`${gainSlider}:not([aria-disabled="true"])`);
      await p.close();
      continue;
    }
    await page.waitForSelector(`${gainSlider}[aria-disabled="true"]`);
    // Every control of the device, the connection and the presets.
    const live = await page.$$eval('#signal-groups button, #signal-groups [role="slider"], #connection button, #connection input, #connection select, #presets button, #presets input',
      (all) => all.filter((el) => el.checkVisibility() && el.getAttribute('aria-disabled') !== 'true' && !el.disabled && !el.readOnly
        && !['clear-clips', 'big-meters-open'].includes(el.id) && !el.classList.contains('clip') && !el.classList.contains('preset-export')
        && !['preset-export-all'].includes(el.id))
        .map((el) => el.id || el.className || el.textContent.trim()));
    assert.deepEqual(live, [], 'nothing left to change');
    // Trying anyway: a key on a fader, a tap on 48V, Refresh (a phone is offered no Connect).
    await page.focus(gainSlider);
    await page.keyboard.press('ArrowUp');
    for (const sel of ['[data-channel="input.2"] [data-field="phantom"]', '#refresh']) await page.tap(sel, { force: true });
    // A change made on the computer is followed, and by the time its news is here anything the
    // page meant to send would have gone.
    const pushedNow = morePushed(page, 'state', 1);
    assert.equal((await backend.post('set', { group: 'input', field: 'gain', channel: 2, value: 30 })).status, 200);
    await pushedNow;
    await waitText(page, '[data-channel="input.2"] .slot-gain .readout-val', '30 dB');
    assert.deepEqual(p.posts(), [], 'no POST from a device paired to watch only');
    assert.equal(await page.isVisible('#confirm[open]'), false, 'no 48V question either');
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual((await lowContrast(page, 4.5)).filter((l) => /Paired as|Device|Demo/.test(l)), [], `the bar reads in the ${colorScheme} theme`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await screenshot(page, `lan-phone-view-only-${colorScheme}`);
    }
    await p.close();
  }
});

test('a phone is offered no Connect, Disconnect, Discover, interface or device address; the page on the computer is', T, async () => {
  // (The demo hides the setting to reconnect by itself from every page: a demo is never lost.)
  const offered = ['#connect', '#disconnect', '#discover', '#iface', '#device-ip'];
  const cases = [
    { name: 'the computer', client: null, shown: true },
    { name: 'a phone paired for control', client: { id: 'd-1', name: 'iPhone', role: 'control' }, shown: false },
    { name: 'a phone paired to watch', client: { id: 'd-2', name: 'FOH iPad', role: 'view only' }, shown: false },
  ];
  for (const c of cases) {
    const p = await openPage(browser, null, c.client ? { viewport: PHONE, touch: true } : {});
    const { page } = p;
    if (c.client) await asPairedPhone(page, c.client);
    await page.goto(backend.url + '/');
    await page.waitForSelector('body[data-conn="connected"]');
    if (c.client) await page.waitForSelector('#client-bar:not([hidden])');
    const seen = await page.$$eval(offered.join(', '), (all) => all.filter((el) => el.checkVisibility()).map((el) => '#' + el.id));
    assert.deepEqual(seen.sort(), c.shown ? [...offered].sort() : [], c.name);
    assert.equal(await page.isVisible('#conn-detail'), true, `${c.name}: the connection is still told`);
    await p.close();
  }
});

test('a page load of a program without LAN access meets no error answer and reports nothing in the console', T, async () => {
  const p = await openPage(browser, null);
  const { page } = p;
  const errors = [];
  page.on('response', (r) => { if (r.status() >= 400) errors.push(`${r.status()} ${new URL(r.url()).pathname}`); });
  page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
  await page.goto(backend.url + '/');
  await page.waitForSelector('body[data-conn="connected"]');
  await waitFor(() => p.statuses('/api/lan').length > 0, { what: 'the panel asked for' });
  assert.deepEqual(p.statuses('/api/lan'), [200]);
  assert.equal(await page.isVisible('#lan'), false, 'no panel offered');
  assert.deepEqual(errors, []);
  await p.close();
});

test('a 401 turns the page into "Pair this device first", from the start or once revoked, and the page stops asking', T, async () => {
  const refuseAll = (page) => page.route(/\/api\/(?!pair$)/, (route) => route.fulfill({ status: 401, json: { error: 'Pair this device first.' } }).catch(() => {}));
  const cases = [
    { name: 'never paired', before: true },
    { name: 'revoked while open', before: false },
  ];
  for (const c of cases) {
    const p = await openPage(browser, null, { viewport: PHONE, touch: true });
    const { page } = p;
    await page.clock.install();
    if (c.before) await refuseAll(page);
    await page.goto(backend.url + '/');
    if (!c.before) {
      await page.waitForSelector('body[data-conn="connected"]');
      await refuseAll(page);
      // A revoke ends the phone's stream at once.
      await page.evaluate(() => news.source && news.source.dispatchEvent(new Event('error')));
    }
    await waitText(page, '#pair-title', 'Pair this device first', 10000);
    assert.equal(await text(page, '#pair-text'), SCAN_LINE);
    assert.equal(await page.isVisible('#signal-groups'), false, `${c.name}: the controls are gone`);
    assert.equal(await page.isVisible('.topbar'), false);
    // A minute later: no more than a slow look now and then.
    const asked = p.rec.requests.length;
    await page.clock.runFor(60000);
    const later = p.rec.requests.slice(asked).map((r) => r.path);
    assert.ok(later.length <= 5 && later.every((x) => x === '/api/config'), `${c.name}: a slow recheck at most: ${later}`);
    if (c.name === 'never paired') {
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        assert.deepEqual(await lowContrast(page, 4.5), [], `contrast in the ${colorScheme} theme`);
        await screenshot(page, `lan-pair-first-${colorScheme}`);
      }
    }
    await p.close();
  }
});

test('a pairing link: the code leaves the address before it is posted, a good code carries on as the page, a refusal says why and what to do', T, async () => {
  const html = await (await fetch(backend.url + '/')).text();
  const INVALID = 'This pairing code is not valid any more. Show a new code on the computer and scan it again.';
  const cases = [
    { name: 'a good code', hash: '#Gd3k-Q_9aa', answer: { status: 200, json: { id: 'd-5', name: 'iPhone', role: 'control' } }, paired: true },
    { name: 'used or expired', hash: '#old-code', answer: { status: 403, json: { error: INVALID } }, lines: [INVALID] },
    { name: 'paused', hash: '#Gd3k', answer: { status: 403, json: { error: 'Pairing is paused on the computer.' } },
      lines: ['Pairing is paused on the computer.', 'Resume pairing in the Phones and tablets panel on the computer, then scan a new code.'] },
    { name: 'too many attempts', hash: '#Gd3k', answer: { status: 429, json: { error: 'Too many pairing attempts. Wait a minute and try again.' } },
      lines: ['Too many pairing attempts. Wait a minute and try again.'] },
    { name: 'no code in the link', hash: '', answer: null, title: 'This pairing link has no code',
      lines: ['Open the link the computer shows, whole, or scan its QR code.', SCAN_LINE] },
  ];
  for (const c of cases) {
    const p = await openPage(browser, null, { viewport: PHONE, touch: true });
    const { page } = p;
    await page.route((url) => url.pathname === '/pair', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: html }));
    const pairs = [];
    await page.route('**/api/pair', async (route) => {
      pairs.push({ body: JSON.parse(route.request().postData()), address: await page.evaluate(() => location.href), method: route.request().method() });
      return route.fulfill(c.answer);
    });
    await page.goto(`${backend.url}/pair${c.hash}`);
    if (c.paired) {
      await page.waitForSelector('body[data-conn="connected"]');
      assert.equal(await page.isVisible('#pair-page'), false, 'the page itself, not a message');
    } else {
      await waitText(page, '#pair-title', c.title || 'This device was not paired');
      assert.deepEqual(await page.$$eval('#pair-text p', (ps) => ps.map((x) => x.textContent)), c.lines, c.name);
    }
    assert.equal(page.url(), `${backend.url}/`, `${c.name}: the code is gone from the address`);
    if (c.answer) {
      assert.deepEqual(pairs, [{ body: { code: c.hash.slice(1) }, address: `${backend.url}/`, method: 'POST' }], `${c.name}: posted once, after the address was cleaned`);
    } else assert.deepEqual(pairs, [], 'nothing posted without a code');
    // Only the pairing is sent; no other POST, and none before it.
    assert.deepEqual(p.posts().map((r) => r.path), c.answer ? ['/api/pair'] : []);
    if (c.name === 'used or expired') {
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        assert.deepEqual(await lowContrast(page, 4.5), [], `contrast in the ${colorScheme} theme`);
        await screenshot(page, `lan-pair-refused-${colorScheme}`);
      }
    }
    await p.close();
  }
});
