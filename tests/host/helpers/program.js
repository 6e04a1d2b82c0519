'use strict';
// Drives the built desktop program from node: starts it with a home folder of its own (offscreen,
// or on an X display), finds its page through the remote-debugging port and talks to it with
// page-level DevTools Protocol calls.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const BIN = process.env.LORVEX_BIN || path.join(__dirname, '..', '..', '..', 'build', 'native', 'src', 'host', 'lorvex');
const APP_ID = 'com.lorvex.messenger';
const ORIGIN = 'lorvex://localhost';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makeHome(prefix = 'lorvex-home-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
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
  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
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

// Starts the program. opts: home, env (extra variables), display (an X display instead of offscreen),
// debug (false: no remote debugging), args (command-line arguments, which it ignores).
async function startProgram(opts = {}) {
  const home = opts.home || makeHome();
  fs.mkdirSync(home, { recursive: true });
  const debug = opts.debug !== false;
  const port = debug ? await freePort() : 0;
  const env = {
    PATH: opts.path || process.env.PATH,
    HOME: home,
    LANG: 'C.UTF-8',
    TZ: 'Asia/Seoul',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-features=MediaRouter,OptimizationHints --disable-background-networking',
  };
  if (opts.display) { env.DISPLAY = opts.display; env.QT_QPA_PLATFORM = 'xcb'; if (opts.xauthority) env.XAUTHORITY = opts.xauthority; }
  else env.QT_QPA_PLATFORM = 'offscreen';
  if (debug) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
  Object.assign(env, opts.env || {});
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];

  const child = spawn(BIN, opts.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const program = {
    child, home, port, exited, folders: foldersOf(home), cdp: null,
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
    // Closes the window the way a page can (window.close), and waits for the process to end.
    async close(timeoutMs = 20000) {
      if (program.cdp) { program.cdp.send('Runtime.evaluate', { expression: 'window.close()' }).catch(() => {}); }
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

  const end = Date.now() + (opts.timeoutMs || 30000);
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
  if (opts.waitForLoad !== false) await program.waitFor("location.href.startsWith('lorvex://localhost/') && document.readyState === 'complete'");
  return program;
}

// Runs the program without remote debugging and waits for it to end on its own.
async function runToExit(opts = {}, timeoutMs = 30000) {
  const program = await startProgram({ ...opts, debug: false });
  const timer = setTimeout(() => program.child.kill('SIGKILL'), timeoutMs);
  const result = await program.exited;
  clearTimeout(timer);
  return { ...result, stdout: program.stdout(), stderr: program.stderr(), home: program.home, folders: program.folders };
}

module.exports = { BIN, APP_ID, ORIGIN, Cdp, startProgram, runToExit, makeHome, foldersOf, freePort, sleep };
