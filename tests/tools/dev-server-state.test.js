'use strict';
// The dev server's accounts outlive the process: what a restart keeps, where it is kept, and what a
// damaged state file costs (nothing but the damaged file's contents, and never half of them).
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createHash, webcrypto } = require('node:crypto');
const WebSocket = require('ws');
const { startDevServer } = require('../../tools/dev-server/server.js');
const { defaultStatePath, loadStore, snapshot } = require('../../tools/dev-server/state-file.js');
const { Store } = require('../../tools/dev-server/store.js');

const SERVER_JS = path.join(__dirname, '..', '..', 'tools', 'dev-server', 'server.js');
const sha256 = (t) => createHash('sha256').update(t, 'utf8').digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function tempDir() { return fs.mkdtempSync(path.join(os.tmpdir(), 'dev-server-state-')); }

async function publicKeyText() {
  const kp = await webcrypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  return Buffer.from(await webcrypto.subtle.exportKey('spki', kp.publicKey)).toString('base64');
}

function api(base, method, p, { token, body } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  return fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    .then(async (res) => ({ status: res.status, json: await res.json().catch(() => undefined) }));
}

// A signed-in signalling socket; next(type) waits for the next frame of that type.
async function signedIn(base, token) {
  const ws = new WebSocket(base.replace('http', 'ws') + '/');
  const inbox = [];
  ws.on('message', (d) => inbox.push(JSON.parse(d.toString())));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const s = {
    send: (m) => ws.send(JSON.stringify(m)),
    async next(type, ms = 3000) {
      for (const end = Date.now() + ms; Date.now() < end; await sleep(10)) {
        const i = inbox.findIndex((m) => m.type === type || m.type === 'auth_error');
        if (i >= 0) return inbox.splice(i, 1)[0];
      }
      throw new Error(`no "${type}" frame within ${ms} ms`);
    },
    // Frames are handled in order: an answered probe means every frame before it was.
    async settle() { s.send({ type: 'probe' }); await s.next('error'); },
    close() { ws.close(); },
  };
  s.send({ type: 'auth', token });
  s.authAnswer = await s.next('auth_ok');
  return s;
}

// The server as `make run` starts it; stop(signal) waits for the exit.
async function cli(args, env = {}) {
  const child = spawn(process.execPath, [SERVER_JS, '--port', '0', '--host', '127.0.0.1', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal, err })));
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', () => { const m = /(http:\/\/127\.0\.0\.1:\d+)/.exec(out); if (m) resolve(m[1]); });
    exited.then((e) => reject(new Error(`server exited (${e.code}): ${out}${e.err}`)));
  });
  return { url, stderr: () => err, stop: (signal = 'SIGTERM') => { child.kill(signal); return exited; }, exited };
}

async function enrol(base, username) {
  const pub = await publicKeyText();
  const reg = await api(base, 'POST', '/api/register', { body: { publicKey: pub, username } });
  const act = await api(base, 'POST', '/api/activate/verify', { body: { activationKey: reg.json.activationKey, publicKey: pub } });
  assert.equal(act.status, 200);
  return { pub, key: reg.json.activationKey, ...act.json };
}

describe('a server started from the command line keeps its accounts across restarts', () => {
  test('tokens, keys, rooms, channels, friendships, friend requests and stored messages are back after a restart', async () => {
    const home = tempDir();
    const env = { XDG_STATE_HOME: path.join(home, 'state') };
    const file = path.join(home, 'state', 'lorvex-dev-server', 'state.json');
    const hash = sha256('산책 모임');

    const first = await cli([], env);
    const ana = await enrol(first.url, '아나');
    const ben = await enrol(first.url, '벤');
    const cam = await enrol(first.url, '캠'); // never online before the restart
    const spare = await publicKeyText();
    const spareKey = (await api(first.url, 'POST', '/api/register', { body: { publicKey: spare, username: '남은키' } })).json.activationKey;
    const made = (await api(first.url, 'POST', '/api/rooms', { token: ana.token, body: { name: '산책 모임', roomKeyHash: hash, persistent: true } })).json;
    const channel = (await api(first.url, 'POST', `/api/rooms/${made.roomId}/channels`, { token: ana.token, body: { name: '사진' } })).json;
    const a = await signedIn(first.url, ana.token);
    const b = await signedIn(first.url, ben.token);
    a.send({ type: 'store_message', channelId: channel.channelId, ciphertext: 'QUJD', sentAt: 1700000000000 });
    a.send({ type: 'friend_request', targetPublicKeyHash: sha256(ben.pub) });
    await b.next('friend_request');
    b.send({ type: 'friend_request', targetPublicKeyHash: sha256(ana.pub) });
    await a.next('friend_request');
    a.send({ type: 'friend_request', targetPublicKeyHash: sha256(cam.pub) });
    assert.equal((await a.next('error')).error, '대상 사용자가 접속해 있지 않습니다.');
    await a.settle();
    await b.settle();
    a.close();
    b.close();
    // Stopped at once: the last changes are still waiting for their write, which the exit does.
    assert.equal((await first.stop('SIGINT')).code, 0);

    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
    const text = fs.readFileSync(file, 'utf8');
    for (const secret of [ana.token, ben.token, ana.key, spareKey]) assert.ok(!text.includes(secret), 'a working token or key is in the file');
    assert.deepEqual(fs.readdirSync(path.dirname(file)), ['state.json'], 'a temporary file was left behind');

    // Named by the option this time: the same file.
    const second = await cli(['--state', file]);
    try {
      const again = await api(second.url, 'GET', `/api/rooms/${hash}`, { token: ben.token });
      assert.equal(again.status, 200);
      assert.deepEqual(again.json, { ...made, channels: [...made.channels, { id: channel.channelId, name: '사진', position: 1 }] });
      const page = await api(second.url, 'GET', `/api/messages/${channel.channelId}?after=0`, { token: ben.token });
      assert.deepEqual(page.json, { messages: [{ id: 1, ciphertext: 'QUJD', sent_at: 1700000000000 }], more: false });
      const friendsOf = async (dev) => (await api(second.url, 'GET', '/api/friends', { token: dev.token })).json.friends.map((f) => f.username);
      assert.deepEqual(await friendsOf(ana), ['벤']);
      // The request Cam missed while offline was kept: its own request makes the friendship.
      const c = await signedIn(second.url, cam.token);
      c.send({ type: 'friend_request', targetPublicKeyHash: sha256(ana.pub) });
      assert.equal((await c.next('error')).error, '대상 사용자가 접속해 있지 않습니다.', 'Ana is offline');
      assert.deepEqual(await friendsOf(cam), ['아나']);
      assert.deepEqual(await friendsOf(ana), ['벤', '캠']);
      c.close();
      const s = await signedIn(second.url, ana.token);
      assert.equal(s.authAnswer.type, 'auth_ok');
      s.send({ type: 'join_room', roomKeyHash: hash });
      assert.equal((await s.next('room_joined')).roomId, made.roomId);
      // Numbering goes on where it stopped, so `after` still means what the page thinks.
      s.send({ type: 'store_message', channelId: channel.channelId, ciphertext: 'REVG', sentAt: 1700000000001 });
      await s.settle();
      s.close();
      const after1 = await api(second.url, 'GET', `/api/messages/${channel.channelId}?after=1`, { token: ana.token });
      assert.deepEqual(after1.json.messages.map((m) => m.id), [2]);

      const used = await api(second.url, 'POST', '/api/activate/verify', { body: { activationKey: ana.key, publicKey: ana.pub } });
      assert.equal(used.status, 409);
      const late = await api(second.url, 'POST', '/api/activate/verify', { body: { activationKey: spareKey, publicKey: spare } });
      assert.equal(late.status, 200);
      assert.equal(late.json.username, '남은키');
      assert.equal((await api(second.url, 'GET', `/api/rooms/${hash}`, { token: 'f'.repeat(64) })).status, 401);
    } finally {
      assert.equal((await second.stop('SIGTERM')).code, 0);
    }
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('the state folder is $XDG_STATE_HOME when absolute, else ~/.local/state', () => {
    const rows = [
      [{ XDG_STATE_HOME: '/x/state', HOME: '/home/u' }, '/x/state/lorvex-dev-server/state.json'],
      [{ XDG_STATE_HOME: 'relative/state', HOME: '/home/u' }, '/home/u/.local/state/lorvex-dev-server/state.json'],
      [{ XDG_STATE_HOME: '', HOME: '/home/u' }, '/home/u/.local/state/lorvex-dev-server/state.json'],
      [{ HOME: '/home/u' }, '/home/u/.local/state/lorvex-dev-server/state.json'],
    ];
    for (const [env, expected] of rows) assert.equal(defaultStatePath(env), expected, JSON.stringify(env));
  });

  test('a path that cannot be read stops the start and is left as it was', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'state.json');
    fs.mkdirSync(file);
    const server = cli(['--state', file]);
    await assert.rejects(server, /cannot read the state file/);
    assert.deepEqual(fs.readdirSync(dir), ['state.json']);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe('friend requests kept for delivery', () => {
  test('a request outlives a restart, and once sent to its target is not sent again', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'state.json');
    const restart = () => startDevServer({ port: 0, stateFile: file });
    let srv = await restart();
    const [ana, ben] = [await publicKeyText(), await publicKeyText()].map((pub, i) => ({ pub, ...srv.enrolDevice(pub, { username: ['아나', '벤'][i] }) }));
    const unknown = await publicKeyText(); // enrolled only after the restart
    const a = await signedIn(srv.url, ana.token);
    a.send({ type: 'friend_request', targetPublicKeyHash: sha256(ben.pub) });
    a.send({ type: 'friend_request', targetPublicKeyHash: sha256(unknown) });
    await a.settle();
    a.close();
    await srv.close();

    const owed = async (token) => {
      const s = await signedIn(srv.url, token);
      await s.settle();
      const got = [];
      for (let m; (m = await s.next('friend_request', 50).catch(() => null));) got.push([m.fromUsername, m.fromPublicKey]);
      s.close();
      return got;
    };
    srv = await restart();
    try {
      assert.deepEqual(await owed(ben.token), [['아나', ana.pub]]);
      const late = srv.enrolDevice(unknown, { username: '늦게' });
      assert.deepEqual(await owed(late.token), [['아나', ana.pub]]);
    } finally {
      await srv.close();
    }
    srv = await restart();
    try {
      assert.deepEqual(await owed(ben.token), []);
    } finally {
      await srv.close();
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a state file from before requests were kept loads with its friendships and one-way requests', async () => {
    const store = new Store();
    const names = ['정', '벤', '캠'];
    const devices = [];
    for (const name of names) devices.push(store.addDevice(await publicKeyText(), name));
    store.addFriendRequest('정', '벤');
    store.addFriendRequest('벤', '정');
    store.addFriendRequest('캠', '정');
    const { friendRequestRecords, ...old } = snapshot(store);
    assert.deepEqual(friendRequestRecords, []);
    const dir = tempDir();
    const file = path.join(dir, 'state.json');
    fs.writeFileSync(file, JSON.stringify(old));
    const loaded = loadStore(file, {}, { warn: (t) => assert.fail(t) });
    assert.deepEqual(loaded.friendsOf('정'), ['벤']);
    assert.equal(loaded.requestRecords.size, 0);
    // Cam's old request still counts: Jeong asking back makes the friendship.
    loaded.keepFriendRequest(loaded.devicesWithKeyHash(devices[0].publicKeyHash)[0], 'p', devices[2].publicKeyHash);
    assert.deepEqual(loaded.friendsOf('캠'), ['정']);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});

describe('writing the state', () => {
  test('a burst of changes is written once, a moment later, and in whole', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'nested', 'state.json');
    const srv = await startDevServer({ port: 0, stateFile: file });
    try {
      const room = srv.createRoom({ name: '방', roomKeyHash: sha256('burst'), persistent: true });
      for (let i = 0; i < 50; i++) srv.storeMessage(room.channels[0].id, 'QUJD', i);
      assert.ok(!fs.existsSync(file), 'written on a change instead of after the burst');
      for (const end = Date.now() + 5000; !fs.existsSync(file); await sleep(20)) assert.ok(Date.now() < end, 'never written');
      const { ino } = fs.statSync(file);
      assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).rooms[0].channels[0].messages.length, 50);
      await sleep(700);
      assert.equal(fs.statSync(file).ino, ino, 'rewritten with nothing changed');
    } finally {
      await srv.close();
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a state file that cannot be written is said once, and the server goes on', async () => {
    const dir = tempDir();
    const said = [];
    const original = console.error;
    console.error = (...args) => said.push(args.join(' '));
    const srv = await startDevServer({ port: 0, stateFile: path.join(dir, 'not-a-folder', 'state.json') });
    fs.writeFileSync(path.join(dir, 'not-a-folder'), '');
    try {
      for (const name of ['하나', '둘']) {
        srv.createRoom({ name, roomKeyHash: sha256(name), persistent: false });
        await sleep(800);
      }
      assert.equal(said.filter((t) => t.includes('cannot write the state file')).length, 1, said.join('\n'));
      const pub = await publicKeyText();
      assert.equal((await api(srv.url, 'POST', '/api/register', { body: { publicKey: pub } })).status, 200);
    } finally {
      await srv.close();
      console.error = original;
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('changes whose write failed are written at the close, with no change after them', async () => {
    const dir = tempDir();
    const folder = path.join(dir, 'later-a-folder');
    const file = path.join(folder, 'state.json');
    const said = [];
    const original = console.error;
    console.error = (...args) => said.push(args.join(' '));
    const srv = await startDevServer({ port: 0, stateFile: file });
    fs.writeFileSync(folder, '');
    try {
      srv.createRoom({ name: '늦게', roomKeyHash: sha256('late'), persistent: false });
      for (const end = Date.now() + 5000; !said.some((t) => t.includes('cannot write')); await sleep(20)) assert.ok(Date.now() < end, 'never tried');
      fs.rmSync(folder);
    } finally {
      await srv.close();
      console.error = original;
    }
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).rooms[0].name, '늦게');
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a server started as a module writes nothing unless given a state file', async () => {
    const home = tempDir();
    const saved = { XDG_STATE_HOME: process.env.XDG_STATE_HOME, HOME: process.env.HOME };
    Object.assign(process.env, { XDG_STATE_HOME: path.join(home, 'state'), HOME: home });
    try {
      const srv = await startDevServer({ port: 0 });
      const pub = await publicKeyText();
      const { token } = srv.enrolDevice(pub, { username: '메모리' });
      srv.createRoom({ name: '방', roomKeyHash: sha256('memory'), persistent: false });
      await sleep(700);
      await srv.close();
      assert.ok(token);
      assert.deepEqual(fs.readdirSync(home), []);
    } finally {
      for (const [k, v] of Object.entries(saved)) if (v === undefined) delete process.env[k]; else process.env[k] = v;
    }
    fs.rmSync(home, { recursive: true, force: true });
  });
});

describe('a state file that cannot be used', () => {
  // A store with one enrolled device and a room, as a snapshot to damage.
  async function goodSnapshot() {
    const store = new Store();
    const pub = await publicKeyText();
    const device = store.activate(store.issueEnrolmentKey(pub, { username: '정' }).activationKey, pub);
    const { room } = store.createRoom({ name: '방', roomKeyHash: sha256('damaged'), persistent: true });
    store.storeMessage(room.channels[0].id, 'QUJD', 1, '정');
    store.markRequestTaken(store.keepFriendRequest(device, 'p-정', sha256('벤의 키')), { deviceId: 'other-device' });
    return { data: snapshot(store), token: device.token };
  }

  const damages = [
    ['not JSON', () => '{"format":1,'],
    ['JSON of another shape', () => '[1, 2, 3]'],
    ['another format', (d) => JSON.stringify({ ...d, format: 99 })],
    ['a room without channels, after a good device', (d) => JSON.stringify({ ...d, rooms: [{ ...d.rooms[0], channels: [] }] })],
    ['a stored message that is not base64', (d) => {
      d.rooms[0].channels[0].messages[0].ciphertext = '<script>';
      return JSON.stringify(d);
    }],
    ['a friend list that is not a list', (d) => JSON.stringify({ ...d, friends: { 정: '벤' } })],
    ['a friend request record without its target', (d) => JSON.stringify({ ...d, friendRequestRecords: [{ ...d.friendRequestRecords[0], targetKeyHash: 'x' }] })],
    ['one friend request record twice', (d) => JSON.stringify({ ...d, friendRequestRecords: [d.friendRequestRecords[0], d.friendRequestRecords[0]] })],
    ['two devices with one token', (d) => JSON.stringify({ ...d, devices: [d.devices[0], { ...d.devices[0], deviceId: 'other' }] })],
  ];

  test('is moved aside with a message, and the server starts empty, taking none of it', async () => {
    for (const [what, damage] of damages) {
      const dir = tempDir();
      const file = path.join(dir, 'state.json');
      const { data, token } = await goodSnapshot();
      const text = damage(data);
      fs.writeFileSync(file, text);
      const warnings = [];
      const store = loadStore(file, {}, { warn: (t) => warnings.push(t) });
      assert.equal(store.deviceForToken(token), null, `${what}: the good part was taken`);
      assert.equal(store.roomsById.size, 0, what);
      assert.equal(warnings.length, 1, what);
      const left = fs.readdirSync(dir);
      assert.equal(left.length, 1, what);
      assert.match(left[0], /^state\.json\.unreadable-/, what);
      assert.ok(warnings[0].includes(left[0]), `${what}: the message does not say where the file went`);
      assert.equal(fs.readFileSync(path.join(dir, left[0]), 'utf8'), text, what);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the undamaged snapshot loads, so the damages above are what is refused', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'state.json');
    const { data, token } = await goodSnapshot();
    fs.writeFileSync(file, JSON.stringify(data));
    const store = loadStore(file, {}, { warn: (t) => assert.fail(t) });
    assert.equal(store.deviceForToken(token).username, '정');
    assert.deepEqual(snapshot(store), data);
    assert.equal(store.storedBytes.get('정'), 4);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the command line says so on standard error and starts', async () => {
    const dir = tempDir();
    const file = path.join(dir, 'state.json');
    fs.writeFileSync(file, 'not json');
    const server = await cli(['--state', file]);
    try {
      assert.match(server.stderr(), /could not be read .* moved to .*unreadable-/);
      const pub = await publicKeyText();
      assert.equal((await api(server.url, 'POST', '/api/register', { body: { publicKey: pub } })).status, 200);
    } finally {
      // The terminal closing ends it too, with the last change written.
      assert.equal((await server.stop('SIGHUP')).code, 0);
    }
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).enrolmentKeys.length, 1);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
