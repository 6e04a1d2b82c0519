'use strict';
// The dev account server's own rules, the ones the page relies on.
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createHash, webcrypto } = require('node:crypto');
const WebSocket = require('ws');
const { startDevServer } = require('../../tools/dev-server/server.js');
const { Store } = require('../../tools/dev-server/store.js');

const SERVER_JS = path.join(__dirname, '..', '..', 'tools', 'dev-server', 'server.js');
const sha256 = (t) => createHash('sha256').update(t, 'utf8').digest('hex');

let srv;
before(async () => { srv = await startDevServer({ port: 0 }); });
after(() => srv.close());
beforeEach(() => { srv.resetControls(); srv.clearLog(); });

async function publicKeyText() {
  const kp = await webcrypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  return Buffer.from(await webcrypto.subtle.exportKey('spki', kp.publicKey)).toString('base64');
}

async function device(username) {
  const pub = await publicKeyText();
  return { pub, ...srv.enrolDevice(pub, { username }) };
}

function api(method, p, { token, body, origin, raw } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (origin) headers.Origin = origin;
  return fetch(srv.url + p, { method, headers, body: raw ?? (body === undefined ? undefined : JSON.stringify(body)) })
    .then(async (res) => ({ status: res.status, headers: res.headers, json: await res.json().catch(() => undefined) }));
}

// A signalling socket with a frame inbox; next(type) waits for the next frame of that type.
function socket({ origin } = {}) {
  const ws = new WebSocket(srv.url.replace('http', 'ws') + '/', origin ? { origin } : {});
  const inbox = [];
  const waiters = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    const i = waiters.findIndex((w) => w.type === msg.type);
    if (i >= 0) waiters.splice(i, 1)[0].resolve(msg); else inbox.push(msg);
  });
  const s = {
    ws,
    inbox,
    opened: new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }),
    closed: new Promise((resolve) => ws.once('close', (code) => resolve(code))),
    send: (m) => ws.send(typeof m === 'string' || Buffer.isBuffer(m) ? m : JSON.stringify(m)),
    next(type, ms = 2000) {
      const i = inbox.findIndex((m) => m.type === type);
      if (i >= 0) return Promise.resolve(inbox.splice(i, 1)[0]);
      return new Promise((resolve, reject) => {
        const w = { type, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`no "${type}" frame within ${ms} ms`)), ms).unref();
      });
    },
    // Everything received up to a round trip from now.
    async settle() { s.send({ type: 'leave_room_probe' }); await s.next('error'); return inbox.splice(0); },
    close() { ws.close(); return s.closed; },
  };
  return s;
}

async function signedIn(dev, peerId, claimedKey = dev.pub) {
  const s = socket();
  await s.opened;
  s.send({ type: 'auth', token: dev.token, publicKey: claimedKey, peerId });
  s.peerId = (await s.next('auth_ok')).peerId;
  return s;
}

async function room(name = '방', persistent = false) {
  return srv.createRoom({ name, roomKeyHash: sha256(`${name}-${Math.random()}`), persistent });
}
const hashOf = (r) => srv.store.roomsById.get(r.roomId).roomKeyHash;

// Runs fn against a server of its own (the helpers above use it meanwhile), stopped afterwards.
async function withServer(options, fn) {
  const shared = srv;
  srv = await startDevServer({ port: 0, ...options });
  try { await fn(); } finally { await srv.close(); srv = shared; }
}

async function until(what, predicate, ms = 5000) {
  for (const end = Date.now() + ms; !predicate();) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('enrolment', () => {
  test('an enrolment key works once, and only with the public key it was issued for', async () => {
    const pub = await publicKeyText();
    const other = await publicKeyText();
    const reg = await api('POST', '/api/register', { body: { publicKey: `${pub.slice(0, 60)}\n${pub.slice(60)}`, username: '  보라 ' } });
    assert.equal(reg.status, 200);
    assert.equal(reg.json.username, '보라');
    const key = reg.json.activationKey;
    const tries = [
      [{ activationKey: key, publicKey: other }, 401],
      [{ activationKey: 'NOPE-NOPE', publicKey: pub }, 401],
      [{ activationKey: key }, 400],
      [{ activationKey: key, publicKey: pub }, 200],
      [{ activationKey: key, publicKey: pub }, 409],
    ];
    for (const [body, status] of tries) {
      const res = await api('POST', '/api/activate/verify', { body });
      assert.equal(res.status, status, JSON.stringify(body));
      if (status === 200) {
        assert.deepEqual(Object.keys(res.json), ['token', 'username', 'deviceId']);
        assert.equal(res.json.username, '보라');
      } else {
        assert.equal(typeof res.json.error, 'string');
      }
    }
  });

  test('a text that is not a P-256 public key gets a clear error', async () => {
    for (const publicKey of ['', 'not base64!', Buffer.from('x'.repeat(91)).toString('base64'), 42]) {
      const res = await api('POST', '/api/register', { body: { publicKey } });
      assert.equal(res.status, 400);
      assert.match(res.json.error, /공개키/);
    }
    assert.throws(() => srv.issueEnrolmentKey('abc'), /공개키/);
  });

  test('the sign-up and log-in pages are served in Korean', async () => {
    for (const p of ['/register.html', '/login.html']) {
      const res = await fetch(srv.url + p);
      assert.equal(res.status, 200);
      assert.match(res.headers.get('content-type'), /text\/html/);
      assert.match(res.headers.get('content-security-policy'), /default-src 'self'/);
      assert.match(await res.text(), /<html lang="ko">/);
    }
  });
});

describe('rooms over HTTP', () => {
  test('requests need a valid Bearer token', async () => {
    for (const token of [undefined, 'wrong']) {
      for (const [method, p] of [['POST', '/api/rooms'], ['GET', `/api/rooms/${'0'.repeat(64)}`], ['GET', '/api/friends'], ['GET', '/api/messages/x?after=0']]) {
        const res = await api(method, p, { token, body: method === 'POST' ? {} : undefined });
        assert.equal(res.status, 401, `${method} ${p}`);
      }
    }
  });

  test('one record per room key hash, with channel ids unique across rooms', async () => {
    const { token } = await device('a');
    const roomKeyHash = sha256('room-key');
    const first = await api('POST', '/api/rooms', { token, body: { name: '첫 방', roomKeyHash, persistent: true } });
    const again = await api('POST', '/api/rooms', { token, body: { name: '다른 이름', roomKeyHash, persistent: false } });
    const looked = await api('GET', `/api/rooms/${roomKeyHash}`, { token });
    assert.equal(first.status, 201);
    assert.equal(again.status, 200);
    assert.deepEqual(again.json, first.json);
    assert.deepEqual(looked.json, first.json);
    assert.match(first.json.roomSalt, /^[0-9a-f]{32}$/);
    assert.deepEqual(first.json.channels.map((c) => [c.name, c.position]), [['일반', 0]]);

    const other = await api('POST', '/api/rooms', { token, body: { name: '둘째 방', roomKeyHash: sha256('other') } });
    const added = await api('POST', `/api/rooms/${first.json.roomId}/channels`, { token, body: { name: '공지' } });
    assert.equal(added.status, 201);
    const ids = [first.json.channels[0].id, other.json.channels[0].id, added.json.channelId];
    assert.equal(new Set(ids).size, 3);
    assert.deepEqual((await api('GET', `/api/rooms/${roomKeyHash}`, { token })).json.channels.map((c) => c.id), [ids[0], ids[2]]);
  });

  test('bad requests get a clear error and change nothing', async () => {
    const { token } = await device('a');
    const before = srv.store.roomsByHash.size;
    const rows = [
      ['POST', '/api/rooms', { raw: '{not json' }, 400],
      ['POST', '/api/rooms', { body: [1, 2] }, 400],
      ['POST', '/api/rooms', { body: { name: '방', roomKeyHash: 'ABC' } }, 400],
      ['POST', '/api/rooms', { body: { name: '  ', roomKeyHash: sha256('x') } }, 400],
      ['POST', '/api/rooms', { body: { name: 'x'.repeat(101), roomKeyHash: sha256('x') } }, 400],
      ['POST', '/api/rooms', { body: { name: '방', roomKeyHash: sha256('x'), persistent: 'yes' } }, 400],
      ['POST', '/api/rooms/no-such-room/channels', { body: { name: '채널' } }, 404],
      ['GET', `/api/rooms/${sha256('never made')}`, {}, 404],
      ['GET', '/api/rooms/%E0%A4%A', {}, 400],
      ['GET', '/api/messages/no-such-channel?after=0', {}, 404],
      ['GET', '/api/messages/x?after=-1', {}, 400],
      ['DELETE', '/api/rooms', {}, 405],
      ['GET', '/api/nothing', {}, 404],
      ['POST', '/api/rooms', { raw: 'x'.repeat(70 * 1024) }, 413],
    ];
    for (const [method, p, opts, status] of rows) {
      const res = await api(method, p, { token, ...opts });
      assert.equal(res.status, status, `${method} ${p}`);
      assert.equal(typeof res.json.error, 'string', `${method} ${p}: error text`);
    }
    assert.equal(srv.store.roomsByHash.size, before);
  });
});

describe('signalling', () => {
  test('"auth": the proposed peer id is kept; a bad token gets auth_error and the socket closes', async () => {
    const a = await device('a');
    const s = await signedIn(a, 'peer-a');
    assert.equal(s.peerId, 'peer-a');
    const bad = socket();
    await bad.opened;
    bad.send({ type: 'join_room', roomKeyHash: '0'.repeat(64), channelId: null });
    assert.match((await bad.next('error')).error, /인증/);
    bad.send({ type: 'auth', token: 'forged', publicKey: a.pub, peerId: 'peer-x' });
    assert.equal(typeof (await bad.next('auth_error')).error, 'string');
    await bad.closed;
    srv.revokeToken(a.token);
    const revoked = socket();
    await revoked.opened;
    revoked.send({ type: 'auth', token: a.token, publicKey: a.pub, peerId: 'peer-a2' });
    await revoked.next('auth_error');
    await s.close();
  });

  test('a peer id held by another device is not given away; the same device takes its id back', async () => {
    const [a, b] = [await device('a'), await device('b')];
    const first = await signedIn(a, 'shared-id');
    const other = await signedIn(b, 'shared-id');
    assert.notEqual(other.peerId, 'shared-id');
    const again = await signedIn(a, 'shared-id');
    assert.equal(again.peerId, 'shared-id');
    assert.equal(await first.closed, 4000, 'the older socket of the device is closed');
    assert.equal(srv.peers().filter((p) => p.peerId === 'shared-id').length, 1);
    await Promise.all([other.close(), again.close()]);
  });

  test('joins: room_joined never lists the device, a repeated join keeps one membership, another room moves it', async () => {
    const r1 = await room('첫째');
    const r2 = await room('둘째');
    const [a, b] = [await signedIn(await device('앨리스'), 'A'), await signedIn(await device('밥'), 'B')];
    a.send({ type: 'join_room', roomKeyHash: hashOf(r1), channelId: r1.channels[0].id });
    const aJoined = await a.next('room_joined');
    assert.deepEqual(aJoined, { type: 'room_joined', roomId: r1.roomId, roomName: '첫째', persistent: false, channels: r1.channels, peers: [] });

    b.send({ type: 'join_room', roomKeyHash: hashOf(r1), channelId: null });
    assert.deepEqual((await b.next('room_joined')).peers, [{ peerId: 'A', username: '앨리스' }]);
    assert.deepEqual(await a.next('peer_joined'), { type: 'peer_joined', peerId: 'B', username: '밥' });

    b.send({ type: 'join_room', roomKeyHash: hashOf(r1), channelId: null });
    assert.deepEqual((await b.next('room_joined')).peers, [{ peerId: 'A', username: '앨리스' }]);
    assert.deepEqual(srv.getRoom(hashOf(r1)).members, ['A', 'B']);

    b.send({ type: 'join_room', roomKeyHash: hashOf(r2), channelId: null });
    assert.deepEqual((await b.next('room_joined')).peers, []);
    assert.deepEqual(await a.next('peer_left'), { type: 'peer_left', peerId: 'B' });
    assert.deepEqual(await a.settle(), [], 'no second peer_joined, nothing else');

    b.send({ type: 'leave_room' });
    b.send({ type: 'leave_room' });
    assert.deepEqual(await b.settle(), [], 'leaving while in no room is accepted silently');
    b.send({ type: 'join_room', roomKeyHash: hashOf(r1), channelId: null });
    await b.next('room_joined');
    await a.next('peer_joined');
    await b.close();
    assert.deepEqual(await a.next('peer_left'), { type: 'peer_left', peerId: 'B' });
    assert.deepEqual(srv.getRoom(hashOf(r1)).members, ['A']);

    a.send({ type: 'join_room', roomKeyHash: sha256('no record'), channelId: null });
    assert.match((await a.next('error')).error, /방/);
    await a.close();
  });

  test('"signal" reaches the addressed member in order with the payload unchanged, and only within the room', async () => {
    const r = await room();
    const [a, b, c] = [await signedIn(await device('a'), 'sa'), await signedIn(await device('b'), 'sb'), await signedIn(await device('c'), 'sc')];
    for (const s of [a, b]) { s.send({ type: 'join_room', roomKeyHash: hashOf(r), channelId: null }); await s.next('room_joined'); }
    const payloads = [{ type: 'offer', sdp: 'v=0\r\n', username: '에이' }, { type: 'ice', candidate: { candidate: 'c', sdpMid: '0' } }, 'text', 7, null];
    for (const payload of payloads) a.send({ type: 'signal', targetPeerId: 'sb', payload });
    for (const payload of payloads) assert.deepEqual(await b.next('signal'), { type: 'signal', fromPeerId: 'sa', payload });
    c.send({ type: 'signal', targetPeerId: 'sb', payload: { type: 'offer' } });
    assert.match((await c.next('error')).error, /피어/);
    a.send({ type: 'signal', targetPeerId: 'nobody', payload: {} });
    await a.next('error');
    assert.deepEqual(await b.settle(), []);
    await Promise.all([a.close(), b.close(), c.close()]);
  });

  test('"friend_request" is routed by the key bound at enrolment, not by what "auth" claims', async () => {
    const [alice, bob, mallory] = [await device('앨리스'), await device('밥'), await device('말로리')];
    const a = await signedIn(alice, 'fa');
    const b = await signedIn(bob, 'fb');
    const m = await signedIn(mallory, 'fm', bob.pub); // claims Bob's key
    a.send({ type: 'friend_request', targetPublicKeyHash: sha256(bob.pub).toUpperCase(), payload: { sdp: '서버 시그널링 사용', username: '앨리스', publicKey: 'forged' } });
    assert.deepEqual(await b.next('friend_request'), { type: 'friend_request', fromPeerId: 'fa', fromUsername: '앨리스', fromPublicKey: alice.pub });
    assert.deepEqual(await m.settle(), []);
    await Promise.all([a.close(), b.close(), m.close()]);
  });

  // The server is the one record of friend requests: it keeps each one, to an enrolled key or one
  // enrolled later, and a device that signs in is sent what it has not been sent yet, so that no
  // request hangs on its target being online; the friendship stands once each side has asked.
  describe('a friend request is kept for the key and reaches each of its devices once', () => {
    const OFFLINE = '대상 사용자가 접속해 있지 않습니다.';
    const UNKNOWN = '대상 공개키로 등록된 기기가 없습니다.';
    const friendsOf = async (dev) => (await api('GET', '/api/friends', { token: dev.token })).json.friends.map((f) => f.username);
    const ask = (s, pub) => s.send({ type: 'friend_request', targetPublicKeyHash: sha256(pub), payload: {} });
    const requestsIn = (frames) => frames.filter((m) => m.type === 'friend_request').map((m) => m.fromUsername);
    // Signs in and answers the frames that followed "auth_ok", in order.
    const signInAndSettle = async (dev, peerId) => {
      const s = await signedIn(dev, peerId);
      s.owed = await s.settle();
      return s;
    };
    let n = 0;
    for (const c of [
      // target: how the target is when asked; live: whether it is told at once; error: the requester's answer.
      { label: 'online', target: 'online', live: true, error: null },
      { label: 'enrolled, never signed in', target: 'offline', live: false, error: OFFLINE },
      { label: 'signed in, then gone', target: 'left', live: false, error: OFFLINE },
      { label: 'a key no device was enrolled with (enrolled only later)', target: 'unknown', live: false, error: UNKNOWN },
      { label: 'a revoked device, its key enrolled again', target: 'revoked', live: false, error: UNKNOWN },
    ]) {
      test(`${c.label}: ${c.live ? 'told at once' : 'told at its next sign-in'}, and a friendship once it asks back`, async () => {
        n++;
        const asker = await device(`요청-${n}`);
        const pub = await publicKeyText();
        let target = c.target === 'unknown' ? null : { pub, ...srv.enrolDevice(pub, { username: `대상-${n}` }) };
        const a = await signedIn(asker, `fq-a${n}`);
        let t = c.target === 'online' || c.target === 'left' ? await signedIn(target, `fq-t${n}`) : null;
        if (c.target === 'left') { await t.close(); t = null; }
        if (c.target === 'revoked') srv.revokeToken(target.token);

        ask(a, pub);
        if (c.live) {
          assert.deepEqual(await t.next('friend_request'), { type: 'friend_request', fromPeerId: `fq-a${n}`, fromUsername: asker.username, fromPublicKey: asker.pub });
        }
        if (c.error) assert.equal((await a.next('error')).error, c.error);
        assert.deepEqual(await a.settle(), [], 'nothing else answered');

        // The target signs in afresh (enrolled afresh when it was unknown or revoked): told only what
        // no connection of its device was told.
        if (c.target === 'unknown' || c.target === 'revoked') target = { pub, ...srv.enrolDevice(pub, { username: `대상-${n}` }) };
        if (t) await t.close();
        const back = await signInAndSettle(target, `fq-b${n}`);
        assert.deepEqual(requestsIn(back.owed), c.live ? [] : [asker.username]);
        assert.deepEqual(await friendsOf(target), []);
        ask(back, asker.pub);
        assert.equal((await a.next('friend_request')).fromUsername, target.username);
        await back.settle();
        assert.deepEqual(await friendsOf(asker), [target.username]);
        assert.deepEqual(await friendsOf(target), [asker.username]);
        await Promise.all([a.close(), back.close()]);
      });
    }

    test('at sign-in: after "auth_ok", oldest first, one per requesting device, not again once sent, a friend\'s every time', async () => {
      const [ann, bo, cy, dee] = [await device('순서-앤'), await device('순서-보'), await device('순서-시'), await device('순서-디')];
      const s = { ann: await signedIn(ann, 'so-ann1'), bo: await signedIn(bo, 'so-bo'), cy: await signedIn(cy, 'so-cy') };
      for (const who of ['ann', 'bo', 'cy']) { ask(s[who], dee.pub); await s[who].settle(); }
      // Ann asks again under another peer id: her one record, now the newest, names it.
      await s.ann.close();
      s.ann = await signedIn(ann, 'so-ann2');
      ask(s.ann, dee.pub);
      await s.ann.settle();

      const d1 = socket();
      await d1.opened;
      d1.send({ type: 'auth', token: dee.token, peerId: 'so-dee' });
      const frames = [];
      for (const type of ['auth_ok', 'friend_request', 'friend_request', 'friend_request']) frames.push(await d1.next(type));
      assert.deepEqual(frames.map((f) => f.type), ['auth_ok', 'friend_request', 'friend_request', 'friend_request']);
      assert.deepEqual(frames.slice(1).map((f) => [f.fromUsername, f.fromPeerId]), [['순서-보', 'so-bo'], ['순서-시', 'so-cy'], ['순서-앤', 'so-ann2']]);
      assert.deepEqual(requestsIn(await d1.settle()), []);
      await d1.close();

      // Sent once: the next sign-in is owed nothing, until Dee asks Bo back. A friend's request is
      // then sent at every sign-in, so that a device missing the friend can file it.
      const none = await signInAndSettle(dee, 'so-dee');
      assert.deepEqual(requestsIn(none.owed), []);
      await none.close();
      const d2 = await signedIn(dee, 'so-dee2');
      ask(d2, bo.pub);
      await s.bo.next('friend_request');
      await d2.settle();
      await d2.close();
      for (let i = 0; i < 2; i++) {
        const again = await signInAndSettle(dee, `so-dee-again${i}`);
        assert.deepEqual(requestsIn(again.owed), ['순서-보']);
        await again.close();
      }
      // A repeated request is owed anew: the user asked again.
      for (const end = Date.now() + 2000; srv.peers().some((p) => p.username === '순서-디'); await new Promise((r) => setTimeout(r, 10))) {
        assert.ok(Date.now() < end, 'Dee is still signed in');
      }
      ask(s.cy, dee.pub);
      await s.cy.settle();
      const last = await signInAndSettle(dee, 'so-dee-last');
      assert.deepEqual(requestsIn(last.owed), ['순서-보', '순서-시']);
      await Promise.all([last.close(), s.ann.close(), s.bo.close(), s.cy.close()]);
    });

    test('asking again, or asking one\'s own key, adds nothing; every connected device of the key is told', async () => {
      const alice = await device('거듭-앨리스');
      const bob = await device('거듭-밥');
      const bobAgain = { pub: bob.pub, ...srv.enrolDevice(bob.pub, { username: '거듭-밥' }) };
      const a = await signedIn(alice, 'fr-a');
      const [b1, b2] = [await signedIn(bob, 'fr-b1'), await signedIn(bobAgain, 'fr-b2')];
      ask(a, bob.pub);
      ask(a, bob.pub);
      for (const s of [b1, b2]) assert.equal((await s.settle()).filter((m) => m.type === 'friend_request').length, 2);
      ask(a, alice.pub);
      assert.equal((await a.next('error')).error, OFFLINE);
      assert.deepEqual(await friendsOf(alice), []);
      ask(b1, alice.pub);
      await a.next('friend_request');
      assert.deepEqual(await friendsOf(alice), ['거듭-밥']);
      assert.deepEqual(await friendsOf(bobAgain), ['거듭-앨리스']);
      const a2 = await signInAndSettle(alice, 'fr-a2');
      assert.deepEqual(requestsIn(a2.owed), ['거듭-밥'], 'nothing of its own request to itself');
      await Promise.all([a.close(), a2.close(), b1.close(), b2.close()]);
    });

    test('a requester keeps its newest requests within the bound; the oldest goes first', async () => {
      const store = new Store({ friendRequestsPerDevice: 2 });
      const pubs = [await publicKeyText(), await publicKeyText(), await publicKeyText()];
      const asker = store.addDevice(await publicKeyText(), '많이');
      for (const pub of pubs) store.keepFriendRequest(asker, 'p', sha256(pub));
      const owed = (pub, name) => store.requestsOwedTo(store.addDevice(pub, name)).map((r) => r.fromUsername);
      assert.deepEqual([owed(pubs[0], '첫째'), owed(pubs[1], '둘째'), owed(pubs[2], '셋째')], [[], ['많이'], ['많이']]);
      // The bound is the requester's own: another requester's records are untouched.
      const other = store.addDevice(await publicKeyText(), '다른');
      store.keepFriendRequest(other, 'q', sha256(pubs[0]));
      assert.equal(store.requestRecords.size, 3);
    });
  });

  test('a friend request names the requester by its enrolled name; two accounts are friends once each asked the other', async () => {
    const [alice, bob, carol] = [await device('앨리스'), await device('밥'), await device('캐럴')];
    const [a, b, c] = [await signedIn(alice, 'ra'), await signedIn(bob, 'rb'), await signedIn(carol, 'rc')];
    const friendsOf = async (dev) => (await api('GET', '/api/friends', { token: dev.token })).json.friends;
    const ask = async (from, to, toDev, claimed) => {
      from.send({ type: 'friend_request', targetPublicKeyHash: sha256(toDev.pub), payload: { sdp: '서버 시그널링 사용', username: claimed, publicKey: 'x' } });
      return (await to.next('friend_request')).fromUsername;
    };
    assert.equal(await ask(c, b, bob, '앨리스'), '캐럴', 'the name claimed in the payload is not passed on');
    assert.equal(await ask(a, b, bob, '<b>관리자</b>'), '앨리스');
    assert.equal(await ask(a, b, bob, '앨리스'), '앨리스');
    // One side asking, however often, makes no friendship.
    for (const dev of [alice, bob, carol]) assert.deepEqual(await friendsOf(dev), []);
    assert.equal(await ask(b, a, alice, '밥'), '밥');
    assert.deepEqual(await friendsOf(alice), [{ username: '밥', status: 1 }]);
    assert.deepEqual(await friendsOf(bob), [{ username: '앨리스', status: 1 }]);
    assert.deepEqual(await friendsOf(carol), []);
    await a.close();
    assert.deepEqual(await friendsOf(bob), [{ username: '앨리스', status: 0 }]);
    await Promise.all([b.close(), c.close()]);
  });

  test('"store_message" is kept per channel and served with after=0', async () => {
    const r = await room('보관', true);
    const dev = await device('a');
    const s = await signedIn(dev, 'st');
    const ch = r.channels[0].id;
    s.send({ type: 'store_message', channelId: ch, ciphertext: 'QUJD', sentAt: 1700000000000 });
    s.send({ type: 'store_message', channelId: ch, ciphertext: 'REVG', sentAt: 1700000000500 });
    for (const bad of [
      { channelId: 'no-such', ciphertext: 'QUJD', sentAt: 1 },
      { channelId: ch, ciphertext: 'not base64!', sentAt: 1 },
      { channelId: ch, ciphertext: 'QUJD', sentAt: 1.5 },
      { channelId: ch, ciphertext: 'QUJD' },
    ]) {
      s.send({ type: 'store_message', ...bad });
      await s.next('error');
    }
    assert.deepEqual(await s.settle(), [], 'good ones need no answer');
    const res = await api('GET', `/api/messages/${ch}?after=0`, { token: dev.token });
    assert.deepEqual(res.json.messages.map((x) => [x.ciphertext, x.sent_at]), [['QUJD', 1700000000000], ['REVG', 1700000000500]]);
    const later = await api('GET', `/api/messages/${ch}?after=${res.json.messages[0].id}`, { token: dev.token });
    assert.deepEqual(later.json.messages.map((x) => x.ciphertext), ['REVG']);
    await s.close();
  });

  test('bad frames get an "error" frame and the connection stays up', async () => {
    const s = await signedIn(await device('a'), 'bf');
    for (const frame of ['{oops', '[1]', '"text"', 'null', JSON.stringify({ type: 'teleport' }), JSON.stringify({ type: 'auth', token: 'x' }), Buffer.from([0, 1, 2])]) {
      s.send(frame);
      assert.equal(typeof (await s.next('error')).error, 'string', String(frame));
    }
    s.send({ type: 'switch_channel', channelId: 'c' });
    assert.deepEqual(await s.settle(), []);
    await s.close();
  });
});

describe('one hostile client', () => {
  test('a frame nested 100,000 levels deep gets an error; the server keeps relaying for everyone', async () => {
    const r = await room();
    const [a, b] = [await signedIn(await device('a'), 'deep-a'), await signedIn(await device('b'), 'deep-b')];
    for (const s of [a, b]) { s.send({ type: 'join_room', roomKeyHash: hashOf(r), channelId: null }); await s.next('room_joined'); }
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    for (const payload of [deep(100000), `{"a":${deep(40)}}`]) {
      a.send(`{"type":"signal","targetPeerId":"deep-b","payload":${payload}}`);
      assert.match((await a.next('error')).error, /중첩/);
    }
    a.send(`{"type":"friend_request","targetPublicKeyHash":"${'0'.repeat(64)}","payload":${deep(100000)}}`);
    assert.match((await a.next('error')).error, /중첩/);
    // What the page sends is far shallower and passes unchanged.
    const payload = { type: 'ice', candidate: { candidate: 'c', sdpMid: '0', nested: [[[{ ok: true }]]] } };
    a.send({ type: 'signal', targetPeerId: 'deep-b', payload });
    assert.deepEqual(await b.next('signal'), { type: 'signal', fromPeerId: 'deep-a', payload });
    assert.deepEqual(await b.settle(), []);
    await Promise.all([a.close(), b.close()]);
  });

  test('a socket that stops reading is closed once its queued replies pass the limit; others are still served', async () => {
    await withServer({ limits: { queuedBytesPerSocket: 256 * 1024, framesPerSecond: 100000 } }, async () => {
      const r = await room();
      for (let i = 1; i < 100; i++) srv.addChannel(r.roomId, `${i} ${'채'.repeat(95)}`);
      const dev = await device('a');
      const q = await signedIn(dev, 'stuck');
      q.ws._socket.pause(); // reads nothing from here on
      const join = JSON.stringify({ type: 'join_room', roomKeyHash: hashOf(r), channelId: null });
      for (let i = 0; i < 600; i++) q.send(join); // ~20 MB of replies
      await until('the stuck socket is dropped', () => !srv.peers().some((p) => p.peerId === 'stuck'));
      assert.deepEqual(srv.getRoom(hashOf(r)).members, []);
      const other = await signedIn(await device('b'), 'fresh');
      other.send(join);
      assert.equal((await other.next('room_joined')).channels.length, 100);
      assert.equal((await api('GET', `/api/rooms/${hashOf(r)}`, { token: dev.token })).status, 200);
      await other.close();
      q.ws.terminate();
    });
  });

  test('a room holds at most 100 channels', async () => {
    const { token } = await device('a');
    const r = await room();
    for (let i = 1; i < 100; i++) srv.addChannel(r.roomId, `채널 ${i}`);
    const res = await api('POST', `/api/rooms/${r.roomId}/channels`, { token, body: { name: '하나 더' } });
    assert.equal(res.status, 409);
    assert.match(res.json.error, /100/);
    assert.throws(() => srv.addChannel(r.roomId, '또 하나'), /100/);
    assert.equal(srv.getRoom(hashOf(r)).channels.length, 100);
  });

  test('frames beyond the per-second limit are dropped with one error; the socket stays up', async () => {
    await withServer({ limits: { framesPerSecond: 10 } }, async () => {
      const s = await signedIn(await device('a'), 'fast');
      for (let i = 0; i < 50; i++) s.send({ type: 'teleport' });
      await new Promise((r) => setTimeout(r, 1100)); // the next second
      s.send({ type: 'probe' });
      await until('the probe is answered', () => s.inbox.some((m) => /probe$/.test(m.error)));
      const errors = s.inbox.map((m) => m.error);
      assert.equal(errors.filter((e) => /너무 빨리/.test(e)).length, 1, 'one error per second of dropped frames');
      // One second's worth ("auth" was the first frame), or two when the burst straddled a second.
      const answered = errors.filter((e) => /teleport$/.test(e)).length;
      assert.ok(answered >= 9 && answered <= 19, `${answered} answered`);
      await s.close();
    });
  });

  test('one member cannot make a channel\'s stored history unreadable: a fetch answers the newest 2 MiB at most', async () => {
    const r = await room('큰 보관', true);
    const ch = r.channels[0].id;
    const [big, small] = [await device('big'), await device('small')];
    const [b, s] = [await signedIn(big, 'big'), await signedIn(small, 'small')];
    for (let i = 0; i < 6; i++) b.send({ type: 'store_message', channelId: ch, ciphertext: 'A'.repeat(512 * 1024), sentAt: i });
    await b.settle();
    s.send({ type: 'store_message', channelId: ch, ciphertext: 'QUJD', sentAt: 99 });
    await s.settle();
    const res = await api('GET', `/api/messages/${ch}?after=0`, { token: small.token });
    assert.equal(res.status, 200);
    const bytes = res.json.messages.reduce((n, m) => n + m.ciphertext.length, 0);
    assert.ok(bytes <= 2 * 1024 * 1024, `${bytes} bytes in one answer`);
    assert.equal(res.json.messages.at(-1).ciphertext, 'QUJD', 'the newest come first');
    assert.equal(res.json.more, true);
    await Promise.all([b.close(), s.close()]);
  });

  test('stored bytes are bounded per channel and per account; the fetch pages back from the newest', async () => {
    const KiB = 1024;
    await withServer({ limits: { storedBytesPerChannel: 64 * KiB, storedBytesPerAccount: 96 * KiB, fetchPageMessages: 3, fetchPageBytes: 40 * KiB } }, async () => {
      const r = await room('보관', true);
      const [c1, c2] = [r.channels[0].id, srv.addChannel(r.roomId, '둘째').id];
      const [alice, bob] = [await device('앨리스'), await device('밥')];
      const [a, b] = [await signedIn(alice, 'pa'), await signedIn(bob, 'pb')];
      const env = (letter) => letter.repeat(16 * KiB);
      // The answers to one store_message (none when it is kept), up to the reply to a probe sent after it.
      const store = async (s, channelId, letter) => {
        s.send({ type: 'store_message', channelId, ciphertext: env(letter), sentAt: 1 });
        s.send({ type: 'probe' });
        await until('the probe is answered', () => s.inbox.some((m) => /probe$/.test(m.error)));
        return s.inbox.splice(0).filter((m) => !/probe$/.test(m.error));
      };
      const fetchPage = async (channelId, query = 'after=0') => {
        const res = await api('GET', `/api/messages/${channelId}?${query}`, { token: bob.token });
        assert.equal(res.status, 200, query);
        return [res.json.messages.map((m) => m.ciphertext[0]).join(''), res.json.more];
      };
      for (const letter of 'ABCDEF') assert.deepEqual(await store(a, c1, letter), []);
      assert.deepEqual(await fetchPage(c1, 'after=0&limit=3'), ['EF', true], 'a channel keeps its newest 64 KiB, 32 KiB a page');
      assert.deepEqual(await fetchPage(c1, `after=0&before=${srv.store.channels.get(c1).messages[2].id}`), ['CD', false]);
      // Alice holds 64 KiB: two more fit her 96 KiB, the third is refused; Bob stores as before.
      assert.deepEqual(await store(a, c2, 'G'), []);
      assert.deepEqual(await store(a, c2, 'H'), []);
      assert.match((await store(a, c2, 'I'))[0].error, /한도/);
      for (const letter of 'JKLM') assert.deepEqual(await store(b, c1, letter), []);
      assert.deepEqual(await store(a, c2, 'N'), [], 'her envelopes dropped from the full channel count no more');

      const ids = srv.store.channels.get(c1).messages.map((m) => m.id);
      const rows = [
        [`after=0`, ['LM', true]],
        [`after=0&before=${ids[2]}`, ['JK', false]],
        [`after=${ids[1]}`, ['LM', false]],
        [`after=0&limit=1`, ['M', true]],
        [`after=0&before=${ids[1]}&limit=99`, ['J', false]],
      ];
      for (const [query, page] of rows) assert.deepEqual(await fetchPage(c1, query), page, query);
      for (let i = 0; i < 5; i++) srv.storeMessage(c2, 'QUJD', i);
      assert.deepEqual((await api('GET', `/api/messages/${c2}?after=0&limit=10`, { token: bob.token })).json.messages.length, 3);
      for (const query of ['after=0&before=0', 'after=0&limit=0', 'after=0&limit=x', 'before=-1']) {
        assert.equal((await api('GET', `/api/messages/${c1}?${query}`, { token: bob.token })).status, 400, query);
      }
      await Promise.all([a.close(), b.close()]);
    });
  });

  test('a socket that has not authenticated within 5 s is closed; an authenticated one stays', async () => {
    const silent = socket();
    const chatty = socket();
    await Promise.all([silent.opened, chatty.opened]);
    const opened = Date.now();
    const signed = await signedIn(await device('a'), 'stays');
    const chatter = setInterval(() => chatty.send({ type: 'join_room', roomKeyHash: '0'.repeat(64), channelId: null }), 500);
    try {
      const codes = await Promise.race([
        Promise.all([silent.closed, chatty.closed]),
        new Promise((r) => setTimeout(r, 8000, 'still open after 8 s')),
      ]);
      assert.deepEqual(codes, [1008, 1008]);
      assert.ok(Date.now() - opened >= 4500, 'not before the deadline');
    } finally {
      clearInterval(chatter);
    }
    assert.equal(signed.ws.readyState, WebSocket.OPEN);
    assert.ok(srv.peers().some((p) => p.peerId === 'stays'));
    await signed.close();
  });
});

describe('cross-origin access', () => {
  test('preflights are answered for the program\'s origin and loopback pages, refused for others', async () => {
    for (const origin of ['http://lorvex.localhost', 'http://127.0.0.1:5173', 'http://localhost:8080']) {
      const res = await fetch(`${srv.url}/api/rooms`, { method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,authorization' } });
      assert.equal(res.status, 204, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), origin);
      assert.match(res.headers.get('access-control-allow-headers'), /Content-Type, Authorization/);
    }
    for (const origin of ['http://evil.test', 'https://127.0.0.1:5173', 'lorvex://localhost', 'http://evil.lorvex.localhost', 'null']) {
      const res = await api('GET', '/api/friends', { origin });
      assert.equal(res.status, 403, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), null);
    }
  });

  test('signalling sockets from foreign pages are refused', async () => {
    const s = socket({ origin: 'http://evil.test' });
    await assert.rejects(s.opened, /403/);
    const ok = socket({ origin: 'http://lorvex.localhost' });
    await ok.opened;
    await ok.close();
  });
});

describe('test controls', () => {
  test('intercepts answer a chosen status or text a chosen number of times, then the real answer returns', async () => {
    const { token } = await device('a');
    srv.intercept({ method: 'GET', path: '/api/friends', status: 500, json: { error: 'x' }, times: 1 });
    srv.intercept({ path: /^\/api\/rooms\//, text: '<html>', status: 200 });
    assert.equal((await api('GET', '/api/friends', { token })).status, 500);
    assert.equal((await api('GET', '/api/friends', { token })).status, 200);
    const res = await fetch(`${srv.url}/api/rooms/${sha256('x')}`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(await res.text(), '<html>');
    assert.deepEqual(srv.requests({ path: '/api/friends' }).map((r) => r.status), [500, 200]);
  });

  test('a delay alone, or a promise, holds the real answer back', async () => {
    const { token } = await device('a');
    let release;
    const held = new Promise((r) => { release = r; });
    for (const rule of [{ delay: 500 }, { until: held }]) {
      srv.intercept({ method: 'GET', path: '/api/friends', times: 1, ...rule });
      const order = [];
      const slow = api('GET', '/api/friends', { token }).then((r) => order.push(['slow', r.status, r.json]));
      const fast = api('GET', `/api/rooms/${sha256('none')}`, { token }).then((r) => order.push(['fast', r.status]));
      await fast;
      if (rule.until) setTimeout(release, 200);
      await slow;
      assert.deepEqual(order, [['fast', 404], ['slow', 200, { friends: [] }]], JSON.stringify(rule));
    }
  });

  test('sockets can be refused, closed on open, closed, dropped or sent any frame', async () => {
    srv.refuseSockets(true);
    await assert.rejects(socket().opened, /503/);
    srv.refuseSockets(false);
    srv.closeSocketsOnOpen(true);
    const shut = socket();
    await shut.opened;
    await shut.closed;
    srv.closeSocketsOnOpen(false);
    const s = await signedIn(await device('a'), 'ctl');
    srv.sendFrame('ctl', { type: 'friend_request', fromPeerId: 'p', fromUsername: '<i>x</i>' });
    assert.equal((await s.next('friend_request')).fromUsername, '<i>x</i>');
    const logged = await srv.waitFor((e) => e.kind === 'ws-out' && e.frame?.type === 'friend_request');
    assert.equal(logged.peerId, 'ctl');
    assert.ok(srv.closeSocket('ctl'));
    assert.equal(await s.closed, 1001);
    const dropped = await signedIn(await device('b'), 'ctl-drop');
    assert.ok(srv.dropSocket('ctl-drop'));
    assert.equal(await dropped.closed, 1006, 'no closing handshake');
    assert.equal(srv.dropSocket('ctl-drop'), false);
  });
});

test('the command line starts the server and refuses bad options', async () => {
  const bad = spawn(process.execPath, [SERVER_JS, '--port', 'abc'], { stdio: 'pipe' });
  const [code] = await new Promise((r) => bad.on('exit', (...a) => r(a)));
  assert.equal(code, 2);

  const state = path.join(require('node:os').tmpdir(), `dev-server-cli-${process.pid}.json`);
  const child = spawn(process.execPath, [SERVER_JS, '--port', '0', '--host', '127.0.0.1', '--state', state], { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    const url = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => { out += d; const m = /(http:\/\/127\.0\.0\.1:\d+)/.exec(out); if (m) resolve(m[1]); });
      child.on('exit', () => reject(new Error(`exited: ${out}`)));
    });
    const res = await fetch(`${url}/register.html`);
    assert.equal(res.status, 200);
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.on('exit', r));
    require('node:fs').rmSync(state, { force: true });
  }
});
