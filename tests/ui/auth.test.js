'use strict';
// Account client against the real dev account server (loopback), plus its local state handling.
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { webcrypto } = require('node:crypto');
const { loadScripts, MemoryStorage, fakeHost } = require('./helpers/load.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

const DEFAULT_URL = 'http://localhost:3000';
const FIXED_TEXTS = ['활성화 실패', '방 생성 실패', '방 정보 조회 실패', '채널 생성 실패'];
const HASH = 'c0ffee'.repeat(10) + 'c0ff';

let srv;
let closedUrl;
before(async () => {
  srv = await startDevServer({ port: 0, host: '127.0.0.1' });
  closedUrl = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(`http://127.0.0.1:${port}`));
    });
  });
});
after(() => srv.close());
beforeEach(() => { srv.resetControls(); srv.clearLog(); });

async function publicKeyText() {
  const kp = await webcrypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  return Buffer.from(await webcrypto.subtle.exportKey('spki', kp.publicKey)).toString('base64');
}

function load({ storage = new MemoryStorage(), host } = {}) {
  const env = loadScripts(['auth.js'], { localStorage: storage, host, globals: { fetch }, console: { warn() {}, log() {}, error() {} } });
  const auth = env.get('AuthManager');
  return { env, auth, storage };
}

// An AuthManager pointed at the dev server and holding a valid token.
async function enrolled() {
  const ctx = load();
  const device = srv.enrolDevice(await publicKeyText(), { username: '테스터' });
  ctx.auth.serverUrl = srv.url;
  ctx.auth._token = device.token;
  ctx.auth._activated = true;
  return { ...ctx, device };
}

async function outcome(promise) {
  try {
    return { value: JSON.parse(JSON.stringify(await promise ?? null)) };
  } catch (err) {
    return { error: err };
  }
}

describe('requests against the dev server', () => {
  test('enrolment, rooms, channels and stored messages on the real server', async () => {
    const { auth, storage } = load();
    auth.serverUrl = srv.url;
    const pub = await publicKeyText();
    const key = srv.issueEnrolmentKey(pub, { username: '앨리스' });
    const answer = await auth.activate(key, pub);
    assert.equal(answer.username, '앨리스');
    assert.equal(auth.isActivated(), true);
    assert.equal(auth.getToken(), answer.token);
    assert.deepEqual(JSON.parse(storage.getItem('auth_config.json')),
      { serverUrl: srv.url, token: answer.token, username: '앨리스', deviceId: answer.deviceId, activated: true });
    await assert.rejects(auth.activate(key, pub), { message: '이미 사용된 활성화 키입니다.' }, 'a key works once');

    assert.equal(await auth.getRoom(HASH), null, 'no such room');
    const created = await auth.createRoom('회의실', HASH, true);
    assert.match(created.roomSalt, /^[0-9a-f]{32}$/);
    const channel = await auth.createChannel(created.roomId, '공지');
    const looked = await auth.getRoom(HASH);
    assert.equal(looked.roomId, created.roomId);
    assert.equal(looked.roomSalt, created.roomSalt);
    assert.equal(looked.persistent, true);
    assert.deepEqual(looked.channels.map((c) => [c.id, c.name, c.position]),
      [[created.channels[0].id, '일반', 0], [channel.channelId, '공지', 1]]);

    srv.storeMessage(channel.channelId, 'AAAA', 1700000000000);
    srv.storeMessage(channel.channelId, 'BBBB', 1700000000001);
    const stored = await auth.fetchMessages(channel.channelId);
    assert.deepEqual(stored.map((m) => [m.ciphertext, m.sent_at]), [['AAAA', 1700000000000], ['BBBB', 1700000000001]]);
    assert.deepEqual(await auth.fetchMessages(created.channels[0].id, 0), []);
  });

  // What each operation gives for a chosen answer: a value, a fixed text, or the web view's own error.
  const PARSE = Symbol('parse error');
  const NETWORK = Symbol('request failed');
  const ops = {
    activate: { path: '/api/activate/verify', call: (a) => a.activate('KEY', 'PUB') },
    createRoom: { path: '/api/rooms', call: (a) => a.createRoom('방', HASH, false) },
    getRoom: { path: `/api/rooms/${HASH}`, call: (a) => a.getRoom(HASH) },
    createChannel: { path: '/api/rooms/r1/channels', call: (a) => a.createChannel('r1', '채널') },
    fetchMessages: { path: '/api/messages/ch1', call: (a) => a.fetchMessages('ch1', 0) },
  };
  const answers = [
    { name: '400 with error', reply: { status: 400, json: { error: '<b>서버</b> 거절' } },
      expect: { activate: '<b>서버</b> 거절', createRoom: '<b>서버</b> 거절', getRoom: '방 정보 조회 실패', createChannel: '<b>서버</b> 거절', fetchMessages: [] } },
    { name: '403 without error', reply: { status: 403, json: {} },
      expect: { activate: '활성화 실패', createRoom: '방 생성 실패', getRoom: '방 정보 조회 실패', createChannel: '채널 생성 실패', fetchMessages: [] } },
    { name: '401 with a non-text error', reply: { status: 401, json: { error: { code: 7 } } },
      expect: { activate: '활성화 실패', createRoom: '방 생성 실패', getRoom: '방 정보 조회 실패', createChannel: '채널 생성 실패', fetchMessages: [] } },
    { name: '404', reply: { status: 404, json: { error: '없음' } },
      expect: { activate: '없음', createRoom: '없음', getRoom: null, createChannel: '없음', fetchMessages: [] } },
    { name: '500', reply: { status: 500, json: { oops: true } },
      expect: { activate: '활성화 실패', createRoom: '방 생성 실패', getRoom: '방 정보 조회 실패', createChannel: '채널 생성 실패', fetchMessages: [] } },
    { name: '502 not JSON', reply: { status: 502, text: '<html>Bad gateway</html>' },
      expect: { activate: PARSE, createRoom: PARSE, getRoom: '방 정보 조회 실패', createChannel: PARSE, fetchMessages: [] } },
    { name: '200 not JSON', reply: { status: 200, text: 'hello' },
      expect: { activate: PARSE, createRoom: PARSE, getRoom: PARSE, createChannel: PARSE, fetchMessages: PARSE } },
    { name: '200 without the read members', reply: { status: 200, json: { other: 1 } },
      expect: { activate: '활성화 실패', createRoom: { other: 1 }, getRoom: { other: 1 }, createChannel: { other: 1 }, fetchMessages: [] } },
    { name: '200 with messages that are not a list', reply: { status: 200, json: { messages: 'x', token: 't', username: 'u', deviceId: 5 } },
      expect: { activate: { messages: 'x', token: 't', username: 'u', deviceId: 5 }, fetchMessages: [] } },
    { name: 'a refused connection', refused: true,
      expect: { activate: NETWORK, createRoom: NETWORK, getRoom: NETWORK, createChannel: NETWORK, fetchMessages: NETWORK } },
  ];
  for (const row of answers) {
    test(`each operation answered with ${row.name}`, async () => {
      for (const [op, expected] of Object.entries(row.expect)) {
        srv.resetControls();
        const { auth, storage } = load();
        auth.serverUrl = row.refused ? closedUrl : srv.url;
        auth._token = 'tok';
        if (!row.refused) srv.intercept({ path: ops[op].path, ...row.reply });
        const got = await outcome(ops[op].call(auth));
        const where = `${op} / ${row.name}`;
        if (expected === PARSE || expected === NETWORK) {
          assert.ok(got.error, `${where}: fails`);
          assert.equal(got.error.name, expected === PARSE ? 'SyntaxError' : 'TypeError', where);
          assert.ok(!FIXED_TEXTS.includes(got.error.message), `${where}: the web view's own text`);
        } else if (typeof expected === 'string') {
          assert.equal(got.error?.message, expected, where);
        } else {
          assert.deepEqual(got.value, expected, where);
        }
        if (op === 'activate' && got.error) {
          assert.equal(auth.isActivated(), false, `${where}: the account state is unchanged`);
          assert.equal(auth.getToken(), 'tok');
          assert.equal(storage.getItem('auth_config.json'), null, `${where}: nothing saved`);
        }
      }
    });
  }

  test('request shapes: member order, headers, no Authorization on enrolment, ?after=0', async () => {
    const { auth } = await enrolled();
    const tokenHeader = `Bearer ${auth.getToken()}`;
    await outcome(auth.activate('AB-CD', 'PUBTEXT'));
    const room = await auth.createRoom('방 이름', HASH);
    await auth.createChannel(room.roomId, '둘째');
    await auth.getRoom(HASH);
    await auth.fetchMessages(room.channels[0].id);
    await auth.fetchMessagePage(room.channels[0].id, 0, 42);
    const reqs = srv.requests();
    const shape = reqs.map((r) => [r.method, r.path + r.query, r.body, r.headers['content-type'], r.headers.authorization]);
    assert.deepEqual(shape, [
      ['POST', '/api/activate/verify', '{"activationKey":"AB-CD","publicKey":"PUBTEXT"}', 'application/json', undefined],
      ['POST', '/api/rooms', `{"name":"방 이름","roomKeyHash":"${HASH}","persistent":false}`, 'application/json', tokenHeader],
      ['POST', `/api/rooms/${room.roomId}/channels`, '{"name":"둘째"}', 'application/json', tokenHeader],
      ['GET', `/api/rooms/${HASH}`, '', 'application/json', tokenHeader],
      ['GET', `/api/messages/${room.channels[0].id}?after=0`, '', 'application/json', tokenHeader],
      ['GET', `/api/messages/${room.channels[0].id}?after=0&before=42`, '', 'application/json', tokenHeader],
    ]);
  });

  test('a page of stored messages tells whether older ones were left out', async () => {
    const listed = [{ id: 7, ciphertext: 'AAAA', sent_at: 1 }];
    const rows = [
      { reply: { status: 200, json: { messages: listed, more: true } }, expect: { messages: listed, more: true } },
      { reply: { status: 200, json: { messages: listed } }, expect: { messages: listed, more: false } },
      { reply: { status: 200, json: { messages: listed, more: 'true' } }, expect: { messages: listed, more: false } },
      { reply: { status: 200, json: { more: true } }, expect: { messages: [], more: true } },
      { reply: { status: 500, json: { messages: listed, more: true } }, expect: { messages: [], more: false } },
    ];
    for (const row of rows) {
      srv.resetControls();
      const { auth } = load();
      auth.serverUrl = srv.url;
      srv.intercept({ path: '/api/messages/ch1', ...row.reply });
      assert.deepEqual(JSON.parse(JSON.stringify(await auth.fetchMessagePage('ch1', 0, 8))), row.expect, JSON.stringify(row.reply));
    }
  });

  test('path parameters stay one path segment', async () => {
    const { auth } = await enrolled();
    assert.equal((await auth.fetchMessages('a/../../api/friends?x=')).length, 0);
    assert.equal(srv.requests()[0].path, '/api/messages/a%2F..%2F..%2Fapi%2Ffriends%3Fx%3D');
    assert.equal(srv.requests()[0].query, '?after=0');
  });

  test('a success answer without a token does not enrol the device', async () => {
    const { auth, storage } = load();
    auth.serverUrl = srv.url;
    srv.intercept({ path: '/api/activate/verify', status: 200, json: { username: 'u', deviceId: 'd' } });
    await assert.rejects(auth.activate('K', 'P'), { message: '활성화 실패' });
    assert.equal(auth.isActivated(), false);
    assert.equal(storage.getItem('auth_config.json'), null);
  });
});

describe('account state', () => {
  const full = { serverUrl: 'http://10.0.0.5:3000', token: 'tok', username: '앨리스', deviceId: 42, activated: true };
  const rows = [
    { name: 'nothing stored', stored: null, state: [DEFAULT_URL, null, null, null, false] },
    { name: 'an enrolled record', stored: JSON.stringify(full), state: ['http://10.0.0.5:3000', 'tok', '앨리스', 42, true] },
    { name: 'the JSON text null', stored: 'null', state: [DEFAULT_URL, null, null, null, false] },
    { name: 'text that is not JSON', stored: '{"serverUrl":', state: [DEFAULT_URL, null, null, null, false] },
    { name: 'a JSON list', stored: '["http://x"]', state: [DEFAULT_URL, null, null, null, false] },
    { name: 'an empty text', stored: '', state: [DEFAULT_URL, null, null, null, false] },
    { name: 'an empty server address', stored: JSON.stringify({ ...full, serverUrl: '' }), state: [DEFAULT_URL, 'tok', '앨리스', 42, true] },
    { name: 'empty values', stored: JSON.stringify({ serverUrl: 'http://s', token: '', username: 0, deviceId: false, activated: 0 }), state: ['http://s', null, null, null, false] },
    { name: 'activated as a non-empty text', stored: JSON.stringify({ token: 't', activated: 'yes' }), state: [DEFAULT_URL, 't', null, null, true] },
  ];
  for (const row of rows) {
    test(`init with ${row.name}`, async () => {
      const storage = new MemoryStorage(row.stored === null ? {} : { 'auth_config.json': row.stored });
      const { auth } = load({ storage });
      const enrolledFlag = await auth.init();
      assert.deepEqual([auth.getServerUrl(), auth.getToken(), auth._username, auth._deviceId, auth.isActivated()], row.state);
      assert.equal(enrolledFlag, row.state[4]);
      assert.equal(storage.writes.length, 0, 'init writes nothing');
    });
  }

  test('setServerUrl drops one trailing "/" and saves the whole state', async () => {
    for (const [given, kept] of [['http://h//', 'http://h/'], ['http://h/', 'http://h'], ['http://h:1/p', 'http://h:1/p']]) {
      const { auth, storage } = load();
      await auth.setServerUrl(given);
      assert.equal(auth.getServerUrl(), kept);
      assert.equal(storage.getItem('auth_config.json'),
        `{"serverUrl":${JSON.stringify(kept)},"token":null,"username":null,"deviceId":null,"activated":false}`);
    }
  });

  test('authHeaders: the token only when one is held', () => {
    const { auth } = load();
    const headers = () => JSON.parse(JSON.stringify(auth.authHeaders()));
    assert.deepEqual(headers(), { 'Content-Type': 'application/json' });
    auth._token = '';
    assert.deepEqual(headers(), { 'Content-Type': 'application/json' });
    auth._token = 'abc';
    assert.deepEqual(headers(), { 'Content-Type': 'application/json', Authorization: 'Bearer abc' });
  });

  test('with the host: the data store first, local storage only as the fallback of a failed load', async () => {
    const storage = new MemoryStorage({ 'auth_config.json': JSON.stringify({ token: 'from-local', activated: true }) });
    const files = new Map();
    const { host, calls } = fakeHost({
      load_secure_data: ({ filename }) => { if (!files.has(filename)) throw 'File not found'; return files.get(filename); },
      save_secure_data: ({ filename, data }) => { files.set(filename, data); return null; },
    });
    const { auth } = load({ storage, host });
    assert.equal(await auth.init(), true, 'a failed load falls back to local storage');
    assert.equal(auth.getToken(), 'from-local');
    await auth.setServerUrl('http://srv:1/');
    assert.deepEqual(calls.map((c) => c.name), ['load_secure_data', 'save_secure_data']);
    assert.deepEqual(calls[0].args, { filename: 'auth_config.json' });
    assert.deepEqual(calls[1].args, { filename: 'auth_config.json', data: '{"serverUrl":"http://srv:1","token":"from-local","username":null,"deviceId":null,"activated":true}' });
    assert.equal(storage.writes.length, 0, 'nothing goes to local storage');

    const second = load({ storage, host });
    assert.equal(await second.auth.init(), true);
    assert.equal(second.auth.getServerUrl(), 'http://srv:1', 'the stored file wins over local storage');
  });

  test('with the host: a failed save leaves the state unsaved and nothing in local storage', async () => {
    const storage = new MemoryStorage();
    const { host } = fakeHost({
      load_secure_data: () => { throw 'File not found'; },
      save_secure_data: () => { throw 'failed to write whole buffer'; },
    });
    const { auth } = load({ storage, host });
    assert.equal(await auth.init(), false);
    await auth.setServerUrl('http://other');
    assert.equal(auth.getServerUrl(), 'http://other');
    assert.equal(storage.writes.length, 0);
  });
});
