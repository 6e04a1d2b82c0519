'use strict';
// Benchmarks of the desktop program (not tests: they print figures).
//   node bench/host-bench.js transfer [--mb 50] [--rounds 5] [--page-root DIR]
//                                                   program-to-program file transfer vs. two bare app windows
//                                                   on the same page, round by round; --page-root: the
//                                                   checkout whose ui/ the bare windows and the headless page
//                                                   show (to compare another build's program, LORVEX_BIN)
//   node bench/host-bench.js startup [--runs 5]    start to the enrolment screen vs. a bare Chromium app window
//   node bench/host-bench.js memory                 one instance's process tree idle in a room vs. a bare app window
//   node bench/host-bench.js invoke [--calls 300]   one 32 KiB encrypt round trip through __HOST__.core.invoke
// The bare app window is the system's Chromium with the program's engine switches, showing the same
// page files from a loopback server (browser-only mode). transfer and memory need the private
// network namespace (run through bench/host.sh).
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { startProgram, makeHome, freePort, Cdp, sleep, startXvfb } = require('../tests/host/helpers/program.js');
const flows = require('../tests/host/helpers/flows.js');
const WebSocket = require('ws');
const { startDevServer } = require('../tools/dev-server/server.js');

const ROOT = path.join(__dirname, '..');
const MB = 1000 * 1000;
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
function rmQuietly(dir) {
  try { fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* a helper process still writes */ }
}
const argText = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];

function requireNetns() {
  if (process.env.LORVEX_IN_NETNS !== '1') {
    console.log('host bench: skipped, no private network namespace (peers would need public STUN servers)');
    process.exit(0);
  }
}

async function room(srv) {
  const a = await startProgram({ home: makeHome('lorvex-bench-a-') });
  const b = await startProgram({ home: makeHome('lorvex-bench-b-') });
  await flows.pairInRoom(a, b, srv, '벤치');
  return { a, b };
}

// The receiver's feed shows a link for `name`: when (the page's clock, which is the machine's) and
// its address. Armed before the file is chosen, so the time is not a polling interval late.
function armArrival(page, name) {
  return page.evaluate(`(() => {
    const name = ${JSON.stringify(name)};
    const find = () => Array.from(document.querySelectorAll('#message-feed a.file-name')).find((a) => a.textContent === name);
    window.__benchArrival = new Promise((resolve) => {
      const done = (a) => resolve({ at: Date.now(), href: a.getAttribute('href') });
      const observer = new MutationObserver(() => { const a = find(); if (a) { observer.disconnect(); done(a); } });
      observer.observe(document.getElementById('message-feed'), { childList: true, subtree: true, characterData: true });
    });
    return true;
  })()`);
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// One file from `from` to `to` through the sender's file input: MB/s from the choice to the link in
// the receiver's feed, and whether the receiver holds the same bytes.
async function timedTransfer({ from, to, file, size, received }) {
  const name = path.basename(file);
  await armArrival(to, name);
  const started = Date.now();
  await flows.chooseFile(from, file);
  const arrival = await to.evaluate('window.__benchArrival');
  const seconds = (arrival.at - started) / 1000;
  return { rate: size / MB / seconds, seconds, same: (await received(arrival.href, name)) === sha256(file) };
}

// The page of a program writes the file to its Downloads folder; a bare window keeps it in memory.
const programReceived = (program) => async (href, name) => {
  const file = path.join(program.folders.downloads, name);
  const digest = fs.existsSync(file) ? sha256(file) : null;
  rmQuietly(file);
  return digest;
};
const pageReceived = (page) => (href) => page.evaluate(`(async () => {
  const bytes = await (await fetch(${JSON.stringify(href)})).arrayBuffer();
  return Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
})()`);

// Program pair against the same page in a pair of bare app windows (browser-only mode), round by
// round in one run, so both see the same load; the headless test page's mesh figure beside them.
async function transfer() {
  requireNetns();
  const size = Math.round(arg('mb', 50) * MB);
  const rounds = arg('rounds', 5);
  const pageRoot = argText('page-root', ROOT);
  const srv = await startDevServer({ port: 0, host: '10.99.0.2' });
  // A display each, as each program has: a window hidden behind the other would have its timers throttled.
  const displays = [await startXvfb(), await startXvfb()];
  const ui = await serveUi(path.join(pageRoot, 'ui'));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvex-bench-files-'));
  const bare = [];
  let a;
  let b;
  const program = [];
  const browser = [];
  try {
    ({ a, b } = await room(srv));
    for (const { display } of displays) {
      const port = await freePort();
      bare.push({ ...launchBare(ui.url, port, display), port });
    }
    const [pa, pb] = [await pageOn(bare[0].port), await pageOn(bare[1].port)];
    await flows.pairInRoom(pa, pb, srv, '벤치');
    const data = path.join(work, 'data.bin');
    fs.writeFileSync(data, crypto.randomBytes(size));
    const runs = {
      program: (file) => timedTransfer({ from: a, to: b, file, size, received: programReceived(b) }),
      browser: (file) => timedTransfer({ from: pa, to: pb, file, size, received: pageReceived(pb) }),
    };
    // Each pair warms up once; then the rounds, the pair going first taking turns.
    for (const run of Object.values(runs)) {
      const warm = path.join(work, 'warm.bin');
      fs.writeFileSync(warm, crypto.randomBytes(MB));
      await run(warm);
      rmQuietly(warm);
    }
    for (let i = 0; i < rounds; ++i) {
      const order = i % 2 === 0 ? ['program', 'browser'] : ['browser', 'program'];
      for (const which of order) {
        const file = path.join(work, `bench-${which}-${i + 1}.bin`);
        fs.linkSync(data, file);
        (which === 'program' ? program : browser).push(await runs[which](file));
        await sleep(500);
      }
    }
  } finally {
    if (a) await a.kill();
    if (b) await b.kill();
    for (const x of bare) x.child.kill('SIGKILL');
    await sleep(500);
    for (const x of bare) x.cleanup();
    ui.close();
    for (const x of displays) x.stop();
    await srv.close();
    rmQuietly(work);
  }

  const headless = execFileSync(process.execPath, [path.join(pageRoot, 'bench', 'transfer-browser.js'), '--mb', String(size / MB)],
    { encoding: 'utf8', cwd: pageRoot, env: process.env });
  const m = /mesh file transfer\s*:\s*([\d.]+) MB\/s/.exec(headless);
  const headlessRate = m ? Number(m[1]) : NaN;
  const ratios = program.map((x, i) => x.rate / browser[i].rate);
  const list = (xs, digits = 2) => `[${xs.map((x) => x.toFixed(digits)).join(', ')}]`;
  const same = [...program, ...browser].every((x) => x.same);
  const ratio = median(ratios);
  console.log(`host-transfer: ${(size / MB).toFixed(0)} MB as a file over the mesh, ${rounds} rounds side by side (load ${os.loadavg()[0].toFixed(1)})`);
  console.log(`  two program instances      : ${median(program.map((x) => x.rate)).toFixed(2)} MB/s median  ${list(program.map((x) => x.rate))}`);
  console.log(`  two bare app windows       : ${median(browser.map((x) => x.rate)).toFixed(2)} MB/s median  ${list(browser.map((x) => x.rate))}  (the same page, browser-only mode)`);
  console.log(`  ratio program/bare app     : ${ratio.toFixed(2)} median of the rounds  ${list(ratios)}, goal >= 1.00: ${ratio >= 1 ? 'met' : 'NOT met'}`);
  console.log(`  headless test page         : ${headlessRate.toFixed(2)} MB/s  (two headless test pages: the mesh's own ceiling, run after the rounds)`);
  console.log(`  received files             : ${same ? 'byte-identical' : 'SOME DIFFER'}`);
}

// The program's figures before it moved to the system's Chromium (Qt WebEngine, same machine kind).
const QT_FIGURES = { startupMs: 620, pssMb: 147 };

// The page files of ui/ on a loopback port, for the bare app window.
async function serveUi(UI = path.join(ROOT, 'ui')) {
  const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p.endsWith('/')) p += 'index.html';
    const file = path.normalize(path.join(UI, p));
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file)) { res.writeHead(404); return res.end(); }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() };
}

// A bare Chromium app window with the switches the program gives its engine.
function launchBare(url, port, display) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvex-bare-'));
  const args = [`--user-data-dir=${profile}`, `--app=${url}`, '--no-first-run', '--no-default-browser-check',
    '--password-store=basic', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--in-process-gpu', '--window-size=800,600', '--disable-backgrounding-occluded-windows',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', `--remote-debugging-port=${port}`];
  if (process.getuid() === 0) args.push('--no-sandbox', '--test-type');
  const child = spawn('/usr/bin/chromium', args, { stdio: 'ignore', env: { ...process.env, DISPLAY: display, HOME: profile, LANGUAGE: 'ko' } });
  return { child, cleanup: () => rmQuietly(profile) };
}

function launchProgram(port, display, home = makeHome('lorvex-start-')) {
  const child = spawn(process.env.LORVEX_BIN || path.join(ROOT, 'build/native/src/host/lorvex'), [], {
    stdio: 'ignore',
    env: { PATH: process.env.PATH, HOME: home, DISPLAY: display, LORVEX_REMOTE_DEBUGGING_PORT: String(port) },
  });
  return { child, cleanup: () => rmQuietly(home) };
}

async function pageTarget(port) {
  for (;;) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const target = list.find((t) => t.type === 'page' && /index\.html$/.test(t.url));
      if (target) return target;
    } catch { /* not yet */ }
    await sleep(5);
  }
}

// Time from process start until the enrolment screen shows the public key text.
async function timeToEnrolmentScreen(launch) {
  const port = await freePort();
  const started = process.hrtime.bigint();
  const { child, cleanup } = launch(port);
  const cdp = new Cdp((await pageTarget(port)).webSocketDebuggerUrl);
  await cdp.opened;
  let screenMs = null;
  for (;;) {
    const state = await cdp.evaluate(`(() => { const el = document.getElementById('screen-activation');
      const key = document.getElementById('activation-pubkey');
      return [!!el && !el.classList.contains('hidden') && document.readyState === 'complete',
        !!key && key.textContent.length > 100]; })()`).catch(() => [false, false]);
    if (state[0] && screenMs === null) screenMs = Number(process.hrtime.bigint() - started) / 1e6;
    if (state[1]) break;
    await sleep(5);
  }
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  cdp.close();
  child.kill('SIGKILL');
  await new Promise((r) => child.once('exit', r));
  await sleep(500);
  cleanup();
  return { screen: screenMs, key: ms };
}

async function startup() {
  const runs = arg('runs', 5);
  const xvfb = await startXvfb();
  const ui = await serveUi();
  const program = [];
  const chromium = [];
  try {
    for (let i = 0; i < runs; ++i) {
      program.push(await timeToEnrolmentScreen((port) => launchProgram(port, xvfb.display)));
      chromium.push(await timeToEnrolmentScreen((port) => launchBare(ui.url, port, xvfb.display)));
    }
  } finally {
    ui.close();
    xvfb.stop();
  }
  const show = (xs, k) => `${median(xs.map((x) => x[k])).toFixed(0)} ms  [${xs.map((x) => x[k].toFixed(0)).join(', ')}]`;
  const ratio = (k) => (median(program.map((x) => x[k])) / median(chromium.map((x) => x[k]))).toFixed(2);
  console.log(`host-startup: process start to the enrolment screen, median of ${runs} (load ${os.loadavg()[0].toFixed(1)})`);
  console.log(`  screen shown, program      : ${show(program, 'screen')}`);
  console.log(`  screen shown, bare app     : ${show(chromium, 'screen')}`);
  console.log(`  ratio program/bare app     : ${ratio('screen')} (goal <= 1.15)`);
  console.log(`  public key shown, program  : ${show(program, 'key')}`);
  console.log(`  public key shown, bare app : ${show(chromium, 'key')}`);
  console.log(`  ratio program/bare app     : ${ratio('key')}`);
  console.log(`  on Qt WebEngine it was     : ${QT_FIGURES.startupMs} ms to the screen (measured before the move)`);
}

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; ++i) {
    const kids = fs.existsSync(`/proc/${all[i]}/task/${all[i]}/children`)
      ? fs.readFileSync(`/proc/${all[i]}/task/${all[i]}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number) : [];
    all.push(...kids);
  }
  return all;
}

function memoryOf(pid) {
  let pss = 0;
  let rss = 0;
  for (const p of tree(pid)) {
    try {
      const text = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
      rss += Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
    } catch { /* ended meanwhile */ }
  }
  return { processes: tree(pid).length, pss: pss / 1024, rss: rss / 1024 };
}

// A page reached over a DevTools port, in the form the flows take.
async function pageOn(port) {
  const cdp = new Cdp((await pageTarget(port)).webSocketDebuggerUrl);
  await cdp.opened;
  const page = {
    cdp,
    evaluate: (expr, o) => cdp.evaluate(expr, o),
    async waitFor(expression, timeoutMs = 60000) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        try { const v = await cdp.evaluate(expression); if (v) return v; } catch { /* loading */ }
        await sleep(100);
      }
      throw new Error(`timed out waiting for ${expression}`);
    },
  };
  await page.waitFor("document.readyState === 'complete'");
  return page;
}

async function idleRoom(srv, launch) {
  const a = launch(await freePort());
  const b = launch(await freePort());
  const pa = await pageOn(a.port);
  const pb = await pageOn(b.port);
  await flows.pairInRoom(pa, pb, srv, '벤치');
  await flows.sendText(pa, '안녕');
  await flows.waitFeedText(pb, '안녕');
  await sleep(5000);
  const m = memoryOf(a.child.pid);
  for (const [x, p] of [[a, pa], [b, pb]]) { p.cdp.close(); x.child.kill('SIGKILL'); }
  await sleep(1000);
  a.cleanup();
  b.cleanup();
  return m;
}

async function memory() {
  requireNetns();
  const srv = await startDevServer({ port: 0, host: '10.99.0.2' });
  const xvfb = await startXvfb();
  const ui = await serveUi();
  let program;
  let bare;
  try {
    const withPort = (make) => (port) => ({ ...make(port), port });
    program = await idleRoom(srv, withPort((port) => launchProgram(port, xvfb.display)));
    bare = await idleRoom(srv, withPort((port) => launchBare(ui.url, port, xvfb.display)));
  } finally {
    ui.close();
    xvfb.stop();
    await srv.close();
  }
  console.log(`host-memory: one instance idle in a room, its process tree (load ${os.loadavg()[0].toFixed(1)})`);
  console.log(`  processes, program/bare    : ${program.processes} / ${bare.processes}`);
  console.log(`  PSS, program               : ${program.pss.toFixed(0)} MB`);
  console.log(`  PSS, bare app window       : ${bare.pss.toFixed(0)} MB`);
  console.log(`  ratio program/bare app     : ${(program.pss / bare.pss).toFixed(2)} (goal <= 1.10)`);
  console.log(`  RSS summed, program/bare   : ${program.rss.toFixed(0)} / ${bare.rss.toFixed(0)} MB`);
  console.log(`  on Qt WebEngine it was     : ${QT_FIGURES.pssMb} MB PSS (measured before the move)`);
}

// Round trips through __HOST__.core.invoke in the program's page, median of `calls` each: the
// 32 KiB encrypt the sending loop makes, and beside it calls that isolate the transport's share.
async function invoke() {
  const calls = arg('calls', 300);
  // A bare loopback WebSocket echo beside the host: the web view's own floor for such a round trip.
  const echo = new WebSocket.Server({ host: '127.0.0.1', port: 0 });
  echo.on('connection', (ws) => { ws._socket.setNoDelay(true); ws.on('message', (d, binary) => ws.send(d, { binary })); });
  await new Promise((r) => echo.once('listening', r));
  const program = await startProgram({ home: makeHome('lorvex-invoke-') });
  let out;
  try {
    out = await program.evaluate(`(async () => {
      const invoke = __HOST__.core.invoke;
      const key = new Uint8Array(32).fill(7);
      const chunk = new Uint8Array(32768);
      crypto.getRandomValues(chunk);
      // The page passes typed arrays; a bridge that takes only integer arrays gets those.
      let typed = true;
      try { await invoke('encrypt_file_chunk', { key, chunk, chunkIndex: 0 }); } catch { typed = false; }
      const list = (b) => { const a = new Array(b.length); for (let i = 0; i < b.length; i++) a[i] = b[i]; return a; };
      const form = (b) => (typed ? b : list(b));
      const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
      // performance.now() is coarse here (0.1 ms): the mean over all calls beside the median.
      const time = async (make) => {
        const xs = [];
        for (let i = 0; i < 20; i++) await make(i).catch(() => {});
        for (let i = 0; i < ${calls}; i++) {
          const t = performance.now();
          await make(i).catch(() => {});
          xs.push(performance.now() - t);
        }
        return { median: median(xs), mean: xs.reduce((a, b) => a + b, 0) / xs.length };
      };
      await invoke('save_secure_data', { filename: 'bench.json', data: 'x'.repeat(32768) });
      const ws = new WebSocket('ws://127.0.0.1:${echo.address().port}/');
      ws.binaryType = 'arraybuffer';
      await new Promise((r) => { ws.onopen = r; });
      const echoed = (data) => new Promise((r) => { ws.onmessage = r; ws.send(data); });
      const sealed = await invoke('encrypt_file_chunk', { key: form(key), chunk: form(chunk), chunkIndex: 1 });
      return {
        typed,
        encrypt: await time((i) => invoke('encrypt_file_chunk', { key: form(key), chunk: form(chunk), chunkIndex: i })),
        decrypt: await time(() => invoke('decrypt_file_chunk', { key: form(key), encryptedChunk: form(sealed) })),
        declined: await time(() => invoke('no_such_command', {})),
        inboundOnly: await time(() => invoke('decrypt_file_chunk', { key: form(key.subarray(0, 16)), encryptedChunk: form(sealed) })),
        outboundOnly: await time(() => invoke('load_secure_data', { filename: 'bench.json' })),
        argForm: await time(async () => form(chunk)),
        echoSmall: await time(() => echoed(new Uint8Array(8))),
        echoBig: await time(() => echoed(new Uint8Array(32800))),
      };
    })()`);
  } finally {
    await program.kill();
    echo.close();
  }
  const ms = (x) => `${x.median.toFixed(3)} ms (mean ${x.mean.toFixed(3)})`;
  const met = out.encrypt.median < 1.0;
  console.log(`host-invoke: round trips through __HOST__.core.invoke, median of ${calls} (load ${os.loadavg()[0].toFixed(1)})`);
  console.log(`  byte arguments passed as   : ${out.typed ? 'Uint8Array' : 'arrays of integers (this bridge takes no typed arrays)'}`);
  console.log(`  encrypt 32 KiB             : ${ms(out.encrypt)}, goal median < 1.000 ms: ${met ? 'met' : 'NOT met'}`);
  console.log(`  decrypt 32 KiB             : ${ms(out.decrypt)}`);
  // Where the time goes: a call the host declines at once (the transport's floor), one that carries
  // 32 KiB in and is refused before any work, one that brings 32 KiB back (a data file's load), and
  // the page's own argument building. The host's command work itself: see the cipher benchmark.
  console.log(`  where the time goes${met ? '' : ' (goal not reached)'}:`);
  console.log(`    empty call, declined     : ${ms(out.declined)}  page -> host -> page, no command work`);
  console.log(`    32 KiB in, refused       : ${ms(out.inboundOnly)}  the chunk crosses once, no cipher`);
  console.log(`    32 KiB back (a load)     : ${ms(out.outboundOnly)}  small call, 32 KiB reply`);
  console.log(`    page's argument form     : ${ms(out.argForm)}  building the byte arguments in the page`);
  console.log(`    so: floor ${out.declined.median.toFixed(3)} + 32 KiB in ${Math.max(0, out.inboundOnly.median - out.declined.median).toFixed(3)}`
    + ` + 32 KiB out ${Math.max(0, out.outboundOnly.median - out.declined.median).toFixed(3)} ms; the host's own work per call`
    + ' is the cipher benchmark\'s call-frame figure (32 KiB at its MB/s)');
  console.log(`    a bare WebSocket echo    : ${ms(out.echoSmall)} small, ${ms(out.echoBig)} 32 KiB both ways`
    + '  (a server outside the program: the web view\'s own floor)');
}

const modes = { transfer, startup, memory, invoke };
const mode = modes[process.argv[2]];
if (!mode) {
  console.error('usage: node bench/host-bench.js transfer|startup|memory|invoke');
  process.exit(2);
}
mode().then(() => process.exit(0), (err) => { console.error(err); process.exit(1); });
