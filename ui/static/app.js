// @ts-check
// Lumivane control page: one script, no framework.
// The first half is pure and loads without a document (node's test runner reads it too):
//   constants · controls and their keys · words · API client · store and selectors ·
//   device rules (values, link and preset diffs, recall plans, the preset file) · meter scale and ballistics.
// The second half draws the page and starts only where a document exists:
//   DOM helpers · polling · change sender and actions · widgets (slider, dialogs, meters) ·
//   channel panels and renderers · presets, recall and undo · start-up.
'use strict';

/* ---------------------------------------------------------------- constants */

const RELOAD_MESSAGE = 'Reload this local control page and try again.';
const LOST_EVENT = 'Connection lost. Displaying the last confirmed values.';
const DISCONNECTED_EVENT = 'Disconnected. Last confirmed values retained.';
const PAD_REASON = 'PAD is available only in Line mode.';
const BUSY_MESSAGE = 'Another operation is in progress. Please wait.';
// Where the backend's advice about macOS's Local Network privacy begins in a connection error.
const LOCAL_NETWORK_ADVICE_START = '. macOS may be blocking Lumivane from the local network';
const NOT_READ = 'No values read yet.';
const PLEASE_WAIT = 'Please wait: another operation is in progress.';
const RECALL_RUNNING = 'Please wait: a recall is in progress.';
const LOCKED = 'Controls are locked.';
// A phone or tablet on the local network: the server's refusals it is told, word for word.
const PAIR_FIRST = 'Pair this device first.';
const VIEW_ONLY = 'This device is paired to watch only.';
const PAIRING_PAUSED = 'Pairing is paused on the computer.';
const SCAN_LINE = 'Scan the pairing code shown in Lumivane on the computer (Phones and tablets).';
// The computer's panel of paired devices: re-read while no stream tells of its changes; an unpaired page asks again now and then.
const LAN = { refreshMs: 5000, hiddenRefreshMs: 30000, recheckMs: 15000, roles: ['control', 'view only'] };
/**
 * unit: the control's smallest value step; step: one key press; fine: one press with Shift;
 * page: PageUp/PageDown in units. `guard` names the keys that jump far and need Shift.
 * `taper`: [value, position 0…1] corners of the track where it is not linear; `fineFrom`: from
 * this value up a key press moves one unit; `home`: where a reset goes unless the user set another.
 * @typedef {{ min: number, max: number, unit: number, step: number, fine: number, page: number, guard: string[],
 *   taper?: number[][], fineFrom?: number, home: number }} SliderRange
 */
/** @type {SliderRange} */
const GAIN = { min: 0, max: 66, unit: 3, step: 3, fine: 3, page: 4, guard: ['Home', 'End'], home: 0 };
// Raw 195 is −30 dB: the range where outputs are worked gets more than half of the track, in 0.5 dB key steps.
/** @type {SliderRange} */
const LEVEL = { min: 0, max: 255, unit: 1, step: 4, fine: 1, page: 12, guard: ['Home', 'End'], taper: [[0, 0], [135, 0.2], [195, 0.45], [255, 1]], fineFrom: 195, home: 215 };
const METER = { floor: -90, yellow: -18, red: -3, clip: 0, holdMs: 1000, fallDbPerS: 15, releaseDbPerS: 60 };
const POLL = { state: 1000, stateBusy: 200, stateHidden: 5000, stateDown: 2000, meters: 50, metersRetry: 1000 };
// The pushed news: one stream per browser, held by the leading tab and relayed to the others.
const NEWS = { name: 'lumivane-news', path: '/api/events', graceMs: 1000, relayStaleMs: 3000, aliveMs: 1000, reopenMs: 2000, syncMs: 1000 };
// A change being dragged or held goes out at most this often; single steps go at once.
const SEND = { throttleMs: 100, busyRecheckMs: 1000 };
const KEYS = { lock: 'lumivane.lock', labels: 'lumivane.labels', localIp: 'lumivane.localIp', deviceIp: 'lumivane.deviceIp' };
// The last values this tab showed, so a reload after a restart of the program still shows them.
const HELD_KEY = 'lumivane.held';
const OPENING_WAIT_MS = 1000;
/** @type {Record<string, string>} */
const DEFAULT_LABELS = { 'input.1': 'Input 1', 'input.2': 'Input 2', 'output.1': 'Output 1', 'output.2': 'Output 2' };
/** @type {Record<string, string>} */
const SWITCH_NAMES = { phantom: '48 V phantom power', hpf: '80 Hz high-pass filter', pad: 'PAD', mute: 'mute' };
/** @type {Record<string, string>} */
const BUSY_WORDS = {
  connect: 'Connecting…', disconnect: 'Disconnecting…', refresh: 'Reading the device…',
  discover: 'Looking for devices…', set: 'Applying change…', recall: 'Applying changes…',
};
const PRESET_FILE = { format: 'lumivane-presets', version: 1, maxBytes: 256 * 1024, maxPresets: 200, maxName: 60 };
const PRESET_KEYS = { presets: 'lumivane.presets', safes: 'lumivane.safes' };
// The page keeps more than the service's 30 events and its own undo history to match.
const UNDO_DEPTH = 200;
const LOG_DEPTH = 200;
// A burst of key presses, wheel notches or stepper clicks on one control is one gesture until it rests this long.
const GESTURE = { quietMs: 700, lateClaimS: 10 };
const HOME_KEY = 'lumivane.homes';
const DELETE_UNDO_MS = 8000;

/* ------------------------------------------------------ controls and keys */

/** @typedef {'input' | 'output'} Group */
/** @typedef {'gain' | 'phantom' | 'hpf' | 'pad' | 'mode' | 'level' | 'mute' | 'link'} Field */
/**
 * One of the sixteen values the device holds: a channel's setting, or a group's link (channel 0).
 * Each exists once, so keys compare with === and serve as Map keys; `id` ("input.1.gain",
 * "output.link") is its name in the page's data attributes.
 * @typedef {{ readonly id: string, readonly group: Group, readonly channel: number, readonly field: Field }} Control
 */

/** @type {Group[]} */
const GROUPS = ['input', 'output'];
/** @type {Record<Group, Field[]>} */
const GROUP_FIELDS = { input: ['mode', 'pad', 'phantom', 'hpf', 'gain'], output: ['mute', 'level'] };
/** @type {Record<string, string>} */
const FIELD_NAMES = { gain: 'gain', phantom: '48V', hpf: 'HPF', pad: 'PAD', mode: 'mode', level: 'level', mute: 'mute' };

/** @type {(group: Group, channel: number, field: Field) => string} */
const controlId = (group, channel, field) => (field === 'link' ? `${group}.link` : `${group}.${channel}.${field}`);
/** Every control, in the order the preview lists them. @type {Control[]} */
const CONTROLS = [
  ...GROUPS.map((group) => Object.freeze({ id: controlId(group, 0, 'link'), group, channel: 0, field: /** @type {Field} */ ('link') })),
  ...GROUPS.flatMap((group) => [1, 2].flatMap((channel) => GROUP_FIELDS[group].map((field) => Object.freeze({ id: controlId(group, channel, field), group, channel, field })))),
];
const CONTROL_BY_ID = new Map(CONTROLS.map((c) => [c.id, c]));

/** @type {(group: Group, channel: number, field: Field) => Control} */
const control = (group, channel, field) => CONTROL_BY_ID.get(controlId(group, channel, field));
/** @type {(group: Group) => Control} */
const linkOf = (group) => control(group, 0, 'link');
/** The same setting of the group's other channel. @type {(c: Control) => Control} */
const partnerOf = (c) => control(c.group, 3 - c.channel, c.field);
/** @type {(c: Control) => boolean} */
const isLink = (c) => c.field === 'link';
/** The body of the set action for one control. @type {(c: Control, value: number | boolean) => object} */
const setBody = (c, value) => (isLink(c) ? { group: c.group, field: 'link', value } : { group: c.group, field: c.field, channel: c.channel, value });

/** @typedef {{ id: string, name: string, detail: string, controls: Control[] }} Safe */
/** @type {Safe[]} */
const SAFES = [
  { id: 'preamps', name: 'Preamps', detail: 'gain, PAD and 48V of both inputs', controls: [1, 2].flatMap((ch) => /** @type {Field[]} */ (['gain', 'pad', 'phantom']).map((f) => control('input', ch, f))) },
  { id: 'input-modes', name: 'Input modes and filters', detail: 'Mic/Line and HPF of both inputs', controls: [1, 2].flatMap((ch) => /** @type {Field[]} */ (['mode', 'hpf']).map((f) => control('input', ch, f))) },
  { id: 'outputs', name: 'Outputs', detail: 'level and mute of both outputs', controls: [1, 2].flatMap((ch) => GROUP_FIELDS.output.map((f) => control('output', ch, f))) },
  { id: 'links', name: 'Links', detail: 'input and output link', controls: GROUPS.map(linkOf) },
];

/* -------------------------------------------------------------------- words */

/** @type {(v: number, lo: number, hi: number) => number} */
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
/** @type {(text: string | number) => string} */
const minus = (text) => String(text).replace(/-/g, '\u2212');
/** @type {(b: boolean) => string} */
const onOff = (b) => (b ? 'On' : 'Off');
/** @type {(mode: number) => string} */
const modeWord = (mode) => (mode === 1 ? 'Line' : 'Mic');

/** @param {number} raw */
function levelDb(raw) { return (raw - 255) / 2; }
/** @param {number} db */
function formatDb(db) { return minus(Number.isInteger(db) ? String(db) : db.toFixed(1)) + ' dB'; }
/** @param {number} seconds */
function formatAge(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}
/** @param {number} epochSeconds */
function clockTime(epochSeconds) {
  return new Date(epochSeconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
}
/** @param {string} iso */
function presetWhen(iso) {
  return new Date(iso).toLocaleString([], { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

/**
 * A value as the log and the change notes show it ("24 dB", "−1.5 dB", "Line", "On").
 * @param {Field} field
 * @param {number | boolean} v
 */
function showValue(field, v) {
  if (field === 'gain') return `${v} dB`;
  if (field === 'level') return formatDb(levelDb(Number(v)));
  if (field === 'mode') return modeWord(Number(v));
  return onOff(!!v);
}
/** "gain 24 → 30 dB", "48V Off → On": one setting's change, the unit said once. @type {(field: Field, from: number | boolean, to: number | boolean) => string} */
function fieldChange(field, from, to) {
  const [a, b] = [showValue(field, from), showValue(field, to)];
  return `${FIELD_NAMES[field]} ${field === 'gain' || field === 'level' ? a.slice(0, -3) : a} → ${b}`;
}
/** A value as the recall preview shows it, its unit said once after the arrow. @type {(field: Field, v: number | boolean) => string} */
function valueWords(field, v) {
  if (field === 'gain') return String(v);
  if (field === 'level') return formatDb(levelDb(Number(v))).slice(0, -3);
  if (field === 'mode') return modeWord(Number(v));
  return onOff(!!v);
}
/** @type {(field: Field) => string} */
const unitOf = (field) => (field === 'gain' || field === 'level' ? ' dB' : '');

/** @typedef {Record<string, string>} Labels keyed "input.1" … "output.2" */
/** @type {(c: Control, labels: Labels) => string} */
function controlLabel(c, labels) {
  if (isLink(c)) return `${c.group === 'input' ? 'Input' : 'Output'} link`;
  return `${labels[`${c.group}.${c.channel}`]} · ${FIELD_NAMES[c.field]}`;
}
/** The control as the service's event texts name it. @type {(c: Control) => string} */
function serviceLabel(c) {
  const G = c.group === 'input' ? 'Input' : 'Output';
  return isLink(c) ? `${G} link` : `${G} ${c.channel} · ${c.field}`;
}
/** @type {(c: Control, from: number | boolean, to: number | boolean, labels: Labels) => string} */
function changeText(c, from, to, labels) {
  return `${controlLabel(c, labels)} ${valueWords(c.field, from)} → ${valueWords(c.field, to)}${unitOf(c.field)}`;
}

// The service's event texts name controls by their request fields; the page says what the panel says.
/** @type {Record<string, string>} */
const FIELD_WORDS = { phantom: '48V', hpf: 'HPF', pad: 'PAD' };
/** @param {string} text */
function eventWords(text) {
  return String(text)
    .replace(/ · (phantom|hpf|pad) → /, (m, f) => ` · ${FIELD_WORDS[f]} → `)
    .replace(/(^|[\s(])-(?=\d)/g, '$1\u2212');
}
/**
 * Operating-system words from a failed connection, with what the user can do about them.
 * @param {string} message
 * @param {string | null} deviceIp
 */
function withAdvice(message, deviceIp) {
  // The backend's own advice about macOS's Local Network privacy follows the system's words.
  const text = message || '';
  const at = text.indexOf(LOCAL_NETWORK_ADVICE_START);
  const systemWords = at >= 0 ? text.slice(0, at) : text;
  if (/refused|timed out|No route to host|unreachable|Host is down/i.test(systemWords)) {
    const where = deviceIp ? `${deviceIp}:49280` : 'the device address';
    const privacy = at >= 0 ? ` ${text.slice(at + 2)}` : '';
    return `Nothing answered at ${where}. Is the device on, and on this network? (${systemWords})${privacy}`;
  }
  return message;
}

/* --------------------------------------------------------------- API client */

/**
 * @typedef {{ channel: number, gain: number, phantom: boolean, hpf: boolean, pad: boolean, mode: number }} InputRecord
 * @typedef {{ channel: number, level: number, mute: boolean }} OutputRecord
 * @typedef {{ inputs: InputRecord[], outputs: OutputRecord[], input_link: boolean, output_link: boolean }} Snapshot
 * @typedef {{ time: number, kind: string, text: string }} LogEvent
 * @typedef {{ connected: boolean, busy: string | null, demo: boolean, device_ip: string | null, local_ip: string | null,
 *   interface: string | null, snapshot: Snapshot | null, error: string | null, events: LogEvent[],
 *   candidates: string[], age_seconds: number | null }} ServiceState
 * @typedef {{ valid: boolean, status: string, levels: number[] | null, peak?: (number | null)[] | null }} MeterReport
 * @typedef {{ name: string, ip: string, netmask: string, mac: string }} HostInterface
 * @typedef {{ id: string, name: string, role: string }} PairedClient
 * @typedef {{ app_id: string, token: string, interfaces: HostInterface[], demo: boolean, client?: PairedClient }} Config
 * @typedef {{ status: 'idle' | 'waiting' | 'trying' | 'stopped', next_at: number | null, in_seconds: number | null,
 *   attempt: number, local_ip: string | null, device_ip: string | null }} ReconnectNews
 */

/** An answer other than 200, with the message it carried; status 0 when nothing answered. */
class ApiError extends Error {
  /** @param {string} message @param {number} status */
  constructor(message, status) { super(message); this.status = status; }
}

const api = {
  /** @type {string | null} */
  token: null,
  // A device paired to watch only sends no POST at all: its refusal is known before asking.
  watchOnly: false,
  /** @type {(() => void) | null} told of a 401: this browser is not (or no longer) paired */
  onUnpaired: null,
  /** @param {number} status */
  saw(status) { if (status === 401 && api.onUnpaired) api.onUnpaired(); },
  /** @param {string} path */
  async get(path) {
    const res = await fetch(path, { cache: 'no-store' });
    api.saw(res.status);
    const body = await res.json();
    if (!res.ok) throw new ApiError(body && body.error || `Request failed (${res.status}).`, res.status);
    return body;
  },
  /**
   * @param {string} action
   * @param {object} [body]
   * @returns {Promise<ServiceState>}
   */
  async post(action, body) {
    if (api.watchOnly) throw new ApiError(VIEW_ONLY, 403);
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
    api.saw(res.status);
    let data = null;
    try { data = await res.json(); } catch { /* error bodies are JSON; anything else is reported by status */ }
    if (res.ok && data) return data;
    throw new ApiError(data && typeof data.error === 'string' ? data.error : `Request failed (${res.status}).`, res.status);
  },
};

/* ------------------------------------------------------- store and selectors */

/** @param {string} key @param {any} fallback */
function readStorage(key, fallback) {
  try { const v = localStorage.getItem(key); return v === null ? fallback : JSON.parse(v); } catch { return fallback; }
}
/** @param {string} key @param {any} value */
function writeStorage(key, value) { try { localStorage.setItem(key, JSON.stringify(value)); } catch { /* private mode: not remembered */ } }

/**
 * @typedef {{ resolve: (r: ChangeResult) => void, control: Control, value: number | boolean }} Waiter
 * @typedef {{ ok: boolean, value?: number | boolean, error?: string, superseded?: boolean }} ChangeResult
 * @typedef {{ snapshot: Snapshot, device_ip: string | null, age: number | null, at: number, restored?: boolean }} Held
 * @typedef {{ label: string, changes: { text: string, phantom: boolean }[] }} AwayNote
 */
/**
 * Newest value wins: each control keeps only the latest value asked for, and this page has one
 * change on its way at a time (see pumpChanges).
 * @typedef {{
 *   current: { control: Control, value: number | boolean } | null,
 *   continuous: Set<Control>, lastSent: Map<Control, number>, waiters: Waiter[],
 *   holdUntil: number, awaitingJob: boolean, timer: number }} Sender
 */
/**
 * @typedef {{
 *   config: Config | null, state: ServiceState | null, stateAt: number, lastPostDone: number,
 *   meters: MeterReport | null, backendDown: boolean, needsReload: boolean, configError: string,
 *   inFlight: string | null, pending: Map<Control, number | boolean>, wanted: Map<Control, number | boolean>,
 *   ctlErrors: Map<Control, string>, connError: string, dismissedError: string | null, lostSeen: boolean,
 *   held: Held | null, before: Snapshot | null, away: AwayNote[] | null, localEvents: LogEvent[],
 *   discovered: boolean, locked: boolean, labels: Labels, firstStateShown: boolean, controlsDrawn: boolean, unpaired: boolean, sender: Sender, log: PageLog,
 *   reconnect: ReconnectNews | null, reconnectDue: number }} Store
 */

/** @returns {Store} */
function newStore() {
  return {
    config: null,
    state: null,
    stateAt: 0,            // performance.now() when the state arrived, for the age display
    lastPostDone: 0,       // polls sent before a POST answered carry older news than it
    meters: null,
    backendDown: false,
    needsReload: false,
    configError: '',       // why the last configuration read was refused, while it is retried
    inFlight: null,        // the connection action (not a change) this page is waiting for
    pending: new Map(),    // control -> value sent and not yet confirmed
    wanted: new Map(),     // control -> newest value chosen and not yet sent
    ctlErrors: new Map(),  // control -> message of its last failed change
    connError: '',
    dismissedError: null,
    lostSeen: false,
    held: null,            // the last values this page was shown
    before: null,          // the last snapshot seen while connected, kept over a loss or a disconnect
    away: null,            // differences found after the reconnect
    localEvents: [],       // this page's own log entries
    log: newPageLog(),     // the service's events as this page saw them, gestures gathered, longer than the service's list
    discovered: false,
    locked: !!readStorage(KEYS.lock, false),
    labels: Object.assign({}, DEFAULT_LABELS),  // with the stored channel names once they are read
    firstStateShown: false,
    controlsDrawn: false,  // the controls have had a frame of their own
    unpaired: false,       // a phone or tablet this program does not (or no longer) know: nothing more is asked
    reconnect: null,       // the service's own attempts to reach a lost device again
    reconnectDue: 0,       // performance.now() when its waiting attempt is due
    sender: {
      current: null,         // the change on its way
      continuous: new Set(), // controls whose wanted value comes from a drag, a held key or the wheel
      lastSent: new Map(),   // control -> performance.now() of its last send
      waiters: [],           // callers of setControl waiting for their value
      holdUntil: 0,          // after a busy answer from another client's job
      awaitingJob: false,    // that job's end, seen in the state, sends the newest values
      timer: 0,
    },
  };
}

// A connect clears the service's snapshot until its read succeeds; meanwhile, and after a failed
// one, the page keeps showing the last values it had, dimmed and marked as from before.
/** @type {(st: Store) => boolean} */
const heldValues = (st) => !!(st.state && !st.state.snapshot && st.held);
/** The values on screen: the service's, else the last ones held. @type {(st: Store) => Snapshot | null} */
const snapOf = (st) => (st.state && st.state.snapshot) || (st.held && st.held.snapshot) || null;
/** @type {(st: Store) => boolean} */
const isConnected = (st) => !!(st.state && st.state.connected);
/** Whether a change of this page is waiting or on its way. @type {(st: Store) => boolean} */
const changesActive = (st) => !!st.sender.current || st.wanted.size > 0;
/** The job the service or this page is running ("set", "connect", …), else null. @type {(st: Store) => string | null} */
const runningJob = (st) => (st.state && st.state.busy) || st.inFlight || null;
/** Anything of this page or the service under way. @type {(st: Store) => boolean} */
const anythingRunning = (st) => !!runningJob(st) || changesActive(st);

/** @type {(snapshot: Snapshot | null, c: Control) => number | boolean | null} */
function confirmedValue(snapshot, c) {
  if (!snapshot) return null;
  if (isLink(c)) return snapshot[`${c.group}_link`];
  const rec = (c.group === 'input' ? snapshot.inputs : snapshot.outputs)[c.channel - 1];
  return rec ? rec[c.field] : null;
}
/** The control that moves along while its group is linked. @type {(snapshot: Snapshot | null, c: Control) => Control | null} */
function linkedPartner(snapshot, c) {
  if (isLink(c) || !confirmedValue(snapshot, linkOf(c.group))) return null;
  return partnerOf(c);
}
/** The value a control is heading for: the newest wanted, else the one on its way, else the confirmed. */
/** @type {(st: Store, c: Control) => number | boolean | null} */
function targetValue(st, c) {
  if (st.wanted.has(c)) return st.wanted.get(c);
  if (st.pending.has(c)) return st.pending.get(c);
  return confirmedValue(snapOf(st), c);
}

// A job this page did not start (another window's, or a connection action of this one).
/** @param {Store} st */
function foreignBusy(st) {
  return !!st.inFlight || !!(st.state && st.state.busy && !changesActive(st));
}
/** @param {Store} st */
function notAnswering(st) {
  if (st.needsReload) return 'Reload the page first.';
  if (st.backendDown) return 'Lumivane is not answering.';
  return handsOff(st);
}
/** Whether this page may not change anything: a watching device, or the lock. @param {Store} st */
function handsOff(st) {
  if (watchOnly(st)) return VIEW_ONLY;
  if (st.locked) return LOCKED;
  return null;
}
/** A phone or tablet paired to watch only. @param {Store} st */
const watchOnly = (st) => !!(st.config && st.config.client && st.config.client.role === 'view only');
// Whether the user may start a change now. Changes made while this page's own change is on its
// way simply become the newest wanted value.
/** @type {(st: Store) => string | null} */
function editBlock(st) {
  const block = notAnswering(st);
  if (block) return block;
  if (!isConnected(st)) return 'Connect to a device to change settings.';
  if (!snapOf(st)) return NOT_READ;
  if (foreignBusy(st)) return PLEASE_WAIT;
  return null;
}
/** Whether a connection action (connect, discover, …) may start now. @type {(st: Store) => string | null} */
function actionBlock(st) {
  return notAnswering(st) || (anythingRunning(st) ? PLEASE_WAIT : null);
}

/** @param {Store} st */
function connectionLost(st) {
  const s = st.state;
  if (!s || s.connected) return false;
  for (const e of s.events) {
    if (e.text === LOST_EVENT) return true;
    if (e.text === DISCONNECTED_EVENT || /^Connected to /.test(e.text)) return false;
  }
  return st.lostSeen;
}
/** The header's words and the body's data-conn. @type {(st: Store) => { cls: string, text: string }} */
function connectionWords(st) {
  const s = st.state;
  if (st.needsReload) return { cls: 'reload', text: 'Page out of date — reload' };
  if (st.backendDown) return { cls: 'down', text: 'Lumivane is not answering' };
  if (!s) return { cls: 'starting', text: 'Starting…' };
  if (s.busy === 'connect' || st.inFlight === 'connect') return { cls: 'connecting', text: 'Connecting…' };
  if (s.connected) return { cls: 'connected', text: `Connected to ${s.device_ip || 'device'} via ${s.interface || 'unknown interface'}` };
  if (connectionLost(st)) return { cls: 'lost', text: 'Connection lost' };
  return { cls: 'idle', text: 'Not connected' };
}

/**
 * The line under the connection while the service tries a lost device again, or '' when no
 * attempt waits or runs.
 * @param {ReconnectNews | null} r
 * @param {number} secondsLeft until the waiting attempt
 */
function reconnectWords(r, secondsLeft) {
  if (!r || (r.status !== 'waiting' && r.status !== 'trying')) return '';
  const who = r.device_ip || 'the device';
  if (r.status === 'trying' || secondsLeft < 0.5) return `Reconnecting to ${who}… (attempt ${r.attempt})`;
  return `Reconnecting to ${who} in ${Math.round(secondsLeft)} s (attempt ${r.attempt})`;
}

/* ------------------------------------------------------------- device rules */
// Values are maps from control to value. A recall is planned and applied by the backend
// (POST /api/recall): the preview shows its dry run, and undo recalls the values from before a
// change.

/** @typedef {Map<Control, number | boolean>} Values */
/** @typedef {{ control: Control, value: number | boolean, from: number | boolean, linked: boolean, note: string }} Step */

/** @type {(s: Snapshot) => Values} */
const snapshotValues = (s) => new Map(CONTROLS.map((c) => [c, isLink(c) ? !!confirmedValue(s, c) : confirmedValue(s, c)]));
/** The preset file's form of the values. @type {(v: Values) => Snapshot} */
function valuesRecord(v) {
  /** @type {(g: Group, ch: number, f: Field) => any} */
  const at = (g, ch, f) => v.get(control(g, ch, f));
  return {
    inputs: [1, 2].map((ch) => ({ channel: ch, gain: at('input', ch, 'gain'), phantom: at('input', ch, 'phantom'), hpf: at('input', ch, 'hpf'), pad: at('input', ch, 'pad'), mode: at('input', ch, 'mode') })),
    outputs: [1, 2].map((ch) => ({ channel: ch, level: at('output', ch, 'level'), mute: at('output', ch, 'mute') })),
    input_link: at('input', 0, 'link'),
    output_link: at('output', 0, 'link'),
  };
}
/** @type {(a: Values, b: Values) => boolean} */
const sameValues = (a, b) => CONTROLS.every((c) => a.get(c) === b.get(c));

/** A control named in the backend's answers. @param {string} id */
function controlOf(id) {
  const c = CONTROL_BY_ID.get(id);
  if (!c) throw new Error(`Lumivane named an unknown control ${JSON.stringify(id)}.`);
  return c;
}
/**
 * The backend's sets ({control, from, to}, in sending order) as steps, with what the page says beside
 * them: a set sent while its group is linked moves both channels, and a mode set to Line that a later
 * set of the same mode undoes is there only for the PAD change.
 * @param {{ control: string, from: number | boolean, to: number | boolean }[]} sets
 * @param {(g: Group) => boolean} linkedAtEnd a group's link where no set switches it
 * @returns {Step[]}
 */
function stepsOf(sets, linkedAtEnd) {
  const list = sets.map((x) => ({ control: controlOf(x.control), from: x.from, to: x.to }));
  /** @type {Map<Group, boolean>} */
  const linked = new Map(GROUPS.map((g) => {
    const first = list.find((x) => x.control === linkOf(g));
    return [g, first ? !!first.from : linkedAtEnd(g)];
  }));
  return list.map((x, i) => {
    const c = x.control;
    const step = { control: c, value: x.to, from: x.from, linked: !isLink(c) && !!linked.get(c.group), note: '' };
    if (isLink(c)) linked.set(c.group, !!x.to);
    if (c.field === 'mode' && x.to === 1 && list.slice(i + 1).some((y) => y.control === c)) step.note = 'for the PAD change';
    return step;
  });
}

/** @type {(step: Step, labels: Labels) => string} */
function stepText(step, labels) {
  return changeText(step.control, step.from, step.value, labels) + (step.linked ? ' (both, linked)' : '') + (step.note ? ` (${step.note})` : '');
}

/** @type {Record<Group, Field[]>} */
const LINK_COPY_ORDER = { input: ['gain', 'phantom', 'hpf', 'pad', 'mode'], output: ['level', 'mute'] };
/** @type {Record<Group, Field[]>} */
const AWAY_ORDER = { input: ['phantom', 'gain', 'hpf', 'pad', 'mode'], output: ['level', 'mute'] };

/** What the link's copy changes on channel 2, each as "setting old → new". @type {(s: Snapshot, group: Group) => string[]} */
function partnerChanges(s, group) {
  const [one, two] = [1, 2].map((ch) => (f) => confirmedValue(s, control(group, ch, f)));
  return LINK_COPY_ORDER[group].filter((f) => one(f) !== two(f)).map((f) => fieldChange(f, two(f), one(f)));
}
/** One channel's values in a sentence. @type {(s: Snapshot, group: Group, ch: number) => string} */
function describeChannel(s, group, ch) {
  if (group === 'input') {
    const r = s.inputs[ch - 1];
    return `gain ${r.gain} dB, 48V ${onOff(r.phantom)}, HPF ${onOff(r.hpf)}, PAD ${onOff(r.pad)}, ${modeWord(r.mode)}.`;
  }
  const r = s.outputs[ch - 1];
  return `level ${formatDb(levelDb(r.level))} (raw ${r.level}), mute ${onOff(r.mute)}.`;
}
/** The differences between the last values before a reconnect and the first after it. @type {(before: Snapshot, now: Snapshot, labels: Labels) => AwayNote[]} */
function awayChanges(before, now, labels) {
  /** @type {AwayNote[]} */
  const found = [];
  for (const group of GROUPS) {
    const list = group === 'input' ? 'inputs' : 'outputs';
    for (let i = 0; i < 2; i++) {
      const [a, b] = [before[list][i], now[list][i]];
      if (!a || !b) continue;
      const changes = AWAY_ORDER[group].filter((f) => a[f] !== b[f]).map((f) => ({ text: fieldChange(f, a[f], b[f]), phantom: f === 'phantom' }));
      if (changes.length) found.push({ label: labels[`${group}.${i + 1}`], changes });
    }
    if (before[`${group}_link`] !== now[`${group}_link`]) {
      found.push({ label: group === 'input' ? 'Input link' : 'Output link', changes: [{ text: `${onOff(before[`${group}_link`])} → ${onOff(now[`${group}_link`])}`, phantom: false }] });
    }
  }
  return found;
}

/* strict preset file format */

/** @typedef {{ name: string, saved_at: string, device: string | null, values: Snapshot }} Preset */

class PresetFileError extends Error {}

/** @type {(obj: any, keys: string[], where: string) => void} */
function checkExactKeys(obj, keys, where) {
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) throw new PresetFileError(`${where} must be an object`);
  for (const k of Object.keys(obj)) if (!keys.includes(k)) throw new PresetFileError(`${where} has an unknown field "${k}"`);
  for (const k of keys) if (!(k in obj)) throw new PresetFileError(`${where} lacks the field "${k}"`);
}
/** @type {(v: any) => boolean} */
const isInt = (v) => typeof v === 'number' && Number.isInteger(v);
/** @type {(field: string, v: any, where: string) => void} */
function checkValue(field, v, where) {
  /** @type {Record<string, [boolean, string]>} */
  const rules = {
    gain: [isInt(v) && v >= 0 && v <= 66 && v % 3 === 0, 'must be 0–66 dB in 3 dB steps'],
    level: [isInt(v) && v >= 0 && v <= 255, 'must be a raw level 0–255'],
    mode: [v === 0 || v === 1, 'must be 0 (Mic) or 1 (Line)'],
  };
  const [ok, want] = rules[field] || [typeof v === 'boolean', 'must be true or false'];
  if (!ok) throw new PresetFileError(`${where}: ${field} ${want} (found ${JSON.stringify(v)})`);
}
/** @type {(values: any, where: string) => void} */
function checkValues(values, where) {
  checkExactKeys(values, ['inputs', 'outputs', 'input_link', 'output_link'], `${where}, values`);
  for (const group of GROUPS) {
    const list = values[`${group}s`];
    if (!Array.isArray(list) || list.length !== 2) throw new PresetFileError(`${where}: ${group}s must list exactly two channels`);
    list.forEach((rec, i) => {
      const at = `${where}, ${group} ${i + 1}`;
      checkExactKeys(rec, ['channel', ...GROUP_FIELDS[group]], at);
      if (rec.channel !== i + 1) throw new PresetFileError(`${at}: channel must be ${i + 1} (found ${JSON.stringify(rec.channel)})`);
      for (const f of GROUP_FIELDS[group]) checkValue(f, rec[f], at);
    });
  }
  for (const link of ['input_link', 'output_link']) checkValue(link, values[link], where);
  const v = snapshotValues(values);
  for (const g of GROUPS) {
    if (v.get(linkOf(g)) && GROUP_FIELDS[g].some((f) => v.get(control(g, 1, f)) !== v.get(control(g, 2, f)))) {
      throw new PresetFileError(`${where}: the ${g} link is on, but ${g} 1 and ${g} 2 differ`);
    }
  }
}
/** @type {(p: any, where: string) => Preset} */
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
/** Reads one preset file; throws a PresetFileError that says what is wrong and where. @type {(text: string) => Preset[]} */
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
/** @type {(presets: Preset[]) => object} */
const presetDocument = (presets) => ({ format: PRESET_FILE.format, version: PRESET_FILE.version, presets });
/** @type {(base: string, taken: Set<string>) => string} */
function freeName(base, taken) {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} (${n})`)) return `${base} (${n})`;
}
/** @type {(name: string) => string} */
const fileSlug = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'preset';

/* ------------------------------------------------ meter scale and ballistics */

// Piecewise scale in the manner of console meters: the top 20 dB take more than half the bar.
const METER_SCALE = [[-90, 0], [-60, 0.07], [-40, 0.2], [-30, 0.335], [-20, 0.47], [-12, 0.605], [-6, 0.73], [-3, 0.84], [0, 1]];
const METER_MARKS = [-60, -40, -30, -20, -12, -6, -3, 0];
/** Where a level sits on the bar, 0 to 1. @param {number} db */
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
/** @type {(db: number) => number} */
const peakZone = (db) => (db >= METER.red ? 2 : db >= METER.yellow ? 1 : 0);
/** @type {(peak: number) => boolean} */
const peakShown = (peak) => peak > METER.floor + 0.05;
/** @type {(peak: number) => string} */
const peakText = (peak) => (peakShown(peak) ? minus(peak.toFixed(1)) : '—');

/**
 * What a meter report asks of each of the four meters: the level to head for, the highest level
 * since the previous report (a pushed report's `peak`, else the level), and whether it clipped.
 * A clip between two reports shows in the peak alone, so it is never missed. No report (null)
 * means no news: every bar falls.
 * @param {MeterReport | null} report
 * @returns {{ target: number, peak: number, clip: boolean }[]}
 */
function meterTargets(report) {
  const valid = !!report && !!report.valid && Array.isArray(report.levels);
  const peaks = valid && Array.isArray(report.peak) ? report.peak : null;
  return [0, 1, 2, 3].map((i) => {
    const v = valid ? Number(report.levels[i]) : NaN;
    const known = Number.isFinite(v);
    const p = peaks && typeof peaks[i] === 'number' ? peaks[i] : NaN;
    const high = Math.max(known ? v : -Infinity, Number.isFinite(p) ? p : -Infinity);
    return {
      target: known ? clamp(v, METER.floor, 0) : METER.floor,
      peak: high > -Infinity ? clamp(high, METER.floor, 0) : METER.floor,
      clip: high >= METER.clip,
    };
  });
}

/** @typedef {{ target: number, level: number, peak: number, holdUntil: number }} Ballistics */
/**
 * Moves one meter to the frame at `ts` (ms) from the one at `prevTs`, `dt` seconds before at most.
 * Rises show at once; falls use a short release so 20 reports a second read as motion; the peak
 * holds, then falls slowly. Returns whether the meter is still moving.
 * @param {Ballistics} m changed in place
 * @param {number} ts
 * @param {number} prevTs
 * @param {number} dt
 */
function meterStep(m, ts, prevTs, dt) {
  m.level = m.target >= m.level ? m.target : Math.max(m.target, m.level - METER.releaseDbPerS * dt);
  if (m.level >= m.peak) { m.peak = m.level; m.holdUntil = ts + METER.holdMs; }
  else if (ts > m.holdUntil) {
    const fallTime = (ts - Math.max(prevTs, m.holdUntil)) / 1000;
    m.peak = Math.max(m.level, m.peak - METER.fallDbPerS * fallTime);
  }
  return m.level > m.target || m.peak > m.level;
}

/* ------------------------------------------- slider positions, keys and typed values */

/** Where a value sits on the track, 0 to 1; values outside the range sit at its ends. @type {(range: SliderRange, v: number) => number} */
function rangePos(range, v) {
  const corners = range.taper || [[range.min, 0], [range.max, 1]];
  const x = clamp(v, range.min, range.max);
  for (let i = 1; i < corners.length; i++) {
    const [v1, p1] = corners[i];
    if (x <= v1) {
      const [v0, p0] = corners[i - 1];
      return p0 + ((x - v0) / (v1 - v0)) * (p1 - p0);
    }
  }
  return 1;
}
/** The value at a track position 0 to 1, not yet rounded to a step. @type {(range: SliderRange, pos: number) => number} */
function rangeValue(range, pos) {
  const corners = range.taper || [[range.min, 0], [range.max, 1]];
  const x = clamp(pos, 0, 1);
  for (let i = 1; i < corners.length; i++) {
    const [v1, p1] = corners[i];
    if (x <= p1) {
      const [v0, p0] = corners[i - 1];
      return v0 + (p1 === p0 ? 0 : ((x - p0) / (p1 - p0)) * (v1 - v0));
    }
  }
  return range.max;
}
/** @type {(range: SliderRange, v: number) => number} */
const snapToStep = (range, v) => clamp(Math.round((v - range.min) / range.unit) * range.unit + range.min, range.min, range.max);
/**
 * The value one step up (dir 1) or down (dir −1) from `v`: fine steps with Shift, and in the range
 * from `fineFrom` up, where a coarse step would skip over what the ear hears.
 * @type {(range: SliderRange, v: number, dir: number, fine: boolean) => number}
 */
function stepFrom(range, v, dir, fine) {
  const inFine = range.fineFrom !== undefined && (dir > 0 ? v >= range.fineFrom : v > range.fineFrom);
  let step = fine || inFine ? range.fine : range.step;
  // A coarse step down never jumps past the start of the fine range.
  if (dir < 0 && range.fineFrom !== undefined && v > range.fineFrom && v - step < range.fineFrom) step = v - range.fineFrom;
  return snapToStep(range, v + dir * step);
}
/**
 * What a key does on a slider at `v`: a new value, 'guard' for a far jump asked without Shift, or
 * null for a key the slider does not take.
 * @type {(range: SliderRange, v: number, key: string, shift: boolean) => number | 'guard' | null}
 */
function keyValue(range, v, key, shift) {
  /** @type {Record<string, () => number>} */
  const map = {
    ArrowRight: () => stepFrom(range, v, 1, shift), ArrowUp: () => stepFrom(range, v, 1, shift),
    ArrowLeft: () => stepFrom(range, v, -1, shift), ArrowDown: () => stepFrom(range, v, -1, shift),
    PageUp: () => snapToStep(range, v + range.page * range.unit), PageDown: () => snapToStep(range, v - range.page * range.unit),
    Home: () => range.min, End: () => range.max,
  };
  if (!(key in map)) return null;
  if (range.guard.includes(key) && !shift) return 'guard';
  return map[key]();
}
/**
 * A value typed into a readout, in the control's own units, as the step nearest to it; or the
 * reason it cannot be taken. Gain is in dB; a level in dB, "off" or "−inf" for raw 0.
 * @param {'gain' | 'level'} field
 * @param {string} text
 * @returns {{ value: number } | { error: string }}
 */
function typedValue(field, text) {
  const t = String(text).trim().replace(/\u2212/g, '-').replace(/\s*dB$/i, '').replace(',', '.').trim();
  if (field === 'level' && /^(off|-?inf(inity)?|-?\u221e)$/i.test(t)) return { value: 0 };
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t)) {
    return { error: field === 'gain' ? 'Type the gain in dB, for example 30.' : 'Type the level in dB, for example −20, or off.' };
  }
  const db = Number(t);
  if (field === 'gain') {
    if (db < GAIN.min - 1.5 || db > GAIN.max + 1.5) return { error: 'Gain goes from 0 to 66 dB.' };
    return { value: snapToStep(GAIN, Math.round(db / 3 + 1e-9) * 3) };
  }
  if (db > 0.25) return { error: 'The loudest level is 0 dB.' };
  if (db < levelDb(LEVEL.min) - 0.25) return { error: 'The quietest level is −127.5 dB; type off for silence.' };
  return { value: snapToStep(LEVEL, Math.round(255 + db * 2 + 1e-9)) };
}
/** A value in the device's own numbers, as the control shows it. @type {(field: Field, raw: number) => string} */
function deviceValueWords(field, raw) {
  if (field === 'gain') return `${raw * 3} dB`;
  if (field === 'level') return raw === 0 ? '\u2212\u221e dB' : formatDb(levelDb(raw));
  if (field === 'mode') return modeWord(raw);
  return onOff(!!raw);
}
/**
 * The device's read-back mismatch in the control's own units, or null for any other message.
 * @type {(c: Control, message: string) => { asked: string, got: string } | null}
 */
function mismatchWords(c, message) {
  const m = /readback mismatch: requested (\d+), received (\d+)/.exec(message || '');
  if (!m || isLink(c)) return null;
  return { asked: deviceValueWords(c.field, Number(m[1])), got: deviceValueWords(c.field, Number(m[2])) };
}
/**
 * What the page says after a change timed out, once it has read the device again: whether the
 * device holds the value asked for. `busy`: the device is still at it, so nothing can be said yet.
 * @type {(c: Control, asked: number | boolean, held: number | boolean | null, busy: boolean) => { applied: boolean, text: string }}
 */
function lateWords(c, asked, held, busy) {
  const want = showValue(c.field, asked);
  if (busy || held === null) return { applied: false, text: `Not confirmed: the device has not answered for ${want} yet; the value shown is the last it confirmed.` };
  if (held === asked) return { applied: true, text: `Applied: the device holds ${want}, but confirmed it late.` };
  return { applied: false, text: `Not applied: the device did not take ${want}; it holds ${showValue(c.field, held)}.` };
}

/**
 * The inputs whose PAD is on and would be stuck there by switching input `channel` to Mic: itself,
 * and its partner while the inputs are linked.
 * @type {(s: Snapshot, channel: number) => number[]}
 */
function padOnGoingToMic(s, channel) {
  const affected = s.input_link ? [1, 2] : [channel];
  return affected.filter((ch) => s.inputs[ch - 1] && s.inputs[ch - 1].pad);
}

/* ----------------------------------------------------- gestures and the page's log */

/**
 * One gesture on one control: a drag, a held key, a burst of wheel notches or key presses. Its
 * changes go out live; its one undo entry and one log line are written when it ends.
 * `label` is the control as the service's events name it; `events` the service's events it took
 * out of the log; `start`/`end` wall-clock seconds (end null while open).
 * @typedef {{ control: Control, label: string, before: Values, start: number, end: number | null, events: LogEvent[] }} Gesture
 * @typedef {{ entries: LogEvent[], seen: Set<string>, gestures: Gesture[], version: number }} PageLog
 */
/** @returns {PageLog} */
const newPageLog = () => ({ entries: [], seen: new Set(), gestures: [], version: 0 });
/** @type {(e: LogEvent) => string} */
const eventKey = (e) => `${e.time}|${e.kind}|${e.text}`;
/**
 * The gesture a service event belongs to: a success of its control, logged while it was open. The
 * service and the page read the same wall clock, and an event is logged before its answer leaves.
 * @type {(log: PageLog, e: LogEvent) => Gesture | null}
 */
function gestureOf(log, e) {
  if (e.kind !== 'success') return null;
  return [...log.gestures].reverse().find((g) => e.text.startsWith(`${g.label} \u2192 `) && e.time >= g.start - 0.05 && (g.end === null || e.time <= g.end)) || null;
}
/** @type {(entries: LogEvent[]) => LogEvent[]} */
const newestFirst = (entries) => entries.sort((a, b) => b.time - a.time).slice(0, LOG_DEPTH);
/**
 * Takes the service's events (its newest 30) into the page's longer log: each once, and those of
 * an open gesture held back for its one line. Changes `log` in place; true when it changed.
 * @type {(log: PageLog, events: LogEvent[]) => boolean}
 */
function takeEvents(log, events) {
  let changed = false;
  for (const e of events) {
    const key = eventKey(e);
    if (log.seen.has(key)) continue;
    const g = gestureOf(log, e);
    if (g) g.events.push(e);
    else { log.entries.push(e); changed = true; }
  }
  // A list older than the last one taken can still arrive, so the keys stay a while after their events leave it.
  for (const e of events) log.seen.add(eventKey(e));
  for (const key of log.seen) { if (log.seen.size <= 2 * LOG_DEPTH) break; log.seen.delete(key); }
  if (changed) { log.entries = newestFirst(log.entries); log.version++; }
  return changed;
}
/**
 * Ends a gesture at wall-clock `now`: one line for its events, or the service's own line when it
 * made one change. Returns that line, or null when nothing was confirmed. The gesture stays a
 * while to take a late event of its own.
 * @type {(log: PageLog, g: Gesture, line: string, now: number) => LogEvent | null}
 */
function endGesture(log, g, line, now) {
  g.end = now;
  log.gestures = log.gestures.filter((x) => x === g || x.end === null || now - x.end < GESTURE.lateClaimS);
  if (!g.events.length) return null;
  /** @type {LogEvent} */
  const entry = g.events.length === 1 ? g.events[0] : { time: g.events.reduce((t, e) => Math.max(t, e.time), 0), kind: 'success', text: line };
  log.entries.push(entry);
  log.entries = newestFirst(log.entries);
  log.version++;
  return entry;
}

/* -------------------------------------------------------------------- news */

/**
 * @typedef {{ leading: boolean, own: boolean, phase: 'waiting' | 'open' | 'closed', at: number }} NewsState
 * leading: this tab holds the browser's one stream; own: it reads a stream of its own (as leader,
 * or at its start, before it knows of another leader); phase: waiting for the stream's or the
 * leader's first news, receiving it, or without it; at: when the phase began or, for a tab led
 * by another, when the leader's last word came.
 */
/**
 * Where a tab takes its news from now. A tab that has just asked waits a moment before polling,
 * so a start or a handover sends no request; a leader that has gone quiet is given up.
 * @param {NewsState} n
 * @param {number} now performance.now()
 * @returns {'stream' | 'relay' | 'wait' | 'poll'}
 */
function newsSource(n, now) {
  if (n.phase === 'waiting') return now - n.at < NEWS.graceMs ? 'wait' : 'poll';
  if (n.phase === 'closed') return 'poll';
  if (n.own) return 'stream';
  return now - n.at < NEWS.relayStaleMs ? 'relay' : 'poll';
}

/**
 * What the leading tab answers on the tabs' channel, given a message from another tab: a tab
 * that has just come gets the newest state and meters at once. Others' relays are not its business.
 * @param {{ t: string }} message
 * @param {NewsState} n
 * @param {{ state: object | null, meters: object | null, reconnect?: object | null }} last
 * @returns {{ t: string, d?: any, streaming?: boolean }[]}
 */
function leaderReplies(message, n, last) {
  if (!n.leading || !message || message.t !== 'hello') return [];
  /** @type {{ t: string, d?: any, streaming?: boolean }[]} */
  const out = [{ t: 'alive', streaming: n.phase === 'open' }];
  if (n.phase === 'open' && last.state) out.push({ t: 'state', d: last.state });
  if (n.phase === 'open' && last.meters) out.push({ t: 'meters', d: last.meters });
  if (n.phase === 'open' && last.reconnect) out.push({ t: 'reconnect', d: last.reconnect });
  return out;
}

/* ====================================================== the page (needs a document) */

/* ------------------------------------------------------------- DOM helpers */

/** @type {(sel: string, root?: ParentNode) => HTMLElement} */
const $ = (sel, root = document) => /** @type {HTMLElement} */ (root.querySelector(sel));
/** @type {(sel: string, root?: ParentNode) => HTMLElement[]} */
const $$ = (sel, root = document) => /** @type {HTMLElement[]} */ (Array.from(root.querySelectorAll(sel)));
/** @type {(sel: string) => HTMLInputElement} */
const $input = (sel) => /** @type {HTMLInputElement} */ ($(sel));
/** @type {(sel: string) => HTMLDialogElement} */
const $dialog = (sel) => /** @type {HTMLDialogElement} */ ($(sel));
/** @type {(template: string) => HTMLElement} */
const cloneTemplate = (template) => /** @type {HTMLElement} */ (/** @type {HTMLTemplateElement} */ ($(template)).content.firstElementChild.cloneNode(true));

// Writes only on change, so a render pass over an unchanged state touches nothing.
/** @param {HTMLElement} el @param {string} text */
function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
/** @param {Element} el @param {string} name @param {string | number | boolean | null} value */
function setAttr(el, name, value) {
  if (value === null || value === false) { if (el.hasAttribute(name)) el.removeAttribute(name); return; }
  const v = value === true ? '' : String(value);
  if (el.getAttribute(name) !== v) el.setAttribute(name, v);
}
/** @param {HTMLElement} el @param {boolean} hidden */
function setHidden(el, hidden) { if (el.hidden !== hidden) el.hidden = hidden; }
/** @param {Element} el @param {string} name @param {boolean} on */
function setClass(el, name, on) { if (el.classList.contains(name) !== on) el.classList.toggle(name, on); }
// aria-disabled rather than disabled keeps keyboard focus on a control while a job runs.
/** @param {Element} el @param {boolean} off @param {string | null} [reason] */
function setDisabled(el, off, reason) {
  setAttr(el, 'aria-disabled', off ? 'true' : null);
  setAttr(el, 'title', off && reason ? reason : null);
}
/** @type {(el: Element) => boolean} */
const isDisabled = (el) => el.getAttribute('aria-disabled') === 'true';
/** @type {(ms: number) => Promise<void>} */
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
/** Offers `text` as a file download named `fileName`. @type {(blob: Blob, fileName: string) => void} */
function download(blob, fileName) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 5000);
}

/* ----------------------------------------------------------------- polling */

const store = newStore();
const timers = { state: 0, meters: 0, age: 0, logNote: 0, reconnect: 0, pairCheck: 0, opening: 0 };
let meterLoopRunning = false;
/** The values on screen. */
const snap = () => snapOf(store);
const connected = () => isConnected(store);

/** @param {ServiceState} state @param {number} [issuedAt] performance.now() when the poll left */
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
  if (state.snapshot) {
    store.held = { snapshot: state.snapshot, device_ip: state.device_ip, age: state.age_seconds, at: store.stateAt };
    if (!state.demo) keepHeld(store.held);
  }
  if (state.error === null) store.dismissedError = null;
  render();
  if (store.sender.awaitingJob && !state.busy) {
    // The job that refused this page's change has ended: the newest values leave now.
    store.sender.awaitingJob = false;
    store.sender.holdUntil = 0;
    pumpChanges();
  }
  if (!store.firstStateShown) {
    store.firstStateShown = true;
    performance.mark('lumivane-first-state');
    showControls();
    afterNextFrame(firstValuesDrawn);
  }
  syncMeterLoop();
}

// Until the first values arrive the controls are not laid out, so that the page's one big layout
// already holds them (body[data-opening] in the style sheet).
function showControls() {
  if (!document.body.hasAttribute('data-opening')) return;
  clearTimeout(timers.opening);
  document.body.removeAttribute('data-opening');
  document.body.setAttribute('data-settling', '');
  // The frame that draws them is left to the controls alone: the meters' first frame follows it.
  afterNextFrame(controlsDrawn);
}
function controlsDrawn() {
  store.controlsDrawn = true;
  document.body.removeAttribute('data-settling');
  requestMeterFrame();
}
function firstValuesDrawn() {
  performance.mark('lumivane-first-values-drawn');
  // The panel of phones is asked for after the first values are drawn, never before them.
  loadLan();
}
/** Runs `then` in the task after the next frame has been drawn. @param {() => void} then */
function afterNextFrame(then) {
  requestAnimationFrame(() => setTimeout(then, 0));
}

/** @param {Held} h */
function keepHeld(h) {
  try {
    sessionStorage.setItem(HELD_KEY, JSON.stringify({ snapshot: h.snapshot, device_ip: h.device_ip, age: h.age, saved_at: Date.now() }));
  } catch { /* private mode: a reload starts blank */ }
}
/** The values this tab showed before it was reloaded, aged by the time since. @returns {Held | null} */
function heldFromBefore() {
  try {
    const v = JSON.parse(sessionStorage.getItem(HELD_KEY) || 'null');
    if (!v || typeof v.saved_at !== 'number') return null;
    checkValues(v.snapshot, 'kept values');
    const age = (typeof v.age === 'number' ? v.age : 0) + Math.max(0, Date.now() - v.saved_at) / 1000;
    return { snapshot: v.snapshot, device_ip: typeof v.device_ip === 'string' ? v.device_ip : null, age, at: performance.now(), restored: true };
  } catch {
    return null;
  }
}

// The browser sends a stream's request only once the page has loaded; the state the page opens
// with is read beside the page's own files instead (the head preloads this very request).
/** @param {string} [path] another query than the preloaded one, when that answer is known to be stale */
async function openingState(path = '/api/state?opening') {
  const issuedAt = performance.now();
  try {
    const res = await fetch(path);
    api.saw(res.status);
    const state = await res.json();
    if (res.ok && !store.firstStateShown && issuedAt >= news.pushedAt) acceptState(state, issuedAt);
    else if (!res.ok) showControls();
  } catch {
    // The stream, or the polling standing in for it, tells what is wrong.
    showControls();
  }
}

async function pollState() {
  clearTimeout(timers.state);
  if (store.unpaired) return;
  const issuedAt = performance.now();
  try {
    const state = await api.get('/api/state');
    setBackendDown(false);
    // News pushed while this poll was on its way is newer than its answer.
    if (issuedAt >= news.pushedAt) acceptState(state, issuedAt);
  } catch {
    if (store.unpaired) return;
    setBackendDown(true);
  }
  scheduleStatePoll();
}
function scheduleStatePoll() {
  clearTimeout(timers.state);
  if (!news.polling || store.unpaired) return;
  let delay = POLL.state;
  if (document.hidden) delay = POLL.stateHidden;
  else if (store.backendDown) delay = POLL.stateDown;
  else if (runningJob(store)) delay = POLL.stateBusy;
  timers.state = setTimeout(pollState, delay);
}
/** @param {boolean} down */
function setBackendDown(down) {
  if (store.backendDown === down) return;
  store.backendDown = down;
  if (down) feedMeters(OFFLINE);
  // Back after a silence: perhaps a restarted program with a new token, which must be known before any change.
  else if (store.config) loadConfig();
  render();
  syncMeterLoop();
}

// A page holding an old token reloads by itself, unless the user is in the middle of something.
function reloadIfIdle() {
  const busyHere = changesActive(store) || store.inFlight || $dialog('#confirm').open || document.querySelector('.rename-input');
  if (!busyHere) location.reload();
}

/** @type {MeterReport} */
const OFFLINE = { valid: false, status: 'offline', levels: null };
function metersShown() {
  return !document.hidden && connected() && !store.backendDown && !store.needsReload;
}
// Pushed news carries the meters; they are polled only while it cannot come.
const metersPushed = () => metersShown() && !news.polling;
function meterLoopWanted() {
  return metersShown() && news.polling;
}
function syncMeterLoop() {
  if (meterLoopWanted()) {
    if (!meterLoopRunning) { meterLoopRunning = true; pollMeters(); }
  } else if (!meterLoopRunning && !metersPushed()) {
    feedMeters(connected() && !document.hidden ? null : OFFLINE);
  }
}
async function pollMeters() {
  if (!meterLoopWanted() || store.unpaired) {
    meterLoopRunning = false;
    if (!metersPushed()) feedMeters(connected() && !document.hidden ? null : OFFLINE);
    return;
  }
  const started = performance.now();
  let wait = POLL.meters;
  try {
    const report = await api.get('/api/meters');
    if (meterLoopWanted()) feedMeters(report);
  } catch {
    wait = POLL.metersRetry;
  }
  timers.meters = setTimeout(pollMeters, Math.max(0, wait - (performance.now() - started)));
}

/* -------------------------------------------------------------------- news */

// The tabs of one browser share one stream: the tab holding the lock leads, reads the stream and
// relays it on the channel; the others listen. Only a visible tab leads; when the leader is hidden
// or closed, the lock passes to another waiting tab. Without locks or a channel, each tab leads alone.
// Being granted the lock takes a while, so a tab opens its own stream at once and closes it as
// soon as it hears another leader.
const news = {
  leading: false,
  get own() { return this.source !== null; },
  /** @type {'waiting' | 'open' | 'closed'} */
  phase: 'closed',
  at: 0,
  polling: false,        // state and meters are polled because no news comes
  opened: false,         // this tab's stream has delivered before: a new one may be a restarted program
  pushedAt: 0,           // when pushed news last came; a poll sent before it is older
  /** @type {EventSource | null} */
  source: null,
  /** @type {BroadcastChannel | null} */
  channel: null,
  /** @type {(() => void) | null} */
  release: null,         // lets go of the leadership lock
  /** @type {AbortController | null} */
  queued: null,          // a request for the lock not yet granted
  reopen: 0,
  /** @type {{ state: ServiceState | null, meters: MeterReport | null, reconnect: ReconnectNews | null }} */
  last: { state: null, meters: null, reconnect: null },
  /** @type {{ awaited: string | null, held: ServiceState | null, timer: number }} */
  sync: { awaited: null, held: null, timer: 0 },  // see acceptAnswer
};
const shareNews = () => typeof BroadcastChannel === 'function' && !!(navigator.locks && navigator.locks.request);

/** A state record's content, its age left out. @param {ServiceState} state */
const stateSignature = (state) => JSON.stringify({ ...state, age_seconds: null });

/**
 * A POST's answer carries the state after its job. The same records were pushed before the
 * answer was written, but may still be on their way: until the answer's record comes by, pushed
 * records are older than it and are held back; the newest of them is shown if it never does.
 * @param {ServiceState} state
 */
function acceptAnswer(state) {
  acceptState(state);
  clearTimeout(news.sync.timer);
  news.sync.held = null;
  const lastPushed = news.last.state;
  if (news.polling || (lastPushed && stateSignature(lastPushed) === stateSignature(state))) { news.sync.awaited = null; return; }
  news.sync.awaited = stateSignature(state);
  news.sync.timer = setTimeout(() => {
    const held = news.sync.held;
    news.sync.awaited = null;
    news.sync.held = null;
    if (held) acceptState(held);
  }, NEWS.syncMs);
}

/** @param {'waiting' | 'open' | 'closed'} phase */
function setNewsPhase(phase) {
  news.phase = phase;
  news.at = performance.now();
  newsChanged();
}

// Polling starts the moment news stops coming and stops when it comes again.
function newsChanged() {
  const source = newsSource(news, performance.now());
  if (document.body.dataset.news !== source) document.body.dataset.news = source;
  const polling = source === 'poll';
  if (polling === news.polling) return;
  news.polling = polling;
  // A hidden tab keeps to its slow polls.
  if (polling && !document.hidden) pollState(); else if (polling) scheduleStatePoll(); else clearTimeout(timers.state);
  syncMeterLoop();
}

/** @param {{ t: string, d?: any, streaming?: boolean }} message */
function relay(message) {
  if (news.channel) news.channel.postMessage(message);
}

/**
 * One piece of news, from this tab's stream (`own`) or relayed by the leader.
 * @param {string} type
 * @param {any} data
 * @param {boolean} own
 */
function takeNews(type, data, own) {
  if (own) {
    if (news.leading) relay({ t: type, d: data });
    if (news.phase !== 'open') {
      const again = news.opened;
      news.opened = true;
      // A stream tells a pending attempt as it opens; no word means none.
      takeReconnect(null);
      setNewsPhase('open');
      setBackendDown(false);
      // The stream came back: the program may have been restarted with a new token.
      if (again && store.config) loadConfig();
    }
  } else {
    news.at = performance.now();
    if (news.phase !== 'open') setNewsPhase('open');
  }
  news.pushedAt = performance.now();
  if (type === 'state') {
    news.last.state = data;
    if (news.sync.awaited !== null) {
      if (stateSignature(data) !== news.sync.awaited) { news.sync.held = data; return; }
      clearTimeout(news.sync.timer);
      news.sync.awaited = null;
      news.sync.held = null;
    }
    acceptState(data);
  } else if (type === 'meters') {
    news.last.meters = data;
    if (metersShown()) feedMeters(data);
  } else if ((type === 'presets' || type === 'settings') && data && typeof data.revision === 'number') {
    storeChanged(type, data.revision);
  } else if (type === 'reconnect') {
    takeReconnect(data);
    render();
  } else if (type === 'lan') {
    lanNews(data);
  }
  // `log` and `gap` need nothing here: every state record carries the whole event log.
}

function openStream() {
  clearTimeout(news.reopen);
  if (news.source) news.source.close();
  if (store.unpaired) { news.source = null; return; }
  const es = new EventSource(NEWS.path);
  news.source = es;
  setNewsPhase('waiting');
  for (const type of ['state', 'meters', 'presets', 'settings', 'reconnect', 'lan']) {
    es.addEventListener(type, (e) => {
      if (news.source !== es) return;
      let data;
      try { data = JSON.parse(/** @type {MessageEvent} */ (e).data); } catch { return; }
      takeNews(type, data, true);
    });
  }
  es.addEventListener('error', () => {
    if (news.source !== es) return;
    if (news.leading) relay({ t: 'alive', streaming: false });
    setNewsPhase('closed');
    // A stream refused outright (too many open) is not tried again by the browser itself.
    if (es.readyState === EventSource.CLOSED) news.reopen = setTimeout(() => { if (news.own) openStream(); }, NEWS.reopenMs);
  });
}

function lead() {
  news.leading = true;
  // The stream opened at the start is kept; it becomes the one the others hear.
  if (!news.source) openStream();
  else if (news.phase === 'open') for (const reply of leaderReplies({ t: 'hello' }, news, news.last)) relay(reply);
}

// Another tab leads: this one's own stream, opened before it knew, is let go.
function follow() {
  if (news.leading || !news.source) return;
  clearTimeout(news.reopen);
  news.source.close();
  news.source = null;
}

function resign() {
  const led = news.leading;
  if (!led && !news.source) return;
  news.leading = false;
  clearTimeout(news.reopen);
  if (news.source) news.source.close();
  news.source = null;
  if (led) relay({ t: 'bye' });
  if (news.release) news.release();
  news.release = null;
  setNewsPhase('closed');
}

function seekLead() {
  if (news.leading || news.queued || store.unpaired) return;
  if (!shareNews()) { lead(); return; }
  const queued = new AbortController();
  news.queued = queued;
  navigator.locks.request(NEWS.name, { signal: queued.signal }, () => new Promise((resolve) => {
    news.queued = null;
    news.release = () => resolve(undefined);
    // Hidden meanwhile: the lock goes straight on to a visible tab.
    if (document.hidden) { news.release(); news.release = null; return; }
    lead();
  })).catch(() => { if (news.queued === queued) news.queued = null; });
}

// Only a visible tab holds the stream, or waits to.
function newsVisibility() {
  if (document.hidden) {
    resign();
    if (news.queued) news.queued.abort();
    news.queued = null;
  } else if (!news.leading) {
    // Shown again: news is asked of the leader and of a stream of its own at once, before any poll.
    relay({ t: 'hello' });
    openStream();
    seekLead();
  }
}

/** @param {MessageEvent} e */
function heardTab(e) {
  const m = e.data;
  if (!m || typeof m.t !== 'string') return;
  if (news.leading) {
    for (const reply of leaderReplies(m, news, news.last)) relay(reply);
    return;
  }
  if (['state', 'meters', 'presets', 'settings', 'reconnect', 'lan'].includes(m.t)) { follow(); takeNews(m.t, m.d, false); }
  else if (m.t === 'alive') {
    if (m.streaming) { follow(); news.at = performance.now(); if (news.phase !== 'open') setNewsPhase('open'); }
    else if (news.phase === 'open' && !news.own) setNewsPhase('closed');
  } else if (m.t === 'bye' && news.phase === 'open' && !news.own) setNewsPhase('closed');
}

function startNews() {
  if (typeof EventSource !== 'function') { newsChanged(); return; }
  setNewsPhase('waiting');
  if (shareNews()) {
    news.channel = new BroadcastChannel(NEWS.name);
    news.channel.onmessage = heardTab;
    relay({ t: 'hello' });
  }
  // The leader's heartbeat, and every tab's look at whether its news is still coming.
  setInterval(() => {
    if (news.leading) relay({ t: 'alive', streaming: news.phase === 'open' });
    newsChanged();
  }, NEWS.aliveMs);
  window.addEventListener('pagehide', resign);
  window.addEventListener('pageshow', (e) => { if (e.persisted && !document.hidden) seekLead(); });
  if (!document.hidden) { openStream(); seekLead(); }
}

let configLoading = false;
/** @type {(value?: unknown) => void} */
let configArrived;
// Settles when the first configuration, and with it the token every POST needs, has arrived.
const configReady = new Promise((resolve) => { configArrived = resolve; });
async function loadConfig() {
  if (configLoading) return;
  configLoading = true;
  try { await fetchConfig(); } finally { configLoading = false; }
}
async function fetchConfig() {
  for (;;) {
    try {
      /** @type {Config} */
      const config = await api.get('/api/config');
      if (store.config && store.config.token !== config.token) {
        // A new token means the program was restarted since this page loaded.
        store.needsReload = true;
        dropChanges(RELOAD_MESSAGE);
      } else {
        api.token = config.token;
      }
      api.watchOnly = !!(config.client && config.client.role === 'view only');
      if (api.watchOnly) dropChanges(VIEW_ONLY);
      store.config = config;
      store.configError = '';
      configArrived();
      renderInterfaces();
      render();
      if (store.needsReload) reloadIfIdle();
      pumpChanges();
      return;
    } catch (err) {
      if (store.unpaired) return;
      // An answer with a message (the interface list took too long) is news from a running program.
      if (err instanceof ApiError) { store.configError = err.message; render(); } else setBackendDown(true);
      await pause(POLL.stateDown);
    }
  }
}

/* ------------------------------------------------- change sender and actions */

/** @param {ApiError} err */
function handlePostFailure(err) {
  if (err.status === 403 && err.message === RELOAD_MESSAGE) {
    store.needsReload = true;
    syncMeterLoop();
  } else if (err.status === 0) {
    setBackendDown(true);
  }
}

/**
 * A connection action (connect, disconnect, refresh, discover); its failure goes to the connection panel.
 * @param {string} action
 * @param {object} body
 */
async function runAction(action, body) {
  store.connError = '';
  store.inFlight = action;
  render();
  scheduleStatePoll();
  try {
    await configReady;
    const state = await api.post(action, body);
    store.lastPostDone = performance.now();
    store.inFlight = null;
    acceptAnswer(state);
    return true;
  } catch (err) {
    store.lastPostDone = performance.now();
    store.inFlight = null;
    handlePostFailure(err);
    // Reload and not-answering have their own notices; repeating them beside a control adds nothing.
    if (!store.needsReload && err.status !== 0) store.connError = err.message;
    render();
    if (err.status !== 0) pollState();
    return false;
  } finally {
    scheduleStatePoll();
    pumpChanges();
  }
}

/**
 * Sets one control to `value`. Resolves with { ok: true, value } once the device has confirmed
 * this value, or with { ok: false, error } when it failed, or { ok: false, superseded: true } when
 * a newer value for the same control replaced it before it was sent. Never rejects.
 * @param {Control} c
 * @param {number | boolean} value
 * @param {{ continuous?: boolean }} [opts] continuous: a drag, a held key or the wheel, throttled
 * @returns {Promise<ChangeResult>}
 */
function setControl(c, value, opts = {}) {
  const continuous = !!opts.continuous;
  const block = editBlock(store);
  if (block) return Promise.resolve({ ok: false, error: block });
  const sender = store.sender;
  store.ctlErrors.delete(c);
  if (store.wanted.get(c) !== value) {
    settleChanges((w) => w.control === c && w.value !== value && !(sender.current && sender.current.control === c && sender.current.value === w.value),
      { ok: false, superseded: true });
  }
  store.wanted.set(c, value);
  if (continuous) sender.continuous.add(c);
  else sender.continuous.delete(c);
  /** @type {Promise<ChangeResult>} */
  const done = new Promise((resolve) => sender.waiters.push({ control: c, value, resolve }));
  const before = sender.current;
  pumpChanges();
  if (sender.current === before) render();
  return done;
}

// Ends a drag or a held key: its last value leaves without waiting for the throttle.
/** @param {Control} c */
function releaseControl(c) {
  if (store.sender.continuous.delete(c)) pumpChanges();
}

/** @param {string} reason */
function dropChanges(reason) {
  for (const c of store.wanted.keys()) settleChanges((w) => w.control === c && w.value === store.wanted.get(c), { ok: false, error: reason });
  store.wanted.clear();
  store.sender.continuous.clear();
}

/** @param {(w: Waiter) => boolean} match @param {ChangeResult} result */
function settleChanges(match, result) {
  /** @type {Waiter[]} */
  const keep = [];
  for (const w of store.sender.waiters) {
    if (match(w)) w.resolve(result.ok ? { ok: true, value: w.value } : result);
    else keep.push(w);
  }
  store.sender.waiters = keep;
}

// The next wanted value leaves the moment the previous change is answered, so the service never
// meets two of this page's changes at once; a continuous one leaves at most every SEND.throttleMs.
function pumpChanges() {
  const sender = store.sender;
  clearTimeout(sender.timer);
  sender.timer = 0;
  if (sender.current || store.inFlight || !store.wanted.size) return;
  const block = editBlock(store);
  if (block) { dropChanges(block); render(); return; }
  // Without the token a change would be refused as from an old page; it leaves once the token is here.
  if (!store.config) return;
  const now = performance.now();
  let wait = sender.holdUntil - now;
  if (wait <= 0) {
    wait = Infinity;
    for (const [c, value] of store.wanted) {
      if (value === confirmedValue(snap(), c)) {
        store.wanted.delete(c);
        settleChanges((w) => w.control === c && w.value === value, { ok: true });
        continue;
      }
      const due = sender.continuous.has(c) ? (sender.lastSent.get(c) || -Infinity) + SEND.throttleMs : now;
      if (due > now) { wait = Math.min(wait, due - now); continue; }
      store.wanted.delete(c);
      sendChange(c, value);
      return;
    }
  }
  if (wait !== Infinity) sender.timer = setTimeout(pumpChanges, Math.max(0, wait));
  render();
}

/** @param {Control} c @param {number | boolean} value */
async function sendChange(c, value) {
  const sender = store.sender;
  const partner = linkedPartner(snap(), c);
  sender.current = { control: c, value };
  sender.lastSent.set(c, performance.now());
  store.pending.set(c, value);
  if (partner) store.pending.set(partner, value);
  // The request leaves before the page redraws, so the redraw overlaps the device's work.
  const request = api.post('set', setBody(c, value));
  render();
  scheduleStatePoll();
  /** @type {ChangeResult} */
  let result = { ok: true };
  const before = snap();
  const sentAt = Date.now() / 1000;
  try {
    const state = await request;
    store.lastPostDone = performance.now();
    sender.awaitingJob = false;
    endChange(c, partner);
    acceptAnswer(state);
    changeConfirmed(c, before, sentAt);
  } catch (err) {
    store.lastPostDone = performance.now();
    endChange(c, partner);
    if (err.status === 409 && err.message === BUSY_MESSAGE) {
      // Another client's job is running, however long it takes: the newest value waits for its
      // end and no error is shown. A slow recheck covers an end the news never showed.
      sender.awaitingJob = true;
      sender.holdUntil = performance.now() + SEND.busyRecheckMs;
      if (!store.wanted.has(c)) store.wanted.set(c, value);
      if (news.polling) pollState();
      pumpChanges();
      return;
    }
    sender.awaitingJob = false;
    handlePostFailure(err);
    // Reload and not-answering have their own notices; repeating them beside a control adds nothing.
    if (!store.needsReload && err.status !== 0) store.ctlErrors.set(c, err.message);
    result = { ok: false, error: err.message };
    if (err.status === 504) {
      // The service has read the device again before answering: what it holds tells whether the value took.
      sender.current = { control: c, value };
      const late = await readAfterTimeOut(c, value, sentAt);
      sender.current = null;
      store.ctlErrors.set(c, late.text);
      if (late.applied) { result = { ok: true }; changeConfirmed(c, before, sentAt); } else result = { ok: false, error: late.text };
    } else if (err.status === 409) {
      const words = mismatchWords(c, err.message);
      if (words) {
        store.ctlErrors.set(c, `Read back ${words.got}, not the ${words.asked} asked.`);
        await pollState();
        explainEvent(err.message, sentAt, `${controlLabel(c, store.labels)}: read back ${words.got}, not the ${words.asked} asked`);
      } else pollState();
    } else if (err.status !== 0) pollState();
  }
  settleChanges((w) => w.control === c && w.value === value && !(store.wanted.get(c) === value), result);
  render();
  scheduleStatePoll();
  pumpChanges();
  gestureMaybeEnd(c);
}

/**
 * Reads the state after a change timed out and says whether the device holds the value; the
 * service's error line in the log gets the same words beside it.
 * @param {Control} c @param {number | boolean} value @param {number} sentAt
 */
async function readAfterTimeOut(c, value, sentAt) {
  let state = null;
  try { state = await api.get('/api/state'); } catch { /* not answering: the value is unknown */ }
  if (state) acceptState(state);
  const snapshot = state && state.snapshot;
  const late = lateWords(c, value, snapshot ? confirmedValue(snapshot, c) : null, !state || !!state.busy);
  if (state && state.error) explainEvent(state.error, sentAt, late.text);
  return late;
}

/** Puts the page's words beside the service's error line of a change, and lets them stand for its banner. @param {string} message @param {number} sentAt @param {string} words */
function explainEvent(message, sentAt, words) {
  const e = ((store.state && store.state.events) || []).find((ev) => ev.kind === 'error' && ev.text === message && ev.time >= sentAt - 1);
  if (e) { presetStore.changes.set(`${e.time}|${e.text}`, words); logSig = ''; }
  if (store.state && store.state.error === message) store.dismissedError = message;
}

/** @param {Control} c @param {Control | null} partner */
function endChange(c, partner) {
  store.sender.current = null;
  store.pending.delete(c);
  if (partner) store.pending.delete(partner);
}

/** Whether the user agrees to 48V going on for `names`: every path that switches it on asks this. @param {string} names */
function askPhantom(names) {
  return confirmDialog({
    title: 'Switch on phantom power?',
    body: [`${names} will get 48 V phantom power.`, 'Switch it on only for microphones or DI boxes that need it.'],
    ok: 'Switch on 48 V',
    danger: true,
  });
}
/** The inputs whose 48V a recall's dry run switches on, by their labels, or '' for none. @param {any[]} rows @param {Record<string, string>} labels */
function phantomOnOf(rows, labels) {
  return rows.filter((r) => /^input\.[12]\.phantom$/.test(r.control) && !r.from && !!r.end)
    .map((r) => labels[r.control.slice(0, -'.phantom'.length)]).join(' and ');
}

/** A switch or a link pressed: 48V and a link ask first. @param {Control} c @param {HTMLElement} el */
function toggleControl(c, el) {
  if (isDisabled(el) || editBlock(store)) return;
  const next = !targetValue(store, c);
  const s = snap();
  /** @type {(ch: number) => string} */
  const label = (ch) => store.labels[`${c.group}.${ch}`];
  const confirmed = () => { if (!editBlock(store)) setControl(c, true); };
  if (c.field === 'phantom' && next) {
    const both = confirmedValue(s, linkOf('input'));
    askPhantom(both ? `${label(1)} and ${label(2)} (linked)` : label(c.channel)).then((yes) => { if (yes) confirmed(); });
    return;
  }
  if (isLink(c) && next) {
    const changed = partnerChanges(s, c.group);
    const phantomOn = c.group === 'input' && s.inputs[0].phantom && !s.inputs[1].phantom;
    const body = [`Linking copies every setting of ${label(1)} to ${label(2)}:`, describeChannel(s, c.group, 1),
      changed.length ? `${label(2)}: ${changed.join(', ')}.` : `${label(2)} already has these settings.`,
      `From then on a change to either applies to both.`];
    if (phantomOn) body.push(`${label(2)} will get 48 V phantom power. Link only if what is plugged into it needs it or can take it.`);
    confirmDialog({
      title: c.group === 'input' ? 'Link the inputs?' : 'Link the outputs?',
      body,
      ok: phantomOn ? 'Link, with 48 V on both' : 'Link and copy',
      danger: phantomOn,
    }).then((yes) => { if (yes) confirmed(); });
    return;
  }
  setControl(c, next);
}

/** @param {Control} c @param {number} mode @param {HTMLElement} el */
function chooseMode(c, mode, el) {
  if (isDisabled(el) || editBlock(store)) return;
  if (targetValue(store, c) === mode) return;
  const s = snap();
  const padOn = mode === 0 && s ? padOnGoingToMic(s, c.channel) : [];
  if (!padOn.length) { setControl(c, mode); return; }
  // In Mic mode PAD can no longer be switched, off included: offer to switch it off while it still can be.
  const names = padOn.map((ch) => store.labels[`input.${ch}`]).join(' and ');
  chooseDialog({
    title: 'PAD is on: switch it off first?',
    body: [`PAD is on for ${names}. In Mic mode PAD can be switched neither on nor off, so it would stay on until the input is back in Line.`,
      'Switching PAD off raises the input\'s level: check the gain.'],
    ok: 'Switch PAD off, then Mic',
    alt: 'Mic, PAD stays on',
  }).then(async (answer) => {
    if (answer === 'cancel' || editBlock(store)) return;
    if (answer === 'ok') {
      const off = await setControl(control('input', padOn[0], 'pad'), false);
      if (!off.ok) return;
    }
    setControl(c, mode);
  });
}

/* ----------------------------------------------------------------- widgets */

/**
 * A modal question; resolves true when the user chose `ok`.
 * @param {{ title: string, body: string[], ok: string, danger?: boolean }} question
 * @returns {Promise<boolean>}
 */
function confirmDialog({ title, body, ok, danger = false }) {
  return chooseDialog({ title, body, ok, danger }).then((answer) => answer === 'ok');
}
/**
 * A modal question with a second way on (`alt`) beside `ok`; resolves with the button chosen.
 * @param {{ title: string, body: string[], ok: string, alt?: string, danger?: boolean }} question
 * @returns {Promise<'ok' | 'alt' | 'cancel'>}
 */
function chooseDialog({ title, body, ok, alt = '', danger = false }) {
  const dlg = $dialog('#confirm');
  if (typeof dlg.showModal !== 'function') return Promise.resolve(window.confirm(`${title}\n\n${body.join('\n')}`) ? 'ok' : 'cancel');
  setText($('#confirm-alt'), alt);
  setHidden($('#confirm-alt'), !alt);
  setText($('#confirm-title'), title);
  const bodyEl = $('#confirm-body');
  bodyEl.replaceChildren(...body.map((line) => { const p = document.createElement('p'); p.textContent = line; return p; }));
  setText($('#confirm-ok'), ok);
  setClass($('#confirm-ok'), 'btn-danger', danger);
  dlg.returnValue = 'cancel';
  const opener = /** @type {HTMLElement} */ (document.activeElement);
  dlg.showModal();
  $('button[value="cancel"]', dlg).focus();
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => {
      if (opener && opener.focus) opener.focus();
      resolve(dlg.returnValue === 'ok' || dlg.returnValue === 'alt' ? dlg.returnValue : 'cancel');
    }, { once: true });
  });
}

/**
 * Puts a text field in place of a name; `done(save, text)` runs once, on Enter, Escape or blur.
 * @param {HTMLElement} host
 * @param {{ value: string, maxLength: number, label: string }} field
 * @param {(save: boolean, text: string) => void} done
 */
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
  /** @param {boolean} save */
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

/* ------------------------------------------------------------ pointer gestures */

// How far a press travels before it counts as a gesture: a mouse is steady, a finger is not.
const DRAG_SLOP = { mouse: 3, touch: 10, pen: 6 };
/**
 * What a press on a horizontal fader has become after moving (dx, dy) CSS px: nothing yet
 * (null, still a press), a ride of the fader (mostly sideways) or a scroll of the page.
 * @param {number} dx @param {number} dy @param {string} pointerType
 * @returns {'ride' | 'scroll' | null}
 */
function dragIntent(dx, dy, pointerType) {
  const slop = DRAG_SLOP[/** @type {keyof typeof DRAG_SLOP} */ (pointerType)] || DRAG_SLOP.touch;
  if (Math.hypot(dx, dy) < slop) return null;
  return Math.abs(dx) > Math.abs(dy) ? 'ride' : 'scroll';
}
/** Where `value` sits along the track, 0 to 1, by the fader's taper. @param {SliderRange} range @param {number} value */
const trackFraction = (range, value) => rangePos(range, value);
/** The step nearest to `fraction` of the track. @param {SliderRange} range @param {number} fraction */
const trackValue = (range, fraction) => snapToStep(range, rangeValue(range, fraction));
/**
 * The value a ride reaches: the fader moves by the pointer's travel from where it was when the
 * press began, wherever on the track the press was, so it never jumps to the finger.
 * @param {SliderRange} range @param {number} startValue @param {number} dx CSS px travelled @param {number} width the track's width
 */
const rideValue = (range, startValue, dx, width) => trackValue(range, trackFraction(range, startValue) + (width > 0 ? dx / width : 0));

/**
 * What a slider shows: the device's value, the value it is heading for, whether a change is on
 * its way, its last error, and why it may not be moved now (null: it may).
 * @typedef {{ confirmed: number | null, target: number | null, pending: boolean, error: string, block: string | null }} SliderView
 * choose: a value of a gesture (continuous: sent at most every SEND.throttleMs; held: a drag or a held
 * key, whose gesture lasts until release); jump: a typed value or a reset, a gesture of its own.
 * @typedef {{ view: () => SliderView, choose: (value: number, continuous: boolean, held: boolean) => void,
 *   jump: (value: number) => void, release: () => void, home: () => number }} SliderHooks
 * @typedef {{ id: string, name: string, range: SliderRange, format: (v: number) => { main: string, sub?: string },
 *   valueText: (v: number) => string, ticks: { value: number, label: string }[], field: 'gain' | 'level',
 *   setHome?: (v: number) => void }} SliderOptions
 * @typedef {{ rename: (label: string) => void, render: () => void }} Slider
 */
/**
 * The slider's keyboard, wheel, stepper and pointer input, turned into values for `hooks.choose`.
 * @param {HTMLElement} root
 * @param {Record<string, HTMLElement>} el the parts of the slider template
 * @param {SliderRange} range
 * @param {SliderHooks} hooks
 */
function wireSliderInput(root, el, range, hooks) {
  /** @type {{ id: number, type: string, x: number, y: number, start: number, intent: 'ride' | 'scroll' | null } | null} */
  let drag = null;

  const shown = () => hooks.view().target;
  const blocked = () => hooks.view().block;
  /** @param {number} v */
  const snapValue = (v) => snapToStep(range, v);
  let hintTimer = 0;
  /** @param {string} text */
  const hint = (text) => {
    setText(el.hint, text);
    clearTimeout(hintTimer);
    if (text) hintTimer = setTimeout(() => setText(el.hint, ''), 5000);
  };

  /** @param {number} v @param {boolean} [continuous] @param {boolean} [held] */
  function choose(v, continuous = false, held = false) {
    if (blocked()) return;
    hint('');
    hooks.choose(snapValue(v), continuous, held);
  }
  /** @param {number} dir 1 or −1 @param {boolean} [fine] @param {boolean} [continuous] */
  const nudge = (dir, fine = false, continuous = false) => {
    const v = shown();
    if (v !== null) choose(stepFrom(range, v, dir, fine), continuous);
  };
  // Sends the control to its home value, as one gesture with whatever the same clicks started.
  const goHome = () => {
    if (blocked() || shown() === null) return;
    hint('');
    hooks.jump(hooks.home());
  };

  el.slider.addEventListener('keydown', (e) => {
    const v = shown();
    if (v === null) return;
    const next = keyValue(range, v, e.key, e.shiftKey);
    if (next === null) return;
    e.preventDefault();
    // Far jumps to an end are one slip of a finger away on a live channel: they take Shift.
    if (next === 'guard') {
      if (!blocked()) hint(`Hold Shift with ${e.key} to jump; the arrow keys move one step.`);
      return;
    }
    choose(next, e.repeat, e.repeat);
  });
  el.slider.addEventListener('dblclick', (e) => { e.preventDefault(); goHome(); });
  el.home.addEventListener('click', () => { if (!isDisabled(el.home)) goHome(); });
  el.slider.addEventListener('keyup', () => hooks.release());
  el.slider.addEventListener('blur', () => hooks.release());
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
    el.slider.focus({ preventScroll: true });
    if (e.altKey) { e.preventDefault(); goHome(); return; }
    // A mouse press would start a text selection; a touch keeps its default so a vertical swipe scrolls.
    if (e.pointerType === 'mouse') e.preventDefault();
    drag = { id: e.pointerId, type: e.pointerType, x: e.clientX, y: e.clientY, start: shown(), intent: null };
    // Held by the slider even off its edge; a touch the browser takes for a scroll is cancelled all the same.
    try { el.slider.setPointerCapture(e.pointerId); } catch { /* the pointer is gone already */ }
  });
  el.slider.addEventListener('pointermove', (e) => {
    if (!drag || drag.id !== e.pointerId || drag.intent === 'scroll') return;
    const dx = e.clientX - drag.x;
    if (!drag.intent) {
      drag.intent = dragIntent(dx, e.clientY - drag.y, drag.type);
      if (drag.intent !== 'ride') return;
      root.classList.add('dragging');
    }
    if (blocked()) return;
    const v = rideValue(range, drag.start, dx, el.track.getBoundingClientRect().width);
    if (v !== shown()) choose(v, true, true);
  });
  /** @param {PointerEvent} e */
  const endDrag = (e) => {
    if (!drag || drag.id !== e.pointerId) return;
    const rode = drag.intent === 'ride';
    drag = null;
    root.classList.remove('dragging');
    // A press that never became a ride changes nothing; a ride's last value leaves at once.
    if (rode) hooks.release();
  };
  el.slider.addEventListener('pointerup', endDrag);
  el.slider.addEventListener('pointercancel', endDrag);
  el.slider.addEventListener('lostpointercapture', endDrag);
}

/**
 * WAI-ARIA slider with steppers. A sideways drag anywhere on it rides the value from where it
 * was; a press that does not move changes nothing, so a stray tap never jumps a level.
 * @param {HTMLElement} host
 * @param {SliderOptions} options
 * @param {SliderHooks} hooks
 * @returns {Slider}
 */
function makeSlider(host, { id, name, range, format, valueText, ticks, field, setHome }, hooks) {
  const root = cloneTemplate('#tpl-slider');
  host.replaceChildren(root);
  const el = {
    name: $('.ctl-name', root), val: $('.readout-val', root), sub: $('.readout-sub', root),
    tag: $('.pending-tag', root), slider: $('.slider', root), track: $('.slider-track', root),
    fill: $('.slider-fill', root), ghost: $('.slider-ghost', root), thumb: $('.slider-thumb', root),
    down: $('.step-down', root), up: $('.step-up', root), error: $('.ctl-error', root), ticks: $('.slider-ticks', root),
    hint: $('.slider-hint', root), readout: $('.readout', root), home: $('.home-go', root), setHome: $('.home-set', root),
  };
  el.name.id = `${id.replace(/\./g, '-')}-name`;
  setText(el.name, name);
  setAttr(el.slider, 'aria-valuemin', range.min);
  setAttr(el.slider, 'aria-valuemax', range.max);
  for (const t of ticks) {
    const tick = document.createElement('span');
    tick.style.left = `${rangePos(range, t.value) * 100}%`;
    tick.textContent = t.label;
    el.ticks.append(tick);
  }
  wireSliderInput(root, el, range, hooks);
  wireReadout(el, field, hooks);
  if (setHome) {
    el.setHome.hidden = false;
    el.setHome.addEventListener('click', () => {
      const v = hooks.view().confirmed;
      if (v !== null && !isDisabled(el.setHome)) { setHome(v); render(); setText(el.hint, `Home is now ${format(v).main}.`); }
    });
  }
  /** @type {string} */
  let label = name;

  return {
    rename(newLabel) {
      label = newLabel;
      setAttr(el.slider, 'aria-label', `${label} ${name.toLowerCase()}`);
      setAttr(el.readout, 'aria-label', `${label} ${name.toLowerCase()}: type a value`);
      setAttr(el.down, 'aria-label', `${label}: ${name.toLowerCase()} down one step`);
      setAttr(el.up, 'aria-label', `${label}: ${name.toLowerCase()} up one step`);
    },
    render() {
      const { confirmed, target, pending, error, block } = hooks.view();
      const changing = target !== null && confirmed !== null && target !== confirmed;
      for (const b of [el.slider, el.down, el.up, el.readout, el.home]) setDisabled(b, !!block || confirmed === null, block);
      setDisabled(el.setHome, !!block || confirmed === null || confirmed === hooks.home(), block || (confirmed === null ? NOT_READ : null));
      const home = format(hooks.home()).main;
      setText(el.home, `To ${home}`);
      setAttr(el.home, 'aria-label', `${label}: ${name.toLowerCase()} to its home, ${home}`);
      setAttr(el.home, 'title', 'Double-click or Alt-click the fader does the same');
      if (setHome) {
        setText(el.setHome, 'Set as home');
        setAttr(el.setHome, 'aria-label', `${label}: make the present ${name.toLowerCase()} its home`);
      }
      setClass(root, 'is-pending', changing || pending);
      // A value the device reports outside the range sits at the end of the track; the readout tells the truth.
      /** @param {number} v */
      const pos = (v) => `${rangePos(range, v) * 100}%`;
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
      setText(el.error, error);
    },
  };
}

/**
 * Click the readout to type a value: Enter sends the nearest step, Escape or leaving the field cancels.
 * @param {Record<string, HTMLElement>} el @param {'gain' | 'level'} field @param {SliderHooks} hooks
 */
function wireReadout(el, field, hooks) {
  el.readout.addEventListener('click', () => {
    if (isDisabled(el.readout) || el.readout.hidden) return;
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'readout-input';
    input.inputMode = 'decimal';
    input.enterKeyHint = 'send';
    input.value = el.val.textContent.replace(/ dB$/, '');
    input.setAttribute('aria-label', `${el.readout.getAttribute('aria-label') || 'Value'}, in dB; Enter sends, Escape cancels`);
    el.readout.hidden = true;
    el.readout.after(input);
    input.focus();
    input.select();
    let finished = false;
    /** @param {boolean} send */
    const finish = (send) => {
      if (finished) return;
      if (send) {
        const r = typedValue(field, input.value);
        if ('error' in r) { setText(el.hint, r.error); input.select(); return; }
        hooks.jump(r.value);
      }
      finished = true;
      setText(el.hint, '');
      input.remove();
      el.readout.hidden = false;
      el.slider.focus();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => { if (!finished) { finished = true; input.remove(); el.readout.hidden = false; setText(el.hint, ''); } });
  });
}

/** The hooks that tie a slider to one control of the store. @type {(c: Control) => SliderHooks} */
const controlHooks = (c) => ({
  view: () => ({
    confirmed: /** @type {number | null} */ (confirmedValue(snap(), c)),
    target: /** @type {number | null} */ (targetValue(store, c)),
    pending: store.pending.has(c),
    error: store.ctlErrors.get(c) || '',
    block: editBlock(store),
  }),
  choose: (value, continuous, held) => {
    if (editBlock(store)) return;
    gestureInput(c, held, GESTURE.quietMs);
    setControl(c, value, { continuous });
  },
  jump: (value) => {
    if (editBlock(store)) return;
    gestureInput(c, false, 0);
    setControl(c, value);
  },
  release: () => { releaseControl(c); gestureRelease(c); },
  home: () => homeOf(c),
});

/**
 * @typedef {Ballistics & { index: number, node: HTMLElement, bar: HTMLElement, canvas: HTMLCanvasElement,
 *   readCanvas: HTMLCanvasElement, clipEl: HTMLElement, clip: boolean, shownLevel: number | null, shownPeak: number | null,
 *   peakZone?: number, readText: string | null, readAt: number, ariaAt: number, label: string, w: number, h: number, dpr: number,
 *   setLabel: (label: string) => void, clips: number, over: boolean }} Meter
 */
/** @type {Meter[]} */
const meters = [];
let meterFrame = 0;
let meterLastTs = 0;
/** @type {Record<string, string> | null} */
let meterColours = null;
const clipNotice = { at: new Map(), timer: 0 };

function readMeterColours() {
  const cs = getComputedStyle(document.documentElement);
  /** @param {string} name */
  const v = (name) => cs.getPropertyValue(name).trim();
  meterColours = {
    bg: v('--meter-bg'), green: '#2fc56d', yellow: '#ffd43b', red: '#ff3b30', tick: 'rgba(255, 255, 255, 0.18)',
    peak: '#c9f5da', peakYellow: '#ffe480', peakRed: '#ff6a61', text: v('--text-2'),
  };
}

/**
 * A meter of the `#tpl-meter` template. Bar and peak figure are drawn on canvases: a moving meter
 * changes no element's box or style. `onClip` hears of every clip lit or cleared.
 * @param {HTMLElement} node
 * @param {number} index its place in the meter report
 * @param {() => void} onClip
 * @returns {Meter}
 */
function makeMeter(node, index, onClip) {
  /** @type {Meter} */
  const m = {
    index, node, bar: $('.meter-bar', node), canvas: /** @type {HTMLCanvasElement} */ ($('.meter-canvas', node)),
    readCanvas: /** @type {HTMLCanvasElement} */ ($('.meter-read', node)), clipEl: $('.clip', node),
    target: METER.floor, level: METER.floor, peak: METER.floor, holdUntil: 0, clip: false,
    shownLevel: null, shownPeak: null, readText: '', readAt: 0, ariaAt: 0, label: '', w: 0, h: 0, dpr: 1,
    clips: 0, over: false,
    setLabel(label) {
      m.label = label;
      m.bar.setAttribute('aria-label', `${label} level`);
      drawClip(m, onClip);
    },
  };
  m.clipEl.addEventListener('click', () => { if (m.clip) { m.clip = false; drawClip(m, onClip); } });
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
  requestMeterFrame();
}
function requestMeterFrame() {
  if (!meterFrame && store.controlsDrawn) meterFrame = requestAnimationFrame(drawMeters);
}

/** @param {Meter} m */
function drawBar(m) {
  const c = meterColours;
  const ctx = m.canvas.getContext('2d');
  const W = m.canvas.width;
  const H = m.canvas.height;
  ctx.fillStyle = c.bg;
  ctx.fillRect(0, 0, W, H);
  /** @param {number} db */
  const x = (db) => Math.round(meterPos(db) * W);
  const lit = x(m.level);
  const zones = [[METER.floor, METER.yellow, c.green], [METER.yellow, METER.red, c.yellow], [METER.red, 0, c.red]];
  for (const [from, to, colour] of zones) {
    const a = x(Number(from));
    const b = Math.min(x(Number(to)), lit);
    if (b > a && m.level > METER.floor) { ctx.fillStyle = String(colour); ctx.fillRect(a, 0, b - a, H); }
  }
  ctx.fillStyle = c.tick;
  for (const db of METER_MARKS) if (db < 0) ctx.fillRect(x(db), 0, Math.max(1, m.dpr), H);
  if (peakShown(m.peak)) {
    ctx.fillStyle = m.peak >= METER.red ? c.peakRed : m.peak >= METER.yellow ? c.peakYellow : c.peak;
    const pw = Math.round(3 * m.dpr);
    ctx.fillRect(Math.min(W - pw, Math.max(0, x(m.peak) - pw)), 0, pw, H);
  }
}

/** @param {Meter} m @param {string} text */
function drawRead(m, text) {
  const ctx = m.readCanvas.getContext('2d');
  const W = m.readCanvas.width;
  const H = m.readCanvas.height;
  ctx.clearRect(0, 0, W, H);
  ctx.fillStyle = meterColours.text;
  ctx.font = `700 ${13 * m.dpr}px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif`;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, W, H / 2);
}

/** @param {Meter} m @param {() => void} onClip */
function drawClip(m, onClip) {
  // The count goes with the latch: cleared together.
  if (!m.clip) m.clips = 0;
  setClass(m.clipEl, 'is-clipped', m.clip);
  setDisabled(m.clipEl, !m.clip);
  setAttr(m.clipEl, 'aria-label', m.clip ? `${m.label} clipped: clear` : `${m.label}: no clip`);
  onClip();
}

// A clip is told to screen readers once per channel per few seconds, gathered into one message.
/** @param {Meter} m */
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

/** Feeds a meter report (or null: no news, bars fall) into the four meters. @param {MeterReport | null} report */
function feedMeters(report) {
  const wanted = meterTargets(report);
  const now = performance.now();
  for (const m of meters) {
    m.target = wanted[m.index].target;
    // A peak above the bar, reached between two reports, is held as if the bar had shown it.
    if (wanted[m.index].peak > Math.max(m.peak, m.target)) { m.peak = wanted[m.index].peak; m.holdUntil = now + METER.holdMs; }
    // Each run of clipping reports counts once, however long it lasts; no news ends no run.
    if (report && wanted[m.index].clip && !m.over) m.clips += 1;
    if (report) m.over = wanted[m.index].clip;
    if (wanted[m.index].clip && !m.clip) { m.clip = true; drawClip(m, renderClearClips); announceClip(m); }
  }
  if (report) {
    store.meters = report;
    const status = typeof report.status === 'string' ? report.status : 'offline';
    const chip = $('#meter-status');
    setText(chip, status);
    if (chip.dataset.status !== status) chip.dataset.status = status;
  }
  // A report that leaves every meter where it rests asks for no frame: steady levels cost nothing.
  if (meters.some((m) => m.target !== m.level || m.peak > m.level || m.shownLevel === null)) requestMeterFrame();
}

/** @param {number} ts */
function drawMeters(ts) {
  meterFrame = 0;
  if (!meterColours) readMeterColours();
  const dt = meterLastTs ? Math.min(0.25, (ts - meterLastTs) / 1000) : 0;
  const prevTs = meterLastTs || ts;
  meterLastTs = ts;
  let moving = false;
  for (const m of meters) {
    if (meterStep(m, ts, prevTs, dt)) moving = true;
    // Redrawn only when a pixel would change: a slow fall costs nothing between its steps.
    const levelPx = Math.round(meterPos(m.level) * m.canvas.width);
    const peakPx = peakShown(m.peak) ? Math.round(meterPos(m.peak) * m.canvas.width) : -1;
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
      const text = peakText(m.peak);
      if (text !== m.readText) { m.readText = text; drawRead(m, text); m.bar.dataset.peak = text; m.readAt = ts; }
    }
    if (ts - m.ariaAt > 1000) {
      m.ariaAt = ts;
      setAttr(m.bar, 'aria-valuenow', m.level.toFixed(0));
      setAttr(m.bar, 'aria-valuetext', m.level <= METER.floor ? 'no signal' : `${m.level.toFixed(0)} dB`);
    }
  }
  if (bigMeters.open) drawBigMeters(ts);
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
    requestMeterFrame();
  });
}
function renderClearClips() {
  setDisabled($('#clear-clips'), !meters.some((x) => x.clip));
  setDisabled($('#bigm-clear'), !meters.some((x) => x.clip));
  if (bigMeters.open) drawBigMeters(performance.now(), true);
}

/* ------------------------------------------------------------ big meters */

/** How many clips a meter has counted since it was cleared. @param {number} n */
const clipsText = (n) => (n ? `${n} ${n === 1 ? 'clip' : 'clips'}` : 'No clips');
/** A level figure: one decimal, or a dash below the floor. @param {number} db */
const levelText = (db) => (db > METER.floor + 0.05 ? minus(db.toFixed(1)) : '—');

/**
 * @typedef {{ node: HTMLElement, name: HTMLElement, fill: HTMLElement, peakLine: HTMLElement, level: HTMLElement,
 *   peak: HTMLElement, clips: HTMLElement, shown: { fill: number, peak: number, level: string, at: number } }} BigMeter
 */
/** The meter view for across the room; its figures follow the page's four meters. */
const bigMeters = { open: false, /** @type {BigMeter[]} */ rows: [] };

function buildBigMeters() {
  bigMeters.rows = meters.map(() => {
    const node = cloneTemplate('#tpl-bigm');
    return {
      node, name: $('.bigm-name', node), fill: $('.bigm-fill', node), peakLine: $('.bigm-peakline', node),
      level: $('.bigm-level-val', node), peak: $('.bigm-peak-val', node), clips: $('.bigm-clips', node),
      shown: { fill: -1, peak: -1, level: '', at: 0 },
    };
  });
  $('#bigm-list').replaceChildren(...bigMeters.rows.map((r) => r.node));
}

/** @param {number} ts @param {boolean} [all] redraw everything, not only what moved */
function drawBigMeters(ts, all = false) {
  meters.forEach((m, i) => {
    const r = bigMeters.rows[i];
    if (!r) return;
    if (all) r.shown = { fill: -1, peak: -1, level: '', at: 0 };
    setText(r.name, m.label);
    // Whole tenths of a percent: a still meter writes no style.
    const fill = Math.round(meterPos(m.level) * 1000);
    if (fill !== r.shown.fill) { r.shown.fill = fill; r.fill.style.clipPath = `inset(${(100 - fill / 10).toFixed(1)}% 0 0 0)`; }
    const peak = peakShown(m.peak) ? Math.round(meterPos(m.peak) * 1000) : -1;
    if (peak !== r.shown.peak) {
      r.shown.peak = peak;
      setHidden(r.peakLine, peak < 0);
      r.peakLine.style.bottom = `${Math.max(0, peak) / 10}%`;
      r.peakLine.dataset.zone = String(peakZone(m.peak));
    }
    // Figures change at most ten times a second, so they can be read, and always show where a meter rests.
    if (all || ts - r.shown.at >= 100 || (m.level === m.target && m.peak <= m.level)) {
      r.shown.at = ts;
      setText(r.level, levelText(m.level));
      setText(r.peak, peakText(m.peak));
    }
    setText(r.clips, clipsText(m.clips));
    setClass(r.node, 'is-clipped', m.clip);
  });
}

function wireBigMeters() {
  const dlg = $dialog('#big-meters');
  buildBigMeters();
  $('#big-meters-open').addEventListener('click', () => {
    bigMeters.open = true;
    drawBigMeters(performance.now(), true);
    if (typeof dlg.showModal === 'function') dlg.showModal(); else dlg.setAttribute('open', '');
    $('#bigm-close').focus();
  });
  $('#bigm-close').addEventListener('click', () => dlg.close());
  dlg.addEventListener('close', () => { bigMeters.open = false; });
  $('#bigm-clear').addEventListener('click', () => {
    for (const m of meters) if (m.clip) { m.clip = false; drawClip(m, renderClearClips); }
  });
}

/* ------------------------------------------------------------ channel panels */

/**
 * @typedef {{ group: Group, ch: number, key: string, card: HTMLElement, name: HTMLElement, rename: HTMLElement,
 *   linked: HTMLElement, errors: HTMLElement, meter: Meter, slider: Slider, switches: { el: HTMLElement, control: Control }[],
 *   padReason?: HTMLElement, padLine?: HTMLElement, modeGroup?: HTMLElement, modeBtns?: HTMLElement[] }} Card
 */
/** @type {Record<Group, Card[]>} */
const cards = { input: [], output: [] };

function buildCards() {
  for (const group of GROUPS) {
    const host = $(`#${group}-cards`);
    for (const ch of [1, 2]) {
      const card = cloneTemplate(`#tpl-${group}`);
      const chKey = `${group}.${ch}`;
      card.dataset.channel = chKey;
      const meterNode = cloneTemplate('#tpl-meter');
      $('.slot-meter', card).replaceChildren(meterNode);
      /** @type {Card} */
      const c = {
        group, ch, key: chKey, card, name: $('.ch-name', card), rename: $('.rename', card), linked: $('.linked-badge', card),
        errors: $('[data-role="errors"]', card), meter: makeMeter(meterNode, meters.length, renderClearClips), slider: null, switches: [],
      };
      if (group === 'input') {
        const gain = control(group, ch, 'gain');
        c.slider = makeSlider($('.slot-gain', card), {
          id: gain.id, name: 'Gain', range: GAIN,
          format: (v) => ({ main: `${v} dB` }), valueText: (v) => `Gain ${v} dB`,
          ticks: [0, 12, 24, 36, 48, 66].map((v) => ({ value: v, label: String(v) })), field: 'gain',
        }, controlHooks(gain));
        c.padReason = $('.pad-reason', card);
        c.padReason.id = `${group}-${ch}-pad-reason`;
        c.padLine = $('.pad-line', card);
        c.padLine.addEventListener('click', () => {
          if (isDisabled(c.padLine) || !c.padLine.dataset.channel) return;
          setControl(control('input', Number(c.padLine.dataset.channel), 'mode'), 1);
        });
        c.modeGroup = $('.seg', card);
        c.modeBtns = $$('.seg-btn', card);
        for (const b of c.modeBtns) b.addEventListener('click', () => chooseMode(control(group, ch, 'mode'), Number(b.dataset.mode), b));
      } else {
        const level = control(group, ch, 'level');
        c.slider = makeSlider($('.slot-level', card), {
          id: level.id, name: 'Level', range: LEVEL,
          format: (v) => (v === 0 ? { main: '\u2212\u221e dB', sub: '(off) · raw 0' } : { main: formatDb(levelDb(v)), sub: `raw ${v}` }),
          valueText: (v) => (v === 0 ? 'Level minus infinity dB (off), raw 0' : `Level ${levelDb(v)} dB, raw ${v}`),
          ticks: [[135, '−60'], [195, '−30'], [215, '−20'], [235, '−10'], [255, '0']].map(([value, label]) => ({ value: Number(value), label: String(label) })),
          field: 'level', setHome: (v) => setHomeOf(level, v),
        }, controlHooks(level));
      }
      c.switches = $$('.switch', card).map((el) => {
        const sw = control(group, ch, /** @type {Field} */ (el.dataset.field));
        el.addEventListener('click', () => toggleControl(sw, el));
        return { el, control: sw };
      });
      c.rename.addEventListener('click', () => startRename(c));
      cards[group].push(c);
      host.append(card);
    }
  }
  for (const group of GROUPS) {
    const el = $(`#${group}-link`);
    el.addEventListener('click', () => toggleControl(linkOf(group), el));
  }
  applyLabels();
}

/** @param {Card} c */
function startRename(c) {
  if (c.card.querySelector('.rename-input') || isDisabled(c.rename)) return;
  c.rename.hidden = true;
  editName(c.name, { value: store.labels[c.key], maxLength: 40, label: `New name for ${DEFAULT_LABELS[c.key]}; empty restores it` }, (save, v) => {
    if (save) {
      store.labels[c.key] = v || DEFAULT_LABELS[c.key];
      const name = store.labels[c.key];
      changeSettings((st) => {
        if (name === DEFAULT_LABELS[c.key]) delete st.channel_names[c.key]; else st.channel_names[c.key] = name;
        return st;
      });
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
    for (const s of c.switches) s.el.setAttribute('aria-label', `${label} ${SWITCH_NAMES[s.control.field]}`);
    if (c.modeGroup) c.modeGroup.setAttribute('aria-label', `${label} mode`);
    c.meter.setLabel(label);
  }
  setText($('#input-link-hint'), `Enabling copies ${store.labels['input.1']} to ${store.labels['input.2']}.`);
  setText($('#output-link-hint'), `Enabling copies ${store.labels['output.1']} to ${store.labels['output.2']}.`);
}

/* ---------------------------------------------------------------- renderers */

// Tells what changed while the page was not connected, in a notice and in the log.
/** @param {Snapshot} before @param {Snapshot} now */
function noteChangesWhileAway(before, now) {
  const found = awayChanges(before, now, store.labels);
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
  /** @type {Node[]} */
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
/** @param {boolean} channelsFirst */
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
  const words = connectionWords(store);
  document.body.dataset.conn = words.cls;
  orderPanels(words.cls === 'connected' || words.cls === 'connecting');
  setText($('#conn-text'), words.text);
  setHidden($('#demo-badge'), !((s && s.demo) || (store.config && store.config.demo)));
  const busy = runningJob(store);
  setHidden($('#busy'), !busy);
  if (busy) setText($('#busy-text'), BUSY_WORDS[busy] || 'Working…');
  const lock = $('#lock');
  setAttr(lock, 'aria-checked', String(store.locked));
  setText($('#lock-text'), store.locked ? 'Locked' : 'Unlocked');
  setClass(document.body, 'is-locked', store.locked);
  renderClient();
}

/** @param {string} message */
const advised = (message) => withAdvice(message, store.state && store.state.device_ip);

function renderNotices() {
  setHidden($('#notice-reload'), !store.needsReload);
  setHidden($('#notice-offline'), !store.backendDown || store.needsReload);
  const showConfig = !!store.configError && !store.backendDown && !store.needsReload;
  setHidden($('#notice-config'), !showConfig);
  if (showConfig) setText($('#config-error-text'), store.configError);
  const err = store.state && store.state.error;
  const inline = err && [...store.ctlErrors.values(), store.connError].includes(err);
  const showErr = !!err && err !== store.dismissedError && !inline && !store.needsReload;
  setHidden($('#notice-error'), !showErr);
  if (showErr) setText($('#error-text'), advised(err));
  setHidden($('#notice-lock'), !store.locked);
  renderAway();
}

const ifaceSelect = () => /** @type {HTMLSelectElement} */ ($('#iface'));
function renderInterfaces() {
  const sel = ifaceSelect();
  const list = (store.config && store.config.interfaces) || [];
  const previous = sel.value || storedSetting('interface', '');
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
  const n = list.find((i) => i.ip === ifaceSelect().value);
  let text = n ? [n.mac && `MAC ${n.mac}`, n.netmask && `netmask ${n.netmask}`].filter(Boolean).join(' · ') : '';
  if (store.config && store.config.demo) text = 'Demo mode uses no network interface: the simulated device answers, nothing is sent.';
  setText($('#iface-detail'), text);
}

let deviceIpTouched = false;
let ifaceTouched = false;
function renderConnection() {
  const s = store.state;
  const block = actionBlock(store);
  const isConn = connected();
  const lost = connectionLost(store);
  const devField = $input('#device-ip');
  if (!deviceIpTouched && document.activeElement !== devField) {
    const v = (s && s.device_ip) || storedSetting('device', '');
    if (v && devField.value !== v) devField.value = v;
  }
  let detail = '';
  if (s && isConn) detail = s.demo ? 'Demo device: simulated values, nothing is sent on the network.' : `Device ${s.device_ip} through ${s.interface} (${s.local_ip}).`;
  else if (s && heldValues(store)) {
    detail = s.busy === 'connect' || store.inFlight === 'connect'
      ? `Reading ${s.device_ip || 'the device'}… the values shown are from before the reconnect.`
      : `Not connected to ${s.device_ip || 'the device'}. The values shown are from before the reconnect.`;
  }
  else if (s && lost) detail = `The connection to ${s.device_ip} was lost. The last confirmed values stay on screen.`;
  else if (s) detail = s.snapshot ? 'Not connected. The last confirmed values stay on screen.' : 'Choose the network interface the device is on, then discover or type its address.';
  setText($('#conn-detail'), detail);

  const byItself = renderReconnect();
  // A demo device is never lost.
  setHidden($('#auto-reconnect-setting').parentElement, !!(store.config && store.config.demo));
  const reconnect = $('#reconnect');
  const canReconnect = !!(s && lost && s.local_ip && s.device_ip) && !byItself;
  setHidden(reconnect, !canReconnect);
  setClass($('#connect'), 'btn-primary', !canReconnect && !isConn);
  if (canReconnect) {
    setText(reconnect, `Reconnect to ${s.device_ip}`);
    setDisabled(reconnect, !!block, block);
  }
  for (const id of ['discover', 'connect']) setDisabled($('#' + id), !!block, block);
  setDisabled($('#disconnect'), !!block || !isConn, block || 'Not connected.');
  setDisabled($('#refresh'), !!block || !isConn, block || 'Not connected.');
  ifaceSelect().disabled = !!handsOff(store);
  devField.readOnly = !!handsOff(store);
  $input('#auto-reconnect-setting').disabled = watchOnly(store);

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
  setText($('#conn-error'), advised(store.connError));
  renderPhoneConnection();
}
// A phone or tablet works the channels; connecting, disconnecting, discovering and choosing the
// interface are the computer's (the program refuses them from a phone anyway).
function renderPhoneConnection() {
  if (!(store.config && store.config.client)) return;
  for (const sel of ['#iface', '#device-ip', '#reconnect', '#auto-reconnect .row', '#connect', '#disconnect']) {
    const el = $(sel);
    setHidden(sel === '#iface' || sel === '#device-ip' ? /** @type {HTMLElement} */ (el.closest('.field')) : el, true);
  }
  setHidden($('#auto-reconnect-setting').parentElement, true);
}
// The service's countdown to its next attempt; returns whether one is shown.
function renderReconnect() {
  clearTimeout(timers.reconnect);
  const r = store.backendDown || store.needsReload ? null : store.reconnect;
  const waiting = !!r && r.status === 'waiting';
  const words = reconnectWords(r, waiting ? (store.reconnectDue - performance.now()) / 1000 : 0);
  setHidden($('#auto-reconnect'), !words);
  setText($('#auto-reconnect-text'), words);
  const block = handsOff(store);
  setDisabled($('#auto-reconnect-now'), !!block || !waiting, block || 'An attempt is under way.');
  setDisabled($('#auto-reconnect-stop'), !!block, block);
  if (waiting) timers.reconnect = setTimeout(renderReconnect, 250);
  return !!words;
}
/** The service's news of its attempts, or null for none. @param {ReconnectNews | null} r */
function takeReconnect(r) {
  const ok = !!r && typeof r === 'object' && typeof r.status === 'string';
  store.reconnect = ok ? r : null;
  news.last.reconnect = store.reconnect;
  store.reconnectDue = ok && typeof r.in_seconds === 'number' ? performance.now() + r.in_seconds * 1000 : 0;
}
/** "Reconnect now" or "Stop", asked of the service. @param {'now' | 'stop'} action */
async function reconnectOrder(action) {
  store.connError = '';
  try {
    await configReady;
    takeReconnect(/** @type {ReconnectNews} */ (/** @type {unknown} */ (await api.post('reconnect', { action }))));
  } catch (err) {
    handlePostFailure(err);
    if (!store.needsReload && err.status !== 0) store.connError = err.message;
  }
  render();
}

function renderCandidatesPicked() {
  const v = $input('#device-ip').value.trim();
  for (const b of $$('#candidates .candidate')) setAttr(b, 'aria-pressed', String(b.textContent === v));
}

/**
 * Why PAD may not be switched on this input now, and which input would have to go to Line first.
 * The device changes PAD only in Line mode, off as much as on.
 * @param {Snapshot} snapshot @param {InputRecord} rec @param {boolean} linked
 */
function padRule(snapshot, rec, linked) {
  const affected = linked ? snapshot.inputs : [rec];
  const mic = affected.find((r) => r.mode !== 1);
  if (!mic) return { reason: null, micInput: null };
  const both = linked && affected.some((r) => r.mode === 1);
  let reason;
  if (rec.pad) reason = both ? 'PAD is on; switch both linked inputs to Line to change it.' : 'PAD is on; switch this input to Line to change it.';
  else reason = both ? `${PAD_REASON} Both linked inputs must be in Line mode.` : PAD_REASON;
  return { reason, micInput: mic.channel };
}

function renderGroups() {
  const snapshot = snap();
  const isConn = connected();
  const groups = $('#signal-groups');
  // Nothing on screen is confirmed while the program does not answer.
  setClass(groups, 'is-stale', !!snapshot && (!isConn || store.backendDown));
  setClass(groups, 'is-held', heldValues(store));
  setClass(groups, 'is-empty', !snapshot);
  renderValuesNote();

  for (const group of GROUPS) {
    const link = linkOf(group);
    const on = snapshot ? !!snapshot[`${group}_link`] : null;
    setHidden($(`#${group}-link-hint`), !!on);
    renderSwitch($(`#${group}-link`), link, on, snapshot ? editBlock(store) : NOT_READ);
    setHidden($(`[data-pending-for="${link.id}"]`), !store.pending.has(link));
    setText($(`[data-error-for="${link.id}"]`), store.ctlErrors.get(link) || '');
    for (const c of cards[group]) {
      setHidden(c.linked, !on);
      setClass(c.card, 'is-linked', !!on);
      c.slider.render();
      const rec = snapshot ? (group === 'input' ? snapshot.inputs : snapshot.outputs)[c.ch - 1] : null;
      const errs = [];
      for (const sw of c.switches) {
        let block = rec ? editBlock(store) : NOT_READ;
        if (sw.control.field === 'pad') {
          const { reason, micInput } = rec ? padRule(snapshot, /** @type {InputRecord} */ (rec), !!on) : { reason: null, micInput: null };
          block = block || reason;
          setText(c.padReason, reason || '');
          setAttr(sw.el, 'aria-describedby', reason ? c.padReason.id : null);
          setHidden(c.padLine, !micInput);
          c.padLine.dataset.channel = micInput ? String(micInput) : '';
          const lineBlock = editBlock(store);
          setDisabled(c.padLine, !!lineBlock, lineBlock);
          setAttr(c.padLine, 'aria-label', micInput ? `Switch ${store.labels[`input.${micInput}`]} to Line` : null);
        }
        renderSwitch(sw.el, sw.control, rec ? !!rec[sw.control.field] : null, block);
        if (store.ctlErrors.has(sw.control)) errs.push(store.ctlErrors.get(sw.control));
      }
      if (c.modeBtns) {
        const mode = control('input', c.ch, 'mode');
        const block = rec ? editBlock(store) : NOT_READ;
        const pend = store.pending.has(mode) ? store.pending.get(mode) : null;
        for (const b of c.modeBtns) {
          const m = Number(b.dataset.mode);
          setAttr(b, 'aria-pressed', String(!!rec && /** @type {InputRecord} */ (rec).mode === m));
          setClass(b, 'is-pending', pend === m);
          setDisabled(b, !!block, block);
        }
        if (store.ctlErrors.has(mode)) errs.push(store.ctlErrors.get(mode));
      }
      setText(c.errors, errs.join(' '));
    }
  }
}

// `on` is null while no value has been read: the switch shows a dash rather than a guess.
/** @param {HTMLElement} el @param {Control} c @param {boolean | null} on @param {string | null} block */
function renderSwitch(el, c, on, block) {
  setAttr(el, 'aria-checked', String(!!on));
  setText($('.sw-state', el), on === null ? '—' : on ? 'On' : 'Off');
  const pend = store.pending.has(c);
  setClass(el, 'is-pending', pend);
  if (pend) setText($('.sw-state', el), store.pending.get(c) ? 'On…' : 'Off…');
  setDisabled(el, !!block, block);
}

function renderValuesNote() {
  const s = store.state;
  const note = $('#values-note');
  /** @param {number | null | undefined} age @param {number} at */
  const ageNow = (age, at) => (age === null || age === undefined ? null : age + (performance.now() - at) / 1000);
  const h = store.held;
  /** @param {number | null} a */
  const old = (a) => (a === null ? 'age unknown' : `${formatAge(a)} old`);
  if (!s || (store.backendDown && snap())) {
    // Shown, but nothing can confirm them now: their age says how old they are.
    let text = '';
    if (store.backendDown && snap()) {
      text = `Not confirmed now: Lumivane is not answering · values ${old(s && s.snapshot ? ageNow(s.age_seconds, store.stateAt) : h ? ageNow(h.age, h.at) : null)}`;
    } else if (h && h.restored) text = `Last values shown here · ${h.device_ip || 'the device'} · ${old(ageNow(h.age, h.at))} · not confirmed now`;
    setText(note, text);
    setClass(note, 'is-stale', !!text);
    return;
  }
  const age = ageNow(s.age_seconds, store.stateAt);
  let text;
  if (heldValues(store) && h.restored) {
    text = `Last values shown here · ${h.device_ip || 'the device'} · ${old(ageNow(h.age, h.at))} · not confirmed now`;
  } else if (heldValues(store)) {
    const heldAge = ageNow(h.age, h.at);
    text = `From before the reconnect · ${h.device_ip || 'the device'} · ${heldAge === null ? 'age unknown' : `${formatAge(heldAge)} old`}`;
  } else if (!s.snapshot) text = 'No values yet: connect to a device to read its settings.';
  else if (!s.connected) text = `Not connected · values from ${age === null ? 'an earlier connection' : `${formatAge(age)} ago`}`;
  else if (s.demo) text = 'Demo device · simulated values';
  else text = `Confirmed by the device · read ${age === null ? 'just now' : `${formatAge(age)} ago`}`;
  setText(note, text);
  setClass(note, 'is-stale', !!snap() && !s.connected);
}

let logSig = '';
// The service's events as this page kept them, and this page's own notes, newest first.
function allEvents() {
  if (store.state) takeEvents(store.log, store.state.events || []);
  const events = store.log.entries;
  if (!store.localEvents.length) return events;
  return [...events, ...store.localEvents].sort((a, b) => b.time - a.time);
}

function renderLog() {
  const events = allEvents();
  const sig = store.log.version + '|' + store.localEvents.length + '|' + (events[0] ? events[0].time + events[0].text : '');
  if (sig === logSig) return;
  logSig = sig;
  setHidden($('#log-empty'), events.length > 0);
  /** @type {Record<string, string>} */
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
    if (change) {
      const el = document.createElement('span');
      el.className = 'ev-change';
      el.textContent = change;
      li.append(el);
    }
    return li;
  }));
}

function logText() {
  const events = allEvents();
  return events.map((e) => {
    const change = eventChange(e);
    return `${clockTime(e.time)}  ${(e.kind || 'info').padEnd(7)}  ${e.text}${change ? `  (${change})` : ''}`;
  }).join('\n') + (events.length ? '\n' : '');
}

/* ------------------------------------------------- presets, recall and undo */

/**
 * @typedef {{ label: string, before: Values, after: Values, time: number }} UndoEntry
 * @typedef {{ applied: Step[], failed: { step: Step, message: string, holds?: number | boolean | null } | null, rest: Step[], title: string, mismatch?: Control[] }} Report
 */
const presetStore = {
  /** @type {Preset[]} in the file's own form, as the backend's store last sent them */
  presets: [],
  revision: -1,           // of that list; -1 until it is read
  /** @type {StoredSettings | null} */
  settings: null,
  settingsRevision: -1,
  notices: { presets: '', settings: '' },  // what the backend says of its files (one set aside, one unreadable)
  writeError: '',         // why the last change could not be kept
  /** @type {Promise<unknown>} this page's store requests, one after another */
  queue: Promise.resolve(),
  loadError: '',
  /** @type {Set<string>} */
  safes: new Set(),
  // Ticks still on their way to the store: settings read meanwhile must not untick them.
  /** @type {Map<string, { on: boolean }>} */
  safesAsked: new Map(),
  message: '',
  /** @type {{ preset: Preset, index: number, timer: number } | null} while its delete can be undone */
  deleted: null,
  /** @type {RecallPreview | null} the open preview */
  recall: null,
  /** @type {{ title: string, done: number, total: number, last: string, steps: Step[], seen: Set<string> } | null} while a recall runs */
  progress: null,
  /** @type {Report | null} the report of the last recall or undo */
  result: null,
  /** @type {UndoEntry[]} */
  undo: [],
  undoOff: '',            // why the undo history was dropped
  /** @type {Map<string, string>} "time|text" of an event of this page's change -> "old → new", for the log */
  changes: new Map(),
  /** @type {ServiceState | null} */
  seenState: null,
  /** @type {boolean | null} */
  wasConnected: null,
};

/** The old and new value beside a log line of this page's own change; the device's line names the new one only. @param {LogEvent} e */
const eventChange = (e) => presetStore.changes.get(`${e.time}|${e.text}`) || null;

/* presets and settings kept by the backend for every page of this user */

/**
 * @typedef {{ interface: string | null, device: string | null, safes: string[],
 *   channel_names: Record<string, string>, preset_order: string[], output_homes?: Record<string, number>,
 *   connected?: boolean, auto_reconnect?: boolean }} StoredSettings
 * @typedef {{ ok: boolean, error?: string }} StoreResult
 */

const NOT_ANSWERING = 'Lumivane on this computer is not answering.';
// How often an edit refused as stale is made again on the list that came back; then the user is told.
const STORE_RETRIES = 4;
/** @type {(v: any) => boolean} */
const isIpv4 = (v) => typeof v === 'string' && /^(\d{1,3})(\.\d{1,3}){3}$/.test(v) && v.split('.').every((o) => Number(o) <= 255);

/** @param {string} path @param {object} [body] @returns {Promise<{ status: number, data: any }>} */
async function storeFetch(path, body) {
  if (body) await configReady;
  if (body && api.watchOnly) return { status: 403, data: { error: VIEW_ONLY } };
  let res;
  try {
    res = await fetch(path, body
      ? { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-DPRO-Token': api.token || '' }, body: JSON.stringify(body) }
      : { cache: 'no-store' });
  } catch {
    return { status: 0, data: { error: NOT_ANSWERING } };
  }
  api.saw(res.status);
  let data = null;
  try { data = await res.json(); } catch { /* reported by status */ }
  if (res.status === 403 && data && data.error === RELOAD_MESSAGE) handlePostFailure(new ApiError(RELOAD_MESSAGE, 403));
  return { status: res.status, data };
}
/** @param {{ status: number, data: any }} r */
const storeError = (r) => (r.data && typeof r.data.error === 'string' ? r.data.error : `Request failed (${r.status}).`);

/** Takes a list the backend sent, with or without an error beside it. @param {any} data */
function takePresets(data) {
  if (!data || !Array.isArray(data.presets) || !Number.isInteger(data.revision)) return false;
  presetStore.presets = data.presets;
  presetStore.revision = data.revision;
  presetStore.notices.presets = typeof data.notice === 'string' ? data.notice : '';
  return true;
}
/** @param {any} data */
function takeSettings(data) {
  if (!data || !data.settings || !Number.isInteger(data.revision)) return false;
  presetStore.settings = data.settings;
  presetStore.settingsRevision = data.revision;
  presetStore.notices.settings = typeof data.notice === 'string' ? data.notice : '';
  return true;
}

async function readPresets() {
  const r = await storeFetch('/api/presets');
  if (!takePresets(r.data)) presetStore.notices.presets = `The presets could not be read: ${storeError(r)}`;
}
async function readSettings() {
  const r = await storeFetch('/api/settings');
  if (takeSettings(r.data)) applySettings();
  else presetStore.notices.settings = `The settings could not be read: ${storeError(r)}`;
}

/**
 * One edit of the presets, made on the newest list: `makeBody` builds the request from the list
 * (throwing when the edit no longer applies), and a refusal as stale builds it again on the list
 * that came back with it, so another page's change and this one both stay.
 * @param {string} route @param {(list: Preset[]) => object} makeBody @returns {Promise<StoreResult>}
 */
async function presetEdit(route, makeBody) {
  if (presetStore.revision < 0) await readPresets();
  if (presetStore.revision < 0) return { ok: false, error: presetStore.notices.presets };
  for (let attempt = 0; ; attempt++) {
    let body;
    try { body = makeBody(presetStore.presets); } catch (err) { return { ok: false, error: err.message }; }
    const sent = presetStore.revision;
    const r = await storeFetch(`/api/presets/${route}`, { revision: sent, ...body });
    takePresets(r.data);
    if (r.status === 200) { presetStore.writeError = ''; return { ok: true }; }
    if (r.status === 409 && r.data && r.data.revision !== sent && attempt < STORE_RETRIES) continue;
    return { ok: false, error: storeError(r) };
  }
}
/** The same for the settings: `patch` makes the new settings from the newest ones. @param {(s: StoredSettings) => StoredSettings} patch */
async function settingsEdit(patch) {
  if (presetStore.settingsRevision < 0) await readSettings();
  for (let attempt = 0; ; attempt++) {
    if (!presetStore.settings) return { ok: false, error: presetStore.notices.settings };
    const sent = presetStore.settingsRevision;
    const r = await storeFetch('/api/settings', { revision: sent, settings: patch(structuredClone(presetStore.settings)) });
    takeSettings(r.data);
    if (r.status === 200) return { ok: true };
    if (r.status === 409 && r.data && r.data.revision !== sent && attempt < STORE_RETRIES) continue;
    return { ok: false, error: storeError(r) };
  }
}

// This page's edits go one after another, each on the list the one before left.
/** @template T @param {() => Promise<T>} task @returns {Promise<T>} */
function queued(task) {
  const done = presetStore.queue.then(task, task);
  presetStore.queue = done.catch(() => {});
  return done;
}
/** @param {string} route @param {(list: Preset[]) => object} makeBody */
const changePresets = (route, makeBody) => queued(() => presetEdit(route, makeBody));
/** Stores a settings change; a refusal is told and the page keeps the value for this visit. @param {(s: StoredSettings) => StoredSettings} patch */
function changeSettings(patch) {
  return queued(async () => {
    const r = await settingsEdit(patch);
    presetStore.writeError = r.ok ? '' : `Not kept for the next visit: ${r.error}`;
    if (r.ok) applySettings();
    renderPresets();
    return r;
  });
}

// Another page may have changed the store: read it again, and show it if it moved on.
function refreshStore() {
  return queued(async () => {
    const [revision, settingsRevision] = [presetStore.revision, presetStore.settingsRevision];
    await Promise.all([readPresets(), readSettings()]);
    if (presetStore.revision !== revision || presetStore.settingsRevision !== settingsRevision) renderPresets();
  });
}
/** A push that names a store's new revision: read it only when it is news. @param {'presets' | 'settings'} kind @param {number} revision */
function storeChanged(kind, revision) {
  const known = kind === 'presets' ? presetStore.revision : presetStore.settingsRevision;
  if (revision !== known) refreshStore();
}

/** Runs `body` while no other page of this browser runs its own under `name`. @param {string} name @param {() => Promise<void>} body */
function acrossTabs(name, body) {
  const locks = typeof navigator !== 'undefined' && navigator.locks;
  return locks ? locks.request(name, body) : body();
}

// Presets that earlier versions of this page kept in the browser go into the store once; the
// browser's copy is dropped only after the store has confirmed them.
async function movePresetsIn() {
  /** @type {string | null} */
  let raw = null;
  try { raw = localStorage.getItem(PRESET_KEYS.presets); } catch { return; }
  if (raw === null) return;
  let found;
  try {
    found = parsePresetFile(raw);
  } catch (err) {
    presetStore.loadError = `The presets stored in this browser could not be read, so they stay there: the stored list ${err.message}.`;
    return;
  }
  const r = await presetEdit('import', () => ({ document: presetDocument(found) }));
  if (!r.ok) {
    presetStore.loadError = `The presets kept in this browser could not be moved into Lumivane's store, so they stay there for now: ${r.error}`;
    return;
  }
  try { localStorage.removeItem(PRESET_KEYS.presets); } catch { /* gone with the browser's storage */ }
  const added = presetStore.presets.slice(-found.length);
  const renamed = found.map((p, i) => (added[i] && added[i].name !== p.name ? `“${p.name}” is now “${added[i].name}”` : '')).filter(Boolean);
  presetStore.message = `Moved ${found.length} ${found.length === 1 ? 'preset' : 'presets'} kept in this browser into Lumivane's store`
    + (renamed.length ? ` (${renamed.join(', ')}, as a name was taken).` : '.');
}

// The same for what earlier versions kept beside them: what the store already holds stays.
async function moveSettingsIn() {
  const keys = [KEYS.labels, KEYS.localIp, KEYS.deviceIp, PRESET_KEYS.safes, HOME_KEY];
  /** @type {any[]} */
  let old;
  try { old = keys.map((k) => localStorage.getItem(k)); } catch { return; }
  if (old.every((v) => v === null)) return;
  const [labels, localIp, deviceIp, safes, homes] = keys.map((k) => readStorage(k, null));
  const r = await settingsEdit((s) => {
    if (homes && typeof homes === 'object') {
      const kept = { ...(s.output_homes || {}) };
      for (const c of CONTROLS) {
        if (c.field === 'level' && !isLevel(kept[homeKey(c)]) && isLevel(homes[c.id])) kept[homeKey(c)] = homes[c.id];
      }
      if (Object.keys(kept).length) s.output_homes = kept;
    }
    if (!s.interface && isIpv4(localIp)) s.interface = localIp;
    if (!s.device && isIpv4(deviceIp)) s.device = deviceIp;
    if (!s.safes.length && Array.isArray(safes)) s.safes = SAFES.map((x) => x.id).filter((id) => safes.includes(id));
    if (!Object.keys(s.channel_names).length && labels && typeof labels === 'object') {
      for (const k of Object.keys(DEFAULT_LABELS)) {
        const name = labels[k];
        if (typeof name === 'string' && name && name.length <= 40 && name !== DEFAULT_LABELS[k]) s.channel_names[k] = name;
      }
    }
    return s;
  });
  if (!r.ok) { presetStore.writeError = `What this browser remembered could not be moved into Lumivane's store yet: ${r.error}`; return; }
  for (const k of keys) { try { localStorage.removeItem(k); } catch { /* gone with the browser's storage */ } }
  for (const id of Object.keys(localHomes)) delete localHomes[id];
  applySettings();
}

// What the settings say, shown: channel names, safes, and the interface and device when the user has not chosen others.
function applySettings() {
  const s = presetStore.settings;
  if (!s || typeof document === 'undefined') return;
  const labels = Object.assign({}, DEFAULT_LABELS, s.channel_names);
  // A name being typed is left alone; the stored ones show once it is done.
  if (JSON.stringify(labels) !== JSON.stringify(store.labels) && !document.querySelector('.card .rename-input')) {
    store.labels = labels;
    applyLabels();
  }
  presetStore.safes = new Set(s.safes);
  for (const [id, ask] of presetStore.safesAsked) {
    if (ask.on) presetStore.safes.add(id); else presetStore.safes.delete(id);
  }
  for (const box of $$('#safes-list input')) /** @type {HTMLInputElement} */ (box).checked = presetStore.safes.has(/** @type {HTMLInputElement} */ (box).value);
  $input('#auto-reconnect-setting').checked = s.auto_reconnect !== false;
  const sel = ifaceSelect();
  if (!ifaceTouched && s.interface && [...sel.options].some((o) => o.value === s.interface) && sel.value !== s.interface) {
    sel.value = s.interface;
    renderIfaceDetail();
  }
  render();
}
/** The stored settings' value of `key`, or `fallback` before they are read. @param {'interface' | 'device'} key @param {string} fallback */
const storedSetting = (key, fallback) => (presetStore.settings && presetStore.settings[key]) || fallback;

function storeStart() {
  presetStore.queue = (async () => {
    await Promise.all([readPresets(), readSettings()]);
    renderPresets();
    await acrossTabs('lumivane.move-into-store', async () => {
      await movePresetsIn();
      await moveSettingsIn();
    });
    renderPresets();
  })();
}

function presetEditBlock() {
  const off = handsOff(store);
  if (off) return off;
  if (presetStore.progress) return RECALL_RUNNING;
  return null;
}
function applyBlock() {
  if (presetStore.progress) return RECALL_RUNNING;
  if (changesActive(store)) return 'Please wait: a change is on its way.';
  return editBlock(store);
}

/** Puts the old value beside the log line of a change of this page. @param {LogEvent} e @param {Control} c @param {number | boolean} from @param {number | boolean} to */
function noteEventChange(e, c, from, to) {
  presetStore.changes.set(`${e.time}|${e.text}`, `${showValue(c.field, from)} → ${showValue(c.field, to)}`);
  if (presetStore.changes.size > 200) presetStore.changes.delete(presetStore.changes.keys().next().value);
  logSig = '';
}

// Called by the change sender for every confirmed change of this page: the log gets the old value
// beside the new one, and a change made outside a recall or undo becomes undoable.
/** @param {Control} c @param {Snapshot | null} beforeSnap @param {number} sentAt */
function changeConfirmed(c, beforeSnap, sentAt) {
  // A gesture's changes get their one line and undo entry when it ends.
  if (gestures.has(c)) return;
  const after = snap();
  if (!beforeSnap || !after) return;
  const before = snapshotValues(beforeSnap);
  const now = snapshotValues(after);
  const label = serviceLabel(c);
  const e = ((store.state && store.state.events) || []).find((ev) => ev.kind === 'success' && ev.text.startsWith(`${label} → `) && ev.time >= sentAt - 1);
  if (e) {
    noteEventChange(e, c, before.get(c), now.get(c));
    renderLog();
  }
  if (!presetStore.progress) recordChange(changeText(c, before.get(c), now.get(c), store.labels), before, now);
  renderPresets();
}

// The log lines of a recall's sets, oldest first, each get the old value beside the new one.
/** @param {Step[]} steps @param {number} sentAt wall-clock seconds when the recall left */
function noteRecallEvents(steps, sentAt) {
  const events = ((store.state && store.state.events) || []).filter((e) => e.kind === 'success' && e.time >= sentAt - 1).reverse();
  let at = 0;
  for (const step of steps) {
    const i = events.findIndex((e, k) => k >= at && e.text.startsWith(`${serviceLabel(step.control)} → `));
    if (i < 0) continue;
    noteEventChange(events[i], step.control, step.from, step.value);
    at = i + 1;
  }
  renderLog();
}

/** The route's body for the open preview: the preset's values and the user's ticks. @param {RecallPreview} rec @param {boolean} dryRun */
function recallBody(rec, dryRun) {
  const ticks = [...rec.choice];
  const include = ticks.filter(([, on]) => on).map(([c]) => c.id);
  const leaveOut = ticks.filter(([, on]) => !on).map(([c]) => c);
  // A safe switched on here whose write to the settings failed still holds its controls.
  const stored = new Set((presetStore.settings && presetStore.settings.safes) || []);
  for (const safe of SAFES) {
    if (!presetStore.safes.has(safe.id) || stored.has(safe.id)) continue;
    for (const c of safe.controls) if (!rec.choice.has(c) && !leaveOut.includes(c)) leaveOut.push(c);
  }
  /** @type {Record<string, any>} */
  const body = { values: rec.preset.values };
  if (leaveOut.length) body.leave_out = leaveOut.map((c) => c.id);
  if (include.length) body.include = include;
  if (dryRun) body.dry_run = true;
  return body;
}

/**
 * Runs a recall in the backend once nothing else of this page is on its way (bounded wait) and
 * turns its answer into the report: the first failure stops it, and what the device confirmed stays.
 * @param {object} body the route's body @param {Step[]} planned the dry run's plan, for the progress and a refusal
 * @param {string} title @returns {Promise<Report>}
 */
async function runRecall(body, planned, title) {
  const idleBy = performance.now() + 5000;
  while (anythingRunning(store) && performance.now() < idleBy) await pause(50);
  const blocked = applyBlock();
  if (blocked) return { applied: [], failed: { step: planned[0], message: blocked }, rest: planned.slice(1), title };
  presetStore.result = null;
  const seen = new Set(((store.state && store.state.events) || []).map((e) => `${e.time}|${e.text}`));
  presetStore.progress = { title, done: 0, total: planned.length, last: '', steps: planned, seen };
  render();
  const sentAt = Date.now() / 1000;
  let r;
  try {
    r = await storeFetch('/api/recall', body);
  } finally {
    presetStore.progress = null;
  }
  store.lastPostDone = performance.now();
  const data = r.data || {};
  if (data.state) acceptAnswer(data.state);
  if (!Array.isArray(data.applied)) {
    // Refused before any set was sent (busy, not connected, no answer): nothing changed.
    if (r.status === 0) handlePostFailure(new ApiError(storeError(r), 0));
    else pollState();
    render();
    return { applied: [], failed: { step: planned[0], message: storeError(r) }, rest: planned.slice(1), title };
  }
  const sets = [...data.applied, ...(data.failed ? [data.failed] : []), ...data.not_applied];
  const snapshot = data.state && data.state.snapshot;
  const steps = stepsOf(sets, (g) => !!(snapshot && snapshot[`${g}_link`]));
  const applied = steps.slice(0, data.applied.length);
  noteRecallEvents(applied, sentAt);
  const mismatch = (data.changed_meanwhile || []).map((/** @type {any} */ m) => controlOf(m.control));
  /** @type {Report} */
  const report = data.failed
    ? { applied, failed: { step: steps[applied.length], message: data.failed.message, holds: data.failed.device_holds }, rest: steps.slice(applied.length + 1), title, mismatch }
    : { applied, failed: null, rest: [], title, mismatch };
  render();
  return report;
}

/* home values and gestures */

/** @type {Record<string, number>} outputs' homes, by control id, set in this browser and not (yet) in Lumivane's store */
const localHomes = readStorage(HOME_KEY, {});
/** @param {unknown} v @returns {v is number} */
const isLevel = (v) => typeof v === 'number' && Number.isInteger(v) && v >= LEVEL.min && v <= LEVEL.max;
/** The store's name of an output's home. @param {Control} c */
const homeKey = (c) => `${c.group}.${c.channel}`;
/** Where a reset sends a control: 0 dB gain; an output's own home, −20 dB until the user sets one. @param {Control} c */
function homeOf(c) {
  if (c.field !== 'level') return GAIN.home;
  if (isLevel(localHomes[c.id])) return localHomes[c.id];
  const kept = presetStore.settings && presetStore.settings.output_homes;
  return kept && isLevel(kept[homeKey(c)]) ? kept[homeKey(c)] : LEVEL.home;
}
/** Kept in Lumivane's store, so the computer's page and every paired phone share it. @param {Control} c @param {number} v */
function setHomeOf(c, v) {
  // Shown at once; while the store has not taken it (or refuses it), this browser keeps it.
  localHomes[c.id] = v;
  writeStorage(HOME_KEY, localHomes);
  changeSettings((st) => ({ ...st, output_homes: { ...(st.output_homes || {}), [homeKey(c)]: v } })).then((r) => {
    if (!r.ok || localHomes[c.id] !== v) return;
    delete localHomes[c.id];
    writeStorage(HOME_KEY, localHomes);
  });
}

/** Open gestures by control: whether a drag or a key still holds it, and whether its input has rested. */
/** @type {Map<Control, { gesture: Gesture, held: boolean, resting: boolean, timer: number }>} */
const gestures = new Map();
/** A value of a gesture on `c` is chosen: opens it, or keeps it open. @param {Control} c @param {boolean} held @param {number} quietMs */
function gestureInput(c, held, quietMs) {
  // One whose input rested while its change was dropped unsent ends before a new one begins.
  if (gestures.has(c) && gestures.get(c).resting) gestureMaybeEnd(c);
  let open = gestures.get(c);
  if (!open) {
    const s = snap();
    if (!s) return;
    /** @type {Gesture} */
    const g = { control: c, label: serviceLabel(c), before: snapshotValues(s), start: Date.now() / 1000, end: null, events: [] };
    store.log.gestures.push(g);
    open = { gesture: g, held: false, resting: false, timer: 0 };
    gestures.set(c, open);
  }
  open.held = held;
  if (held) { clearTimeout(open.timer); open.resting = false; } else restGesture(c, quietMs);
}
// A drag let go or a key released ends its gesture as soon as its last value is answered.
/** @param {Control} c */
function gestureRelease(c) {
  const open = gestures.get(c);
  if (open && open.held) { open.held = false; restGesture(c, 0); }
}
/** @param {Control} c @param {number} ms */
function restGesture(c, ms) {
  const open = gestures.get(c);
  clearTimeout(open.timer);
  open.resting = false;
  open.timer = setTimeout(() => { open.resting = true; gestureMaybeEnd(c); }, ms);
}
// A gesture ends once its input has rested and its last value has been answered.
/** @param {Control} c */
function gestureMaybeEnd(c) {
  const open = gestures.get(c);
  if (!open || open.held || !open.resting) return;
  if (store.wanted.has(c) || (store.sender.current && store.sender.current.control === c)) return;
  gestures.delete(c);
  const g = open.gesture;
  const s = snap();
  const after = s ? snapshotValues(s) : null;
  const line = after ? changeText(c, g.before.get(c), after.get(c), store.labels) : '';
  const entry = endGesture(store.log, g, line, Date.now() / 1000);
  if (entry && g.events.length === 1 && after) noteEventChange(entry, c, g.before.get(c), after.get(c));
  if (after && !presetStore.progress) recordChange(line, g.before, after);
  logSig = '';
  renderLog();
  renderPresets();
}
// Undo asked while a gesture rests: it ends now rather than after its quiet time.
function endRestingGestures() {
  for (const [c, open] of [...gestures]) {
    if (open.held) continue;
    clearTimeout(open.timer);
    open.resting = true;
    gestureMaybeEnd(c);
  }
}

/** @param {string} label @param {Values} before @param {Values} after */
function recordChange(label, before, after) {
  if (sameValues(before, after)) return;
  presetStore.undo.push({ label, before, after, time: Date.now() / 1000 });
  if (presetStore.undo.length > UNDO_DEPTH) presetStore.undo.shift();
  presetStore.undoOff = '';
}
/**
 * Why the last change cannot be undone now, or null when it can.
 * @param {UndoEntry | undefined} last @param {string} off why the history was dropped
 * @param {string | null} block why nothing may be applied now @param {Snapshot | null} snapshot the device's values
 */
function undoRefusal(last, off, block, snapshot) {
  if (!last) return off || 'Nothing to undo yet.';
  if (block) return block;
  if (!snapshot || !sameValues(snapshotValues(snapshot), last.after)) {
    return `Undo is off: the device's values were changed elsewhere after the last change (${last.label}).`;
  }
  return null;
}
function undoBlock() {
  return undoRefusal(presetStore.undo.at(-1), presetStore.undoOff, applyBlock(), snap());
}
async function undoLast() {
  endRestingGestures();
  if (undoBlock()) { renderPresets(); return; }
  const last = presetStore.undo.at(-1);
  // Every control back, standing safes or not: the same recall as a preset's, aimed at the values from before.
  /** @type {Record<string, any>} */
  const body = { values: valuesRecord(last.before), include: CONTROLS.map((c) => c.id) };
  const dry = await storeFetch('/api/recall', { ...body, dry_run: true });
  if (dry.status !== 200) { presetStore.message = storeError(dry); renderPresets(); return; }
  if (presetStore.undo.at(-1) !== last || undoBlock()) { renderPresets(); return; }
  const phantomOn = phantomOnOf(dry.data.rows, store.labels);
  if (phantomOn) {
    if (!await askPhantom(phantomOn)) return;
    if (presetStore.undo.at(-1) !== last || undoBlock()) { renderPresets(); return; }
    body.phantom_agreed = true;
  }
  const planned = stepsOf(dry.data.plan, (g) => !!last.after.get(linkOf(g)));
  presetStore.undo.pop();
  const report = await runRecall(body, planned, `Undo (${last.label})`);
  if (report.failed) {
    presetStore.undo = [];
    presetStore.undoOff = 'Undo is off: the last undo stopped partway.';
  }
  presetStore.result = report.failed || report.applied.length > 1 ? report : null;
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

/**
 * The preview as the backend's dry run gives it: the rows that differ or change, and the plan.
 * @typedef {{ control: Control, from: number | boolean, to: number | boolean, end: number | boolean, safe: string | null,
 *   note: string, status: 'apply' | 'safe' | 'left' | 'stays' | 'copied', warn: string, phantom: boolean }} RecallRow
 * @typedef {{ rows: RecallRow[], steps: Step[], differing: number, error: string }} RecallModel
 * @typedef {{ preset: Preset, choice: Map<Control, boolean>, model: RecallModel | null, asked: number, key: string, pending: boolean }} RecallPreview
 */
/** @type {Record<string, RecallRow['status']>} */
const ROW_STATUS = { changes: 'apply', safe: 'safe', 'left out': 'left', 'follows the link': 'stays', 'copied by the link': 'copied' };
/** @param {any} data the dry run's answer @returns {RecallModel} */
function previewOf(data) {
  /** @type {any[]} */
  const all = data.rows;
  const rows = all.filter((r) => r.status !== 'same').map((r) => {
    const c = controlOf(r.control);
    return {
      control: c, from: r.from, to: r.to, end: r.end, safe: r.safe, note: r.note || '', status: ROW_STATUS[r.status],
      // A 48V warning is said once for the whole preview; a row keeps the link's own.
      warn: isLink(c) ? r.warning || '' : '', phantom: c.field === 'phantom' && !!r.end && !r.from,
    };
  });
  const links = new Map(all.filter((r) => r.control.endsWith('.link')).map((r) => [r.control, !!r.from]));
  const steps = stepsOf(data.plan, (g) => !!links.get(`${g}.link`));
  return { rows, steps, differing: all.filter((r) => r.from !== r.to).length, error: '' };
}
/**
 * The rows a preview lists: first those that will change the device, then those kept as they
 * are, each in the plan's order. A row that follows its linked partner and ends where it is
 * would read "30 → 30": it is left out and only counted, by group.
 * @param {RecallRow[]} rows
 * @returns {{ listed: RecallRow[], unlisted: Map<Group, number> }}
 */
function previewRows(rows) {
  /** @param {RecallRow} r */
  const changes = (r) => r.status === 'apply' || r.status === 'copied';
  /** @type {Map<Group, number>} */
  const unlisted = new Map();
  for (const r of rows) if (r.status === 'stays') unlisted.set(r.control.group, (unlisted.get(r.control.group) || 0) + 1);
  const kept = rows.filter((r) => r.status !== 'stays');
  return { listed: [...kept.filter(changes), ...kept.filter((r) => !changes(r))], unlisted };
}
// What the preview depends on besides the ticks: the device's values and the stored settings.
const previewKey = () => JSON.stringify([snap(), presetStore.settings, [...presetStore.safes]]);
/** Asks the backend for the plan of the open preview; an older answer never replaces a newer one. @param {RecallPreview} rec */
async function askPreview(rec) {
  const asked = ++rec.asked;
  rec.key = previewKey();
  rec.pending = true;
  const r = await storeFetch('/api/recall', recallBody(rec, true));
  if (asked !== rec.asked) return;
  rec.pending = false;
  try {
    rec.model = r.status === 200 ? previewOf(r.data) : { rows: [], steps: [], differing: 0, error: storeError(r) };
  } catch (err) {
    rec.model = { rows: [], steps: [], differing: 0, error: err.message };
  }
  if (presetStore.recall === rec) renderRecall();
}

/** The preview's rows that switch 48V on. @param {RecallModel} model */
const phantomRows = (model) => model.rows.filter((r) => r.phantom && (r.status === 'apply' || r.status === 'copied'));

/** @param {Preset} preset */
async function openRecall(preset) {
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
  const opener = /** @type {HTMLElement} */ (document.activeElement);
  /** @type {RecallPreview} */
  const rec = { preset, choice: new Map(), model: null, asked: 0, key: '', pending: false };
  presetStore.recall = rec;
  // The dialog opens on the backend's plan, never on an empty one.
  await askPreview(rec);
  if (presetStore.recall !== rec) return;
  const dlg = $dialog('#recall-dialog');
  dlg.returnValue = 'cancel';
  renderRecall();
  if (typeof dlg.showModal === 'function') dlg.showModal(); else dlg.setAttribute('open', '');
  $('#recall-cancel').focus();
  dlg.addEventListener('close', () => {
    presetStore.recall = null;
    if (opener && opener.focus) opener.focus();
    if (dlg.returnValue === 'ok') startRecall(rec);
    renderPresets();
  }, { once: true });
}

/** @param {RecallPreview} rec */
async function startRecall(rec) {
  const s = snap();
  const model = rec.model;
  if (!s || !model || model.error || !model.steps.length) return;
  const title = `Recall of “${rec.preset.name}”`;
  const body = recallBody(rec, false);
  const phantomOn = phantomRows(model).map((r) => store.labels[`input.${r.control.channel}`]).join(' and ');
  if (phantomOn) {
    if (!await askPhantom(phantomOn)) return;
    body.phantom_agreed = true;
  }
  const before = snapshotValues(snap() || s);
  const report = await runRecall(body, model.steps, title);
  const after = snap();
  if (after && report.applied.length) recordChange(title, before, snapshotValues(after));
  presetStore.result = report;
  render();
}

function renderRecall() {
  const rec = presetStore.recall;
  const s = snap();
  if (!rec || !s) return;
  // The device or the stored settings moved on: the plan is asked for again.
  if (!rec.pending && rec.key !== previewKey()) askPreview(rec);
  const { preset, model } = rec;
  if (!model) return;
  setText($('#recall-title'), `Recall “${preset.name}”`);
  const here = store.state && store.state.device_ip;
  setText($('#recall-meta'), `Saved ${presetWhen(preset.saved_at)}${preset.device ? ` from ${preset.device}` : ''}`
    + (preset.device && here && preset.device !== here ? ` · this device is ${here}` : ''));
  const applying = model.rows.filter((r) => r.status === 'apply' || r.status === 'copied').length;
  const kept = model.rows.filter((r) => r.status === 'safe' || r.status === 'left').length;
  const { listed, unlisted } = previewRows(model.rows);
  let summary;
  if (!model.differing) summary = 'The device now matches this preset: nothing to recall.';
  else summary = `${model.differing} ${model.differing === 1 ? 'value differs' : 'values differ'} from the device's confirmed values. `
    + `${applying} will be set${kept ? `, ${kept} kept as they are` : ''}; nothing is sent until you apply.`;
  for (const [group, n] of unlisted) {
    summary += ` ${store.labels[`${group}.2`]} follows ${store.labels[`${group}.1`]} while linked: `
      + `${n === 1 ? 'one value of the preset stays' : `${n} values of the preset stay`} as the device has ${n === 1 ? 'it' : 'them'}, not listed.`;
  }
  setText($('#recall-summary'), model.error ? '' : summary);

  const list = $('#recall-rows');
  const sig = JSON.stringify(listed) + JSON.stringify(store.labels);
  if (list.dataset.sig !== sig) {
    list.dataset.sig = sig;
    list.replaceChildren(...listed.map((r) => recallRow(r, rec)));
  }
  const phantom = phantomRows(model);
  const warn = $('#recall-phantom');
  setHidden(warn, !phantom.length);
  if (phantom.length) {
    setText(warn, `48V phantom power switches on for ${phantom.map((r) => store.labels[`input.${r.control.channel}`]).join(' and ')}. `
      + 'Switch it on only for microphones or DI boxes that need it.');
  }
  const block = model.error || (!model.steps.length ? 'Nothing to apply: every difference is left out.' : applyBlock())
    || (rec.pending ? 'Please wait: the plan is being updated.' : null);
  const apply = $('#recall-apply');
  setText(apply, model.steps.length ? `Apply ${model.steps.length} ${model.steps.length === 1 ? 'change' : 'changes'}` : 'Apply');
  setClass(apply, 'btn-danger', phantom.length > 0);
  setDisabled(apply, !!block, block);
  setText($('#recall-block'), block || '');
  $('#recall-dialog').dataset.plan = rec.pending ? 'asking' : 'ready';
}

/** @type {Record<RecallRow['status'], string>} */
const ROW_TAGS = { apply: 'will be set', safe: 'safe', left: 'left out', stays: 'follows the link', copied: 'copied by the link' };
/** @param {RecallRow} r @param {RecallPreview} rec its ticks are changed by the row's box */
function recallRow(r, rec) {
  const li = document.createElement('li');
  li.className = `rrow is-${r.status}${r.phantom ? ' is-phantom' : ''}`;
  li.dataset.key = r.control.id;
  const label = document.createElement('label');
  const box = document.createElement('input');
  box.type = 'checkbox';
  const follows = r.status === 'stays' || r.status === 'copied';
  box.checked = r.status === 'apply' || r.status === 'copied';
  box.disabled = follows;
  box.addEventListener('change', () => { rec.choice.set(r.control, box.checked); askPreview(rec); renderRecall(); });
  const text = document.createElement('span');
  text.className = 'rrow-text';
  text.textContent = changeText(r.control, r.from, follows ? r.end : r.to, store.labels);
  const tag = document.createElement('span');
  tag.className = 'rrow-tag';
  tag.textContent = r.status === 'apply' && r.phantom ? '48V on' : r.status === 'safe' ? `safe · ${r.safe}` : ROW_TAGS[r.status];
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

async function savePreset() {
  if (presetEditBlock()) return;
  const s = snap();
  if (!s || !connected()) { presetStore.message = 'Connect to a device to save its confirmed values.'; renderPresets(); return; }
  const field = $input('#preset-name');
  const typed = field.value;
  const taken = new Set(presetStore.presets.map((p) => p.name));
  let name = typed.trim().slice(0, PRESET_FILE.maxName);
  if (!name) name = freeName(`Preset ${presetStore.presets.length + 1}`, taken);
  const replace = taken.has(name);
  if (replace && !(await confirmReplace(name))) { presetStore.message = `“${name}” was kept as it was.`; renderPresets(); return; }
  const exists = `A preset named “${name}” exists already: choose another name, or delete that one first.`;
  const r = await changePresets('save', (list) => {
    // Saved meanwhile elsewhere under this name: replaced only when that was asked.
    if (!replace && list.some((p) => p.name === name)) throw new Error(exists);
    return { preset: presetOfDevice(name, s), replace };
  });
  if (r.ok) {
    if (field.value === typed) field.value = '';
    presetStore.message = replace ? `Replaced “${name}” with the current values.` : `Saved “${name}”.`;
  } else {
    presetStore.message = r.error;
  }
  renderPresets();
}

/** The device's confirmed values as a preset named `name`. @param {string} name @param {Snapshot} s @returns {Preset} */
function presetOfDevice(name, s) {
  return {
    name,
    saved_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    device: (store.state && store.state.device_ip) || null,
    values: valuesRecord(snapshotValues(s)),
  };
}

/** @param {string} name */
function confirmReplace(name) {
  return confirmDialog({
    title: `Replace “${name}”?`,
    body: [`The preset “${name}” will hold the device's current values instead of its own.`, 'Its place in the list stays; its old values are gone unless exported first.'],
    ok: 'Replace',
    danger: true,
  });
}

/** Replaces a stored preset with the device's current values, after asking. @param {string} name */
async function replacePreset(name) {
  if (presetEditBlock()) return;
  const s = snap();
  if (!s || !connected()) { presetStore.message = 'Connect to a device to save its confirmed values.'; renderPresets(); return; }
  if (!(await confirmReplace(name))) return;
  const r = await changePresets('save', (list) => { mustHold(name)(list); return { preset: presetOfDevice(name, s), replace: true }; });
  presetStore.message = r.ok ? `Replaced “${name}” with the current values.` : r.error;
  renderPresets();
}

/** Adds a copy of a preset right after it, as "Name (2)" or the next free name. @param {string} name */
async function duplicatePreset(name) {
  if (presetEditBlock()) return;
  const original = presetStore.presets.find((p) => p.name === name);
  if (!original) return;
  const copy = { ...original, name: freeName(name, new Set(presetStore.presets.map((p) => p.name))) };
  if (copy.name.length > PRESET_FILE.maxName) { presetStore.message = `“${name}” is too long a name to copy: rename it first.`; renderPresets(); return; }
  const r = await changePresets('save', (list) => {
    mustHold(name)(list);
    if (list.some((p) => p.name === copy.name)) copy.name = freeName(name, new Set(list.map((p) => p.name)));
    return { preset: copy, replace: false };
  });
  if (!r.ok) { presetStore.message = r.error; renderPresets(); return; }
  await changePresets('reorder', (list) => {
    const names = list.map((p) => p.name).filter((n) => n !== copy.name);
    names.splice(names.indexOf(name) + 1, 0, copy.name);
    return { names };
  });
  presetStore.message = `Copied “${name}” as “${copy.name}”.`;
  renderPresets();
}

/** @param {Preset[]} presets @param {string} fileName */
function exportPresets(presets, fileName) {
  download(new Blob([JSON.stringify(presetDocument(presets), null, 2) + '\n'], { type: 'application/json' }), fileName);
}

// Every file is checked before anything is added: one bad file imports nothing.
/** @param {File[]} files */
async function importFiles(files) {
  if (presetEditBlock() || !files.length) return;
  /** @type {Preset[]} */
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
  } else {
    // Clashing names become "Name (2)" in the store, against the list it holds then.
    const r = await changePresets('import', (list) => {
      if (list.length + found.length > PRESET_FILE.maxPresets) throw new Error(`Nothing was imported: the store keeps at most ${PRESET_FILE.maxPresets} presets.`);
      return { document: presetDocument(found) };
    });
    presetStore.message = r.ok
      ? `Imported ${found.length} ${found.length === 1 ? 'preset' : 'presets'} from ${files.length} ${files.length === 1 ? 'file' : 'files'}.`
      : r.error;
  }
  renderPresets();
}

/** @param {string} name @returns {(list: Preset[]) => void} */
const mustHold = (name) => (list) => {
  if (!list.some((p) => p.name === name)) throw new Error(`No preset is named “${name}” any more: it was renamed or deleted elsewhere.`);
};

/** @param {number} index */
async function deletePreset(index) {
  const preset = presetStore.presets[index];
  if (presetEditBlock() || !preset) return;
  const r = await changePresets('delete', (list) => { mustHold(preset.name)(list); return { name: preset.name }; });
  if (!r.ok) { presetStore.message = r.error; renderPresets(); return; }
  if (presetStore.deleted) clearTimeout(presetStore.deleted.timer);
  presetStore.deleted = { preset, index, timer: setTimeout(() => { presetStore.deleted = null; renderPresets(); }, DELETE_UNDO_MS) };
  presetStore.message = '';
  renderPresets();
  $('#preset-undelete').focus();
}
async function undeletePreset() {
  const d = presetStore.deleted;
  if (!d) return;
  clearTimeout(d.timer);
  presetStore.deleted = null;
  renderPresets();
  // Back under its name, or "Name (2)" when that is taken meanwhile, then back in its place.
  const r = await changePresets('import', () => ({ document: presetDocument([d.preset]) }));
  if (!r.ok) { presetStore.message = `“${d.preset.name}” was not restored: ${r.error}`; renderPresets(); return; }
  const name = presetStore.presets[presetStore.presets.length - 1].name;
  await changePresets('reorder', (list) => {
    const names = list.map((p) => p.name).filter((n) => n !== name);
    names.splice(Math.min(d.index, names.length), 0, name);
    return { names };
  });
  presetStore.message = `Restored “${name}”.`;
  renderPresets();
}

/** @param {number} index @param {HTMLElement} row */
function renamePreset(index, row) {
  if (presetEditBlock() || row.querySelector('.rename-input')) return;
  const preset = presetStore.presets[index];
  const nameEl = $('.preset-name', row);
  editName(nameEl, { value: preset.name, maxLength: PRESET_FILE.maxName, label: `New name for the preset ${preset.name}` }, async (save, name) => {
    nameEl.textContent = preset.name;
    if (save && name && name !== preset.name) {
      if (presetStore.presets.some((p, i) => i !== index && p.name === name)) {
        presetStore.message = `A preset named “${name}” exists already.`;
      } else {
        const r = await changePresets('rename', (list) => { mustHold(preset.name)(list); return { name: preset.name, new_name: name }; });
        presetStore.message = r.ok ? `Renamed to “${name}”.` : r.error;
      }
    }
    $('#preset-list').dataset.sig = '';
    renderPresets();
    const again = $$('#preset-list .preset').find((li) => $('.preset-name', li).textContent === (presetStore.presets.some((p) => p.name === name) ? name : preset.name));
    if (again) $('.preset-rename', again).focus();
  });
}

/** Moves a preset one place up (-1) or down (+1) in the stored order. @param {string} name @param {number} by */
async function movePreset(name, by) {
  if (presetEditBlock()) return;
  const r = await changePresets('reorder', (list) => {
    mustHold(name)(list);
    const names = list.map((p) => p.name).filter((n) => n !== name);
    const at = list.findIndex((p) => p.name === name);
    names.splice(clamp(at + by, 0, names.length), 0, name);
    return { names };
  });
  presetStore.message = r.ok ? '' : r.error;
  renderPresets();
  const row = $$('#preset-list .preset').find((li) => $('.preset-name', li).textContent === name);
  const button = row && $(by < 0 ? '.preset-up' : '.preset-down', row);
  if (button) button.focus();
}

/** @param {Preset} p @param {number} index */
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
  /** @param {string} cls @param {string} text @param {string} aria @param {() => void} onClick */
  const button = (cls, text, aria, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `btn btn-small ${cls}`;
    b.textContent = text;
    b.setAttribute('aria-label', `${aria} ${p.name}`);
    b.addEventListener('click', () => { if (!isDisabled(b)) onClick(); });
    actions.append(b);
  };
  button('preset-recall', 'Recall…', 'Recall', () => openRecall(presetStore.presets[index]));
  button('preset-export', 'Export', 'Export', () => exportPresets([presetStore.presets[index]], `lumivane-preset-${fileSlug(p.name)}.json`));
  button('preset-rename', 'Rename', 'Rename', () => renamePreset(index, li));
  button('preset-replace', 'Replace…', 'Replace with the current values:', () => replacePreset(p.name));
  button('preset-duplicate', 'Duplicate', 'Duplicate', () => duplicatePreset(p.name));
  button('preset-delete', 'Delete', 'Delete', () => deletePreset(index));
  button('preset-up', '↑', 'Move up', () => movePreset(p.name, -1));
  button('preset-down', '↓', 'Move down', () => movePreset(p.name, 1));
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
  for (const b of $$('.preset-rename, .preset-delete, .preset-duplicate', list)) setDisabled(b, !!editBlocked, editBlocked);
  const replaceBlock = editBlocked || (!connected() || !snap() ? 'Connect to a device to save its confirmed values.' : null);
  for (const b of $$('.preset-replace', list)) setDisabled(b, !!replaceBlock, replaceBlock);
  setDisabled($('#preset-export-all'), !presetStore.presets.length, 'No presets to export yet.');
  $$('.preset-up', list).forEach((b, i) => setDisabled(b, !!editBlocked || i === 0, editBlocked || 'First in the list.'));
  $$('.preset-down', list).forEach((b, i, all) => setDisabled(b, !!editBlocked || i === all.length - 1, editBlocked || 'Last in the list.'));
  // The preview opens while locked too, to look; only applying it is refused.
  const recallBlock = presetStore.progress ? RECALL_RUNNING : !snap() ? NOT_READ : null;
  for (const b of $$('.preset-recall', list)) setDisabled(b, !!recallBlock, recallBlock);
  setHidden($('#preset-empty'), presetStore.presets.length > 0);

  const saveBlock = editBlocked || (!connected() || !snap() ? 'Connect to a device to save its confirmed values.' : null);
  setDisabled($('#preset-save'), !!saveBlock, saveBlock);
  $input('#preset-name').readOnly = !!editBlocked;
  setDisabled($('#preset-import'), !!editBlocked, editBlocked);
  for (const box of $$('#safes input')) /** @type {HTMLInputElement} */ (box).disabled = !!editBlocked;

  const d = presetStore.deleted;
  setHidden($('#preset-deleted'), !d);
  if (d) setText($('#preset-deleted-text'), `Deleted “${d.preset.name}”.`);
  setText($('#preset-msg'), presetStore.message);
  const { notices } = presetStore;
  setText($('#store-notice'), [...new Set([presetStore.loadError, notices.presets, notices.settings, presetStore.writeError])].filter(Boolean).join(' '));

  const last = presetStore.undo.at(-1);
  const undoReason = undoBlock();
  setDisabled($('#undo'), !!undoReason, undoReason);
  setText($('#undo-what'), last ? `Last change: ${last.label}` : '');
  setText($('#undo-note'), undoReason && last ? undoReason : !last ? (presetStore.undoOff || 'Nothing to undo yet.') : '');
  setClass($('#undo-note'), 'is-refused', !!undoReason && (!!last || !!presetStore.undoOff));

  const prog = presetStore.progress;
  setHidden($('#recall-progress'), !prog);
  if (prog) {
    // The backend logs each confirmed set of the recall: the polls tell how far it got.
    const done = ((store.state && store.state.events) || []).filter((e) => e.kind === 'success' && !prog.seen.has(`${e.time}|${e.text}`)).length;
    prog.done = Math.min(done, prog.total);
    prog.last = prog.done ? stepText(prog.steps[prog.done - 1], store.labels) : '';
    setText($('#recall-progress'), `${prog.title}: ${prog.done} of ${prog.total} applied${prog.last ? ` · last: ${prog.last}` : ''}`);
  }
  renderRecallResult();
  if (presetStore.recall) renderRecall();
}

/**
 * What the device holds for a recall's failed set, read after it: a write may have taken
 * without its confirmation. '' when the backend did not say.
 * @param {{ step: Step, holds?: number | boolean | null }} failed @param {Record<string, string>} labels
 */
function failedHolds(failed, labels) {
  const c = failed.step.control;
  if (failed.holds === undefined) return '';
  if (failed.holds === null) return `What ${controlLabel(c, labels)} holds now could not be read.`;
  const held = showValue(c.field, failed.holds);
  if (failed.holds === failed.step.value) return `The device holds ${held} for ${controlLabel(c, labels)}: it took the change without confirming it.`;
  return `The device holds ${held} for ${controlLabel(c, labels)}.`;
}

function renderRecallResult() {
  const r = presetStore.result;
  const box = $('#recall-result');
  setHidden(box, !r);
  if (!r) return;
  const sig = JSON.stringify([r.title, r.applied.length, r.failed && r.failed.message, r.failed && r.failed.holds, r.mismatch, store.labels]);
  if (box.dataset.sig === sig) return;
  box.dataset.sig = sig;
  setClass(box, 'is-failed', !!r.failed);
  /** @param {string} cls @param {string} text */
  const para = (cls, text) => { const el = document.createElement('p'); el.className = cls; el.textContent = text; return el; };
  /** @type {HTMLElement[]} */
  const parts = [];
  if (r.failed) {
    parts.push(para('result-head', `${r.title} stopped: ${r.applied.length} of ${r.applied.length + 1 + r.rest.length} changes applied. The device keeps the values it confirmed.`));
    parts.push(para('result-failed', `Failed: ${stepText(r.failed.step, store.labels)} — ${r.failed.message}`));
    const holds = failedHolds(r.failed, store.labels);
    if (holds) parts.push(para('result-holds', holds));
    if (r.mismatch && r.mismatch.length) {
      parts.push(para('result-meanwhile', `Changed meanwhile, not by this recall: ${r.mismatch.map((c) => controlLabel(c, store.labels)).join(', ')}.`));
    }
  } else {
    parts.push(para('result-head', `${r.title}: all ${r.applied.length} ${r.applied.length === 1 ? 'change' : 'changes'} confirmed by the device.`));
    if (r.mismatch && r.mismatch.length) {
      parts.push(para('result-failed', `Changed meanwhile, not by this recall: ${r.mismatch.map((c) => controlLabel(c, store.labels)).join(', ')}.`));
    }
  }
  /** @param {string} title @param {Step[]} steps @param {string} cls */
  const listOf = (title, steps, cls) => {
    if (!steps.length) return;
    const ol = document.createElement('ol');
    ol.className = `result-list ${cls}`;
    ol.replaceChildren(...steps.map((st) => { const li = document.createElement('li'); li.textContent = stepText(st, store.labels); return li; }));
    parts.push(para('result-list-head', title), ol);
  };
  listOf(`Applied (${r.applied.length})`, r.applied, 'result-applied');
  // A failed set the device took all the same is not listed as not applied: its line above says so.
  if (r.failed) {
    const notApplied = r.failed.holds === r.failed.step.value ? r.rest : [r.failed.step, ...r.rest];
    listOf(`Not applied (${notApplied.length})`, notApplied, 'result-not-applied');
  }
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'btn btn-small';
  close.textContent = 'Dismiss';
  close.addEventListener('click', () => { presetStore.result = null; renderPresets(); });
  parts.push(close);
  box.replaceChildren(...parts);
}

/** @param {Element | null} el */
function isTextField(el) {
  if (!el) return false;
  if (/** @type {HTMLElement} */ (el).isContentEditable || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(/** @type {HTMLInputElement} */ (el).type);
}

function presetsInit() {
  const safes = $('#safes-list');
  safes.replaceChildren(...SAFES.map((s) => {
    const label = document.createElement('label');
    label.className = 'safe';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = s.id;
    box.checked = presetStore.safes.has(s.id);
    box.addEventListener('change', () => {
      const on = box.checked;
      if (on) presetStore.safes.add(s.id); else presetStore.safes.delete(s.id);
      const ask = { on };
      presetStore.safesAsked.set(s.id, ask);
      changeSettings((st) => ({ ...st, safes: SAFES.map((x) => x.id).filter((id) => (id === s.id ? on : st.safes.includes(id))) }))
        .finally(() => { if (presetStore.safesAsked.get(s.id) === ask) presetStore.safesAsked.delete(s.id); });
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
  $('#preset-export-all').addEventListener('click', () => {
    if (!isDisabled($('#preset-export-all'))) exportPresets(presetStore.presets, 'lumivane-presets.json');
  });
  $input('#preset-file').addEventListener('change', async (e) => {
    const input = /** @type {HTMLInputElement} */ (e.target);
    const files = Array.from(input.files || []);
    input.value = '';
    await importFiles(files);
  });
  $('#preset-undelete').addEventListener('click', undeletePreset);
  // Another page, here or in another browser, may have changed the store while this one was not looked at.
  window.addEventListener('focus', () => { refreshStore(); });
  document.addEventListener('visibilitychange', () => { if (!document.hidden) refreshStore(); });
  $('#undo').addEventListener('click', () => { if (!isDisabled($('#undo'))) undoLast(); });
  $('#recall-apply').addEventListener('click', (e) => { if (isDisabled($('#recall-apply'))) e.preventDefault(); });
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || e.key.toLowerCase() !== 'z') return;
    if (isTextField(document.activeElement) || document.querySelector('dialog[open]')) return;
    e.preventDefault();
    undoLast();
  });
}

/* ------------------------------------------- phones and tablets on the local network */

/**
 * @typedef {{ id: string, name: string, browser: string, role: string, paired_at: string, last_seen: string | null, online: boolean }} LanDevice
 * @typedef {{ link: string, qr: string, expires_in: number, role: string }} LanCode
 * @typedef {{ address: string, port: number, pairing: boolean, code: LanCode | null, devices: LanDevice[] }} LanNews
 */

// The bar on a paired phone or tablet: the device it works and what it may do.
function renderClient() {
  const client = store.config && store.config.client;
  setHidden($('#client-bar'), !client);
  setClass(document.body, 'is-watch-only', watchOnly(store));
  if (!client) return;
  const s = store.state;
  const device = s && s.demo ? 'Demo' : (s && s.device_ip) || 'none connected';
  setText($('#client-device'), device);
  setText($('#client-who'), `Paired as ${client.name} · ${client.role}`);
  const off = watchOnly(store) ? VIEW_ONLY : null;
  for (const b of $$('.card .rename')) setDisabled(b, !!off, off);
}

/**
 * The page gives way to one message: the pairing, its refusal, or the lack of one.
 * @param {string} title @param {string[]} lines @param {boolean} [waiting] the pairing is on its way
 */
function showPairPage(title, lines, waiting = false) {
  document.body.dataset.pair = waiting ? 'pairing' : 'needed';
  setText($('#pair-title'), title);
  $('#pair-text').replaceChildren(...lines.filter(Boolean).map((line) => { const el = document.createElement('p'); el.textContent = line; return el; }));
  $('#pair-page').focus();
}
function hidePairPage() { delete document.body.dataset.pair; }

// A 401: this browser holds no pairing this program knows. Everything stops but a slow look at
// whether it has been paired since (in another tab), which brings the page back.
function becomeUnpaired() {
  if (store.unpaired) return;
  store.unpaired = true;
  clearTimeout(timers.state);
  clearTimeout(timers.meters);
  clearTimeout(news.reopen);
  resign();
  dropChanges(PAIR_FIRST);
  showPairPage('Pair this device first', [SCAN_LINE]);
  showControls();
  timers.pairCheck = setTimeout(recheckPairing, LAN.recheckMs);
}
async function recheckPairing() {
  try {
    const res = await fetch('/api/config', { cache: 'no-store' });
    if (res.ok) { location.reload(); return; }
  } catch { /* the program is away; asked again later */ }
  timers.pairCheck = setTimeout(recheckPairing, LAN.recheckMs);
}

/**
 * What to do after a refused pairing, where the refusal's own words do not say it.
 * @param {number} status @param {string} message
 */
function pairAdvice(status, message) {
  if (message === PAIRING_PAUSED) return 'Resume pairing in the Phones and tablets panel on the computer, then scan a new code.';
  if (status === 403 || status === 429) return '';
  return 'Show a new pairing code on the computer (Phones and tablets) and scan it again.';
}

/**
 * Pairs this browser with the code from the link it was opened with; resolves whether it worked.
 * @param {string} code
 */
async function pairDevice(code) {
  if (!code) {
    showPairPage('This pairing link has no code', ['Open the link the computer shows, whole, or scan its QR code.', SCAN_LINE]);
    return false;
  }
  showPairPage('Pairing this device…', ['This takes a moment.'], true);
  let res;
  try {
    res = await fetch('/api/pair', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
  } catch {
    showPairPage('Lumivane is not answering', ['The computer could not be reached. Check that this device is on the same network, then scan the code again.']);
    return false;
  }
  let data = null;
  try { data = await res.json(); } catch { /* reported by status */ }
  if (res.ok) { hidePairPage(); return true; }
  const message = data && typeof data.error === 'string' ? data.error : `Pairing failed (${res.status}).`;
  showPairPage('This device was not paired', [message, pairAdvice(res.status, message)]);
  return false;
}

/* the computer's panel of phones and tablets (only where the program offers LAN access) */

const lan = {
  /** @type {LanNews | null} the last body read; null while the panel is not offered */
  data: null,
  nextRole: 'control',
  codeDue: 0,             // performance.now() when the shown code runs out
  /** @type {string | null} the code the last body carried, to tell a new one */
  codeLink: null,
  note: '',               // what became of the last code shown
  error: '',
  /** @type {string | null} the action on its way */
  busy: null,
  pushed: false,          // the stream tells of changes: no re-reading needed
  timer: 0,
  tick: 0,
};
const loopbackPage = () => location.hostname === '127.0.0.1' || location.hostname === 'localhost';

async function loadLan() {
  clearTimeout(lan.timer);
  // Phones are never offered the panel; the program answers them 404 anyway.
  if (!loopbackPage() || store.unpaired) return;
  const r = await storeFetch('/api/lan');
  // Without LAN access the program says so; older ones answered 404.
  const off = r.status === 404 || (r.status === 200 && r.data && r.data.enabled === false);
  if (off) { lan.data = null; renderLan(); return; }
  if (r.status === 200) takeLan(r.data);
  scheduleLan();
}
function scheduleLan() {
  clearTimeout(lan.timer);
  if (!lan.data || lan.pushed) return;
  lan.timer = setTimeout(loadLan, document.hidden ? LAN.hiddenRefreshMs : LAN.refreshMs);
}
/** The stream's news of the panel. @param {any} data */
function lanNews(data) {
  if (!loopbackPage() || !data || !Array.isArray(data.devices)) return;
  lan.pushed = true;
  clearTimeout(lan.timer);
  takeLan(data);
}
/** @param {any} data */
function takeLan(data) {
  if (!data || !Array.isArray(data.devices)) return;
  const before = lan.data;
  lan.data = /** @type {LanNews} */ (data);
  const code = lan.data.code;
  if (code) lan.note = '';
  else if (before && before.code && lan.data.pairing) {
    const added = lan.data.devices.filter((d) => !before.devices.some((b) => b.id === d.id));
    lan.note = added.length ? `Paired: ${added.map((d) => d.name).join(', ')}.` : 'The code has run out. Show a new one.';
  }
  if (code && code.link !== lan.codeLink) lan.codeDue = performance.now() + Math.max(0, code.expires_in) * 1000;
  else if (code && typeof code.expires_in === 'number') lan.codeDue = Math.min(lan.codeDue, performance.now() + code.expires_in * 1000);
  lan.codeLink = code ? code.link : null;
  renderLan();
}

/**
 * One of the panel's actions; its answer is the panel's new body.
 * @param {string} route @param {object} body
 */
async function lanPost(route, body) {
  if (lan.busy) return false;
  lan.busy = route;
  lan.error = '';
  renderLan();
  const r = await storeFetch(`/api/lan/${route}`, body);
  lan.busy = null;
  if (r.status === 200) takeLan(r.data);
  else lan.error = storeError(r);
  renderLan();
  scheduleLan();
  return r.status === 200;
}

/** m:ss @param {number} seconds */
const countdown = (seconds) => `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;

function renderLan() {
  const panel = $('#lan');
  const d = lan.data;
  setHidden(panel, !d);
  setClass(document.body, 'has-lan', !!d);
  clearTimeout(lan.tick);
  if (!d) return;
  const off = store.needsReload ? 'Reload the page first.' : store.backendDown ? 'Lumivane is not answering.' : null;
  const block = off || (lan.busy ? PLEASE_WAIT : null);
  const pairing = $('#lan-pairing');
  setText(pairing, d.pairing ? 'Pause pairing' : 'Resume pairing');
  setAttr(pairing, 'aria-pressed', String(!d.pairing));
  setDisabled(pairing, !!block, block);
  const base = `http://${d.address}:${d.port}`;
  setText($('#lan-status'), d.pairing
    ? `Phones and tablets on your network reach this page at ${base} once paired. Show a code and scan it with the phone's camera.`
    : 'Pairing is paused: no new phone or tablet can pair. Paired ones keep working.');
  for (const b of $$('#lan-role .choice')) {
    setAttr(b, 'aria-pressed', String(b.dataset.role === lan.nextRole));
    setDisabled(b, !!off, off);
  }
  const codeBlock = block || (d.pairing ? null : PAIRING_PAUSED);
  setDisabled($('#lan-code'), !!codeBlock, codeBlock);

  const code = d.code;
  const left = code ? Math.ceil((lan.codeDue - performance.now()) / 1000) : 0;
  const live = !!code && left > 0;
  setHidden($('#lan-code-box'), !live);
  if (live) {
    const img = /** @type {HTMLImageElement} */ ($('#lan-qr'));
    if (img.getAttribute('src') !== code.qr) img.src = code.qr;
    img.alt = `QR code of the pairing link below; it pairs a phone or tablet as ${code.role}.`;
    setText($('#lan-link'), code.link);
    setText($('#lan-expiry'), `Pairs one device as ${code.role}. Valid for ${countdown(left)}.`);
    lan.tick = setTimeout(renderLan, 1000);
  }
  setText($('#lan-expired'), live ? '' : code ? 'The code has run out. Show a new one.' : lan.note);
  setText($('#lan-error'), lan.error);

  setHidden($('#lan-empty'), d.devices.length > 0);
  renderLanDevices(d.devices, block);
}

/** @param {LanDevice[]} devices @param {string | null} block */
function renderLanDevices(devices, block) {
  const list = $('#lan-devices');
  // A name being typed is left alone until it is done.
  if (list.querySelector('.rename-input')) return;
  const rows = new Map($$('.lan-device', list).map((li) => [li.dataset.id, li]));
  const wanted = devices.map((dev) => {
    const sig = JSON.stringify(dev);
    let li = rows.get(dev.id);
    if (!li || li.dataset.sig !== sig) {
      const fresh = lanDeviceRow(dev);
      fresh.dataset.sig = sig;
      // Focus stays on the same button of a row drawn again.
      const focused = li && li.contains(document.activeElement) ? /** @type {HTMLElement} */ (document.activeElement).dataset.part : null;
      if (li) li.replaceWith(fresh);
      li = fresh;
      if (focused) { const again = li.querySelector(`[data-part="${focused}"]`); if (again) /** @type {HTMLElement} */ (again).focus(); }
    }
    return li;
  });
  const same = wanted.length === list.children.length && wanted.every((li, i) => list.children[i] === li);
  if (!same) list.replaceChildren(...wanted);
  for (const b of $$('button', list)) setDisabled(b, !!block, block);
}

/** @param {string} iso */
const lanWhen = (iso) => (Number.isNaN(Date.parse(iso)) ? iso : presetWhen(iso));

/** @param {LanDevice} dev */
function lanDeviceRow(dev) {
  const li = document.createElement('li');
  li.className = 'lan-device';
  li.dataset.id = dev.id;
  const head = document.createElement('div');
  head.className = 'lan-device-head';
  const name = document.createElement('strong');
  name.className = 'lan-device-name';
  name.textContent = dev.name;
  const rename = document.createElement('button');
  rename.type = 'button';
  rename.className = 'btn-icon rename';
  rename.dataset.part = 'rename';
  rename.textContent = '✎';
  rename.title = 'Rename';
  rename.setAttribute('aria-label', `Rename ${dev.name}`);
  const online = document.createElement('span');
  online.className = `chip lan-online${dev.online ? ' is-online' : ''}`;
  online.textContent = dev.online ? 'Online' : 'Offline';
  head.append(name, rename, online);
  const meta = document.createElement('p');
  meta.className = 'hint lan-device-meta';
  meta.textContent = `${dev.browser || 'Unknown browser'} · paired ${lanWhen(dev.paired_at)} · ${dev.last_seen ? `last seen ${lanWhen(dev.last_seen)}` : 'not seen since pairing'}`;
  const actions = document.createElement('div');
  actions.className = 'row lan-device-actions';
  const seg = document.createElement('div');
  seg.className = 'seg';
  seg.setAttribute('role', 'group');
  seg.setAttribute('aria-label', `Role of ${dev.name}`);
  for (const role of LAN.roles) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'choice';
    b.dataset.part = `role-${role}`;
    b.textContent = role === 'control' ? 'Control' : 'View only';
    b.setAttribute('aria-pressed', String(dev.role === role));
    b.addEventListener('click', () => {
      if (!isDisabled(b) && dev.role !== role) lanPost('device', { id: dev.id, role });
    });
    seg.append(b);
  }
  const revoke = document.createElement('button');
  revoke.type = 'button';
  revoke.className = 'btn btn-small lan-revoke';
  revoke.dataset.part = 'revoke';
  revoke.textContent = 'Revoke…';
  revoke.setAttribute('aria-label', `Revoke ${dev.name}`);
  revoke.addEventListener('click', async () => {
    if (isDisabled(revoke)) return;
    const yes = await confirmDialog({
      title: `Revoke ${dev.name}?`,
      body: [`${dev.name} loses access at once: its page stops and asks to be paired again.`, 'To use it again, pair it with a new code.'],
      ok: 'Revoke',
      danger: true,
    });
    if (yes) lanPost('revoke', { id: dev.id });
  });
  actions.append(seg, revoke);
  rename.addEventListener('click', () => {
    if (isDisabled(rename)) return;
    editName(name, { value: dev.name, maxLength: 40, label: `New name for ${dev.name}` }, (save, v) => {
      name.textContent = dev.name;
      if (save && v && v !== dev.name) lanPost('device', { id: dev.id, name: v }).then(() => { const again = $(`.lan-device[data-id="${dev.id}"] .rename`); if (again) again.focus(); });
      else rename.focus();
      if (!save || !v || v === dev.name) renderLan();
    });
  });
  li.append(head, meta, actions);
  return li;
}

function wireLan() {
  $('#lan-pairing').addEventListener('click', () => {
    const b = $('#lan-pairing');
    if (!isDisabled(b) && lan.data) lanPost('pairing', { open: !lan.data.pairing });
  });
  for (const b of $$('#lan-role .choice')) {
    b.addEventListener('click', () => {
      if (isDisabled(b)) return;
      lan.nextRole = b.dataset.role || 'control';
      renderLan();
    });
  }
  $('#lan-code').addEventListener('click', () => { if (!isDisabled($('#lan-code'))) lanPost('code', { role: lan.nextRole }); });
  document.addEventListener('visibilitychange', () => { if (!document.hidden && lan.data && !lan.pushed) loadLan(); });
}

/* ---------------------------------------------------------------- start-up */

/** @param {string} local @param {string} device */
function connect(local, device) {
  return runAction('connect', { local_ip: local, device_ip: device });
}

/** @param {string} text */
function flashLogNote(text) {
  setText($('#log-note'), text);
  clearTimeout(timers.logNote);
  timers.logNote = setTimeout(() => setText($('#log-note'), ''), 4000);
}

function wire() {
  $('#lock').addEventListener('click', () => {
    store.locked = !store.locked;
    writeStorage(KEYS.lock, store.locked);
    dropChanges(LOCKED);
    render();
  });
  $('#reload-btn').addEventListener('click', () => location.reload());
  $('#clear-clips').addEventListener('click', () => {
    for (const m of meters) if (m.clip) { m.clip = false; drawClip(m, renderClearClips); }
  });
  $('#away-close').addEventListener('click', () => { store.away = null; render(); });
  $('#error-close').addEventListener('click', () => {
    store.dismissedError = store.state && store.state.error;
    render();
  });
  document.addEventListener('visibilitychange', () => {
    newsVisibility();
    if (document.hidden) { scheduleStatePoll(); return; }
    if (news.polling) pollState();
    syncMeterLoop();
  });
  wireConnection();
  wireLog();
  wireBigMeters();
  wireLan();
}

function wireConnection() {
  const iface = ifaceSelect();
  iface.addEventListener('change', () => {
    ifaceTouched = true;
    const ip = iface.value;
    if (isIpv4(ip)) changeSettings((st) => ({ ...st, interface: ip }));
    store.discovered = false;
    renderIfaceDetail();
    render();
  });
  // The interface list is read afresh when the chooser is opened, so a newly plugged adapter shows up.
  iface.addEventListener('focus', () => { if (store.config && !store.needsReload) loadConfig(); });
  const dev = $input('#device-ip');
  dev.addEventListener('input', () => { deviceIpTouched = true; renderCandidatesPicked(); });
  dev.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); $('#connect').click(); } });

  $('#connect').addEventListener('click', () => {
    if (isDisabled($('#connect'))) return;
    const device = dev.value.trim();
    const local = iface.value;
    if (!(store.config && store.config.demo)) {
      if (!local) { store.connError = 'Choose an available network interface.'; render(); return; }
      if (!device) { store.connError = 'Type the device address, or use Discover to find it.'; render(); dev.focus(); return; }
    }
    if (isIpv4(local) || isIpv4(device)) {
      changeSettings((st) => ({ ...st, interface: isIpv4(local) ? local : st.interface, device: isIpv4(device) ? device : st.device }));
    }
    if (!connected()) { connect(local, device); return; }
    const s = store.state;
    confirmDialog({
      title: 'Connect again?',
      body: [`Connecting drops the connection to ${s.device_ip || 'the device'} and reads every value again${device && device !== s.device_ip ? ` from ${device}` : ''}.`,
        'Until the new values are read, the last ones stay on screen, dimmed.'],
      ok: 'Connect again',
    }).then((yes) => { if (yes && !actionBlock(store)) connect(local, device); });
  });
  $('#reconnect').addEventListener('click', () => {
    const s = store.state;
    if (isDisabled($('#reconnect')) || !s) return;
    connect(s.local_ip, s.device_ip);
  });
  $('#auto-reconnect-now').addEventListener('click', () => { if (!isDisabled($('#auto-reconnect-now'))) reconnectOrder('now'); });
  $('#auto-reconnect-stop').addEventListener('click', () => { if (!isDisabled($('#auto-reconnect-stop'))) reconnectOrder('stop'); });
  const byItself = $input('#auto-reconnect-setting');
  byItself.addEventListener('change', () => changeSettings((st) => ({ ...st, auto_reconnect: byItself.checked })));
  $('#disconnect').addEventListener('click', () => { if (!isDisabled($('#disconnect'))) runAction('disconnect', {}); });
  $('#refresh').addEventListener('click', () => { if (!isDisabled($('#refresh'))) runAction('refresh', {}); });
  $('#discover').addEventListener('click', async () => {
    if (isDisabled($('#discover'))) return;
    const local = iface.value;
    if (!local) { store.connError = 'Choose an available network interface.'; render(); return; }
    store.discovered = false;
    const ok = await runAction('discover', { local_ip: local });
    store.discovered = ok;
    render();
    const first = $('#candidates .candidate');
    if (ok && first && !dev.value.trim()) first.focus();
  });
}

function wireLog() {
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
    /** @param {number} n */
    const pad = (n) => String(n).padStart(2, '0');
    const stamp = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
    download(new Blob([`Lumivane event log, saved ${now.toString()}\n\n${logText()}`], { type: 'text/plain' }), `lumivane-log-${stamp}.txt`);
    flashLogNote('Log saved as a text file.');
  });
}

function start() {
  api.onUnpaired = becomeUnpaired;
  // A pairing link: its code leaves the address bar (and the history) before anything else happens.
  const pairing = location.pathname === '/pair';
  const code = pairing ? location.hash.slice(1) : '';
  if (pairing) history.replaceState(null, '', '/');
  // The stream and the configuration (or the pairing first) are asked for before the page is
  // built, so the network and the DOM work overlap.
  if (pairing) pairThenBegin(code); else begin();
  // A page whose first values are slow to come still shows its controls, marked as not read yet.
  timers.opening = setTimeout(showControls, OPENING_WAIT_MS);
  store.held = heldFromBefore();
  buildCards();
  buildMeterScales();
  presetsInit();
  wire();
  render();
  timers.age = setInterval(() => { if (!document.hidden) renderValuesNote(); }, 1000);
}

/** @param {string} [opening] the opening read's path */
function begin(opening) {
  openingState(opening);
  startNews();
  loadConfig();
  storeStart();
}

/** @param {string} code */
async function pairThenBegin(code) {
  // The head's preload was answered before this browser was paired: it is taken and let go.
  fetch('/api/state?opening').catch(() => {});
  if (await pairDevice(code)) begin('/api/state?paired');
}

if (typeof document !== 'undefined') start();
