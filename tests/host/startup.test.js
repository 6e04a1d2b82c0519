'use strict';
// The program's start-up and lifetime on the system's Chromium: the engine it runs and where that
// keeps its files, what reaches the network, which frames get the bridge, how the engine ends
// with the program, and the set-up failures (no engine, a second instance).
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const {
  BIN, ORIGIN, startProgram, runToExit, makeHome, tempFolder, foldersOf, sleep, engineProcesses, waitNoEngine,
} = require('./helpers/program.js');

const IN_NETNS = process.env.LORVEX_IN_NETNS === '1';

// The engine's main process: the program's child.
function engineOf(program) {
  const kids = fs.readFileSync(`/proc/${program.child.pid}/task/${program.child.pid}/children`, 'utf8').trim().split(/\s+/);
  assert.equal(kids.length, 1, `children: ${kids}`);
  const pid = Number(kids[0]);
  return { pid, exe: fs.readlinkSync(`/proc/${pid}/exe`), args: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0') };
}

test('the engine is the system\'s Chromium in an app window with the program\'s own profile, driven over its pipe', async () => {
  const program = await startProgram({ debug: false });
  try {
    const webview = path.join(program.home, '.local', 'state', 'com.lorvex.messenger', 'webview');
    let engine = null;
    const end = Date.now() + 60000;
    // /usr/bin/chromium is the package's launcher script, which hands its process on to the engine.
    while (Date.now() < end && !(engine && engine.exe.startsWith('/usr/lib/chromium/'))) {
      try { engine = engineOf(program); } catch { /* not yet started */ }
      await sleep(100);
    }
    assert.ok(engine, program.stderr());
    assert.equal(engine.exe, '/usr/lib/chromium/chromium'); // what /usr/bin/chromium runs
    for (const arg of ['--remote-debugging-pipe', `--user-data-dir=${webview}`, '--app=data:text/html,', '--class=lorvex']) {
      assert.ok(engine.args.includes(arg), `${arg} missing in ${engine.args.join(' ')}`);
    }
    // Without the variable no DevTools port is open: the only listener of the program's tree is its call server.
    assert.ok(!engine.args.some((a) => a.startsWith('--remote-debugging-port')));
    await sleep(3000);
    const listeners = execFileSync('ss', ['-ltnpH'], { encoding: 'utf8' }).split('\n').filter(Boolean);
    const engineListeners = listeners.filter((l) => engineProcesses(program.home).some((pid) => l.includes(`pid=${pid},`)));
    assert.deepEqual(engineListeners, []);
  } finally {
    await program.kill();
  }
});

test('no request to the program\'s origin reaches a server on 127.0.0.1:80 while the program runs',
  { skip: IN_NETNS ? false : 'needs the private network namespace to listen on port 80' }, async () => {
    const seen = [];
    const server = net.createServer((socket) => { seen.push('connection'); socket.on('data', (d) => seen.push(String(d).split('\r\n')[0])); });
    await new Promise((resolve) => server.listen(80, '127.0.0.1', resolve));
    const program = await startProgram();
    try {
      await program.evaluate(`(async () => {
        await fetch('/js/app.js');
        await fetch('http://lorvex.localhost/no-such-file?x=1', { method: 'HEAD' });
        await fetch('/api', { method: 'POST', body: 'x' }).catch(() => {});
        await new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = 'http://lorvex.localhost/x.png'; });
        await new Promise((r) => { const f = document.createElement('iframe'); f.onload = r; f.src = '/js/crypto.js'; document.body.appendChild(f); });
        window.open('${ORIGIN}/index.html');
        return true;
      })()`, { userGesture: true });
      await program.cdp.send('Page.navigate', { url: `${ORIGIN}/no-such-page` });
      await program.waitFor("location.pathname === '/no-such-page' && !!document.getElementById('screen-activation')");
      await sleep(2000);
    } finally {
      await program.kill();
      server.close();
    }
    assert.deepEqual(seen, []);
  });

test('only the own origin\'s top frame gets the bridge: sandboxed and foreign frames and a top frame sent elsewhere get none', async () => {
  const program = await startProgram();
  try {
    const { cdp } = program;
    // Frames of the page's process show as execution contexts; frames the engine puts in processes of
    // their own (sandboxed ones) as targets attached to this connection.
    const contexts = [];
    const sessions = [];
    cdp.on((msg) => {
      if (msg.method === 'Runtime.executionContextCreated' && !msg.sessionId) contexts.push(msg.params.context);
      if (msg.method === 'Target.attachedToTarget') sessions.push(msg.params);
    });
    await cdp.send('Runtime.enable');
    await cdp.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
    // Each frame tries what it can: the global, the top's global, a data file written through either.
    const attempt = `(() => {
      const out = { own: typeof __HOST__ };
      try { out.top = typeof window.top.__HOST__; window.top.__HOST__.core.invoke('save_secure_data', { filename: 'framed.json', data: 'x' }); }
      catch (e) { out.top = 'refused'; }
      return out;
    })()`;
    const frames = [
      ['a sandboxed frame of the own page', '<iframe sandbox="allow-scripts" src="/index.html"></iframe>'],
      ['a sandboxed frame with its own document', `<iframe sandbox="allow-scripts" srcdoc="<p>s</p>"></iframe>`],
      ['a frame of another origin', '<iframe src="data:text/html,<p>d</p>"></iframe>'],
    ];
    for (const [, markup] of frames) {
      await program.evaluate(`new Promise((resolve) => {
        const holder = document.createElement('div');
        holder.innerHTML = ${JSON.stringify(markup)};
        const f = holder.firstChild; f.onload = () => resolve(true);
        document.body.appendChild(f);
      })`);
    }
    await sleep(1000);
    const others = contexts.filter((c) => c.origin !== ORIGIN && c.auxData && c.auxData.isDefault)
      .map((c) => ({ name: c.origin, params: { contextId: c.id } }));
    const attached = sessions.filter((s) => s.targetInfo.type === 'iframe').map((s) => ({ name: s.targetInfo.url, session: s.sessionId }));
    assert.equal(others.length + attached.length, frames.length,
      `contexts: ${JSON.stringify(contexts.map((c) => c.origin))}, targets: ${JSON.stringify(sessions.map((s) => s.targetInfo.url))}`);
    for (const f of [...others, ...attached]) {
      const res = await cdp.send('Runtime.evaluate', { expression: attempt, returnByValue: true, ...(f.params || {}) }, f.session);
      assert.deepEqual(res.result.value, { own: 'undefined', top: 'refused' }, `frame ${f.name}`);
    }
    // The top frame sent to a page of no origin (a blob page made by the page itself) has no bridge
    // there, and the window goes back to its own page.
    await program.evaluate(`(() => {
      const html = '<script>window.name = "seen:" + typeof window.__HOST__;<\\/script>';
      location.href = URL.createObjectURL(new Blob([html], { type: 'text/html' }));
      return true;
    })()`);
    await program.waitFor(`location.href === '${ORIGIN}/index.html' && typeof __HOST__ === 'object'`);
    // The blob page's script may not have run before the window went back; when it ran, it saw no bridge.
    assert.ok(['', 'seen:undefined'].includes(await program.evaluate('window.name')));
    await sleep(500);
    assert.ok(!fs.existsSync(path.join(program.folders.data, 'framed.json')), 'a frame ran a command');
  } finally {
    await program.kill();
  }
});

test('the engine ends with the program: closing the window, killing the program or ending it by a signal leaves no engine process', async (t) => {
  const cases = [
    { name: 'the window is closed', end: (p) => p.close(), status: { code: 0, signal: null } },
    { name: 'the program is killed', end: (p) => { p.child.kill('SIGKILL'); return p.exited; }, status: { code: null, signal: 'SIGKILL' } },
    { name: 'the program is asked to end', end: (p) => { p.child.kill('SIGTERM'); return p.exited; }, status: { code: null, signal: 'SIGTERM' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const program = await startProgram();
      try {
        assert.ok(engineProcesses(program.home).length > 1, 'the engine runs in several processes');
        assert.deepEqual(await c.end(program), c.status);
        assert.deepEqual(await waitNoEngine(program.home), []);
      } finally {
        await program.kill();
      }
    });
  }
});

test('a second instance for the same user says so and leaves the first one untouched', async () => {
  const home = makeHome();
  const first = await startProgram({ home });
  try {
    const enginesBefore = engineProcesses(home).sort();
    const second = await runToExit({ home });
    assert.equal(second.code, 101);
    assert.match(second.stderr, /lorvex is already running for this user/);
    assert.deepEqual(engineProcesses(home).filter((p) => !enginesBefore.includes(p)), []);
    const targets = await (await fetch(`http://127.0.0.1:${first.port}/json/list`)).json();
    assert.deepEqual(targets.filter((x) => x.type === 'page').map((x) => x.url), [`${ORIGIN}/index.html`]);
    assert.equal(await first.evaluate("__HOST__.core.invoke('load_secure_data', { filename: 'x.json' }).catch((e) => e)"), 'File not found');
  } finally {
    await first.kill();
  }
});

// The system's Chromium hidden in a private mount namespace, as if it were not installed or broken.
test('a missing or broken engine ends the start-up with status 101 and names it', async (t) => {
  const empty = tempFolder('lorvex-no-engine-');
  const plain = path.join(empty, 'plain-file');
  fs.writeFileSync(plain, '');
  const cases = [
    {
      name: 'not installed',
      hide: 'mount -t tmpfs none /usr/bin',
      stderr: /^failed to set up the window main: the web engine is not installed: \/usr\/bin\/chromium is missing \(install Debian's chromium package/,
    },
    {
      name: 'not runnable',
      hide: `mount --bind ${plain} /usr/bin/chromium`,
      stderr: /^failed to set up the window main: the web engine \/usr\/bin\/chromium cannot be run: .*\(os error 13\)/,
    },
    {
      name: 'installed but does not start',
      hide: `mount --bind ${empty} /usr/lib/chromium`,
      stderr: /^failed to set up the window main: the web engine closed its pipe during the set-up \(the web engine ended with exit status 127\)/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const home = makeHome();
      const wrap = ['unshare', '-m', '--propagation', 'private', 'sh', '-c', `${c.hide} && exec "$0"`];
      const result = await runToExit({ home, wrap });
      assert.equal(result.code, 101, result.stderr);
      assert.match(result.stderr, c.stderr);
      assert.ok(!fs.existsSync(foldersOf(home).data), 'a data file was touched');
    });
  }
});
