// The live plot: the samples the page keeps, and a uPlot chart of them that follows the newest
// (live) or stays on what was there at the pause (scrollback and zoom), with auto or fixed y.
import uPlot from './uPlot.esm.js';

// What the page keeps: the newest POINTS_PER_SERIES samples for each watched entry (a shared
// buffer of POINTS_PER_SERIES × watched rows, one row per sample). Older samples leave the page;
// the recording on the server keeps them all.
export const POINTS_PER_SERIES = 20000;
// Two samples of an entry further apart than this many sample periods are a gap: no line is drawn
// across it, and it is counted.
export const GAP_PERIODS = 3;

const COLORS = ['#2563eb', '#dc2626', '#16a34a', '#9333ea', '#ea580c', '#0891b2', '#ca8a04', '#db2777'];

// A number to plot from a value's text: decimal numbers, True/False as 1/0, otherwise null
// (the text shows in the table only).
export function plotValue(text) {
  if (text === 'True') return 1;
  if (text === 'False') return 0;
  if (/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(text.trim())) return Number(text);
  return null;
}

function csvField(text) {
  if (/[",\r\n]/.test(text) || /^ | $/.test(text)) return '"' + text.replaceAll('"', '""') + '"';
  return text;
}

export class LivePlot {
  constructor(element, onView) {
    this.element = element;
    this.onView = onView;
    this.names = [];
    this.rows = { t: [], who: [], text: [], rtt: [] };
    this.cols = [];
    this.paused = false;
    this.snapshot = null;
    this.windowSeconds = 10;
    this.autoY = true;
    this.yRange = [0, 100];
    this.dirty = true;
    this.scroll = 1;
    this.plot = null;
    // Gaps: { name, t0, t1 } between two samples of one entry; the period is 1 / the watch's
    // rate, or (as fast as the link allows) the mean interval seen so far.
    this.period = null;
    this.scales = new Map();
    this.lastSample = new Map();
    this.gaps = [];
    this.gapCount = 0;
    this.gapsByName = {};
    this.build();
    // New samples redraw the live view ten times a second, which is smooth enough to read and
    // leaves the main thread free; the user's own changes (pause, scroll, zoom) redraw at once.
    let last = 0;
    const draw = (now) => {
      if (this.urgent || (this.dirty && now - last >= 100)) {
        last = now;
        this.urgent = false;
        this.draw();
      }
      requestAnimationFrame(draw);
    };
    requestAnimationFrame(draw);
    new ResizeObserver(() => this.resize()).observe(element);
  }

  setNames(names) {
    if (names.length === this.names.length && names.every((n, i) => n === this.names[i])) return;
    const rows = { t: [], who: [], text: [], rtt: [] };
    for (let i = 0; i < this.rows.t.length; i++) {
      const k = names.indexOf(this.names[this.rows.who[i]]);
      if (k < 0) continue;
      rows.t.push(this.rows.t[i]); rows.who.push(k);
      rows.text.push(this.rows.text[i]); rows.rtt.push(this.rows.rtt[i]);
    }
    this.names = names.slice();
    this.rows = rows;
    this.gaps = this.gaps.filter((g) => names.includes(g.name));
    for (const name of this.lastSample.keys()) if (!names.includes(name)) this.lastSample.delete(name);
    this.cols = names.map((_, k) => rows.who.map((w, i) => (w === k ? this.value(names[k], rows.text[i]) : null)));
    this.snapshot = null;
    this.build();
  }

  // A Value sample of a watched entry.
  add(name, t, text, rtt) {
    const k = this.names.indexOf(name);
    if (k < 0) return;
    const r = this.rows;
    r.t.push(t); r.who.push(k); r.text.push(text); r.rtt.push(rtt);
    const v = this.value(name, text);
    for (let c = 0; c < this.cols.length; c++) this.cols[c].push(c === k ? v : null);
    if (v !== null) this.noteInterval(name, t);
    const cap = POINTS_PER_SERIES * Math.max(1, this.names.length);
    if (r.t.length > cap + cap / 8) {
      const drop = r.t.length - cap;
      for (const a of [r.t, r.who, r.text, r.rtt, ...this.cols]) a.splice(0, drop);
      this.gaps = this.gaps.filter((g) => g.t1 >= r.t[0]);
    }
    if (!this.paused) this.dirty = true;
  }

  kept() { return this.rows.t.length; }

  // The profiles' scales and units, by name: values are plotted as people read them.
  setScales(profiles) {
    this.scales = new Map([...profiles].filter(([, p]) => p.scale !== 1 || p.offset !== 0 || p.unit));
    const r = this.rows;
    this.cols = this.names.map((name, k) => r.who.map((w, i) => (w === k ? this.value(name, r.text[i]) : null)));
    if (this.paused) this.setPaused(true);
    this.build();
  }

  value(name, text) {
    const v = plotValue(text);
    const p = this.scales.get(name);
    return v === null || !p ? v : v * p.scale + p.offset;
  }

  // The sample period of the watch (seconds), or null when it samples as fast as it can.
  setPeriod(seconds) { this.period = seconds; }

  noteInterval(name, t) {
    const last = this.lastSample.get(name);
    if (!last) { this.lastSample.set(name, { t, mean: null, n: 0 }); return; }
    const dt = t - last.t;
    const period = this.period ?? last.mean;
    if (period !== null && dt > GAP_PERIODS * period) {
      this.gaps.push({ name, t0: last.t, t1: t });
      this.gapCount += 1;
      this.gapsByName[name] = (this.gapsByName[name] ?? 0) + 1;
    } else {
      last.n = Math.min(last.n + 1, 1000);
      last.mean = last.mean === null ? dt : last.mean + (dt - last.mean) / last.n;
    }
    last.t = t;
  }

  setPaused(paused) {
    this.paused = paused;
    if (paused) {
      const r = this.rows;
      this.snapshot = { t: r.t.slice(), who: r.who.slice(), text: r.text.slice(), rtt: r.rtt.slice(),
                        cols: this.cols.map((c) => c.slice()), gaps: this.gaps.slice() };
      this.scroll = 1;
      this.zoom = null;
    } else {
      this.snapshot = null;
      this.zoom = null;
    }
    this.dirty = true;
    this.urgent = true;
  }

  setScroll(fraction) { this.scroll = fraction; this.zoom = null; this.dirty = true; this.urgent = true; }
  setWindow(seconds) { this.windowSeconds = seconds; this.zoom = null; this.dirty = true; this.urgent = true; }
  setY(auto, min, max) {
    this.autoY = auto;
    if (Number.isFinite(min) && Number.isFinite(max) && min < max) this.yRange = [min, max];
    this.dirty = true;
    this.urgent = true;
  }

  // The x range shown: live, the newest window; paused, a window placed by the scrollback
  // slider, or what the user zoomed to.
  range(data) {
    const t = data.t;
    if (t.length === 0) return [0, this.windowSeconds];
    const first = t[0];
    const last = t[t.length - 1];
    if (this.paused && this.zoom) return this.zoom;
    const end = this.paused ? first + Math.min(this.windowSeconds, last - first) +
      (last - first - Math.min(this.windowSeconds, last - first)) * this.scroll : last;
    // Until a whole window has passed, the view starts at the start.
    const lo = Math.max(Math.min(first, 0), end - this.windowSeconds);
    return [lo, Math.max(end, lo + this.windowSeconds)];
  }

  data() { return this.paused && this.snapshot ? this.snapshot : { ...this.rows, cols: this.cols, gaps: this.gaps }; }

  draw() {
    this.dirty = false;
    const d = this.data();
    const [lo, hi] = this.range(d);
    // Only the rows in view (and one either side, so lines reach the edges) go to uPlot, and
    // when there are many more of them than pixels, each pixel column's first, lowest, highest
    // and last value of each series instead: what a line through them all would show.
    const from = Math.max(0, lowerBound(d.t, lo) - 1);
    const to = Math.min(d.t.length, lowerBound(d.t, hi) + 1);
    const columns = Math.max(100, Math.round(this.plot.bbox.width / devicePixelRatio));
    let view;
    if (to - from > columns * 8) {
      view = withGaps(decimate(d, from, to, lo, hi, columns), d.gaps, this.names, null);
      this.viewRows = null;
    } else {
      const rows = [];
      view = withGaps([d.t.slice(from, to), ...d.cols.map((c) => c.slice(from, to))], d.gaps, this.names, rows);
      this.viewRows = { rows, data: d, from };
    }
    this.plot.batch(() => {
      this.plot.setData(view, false);
      this.plot.setScale('x', { min: lo, max: hi });
    });
    if (this.onView) this.onView(lo, hi, to - from);
  }

  // The samples in view as CSV, in the recording's format.
  viewCsv(header) {
    const d = this.data();
    const [lo, hi] = this.plot ? [this.plot.scales.x.min, this.plot.scales.x.max] : this.range(d);
    const lines = [header, 'time_s,name,value,round_trip_s'];
    for (let i = lowerBound(d.t, lo); i < d.t.length && d.t[i] <= hi; i++) {
      lines.push(`${d.t[i].toFixed(6)},${csvField(this.names[d.who[i]])},${csvField(d.text[i])},${d.rtt[i].toFixed(6)}`);
    }
    return lines.join('\n') + '\n';
  }

  // Hovering a time shows each entry's newest value at or before it (in a decimated view, the
  // plotted value).
  heldValue(seriesIndex, index, plotted) {
    const view = this.viewRows;
    if (!view) return plotted ?? null;
    const col = view.data.cols[seriesIndex - 1];
    let at = index;
    while (at > 0 && view.rows[at] < 0) at--;
    for (let i = view.from + Math.max(0, view.rows[at]), n = 0; i >= 0 && n < 100000; i--, n++) {
      if (col[i] !== null && col[i] !== undefined) return view.data.text[i];
    }
    return null;
  }

  build() {
    if (this.plot) this.plot.destroy();
    const series = [{ label: 'time (s)', value: (u, v) => (v === null || v === undefined ? '--' : v.toFixed(3)) }];
    this.names.forEach((name, k) => series.push({
      label: this.scales.get(name)?.unit ? `${name} (${this.scales.get(name).unit})` : name,
      stroke: COLORS[k % COLORS.length],
      width: 1.5,
      // A series' line joins its own samples (the other series' rows hold undefined) and
      // breaks at its gaps (a null between the two samples).
      spanGaps: false,
      points: { show: false },
      value: (u, v, si, i) => (i === null ? '--' : this.heldValue(si, i, v) ?? '--'),
    }));
    const self = this;
    const opts = {
      width: Math.max(300, this.element.clientWidth || 800),
      height: 320,
      series,
      scales: {
        x: { time: false },
        y: { range: (u, min, max) => (self.autoY ? autoRange(min, max) : self.yRange) },
      },
      axes: [{ label: 'seconds since start', values: (u, ticks) => ticks.map((v) => v.toFixed(1)) }, {}],
      cursor: { drag: { x: true, y: false, setScale: false } },
      hooks: {
        setSelect: [(u) => {
          if (u.select.width < 3) return;
          const min = u.posToVal(u.select.left, 'x');
          const max = u.posToVal(u.select.left + u.select.width, 'x');
          u.setSelect({ left: 0, width: 0, top: 0, height: 0 }, false);
          if (!self.paused && self.onPauseRequest) self.onPauseRequest();
          self.zoom = [min, max];
          self.dirty = true;
          self.urgent = true;
        }],
      },
    };
    this.plot = new uPlot(opts, [[], ...this.names.map(() => [])], this.element);
    this.dirty = true;
  }

  resize() {
    if (this.plot) this.plot.setSize({ width: Math.max(300, this.element.clientWidth), height: 320 });
  }
}

// Four points a pixel column and series: first, lowest, highest, last, in time order. Works in
// reused typed arrays: at thousands of samples a second, garbage is what makes long pauses.
const scratch = { first: new Int32Array(0), min: new Int32Array(0), max: new Int32Array(0), last: new Int32Array(0), rows: new Int32Array(0) };
function decimate(d, from, to, lo, hi, columns) {
  const series = d.cols.length;
  if (scratch.first.length < series) {
    for (const k of ['first', 'min', 'max', 'last']) scratch[k] = new Int32Array(series);
    scratch.rows = new Int32Array(4 * series);
  }
  const { first, min, max, last, rows } = scratch;
  const width = (hi - lo) / columns;
  const x = [];
  const ys = d.cols.map(() => []);
  let i = from;
  while (i < to) {
    const column = Math.floor((d.t[i] - lo) / width);
    const end = column >= columns ? Infinity : lo + (column + 1) * width;
    first.fill(-1);
    for (; i < to && d.t[i] < end; i++) {
      const k = d.who[i];
      const v = d.cols[k][i];
      if (v === null) continue;
      if (first[k] < 0) { first[k] = min[k] = max[k] = i; }
      last[k] = i;
      if (v < d.cols[k][min[k]]) min[k] = i;
      if (v > d.cols[k][max[k]]) max[k] = i;
    }
    let n = 0;
    for (let k = 0; k < series; k++) {
      if (first[k] < 0) continue;
      rows[n++] = first[k]; rows[n++] = min[k]; rows[n++] = max[k]; rows[n++] = last[k];
    }
    const picked = rows.subarray(0, n).sort();
    for (let j = 0; j < n; j++) {
      const r = picked[j];
      if (j > 0 && r === picked[j - 1]) continue;
      x.push(d.t[r]);
      const k = d.who[r];
      for (let c = 0; c < series; c++) ys[c].push(c === k ? d.cols[c][r] : null);
    }
  }
  return [x, ...ys];
}

// The view as uPlot draws it: each series' null where another series has the row becomes
// undefined (joined over), and each gap in view gets a row of its own in the middle of it, with
// null for its series (a break in the line). `rows`, when given, receives each row's index in
// the view handed in (-1 for a gap's).
function withGaps(view, gaps, names, rows) {
  const [x, ...ys] = view;
  const first = x.length > 0 ? x[0] : 0;
  const last = x.length > 0 ? x[x.length - 1] : 0;
  const marks = gaps.filter((g) => g.t1 >= first && g.t0 <= last && names.includes(g.name))
    .map((g) => ({ t: (g.t0 + g.t1) / 2, k: names.indexOf(g.name) }))
    .sort((a, b) => a.t - b.t);
  const outX = [];
  const outY = ys.map(() => []);
  let m = 0;
  const gapRow = () => {
    outX.push(marks[m].t);
    for (let c = 0; c < ys.length; c++) outY[c].push(c === marks[m].k ? null : undefined);
    if (rows) rows.push(-1);
    m++;
  };
  for (let i = 0; i < x.length; i++) {
    while (m < marks.length && marks[m].t < x[i]) gapRow();
    outX.push(x[i]);
    for (let c = 0; c < ys.length; c++) outY[c].push(ys[c][i] === null ? undefined : ys[c][i]);
    if (rows) rows.push(i);
  }
  while (m < marks.length) gapRow();
  return [outX, ...outY];
}

function autoRange(min, max) {
  if (min === null || max === null || !Number.isFinite(min)) return [0, 1];
  if (min === max) return [min - 1, max + 1];
  const pad = (max - min) * 0.05;
  return [min - pad, max + pad];
}

function lowerBound(a, x) {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] < x) lo = mid + 1; else hi = mid;
  }
  return lo;
}
