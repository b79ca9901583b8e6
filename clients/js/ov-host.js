// A client for extension pages that drive the ov-instrument-host hosts over native messaging.
// Plain ES module, no build step:
//
//   import {connect} from './ov-host.js';
//   const host = connect('com.ovalis.tessaline.i1pro');
//   await host.open({index: 0});
//   const reading = await host.measure({type: 'emission'});
//   host.addEventListener('reading', (e) => show(e.detail));
//
// Every command is a method returning a promise of its reply. The client numbers the commands
// (`id` 1, 2, 3 ...) and matches each reply and late reply to its command by that number. A
// reply with `ok` false rejects with a HostError carrying the error's kind ("SdkError",
// "PatchError" ...; null for the texts without one, such as "cancelled") and its message.
// Events (`reading`, `closed`, `calibrated`, `stability`) arrive as DOM events of that name
// whose `detail` is the message, and through the async iterator `host.events()`. When the port
// closes, everything pending rejects with a HostGoneError holding the browser's reason, the
// host object reports `gone`, and the next call rejects at once: a new connect() starts a new
// host. Every message received is also a `message` event, before anything else is done with it.

// The commands a page can send; each is a method of the host object.
export const COMMANDS = Object.freeze([
  'ping', 'hello', 'open', 'state', 'head', 'knob', 'calibrate', 'measure', 'listen', 'cancel',
  'close', 'ommi', 'displays', 'patch_open', 'patch_show', 'patch_move', 'patch_close',
  'display_check', 'uniformity', 'stability', 'profile_install', 'profile_restore',
]);

// The unasked messages a host sends.
export const EVENTS = Object.freeze(['reading', 'closed', 'calibrated', 'stability']);

const KINDS = ['SdkError', 'PatchError', 'RequestError', 'RuntimeError', 'OSError', 'InternalError'];

// A reply with `ok` false.
export class HostError extends Error {
  constructor(text, reply) {
    const colon = text.indexOf(': ');
    const kind = colon > 0 && KINDS.includes(text.slice(0, colon)) ? text.slice(0, colon) : null;
    super(kind ? text.slice(colon + 2) : text);
    this.name = 'HostError';
    this.kind = kind;
    this.text = text;
    this.reply = reply;
  }
}

// The port closed: the host ended, refused the page, or the page disconnected.
export class HostGoneError extends Error {
  constructor(reason, refusal) {
    super(reason);
    this.name = 'HostGoneError';
    this.reason = reason;
    this.refusal = refusal;
  }
}

// A call's own time limit ran out before its reply came.
export class HostTimeoutError extends Error {
  constructor(cmd, timeoutMs) {
    super(`no reply to ${cmd} within ${timeoutMs} ms`);
    this.name = 'HostTimeoutError';
    this.cmd = cmd;
  }
}

export class Host extends EventTarget {
  constructor(linkName, port) {
    super();
    this.linkName = linkName;
    this.gone = false;
    this.goneReason = null;
    this.refusal = null;
    this._port = port;
    this._nextId = 1;
    this._pending = new Map(); // id -> {cmd, resolve, reject, timer}
    this._queues = new Set(); // the open events() iterators
    port.onMessage.addListener((message) => this._receive(message));
    port.onDisconnect.addListener(() => {
      const error = globalThis.chrome?.runtime?.lastError;
      this._end(error?.message ?? 'the port was closed');
    });
    for (const cmd of COMMANDS) {
      this[cmd] = (params = {}, options = {}) => this.request(cmd, params, options);
    }
  }

  // Sends `cmd` with `params`; the promise of its reply. options.timeoutMs limits the wait
  // (the reply that comes later is dropped); options.signal, an AbortSignal, abandons it.
  request(cmd, params = {}, options = {}) {
    if (this.gone) return Promise.reject(new HostGoneError(this.goneReason, this.refusal));
    const id = this._nextId++;
    return new Promise((resolve, reject) => {
      const entry = {cmd, resolve, reject, timer: null};
      const settle = (error) => {
        this._pending.delete(id);
        clearTimeout(entry.timer);
        reject(error);
      };
      if (options.timeoutMs !== undefined && options.timeoutMs !== null) {
        entry.timer = setTimeout(() => settle(new HostTimeoutError(cmd, options.timeoutMs)),
                                 options.timeoutMs);
      }
      if (options.signal) {
        if (options.signal.aborted) return reject(options.signal.reason);
        options.signal.addEventListener('abort', () => {
          if (this._pending.has(id)) settle(options.signal.reason);
        }, {once: true});
      }
      this._pending.set(id, entry);
      try {
        this._port.postMessage({...params, cmd, id});
      } catch (error) {
        settle(error);
      }
    });
  }

  // The events as they come, optionally only those named in `names`; ends when the host goes.
  events(names = EVENTS) {
    const queue = {items: [], wake: null, names: new Set(names), ended: false};
    this._queues.add(queue);
    const host = this;
    return {
      [Symbol.asyncIterator]() { return this; },
      async next() {
        for (;;) {
          if (queue.ended) return {value: undefined, done: true};
          if (queue.items.length) return {value: queue.items.shift(), done: false};
          if (host.gone) return {value: undefined, done: true};
          await new Promise((wake) => { queue.wake = wake; });
          queue.wake = null;
        }
      },
      // Ends the iteration, also for a next() that waits.
      async return() {
        queue.ended = true;
        host._queues.delete(queue);
        queue.wake?.();
        return {value: undefined, done: true};
      },
    };
  }

  [Symbol.asyncIterator]() {
    return this.events();
  }

  // Closes the port from the page's side; the host ends.
  disconnect() {
    if (this.gone) return;
    this._port.disconnect();
    this._end('the page disconnected');
  }

  _receive(message) {
    this.dispatchEvent(new CustomEvent('message', {detail: message}));
    if (message === null || typeof message !== 'object') return;
    if ('event' in message) {
      for (const queue of this._queues) {
        if (!queue.names.has(message.event)) continue;
        queue.items.push(message);
        queue.wake?.();
      }
      this.dispatchEvent(new CustomEvent(message.event, {detail: message}));
      return;
    }
    if (!('cmd' in message)) {
      // The refusal of a caller the host does not serve; the disconnection follows.
      this.refusal = message.error ?? null;
      return;
    }
    const entry = this._pending.get(message.id);
    if (!entry) {
      // A reply whose wait was abandoned, or one to a command without our id.
      this.dispatchEvent(new CustomEvent('unmatched', {detail: message}));
      return;
    }
    this._pending.delete(message.id);
    clearTimeout(entry.timer);
    if (message.ok === false) entry.reject(new HostError(String(message.error), message));
    else entry.resolve(message);
  }

  _end(reason) {
    if (this.gone) return;
    this.gone = true;
    this.goneReason = reason;
    const error = new HostGoneError(reason, this.refusal);
    for (const entry of this._pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(error);
    }
    this._pending.clear();
    for (const queue of this._queues) queue.wake?.();
    this.dispatchEvent(new CustomEvent('gone', {detail: {reason, refusal: this.refusal}}));
  }
}

// Starts the host `linkName` (a native-messaging name such as "com.ovalis.tessaline.i1pro")
// and gives its host object. `runtime` stands for chrome.runtime.
export function connect(linkName, runtime = globalThis.chrome?.runtime) {
  if (!runtime?.connectNative) {
    throw new Error('native messaging is not available here: a page of an extension with the ' +
                    '"nativeMessaging" permission is needed');
  }
  return new Host(linkName, runtime.connectNative(linkName));
}
