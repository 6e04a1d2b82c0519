'use strict';
// Test doubles for the mesh manager's suites: data channels, peer connections, a signalling client
// and a host that keeps the file commands' contract in memory.
const nodeCrypto = require('node:crypto');
const { after } = require('node:test');
const { loadScripts, MemoryStorage } = require('./load.js');

// A data channel: records what is sent, lets a test deliver messages and fire events.
class FakeChannel extends EventTarget {
  constructor(label = 'chat') {
    super();
    this.label = label;
    this.readyState = 'connecting';
    this.bufferedAmount = 0;
    this.binaryType = 'blob';
    this.sent = [];
    this.afterSend = null; // (channel, data) => void, e.g. to raise bufferedAmount
    this.closeCalls = 0;
  }
  send(data) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError: channel not open');
    this.sent.push(typeof data === 'string' ? data : new Uint8Array(data.buffer ? data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) : data));
    if (this.afterSend) this.afterSend(this, data);
  }
  open() { this.readyState = 'open'; this.dispatchEvent(new Event('open')); }
  close() { this.closeCalls++; this.fireClose(); }
  fireClose() {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.dispatchEvent(new Event('close'));
  }
  deliver(data) { this.dispatchEvent(new MessageEvent('message', { data })); }
  texts() { return this.sent.filter((d) => typeof d === 'string'); }
  packets() { return this.texts().map((t) => JSON.parse(t)); }
  binaries() { return this.sent.filter((d) => typeof d !== 'string'); }
}

// A peer connection whose set-up steps settle at once, or never when `hang` names them
// (the way a real connection behaves when it is closed while a step is pending).
class FakePeerConnection extends EventTarget {
  static instances = [];
  static hang = new Set();
  static reset() { FakePeerConnection.instances = []; FakePeerConnection.hang = new Set(); }
  constructor(config) {
    super();
    this.config = config;
    this.signalingState = 'stable';
    this.localDescription = null;
    this.remoteDescription = null;
    this.channels = [];
    this.candidates = [];
    this.closed = false;
    FakePeerConnection.instances.push(this);
  }
  _step(name, fn) {
    if (this.closed) return Promise.reject(new Error('InvalidStateError'));
    if (FakePeerConnection.hang.has(name)) return new Promise(() => {});
    return Promise.resolve().then(fn);
  }
  createDataChannel(label, opts) { const ch = new FakeChannel(label); ch.opts = opts; this.channels.push(ch); return ch; }
  createOffer() { return this._step('createOffer', () => ({ type: 'offer', sdp: `offer-sdp-${FakePeerConnection.instances.indexOf(this)}` })); }
  createAnswer() { return this._step('createAnswer', () => ({ type: 'answer', sdp: `answer-sdp-${FakePeerConnection.instances.indexOf(this)}` })); }
  setLocalDescription(d) {
    return this._step('setLocalDescription', () => {
      this.localDescription = d;
      this.signalingState = d.type === 'offer' ? 'have-local-offer' : 'stable';
    });
  }
  setRemoteDescription(d) {
    return this._step('setRemoteDescription', () => {
      if (typeof d.sdp !== 'string') throw new Error('bad sdp');
      this.remoteDescription = d;
      this.signalingState = d.type === 'offer' ? 'have-remote-offer' : 'stable';
    });
  }
  addIceCandidate(c) {
    return this._step('addIceCandidate', () => {
      if (!this.remoteDescription) throw new Error('InvalidStateError: no remote description');
      this.candidates.push(c);
    });
  }
  close() { this.closed = true; this.signalingState = 'closed'; }
  emitCandidate(candidate) {
    const ev = new Event('icecandidate');
    ev.candidate = candidate ? { ...candidate, toJSON() { return candidate; } } : null;
    this.dispatchEvent(ev);
  }
  emitDataChannel(channel) {
    const ev = new Event('datachannel');
    ev.channel = channel;
    this.dispatchEvent(ev);
  }
}

// The slice of the signalling client the mesh manager uses; records every call.
class FakeSignaling {
  constructor() { this.calls = []; }
  joinRoom(...a) { this.calls.push(['joinRoom', ...a]); }
  leaveRoom() { this.calls.push(['leaveRoom']); }
  switchChannel(...a) { this.calls.push(['switchChannel', ...a]); }
  sendSignal(target, payload) { this.calls.push(['sendSignal', target, JSON.parse(JSON.stringify(payload))]); }
  storeMessage(...a) { this.calls.push(['storeMessage', ...a]); }
  signals() { return this.calls.filter((c) => c[0] === 'sendSignal').map(([, target, payload]) => ({ target, payload })); }
}

// Chunk cipher text made and read with Node's own AES-GCM: the native commands' contract.
function nativeEncrypt(key, chunk, chunkIndex) {
  if (key.length !== 32) throw 'Encryption key must be 32 bytes';
  const nonce = Buffer.alloc(12);
  nodeCrypto.randomBytes(8).copy(nonce, 0);
  nonce.writeUInt32BE(chunkIndex, 8);
  const c = nodeCrypto.createCipheriv('aes-256-gcm', Buffer.from(key), nonce);
  const ct = Buffer.concat([c.update(Buffer.from(chunk)), c.final()]);
  return Buffer.concat([nonce, ct, c.getAuthTag()]);
}
function nativeDecrypt(key, data) {
  if (key.length !== 32) throw 'Encryption key must be 32 bytes';
  if (data.length < 12) throw 'Encrypted chunk is too short';
  if (data.length < 28) throw 'Decryption failed';
  const buf = Buffer.from(data);
  const d = nodeCrypto.createDecipheriv('aes-256-gcm', Buffer.from(key), buf.subarray(0, 12));
  d.setAuthTag(buf.subarray(buf.length - 16));
  try {
    return Buffer.concat([d.update(buf.subarray(12, buf.length - 16)), d.final()]);
  } catch {
    throw 'Decryption failed';
  }
}

// A host with the three file commands over memory. `files` maps a path to its bytes;
// `fail` lets a test reject a command for chosen calls.
function fileHost({ fail = {} } = {}) {
  const calls = [];
  const files = new Map();
  const byTransfer = new Map();
  const count = {};
  const check = (name, args) => {
    count[name] = (count[name] || 0) + 1;
    if (fail[name] && fail[name](args, count[name])) throw `${name} failed`;
  };
  const commands = {
    encrypt_file_chunk: ({ key, chunk, chunkIndex }) => { check('encrypt_file_chunk', { key, chunk, chunkIndex }); return Array.from(nativeEncrypt(key, chunk, chunkIndex)); },
    decrypt_file_chunk: ({ key, encryptedChunk }) => { check('decrypt_file_chunk', { key, encryptedChunk }); return Array.from(nativeDecrypt(key, encryptedChunk)); },
    write_received_chunk: ({ filename, chunk, isFirst, transferId }) => {
      check('write_received_chunk', { filename, chunk, isFirst, transferId });
      const base = String(filename).split(/[/\\]/).pop();
      let path = byTransfer.get(transferId);
      if (isFirst || !path) {
        path = `/home/user/Downloads/${base}`;
        for (let n = 1; files.has(path) && isFirst; n++) path = `/home/user/Downloads/${base} (${n})`;
        byTransfer.set(transferId, path);
        if (isFirst) files.set(path, Buffer.alloc(0));
      }
      files.set(path, Buffer.concat([files.get(path) || Buffer.alloc(0), Buffer.from(chunk)]));
      return path;
    },
  };
  const invoke = async (name, args) => {
    calls.push({ name, args });
    const fn = commands[name];
    if (!fn) throw `unknown command ${name}`;
    return fn(args);
  };
  return { host: { core: { invoke } }, calls, files };
}

const QUIET_CONSOLE = { log() {}, info() {}, warn() {}, error() {} };
// Plain copy of a value made in the vm context, for deep comparisons across realms.
const plain = (v) => JSON.parse(JSON.stringify(v));

// Every mesh made here leaves its room once the file's tests are done: the deadline of a connection
// that never opened would otherwise keep the test process alive.
const meshes = [];
after(() => { for (const mesh of meshes.splice(0)) mesh.leaveRoom(); });

// A mesh manager in its own vm context (crypto.js + p2p.js), with recorded callbacks.
function makeMesh({ host, username = '나', localStorage, console: con } = {}) {
  const env = loadScripts(['crypto.js', 'p2p.js'], {
    host,
    localStorage: localStorage ?? new MemoryStorage(),
    console: con ?? QUIET_CONSOLE,
    globals: { RTCPeerConnection: FakePeerConnection, MessageEvent, Event, EventTarget },
  });
  const events = { messages: [], refs: [], owns: [], progress: [], status: 0, channels: [], peerUpdates: [], unreadable: [] };
  const P2P = env.get('P2PMeshManager');
  const mesh = new P2P({
    username,
    onMessage: (roomName, sender, text, fileObj, channelId, ref, own) => {
      events.messages.push({ roomName, sender, text, fileObj, channelId });
      events.refs.push(ref);
      events.owns.push(own);
    },
    onStatusChange: () => { events.status++; },
    onFileProgress: (fileId, progress, speed, status, filename) => events.progress.push({ fileId, progress, speed, status, filename, argc: filename === undefined ? 4 : 5 }),
    onChannelUpdate: (channels) => events.channels.push(channels),
    onPeerUpdate: (event, peerId, name) => events.peerUpdates.push([event, peerId, name]),
    onUnreadableMember: (peerId, name) => events.unreadable.push([peerId, name]),
  });
  meshes.push(mesh);
  return { env, mesh, events, P2P, CryptoHelper: env.get('CryptoHelper') };
}

// Gives the mesh an open channel to a peer, as if the connection had been made.
function addOpenPeer(mesh, peerId, username) {
  const channel = new FakeChannel();
  const connection = new FakePeerConnection({});
  connection.closeCalls = 0;
  const origClose = connection.close.bind(connection);
  connection.close = () => { connection.closeCalls++; origClose(); };
  // Connected in the room the mesh is in, as a connection made there is.
  mesh.peers.set(peerId, { connection, dataChannel: channel, username, roomId: mesh.roomId });
  mesh._setupDataChannel(peerId, channel);
  channel.open();
  return channel;
}

const ROOM_PASSWORD = '5d0c4a9e-2f0b-4d7e-8a51-6c3b9e1f2a70:비밀';
const ROOM_SALT = '00112233445566778899aabbccddeeff';

async function joinRoom(mesh, { channels = [{ id: 'default', name: '일반', position: 0 }], active = 'default', password = ROOM_PASSWORD } = {}) {
  mesh.channels = channels;
  mesh.activeChannelId = active;
  await mesh.joinRoomWithPassword('hash', password, ROOM_SALT);
  mesh.roomId = 'room-1';
  mesh.roomName = '테스트방';
}

// Waits until the mesh's queued work has run (timers and microtasks).
const settle = (ms = 5) => new Promise((r) => setTimeout(r, ms));
async function until(pred, ms = 3000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await settle(2);
  }
}

module.exports = {
  FakeChannel, FakePeerConnection, FakeSignaling, fileHost, nativeEncrypt, nativeDecrypt,
  makeMesh, addOpenPeer, joinRoom, settle, plain, until, ROOM_PASSWORD, ROOM_SALT,
};
