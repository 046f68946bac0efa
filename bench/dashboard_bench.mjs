// The dashboard following many entries at a high rate: does every sample the server sent reach
// the page, how long is the longest main-thread task, and does the page's memory stay flat?
//   node bench/dashboard_bench.mjs --vartap PATH --host PATH --node-modules DIR
//        [--entries 8] [--rate 1000 | --fast 1] [--seconds 60] [--chromium PATH]
// Prints one JSON line of figures. A measurement, not a test: it asserts nothing.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const args = { entries: '8', rate: '1000', seconds: '60' };
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const require = createRequire(path.resolve(args['node-modules'], 'package.json'));
const { chromium } = require('playwright-core');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(command, argv) {
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '' };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.stderr.on('data', (d) => { proc.err += d; });
  return proc;
}
async function waitFor(proc, pattern) {
  for (let i = 0; i < 600; i++) {
    const m = proc.out.match(pattern);
    if (m) return m;
    await sleep(50);
  }
  throw new Error(`no ${pattern}: ${proc.out} ${proc.err}`);
}

// vartap-host's numeric entries, repeated when more are asked for than it has.
const names = ['flag', 'level', 'offset', 'count', 'total', 'flag', 'level', 'offset', 'count', 'total'];
const host = start(args.host, ['--port', '0']);
const port = (await waitFor(host, /port (\d+)/))[1];
const n = Number(args.entries);
const unique = [...new Set(names.slice(0, Math.min(n, 5)))];
// With fewer distinct entries than asked, each is read proportionally more often.
const rate = Number(args.rate) * n / unique.length;
const ui = start(args.vartap, ['--udp', `127.0.0.1:${port}`, '--timeout', '200', '--retries', '0', 'ui',
  '--listen', '127.0.0.1:0', ...(args.fast ? ['--fast'] : ['--rate', String(rate)])]);
const url = (await waitFor(ui, /http:\/\/\S+\//))[0];

const browser = await chromium.launch({ executablePath: args.chromium || undefined });
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
await page.addInitScript(() => {
  window.longTasks = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) { window.longTasks.push(e.duration); (window.longTaskTimes ??= []).push([Math.round(e.startTime), Math.round(e.duration)]); } })
    .observe({ type: 'longtask', buffered: true });
});
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
await page.goto(url);
await page.waitForSelector('#entries tbody tr');
// The watch starts from the page's own buttons once its event stream is open, so every sample
// taken can reach it (and the page plots what it watches).
for (const name of unique) {
  await page.click(`#entries tr[data-name="${name}"] button.watch`);
  await page.waitForSelector(`#watched tr[data-name="${name}"]`);
}
// The heap after a forced collection, every 10 s. A forced collection is itself a long task on
// the main thread: its time span is kept, and long tasks within it are counted apart.
const collections = [];
const heap = async () => {
  const from = await page.evaluate(() => performance.now());
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const to = await page.evaluate(() => performance.now());
  collections.push([from, to]);
  return +(metrics.find((m) => m.name === 'JSHeapUsedSize').value / 1e6).toFixed(1);
};
const seconds = Number(args.seconds);
const heaps = [];
const t0 = Date.now();
for (let s = 10; s <= seconds; s += 10) {
  await sleep(t0 + s * 1000 - Date.now());
  heaps.push({ at: s, heapMB: await heap() });
}
// Stop watching, then let the last batches arrive before the counts are compared.
await page.evaluate(() => fetch('api/watch', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"hex":[]}' }));
await sleep(Number(args.drain ?? 1500));
const result = await page.evaluate(() => ({
  received: window.vartap.received,
  dropped: window.vartap.dropped,
  streamSent: window.vartap.lastStats.streamSent,
  streamSkipped: window.vartap.lastStats.streamSkipped,
  serverSamples: window.vartap.lastStats.samples,
  lost: window.vartap.lastStats.lost,
  kept: window.vartap.plot.rows.t.length,
  longTaskTimes: window.longTaskTimes,
}));
// Long tasks apart from page load (the first 2 s) and the forced collections.
const during = (start, ms) => collections.some(([a, b]) => start < b && start + ms > a);
const tasks = (result.longTaskTimes ?? []);
const own = tasks.filter(([start, ms]) => start > 2000 && !during(start, ms));
result.longTasks = own.length;
result.longestTaskMs = Math.max(0, ...own.map(([, ms]) => ms));
result.loadLongestTaskMs = Math.max(0, ...tasks.filter(([start]) => start <= 2000).map(([, ms]) => ms));
result.collectionLongestTaskMs = Math.max(0, ...tasks.filter(([start, ms]) => during(start, ms)).map(([, ms]) => ms));
delete result.longTaskTimes;
await browser.close();
ui.child.kill('SIGINT');
host.child.kill();
console.log(JSON.stringify({ entries: n, distinct: unique.length, ratePerEntry: args.fast ? 'fast' : Number(args.rate), seconds,
  reachedPage: +(result.received / Math.max(result.serverSamples, 1)).toFixed(3),
  achievedPerSecond: +(result.serverSamples / seconds).toFixed(0), ...result, heaps }));
