// The dashboard, read as a hardware monitor is: the board named in the
// header, an alarm summary on top, every sensor with its value, the lowest
// and highest since the service started and its limits, charts with one axis
// per kind of quantity (the 12 V rail apart from the 5 V and 3.3 V ones and
// from the rails near 1 V), the items by group, and (when the service allows
// sets) a form per setting. Everything comes from this service; nothing is
// fetched elsewhere.
'use strict';

const state = {
  service: null,
  sensorTag: null,
  itemsTag: null,
  charts: {},          // chart group -> Chart
  sensors: [],         // from /api/history: id, name, unit
  editing: new Set(),  // ids whose form has focus: not redrawn
  lastAnswer: 0,       // when the service last answered (ms)
  lastSample: null,    // the last sample's time
  lastBody: null,      // the last sample, shown again when the page was stale
};

const COLORS = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
// The charts, in order: each has its own axis and unit.
const CHART_GROUPS = [
  { key: 'temperature', title: 'Temperatures', unit: '°C' },
  { key: 'fan', title: 'Fans and pumps', unit: 'rpm' },
  { key: 'rail12', title: '+12 V rail', unit: 'V' },
  { key: 'rail5', title: '+5 V and +3.3 V rails', unit: 'V' },
  { key: 'rail1', title: 'Processor, memory and chipset rails (about 1 V)', unit: 'V' },
  { key: 'frequency', title: 'Frequencies', unit: 'MHz' },
];
const TABLE_GROUPS = [
  { title: 'Temperatures', units: ['°C'] },
  { title: 'Fans', units: ['rpm'] },
  { title: 'Voltages', units: ['V'] },
  { title: 'Other', units: null },
];

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else if (k === 'text') e.textContent = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function secret() {
  return document.getElementById('secret').value.trim();
}

// A secret handed over in the address's fragment (never sent to the server)
// is taken into the page and removed from the address bar.
function takeSecretFromAddress() {
  const m = /secret=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem('tweakctl-secret', m[1]);
    history.replaceState(null, '', location.pathname + location.search);
  }
  const s = sessionStorage.getItem('tweakctl-secret');
  if (s) document.getElementById('secret').value = s;
}

// A poll that gets no answer within `ms` counts as no answer.
async function getJson(url, tag, ms) {
  const headers = tag ? { 'If-None-Match': tag } : {};
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), ms || 5000);
  try {
    const r = await fetch(url, { headers, cache: 'no-store', signal: abort.signal });
    if (r.status === 304) return { notModified: true };
    return { body: await r.json(), tag: r.headers.get('ETag') };
  } finally {
    clearTimeout(timer);
  }
}

// The chart a sensor is drawn on. A voltage goes by the rail it watches,
// known by its upper limit (or its reading when it has none).
function chartOf(sensor) {
  if (sensor.unit === '°C') return 'temperature';
  if (sensor.unit === 'rpm') return 'fan';
  if (sensor.unit === 'MHz') return 'frequency';
  if (sensor.unit === 'V') {
    const nominal = sensor.high !== null && sensor.high !== undefined ? sensor.high : sensor.value;
    if (nominal >= 8) return 'rail12';
    if (nominal >= 2.5) return 'rail5';
    return 'rail1';
  }
  return 'other';
}

function showMachine() {
  const m = state.service.machine || {};
  const board = [m.boardTag, m.model].filter(x => x).join(' ') || 'unknown board';
  document.getElementById('machine').textContent =
    `board ${board} · firmware ${m.firmware || 'unknown'} · driver ${m.driver || 'unknown'}` +
    (m.virtualBoard ? ' (virtual board)' : '') + ` · tweakctl ${state.service.version}`;
}

function makeCharts(history, sensors) {
  state.sensors = history.sensors;
  const rows = new Map(sensors.sensors.map(s => [s.id, s]));
  const byChart = {};
  history.sensors.forEach((s, i) => {
    const key = chartOf(rows.get(s.id) || s);
    (byChart[key] = byChart[key] || []).push(i);
  });
  const box = document.getElementById('charts');
  for (const group of CHART_GROUPS) {
    const indices = byChart[group.key];
    if (!indices) continue;
    const canvas = el('canvas', { class: 'chart', 'data-chart': group.key, 'data-points': '0' });
    box.append(el('div', { class: 'chart-box' }, canvas));
    const datasets = indices.map((i, n) => ({
      label: history.sensors[i].name,
      sensorIndex: i,
      data: history.samples.map(p => ({ x: p.t, y: p.v[i] })),
      borderColor: COLORS[n % COLORS.length],
      backgroundColor: COLORS[n % COLORS.length],
      borderWidth: 1.5, pointRadius: 0, spanGaps: false, tension: 0.2,
    }));
    state.charts[group.key] = new Chart(canvas, {
      type: 'line',
      data: { datasets },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
        plugins: {
          title: { display: true, text: `${group.title} (${group.unit})` },
          // Every series in the legend, with its whole name and latest value.
          legend: { position: 'bottom', labels: { boxWidth: 12, padding: 6 } },
        },
        scales: {
          x: { type: 'linear', ticks: { callback: v => new Date(v).toLocaleTimeString(), maxTicksLimit: 6 } },
          y: { title: { display: true, text: group.unit } },
        },
      },
    });
    markDrawn(group.key);
  }
}

function markDrawn(key) {
  const chart = state.charts[key];
  const points = chart.data.datasets.reduce((n, d) => n + d.data.filter(p => p.y !== null).length, 0);
  chart.canvas.setAttribute('data-points', String(points));
}

function limitsText(s) {
  if (s.low === null || s.high === null || !(s.high > s.low)) return '';
  return `${s.low} .. ${s.high} ${s.unit}`;
}

function showAlarms(body) {
  const box = document.getElementById('alarms');
  const alarms = body.sensors.filter(s => s.alarm);
  const failed = body.sensors.filter(s => s.value === null);
  const failedText = failed.length ? `${failed.length} sensor${failed.length > 1 ? 's' : ''} without a reading` : '';
  if (alarms.length) {
    box.className = 'alarms alarm';
    box.replaceChildren(`${alarms.length} alarm${alarms.length > 1 ? 's' : ''}: ` +
      alarms.map(s => `${s.name} ${s.text} (limits ${s.low} .. ${s.high} ${s.unit})`).join('; '));
  } else {
    box.className = failed.length === body.sensors.length ? 'alarms none' : 'alarms ok';
    box.replaceChildren(failed.length === body.sensors.length ? 'no sensor reads' : 'no alarms: every sensor within its limits');
  }
  if (failedText && failed.length !== body.sensors.length) box.append(el('span', { class: 'failed', text: failedText }));
}

function showSensorTables(body) {
  const tables = [];
  for (const group of TABLE_GROUPS) {
    const rows = body.sensors.filter(s => group.units ? group.units.includes(s.unit)
      : !TABLE_GROUPS.some(g => g.units && g.units.includes(s.unit)));
    if (!rows.length) continue;
    tables.push(el('div', {}, el('h3', { text: group.title }),
      el('table', { class: 'sensors' },
        el('tr', {}, ...['sensor', 'value', 'min', 'max', 'limits'].map(t => el('th', { text: t }))),
        ...rows.map(s => el('tr', { id: 'sensor-' + s.id, class: s.alarm ? 'alarm' : (s.value === null ? 'failed' : '') },
          el('td', { class: 'name', text: s.name }),
          el('td', { class: 'value', text: s.text }),
          el('td', { class: 'min', text: s.minText || '' }),
          el('td', { class: 'max', text: s.maxText || '' }),
          el('td', { class: 'limits', text: limitsText(s) }))))));
  }
  document.getElementById('sensor-tables').replaceChildren(...tables);
}

function showSensors(body) {
  state.lastBody = body;
  state.lastAnswer = Date.now();
  state.lastSample = body.time;
  document.body.classList.remove('stale');
  showAlarms(body);
  showSensorTables(body);
  const limit = Math.max(2, Math.round(10 * 60000 / body.intervalMs));
  for (const [key, chart] of Object.entries(state.charts)) {
    for (const ds of chart.data.datasets) {
      const sensor = state.sensors[ds.sensorIndex];
      const s = body.sensors.find(x => x.id === sensor.id);
      const last = ds.data[ds.data.length - 1];
      if (!last || last.x !== body.time) ds.data.push({ x: body.time, y: s ? s.value : null });
      while (ds.data.length > limit) ds.data.shift();
      ds.label = `${sensor.name}: ${s ? s.text : 'no reading'}`;
    }
    chart.update('none');
    markDrawn(key);
  }
  document.getElementById('state').textContent =
    `sample ${body.sequence} at ${new Date(body.time).toLocaleTimeString()}` +
    (state.service.allowSet ? ' · sets allowed' : ' · read only');
}

// No answer for three intervals: the values shown are the last ones the
// service gave, dimmed and marked.
function checkStale() {
  if (!state.lastAnswer || Date.now() - state.lastAnswer < 3 * state.service.intervalMs + 1000) return;
  document.body.classList.add('stale');
  document.getElementById('state').textContent = 'service not answering: values are stale, from ' +
    (state.lastSample ? new Date(state.lastSample).toLocaleTimeString() : 'before');
}

function rangeText(item) {
  if (item.options) return item.options.map((o, i) => (o === null ? null : `${i}=${o}`)).filter(x => x).join(' | ');
  if (item.range && item.range.minText !== undefined) return `${item.range.minText} .. ${item.range.maxText}, step ${+item.range.step.toFixed(6)} ${item.unit}`;
  if (item.range && item.range.high !== null && item.range.high > item.range.low) return `limits ${item.range.low} .. ${item.range.high} ${item.unit}`;
  return '';
}

function setForm(item) {
  const form = el('form', { class: 'set', 'data-id': item.id });
  let input;
  if (item.options) {
    input = el('select', { name: 'value' });
    item.options.forEach((o, i) => { if (o !== null) input.append(el('option', { value: String(i), text: o })); });
    if (item.value !== null) input.value = String(item.value);
  } else {
    input = el('input', { name: 'value', size: '12', placeholder: item.range ? item.range.minText : 'index' });
    if (item.text) input.value = item.text.replace(/ (MHz|V|rpm)$/, '$1').replace(/ °C$/, 'C');
  }
  const message = el('span', { class: 'message' });
  const send = async action => {
    message.className = 'message';
    message.textContent = '…';
    const r = await fetch('/api/items/' + item.id, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', [state.service.secretHeader]: secret() },
      body: JSON.stringify({ value: input.value, action }),
    });
    const body = await r.json();
    if (r.ok) {
      message.className = 'message accepted';
      const now = body.readBack.text || body.readBack.value;
      // A stored value waits in the firmware's settings until the next
      // start; what the board runs now is what it read back.
      message.textContent = action === 'store'
        ? `${body.statusName}: stored for the next boot (running now: ${now})`
        : `${body.statusName}: now ${now}`;
    } else {
      message.className = 'message refused';
      message.textContent = body.error ? body.error : `${body.statusName} (read back ${body.readBack ? body.readBack.text : '?'})`;
    }
    state.itemsTag = null;
  };
  const apply = el('button', { type: 'button', class: 'apply', text: 'apply', title: 'change it now' });
  const store = el('button', { type: 'button', class: 'store', text: 'store', title: 'keep it for the next boot' });
  apply.addEventListener('click', () => send('apply'));
  store.addEventListener('click', () => send('store'));
  form.addEventListener('submit', e => { e.preventDefault(); send('apply'); });
  form.addEventListener('focusin', () => state.editing.add(item.id));
  form.addEventListener('focusout', () => state.editing.delete(item.id));
  form.append(input, ' ', apply, ' ', store, ' ', message);
  return form;
}

function showItems(body) {
  const groups = document.getElementById('groups');
  const byGroup = new Map();
  for (const item of body.items) {
    if (item.hidden && !item.sensor) continue;   // hidden: not shown to people
    const key = item.group + ' ' + item.groupName;
    if (!byGroup.has(key)) byGroup.set(key, []);
    byGroup.get(key).push(item);
  }
  const sections = [];
  for (const [key, items] of byGroup) {
    const rows = items.map(item => {
      const old = document.querySelector(`tr[data-id="${item.id}"]`);
      if (old && state.editing.has(item.id)) return old;
      const value = item.value === null ? item.statusName : (item.ok ? (item.text || String(item.value)) : item.statusName);
      const tr = el('tr', { 'data-id': item.id },
        el('td', { class: 'id', text: item.id }),
        el('td', { class: 'name', text: item.name || '(no name)' }),
        el('td', { class: 'value', text: value }),
        el('td', { class: 'range', text: rangeText(item) }));
      const cell = el('td', { class: 'edit' });
      if (state.service.allowSet && item.settable) {
        const oldForm = old && old.querySelector('form');
        cell.append(oldForm && oldForm.querySelector('.message').textContent ? oldForm : setForm(item));
      }
      tr.append(cell);
      return tr;
    });
    sections.push(el('h3', { text: key }),
      el('table', {}, el('tr', {}, el('th', { text: 'id' }), el('th', { text: 'name' }), el('th', { text: 'value' }),
        el('th', { text: 'range' }), el('th', { text: state.service.allowSet ? 'change' : '' })), ...rows));
  }
  groups.replaceChildren(...sections);
}

async function pollSensors() {
  try {
    const r = await getJson('/api/sensors', state.sensorTag, 2 * state.service.intervalMs + 1000);
    state.lastAnswer = Date.now();
    if (!r.notModified) { state.sensorTag = r.tag; showSensors(r.body); }
    // Answering again with the sample the page has (no new one yet, the
    // board held by another tool): the page is live, not stale.
    else if (document.body.classList.contains('stale') && state.lastBody) showSensors(state.lastBody);
  } catch (e) { /* no answer: checkStale says so once it lasts */ }
  checkStale();
}

async function pollItems() {
  try {
    const r = await getJson('/api/items', state.itemsTag);
    if (!r.notModified) { state.itemsTag = r.tag; showItems(r.body); }
  } catch (e) { /* shown by the sensor poll */ }
}

async function start() {
  state.service = (await getJson('/api/service')).body;
  showMachine();
  if (state.service.allowSet) {
    document.getElementById('secret-box').hidden = false;
    takeSecretFromAddress();
    document.getElementById('secret').addEventListener('change', e => sessionStorage.setItem('tweakctl-secret', e.target.value.trim()));
  }
  const sensors = (await getJson('/api/sensors')).body;
  makeCharts((await getJson('/api/history')).body, sensors);
  showSensors(sensors);
  await pollItems();
  setInterval(pollSensors, state.service.intervalMs);
  setInterval(pollItems, Math.max(2000, 2 * state.service.intervalMs));
}

start();
