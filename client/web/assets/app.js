// The dashboard page: the entries (Get), one-shot Read / Write / Call, the watched entries and
// their plot fed by the server's event stream, the link's health, recording and the rate.
// Every address here is relative: the page lives below its token, and so does everything it asks.
// Names are the device's bytes: every request names its entry by `hex` (the bytes as hex); the
// escaped `name` is only shown, and keys what comes back (one spelling per byte string).
import { LivePlot, POINTS_PER_SERIES, GAP_PERIODS } from './plot.js';

const $ = (id) => document.getElementById(id);
const state = { watched: [], rate: 10, fast: false, started: '', address: '', paused: false };
// For the tests and the benchmark: what reached the page.
window.vartap = { received: 0, dropped: 0, lastStats: null, pointsPerSeries: POINTS_PER_SERIES, onSample: null };

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  let answer;
  try { answer = await response.json(); } catch { answer = { error: `HTTP ${response.status}` }; }
  if (!response.ok) throw new Error(answer.error || `HTTP ${response.status}`);
  return answer;
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

// The one shape of a sample from the server: [name, time, outcome, text, round trip].
function sampleOf([name, time, outcome, text, roundTrip]) {
  return { name, time, outcome, value: text, message: text, roundTrip };
}

// A sample's text for a cell: the value, or the message in red.
function show(cell, sample, prefix = '', when = true) {
  cell.replaceChildren();
  if (sample.outcome === 'value') {
    cell.append(el('span', { textContent: prefix + sample.value, className: 'v' }));
  } else {
    const what = { timeout: 'no answer', error: 'device error', corrupt: 'corrupted' }[sample.outcome];
    const text = `${what}: ${sample.message}`;
    cell.append(el('span', { textContent: text, title: text, className: 'error' }));
  }
  if (when) cell.append(el('span', { className: 'when', textContent: `at ${sample.time.toFixed(3)} s` }));
}

// What a profile makes of a device value, as the server's one-shot answers say it ("shown"):
// the label of an enumerated value, or the value scaled with its unit. For the watched rows,
// whose samples come as the device's text.
const profiles = new Map();
function shownText(profile, raw) {
  if (!profile || !/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(raw)) return '';
  const value = Number(raw);
  if (Number.isInteger(value) && profile.labels[String(value)] !== undefined) return profile.labels[String(value)];
  const scales = profile.scale !== 1 || profile.offset !== 0;
  if (!scales && !profile.unit) return '';
  const number = scales ? String(Number((value * profile.scale + profile.offset).toPrecision(9))) : raw;
  return number + (profile.unit ? ` ${profile.unit}` : '');
}

// A Boolean's switch shows the device's value once a Read or a Write's read-back has told it, and
// neither on nor off before, so that its first click is not taken for a change from off.
function mirrorSwitch(cell, sample) {
  const box = cell.parentElement?.querySelector('input.switch');
  if (!box) return;
  const known = sample.outcome === 'value' && (sample.value === 'True' || sample.value === 'False');
  box.indeterminate = !known;
  if (known) box.checked = sample.value === 'True';
}

function appendShown(cell, shown) {
  if (shown) cell.querySelector('.v')?.after(el('span', { className: 'shown', textContent: ` = ${shown}` }));
}

function showError(cell, error) {
  cell.replaceChildren(el('span', { className: 'error', textContent: error.message }));
}

const plot = new LivePlot($('plot'), (lo, hi, rows) => {
  $('view-info').textContent = `${lo.toFixed(1)} s to ${hi.toFixed(1)} s, ${rows} points in view, ` +
    `${plot.kept()} kept (at most ${POINTS_PER_SERIES} a series)`;
});
plot.onPauseRequest = () => setPaused(true);
window.vartap.plot = plot;

// The watched entries: a row each with its latest value and counts.
const watchedRows = new Map();
function renderWatched() {
  const body = $('watched').tBodies[0];
  const names = state.watched.map((w) => w.name);
  for (const [name, row] of watchedRows) {
    if (!names.includes(name)) { row.tr.remove(); watchedRows.delete(name); }
  }
  for (const { name, hex } of state.watched) {
    if (watchedRows.has(name)) continue;
    const row = { value: el('td', { className: 'value' }), time: el('td'), samples: el('td'),
                  lost: el('td'), gaps: el('td', { className: 'gaps' }), errors: el('td'), corrupt: el('td') };
    const remove = el('button', { type: 'button', textContent: '✕', title: `Unwatch ${name}`, onclick: () => toggleWatch(hex) });
    remove.setAttribute('aria-label', `Unwatch ${name}`);
    row.tr = el('tr', {}, el('td', { textContent: name }), row.value, row.time, row.samples, row.lost,
                row.gaps, row.errors, row.corrupt, el('td', {}, remove));
    row.tr.dataset.name = name;
    row.tr.dataset.hex = hex;
    body.append(row.tr);
    watchedRows.set(name, row);
  }
  $('watched-empty').hidden = state.watched.length > 0;
  for (const tr of $('entries').tBodies[0].rows) {
    const button = tr.querySelector('button.watch');
    if (button) {
      const on = state.watched.some((w) => w.hex === tr.dataset.hex);
      button.textContent = on ? 'Unwatch' : 'Watch';
      button.classList.toggle('on', on);
    }
  }
  plot.setNames(names);
}

// For the tests: watch these names (hex) as the Watch buttons do.
window.vartap.setWatch = (hexes) => setWatch(hexes);
async function setWatch(hexes, extra = {}) {
  const answer = await post('api/watch', { hex: hexes, rate: state.rate, fast: state.fast, ...extra });
  applyState(answer);
}

// Clicks that come faster than the server answers each build on the one before.
let wanted = null;
function toggleWatch(hex) {
  const base = wanted ?? state.watched.map((w) => w.hex);
  wanted = base.includes(hex) ? base.filter((h) => h !== hex) : [...base, hex];
  const hexes = wanted;
  setWatch(hexes)
    .catch((error) => { $('entries-status').textContent = error.message; })
    .finally(() => { if (wanted === hexes) wanted = null; });
}

function applyState(answer) {
  state.watched = answer.watched;
  state.rate = answer.rate;
  state.fast = answer.fast;
  $('rate').value = answer.rate;
  $('fast').checked = answer.fast;
  $('rate').disabled = answer.fast;
  plot.setPeriod(answer.fast ? null : 1 / answer.rate);
  renderWatched();
}

// The table of entries, from Get 0, 1, 2, ... (reading nothing).
async function loadEntries() {
  $('entries-status').textContent = 'listing…';
  const response = await fetch('api/entries');
  const answer = await response.json();
  const body = $('entries').tBodies[0];
  body.replaceChildren();
  if (!response.ok) { $('entries-status').textContent = answer.error; return; }
  profiles.clear();
  for (const entry of answer.entries) {
    if (entry.profile) profiles.set(entry.name, entry.profile);
    body.append(entryRow(entry));
  }
  plot.setScales(profiles);
  const problems = answer.problems.map((p) => `row ${p.index}: ${p.message}`).join('; ');
  // Said once, above the table, not on every row.
  $('entries-note').hidden = answer.describesItself;
  $('entries-status').textContent = `${answer.entries.length} entries` +
    (answer.complete ? '' : ' (the listing did not reach the end)') + (problems ? `; ${problems}` : '') +
    (answer.profileProblems.length ? `; the profile: ${answer.profileProblems.join('; ')}` : '');
  filterEntries();
  renderWatched();
}

// What a row offers follows its kind: Watch and a plot for numbers, Read for every value,
// Call (after a confirmation) for functions, Write only for writable variables, with an input
// that fits the type. Rows of unknown kind (a device that does not describe itself) get Read.
const NUMBER_TYPES = new Set(['int8', 'int16', 'int32', 'long', 'uint8', 'uint16', 'uint32', 'int64', 'uint64', 'float', 'double']);
const isNumber = (entry) => NUMBER_TYPES.has(entry.type) || entry.type === 'bool';

function writeControl(entry, value, busy) {
  // A table that changed under the page was described again by the server: so is the page's.
  const reloaded = () => loadEntries().then(() => {
    $('entries-status').textContent += '; the device\'s table changed: described again';
  });
  const send = (text) => busy(async () => {
    let answer;
    try {
      answer = await post('api/write', { hex: entry.hex, value: text });
    } catch (error) {
      mirrorSwitch(value, { outcome: 'error' });
      if (error.message.includes('table changed')) reloaded();
      throw error;
    }
    if (answer.tableChanged) reloaded();
    const written = sampleOf(answer.write);
    if (written.outcome !== 'value') { show(value, written); mirrorSwitch(value, written); return; }
    const stored = sampleOf(answer.readBack);
    mirrorSwitch(value, stored);
    if (answer.mismatch) { showError(value, new Error(`not stored: ${answer.mismatch}`)); return; }
    show(value, stored, 'stored: ');
    appendShown(value, answer.readBackShown);
  });
  if (entry.type === 'bool') {
    const box = el('input', { type: 'checkbox', className: 'switch', indeterminate: true,
      title: `Write True or False to ${entry.name} (neither until it is read)` });
    box.setAttribute('aria-label', `${entry.name} on or off`);
    box.onchange = () => send(box.checked ? 'True' : 'False');
    return [el('label', { className: 'switch' }, box, el('span', { textContent: 'on' }))];
  }
  let input;
  const profile = entry.profile;
  if (profile && Object.keys(profile.labels).length > 0) {
    // An enumerated value: its labels to choose from, none chosen at first, so that a Write
    // without a choice writes nothing (and not the first label).
    input = el('select', {}, el('option', { value: '', textContent: 'choose a label', disabled: true, selected: true }),
      ...Object.entries(profile.labels).map(([v, label]) => el('option', { value: v, textContent: `${label} (${v})` })));
  } else if (NUMBER_TYPES.has(entry.type)) {
    // The device's value; a profile narrows the range, and names the unit (and the scale, when
    // the device counts in steps of it).
    const integer = entry.min !== undefined;
    const low = profile?.minimum ?? (integer ? entry.min : null);
    const high = profile?.maximum ?? (integer ? entry.max : null);
    const scales = profile && (profile.scale !== 1 || profile.offset !== 0);
    const unit = !profile?.unit ? '' : scales ? ` (× ${profile.scale} ${profile.unit})` : ` ${profile.unit}`;
    input = el('input', { type: 'number', step: integer ? '1' : 'any',
      placeholder: low !== null ? `${low} to ${high}${unit}` : `${entry.type}${unit}` });
    if (low !== null) { input.min = low; input.max = high; input.title = `${entry.type}: ${low} to ${high}${unit}`; }
  } else if (entry.type === 'string') {
    input = el('input', { type: 'text', placeholder: `at most ${entry.maxLength} bytes` });
    if (entry.maxLength > 0) input.maxLength = entry.maxLength;
  } else {
    input = el('input', { type: 'text', placeholder: 'new value' });
  }
  input.setAttribute('aria-label', `value for ${entry.name}`);
  const write = el('button', { type: 'button', textContent: 'Write', className: 'write', onclick: () => {
    if (input.tagName === 'SELECT' && input.value === '') {
      showError(value, new Error(`choose one of ${entry.name}'s labels first; nothing was sent`));
      return;
    }
    send(input.value);
  } });
  input.addEventListener('keydown', (event) => { if (event.key === 'Enter') write.click(); });
  return [input, write];
}

function entryRow(entry) {
  const value = el('td', { className: 'value' });
  const busy = async (work) => {
    try { await work(); } catch (error) { showError(value, error); }
  };
  const actions = [];
  const function_ = entry.kind === 'function' || entry.kind === 'text function';
  if (!function_) {
    actions.push(el('button', { type: 'button', textContent: 'Read', className: 'read',
      onclick: () => busy(async () => {
        const answer = await post('api/read', { hex: entry.hex });
        const sample = sampleOf(answer.sample);
        show(value, sample);
        mirrorSwitch(value, sample);
        appendShown(value, answer.shown);
      }) }));
  }
  if ((entry.kind === 'variable' || entry.kind === 'read-only variable') && isNumber(entry)) {
    actions.push(el('button', { type: 'button', textContent: 'Watch', className: 'watch', onclick: () => toggleWatch(entry.hex) }));
  }
  if (entry.kind === 'variable') actions.push(...writeControl(entry, value, busy));
  if (function_) {
    actions.push(el('button', { type: 'button', textContent: 'Call', className: 'call',
      title: 'Runs the function on the device (a Read) and shows its result',
      onclick: () => {
        if (!window.confirm(`Run ${entry.name} on the device?`)) return;
        busy(async () => show(value, sampleOf((await post('api/call', { hex: entry.hex })).sample), 'result: '));
      } }));
  }
  const unit = entry.profile?.unit ? (entry.profile.scale !== 1 || entry.profile.offset !== 0
    ? ` · ${entry.profile.unit} (× ${entry.profile.scale}${entry.profile.offset ? ` + ${entry.profile.offset}` : ''})` : ` · ${entry.profile.unit}`) : '';
  const type = entry.type + (entry.type === 'string' && entry.maxLength ? ` (${entry.maxLength})` : '') + unit;
  const tr = el('tr', {}, el('td', { textContent: entry.index }), el('td', { textContent: entry.name, className: 'name' }),
                el('td', { textContent: entry.code }), el('td', { textContent: entry.kind, className: 'kind' }),
                el('td', { textContent: type, className: 'type' }), value,
                el('td', {}, el('div', { className: 'actions' }, ...actions)));
  tr.dataset.name = entry.name;
  tr.dataset.hex = entry.hex;
  tr.dataset.kind = entry.kind;
  if (entry.profile?.description) tr.cells[1].title = entry.profile.description;
  return tr;
}

function filterEntries() {
  const needle = $('filter').value.trim().toLowerCase();
  for (const tr of $('entries').tBodies[0].rows) tr.hidden = needle !== '' && !tr.dataset.name.toLowerCase().includes(needle);
}

function showStats(stats) {
  window.vartap.lastStats = stats;
  const link = $('link');
  if (stats.problem) {
    link.textContent = `${state.address}: ${stats.problem}`;
    link.className = 'status bad';
  } else if (stats.answering) {
    link.textContent = `${state.address}: answering`;
    link.className = 'status ok';
  } else if (stats.lastAnswer < 0 && stats.silentFor === 0) {
    link.textContent = `${state.address}: nothing asked yet`;
    link.className = 'status';
  } else {
    link.textContent = `${state.address}: no answer for ${stats.silentFor.toFixed(1)} s`;
    link.className = 'status bad';
  }
  $('health').textContent = `${stats.rate.toFixed(1)} samples/s · ${stats.samples} samples · ` +
    `${stats.lost} lost · ${stats.errors} error replies · ${stats.corrupt} corrupted · ` +
    (stats.late + stats.duplicate + stats.unmatched > 0
      ? `${stats.late} late, ${stats.duplicate} duplicated, ${stats.unmatched} unmatched replies · ` : '') +
    `round trip ${(stats.roundTrip * 1000).toFixed(2)} ms` +
    (plot.gapCount > 0 ? ` · ${plot.gapCount} gaps over ${GAP_PERIODS} sample periods` : '') +
    (window.vartap.dropped > 0 ? ` · ${window.vartap.dropped} samples not shown (the page fell behind)` : '');
  for (const [name, counts] of Object.entries(stats.names)) {
    const row = watchedRows.get(name);
    if (!row) continue;
    row.samples.textContent = counts.samples;
    row.lost.textContent = counts.lost;
    row.gaps.textContent = plot.gapsByName[name] ?? 0;
    row.errors.textContent = counts.errors;
    row.corrupt.textContent = counts.corrupt;
  }
  showRecording(stats.recording);
}

function showRecording(rec) {
  $('record').textContent = rec.active ? 'Stop recording' : 'Start recording';
  $('record').classList.toggle('on', rec.active);
  $('record-status').textContent = rec.started ? `${rec.active ? 'recording' : 'recorded'} ${rec.rows} rows since ${rec.started}` +
    (rec.file ? ` to ${rec.file}` : '') : '';
  $('download-recording').hidden = !rec.started;
}

// Samples arrive in batches of rows in the one shape (sampleOf). They are taken in slices of
// SLICE rows, one slice a task, so no batch holds the main thread long; the table shows each
// name's last.
const SLICE = 4000;
const pending = [];
// What the page may fall behind by: past it the oldest waiting batches are dropped (and counted),
// so a page on a slow machine stays responsive and its memory bounded.
const MOST_PENDING = 200000;
let pendingRows = 0;
let taking = false;
// The next slice as a task of its own, without the clamp of nested timers.
const nextSlice = new MessageChannel();
nextSlice.port1.onmessage = () => takeSlice();
function onSamples(rows) {
  pending.push({ rows, taken: 0 });
  pendingRows += rows.length;
  while (pendingRows > MOST_PENDING && pending.length > 1) {
    const old = pending.shift();
    pendingRows -= old.rows.length - old.taken;
    window.vartap.dropped += old.rows.length - old.taken;
  }
  if (!taking) { taking = true; nextSlice.port2.postMessage(0); }
}

function takeSlice() {
  const latest = new Map();
  const hook = window.vartap.onSample;
  let budget = SLICE;
  while (budget > 0 && pending.length > 0) {
    const batch = pending[0];
    const end = Math.min(batch.rows.length, batch.taken + budget);
    for (let i = batch.taken; i < end; i++) {
      const row = batch.rows[i];
      if (row[2] === 'value') plot.add(row[0], row[1], row[3], row[4]);
      latest.set(row[0], row);
      if (hook) hook(sampleOf(row));
    }
    budget -= end - batch.taken;
    pendingRows -= end - batch.taken;
    window.vartap.received += end - batch.taken;
    batch.taken = end;
    if (end >= batch.rows.length) pending.shift();
  }
  for (const [name, last] of latest) {
    const sample = sampleOf(last);
    const row = watchedRows.get(name);
    if (!row) continue;
    show(row.value, sample, '', false);
    if (sample.outcome === 'value') appendShown(row.value, shownText(profiles.get(name), sample.value));
    row.time.textContent = sample.time.toFixed(3);
  }
  if (pending.length > 0) nextSlice.port2.postMessage(0); else taking = false;
}

function connect() {
  const events = new EventSource('events');
  events.addEventListener('samples', (event) => onSamples(JSON.parse(event.data)));
  events.addEventListener('stats', (event) => showStats(JSON.parse(event.data)));
  events.onerror = () => {
    $('link').textContent = 'the event stream was lost; reconnecting…';
    $('link').className = 'status bad';
  };
}

function setPaused(paused) {
  state.paused = paused;
  plot.setPaused(paused);
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('pause').classList.toggle('on', paused);
  $('scroll').disabled = !paused;
  $('scroll').value = 1000;
}

function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  const a = el('a', { href: url, download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function wire() {
  $('pause').onclick = () => setPaused(!state.paused);
  $('scroll').oninput = () => plot.setScroll(Number($('scroll').value) / 1000);
  $('window').onchange = () => plot.setWindow(Number($('window').value));
  const y = () => {
    const auto = $('auto-y').checked;
    $('y-min').disabled = auto;
    $('y-max').disabled = auto;
    plot.setY(auto, Number($('y-min').value), Number($('y-max').value));
  };
  $('auto-y').onchange = y;
  $('y-min').onchange = y;
  $('y-max').onchange = y;
  const rate = () => {
    const value = Number($('rate').value);
    state.fast = $('fast').checked;
    if (value > 0) state.rate = value;
    setWatch(state.watched.map((w) => w.hex)).catch((error) => { $('entries-status').textContent = error.message; });
  };
  $('rate').onchange = rate;
  $('fast').onchange = rate;
  $('filter').oninput = filterEntries;
  $('reload').onclick = () => loadEntries().catch((error) => { $('entries-status').textContent = error.message; });
  $('record').onclick = async () => {
    const active = $('record').classList.contains('on');
    try {
      const answer = await post('api/record', { action: active ? 'stop' : 'start' });
      showRecording(answer);
    } catch (error) {
      $('record-status').textContent = error.message;
    }
  };
  $('download-view').onclick = () => download('vartap-view.csv',
    plot.viewCsv(`# vartap recording started ${state.started} from ${state.address}`));
}

async function main() {
  wire();
  const answer = await (await fetch('api/state')).json();
  state.started = answer.started;
  state.address = answer.address;
  applyState(answer);
  showStats(answer.stats);
  connect();
  await loadEntries();
}

main().catch((error) => { $('link').textContent = `cannot start: ${error.message}`; $('link').className = 'status bad'; });
