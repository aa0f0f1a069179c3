// The dashboard: sensor cards and charts fed by /api/sensors, the items by
// group from /api/items, and (when the service allows sets) a form per
// setting. Everything comes from this service; nothing is fetched elsewhere.
'use strict';

const state = {
  service: null,
  sensorTag: null,
  itemsTag: null,
  charts: {},          // kind -> Chart
  sensors: [],         // from /api/history: id, name, unit
  editing: new Set(),  // ids whose form has focus: not redrawn
};

const COLORS = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
const KIND_TITLES = { temperature: 'Temperatures (°C)', 'fan speed': 'Fan speeds (rpm)', voltage: 'Voltages (V)', frequency: 'Frequencies (MHz)' };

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

async function getJson(url, tag) {
  const headers = tag ? { 'If-None-Match': tag } : {};
  const r = await fetch(url, { headers, cache: 'no-store' });
  if (r.status === 304) return { notModified: true };
  return { body: await r.json(), tag: r.headers.get('ETag') };
}

function kindOf(unit) {
  return { '°C': 'temperature', rpm: 'fan speed', V: 'voltage', MHz: 'frequency' }[unit] || 'other';
}

function makeCharts(history) {
  state.sensors = history.sensors;
  const byKind = {};
  history.sensors.forEach((s, i) => {
    const kind = kindOf(s.unit);
    (byKind[kind] = byKind[kind] || []).push(i);
  });
  const box = document.getElementById('charts');
  for (const [kind, indices] of Object.entries(byKind)) {
    const canvas = el('canvas', { class: 'chart', 'data-kind': kind, 'data-points': '0' });
    box.append(el('div', { class: 'chart-box' }, canvas));
    const datasets = indices.map((i, n) => ({
      label: history.sensors[i].name,
      sensorIndex: i,
      data: history.samples.map(p => ({ x: p.t, y: p.v[i] })),
      borderColor: COLORS[n % COLORS.length],
      backgroundColor: COLORS[n % COLORS.length],
      borderWidth: 1.5, pointRadius: 0, spanGaps: false, tension: 0.2,
    }));
    state.charts[kind] = new Chart(canvas, {
      type: 'line',
      data: { datasets },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
        plugins: { title: { display: true, text: KIND_TITLES[kind] || kind }, legend: { position: 'right' } },
        scales: {
          x: { type: 'linear', ticks: { callback: v => new Date(v).toLocaleTimeString(), maxTicksLimit: 6 } },
        },
      },
    });
    markDrawn(kind);
  }
}

function markDrawn(kind) {
  const chart = state.charts[kind];
  const points = chart.data.datasets.reduce((n, d) => n + d.data.filter(p => p.y !== null).length, 0);
  chart.canvas.setAttribute('data-points', String(points));
}

function showSensors(body) {
  const cards = document.getElementById('sensor-cards');
  cards.replaceChildren(...body.sensors.map(s => {
    const card = el('div', { class: 'card' + (s.alarm ? ' alarm' : ''), id: 'sensor-' + s.id },
      el('div', { class: 'name', text: s.name }),
      el('div', { class: 'value', text: s.text }));
    if (s.low !== null && s.high !== null && s.high > s.low)
      card.title = `limits ${s.low} .. ${s.high} ${s.unit}${s.alarm ? ' (outside)' : ''}`;
    return card;
  }));
  const limit = Math.max(2, Math.round(10 * 60000 / body.intervalMs));
  for (const [kind, chart] of Object.entries(state.charts)) {
    for (const ds of chart.data.datasets) {
      const s = body.sensors.find(x => x.id === state.sensors[ds.sensorIndex].id);
      const last = ds.data[ds.data.length - 1];
      if (!last || last.x !== body.time) ds.data.push({ x: body.time, y: s ? s.value : null });
      while (ds.data.length > limit) ds.data.shift();
    }
    chart.update('none');
    markDrawn(kind);
  }
  document.getElementById('state').textContent =
    `sample ${body.sequence} at ${new Date(body.time).toLocaleTimeString()}` +
    (state.service.allowSet ? ' · sets allowed' : ' · read only');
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
      message.textContent = `${body.statusName}: now ${body.readBack.text || body.readBack.value}`;
    } else {
      message.className = 'message refused';
      message.textContent = body.error ? body.error : `${body.statusName} (read back ${body.readBack ? body.readBack.text : '?'})`;
    }
    state.itemsTag = null;
  };
  const apply = el('button', { type: 'button', class: 'apply', text: 'apply' });
  const store = el('button', { type: 'button', class: 'store', text: 'store' });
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
    if (item.flags & 0x40000000 && !item.sensor) continue;   // hidden: not shown to people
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
    const r = await getJson('/api/sensors', state.sensorTag);
    if (!r.notModified) { state.sensorTag = r.tag; showSensors(r.body); }
  } catch (e) {
    document.getElementById('state').textContent = 'service not answering';
  }
}

async function pollItems() {
  try {
    const r = await getJson('/api/items', state.itemsTag);
    if (!r.notModified) { state.itemsTag = r.tag; showItems(r.body); }
  } catch (e) { /* shown by the sensor poll */ }
}

async function start() {
  state.service = (await getJson('/api/service')).body;
  if (state.service.allowSet) {
    document.getElementById('secret-box').hidden = false;
    takeSecretFromAddress();
    document.getElementById('secret').addEventListener('change', e => sessionStorage.setItem('tweakctl-secret', e.target.value.trim()));
  }
  makeCharts((await getJson('/api/history')).body);
  await pollSensors();
  await pollItems();
  setInterval(pollSensors, state.service.intervalMs);
  setInterval(pollItems, Math.max(2000, 2 * state.service.intervalMs));
}

start();
