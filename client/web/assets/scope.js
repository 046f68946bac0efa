// The scope: captures from the device's recorder (taken on the device at its own rate, with a
// trigger and the samples before it), one plot a channel with its own y axis, the trigger marked
// at time 0, and two cursors with their readings: each channel's value at A and B, delta-t and
// delta-y, and min / max / mean between them. Single takes one capture; Auto takes the next one
// as soon as one is shown, until pressed again. The section stays hidden without a recorder.
import uPlot from './uPlot.esm.js';

const $ = (id) => document.getElementById(id);
const COLORS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c', '#0891b2', '#ca8a04', '#db2777'];
const scope = { capture: null, plots: [], a: null, b: null, auto: false, busy: false };
window.vartap = window.vartap || {};
window.vartap.scope = scope;

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  let answer;
  try { answer = await response.json(); } catch { answer = { error: `HTTP ${response.status}` }; }
  if (!response.ok) throw new Error(answer.error || `HTTP ${response.status}`);
  return answer;
}

const status = (text, error = false) => {
  $('scope-status').textContent = text;
  $('scope-status').className = error ? 'error' : '';
};

// The sample index nearest to time `t` (seconds from the trigger).
function indexAt(t) {
  const c = scope.capture;
  const i = Math.round(t / (c.period_ns * 1e-9)) + c.pre;
  return Math.min(Math.max(i, 0), c.columns[0].length - 1);
}
const timeOf = (i) => (i - scope.capture.pre) * scope.capture.period_ns * 1e-9;

// What the readings table shows, for the tests too.
scope.readings = () => {
  const c = scope.capture;
  if (!c || scope.a === null || scope.b === null) return null;
  const [lo, hi] = [Math.min(scope.a, scope.b), Math.max(scope.a, scope.b)];
  return {
    a: scope.a, b: scope.b, dt: timeOf(scope.b) - timeOf(scope.a),
    channels: c.channels.map((name, k) => {
      const between = c.columns[k].slice(lo, hi + 1);
      return {
        name, ya: c.columns[k][scope.a], yb: c.columns[k][scope.b],
        dy: c.columns[k][scope.b] - c.columns[k][scope.a],
        min: Math.min(...between), max: Math.max(...between),
        mean: between.reduce((s, v) => s + v, 0) / between.length,
      };
    }),
  };
};

const fmt = (v) => (Number.isInteger(v) ? String(v) : v.toPrecision(6));

function showReadings() {
  const r = scope.readings();
  const body = $('scope-readings').tBodies[0];
  body.replaceChildren();
  if (!r) return;
  $('cursor-a').value = timeOf(r.a).toFixed(6);
  $('cursor-b').value = timeOf(r.b).toFixed(6);
  $('scope-dt').textContent = `Δt ${(r.dt * 1e3).toFixed(3)} ms (${r.b - r.a} samples)`;
  for (const ch of r.channels) {
    const tr = document.createElement('tr');
    tr.dataset.name = ch.name;
    for (const v of [ch.name, ch.ya, ch.yb, ch.dy, ch.min, ch.max, ch.mean]) {
      const td = document.createElement('td');
      td.textContent = typeof v === 'number' ? fmt(v) : v;
      tr.append(td);
    }
    body.append(tr);
  }
  for (const plot of scope.plots) plot.redraw(false, false);
}

scope.setCursors = (ta, tb) => {
  scope.a = indexAt(ta);
  scope.b = indexAt(tb);
  showReadings();
};

// The trigger at time 0 and the two cursors, drawn over each plot.
function marks(u) {
  const ctx = u.ctx;
  const line = (t, color, dash) => {
    const x = u.valToPos(t, 'x', true);
    ctx.save();
    ctx.strokeStyle = color;
    ctx.setLineDash(dash);
    ctx.lineWidth = 1.5 * devicePixelRatio;
    ctx.beginPath();
    ctx.moveTo(x, u.bbox.top);
    ctx.lineTo(x, u.bbox.top + u.bbox.height);
    ctx.stroke();
    ctx.restore();
  };
  line(0, '#111', [6, 4]);
  if (scope.a !== null) line(timeOf(scope.a), '#f59e0b', []);
  if (scope.b !== null) line(timeOf(scope.b), '#10b981', []);
}

function show(capture) {
  scope.capture = capture;
  const n = capture.columns[0].length;
  const times = Array.from({ length: n }, (_, i) => timeOf(i));
  if (scope.a === null || scope.a >= n) scope.a = Math.min(capture.pre, n - 1);
  if (scope.b === null || scope.b >= n) scope.b = n - 1;
  for (const plot of scope.plots) plot.destroy();
  scope.plots = [];
  const width = Math.max(400, $('scope-plots').clientWidth - 10);
  capture.channels.forEach((name, k) => {
    const holder = document.createElement('div');
    holder.className = 'scope-plot';
    holder.dataset.name = name;
    $('scope-plots').append(holder);
    const plot = new uPlot({
      width, height: 180, legend: { show: false },
      scales: { x: { time: false } },
      axes: [{ label: k === capture.channels.length - 1 ? 's from the trigger' : '' }, { label: name }],
      series: [{}, { label: name, stroke: COLORS[k % COLORS.length], width: 1.5 }],
      hooks: { draw: [marks] },
    }, [times, capture.columns[k]], holder);
    // A click puts cursor A there, a shift-click cursor B.
    plot.over.addEventListener('click', (event) => {
      const t = plot.posToVal(event.offsetX, 'x');
      if (event.shiftKey) scope.b = indexAt(t); else scope.a = indexAt(t);
      showReadings();
    });
    scope.plots.push(plot);
  });
  $('scope-plots').replaceChildren(...scope.plots.map((p) => p.root.parentElement));
  showReadings();
}

async function takeOne() {
  scope.busy = true;
  status('armed, waiting for the trigger…');
  try {
    const capture = await post('api/capture', {
      trigger: $('scope-trigger').value, edge: $('scope-edge').value, level: $('scope-level').value,
      pre: Number($('scope-pre').value), samples: Number($('scope-samples').value), wait: Number($('scope-wait').value),
    });
    scope.taken = (scope.taken || 0) + 1;
    status(`capture ${capture.id}: ${capture.columns[0].length} samples, the trigger at ${capture.pre}, ` +
           `every ${capture.period_ns / 1000} µs`);
    show(capture);
    return true;
  } catch (error) {
    status(error.message, true);
    return false;
  } finally {
    scope.busy = false;
  }
}

async function start() {
  let recorder;
  try {
    recorder = await post('api/recorder', {});
  } catch {
    return; // no recorder: the section stays hidden
  }
  $('scope-panel').hidden = false;
  for (const name of recorder.channels) $('scope-trigger').append(new Option(name, name));
  $('scope-samples').max = recorder.capacity;
  $('scope-single').addEventListener('click', () => { if (!scope.busy) takeOne(); });
  $('scope-auto').addEventListener('click', async () => {
    scope.auto = !scope.auto;
    $('scope-auto').textContent = scope.auto ? 'Stop' : 'Auto';
    while (scope.auto && !scope.busy) {
      if (!(await takeOne())) await new Promise((r) => setTimeout(r, 500));
    }
  });
  const cursorInput = () => scope.capture &&
    scope.setCursors(Number($('cursor-a').value), Number($('cursor-b').value));
  $('cursor-a').addEventListener('change', cursorInput);
  $('cursor-b').addEventListener('change', cursorInput);
  scope.ready = true;
}

start();
