'use strict';
// Drives the built desktop program from node: starts it with a home folder of its own on an X
// display (a private Xvfb unless one is given), finds its page through the engine's DevTools port
// (LORVEX_REMOTE_DEBUGGING_PORT) and talks to it with page-level DevTools Protocol calls.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const BIN = process.env.LORVEX_BIN || path.join(__dirname, '..', '..', '..', 'build', 'native', 'src', 'host', 'lorvex');
const APP_ID = 'com.lorvex.messenger';
const ORIGIN = 'http://lorvex.localhost';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An X server of its own: { display, stop() }. It runs under a small shell that holds the read end
// of a pipe from this process and ends the server once that pipe closes: so it ends with stop(),
// and with the suite or benchmark that started it however that ends (process.exit, a signal, a
// kill), where a server owned directly would outlive it.
const XVFB_WATCH = 'Xvfb "$@" </dev/null >/dev/null 3>&3 & x=$!; exec 3>&-; cat >/dev/null; kill $x 2>/dev/null; wait $x';

function startXvfb() {
  return new Promise((resolve, reject) => {
    const args = ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'];
    const x = spawn('sh', ['-c', XVFB_WATCH, 'xvfb-watch', ...args], { stdio: ['pipe', 'ignore', 'pipe', 'pipe'] });
    let text = '';
    let started = false;
    const stop = () => { try { x.stdin.end(); } catch { /* gone */ } };
    x.stdin.on('error', () => { /* the watcher has ended */ });
    x.stdio[3].on('data', (d) => {
      text += d;
      if (!started && text.includes('\n')) { started = true; resolve({ display: ':' + text.trim(), stop }); }
    });
    // Only the server holds the write end: its end before a display number is a failed start.
    x.stdio[3].on('end', () => { if (!started) { stop(); reject(new Error('Xvfb ended before it named a display')); } });
    x.on('error', reject);
    x.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

// The web engine's processes that belong to a program started with this home folder.
function engineProcesses(home) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!fs.readlinkSync(`/proc/${name}/exe`).startsWith('/usr/lib/chromium/')) continue;
      const environ = fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (environ.includes(`HOME=${home}`)) found.push(Number(name));
    } catch { /* ended meanwhile, or not ours to read */ }
  }
  return found;
}

async function waitNoEngine(home, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let left = engineProcesses(home);
  while (left.length && Date.now() < end) { await sleep(100); left = engineProcesses(home); }
  return left;
}

// Home and other temporary folders made here go when the suite or benchmark that made them ends: a run leaves none
// behind, nor the files its programs received.
const madeHomes = new Set();
process.on('exit', () => {
  for (const home of madeHomes) {
    try { fs.rmSync(home, { recursive: true, force: true }); } catch { /* still in use: left */ }
  }
});

function tempFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeHomes.add(folder);
  return folder;
}

function makeHome(prefix = 'lorvex-home-') {
  return tempFolder(prefix);
}

// The folders the program uses below a home folder (no XDG variables set).
function foldersOf(home) {
  return {
    data: path.join(home, '.local', 'share', APP_ID),
    logs: path.join(home, '.local', 'state', APP_ID, 'logs'),
    logFile: path.join(home, '.local', 'state', APP_ID, 'logs', 'lorvex.log'),
    downloads: path.join(home, 'Downloads'),
  };
}

// One DevTools Protocol session on a page target.
class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 });
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data || ''}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const fn of [...this.listeners]) fn(msg);
      }
    });
    this.ws.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('DevTools connection closed'));
      this.pending.clear();
    });
    this.opened = new Promise((resolve, reject) => { this.ws.once('open', resolve); this.ws.once('error', reject); });
  }
  // sessionId: a flat session of a target attached through this connection (a frame of its own process).
  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }));
    });
  }
  on(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }
  waitEvent(method, predicate = () => true, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { off(); reject(new Error(`timed out waiting for ${method}`)); }, timeoutMs);
      const off = this.on((msg) => {
        if (msg.method === method && predicate(msg.params)) { clearTimeout(timer); off(); resolve(msg.params); }
      });
    });
  }
  // Evaluates an expression in the page (awaiting a promise) and gives its value. userGesture: as if
  // the user had just clicked, which a new window needs.
  async evaluate(expression, { userGesture = false } = {}) {
    const res = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture });
    if (res.exceptionDetails) {
      const d = res.exceptionDetails;
      throw new Error(`page threw: ${d.exception && d.exception.description ? d.exception.description : d.text}`);
    }
    return res.result.value;
  }
  close() { try { this.ws.close(); } catch { /* already closed */ } }
}

// Starts the program. opts: home, env (extra variables), display (an X display instead of a private
// Xvfb), debug (false: no DevTools port), args (command-line arguments, which it ignores), wrap (a
// command and its arguments to start the program through).
async function startProgram(opts = {}) {
  const home = opts.home || makeHome();
  fs.mkdirSync(home, { recursive: true });
  const debug = opts.debug !== false;
  const port = debug ? await freePort() : 0;
  const xvfb = opts.display ? null : await startXvfb();
  const env = {
    PATH: opts.path || process.env.PATH,
    HOME: home,
    LANG: 'C.UTF-8',
    TZ: 'Asia/Seoul',
    DISPLAY: opts.display || xvfb.display,
  };
  if (opts.xauthority) env.XAUTHORITY = opts.xauthority;
  if (debug) env.LORVEX_REMOTE_DEBUGGING_PORT = String(port);
  Object.assign(env, opts.env || {});
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];

  const [command, ...prefix] = opts.wrap || [BIN];
  const child = spawn(command, [...prefix, ...(opts.wrap ? [BIN] : []), ...(opts.args || [])], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // The private display outlives the program only as long as its engine does.
  exited.then(() => waitNoEngine(home, 5000)).then(() => { if (xvfb) xvfb.stop(); });
  const program = {
    child, home, port, exited, folders: foldersOf(home), cdp: null, display: env.DISPLAY,
    stdout: () => stdout, stderr: () => stderr,
    evaluate: (expr, options) => program.cdp.evaluate(expr, options),
    async waitFor(expression, timeoutMs = 20000) {
      const end = Date.now() + timeoutMs;
      let last;
      while (Date.now() < end) {
        try { last = await program.evaluate(expression); if (last) return last; } catch (err) { last = err; }
        await sleep(100);
      }
      throw new Error(`timed out waiting for ${expression} (last: ${last})`);
    },
    // Closes the window as its close button does, and waits for the process to end.
    async close(timeoutMs = 30000) {
      if (program.cdp) { program.cdp.send('Page.close').catch(() => {}); }
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const result = await exited;
      clearTimeout(timer);
      if (program.cdp) program.cdp.close();
      return result;
    },
    async kill() {
      if (program.cdp) program.cdp.close();
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
  };
  if (!debug) return program;

  const end = Date.now() + (opts.timeoutMs || 90000);
  let target = null;
  while (Date.now() < end && !target) {
    if (child.exitCode !== null) throw new Error(`program ended with ${child.exitCode} before its page showed: ${stderr}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json/list`);
      const list = await res.json();
      target = list.find((t) => t.type === 'page' && String(t.url).startsWith(ORIGIN));
    } catch { /* not listening yet */ }
    if (!target) await sleep(100);
  }
  if (!target) { child.kill('SIGKILL'); throw new Error(`no page target on port ${port}: ${stderr}`); }
  program.cdp = new Cdp(target.webSocketDebuggerUrl);
  await program.cdp.opened;
  if (opts.waitForLoad !== false) await program.waitFor(`location.href.startsWith('${ORIGIN}/') && document.readyState === 'complete'`, 60000);
  return program;
}

// Runs the program without remote debugging and waits for it to end on its own.
async function runToExit(opts = {}, timeoutMs = 90000) {
  const program = await startProgram({ ...opts, debug: false });
  const timer = setTimeout(() => program.child.kill('SIGKILL'), timeoutMs);
  const result = await program.exited;
  clearTimeout(timer);
  return { ...result, stdout: program.stdout(), stderr: program.stderr(), home: program.home, folders: program.folders };
}

module.exports = {
  BIN, APP_ID, ORIGIN, Cdp, startProgram, runToExit, makeHome, tempFolder, foldersOf, freePort, sleep, startXvfb,
  engineProcesses, waitNoEngine,
};
