'use strict';
// Account state of the dev server: enrolment keys, enrolled devices, rooms with their channels, stored
// messages and friend lists. Kept in memory; `onChange` tells whoever writes it to a file (state-file.js).
const crypto = require('node:crypto');

const MAX_NAME_LENGTH = 100;
const MAX_USERNAME_LENGTH = 40;
const MAX_STORED_PER_CHANNEL = 5000;
const MAX_CIPHERTEXT_LENGTH = 512 * 1024;
const ROOM_KEY_HASH_RE = /^[0-9a-f]{64}$/;
// Whole groups of four, padding only at the end. Tested as length plus one flat character class: the
// grouped pattern backtracks and took a third of a second for one 512 KiB envelope.
const BASE64_CHARS_RE = /^[A-Za-z0-9+/]*={0,2}$/;
const isBase64 = (text) => text.length % 4 === 0 && BASE64_CHARS_RE.test(text);
const DEFAULT_CHANNEL_NAME = '일반';
// Bounds one client could otherwise stretch without end; tests shrink them through the server's `limits`.
const STORE_LIMITS = {
  channelsPerRoom: 100,
  // Stored envelopes: a channel keeps its newest ones within this many bytes, dropping the oldest ...
  storedBytesPerChannel: 32 * 1024 * 1024,
  // ... and an account's store_message is refused while its envelopes still stored would pass this.
  storedBytesPerAccount: 128 * 1024 * 1024,
  // One fetch answers at most this many messages and bytes of envelopes (always at least one message).
  fetchPageMessages: 500,
  fetchPageBytes: 2 * 1024 * 1024,
  // Friend requests kept per requesting device, one per target key; past it the oldest goes.
  friendRequestsPerDevice: 200,
};

// A thrown StoreError carries the HTTP status and the Korean text the page shows.
class StoreError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

const randomHex = (bytes) => crypto.randomBytes(bytes).toString('hex');
const sha256Hex = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

// The device's public key text: base64 of a P-256 SubjectPublicKeyInfo. White space from pasting is dropped.
function normalisePublicKey(text) {
  if (typeof text !== 'string') throw new StoreError(400, '공개키가 필요합니다.');
  const compact = text.replace(/\s+/g, '');
  if (!compact) throw new StoreError(400, '공개키가 필요합니다.');
  if (!isBase64(compact)) throw new StoreError(400, '공개키 형식이 올바르지 않습니다.');
  try {
    const key = crypto.createPublicKey({ key: Buffer.from(compact, 'base64'), format: 'der', type: 'spki' });
    if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails?.namedCurve !== 'prime256v1') throw new Error('curve');
  } catch {
    throw new StoreError(400, '공개키 형식이 올바르지 않습니다.');
  }
  return compact;
}

function cleanName(value, { max, missing, tooLong }) {
  if (typeof value !== 'string' || !value.trim()) throw new StoreError(400, missing);
  const name = value.trim();
  if (name.length > max) throw new StoreError(400, tooLong);
  return name;
}

class Store {
  constructor(limits = {}) {
    this.limits = { ...STORE_LIMITS, ...limits };
    // Keys and tokens are held by their SHA-256 only, so the state file never holds a secret that works.
    this.enrolmentKeys = new Map(); // sha256(key) -> { publicKey, username, used }
    this.devices = new Map(); // sha256(token) -> device (without the token)
    this.roomsByHash = new Map();
    this.roomsById = new Map();
    this.channels = new Map(); // channelId -> { id, name, position, room, messages: [], bytes: their envelopes' length }
    this.friends = new Map(); // username -> Set of usernames
    this.friendRequests = new Map(); // username -> Set of the usernames it has sent a request to
    // The requests themselves, for delivery: `${fromDeviceId} ${targetKeyHash}` -> { fromDeviceId,
    // fromPeerId, fromUsername, fromPublicKey, targetKeyHash, takenBy: Set of device ids }, oldest first.
    this.requestRecords = new Map();
    this.storedBytes = new Map(); // username -> bytes of its envelopes still stored
    this.nextMessageId = 1;
    this.onChange = null;
  }

  _changed() { if (this.onChange) this.onChange(); }

  issueEnrolmentKey(publicKeyText, { username } = {}) {
    const publicKey = normalisePublicKey(publicKeyText);
    let name;
    if (username === undefined || username === null || (typeof username === 'string' && !username.trim())) {
      name = `사용자-${randomHex(2)}`;
    } else {
      name = cleanName(username, { max: MAX_USERNAME_LENGTH, missing: '사용자 이름이 올바르지 않습니다.', tooLong: `사용자 이름은 ${MAX_USERNAME_LENGTH}자 이하여야 합니다.` });
    }
    // Readable groups, no look-alike characters.
    const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
    const bytes = crypto.randomBytes(16);
    let raw = '';
    for (const b of bytes) raw += alphabet[b % alphabet.length];
    const key = raw.match(/.{4}/g).join('-');
    this.enrolmentKeys.set(sha256Hex(key), { publicKey, username: name, used: false });
    this._changed();
    return { activationKey: key, username: name };
  }

  // Accepts a key once, and only together with the public key it was issued for.
  activate(activationKey, publicKeyText) {
    if (typeof activationKey !== 'string' || !activationKey.trim()) throw new StoreError(400, '활성화 키를 입력하세요.');
    if (typeof publicKeyText !== 'string' || !publicKeyText) throw new StoreError(400, '공개키가 필요합니다.');
    const entry = this.enrolmentKeys.get(sha256Hex(activationKey.trim().toUpperCase()));
    if (!entry) throw new StoreError(401, '활성화 키가 올바르지 않습니다.');
    if (entry.used) throw new StoreError(409, '이미 사용된 활성화 키입니다.');
    if (publicKeyText.replace(/\s+/g, '') !== entry.publicKey) throw new StoreError(401, '활성화 키가 이 기기의 공개키와 맞지 않습니다.');
    entry.used = true;
    return this.addDevice(entry.publicKey, entry.username);
  }

  // Answers the device together with its token, which only this answer ever carries.
  addDevice(publicKey, username) {
    const token = randomHex(32);
    const device = {
      deviceId: crypto.randomUUID(),
      username,
      publicKey,
      publicKeyHash: sha256Hex(publicKey),
      revoked: false,
    };
    this.devices.set(sha256Hex(token), device);
    // Requests that waited for this key now ask the account that holds it.
    for (const r of this.requestRecords.values()) {
      if (r.targetKeyHash === device.publicKeyHash) this.addFriendRequest(r.fromUsername, username);
    }
    this._changed();
    return { ...device, token };
  }

  deviceForToken(token) {
    if (typeof token !== 'string' || !token) return null;
    const device = this.devices.get(sha256Hex(token));
    return device && !device.revoked ? device : null;
  }

  // Devices that can still sign in with a key: a revoked token's device is no longer reachable.
  devicesWithKeyHash(hash) {
    return Array.from(this.devices.values()).filter((d) => !d.revoked && d.publicKeyHash === hash);
  }

  revokeToken(token) {
    const device = typeof token === 'string' ? this.devices.get(sha256Hex(token)) : undefined;
    if (device && !device.revoked) { device.revoked = true; this._changed(); }
  }

  createRoom({ name, roomKeyHash, persistent }) {
    if (typeof roomKeyHash !== 'string' || !ROOM_KEY_HASH_RE.test(roomKeyHash)) throw new StoreError(400, '방 키 해시가 올바르지 않습니다.');
    if (persistent !== undefined && typeof persistent !== 'boolean') throw new StoreError(400, '영구 보관 설정이 올바르지 않습니다.');
    const roomName = cleanName(name, { max: MAX_NAME_LENGTH, missing: '방 이름을 입력하세요.', tooLong: `방 이름은 ${MAX_NAME_LENGTH}자 이하여야 합니다.` });
    // One record per room key hash: a repeated creation answers the existing record, so every member
    // keeps deriving its keys from the same salt and channel ids.
    const existing = this.roomsByHash.get(roomKeyHash);
    if (existing) return { room: existing, created: false };
    const room = {
      roomId: crypto.randomUUID(),
      roomKeyHash,
      name: roomName,
      persistent: persistent === true,
      roomSalt: randomHex(16),
      channels: [],
      members: new Map(), // peerId -> connection
    };
    this.roomsByHash.set(roomKeyHash, room);
    this.roomsById.set(room.roomId, room);
    this.addChannel(room, DEFAULT_CHANNEL_NAME);
    this._changed();
    return { room, created: true };
  }

  addChannel(room, name) {
    if (room.channels.length >= this.limits.channelsPerRoom) {
      throw new StoreError(409, `한 방에는 채널을 ${this.limits.channelsPerRoom}개까지 만들 수 있습니다.`);
    }
    const channelName = cleanName(name, { max: MAX_NAME_LENGTH, missing: '채널 이름을 입력하세요.', tooLong: `채널 이름은 ${MAX_NAME_LENGTH}자 이하여야 합니다.` });
    const channel = { id: crypto.randomUUID(), name: channelName, position: room.channels.length, room, messages: [], bytes: 0 };
    room.channels.push(channel);
    this.channels.set(channel.id, channel);
    this._changed();
    return channel;
  }

  // `owner` is the storing account's user name, or null for fixtures that belong to no account.
  storeMessage(channelId, ciphertext, sentAt, owner = null) {
    const channel = typeof channelId === 'string' ? this.channels.get(channelId) : undefined;
    if (!channel) throw new StoreError(404, '채널을 찾을 수 없습니다.');
    if (typeof ciphertext !== 'string' || !ciphertext || ciphertext.length > MAX_CIPHERTEXT_LENGTH || !isBase64(ciphertext)) {
      throw new StoreError(400, '암호문 형식이 올바르지 않습니다.');
    }
    if (!Number.isSafeInteger(sentAt) || sentAt < 0) throw new StoreError(400, '보낸 시각이 올바르지 않습니다.');
    const size = ciphertext.length;
    if (owner !== null && (this.storedBytes.get(owner) ?? 0) + size > this.limits.storedBytesPerAccount) {
      throw new StoreError(413, '이 계정이 보관한 메시지가 저장 한도를 넘어 더 보관할 수 없습니다.');
    }
    const message = { id: this.nextMessageId++, ciphertext, sent_at: sentAt, owner };
    channel.messages.push(message);
    channel.bytes += size;
    if (owner !== null) this.storedBytes.set(owner, (this.storedBytes.get(owner) ?? 0) + size);
    while (channel.messages.length > 1
      && (channel.messages.length > MAX_STORED_PER_CHANNEL || channel.bytes > this.limits.storedBytesPerChannel)) {
      this._forget(channel, channel.messages.shift());
    }
    this._changed();
    return storedRecord(message);
  }

  _forget(channel, message) {
    channel.bytes -= message.ciphertext.length;
    if (message.owner === null) return;
    const left = this.storedBytes.get(message.owner) - message.ciphertext.length;
    if (left > 0) this.storedBytes.set(message.owner, left); else this.storedBytes.delete(message.owner);
  }

  // The newest of the channel's messages with after < id < before that fit in one page, oldest first;
  // `more` tells that older ones were left out (the next page: before = the first id answered).
  // after = 0 and no before: the newest page of the whole channel.
  messagePage(channelId, { after = 0, before = Infinity, limit = Infinity } = {}) {
    const channel = this.channels.get(channelId);
    if (!channel) throw new StoreError(404, '채널을 찾을 수 없습니다.');
    const count = Math.min(limit, this.limits.fetchPageMessages);
    const page = [];
    let bytes = 0;
    let i = channel.messages.length - 1;
    while (i >= 0 && channel.messages[i].id >= before) i--;
    for (; i >= 0 && channel.messages[i].id > after; i--) {
      const m = channel.messages[i];
      if (page.length === count || (page.length > 0 && bytes + m.ciphertext.length > this.limits.fetchPageBytes)) break;
      bytes += m.ciphertext.length;
      page.push(storedRecord(m));
    }
    return { messages: page.reverse(), more: i >= 0 && channel.messages[i].id > after };
  }

  // A friendship stands once each side has asked the other, whether or not either was online then.
  addFriendRequest(from, to) {
    if (from === to) return;
    if (!this.friendRequests.has(from)) this.friendRequests.set(from, new Set());
    this.friendRequests.get(from).add(to);
    this._changed();
    if (this.friendRequests.get(to)?.has(from)) this.addFriendship(from, to);
  }

  // Keeps a request of `device` (signed in as `peerId`) to whatever device holds the key of this hash,
  // enrolled yet or not. A repeated one replaces the earlier record, is the newest again and is owed to
  // every device anew. Answers null for a request to the device's own key, which is not kept.
  keepFriendRequest(device, peerId, targetKeyHash) {
    if (targetKeyHash === device.publicKeyHash) return null;
    for (const username of new Set(this.devicesWithKeyHash(targetKeyHash).map((d) => d.username))) {
      this.addFriendRequest(device.username, username);
    }
    const id = `${device.deviceId} ${targetKeyHash}`;
    this.requestRecords.delete(id);
    const record = {
      fromDeviceId: device.deviceId, fromPeerId: peerId, fromUsername: device.username, fromPublicKey: device.publicKey,
      targetKeyHash, takenBy: new Set(),
    };
    this.requestRecords.set(id, record);
    const own = Array.from(this.requestRecords.values()).filter((r) => r.fromDeviceId === device.deviceId);
    for (const old of own.slice(0, Math.max(0, own.length - this.limits.friendRequestsPerDevice))) {
      this.requestRecords.delete(`${old.fromDeviceId} ${old.targetKeyHash}`);
    }
    this._changed();
    return record;
  }

  markRequestTaken(record, device) {
    if (record.takenBy.has(device.deviceId)) return;
    record.takenBy.add(device.deviceId);
    this._changed();
  }

  // What a device signing in is owed, oldest first: the requests to its key that none of its
  // connections has taken, and those of the friendships its account holds, taken or not.
  requestsOwedTo(device) {
    const friends = this.friends.get(device.username);
    return Array.from(this.requestRecords.values()).filter((r) => r.targetKeyHash === device.publicKeyHash
      && (!r.takenBy.has(device.deviceId) || friends?.has(r.fromUsername)));
  }

  addFriendship(a, b) {
    if (a === b) return;
    for (const [x, y] of [[a, b], [b, a]]) {
      if (!this.friends.has(x)) this.friends.set(x, new Set());
      this.friends.get(x).add(y);
    }
    this._changed();
  }

  friendsOf(username) {
    return Array.from(this.friends.get(username) ?? []);
  }
}

function roomRecord(room) {
  return {
    roomId: room.roomId,
    name: room.name,
    roomSalt: room.roomSalt,
    persistent: room.persistent,
    channels: room.channels.map(channelRecord),
  };
}

function storedRecord(m) { return { id: m.id, ciphertext: m.ciphertext, sent_at: m.sent_at }; }

function channelRecord(c) { return { id: c.id, name: c.name, position: c.position }; }

module.exports = {
  STORE_LIMITS, Store, StoreError, roomRecord, channelRecord, sha256Hex, normalisePublicKey, isBase64,
  ROOM_KEY_HASH_RE, MAX_NAME_LENGTH, MAX_USERNAME_LENGTH, MAX_CIPHERTEXT_LENGTH,
};
