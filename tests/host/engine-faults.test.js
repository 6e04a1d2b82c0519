'use strict';
// The program against an engine that misbehaves: a stand-in in the place of the system's Chromium
// that answers with what cannot be used, stops, or floods its standard error.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, makeHome, foldersOf, sleep } = require('./helpers/program.js');
const { engineInPlace } = require('./helpers/stand-in.js');

const LEVEL = /^\[[^\]]+\]\[[^\]]+\]\[([^\]]+)\]\[([A-Z]+)\] (.*)$/;

// Starts the program on the stand-in and waits until the stand-in says the program has taken in
// what it was sent; gives the program and the stand-in's pid.
async function startOnStandIn(standIn, home = makeHome()) {
  const shown = path.join(home, 'stand-in-shown');
  fs.rmSync(shown, { force: true });
  const env = { LORVEX_STAND_IN: JSON.stringify({ ...standIn, shown }) };
  const program = await startProgram({ home, debug: false, wrap: engineInPlace(), env });
  const end = Date.now() + 30000;
  while (!fs.existsSync(shown) && Date.now() < end && program.child.exitCode === null && program.child.signalCode === null) await sleep(50);
  await sleep(50);
  return { program, engine: fs.existsSync(shown) ? Number(fs.readFileSync(shown, 'utf8')) : 0 };
}

function running(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

// Ends the program by SIGTERM, as a desktop session does; SIGKILL when it has not ended after `ms`.
async function endBySignal(program, ms = 30000) {
  program.child.kill('SIGTERM');
  const timer = setTimeout(() => program.child.kill('SIGKILL'), ms);
  const status = await program.exited;
  clearTimeout(timer);
  return status;
}

function records(home) {
  const file = foldersOf(home).logFile;
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
    const m = LEVEL.exec(line);
    return m ? { target: m[1], level: m[2], message: m[3] } : { target: '', level: '', message: line };
  });
}

test('answers and events the program cannot use are logged and dropped, and the program runs on', async (t) => {
  // Once the page is shown, every answer is of one kind, and events come with params of the wrong shape.
  for (const answers of ['error', 'no-object', 'mistyped']) {
    await t.test(`answers: ${answers}`, async () => {
      const { program } = await startOnStandIn({ answers, events: true });
      try {
        assert.ok(fs.existsSync(path.join(program.home, 'stand-in-shown')), program.stderr());
        await sleep(500);
        assert.deepEqual([program.child.exitCode, program.child.signalCode], [null, null], program.stderr());
        assert.deepEqual(await endBySignal(program), { code: null, signal: 'SIGTERM' }, program.stderr());
        assert.doesNotMatch(program.stderr(), /terminate called/);
        const shell = records(program.home).filter((r) => r.target === 'lorvex::host::shell');
        assert.ok(shell.some((r) => r.level === 'WARN' && /cannot be fitted to its page/.test(r.message)), JSON.stringify(shell));
        assert.ok(shell.some((r) => r.level === 'WARN' && /it is dropped/.test(r.message)), JSON.stringify(shell));
      } finally {
        await program.kill();
      }
    });
  }
});

test('an end signal ends the program even when the engine is stopped: the engine is killed after its grace time', async () => {
  const { program, engine } = await startOnStandIn({});
  try {
    assert.ok(engine > 0 && running(engine), program.stdout());
    process.kill(engine, 'SIGSTOP');
    assert.deepEqual(await endBySignal(program), { code: null, signal: 'SIGTERM' });
    assert.ok(!running(engine), 'the engine was left behind');
    assert.ok(records(program.home).some((r) => /did not end within 10 s; it is killed/.test(r.message)));
  } finally {
    if (running(engine)) process.kill(engine, 'SIGKILL');
    await program.kill();
  }
});

// What the system's Chromium writes on every start on a desktop without a message bus, in a room with
// no STUN server in reach.
function routineNoise(pid) {
  const prefix = (level, place) => `[${pid}:${pid + 29}:1216/175231.151149:${level}:${place}]`;
  const lines = [];
  for (let i = 0; i < 20; i++) {
    lines.push(`${prefix('ERROR', 'dbus/bus.cc:405')} Failed to connect to the bus: Failed to connect to socket /run/dbus/system_bus_socket: No such file or directory`);
    lines.push(`${prefix('ERROR', 'dbus/object_proxy.cc:572')} Failed to call method: org.freedesktop.DBus.NameHasOwner: object_path= /org/freedesktop/DBus: unknown error type: `);
  }
  for (const host of ['stun.l.google.com', 'stun1.l.google.com', 'stun2.l.google.com', 'stun.cloudflare.com']) {
    for (let i = 0; i < 3; i++) lines.push(`${prefix('ERROR', 'services/network/p2p/socket_manager.cc:146')} Failed to resolve address for ${host}., errorcode: -105`);
  }
  lines.push(`${prefix('ERROR', 'services/network/mdns_responder.cc:200')} mDNS responder manager failed to start.`);
  lines.push('DevTools listening on ws://127.0.0.1:41263/devtools/browser/bf761e40-5cc6-40fc-a5eb-38b0ac884307');
  return lines;
}

test('the engine\'s routine chatter is kept once per start at a low level, and over many starts the program\'s own records stay', async () => {
  const home = makeHome();
  const starts = 6;
  for (let i = 0; i < starts; i++) {
    // The message the program drops is its own record of each start.
    const { program } = await startOnStandIn({ junk: true, noise: routineNoise(1000 + i) }, home);
    try {
      assert.deepEqual(await endBySignal(program), { code: null, signal: 'SIGTERM' });
    } finally {
      await program.kill();
    }
  }
  const all = records(home);
  assert.equal(all.filter((r) => r.target === 'lorvex::host::shell' && /no DevTools message/.test(r.message)).length, starts);
  const engine = all.filter((r) => r.target === 'lorvex::host::engine');
  assert.deepEqual(engine.filter((r) => r.level === 'ERROR' || r.level === 'WARN'), []);
  // Per place in the engine's code: the levels its lines got, and how many were kept.
  const kept = {};
  for (const r of engine) {
    const m = /:(?:ERROR|WARNING|INFO):([^\]]+)\]/.exec(r.message);
    const place = m ? m[1] : r.message.split(' ws:')[0];
    kept[place] = kept[place] || { levels: new Set(), count: 0 };
    kept[place].levels.add(r.level);
    kept[place].count += 1;
  }
  const seen = Object.fromEntries(Object.entries(kept).map(([place, k]) => [place, `${[...k.levels].join()} x${k.count}`]));
  assert.deepEqual(seen, {
    'dbus/bus.cc:405': `DEBUG x${starts}`,
    'dbus/object_proxy.cc:572': `DEBUG x${starts}`,
    'services/network/p2p/socket_manager.cc:146': `INFO x${starts}`,
    'services/network/mdns_responder.cc:200': `DEBUG x${starts}`,
    'DevTools listening on': `INFO x${starts}`,
  });
});

test('a flood of the engine\'s own errors is cut at its share of the log, with one notice, and its first lines kept', async () => {
  const { program } = await startOnStandIn({ answers: 'error', flood: 2000 });
  try {
    assert.deepEqual(await endBySignal(program), { code: null, signal: 'SIGTERM' });
  } finally {
    await program.kill();
  }
  const all = records(program.home);
  const kept = all.filter((r) => /something failed/.test(r.message));
  assert.ok(kept.length > 10 && kept.length < 200, `${kept.length} engine lines kept`);
  assert.ok(kept.every((r) => r.level === 'ERROR'));
  assert.match(kept[0].message, /case 0$/);
  assert.equal(all.filter((r) => /further output in this run is left out/.test(r.message)).length, 1);
  assert.equal(all.filter((r) => /cannot be fitted to its page/.test(r.message)).length, 1);
  assert.ok(fs.statSync(foldersOf(program.home).logFile).size < 40000);
});
