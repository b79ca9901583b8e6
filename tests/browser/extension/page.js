// The extension page: a small API on `window.ov` for scripts driving the page over the
// DevTools protocol, and a form for people, both on the same ports.
//
// Every port has a log of what it received: messages from the host and, last, its
// disconnection with the browser's `chrome.runtime.lastError` text. `wait` takes the first
// entry not yet taken that matches, so a script can expect replies, events and the
// disconnection in any order.
'use strict';

const ports = new Map(); // handle -> {name, port, log: [], waiters: [], closed}
let nextHandle = 1;

// Does one log entry match? {id: V} a reply with that id, {event: K} an event of that kind,
// {cmd: C} any message with that cmd, {disconnect: true} the disconnection, {} anything.
function matches(entry, want) {
  if (want.disconnect) return entry.kind === 'disconnect';
  if (entry.kind !== 'message') return false;
  const data = entry.data;
  const isObject = data !== null && typeof data === 'object';
  if ('id' in want) return isObject && JSON.stringify(data.id) === JSON.stringify(want.id);
  if ('event' in want) return isObject && data.event === want.event;
  if ('cmd' in want) return isObject && data.cmd === want.cmd;
  return true;
}

function record(state, entry) {
  entry.at = performance.now();
  state.log.push(entry);
  for (const waiter of [...state.waiters]) {
    if (!entry.taken && matches(entry, waiter.want)) {
      entry.taken = true;
      state.waiters.splice(state.waiters.indexOf(waiter), 1);
      clearTimeout(waiter.timer);
      waiter.resolve(entry);
    }
  }
  // A disconnection ends every wait that can no longer be met.
  if (entry.kind === 'disconnect') {
    for (const waiter of state.waiters.splice(0)) {
      clearTimeout(waiter.timer);
      waiter.resolve(entry);
    }
  }
  ui.show(state, entry);
}

function get(handle) {
  const state = ports.get(handle);
  if (!state) throw new Error(`no port ${handle}`);
  return state;
}

const ov = {
  // Opens a port to the native host `name`; returns its handle.
  connect(name) {
    const handle = nextHandle++;
    const state = {name, port: null, log: [], waiters: [], closed: false};
    ports.set(handle, state);
    state.port = chrome.runtime.connectNative(name);
    state.port.onMessage.addListener((data) => record(state, {kind: 'message', data}));
    state.port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      state.closed = true;
      record(state, {kind: 'disconnect', error});
    });
    return handle;
  },

  post(handle, message) {
    get(handle).port.postMessage(message);
  },

  // The first entry not taken yet that matches `want`, or the disconnection when that comes
  // first; null after `timeoutMs`. Entries: {kind: 'message', data} or {kind: 'disconnect',
  // error}.
  wait(handle, want = {}, timeoutMs = 10000) {
    const state = get(handle);
    const found = state.log.find((e) => !e.taken && matches(e, want));
    if (found) {
      found.taken = true;
      return Promise.resolve(found);
    }
    if (state.closed && !want.disconnect) {
      return Promise.resolve(state.log.find((e) => e.kind === 'disconnect'));
    }
    return new Promise((resolve) => {
      const waiter = {want, resolve};
      waiter.timer = setTimeout(() => {
        state.waiters.splice(state.waiters.indexOf(waiter), 1);
        resolve(null);
      }, timeoutMs);
      state.waiters.push(waiter);
    });
  },

  // Sends `message` and waits for its reply by `id` (or for the disconnection).
  async request(handle, message, timeoutMs = 10000) {
    ov.post(handle, message);
    return ov.wait(handle, {id: message.id}, timeoutMs);
  },

  disconnect(handle) {
    const state = get(handle);
    state.port.disconnect();
    state.closed = true;
  },

  // Every message any port received so far, with the host's name: [{name, data}].
  messages() {
    const found = [];
    for (const state of ports.values()) {
      for (const entry of state.log) {
        if (entry.kind === 'message') found.push({name: state.name, data: entry.data});
      }
    }
    return found;
  },

  // Everything the port received so far, for failure messages.
  log(handle) {
    return get(handle).log.map(({kind, data, error}) => ({kind, data, error}));
  },

  // `count` messages sent one after another, each after the previous one's answer (the next
  // message, whatever its id). Returns the round trips in milliseconds.
  async roundTrips(handle, message, count) {
    const times = [];
    for (let i = 0; i < count; ++i) {
      const start = performance.now();
      ov.post(handle, message);
      const entry = await ov.wait(handle, {}, 10000);
      if (!entry || entry.kind !== 'message') {
        throw new Error(`round trip ${i}: ${entry ? 'disconnected: ' + entry.error : 'no answer'}`);
      }
      times.push(performance.now() - start);
    }
    return times;
  },
};
window.ov = ov;

// The form: choose a host, connect, type JSON, send, and read what comes back.
const ui = {
  handle: null,
  show(state, entry) {
    const out = document.getElementById('log');
    if (!out || !ui.handle || ports.get(ui.handle) !== state || state.log.length > 500) return;
    const line = entry.kind === 'message'
        ? '<< ' + JSON.stringify(entry.data)
        : `-- disconnected${entry.error ? ': ' + entry.error : ''}`;
    ui.append(line);
  },
  append(line) {
    const out = document.getElementById('log');
    out.textContent += line + '\n';
    out.scrollTop = out.scrollHeight;
  },
};

document.addEventListener('DOMContentLoaded', () => {
  const host = document.getElementById('host');
  const input = document.getElementById('message');
  document.getElementById('connect').addEventListener('click', () => {
    if (ui.handle && !get(ui.handle).closed) ov.disconnect(ui.handle);
    ui.handle = ov.connect(host.value.trim());
    ui.append(`-- connected to ${host.value.trim()}`);
  });
  document.getElementById('send').addEventListener('click', () => {
    let message;
    try {
      message = JSON.parse(input.value);
    } catch (error) {
      ui.append(`!! not JSON: ${error.message}`);
      return;
    }
    if (!ui.handle || get(ui.handle).closed) ui.handle = ov.connect(host.value.trim());
    ui.append('>> ' + JSON.stringify(message));
    ov.post(ui.handle, message);
  });
  document.getElementById('disconnect').addEventListener('click', () => {
    if (ui.handle && !get(ui.handle).closed) {
      ov.disconnect(ui.handle);
      ui.append('-- disconnected by the page');
    }
  });
  for (const button of document.querySelectorAll('[data-message]')) {
    button.addEventListener('click', () => {
      input.value = button.dataset.message;
    });
  }
});
