// The dashboard's scope in a real browser against `vartap-host --recorder` (tick counts its
// 10 kHz samples, phase is (tick % 16) / 16, wave is SHAPE[tick % 16]): a capture on a rising edge, the trigger at time 0,
// and the cursors' readings against the known signal.
//   node scope_test.mjs --vartap PATH --host PATH --node-modules DIR --artifacts DIR [--chromium PATH]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const require = createRequire(path.resolve(args['node-modules'], 'package.json'));
const { chromium } = require('playwright-core');
fs.mkdirSync(args.artifacts, { recursive: true });

const LONG = 30000;
const SHAPE = [0, 38, 71, 92, 100, 92, 71, 38, 0, -38, -71, -92, -100, -92, -71, -38];
const running = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(command, argv) {
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, out: '', exited: null };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.on('exit', (code) => { proc.exited = code; });
  proc.waitFor = async (pattern) => {
    const until = Date.now() + LONG;
    for (;;) {
      const m = proc.out.match(pattern);
      if (m) return m;
      if (proc.exited !== null || Date.now() > until) throw new Error(`no ${pattern} from ${command}: ${proc.out}`);
      await sleep(20);
    }
  };
  running.push(proc);
  return proc;
}

let browser;
before(async () => { browser = await chromium.launch({ executablePath: args.chromium || undefined }); });
after(async () => {
  await browser?.close();
  for (const proc of running) if (proc.exited === null) proc.child.kill('SIGKILL');
});

async function scopePage(hostArgs) {
  const host = start(args.host, hostArgs);
  const port = Number((await host.waitFor(/port (\d+)/))[1]);
  const dash = start(args.vartap, ['--udp', `127.0.0.1:${port}`, 'ui', '--listen', '127.0.0.1:0']);
  const url = (await dash.waitFor(/http:\/\/\S+\//))[0];
  const context = await browser.newContext({ viewport: { width: 1280, height: 1400 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  return page;
}

test('a rising-edge capture is plotted with the trigger at 0 and the cursors read the signal', async () => {
  const page = await scopePage(['--recorder', '--port', '0']);
  await page.waitForFunction(() => window.vartap?.scope?.ready, null, { timeout: LONG });
  assert.equal(await page.isVisible('#scope-panel'), true);
  await page.selectOption('#scope-trigger', 'wave');
  await page.fill('#scope-level', '50');
  await page.fill('#scope-pre', '20');
  await page.fill('#scope-samples', '200');
  await page.click('#scope-single');
  await page.waitForFunction(() => window.vartap.scope.taken === 1, null, { timeout: LONG });
  const capture = await page.evaluate(() => window.vartap.scope.capture);
  assert.deepEqual(capture.channels, ['tick', 'phase', 'wave']);
  const [ticks, phase, wave] = capture.columns;
  assert.equal(ticks.length, 200);
  ticks.forEach((t, i) => {
    assert.equal(t, ticks[0] + i, 'ticks follow each other');
    assert.equal(wave[i], SHAPE[t % 16], 'the signal');
    assert.equal(phase[i], (t % 16) / 16, 'the float channel');
  });
  assert.ok(wave[19] < 50 && wave[20] >= 50, 'the trigger sample is a rise through 50');
  assert.equal(await page.locator('.scope-plot').count(), 3, 'a plot a channel, each with its y axis');

  // Cursors at -1 ms and +2.4 ms: samples 10 and 44.
  await page.fill('#cursor-a', '-0.001');
  await page.dispatchEvent('#cursor-a', 'change');
  await page.fill('#cursor-b', '0.0024');
  await page.dispatchEvent('#cursor-b', 'change');
  const readings = await page.evaluate(() => window.vartap.scope.readings());
  assert.equal(readings.a, 10);
  assert.equal(readings.b, 44);
  assert.ok(Math.abs(readings.dt - 0.0034) < 1e-9, `delta-t ${readings.dt}`);
  const between = wave.slice(10, 45);
  const w = readings.channels[2];
  assert.equal(w.ya, wave[10]);
  assert.equal(w.yb, wave[44]);
  assert.equal(w.dy, wave[44] - wave[10]);
  assert.equal(w.min, Math.min(...between));
  assert.equal(w.max, Math.max(...between));
  assert.ok(Math.abs(w.mean - between.reduce((s, v) => s + v, 0) / between.length) < 1e-9);
  assert.equal(readings.channels[0].dy, 34, 'tick moves one a sample');
  const shown = await page.$$eval('#scope-readings tbody tr[data-name="wave"] td', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(shown.slice(0, 6), ['wave', String(wave[10]), String(wave[44]), String(wave[44] - wave[10]),
    String(Math.min(...between)), String(Math.max(...between))]);
  await page.screenshot({ path: path.join(args.artifacts, 'scope.png'), fullPage: true });

  // A trigger that never comes says so; Auto takes capture after capture.
  await page.fill('#scope-level', '101');
  await page.fill('#scope-wait', '0.5');
  await page.click('#scope-single');
  await page.waitForFunction(() => /no trigger came/.test(document.getElementById('scope-status').textContent),
    null, { timeout: LONG });
  await page.fill('#scope-level', '0');
  await page.click('#scope-auto');
  await page.waitForFunction(() => window.vartap.scope.taken >= 4, null, { timeout: LONG });
  await page.click('#scope-auto');
  assert.deepEqual(page.errors, []);
});

test('without a recorder the scope stays hidden', async () => {
  const page = await scopePage(['--port', '0']);
  await page.waitForSelector('#entries tbody tr', { timeout: LONG });
  await sleep(500);
  assert.equal(await page.isVisible('#scope-panel'), false);
  assert.deepEqual(page.errors, []);
});
