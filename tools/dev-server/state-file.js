'use strict';
// The dev server's account state on disk, so that a restart keeps every enrolment, room, friendship and
// stored message. One JSON file, replaced whole (temporary file, fsync, rename) a moment after a change.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  Store, isBase64, sha256Hex, ROOM_KEY_HASH_RE, MAX_NAME_LENGTH, MAX_USERNAME_LENGTH, MAX_CIPHERTEXT_LENGTH,
} = require('./store.js');

const FORMAT = 1;
// A burst of requests (a page joining, a channel filling up) is written once, this long after its first change ...
const SAVE_DELAY_MS = 500;
// ... or, for a state so large that writing it takes a while (32 MiB took half a second), this many times the
// last write's duration: saving then takes at most a fifth of the server's time.
const SAVE_DELAY_PER_WRITE_TIME = 4;
const MAX_SAVE_DELAY_MS = 10000;
const HEX64_RE = /^[0-9a-f]{64}$/;
const HEX32_RE = /^[0-9a-f]{32}$/;

// $XDG_STATE_HOME when absolute (a relative one is to be ignored), else ~/.local/state. A folder of its own,
// not the program's: deleting the server's accounts must never touch the program's logs or its key.
function defaultStatePath(env = process.env) {
  const base = env.XDG_STATE_HOME && path.isAbsolute(env.XDG_STATE_HOME)
    ? env.XDG_STATE_HOME
    : path.join(env.HOME && path.isAbsolute(env.HOME) ? env.HOME : os.homedir(), '.local', 'state');
  return path.join(base, 'lorvex-dev-server', 'state.json');
}

function snapshot(store) {
  const sets = (map) => Object.fromEntries(Array.from(map, ([name, set]) => [name, Array.from(set)]));
  return {
    format: FORMAT,
    nextMessageId: store.nextMessageId,
    enrolmentKeys: Array.from(store.enrolmentKeys, ([keyHash, e]) => ({ keyHash, publicKey: e.publicKey, username: e.username, used: e.used })),
    devices: Array.from(store.devices, ([tokenHash, d]) => ({ tokenHash, deviceId: d.deviceId, username: d.username, publicKey: d.publicKey, revoked: d.revoked })),
    rooms: Array.from(store.roomsById.values(), (r) => ({
      roomId: r.roomId,
      roomKeyHash: r.roomKeyHash,
      name: r.name,
      persistent: r.persistent,
      roomSalt: r.roomSalt,
      channels: r.channels.map((c) => ({ id: c.id, name: c.name, messages: c.messages.map((m) => ({ id: m.id, ciphertext: m.ciphertext, sent_at: m.sent_at, owner: m.owner })) })),
    })),
    friends: sets(store.friends),
    friendRequests: sets(store.friendRequests),
    friendRequestRecords: Array.from(store.requestRecords.values(), (r) => ({
      fromDeviceId: r.fromDeviceId, fromPeerId: r.fromPeerId, fromUsername: r.fromUsername, fromPublicKey: r.fromPublicKey,
      targetKeyHash: r.targetKeyHash, takenBy: Array.from(r.takenBy),
    })),
  };
}

class ShapeError extends Error {}

function check(ok, what) { if (!ok) throw new ShapeError(what); }
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v, max) => typeof v === 'string' && v.length > 0 && v.length <= max && v.trim() === v;
const isArray = Array.isArray;

function unique(seen, value, what) {
  check(!seen.has(value), `${what} twice`);
  seen.add(value);
}

// A new Store holding exactly what the snapshot says, or a ShapeError naming the first thing wrong:
// nothing of a file in doubt is ever taken in part.
function restore(data, limits) {
  check(isObject(data) && data.format === FORMAT, 'not a state file of this format');
  const store = new Store(limits);
  check(isArray(data.enrolmentKeys) && isArray(data.devices) && isArray(data.rooms), 'lists missing');
  check(Number.isSafeInteger(data.nextMessageId) && data.nextMessageId >= 1, 'nextMessageId');

  for (const e of data.enrolmentKeys) {
    check(isObject(e) && HEX64_RE.test(e.keyHash) && typeof e.publicKey === 'string' && isBase64(e.publicKey)
      && isText(e.username, MAX_USERNAME_LENGTH) && typeof e.used === 'boolean', 'enrolment key');
    check(!store.enrolmentKeys.has(e.keyHash), 'enrolment key twice');
    store.enrolmentKeys.set(e.keyHash, { publicKey: e.publicKey, username: e.username, used: e.used });
  }

  const deviceIds = new Set();
  for (const d of data.devices) {
    check(isObject(d) && HEX64_RE.test(d.tokenHash) && typeof d.deviceId === 'string' && d.deviceId
      && isText(d.username, MAX_USERNAME_LENGTH) && typeof d.publicKey === 'string' && isBase64(d.publicKey)
      && typeof d.revoked === 'boolean', 'device');
    check(!store.devices.has(d.tokenHash), 'token twice');
    unique(deviceIds, d.deviceId, 'device id');
    store.devices.set(d.tokenHash, {
      deviceId: d.deviceId, username: d.username, publicKey: d.publicKey, publicKeyHash: sha256Hex(d.publicKey), revoked: d.revoked,
    });
  }

  const messageIds = new Set();
  for (const r of data.rooms) {
    check(isObject(r) && typeof r.roomId === 'string' && r.roomId && ROOM_KEY_HASH_RE.test(r.roomKeyHash)
      && isText(r.name, MAX_NAME_LENGTH) && typeof r.persistent === 'boolean' && HEX32_RE.test(r.roomSalt)
      && isArray(r.channels) && r.channels.length > 0, 'room');
    check(!store.roomsById.has(r.roomId) && !store.roomsByHash.has(r.roomKeyHash), 'room twice');
    const room = { roomId: r.roomId, roomKeyHash: r.roomKeyHash, name: r.name, persistent: r.persistent, roomSalt: r.roomSalt, channels: [], members: new Map() };
    for (const c of r.channels) {
      check(isObject(c) && typeof c.id === 'string' && c.id && isText(c.name, MAX_NAME_LENGTH) && isArray(c.messages), 'channel');
      check(!store.channels.has(c.id), 'channel twice');
      const channel = { id: c.id, name: c.name, position: room.channels.length, room, messages: [], bytes: 0 };
      let lastId = 0;
      for (const m of c.messages) {
        check(isObject(m) && Number.isSafeInteger(m.id) && m.id > lastId && m.id < data.nextMessageId
          && typeof m.ciphertext === 'string' && m.ciphertext && m.ciphertext.length <= MAX_CIPHERTEXT_LENGTH && isBase64(m.ciphertext)
          && Number.isSafeInteger(m.sent_at) && m.sent_at >= 0
          && (m.owner === null || isText(m.owner, MAX_USERNAME_LENGTH)), 'stored message');
        unique(messageIds, m.id, 'message id');
        lastId = m.id;
        channel.messages.push({ id: m.id, ciphertext: m.ciphertext, sent_at: m.sent_at, owner: m.owner });
        channel.bytes += m.ciphertext.length;
        if (m.owner !== null) store.storedBytes.set(m.owner, (store.storedBytes.get(m.owner) ?? 0) + m.ciphertext.length);
      }
      room.channels.push(channel);
      store.channels.set(channel.id, channel);
    }
    store.roomsById.set(room.roomId, room);
    store.roomsByHash.set(room.roomKeyHash, room);
  }

  for (const [field, target] of [['friends', store.friends], ['friendRequests', store.friendRequests]]) {
    check(isObject(data[field]), field);
    for (const [name, list] of Object.entries(data[field])) {
      check(isText(name, MAX_USERNAME_LENGTH) && isArray(list) && list.every((n) => isText(n, MAX_USERNAME_LENGTH) && n !== name), field);
      target.set(name, new Set(list));
    }
  }
  // Absent from files written before requests were kept for delivery: those start with none.
  const records = data.friendRequestRecords ?? [];
  check(isArray(records), 'friendRequestRecords');
  for (const r of records) {
    check(isObject(r) && isText(r.fromDeviceId, 128) && isText(r.fromPeerId, 128) && isText(r.fromUsername, MAX_USERNAME_LENGTH)
      && typeof r.fromPublicKey === 'string' && isBase64(r.fromPublicKey) && HEX64_RE.test(r.targetKeyHash)
      && isArray(r.takenBy) && r.takenBy.every((id) => isText(id, 128)), 'friend request record');
    const id = `${r.fromDeviceId} ${r.targetKeyHash}`;
    check(!store.requestRecords.has(id), 'friend request record twice');
    store.requestRecords.set(id, {
      fromDeviceId: r.fromDeviceId, fromPeerId: r.fromPeerId, fromUsername: r.fromUsername, fromPublicKey: r.fromPublicKey,
      targetKeyHash: r.targetKeyHash, takenBy: new Set(r.takenBy),
    });
  }
  store.nextMessageId = data.nextMessageId;
  return store;
}

// Reads the state at `file`: a fresh Store when there is none; a file that is not a state file is renamed
// aside (kept for a look, never overwritten) and the server starts empty. Other read failures throw: a
// file that cannot be read must not be replaced.
function loadStore(file, limits, { warn = (text) => console.error(text) } = {}) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return new Store(limits);
    throw new Error(`cannot read the state file ${file}: ${err.message}`);
  }
  try {
    return restore(JSON.parse(text), limits);
  } catch (err) {
    if (!(err instanceof SyntaxError || err instanceof ShapeError)) throw err;
    const aside = `${file}.unreadable-${new Date().toISOString().replace(/[:.]/g, '-')}`;
    try { fs.renameSync(file, aside); } catch (renameErr) {
      throw new Error(`the state file ${file} could not be read (${err.message}) nor moved aside: ${renameErr.message}`);
    }
    warn(`dev-server: the state file ${file} could not be read (${err.message}); it was moved to ${aside} and the server starts with no accounts`);
    return new Store(limits);
  }
}

function writeAtomically(file, text) {
  const dir = path.dirname(file);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const tmp = path.join(dir, `.${path.basename(file)}.${process.pid}.${Date.now()}.tmp`);
  const fd = fs.openSync(tmp, 'wx', 0o600);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } catch (err) {
    fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw err;
  }
  fs.closeSync(fd);
  try {
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
  // The rename itself survives a crash only once the folder is on disk.
  try {
    const dirFd = fs.openSync(dir, 'r');
    try { fs.fsyncSync(dirFd); } finally { fs.closeSync(dirFd); }
  } catch { /* folders that cannot be opened for fsync: the rename stands regardless */ }
}

// Writes the store to `file` a moment after a change; flush() writes at once what is pending.
function persistStore(store, file, { warn = (text) => console.error(text), delayMs = SAVE_DELAY_MS } = {}) {
  let timer = null;
  // Changes not yet on disk: kept past a failed write, so that the next change or the close writes them.
  let unsaved = false;
  let failing = false;
  let lastWriteMs = 0;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!unsaved) return;
    const started = Date.now();
    try {
      writeAtomically(file, JSON.stringify(snapshot(store)));
      unsaved = false;
      lastWriteMs = Date.now() - started;
      if (failing) warn(`dev-server: the state file ${file} is written again`);
      failing = false;
    } catch (err) {
      // Said once per run of failures; the next change tries again.
      if (!failing) warn(`dev-server: cannot write the state file ${file}: ${err.message}`);
      failing = true;
    }
  };
  store.onChange = () => {
    unsaved = true;
    if (timer !== null) return;
    const delay = Math.max(delayMs, Math.min(MAX_SAVE_DELAY_MS, SAVE_DELAY_PER_WRITE_TIME * lastWriteMs));
    timer = setTimeout(flush, delay).unref();
  };
  return { flush, stop() { flush(); store.onChange = null; } };
}

module.exports = { defaultStatePath, snapshot, restore, loadStore, persistStore, ShapeError };
