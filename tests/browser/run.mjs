// The hosts driven through a real browser: Debian's Chromium, headless, with the test
// extension loaded, on a private Xvfb. The driver starts every process itself, talks to the
// extension's page over the DevTools protocol and leaves nothing running behind it.
//
//   node tests/browser/run.mjs --bin build/bin --echo build/tests/browser/browser_echo_host
//        [--only TEXT]   the cases whose names contain TEXT
//        [--screenshots DIR]   pictures of the example page after its run, into DIR
//
// Exit status: 0 when every case passed, 1 when one failed or when something the test needs is
// missing (Chromium, Xvfb, xdotool, playwright-core: scripts/install-deps.sh installs them); the
// missing thing is named.
import {spawn, spawnSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '../..');
const EXTENSION_DIR = path.join(HERE, 'extension');
const EXTENSION_ID = 'bpboojbmkibacdmnibfdballbmgnnahd';
const ORIGIN = `chrome-extension://${EXTENSION_ID}/`;
// The example calibration page (clients/js), an extension of its own.
const EXAMPLE_DIR = path.join(SOURCE_DIR, 'clients/js');
const EXAMPLE_ID = 'jfiapflgedanepeionnnpbgaebgfcgbf';
const EXAMPLE_ORIGIN = `chrome-extension://${EXAMPLE_ID}/`;
const SCHEMA_PATH = path.join(SOURCE_DIR, 'docs/protocol.schema.json');
// Any other extension: the origin a host is told to serve when ours must be refused.
const OTHER_ORIGIN = 'chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/';
const CHROMIUM = process.env.OV_CHROMIUM || '/usr/lib/chromium/chromium';
const CHROMIUM_FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--remote-debugging-port=0',
];
const ECHO_HOST_NAME = 'ov_test.echo';
const FORBIDDEN_HOST_NAME = 'ov_test.other_extension';
const ROUND_TRIPS = 1000;
const DEADLINE_S = 330; // CTest gives 360

// ---------------------------------------------------------------------------------------------
// Arguments and prerequisites

function parseArgs(argv) {
  const args = {bin: path.join(SOURCE_DIR, 'build/bin'), echo: null, only: null, screenshots: null};
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--bin') args.bin = path.resolve(argv[++i]);
    else if (argv[i] === '--echo') args.echo = path.resolve(argv[++i]);
    else if (argv[i] === '--only') args.only = argv[++i];
    else if (argv[i] === '--screenshots') args.screenshots = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

// A test that cannot run what it tests fails, never passes quietly.
function missing(why) {
  console.log(`FAIL - cannot run: ${why} (scripts/install-deps.sh installs it)`);
  process.exit(1);
}

function onPath(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], {stdio: 'ignore'}).status === 0;
}

// The id Chromium gives an unpacked extension with a `key`: the first 128 bits of the SHA-256
// of the key's bytes, each hexadecimal digit 0-f written as a letter a-p.
function extensionIdFromKey(keyBase64) {
  const hex = crypto.createHash('sha256').update(Buffer.from(keyBase64, 'base64')).digest('hex');
  return [...hex.slice(0, 32)].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

// The rows of the host table: link name, short name, version, instrument.
function hostTable() {
  const text = fs.readFileSync(path.join(SOURCE_DIR, 'src/hosts/hosts.table'), 'utf8');
  return text.split('\n')
      .filter((line) => line.trim() && !line.startsWith('#'))
      .map((line) => line.trim().split(/\s+/))
      .map(([link, , short, version, instrument]) => ({link, short, version, instrument}));
}

// ---------------------------------------------------------------------------------------------
// Processes: everything the test starts carries MARK in its environment, and so does every
// process those start (hosts, painters), so /proc finds them all.

const RUN_ID = crypto.randomBytes(8).toString('hex');
const MARK = `OV_BROWSER_TEST_RUN=${RUN_ID}`;

function markedProcesses() {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1');
      if (!environ.split('\0').includes(MARK)) continue;
      let exe = '';
      try {
        exe = fs.readlinkSync(`/proc/${entry}/exe`);
      } catch {
        // a zombie, or gone meanwhile
      }
      const state = fs.readFileSync(`/proc/${entry}/stat`, 'latin1').split(') ')[1]?.[0];
      if (state !== 'Z') found.push({pid: Number(entry), exe: path.basename(exe)});
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

const describe = (procs) => procs.map((p) => `${p.exe || '?'} (pid ${p.pid})`).join(', ');

function killMarked() {
  for (const p of markedProcesses()) {
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives something truthy; null after `ms`.
async function until(probe, ms, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) return null;
    await sleep(step);
  }
}

// ---------------------------------------------------------------------------------------------
// Checks

class Failure extends Error {}

function check(condition, message) {
  if (!condition) throw new Failure(message);
}

const show = (value) => {
  const text = JSON.stringify(value);
  return text && text.length > 400 ? text.slice(0, 400) + '...' : text;
};

// ---------------------------------------------------------------------------------------------
// The protocol schema (docs/protocol.schema.json), held against what the pages receive: each
// message validates, answers a command the schema knows and gives its host, and a command the
// schema gives a host is never called unknown by it.

class ProtocolCheck {
  static async load() {
    const {default: Ajv2020} = await import('ajv/dist/2020.js');
    const schema = JSON.parse(fs.readFileSync(SCHEMA_PATH, 'utf8'));
    const ajv = new Ajv2020({strict: false, allErrors: false});
    ajv.addSchema(schema);
    const check = new ProtocolCheck();
    check.validate = Object.fromEntries(['reply', 'event', 'refusal'].map(
        (name) => [name, ajv.getSchema(`${schema.$id}#/$defs/${name}`)]));
    check.hosts = schema['x-hosts'];
    check.known = new Set(Object.keys(schema.$defs.commands));
    check.found = [];
    check.seen = new Set();
    check.count = 0;
    return check;
  }

  // One message the host `link` sent; `where` names what received it.
  add(link, message, where) {
    ++this.count;
    const key = `${link} ${JSON.stringify(message)}`;
    if (this.seen.has(key)) return;
    this.seen.add(key);
    const kind = message !== null && typeof message === 'object' && 'event' in message ? 'event'
        : message !== null && typeof message === 'object' && !('cmd' in message) ? 'refusal' : 'reply';
    const validate = this.validate[kind];
    const fail = (why) => this.found.push(`${where} (${link}): ${why}: ${show(message)}`);
    if (!validate(message)) {
      const e = validate.errors[0];
      fail(`${kind} ${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`);
    }
    if (kind !== 'reply' || message === null || typeof message !== 'object') return;
    const cmd = message.cmd;
    const unknown = message.ok === false && typeof message.error === 'string' &&
        message.error.startsWith("unknown command '");
    const commands = this.hosts[link];
    if (!commands) fail('a host the schema does not list');
    else if (unknown && commands.includes(cmd)) fail(`calls ${cmd} unknown, but the schema gives it`);
    else if (!unknown && cmd !== '' && !this.known.has(cmd)) fail(`answers ${cmd}, which the schema does not know`);
    else if (!unknown && cmd !== '' && !commands.includes(cmd)) fail(`answers ${cmd}, which the schema says it does not have`);
  }

  problems() {
    return this.found;
  }
}

// ---------------------------------------------------------------------------------------------
// The run's world: a temporary folder, Xvfb, a scene file, Chromium.

class World {
  constructor(args) {
    this.args = args;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-browser-test-'));
    this.home = path.join(this.dir, 'home');
    fs.mkdirSync(this.home);
    this.scene = path.join(this.dir, 'scene.json');
    this.display = null;
    this.browsers = [];
  }

  env(extra = {}) {
    return {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      DISPLAY: this.display ?? '',
      OV_SIMULATE: '1',
      OV_SIM_SCENE: this.scene,
      OV_TESSALINE_ORIGINS: `${ORIGIN},${EXAMPLE_ORIGIN}`,
      [MARK.split('=')[0]]: RUN_ID,
      ...extra,
    };
  }

  // Writes the scene in one step, so the simulator never reads half a file.
  writeScene(scene) {
    const next = this.scene + '.new';
    fs.writeFileSync(next, JSON.stringify(scene));
    fs.renameSync(next, this.scene);
  }

  // Writes the scene and waits until a host has read it (the first read after a write moves
  // the file's access time past its modification time, even on a relatime mount): a key the
  // host must see released before it is pressed.
  async writeSceneAndWaitRead(scene, ms = 5000) {
    this.writeScene(scene);
    const read = await until(() => {
      const stat = fs.statSync(this.scene);
      return stat.atimeMs > stat.mtimeMs;
    }, ms);
    check(read, `no host read the scene within ${ms} ms`);
  }

  async startXvfb() {
    const child = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp',
      '-screen', '0', '1920x1080x24'], {env: this.env(), stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
    // Read the display number up to its newline before anything closes the pipe.
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xvfb gave no display number in 10 s')), 10000);
      child.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      child.on('exit', (code) => reject(new Error(`Xvfb ended (status ${code})`)));
    });
    this.display = `:${number}`;
    this.xvfb = child;
  }

  xdotool(...keys) {
    const r = spawnSync('xdotool', ['key', ...keys], {env: this.env(), stdio: 'ignore'});
    return r.status === 0;
  }

  async startBrowser(name, {origins = `${ORIGIN},${EXAMPLE_ORIGIN}`} = {}) {
    const profile = path.join(this.dir, name);
    fs.mkdirSync(profile);
    installManifests(this.args.bin, profile, [ORIGIN, EXAMPLE_ORIGIN]);
    writeManifest(profile, ECHO_HOST_NAME, this.args.echo, [ORIGIN]);
    writeManifest(profile, FORBIDDEN_HOST_NAME, path.join(this.args.bin, 'ov-i1pro-host'), [OTHER_ORIGIN]);
    const stderrPath = path.join(this.dir, `${name}.stderr`);
    const stderr = fs.openSync(stderrPath, 'w');
    const child = spawn(CHROMIUM, [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`,
      `--load-extension=${EXTENSION_DIR},${EXAMPLE_DIR}`,
      `--disable-extensions-except=${EXTENSION_DIR},${EXAMPLE_DIR}`,
      'about:blank'], {env: this.env({OV_TESSALINE_ORIGINS: origins}), stdio: ['ignore', 'ignore', stderr]});
    fs.closeSync(stderr);
    let exited = null;
    child.on('exit', (code, signal) => (exited = signal ?? code));
    const browser = {name, child, stderrPath, cdp: null, page: null, context: null};
    this.browsers.push(browser);

    const portFile = path.join(profile, 'DevToolsActivePort');
    const port = await until(() => {
      if (exited !== null) throw new Error(`Chromium ended at start (${exited}); see ${stderrPath}`);
      return fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').split('\n')[0];
    }, 20000);
    if (!port) throw new Error('Chromium wrote no DevToolsActivePort within 20 s');
    const {chromium} = await import('playwright-core');
    browser.cdp = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    const context = browser.cdp.contexts()[0];
    browser.context = context;
    browser.page = await context.newPage();
    const url = `chrome-extension://${EXTENSION_ID}/page.html`;
    try {
      await browser.page.goto(url);
      await browser.page.waitForFunction(() => window.ov !== undefined, null, {timeout: 5000});
    } catch (error) {
      throw new Error(`the test extension's page ${url} did not load (is the extension loaded?): ${error.message}`);
    }
    return browser;
  }

  async stopBrowser(browser) {
    try {
      await browser.cdp?.close();
    } catch {
      // the connection may be gone already
    }
    if (browser.child.exitCode === null && browser.child.signalCode === null) {
      const gone = new Promise((resolve) => browser.child.once('exit', resolve));
      browser.child.kill('SIGTERM');
      if (!(await Promise.race([gone.then(() => true), sleep(5000)]))) browser.child.kill('SIGKILL');
    }
  }

  // Stops everything the run started, whatever state it is in.
  async cleanUp() {
    for (const browser of this.browsers) await this.stopBrowser(browser);
    const xvfbGone = this.xvfb && this.xvfb.exitCode === null && this.xvfb.signalCode === null
        ? new Promise((resolve) => this.xvfb.once('exit', resolve)) : null;
    killMarked();
    if (xvfbGone) await Promise.race([xvfbGone, sleep(5000)]); // reaped, not left a zombie
    await until(() => markedProcesses().length === 0, 5000);
    if (!process.env.OV_BROWSER_TEST_KEEP) fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

function writeManifest(profile, name, hostPath, origins) {
  const dir = path.join(profile, 'NativeMessagingHosts');
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify({
    name, description: 'a host of the browser test', path: hostPath, type: 'stdio',
    allowed_origins: origins,
  }, null, 2));
}

// The product's manifests in the profile, one per link name, written by the program itself.
function installManifests(bin, profile, origins) {
  const program = path.join(bin, 'ov-instrument-host');
  const r = spawnSync(program, ['--install-manifests', '--user-data-dir', profile,
    ...origins.flatMap((origin) => ['--origin', origin])],
      {encoding: 'utf8', env: {...process.env, [MARK.split('=')[0]]: RUN_ID}});
  if (r.status !== 0) {
    throw new Error(`${program} --install-manifests failed (${r.status ?? r.signal}): ${r.stderr}${r.stdout}`);
  }
}

// ---------------------------------------------------------------------------------------------
// A port of the extension's page, seen from the driver.

class Port {
  constructor(page, handle, name) {
    Object.assign(this, {page, handle, name});
  }

  static async open(page, name) {
    return new Port(page, await page.evaluate((n) => window.ov.connect(n), name), name);
  }

  post(message) {
    return this.page.evaluate(([h, m]) => window.ov.post(h, m), [this.handle, message]);
  }

  // The next entry matching `want` ({id}, {event}, {cmd}, {disconnect: true}), or null.
  wait(want, timeoutMs = 10000) {
    return this.page.evaluate(([h, w, t]) => window.ov.wait(h, w, t), [this.handle, want, timeoutMs]);
  }

  // The reply to `message` (which must carry an id); fails on a disconnection or no answer.
  async reply(message, timeoutMs = 10000) {
    await this.post(message);
    return this.expect({id: message.id}, `${message.cmd} ${show(message.id)}`, timeoutMs);
  }

  async expect(want, what, timeoutMs = 10000) {
    const entry = await this.wait(want, timeoutMs);
    check(entry, `${this.name}: no answer to ${what} within ${timeoutMs} ms; the port received ${show(await this.log())}`);
    check(entry.kind === 'message' || want.disconnect,
        `${this.name}: the port closed before the answer to ${what}: ${entry.error}`);
    return entry.kind === 'message' ? entry.data : entry;
  }

  // The reply to `message`, which must be a success.
  async ok(message, timeoutMs) {
    const r = await this.reply(message, timeoutMs);
    check(r.ok === true, `${this.name}: ${message.cmd} failed: ${show(r)}`);
    return r;
  }

  disconnect() {
    return this.page.evaluate((h) => window.ov.disconnect(h), this.handle);
  }

  log() {
    return this.page.evaluate((h) => window.ov.log(h), this.handle);
  }
}

const hostsRunning = () => markedProcesses().filter((p) => p.exe === 'ov-instrument-host');
const paintersRunning = () => markedProcesses().filter((p) => p.exe === 'ov-patch-window');

// Closes the ports and expects their hosts, and any painter, to end by themselves (Chromium
// would kill a host 2 s later, and nobody a painter).
async function closeAndExpectExit(...ports) {
  for (const port of ports) await port.disconnect();
  const left = await until(() => hostsRunning().length === 0 && paintersRunning().length === 0, 5000)
      ? [] : [...hostsRunning(), ...paintersRunning()];
  check(left.length === 0, `after ${ports.map((p) => p.name).join(', ')} closed, still running: ${describe(left)}`);
}

// Opens a patch run on the i1Pro, with xdotool pressing Space in the painter's window until
// the run has begun (the operator's confirmation).
async function openPatchRun(world, port) {
  await port.ok({cmd: 'open', id: 'open'});
  await port.ok({cmd: 'calibrate', type: 'all', id: 'calibrate'});
  await port.post({cmd: 'patch_open', wait_s: 20, id: 'patch_open'});
  const reply = await until(async () => {
    world.xdotool('space');
    return port.wait({id: 'patch_open'}, 250);
  }, 20000, 0);
  check(reply, `patch_open: no answer within 20 s of Space presses; the port received ${show(await port.log())}`);
  check(reply.kind === 'message' && reply.data.ok === true, `patch_open failed: ${show(reply)}`);
  return reply.data;
}

// ---------------------------------------------------------------------------------------------
// The example calibration page (clients/js/example.html), driven as a person would.

// A display profile the operator picks: one Debian's colord ships.
const ICC_FILE = '/usr/share/color/icc/colord/sRGB.icc';

async function openExample(browser) {
  const page = await browser.context.newPage();
  const url = `chrome-extension://${EXAMPLE_ID}/example.html`;
  await page.goto(url);
  await page.waitForFunction(() => window.calibrationPage !== undefined, null, {timeout: 5000});
  return page;
}

// page.evaluate() with a deadline: a step of the page that never finishes fails the case, naming
// the step, instead of holding the run.
async function evaluateWithin(page, what, fn, arg, ms = 30000) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Failure(`${what}: not done within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([page.evaluate(fn, arg), late]);
  } finally {
    clearTimeout(timer);
  }
}

// Waits until the page's status line matches `pattern`; fails at once when the page reports an
// error. With `world`, the operator presses Space in the patch window meanwhile (placements).
async function pageStatus(page, pattern, timeoutMs = 10000, world = null) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const {text, errors} = await page.evaluate(() => ({
      text: document.getElementById('status').textContent, errors: window.calibrationPage.errors}));
    check(errors.length === 0, `the page reports ${show(errors)} (waiting for ${pattern})`);
    if (pattern.test(text)) return text;
    check(Date.now() < end, `the page's status is still "${text}" after ${timeoutMs} ms, not ${pattern}`);
    if (world) world.xdotool('space');
    await sleep(world ? 250 : 50);
  }
}

// The screen lab's uniformity (docs/simulator.md): the monitor's corners lose `loss` of the
// light, quadratic in the distance from the centre. A zone of a rows x columns grid is read at
// its centre; against the centre zone its white changes by -loss * d2 (d2 the squared distance,
// 1 at a corner) and, at the same chromaticity, differs from it in L* alone, which CIEDE2000
// weighs by S_L.
function labUniformity(loss, row, column, rows, columns) {
  const dx = ((column - 0.5) / columns - 0.5) / 0.5;
  const dy = ((row - 0.5) / rows - 0.5) / 0.5;
  const yChange = -loss * (dx * dx + dy * dy) / 2;
  const f = (t) => (t > (6 / 29) ** 3 ? Math.cbrt(t) : t / (3 * (6 / 29) ** 2) + 4 / 29);
  const lightness = 116 * f(1 + yChange) - 16;
  const mean = (100 + lightness) / 2;
  const sl = 1 + (0.015 * (mean - 50) ** 2) / Math.sqrt(20 + (mean - 50) ** 2);
  return {yChange, de00: Math.abs(100 - lightness) / sl};
}

function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return {median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1]};
}

// ---------------------------------------------------------------------------------------------
// The cases. Each gets the page of the main browser; one starts a browser of its own.

const CASES = [
  ['ping and hello on every link name', async ({page, args}) => {
    // All eight at once: their start-ups overlap.
    const packageNumber = fs.readFileSync(path.join(args.bin, 'VERSION'), 'utf8').trim();
    const ports = await Promise.all(hostTable().map(async (row) => {
      const port = await Port.open(page, `com.ovalis.tessaline.${row.short}`);
      const ping = await port.ok({cmd: 'ping', id: 1}, 30000); // eight start-ups at once
      const expected = {cmd: 'ping', id: 1, host: row.link, version: row.version,
        instrument: row.instrument, tessaline_version: packageNumber};
      for (const [member, value] of Object.entries(expected)) {
        check(ping[member] === value, `${row.link}: ping's ${member} is ${show(ping[member])}, not ${show(value)}: ${show(ping)}`);
      }
      const hello = await port.ok({cmd: 'hello', id: 'hello'});
      check(hello.tessaline_version === packageNumber, `${row.link}: hello without the package number: ${show(hello)}`);
      return port;
    }));
    await closeAndExpectExit(...ports);
  }],

  ["the browser refuses a host whose manifest leaves the extension out", async ({page}) => {
    const port = await Port.open(page, FORBIDDEN_HOST_NAME);
    const entry = await port.wait({disconnect: true}, 5000);
    check(entry && /forbidden/i.test(entry.error ?? ''), `expected the browser's refusal, got ${show(await port.log())}`);
    check((await port.log()).length === 1, `the refused port received messages: ${show(await port.log())}`);
  }],

  ['a session on the simulated i1Pro', async ({page, world}) => {
    world.writeScene({instruments: {i1pro: {key: false}}});
    const port = await Port.open(page, 'com.ovalis.tessaline.i1pro');
    const opened = await port.ok({cmd: 'open', id: 1});
    check(opened.device, `open answered no device record: ${show(opened)}`);
    await port.ok({cmd: 'calibrate', type: 'all', id: 2});
    let seq = 0;
    for (const type of ['reflectance', 'emission', 'ambient']) {
      const r = await port.ok({cmd: 'measure', type, id: `measure ${type}`});
      check(Number.isInteger(r.seq) && r.seq > seq, `measure ${type}: seq ${show(r.seq)} after ${seq}: ${show(r)}`);
      check(r.type === type && r.xyz !== undefined, `measure ${type}: no colorimetry in ${show(r)}`);
      seq = r.seq;
    }

    // The instrument's key: nothing is answered before the press, the press answers.
    await port.post({cmd: 'measure', type: 'emission', trigger: 'button', timeout: 20, id: 'button'});
    check(await port.wait({id: 'button'}, 300) === null, 'a button measure was answered before the key was pressed');
    const ping = await port.ok({cmd: 'ping', id: 'while waiting'});
    check(ping.cmd === 'ping', 'ping while a button measure waits');
    world.writeScene({instruments: {i1pro: {key: true}}});
    const pressed = await port.expect({id: 'button'}, 'the button measure after the key press', 5000);
    world.writeScene({instruments: {i1pro: {key: false}}});
    check(pressed.ok === true && pressed.cmd === 'measure' && pressed.seq > seq,
        `the key press answered ${show(pressed)}`);

    await port.post({cmd: 'measure', type: 'emission', trigger: 'button', timeout: 20, id: 'to cancel'});
    await port.ok({cmd: 'cancel', id: 'cancel'});
    const cancelled = await port.expect({id: 'to cancel'}, 'the cancelled button measure', 5000);
    check(cancelled.ok === false && cancelled.error === 'cancelled', `cancel: the wait ended with ${show(cancelled)}`);
    await closeAndExpectExit(port);
  }],

  ['a patch run on the screen lab, the operator through XTEST', async ({page, world}) => {
    world.writeScene({display: {source: 'screen'}});
    const port = await Port.open(page, 'com.ovalis.tessaline.i1pro');
    await openPatchRun(world, port);
    const luminance = {};
    for (const [name, rgb] of [['black', [0, 0, 0]], ['grey', [0.5, 0.5, 0.5]], ['white', [1, 1, 1]]]) {
      const shown = await port.ok({cmd: 'patch_show', rgb, settle_ms: 150, id: `show ${name}`});
      check(JSON.stringify(shown.rgb) === JSON.stringify(rgb), `patch_show ${name} painted ${show(shown.rgb)}`);
      const reading = await port.ok({cmd: 'measure', type: 'emission', id: `read ${name}`});
      luminance[name] = reading.Y;
    }
    check(luminance.black < 2 && luminance.grey > luminance.black && luminance.white > luminance.grey &&
          luminance.white > 60, `the lab read the patches as ${show(luminance)} cd/m2`);

    check(world.xdotool('Escape'), 'xdotool could not press Esc');
    const stopped = await until(async () => {
      const r = await port.reply({cmd: 'patch_show', rgb: [0.2, 0.2, 0.2], settle_ms: 0, id: 'after Esc'});
      return r.ok === false ? r : null;
    }, 3000, 100);
    check(stopped && stopped.error === 'PatchError: the operator stopped the run (Esc)',
        `after Esc, patch_show answered ${show(stopped)}`);
    await closeAndExpectExit(port);
  }],

  ['the port closed in the middle of a patch run', async ({page, world}) => {
    world.writeScene({display: {source: 'screen'}});
    const port = await Port.open(page, 'com.ovalis.tessaline.i1pro');
    await openPatchRun(world, port);
    await port.ok({cmd: 'patch_show', rgb: [1, 1, 1], settle_ms: 0, id: 'show'});
    check(paintersRunning().length === 1, `expected one painter, found ${describe(paintersRunning())}`);
    await closeAndExpectExit(port);
  }],

  ['a reply over the browser\'s 1 MiB limit', async ({page}) => {
    const port = await Port.open(page, 'com.ovalis.tessaline.i1pro');
    await page.evaluate((h) => window.ov.post(h, {cmd: 'ping', id: 'x'.repeat(1100000)}), port.handle);
    const r = await port.expect({}, 'the ping with a 1.1 MB id');
    check(r.ok === false && /the reply is \d+ bytes, more than the 1048576 the browser accepts/.test(r.error),
        `expected an error naming the size, got ${show(r)}`);
    check(!('id' in r), 'the stand-in reply carries the oversized id');
    check(r.cmd === 'ping', `the stand-in reply lost its cmd: ${show(r)}`);
    const next = await port.ok({cmd: 'ping', id: 'next'});
    check(next.id === 'next', `the next ping answered ${show(next)}`);
    await closeAndExpectExit(port);
  }],

  ['round trips through the browser', async ({page}) => {
    for (const [label, name] of [['ov-i1pro-host', 'com.ovalis.tessaline.i1pro'], ['echo host', ECHO_HOST_NAME]]) {
      const port = await Port.open(page, name);
      await page.evaluate((h) => window.ov.roundTrips(h, {cmd: 'ping', id: 0}, 10), port.handle);
      const times = await page.evaluate(([h, n]) => window.ov.roundTrips(h, {cmd: 'ping', id: 1}, n),
          [port.handle, ROUND_TRIPS]);
      const s = stats(times);
      console.log(`# ${label}: ${ROUND_TRIPS} pings, round trip median ${s.median.toFixed(3)} ms, ` +
                  `p95 ${s.p95.toFixed(3)} ms, max ${s.max.toFixed(3)} ms`);
      await closeAndExpectExit(port);
    }
  }],

  ['a host refuses an origin it does not serve', async ({world}) => {
    const other = await world.startBrowser('other-origins', {origins: OTHER_ORIGIN});
    try {
      const port = await Port.open(other.page, 'com.ovalis.tessaline.i1pro');
      const refusal = await port.expect({}, 'the connection');
      world.protocol.add('ov-i1pro-host', refusal, 'the refusal');
      check(JSON.stringify(refusal) === '{"ok":false,"error":"this host serves the Ovalis Tessaline only"}',
          `expected the host's refusal record, got ${show(refusal)}`);
      const end = await port.wait({disconnect: true}, 5000);
      check(end && end.error === 'Native host has exited.', `after the refusal: ${show(end)}`);
    } finally {
      await world.stopBrowser(other);
    }
  }],
  ['the example calibration page on the screen lab, driven through its controls', async ({browser, world, args}) => {
    // A panel that loses 30 % of its light in the corners, without noise.
    const UNIFORMITY = 0.3;
    world.writeScene({display: {source: 'screen', uniformity: UNIFORMITY, noise: 0, noise_floor: 0}});
    const page = await openExample(browser);
    try {
      await page.selectOption('#host', 'com.ovalis.tessaline.i1pro');
      await page.click('#connect');
      await pageStatus(page, /^Connected to ov-i1pro-host /, 30000);
      check(await page.locator('#display option').count() >= 1, 'the page lists no display');
      await page.click('#open');
      await pageStatus(page, /^Instrument open\./);
      await page.click('#calibrate');
      await pageStatus(page, /^Calibrated\./);
      await page.fill('#wait', '20');
      await page.click('#run-open');
      await pageStatus(page, /^Run [0-9a-f]{32} open on /, 20000, world);

      await page.click('#ramp');
      await pageStatus(page, /^Measured 8 patches\./, 30000);
      const table = await page.$$eval('#readings tbody tr', (rows) => rows.map((row) => ({
        patch: row.dataset.patch, Y: Number(row.cells[2].textContent)})));
      check(table.length === 8, `the readings table has ${table.length} rows: ${show(table)}`);
      const grey = table.slice(0, 5).map((r) => r.Y);
      check(grey.every((y, i) => i === 0 || y > grey[i - 1]) && grey[4] > 60,
          `the grey ramp did not rise to a white above 60 cd/m2: ${show(table)}`);
      const [red, green, blue] = table.slice(5).map((r) => r.Y);
      check(green > red && red > blue && Math.abs(red + green + blue - grey[4]) < 0.1 * grey[4],
          `the primaries do not add up to the white: ${show(table)}`);

      await page.click('#check');
      await pageStatus(page, /^Display checked\./, 90000);
      const verdicts = await page.$$eval('#verdicts tbody tr', (rows) => rows.map((row) => ({
        check: row.dataset.check, verdict: row.cells[1].textContent, note: row.cells[2].textContent})));
      check(JSON.stringify(verdicts.map((v) => v.check)) ===
            JSON.stringify(['settling', 'surround', 'range', 'additivity', 'drift']) &&
            verdicts.every((v) => ['ok', 'warn', 'bad'].includes(v.verdict) && v.note.length > 0),
          `the verdict table: ${show(verdicts)}`);

      await page.selectOption('#grid', '3x3');
      await page.click('#uniformity');
      await pageStatus(page, /^Uniformity done/, 90000, world);
      const zones = await page.$$eval('#heatmap .zone', (cells) => cells.map((cell) => ({
        row: Number(cell.dataset.row), column: Number(cell.dataset.column),
        change: cell.querySelector('.y-change').textContent,
        de00: cell.querySelector('.de00').textContent})));
      check(zones.length === 9, `the heat map has ${zones.length} zones`);
      for (const zone of zones) {
        const expected = labUniformity(UNIFORMITY, zone.row, zone.column, 3, 3);
        const change = Number(zone.change.replace(/[^0-9.+-]/g, '')) / 100;
        const de00 = Number(zone.de00.replace(/[^0-9.]/g, ''));
        check(Math.abs(change - expected.yChange) < 0.005 && Math.abs(de00 - expected.de00) < 0.1,
            `zone ${zone.row},${zone.column} shows ${zone.change} and ${zone.de00}; the lab's ` +
            `${UNIFORMITY} corner loss gives ${(expected.yChange * 100).toFixed(1)} % and ΔE00 ` +
            `${expected.de00.toFixed(2)}`);
      }

      await page.fill('#minutes', '0.2');
      await page.fill('#interval', '5');
      await page.click('#stability');
      await pageStatus(page, /^Stability done\./, 60000, world);
      const samples = Number(await page.getAttribute('#plot', 'data-samples'));
      check(samples >= 3, `the stability plot shows ${samples} samples`);

      await page.setInputFiles('#profile-file', ICC_FILE);
      await page.click('#install');
      await pageStatus(page, /^Profile installed\./, 30000);
      check(/^Installed .*\(SHA-1 [0-9a-f]{40}\)\.$/.test(await page.textContent('#profile-result')),
          `after the install: ${await page.textContent('#profile-result')}`);
      await page.click('#restore');
      await pageStatus(page, /^Profile restored\./, 30000);
      await page.click('#run-close');
      await pageStatus(page, /^Run ended after \d+ patches\./);

      if (args.screenshots) {
        fs.mkdirSync(args.screenshots, {recursive: true});
        await page.setViewportSize({width: 1000, height: 800});
        await page.locator('#run').screenshot({path: path.join(args.screenshots, 'page-kit-readings.png')});
        await page.locator('#checks').screenshot({path: path.join(args.screenshots, 'page-kit-checks.png')});
        await page.locator('#uniformity-section').screenshot({path: path.join(args.screenshots, 'page-kit-uniformity.png')});
        await page.locator('#stability-section').screenshot({path: path.join(args.screenshots, 'page-kit-stability.png')});
      }
      for (const message of await page.evaluate(() => window.calibrationPage.received)) {
        world.protocol.add('ov-i1pro-host', message, 'the example page');
      }
    } finally {
      await page.close();
    }
    await closeAndExpectExit();
  }],

  ['the client module through real hosts', async ({browser, world}) => {
    world.writeScene({display: {source: 'screen'}, instruments: {i1pro: {key: false}}});
    const page = await openExample(browser);
    try {
      const first = await evaluateWithin(page, 'connect, errors, open, calibrate, measure, listen', async () => {
        const m = await import('./ov-host.js');
        const caught = async (promise) => {
          try {
            await promise;
            return null;
          } catch (e) {
            return {name: e.name, kind: e.kind ?? null, message: e.message, reason: e.reason ?? null};
          }
        };
        const h = m.connect('com.ovalis.tessaline.i1pro');
        const t = {m, h, caught, received: [], heard: [], iterated: [], unmatched: []};
        window.t = t;
        h.addEventListener('message', (e) => t.received.push(e.detail));
        h.addEventListener('reading', (e) => t.heard.push(e.detail));
        h.addEventListener('unmatched', (e) => t.unmatched.push(e.detail));
        const ping = await h.ping({}, {timeoutMs: 30000});
        const hello = await h.hello();
        const noDevice = await caught(h.measure({type: 'emission'}));
        const unknown = await caught(h.request('no_such_command'));
        const ommi = await caught(h.ommi({}));
        await h.open({index: 0});
        const head = await h.head();
        await h.calibrate({type: 'all'});
        const reading = await h.measure({type: 'emission'});
        const listen = await h.listen({type: 'emission'});
        t.iterator = h.events(['reading']);
        t.iterated = t.iterator.next();
        return {ping, hello, noDevice, unknown, ommi, head, reading, listen};
      });
      check(first.ping.host === 'ov-i1pro-host' && first.ping.id === 1, `ping: ${show(first.ping)}`);
      check(first.hello.cmd === 'hello' && first.hello.id === 2, `hello: ${show(first.hello)}`);
      check(first.noDevice?.name === 'HostError' && first.noDevice.kind === 'SdkError' &&
            first.noDevice.message === 'no device open - send open first', `measure unopened: ${show(first.noDevice)}`);
      check(first.unknown?.kind === null && first.unknown.message === "unknown command 'no_such_command'",
          `an unknown command: ${show(first.unknown)}`);
      check(first.ommi?.kind === 'SdkError' && /needs the R, G and B spectra/.test(first.ommi.message),
          `ommi without spectra: ${show(first.ommi)}`);
      check(first.reading.type === 'emission' && first.reading.Y > 0, `measure: ${show(first.reading)}`);

      // A press of the key while listening: the event reaches the listener and the iterator.
      // The host arms the key on its next tick and takes it as held until it reads it released.
      await world.writeSceneAndWaitRead({display: {source: 'screen'}, instruments: {i1pro: {key: false}}});
      world.writeScene({display: {source: 'screen'}, instruments: {i1pro: {key: true}}});
      const event = await evaluateWithin(page, 'the key\'s event', async () => (await window.t.iterated).value, null, 10000);
      world.writeScene({display: {source: 'screen'}, instruments: {i1pro: {key: false}}});
      check(event?.event === 'reading' && event.trigger === 'button' && event.type === 'emission',
          `the key's event through the iterator: ${show(event)}`);
      check(await page.evaluate(() => window.t.heard.length) >= 1, 'the key\'s event reached no listener');

      const second = await evaluateWithin(page, 'time limit, cancel, patch commands', async () => {
        const {h, caught} = window.t;
        await window.t.iterator.return();
        // A call's own time limit; the host's late answer is then unmatched.
        const timedOut = await caught(h.measure({type: 'emission', trigger: 'button', timeout: 20}, {timeoutMs: 300}));
        await h.cancel();
        // A waiting measure ended by cancel, while other commands are answered in between.
        const waiting = caught(h.measure({type: 'emission', trigger: 'button', timeout: 20}));
        const between = await h.ping();
        await h.cancel();
        const cancelled = await waiting;
        // The patch commands, without an operator (no wait).
        const opened = await h.patch_open({wait_s: 0});
        const moved = await h.patch_move({position: [0.25, 0.25]});
        const shown = await h.patch_show({rgb: [1, 1, 1], settle_ms: 0});
        const closed = await h.patch_close();
        // A wait the port's end cuts short.
        window.t.pending = caught(h.measure({type: 'emission', trigger: 'button', timeout: 20}));
        return {timedOut, between, cancelled, opened, moved, shown, closed,
                unmatched: window.t.unmatched};
      });
      check(second.timedOut?.name === 'HostTimeoutError', `the call's time limit: ${show(second.timedOut)}`);
      check(second.unmatched.some((m) => m.error === 'cancelled'), `the timed-out call's late reply: ${show(second.unmatched)}`);
      check(second.between.cmd === 'ping' && second.cancelled?.kind === null && second.cancelled.message === 'cancelled',
          `the cancelled wait: ${show(second.cancelled)}`);
      check(Math.abs(second.moved.position[0] - 0.25) < 0.01 && second.shown.index >= 1 && second.closed.shown >= 1,
          `patch_move, patch_show, patch_close: ${show([second.moved, second.shown, second.closed])}`);

      const [pid] = hostsRunning().map((p) => p.pid);
      check(pid, 'no host runs for the client');
      process.kill(pid, 'SIGKILL');
      const gone = await evaluateWithin(page, 'the host\'s end', async () => {
        const {h, caught} = window.t;
        const pending = await window.t.pending;
        const after = await caught(h.ping());
        return {pending, after, gone: h.gone, reason: h.goneReason};
      });
      check(gone.pending?.name === 'HostGoneError' && gone.pending.reason === 'Native host has exited.' &&
            gone.gone === true && gone.after?.name === 'HostGoneError',
          `the host's end: ${show(gone)}`);

      // A new connect starts a new host: a button measure answered by the key, late.
      const late = await evaluateWithin(page, 'a new host', async () => {
        const t = window.t;
        t.h = t.m.connect('com.ovalis.tessaline.i1pro');
        t.h.addEventListener('message', (e) => t.received.push(e.detail));
        await t.h.open({index: 0}, {timeoutMs: 30000});
        await t.h.calibrate({type: 'all'});
        t.button = t.h.measure({type: 'emission', trigger: 'button', timeout: 20});
        t.button.then((r) => (t.pressed = r), (e) => (t.pressed = {error: String(e)}));
        return await t.h.ping();
      });
      check(late.id === 4, `the new host's ids: ${show(late)}`);
      await world.writeSceneAndWaitRead({display: {source: 'screen'}, instruments: {i1pro: {key: false}}});
      world.writeScene({display: {source: 'screen'}, instruments: {i1pro: {key: true}}});
      const pressed = await (await page.waitForFunction(() => window.t.pressed, null, {timeout: 10000})).jsonValue();
      world.writeScene({display: {source: 'screen'}, instruments: {i1pro: {key: false}}});
      check(pressed.ok === true && pressed.cmd === 'measure' && pressed.id === 3 && pressed.seq >= 1,
          `the late reply: ${show(pressed)}`);
      await evaluateWithin(page, 'close', async () => {
        await window.t.h.close();
        window.t.h.disconnect();
      });
      for (const message of await page.evaluate(() => window.t.received)) {
        world.protocol.add('ov-i1pro-host', message, 'the client module');
      }

      // `state` and `knob`, which the i1Pro host does not have: the MYIRO-1 host's.
      const myiro1 = await evaluateWithin(page, 'state and knob on the MYIRO-1 host', async () => {
        const {m, caught} = window.t;
        const h = m.connect('com.ovalis.tessaline.myiro1');
        const received = [];
        h.addEventListener('message', (e) => received.push(e.detail));
        await h.open({}, {timeoutMs: 30000});
        const state = await h.state();
        const knob = await h.knob();
        await h.close();
        h.disconnect();
        return {state, knob, received};
      });
      check(myiro1.state.cmd === 'state' && myiro1.state.ok === true && myiro1.knob.cmd === 'knob' &&
            myiro1.knob.ok === true, `state and knob: ${show([myiro1.state, myiro1.knob])}`);
      for (const message of myiro1.received) {
        world.protocol.add('ov-myiro1-host', message, 'the client module');
      }
    } finally {
      await page.close();
    }
    await closeAndExpectExit();
  }],
];

// Sanitizer reports reach the browser's standard error, which is the hosts' own.
function sanitizerReports(world) {
  const pattern = /ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer/;
  const found = [];
  for (const browser of world.browsers) {
    const lines = fs.readFileSync(browser.stderrPath, 'utf8').split('\n');
    lines.forEach((line, i) => {
      if (pattern.test(line)) found.push(`${browser.name} stderr: ${lines.slice(i, i + 6).join('\n    ')}`);
    });
  }
  return found;
}

// ---------------------------------------------------------------------------------------------

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (!fs.existsSync(CHROMIUM)) missing(`no Chromium at ${CHROMIUM}`);
  for (const program of ['Xvfb', 'xdotool']) if (!onPath(program)) missing(`no ${program}`);
  try {
    await import('playwright-core');
  } catch {
    missing(`no playwright-core in ${path.join(HERE, 'node_modules')} (npm ci in tests/browser)`);
  }
  try {
    await import('ajv/dist/2020.js');
  } catch {
    missing(`no ajv in ${path.join(HERE, 'node_modules')} (npm ci in tests/browser)`);
  }
  for (const [dir, id] of [[EXTENSION_DIR, EXTENSION_ID], [EXAMPLE_DIR, EXAMPLE_ID]]) {
    const key = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8')).key;
    if (extensionIdFromKey(key) !== id) {
      throw new Error(`the key of ${dir} gives the id ${extensionIdFromKey(key)}, not ${id}`);
    }
  }
  for (const program of ['ov-instrument-host', 'ov-patch-window', 'ov-i1pro-host']) {
    if (!fs.existsSync(path.join(args.bin, program))) throw new Error(`no ${program} in ${args.bin}`);
  }
  if (!args.echo || !fs.existsSync(args.echo)) throw new Error(`no echo host (--echo ${args.echo})`);

  const world = new World(args);
  world.protocol = await ProtocolCheck.load();
  // Interrupted, or past its own deadline (before CTest's, which would kill the driver alone):
  // nothing of the run may outlive it.
  const stop = (why) => {
    console.log(`FAIL - ${why}`);
    killMarked();
    fs.rmSync(world.dir, {recursive: true, force: true});
    process.exit(1);
  };
  process.on('SIGINT', () => stop('interrupted'));
  process.on('SIGTERM', () => stop('terminated'));
  setTimeout(() => stop(`the run took more than ${DEADLINE_S} s`), DEADLINE_S * 1000).unref();

  let failed = 0;
  try {
    await world.startXvfb();
    const main = await world.startBrowser('main');
    for (const [name, run] of CASES) {
      if (args.only && !name.includes(args.only)) continue;
      const started = Date.now();
      try {
        await run({page: main.page, browser: main, world, args});
        console.log(`ok - ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        ++failed;
        console.log(`FAIL - ${name}: ${error instanceof Failure ? error.message : error.stack}`);
        // The next case starts without this one's hosts and painters.
        for (const p of [...hostsRunning(), ...paintersRunning()]) process.kill(p.pid, 'SIGKILL');
      }
    }
    // Last: everything the pages received, against the protocol schema.
    const messages = await main.page.evaluate(() => window.ov.messages());
    const links = new Map(hostTable().map((row) => [`com.ovalis.tessaline.${row.short}`, row.link]));
    for (const {name, data} of messages) {
      if (links.has(name)) world.protocol.add(links.get(name), data, 'the test page');
    }
    const problems = world.protocol.problems();
    if (problems.length) {
      ++failed;
      console.log(`FAIL - every message the pages received validates against the protocol schema:\n  ` +
                  problems.slice(0, 30).join('\n  '));
    } else {
      console.log(`ok - every message the pages received validates against the protocol schema ` +
                  `(${world.protocol.count} messages)`);
    }
    await world.stopBrowser(main);
    await sleep(200); // hosts that saw the browser go finish writing their reports
    const reports = sanitizerReports(world);
    if (reports.length) {
      ++failed;
      console.log(`FAIL - no sanitizer report in the browser's standard error:\n  ${reports.join('\n  ')}`);
    } else {
      console.log('ok - no sanitizer report in the browser\'s standard error');
    }
  } catch (error) {
    ++failed;
    console.log(`FAIL - setting up: ${error.stack}`);
  } finally {
    await world.cleanUp();
    const left = markedProcesses();
    if (left.length) {
      ++failed;
      console.log(`FAIL - left running after the clean-up: ${describe(left)}`);
    }
  }
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
}

await main();
