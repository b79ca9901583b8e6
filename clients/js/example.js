// The example calibration page: every step a calibration page takes, each through ov-host.js.
import {connect, HostError} from './ov-host.js';

const $ = (id) => document.getElementById(id);

// What the page received, for people (the list at the bottom) and for scripts driving it.
const received = [];
window.calibrationPage = {received, errors: []};

let host = null;
let displays = [];
let runId = null;

function status(text, isError = false) {
  $('status').textContent = text;
  $('status').className = isError ? 'error' : '';
}

function failed(error) {
  const text = error instanceof HostError
      ? `${error.kind ?? 'Host'}: ${error.message}` : `${error.name}: ${error.message}`;
  window.calibrationPage.errors.push(text);
  status(text, true);
}

// Runs a step with its button disabled; errors go to the status line.
function step(button, work) {
  $(button).addEventListener('click', async () => {
    $(button).disabled = true;
    try {
      await work();
    } catch (error) {
      failed(error);
    } finally {
      $(button).disabled = !enabled(button);
    }
  });
}

// Which buttons make sense now.
function enabled(button) {
  const live = host !== null && !host.gone;
  switch (button) {
    case 'connect': return true;
    case 'open': case 'calibrate': case 'run-open': return live;
    case 'restore': return live && displays.length > 0;
    default: return live && runId !== null; // the steps inside a run
  }
}

function refresh() {
  for (const button of document.querySelectorAll('button')) button.disabled = !enabled(button.id);
}

const display = () => displays[Number($('display').value)];
const fixed = (value, digits) => (typeof value === 'number' ? value.toFixed(digits) : '-');

function cell(row, text, className = '') {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

step('connect', async () => {
  host?.disconnect();
  host = connect($('host').value);
  runId = null;
  host.addEventListener('message', (event) => {
    received.push(event.detail);
    const item = document.createElement('li');
    item.textContent = JSON.stringify(event.detail).slice(0, 300);
    $('log').append(item);
  });
  host.addEventListener('gone', (event) => {
    status(`The host has gone: ${event.detail.refusal ?? event.detail.reason}`, true);
    refresh();
  });
  host.addEventListener('closed', (event) => status(`The instrument was closed: ${event.detail.reason}`));
  const ping = await host.ping({}, {timeoutMs: 30000});
  displays = (await host.displays()).displays;
  $('display').replaceChildren(...displays.map((entry, i) => {
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = [entry.name, entry.manufacturer, entry.model].filter(Boolean).join(' - ');
    return option;
  }));
  status(`Connected to ${ping.host} ${ping.version}; ${displays.length} display(s).`);
  refresh();
});

step('open', async () => {
  const reply = await host.open({index: 0, display: display()});
  const device = reply.device ?? {};
  $('device').textContent = `Opened ${device.product_name ?? device.model ?? 'the instrument'}` +
      (device.serial_number ? `, serial ${device.serial_number}` : '') + '.';
  status('Instrument open.');
});

step('calibrate', async () => {
  const ping = await host.ping();
  // Instruments with several measurement types calibrate them all at once.
  await host.calibrate((ping.types ?? []).length > 1 ? {type: 'all'} : {});
  status('Calibrated.');
});

step('run-open', async () => {
  status('Place the instrument on the cross on the screen, then press Space or click there.');
  const reply = await host.patch_open({display: display(), wait_s: Number($('wait').value)});
  runId = reply.run_id;
  status(`Run ${runId} open on ${reply.display.name}.`);
  refresh();
});

const RAMP = [
  ['black', [0, 0, 0]], ['grey 25 %', [0.25, 0.25, 0.25]], ['grey 50 %', [0.5, 0.5, 0.5]],
  ['grey 75 %', [0.75, 0.75, 0.75]], ['white', [1, 1, 1]],
  ['red', [1, 0, 0]], ['green', [0, 1, 0]], ['blue', [0, 0, 1]],
];

step('ramp', async () => {
  const body = $('readings').tBodies[0];
  body.replaceChildren();
  for (const [name, rgb] of RAMP) {
    status(`Measuring ${name}...`);
    const shown = await host.patch_show({rgb, settle_ms: 300});
    const reading = await host.measure({type: 'emission'});
    const row = body.insertRow();
    row.dataset.patch = name;
    cell(row, name);
    cell(row, shown.rgb.map((v) => v.toFixed(2)).join(', '));
    cell(row, fixed(reading.Y, 2), 'number').dataset.y = String(reading.Y);
    cell(row, fixed(reading.xy?.[0], 4), 'number');
    cell(row, fixed(reading.xy?.[1], 4), 'number');
  }
  status(`Measured ${RAMP.length} patches.`);
});

step('check', async () => {
  status('Checking the display...');
  const reply = await host.display_check({});
  const body = $('verdicts').tBodies[0];
  body.replaceChildren();
  for (const [name, result] of Object.entries(reply.checks)) {
    const row = body.insertRow();
    row.dataset.check = name;
    row.className = `verdict-${result.verdict}`;
    cell(row, name);
    cell(row, result.verdict).className = 'verdict';
    cell(row, result.note).className = 'note';
  }
  $('check-verdict').textContent = `Verdict: ${reply.verdict}`;
  $('check-verdict').className = `verdict-${reply.verdict}`;
  status('Display checked.');
});

// The heat map's colour of a luminance change: white at none, deeper blue the more is lost.
function heat(change) {
  const depth = Math.min(1, Math.abs(change ?? 0) / 0.3);
  const channel = Math.round(255 - depth * 170);
  return `rgb(${channel}, ${channel}, 255)`;
}

step('uniformity', async () => {
  status('Uniformity: place the instrument on each zone\'s cross and press Space or click.');
  const reply = await host.uniformity({grid: $('grid').value, levels: [1], white_settle_ms: 500,
                                       wait_s: Number($('wait').value)});
  const level = String(reply.levels[0]);
  const map = $('heatmap');
  map.style.gridTemplateColumns = `repeat(${reply.grid.columns}, 1fr)`;
  map.replaceChildren(...reply.zones.map((zone) => {
    const values = zone.levels[level];
    const div = document.createElement('div');
    div.className = 'zone';
    div.dataset.zone = String(zone.zone);
    div.dataset.row = String(zone.row);
    div.dataset.column = String(zone.column);
    div.dataset.yChange = String(values.Y_change);
    div.dataset.de00 = String(values.de00);
    div.style.background = heat(values.Y_change);
    div.title = `zone ${zone.zone}: Y ${fixed(values.Y, 2)} cd/m²`;
    const change = document.createElement('span');
    change.className = 'y-change';
    change.textContent = `${values.Y_change > 0 ? '+' : ''}${fixed(values.Y_change * 100, 1)} %`;
    const de = document.createElement('span');
    de.className = 'de00';
    de.textContent = `ΔE00 ${fixed(values.de00, 2)}`;
    div.append(change, de);
    return div;
  }));
  const worst = reply.summary[level];
  status(`Uniformity done: largest change ${fixed(worst.Y_change * 100, 1)} %, ` +
         `largest ΔE00 ${fixed(worst.de00, 2)}.`);
});

// Draws Y over time from the samples so far.
function plot(samples) {
  const svg = $('plot');
  const width = Number(svg.getAttribute('width'));
  const height = Number(svg.getAttribute('height'));
  const pad = 36;
  if (!samples.length) return svg.replaceChildren();
  const ys = samples.map((s) => s.Y);
  const low = Math.min(...ys);
  const high = Math.max(...ys);
  const span = high - low || 1;
  const end = Math.max(...samples.map((s) => s.t_min)) || 1;
  const x = (t) => pad + (t / end) * (width - 2 * pad);
  const y = (v) => height - pad - ((v - low) / span) * (height - 2 * pad);
  const ns = 'http://www.w3.org/2000/svg';
  const line = document.createElementNS(ns, 'polyline');
  line.setAttribute('points', samples.map((s) => `${x(s.t_min)},${y(s.Y)}`).join(' '));
  line.setAttribute('fill', 'none');
  line.setAttribute('stroke', '#1f5fbf');
  line.setAttribute('stroke-width', '2');
  const label = (text, lx, ly) => {
    const t = document.createElementNS(ns, 'text');
    t.setAttribute('x', lx);
    t.setAttribute('y', ly);
    t.setAttribute('font-size', '11');
    t.textContent = text;
    return t;
  };
  svg.replaceChildren(line, label(`${high.toFixed(2)} cd/m²`, 2, pad - 4),
                      label(`${low.toFixed(2)} cd/m²`, 2, height - pad + 14),
                      label(`${end.toFixed(2)} min`, width - pad - 20, height - 4));
  svg.dataset.samples = String(samples.length);
}

step('stability', async () => {
  const samples = [];
  plot(samples);
  // The samples come as events while the command runs; its reply holds them all.
  const events = host.events(['stability']);
  const collecting = (async () => {
    for await (const event of events) {
      if (event.run_id !== runId) continue;
      samples.push(event.sample);
      plot(samples);
      status(`Stability: ${event.sample.t_min.toFixed(2)} of ${event.of_minutes} minutes.`);
    }
  })();
  try {
    const reply = await host.stability({minutes: Number($('minutes').value),
                                        interval_s: Number($('interval').value), levels: [1]});
    const summary = reply.summary[String(reply.levels[0])];
    plot(reply.series[String(reply.levels[0])]);
    $('stability-summary').textContent =
        `Y ${fixed(summary.Y_first, 2)} to ${fixed(summary.Y_last, 2)} cd/m² ` +
        `(${fixed(summary.Y_change * 100, 2)} %), u'v' moved at most ${fixed(summary.delta_uv_max, 4)}` +
        (reply.stopped_early ? '; stopped early.' : '.');
    status('Stability done.');
  } finally {
    await events.return();
    await collecting;
  }
});

step('run-close', async () => {
  const reply = await host.patch_close();
  status(`Run ended after ${reply.shown} patches.`);
  // The run stays the one a profile is installed for.
});

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

step('install', async () => {
  const file = $('profile-file').files[0];
  if (!file) throw new Error('pick a profile file first');
  const bytes = new Uint8Array(await file.arrayBuffer());
  const reply = await host.profile_install({display: display(), run_id: runId,
                                            name: file.name.replace(/\.(icc|icm)$/i, ''),
                                            icc_base64: base64(bytes)});
  $('profile-result').textContent = `Installed ${reply.installed} (SHA-1 ${reply.sha1}).`;
  status('Profile installed.');
  refresh();
});

step('restore', async () => {
  const reply = await host.profile_restore({display: display()});
  $('profile-result').textContent = `Restored ${reply.restored}.`;
  status('Profile restored.');
});

refresh();
