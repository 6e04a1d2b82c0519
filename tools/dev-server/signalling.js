'use strict';
// The signalling WebSocket: authentication, room membership, relay of connection set-up messages,
// friend-request routing and the store of persistent rooms' messages.
const crypto = require('node:crypto');
const { StoreError, channelRecord, ROOM_KEY_HASH_RE } = require('./store.js');

const PEER_ID_RE = /^[A-Za-z0-9_.:-]{1,128}$/;
// Frames are re-encoded when relayed and logged; far deeper than any message the page sends, far
// shallower than what exhausts the stack.
const MAX_FRAME_DEPTH = 32;
const SIGNALLING_LIMITS = {
  // Output a socket may leave unread before it is dropped; above the largest frame it can be sent.
  queuedBytesPerSocket: 4 * 1024 * 1024,
  // Frames beyond this within one second are dropped; far above what a page joining a busy room sends.
  framesPerSecond: 300,
  // A socket that has not authenticated by then is closed, as the program's own call server does.
  authTimeoutMs: 5000,
};

class Signalling {
  /**
   * @param {import('./store.js').Store} store
   * @param {{ log(entry: object): void, limits?: object }} hooks
   */
  constructor(store, hooks) {
    this.store = store;
    this.hooks = hooks;
    this.limits = { ...SIGNALLING_LIMITS, ...hooks.limits };
    this.peers = new Map(); // peerId -> connection (authenticated only)
    this.connections = new Set();
  }

  attach(ws) {
    const conn = { ws, device: null, peerId: null, room: null, channelId: null, secondStart: 0, framesThisSecond: 0 };
    this.connections.add(conn);
    const deadline = setTimeout(() => {
      if (conn.peerId === null) conn.ws.close(1008, 'no auth'); // never authenticated
    }, this.limits.authTimeoutMs).unref();
    ws.on('message', (data, isBinary) => this._onFrame(conn, data, isBinary));
    ws.on('close', () => { clearTimeout(deadline); this._onClose(conn); });
    ws.on('error', () => {});
    return conn;
  }

  send(conn, message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    this.hooks.log({ kind: 'ws-out', peerId: conn.peerId, data: text, frame: safeParse(text) });
    if (conn.ws.readyState !== conn.ws.OPEN) return;
    conn.ws.send(text);
    // A client that stops reading would make its replies pile up here without end.
    if (conn.ws.bufferedAmount > this.limits.queuedBytesPerSocket) {
      console.error(`[dev-server] dropping a socket with ${conn.ws.bufferedAmount} bytes of unread output`);
      conn.ws.terminate();
    }
  }

  _error(conn, text) { this.send(conn, { type: 'error', error: text }); }

  _onFrame(conn, data, isBinary) {
    const now = Date.now();
    if (now - conn.secondStart >= 1000) { conn.secondStart = now; conn.framesThisSecond = 0; }
    if (++conn.framesThisSecond > this.limits.framesPerSecond) {
      if (conn.framesThisSecond === this.limits.framesPerSecond + 1) this._error(conn, '메시지를 너무 빨리 보내고 있어 일부를 버렸습니다.');
      return;
    }
    // One bad frame costs its sender an error, never the process.
    try {
      this._handleFrame(conn, data, isBinary);
    } catch (err) {
      console.error('[dev-server] frame failed:', err);
      try { this._error(conn, '서버 오류'); } catch { /* the socket is gone */ }
    }
  }

  _handleFrame(conn, data, isBinary) {
    const text = isBinary ? null : data.toString('utf8');
    const tooDeep = text !== null && exceedsDepth(text, MAX_FRAME_DEPTH);
    this.hooks.log({ kind: 'ws-in', peerId: conn.peerId, data: text ?? `<binary ${data.length} bytes>`, frame: text === null || tooDeep ? undefined : safeParse(text) });
    if (text === null) return this._error(conn, '바이너리 메시지는 지원하지 않습니다.');
    if (tooDeep) return this._error(conn, `메시지가 너무 깊게 중첩되어 있습니다 (최대 ${MAX_FRAME_DEPTH}단계).`);
    const msg = safeParse(text);
    if (msg === undefined) return this._error(conn, '메시지가 올바른 JSON이 아닙니다.');
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') {
      return this._error(conn, '메시지 형식이 올바르지 않습니다.');
    }
    if (msg.type === 'auth') return this._auth(conn, msg);
    if (!conn.device) return this._error(conn, '먼저 인증해야 합니다.');
    const handler = HANDLERS.get(msg.type);
    if (!handler) return this._error(conn, `알 수 없는 메시지 유형입니다: ${msg.type.slice(0, 40)}`);
    try {
      handler.call(this, conn, msg);
    } catch (err) {
      if (err instanceof StoreError) return this._error(conn, err.message);
      throw err;
    }
  }

  _auth(conn, msg) {
    if (conn.device) return this._error(conn, '이미 인증되었습니다.');
    const device = this.store.deviceForToken(msg.token);
    if (!device) {
      this.send(conn, { type: 'auth_error', error: msg.token ? '유효하지 않은 토큰입니다.' : '토큰이 없습니다.' });
      conn.ws.close(4001, 'auth_error');
      return;
    }
    // The proposed id is kept when it is free or held by this same device (a reconnection); a socket
    // of the same device still holding it is replaced.
    let peerId = typeof msg.peerId === 'string' && PEER_ID_RE.test(msg.peerId) ? msg.peerId : null;
    const holder = peerId ? this.peers.get(peerId) : null;
    if (holder && holder.device !== device) peerId = null;
    else if (holder) this._drop(holder, true);
    if (!peerId) {
      do peerId = crypto.randomUUID(); while (this.peers.has(peerId));
    }
    conn.device = device;
    conn.peerId = peerId;
    this.peers.set(peerId, conn);
    this.send(conn, { type: 'auth_ok', peerId });
    for (const record of this.store.requestsOwedTo(device)) this._forwardRequest(conn, record);
  }

  // The request as the page reads it; the record counts as taken by the connection's device.
  _forwardRequest(conn, record) {
    this.send(conn, { type: 'friend_request', fromPeerId: record.fromPeerId, fromUsername: record.fromUsername, fromPublicKey: record.fromPublicKey });
    if (record.takenBy) this.store.markRequestTaken(record, conn.device);
  }

  _onClose(conn) {
    this.connections.delete(conn);
    this._drop(conn, false);
  }

  // Ends a connection's membership and frees its peer id; `close` also closes its socket.
  _drop(conn, close) {
    this._leave(conn);
    if (conn.peerId && this.peers.get(conn.peerId) === conn) this.peers.delete(conn.peerId);
    conn.device = null;
    if (close) {
      this.connections.delete(conn);
      try { conn.ws.close(4000, 'replaced'); } catch { /* already closing */ }
    }
  }

  _leave(conn) {
    const room = conn.room;
    if (!room) return;
    conn.room = null;
    conn.channelId = null;
    if (room.members.get(conn.peerId) === conn) room.members.delete(conn.peerId);
    for (const other of room.members.values()) this.send(other, { type: 'peer_left', peerId: conn.peerId });
  }

  connectionsForDevice(predicate) {
    return Array.from(this.peers.values()).filter((c) => predicate(c.device));
  }
}

// Whether JSON text opens more than `max` arrays or objects inside one another; brackets inside
// strings do not count. Malformed text is left to the parser.
function exceedsDepth(text, max) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // backslash: skip the escaped character
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > max) return true;
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    }
  }
  return false;
}

// A request to the requester's own key, which is not kept: told to its other connections only.
function requestRecordOf(conn) {
  return { fromPeerId: conn.peerId, fromUsername: conn.device.username, fromPublicKey: conn.device.publicKey };
}

function safeParse(text) {
  try { return JSON.parse(text); } catch { return undefined; }
}

const HANDLERS = new Map(Object.entries({
  join_room(conn, msg) {
    if (typeof msg.roomKeyHash !== 'string' || !ROOM_KEY_HASH_RE.test(msg.roomKeyHash)) throw new StoreError(400, '방 키 해시가 올바르지 않습니다.');
    const room = this.store.roomsByHash.get(msg.roomKeyHash);
    if (!room) throw new StoreError(404, '방을 찾을 수 없습니다.');
    const channelId = typeof msg.channelId === 'string' ? msg.channelId : null;
    const repeat = conn.room === room;
    if (!repeat) {
      this._leave(conn);
      conn.room = room;
      room.members.set(conn.peerId, conn);
    }
    conn.channelId = channelId;
    const peers = [];
    for (const [peerId, other] of room.members) {
      if (other !== conn) peers.push({ peerId, username: other.device.username });
    }
    this.send(conn, {
      type: 'room_joined', roomId: room.roomId, roomName: room.name, persistent: room.persistent,
      channels: room.channels.map(channelRecord), peers,
    });
    if (!repeat) {
      for (const other of room.members.values()) {
        if (other !== conn) this.send(other, { type: 'peer_joined', peerId: conn.peerId, username: conn.device.username });
      }
    }
  },

  leave_room(conn) {
    this._leave(conn);
  },

  switch_channel(conn, msg) {
    if (msg.channelId !== null && typeof msg.channelId !== 'string') throw new StoreError(400, '채널 id가 올바르지 않습니다.');
    if (conn.room) conn.channelId = msg.channelId;
  },

  // Set-up messages travel only between members of one room.
  signal(conn, msg) {
    const target = typeof msg.targetPeerId === 'string' ? this.peers.get(msg.targetPeerId) : undefined;
    if (!target || !conn.room || target.room !== conn.room || target === conn) throw new StoreError(404, '같은 방에서 대상 피어를 찾을 수 없습니다.');
    if (msg.payload === undefined) throw new StoreError(400, '시그널 내용이 없습니다.');
    this.send(target, { type: 'signal', fromPeerId: conn.peerId, payload: msg.payload });
  },

  // Routed by the public key bound to each device at enrolment, never by what a socket claims; the
  // requester is named by its enrolled user name, not by the name its payload claims. Every request is
  // kept, to an enrolled key or one enrolled later, so that it reaches the target's devices when they
  // sign in (see deliverOwedRequests); only the connected ones are told now, and the requester hears
  // when none was.
  friend_request(conn, msg) {
    const hash = typeof msg.targetPublicKeyHash === 'string' ? msg.targetPublicKeyHash.toLowerCase() : '';
    if (!ROOM_KEY_HASH_RE.test(hash)) throw new StoreError(400, '대상 공개키 해시가 올바르지 않습니다.');
    const record = this.store.keepFriendRequest(conn.device, conn.peerId, hash);
    const targets = this.connectionsForDevice((d) => d.publicKeyHash === hash).filter((c) => c !== conn);
    for (const target of targets) this._forwardRequest(target, record ?? requestRecordOf(conn));
    if (!this.store.devicesWithKeyHash(hash).length) throw new StoreError(404, '대상 공개키로 등록된 기기가 없습니다.');
    if (!targets.length) throw new StoreError(404, '대상 사용자가 접속해 있지 않습니다.');
  },

  store_message(conn, msg) {
    this.store.storeMessage(msg.channelId, msg.ciphertext, msg.sentAt, conn.device.username);
  },
}));

module.exports = { SIGNALLING_LIMITS, Signalling };
