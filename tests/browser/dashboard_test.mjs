// The dashboard in a real browser: Debian's Chromium driven by playwright-core, against
// vartap-host over UDP (directly and through the lossy proxy) and over a pseudo-terminal.
//   node dashboard_test.mjs --vartap PATH --host PATH --node-modules DIR --proxy fault_proxy.py
//        --artifacts DIR [--chromium PATH]
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const require = createRequire(path.resolve(args['node-modules'], 'package.json'));
const { chromium } = require('playwright-core');
fs.mkdirSync(args.artifacts, { recursive: true });

// Timeouts are generous: CI may be a loaded 2-core machine.
const LONG = 30000;
const running = [];

// A program under test whose output is collected; `waitFor` waits for a pattern in it.
function start(command, argv) {
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '', exited: null };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.stderr.on('data', (d) => { proc.err += d; });
  proc.done = new Promise((resolve) => child.on('exit', (code, signal) => { proc.exited = { code, signal }; resolve(proc.exited); }));
  proc.waitFor = async (pattern, stream = 'out', ms = LONG) => {
    const until = Date.now() + ms;
    for (;;) {
      const m = proc[stream].match(pattern);
      if (m) return m;
      if (proc.exited || Date.now() > until) throw new Error(`no ${pattern} from ${command}: ${proc.out} ${proc.err}`);
      await sleep(20);
    }
  };
  running.push(proc);
  return proc;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A name as the page sends it: its bytes as hex.
const hexOf = (name) => Buffer.from(name, "latin1").toString("hex");

async function until(what, check, ms = LONG) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function udpHost() {
  const host = start(args.host, ['--port', '0']);
  const port = Number((await host.waitFor(/port (\d+)/))[1]);
  return { host, port, device: ['--udp', `127.0.0.1:${port}`] };
}

async function ui(device, extra = []) {
  const proc = start(args.vartap, [...device, 'ui', '--listen', '127.0.0.1:0', ...extra]);
  proc.url = (await proc.waitFor(/http:\/\/\S+\//))[0];
  return proc;
}

function cli(device, ...words) {
  return execFileSync(args.vartap, [...device, ...words], { encoding: 'utf8' });
}

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: args.chromium || undefined });
});
after(async () => {
  await browser?.close();
  for (const proc of running) if (!proc.exited) proc.child.kill('SIGKILL');
});

async function openPage(url, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('#entries tbody tr', { timeout: LONG });
  page.shot = (suffix) => page.screenshot({ path: path.join(args.artifacts, `${name}-${suffix}.png`), fullPage: true });
  return page;
}

const row = (page, name) => page.locator(`#entries tr[data-name="${name}"]`);
const kept = (page) => page.evaluate(() => window.vartap.plot.rows.t.length);

test('the table of entries equals vartap --json list', async () => {
  const { device } = await udpHost();
  const dash = await ui(device);
  const page = await openPage(dash.url, 'entries');
  const listed = cli(device, '--json', 'list').trim().split('\n').map((l) => JSON.parse(l));
  const shown = await page.$$eval('#entries tbody tr', (trs) => trs.map((tr) => {
    const cells = [...tr.cells].map((c) => c.textContent);
    return { index: Number(cells[0]), name: cells[1], code: Number(cells[2]) };
  }));
  assert.ok(listed.length >= 8);
  assert.deepEqual(shown, listed.map(({ index, name, code }) => ({ index, name, code })));
  // The filter hides the rows whose names do not match.
  await page.fill('#filter', 'OUN');
  const visible = await page.$$eval('#entries tbody tr:not([hidden])', (trs) => trs.map((tr) => tr.dataset.name));
  assert.deepEqual(visible, ['count']);
  assert.deepEqual(page.errors, []);
});

test('watching two entries plots points with increasing times, and a Write shows up everywhere', async () => {
  const { device } = await udpHost();
  const dash = await ui(device, ['--rate', '20']);
  const page = await openPage(dash.url, 'watch');
  await row(page, 'count').locator('button.watch').click();
  await row(page, 'offset').locator('button.watch').click();
  await until('40 points on the plot', async () => (await kept(page)) >= 40);
  const data = await page.evaluate(() => {
    const p = window.vartap.plot;
    return { t: p.rows.t, who: p.rows.who.map((k) => p.names[k]), text: p.rows.text };
  });
  for (let i = 1; i < data.t.length; i++) assert.ok(data.t[i] > data.t[i - 1], `time ${i} does not increase`);
  assert.deepEqual([...new Set(data.who)].sort(), ['count', 'offset']);
  assert.ok(data.text.filter((_, i) => data.who[i] === 'offset').every((v) => v === '1200'));

  // A Write from the page: the device has it, and the page shows what the device stored.
  await row(page, 'count').locator('input').fill('4321');
  await row(page, 'count').locator('button.write').click();
  await until('the read-back', async () => (await row(page, 'count').locator('td.value').textContent()).includes('stored: 4321'));
  assert.equal(cli(device, 'read', 'count').trim(), 'count = 4321');
  await until('the new value on the plot', () => page.evaluate(() => window.vartap.plot.rows.text.includes('4321')));
  // A Boolean has a switch: neither on nor off until the device's value is known, then that value
  // (the host starts with flag True); each change writes True or False, and the read-back shows.
  const flagSwitch = row(page, 'flag').locator('input.switch');
  assert.equal(await flagSwitch.evaluate((box) => box.indeterminate), true);
  await row(page, 'flag').locator('button.read').click();
  await until('the switch showing flag on', () => flagSwitch.evaluate((box) => !box.indeterminate && box.checked));
  await flagSwitch.uncheck();
  await until('the read-back of flag off', async () => (await row(page, 'flag').locator('td.value').textContent()).includes('stored: False'));
  await flagSwitch.check();
  await until('the read-back of flag on', async () => (await row(page, 'flag').locator('td.value').textContent()).includes('stored: True'));
  assert.equal(cli(device, 'read', 'flag').trim(), 'flag = True');
  await flagSwitch.uncheck();
  await until('the read-back of flag off', async () => (await row(page, 'flag').locator('td.value').textContent()).includes('stored: False'));
  assert.equal(cli(device, 'read', 'flag').trim(), 'flag = False');
  await page.shot('live');
  // Pause freezes the view while sampling goes on; resume returns to live.
  await page.click('#pause');
  const frozen = await page.evaluate(() => window.vartap.plot.snapshot.t.length);
  await until('sampling going on during the pause', async () => (await kept(page)) > frozen + 10);
  assert.equal(await page.evaluate(() => window.vartap.plot.snapshot.t.length), frozen);
  await page.click('#pause');
  assert.equal(await page.evaluate(() => window.vartap.plot.snapshot), null);
  assert.deepEqual(page.errors, []);
});

// A Write from the page as the server takes it: [status, answer].
const postFrom = (page, what, body) => page.evaluate(async ([path, text]) => {
  const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
  return [r.status, await r.json()];
}, [what, JSON.stringify(body)]);

test('each row offers what its kind allows, with an input that fits its type', async () => {
  const { device } = await udpHost();
  const dash = await ui(device);
  const page = await openPage(dash.url, 'kinds');
  const offered = await page.$$eval('#entries tbody tr', (trs) => Object.fromEntries(trs.map((tr) => [tr.dataset.name, {
    kind: tr.cells[3].textContent, type: tr.cells[4].textContent,
    buttons: [...tr.querySelectorAll('button')].map((b) => b.textContent),
    input: [...tr.querySelectorAll('input')].map((i) => [i.type, i.min, i.max, i.maxLength]),
  }])));
  // Every row's kind and type are the device's own, as vartap describe says them.
  assert.deepEqual(offered.count, { kind: 'variable', type: 'int32', buttons: ['Read', 'Watch', 'Write'], input: [['number', '-2147483648', '2147483647', -1]] });
  assert.deepEqual(offered.flag, { kind: 'variable', type: 'bool', buttons: ['Read', 'Watch'], input: [['checkbox', '', '', -1]] });
  assert.deepEqual(offered.label.buttons, ['Read', 'Write']);
  assert.equal(offered.label.input[0][0], 'text');
  assert.ok(offered.label.input[0][3] > 0, 'the text field holds at most the entry\'s length');
  assert.equal(offered.label.type, `string (${offered.label.input[0][3]})`);
  assert.deepEqual(offered.version.buttons, ['Read', 'Watch']);
  assert.equal(offered.version.kind, 'read-only variable');
  assert.deepEqual(offered.version.input, []);
  assert.deepEqual(offered.IncrementA, { kind: 'function', type: 'action', buttons: ['Call'], input: [] });
  assert.deepEqual(offered.uptime.buttons, ['Call']);
  assert.equal(offered.uptime.kind, 'text function');
  assert.ok(await page.locator('#entries-note').isHidden());
  await page.shot('kinds');
  assert.deepEqual(page.errors, []);
});

test('with a profile: units and scales shown, its range checked before sending, labels to choose from, and what disagrees with the device said and not used', async () => {
  const { device } = await udpHost();
  const given = JSON.parse(fs.readFileSync(new URL('../../examples/host/profile.json', import.meta.url), 'utf8'));
  // One entry the profile gets wrong: its type is not the device's.
  given.entries.find((e) => e.name === 'total').type = 'int8';
  const file = path.join(args.artifacts, 'profile.json');
  fs.writeFileSync(file, JSON.stringify(given));
  const dash = await ui([...device, '--profile', file], ['--rate', '20']);
  const page = await openPage(dash.url, 'profile');
  assert.match(await page.textContent('#entries-status'), /the profile: .*total.*int8/);
  await dash.waitFor(/vartap ui: .*total.*int8/, 'err');
  assert.equal(await row(page, 'total').locator('td.type').textContent(), 'long');
  assert.equal(await row(page, 'offset').locator('td.type').textContent(), 'int16 · mm (× 0.1)');
  assert.equal(await row(page, 'level').locator('td.type').textContent(), 'int8 · dB');
  assert.deepEqual(await row(page, 'level').locator('input').evaluate((i) => [i.min, i.max]), ['-60', '12']);
  assert.deepEqual(await row(page, 'mode').locator('select option').allTextContents(), ['choose a label', 'off (0)', 'idle (1)', 'run (2)']);
  // No label is chosen at first: a Write before a choice sends nothing (the host's mode stays 2,
  // where writing the first label would store 0).
  await row(page, 'mode').locator('button.write').click();
  assert.equal(await row(page, 'mode').locator('td.value').textContent(), "choose one of mode's labels first; nothing was sent");
  await row(page, 'mode').locator('button.read').click();
  await until('mode read', async () => /^2 = run/.test(await row(page, 'mode').locator('td.value').textContent()));
  // The profile's range is checked before sending.
  const [status, refused] = await postFrom(page, 'api/write', { hex: hexOf('level'), value: '50' });
  assert.equal(status, 400);
  assert.match(refused.error, /Write level not sent: out of range: allowed -60 to 12/);
  // A label chosen is its value written; a scaled value is shown scaled, with its unit.
  await row(page, 'mode').locator('select').selectOption('2');
  await row(page, 'mode').locator('button.write').click();
  await until('the label read back', async () => (await row(page, 'mode').locator('td.value').textContent()).startsWith('stored: 2 = run'));
  await row(page, 'offset').locator('input').fill('123');
  await row(page, 'offset').locator('button.write').click();
  await until('the scaled read-back', async () => (await row(page, 'offset').locator('td.value').textContent()).startsWith('stored: 123 = 12.3 mm'));
  // Watched and plotted as people read it.
  await row(page, 'offset').locator('button.watch').click();
  await until('the watched value', async () => (await page.locator('#watched tbody tr td.value').first().textContent()) === '123 = 12.3 mm');
  await until('points', async () => (await kept(page)) >= 5);
  const plotted = await page.evaluate(() => [window.vartap.plot.plot.series[1].label, window.vartap.plot.cols[0].at(-1)]);
  assert.equal(plotted[0], 'offset (mm)');
  assert.ok(Math.abs(plotted[1] - 12.3) < 1e-9, `plotted ${plotted[1]}`);
  await page.shot('profile');
  assert.deepEqual(page.errors, []);
});

test('writes the type cannot hold are refused before sending; functions run only when called and confirmed', async () => {
  const { device } = await udpHost();
  const dash = await ui(device);
  const page = await openPage(dash.url, 'errors');
  const label = cli(device, 'read', 'label').trim();
  const count = cli(device, 'read', 'count').trim();
  const version = cli(device, 'read', 'version').trim();
  for (const [name, value, message] of [
    ['count', '0.5', /not a whole number/], ['count', '4294967296', /out of range: int32 takes -2147483648 to 2147483647/],
    ['flag', 'off', /not a Boolean/], ['label', 'x'.repeat(40), /longer than/],
    ['version', '7', /a read-only variable is never written/], ['IncrementA', '1', /a function is never written/],
  ]) {
    const [status, answer] = await postFrom(page, 'api/write', { hex: hexOf(name), value });
    assert.equal(status, 400, `${name} = ${value}`);
    assert.match(answer.error, new RegExp(`Write ${name} not sent: .*${message.source}`));
  }
  // Nothing reached the device.
  assert.deepEqual([cli(device, 'read', 'label').trim(), cli(device, 'read', 'count').trim(), cli(device, 'read', 'version').trim()],
    [label, count, version]);
  // The page shows the server's refusal in the row.
  await row(page, 'count').locator('input').fill('1e3');
  await row(page, 'count').locator('button.write').click();
  await until('the refusal', async () => /not sent: not a whole number/.test(await row(page, 'count').locator('td.value').textContent()));
  // A Read never runs a function, a Call never reads a variable.
  const [readStatus, read] = await postFrom(page, 'api/read', { hex: hexOf('IncrementA') });
  assert.equal(readStatus, 400);
  assert.match(read.error, /use Call/);
  const [watchStatus] = await postFrom(page, 'api/watch', { hex: [hexOf('uptime')] });
  assert.equal(watchStatus, 400);
  // A Call asks first: dismissed, nothing runs; accepted, the result shows.
  let asked = '';
  page.once('dialog', (dialog) => { asked = dialog.message(); dialog.dismiss(); });
  await row(page, 'uptime').locator('button.call').click();
  await until('the question', async () => asked !== '');
  assert.match(asked, /Run uptime on the device\?/);
  assert.equal(await row(page, 'uptime').locator('td.value').textContent(), '');
  page.once('dialog', (dialog) => dialog.accept());
  await row(page, 'uptime').locator('button.call').click();
  await until('the result', async () => /result: \d+s/.test(await row(page, 'uptime').locator('td.value').textContent()));
  await page.shot('errors');
  assert.deepEqual(page.errors, []);
});

test('the CSV download equals the recording of what the page received', async () => {
  const { device } = await udpHost();
  const csvPath = path.join(args.artifacts, 'recording.csv');
  const dash = await ui(device, ['--rate', '25', '--csv', csvPath]);
  const page = await openPage(dash.url, 'record');
  await page.evaluate(() => { window.vartap.log = []; });
  await page.evaluate(() => {
    const keep = window.vartap.onSample;
    window.vartap.onSample = (s) => { window.vartap.log.push(s); if (keep) keep(s); };
  });
  await row(page, 'count').locator('button.watch').click();
  await row(page, 'level').locator('button.watch').click();
  await until('samples', async () => (await kept(page)) >= 10);
  await page.click('#record');
  await until('recording', async () => (await page.textContent('#record')) === 'Stop recording');
  await sleep(1000);
  cli(device, 'write', 'count', '-77');
  await until('the new value', () => page.evaluate(() => window.vartap.plot.rows.text.includes('-77')));
  await sleep(1000);
  await page.click('#record');
  await until('stopped', async () => (await page.textContent('#record')) === 'Start recording');
  await sleep(500); // samples already sent reach the page
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-recording')]);
  const text = fs.readFileSync(await download.path(), 'utf8');
  const lines = text.split('\n');
  assert.match(lines[0], /^# vartap recording started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z from udp:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(lines[1], 'time_s,name,value,round_trip_s');
  assert.equal(lines.at(-1), '');
  const rows = lines.slice(2, -1).map((l) => l.split(','));
  const state = await page.evaluate(() => window.vartap.lastStats.recording);
  assert.equal(rows.length, state.rows);
  assert.ok(rows.length >= 20, `only ${rows.length} rows`);
  // Every row is a sample the page received, in order, with the time since the recording began.
  const got = await page.evaluate(() => window.vartap.log.filter((s) => s.outcome === 'value'));
  const key = (t, name, value) => `${t.toFixed(6)} ${name} ${value}`;
  const received = got.map((s) => key(s.time - state.startTime, s.name, s.value));
  const first = received.indexOf(key(Number(rows[0][0]), rows[0][1], rows[0][2]));
  assert.ok(first >= 0, 'the first row is not a sample the page received');
  const recorded = rows.map((r) => key(Number(r[0]), r[1], r[2]));
  // Times are printed with 6 decimals on both sides; a rounding step apart counts as equal.
  const near = (a, b) => a.split(' ').slice(1).join(' ') === b.split(' ').slice(1).join(' ') &&
    Math.abs(Number(a.split(' ')[0]) - Number(b.split(' ')[0])) <= 2e-6;
  recorded.forEach((r, i) => assert.ok(near(r, received[first + i]), `row ${i}: ${r} vs ${received[first + i]}`));
  assert.ok(rows.some((r) => r[1] === 'count' && r[2] === '-77'));
  assert.ok(rows.some((r) => r[1] === 'count' && r[2] === '42'));
  assert.equal(fs.readFileSync(csvPath, 'utf8'), text);
  // The part in view: the same format, only rows of watched entries, times in the view.
  const [view] = await Promise.all([page.waitForEvent('download'), page.click('#download-view')]);
  const viewLines = fs.readFileSync(await view.path(), 'utf8').trim().split('\n');
  assert.match(viewLines[0], /^# vartap recording started .* from udp:/);
  assert.equal(viewLines[1], 'time_s,name,value,round_trip_s');
  assert.ok(viewLines.length > 10);
  const [lo, hi] = await page.evaluate(() => [window.vartap.plot.plot.scales.x.min, window.vartap.plot.plot.scales.x.max]);
  for (const l of viewLines.slice(2)) {
    const [t, name] = l.split(',');
    assert.ok(Number(t) >= lo - 1e-6 && Number(t) <= hi + 1e-6 && ['count', 'level'].includes(name), l);
  }
  await page.shot('recorded');
});

test('a Write at 100 Hz leaves no gap in the recording; a gap that does occur is drawn as one and counted', async () => {
  const { host, device } = await udpHost();
  const dash = await ui(device, ['--rate', '100']);
  const page = await openPage(dash.url, 'gap');
  const period = 0.01;
  await row(page, 'count').locator('button.watch').click();
  await until('samples', async () => (await kept(page)) >= 50);
  await page.click('#record');
  await until('recording', async () => (await page.textContent('#record')) === 'Stop recording');
  await sleep(400);
  // Writes from the page's own control while the watch runs; each read back.
  const written = [];
  for (const value of ['111', '-222', '333']) {
    await row(page, 'count').locator('input').fill(value);
    await row(page, 'count').locator('button.write').click();
    const cell = row(page, 'count').locator('td.value');
    await until(`the read-back of ${value}`, async () => (await cell.textContent()).includes(`stored: ${value}`));
    written.push({ value, at: Number((await cell.textContent()).match(/at (\d+\.\d+) s/)[1]) });
    await sleep(300);
  }
  await page.click('#record');
  await until('stopped', async () => (await page.textContent('#record')) === 'Start recording');
  const recording = await page.evaluate(() => window.vartap.lastStats.recording);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-recording')]);
  const times = fs.readFileSync(await download.path(), 'utf8').split('\n').slice(2, -1)
    .map((l) => l.split(',')).filter((r) => r[1] === 'count').map((r) => ({ t: Number(r[0]), value: r[2] }));
  assert.ok(times.length >= 100, `only ${times.length} samples recorded`);
  for (const { value, at } of written) {
    const t = at - recording.startTime;
    const around = times.filter((r) => r.t >= t - 0.2 && r.t <= t + 0.2);
    assert.ok(around.some((r) => r.value === value), `${value} is not in the recording`);
    const widest = Math.max(...around.slice(1).map((r, i) => r.t - around[i].t));
    assert.ok(widest <= 3 * period, `an interval of ${(widest * 1000).toFixed(1)} ms around the Write of ${value}`);
  }
  // Whatever intervals above three periods the recording has, the page counted as gaps.
  const longer = times.slice(1).filter((r, i) => r.t - times[i].t > 3 * period).length;
  const counted = await page.evaluate(([from, to]) => window.vartap.plot.gaps
    .filter((g) => g.name === 'count' && g.t0 >= from && g.t1 <= to).length,
  [recording.startTime + times[0].t - 1e-6, recording.startTime + times.at(-1).t + 1e-6]);
  assert.equal(counted, longer);

  // A device held still for half a second: a gap, counted, shown, and drawn as a break in the line.
  const before = await page.evaluate(() => window.vartap.plot.gapCount);
  host.child.kill('SIGSTOP');
  await sleep(500);
  host.child.kill('SIGCONT');
  await until('the gap counted', () => page.evaluate((n) => window.vartap.plot.gapCount > n, before));
  await until('the gap in the table', async () => Number(await page.locator('#watched tbody tr td.gaps').textContent()) >= 1);
  await until('the gap in the health line', async () => /\d+ gaps over 3 sample periods/.test(await page.textContent('#health')));
  await until('a break in the plotted line', () => page.evaluate(() => window.vartap.plot.plot.data[1].some((v) => v === null)));
  await page.shot('gap');
  assert.deepEqual(page.errors, []);
});

function rawGet(port, urlPath, host) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, headers: { Host: host } }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('requests without the token, with a foreign Host, or changes without JSON are refused', async () => {
  const { device } = await udpHost();
  const dash = await ui(device);
  const url = new URL(dash.url);
  const port = Number(url.port);
  const token = url.pathname.split('/')[1];
  const good = await rawGet(port, `/${token}/api/state`, `127.0.0.1:${port}`);
  assert.equal(good.status, 200);
  // The address without its last slash leads to the page.
  const bare = await rawGet(port, `/${token}`, `127.0.0.1:${port}`);
  assert.equal(bare.status, 302);
  assert.equal(bare.headers.location, `/${token}/`);
  assert.equal(good.headers['access-control-allow-origin'], undefined);
  for (const [p, host, why] of [
    ['/api/state', `127.0.0.1:${port}`, 'wrong or missing token'],
    [`/${token.slice(0, -1)}${token.endsWith('0') ? '1' : '0'}/api/state`, `127.0.0.1:${port}`, 'wrong or missing token'],
    [`/${token}/api/state`, `attacker.example:${port}`, 'Host header'],
    [`/${token}/api/state`, `127.0.0.1:${port + 1}`, 'Host header'],
  ]) {
    const answer = await rawGet(port, p, host);
    assert.equal(answer.status, 403, `${p} ${host}`);
    assert.equal(answer.body, 'forbidden\n');
    assert.equal(answer.headers['access-control-allow-origin'], undefined);
    await dash.waitFor(new RegExp(`refused GET .* from 127\\.0\\.0\\.1: ${why}`), 'err');
  }
  assert.ok(!dash.err.includes(token), 'the token must not reach the log');
  // A change as a form post (no JSON) is refused, and the device keeps its value.
  const form = await fetch(`${dash.url}api/write`, { method: 'POST', body: 'name=count&value=1', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  assert.equal(form.status, 403);
  const put = await fetch(`${dash.url}api/write`, { method: 'PUT', body: '{}', headers: { 'Content-Type': 'application/json' } });
  assert.equal(put.status, 403);
  assert.equal(cli(device, 'read', 'count').trim(), 'count = 42');
  // Files from the disk are never served.
  for (const p of ['../../etc/passwd', '%2e%2e/%2e%2e/etc/passwd', '..%2f..%2fetc%2fpasswd', 'index.html/../../../etc/passwd']) {
    const answer = await fetch(`${dash.url}${p}`);
    assert.ok([403, 404].includes(answer.status), `${p}: ${answer.status}`);
    assert.ok(!(await answer.text()).includes('root:'));
  }
});

test('the plot: scrollback and zoom over what was kept while paused, fixed y, hover, the rate', async () => {
  const { device } = await udpHost();
  const dash = await ui(device, ['--rate', '20', '--watch', 'offset', '--watch', 'level']);
  const page = await openPage(dash.url, 'plot');
  await page.selectOption('#window', '5');
  await until('8 s of samples', () => page.evaluate(() => {
    const t = window.vartap.plot.rows.t;
    return t.length > 0 && t[t.length - 1] - t[0] > 8;
  }));
  const scale = () => page.evaluate(() => {
    const { x, y } = window.vartap.plot.plot.scales;
    return { lo: x.min, hi: x.max, ylo: y.min, yhi: y.max };
  });
  await page.click('#pause');
  const live = await scale();
  // The scrollback slider at its left end shows the oldest 5 s kept.
  await page.locator('#scroll').fill('0');
  await until('the view at the start', async () => (await scale()).hi < live.hi - 2);
  const first = await page.evaluate(() => window.vartap.plot.snapshot.t[0]);
  const back = await scale();
  assert.ok(Math.abs(back.lo - first) < 0.01 && Math.abs(back.hi - back.lo - 5) < 0.01, JSON.stringify(back));
  // A drag across the middle of the plot zooms into that part.
  const box = await page.locator('#plot .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.4, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await until('the zoom', async () => (await scale()).hi - (await scale()).lo < 1.5);
  const zoomed = await scale();
  assert.ok(zoomed.lo > back.lo && zoomed.hi < back.hi, JSON.stringify(zoomed));
  // Hovering shows each entry's value at that time.
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
  await until('the hover values', async () => {
    const legend = await page.$$eval('.u-legend .u-series', (rows) => rows.map((r) => r.textContent));
    return legend.some((t) => t.includes('offset') && t.includes('1200')) && legend.some((t) => t.includes('level') && t.includes('-3'));
  });
  // A fixed y range.
  await page.uncheck('#auto-y');
  await page.fill('#y-min', '-500');
  await page.fill('#y-max', '1500');
  await page.locator('#y-max').dispatchEvent('change');
  await until('the fixed y range', async () => (await scale()).ylo === -500 && (await scale()).yhi === 1500);
  await page.shot('zoomed');
  // Resume: live again, the newest samples at the right edge.
  await page.click('#pause');
  await until('live again', async () => (await scale()).hi > live.hi);
  // The rate chosen on the page reaches the sampler.
  await page.fill('#rate', '50');
  await page.locator('#rate').dispatchEvent('change');
  await until('the new rate', () => page.evaluate(async () => (await (await fetch('api/state')).json()).rate === 50));
  await until('about 100 samples a second', async () => (await page.evaluate(() => window.vartap.lastStats.rate)) > 70);
  assert.deepEqual(page.errors, []);
});

test('corrupted replies are counted and shown, and never become values', async () => {
  const { port } = await udpHost();
  const proxy = start(args.python, [args.proxy, '--target', `127.0.0.1:${port}`, '--seed', '3', '--reply-flip', '0.2']);
  const proxyPort = Number((await proxy.waitFor(/port (\d+)/))[1]);
  const dash = await ui(['--udp', `127.0.0.1:${proxyPort}`, '--timeout', '200'], ['--rate', '50', '--watch', 'count', '--watch', 'offset']);
  const page = await openPage(dash.url, 'corrupt');
  const stats = () => page.evaluate(() => window.vartap.lastStats);
  await until('corrupted replies counted', async () => {
    const s = await stats();
    return s && s.corrupt + s.unmatched >= 5;
  });
  await until('points on the page', async () => (await kept(page)) >= 50);
  assert.match(await page.textContent('#health'), /[1-9]\d* corrupted|[1-9]\d* unmatched/);
  const values = await page.evaluate(() => {
    const p = window.vartap.plot;
    return p.rows.text.map((v, i) => [p.names[p.rows.who[i]], v]);
  });
  assert.ok(values.length >= 50);
  for (const [name, value] of values) assert.equal(value, name === 'count' ? '42' : '1200', `${name} = ${value}`);
  await page.shot('corrupt');
});

test('replies still on the way when watching restarts are never taken for the new Reads', async () => {
  // Every reply 100 ms late, while the watched names swap places (and so the tags of their Reads)
  // and one-shot requests pause the sampler: a late reply to an earlier Read of offset must never
  // become a sample of count.
  const { port } = await udpHost();
  const proxy = start(args.python, [args.proxy, '--target', `127.0.0.1:${port}`, '--reply-delay', '1', '--delay-ms', '100']);
  const proxyPort = Number((await proxy.waitFor(/port (\d+)/))[1]);
  const dash = await ui(['--udp', `127.0.0.1:${proxyPort}`, '--timeout', '1000'], ['--rate', '50']);
  const page = await openPage(dash.url, 'restarts');
  await page.evaluate(() => { window.vartap.log = []; window.vartap.onSample = (x) => window.vartap.log.push(x); });
  const watch = (names) => page.evaluate((n) => fetch('api/watch', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ hex: n }) }), names.map(hexOf));
  for (let i = 0; i < 12; i++) {
    await watch(i % 2 ? ['offset', 'count'] : ['count', 'offset']);
    await sleep(120);
    if (i % 3 === 0) await row(page, 'label').locator('button.read').click();
    await sleep(120);
  }
  await sleep(1500);
  const values = await page.evaluate(() => window.vartap.log.filter((x) => x.outcome === 'value').map((x) => [x.name, x.value]));
  assert.ok(values.length >= 10, `${values.length} samples`);
  for (const [name, value] of values) assert.equal(value, name === 'count' ? '42' : '1200', `${name} = ${value}`);
});

test('through a lossy link the loss count rises and the page stays responsive', async () => {
  const { port } = await udpHost();
  const proxy = start(args.python, [args.proxy, '--target', `127.0.0.1:${port}`, '--seed', '7', '--reply-drop', '0.3']);
  const proxyPort = Number((await proxy.waitFor(/port (\d+)/))[1]);
  const device = ['--udp', `127.0.0.1:${proxyPort}`, '--timeout', '200', '--retries', '5'];
  const dash = await ui(device, ['--rate', '20', '--watch', 'count']);
  const page = await openPage(dash.url, 'lossy');
  const stats = () => page.evaluate(() => window.vartap.lastStats);
  await until('lost samples counted', async () => (await stats())?.lost >= 5);
  const before = (await stats()).lost;
  await until('the loss count rising', async () => (await stats()).lost > before);
  // The page answers at once, and its health line shows the loss.
  const t0 = Date.now();
  await page.fill('#filter', 'lab');
  assert.equal(await page.$$eval('#entries tbody tr:not([hidden])', (trs) => trs.length), 1);
  assert.ok(Date.now() - t0 < 5000);
  assert.match(await page.textContent('#health'), /[1-9]\d* lost/);
  await page.shot('lossy');
  const s = await stats();
  assert.ok(s.samples > 0 && s.corrupt === 0);
});

test('a device that stops answering shows as such, and the page recovers', async () => {
  const { host, device } = await udpHost();
  const dash = await ui([...device, '--timeout', '200', '--retries', '0'], ['--rate', '10', '--watch', 'count']);
  const page = await openPage(dash.url, 'silent');
  await until('answering', async () => (await page.textContent('#link')).includes('answering'));
  host.child.kill('SIGSTOP');
  await until('no answer shown', async () => (await page.textContent('#link')).includes('no answer for'));
  await page.shot('silent');
  host.child.kill('SIGCONT');
  await until('answering again', async () => (await page.textContent('#link')).includes('answering'));
});

test('closed pages and dropped event streams leave no threads or streams behind', async () => {
  const { device } = await udpHost();
  const dash = await ui(device, ['--rate', '50', '--watch', 'count']);
  const threads = () => fs.readdirSync(`/proc/${dash.child.pid}/task`).length;
  const first = await openPage(dash.url, 'streams');
  await until('samples', async () => (await kept(first)) > 5);
  const settled = threads();
  for (let round = 0; round < 3; round++) {
    // With the first page, as many as the server keeps open at once.
    const pages = [];
    for (let i = 0; i < 3; i++) pages.push(await openPage(dash.url, `streams-${i}`));
    for (const p of pages) await until('events on a new page', async () => (await kept(p)) > 0);
    for (const p of pages) await p.context().close();
    // Their streams end within a second or so: a reader then gets one again, and drops it
    // without closing it cleanly.
    const ctl = new AbortController();
    await until('a free stream', async () => {
      const res = await fetch(`${dash.url}events`, { signal: ctl.signal });
      if (res.status === 200) return true;
      await res.body?.cancel();
      return false;
    }, 5000);
    ctl.abort();
  }
  // Every stream's thread returns to the pool: a new page still gets its events.
  await sleep(2000);
  const last = await openPage(dash.url, 'streams-last');
  await until('samples on the last page', async () => (await kept(last)) > 5);
  assert.ok(threads() <= settled + 1, `${threads()} threads, ${settled} before`);
  // Extra streams beyond the limit are refused, not queued.
  const extra = [];
  for (let i = 0; i < 6; i++) extra.push(await fetch(`${dash.url}events`));
  assert.ok(extra.some((r) => r.status === 503));
  for (const r of extra) r.body?.cancel();
});

test('Ctrl-C ends vartap ui with status 0, the recording flushed', async () => {
  const { device } = await udpHost();
  const csvPath = path.join(args.artifacts, 'interrupted.csv');
  const dash = await ui(device, ['--rate', '50', '--watch', 'count', '--csv', csvPath]);
  const r = await fetch(`${dash.url}api/record`, { method: 'POST', body: '{"action":"start"}', headers: { 'Content-Type': 'application/json' } });
  assert.equal(r.status, 200);
  await sleep(1500);
  dash.child.kill('SIGINT');
  const end = await dash.done;
  assert.deepEqual(end, { code: 0, signal: null });
  const lines = fs.readFileSync(csvPath, 'utf8').split('\n');
  assert.equal(lines.at(-1), '');
  assert.ok(lines.length > 20, `${lines.length} lines`);
  const rows = Number(dash.err.match(/recording \((\d+) rows\)/)[1]);
  assert.equal(rows, lines.length - 3);
});

test('over a pseudo-terminal', async () => {
  const host = start(args.host, ['--pty']);
  const pty = (await host.waitFor(/pseudo-terminal (\S+)/))[1];
  const device = ['--serial', pty];
  const listed = cli(device, '--json', 'list').trim().split('\n').map((l) => JSON.parse(l).name);
  const dash = await ui(device, ['--rate', '20']);
  const page = await openPage(dash.url, 'pty');
  assert.deepEqual(await page.$$eval('#entries tbody tr', (trs) => trs.map((tr) => tr.dataset.name)), listed);
  await row(page, 'count').locator('button.watch').click();
  await row(page, 'total').locator('button.watch').click();
  await until('points', async () => (await kept(page)) >= 20);
  // A one-shot Write between the watcher's Reads on the one-request-at-a-time link.
  await row(page, 'total').locator('input').fill('-5');
  await row(page, 'total').locator('button.write').click();
  await until('the read-back', async () => (await row(page, 'total').locator('td.value').textContent()).includes('stored: -5'));
  await until('the new value plotted', () => page.evaluate(() => window.vartap.plot.rows.text.includes('-5')));
  const s = await page.evaluate(() => window.vartap.lastStats);
  assert.equal(s.lost + s.errors + s.corrupt, 0);
  await page.shot('pty');
});

// A small hostile device over UDP: the entries given (names as bytes), Reads answered with the
// stored value `copies` times, Writes stored. `device.values` holds what it stored, by hex name.
import dgram from 'node:dgram';

function wireChecksum(bytes) {
  let first = 0xff;
  let second = 0xff;
  for (let start = 0; start < bytes.length; start += 20) {
    for (const b of bytes.subarray(start, start + 20)) {
      first = (first + (b >= 128 ? b - 256 : b)) & 0xffff;
      second = (second + first) & 0xffff;
    }
    first = (first & 0xff) + (first >> 8);
    second = (second & 0xff) + (second >> 8);
  }
  first = (first & 0xff) + (first >> 8);
  second = (second & 0xff) + (second >> 8);
  const value = (second << 8) | first;
  return value >= 0x8000 ? value - 0x10000 : value;
}

function wireFrame(...fields) {
  const body = Buffer.concat(fields.flatMap((f) => [Buffer.from(f), Buffer.from([0])]));
  return Buffer.concat([body, Buffer.from(`${wireChecksum(body)}\n`)]);
}

// `describe`, when given, makes the device describe itself: every entry a VarInt32, the table's
// fingerprint `describe.fingerprint` (a test may change it).
async function hostileDevice(entries, { copies = 1, describe = null } = {}) {
  const socket = dgram.createSocket('udp4');
  const values = new Map(entries.map((e) => [e.name.toString('hex'), e.value]));
  const reads = new Map();
  const gets = { count: 0 };
  socket.on('message', (message, from) => {
    const fields = [];
    for (let at = 0; at < message.length;) {
      const end = message.indexOf(0, at);
      if (end < 0) break;
      fields.push(message.subarray(at, end));
      at = end + 1;
    }
    const [tag, command, argument, value] = fields;
    const send = (reply) => socket.send(reply, from.port, from.address);
    if (command?.toString() === 'G') {
      gets.count += 1;
      const entry = entries[Number(argument.toString())];
      send(entry ? wireFrame(tag, 'M', entry.name, '3') : wireFrame(tag, 'E', 'Index out of range'));
    } else if (command?.toString() === 'D' && describe) {
      const index = argument === undefined ? null : Number(argument.toString());
      if (index === null) send(wireFrame(tag, 'S', String(entries.length), String(describe.fingerprint)));
      else send(entries[index] ? wireFrame(tag, 'T', String(index), '4', '4', '0', '3') : wireFrame(tag, 'E', 'Index out of range'));
    } else if (command?.toString() === 'R' && values.has(argument.toString('hex'))) {
      const hex = argument.toString('hex');
      reads.set(hex, (reads.get(hex) ?? 0) + 1);
      for (let i = 0; i < copies; i++) send(wireFrame(tag, 'V', values.get(hex)));
    } else if (command?.toString() === 'W' && values.has(argument.toString('hex'))) {
      values.set(argument.toString('hex'), value.toString());
      send(wireFrame(tag, 'A'));
    } else {
      send(Buffer.from('INVALID\n'));
    }
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const device = ['--udp', `127.0.0.1:${socket.address().port}`];
  running.push({ exited: null, child: { kill: () => socket.close() } });
  return { device, values, reads, gets };
}

const byHex = (page, hex) => page.locator(`#entries tr[data-hex="${hex}"]`);

test('names are the device bytes: a Write reaches the entry whose row it was, never its escaped spelling', async () => {
  const names = [
    Buffer.from('cr\rtab\t', 'latin1'), Buffer.from('cr\\x0dtab\\x09', 'latin1'),
    Buffer.from('back\\slash', 'latin1'), Buffer.from('back\\\\slash', 'latin1'),
    Buffer.from([0x6e, 0xff, 0x6e]), // not UTF-8
  ];
  const { device, values, reads } = await hostileDevice(names.map((name, i) => ({ name, value: String(i) })));
  const dash = await ui(device);
  const page = await openPage(dash.url, 'names');
  const shown = await page.$$eval('#entries tbody tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.dataset.hex]));
  // Each row shows the escaped text, and keeps the bytes.
  assert.deepEqual(shown, [
    ['cr\\x0dtab\\x09', names[0].toString('hex')], ['cr\\\\x0dtab\\\\x09', names[1].toString('hex')],
    ['back\\\\slash', names[2].toString('hex')], ['back\\\\\\\\slash', names[3].toString('hex')],
    ['n\\xffn', names[4].toString('hex')],
  ]);
  // The device does not describe itself: every row is of unknown kind, offers Read only, and the
  // page says why once.
  assert.ok(await page.locator('#entries-note').isVisible());
  assert.deepEqual(await page.$$eval('#entries tbody tr', (trs) => trs.map((tr) => [tr.cells[3].textContent,
    [...tr.querySelectorAll('button, input')].map((b) => b.textContent || b.type)])), names.map(() => ['unknown', ['Read']]));
  for (const [i, name] of names.entries()) {
    const [status, answer] = await postFrom(page, 'api/write', { hex: name.toString('hex'), value: `777${i}` });
    assert.equal(status, 200);
    assert.equal(answer.readBack[3], `777${i}`);
  }
  // Every Write landed on its own entry.
  assert.deepEqual(names.map((n) => values.get(n.toString('hex'))), ['7770', '7771', '7772', '7773', '7774']);
  // Watching one of a colliding pair samples that one, under its own row.
  await page.evaluate((hex) => window.vartap.setWatch([hex]), names[0].toString('hex'));
  await until('samples of the watched entry', async () => (await page.locator('#watched tbody tr td.value').first().textContent()) === '7770');
  assert.deepEqual(await page.$$eval('#watched tbody tr', (trs) => trs.map((tr) => tr.dataset.hex)), [names[0].toString('hex')]);
  // A Read of another entry while watching goes among the watch's Reads: one Read reaches the
  // device, and its answer the row.
  const other = names[2].toString('hex');
  const before = reads.get(other) ?? 0;
  await byHex(page, other).locator('button.read').click();
  await until('the Read of another entry', async () => (await byHex(page, other).locator('td.value').textContent()).startsWith('7772'));
  assert.equal(reads.get(other), before + 1);
  // A name with a NUL cannot be sent; the message shows it whole, escaped.
  const nul = await page.evaluate(async () => {
    const r = await fetch('api/read', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"hex":"610062"}' });
    return [r.status, (await r.json()).error];
  });
  assert.equal(nul[0], 400);
  assert.ok(nul[1].includes('Read a\\0b not sent'), nul[1]);
  // A key given twice names no entry at all: refused, not taken one way or the other.
  const twice = await page.evaluate(async (body) => {
    const r = await fetch('api/write', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    return [r.status, (await r.json()).error];
  }, `{"hex":"${names[0].toString('hex')}","hex":"${names[1].toString('hex')}","value":"1"}`);
  assert.equal(twice[0], 400);
  assert.match(twice[1], /given twice/);
  assert.deepEqual(names.map((n) => values.get(n.toString('hex'))), ['7770', '7771', '7772', '7773', '7774']);
  await page.shot('names');
  assert.deepEqual(page.errors, []);
});

test('a table that changes while the page is open is described again before the next Write', async () => {
  const describe = { fingerprint: 1111 };
  const { device, values, gets } = await hostileDevice([{ name: Buffer.from('count'), value: '5' }], { describe });
  const dash = await ui(device);
  const page = await openPage(dash.url, 'changed');
  assert.equal(await row(page, 'count').locator('td.kind').textContent(), 'variable');
  // The same table: a Write lists nothing again.
  const listed = gets.count;
  await row(page, 'count').locator('input').fill('6');
  await row(page, 'count').locator('button.write').click();
  await until('the read-back', async () => (await row(page, 'count').locator('td.value').textContent()).includes('stored: 6'));
  assert.equal(gets.count, listed);
  // Another fingerprint: described again, said in the log and on the page, and the Write made.
  describe.fingerprint = 2222;
  await row(page, 'count').locator('input').fill('7');
  await row(page, 'count').locator('button.write').click();
  await until('the note', async () => (await page.textContent('#entries-status')).includes("the device's table changed: described again"));
  await dash.waitFor(/table changed \(fingerprint 1111, now 2222\): described again/, 'err');
  assert.ok(gets.count > listed);
  assert.equal(values.get(hexOf('count')), '7');
  assert.deepEqual(page.errors, []);
});

test('the late, duplicate and unmatched counts are live during a watch', async () => {
  // Every Read answered 50 times: all but the first copy are duplicates.
  const { device } = await hostileDevice([{ name: Buffer.from('count'), value: '42' }], { copies: 50 });
  const dash = await ui(device, ['--rate', '50']);
  const page = await openPage(dash.url, 'counts');
  // The device does not describe itself: its row offers no Watch, which the page asks for itself.
  await page.evaluate((hex) => window.vartap.setWatch([hex]), hexOf('count'));
  const first = await until('duplicates counted while watching', () => page.evaluate(() => {
    const s = window.vartap.lastStats;
    return s && s.duplicate > 0 && s;
  }));
  // They keep rising with the watch unchanged, and the page says so.
  await until('more duplicates', () => page.evaluate((n) => window.vartap.lastStats.duplicate > n, first.duplicate));
  assert.match(await page.locator('#health').textContent(), /\d+ duplicated/);
  assert.deepEqual(page.errors, []);
});

test('a page that falls far behind drops the oldest samples it has not shown, counts them, and catches up', async () => {
  const { device } = await udpHost();
  const dash = await ui(device, ['--fast']);
  const page = await openPage(dash.url, 'behind');
  await row(page, 'count').locator('button.watch').click();
  await until('samples', () => page.evaluate(() => window.vartap.received > 1000));
  // The main thread busy for 3 s while the samples keep coming.
  await page.evaluate(() => { const end = performance.now() + 3000; while (performance.now() < end); });
  await until('the drop counted', () => page.evaluate(() => window.vartap.dropped > 0));
  await page.evaluate(() => fetch('api/watch', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"hex":[]}' }));
  // Every sample sent is shown or counted as dropped, and the page says so.
  await until('caught up', () => page.evaluate(() => {
    const v = window.vartap;
    return v.lastStats && v.received + v.dropped === v.lastStats.streamSent &&
      v.lastStats.samples === v.lastStats.streamSent + v.lastStats.streamSkipped;
  }), 20000).catch(async (e) => {
    throw new Error(`${e.message}: ${await page.evaluate(() => JSON.stringify([window.vartap.received, window.vartap.dropped, window.vartap.lastStats.streamSent, window.vartap.lastStats.streamSkipped, window.vartap.lastStats.samples]))}`);
  });
  assert.match(await page.locator('#health').textContent(), /\d+ samples not shown \(the page fell behind\)/);
  assert.deepEqual(page.errors, []);
});
