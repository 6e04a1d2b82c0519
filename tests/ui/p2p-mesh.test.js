'use strict';
// The mesh manager's identity, room keys, signalling handlers, chat and relay, with fake connections.
const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { MemoryStorage, fakeHost } = require('./helpers/load.js');
const {
  FakeChannel, FakePeerConnection, FakeSignaling, makeMesh, addOpenPeer, joinRoom, settle, until, plain,
  ROOM_PASSWORD, ROOM_SALT,
} = require('./helpers/p2p-fakes.js');

const quiet = { log() {}, warn() {}, error() {} };
function recordingConsole() {
  const lines = [];
  return { lines, log() {}, warn: (...a) => lines.push(a.map(String).join(' ')), error: (...a) => lines.push(a.map(String).join(' ')) };
}

const rawKey = async (C, key) => Buffer.from(await C.exportSymmetricKey(key), 'base64');
function expectedChannelKey(password, saltHex, channelId) {
  const group = nodeCrypto.pbkdf2Sync(Buffer.from(password), Buffer.from(saltHex, 'hex'), 200000, 32, 'sha256');
  return Buffer.from(nodeCrypto.hkdfSync('sha256', group, Buffer.alloc(32), Buffer.from('lorvex-channel-' + channelId), 32));
}

// A join of `roomId` and the server's answer, listing `peers`; resolves once the answer is handled.
async function joinListed(mesh, sig, peers, roomId = 'r') {
  await mesh.joinRoomWithPassword('hash', ROOM_PASSWORD, ROOM_SALT, roomId);
  await sig.onRoomJoined({ roomId, roomName: 'n', persistent: false, channels: [], peers });
}

// ---- identity ----------------------------------------------------------------------------------

test('identity record: a usable record is kept, anything else is replaced by a new saved pair', async (t) => {
  const seed = makeMesh({ console: quiet });
  await seed.mesh.initialize();
  const good = JSON.parse(seed.env.localStorage.getItem('lorvex_identity_kp'));
  assert.equal(seed.mesh.localPublicKeyBase64, good.pub);
  assert.equal(good.pub.length, 124);
  assert.deepEqual(Object.keys(good), ['pub', 'priv']);
  const otherPub = (await (async () => { const m = makeMesh({ console: quiet }); await m.mesh.initialize(); return m.mesh.localPublicKeyBase64; })());

  // where: 'file' = the host's data file, 'ls' = local storage; expect 'kept' or 'new'.
  const rows = [
    { name: 'no host, nothing stored', host: false, ls: null, expect: 'new' },
    { name: 'no host, valid record', host: false, ls: JSON.stringify(good), expect: 'kept' },
    { name: 'no host, text that is not JSON', host: false, ls: '{nope', expect: 'new' },
    { name: 'no host, priv missing', host: false, ls: JSON.stringify({ pub: good.pub }), expect: 'new' },
    { name: 'no host, pub empty', host: false, ls: JSON.stringify({ pub: '', priv: good.priv }), expect: 'new' },
    { name: 'no host, pub that does not import', host: false, ls: JSON.stringify({ pub: 'QUJD', priv: good.priv }), expect: 'new' },
    { name: 'no host, halves of two pairs (not compared)', host: false, ls: JSON.stringify({ pub: otherPub, priv: good.priv }), expect: 'kept', pub: otherPub },
    { name: 'host, valid data file', host: true, file: JSON.stringify(good), expect: 'kept' },
    { name: 'host, no data file, valid local copy', host: true, file: undefined, ls: JSON.stringify(good), expect: 'kept' },
    { name: 'host, empty data file text, valid local copy', host: true, file: '', ls: JSON.stringify(good), expect: 'kept' },
    { name: 'host, data file "{}" stops the search', host: true, file: '{}', ls: JSON.stringify(good), expect: 'new' },
    { name: 'host, data file not JSON, nothing local', host: true, file: 'garbage', expect: 'new' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const ls = new MemoryStorage(row.ls ? { lorvex_identity_kp: row.ls } : {});
      const saved = [];
      const fh = row.host ? fakeHost({
        load_secure_data: () => { if (row.file === undefined) throw 'File not found'; return row.file; },
        save_secure_data: ({ filename, data }) => { saved.push({ filename, data }); return null; },
      }) : null;
      const { mesh } = makeMesh({ host: fh && fh.host, localStorage: ls, console: quiet });
      const lsWritesBefore = ls.writes.length;
      await mesh.initialize();
      assert.ok(mesh.localKeyPair && mesh.localKeyPair.publicKey && mesh.localKeyPair.privateKey);
      if (row.expect === 'kept') {
        assert.equal(mesh.localPublicKeyBase64, row.pub || good.pub);
        assert.equal(saved.length, 0);
        assert.equal(ls.writes.length, lsWritesBefore);
      } else {
        assert.notEqual(mesh.localPublicKeyBase64, good.pub);
        const written = row.host ? saved.map((s) => s.data) : ls.writes.map(([, v]) => v);
        assert.equal(written.length, 1);
        assert.equal(JSON.parse(written[0]).pub, mesh.localPublicKeyBase64);
        if (row.host) {
          assert.equal(saved[0].filename, 'identity_keypair.json');
          assert.equal(ls.writes.length, 0, 'with the host, local storage is never written');
        }
      }
    });
  }
});

test('identity: overlapping initialize calls make one pair; a refused save still gives a usable pair', async () => {
  const saves = [];
  const fh = fakeHost({
    load_secure_data: () => { throw 'File not found'; },
    save_secure_data: async ({ data }) => { saves.push(data); await settle(5); throw 'No space left on device (os error 28)'; },
  });
  const ls = new MemoryStorage();
  const { mesh } = makeMesh({ host: fh.host, localStorage: ls, console: quiet });
  await Promise.all([mesh.initialize(), mesh.initialize()]);
  assert.equal(saves.length, 1);
  assert.equal(JSON.parse(saves[0]).pub, mesh.localPublicKeyBase64);
  assert.equal(ls.writes.length, 0);

  const full = new MemoryStorage();
  full.setItem = () => { throw new Error('QuotaExceededError'); };
  const noHost = makeMesh({ localStorage: full, console: quiet });
  await noHost.mesh.initialize();
  assert.equal(noHost.mesh.localPublicKeyBase64.length, 124);
});

// ---- room keys and membership ------------------------------------------------------------------

test('joining derives the preset channel keys, asks the server once keys are ready, and keeps keys on failure', async () => {
  const { mesh, CryptoHelper: C } = makeMesh();
  assert.equal(await mesh._ensureChannelKey('default'), null, 'no key before any join');
  assert.equal(mesh.channelKeys.size, 0);

  // No client attached: keys only.
  mesh.channels = [{ id: 'default', name: '일반', position: 0 }, { id: '채널-2', name: 'b', position: 1 }];
  mesh.activeChannelId = 'default';
  await mesh.joinRoomWithPassword('h1', ROOM_PASSWORD, ROOM_SALT);
  assert.deepEqual([...mesh.channelKeys.keys()], ['default', '채널-2']);
  for (const id of ['default', '채널-2']) {
    assert.deepEqual(await rawKey(C, mesh.channelKeys.get(id)), expectedChannelKey(ROOM_PASSWORD, ROOM_SALT, id));
  }
  // A channel outside the list is derived on demand.
  assert.deepEqual(await rawKey(C, await mesh._ensureChannelKey('extra')), expectedChannelKey(ROOM_PASSWORD, ROOM_SALT, 'extra'));

  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  mesh.channels = [];
  await mesh.joinRoomWithPassword('h2', 'k:pw', 'abcd');
  assert.deepEqual(sig.calls, [['joinRoom', 'h2', 'default']]);
  assert.equal(mesh.channelKeys.size, 0, 'empty channel list: keys come on demand');
  const groupBefore = mesh.groupKey;
  const defaultBefore = await mesh._ensureChannelKey('default');

  await assert.rejects(mesh.joinRoomWithPassword('h3', 'k:pw', undefined));
  assert.equal(mesh.groupKey, groupBefore);
  assert.equal(mesh.channelKeys.get('default'), defaultBefore);
  assert.equal(sig.calls.length, 1, 'a failed derivation asks for no join');

  mesh.setActiveChannel('c9');
  assert.equal(mesh.activeChannelId, 'c9');
  assert.deepEqual(sig.calls[1], ['switchChannel', 'c9']);
});

test('a channel key derived under a replaced group key is not cached', async () => {
  const { mesh, CryptoHelper: C } = makeMesh();
  await joinRoom(mesh, { channels: [] });
  const derive = C.deriveChannelKey;
  let release;
  const gate = new Promise((r) => { release = r; });
  let first = true;
  C.deriveChannelKey = async (gk, id) => {
    const key = await derive(gk, id);
    if (first) { first = false; await gate; }
    return key;
  };
  const pending = mesh._ensureChannelKey('default'); // derives under the first room's group key
  await settle(5);
  mesh.channels = [];
  await mesh.joinRoomWithPassword('other', 'other-room-key', ROOM_SALT); // every room has "default"
  release();
  const key = await pending;
  const expected = expectedChannelKey('other-room-key', ROOM_SALT, 'default');
  assert.deepEqual(await rawKey(C, mesh.channelKeys.get('default')), expected);
  assert.deepEqual(await rawKey(C, key), expected, 'the caller gets the current room\'s key too');
  C.deriveChannelKey = derive;
});

test('members, peer count and leaving the room', async () => {
  const { mesh, events } = makeMesh({ username: '' });
  assert.equal(mesh.myUsername, '사용자');
  assert.deepEqual(plain(mesh.getMembers()), [{ peerId: null, username: '사용자', isMe: true }]);
  await joinRoom(mesh);
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  const chA = addOpenPeer(mesh, 'pA', '앨리스');
  const chB = addOpenPeer(mesh, 'pB', '');
  chB.close = () => { throw new Error('close failed'); };
  mesh.peers.get('pB').connection.close = () => { throw new Error('close failed'); };
  mesh.myPeerId = 'me';
  mesh.incomingFiles.set('f', {});
  assert.equal(mesh.getPeerCount(), 2);
  assert.deepEqual(plain(mesh.getMembers()), [
    { peerId: 'me', username: '사용자', isMe: true },
    { peerId: 'pA', username: '앨리스', isMe: false },
    { peerId: 'pB', username: '', isMe: false },
  ]);
  const status = events.status;
  mesh.leaveRoom();
  assert.equal(chA.closeCalls, 1);
  assert.equal(mesh.getPeerCount(), 0);
  assert.deepEqual(sig.calls.at(-1), ['leaveRoom']);
  assert.equal(mesh.roomId, null);
  assert.equal(mesh.roomName, '');
  assert.equal(mesh.groupKey, null);
  assert.equal(mesh.channelKeys.size + mesh.incomingFiles.size + mesh.channels.length, 0);
  assert.equal(mesh.activeChannelId, null);
  assert.ok(events.status > status);
  // Leaving again (no room) still tells the server and the controller.
  const s2 = events.status;
  mesh.leaveRoom();
  assert.deepEqual(sig.calls.at(-1), ['leaveRoom']);
  assert.equal(events.status, s2 + 1);
});

// ---- signalling and connections ----------------------------------------------------------------

test('the newcomer offers to the listed members in list order, each after the previous offer went out', async () => {
  FakePeerConnection.reset();
  const { mesh, events } = makeMesh({ username: '새내기' });
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  const order = [];
  const origSend = sig.sendSignal.bind(sig);
  sig.sendSignal = (target, payload) => { order.push([target, payload.type, FakePeerConnection.instances.length]); origSend(target, payload); };
  await mesh.joinRoomWithPassword('hash', ROOM_PASSWORD, ROOM_SALT, 'r1');
  const msg = {
    type: 'room_joined', roomId: 'r1', roomName: '방', persistent: true,
    channels: [{ id: 'default', name: '일반', position: 0 }],
    peers: [{ peerId: 'p1', username: 'A' }, { peerId: 'p2', username: '' }, { peerId: 'p3', username: 'C' }],
  };
  await sig.onRoomJoined(msg);
  assert.equal(mesh.roomId, 'r1');
  assert.equal(mesh.roomName, '방');
  assert.equal(mesh.isPersistent, true);
  assert.deepEqual(events.channels, [msg.channels]);
  // Each offer left before the next connection was made.
  assert.deepEqual(order, [['p1', 'offer', 1], ['p2', 'offer', 2], ['p3', 'offer', 3]]);
  const offer = sig.signals()[0].payload;
  assert.deepEqual(Object.keys(offer), ['type', 'sdp', 'username', 'publicKey', 'offerId']);
  assert.equal(offer.username, '새내기');
  assert.equal(new Set(sig.signals().map((s) => s.payload.offerId)).size, 3, 'each offer has its own id');
  assert.equal(offer.publicKey, mesh.localPublicKeyBase64);
  assert.equal(FakePeerConnection.instances[0].channels[0].label, 'chat');
  assert.equal(FakePeerConnection.instances[0].channels[0].opts.ordered, true);
  assert.equal(FakePeerConnection.instances[0].config, mesh.rtcConfig);
  assert.deepEqual([...mesh.peers.keys()], ['p1', 'p2', 'p3']);
  assert.equal(mesh.peers.get('p2').username, '');

  // Candidates go out as "ice" with the four init members; the end of gathering is not sent.
  FakePeerConnection.instances[0].emitCandidate({ candidate: 'candidate:1 1 udp 1 x.local 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'uf' });
  FakePeerConnection.instances[0].emitCandidate(null);
  const ice = sig.signals().filter((s) => s.payload.type === 'ice');
  assert.equal(ice.length, 1);
  assert.deepEqual(Object.keys(ice[0].payload.candidate), ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment']);

  // A second "room_joined": callbacks again, no second offer to members with a record.
  const before = sig.signals().length;
  await sig.onRoomJoined(msg);
  assert.equal(sig.signals().length, before);
  assert.equal(events.channels.length, 2);

  // An answer naming another offer is not set; one naming none (a page that predates offer ids) is,
  // once; a repeat for the now stable connection is ignored.
  const pc1 = FakePeerConnection.instances[0];
  await sig.onSignal({ fromPeerId: 'p1', payload: { type: 'answer', sdp: 'stale', offerId: 'an-earlier-offer' } });
  assert.equal(pc1.signalingState, 'have-local-offer');
  await sig.onSignal({ fromPeerId: 'p1', payload: { type: 'answer', sdp: 'ans' } });
  assert.equal(pc1.signalingState, 'stable');
  pc1.setRemoteDescription = () => { throw new Error('must not be called'); };
  await sig.onSignal({ fromPeerId: 'p1', payload: { type: 'answer', sdp: 'again' } });
  // Ice for an unknown peer, or without a candidate, is ignored; a refused candidate is dropped.
  await sig.onSignal({ fromPeerId: 'nobody', payload: { type: 'ice', candidate: { candidate: 'x' } } });
  await sig.onSignal({ fromPeerId: 'p2', payload: { type: 'ice', candidate: { candidate: 'x' } } });
  await sig.onSignal({ fromPeerId: 'p1', payload: { type: 'ice', candidate: { candidate: 'y' } } });
  assert.deepEqual(pc1.candidates, [{ candidate: 'y' }]);
  await sig.onSignal({ fromPeerId: 'p1' });
  await sig.onSignal({ fromPeerId: 'p1', payload: { type: 'bogus' } });

  // peer_joined reports only; peer_left ends the record.
  await sig.onPeerJoined({ peerId: 'p4', username: 'D' });
  assert.equal(sig.signals().filter((s) => s.target === 'p4').length, 0);
  await sig.onPeerLeft({ peerId: 'p3' });
  assert.equal(mesh.peers.has('p3'), false);
  assert.deepEqual(events.peerUpdates, [['joined', 'p4', 'D'], ['left', 'p3', '']]);
});

test('the answering side: name fallback, adopting the incoming channel, and a repeated offer replacing the record', async () => {
  FakePeerConnection.reset();
  const { mesh, events } = makeMesh({ username: '나' });
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  await sig.onSignal({ fromPeerId: 'px', payload: { type: 'offer', sdp: 'o1', publicKey: 'ignored' } });
  assert.equal(mesh.getPeerCount(), 1, 'counted before its channel opens');
  const rec1 = mesh.peers.get('px');
  assert.equal(rec1.username, '피어');
  assert.equal(rec1.dataChannel, null);
  const answer = sig.signals()[0];
  assert.equal(answer.target, 'px');
  assert.deepEqual(Object.keys(answer.payload), ['type', 'sdp', 'username', 'publicKey']);
  assert.equal(answer.payload.type, 'answer');
  const pc1 = FakePeerConnection.instances[0];
  const ch1 = new FakeChannel();
  pc1.emitDataChannel(ch1);
  assert.equal(rec1.dataChannel, ch1);
  ch1.open();

  // A second offer from the same peer closes the old connection first; its id comes back in the answer.
  await sig.onSignal({ fromPeerId: 'px', payload: { type: 'offer', sdp: 'o2', username: '엑스', offerId: 'id-2' } });
  assert.deepEqual(plain(sig.signals()[1].payload), { type: 'answer', sdp: 'answer-sdp-1', username: '나', publicKey: mesh.localPublicKeyBase64, offerId: 'id-2' });
  assert.equal(pc1.closed, true);
  const rec2 = mesh.peers.get('px');
  assert.notEqual(rec2, rec1);
  assert.equal(rec2.username, '엑스');
  // The old connection's late channel and close leave the new record alone.
  pc1.emitDataChannel(new FakeChannel());
  assert.equal(rec2.dataChannel, null);
  ch1.fireClose();
  assert.equal(mesh.peers.get('px'), rec2);

  // Messages from it carry the offer's name; an offer that cannot be set answers nothing.
  const signalsBefore = sig.signals().length;
  await sig.onSignal({ fromPeerId: 'py', payload: { type: 'offer' } });
  assert.equal(sig.signals().length, signalsBefore);
  assert.ok(mesh.peers.has('py'), 'the record stays until an ending event');
  const statusBefore = events.status;
  const ch2 = new FakeChannel();
  FakePeerConnection.instances[1].emitDataChannel(ch2);
  ch2.open();
  ch2.fireClose();
  assert.equal(mesh.peers.has('px'), false);
  assert.equal(events.status, statusBefore + 2);
});

test('leaving while offers are pending ends the handler at once and later events are handled', async () => {
  FakePeerConnection.reset();
  FakePeerConnection.hang = new Set(['setLocalDescription']); // pending steps of a closed connection never settle
  const { mesh, events } = makeMesh();
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  await mesh.joinRoomWithPassword('hash', ROOM_PASSWORD, ROOM_SALT, 'r');
  const handled = sig.onRoomJoined({ roomId: 'r', roomName: 'n', persistent: false, channels: [], peers: [{ peerId: 'a', username: 'A' }, { peerId: 'b', username: 'B' }] });
  await settle(5);
  mesh.leaveRoom();
  const outcome = await Promise.race([handled.then(() => 'settled'), settle(500).then(() => 'stalled')]);
  assert.equal(outcome, 'settled');
  assert.equal(FakePeerConnection.instances.length, 1, 'no further offers after the leave');
  assert.equal(sig.signals().length, 0);
  FakePeerConnection.hang = new Set();
  await sig.onPeerJoined({ peerId: 'c', username: 'C' });
  assert.deepEqual(events.peerUpdates, [['joined', 'c', 'C']]);
  // An answer pending on a connection replaced by a new offer also fails at once.
  FakePeerConnection.hang = new Set(['createAnswer']);
  const first = sig.onSignal({ fromPeerId: 'z', payload: { type: 'offer', sdp: 's', username: 'Z' } });
  await settle(5);
  FakePeerConnection.hang = new Set();
  await sig.onSignal({ fromPeerId: 'z', payload: { type: 'offer', sdp: 's2', username: 'Z' } });
  assert.equal(await Promise.race([first.then(() => 'settled'), settle(500).then(() => 'stalled')]), 'settled');
  FakePeerConnection.reset();
});

// A server that lists thousands of members, or forges offers from new ids, must not make the page
// open one connection each; one that never opens must not keep its place for good.
test('peer connections: a bounded number of records, listed or offered', async () => {
  FakePeerConnection.reset();
  const con = recordingConsole();
  const { mesh } = makeMesh({ console: con });
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  const peers = Array.from({ length: 1000 }, (_, i) => ({ peerId: `listed-${i}`, username: `L${i}` }));
  await joinListed(mesh, sig, peers);
  const max = mesh.getPeerCount();
  assert.ok(max >= 16 && max <= 256, `${max} connections for 1,000 listed members`);
  assert.equal(FakePeerConnection.instances.length, max);
  assert.deepEqual(sig.signals().map((x) => x.target), peers.slice(0, max).map((p) => p.peerId));

  const answers = () => sig.signals().filter((x) => x.payload.type === 'answer');
  for (let i = 0; i < 100; i++) await sig.onSignal({ fromPeerId: `forged-${i}`, payload: { type: 'offer', sdp: 's', username: 'F' } });
  assert.equal(mesh.getPeerCount(), max);
  assert.equal(answers().length, 0);
  assert.equal(FakePeerConnection.instances.length, max);
  // A member that already has a record still replaces it with its new offer.
  await sig.onSignal({ fromPeerId: 'listed-3', payload: { type: 'offer', sdp: 's', username: 'L3' } });
  assert.deepEqual(answers().map((x) => x.target), ['listed-3']);
  assert.equal(mesh.getPeerCount(), max);
  assert.ok(con.lines.length > 0 && con.lines.length <= 20, `${con.lines.length} console lines`);
  // A place freed by a member that left is taken by the next offer.
  await sig.onPeerLeft({ peerId: 'listed-0' });
  await sig.onSignal({ fromPeerId: 'late', payload: { type: 'offer', sdp: 's', username: '늦은이' } });
  assert.ok(mesh.peers.has('late'));
  mesh.leaveRoom();
  FakePeerConnection.reset();
});

// A connection that does not open is closed at its deadline, and a member still listed is offered again.
test('peer connections: the open deadline runs from the exchange; a listed member is offered again, a bounded number of times', async () => {
  FakePeerConnection.reset();
  const { mesh, events, P2P } = makeMesh();
  P2P.CONNECT_TIMEOUT_MS = 150;
  P2P.RECONNECT_BASE_MS = 40;
  P2P.RECONNECT_ATTEMPTS = 2;
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  await joinListed(mesh, sig, [{ peerId: 'opens', username: 'O' }, { peerId: 'never-opens', username: 'N' }]);
  const offersTo = (id) => sig.signals().filter((x) => x.target === id && x.payload.type === 'offer');
  const answer = (id) => sig.onSignal({ fromPeerId: id, payload: { type: 'answer', sdp: 'a' } });
  // Answering side: a listed newcomer, and one the server never listed.
  await sig.onPeerJoined({ peerId: 'newcomer', username: '새내기' });
  await sig.onSignal({ fromPeerId: 'newcomer', payload: { type: 'offer', sdp: 's', username: '새내기' } });
  await sig.onSignal({ fromPeerId: 'unlisted', payload: { type: 'offer', sdp: 's', username: 'U' } });
  await answer('opens');
  mesh.peers.get('opens').dataChannel.open();
  await answer('never-opens');
  const status = events.status;

  // Twice the deadline later.
  await settle(300);
  assert.ok(mesh.peers.has('opens'));
  assert.ok(!mesh.peers.has('unlisted'));
  assert.ok(events.status > status, 'the page is told of each closed connection');

  // The listed members whose connections the deadline closed are offered again: the newcomer too,
  // though it made the first offer. Nobody offers to a member the server does not list.
  await until(() => offersTo('newcomer').length === 1, 3000);
  assert.equal(offersTo('newcomer')[0].payload.username, '나');
  const newcomer = mesh.peers.get('newcomer');
  assert.equal(newcomer.username, '새내기');
  await answer('newcomer');
  newcomer.dataChannel.open();
  // One that never opens: first offer, then RECONNECT_ATTEMPTS more, each after its answer.
  for (let n = 2; n <= 3; n++) {
    await until(() => offersTo('never-opens').length === n, 3000);
    await answer('never-opens');
  }
  await settle(800);
  assert.equal(offersTo('never-opens').length, 3);
  assert.ok(!mesh.peers.has('never-opens'));
  assert.equal(offersTo('unlisted').length, 0);
  assert.deepEqual([...mesh.peers.keys()].sort(), ['newcomer', 'opens']);
  await settle(400);
  assert.deepEqual([...mesh.peers.keys()].sort(), ['newcomer', 'opens'], 'open connections keep no deadline');

  // A member that leaves while its new offer waits gets none.
  await sig.onPeerJoined({ peerId: 'leaves', username: 'L' });
  await sig.onSignal({ fromPeerId: 'leaves', payload: { type: 'offer', sdp: 's', username: 'L' } });
  await until(() => !mesh.peers.has('leaves'), 3000);
  await sig.onPeerLeft({ peerId: 'leaves' });
  await settle(300);
  assert.equal(offersTo('leaves').length, 0);
  mesh.leaveRoom();
  FakePeerConnection.reset();
});

// A connection whose exchange failed gets its deadline all the same: it must not keep its record,
// and its place among MAX_PEERS, until the member leaves.
test('peer connections: one whose offer or answer failed, or whose answer was refused, is closed at its deadline', async (t) => {
  const rows = [
    { name: 'an offer that does not apply', act: (sig) => sig.onSignal({ fromPeerId: 'bad', payload: { type: 'offer', sdp: null } }) },
    { name: 'our own offer fails', act: async (sig, mesh, P) => {
      const createOffer = P.prototype.createOffer;
      P.prototype.createOffer = () => Promise.reject(new Error('no offer'));
      try { await joinListed(mesh, sig, [{ peerId: 'bad', username: 'B' }]); } finally { P.prototype.createOffer = createOffer; }
    } },
    { name: 'an answer refused', act: async (sig, mesh) => {
      await joinListed(mesh, sig, [{ peerId: 'bad', username: 'B' }]);
      await sig.onSignal({ fromPeerId: 'bad', payload: { type: 'answer', sdp: null } });
    } },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      FakePeerConnection.reset();
      const { mesh, events, P2P } = makeMesh({ console: recordingConsole() });
      P2P.MAX_PEERS = 1;
      P2P.CONNECT_TIMEOUT_MS = 100;
      P2P.RECONNECT_ATTEMPTS = 0;
      await mesh.initialize();
      const sig = new FakeSignaling();
      mesh.attachSignaling(sig);
      await mesh.joinRoomWithPassword('hash', ROOM_PASSWORD, ROOM_SALT, 'r');
      const status = events.status;
      await row.act(sig, mesh, FakePeerConnection);
      await until(() => !mesh.peers.has('bad'), 3000);
      assert.equal(FakePeerConnection.instances[0].closed, true);
      assert.ok(events.status > status);
      // The place is free for the next member.
      await sig.onSignal({ fromPeerId: 'good', payload: { type: 'offer', sdp: 's', username: 'G' } });
      assert.deepEqual([...mesh.peers.keys()], ['good']);
      mesh.leaveRoom();
      FakePeerConnection.reset();
    });
  }
});

// Another room joined without leaving: what the page planned for the old room's members ends, so a
// member of both that joins the new one later is the one to offer (no crossing offers).
test('peer connections: a "room_joined" of another room drops the offers planned for members it does not list', async () => {
  FakePeerConnection.reset();
  const { mesh, P2P } = makeMesh();
  P2P.CONNECT_TIMEOUT_MS = 50;
  P2P.RECONNECT_BASE_MS = 1000;
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  const offersTo = (id) => sig.signals().filter((x) => x.target === id && x.payload.type === 'offer').length;
  // An offer made again after the deadline.
  await joinListed(mesh, sig, [{ peerId: 'both', username: 'B' }], 'r1');
  await sig.onSignal({ fromPeerId: 'both', payload: { type: 'answer', sdp: 'a' } });
  await until(() => !mesh.peers.has('both'), 3000);
  P2P.MAX_PEERS = 1;
  await joinListed(mesh, sig, [{ peerId: 'holder', username: 'H' }, { peerId: 'queued', username: 'Q' }], 'r2');
  await sig.onSignal({ fromPeerId: 'holder', payload: { type: 'answer', sdp: 'a' } });
  mesh.peers.get('holder').dataChannel.open();
  await sig.onPeerJoined({ peerId: 'both', username: 'B' });
  await settle(1500);
  assert.equal(offersTo('both'), 1);
  // An offer waiting for a place.
  assert.deepEqual([offersTo('holder'), offersTo('queued')], [1, 0]);
  await joinListed(mesh, sig, [{ peerId: 'holder', username: 'H' }], 'r3');
  await sig.onPeerJoined({ peerId: 'queued', username: 'Q' });
  await sig.onPeerLeft({ peerId: 'holder' });
  await settle(50);
  assert.equal(offersTo('queued'), 0);
  mesh.leaveRoom();
  FakePeerConnection.reset();
});

test('peer connections: members that found no place connect once one frees, their own offer answered', async () => {
  FakePeerConnection.reset();
  const { mesh, P2P } = makeMesh();
  P2P.MAX_PEERS = 2;
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  await joinListed(mesh, sig, [{ peerId: 'p1', username: '1' }, { peerId: 'p2', username: '2' }, { peerId: 'p3', username: '3' }]);
  await sig.onPeerJoined({ peerId: 'p4', username: '4' });
  await sig.onSignal({ fromPeerId: 'p4', payload: { type: 'offer', sdp: 'offer-of-p4', username: '4' } });
  const candidate = { candidate: 'candidate:1 1 udp 1 10.0.0.4 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' };
  await sig.onSignal({ fromPeerId: 'p4', payload: { type: 'ice', candidate } });
  await sig.onSignal({ fromPeerId: 'forged', payload: { type: 'offer', sdp: 's', username: 'F' } });
  const sent = () => sig.signals().filter((x) => x.payload.type !== 'ice').map((x) => [x.target, x.payload.type]);
  assert.deepEqual(sent(), [['p1', 'offer'], ['p2', 'offer']]);

  await sig.onPeerLeft({ peerId: 'p1' });
  await until(() => mesh.peers.has('p3'));
  assert.deepEqual(sent(), [['p1', 'offer'], ['p2', 'offer'], ['p3', 'offer']]);
  assert.ok(!mesh.peers.has('p4'));
  // The next place answers the offer that waited, with the candidates that came after it.
  await sig.onPeerLeft({ peerId: 'p2' });
  await until(() => sent().length === 4);
  assert.deepEqual(sent()[3], ['p4', 'answer']);
  const pc = mesh.peers.get('p4').connection;
  assert.equal(pc.remoteDescription.sdp, 'offer-of-p4');
  await until(() => pc.candidates.length === 1);
  assert.deepEqual(plain(pc.candidates[0]), candidate);
  await sig.onPeerLeft({ peerId: 'p3' });
  await settle(20);
  assert.ok(!mesh.peers.has('forged'), 'a sender the server does not list waits for nothing');
  mesh.leaveRoom();
  FakePeerConnection.reset();
});

// ---- offers never answered (mocked clock, the deadlines as shipped) ----------------------------

const flush = () => new Promise((r) => setImmediate(r));
// The mesh's timers on a mocked clock; enabled before the mesh is made, so that its scripts take them.
function mockClock(t) {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const clock = {
    async advance(ms, step = 100) {
      for (let done = 0; done < ms; done += step) {
        t.mock.timers.tick(Math.min(step, ms - done));
        await flush();
      }
    },
    async until(pred, ms, step = 100) {
      for (let done = 0; !pred(); done += step) {
        if (done > ms) throw new Error('condition not met in time');
        await clock.advance(step, step);
      }
    },
  };
  return clock;
}

// A newcomer whose "room_joined" listed `peers`; its offers so far, and the answers members send.
async function offeringWorld(t, peers) {
  const clock = mockClock(t);
  const made = makeMesh({ console: recordingConsole() });
  await made.mesh.initialize();
  const sig = new FakeSignaling();
  made.mesh.attachSignaling(sig);
  await joinListed(made.mesh, sig, peers);
  const offersTo = (id) => sig.signals().filter((x) => x.target === id && x.payload.type === 'offer').map((x) => x.payload);
  // A member's page answers an offer with the offer's id.
  const answer = (id, offer) => sig.onSignal({
    fromPeerId: id, payload: { type: 'answer', sdp: `answer-to-${offer.sdp}`, username: id, offerId: offer.offerId },
  });
  return { ...made, clock, sig, offersTo, answer };
}

test('peer connections: offers never answered end at their deadline, so a member waiting for a place is offered to', async (t) => {
  // Many sockets of one device, listed before the one real member, that never answer (or drop the
  // offer unseen, their own waiting queue full).
  const silent = Array.from({ length: 64 }, (_, i) => `silent-${i}`);
  const w = await offeringWorld(t, [...silent.map((peerId) => ({ peerId, username: '유령' })), { peerId: 'real', username: '진짜' }]);
  const { mesh, P2P, clock, offersTo } = w;
  assert.equal(mesh.getPeerCount(), P2P.MAX_PEERS);
  assert.equal(offersTo('real').length, 0, 'no place for the real member yet');

  // No place is held longer than a deadline by a member that does not answer.
  await clock.until(() => offersTo('real').length === 1, P2P.CONNECT_TIMEOUT_MS + 1000);
  await w.answer('real', offersTo('real')[0]);
  mesh.peers.get('real').dataChannel.open();

  // The silent members are offered again with the bounded back-off, within the places the page keeps.
  let most = 0;
  for (let s = 0; s < 600; s++) {
    await clock.advance(1000);
    most = Math.max(most, mesh.getPeerCount());
  }
  assert.ok(most <= P2P.MAX_PEERS, `${most} records`);
  assert.deepEqual([...mesh.peers.keys()], ['real']);
  assert.equal(mesh.peers.get('real').dataChannel.readyState, 'open');
  assert.deepEqual([...new Set(silent.map((id) => offersTo(id).length))], [1 + P2P.RECONNECT_ATTEMPTS]);
  mesh.leaveRoom();
});

test('peer connections: an answer counts for the offer it answers; one in time gets the open deadline from the exchange', async (t) => {
  for (const opens of [true, false]) {
    await t.test(`answered just before the deadline: kept past it, then ${opens ? 'open' : 'closed a deadline after the exchange'}`, async (st) => {
      const w = await offeringWorld(st, [{ peerId: 'm', username: 'M' }]);
      const { mesh, P2P, clock } = w;
      const pc = mesh.peers.get('m').connection;
      await clock.advance(P2P.CONNECT_TIMEOUT_MS - 1000);
      // A page of the earlier form, that does not send the offer's id back, is answered as before.
      await w.sig.onSignal({ fromPeerId: 'm', payload: { type: 'answer', sdp: 'in-time' } });
      await clock.advance(P2P.CONNECT_TIMEOUT_MS - 1000);
      assert.equal(mesh.peers.get('m')?.connection, pc, 'the offer\'s deadline is over once answered');
      assert.equal(pc.remoteDescription.sdp, 'in-time');
      if (opens) mesh.peers.get('m').dataChannel.open();
      await clock.advance(2000);
      assert.equal(mesh.peers.has('m'), opens);
      assert.equal(pc.closed, !opens);
      mesh.leaveRoom();
    });
  }

  await t.test('answers the connection refuses, again and again, do not stretch the offer\'s deadline', async (st) => {
    const w = await offeringWorld(st, [{ peerId: 'm', username: 'M' }]);
    const { mesh, P2P, clock } = w;
    const pc = mesh.peers.get('m').connection;
    for (let s = 0; s < 3; s++) {
      await w.sig.onSignal({ fromPeerId: 'm', payload: { type: 'answer', sdp: null } });
      await clock.advance(P2P.CONNECT_TIMEOUT_MS / 4);
    }
    await clock.advance(P2P.CONNECT_TIMEOUT_MS / 4);
    assert.equal(pc.closed, true);
    mesh.leaveRoom();
  });

  await t.test('answered late, in the back-off: no record is made, and the planned offer goes out', async (st) => {
    const w = await offeringWorld(st, [{ peerId: 'm', username: 'M' }]);
    const { mesh, P2P, clock, offersTo, events } = w;
    const status = events.status;
    await clock.advance(P2P.CONNECT_TIMEOUT_MS);
    assert.equal(mesh.peers.has('m'), false);
    assert.ok(events.status > status, 'the page is told of the closed connection');
    const made = FakePeerConnection.instances.length;
    const signals = w.sig.signals().length;
    await w.answer('m', offersTo('m')[0]);
    assert.equal(mesh.peers.has('m'), false);
    assert.equal(FakePeerConnection.instances.length, made);
    assert.equal(w.sig.signals().length, signals);
    await clock.until(() => offersTo('m').length === 2, 2 * P2P.RECONNECT_BASE_MS);
    mesh.leaveRoom();
  });

  // A page paused under an alert takes the offers that came meanwhile one after another once it is
  // back, and answers each: only the answer to the offer still open is set.
  await t.test('a member paused past the deadline answers both offers: connected by the second', async (st) => {
    const w = await offeringWorld(st, [{ peerId: 'm', username: 'M' }]);
    const { mesh, P2P, clock, offersTo } = w;
    await clock.until(() => offersTo('m').length === 2, P2P.CONNECT_TIMEOUT_MS + 2 * P2P.RECONNECT_BASE_MS);
    const [first, second] = offersTo('m');
    assert.notEqual(first.offerId, second.offerId);
    const pc = mesh.peers.get('m').connection;
    await w.answer('m', first);
    assert.equal(pc.signalingState, 'have-local-offer', 'the answer to the withdrawn offer is not set');
    await w.answer('m', second);
    assert.equal(pc.remoteDescription.sdp, `answer-to-${second.sdp}`);
    mesh.peers.get('m').dataChannel.open();
    await clock.advance(5 * P2P.CONNECT_TIMEOUT_MS);
    assert.equal(mesh.peers.get('m').connection, pc);
    assert.equal(offersTo('m').length, 2);
    mesh.leaveRoom();
  });
});

test('peer connections: an offer pending when its member or the room goes is not offered again', async (t) => {
  const rows = [
    { name: 'the member leaves', act: (w) => w.sig.onPeerLeft({ peerId: 'm' }) },
    { name: 'the room is left', act: (w) => w.mesh.leaveRoom() },
    // Its record stays, as the earlier room's connections do, until its deadline.
    { name: 'another room is joined that does not list it', act: (w) => joinListed(w.mesh, w.sig, [], 'r2') },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const w = await offeringWorld(st, [{ peerId: 'm', username: 'M' }]);
      const { mesh, P2P, clock, offersTo } = w;
      await clock.advance(P2P.CONNECT_TIMEOUT_MS / 2);
      await row.act(w);
      await clock.advance(10 * P2P.CONNECT_TIMEOUT_MS);
      assert.equal(mesh.peers.has('m'), false);
      assert.equal(FakePeerConnection.instances.at(-1).closed, true);
      assert.equal(offersTo('m').length, 1);
      mesh.leaveRoom();
    });
  }
});

// ---- chat --------------------------------------------------------------------------------------

test('sending a chat message: one packet to open channels, stored in persistent rooms, reported as own', async () => {
  const { mesh, events, CryptoHelper: C } = makeMesh({ username: '보내는이' });
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  await mesh.sendMessage('키 없음');
  assert.equal(events.messages.length + sig.calls.length, 0, 'no group key: nothing at all');

  await joinRoom(mesh);
  mesh.isPersistent = true;
  const open = addOpenPeer(mesh, 'p1', 'A');
  const connecting = new FakeChannel();
  mesh.peers.set('p2', { connection: new FakePeerConnection({}), dataChannel: connecting, username: 'B' });
  mesh.peers.set('p3', { connection: new FakePeerConnection({}), dataChannel: null, username: 'C' });
  await mesh.sendMessage('안녕 👋');
  const [packet] = open.packets();
  assert.deepEqual(Object.keys(packet), ['type', 'channelId', 'ciphertext', 'ttl']);
  assert.equal(packet.type, 'CHAT_MSG');
  assert.equal(packet.channelId, 'default');
  assert.equal(packet.ttl, 3);
  assert.equal(await C.decrypt(mesh.channelKeys.get('default'), packet.ciphertext), '안녕 👋');
  assert.equal(connecting.sent.length, 0);
  const store = sig.calls.find((c) => c[0] === 'storeMessage');
  assert.equal(store[1], 'default');
  assert.equal(store[2], packet.ciphertext);
  assert.ok(Number.isInteger(store[3]) && Math.abs(store[3] - Date.now()) < 5000);
  assert.deepEqual(events.messages, [{ roomName: '테스트방', sender: '보내는이', text: '안녕 👋', fileObj: null, channelId: 'default' }]);

  // A named channel; a new display name applies at once; nothing stored for a non-persistent room.
  mesh.isPersistent = false;
  mesh.setUsername('새이름');
  await mesh.sendMessage('x', 'c2');
  assert.equal(open.packets()[1].channelId, 'c2');
  assert.equal(events.messages[1].sender, '새이름');
  assert.equal(sig.calls.filter((c) => c[0] === 'storeMessage').length, 1);
});

test('receiving chat: sender names, channel fallback, wrong keys and junk packets', async () => {
  const con = recordingConsole();
  const a = makeMesh({ username: 'A' });
  const b = makeMesh({ username: 'B', console: con });
  await joinRoom(a.mesh);
  await joinRoom(b.mesh);
  const key = (id) => a.mesh._ensureChannelKey(id);
  const C = a.CryptoHelper;
  const fromNamed = addOpenPeer(b.mesh, 'pa', '앨리스');
  const fromUnnamed = addOpenPeer(b.mesh, 'pe', '');
  const chat = async (channelId, text) => ({ type: 'CHAT_MSG', ...(channelId === undefined ? {} : { channelId }), ciphertext: await C.encrypt(await key(channelId ?? 'default'), text), ttl: 3 });

  fromNamed.deliver(JSON.stringify(await chat('default', '첫째')));
  fromUnnamed.deliver(JSON.stringify(await chat('default', '둘째')));
  fromNamed.deliver(JSON.stringify(await chat(undefined, '채널 없음')));
  fromNamed.deliver(JSON.stringify(await chat('outside', '목록 밖')));
  const other = makeMesh();
  await joinRoom(other.mesh, { password: 'another-room' });
  fromNamed.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(await other.mesh._ensureChannelKey('default'), '못 읽음'), ttl: 3 }));
  for (const junk of ['not json', 'null', '42', '"text"', '[]', JSON.stringify({ type: 'NOPE' }), JSON.stringify({ type: 'CHAT_MSG', ciphertext: 5 })]) fromNamed.deliver(junk);
  fromNamed.deliver(JSON.stringify(await chat('default', '마지막')));
  await until(() => b.events.messages.length === 5);
  await settle(10);
  assert.deepEqual(b.events.messages.map((m) => [m.sender, m.text, m.channelId, m.fileObj, m.roomName]), [
    ['앨리스', '첫째', 'default', null, '테스트방'],
    ['알 수 없음', '둘째', 'default', null, '테스트방'],
    ['앨리스', '채널 없음', 'default', null, '테스트방'],
    ['앨리스', '목록 밖', 'outside', null, '테스트방'],
    ['앨리스', '마지막', 'default', null, '테스트방'],
  ]);
  assert.equal(con.lines.filter((l) => l.startsWith('Failed to decrypt chat message')).length, 2);
  assert.equal(fromNamed.readyState, 'open', 'bad packets leave the channel open');

  // Without a group key chat is dropped without a word.
  b.mesh.leaveRoom();
  const again = addOpenPeer(b.mesh, 'pa', '앨리스');
  const linesBefore = con.lines.length;
  again.deliver(JSON.stringify(await chat('default', '방 밖')));
  await settle(20);
  assert.equal(b.events.messages.length, 5);
  assert.equal(con.lines.length, linesBefore);
});

test('a channel\'s messages are handled one at a time in arrival order, also after it closed', async () => {
  const a = makeMesh();
  const b = makeMesh();
  await joinRoom(a.mesh);
  await joinRoom(b.mesh);
  const C = b.CryptoHelper;
  const key = await a.mesh._ensureChannelKey('default');
  const decrypt = C.decrypt;
  let release;
  const gate = new Promise((r) => { release = r; });
  C.decrypt = async (k, ct) => { const t = await decrypt(k, ct); if (t === 'slow') await gate; return t; };
  const ch = addOpenPeer(b.mesh, 'pa', 'A');
  ch.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(key, 'slow'), ttl: 3 }));
  ch.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(key, 'fast'), ttl: 3 }));
  ch.fireClose();
  await settle(30);
  assert.deepEqual(b.events.messages, [], 'the second waits for the first');
  release();
  await until(() => b.events.messages.length === 2);
  assert.deepEqual(b.events.messages.map((m) => m.text), ['slow', 'fast']);
  assert.deepEqual(b.events.messages.map((m) => m.sender), ['알 수 없음', '알 수 없음'], 'the record went with the close');
  C.decrypt = decrypt;
});

test('relay: only a numeric ttl is honoured and capped at 3; the inner message is shown with the neighbour\'s name', async (t) => {
  const rows = [
    { ttl: 2, forwarded: 1 },
    { ttl: 1, forwarded: 0 },
    { ttl: 3, forwarded: 2 },
    { ttl: 7, forwarded: 2 },
    { ttl: 1e9, forwarded: 2 },
    { ttl: 0, forwarded: null },
    { ttl: -1, forwarded: null },
    { ttl: undefined, forwarded: null },
    { ttl: null, forwarded: null },
    { ttl: '2', forwarded: null },
    { ttl: [2], forwarded: null },
  ];
  for (const row of rows) {
    await t.test(`ttl ${JSON.stringify(row.ttl)}`, async () => {
      const a = makeMesh();
      const b = makeMesh();
      await joinRoom(a.mesh);
      await joinRoom(b.mesh);
      const fromA = addOpenPeer(b.mesh, 'pA', 'A');
      const toC = addOpenPeer(b.mesh, 'pC', 'C');
      const toD = addOpenPeer(b.mesh, 'pD', 'D');
      const inner = { type: 'CHAT_MSG', channelId: 'default', ciphertext: await a.CryptoHelper.encrypt(await a.mesh._ensureChannelKey('default'), `ttl ${row.ttl}`), ttl: 3 };
      const relay = { type: 'MESH_RELAY', inner };
      if (row.ttl !== undefined) relay.ttl = row.ttl;
      fromA.deliver(JSON.stringify(relay));
      await until(() => b.events.messages.length === 1);
      assert.equal(b.events.messages[0].sender, 'A');
      assert.equal(b.events.messages[0].text, `ttl ${row.ttl}`);
      assert.equal(fromA.sent.length, 0, 'never back to the neighbour it came from');
      if (row.forwarded === null) {
        assert.equal(toC.sent.length + toD.sent.length, 0);
      } else {
        assert.equal(toC.sent.length, 1);
        assert.equal(toC.sent[0], toD.sent[0], 'serialised once');
        const out = JSON.parse(toC.sent[0]);
        assert.deepEqual(Object.keys(out), ['type', 'inner', 'ttl']);
        assert.deepEqual(out, { type: 'MESH_RELAY', inner, ttl: row.forwarded });
      }
    });
  }
});

test('relay: a message already handled is neither shown nor forwarded again', async () => {
  const a = makeMesh();
  const b = makeMesh();
  await joinRoom(a.mesh);
  await joinRoom(b.mesh);
  const C = a.CryptoHelper;
  const key = await a.mesh._ensureChannelKey('default');
  const fromA = addOpenPeer(b.mesh, 'pA', 'A');
  const fromE = addOpenPeer(b.mesh, 'pE', 'E');
  const toC = addOpenPeer(b.mesh, 'pC', 'C');
  const long = '긴 메시지 '.repeat(60); // a long envelope as well as short ones
  const inner = { type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(key, long), ttl: 3 };
  const relay = JSON.stringify({ type: 'MESH_RELAY', inner, ttl: 2 });
  fromA.deliver(relay);
  fromE.deliver(relay); // the same packet through a second neighbour
  fromA.deliver(relay); // and repeated by the first
  const direct = { type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(key, 'two'), ttl: 3 };
  fromA.deliver(JSON.stringify(direct));
  await settle(30);
  fromE.deliver(JSON.stringify({ type: 'MESH_RELAY', inner: direct, ttl: 3 })); // a copy of a message received directly
  // The same envelope with white space in it: it opens all the same, and is the same message.
  const spaced = ' ' + inner.ciphertext.replace(/(.{10})/g, '$1\n') + '\t';
  fromE.deliver(JSON.stringify({ type: 'MESH_RELAY', inner: { ...inner, ciphertext: spaced }, ttl: 2 }));
  await settle(50);
  assert.deepEqual(b.events.messages.map((m) => m.text), [long, 'two']);
  assert.equal(toC.sent.length, 1, 'forwarded once');

  // The own message coming back inside a relay is not shown as someone else's.
  await b.mesh.sendMessage('mine');
  const own = JSON.parse(toC.sent.at(-1));
  fromA.deliver(JSON.stringify({ type: 'MESH_RELAY', inner: own, ttl: 2 }));
  await settle(30);
  assert.deepEqual(b.events.messages.map((m) => m.text), [long, 'two', 'mine']);

  // The memory is bounded: the oldest entries are forgotten.
  const P2P = b.P2P;
  const envelopeNo = (i) => { const bytes = Buffer.alloc(40); bytes.writeUInt32BE(i, 0); return bytes.toString('base64'); };
  for (let i = 0; i < P2P.RECENT_MESSAGES_LIMIT + 10; i++) b.mesh._rememberMessage(envelopeNo(i));
  assert.equal(b.mesh._recentMessages.size, P2P.RECENT_MESSAGES_LIMIT);
  assert.equal(b.mesh._recentMessages.has(P2P.envelopeRef(envelopeNo(0))), false);
  assert.equal(b.mesh._rememberMessage(envelopeNo(0)), true);
  assert.equal(b.mesh._rememberMessage(envelopeNo(P2P.RECENT_MESSAGES_LIMIT + 9)), false);
});

test('an envelope\'s name comes from its decoded bytes: one envelope written several ways has one name', () => {
  const { P2P } = makeMesh();
  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  // 28 bytes (the shortest), and lengths whose base64 ends in no, one and two padding characters.
  for (const size of [28, 39, 41, 40, 300]) {
    const canonical = nodeCrypto.randomBytes(size).toString('base64');
    const ref = P2P.envelopeRef(canonical);
    // The form the names saved in histories so far have: first 16 and last 24 characters.
    assert.equal(ref, canonical.slice(0, 16) + canonical.slice(-24), `size ${size}`);
    const bare = canonical.replace(/=+$/, '');
    const last = bare.at(-1);
    const variants = [
      ' ' + canonical, canonical + '\r\n', canonical.replace(/(.{3})/g, '$1 '), canonical.slice(0, 15) + '\t' + canonical.slice(15),
      bare, bare.slice(0, -1) + (size % 3 ? ALPHABET[ALPHABET.indexOf(last) ^ 1] : last) + canonical.slice(bare.length),
    ];
    for (const v of variants) assert.equal(P2P.envelopeRef(v), ref, JSON.stringify(v));
    // Another nonce or another tag is another envelope.
    const bytes = Buffer.from(canonical, 'base64');
    for (const at of [0, 11, size - 16, size - 1]) {
      const other = Buffer.from(bytes);
      other[at] ^= 1;
      assert.notEqual(P2P.envelopeRef(other.toString('base64')), ref, `byte ${at}`);
    }
  }
  for (const junk of [null, 7, '', 'AAAA', nodeCrypto.randomBytes(27).toString('base64'), 'A'.repeat(41), '#'.repeat(60), 'AAAA=AAA'.repeat(8)]) {
    assert.equal(P2P.envelopeRef(junk), null, JSON.stringify(junk));
  }
});

test('relay: a packet without an inner chat message is not forwarded, so it cannot dodge the duplicate rule', async (t) => {
  const b = makeMesh();
  await joinRoom(b.mesh);
  const rows = [
    { name: 'no inner', relay: { type: 'MESH_RELAY', ttl: 3, junk: 'x'.repeat(1000) } },
    { name: 'inner null', relay: { type: 'MESH_RELAY', inner: null, ttl: 3 } },
    { name: 'inner a text', relay: { type: 'MESH_RELAY', inner: 'hello', ttl: 3 } },
    { name: 'inner without ciphertext', relay: { type: 'MESH_RELAY', inner: { type: 'CHAT_MSG' }, ttl: 3 } },
    { name: 'inner ciphertext not a text', relay: { type: 'MESH_RELAY', inner: { type: 'CHAT_MSG', ciphertext: 7 }, ttl: 3 } },
  ];
  for (const [i, row] of rows.entries()) {
    await t.test(row.name, async () => {
      const fromA = addOpenPeer(b.mesh, `pA${i}`, 'A');
      const toC = addOpenPeer(b.mesh, `pC${i}`, 'C');
      const text = JSON.stringify(row.relay);
      fromA.deliver(text);
      fromA.deliver(text); // the same packet again: still nothing goes out
      await settle(20);
      assert.equal(toC.sent.length, 0);
      assert.equal(fromA.readyState, 'open');
      b.mesh._cleanupPeer(`pA${i}`);
      b.mesh._cleanupPeer(`pC${i}`);
    });
  }
  assert.deepEqual(b.events.messages, []);
});

test('relay: an inner message that opens with no key of the room is dropped, not passed on', async () => {
  const b = makeMesh();
  await joinRoom(b.mesh);
  const stranger = makeMesh();
  await joinRoom(stranger.mesh, { password: 'another-room' });
  const fromA = addOpenPeer(b.mesh, 'pA', 'A');
  const toC = addOpenPeer(b.mesh, 'pC', 'C');
  const junk = [
    { type: 'CHAT_MSG', channelId: 'default', ciphertext: Buffer.from('never an envelope').toString('base64'), ttl: 3 },
    { type: 'CHAT_MSG', channelId: 'default', ciphertext: await stranger.CryptoHelper.encrypt(await stranger.mesh._ensureChannelKey('default'), 'x'), ttl: 3 },
    { type: 'CHAT_MSG', channelId: 'z'.repeat(20000), ciphertext: await b.CryptoHelper.encrypt(await b.mesh._ensureChannelKey('default'), 'y'), ttl: 3 },
  ];
  for (const inner of junk) fromA.deliver(JSON.stringify({ type: 'MESH_RELAY', inner, ttl: 2 }));
  await settle(50);
  assert.equal(toC.sent.length, 0);
  assert.deepEqual(b.events.messages, []);
  // One that opens is passed on, and only after it opened.
  const good = { type: 'CHAT_MSG', channelId: 'default', ciphertext: await b.CryptoHelper.encrypt(await b.mesh._ensureChannelKey('default'), '진짜'), ttl: 3 };
  fromA.deliver(JSON.stringify({ type: 'MESH_RELAY', inner: good, ttl: 2 }));
  await until(() => toC.sent.length === 1);
  assert.equal(JSON.parse(toC.sent[0]).ttl, 1);
  assert.deepEqual(b.events.messages.map((m) => m.text), ['진짜']);
});

test('channel ids: only short texts (or numbers) get a key, and keys of ids only peers named stay few', async () => {
  const con = recordingConsole();
  const b = makeMesh({ console: con });
  await joinRoom(b.mesh, { channels: [{ id: 'default', name: '일반', position: 0 }, { id: 7, name: '숫자', position: 1 }] });
  const P2P = b.P2P;
  for (const id of ['', 'x'.repeat(P2P.MAX_CHANNEL_ID_LENGTH + 1), {}, ['default'], true, NaN]) {
    assert.equal(await b.mesh._ensureChannelKey(id), null, JSON.stringify(id));
  }
  assert.ok(await b.mesh._ensureChannelKey('x'.repeat(P2P.MAX_CHANNEL_ID_LENGTH)));
  assert.ok(await b.mesh._ensureChannelKey(7));
  // A flood of channel ids from a peer: the room's own channels stay, the others are bounded.
  const fromA = addOpenPeer(b.mesh, 'pA', 'A');
  const a = makeMesh();
  await joinRoom(a.mesh);
  for (let i = 0; i < 200; i++) {
    const ch = `flood-${i}`;
    fromA.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: ch, ciphertext: await a.CryptoHelper.encrypt(await a.mesh._ensureChannelKey(ch), 'm' + i), ttl: 3 }));
  }
  fromA.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: 'q'.repeat(20000), ciphertext: 'AAAA', ttl: 3 }));
  await until(() => b.events.messages.length === 200);
  await settle(20);
  assert.ok(b.mesh.channelKeys.size <= P2P.FOREIGN_CHANNEL_KEYS_LIMIT + 3, `${b.mesh.channelKeys.size} keys cached`);
  assert.ok(b.mesh.channelKeys.has('default') && b.mesh.channelKeys.has(7));
  assert.equal(b.events.messages[199].channelId, 'flood-199', 'every message that opens is still delivered');
  assert.equal(con.lines.filter((l) => /channel id/.test(l)).length, 1, 'the over-long id is refused with a console line');
});

test('a chat message whose packet would exceed a channel\'s maximum message size is refused before anything happens', async () => {
  const { mesh, events, P2P } = makeMesh({ username: '보내는이' });
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  await joinRoom(mesh);
  mesh.isPersistent = true;
  const open = addOpenPeer(mesh, 'p1', 'A');
  const small = addOpenPeer(mesh, 'p2', 'B');
  mesh.peers.get('p2').connection.sctp = { maxMessageSize: 65536 };
  // The packet's size for a text of n ASCII bytes: the JSON around it plus the envelope's base64.
  const overhead = JSON.stringify({ type: 'CHAT_MSG', channelId: 'default', ciphertext: '', ttl: 3 }).length;
  const fits = (limit) => {
    let n = 0;
    while (overhead + 4 * Math.ceil((n + 1 + 28) / 3) <= limit) n++;
    return n;
  };
  const under = fits(65536);
  await assert.rejects(mesh.sendMessage('a'.repeat(under + 3)), (e) => e.code === P2P.MESSAGE_TOO_LONG);
  assert.equal(open.sent.length + small.sent.length + sig.calls.filter((c) => c[0] === 'storeMessage').length + events.messages.length, 0);
  await mesh.sendMessage('a'.repeat(under));
  assert.equal(small.sent.length, 1);
  assert.equal(Buffer.byteLength(small.sent[0]) <= 65536, true);

  // No connection says more than 256 KiB; three-byte characters count as three.
  mesh.peers.get('p2').connection.sctp = { maxMessageSize: Infinity };
  const wide = Math.floor(fits(262144) / 3);
  await assert.rejects(mesh.sendMessage('가'.repeat(wide + 1)), (e) => e.code === P2P.MESSAGE_TOO_LONG);
  await mesh.sendMessage('가'.repeat(wide - 1));
  assert.equal(open.sent.length, 2);
});

test('relay: a relay larger than a channel takes is not passed on to it', async () => {
  const b = makeMesh();
  await joinRoom(b.mesh);
  const fromA = addOpenPeer(b.mesh, 'pA', 'A');
  const toBig = addOpenPeer(b.mesh, 'pBig', 'C');
  const toSmall = addOpenPeer(b.mesh, 'pSmall', 'D');
  b.mesh.peers.get('pSmall').connection.sctp = { maxMessageSize: 16384 };
  const inner = { type: 'CHAT_MSG', channelId: 'default', ciphertext: await b.CryptoHelper.encrypt(await b.mesh._ensureChannelKey('default'), 'r'.repeat(20000)), ttl: 3 };
  fromA.deliver(JSON.stringify({ type: 'MESH_RELAY', inner, ttl: 2 }));
  await until(() => b.events.messages.length === 1);
  assert.equal(toBig.sent.length, 1);
  assert.equal(toSmall.sent.length, 0);
});

test('every chat message reaches onMessage with its envelope\'s name, the same on both ends', async () => {
  const a = makeMesh({ username: 'A' });
  const b = makeMesh({ username: 'B' });
  await joinRoom(a.mesh);
  await joinRoom(b.mesh);
  const out = addOpenPeer(a.mesh, 'pB', 'B');
  const inbound = addOpenPeer(b.mesh, 'pA', 'A');
  out.afterSend = (ch, data) => inbound.deliver(data);
  await a.mesh.sendMessage('하나');
  await until(() => b.events.messages.length === 1);
  const { ciphertext } = JSON.parse(out.sent[0]);
  assert.equal(a.events.refs[0], a.P2P.envelopeRef(ciphertext));
  assert.equal(b.events.refs[0], a.events.refs[0]);
  assert.equal(a.events.refs[0].length, 40);
  assert.equal(a.P2P.envelopeRef('short'), null);
});

// Two members of one display name: only the path that made a report can tell the user's own.
test('onMessage tells the user\'s own messages and files by where they were made, never by the sender\'s name', async () => {
  const NAME = '가온';
  const a = makeMesh({ username: NAME });
  const b = makeMesh({ username: NAME });
  await joinRoom(a.mesh);
  await joinRoom(b.mesh);
  const out = addOpenPeer(a.mesh, 'pB', NAME);
  const inbound = addOpenPeer(b.mesh, 'pA', NAME);
  out.afterSend = (ch, data) => inbound.deliver(typeof data === 'string' ? data : new Uint8Array(data));
  const key = await a.mesh._ensureChannelKey('default');
  const reports = (side) => side.events.messages.map((m, i) => [m.sender, m.text, side.events.owns[i]]);

  await a.mesh.sendMessage('내 글');
  await until(() => b.events.messages.length === 1);
  const inner = { type: 'CHAT_MSG', channelId: 'default', ciphertext: await a.CryptoHelper.encrypt(key, '건너온 글'), ttl: 3 };
  inbound.deliver(JSON.stringify({ type: 'MESH_RELAY', inner, ttl: 0 }));
  await until(() => b.events.messages.length === 2);
  await a.mesh.sendFile(new File([Buffer.alloc(40000, 1)], 'a.bin'));
  await until(() => b.events.progress.some((p) => p.status === 'completed'));

  assert.deepEqual(reports(a), [
    [NAME, '내 글', true],
    [NAME, '[파일 전송 시작: a.bin]', true],
  ]);
  assert.deepEqual(reports(b), [
    [NAME, '내 글', false],
    [NAME, '건너온 글', false],
    [NAME, '[파일 수신 대기: a.bin]', false],
    [NAME, '[파일 수신 완료: a.bin]', false],
  ]);
  // The sender's progress reports make no record of their own.
  assert.equal(a.events.messages.length, 2);
});

test('a chat message still being decrypted when the room is left or another room is joined is dropped', async (t) => {
  for (const step of ['leave', 'join another room']) {
    await t.test(step, async () => {
      const a = makeMesh();
      const b = makeMesh();
      await joinRoom(a.mesh);
      await joinRoom(b.mesh);
      const C = b.CryptoHelper;
      const key = await a.mesh._ensureChannelKey('default');
      const decrypt = C.decrypt;
      let release;
      const gate = new Promise((r) => { release = r; });
      C.decrypt = async (k, ct) => { const text = await decrypt(k, ct); await gate; return text; };
      const ch = addOpenPeer(b.mesh, 'pa', 'A');
      ch.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(key, 'old room'), ttl: 3 }));
      await settle(20);
      if (step === 'leave') b.mesh.leaveRoom();
      else await joinRoom(b.mesh, { password: 'another-room:pw' });
      release();
      await settle(30);
      C.decrypt = decrypt;
      assert.deepEqual(b.events.messages, [], 'it belongs to no room the page now shows');
    });
  }
});

test('a "room_joined" that answers a join made before the room was left does not enter the room again', async () => {
  FakePeerConnection.reset();
  const { mesh, events } = makeMesh();
  await mesh.initialize();
  const sig = new FakeSignaling();
  mesh.attachSignaling(sig);
  const answer = { roomId: 'r1', roomName: '방', persistent: true, channels: [{ id: 'default', name: '일반', position: 0 }], peers: [{ peerId: 'p1', username: 'A' }] };
  await joinRoom(mesh);
  mesh.roomId = null;
  mesh.leaveRoom(); // before the server's answer to the join arrived
  await sig.onRoomJoined(answer);
  assert.equal(mesh.roomId, null);
  assert.equal(mesh.isPersistent, false);
  assert.deepEqual(events.channels, []);
  assert.equal(FakePeerConnection.instances.length, 0, 'no offers to the members of a room left');
  assert.equal(sig.signals().length, 0);

  await joinRoom(mesh);
  mesh.roomId = null;
  await sig.onRoomJoined(answer); // the answer to the next join is taken
  assert.equal(mesh.roomId, 'r1');
  assert.equal(FakePeerConnection.instances.length, 1);
  FakePeerConnection.reset();
});

test('a "room_joined" is taken only for the room id the join asked for, compared as text', async () => {
  // asked: the room id the join names; answered: the answer's room id; taken: whether it is taken.
  const rows = [
    { asked: 'r1', answered: 'r1', taken: true },
    { asked: 'r1', answered: 'r0', taken: false },
    { asked: '5', answered: 5, taken: true },
    { asked: 'r1', answered: undefined, taken: false },
    { asked: 'r1', answered: { toString: 'r1' }, taken: false },
    { asked: '[object Object]', answered: {}, taken: false },
  ];
  for (const row of rows) {
    FakePeerConnection.reset();
    const { mesh, events } = makeMesh({ console: quiet });
    await mesh.initialize();
    const sig = new FakeSignaling();
    mesh.attachSignaling(sig);
    // Before any join, no answer is taken.
    await sig.onRoomJoined({ roomId: row.asked, roomName: '먼저', channels: [], peers: [] });
    assert.equal(mesh.roomId, null);
    mesh.channels = [{ id: 'default', name: '일반', position: 0 }];
    mesh.activeChannelId = 'default';
    await mesh.joinRoomWithPassword('hash', ROOM_PASSWORD, ROOM_SALT, row.asked);
    await sig.onRoomJoined({ roomId: row.answered, roomName: '방', persistent: false, channels: [], peers: [{ peerId: 'p1', username: 'A' }] });
    assert.equal(mesh.roomId !== null, row.taken, JSON.stringify(row));
    assert.equal(events.channels.length, row.taken ? 1 : 0);
    assert.equal(FakePeerConnection.instances.length, row.taken ? 1 : 0, 'no offers to the members of a room not asked for');
    assert.deepEqual(mesh.channels, row.taken ? [] : [{ id: 'default', name: '일반', position: 0 }]);
  }
  FakePeerConnection.reset();
});

// With another room password the mesh connects and every message fails to open; the protocol has no
// word for it, so the user is told: once per member and join, never for a relayed copy, whose
// author is not the member that passed it on.
test('a member whose messages do not open is named once per member and join', async () => {
  const b = makeMesh({ username: 'B' });
  const wrong = makeMesh();
  const right = makeMesh();
  await joinRoom(b.mesh);
  await joinRoom(wrong.mesh, { password: 'another-room' });
  await joinRoom(right.mesh);
  const C = b.CryptoHelper;
  const sealed = async (mesh, text) => ({ type: 'CHAT_MSG', channelId: 'default', ciphertext: await C.encrypt(await mesh._ensureChannelKey('default'), text), ttl: 3 });
  const alice = addOpenPeer(b.mesh, 'pa', '앨리스');
  const bob = addOpenPeer(b.mesh, 'pb', '밥');
  const carol = addOpenPeer(b.mesh, 'pc', '캐럴');

  for (let i = 0; i < 3; i++) alice.deliver(JSON.stringify(await sealed(wrong.mesh, `틀림${i}`)));
  carol.deliver(JSON.stringify({ type: 'MESH_RELAY', inner: await sealed(wrong.mesh, '전달됨'), ttl: 2 }));
  bob.deliver(JSON.stringify(await sealed(wrong.mesh, '밥도 틀림')));
  carol.deliver(JSON.stringify(await sealed(right.mesh, '읽힘')));
  await until(() => b.events.messages.length === 1);
  await settle(10);
  assert.deepEqual(b.events.unreadable, [['pa', '앨리스'], ['pb', '밥']]);

  // A new join is a new chance to be told; without a room nothing is said.
  await joinRoom(b.mesh);
  alice.deliver(JSON.stringify(await sealed(wrong.mesh, '다시')));
  await until(() => b.events.unreadable.length === 3);
  b.mesh.leaveRoom();
  const again = addOpenPeer(b.mesh, 'pa', '앨리스');
  again.deliver(JSON.stringify(await sealed(wrong.mesh, '방 밖')));
  await settle(20);
  assert.deepEqual(b.events.unreadable, [['pa', '앨리스'], ['pb', '밥'], ['pa', '앨리스']]);
});

test('a flood of packets that do not open costs a few console lines a second, the rest counted', async () => {
  const con = recordingConsole();
  const b = makeMesh({ console: con });
  await joinRoom(b.mesh);
  const fromA = addOpenPeer(b.mesh, 'pA', 'A');
  const junk = Buffer.alloc(60, 7).toString('base64');
  for (let i = 0; i < 50; i++) fromA.deliver(JSON.stringify({ type: 'CHAT_MSG', channelId: 'default', ciphertext: junk, ttl: 3 }));
  await until(() => con.lines.length === b.P2P.DROP_LINES_PER_SECOND + 1, 3000);
  const lines = con.lines.filter((l) => l.startsWith('Failed to decrypt chat message'));
  assert.equal(lines.length, b.P2P.DROP_LINES_PER_SECOND + 1);
  assert.match(lines.at(-1), /\(40 more like it in that second\)$/);
});
