// The launcher's OSC side as show-control tools use it: liblo's oscsend and oscdump and the
// osc.js library, against the demo on loopback and, for the allow list, on the test
// network's dpro0 address. Every wait is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import dgram from 'node:dgram';
import osc from 'osc';

const LAUNCHER = process.env.LUMIVANE_LAUNCHER;
const HOST_IP = '169.254.105.31';
const DEVICE_SIDE_IP = '169.254.217.249';

async function eventually(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Launcher {
  constructor(args, env = {}) {
    this.dataDir = mkdtempSync(join(tmpdir(), 'lumivane-osc-'));
    this.out = '';
    this.err = '';
    this.proc = spawn(LAUNCHER, args, { env: { ...process.env, LUMIVANE_DATA_DIR: this.dataDir, ...env } });
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.err += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }
  async ready() {
    await eventually(() => this.out.includes('Press Ctrl+C to stop.'), 'the launcher to serve');
    this.httpPort = Number(this.out.match(/Lumivane: http:\/\/127\.0\.0\.1:(\d+)/)[1]);
    this.oscPort = Number(this.out.match(/OSC: udp:\/\/[\d.]+:(\d+)/)[1]);
    return this;
  }
  async stop() {
    this.proc.kill('SIGINT');
    const code = await Promise.race([this.exited, sleep(8000).then(() => 'hung')]);
    if (code === 'hung') this.proc.kill('SIGKILL');
    rmSync(this.dataDir, { recursive: true, force: true });
    return code;
  }
  url(path) { return `http://127.0.0.1:${this.httpPort}${path}`; }
  async post(path, body) {
    const config = await (await fetch(this.url('/api/config'))).json();
    const r = await fetch(this.url(path), {
      method: 'POST', headers: { 'X-DPRO-Token': config.token }, body: JSON.stringify(body),
    });
    return { status: r.status, body: await r.json() };
  }
  async state() { return (await fetch(this.url('/api/state'))).json(); }
}

// An osc.js port on `address`, keeping what it receives.
async function client(address = '127.0.0.1') {
  const port = new osc.UDPPort({ localAddress: address, localPort: 0, metadata: true });
  const received = [];
  port.on('message', (message, timeTag, info) => received.push({ ...message, from: info }));
  port.on('error', () => {});
  await new Promise((resolve) => { port.on('ready', resolve); port.open(); });
  return {
    port: port.socket.address().port,
    received,
    send(to, toPort, address, args = []) { port.send({ address, args }, to, toPort); },
    find(address, pred = () => true) { return received.find((m) => m.address === address && pred(m.args)); },
    close() { port.close(); },
  };
}

function oscsend(...args) {
  return new Promise((resolve, reject) => {
    execFile('oscsend', args.map(String), { timeout: 5000 }, (error) => (error ? reject(error) : resolve()));
  });
}

// oscdump on `port`, its lines kept ("/lumivane/input/1/gain i 30" and the like).
function oscdump(port) {
  const proc = spawn('oscdump', ['-L', String(port)]);
  const dump = { lines: [], proc };
  let rest = '';
  proc.stdout.on('data', (d) => {
    const parts = (rest + d).split('\n');
    rest = parts.pop();
    // The first word is the time tag.
    for (const line of parts) dump.lines.push(line.split(' ').slice(1).join(' '));
  });
  dump.has = (line) => dump.lines.includes(line);
  dump.close = () => proc.kill();
  // Bound once its port shows in the kernel's UDP table: read locally, nothing sent.
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')} `;
  dump.ready = () => eventually(() => ['/proc/net/udp', '/proc/net/udp6'].some((f) => {
    try { return readFileSync(f, 'utf8').includes(hex); } catch { return false; }
  }), `oscdump listening on ${port}`);
  return dump;
}

const int = (value) => ({ type: 'i', value });
const float = (value) => ({ type: 'f', value });
const str = (value) => ({ type: 's', value });

let demo;
before(async () => { demo = await new Launcher(['--demo', '--port', '0', '--osc', '0']).ready(); });
after(async () => { assert.equal(await demo.stop(), 0); });

test('oscsend rides a gain and a subscribed oscdump shows each confirmed value', async () => {
  const dump = oscdump(9123);
  try {
    await dump.ready();
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/subscribe', 'ii', 30, 9123);
    // A new subscriber starts from the whole truth.
    await eventually(() => dump.has('/lumivane/link/outputs i 1'), 'the first full report');
    assert.ok(dump.has('/lumivane/connected i 1'));
    assert.ok(dump.has('/lumivane/output/1/level f -1.500000'));
    for (const gain of [27, 30, 33]) {
      await oscsend('127.0.0.1', demo.oscPort, '/lumivane/input/1/gain', 'i', gain);
      await eventually(() => dump.has(`/lumivane/input/1/gain i ${gain}`), `gain ${gain} confirmed`);
    }
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/output/2/level', 'f', -6);
    // The outputs are linked in the demo: both confirmed, each in its own datagram.
    await eventually(() => dump.has('/lumivane/output/2/level f -6.000000'), 'the level');
    await eventually(() => dump.has('/lumivane/output/1/level f -6.000000'), 'the linked level');
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/input/1/mode', 's', 'line');
    await eventually(() => dump.has('/lumivane/input/1/mode s "line"'), 'mode line');
    const state = await demo.state();
    assert.equal(state.snapshot.inputs[0].gain, 33);
    assert.equal(state.snapshot.outputs[1].level, 243);
    assert.equal(state.events.find((e) => e.text.startsWith('Input 1 · gain → 33 dB')).kind, 'success');
  } finally {
    dump.close();
  }
});

test("the stream's log names an OSC change's source", async () => {
  const controller = new AbortController();
  const stream = await fetch(demo.url('/api/events'), { signal: controller.signal });
  const reader = stream.body.getReader();
  let text = '';
  let opened = false;
  let openedNow;
  const open = new Promise((resolve) => { openedNow = resolve; });
  const found = (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return false;
      text += Buffer.from(value).toString();
      if (!opened && text.includes('event: state')) { opened = true; openedNow(); }
      if (/"text": "Output 1 \\u00b7 mute \\u2192 On \\u00b7 demo"[^\n]*"source": "OSC 127\.0\.0\.1"/.test(text)) return true;
    }
  })();
  try {
    // The stream's first state: from here on it hears every change.
    await Promise.race([open, sleep(10000)]);
    assert.ok(opened, 'the stream never opened');
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/output/1/mute', 'i', 1);
    assert.equal(await Promise.race([found, sleep(10000).then(() => 'timed out')]), true, text);
  } finally {
    controller.abort();
    found.catch(() => {});
  }
  await oscsend('127.0.0.1', demo.oscPort, '/lumivane/output/1/mute', 'i', 0);
  // oscsend returns once its datagram is out: the next test reads the mute back.
  await eventually(async () => (await demo.state()).snapshot.outputs[0].mute === false, 'output 1 unmuted again');
});

test('a query answers the confirmed value in its type at the asking port', async () => {
  const c = await client();
  try {
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/gain');
    c.send('127.0.0.1', demo.oscPort, '/lumivane/output/1/mute');
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/mode');
    c.send('127.0.0.1', demo.oscPort, '/lumivane/connected');
    await eventually(() => c.received.length >= 4, 'four answers');
    assert.deepEqual(c.find('/lumivane/input/2/gain').args, [int(18)]);
    assert.deepEqual(c.find('/lumivane/output/1/mute').args, [int(0)]);
    assert.deepEqual(c.find('/lumivane/input/2/mode').args, [str('mic')]);
    assert.deepEqual(c.find('/lumivane/connected').args, [int(1)]);
  } finally {
    c.close();
  }
});

test('relative steps add up and stop at the end of the range', async () => {
  const c = await client();
  try {
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/gain/step', [int(1)]);
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/gain/step', [int(1)]);
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/gain/step', [float(1)]);
    await eventually(() => c.find('/lumivane/input/2/gain', (a) => a[0].value === 27), 'gain 18 + 3 steps');
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/gain/step', [int(40)]);
    await eventually(() => c.find('/lumivane/input/2/gain', (a) => a[0].value === 66), 'gain stops at 66');
    c.send('127.0.0.1', demo.oscPort, '/lumivane/output/1/level/step', [float(-500)]);
    await eventually(() => c.find('/lumivane/output/1/level', (a) => a[0].value === -127.5), 'level stops at the floor');
    assert.equal(c.find('/lumivane/error'), undefined);
  } finally {
    c.close();
  }
});

test('a meter lease brings four levels and four peaks in dB at 25 Hz at most', async () => {
  const c = await client();
  try {
    c.send('127.0.0.1', demo.oscPort, '/lumivane/meters/subscribe', [int(2)]);
    await eventually(() => c.received.filter((m) => m.address === '/lumivane/meters').length >= 10, 'ten meter frames');
    const frames = c.received.filter((m) => m.address === '/lumivane/meters');
    for (const frame of frames) {
      assert.equal(frame.args.length, 8);
      for (const arg of frame.args) {
        assert.equal(arg.type, 'f');
        assert.ok(arg.value >= -47 && arg.value <= -9, `demo level ${arg.value}`);
      }
    }
    // No state feedback on a meter lease.
    assert.equal(c.received.filter((m) => m.address !== '/lumivane/meters').length, 0);
    const start = c.received.length;
    await sleep(1000);
    const rate = c.received.length - start;
    assert.ok(rate <= 26, `${rate} frames in a second`);
    await sleep(1200);
    const lapsed = c.received.length;
    await sleep(300);
    assert.equal(c.received.length, lapsed, 'nothing once the lease lapsed');
  } finally {
    c.close();
  }
});

test('a lease that lapses stops the feedback', async () => {
  const c = await client();
  const dump = oscdump(9124);
  try {
    await dump.ready();
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/subscribe', 'ii', 30, 9124);
    c.send('127.0.0.1', demo.oscPort, '/lumivane/subscribe', [int(1)]);
    await eventually(() => c.find('/lumivane/link/outputs'), 'the full report');
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/output/2/mute', 'i', 1);
    await eventually(() => c.find('/lumivane/output/2/mute', (a) => a[0].value === 1), 'the change within the lease');
    await sleep(1500);
    const count = c.received.length;
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/output/2/mute', 'i', 0);
    await eventually(() => dump.has('/lumivane/output/2/mute i 0'), 'the change at the other subscriber');
    await sleep(300);
    assert.equal(c.received.length, count, 'nothing after the lease lapsed');
  } finally {
    dump.close();
    c.close();
  }
});

test('48V is refused without the arm and allowed with it', async () => {
  const c = await client();
  try {
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/phantom', [int(1)]);
    await eventually(() => c.find('/lumivane/input/2/phantom'), 'the truth after the refusal');
    const error = c.find('/lumivane/error');
    assert.equal(error.args[0].value, '/lumivane/input/2/phantom');
    assert.match(error.args[1].value, /arm\/phantom/);
    assert.deepEqual(c.find('/lumivane/input/2/phantom').args, [int(0)]);
    assert.equal((await demo.state()).snapshot.inputs[1].phantom, false);

    c.received.length = 0;
    // The arm from another port of the same address counts.
    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/arm/phantom', 'i', 1);
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/phantom', [{ type: 'T', value: true }]);
    await eventually(() => c.find('/lumivane/input/2/phantom', (a) => a[0].value === 1), '48V confirmed on');
    assert.equal(c.find('/lumivane/error'), undefined);
    assert.equal((await demo.state()).snapshot.inputs[1].phantom, true);
  } finally {
    c.close();
  }
});

test('a refused value is answered with /lumivane/error and the truth', async () => {
  const c = await client();
  try {
    const before = (await demo.state()).snapshot.inputs[0].gain;
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/1/gain', [int(69)]);
    await eventually(() => c.find('/lumivane/input/1/gain'), 'the truth');
    assert.deepEqual(c.find('/lumivane/error').args,
      [str('/lumivane/input/1/gain'), str('Gain must be 0–66 dB in 3 dB steps.')]);
    assert.deepEqual(c.find('/lumivane/input/1/gain').args, [int(before)]);

    // The service's own refusal: PAD in Mic mode.
    c.received.length = 0;
    c.send('127.0.0.1', demo.oscPort, '/lumivane/input/2/pad', [int(1)]);
    await eventually(() => c.find('/lumivane/input/2/pad'), 'the truth after the service refused');
    assert.deepEqual(c.find('/lumivane/error').args,
      [str('/lumivane/input/2/pad'), str('PAD is available only in Line mode.')]);
    assert.deepEqual(c.find('/lumivane/input/2/pad').args, [int(0)]);
  } finally {
    c.close();
  }
});

test('a preset is recalled by name with the standing safes', async () => {
  const values = {
    inputs: [{ channel: 1, gain: 45, phantom: false, hpf: false, pad: false, mode: 0 },
             { channel: 2, gain: 12, phantom: true, hpf: false, pad: false, mode: 0 }],
    outputs: [{ channel: 1, level: 200, mute: false }, { channel: 2, level: 200, mute: false }],
    input_link: false, output_link: true,
  };
  let r = await demo.post('/api/presets/save', {
    revision: 0, preset: { name: 'Soundcheck A', saved_at: '2026-01-31T18:30:00Z', device: null, values },
  });
  assert.equal(r.status, 200);
  // Modes and filters stay as they are on a recall: a standing safe.
  r = await demo.post('/api/settings', {
    revision: 0,
    settings: { interface: null, device: null, safes: ['input-modes'], channel_names: {}, preset_order: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const hpf1 = (await demo.state()).snapshot.inputs[0].hpf;
  assert.equal(hpf1, true);
  r = await demo.post('/api/set', { group: 'input', field: 'phantom', channel: 2, value: false });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const before = (await demo.state()).snapshot;

  const c = await client();
  try {
    // It switches 48V on for input 2: without the arm nothing is sent.
    c.send('127.0.0.1', demo.oscPort, '/lumivane/preset/recall', [str('Soundcheck A')]);
    await eventually(() => c.find('/lumivane/error'), 'the refusal without the arm');
    assert.deepEqual(c.find('/lumivane/error').args,
      [str('/lumivane/preset/recall'), str('48V would go on for input 2: send /lumivane/arm/phantom 1 first.')]);
    assert.deepEqual((await demo.state()).snapshot, before);
    c.received.length = 0;

    await oscsend('127.0.0.1', demo.oscPort, '/lumivane/arm/phantom', 'i', 1);
    c.send('127.0.0.1', demo.oscPort, '/lumivane/preset/recall', [str('Soundcheck A')]);
    await eventually(() => c.find('/lumivane/preset/recall'), 'the recall confirmed');
    // The name, the sets applied, and the values held: at least input 1's filter, by the standing safe.
    const [name, applied, held] = c.find('/lumivane/preset/recall').args;
    assert.deepEqual(name, str('Soundcheck A'));
    assert.equal(applied.type, 'i');
    assert.ok(applied.value >= 4, `${applied.value} sets applied`);
    assert.equal(held.type, 'i');
    assert.ok(held.value >= 1, `${held.value} values held`);
    const state = await demo.state();
    assert.equal(state.snapshot.inputs[0].gain, 45);
    assert.equal(state.snapshot.outputs[0].level, 200);
    assert.equal(state.snapshot.inputs[0].hpf, hpf1);
    assert.equal(state.snapshot.inputs[1].phantom, true);

    c.send('127.0.0.1', demo.oscPort, '/lumivane/preset/recall', [str('Nope')]);
    await eventually(() => c.find('/lumivane/error'), 'the refusal');
    assert.deepEqual(c.find('/lumivane/error').args, [str('/lumivane/preset/recall'), str('No preset is named “Nope”.')]);
  } finally {
    c.close();
  }
});

test('malformed packets and a flood leave the launcher serving the page and OSC', async () => {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const junk = [Buffer.from('hello'), Buffer.from('/a\0\0,b\0\0'), Buffer.alloc(64, 0xff), Buffer.from('#bundle\0')];
  // 100,000 datagrams in batches, so the sender's own buffer does not refuse them.
  for (let i = 0; i < 100000; i += 1000) {
    await Promise.all(Array.from({ length: 1000 }, (_, j) =>
      new Promise((resolve) => socket.send(junk[(i + j) % junk.length], demo.oscPort, '127.0.0.1', resolve))));
  }
  socket.close();
  const page = await fetch(demo.url('/'));
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<title>Lumivane<\/title>/);
  const c = await client();
  try {
    await eventually(() => {
      c.send('127.0.0.1', demo.oscPort, '/lumivane/connected');
      return c.find('/lumivane/connected');
    }, 'OSC answering again');
  } finally {
    c.close();
  }
  await eventually(() => /OSC: dropped \d+ messages \(.*(malformed|over the rate limit)/.test(demo.out), 'the drop line');
  assert.ok(demo.proc.exitCode === null, 'still running');
});

test('with --osc-bind only senders in --osc-allow are heard', async () => {
  const net = await new Launcher(['--demo', '--port', '0', '--osc', '0', '--osc-bind', HOST_IP,
    '--osc-allow', '169.254.217.0/24']).ready();
  assert.match(net.out, new RegExp(`OSC: udp://${HOST_IP.replaceAll('.', '\\.')}:\\d+`));
  const inside = await client(DEVICE_SIDE_IP);
  const outside = await client(HOST_IP);
  try {
    outside.send(HOST_IP, net.oscPort, '/lumivane/connected');
    inside.send(HOST_IP, net.oscPort, '/lumivane/connected');
    await eventually(() => inside.find('/lumivane/connected'), 'the allowed sender answered');
    await sleep(300);
    assert.equal(outside.received.length, 0, 'the sender outside the list hears nothing');
    await eventually(() => net.out.includes('1 from outside the allow list'), 'the drop counted');
  } finally {
    inside.close();
    outside.close();
    assert.equal(await net.stop(), 0);
  }
});

test('the command line refuses --osc-bind without --osc-allow, and a second launcher says its --osc is not applied', async () => {
  const refused = new Launcher(['--demo', '--port', '0', '--osc', '0', '--osc-bind', HOST_IP]);
  assert.equal(await refused.exited, 2);
  assert.match(refused.err, /--osc-bind needs --osc-allow/);
  await refused.stop();

  const second = new Launcher(['--demo', '--port', String(demo.httpPort), '--osc', '0']);
  assert.equal(await second.exited, 0);
  assert.match(second.out, /Lumivane is already running/);
  assert.match(second.err, /--osc options were not applied/);
  await second.stop();

  const help = new Launcher(['--help']);
  assert.equal(await help.exited, 0);
  for (const option of ['--osc PORT', '--osc-bind ADDRESS', '--osc-allow CIDR']) assert.ok(help.out.includes(option), option);
  await help.stop();
});
