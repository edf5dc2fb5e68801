// The page's pushed news against the device simulator, inside the private test network
// (scripts/with-test-network). Every figure stands beside its anchor from the same run; the
// polling anchors are the same page with its stream refused, so that it falls back to polling.
//   scripts/with-test-network node bench/stream_bench.mjs
// LUMIVANE_BACKEND and LUMIVANE_SIMULATOR name the programs (bench/page_bench.sh passes them).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { startBackend, startSimulator, launchBrowser, openPage, connectDevice, waitFor, HOST_IP, DEVICE_IP } from '../tests/browser/harness.mjs';

if (process.env.LUMIVANE_IN_TEST_NETWORK !== '1') {
  console.error('stream_bench talks to a device address: run it inside scripts/with-test-network');
  process.exit(2);
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => { const s = sorted(xs); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const median = (xs) => { const s = sorted(xs); return s[Math.floor((s.length - 1) / 2)]; };
const ms = (v) => `${v.toFixed(1)} ms`;
const line = (name, text) => console.log(`${name}: ${text}`);
const now = () => performance.timeOrigin + performance.now();

// One control connection to the simulator, answers read in order.
async function control(port) {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  sock.setNoDelay(true);
  let buffer = '';
  const waiting = [];
  sock.on('data', (d) => {
    buffer += d;
    for (let i; (i = buffer.indexOf('\n')) >= 0;) { const l = buffer.slice(0, i); buffer = buffer.slice(i + 1); waiting.shift()?.(l); }
  });
  return {
    send: (l) => new Promise((resolve) => { waiting.push(resolve); sock.write(l + '\n'); }),
    write: (l) => { waiting.push(() => {}); sock.write(l + '\n'); },
    close: () => sock.destroy(),
  };
}

// A meter notification whose levels 3 and 4 carry frame number k.
function meterFrame(k) {
  const head = '3b01002a00000002010021';
  const bytes = [60, 80, 10 + (k % 160), 10 + (Math.floor(k / 160) % 160)];
  return head + '00'.repeat(20) + '08000000ff020202' + bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
}
const frameOf = (levels) => (Math.round(-levels[2] * 2) - 10) + 160 * (Math.round(-levels[3] * 2) - 10);

// The page's clock minus this process's, from the round trip with the smallest delay.
async function clockOffset(page) {
  let best = null;
  for (let i = 0; i < 20; i++) {
    const t0 = now();
    const tp = await page.evaluate(() => performance.timeOrigin + performance.now());
    const t1 = now();
    if (!best || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: tp - (t0 + t1) / 2 };
  }
  return best.offset;
}

// Pages with their stream refused poll, as they do whenever no stream can be opened.
async function refuseStream(page) {
  await page.route('**/api/events', (route) => route.abort('connectionrefused').catch(() => {}));
}

async function openConnected(browser, url, { polling = false } = {}) {
  const p = await openPage(browser, null);
  if (polling) await refuseStream(p.page);
  await p.page.goto(url);
  await p.page.waitForSelector('body[data-conn="connected"]');
  await p.page.waitForFunction((want) => document.body.dataset.news === want, polling ? 'poll' : 'stream');
  return p;
}

// Ten 25 ms clips at full scale on input 1 with the device at 50 frames a second: how many lit
// CLIP, and in how many a report with the clip in its levels or peak reached the page at all.
async function clips(p, ctl) {
  const { page } = p;
  const clipped = () => page.$eval('[data-channel="input.1"] .clip', (e) => e.classList.contains('is-clipped'));
  await ctl.send('meters on 50 60 80 100 120');
  await page.waitForFunction(() => document.querySelector('#meter-status').textContent === 'live');
  await page.evaluate(() => {
    window.__reports = 0;
    window.__clipReports = 0;
    const feed = window.feedMeters;
    window.__feedPlain = feed;
    window.feedMeters = (report) => {
      feed(report);
      if (!report || !Array.isArray(report.levels)) return;
      window.__reports += 1;
      if (report.levels[0] >= 0 || (Array.isArray(report.peak) && report.peak[0] >= 0)) window.__clipReports += 1;
    };
  });
  let caught = 0;
  let delivered = 0;
  for (let i = 0; i < 10; i++) {
    const before = await page.evaluate(() => window.__clipReports);
    const start = performance.now();
    await ctl.send('meters on 50 0 80 100 120');
    await sleep(Math.max(0, 25 - (performance.now() - start)));
    await ctl.send('meters on 50 60 80 100 120');
    // Three reports after the clip's end have reached the page: anything of the clip has too.
    const reports = await page.evaluate(() => window.__reports);
    await page.waitForFunction((n) => window.__reports >= n, reports + 3, { timeout: 10000 });
    if (await page.evaluate(() => window.__clipReports) > before) delivered += 1;
    if (!(await clipped())) continue;
    caught += 1;
    await page.click('#clear-clips');
    await page.waitForFunction(() => !document.querySelector('[data-channel="input.1"] .clip').classList.contains('is-clipped'));
  }
  await page.evaluate(() => { window.feedMeters = window.__feedPlain; });
  return { caught, delivered };
}

// 10 s of numbered frames at 50 Hz, each timed from the moment it is handed to the simulator to
// the end of the page's animation frame that drew it.
async function meterAge(p, ctl) {
  const { page } = p;
  await ctl.send('meters off');
  await page.evaluate(() => {
    window.__drawn = [];
    const feed = window.feedMeters;
    window.feedMeters = (report) => {
      feed(report);
      if (report && Array.isArray(report.levels)) {
        const levels = report.levels;
        requestAnimationFrame(() => window.__drawn.push({ levels, at: performance.timeOrigin + performance.now() }));
      }
    };
  });
  const offset = await clockOffset(page);
  const sent = new Map();
  const base = 1000;
  const count = 500;
  const t0 = performance.now();
  for (let k = 0; k < count; k++) {
    const due = t0 + k * 20;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    sent.set(base + k, now());
    ctl.write(`send ${meterFrame(base + k)}`);
  }
  await sleep(500);
  const drawn = await page.evaluate(() => window.__drawn);
  await page.evaluate(() => { window.__drawn = []; });
  const ages = [];
  const seen = new Set();
  for (const d of drawn) {
    const k = frameOf(d.levels);
    if (!sent.has(k) || seen.has(k)) continue;
    seen.add(k);
    ages.push(d.at - offset - sent.get(k));
  }
  await ctl.send('meters on 20 60 80 100 120');
  // Frames handed over less than 5 ms after the one before (this process's timers were late):
  // the backend may rightly merge such a pair into one report with both frames' peaks.
  let bunched = 0;
  let missedBunched = 0;
  for (let k = base + 1; k < base + count; k++) {
    if (sent.get(k) - sent.get(k - 1) >= 5) continue;
    bunched += 1;
    if (!seen.has(k) || !seen.has(k - 1)) missedBunched += 1;
  }
  return { n: count, reached: seen.size, bunched, missedBunched, median: ages.length ? median(ages) : NaN, p95: ages.length ? quantile(ages, 0.95) : NaN };
}

// Time from a key press in one page to a second page showing the confirmed value, beside the
// first page's own confirmed readout of it.
async function secondPage(a, b, presses = 15) {
  const sel = '[data-channel="input.1"] .slot-gain';
  const seen = [];
  const own = [];
  const fromPress = [];
  for (let i = 0; i < presses; i++) {
    const current = Number((await a.page.textContent(`${sel} .readout-val`)).replace(' dB', ''));
    const want = `${current < 60 ? current + 3 : current - 3} dB`;
    const watch = (page) => page.evaluate(([s, w]) => {
      const el = document.querySelector(`${s} .readout-val`);
      window.__shown = new Promise((resolve) => {
        const look = () => { if (el.textContent.trim() === w && !el.closest('.slider-ctl')?.classList.contains('is-pending')) { resolve(performance.timeOrigin + performance.now()); return true; } return false; };
        if (!look()) new MutationObserver((_, obs) => { if (look()) obs.disconnect(); }).observe(el.closest('.slot-gain'), { childList: true, characterData: true, subtree: true, attributes: true });
      });
    }, [sel, want]);
    await watch(a.page);
    await watch(b.page);
    await a.page.focus(`${sel} .slider`);
    await a.page.evaluate(() => document.addEventListener('keydown', () => { window.__pressedAt = performance.timeOrigin + performance.now(); }, { once: true, capture: true }));
    // A change comes at any moment, not in step with a polling page's last poll.
    await sleep(Math.random() * 1000);
    await a.page.keyboard.press(current < 60 ? 'ArrowRight' : 'ArrowLeft');
    const [pressed, mine, theirs] = await Promise.all([a.page.evaluate(() => window.__pressedAt), a.page.evaluate(() => window.__shown), b.page.evaluate(() => window.__shown)]);
    own.push(mine - pressed);
    seen.push(theirs - mine);
    fromPress.push(theirs - pressed);
    await a.page.waitForSelector(`${sel} .slider-ctl:not(.is-pending)`);
  }
  return { afterConfirm: median(seen), own: median(own), p95: quantile(seen, 0.95), fromPress: median(fromPress), n: presses };
}

// Main-thread busy share and requests a second other than the stream, over `seconds` of the page's own clock.
async function idle(p, seconds) {
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  // Turning the counters on costs the page a burst of work of its own: it is left out.
  await read();
  await sleep(2000);
  const requests = p.rec.requests.length;
  const [a, ta] = [await read(), await p.page.evaluate(() => performance.now())];
  await sleep(seconds * 1000);
  const [b, tb] = [await read(), await p.page.evaluate(() => performance.now())];
  await cdp.detach();
  const span = (tb - ta) / 1000;
  const other = p.rec.requests.slice(requests).filter((r) => r.path !== '/api/events').length;
  return { busy: (b.TaskDuration - a.TaskDuration) / span * 100, perSecond: other / span };
}

// The backend's CPU time (s) and resident memory (kB), from /proc.
function backendUse(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { cpu: ticks / 100, rss };
}

// `n` raw streams held open for `seconds` while the device sends 50 frames a second.
async function streams(backend, n, seconds) {
  const u = new URL(backend.url);
  const open = [];
  const counts = [];
  for (let i = 0; i < n; i++) {
    counts.push(0);
    open.push(await new Promise((resolve, reject) => {
      const req = http.get({ host: u.hostname, port: u.port, path: '/api/events', headers: { host: u.host } }, (res) => {
        if (res.statusCode !== 200) reject(new Error(`stream ${i}: ${res.statusCode}`));
        res.setEncoding('utf8');
        res.on('data', (d) => { counts[i] += d.split('event: meters').length - 1; });
        res.on('error', () => {});
        resolve(req);
      });
      req.on('error', reject);
    }));
  }
  await sleep(1000);
  const before = backendUse(backend.pid);
  const counted = counts.reduce((x, y) => x + y, 0);
  await sleep(seconds * 1000);
  const after = backendUse(backend.pid);
  const frames = counts.reduce((x, y) => x + y, 0) - counted;
  for (const r of open) r.destroy();
  return { cpu: (after.cpu - before.cpu) / seconds * 100, rss: after.rss, framesPerStream: frames / n / seconds };
}

const sim = await startSimulator(DEVICE_IP);
const backend = await startBackend({ demo: false });
const browser = await launchBrowser();
const ctl = await control(sim.port);
const pages = [];
try {
  // Connect through the backend, so no page is needed for it.
  const connected = await backend.post('connect', { local_ip: HOST_IP, device_ip: DEVICE_IP });
  if (connected.status !== 200) throw new Error(`connect: ${JSON.stringify(connected.body)}`);

  const streamed = await openConnected(browser, backend.url + '/');
  const polled = await openConnected(browser, backend.url + '/', { polling: true });
  pages.push(streamed, polled);

  // Clips, each page alone with the device.
  const clipStream = await clips(streamed, ctl);
  const clipPoll = await clips(polled, ctl);
  line('25 ms clips caught, stream', `${clipStream.caught} in 10 (a report with the clip reached the page in ${clipStream.delivered})`);
  line('25 ms clips caught, polling (anchor)', `${clipPoll.caught} in 10 (a report with the clip reached the page in ${clipPoll.delivered})`);

  const ageStream = await meterAge(streamed, ctl);
  const agePoll = await meterAge(polled, ctl);
  const ageText = (a) => `median ${ms(a.median)}, p95 ${ms(a.p95)}, ${a.reached} of ${a.n} frames drawn (${(a.reached / a.n * 100).toFixed(1)} %); ${a.bunched} frames sent < 5 ms after the one before, ${a.missedBunched} of those pairs merged`;
  line('meter age, simulator send to page draw, stream (10 s at 50 Hz)', ageText(ageStream));
  line('meter age, polling (anchor)', ageText(agePoll));

  // A change made in the first page, seen by a second page that streams, then by one that polls.
  const other = await openConnected(browser, backend.url + '/');
  pages.push(other);
  const second = await secondPage(streamed, other);
  const secondPoll = await secondPage(streamed, polled);
  const changeText = (c) => `median ${ms(c.afterConfirm)} after the first page showed it confirmed, p95 ${ms(c.p95)}; key press to the second page: median ${ms(c.fromPress)}; to the first page's own confirmed readout: median ${ms(c.own)} (${c.n} changes)`;
  line('confirmed change reaches a second page, stream', changeText(second));
  line('confirmed change reaches a second page, polling (anchor)', changeText(secondPoll));

  // Idle pages with the device's meters running at 20 Hz, beside the same page with them stopped.
  for (const extra of [polled, other]) await extra.close();
  pages.splice(1);
  await ctl.send('meters on 20 60 80 100 120');
  await sleep(1500);
  const running = await idle(streamed, 10);
  await ctl.send('meters off');
  await streamed.page.waitForFunction(() => document.querySelector('#meter-status').textContent === 'stale');
  await sleep(1500);
  const stopped = await idle(streamed, 10);
  await ctl.send('meters on 20 60 80 100 120');
  const idleText = (m) => `main thread busy ${m.busy.toFixed(1)} %, ${m.perSecond.toFixed(2)} requests/s besides the stream`;
  line('idle page, meters running, device (10 s)', idleText(running));
  line('idle page, meters stopped (anchor)', idleText(stopped));
  const pollPage = await openConnected(browser, backend.url + '/', { polling: true });
  await sleep(1500);
  const pollRunning = await idle(pollPage, 10);
  line('idle page forced to poll, meters running (anchor)', idleText(pollRunning));
  await pollPage.close();

  // First values: a fresh page each time, from navigation start to the end of the frame that
  // drew the first state (the page marks the task after that frame); also when the state was
  // put into the page, before its frame.
  const first = async (polling) => {
    const times = [];
    const applied = [];
    const paints = [];
    for (let i = 0; i < 10; i++) {
      const p = await openConnected(browser, backend.url + '/', { polling });
      await p.page.waitForFunction(() => performance.getEntriesByName('lumivane-first-values-drawn').length > 0);
      const at = await p.page.evaluate(() => ({
        drawn: performance.getEntriesByName('lumivane-first-values-drawn')[0].startTime,
        applied: performance.getEntriesByName('lumivane-first-state')[0]?.startTime,
        paint: performance.getEntriesByName('first-paint')[0]?.startTime ?? NaN,
      }));
      times.push(at.drawn);
      applied.push(at.applied);
      paints.push(at.paint);
      await p.close();
    }
    return { median: median(times), min: sorted(times)[0], max: sorted(times).at(-1), applied: median(applied), paint: median(paints) };
  };
  // The floor of this browser on this machine: a one-line page that fetches one value and shows
  // it, served over loopback, opened the same way, timed the same way (after the frame).
  const floor = async () => {
    const server = http.createServer((req, res) => {
      if (req.url === '/value') { res.setHeader('Content-Type', 'application/json'); res.end('{"gain": 30}'); return; }
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>floor</title><p id="v">—</p><script>fetch("/value").then((r) => r.json())'
        + '.then((j) => { document.getElementById("v").textContent = j.gain + " dB";'
        + ' requestAnimationFrame(() => setTimeout(() => performance.mark("floor-value"), 0)); });</script>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const times = [];
    try {
      for (let i = 0; i < 10; i++) {
        const p = await openPage(browser, null);
        await p.page.goto(`http://127.0.0.1:${server.address().port}/`);
        await p.page.waitForFunction(() => performance.getEntriesByName('floor-value').length > 0);
        times.push(await p.page.evaluate(() => performance.getEntriesByName('floor-value')[0].startTime));
        await p.close();
      }
    } finally {
      server.close();
    }
    return { median: median(times), min: sorted(times)[0], max: sorted(times).at(-1) };
  };
  await streamed.close();
  pages.length = 0;
  const firstStream = await first(false);
  const firstPoll = await first(true);
  const firstFloor = await floor();
  const firstText = (f) => `median ${ms(f.median)} (min ${ms(f.min)}, max ${ms(f.max)}); state put in the page: median ${ms(f.applied)}; first paint median ${ms(f.paint)}`;
  line('first values drawn after opening, stream (10 pages)', firstText(firstStream));
  line('first values drawn after opening, polling (anchor)', firstText(firstPoll));
  line('a one-line page showing one fetched value (anchor)', `median ${ms(firstFloor.median)} (min ${ms(firstFloor.min)}, max ${ms(firstFloor.max)})`);

  // The backend with 1 and with 32 streams while the device sends 50 frames a second.
  await ctl.send('meters on 50 60 80 100 120');
  await sleep(500);
  const one = await streams(backend, 1, 10);
  const many = await streams(backend, 32, 10);
  const useText = (u) => `backend CPU ${u.cpu.toFixed(1)} %, RSS ${(u.rss / 1024).toFixed(1)} MB, ${u.framesPerStream.toFixed(1)} meter events/s per stream`;
  line('1 stream, meters at 50 Hz (anchor)', useText(one));
  line('32 streams, meters at 50 Hz', useText(many));
} finally {
  for (const p of pages) await p.close().catch(() => {});
  ctl.close();
  await browser.close();
  await backend.stop();
  await sim.stop();
}
