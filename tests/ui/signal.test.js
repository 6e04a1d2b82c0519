'use strict';
// Signalling client against a fake WebSocket and mocked timers.
const { test, describe, beforeEach, afterEach, mock } = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./helpers/load.js');

// A socket the test drives: open(), receive(), serverClose(). close() from the client closes it
// the way a browser does: the close event follows later, if a handler is still attached.
class FakeSocket {
  constructor(world, url) {
    if (world.refuseCreate) throw new SyntaxError(`The URL '${url}' is invalid.`);
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closeCalls = 0;
    world.sockets.push(this);
  }
  send(text) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(text);
  }
  close() {
    this.closeCalls++;
    if (this.readyState === 3) return;
    this.readyState = 3;
    setTimeout(() => this.onclose && this.onclose({ code: 1005 }), 0);
  }
  open() { this.readyState = 1; this.onopen && this.onopen({}); }
  receive(data) { this.onmessage && this.onmessage({ data: typeof data === 'string' || data instanceof ArrayBuffer ? data : JSON.stringify(data) }); }
  serverClose() { this.readyState = 3; this.onclose && this.onclose({ code: 1006 }); }
}

function makeWorld() {
  const world = { sockets: [], delays: [], refuseCreate: false, logged: [] };
  world.env = loadScripts(['signal.js'], {
    console: { log() {}, warn: (...a) => world.logged.push(a), error: (...a) => world.logged.push(a) },
    globals: {
      WebSocket: class extends FakeSocket { constructor(url) { super(world, url); } },
      // Looked up at call time so node's mocked timers apply; the requested delays are recorded.
      setTimeout: (fn, ms) => { world.delays.push(ms); return setTimeout(fn, ms); },
      clearTimeout: (id) => clearTimeout(id),
    },
  });
  world.SignalingClient = world.env.get('SignalingClient');
  world.calls = [];
  world.client = (options = {}) => {
    const record = (name) => (...args) => world.calls.push([name, ...args]);
    const client = new world.SignalingClient('http://127.0.0.1:3000', {
      onConnected: record('onConnected'), onDisconnected: record('onDisconnected'),
      onError: record('onError'), onFriendRequest: record('onFriendRequest'), ...options,
    });
    for (const name of ['onRoomJoined', 'onPeerJoined', 'onPeerLeft', 'onSignal']) {
      if (!options[name]) client[name] = record(name);
    }
    return client;
  };
  world.last = () => world.sockets[world.sockets.length - 1];
  world.sentTypes = (socket = world.last()) => socket.sent.map((t) => JSON.parse(t).type);
  return world;
}

const flush = () => new Promise((r) => setImmediate(r));
// Messages are parsed inside the page's context: compare them as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

let world;
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  world = makeWorld();
});
afterEach(() => mock.timers.reset());

// Connected, authenticated client on socket 1.
async function authenticated(options) {
  const client = world.client(options);
  client.connect('tok', 'PUBKEY', 'peer-1');
  world.last().open();
  world.last().receive({ type: 'auth_ok', peerId: 'peer-1' });
  await flush();
  return client;
}

describe('signalling address', () => {
  for (const [server, ws] of [
    ['http://127.0.0.1:3000', 'ws://127.0.0.1:3000/'],
    ['http://localhost:3000', 'ws://localhost:3000/'],
    ['https://example.test/base', 'wss://example.test/base/'],
    ['HTTP://h:1', 'HTTP://h:1/'],
    ['ws://h', 'ws://h/'],
  ]) {
    test(`${server} -> ${ws}`, () => {
      const c = new world.SignalingClient(server, {});
      assert.equal(c.wsUrl, ws);
      assert.equal(world.sockets.length, 0, 'construction makes no connection');
    });
  }
});

describe('reconnection', () => {
  test('an unreachable server: each wait 1.5 times the last, capped at 30 s, one onDisconnected per close', () => {
    const client = world.client();
    client.connect('tok', 'PUBKEY', 'peer-1');
    assert.equal(world.sockets.length, 1, 'the first socket opens at once');
    const expected = [2000, 3000, 4500, 6750, 10125, 15187.5, 22781.25, 30000, 30000, 30000];
    for (let i = 0; i < expected.length; i++) {
      world.last().serverClose();
      assert.equal(world.delays.at(-1), expected[i], `wait ${i + 1}`);
      assert.equal(world.calls.filter(([n]) => n === 'onDisconnected').length, i + 1);
      const before = world.sockets.length;
      mock.timers.tick(Math.ceil(expected[i]) - 1);
      assert.equal(world.sockets.length, before, 'no attempt before the wait is over');
      mock.timers.tick(1);
      assert.equal(world.sockets.length, before + 1);
    }
  });

  test('a socket that opens resets the wait to 2 s, also when the server closes it without auth_ok', () => {
    const client = world.client();
    client.connect('tok', 'PUBKEY', 'peer-1');
    for (const _ of [1, 2, 3]) { world.last().serverClose(); mock.timers.tick(world.delays.at(-1)); }
    assert.deepEqual(world.delays, [2000, 3000, 4500]);
    for (const _ of [1, 2, 3]) {
      world.last().open();
      world.last().serverClose();
      assert.equal(world.delays.at(-1), 2000);
      mock.timers.tick(2000);
    }
    assert.equal(client.reconnectDelay, 3000, 'the fired timer raised the next wait again');
  });

  test('every socket begins with "auth" carrying the proposed peer id, not the confirmed one', async () => {
    const client = world.client();
    client.connect(null, 'PUBKEY', 'peer-1');
    world.last().open();
    world.last().receive({ type: 'auth_ok', peerId: 'server-given' });
    await flush();
    world.last().serverClose();
    mock.timers.tick(2000);
    world.last().open();
    for (const s of world.sockets) {
      assert.equal(s.sent[0], '{"type":"auth","token":null,"publicKey":"PUBKEY","peerId":"peer-1"}');
    }
    assert.equal(client.connected, false, 'not authenticated before the new auth_ok');
  });

  test('a socket the web view refuses to create schedules the next attempt without onDisconnected', () => {
    world.refuseCreate = true;
    const client = world.client();
    client.connect('tok', 'PUBKEY', 'p');
    assert.deepEqual(world.delays, [2000]);
    mock.timers.tick(2000);
    assert.deepEqual(world.delays, [2000, 3000]);
    assert.equal(world.calls.length, 0);
    client.destroy();
  });

  test('a lost socket while in a room re-enters nothing at the next auth_ok', async () => {
    const client = await authenticated();
    client.joinRoom('hash-1', 'ch-1');
    world.last().serverClose();
    mock.timers.tick(2000);
    world.last().open();
    world.last().receive({ type: 'auth_ok', peerId: 'peer-1' });
    await flush();
    assert.deepEqual(world.sentTypes(), ['auth']);
  });
});

describe('auth_error', () => {
  for (const held of [false, true]) {
    test(`stops for good: onError, no onDisconnected, no attempt, no join${held ? ' (join request held)' : ''}`, async () => {
      const client = world.client();
      client.connect('tok', 'PUBKEY', 'p');
      if (held) client.joinRoom('hash-1', 'ch-1');
      const socket = world.last();
      socket.open();
      socket.receive({ type: 'auth_error', error: '토큰 만료' });
      socket.serverClose();
      await flush();
      mock.timers.tick(120000);
      assert.deepEqual(world.calls, [['onError', '인증 오류: 토큰 만료']]);
      assert.equal(world.sockets.length, 1);
      assert.deepEqual(world.sentTypes(socket), ['auth']);
      assert.equal(client._destroyed, true);
    });
  }

  test('queued behind a handler that is still running, the close that follows is not a lost connection', async () => {
    let release;
    const client = world.client({ onRoomJoined: () => new Promise((r) => { release = r; }) });
    client.connect('tok', 'PUBKEY', 'p');
    const socket = world.last();
    socket.open();
    socket.receive({ type: 'room_joined', roomId: 'r' });
    socket.receive({ type: 'auth_error', error: 'x' });
    socket.serverClose();
    mock.timers.tick(60000);
    release();
    await flush();
    assert.deepEqual(world.calls, [['onError', '인증 오류: x']]);
    assert.equal(world.sockets.length, 1);
  });

  test('without an error text, onError gets the prefix alone', async () => {
    const client = world.client();
    client.connect('tok', 'PUBKEY', 'p');
    world.last().open();
    world.last().receive({ type: 'auth_error' });
    await flush();
    assert.deepEqual(world.calls, [['onError', '인증 오류: ']]);
  });
});

describe('held join request', () => {
  const rows = [
    { name: 'one join before auth_ok is sent right after onConnected', steps: (c) => c.joinRoom('h1', 'c1'), sent: [['h1', 'c1']] },
    { name: 'of two joins only the second is sent', steps: (c) => { c.joinRoom('h1', 'c1'); c.joinRoom('h2', null); }, sent: [['h2', null]] },
    { name: 'a leave in between drops it', steps: (c) => { c.joinRoom('h1', 'c1'); c.leaveRoom(); }, sent: [] },
    { name: 'a join without channel id holds null', steps: (c) => c.joinRoom('h1'), sent: [['h1', null]] },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      let sentAtConnected = null;
      const client = world.client({ onConnected: () => { sentAtConnected = world.sentTypes(); } });
      client.connect('tok', 'PUBKEY', 'p');
      row.steps(client);
      const socket = world.last();
      socket.open();
      const before = socket.sent.length;
      socket.receive({ type: 'auth_ok', peerId: 'p' });
      await flush();
      const joins = socket.sent.slice(before).map((t) => JSON.parse(t));
      assert.deepEqual(joins.map((j) => [j.roomKeyHash, j.channelId]), row.sent);
      assert.ok(joins.every((j) => j.type === 'join_room'));
      assert.equal(sentAtConnected.includes('join_room'), false, 'onConnected comes first');
      assert.equal(client._pendingRoom, null);
    });
  }

  test('two joins while authenticated give two identical frames', async () => {
    const client = await authenticated();
    client.joinRoom('h1', 'c1');
    client.joinRoom('h1', 'c1');
    const frames = world.last().sent.slice(1);
    assert.deepEqual(frames, Array(2).fill('{"type":"join_room","roomKeyHash":"h1","channelId":"c1"}'));
  });
});

test('frames sent: one JSON object, type first, members in order', async () => {
  const client = await authenticated();
  client.joinRoom('h', 'c');
  client.leaveRoom();
  client.switchChannel('c2');
  client.sendSignal('peer-2', { type: 'offer', sdp: 'v=0' });
  client.sendFriendRequest('ab'.repeat(32), { sdp: '서버 시그널링 사용', username: '앨리스', publicKey: 'PK' });
  client.storeMessage('c2', 'ZW52', 1734000000123);
  assert.deepEqual(world.last().sent.slice(1), [
    '{"type":"join_room","roomKeyHash":"h","channelId":"c"}',
    '{"type":"leave_room"}',
    '{"type":"switch_channel","channelId":"c2"}',
    '{"type":"signal","targetPeerId":"peer-2","payload":{"type":"offer","sdp":"v=0"}}',
    `{"type":"friend_request","targetPublicKeyHash":"${'ab'.repeat(32)}","payload":{"sdp":"서버 시그널링 사용","username":"앨리스","publicKey":"PK"}}`,
    '{"type":"store_message","channelId":"c2","ciphertext":"ZW52","sentAt":1734000000123}',
  ]);
});

test('an open socket takes frames before auth_ok; a closed one drops them for good', async () => {
  const client = world.client();
  client.connect('tok', 'PUBKEY', 'p');
  client.sendSignal('x', 1); // still connecting
  world.last().open();
  client.switchChannel('c');
  world.last().serverClose();
  client.sendSignal('y', 2); // waiting
  mock.timers.tick(2000);
  world.last().open();
  assert.deepEqual(world.sentTypes(world.sockets[0]), ['auth', 'switch_channel']);
  assert.deepEqual(world.sentTypes(world.sockets[1]), ['auth']);
  assert.equal(world.calls.filter(([n]) => n !== 'onDisconnected').length, 0, 'nothing is reported');
});

describe('received frames', () => {
  test('each type reaches its callback with the whole message', async () => {
    await authenticated();
    const msgs = [
      { type: 'room_joined', roomId: 'r', roomName: 'n', persistent: true, channels: [], peers: [], extra: 1 },
      { type: 'peer_joined', peerId: 'p2', username: 'u' },
      { type: 'peer_left', peerId: 'p2' },
      { type: 'signal', fromPeerId: 'p2', payload: { a: 1 } },
      { type: 'friend_request', fromPeerId: 'p3', fromUsername: 'v', fromPublicKey: 'K' },
      { type: 'error', error: '방을 찾을 수 없습니다.' },
    ];
    for (const m of msgs) world.last().receive(m);
    await flush();
    assert.deepEqual(plain(world.calls.slice(1)), [
      ['onRoomJoined', msgs[0]], ['onPeerJoined', msgs[1]], ['onPeerLeft', msgs[2]],
      ['onSignal', msgs[3]], ['onFriendRequest', msgs[4]], ['onError', '방을 찾을 수 없습니다.'],
    ]);
    assert.equal(world.last().closeCalls, 0, '"error" keeps the connection');
  });

  test('frames that are not known JSON objects are ignored and the connection stays up', async () => {
    const client = await authenticated();
    const ignored = ['null', '3', '"x"', '[1,2]', '{"type":"nope"}', '{"notype":1}', '{"type":5}', 'not json', '{', new ArrayBuffer(4)];
    for (const f of ignored) world.last().receive(f);
    world.last().receive({ type: 'peer_left', peerId: 'after' });
    await flush();
    assert.deepEqual(plain(world.calls.slice(1)), [['onPeerLeft', { type: 'peer_left', peerId: 'after' }]]);
    assert.equal(client.connected, true);
  });

  test('dispatch waits for a callback\'s promise before the next message', async () => {
    const order = [];
    let release;
    await authenticated({
      onRoomJoined: () => { order.push('room_joined start'); return new Promise((r) => { release = r; }).then(() => order.push('room_joined end')); },
      onSignal: (m) => order.push(`signal ${m.payload}`),
    });
    world.last().receive({ type: 'room_joined', roomId: 'r' });
    world.last().receive({ type: 'signal', fromPeerId: 'a', payload: 1 });
    world.last().receive({ type: 'signal', fromPeerId: 'a', payload: 2 });
    await flush();
    assert.deepEqual(order, ['room_joined start']);
    release();
    await flush();
    assert.deepEqual(order, ['room_joined start', 'room_joined end', 'signal 1', 'signal 2']);
  });

  test('a callback that throws or rejects does not stop the dispatch', async () => {
    const seen = [];
    await authenticated({
      onRoomJoined: () => { throw new Error('boom'); },
      onPeerJoined: async () => { throw new Error('later boom'); },
      onPeerLeft: (m) => seen.push(m.peerId),
    });
    world.last().receive({ type: 'room_joined', roomId: 'r' });
    world.last().receive({ type: 'peer_joined', peerId: 'x' });
    world.last().receive({ type: 'peer_left', peerId: 'x' });
    await flush();
    assert.deepEqual(seen, ['x']);
    assert.equal(world.logged.length, 2, 'both failures are logged');
  });
});

describe('destroy', () => {
  test('while authenticated: no onDisconnected, no attempt, nothing sent afterwards', async () => {
    const client = await authenticated();
    const socket = world.last();
    client.destroy();
    mock.timers.tick(60000);
    client.sendSignal('p2', {});
    client.joinRoom('h', 'c');
    client.connect('tok', 'PUBKEY', 'p');
    assert.equal(socket.closeCalls, 1);
    assert.equal(client.connected, false);
    assert.equal(client.ws, null);
    assert.equal(world.sockets.length, 1, 'connect on a destroyed client does nothing');
    assert.deepEqual(world.sentTypes(socket), ['auth']);
    assert.deepEqual(world.calls, [['onConnected', 'peer-1']]);
  });

  test('while waiting: the pending attempt is cancelled', () => {
    const client = world.client();
    client.connect('tok', 'PUBKEY', 'p');
    world.last().serverClose();
    client.destroy();
    mock.timers.tick(60000);
    assert.equal(world.sockets.length, 1);
  });

  test('messages still waiting for the dispatch are dropped', async () => {
    let release;
    const client = await authenticated({ onRoomJoined: () => new Promise((r) => { release = r; }) });
    world.last().receive({ type: 'room_joined', roomId: 'r' });
    world.last().receive({ type: 'peer_joined', peerId: 'x' });
    client.destroy();
    release();
    await flush();
    assert.equal(world.calls.some(([n]) => n === 'onPeerJoined'), false);
  });
});
