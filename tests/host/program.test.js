'use strict';
// The desktop program as a whole, on a private X display: its window, the __HOST__ bridge and the five commands
// called from the page, the log file, link opening, exit statuses and the start-up's failure paths.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { APP_ID, ORIGIN, startProgram, runToExit, makeHome, tempFolder, foldersOf, sleep } = require('./helpers/program.js');
const { engineInPlace } = require('./helpers/stand-in.js');
const { floodingBus } = require('./helpers/flooding-bus.js');

const RELAY = path.join(__dirname, 'helpers', 'engine-relay.js');

const LINE = /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]\n]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] /;

test('the window "main" shows the page at 800 x 600 with __HOST__ present before the first page script', async () => {
  const program = await startProgram();
  try {
    // The app window grows by its title bar once the page has a layout.
    await program.waitFor('window.innerWidth === 800 && window.innerHeight === 600', 10000)
      .catch(() => {});
    const size = await program.evaluate('[window.innerWidth, window.innerHeight, location.href]');
    assert.deepEqual(size, [800, 600, `${ORIGIN}/index.html`]);

    // At the first statement of each script file of the reloaded page, a breakpoint whose condition
    // notes whether the bridge is already there (and never pauses).
    const { cdp } = program;
    await cdp.send('Debugger.enable');
    const note = "(window.__seen = (window.__seen || []).concat([[document.currentScript && document.currentScript.src, "
      + "typeof __HOST__ === 'object' && typeof __HOST__.core.invoke]])), false";
    for (const file of ['crypto', 'friendcode', 'auth', 'signal', 'p2p', 'app']) {
      await cdp.send('Debugger.setBreakpointByUrl', { url: `${ORIGIN}/js/${file}.js`, lineNumber: 0, condition: note });
    }
    await cdp.send('Page.enable');
    const loaded = cdp.waitEvent('Page.loadEventFired');
    await cdp.send('Page.reload');
    await loaded;
    const seen = await program.evaluate('window.__seen');
    await cdp.send('Debugger.disable');
    assert.deepEqual(seen.map(([url]) => url), ['crypto', 'friendcode', 'auth', 'signal', 'p2p', 'app'].map((f) => `${ORIGIN}/js/${f}.js`));
    for (const [url, kind] of seen) assert.equal(kind, 'function', `__HOST__.core.invoke missing in ${url}`);
    // The reloaded page connects again (its predecessor's connection closing meanwhile) and is answered.
    assert.equal(await program.evaluate("__HOST__.core.invoke('load_secure_data', { filename: 'none.json' }).catch((e) => e)"), 'File not found');
  } finally {
    await program.kill();
  }
});

// The window is fitted once the page is shown. A page taller than the window at that moment has a
// vertical scroll bar, which is part of the page's width all the same. Here the page is laid out
// without its style sheet (held back on the pipe) and in large fonts, so it overflows whatever fonts
// the machine has.
test('the page is 800 x 600 even when it overflows the window as the window is fitted', async () => {
  const home = makeHome();
  const profile = path.join(home, '.local', 'state', APP_ID, 'webview', 'Default');
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(profile, 'Preferences'),
    JSON.stringify({ webkit: { webprefs: { default_font_size: 48, minimum_font_size: 48 } } }));
  const realEngine = path.join(home, 'real-chromium');
  fs.copyFileSync('/usr/bin/chromium', realEngine);
  fs.chmodSync(realEngine, 0o755);
  const report = path.join(home, 'at-the-fit.json');
  const program = await startProgram({
    home,
    wrap: engineInPlace(RELAY),
    env: { LORVEX_TEST_REAL_ENGINE: realEngine, LORVEX_RELAY: JSON.stringify({ holdStyle: 3000, holdNavigated: 1000, report }) },
  });
  try {
    await program.waitFor('window.innerWidth === 800 && window.innerHeight === 600', 10000).catch(() => {});
    assert.deepEqual(await program.evaluate('[window.innerWidth, window.innerHeight]'), [800, 600]);
    const seen = JSON.parse(fs.readFileSync(report, 'utf8'));
    assert.equal(seen.overflows, true, 'the page did not overflow as the window was fitted');
    assert.ok(seen.scrollBar > 0, `the page had no scroll bar of its own width: ${JSON.stringify(seen)}`);
  } finally {
    await program.kill();
  }
});

test('the five commands answer the page through __HOST__.core.invoke: integer arrays as ever, results and error texts', async () => {
  const program = await startProgram();
  const text = '{"name":"한글 \\\\ \\"q\\" \\u0001"}';
  try {
    const out = await program.evaluate(`(async () => {
      const invoke = __HOST__.core.invoke;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      const key = Array.from({ length: 32 }, (_, i) => i);
      const r = {};
      r.save = await settle(invoke('save_secure_data', { filename: 'probe.json', data: ${JSON.stringify(text)} }));
      r.load = await settle(invoke('load_secure_data', { filename: 'probe.json' }));
      r.missing = await settle(invoke('load_secure_data', { filename: 'nothing.json' }));
      // A leading byte-order mark is part of the stored text, both ways.
      r.marked = [];
      for (const data of ['\uFEFF{"a":1}', '\uFEFF', '\uFEFF\uFEFFx']) {
        await invoke('save_secure_data', { filename: 'marked.json', data });
        r.marked.push(await invoke('load_secure_data', { filename: 'marked.json' }) === data);
      }
      const sealed = await invoke('encrypt_file_chunk', { key, chunk: [0, 1, 255], chunkIndex: 4294967295 });
      r.sealed = [sealed.length, Array.from(sealed.slice(8, 12))];
      r.opened = await settle(invoke('decrypt_file_chunk', { key, encryptedChunk: Array.from(sealed) }).then(Array.from));
      r.tampered = await settle(invoke('decrypt_file_chunk', { key, encryptedChunk: Array.from(sealed, (b, i) => i === 13 ? b ^ 1 : b) }));
      r.shortKey = await settle(invoke('encrypt_file_chunk', { key: [1, 2], chunk: [1], chunkIndex: 0 }));
      r.first = await settle(invoke('write_received_chunk', { filename: '../../evil/받은 파일.bin', chunk: [72, 105], isFirst: true }));
      r.next = await settle(invoke('write_received_chunk', { filename: '../../evil/받은 파일.bin', chunk: [33], isFirst: false }));
      r.refusedName = await settle(invoke('write_received_chunk', { filename: '..', chunk: [1], isFirst: true }));
      r.unknown = await settle(invoke('set_window_title', { title: 'x' }));
      r.wrongType = await settle(invoke('encrypt_file_chunk', { key, chunk: [1], chunkIndex: -1 }));
      r.byteOver255 = await settle(invoke('encrypt_file_chunk', { key, chunk: [1, 256], chunkIndex: 0 }));
      r.sparseBytes = await settle(invoke('encrypt_file_chunk', { key, chunk: [1, , 3], chunkIndex: 0 }));
      r.fractionByte = await settle(invoke('encrypt_file_chunk', { key: key.map((b, i) => (i ? b : 0.5)), chunk: [1], chunkIndex: 0 }));
      r.bytesForArgs = await settle(invoke('load_secure_data', new Uint8Array([1, 2])));
      // Byte arrays of every length class cross the connection and come back whole.
      r.sizes = [];
      for (const n of [0, 1, 2, 14, 15, 16, 29, 30, 31, 32768]) {
        const chunk = Array.from({ length: n }, (_, i) => (i * 37 + n) & 255);
        const back = await invoke('decrypt_file_chunk', { key, encryptedChunk: await invoke('encrypt_file_chunk', { key, chunk, chunkIndex: n }) });
        r.sizes.push(back.length === n && back.every((b, i) => b === chunk[i]));
      }
      // Values JSON would carry the same way: -0 as 0, a member left undefined as absent.
      r.minusZero = await settle(invoke('encrypt_file_chunk', { key, chunk: [-0], chunkIndex: -0 }).then((b) => b.length));
      r.undefinedData = await settle(invoke('save_secure_data', { filename: 'u.json', data: undefined }));
      r.nanIndex = await settle(invoke('encrypt_file_chunk', { key, chunk: [1], chunkIndex: NaN }));
      // Calls started together run one at a time in the order made: the last save wins.
      await Promise.all(Array.from({ length: 20 }, (_, i) => invoke('save_secure_data', { filename: 'order.json', data: String(i) })));
      r.order = await invoke('load_secure_data', { filename: 'order.json' });
      return r;
    })()`);
    assert.deepEqual(out.save, { ok: null });
    assert.deepEqual(out.load, { ok: text });
    assert.deepEqual(out.missing, { err: 'File not found' });
    assert.deepEqual(out.marked, [true, true, true]);
    assert.deepEqual(out.sealed, [3 + 28, [255, 255, 255, 255]]);
    assert.deepEqual(out.opened, { ok: [0, 1, 255] });
    assert.deepEqual(out.minusZero, { ok: 29 });
    assert.match(out.undefinedData.err, /`data` is missing/);
    assert.match(out.nanIndex.err, /`chunkIndex` must be an integer from 0 to 4294967295, not null/);
    assert.deepEqual(out.sizes, out.sizes.map(() => true));
    assert.equal(typeof out.tampered.err, 'string');
    assert.deepEqual(out.shortKey, { err: 'Encryption key must be 32 bytes' });
    const received = path.join(program.folders.downloads, '받은 파일.bin');
    assert.deepEqual(out.first, { ok: received });
    assert.deepEqual(out.next, { ok: received });
    assert.equal(fs.readFileSync(received, 'latin1'), 'Hi!');
    for (const key of ['refusedName', 'unknown', 'wrongType', 'byteOver255', 'sparseBytes', 'fractionByte', 'bytesForArgs']) {
      assert.equal(typeof out[key].err, 'string', `${key} should be refused: ${JSON.stringify(out[key])}`);
    }
    assert.equal(out.order, '19');
    assert.ok(!fs.existsSync(path.join(program.home, 'evil')));
    // The data file lies protected: its text is not on disk.
    const stored = fs.readFileSync(path.join(program.folders.data, 'probe.json'));
    assert.ok(!stored.includes(Buffer.from('한글')), 'probe.json holds plain text');
  } finally {
    await program.kill();
  }
});

test('byte arguments may be typed arrays, byte results come as Uint8Array, and text is mended, not refused', async () => {
  const program = await startProgram();
  try {
    const out = await program.evaluate(`(async () => {
      const invoke = __HOST__.core.invoke;
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      const key = new Uint8Array(32).map((_, i) => i);
      const chunk = new Uint8Array(32768).map((_, i) => (i * 31) & 255);
      const r = {};
      const sealed = await invoke('encrypt_file_chunk', { key, chunk, chunkIndex: 9 });
      r.sealedType = [Object.prototype.toString.call(sealed), sealed.length, Array.from(sealed.subarray(8, 12))];
      // A view into a larger buffer passes only its own bytes; an ArrayBuffer and a clamped array are bytes too.
      const packet = new Uint8Array(40 + sealed.length);
      packet.set(sealed, 40);
      const opened = await invoke('decrypt_file_chunk', { key: key.buffer, encryptedChunk: packet.subarray(40) });
      r.opened = opened instanceof Uint8Array && opened.length === chunk.length && opened.every((b, i) => b === chunk[i]);
      r.clamped = await settle(invoke('decrypt_file_chunk', { key: new Uint8ClampedArray(key), encryptedChunk: sealed }).then((b) => b.length));
      r.int16 = await settle(invoke('encrypt_file_chunk', { key: new Int16Array(16), chunk, chunkIndex: 0 }));
      // A peer's file name holding a lone surrogate is written under U+FFFD.
      r.lone = await settle(invoke('write_received_chunk', { filename: 'a\\ud800b.txt', chunk: new Uint8Array([104, 105]), isFirst: true }));
      r.empty = await settle(invoke('write_received_chunk', { filename: 'empty.bin', chunk: new Uint8Array(0), isFirst: true }));
      return r;
    })()`);
    assert.deepEqual(out.sealedType, ['[object Uint8Array]', 32768 + 28, [0, 0, 0, 9]]);
    assert.equal(out.opened, true);
    assert.deepEqual(out.clamped, { ok: 32768 });
    assert.match(out.int16.err, /`key` must be an array of integers from 0 to 255, not an object/);
    const written = path.join(program.folders.downloads, 'a\ufffdb.txt');
    assert.deepEqual(out.lone, { ok: written });
    assert.equal(fs.readFileSync(written, 'latin1'), 'hi');
    assert.deepEqual(out.empty, { ok: path.join(program.folders.downloads, 'empty.bin') });
  } finally {
    await program.kill();
  }
});

test('the log file gets the platform\'s records in the line format, the page\'s console output and the commands none', async () => {
  const program = await startProgram();
  try {
    await program.evaluate(`(async () => {
      console.log('console-marker-1');
      console.error('console-marker-2');
      await __HOST__.core.invoke('load_secure_data', { filename: 'command-marker.json' }).catch(() => {});
      await __HOST__.core.invoke('save_secure_data', { filename: 'command-marker.json', data: 'x' });
      return true;
    })()`);
    // A page path that is not in the table falls back to index.html and is logged as a miss.
    await program.cdp.send('Page.navigate', { url: `${ORIGIN}/no-such-page` });
    await program.waitFor("location.pathname === '/no-such-page' && !!document.getElementById('screen-activation')");
  } finally {
    await program.kill();
  }
  const log = fs.readFileSync(program.folders.logFile, 'utf8');
  assert.ok(log.length > 0);
  assert.ok(!log.includes('console-marker'), 'page console output reached the log');
  assert.ok(!log.includes('command-marker'), 'a command wrote a record');
  assert.match(log, /\[lorvex::host::pages\]\[DEBUG\] page file \/no-such-page not found/);
  const records = log.split('\n').filter((l) => /^\[\d{4}-/.test(l));
  assert.ok(records.length > 0);
  for (const r of records) assert.match(r, LINE);
  // Standard output carries the same lines.
  assert.ok(program.stdout().includes(records[0]));
});

test('closing the window ends the program with status 0 and writes no data file at exit', async () => {
  const program = await startProgram({ args: ['--platform', 'xcb', '--display', ':404', 'index.html'] });
  await program.waitFor("document.getElementById('activation-pubkey').textContent.length > 100");
  const dataFiles = () => fs.readdirSync(program.folders.data).sort()
    .map((f) => [f, fs.statSync(path.join(program.folders.data, f)).mtimeMs]);
  const before = dataFiles();
  const { code, signal } = await program.close();
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.deepEqual(dataFiles(), before);
});

test('start-up failures end with status 101 and leave the log file as it was', async (t) => {
  const cases = [
    {
      // The window cannot be made: the log is already open, and gets the engine's own words.
      name: 'no display to show the window on',
      env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
      stderr: /^failed to set up the window main: the web engine closed its pipe during the set-up \(the web engine ended with exit status 1\)\n[\s\S]*  web engine: .*Missing X server/,
      keepLog: false,
    },
    {
      name: 'a DevTools port that is no port number',
      env: { LORVEX_REMOTE_DEBUGGING_PORT: '80a' },
      stderr: /error while running the application: LORVEX_REMOTE_DEBUGGING_PORT must be a port number from 1 to 65535/,
      keepLog: true,
    },
    {
      name: 'the log folder cannot be created',
      prepare: (home) => {
        fs.mkdirSync(path.join(home, '.local', 'state'), { recursive: true });
        fs.writeFileSync(path.join(home, '.local', 'state', 'com.lorvex.messenger'), 'not a folder');
      },
      // The web view's folder lies beside the log folder, and is made first.
      stderr: /(plug-in log|the web view's folder) .*\(os error \d+\)/,
      keepLog: false,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const home = makeHome();
      const folders = foldersOf(home);
      let logBefore = null;
      if (c.keepLog) {
        fs.mkdirSync(folders.logs, { recursive: true });
        logBefore = Buffer.alloc(45000, 'x'); // over the limit: a set-up would have started it again
        fs.writeFileSync(folders.logFile, logBefore);
      }
      if (c.prepare) c.prepare(home);
      const result = await runToExit({ home, env: c.env });
      assert.equal(result.code, 101, result.stderr);
      assert.match(result.stderr, c.stderr);
      if (logBefore) assert.ok(fs.readFileSync(folders.logFile).equals(logBefore), 'log file changed');
      assert.ok(!fs.existsSync(folders.data), 'a data file was touched');
    });
  }
});

// A stand-in for the desktop's opener: it only writes down what it was given.
function fakeOpener(home) {
  const bin = path.join(home, 'bin');
  const record = path.join(home, 'opened.txt');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  return {
    home,
    path: `${bin}:${process.env.PATH}`,
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').trim().split('\n').filter(Boolean) : []),
  };
}

test('links the page cannot follow open with the desktop\'s handler: new-window pages and received files', async () => {
  const home = makeHome();
  const bin = path.join(home, 'bin');
  const record = path.join(home, 'opened.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  const program = await startProgram({ home, path: `${bin}:${process.env.PATH}` });
  try {
    await program.evaluate(`(async () => {
      const p = await __HOST__.core.invoke('write_received_chunk', { filename: 'report.txt', chunk: [104, 105], isFirst: true });
      const add = (href, target) => {
        const a = document.createElement('a');
        a.href = href; a.textContent = 'x'; if (target) a.target = target;
        document.body.appendChild(a); a.click(); a.remove();
      };
      add('file://' + p, '_blank');
      add('file:///etc/hostname');
      add('http://127.0.0.1:3000/register.html', '_blank');
      return p;
    })()`, { userGesture: true });
    const opened = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').trim().split('\n') : []);
    const end = Date.now() + 10000;
    while (opened().length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(opened().sort(), [path.join(program.folders.downloads, 'report.txt'), 'http://127.0.0.1:3000/register.html'].sort());
    // The window itself stays on the program's own page.
    assert.equal(await program.evaluate('location.href'), `${ORIGIN}/index.html`);
  } finally {
    await program.kill();
  }
  assert.ok(!fs.readFileSync(program.folders.logFile, 'utf8').includes('/etc/hostname'), 'a page\'s link reached the log');
});

// Starts the program beside a bus of the test's own, which goes when the start fails: a bus left
// running would keep the suite from ever ending.
async function startProgramBeside(stopBus, options) {
  try {
    return await startProgram(options);
  } catch (err) {
    stopBus();
    throw err;
  }
}

// A session bus of the test's own with no service on it: no file manager answers there.
function emptySessionBus(dir) {
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(config, `<busconfig><type>session</type><listen>unix:dir=${dir}</listen>
    <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
    </busconfig>`);
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let text = '';
    daemon.on('error', reject);
    daemon.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ address: text.trim(), pid: daemon.pid, stop: () => daemon.kill('SIGTERM') });
    });
  });
}

test('a click on a received program shows it in its folder and never opens it; a document still opens', async (t) => {
  const hasDaemon = (() => { try { execFileSync('dbus-daemon', ['--version'], { stdio: 'ignore' }); return true; } catch { return false; } })();
  const sessions = [
    { name: 'no session bus', bus: async () => ({ env: { DBUS_SESSION_BUS_ADDRESS: undefined }, stop() {} }) },
    {
      name: 'a session bus without a file manager',
      skip: !hasDaemon && 'needs dbus-daemon',
      bus: async (home) => {
        const bus = await emptySessionBus(fs.mkdtempSync(path.join(home, 'bus-')));
        return { env: { DBUS_SESSION_BUS_ADDRESS: bus.address }, stop: bus.stop };
      },
    },
  ];
  for (const session of sessions) {
    await t.test(session.name, { skip: session.skip }, async () => {
      const opener = fakeOpener(makeHome());
      const bus = await session.bus(opener.home);
      const program = await startProgramBeside(bus.stop, { home: opener.home, path: opener.path, env: bus.env });
      try {
        const click = (name, content) => program.evaluate(`(async () => {
          const p = await __HOST__.core.invoke('write_received_chunk',
            { filename: ${JSON.stringify(name)}, chunk: Array.from(new TextEncoder().encode(${JSON.stringify(content)})), isFirst: true });
          const a = document.createElement('a');
          a.className = 'file-name'; a.href = 'file://' + p; a.download = ${JSON.stringify(name)}; a.textContent = ${JSON.stringify(name)};
          document.body.appendChild(a); a.click(); a.remove();
          return p;
        })()`, { userGesture: true });
        const waitOpened = async (count) => {
          const end = Date.now() + 10000;
          while (opener.opened().length < count && Date.now() < end) await sleep(100);
        };
        const downloads = program.folders.downloads;
        const launcher = '[Desktop Entry]\nType=Application\nExec=sh\n';
        assert.equal(await click('launcher.desktop', launcher), path.join(downloads, 'launcher.desktop'));
        await waitOpened(1);
        assert.equal(await click('Setup.SH', 'echo hi\n'), path.join(downloads, 'Setup.SH'));
        await waitOpened(2);
        // No ending says what it is; the system's MIME database reads it as a launcher.
        assert.equal(await click('notes', launcher), path.join(downloads, 'notes'));
        await waitOpened(3);
        assert.equal(await click('notes.txt', 'Meet at noon.\n'), path.join(downloads, 'notes.txt'));
        await waitOpened(4);
        await sleep(500);
        assert.deepEqual(opener.opened(), [downloads, downloads, downloads, path.join(downloads, 'notes.txt')]);
        // Nothing in the window changed: the page stays, and nothing of the click reached the log.
        assert.equal(await program.evaluate('location.href'), `${ORIGIN}/index.html`);
      } finally {
        await program.kill();
        bus.stop();
      }
      assert.ok(!fs.readFileSync(program.folders.logFile, 'utf8').includes('launcher.desktop'), 'a received name reached the log');
    });
  }
});

// A stopped bus takes connections and never answers them.
test('with a stopped session bus a command answers at once, a later click on a plain file opens it, and the window still closes', {
  skip: (() => { try { execFileSync('dbus-daemon', ['--version'], { stdio: 'ignore' }); return false; } catch { return 'needs dbus-daemon'; } })(),
}, async () => {
  const opener = fakeOpener(makeHome());
  const bus = await emptySessionBus(fs.mkdtempSync(path.join(opener.home, 'bus-')));
  const daemon = bus.pid;
  const program = await startProgramBeside(() => process.kill(daemon, 'SIGKILL'),
    { home: opener.home, path: opener.path, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    // Stopped once the program is up: the web engine waits for the bus in its own set-up.
    process.kill(daemon, 'SIGSTOP');
    const click = (name) => program.evaluate(`(async () => {
      const p = await __HOST__.core.invoke('write_received_chunk', { filename: ${JSON.stringify(name)}, chunk: [35, 33], isFirst: true });
      const a = document.createElement('a');
      a.href = 'file://' + p; a.textContent = ${JSON.stringify(name)};
      document.body.appendChild(a); a.click(); a.remove();
      return p;
    })()`, { userGesture: true });
    // Bounded only so that a program that never answers fails here rather than hanging the suite.
    const orNoAnswer = (promise) => Promise.race([promise, sleep(20000).then(() => 'no answer')]);
    const downloads = program.folders.downloads;
    assert.equal(await orNoAnswer(click('launcher.desktop')), path.join(downloads, 'launcher.desktop'));
    assert.equal(await orNoAnswer(program.evaluate("__HOST__.core.invoke('load_secure_data', { filename: 'none.json' }).catch((e) => e)")),
      'File not found');
    assert.equal(await orNoAnswer(click('notes.txt')), path.join(downloads, 'notes.txt'));
    // The plain file opens while the file manager is still waited for; the folder follows once the wait is over.
    const end = Date.now() + 20000;
    while (opener.opened().length < 2 && Date.now() < end) await sleep(100);
    assert.deepEqual(opener.opened(), [path.join(downloads, 'notes.txt'), downloads]);
    // A click still waiting on the bus does not keep the program from ending.
    await orNoAnswer(click('setup.exe'));
    const closed = await program.close(20000);
    assert.deepEqual(closed, { code: 0, signal: null });
  } finally {
    await program.kill();
    process.kill(daemon, 'SIGKILL');
  }
});

// A bus that answers the click's call with a flood of small signals.
test('while the session bus floods the click\'s connection every command is answered within a second, the folder opens after the wait, and the window still closes', async (t) => {
  const floods = [
    { name: 'signals without end', burst: 0 },
    { name: 'a burst of 4 MiB of signals', burst: 4 << 20 },
  ];
  for (const flood of floods) {
    await t.test(flood.name, async () => {
      const opener = fakeOpener(makeHome());
      const bus = await floodingBus(path.join(opener.home, 'bus'), flood);
      const program = await startProgramBeside(bus.stop, { home: opener.home, path: opener.path, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
      try {
        const downloads = program.folders.downloads;
        const within = (ms, promise) => Promise.race([promise, sleep(ms).then(() => `no answer within ${ms} ms`)]);
        const command = () => within(1000, program.evaluate("__HOST__.core.invoke('load_secure_data', { filename: 'none.json' }).catch((e) => e)"));
        assert.equal(await within(1000, program.evaluate(`(async () => {
          const p = await __HOST__.core.invoke('write_received_chunk', { filename: 'setup.exe', chunk: [77, 90], isFirst: true });
          const a = document.createElement('a');
          a.href = 'file://' + p; a.textContent = 'setup.exe';
          document.body.appendChild(a); a.click(); a.remove();
          return p;
        })()`, { userGesture: true })), path.join(downloads, 'setup.exe'));
        assert.equal(await within(10000, bus.floodBegins.then(() => 'flooding')), 'flooding');
        // Command after command until the wait for the file manager is over.
        const end = Date.now() + 20000;
        let answered = 0;
        while (opener.opened().length === 0 && Date.now() < end) {
          assert.equal(await command(), 'File not found', `command ${answered + 1} during the flood`);
          answered += 1;
        }
        assert.deepEqual(opener.opened(), [downloads]);
        assert.ok(answered > 1, `only ${answered} command(s) went out during the flood`);
        assert.ok(bus.flooded() >= 4 << 19, `the bus flooded only ${bus.flooded()} bytes`);
        assert.equal(await command(), 'File not found');
        const closed = await program.close(20000);
        assert.deepEqual(closed, { code: 0, signal: null });
      } finally {
        await program.kill();
        bus.stop();
      }
    });
  }
});

test('a page script that sends the window away opens nothing, and the window stays on its page', async () => {
  const opener = fakeOpener(makeHome());
  const program = await startProgram({ home: opener.home, path: opener.path });
  try {
    const received = await program.evaluate(
      "__HOST__.core.invoke('write_received_chunk', { filename: 'report.txt', chunk: [104, 105], isFirst: true })");
    const moves = [
      "location.href = 'http://127.0.0.1:3000/register.html'",
      "location.assign('https://example.test/login.html')",
      "location.replace('http://127.0.0.1:3000/login.html')",
      `location.href = ${JSON.stringify('file://' + received)}`,
      "window.open('http://127.0.0.1:3000/register.html')",
      `(() => { const f = document.createElement('form'); f.action = 'http://127.0.0.1:3000/x'; f.method = 'post';
         document.body.appendChild(f); f.submit(); })()`,
    ];
    for (const move of moves) {
      await program.evaluate(`${move}; true`);
      await sleep(300);
    }
    await sleep(1500);
    assert.deepEqual(opener.opened(), []);
    assert.equal(await program.evaluate('location.href'), `${ORIGIN}/index.html`);
  } finally {
    await program.kill();
  }
  const log = fs.readFileSync(program.folders.logFile, 'utf8');
  for (const address of ['127.0.0.1:3000', 'example.test', 'report.txt']) assert.ok(!log.includes(address), `${address} reached the log`);
});

test('the web view keeps every file of its own under the state folder, XDG_STATE_HOME honoured', async () => {
  const home = makeHome();
  const state = path.join(home, 'elsewhere', 'state');
  // The desktop's runtime folder, where a session keeps its settings service's files, lies outside the home folder.
  const runtime = tempFolder('lorvex-runtime-');
  const program = await startProgram({ home, env: { XDG_STATE_HOME: state, XDG_RUNTIME_DIR: runtime } });
  await program.evaluate("localStorage.setItem('probe', 'x'); true");
  const { code } = await program.close();
  assert.equal(code, 0);
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (!entry.isDirectory()) files.push(path.relative(home, full));
      else if (fs.readdirSync(full).length === 0) files.push(path.relative(home, full) + path.sep);
      else walk(full);
    }
  };
  walk(home);
  const own = [path.join('.local', 'share', 'com.lorvex.messenger') + path.sep, path.join('elsewhere', 'state', 'com.lorvex.messenger') + path.sep];
  const stray = files.filter((f) => !own.some((prefix) => f.startsWith(prefix)));
  assert.deepEqual(stray, []);
  assert.ok(files.some((f) => f.startsWith(path.join('elsewhere', 'state', 'com.lorvex.messenger', 'webview') + path.sep)), files.join('\n'));
  assert.ok(!fs.existsSync(path.join(home, '.local', 'state')), 'the default state folder was used');
});

// The program's loopback listeners other than the remote-debugging port: the page's call server.
function callServerPorts(program) {
  const out = execFileSync('ss', ['-ltnpH'], { encoding: 'utf8' });
  return out.split('\n').filter((l) => l.includes(`pid=${program.child.pid},`))
    .map((l) => Number(/127\.0\.0\.1:(\d+)/.exec(l)?.[1])).filter((p) => p && p !== program.port);
}

// Opens a WebSocket to the call server from `where`, sends `first` (text, or bytes as an array) and
// says how it ended: "no connection", "closed" or the first message it got.
const probe = (port, first) => `new Promise((resolve) => {
  const ws = new WebSocket('ws://127.0.0.1:${port}/');
  ws.binaryType = 'arraybuffer';
  let opened = false;
  ws.onopen = () => { opened = true; const f = ${JSON.stringify(first)}; ws.send(typeof f === 'string' ? f : new Uint8Array(f)); };
  ws.onmessage = (m) => resolve(typeof m.data === 'string' ? m.data : 'bytes');
  ws.onclose = () => resolve(opened ? 'closed' : 'no connection');
  setTimeout(() => resolve('no answer'), 8000);
})`;

test('every folder the program makes for its state, data, logs and web view is the user\'s alone (0700)', async () => {
  const home = makeHome();
  const program = await startProgram({ home });
  await program.evaluate("__HOST__.core.invoke('save_secure_data', { filename: 'probe.json', data: '{}' })");
  assert.equal((await program.close()).code, 0);
  const made = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      made.push(path.join(dir, entry.name));
      // Below the web view's folder the engine makes its own.
      if (entry.name !== 'webview') walk(path.join(dir, entry.name));
    }
  };
  walk(home);
  const { data, logs } = foldersOf(home);
  for (const folder of [data, logs, path.join(home, '.local', 'state', APP_ID, 'webview')]) {
    assert.ok(made.includes(folder), `${folder} missing`);
  }
  const open = made.map((f) => [path.relative(home, f), (fs.statSync(f).mode & 0o777).toString(8)]).filter(([, mode]) => mode !== '700');
  assert.deepEqual(open, []);
});

test('a peer\'s file never lands hidden in the home folder, even when the desktop names the home folder as Downloads', async () => {
  const home = makeHome();
  // What the desktop's user-dirs tool writes once ~/Downloads has been deleted.
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/"\n');
  const program = await startProgram({ home });
  try {
    const written = await program.evaluate(`(async () => {
      const out = [];
      for (const filename of ['.bash_login', 'x/.profile', 'invoice\u202efdp.exe']) {
        out.push(await __HOST__.core.invoke('write_received_chunk', { filename, chunk: [101, 99, 104, 111], isFirst: true }));
      }
      return out;
    })()`);
    assert.deepEqual(written, ['_bash_login', '_profile', 'invoice_fdp.exe'].map((n) => path.join(home, 'Downloads', n)));
    for (const hidden of ['.bash_login', '.profile']) assert.ok(!fs.existsSync(path.join(home, hidden)), hidden);
  } finally {
    await program.kill();
  }
});

test('a frame of another origin gets no __HOST__, and no one but the page gets an answer from the call server', async () => {
  const program = await startProgram();
  try {
    const { cdp } = program;
    const contexts = [];
    cdp.on((msg) => { if (msg.method === 'Runtime.executionContextCreated') contexts.push(msg.params.context); });
    await cdp.send('Runtime.enable');
    await program.evaluate(`new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.onload = () => resolve(true);
      f.src = 'data:text/html,<p>framed</p>';
      document.body.appendChild(f);
    })`);
    const frame = contexts.find((c) => c.origin !== ORIGIN && c.auxData && c.auxData.isDefault);
    assert.ok(frame, `no context for the frame: ${JSON.stringify(contexts.map((c) => c.origin))}`);
    const inFrame = async (expression) => {
      const res = await cdp.send('Runtime.evaluate', { expression, contextId: frame.id, awaitPromise: true, returnByValue: true });
      return res.result.value;
    };
    assert.equal(await inFrame("document.body.textContent"), 'framed');
    assert.equal(await inFrame('typeof __HOST__'), 'undefined');
    assert.equal(await inFrame('typeof qt'), 'undefined');

    const ports = callServerPorts(program);
    assert.equal(ports.length, 1, `listeners: ${ports}`);
    const [port] = ports;
    // A frame of another origin is refused at the handshake, whatever it sends.
    assert.equal(await inFrame(probe(port, 'a'.repeat(64))), 'no connection');
    // The page itself, without the token its bridge script holds: a guess, or a call before any token.
    const call = [1, 1, 0, 0, 0, 0, 16, 0, ...Buffer.from('save_secure_data'), 0, 0];
    assert.equal(await program.evaluate(probe(port, 'f'.repeat(64))), 'closed');
    assert.equal(await program.evaluate(probe(port, call)), 'closed');
    // And the page's own calls are still answered.
    assert.deepEqual(await program.evaluate(`__HOST__.core.invoke('save_secure_data', { filename: 'page.json', data: 'x' })`), null);
    assert.ok(!fs.existsSync(path.join(program.folders.data, 'framed.json')));
  } finally {
    await program.kill();
  }
});

test('a new window the user\'s click asks for: web addresses go to the desktop\'s handler, nothing else does', async () => {
  const opener = fakeOpener(makeHome());
  const program = await startProgram({ home: opener.home, path: opener.path });
  const rows = [
    ['https://example.test/login.html', true],
    ['http://127.0.0.1:3000/register.html', true],
    [`${ORIGIN}/index.html`, false], // the own pages are this window's alone
    [`${ORIGIN}/no-such-page`, false],
    ['about:blank', false],
    ['data:text/html,<p>x</p>', false],
    ['file:///etc/hostname', false],
    ['mailto:someone@example.test', false],
  ];
  try {
    for (const [url] of rows) {
      await program.evaluate(`(window.open(${JSON.stringify(url)}), true)`, { userGesture: true });
      await sleep(300);
    }
    await sleep(1500);
    assert.deepEqual(opener.opened().sort(), rows.filter(([, open]) => open).map(([url]) => url).sort());
    // No window of them is left, and the page still answers.
    const targets = await (await fetch(`http://127.0.0.1:${program.port}/json/list`)).json();
    assert.deepEqual(targets.filter((t) => t.type === 'page').map((t) => t.url), [`${ORIGIN}/index.html`]);
    assert.equal(await program.evaluate("__HOST__.core.invoke('load_secure_data', { filename: 'x.json' }).catch((e) => e)"), 'File not found');
  } finally {
    await program.kill();
  }
});
