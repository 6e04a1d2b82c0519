'use strict';
// Signalling client: the page's one WebSocket session with the account server. It authenticates,
// carries room membership, connection set-up, friend requests and stored messages, reconnects by
// itself and stops for good when the server refuses the token.

const SIGNAL_FIRST_RECONNECT_MS = 2000;
const SIGNAL_MAX_RECONNECT_MS = 30000;
const SIGNAL_RECONNECT_FACTOR = 1.5;
const SIGNAL_SOCKET_OPEN = 1;
const SIGNAL_AUTH_ERROR_PREFIX = '인증 오류: ';
const SIGNAL_CALLBACKS = [
  'onConnected', 'onDisconnected', 'onError', 'onFriendRequest',
  'onRoomJoined', 'onPeerJoined', 'onPeerLeft', 'onSignal',
];
const SIGNAL_RECEIVED_TYPES = new Set([
  'auth_ok', 'auth_error', 'room_joined', 'peer_joined', 'peer_left', 'signal', 'friend_request', 'error',
]);
const SIGNAL_MESSAGE_CALLBACKS = new Map([
  ['room_joined', 'onRoomJoined'],
  ['peer_joined', 'onPeerJoined'],
  ['peer_left', 'onPeerLeft'],
  ['signal', 'onSignal'],
  ['friend_request', 'onFriendRequest'],
]);

class SignalingClient {
  // "http…" becomes "ws…" ("https" thus "wss"); any other form is used as it is. Always ends in "/".
  static signalingUrl(serverUrl) {
    const url = String(serverUrl);
    return (url.slice(0, 4) === 'http' ? 'ws' + url.slice(4) : url) + '/';
  }

  static _errorText(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  constructor(serverUrl, options) {
    const opts = options || {};
    this.wsUrl = SignalingClient.signalingUrl(serverUrl);
    this.ws = null;
    this.connected = false;
    this.reconnectDelay = SIGNAL_FIRST_RECONNECT_MS;
    this.maxReconnectDelay = SIGNAL_MAX_RECONNECT_MS;
    this._reconnectTimer = null;
    this._destroyed = false;
    this._token = null;
    this._publicKey = null;
    this._peerId = null;
    this._pendingRoom = null;
    this._inbox = [];
    this._dispatching = false;
    // Set as soon as an "auth_error" arrives, even while earlier messages are still being handled,
    // so the server's close that follows it is not taken for a lost connection.
    this._authRefused = false;
    for (const name of SIGNAL_CALLBACKS) {
      this[name] = typeof opts[name] === 'function' ? opts[name] : () => {};
    }
  }

  connect(token, publicKeyBase64, peerId) {
    if (this._destroyed) return;
    this._token = token ?? null;
    this._publicKey = publicKeyBase64;
    this._peerId = peerId;
    this._cancelReconnect();
    this._discardSocket();
    this._openSocket();
  }

  joinRoom(roomKeyHash, channelId = null) {
    const request = { roomKeyHash, channelId: channelId ?? null };
    if (this.connected && !this._destroyed) {
      this._send({ type: 'join_room', roomKeyHash: request.roomKeyHash, channelId: request.channelId });
    } else {
      this._pendingRoom = request;
    }
  }

  leaveRoom() {
    this._pendingRoom = null;
    this._send({ type: 'leave_room' });
  }

  switchChannel(channelId) {
    this._send({ type: 'switch_channel', channelId });
  }

  sendSignal(targetPeerId, payload) {
    this._send({ type: 'signal', targetPeerId, payload });
  }

  sendFriendRequest(targetPublicKeyHash, payload) {
    this._send({ type: 'friend_request', targetPublicKeyHash, payload });
  }

  storeMessage(channelId, ciphertext, sentAt) {
    this._send({ type: 'store_message', channelId, ciphertext, sentAt });
  }

  destroy() {
    this._destroyed = true;
    this._cancelReconnect();
    this._discardSocket();
    this.connected = false;
    this._inbox.length = 0;
  }

  _openSocket() {
    if (this._destroyed) return;
    let ws;
    try {
      ws = new WebSocket(this.wsUrl);
    } catch (err) {
      console.warn('[Signal] 소켓을 만들 수 없음:', err && err.message);
      this._scheduleReconnect();
      return;
    }
    this.ws = ws;
    this._authRefused = false;
    ws.onopen = () => {
      if (ws !== this.ws) return;
      this.reconnectDelay = SIGNAL_FIRST_RECONNECT_MS;
      this._send({ type: 'auth', token: this._token ?? null, publicKey: this._publicKey, peerId: this._peerId });
    };
    ws.onmessage = (event) => {
      if (ws !== this.ws || this._destroyed) return;
      this._receive(event.data);
    };
    ws.onclose = () => {
      if (ws !== this.ws) return;
      this.ws = null;
      this.connected = false;
      if (this._authRefused || this._destroyed) return;
      this._invoke('onDisconnected');
      this._scheduleReconnect();
    };
    ws.onerror = () => {};
  }

  _scheduleReconnect() {
    if (this._destroyed) return;
    this._cancelReconnect();
    this._reconnectTimer = setTimeout(() => {
      this._reconnectTimer = null;
      this.reconnectDelay = Math.min(this.reconnectDelay * SIGNAL_RECONNECT_FACTOR, this.maxReconnectDelay);
      this._openSocket();
    }, this.reconnectDelay);
  }

  _cancelReconnect() {
    if (this._reconnectTimer !== null) {
      clearTimeout(this._reconnectTimer);
      this._reconnectTimer = null;
    }
  }

  // Detaches the close handler before closing, so neither onDisconnected nor a new attempt follows.
  _discardSocket() {
    const ws = this.ws;
    if (!ws) return;
    this.ws = null;
    ws.onopen = null;
    ws.onmessage = null;
    ws.onclose = null;
    ws.onerror = null;
    try { ws.close(); } catch { /* already closed */ }
  }

  _receive(data) {
    if (typeof data !== 'string') return;
    let msg;
    try { msg = JSON.parse(data); } catch { return; }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || !SIGNAL_RECEIVED_TYPES.has(msg.type)) return;
    if (msg.type === 'auth_error') this._authRefused = true;
    this._inbox.push(msg);
    this._drain();
  }

  // One message at a time: a callback's promise settles before the next message is handled.
  async _drain() {
    if (this._dispatching) return;
    this._dispatching = true;
    try {
      while (this._inbox.length && !this._destroyed) {
        await this._handleMessage(this._inbox.shift());
      }
    } finally {
      this._dispatching = false;
    }
  }

  _handleMessage(msg) {
    switch (msg.type) {
      case 'auth_ok': {
        this.connected = true;
        const pending = this._invoke('onConnected', msg.peerId);
        if (this._pendingRoom) {
          const { roomKeyHash, channelId } = this._pendingRoom;
          this._pendingRoom = null;
          this.joinRoom(roomKeyHash, channelId);
        }
        return pending;
      }
      case 'auth_error': {
        const pending = this._invoke('onError', SIGNAL_AUTH_ERROR_PREFIX + SignalingClient._errorText(msg.error));
        this.destroy();
        return pending;
      }
      case 'error':
        return this._invoke('onError', SignalingClient._errorText(msg.error));
      default: {
        const name = SIGNAL_MESSAGE_CALLBACKS.get(msg.type);
        return name ? this._invoke(name, msg) : undefined;
      }
    }
  }

  // A callback that throws or rejects is logged; it never stops the dispatch.
  _invoke(name, ...args) {
    try {
      const result = this[name](...args);
      if (result && typeof result.then === 'function') {
        return Promise.resolve(result).catch((err) => console.error(`[Signal] ${name} 실패:`, err));
      }
    } catch (err) {
      console.error(`[Signal] ${name} 실패:`, err);
    }
    return undefined;
  }

  _send(message) {
    const ws = this.ws;
    if (this._destroyed || !ws || ws.readyState !== SIGNAL_SOCKET_OPEN) return;
    try {
      ws.send(JSON.stringify(message));
    } catch (err) {
      console.warn('[Signal] 전송 실패:', err && err.message);
    }
  }
}
