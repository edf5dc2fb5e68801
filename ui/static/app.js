// Lumivane control page: one script, no framework.
// Sections: constants and helpers · API client · store · connection and polling ·
// actions · controls (slider, switches) · renderers per panel · meter renderer ·
// presets, recall and undo · start-up.
'use strict';

/* ---------------------------------------------------------------- constants */

const RELOAD_MESSAGE = 'Reload this local control page and try again.';
const LOST_EVENT = 'Connection lost. Displaying the last confirmed values.';
const DISCONNECTED_EVENT = 'Disconnected. Last confirmed values retained.';
const PAD_REASON = 'PAD is available only in Line mode.';
// unit: the control's smallest value step; step: one key press; fine: one press with Shift;
// page: PageUp/PageDown in units. `guard` names the keys that jump far and need Shift.
const GAIN = { min: 0, max: 66, unit: 3, step: 3, fine: 3, page: 4, guard: ['PageUp', 'PageDown', 'Home', 'End'] };
const LEVEL = { min: 0, max: 255, unit: 1, step: 2, fine: 1, page: 12, guard: ['Home', 'End'] };
const METER = { floor: -90, yellow: -18, red: -3, clip: 0, holdMs: 1000, fallDbPerS: 15, releaseDbPerS: 60 };
const POLL = { state: 1000, stateBusy: 200, stateHidden: 5000, stateDown: 2000, meters: 50, metersRetry: 1000 };
// A change being dragged or held goes out at most this often; single steps go at once.
const SEND = { throttleMs: 100, busyRetryMs: 100, busyGiveUpMs: 5000 };
const BUSY_MESSAGE = 'Another operation is in progress. Please wait.';
const KEYS = { lock: 'lumivane.lock', labels: 'lumivane.labels', localIp: 'lumivane.localIp', deviceIp: 'lumivane.deviceIp' };
const DEFAULT_LABELS = { 'input.1': 'Input 1', 'input.2': 'Input 2', 'output.1': 'Output 1', 'output.2': 'Output 2' };
const SWITCH_NAMES = { phantom: '48 V phantom power', hpf: '80 Hz high-pass filter', pad: 'PAD', mute: 'mute' };
const BUSY_WORDS = {
  connect: 'Connecting…', disconnect: 'Disconnecting…', refresh: 'Reading the device…',
  discover: 'Looking for devices…', set: 'Applying change…',
};

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const minus = (text) => String(text).replace(/-/g, '\u2212');

// Writes only on change, so a render pass over an unchanged state touches nothing.
function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
function setAttr(el, name, value) {
  if (value === null || value === false) { if (el.hasAttribute(name)) el.removeAttribute(name); return; }
  const v = value === true ? '' : String(value);
  if (el.getAttribute(name) !== v) el.setAttribute(name, v);
}
function setHidden(el, hidden) { if (el.hidden !== hidden) el.hidden = hidden; }
function setClass(el, name, on) { if (el.classList.contains(name) !== on) el.classList.toggle(name, on); }
// aria-disabled rather than disabled keeps keyboard focus on a control while a job runs.
function setDisabled(el, off, reason) {
  setAttr(el, 'aria-disabled', off ? 'true' : null);
  setAttr(el, 'title', off && reason ? reason : null);
}
const isDisabled = (el) => el.getAttribute('aria-disabled') === 'true';

function levelDb(raw) { return (raw - 255) / 2; }
function formatDb(db) { return minus(Number.isInteger(db) ? String(db) : db.toFixed(1)) + ' dB'; }
function formatAge(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}
function clockTime(epochSeconds) {
  return new Date(epochSeconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
}
function readStorage(key, fallback) {
  try { const v = localStorage.getItem(key); return v === null ? fallback : JSON.parse(v); } catch { return fallback; }
}
function writeStorage(key, value) { try { localStorage.setItem(key, JSON.stringify(value)); } catch { /* private mode: not remembered */ } }

/* --------------------------------------------------------------- API client */

class ApiError extends Error {
  constructor(message, status) { super(message); this.status = status; }
}

const api = {
  token: null,
  async get(path) {
    const res = await fetch(path, { cache: 'no-store' });
    const body = await res.json();
    if (!res.ok) throw new ApiError(body && body.error || `Request failed (${res.status}).`, res.status);
    return body;
  },
  async post(action, body) {
    let res;
    try {
      res = await fetch('/api/' + action, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-DPRO-Token': api.token || '' },
        body: JSON.stringify(body || {}),
      });
    } catch {
      throw new ApiError('Lumivane on this computer is not answering.', 0);
    }
    let data = null;
    try { data = await res.json(); } catch { /* error bodies are JSON; anything else is reported by status */ }
    if (res.ok && data) return data;
    throw new ApiError(data && typeof data.error === 'string' ? data.error : `Request failed (${res.status}).`, res.status);
  },
};

/* -------------------------------------------------------------------- store */

const store = {
  config: null,
  state: null,
  stateAt: 0,            // performance.now() when the state arrived, for the age display
  lastPostDone: 0,       // polls sent before a POST answered carry older news than it
  meters: null,
  backendDown: false,
  needsReload: false,
  inFlight: null,        // the connection action (not a change) this page is waiting for
  pending: new Map(),    // control key -> value sent and not yet confirmed
  wanted: new Map(),     // control key -> newest value chosen and not yet sent
  ctlErrors: new Map(),  // control key -> message of its last failed change
  connError: '',
  dismissedError: null,
  lostSeen: false,
  held: null,            // { snapshot, device_ip, age, at }: the last values this page was shown
  before: null,          // the last snapshot seen while connected, kept over a loss or a disconnect
  away: null,            // differences found after the reconnect: [{ label, changes: [{ text, phantom }] }]
  localEvents: [],       // this page's own log entries
  discovered: false,
  locked: !!readStorage(KEYS.lock, false),
  labels: Object.assign({}, DEFAULT_LABELS, readStorage(KEYS.labels, {})),
  firstStateShown: false,
};

// A connect clears the service's snapshot until its read succeeds; meanwhile, and after a failed
// one, the page keeps showing the last values it had, dimmed and marked as from before.
const heldValues = () => !!(store.state && !store.state.snapshot && store.held);
const snap = () => (store.state && store.state.snapshot) || (store.held && store.held.snapshot) || null;
const connected = () => !!(store.state && store.state.connected);

function confirmedValue(key) {
  const s = snap();
  if (!s) return null;
  const [group, a, b] = key.split('.');
  if (a === 'link') return s[group + '_link'];
  const rec = (group === 'input' ? s.inputs : s.outputs)[Number(a) - 1];
  return rec ? rec[b] : null;
}
function linkedPartner(key) {
  const [group, ch, field] = key.split('.');
  if (ch === 'link' || !confirmedValue(group + '.link')) return null;
  return `${group}.${ch === '1' ? 2 : 1}.${field}`;
}

// A job this page did not start (another window's, or a connection action of this one).
function foreignBusy() {
  return !!store.inFlight || !!(store.state && store.state.busy && !changesActive());
}
// Whether the user may start a change now. Changes made while this page's own change is on its
// way simply become the newest wanted value.
function editBlock() {
  if (store.needsReload) return 'Reload the page first.';
  if (store.backendDown) return 'Lumivane is not answering.';
  if (store.locked) return 'Controls are locked.';
  if (!connected()) return 'Connect to a device to change settings.';
  if (!snap()) return 'No values read yet.';
  if (foreignBusy()) return 'Please wait: another operation is in progress.';
  return null;
}
function actionBlock() {
  if (store.needsReload) return 'Reload the page first.';
  if (store.backendDown) return 'Lumivane is not answering.';
  if (store.locked) return 'Controls are locked.';
  if (store.inFlight || changesActive() || (store.state && store.state.busy)) return 'Please wait: another operation is in progress.';
  return null;
}

/* ---------------------------------------------------- connection and polling */

const timers = { state: 0, meters: 0, age: 0, logNote: 0 };
let meterLoopRunning = false;

function acceptState(state, issuedAt) {
  if (issuedAt !== undefined && issuedAt < store.lastPostDone) return;
  const prev = store.state;
  if (prev && prev.connected && !state.connected && store.inFlight !== 'disconnect' && state.busy !== 'disconnect') {
    store.lostSeen = true;
  }
  if (state.connected) store.lostSeen = false;
  if (prev && prev.connected && !state.connected && prev.snapshot) store.before = prev.snapshot;
  if (state.connected && state.snapshot && store.before) {
    noteChangesWhileAway(store.before, state.snapshot);
    store.before = null;
  }
  store.state = state;
  store.stateAt = performance.now();
  if (state.snapshot) store.held = { snapshot: state.snapshot, device_ip: state.device_ip, age: state.age_seconds, at: store.stateAt };
  if (state.error === null) store.dismissedError = null;
  render();
  if (!store.firstStateShown) {
    store.firstStateShown = true;
    performance.mark('lumivane-first-state');
  }
  syncMeterLoop();
}

async function pollState() {
  clearTimeout(timers.state);
  const issuedAt = performance.now();
  try {
    const state = await api.get('/api/state');
    setBackendDown(false);
    acceptState(state, issuedAt);
  } catch {
    setBackendDown(true);
  }
  scheduleStatePoll();
}
function scheduleStatePoll() {
  clearTimeout(timers.state);
  let delay = POLL.state;
  if (document.hidden) delay = POLL.stateHidden;
  else if (store.backendDown) delay = POLL.stateDown;
  else if (store.inFlight || (store.state && store.state.busy)) delay = POLL.stateBusy;
  timers.state = setTimeout(pollState, delay);
}
function setBackendDown(down) {
  if (store.backendDown === down) return;
  store.backendDown = down;
  if (down) meterFeed({ valid: false, status: 'offline', levels: null });
  // Back after a silence: perhaps a restarted program with a new token, which must be known before any change.
  else if (store.config) loadConfig();
  render();
  syncMeterLoop();
}

// A page holding an old token reloads by itself, unless the user is in the middle of something.
function reloadIfIdle() {
  const busyHere = changesActive() || store.inFlight || $('#confirm').open || document.querySelector('.rename-input');
  if (!busyHere) location.reload();
}

function meterLoopWanted() {
  return !document.hidden && connected() && !store.backendDown && !store.needsReload;
}
function syncMeterLoop() {
  if (meterLoopWanted()) {
    if (!meterLoopRunning) { meterLoopRunning = true; pollMeters(); }
  } else if (!meterLoopRunning) {
    meterFeed(connected() ? null : { valid: false, status: 'offline', levels: null });
  }
}
async function pollMeters() {
  if (!meterLoopWanted()) {
    meterLoopRunning = false;
    meterFeed(connected() && !document.hidden ? null : { valid: false, status: 'offline', levels: null });
    return;
  }
  const started = performance.now();
  let wait = POLL.meters;
  try {
    const report = await api.get('/api/meters');
    if (meterLoopWanted()) meterFeed(report);
  } catch {
    wait = POLL.metersRetry;
  }
  timers.meters = setTimeout(pollMeters, Math.max(0, wait - (performance.now() - started)));
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) { scheduleStatePoll(); return; }
  pollState();
  syncMeterLoop();
});

let configLoading = false;
async function loadConfig() {
  if (configLoading) return;
  configLoading = true;
  try { await fetchConfig(); } finally { configLoading = false; }
}
async function fetchConfig() {
  for (;;) {
    try {
      const config = await api.get('/api/config');
      if (store.config && store.config.token !== config.token) {
        // A new token means the program was restarted since this page loaded.
        store.needsReload = true;
        dropChanges(RELOAD_MESSAGE);
      } else {
        api.token = config.token;
      }
      store.config = config;
      renderInterfaces();
      render();
      if (store.needsReload) reloadIfIdle();
      return;
    } catch {
      setBackendDown(true);
      await new Promise((r) => setTimeout(r, POLL.stateDown));
    }
  }
}

/* ------------------------------------------------------------------ actions */

function handlePostFailure(err) {
  if (err.status === 403 && err.message === RELOAD_MESSAGE) {
    store.needsReload = true;
    syncMeterLoop();
  } else if (err.status === 0) {
    setBackendDown(true);
  }
}

async function runAction(action, body, { onError = null } = {}) {
  store.inFlight = action;
  render();
  scheduleStatePoll();
  try {
    const state = await api.post(action, body);
    store.lastPostDone = performance.now();
    store.inFlight = null;
    acceptState(state);
    return true;
  } catch (err) {
    store.lastPostDone = performance.now();
    store.inFlight = null;
    handlePostFailure(err);
    // Reload and not-answering have their own notices; repeating them beside a control adds nothing.
    if (onError && !store.needsReload && err.status !== 0) onError(err.message);
    render();
    if (err.status !== 0) pollState();
    return false;
  } finally {
    scheduleStatePoll();
    pumpChanges();
  }
}

/* ------------------------------------------------------------ change sender */

// Newest value wins. Each control keeps only the latest value asked for; this page has one change
// on its way at a time, and the next wanted value leaves the moment the previous one is answered,
// so the service never meets two of this page's changes at once. A value being dragged or held
// (`continuous`) leaves at most every SEND.throttleMs; a single step leaves at once.
const changes = {
  current: null,         // { key, value } on its way
  continuous: new Set(), // keys whose wanted value comes from a drag, a held key or the wheel
  lastSent: new Map(),   // key -> performance.now() of its last send
  waiters: [],           // { key, value, resolve } of setControl callers
  holdUntil: 0,          // after a busy answer from another window's job
  busySince: 0,
  timer: 0,
};
const changesActive = () => !!changes.current || store.wanted.size > 0;

// The value a control is heading for: the newest wanted, else the one on its way, else the confirmed.
function targetValue(key) {
  if (store.wanted.has(key)) return store.wanted.get(key);
  if (store.pending.has(key)) return store.pending.get(key);
  return confirmedValue(key);
}

// Sets one control ("input.1.gain", "output.2.mute", "input.link", ...) to `value`.
// Resolves with { ok: true, value } once the device has confirmed this value, or with
// { ok: false, error } when it failed, or { ok: false, superseded: true } when a newer value for
// the same control replaced it before it was sent. Never rejects.
function setControl(key, value, { continuous = false } = {}) {
  const block = editBlock();
  if (block) return Promise.resolve({ ok: false, error: block });
  store.ctlErrors.delete(key);
  if (store.wanted.get(key) !== value) {
    settleChanges((w) => w.key === key && w.value !== value && !(changes.current && changes.current.key === key && changes.current.value === w.value),
      { ok: false, superseded: true });
  }
  store.wanted.set(key, value);
  if (continuous) changes.continuous.add(key);
  else changes.continuous.delete(key);
  const done = new Promise((resolve) => changes.waiters.push({ key, value, resolve }));
  const before = changes.current;
  pumpChanges();
  if (changes.current === before) render();
  return done;
}

// Ends a drag or a held key: its last value leaves without waiting for the throttle.
function releaseControl(key) {
  if (changes.continuous.delete(key)) pumpChanges();
}

function dropChanges(reason) {
  for (const key of store.wanted.keys()) settleChanges((w) => w.key === key && w.value === store.wanted.get(key), { ok: false, error: reason });
  store.wanted.clear();
  changes.continuous.clear();
}

function settleChanges(match, result) {
  const keep = [];
  for (const w of changes.waiters) {
    if (match(w)) w.resolve(result.ok ? { ok: true, value: w.value } : result);
    else keep.push(w);
  }
  changes.waiters = keep;
}

function pumpChanges() {
  clearTimeout(changes.timer);
  changes.timer = 0;
  if (changes.current || store.inFlight || !store.wanted.size) return;
  const block = editBlock();
  if (block) { dropChanges(block); render(); return; }
  const now = performance.now();
  let wait = changes.holdUntil - now;
  if (wait <= 0) {
    wait = Infinity;
    for (const [key, value] of store.wanted) {
      if (value === confirmedValue(key)) {
        store.wanted.delete(key);
        settleChanges((w) => w.key === key && w.value === value, { ok: true });
        continue;
      }
      const due = changes.continuous.has(key) ? (changes.lastSent.get(key) || -Infinity) + SEND.throttleMs : now;
      if (due > now) { wait = Math.min(wait, due - now); continue; }
      store.wanted.delete(key);
      sendChange(key, value);
      return;
    }
  }
  if (wait !== Infinity) changes.timer = setTimeout(pumpChanges, Math.max(0, wait));
  render();
}

async function sendChange(key, value) {
  const [group, ch, field] = key.split('.');
  const body = ch === 'link' ? { group, field: 'link', value } : { group, field, channel: Number(ch), value };
  const partner = linkedPartner(key);
  changes.current = { key, value };
  changes.lastSent.set(key, performance.now());
  store.pending.set(key, value);
  if (partner) store.pending.set(partner, value);
  // The request leaves before the page redraws, so the redraw overlaps the device's work.
  const request = api.post('set', body);
  render();
  scheduleStatePoll();
  let result = { ok: true };
  const before = snap();
  const sentAt = Date.now() / 1000;
  try {
    const state = await request;
    store.lastPostDone = performance.now();
    changes.busySince = 0;
    endChange(key, partner);
    acceptState(state);
    changeConfirmed(key, before, sentAt);
  } catch (err) {
    store.lastPostDone = performance.now();
    endChange(key, partner);
    const now = performance.now();
    if (err.status === 409 && err.message === BUSY_MESSAGE && (!changes.busySince || now - changes.busySince < SEND.busyGiveUpMs)) {
      // Another window's job is running: the value waits for it, unless a newer one came meanwhile.
      changes.busySince = changes.busySince || now;
      changes.holdUntil = now + SEND.busyRetryMs;
      if (!store.wanted.has(key)) store.wanted.set(key, value);
      pumpChanges();
      return;
    }
    changes.busySince = 0;
    handlePostFailure(err);
    // Reload and not-answering have their own notices; repeating them beside a control adds nothing.
    if (!store.needsReload && err.status !== 0) store.ctlErrors.set(key, err.message);
    result = { ok: false, error: err.message };
    if (err.status !== 0) pollState();
  }
  settleChanges((w) => w.key === key && w.value === value && !(store.wanted.get(key) === value), result);
  render();
  scheduleStatePoll();
  pumpChanges();
}

function endChange(key, partner) {
  changes.current = null;
  store.pending.delete(key);
  if (partner) store.pending.delete(partner);
}

function toggleControl(key, el) {
  if (isDisabled(el) || editBlock()) return;
  const next = !targetValue(key);
  const [group, ch, field] = key.split('.');
  const label = (c) => store.labels[`${group}.${c}`];
  if (field === 'phantom' && next) {
    const both = confirmedValue('input.link');
    confirmDialog({
      title: 'Switch on phantom power?',
      body: [`${both ? `${label(1)} and ${label(2)} (linked)` : label(ch)} will get 48 V phantom power.`,
        'Switch it on only for microphones or DI boxes that need it.'],
      ok: 'Switch on 48 V',
      danger: true,
    }).then((yes) => { if (yes && !editBlock()) setControl(key, true); });
    return;
  }
  if (ch === 'link' && next) {
    const changed = partnerChanges(group);
    const s = snap();
    const phantomOn = group === 'input' && s.inputs[0].phantom && !s.inputs[1].phantom;
    const body = [`Linking copies every setting of ${label(1)} to ${label(2)}:`, describeChannel(group, 1),
      changed.length ? `${label(2)}: ${changed.join(', ')}.` : `${label(2)} already has these settings.`,
      `From then on a change to either applies to both.`];
    if (phantomOn) body.push(`${label(2)} will get 48 V phantom power. Link only if what is plugged into it needs it or can take it.`);
    confirmDialog({
      title: group === 'input' ? 'Link the inputs?' : 'Link the outputs?',
      body,
      ok: phantomOn ? 'Link, with 48 V on both' : 'Link and copy',
      danger: phantomOn,
    }).then((yes) => { if (yes && !editBlock()) setControl(key, true); });
    return;
  }
  setControl(key, next);
}

// What the link's copy changes on channel 2, each as "setting old → new".
function partnerChanges(group) {
  const s = snap();
  const onOff = (b) => (b ? 'On' : 'Off');
  const rows = group === 'input'
    ? [['gain', (v) => `${v} dB`], ['phantom', onOff, '48V'], ['hpf', onOff, 'HPF'], ['pad', onOff, 'PAD'], ['mode', (v) => (v === 1 ? 'Line' : 'Mic'), 'mode']]
    : [['level', (v) => formatDb(levelDb(v))], ['mute', onOff, 'mute']];
  const [a, b] = group === 'input' ? s.inputs : s.outputs;
  const out = [];
  for (const [field, show, name = field] of rows) {
    if (a[field] === b[field]) continue;
    const [from, to] = [show(b[field]), show(a[field])];
    out.push(field === 'gain' || field === 'level' ? `${name} ${from.replace(' dB', '')} → ${to}` : `${name} ${from} → ${to}`);
  }
  return out;
}

function describeChannel(group, ch) {
  const s = snap();
  const onOff = (b) => (b ? 'On' : 'Off');
  if (group === 'input') {
    const r = s.inputs[ch - 1];
    return `gain ${r.gain} dB, 48V ${onOff(r.phantom)}, HPF ${onOff(r.hpf)}, PAD ${onOff(r.pad)}, ${r.mode === 1 ? 'Line' : 'Mic'}.`;
  }
  const r = s.outputs[ch - 1];
  return `level ${formatDb(levelDb(r.level))} (raw ${r.level}), mute ${onOff(r.mute)}.`;
}

function chooseMode(key, mode, el) {
  if (isDisabled(el) || editBlock()) return;
  if (targetValue(key) === mode) return;
  setControl(key, mode);
}

/* ----------------------------------------------------------- confirm dialog */

function confirmDialog({ title, body, ok, danger = false }) {
  const dlg = $('#confirm');
  if (typeof dlg.showModal !== 'function') return Promise.resolve(window.confirm(`${title}\n\n${body.join('\n')}`));
  setText($('#confirm-title'), title);
  const bodyEl = $('#confirm-body');
  bodyEl.replaceChildren(...body.map((line) => { const p = document.createElement('p'); p.textContent = line; return p; }));
  setText($('#confirm-ok'), ok);
  setClass($('#confirm-ok'), 'btn-danger', danger);
  dlg.returnValue = 'cancel';
  const opener = document.activeElement;
  dlg.showModal();
  $('button[value="cancel"]', dlg).focus();
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => {
      if (opener && opener.focus) opener.focus();
      resolve(dlg.returnValue === 'ok');
    }, { once: true });
  });
}

/* ----------------------------------------------------------------- controls */

const sliders = new Map();

// WAI-ARIA slider with steppers. Pointer drags move the thumb; a click on the bare track moves
// one step towards the click, so a stray tap can never jump the gain across the range.
function makeSlider(host, { key, name, range, format, valueText, ticks }) {
  const root = $('#tpl-slider').content.firstElementChild.cloneNode(true);
  host.replaceChildren(root);
  const el = {
    name: $('.ctl-name', root), val: $('.readout-val', root), sub: $('.readout-sub', root),
    tag: $('.pending-tag', root), slider: $('.slider', root), track: $('.slider-track', root),
    fill: $('.slider-fill', root), ghost: $('.slider-ghost', root), thumb: $('.slider-thumb', root),
    down: $('.step-down', root), up: $('.step-up', root), error: $('.ctl-error', root), ticks: $('.slider-ticks', root),
    hint: $('.slider-hint', root),
  };
  const nameId = `${key.replace(/\./g, '-')}-name`;
  el.name.id = nameId;
  setText(el.name, name);
  setAttr(el.slider, 'aria-valuemin', range.min);
  setAttr(el.slider, 'aria-valuemax', range.max);
  for (const t of ticks) {
    const tick = document.createElement('span');
    tick.style.left = `${((t.value - range.min) / (range.max - range.min)) * 100}%`;
    tick.textContent = t.label;
    el.ticks.append(tick);
  }
  let drag = null;

  const shown = () => targetValue(key);
  const snapValue = (v) => clamp(Math.round((v - range.min) / range.unit) * range.unit + range.min, range.min, range.max);
  const blocked = () => editBlock();
  let hintTimer = 0;
  const hint = (text) => {
    setText(el.hint, text);
    clearTimeout(hintTimer);
    if (text) hintTimer = setTimeout(() => setText(el.hint, ''), 5000);
  };

  function choose(v, { continuous = false } = {}) {
    if (blocked()) return;
    hint('');
    setControl(key, snapValue(v), { continuous });
  }
  const nudge = (steps, fine = false, continuous = false) => {
    const v = shown();
    if (v !== null) choose(v + steps * (fine ? range.fine : range.step), { continuous });
  };
  const valueAt = (clientX) => {
    const r = el.track.getBoundingClientRect();
    return range.min + clamp((clientX - r.left) / r.width, 0, 1) * (range.max - range.min);
  };

  el.slider.addEventListener('keydown', (e) => {
    const v = shown();
    if (v === null) return;
    const step = e.shiftKey ? range.fine : range.step;
    const map = {
      ArrowRight: v + step, ArrowUp: v + step, ArrowLeft: v - step, ArrowDown: v - step,
      PageUp: v + range.page * range.unit, PageDown: v - range.page * range.unit, Home: range.min, End: range.max,
    };
    if (!(e.key in map)) return;
    e.preventDefault();
    // Far jumps are one slip of a finger away on a live channel: they take Shift.
    if (range.guard.includes(e.key) && !e.shiftKey) {
      if (!blocked()) hint(`Hold Shift with ${e.key} to jump; the arrow keys move one step.`);
      return;
    }
    choose(map[e.key], { continuous: e.repeat });
  });
  el.slider.addEventListener('keyup', () => releaseControl(key));
  el.slider.addEventListener('blur', () => releaseControl(key));
  // The wheel moves a focused slider only, one step per notch whatever the notch's size.
  el.slider.addEventListener('wheel', (e) => {
    if (document.activeElement !== el.slider || e.deltaY === 0) return;
    e.preventDefault();
    nudge(e.deltaY < 0 ? 1 : -1, e.shiftKey, true);
  }, { passive: false });
  el.down.addEventListener('click', (e) => { if (!isDisabled(el.down)) nudge(-1, e.shiftKey); });
  el.up.addEventListener('click', (e) => { if (!isDisabled(el.up)) nudge(1, e.shiftKey); });
  el.slider.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || blocked() || shown() === null) return;
    el.slider.focus();
    if (e.target === el.thumb) {
      e.preventDefault();
      el.slider.setPointerCapture(e.pointerId);
      drag = { id: e.pointerId, moved: false };
      root.classList.add('dragging');
    } else {
      drag = { id: e.pointerId, track: true, x: e.clientX, y: e.clientY };
    }
  });
  el.slider.addEventListener('pointermove', (e) => {
    if (!drag || drag.id !== e.pointerId || drag.track) return;
    drag.moved = true;
    if (blocked()) return;
    const v = snapValue(valueAt(e.clientX));
    if (v !== shown()) choose(v, { continuous: true });
  });
  const endDrag = (e, cancelled) => {
    if (!drag || drag.id !== e.pointerId) return;
    const d = drag;
    drag = null;
    root.classList.remove('dragging');
    if (d.track) {
      if (cancelled || Math.abs(e.clientX - d.x) > 8 || Math.abs(e.clientY - d.y) > 8) return;
      const v = shown();
      const target = valueAt(e.clientX);
      if (Math.abs(target - v) >= range.unit / 2) nudge(target > v ? 1 : -1);
      return;
    }
    // The thumb stays where it was let go: the last value leaves at once.
    releaseControl(key);
  };
  el.slider.addEventListener('pointerup', (e) => endDrag(e, false));
  el.slider.addEventListener('pointercancel', (e) => endDrag(e, true));
  el.slider.addEventListener('lostpointercapture', (e) => { if (drag && !drag.track) endDrag(e, false); });

  const api_ = {
    rename(label) { setAttr(el.slider, 'aria-label', `${label} ${name.toLowerCase()}`); setAttr(el.down, 'aria-label', `${label}: ${name.toLowerCase()} down one step`); setAttr(el.up, 'aria-label', `${label}: ${name.toLowerCase()} up one step`); },
    render() {
      const confirmed = confirmedValue(key);
      const target = shown();
      const changing = target !== null && confirmed !== null && target !== confirmed;
      const block = blocked();
      for (const b of [el.slider, el.down, el.up]) setDisabled(b, !!block || confirmed === null, block);
      setClass(root, 'is-pending', changing || store.pending.has(key));
      // A value the device reports outside the range sits at the end of the track; the readout tells the truth.
      const pos = (v) => `${clamp((v - range.min) / (range.max - range.min), 0, 1) * 100}%`;
      if (confirmed === null) {
        setText(el.val, '—'); setText(el.sub, '');
        setAttr(el.slider, 'aria-valuenow', null); setAttr(el.slider, 'aria-valuetext', 'No value');
        el.fill.style.width = '0%';
        setHidden(el.thumb, true); setHidden(el.tag, true); setHidden(el.ghost, true);
      } else {
        const f = format(confirmed);
        setText(el.val, f.main); setText(el.sub, f.sub || '');
        setAttr(el.slider, 'aria-valuenow', clamp(target, range.min, range.max));
        setAttr(el.slider, 'aria-valuetext', valueText(target) + (changing ? ' (sending)' : ''));
        setHidden(el.thumb, false);
        el.thumb.style.left = pos(target);
        el.fill.style.width = pos(target);
        el.ghost.style.left = pos(confirmed);
        setHidden(el.ghost, !changing);
        setHidden(el.tag, !changing);
        if (changing) setText(el.tag, `→ ${format(target).main}`);
      }
      setText(el.error, store.ctlErrors.get(key) || '');
    },
  };
  sliders.set(key, api_);
  return api_;
}

const cards = { input: [], output: [] };

function buildCards() {
  for (const group of ['input', 'output']) {
    const host = $(`#${group}-cards`);
    for (const ch of [1, 2]) {
      const card = $(`#tpl-${group}`).content.firstElementChild.cloneNode(true);
      const chKey = `${group}.${ch}`;
      card.dataset.channel = chKey;
      const meterNode = $('#tpl-meter').content.firstElementChild.cloneNode(true);
      $('.slot-meter', card).replaceChildren(meterNode);
      const c = { group, ch, key: chKey, card, name: $('.ch-name', card), rename: $('.rename', card), linked: $('.linked-badge', card), errors: $('[data-role="errors"]', card) };
      c.meter = addMeter(meterNode, cards.input.length + cards.output.length);
      if (group === 'input') {
        c.slider = makeSlider($('.slot-gain', card), {
          key: `${chKey}.gain`, name: 'Gain', range: GAIN,
          format: (v) => ({ main: `${v} dB` }), valueText: (v) => `Gain ${v} dB`,
          ticks: [0, 12, 24, 36, 48, 66].map((v) => ({ value: v, label: String(v) })),
        });
        c.padReason = $('.pad-reason', card);
        c.padReason.id = `${group}-${ch}-pad-reason`;
        c.padLine = $('.pad-line', card);
        c.padLine.addEventListener('click', () => {
          if (isDisabled(c.padLine) || !c.padLine.dataset.channel) return;
          setControl(`input.${c.padLine.dataset.channel}.mode`, 1);
        });
        c.modeGroup = $('.seg', card);
        c.modeBtns = $$('.seg-btn', card);
        for (const b of c.modeBtns) b.addEventListener('click', () => chooseMode(`${chKey}.mode`, Number(b.dataset.mode), b));
      } else {
        c.slider = makeSlider($('.slot-level', card), {
          key: `${chKey}.level`, name: 'Level', range: LEVEL,
          format: (v) => (v === 0 ? { main: '\u2212\u221e dB', sub: '(off) · raw 0' } : { main: formatDb(levelDb(v)), sub: `raw ${v}` }),
          valueText: (v) => (v === 0 ? 'Level minus infinity dB (off), raw 0' : `Level ${levelDb(v)} dB, raw ${v}`),
          ticks: [[15, '−120'], [75, '−90'], [135, '−60'], [195, '−30'], [255, '0']].map(([value, label]) => ({ value, label })),
        });
      }
      c.switches = $$('.switch', card).map((el) => {
        const key = `${chKey}.${el.dataset.field}`;
        el.addEventListener('click', () => toggleControl(key, el));
        return { el, key, field: el.dataset.field };
      });
      c.rename.addEventListener('click', () => startRename(c));
      cards[group].push(c);
      host.append(card);
    }
  }
  for (const group of ['input', 'output']) {
    const el = $(`#${group}-link`);
    el.addEventListener('click', () => toggleControl(`${group}.link`, el));
  }
  applyLabels();
}

// Puts a text field in place of a name; `done(save, text)` runs once, on Enter, Escape or blur.
function editName(host, { value, maxLength, label }, done) {
  const input = document.createElement('input');
  input.className = 'rename-input';
  input.maxLength = maxLength;
  input.value = value;
  input.setAttribute('aria-label', label);
  host.replaceChildren(input);
  input.focus();
  input.select();
  let finished = false;
  const finish = (save) => {
    if (finished) return;
    finished = true;
    done(save, input.value.trim());
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); finish(true); }
    if (e.key === 'Escape') { e.preventDefault(); finish(false); }
  });
  input.addEventListener('blur', () => finish(true));
}

function startRename(c) {
  if (c.card.querySelector('.rename-input')) return;
  c.rename.hidden = true;
  editName(c.name, { value: store.labels[c.key], maxLength: 40, label: `New name for ${DEFAULT_LABELS[c.key]}; empty restores it` }, (save, v) => {
    if (save) {
      store.labels[c.key] = v || DEFAULT_LABELS[c.key];
      const custom = {};
      for (const k of Object.keys(DEFAULT_LABELS)) if (store.labels[k] !== DEFAULT_LABELS[k]) custom[k] = store.labels[k];
      writeStorage(KEYS.labels, custom);
    }
    c.rename.hidden = false;
    applyLabels();
    c.rename.focus();
  });
}

function applyLabels() {
  for (const c of [...cards.input, ...cards.output]) {
    const label = store.labels[c.key];
    const custom = label !== DEFAULT_LABELS[c.key];
    c.name.replaceChildren(document.createTextNode(label));
    c.name.title = label;
    if (custom) {
      const orig = document.createElement('span');
      orig.className = 'ch-orig';
      orig.textContent = DEFAULT_LABELS[c.key];
      c.name.append(orig);
    }
    c.rename.setAttribute('aria-label', `Rename ${label}`);
    c.slider.rename(label);
    for (const s of c.switches) s.el.setAttribute('aria-label', `${label} ${SWITCH_NAMES[s.field]}`);
    if (c.modeGroup) c.modeGroup.setAttribute('aria-label', `${label} mode`);
    c.meter.setLabel(label);
  }
  setText($('#input-link-hint'), `Enabling copies ${store.labels['input.1']} to ${store.labels['input.2']}.`);
  setText($('#output-link-hint'), `Enabling copies ${store.labels['output.1']} to ${store.labels['output.2']}.`);
}

/* ---------------------------------------------------------------- renderers */

function connectionWords() {
  const s = store.state;
  if (store.needsReload) return { cls: 'reload', text: 'Page out of date — reload' };
  if (store.backendDown) return { cls: 'down', text: 'Lumivane is not answering' };
  if (!s) return { cls: 'starting', text: 'Starting…' };
  if (s.busy === 'connect' || store.inFlight === 'connect') return { cls: 'connecting', text: 'Connecting…' };
  if (s.connected) return { cls: 'connected', text: `Connected to ${s.device_ip || 'device'} via ${s.interface || 'unknown interface'}` };
  if (connectionLost()) return { cls: 'lost', text: 'Connection lost' };
  return { cls: 'idle', text: 'Not connected' };
}

// Compares the first values after a reconnect with the last ones before it.
function noteChangesWhileAway(before, now) {
  const onOff = (b) => (b ? 'On' : 'Off');
  const found = [];
  const fields = {
    input: [['phantom', '48V', onOff], ['gain', 'gain', (v) => `${v} dB`], ['hpf', 'HPF', onOff], ['pad', 'PAD', onOff], ['mode', 'mode', (v) => (v === 1 ? 'Line' : 'Mic')]],
    output: [['level', 'level', (v) => formatDb(levelDb(v))], ['mute', 'mute', onOff]],
  };
  for (const group of ['input', 'output']) {
    const list = group === 'input' ? 'inputs' : 'outputs';
    for (let i = 0; i < 2; i++) {
      const [a, b] = [before[list][i], now[list][i]];
      if (!a || !b) continue;
      const changes = [];
      for (const [field, name, show] of fields[group]) {
        if (a[field] === b[field]) continue;
        const [from, to] = [show(a[field]), show(b[field])];
        const unit = from.endsWith(' dB') && to.endsWith(' dB');
        changes.push({ text: `${name} ${unit ? from.slice(0, -3) : from} → ${to}`, phantom: field === 'phantom' });
      }
      if (changes.length) found.push({ label: store.labels[`${group}.${i + 1}`], changes });
    }
    if (before[`${group}_link`] !== now[`${group}_link`]) {
      found.push({ label: group === 'input' ? 'Input link' : 'Output link', changes: [{ text: `${onOff(before[`${group}_link`])} → ${onOff(now[`${group}_link`])}`, phantom: false }] });
    }
  }
  if (!found.length) return;
  store.away = found;
  const text = `While disconnected: ${found.map((f) => `${f.label} ${f.changes.map((c) => c.text).join(', ')}`).join('; ')}`;
  store.localEvents = [{ time: Date.now() / 1000, kind: 'info', text }, ...store.localEvents].slice(0, 10);
}

function renderAway() {
  const box = $('#notice-away');
  setHidden(box, !store.away);
  if (!store.away) return;
  const sig = JSON.stringify(store.away);
  if (box.dataset.sig === sig) return;
  box.dataset.sig = sig;
  const parts = [document.createTextNode('While disconnected: ')];
  store.away.forEach((f, i) => {
    if (i) parts.push(document.createTextNode('; '));
    parts.push(document.createTextNode(`${f.label} `));
    f.changes.forEach((c, j) => {
      if (j) parts.push(document.createTextNode(', '));
      if (c.phantom) {
        const mark = document.createElement('strong');
        mark.className = 'phantom-change';
        mark.textContent = c.text;
        parts.push(mark);
      } else parts.push(document.createTextNode(c.text));
    });
  });
  $('#away-text').replaceChildren(...parts);
}

function connectionLost() {
  const s = store.state;
  if (!s || s.connected) return false;
  for (const e of s.events) {
    if (e.text === LOST_EVENT) return true;
    if (e.text === DISCONNECTED_EVENT || /^Connected to /.test(e.text)) return false;
  }
  return store.lostSeen;
}

function render() {
  renderHeader();
  renderNotices();
  renderConnection();
  renderGroups();
  renderLog();
  renderPresets();
}

// The channels come first once connected, the connection panel before that. The panels move in the
// document, not only on screen, so the Tab order is the order seen; the panel holding focus stays put.
function orderPanels(channelsFirst) {
  const conn = $('#connection');
  const groups = $('#signal-groups');
  const isFirst = conn.compareDocumentPosition(groups) & Node.DOCUMENT_POSITION_FOLLOWING;
  if (!!isFirst === !channelsFirst) return;
  if (channelsFirst) {
    if (conn.contains(document.activeElement)) groups.after(conn); else conn.before(groups);
  } else if (groups.contains(document.activeElement)) conn.after(groups); else groups.before(conn);
}

function renderHeader() {
  const s = store.state;
  const words = connectionWords();
  document.body.dataset.conn = words.cls;
  orderPanels(words.cls === 'connected' || words.cls === 'connecting');
  setText($('#conn-text'), words.text);
  setHidden($('#demo-badge'), !((s && s.demo) || (store.config && store.config.demo)));
  const busy = (s && s.busy) || store.inFlight;
  setHidden($('#busy'), !busy);
  if (busy) setText($('#busy-text'), BUSY_WORDS[busy] || 'Working…');
  const lock = $('#lock');
  setAttr(lock, 'aria-checked', String(store.locked));
  setText($('#lock-text'), store.locked ? 'Locked' : 'Unlocked');
  setClass(document.body, 'is-locked', store.locked);
}

// Operating-system words from a failed connection, with what the user can do about them.
function withAdvice(message) {
  const s = store.state;
  if (/refused|timed out|No route to host|unreachable|Host is down/i.test(message || '')) {
    const where = s && s.device_ip ? `${s.device_ip}:49280` : 'the device address';
    return `Nothing answered at ${where}. Is the device on, and on this network? (${message})`;
  }
  return message;
}

function renderNotices() {
  setHidden($('#notice-reload'), !store.needsReload);
  setHidden($('#notice-offline'), !store.backendDown || store.needsReload);
  const err = store.state && store.state.error;
  const inline = err && [...store.ctlErrors.values(), store.connError].includes(err);
  const showErr = !!err && err !== store.dismissedError && !inline && !store.needsReload;
  setHidden($('#notice-error'), !showErr);
  if (showErr) setText($('#error-text'), withAdvice(err));
  setHidden($('#notice-lock'), !store.locked);
  renderAway();
}

function renderInterfaces() {
  const sel = $('#iface');
  const list = (store.config && store.config.interfaces) || [];
  const previous = sel.value || readStorage(KEYS.localIp, '');
  const sig = JSON.stringify(list);
  if (sel.dataset.sig === sig) return;
  sel.dataset.sig = sig;
  sel.replaceChildren(...list.map((n) => {
    const o = document.createElement('option');
    o.value = n.ip;
    o.textContent = `${n.name} — ${n.ip}`;
    return o;
  }));
  if (!list.length) {
    const o = document.createElement('option');
    o.value = '';
    o.textContent = 'No network interface with an IPv4 address';
    sel.append(o);
  }
  const want = [previous, store.state && store.state.local_ip].find((ip) => ip && list.some((n) => n.ip === ip));
  if (want) sel.value = want;
  renderIfaceDetail();
}
function renderIfaceDetail() {
  const list = (store.config && store.config.interfaces) || [];
  const n = list.find((i) => i.ip === $('#iface').value);
  let text = n ? [n.mac && `MAC ${n.mac}`, n.netmask && `netmask ${n.netmask}`].filter(Boolean).join(' · ') : '';
  if (store.config && store.config.demo) text = 'Demo mode uses no network interface: the simulated device answers, nothing is sent.';
  setText($('#iface-detail'), text);
}

let deviceIpTouched = false;
function renderConnection() {
  const s = store.state;
  const block = actionBlock();
  const isConn = connected();
  const lost = connectionLost();
  const devField = $('#device-ip');
  if (!deviceIpTouched && document.activeElement !== devField) {
    const v = (s && s.device_ip) || readStorage(KEYS.deviceIp, '');
    if (v && devField.value !== v) devField.value = v;
  }
  let detail = '';
  if (s && isConn) detail = s.demo ? 'Demo device: simulated values, nothing is sent on the network.' : `Device ${s.device_ip} through ${s.interface} (${s.local_ip}).`;
  else if (s && heldValues()) {
    detail = s.busy === 'connect' || store.inFlight === 'connect'
      ? `Reading ${s.device_ip || 'the device'}… the values shown are from before the reconnect.`
      : `Not connected to ${s.device_ip || 'the device'}. The values shown are from before the reconnect.`;
  }
  else if (s && lost) detail = `The connection to ${s.device_ip} was lost. The last confirmed values stay on screen.`;
  else if (s) detail = s.snapshot ? 'Not connected. The last confirmed values stay on screen.' : 'Choose the network interface the device is on, then discover or type its address.';
  setText($('#conn-detail'), detail);

  const reconnect = $('#reconnect');
  const canReconnect = !!(s && lost && s.local_ip && s.device_ip);
  setHidden(reconnect, !canReconnect);
  setClass($('#connect'), 'btn-primary', !canReconnect && !isConn);
  if (canReconnect) {
    setText(reconnect, `Reconnect to ${s.device_ip}`);
    setDisabled(reconnect, !!block, block);
  }
  for (const id of ['discover', 'connect']) setDisabled($('#' + id), !!block, block);
  setDisabled($('#disconnect'), !!block || !isConn, block || 'Not connected.');
  setDisabled($('#refresh'), !!block || !isConn, block || 'Not connected.');
  $('#iface').disabled = store.locked;
  devField.readOnly = store.locked;

  const cands = (s && s.candidates) || [];
  const list = $('#candidates');
  const sig = cands.join(',');
  if (list.dataset.sig !== sig) {
    list.dataset.sig = sig;
    list.replaceChildren(...cands.map((ip) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn-small candidate';
      b.textContent = ip;
      b.setAttribute('aria-label', `Use ${ip} as the device address`);
      b.addEventListener('click', () => { devField.value = ip; deviceIpTouched = true; renderCandidatesPicked(); $('#connect').focus(); });
      li.append(b);
      return li;
    }));
  }
  renderCandidatesPicked();
  let note = '';
  if (s && s.busy === 'discover') note = 'Looking for devices…';
  else if (store.discovered) note = cands.length ? `Found ${cands.length === 1 ? 'one device' : `${cands.length} devices`}: choose one.` : 'No device answered on this interface.';
  setText($('#candidates-note'), note);
  setText($('#conn-error'), withAdvice(store.connError));
}
function renderCandidatesPicked() {
  const v = $('#device-ip').value.trim();
  for (const b of $$('#candidates .candidate')) setAttr(b, 'aria-pressed', String(b.textContent === v));
}

function renderGroups() {
  const snapshot = snap();
  const isConn = connected();
  const groups = $('#signal-groups');
  setClass(groups, 'is-stale', !!snapshot && !isConn);
  setClass(groups, 'is-held', heldValues());
  setClass(groups, 'is-empty', !snapshot);
  renderValuesNote();

  for (const group of ['input', 'output']) {
    const key = `${group}.link`;
    const el = $(`#${group}-link`);
    const on = snapshot ? !!snapshot[`${group}_link`] : null;
    setHidden($(`#${group}-link-hint`), !!on);
    renderSwitch(el, key, on, snapshot ? editBlock() : 'No values read yet.');
    setHidden($(`[data-pending-for="${key}"]`), !store.pending.has(key));
    setText($(`[data-error-for="${key}"]`), store.ctlErrors.get(key) || '');
    for (const c of cards[group]) {
      setHidden(c.linked, !on);
      setClass(c.card, 'is-linked', !!on);
      c.slider.render();
      const rec = snapshot ? (group === 'input' ? snapshot.inputs : snapshot.outputs)[c.ch - 1] : null;
      const errs = [];
      for (const sw of c.switches) {
        let block = rec ? editBlock() : 'No values read yet.';
        let reason = null;
        let micInput = null;
        if (sw.field === 'pad' && rec) {
          const affected = on ? snapshot.inputs : [rec];
          const mic = affected.find((r) => r.mode !== 1);
          if (mic) {
            // The device changes PAD only in Line mode, off as much as on: say so, and offer the way there.
            const both = on && affected.some((r) => r.mode === 1);
            if (rec.pad) reason = both ? 'PAD is on; switch both linked inputs to Line to change it.' : 'PAD is on; switch this input to Line to change it.';
            else reason = both ? `${PAD_REASON} Both linked inputs must be in Line mode.` : PAD_REASON;
            micInput = mic.channel;
            block = block || reason;
          }
        }
        renderSwitch(sw.el, sw.key, rec ? !!rec[sw.field] : null, block);
        if (sw.field === 'pad') {
          setText(c.padReason, reason || '');
          setAttr(sw.el, 'aria-describedby', reason ? c.padReason.id : null);
          setHidden(c.padLine, !micInput);
          c.padLine.dataset.channel = micInput || '';
          const lineBlock = editBlock();
          setDisabled(c.padLine, !!lineBlock, lineBlock);
          setAttr(c.padLine, 'aria-label', micInput ? `Switch ${store.labels[`input.${micInput}`]} to Line` : null);
        }
        if (store.ctlErrors.has(sw.key)) errs.push(store.ctlErrors.get(sw.key));
      }
      if (c.modeBtns) {
        const key = `${c.key}.mode`;
        const block = rec ? editBlock() : 'No values read yet.';
        const pend = store.pending.has(key) ? store.pending.get(key) : null;
        for (const b of c.modeBtns) {
          const m = Number(b.dataset.mode);
          setAttr(b, 'aria-pressed', String(!!rec && rec.mode === m));
          setClass(b, 'is-pending', pend === m);
          setDisabled(b, !!block, block);
        }
        if (store.ctlErrors.has(key)) errs.push(store.ctlErrors.get(key));
      }
      setText(c.errors, errs.join(' '));
    }
  }
}

// `on` is null while no value has been read: the switch shows a dash rather than a guess.
function renderSwitch(el, key, on, block) {
  setAttr(el, 'aria-checked', String(!!on));
  setText($('.sw-state', el), on === null ? '—' : on ? 'On' : 'Off');
  const pend = store.pending.has(key);
  setClass(el, 'is-pending', pend);
  if (pend) setText($('.sw-state', el), store.pending.get(key) ? 'On…' : 'Off…');
  setDisabled(el, !!block, block);
}

function renderValuesNote() {
  const s = store.state;
  const note = $('#values-note');
  if (!s) { setText(note, ''); return; }
  const age = s.age_seconds === null || s.age_seconds === undefined ? null
    : s.age_seconds + (performance.now() - store.stateAt) / 1000;
  let text;
  if (heldValues()) {
    const h = store.held;
    const heldAge = h.age === null || h.age === undefined ? null : h.age + (performance.now() - h.at) / 1000;
    text = `From before the reconnect · ${h.device_ip || 'the device'} · ${heldAge === null ? 'age unknown' : `${formatAge(heldAge)} old`}`;
  } else if (!s.snapshot) text = 'No values yet: connect to a device to read its settings.';
  else if (!s.connected) text = `Not connected · values from ${age === null ? 'an earlier connection' : `${formatAge(age)} ago`}`;
  else if (s.demo) text = 'Demo device · simulated values';
  else text = `Confirmed by the device · read ${age === null ? 'just now' : `${formatAge(age)} ago`}`;
  setText(note, text);
  setClass(note, 'is-stale', !!snap() && !s.connected);
}

// The service's event texts name controls by their request fields; the page says what the panel says.
const FIELD_WORDS = { phantom: '48V', hpf: 'HPF', pad: 'PAD' };
function eventWords(text) {
  return String(text)
    .replace(/ · (phantom|hpf|pad) → /, (m, f) => ` · ${FIELD_WORDS[f]} → `)
    .replace(/(^|[\s(])-(?=\d)/g, '$1\u2212');
}

let logSig = '';
// The service's events and this page's own notes, newest first.
function allEvents() {
  const events = (store.state && store.state.events) || [];
  if (!store.localEvents.length) return events;
  return [...events, ...store.localEvents].sort((a, b) => b.time - a.time);
}

function renderLog() {
  const events = allEvents();
  const sig = events.length + '|' + store.localEvents.length + '|' + (events[0] ? events[0].time + events[0].text : '');
  if (sig === logSig) return;
  logSig = sig;
  setHidden($('#log-empty'), events.length > 0);
  const icons = { success: '✓', error: '!', info: 'i' };
  $('#log-list').replaceChildren(...events.map((e) => {
    const kind = icons[e.kind] ? e.kind : 'info';
    const li = document.createElement('li');
    li.className = `ev ev-${kind}`;
    const time = document.createElement('time');
    time.dateTime = new Date(e.time * 1000).toISOString();
    time.textContent = clockTime(e.time);
    const icon = document.createElement('span');
    icon.className = 'ev-icon';
    icon.textContent = icons[kind];
    icon.setAttribute('role', 'img');
    icon.setAttribute('aria-label', kind);
    const text = document.createElement('span');
    text.className = 'ev-text';
    text.textContent = eventWords(e.text);
    li.append(time, icon, text);
    const change = eventChange(e);
    if (change) li.append(change);
    return li;
  }));
}

function logText() {
  const events = allEvents();
  return events.map((e) => `${clockTime(e.time)}  ${(e.kind || 'info').padEnd(7)}  ${e.text}${changeSuffix(e)}`).join('\n') + (events.length ? '\n' : '');
}

/* ----------------------------------------------------------- meter renderer */

const meters = [];
let meterFrame = 0;
let meterLastTs = 0;
let meterColours = null;
const clipNotice = { at: new Map(), timer: 0 };

// Piecewise scale in the manner of console meters: the top 20 dB take more than half the bar.
const METER_SCALE = [[-90, 0], [-60, 0.07], [-40, 0.2], [-30, 0.335], [-20, 0.47], [-12, 0.605], [-6, 0.73], [-3, 0.84], [0, 1]];
const METER_MARKS = [-60, -40, -30, -20, -12, -6, -3, 0];
function meterPos(db) {
  const v = clamp(db, METER.floor, 0);
  for (let i = 1; i < METER_SCALE.length; i++) {
    const [d1, p1] = METER_SCALE[i];
    if (v <= d1) {
      const [d0, p0] = METER_SCALE[i - 1];
      return p0 + ((v - d0) / (d1 - d0)) * (p1 - p0);
    }
  }
  return 1;
}

function readMeterColours() {
  const cs = getComputedStyle(document.documentElement);
  const v = (name) => cs.getPropertyValue(name).trim();
  meterColours = {
    bg: v('--meter-bg'), green: '#2fc56d', yellow: '#ffd43b', red: '#ff3b30', tick: 'rgba(255, 255, 255, 0.18)',
    peak: '#c9f5da', peakYellow: '#ffe480', peakRed: '#ff6a61', text: v('--text-2'),
  };
}

// Bar and peak figure are drawn on canvases: a moving meter changes no element's box or style.
function addMeter(node, index) {
  const m = {
    index, node, bar: $('.meter-bar', node), canvas: $('.meter-canvas', node), readCanvas: $('.meter-read', node),
    clipEl: $('.clip', node),
    target: METER.floor, level: METER.floor, peak: METER.floor, holdUntil: 0, clip: false,
    shownLevel: null, shownPeak: null, readText: '', readAt: 0, ariaAt: 0, label: '', w: 0, h: 0, dpr: 1,
  };
  m.clipEl.addEventListener('click', () => { if (m.clip) { m.clip = false; drawClip(m); } });
  m.setLabel = (label) => {
    m.label = label;
    m.bar.setAttribute('aria-label', `${label} level`);
    drawClip(m);
  };
  meters.push(m);
  return m;
}

function sizeMeters() {
  for (const m of meters) {
    const dpr = window.devicePixelRatio || 1;
    const w = m.canvas.clientWidth;
    const h = m.canvas.clientHeight;
    if (w === m.w && h === m.h && dpr === m.dpr) continue;
    m.w = w; m.h = h; m.dpr = dpr;
    m.canvas.width = Math.round(w * dpr);
    m.canvas.height = Math.round(h * dpr);
    m.readCanvas.width = Math.round(m.readCanvas.clientWidth * dpr);
    m.readCanvas.height = Math.round(m.readCanvas.clientHeight * dpr);
    m.shownLevel = null;
    m.readText = null;
  }
  if (!meterFrame) meterFrame = requestAnimationFrame(drawMeters);
}

function drawBar(m) {
  const c = meterColours;
  const ctx = m.canvas.getContext('2d');
  const W = m.canvas.width;
  const H = m.canvas.height;
  ctx.fillStyle = c.bg;
  ctx.fillRect(0, 0, W, H);
  const x = (db) => Math.round(meterPos(db) * W);
  const lit = x(m.level);
  const zones = [[METER.floor, METER.yellow, c.green], [METER.yellow, METER.red, c.yellow], [METER.red, 0, c.red]];
  for (const [from, to, colour] of zones) {
    const a = x(from);
    const b = Math.min(x(to), lit);
    if (b > a && m.level > METER.floor) { ctx.fillStyle = colour; ctx.fillRect(a, 0, b - a, H); }
  }
  ctx.fillStyle = c.tick;
  for (const db of METER_MARKS) if (db < 0) ctx.fillRect(x(db), 0, Math.max(1, m.dpr), H);
  if (m.peak > METER.floor + 0.05) {
    ctx.fillStyle = m.peak >= METER.red ? c.peakRed : m.peak >= METER.yellow ? c.peakYellow : c.peak;
    const pw = Math.round(3 * m.dpr);
    ctx.fillRect(Math.min(W - pw, Math.max(0, x(m.peak) - pw)), 0, pw, H);
  }
}

const peakZone = (db) => (db >= METER.red ? 2 : db >= METER.yellow ? 1 : 0);

function drawRead(m, text) {
  const ctx = m.readCanvas.getContext('2d');
  const W = m.readCanvas.width;
  const H = m.readCanvas.height;
  ctx.clearRect(0, 0, W, H);
  ctx.fillStyle = meterColours.text;
  ctx.font = `650 ${13 * m.dpr}px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif`;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, W, H / 2);
}

function drawClip(m) {
  setClass(m.clipEl, 'is-clipped', m.clip);
  setDisabled(m.clipEl, !m.clip);
  setAttr(m.clipEl, 'aria-label', m.clip ? `${m.label} clipped: clear` : `${m.label}: no clip`);
  setDisabled($('#clear-clips'), !meters.some((x) => x.clip));
}

// A clip is told to screen readers once per channel per few seconds, gathered into one message.
function announceClip(m) {
  const now = performance.now();
  if (now - (clipNotice.at.get(m.index) || -Infinity) < 5000) return;
  clipNotice.at.set(m.index, now);
  const region = $('#clip-announce');
  const next = region.textContent ? `${region.textContent} ${m.label} clipped.` : `${m.label} clipped.`;
  region.textContent = next;
  clearTimeout(clipNotice.timer);
  clipNotice.timer = setTimeout(() => { region.textContent = ''; }, 3000);
}

// Feeds a meter report (or null: no news, bars fall) into the four meters.
function meterFeed(report) {
  if (report) {
    const valid = !!report.valid && Array.isArray(report.levels);
    store.meters = report;
    for (const m of meters) {
      const v = valid ? Number(report.levels[m.index]) : NaN;
      m.target = Number.isFinite(v) ? clamp(v, METER.floor, 0) : METER.floor;
      if (valid && Number.isFinite(v) && v >= METER.clip && !m.clip) { m.clip = true; drawClip(m); announceClip(m); }
    }
    const status = typeof report.status === 'string' ? report.status : 'offline';
    const chip = $('#meter-status');
    setText(chip, status);
    if (chip.dataset.status !== status) chip.dataset.status = status;
  } else {
    for (const m of meters) m.target = METER.floor;
  }
  if (!meterFrame) meterFrame = requestAnimationFrame(drawMeters);
}

function drawMeters(ts) {
  meterFrame = 0;
  if (!meterColours) readMeterColours();
  const dt = meterLastTs ? Math.min(0.25, (ts - meterLastTs) / 1000) : 0;
  const prevTs = meterLastTs || ts;
  meterLastTs = ts;
  let moving = false;
  for (const m of meters) {
    // Rises show at once; falls use a short release so 20 reports a second read as motion.
    m.level = m.target >= m.level ? m.target : Math.max(m.target, m.level - METER.releaseDbPerS * dt);
    if (m.level >= m.peak) { m.peak = m.level; m.holdUntil = ts + METER.holdMs; }
    else if (ts > m.holdUntil) {
      const fallTime = (ts - Math.max(prevTs, m.holdUntil)) / 1000;
      m.peak = Math.max(m.level, m.peak - METER.fallDbPerS * fallTime);
    }
    if (m.level > m.target || m.peak > m.level) moving = true;
    // Redrawn only when a pixel would change: a slow fall costs nothing between its steps.
    const levelPx = Math.round(meterPos(m.level) * m.canvas.width);
    const peakPx = m.peak <= METER.floor + 0.05 ? -1 : Math.round(meterPos(m.peak) * m.canvas.width);
    if (m.shownLevel === null || levelPx !== m.shownLevel || peakPx !== m.shownPeak || m.peakZone !== peakZone(m.peak)) {
      m.shownLevel = levelPx;
      m.shownPeak = peakPx;
      m.peakZone = peakZone(m.peak);
      drawBar(m);
    }
    const levelText = m.level.toFixed(1);
    if (m.bar.dataset.level !== levelText) m.bar.dataset.level = levelText;
    // The peak figure changes at most ten times a second, so it can be read.
    if (m.readText === null || ts - m.readAt >= 100 || m.peak >= m.level) {
      const text = m.peak <= METER.floor + 0.05 ? '—' : minus(m.peak.toFixed(1));
      if (text !== m.readText) { m.readText = text; drawRead(m, text); m.bar.dataset.peak = text; m.readAt = ts; }
    }
    if (ts - m.ariaAt > 1000) {
      m.ariaAt = ts;
      setAttr(m.bar, 'aria-valuenow', m.level.toFixed(0));
      setAttr(m.bar, 'aria-valuetext', m.level <= METER.floor ? 'no signal' : `${m.level.toFixed(0)} dB`);
    }
  }
  if (moving) meterFrame = requestAnimationFrame(drawMeters);
  else meterLastTs = 0;
}

function buildMeterScales() {
  const marks = METER_MARKS.map((db) => {
    const span = document.createElement('span');
    span.style.left = `${(meterPos(db) * 100).toFixed(2)}%`;
    span.textContent = minus(String(db));
    return span;
  });
  for (const m of meters) $('.meter-scale', m.node).replaceChildren(...marks.map((x) => x.cloneNode(true)));
  const resize = new ResizeObserver(sizeMeters);
  for (const m of meters) resize.observe(m.canvas);
  window.matchMedia('(prefers-color-scheme: light)').addEventListener('change', () => {
    readMeterColours();
    for (const m of meters) { m.shownLevel = null; m.readText = null; }
    if (!meterFrame) meterFrame = requestAnimationFrame(drawMeters);
  });
}

/* ------------------------------------------------- presets, recall and undo */
// Presets hold the sixteen confirmed values. A recall is planned against the device's confirmed
// values, shown row by row, and applied as ordinary confirmed sets in an order the device accepts;
// undo is the same machinery aimed at the values from before a change.

const PRESET_FILE = { format: 'lumivane-presets', version: 1, maxBytes: 256 * 1024, maxPresets: 200, maxName: 60 };
const PRESET_KEYS = { presets: 'lumivane.presets', safes: 'lumivane.safes' };
const INPUT_FIELDS = ['mode', 'pad', 'phantom', 'hpf', 'gain'];
const OUTPUT_FIELDS = ['mute', 'level'];
const GROUP_FIELDS = { input: INPUT_FIELDS, output: OUTPUT_FIELDS };
// Every value a preset holds, in the order the preview lists them.
const CONTROL_KEYS = ['input.link', 'output.link',
  ...[1, 2].flatMap((c) => INPUT_FIELDS.map((f) => `input.${c}.${f}`)),
  ...[1, 2].flatMap((c) => OUTPUT_FIELDS.map((f) => `output.${c}.${f}`))];
const SAFES = [
  { id: 'preamps', name: 'Preamps', detail: 'gain, PAD and 48V of both inputs', keys: [1, 2].flatMap((c) => ['gain', 'pad', 'phantom'].map((f) => `input.${c}.${f}`)) },
  { id: 'input-modes', name: 'Input modes and filters', detail: 'Mic/Line and HPF of both inputs', keys: [1, 2].flatMap((c) => ['mode', 'hpf'].map((f) => `input.${c}.${f}`)) },
  { id: 'outputs', name: 'Outputs', detail: 'level and mute of both outputs', keys: [1, 2].flatMap((c) => OUTPUT_FIELDS.map((f) => `output.${c}.${f}`)) },
  { id: 'links', name: 'Links', detail: 'input and output link', keys: ['input.link', 'output.link'] },
];
const FIELD_NAMES = { gain: 'gain', phantom: '48V', hpf: 'HPF', pad: 'PAD', mode: 'mode', level: 'level', mute: 'mute' };
const UNDO_DEPTH = 30;
const DELETE_UNDO_MS = 8000;

const presetStore = {
  presets: [],            // { name, saved_at, device, values } in the file's own form
  loadError: '',
  safes: new Set(readStorage(PRESET_KEYS.safes, []).filter((id) => SAFES.some((s) => s.id === id))),
  message: '',
  deleted: null,          // { preset, index, timer } while its delete can be undone
  recall: null,           // the open preview: { preset, choice }
  progress: null,         // { title, done, total, last } while sets are being applied
  result: null,           // the report of the last recall or undo
  undo: [],               // { label, before, after, time }
  undoOff: '',            // why the undo history was dropped
  changes: new Map(),     // "time|text" of an event of this page's change -> "old → new", for the log
  seenState: null,
  wasConnected: null,
};

/* values: flat maps of control key -> value */

function snapshotValues(s) {
  const v = { 'input.link': !!s.input_link, 'output.link': !!s.output_link };
  for (const c of [1, 2]) {
    const i = s.inputs[c - 1];
    const o = s.outputs[c - 1];
    for (const f of INPUT_FIELDS) v[`input.${c}.${f}`] = i[f];
    for (const f of OUTPUT_FIELDS) v[`output.${c}.${f}`] = o[f];
  }
  return v;
}
function valuesRecord(v) {
  return {
    inputs: [1, 2].map((c) => ({ channel: c, gain: v[`input.${c}.gain`], phantom: v[`input.${c}.phantom`], hpf: v[`input.${c}.hpf`], pad: v[`input.${c}.pad`], mode: v[`input.${c}.mode`] })),
    outputs: [1, 2].map((c) => ({ channel: c, level: v[`output.${c}.level`], mute: v[`output.${c}.mute`] })),
    input_link: v['input.link'],
    output_link: v['output.link'],
  };
}
const sameValues = (a, b) => CONTROL_KEYS.every((k) => a[k] === b[k]);
const keyParts = (key) => { const [group, a, field] = key.split('.'); return a === 'link' ? { group, channel: 0, field: 'link' } : { group, channel: Number(a), field }; };

// Applies one set the way the device does: a link turned on copies channel 1 to channel 2,
// linked channels move together, and PAD is refused unless every affected input is in Line mode.
function simulateSet(v, key, value) {
  const { group, channel, field } = keyParts(key);
  if (field === 'link') {
    v[`${group}.link`] = value;
    if (value) for (const f of GROUP_FIELDS[group]) v[`${group}.2.${f}`] = v[`${group}.1.${f}`];
    return null;
  }
  const linked = v[`${group}.link`];
  if (field === 'pad') {
    const affected = linked ? [1, 2] : [channel];
    if (affected.some((c) => v[`input.${c}.mode`] !== 1)) return PAD_REASON;
  }
  v[key] = value;
  if (linked) v[`${group}.${3 - channel}.${field}`] = value;
  return null;
}

// What the device will hold after a recall of `target` restricted to `included` keys.
function endValues(current, target, included) {
  const end = { ...current };
  for (const k of included) end[k] = target[k];
  for (const g of ['input', 'output']) {
    if (end[`${g}.link`]) for (const f of GROUP_FIELDS[g]) end[`${g}.2.${f}`] = end[`${g}.1.${f}`];
  }
  return end;
}

// The sets that take the device from `current` to `end`, one at a time, each valid when sent:
// a link turned off goes first, so later sets are not mirrored; mode comes before a PAD change
// into Line mode, while a PAD change that ends in Mic mode is made before leaving Line mode;
// gain is lowered first and raised last, after 48V and PAD; a link turned on comes after
// channel 1 has its final values, so its copy takes channel 2 there in one step.
function planSets(current, end) {
  const sim = { ...current };
  const steps = [];
  const push = (key, value, note = '') => {
    const from = sim[key];
    const linked = keyParts(key).field !== 'link' && sim[`${keyParts(key).group}.link`];
    const refused = simulateSet(sim, key, value);
    if (refused) throw new Error(`Planned an invalid change (${key}): ${refused}`);
    steps.push({ key, value, from, linked, note });
  };
  for (const g of ['input', 'output']) if (sim[`${g}.link`] && !end[`${g}.link`]) push(`${g}.link`, false);
  for (const g of ['input', 'output']) {
    for (const c of end[`${g}.link`] ? [1] : [1, 2]) {
      const k = (f) => `${g}.${c}.${f}`;
      const differs = (f) => sim[k(f)] !== end[k(f)] || (sim[`${g}.link`] && sim[`${g}.${3 - c}.${f}`] !== end[`${g}.${3 - c}.${f}`]);
      if (g === 'input') {
        if (differs('gain') && end[k('gain')] < sim[k('gain')]) push(k('gain'), end[k('gain')]);
        if (differs('pad')) {
          const affected = sim['input.link'] ? [1, 2] : [c];
          const inLine = affected.every((x) => sim[`input.${x}.mode`] === 1);
          if (end[k('mode')] === 1) { if (differs('mode')) push(k('mode'), 1); } else if (!inLine) push(k('mode'), 1, 'for the PAD change');
          push(k('pad'), end[k('pad')]);
        }
        for (const f of ['mode', 'phantom', 'hpf', 'gain']) if (differs(f)) push(k(f), end[k(f)]);
      } else {
        if (differs('mute') && end[k('mute')]) push(k('mute'), true);
        if (differs('level')) push(k('level'), end[k('level')]);
        if (differs('mute')) push(k('mute'), end[k('mute')]);
      }
    }
    if (end[`${g}.link`] && !sim[`${g}.link`]) push(`${g}.link`, true);
  }
  const off = CONTROL_KEYS.find((key) => sim[key] !== end[key]);
  if (off) throw new Error(`Planned sets do not reach ${off}.`);
  return steps;
}

/* words */

function controlLabel(key) {
  const { group, channel, field } = keyParts(key);
  if (field === 'link') return `${group === 'input' ? 'Input' : 'Output'} link`;
  return `${store.labels[`${group}.${channel}`]} · ${FIELD_NAMES[field]}`;
}
function valueWords(field, v) {
  if (field === 'gain') return String(v);
  if (field === 'level') return minus(levelDb(v).toFixed(1));
  if (field === 'mode') return v === 1 ? 'Line' : 'Mic';
  return v ? 'On' : 'Off';
}
const unitOf = (field) => (field === 'gain' || field === 'level' ? ' dB' : '');
function changeText(key, from, to) {
  const { field } = keyParts(key);
  return `${controlLabel(key)} ${valueWords(field, from)} → ${valueWords(field, to)}${unitOf(field)}`;
}
function stepText(step) {
  return changeText(step.key, step.from, step.value) + (step.linked ? ' (both, linked)' : '') + (step.note ? ` (${step.note})` : '');
}
// The value as the log shows it, so the page can put the old value beside the new one.
function logValue(field, v) {
  if (field === 'gain') return `${v} dB`;
  if (field === 'level') return `${minus(String((v - 255) / 2))} dB`;
  if (field === 'mode') return v === 1 ? 'Line' : 'Mic';
  return v ? 'On' : 'Off';
}
// The device's log line names the new value only; this page knows the old one of its own changes.
function changeSuffix(e) {
  const change = presetStore.changes.get(`${e.time}|${e.text}`);
  return change ? `  (${change})` : '';
}
function eventChange(e) {
  const change = presetStore.changes.get(`${e.time}|${e.text}`);
  if (!change) return null;
  const el = document.createElement('span');
  el.className = 'ev-change';
  el.textContent = change;
  return el;
}
function presetWhen(iso) {
  return new Date(iso).toLocaleString([], { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

/* strict file format */

class PresetFileError extends Error {}

function checkExactKeys(obj, keys, where) {
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) throw new PresetFileError(`${where} must be an object`);
  for (const k of Object.keys(obj)) if (!keys.includes(k)) throw new PresetFileError(`${where} has an unknown field "${k}"`);
  for (const k of keys) if (!(k in obj)) throw new PresetFileError(`${where} lacks the field "${k}"`);
}
const isInt = (v) => typeof v === 'number' && Number.isInteger(v);
function checkValue(field, v, where) {
  const rules = {
    gain: [isInt(v) && v >= 0 && v <= 66 && v % 3 === 0, 'must be 0–66 dB in 3 dB steps'],
    level: [isInt(v) && v >= 0 && v <= 255, 'must be a raw level 0–255'],
    mode: [v === 0 || v === 1, 'must be 0 (Mic) or 1 (Line)'],
  };
  const [ok, want] = rules[field] || [typeof v === 'boolean', 'must be true or false'];
  if (!ok) throw new PresetFileError(`${where}: ${field} ${want} (found ${JSON.stringify(v)})`);
}
function checkValues(values, where) {
  checkExactKeys(values, ['inputs', 'outputs', 'input_link', 'output_link'], `${where}, values`);
  for (const [group, fields] of [['inputs', INPUT_FIELDS], ['outputs', OUTPUT_FIELDS]]) {
    const list = values[group];
    if (!Array.isArray(list) || list.length !== 2) throw new PresetFileError(`${where}: ${group} must list exactly two channels`);
    list.forEach((rec, i) => {
      const at = `${where}, ${group.slice(0, -1)} ${i + 1}`;
      checkExactKeys(rec, ['channel', ...fields], at);
      if (rec.channel !== i + 1) throw new PresetFileError(`${at}: channel must be ${i + 1} (found ${JSON.stringify(rec.channel)})`);
      for (const f of fields) checkValue(f, rec[f], at);
    });
  }
  for (const link of ['input_link', 'output_link']) checkValue(link, values[link], where);
  const v = snapshotValues(values);
  for (const g of ['input', 'output']) {
    if (v[`${g}.link`] && GROUP_FIELDS[g].some((f) => v[`${g}.1.${f}`] !== v[`${g}.2.${f}`])) {
      throw new PresetFileError(`${where}: the ${g} link is on, but ${g} 1 and ${g} 2 differ`);
    }
  }
}
function checkPreset(p, where) {
  checkExactKeys(p, ['name', 'saved_at', 'device', 'values'], where);
  if (typeof p.name !== 'string' || !p.name.trim() || p.name.length > PRESET_FILE.maxName) {
    throw new PresetFileError(`${where}: the name must be text of 1–${PRESET_FILE.maxName} characters`);
  }
  const named = `${where} “${p.name}”`;
  if (typeof p.saved_at !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/.test(p.saved_at) || Number.isNaN(Date.parse(p.saved_at))) {
    throw new PresetFileError(`${named}: saved_at must be a UTC time such as 2026-01-31T18:30:00Z`);
  }
  if (p.device !== null && (typeof p.device !== 'string' || !/^(\d{1,3})(\.\d{1,3}){3}$/.test(p.device) || p.device.split('.').some((o) => Number(o) > 255))) {
    throw new PresetFileError(`${named}: device must be an IPv4 address or null`);
  }
  checkValues(p.values, named);
  return { name: p.name.trim(), saved_at: p.saved_at, device: p.device, values: p.values };
}
// Reads one preset file; throws a PresetFileError that says what is wrong and where.
function parsePresetFile(text) {
  let doc;
  try { doc = JSON.parse(text); } catch (err) { throw new PresetFileError(`is not JSON (${err.message})`); }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc) || doc.format !== PRESET_FILE.format) {
    throw new PresetFileError('is not a Lumivane preset file');
  }
  if (doc.version !== PRESET_FILE.version) {
    const found = doc.version === undefined ? 'no format version' : `format version ${JSON.stringify(doc.version)}`;
    throw new PresetFileError(`has ${found}; this page reads version ${PRESET_FILE.version}`);
  }
  checkExactKeys(doc, ['format', 'version', 'presets'], 'the file');
  if (!Array.isArray(doc.presets) || !doc.presets.length) throw new PresetFileError('holds no presets');
  if (doc.presets.length > PRESET_FILE.maxPresets) throw new PresetFileError(`holds more than ${PRESET_FILE.maxPresets} presets`);
  return doc.presets.map((p, i) => checkPreset(p, `preset ${i + 1}`));
}
const presetDocument = (presets) => ({ format: PRESET_FILE.format, version: PRESET_FILE.version, presets });

function loadPresets() {
  const raw = (() => { try { return localStorage.getItem(PRESET_KEYS.presets); } catch { return null; } })();
  presetStore.presets = [];
  presetStore.loadError = '';
  if (raw === null) return;
  try {
    presetStore.presets = parsePresetFile(raw);
  } catch (err) {
    // Kept as it is in storage until the user saves anew, so nothing is lost silently.
    presetStore.loadError = `The presets stored in this browser could not be read: the stored list ${err.message}.`;
  }
}
// Writes the whole list in one step; on failure nothing changes.
function storePresets(list) {
  try {
    if (list.length) localStorage.setItem(PRESET_KEYS.presets, JSON.stringify(presetDocument(list)));
    else localStorage.removeItem(PRESET_KEYS.presets);
  } catch {
    presetStore.message = 'This browser refused to store the presets (storage full or private mode); nothing was changed.';
    return false;
  }
  presetStore.presets = list;
  presetStore.loadError = '';
  return true;
}
function freeName(base, taken) {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} (${n})`)) return `${base} (${n})`;
}

/* blocking reasons */

function presetEditBlock() {
  if (store.locked) return 'Controls are locked.';
  if (presetStore.progress) return 'Please wait: a recall is in progress.';
  return null;
}
function applyBlock() {
  if (presetStore.progress) return 'Please wait: a recall is in progress.';
  if (changesActive()) return 'Please wait: a change is on its way.';
  return editBlock();
}

/* applying sets */

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// One set through the page's change sender, so a recall never meets a drag of this page as a busy
// refusal; resolves once the device has confirmed it.
async function confirmedSet(key, value) {
  const r = await setControl(key, value);
  if (r.ok) return;
  throw new Error(r.superseded ? 'A newer value for this control was chosen meanwhile.' : r.error);
}

// Called by the change sender for every confirmed change of this page: the log gets the old value
// beside the new one, and a change made outside a recall or undo becomes undoable.
function changeConfirmed(key, beforeSnap, sentAt) {
  const after = snap();
  if (!beforeSnap || !after) return;
  const before = snapshotValues(beforeSnap);
  const now = snapshotValues(after);
  const { field } = keyParts(key);
  const label = controlLabelServer(key);
  const e = ((store.state && store.state.events) || []).find((ev) => ev.kind === 'success' && ev.text.startsWith(`${label} → `) && ev.time >= sentAt - 1);
  if (e) {
    presetStore.changes.set(`${e.time}|${e.text}`, `${logValue(field, before[key])} → ${logValue(field, now[key])}`);
    if (presetStore.changes.size > 200) presetStore.changes.delete(presetStore.changes.keys().next().value);
    logSig = '';
    renderLog();
  }
  if (!presetStore.progress) recordChange(changeText(key, before[key], now[key]), before, now);
  renderPresets();
}
function controlLabelServer(key) {
  const { group, channel, field } = keyParts(key);
  const G = group === 'input' ? 'Input' : 'Output';
  return field === 'link' ? `${G} link` : `${G} ${channel} · ${field}`;
}

// Waits (bounded) until nothing else of this page is on its way, then applies the steps in
// order. The first failure stops; what the device confirmed stays.
async function applySteps(steps, { title }) {
  const idleBy = performance.now() + 5000;
  while ((changesActive() || store.inFlight || (store.state && store.state.busy)) && performance.now() < idleBy) await pause(50);
  const blocked = applyBlock();
  if (blocked) return { applied: [], failed: { step: steps[0], message: blocked }, rest: steps.slice(1), title };
  presetStore.result = null;
  presetStore.progress = { title, done: 0, total: steps.length, last: '' };
  render();
  const applied = [];
  let failed = null;
  try {
    for (const step of steps) {
      try {
        await confirmedSet(step.key, step.value);
      } catch (err) {
        failed = { step, message: err.message };
        break;
      }
      applied.push(step);
      presetStore.progress.done = applied.length;
      presetStore.progress.last = stepText(step);
      renderPresets();
    }
  } finally {
    presetStore.progress = null;
    render();
  }
  // The device's values after a failure are read before anything is built on them.
  if (failed) await pollState();
  return { applied, failed, rest: failed ? steps.slice(applied.length + 1) : [], title };
}

/* undo */

function recordChange(label, before, after) {
  if (sameValues(before, after)) return;
  presetStore.undo.push({ label, before, after, time: Date.now() / 1000 });
  if (presetStore.undo.length > UNDO_DEPTH) presetStore.undo.shift();
  presetStore.undoOff = '';
}
function undoBlock() {
  const last = presetStore.undo.at(-1);
  if (!last) return presetStore.undoOff || 'Nothing to undo yet.';
  const block = applyBlock();
  if (block) return block;
  if (!sameValues(snapshotValues(snap()), last.after)) {
    return `Undo is off: the device's values were changed elsewhere after the last change (${last.label}).`;
  }
  return null;
}
async function undoLast() {
  if (undoBlock()) { renderPresets(); return; }
  const last = presetStore.undo.at(-1);
  const current = snapshotValues(snap());
  const steps = planSets(current, endValues(current, last.before, CONTROL_KEYS));
  presetStore.undo.pop();
  const report = await applySteps(steps, { title: `Undo (${last.label})` });
  if (report.failed) {
    presetStore.undo = [];
    presetStore.undoOff = 'Undo is off: the last undo stopped partway.';
  }
  presetStore.result = report.failed || steps.length > 1 ? report : null;
  presetStore.message = report.failed ? '' : `Undone: ${last.label}.`;
  render();
}
// A reconnect, or a disconnect in between, means the device may have changed unseen.
function watchConnection() {
  const s = store.state;
  if (!s || s === presetStore.seenState) return;
  presetStore.seenState = s;
  const last = presetStore.undo.at(-1);
  const reconnected = presetStore.wasConnected === false && s.connected;
  const unseen = last && (s.events || []).some((e) => e.time > last.time
    && (e.text === DISCONNECTED_EVENT || e.text === LOST_EVENT || /^Connected to /.test(e.text)));
  presetStore.wasConnected = !!s.connected;
  if ((reconnected || unseen) && presetStore.undo.length) {
    presetStore.undo = [];
    presetStore.undoOff = 'Undo is off after a reconnect: the device may have been changed meanwhile.';
  }
}

/* recall preview */

const safeOf = (key) => SAFES.find((s) => presetStore.safes.has(s.id) && s.keys.includes(key)) || null;

// The preview's rows, the end state and the plan, from the device's confirmed values now.
function recallModel(current, target, choice) {
  const differing = CONTROL_KEYS.filter((k) => current[k] !== target[k]);
  const linkConflicts = (g, included) => {
    const end = endValues(current, target, [...included, `${g}.link`]);
    return GROUP_FIELDS[g].map((f) => `${g}.2.${f}`).filter((k) => safeOf(k) && end[k] !== current[k]);
  };
  const chosen = (k) => (choice.has(k) ? choice.get(k) : !safeOf(k));
  const otherIncluded = differing.filter((k) => keyParts(k).field !== 'link' && chosen(k));
  // A link that would copy channel 1 over safe controls of channel 2 waits for the user's tick.
  const included = (k) => {
    if (choice.has(k) || keyParts(k).field !== 'link' || !target[k]) return chosen(k);
    return chosen(k) && !linkConflicts(keyParts(k).group, otherIncluded).length;
  };
  const inc = differing.filter(included);
  const end = endValues(current, target, inc);
  const rows = CONTROL_KEYS.filter((k) => current[k] !== target[k] || end[k] !== current[k]).map((k) => {
    const { group, channel, field } = keyParts(k);
    const row = { key: k, from: current[k], to: target[k], end: end[k], safe: safeOf(k), note: '' };
    if (channel === 2 && end[`${group}.link`]) {
      row.status = end[k] === current[k] ? 'stays' : 'copied';
      row.note = `${store.labels[`${group}.2`]} follows ${store.labels[`${group}.1`]} while linked`;
      if (row.status === 'copied' && row.safe) row.note = `${row.safe.name} safe, but the link copies ${store.labels[`${group}.1`]} onto it`;
    } else {
      row.status = included(k) ? 'apply' : row.safe && !choice.has(k) ? 'safe' : 'left';
    }
    if (field === 'link' && target[k] && current[k] !== target[k]) {
      const others = inc.filter((x) => x !== k);
      const over = linkConflicts(group, others);
      if (over.length) {
        const linkedEnd = endValues(current, target, [...others, k]);
        row.warn = `Linking copies ${store.labels[`${group}.1`]} onto ${store.labels[`${group}.2`]} and would change safe controls: `
          + over.map((x) => changeText(x, current[x], linkedEnd[x])).join('; ')
          + (row.status === 'apply' ? '.' : '. Tick this row to link anyway.');
      }
    }
    if (field === 'phantom' && end[k] && !current[k]) row.phantom = true;
    if (field === 'pad' && row.status === 'apply' && end[`input.${channel}.mode`] === 0 && current[`input.${channel}.mode`] === 0) {
      row.note = 'the input switches to Line for the change, then back to Mic';
    }
    return row;
  });
  let steps = [];
  let planError = '';
  try { steps = planSets(current, end); } catch (err) { planError = err.message; }
  return { rows, end, steps, planError, differing };
}

function openRecall(preset) {
  const s = snap();
  if (!s) { presetStore.message = 'No values read yet: connect to a device first.'; renderPresets(); return; }
  const current = snapshotValues(s);
  if (sameValues(current, snapshotValues(preset.values))) {
    presetStore.message = `The device already matches “${preset.name}”: nothing to recall.`;
    presetStore.result = null;
    renderPresets();
    return;
  }
  presetStore.message = '';
  presetStore.recall = { preset, choice: new Map() };
  const dlg = $('#recall-dialog');
  dlg.returnValue = 'cancel';
  renderRecall();
  const opener = document.activeElement;
  if (typeof dlg.showModal === 'function') dlg.showModal(); else dlg.setAttribute('open', '');
  $('#recall-cancel').focus();
  dlg.addEventListener('close', () => {
    const rec = presetStore.recall;
    presetStore.recall = null;
    if (opener && opener.focus) opener.focus();
    if (dlg.returnValue === 'ok' && rec) startRecall(rec);
    renderPresets();
  }, { once: true });
}

async function startRecall(rec) {
  const s = snap();
  if (!s) return;
  const before = snapshotValues(s);
  const model = recallModel(before, snapshotValues(rec.preset.values), rec.choice);
  if (model.planError || !model.steps.length) return;
  const report = await applySteps(model.steps, { title: `Recall of “${rec.preset.name}”` });
  const after = snap();
  if (after && report.applied.length) recordChange(`Recall of “${rec.preset.name}”`, before, snapshotValues(after));
  if (!report.failed && after) {
    const now = snapshotValues(after);
    report.mismatch = CONTROL_KEYS.filter((k) => now[k] !== model.end[k]);
  }
  presetStore.result = report;
  render();
}

function renderRecall() {
  const rec = presetStore.recall;
  const s = snap();
  if (!rec || !s) return;
  const { preset, choice } = rec;
  const current = snapshotValues(s);
  const model = recallModel(current, snapshotValues(preset.values), choice);
  setText($('#recall-title'), `Recall “${preset.name}”`);
  const here = store.state && store.state.device_ip;
  setText($('#recall-meta'), `Saved ${presetWhen(preset.saved_at)}${preset.device ? ` from ${preset.device}` : ''}`
    + (preset.device && here && preset.device !== here ? ` · this device is ${here}` : ''));
  const applying = model.rows.filter((r) => r.status === 'apply' || r.status === 'copied').length;
  const kept = model.rows.filter((r) => r.status === 'safe' || r.status === 'left').length;
  let summary;
  if (!model.differing.length) summary = 'The device now matches this preset: nothing to recall.';
  else summary = `${model.differing.length} ${model.differing.length === 1 ? 'value differs' : 'values differ'} from the device's confirmed values. `
    + `${applying} will be set${kept ? `, ${kept} kept as they are` : ''}; nothing is sent until you apply.`;
  setText($('#recall-summary'), summary);

  const list = $('#recall-rows');
  const sig = JSON.stringify(model.rows) + [...presetStore.safes].join() + JSON.stringify(store.labels);
  if (list.dataset.sig !== sig) {
    list.dataset.sig = sig;
    list.replaceChildren(...model.rows.map((r) => recallRow(r, rec)));
  }
  const phantom = model.rows.filter((r) => r.phantom && (r.status === 'apply' || r.status === 'copied'));
  const warn = $('#recall-phantom');
  setHidden(warn, !phantom.length);
  if (phantom.length) {
    setText(warn, `48V phantom power switches on for ${phantom.map((r) => store.labels[`input.${keyParts(r.key).channel}`]).join(' and ')}. `
      + 'Switch it on only for microphones or DI boxes that need it.');
  }
  const block = model.planError || (!model.steps.length ? 'Nothing to apply: every difference is left out.' : applyBlock());
  const apply = $('#recall-apply');
  setText(apply, model.steps.length ? `Apply ${model.steps.length} ${model.steps.length === 1 ? 'change' : 'changes'}` : 'Apply');
  setClass(apply, 'btn-danger', phantom.length > 0);
  setDisabled(apply, !!block, block);
  setText($('#recall-block'), block || '');
}

function recallRow(r, rec) {
  const li = document.createElement('li');
  li.className = `rrow is-${r.status}${r.phantom ? ' is-phantom' : ''}`;
  li.dataset.key = r.key;
  const label = document.createElement('label');
  const box = document.createElement('input');
  box.type = 'checkbox';
  const follows = r.status === 'stays' || r.status === 'copied';
  box.checked = r.status === 'apply' || r.status === 'copied';
  box.disabled = follows;
  box.addEventListener('change', () => { rec.choice.set(r.key, box.checked); renderRecall(); });
  const text = document.createElement('span');
  text.className = 'rrow-text';
  const shownTo = follows ? r.end : r.to;
  text.textContent = changeText(r.key, r.from, shownTo);
  const tag = document.createElement('span');
  tag.className = 'rrow-tag';
  tag.textContent = { apply: r.phantom ? '48V on' : 'will be set', safe: `safe · ${r.safe && r.safe.name}`, left: 'left out', stays: 'follows the link', copied: 'copied by the link' }[r.status];
  label.append(box, text, tag);
  li.append(label);
  for (const line of [r.note, r.warn]) {
    if (!line) continue;
    const note = document.createElement('p');
    note.className = line === r.warn ? 'rrow-warn' : 'rrow-note';
    note.textContent = line;
    li.append(note);
  }
  return li;
}

/* the panel */

function savePreset() {
  if (presetEditBlock()) return;
  const s = snap();
  if (!s || !connected()) { presetStore.message = 'Connect to a device to save its confirmed values.'; renderPresets(); return; }
  const field = $('#preset-name');
  const taken = new Set(presetStore.presets.map((p) => p.name));
  let name = field.value.trim().slice(0, PRESET_FILE.maxName);
  if (!name) name = freeName(`Preset ${presetStore.presets.length + 1}`, taken);
  if (taken.has(name)) { presetStore.message = `A preset named “${name}” exists already: choose another name, or delete that one first.`; renderPresets(); return; }
  const preset = {
    name,
    saved_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    device: (store.state && store.state.device_ip) || null,
    values: valuesRecord(snapshotValues(s)),
  };
  if (storePresets([...presetStore.presets, preset])) {
    field.value = '';
    presetStore.message = `Saved “${name}”.`;
  }
  renderPresets();
}

function exportPresets(presets, fileName) {
  const blob = new Blob([JSON.stringify(presetDocument(presets), null, 2) + '\n'], { type: 'application/json' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 5000);
}
const fileSlug = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'preset';

// Every file is checked before anything is added: one bad file imports nothing.
async function importFiles(files) {
  if (presetEditBlock() || !files.length) return;
  const found = [];
  const problems = [];
  for (const file of files) {
    try {
      if (file.size > PRESET_FILE.maxBytes) throw new PresetFileError(`is larger than ${PRESET_FILE.maxBytes / 1024} KB`);
      found.push(...parsePresetFile(await file.text()));
    } catch (err) {
      const why = err instanceof PresetFileError ? err.message : `could not be read (${err.message})`;
      problems.push(`${file.name}${/^(is|has|holds|lacks|could) /.test(why) ? ' ' : ': '}${why}.`);
    }
  }
  if (problems.length) {
    presetStore.message = `Nothing was imported. ${problems.join(' ')}`;
  } else if (presetStore.presets.length + found.length > PRESET_FILE.maxPresets) {
    presetStore.message = `Nothing was imported: this browser keeps at most ${PRESET_FILE.maxPresets} presets.`;
  } else {
    const taken = new Set(presetStore.presets.map((p) => p.name));
    const added = found.map((p) => { const name = freeName(p.name, taken); taken.add(name); return { ...p, name }; });
    if (storePresets([...presetStore.presets, ...added])) {
      presetStore.message = `Imported ${added.length} ${added.length === 1 ? 'preset' : 'presets'} from ${files.length} ${files.length === 1 ? 'file' : 'files'}.`;
    }
  }
  renderPresets();
}

function deletePreset(index) {
  if (presetEditBlock()) return;
  const preset = presetStore.presets[index];
  if (!storePresets(presetStore.presets.filter((_, i) => i !== index))) { renderPresets(); return; }
  if (presetStore.deleted) clearTimeout(presetStore.deleted.timer);
  presetStore.deleted = { preset, index, timer: setTimeout(() => { presetStore.deleted = null; renderPresets(); }, DELETE_UNDO_MS) };
  presetStore.message = '';
  renderPresets();
  $('#preset-undelete').focus();
}
function undeletePreset() {
  const d = presetStore.deleted;
  if (!d) return;
  clearTimeout(d.timer);
  presetStore.deleted = null;
  const list = [...presetStore.presets];
  const name = freeName(d.preset.name, new Set(list.map((p) => p.name)));
  list.splice(Math.min(d.index, list.length), 0, { ...d.preset, name });
  if (storePresets(list)) presetStore.message = `Restored “${name}”.`;
  renderPresets();
}

function renamePreset(index, row) {
  if (presetEditBlock() || row.querySelector('.rename-input')) return;
  const preset = presetStore.presets[index];
  const nameEl = $('.preset-name', row);
  editName(nameEl, { value: preset.name, maxLength: PRESET_FILE.maxName, label: `New name for the preset ${preset.name}` }, (save, name) => {
    if (save && name && name !== preset.name) {
      if (presetStore.presets.some((p, i) => i !== index && p.name === name)) presetStore.message = `A preset named “${name}” exists already.`;
      else if (storePresets(presetStore.presets.map((p, i) => (i === index ? { ...p, name } : p)))) presetStore.message = `Renamed to “${name}”.`;
    }
    nameEl.textContent = preset.name;
    $('#preset-list').dataset.sig = '';
    renderPresets();
    const again = $(`#preset-list li[data-index="${index}"] .preset-rename`);
    if (again) again.focus();
  });
}

function presetRow(p, index) {
  const li = document.createElement('li');
  li.className = 'preset';
  li.dataset.index = String(index);
  const head = document.createElement('div');
  head.className = 'preset-head';
  const name = document.createElement('strong');
  name.className = 'preset-name';
  name.textContent = p.name;
  const meta = document.createElement('span');
  meta.className = 'preset-meta hint';
  meta.textContent = `${presetWhen(p.saved_at)}${p.device ? ` · ${p.device}` : ''}`;
  head.append(name, meta);
  const actions = document.createElement('div');
  actions.className = 'row preset-actions';
  const button = (cls, text, aria, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `btn btn-small ${cls}`;
    b.textContent = text;
    b.setAttribute('aria-label', `${aria} ${p.name}`);
    b.addEventListener('click', () => { if (!isDisabled(b)) onClick(b); });
    actions.append(b);
    return b;
  };
  button('preset-recall', 'Recall…', 'Recall', () => openRecall(presetStore.presets[index]));
  button('preset-export', 'Export', 'Export', () => exportPresets([presetStore.presets[index]], `lumivane-preset-${fileSlug(p.name)}.json`));
  button('preset-rename', 'Rename', 'Rename', () => renamePreset(index, li));
  button('preset-delete', 'Delete', 'Delete', () => deletePreset(index));
  li.append(head, actions);
  return li;
}

function renderPresets() {
  watchConnection();
  const editBlocked = presetEditBlock();
  const list = $('#preset-list');
  const sig = JSON.stringify(presetStore.presets);
  if (list.dataset.sig !== sig && !list.querySelector('.rename-input')) {
    list.dataset.sig = sig;
    list.replaceChildren(...presetStore.presets.map(presetRow));
  }
  for (const b of $$('.preset-rename, .preset-delete', list)) setDisabled(b, !!editBlocked, editBlocked);
  // The preview opens while locked too, to look; only applying it is refused.
  const recallBlock = presetStore.progress ? 'Please wait: a recall is in progress.' : !snap() ? 'No values read yet.' : null;
  for (const b of $$('.preset-recall', list)) setDisabled(b, !!recallBlock, recallBlock);
  setHidden($('#preset-empty'), presetStore.presets.length > 0);

  const saveBlock = editBlocked || (!connected() || !snap() ? 'Connect to a device to save its confirmed values.' : null);
  setDisabled($('#preset-save'), !!saveBlock, saveBlock);
  $('#preset-name').readOnly = !!editBlocked;
  setDisabled($('#preset-import'), !!editBlocked, editBlocked);
  for (const box of $$('#safes input')) box.disabled = !!editBlocked;

  const d = presetStore.deleted;
  setHidden($('#preset-deleted'), !d);
  if (d) setText($('#preset-deleted-text'), `Deleted “${d.preset.name}”.`);
  setText($('#preset-msg'), presetStore.loadError || presetStore.message);

  const last = presetStore.undo.at(-1);
  const undoReason = undoBlock();
  setDisabled($('#undo'), !!undoReason, undoReason);
  setText($('#undo-what'), last ? `Last change: ${last.label}` : '');
  setText($('#undo-note'), undoReason && last ? undoReason : !last ? (presetStore.undoOff || 'Nothing to undo yet.') : '');
  setClass($('#undo-note'), 'is-refused', !!undoReason && (!!last || !!presetStore.undoOff));

  const prog = presetStore.progress;
  setHidden($('#recall-progress'), !prog);
  if (prog) setText($('#recall-progress'), `${prog.title}: ${prog.done} of ${prog.total} applied${prog.last ? ` · last: ${prog.last}` : ''}`);
  renderRecallResult();
  if (presetStore.recall) renderRecall();
}

function renderRecallResult() {
  const r = presetStore.result;
  const box = $('#recall-result');
  setHidden(box, !r);
  if (!r) return;
  const sig = JSON.stringify([r.title, r.applied.length, r.failed && r.failed.message, r.mismatch, store.labels]);
  if (box.dataset.sig === sig) return;
  box.dataset.sig = sig;
  setClass(box, 'is-failed', !!r.failed);
  const head = document.createElement('p');
  head.className = 'result-head';
  const parts = [head];
  if (r.failed) {
    head.textContent = `${r.title} stopped: ${r.applied.length} of ${r.applied.length + 1 + r.rest.length} changes applied. The device keeps the values it confirmed.`;
    const failed = document.createElement('p');
    failed.className = 'result-failed';
    failed.textContent = `Failed: ${stepText(r.failed.step)} — ${r.failed.message}`;
    parts.push(failed);
  } else {
    head.textContent = `${r.title}: all ${r.applied.length} ${r.applied.length === 1 ? 'change' : 'changes'} confirmed by the device.`;
    if (r.mismatch && r.mismatch.length) {
      const m = document.createElement('p');
      m.className = 'result-failed';
      m.textContent = `Changed meanwhile, not by this recall: ${r.mismatch.map(controlLabel).join(', ')}.`;
      parts.push(m);
    }
  }
  const listOf = (title, steps, cls) => {
    if (!steps.length) return;
    const h = document.createElement('p');
    h.className = 'result-list-head';
    h.textContent = title;
    const ol = document.createElement('ol');
    ol.className = `result-list ${cls}`;
    ol.replaceChildren(...steps.map((st) => { const li = document.createElement('li'); li.textContent = stepText(st); return li; }));
    parts.push(h, ol);
  };
  listOf(`Applied (${r.applied.length})`, r.applied, 'result-applied');
  if (r.failed) listOf(`Not applied (${r.rest.length + 1})`, [r.failed.step, ...r.rest], 'result-not-applied');
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'btn btn-small';
  close.textContent = 'Dismiss';
  close.addEventListener('click', () => { presetStore.result = null; renderPresets(); });
  parts.push(close);
  box.replaceChildren(...parts);
}

function isTextField(el) {
  if (!el) return false;
  if (el.isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(el.type);
}

function presetsInit() {
  loadPresets();
  const safes = $('#safes-list');
  safes.replaceChildren(...SAFES.map((s) => {
    const label = document.createElement('label');
    label.className = 'safe';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = s.id;
    box.checked = presetStore.safes.has(s.id);
    box.addEventListener('change', () => {
      if (box.checked) presetStore.safes.add(s.id); else presetStore.safes.delete(s.id);
      writeStorage(PRESET_KEYS.safes, [...presetStore.safes]);
      renderPresets();
    });
    const words = document.createElement('span');
    const name = document.createElement('strong');
    name.textContent = s.name;
    const detail = document.createElement('small');
    detail.textContent = s.detail;
    words.append(name, ' ', detail);
    label.append(box, words);
    return label;
  }));
  $('#preset-save-form').addEventListener('submit', (e) => { e.preventDefault(); if (!isDisabled($('#preset-save'))) savePreset(); });
  $('#preset-import').addEventListener('click', () => { if (!isDisabled($('#preset-import'))) $('#preset-file').click(); });
  $('#preset-file').addEventListener('change', async (e) => {
    const files = Array.from(e.target.files || []);
    e.target.value = '';
    await importFiles(files);
  });
  $('#preset-undelete').addEventListener('click', undeletePreset);
  // Another window of this page saved or deleted presets.
  window.addEventListener('storage', (e) => { if (e.key === PRESET_KEYS.presets || e.key === null) { loadPresets(); renderPresets(); } });
  $('#undo').addEventListener('click', () => { if (!isDisabled($('#undo'))) undoLast(); });
  $('#recall-apply').addEventListener('click', (e) => { if (isDisabled($('#recall-apply'))) e.preventDefault(); });
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== 'z') return;
    if (isTextField(document.activeElement) || document.querySelector('dialog[open]')) return;
    e.preventDefault();
    undoLast();
  });
}

/* ---------------------------------------------------------------- start-up */

function wire() {
  $('#lock').addEventListener('click', () => {
    store.locked = !store.locked;
    writeStorage(KEYS.lock, store.locked);
    dropChanges('Controls are locked.');
    render();
  });
  $('#reload-btn').addEventListener('click', () => location.reload());
  $('#clear-clips').addEventListener('click', () => {
    for (const m of meters) if (m.clip) { m.clip = false; drawClip(m); }
  });
  $('#away-close').addEventListener('click', () => { store.away = null; render(); });
  $('#error-close').addEventListener('click', () => {
    store.dismissedError = store.state && store.state.error;
    render();
  });
  $('#iface').addEventListener('change', () => {
    writeStorage(KEYS.localIp, $('#iface').value);
    store.discovered = false;
    renderIfaceDetail();
    render();
  });
  // The interface list is read afresh when the chooser is opened, so a newly plugged adapter shows up.
  $('#iface').addEventListener('focus', () => { if (store.config && !store.needsReload) loadConfig(); });
  const dev = $('#device-ip');
  dev.addEventListener('input', () => { deviceIpTouched = true; renderCandidatesPicked(); });
  dev.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); $('#connect').click(); } });

  $('#connect').addEventListener('click', () => {
    if (isDisabled($('#connect'))) return;
    const device = dev.value.trim();
    const local = $('#iface').value;
    if (!(store.config && store.config.demo)) {
      if (!local) { store.connError = 'Choose an available network interface.'; render(); return; }
      if (!device) { store.connError = 'Type the device address, or use Discover to find it.'; render(); dev.focus(); return; }
    }
    writeStorage(KEYS.deviceIp, device);
    writeStorage(KEYS.localIp, local);
    if (!connected()) { connect(local, device); return; }
    const s = store.state;
    confirmDialog({
      title: 'Connect again?',
      body: [`Connecting drops the connection to ${s.device_ip || 'the device'} and reads every value again${device && device !== s.device_ip ? ` from ${device}` : ''}.`,
        'Until the new values are read, the last ones stay on screen, dimmed.'],
      ok: 'Connect again',
    }).then((yes) => { if (yes && !actionBlock()) connect(local, device); });
  });
  $('#reconnect').addEventListener('click', () => {
    const s = store.state;
    if (isDisabled($('#reconnect')) || !s) return;
    connect(s.local_ip, s.device_ip);
  });
  $('#disconnect').addEventListener('click', () => { if (!isDisabled($('#disconnect'))) simpleAction('disconnect'); });
  $('#refresh').addEventListener('click', () => { if (!isDisabled($('#refresh'))) simpleAction('refresh'); });
  $('#discover').addEventListener('click', async () => {
    if (isDisabled($('#discover'))) return;
    const local = $('#iface').value;
    if (!local) { store.connError = 'Choose an available network interface.'; render(); return; }
    store.connError = '';
    store.discovered = false;
    const ok = await runAction('discover', { local_ip: local }, { onError: (msg) => { store.connError = msg; } });
    store.discovered = ok;
    render();
    const first = $('#candidates .candidate');
    if (ok && first && !dev.value.trim()) first.focus();
  });

  $('#log-copy').addEventListener('click', async () => {
    const text = logText();
    let ok = false;
    try { await navigator.clipboard.writeText(text); ok = true; } catch {
      const ta = document.createElement('textarea');
      ta.value = text;
      document.body.append(ta);
      ta.select();
      try { ok = document.execCommand('copy'); } catch { ok = false; }
      ta.remove();
    }
    flashLogNote(ok ? 'Log copied to the clipboard.' : 'Copying was refused by the browser; use Download instead.');
  });
  $('#log-download').addEventListener('click', () => {
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const stamp = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
    const blob = new Blob([`Lumivane event log, saved ${now.toString()}\n\n${logText()}`], { type: 'text/plain' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = `lumivane-log-${stamp}.txt`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 5000);
    flashLogNote('Log saved as a text file.');
  });
}

async function connect(local, device) {
  store.connError = '';
  await runAction('connect', { local_ip: local, device_ip: device }, { onError: (msg) => { store.connError = msg; } });
}
async function simpleAction(action) {
  store.connError = '';
  await runAction(action, {}, { onError: (msg) => { store.connError = msg; } });
}

function flashLogNote(text) {
  setText($('#log-note'), text);
  clearTimeout(timers.logNote);
  timers.logNote = setTimeout(() => setText($('#log-note'), ''), 4000);
}

function start() {
  // Both requests leave before the page is built, so the network and the DOM work overlap.
  pollState();
  loadConfig();
  buildCards();
  buildMeterScales();
  presetsInit();
  wire();
  render();
  timers.age = setInterval(() => { if (!document.hidden) renderValuesNote(); }, 1000);
}

start();
