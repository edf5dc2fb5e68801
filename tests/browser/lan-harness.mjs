// The launcher with LAN access and a phone that pairs with it, inside the private network of
// scripts/with-test-network: shared by the phone's browser tests and its benchmark.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { openPage, waitFor, BACKEND, HOST_IP } from './harness.mjs';

export const LAUNCHER = process.env.LUMIVANE_LAUNCHER || path.join(path.dirname(BACKEND), 'lumivane');
export const PHONE = { width: 390, height: 844 };
export const gainSel = '[data-channel="input.1"] .slot-gain';

// A port free on both addresses now, for the launcher's two listeners.
export async function freePort() {
  for (let i = 0; i < 20; i++) {
    const port = await new Promise((resolve, reject) => {
      const s = net.createServer();
      s.once('error', reject);
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    });
    const onLan = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, HOST_IP, () => s.close(() => resolve(true)));
    });
    if (onLan) return port;
  }
  throw new Error('no free port on both addresses');
}

// The launcher as a user starts it, with a data folder of its own; resolves once it serves.
export async function startLauncher() {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-lan-'));
  const proc = spawn(LAUNCHER, ['--port', String(port), '--lan', HOST_IP], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, LUMIVANE_DATA_DIR: dir } });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const local = `http://127.0.0.1:${port}`;
  try {
    await waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`the launcher ended early (${proc.exitCode}): ${out}`);
      return out.includes(`Lumivane: ${local}`) && out.includes('Phones and tablets:');
    }, { timeout: 15000, what: 'the launcher to serve' });
  } catch (err) {
    proc.kill('SIGKILL');
    throw err;
  }
  return {
    port, local, lan: `http://${HOST_IP}:${port}`, out: () => out,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGINT');
        const done = await Promise.race([exited, sleep(8000).then(() => null)]);
        if (done === null) { proc.kill('SIGKILL'); await exited; }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Shows a new code in the computer's panel and returns its link.
export async function newCode(page) {
  const before = (await page.textContent('#lan-link')) || '';
  await page.click('#lan-code');
  return page.waitForFunction((b) => {
    const box = document.querySelector('#lan-code-box');
    const t = document.querySelector('#lan-link').textContent.trim();
    return !box.hidden && t && t !== b ? t : null;
  }, before.trim()).then((h) => h.jsonValue());
}

// Opens a pairing link on a new phone in `browser` and resolves, with the time it took, once the
// phone shows values the device confirmed: connected, the gain read, nothing pending.
export async function scanOnPhone(browser, link) {
  const phone = await openPage(browser, null, { viewport: PHONE, touch: true });
  const started = performance.now();
  await phone.page.goto(link);
  await phone.page.waitForFunction((s) => document.body.dataset.conn === 'connected' && !document.body.dataset.pair
    && /dB$/.test(document.querySelector(`${s} .readout-val`)?.textContent.trim() ?? ''), gainSel, { polling: 'raf', timeout: 15000 });
  return { phone, ms: performance.now() - started };
}
