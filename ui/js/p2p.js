'use strict';
// P2PMeshManager: the device identity, the joined room's keys, the full mesh of peer connections,
// chat messages and file transfer. One instance lives while the page runs.

class P2PMeshManager {
  // Plain bytes per file chunk; every chunk but a file's last is full.
  static CHUNK_SIZE = 32768;
  // A channel holding more than this after a send is congested: the sender waits for it to drain.
  static BACKPRESSURE_THRESHOLD = 262144;
  static CHUNK_PAUSE_MS = 1;
  // Chunks of one sending read and sealed ahead of the one on its way out.
  static SEALS_AHEAD = 2;
  // The largest file the page sends (500 MB); larger announcements are refused.
  static MAX_FILE_SIZE = 524288000;
  // The ttl a chat message starts with; a relayed packet never travels further than that.
  static MAX_RELAY_TTL = 3;
  // How many recently handled chat ciphertexts are remembered to stop relayed copies.
  static RECENT_MESSAGES_LIMIT = 2048;
  static FILE_ID_LENGTH = 36;
  static CHUNK_HEADER_LENGTH = 40;
  // Nonce and tag around a chunk's cipher text.
  static CHUNK_SEAL_OVERHEAD = 28;
  // Nonce and tag of a text envelope: the shortest envelope there is.
  static ENVELOPE_MIN_BYTES = 28;
  // The page's own channel ids are UUIDs or short names: a peer's id of any other form gets no key.
  static MAX_CHANNEL_ID_LENGTH = 128;
  // Keys kept for channels that only peers named (not the joined room's list, not the one shown).
  static FOREIGN_CHANNEL_KEYS_LIMIT = 32;
  // An announced file: its id as the page makes it (a UUID), a name a file system could hold.
  static FILE_ID_PATTERN = /^[A-Za-z0-9-]{1,36}$/;
  static MAX_FILE_NAME_LENGTH = 255;
  // Announced transfers in work from one peer at once; further announcements are refused.
  static MAX_TRANSFERS_PER_PEER = 16;
  // Chunks of one transfer in work with the host at once (from the decrypt made to the write
  // answered); past that the next chunk waits for the oldest.
  static MAX_CHUNKS_IN_WORK = 4;
  // Peer records kept at once: a server that lists thousands of members, or forges offers from new
  // ids, must not make one connection each and take the engine's last connections from real members.
  static MAX_PEERS = 64;
  // A connection is closed when its offer has no answer this long after it went out, or its data
  // channel has not opened this long after the answer was set: it would otherwise keep its record,
  // and its place among MAX_PEERS, for good. A page paused (a dialog left open) for longer answers
  // late: the member is offered again, and only the answer to the offer still open is taken.
  static CONNECT_TIMEOUT_MS = 30000;
  // A member the server still lists whose connection that deadline closed is offered again after
  // RECONNECT_BASE_MS, twice as long each further time, at most RECONNECT_ATTEMPTS times in a row.
  static RECONNECT_BASE_MS = 2000;
  static RECONNECT_ATTEMPTS = 5;
  // Members of the joined room the page keeps track of, and those of them waiting for a place
  // among MAX_PEERS (with the offer and candidates they sent, when they offered).
  static MAX_LISTED = 4096;
  static MAX_WAITING = 256;
  static MAX_WAITING_CANDIDATES = 32;
  // Types a received file keeps in the page (images other than SVG, audio, video, plain text, PDF).
  static INERT_FILE_TYPES = new Set([
    'image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif', 'image/bmp',
    'audio/mpeg', 'audio/ogg', 'audio/wav', 'audio/webm', 'audio/aac', 'audio/flac', 'audio/mp4',
    'video/mp4', 'video/webm', 'video/ogg',
    'text/plain', 'application/pdf',
  ]);
  static DOWNLOAD_TYPE = 'application/octet-stream';
  // The largest data-channel message assumed, whatever a connection says it takes.
  static MAX_MESSAGE_SIZE = 262144;
  // The code of the error `sendMessage` rejects with when the packet would not fit a channel.
  static MESSAGE_TOO_LONG = 'MESSAGE_TOO_LONG';
  // Console lines per kind of dropped packet and second; the rest are counted in one line. A flood
  // of junk must not cost the page a console line (much of a millisecond when inspected) per packet.
  static DROP_LINES_PER_SECOND = 10;
  static IDENTITY_FILE = 'identity_keypair.json';
  static IDENTITY_STORAGE_KEY = 'lorvex_identity_kp';
  static DEFAULT_USERNAME = '사용자';
  static UNKNOWN_SENDER = '알 수 없음';
  static UNNAMED_PEER = '피어';

  constructor(options = {}) {
    const opts = options || {};
    const noop = () => {};
    const cb = (f) => (typeof f === 'function' ? f : noop);
    // (roomName, sender, text, fileObj, channelId, ref, own): `own` is true exactly for what this
    // device sent. Display names are no identity (any member may take the user's), so it is told by
    // the path that made the message, never by the sender's name.
    this.onMessage = cb(opts.onMessage);
    this.onStatusChange = cb(opts.onStatusChange);
    this.onFileProgress = cb(opts.onFileProgress);
    this.onChannelUpdate = cb(opts.onChannelUpdate);
    this.onPeerUpdate = cb(opts.onPeerUpdate);
    // (peerId, username): a member's chat message did not open under this room's keys.
    this.onUnreadableMember = cb(opts.onUnreadableMember);

    this.myPeerId = null;
    this.myUsername = opts.username || P2PMeshManager.DEFAULT_USERNAME;
    this.localKeyPair = null;
    this.localPublicKeyBase64 = null;
    this.peers = new Map();
    this.roomId = null;
    this.roomName = '';
    this.isPersistent = false;
    this.groupKey = null;
    this.channelKeys = new Map();
    // Ids in `channelKeys` that only peers named, oldest first.
    this._foreignKeyIds = new Set();
    this.channels = [];
    this.activeChannelId = null;
    this.incomingFiles = new Map();
    this.signalingClient = null;
    this.rtcConfig = {
      iceServers: [
        { urls: 'stun:stun.l.google.com:19302' },
        { urls: 'stun:stun1.l.google.com:19302' },
        { urls: 'stun:stun2.l.google.com:19302' },
        { urls: 'stun:stun.cloudflare.com:3478' },
      ],
    };

    this._initPromise = null;
    // Bumped by leaveRoom so that offers still being made for the room left stop.
    this._roomEpoch = 0;
    // The room id the latest join asked for, kept until the room is left. A "room_joined" for any
    // other room is no answer to it: one made before a leave would put the page back into the room
    // it left, one naming an older room would overwrite that room's record. undefined: no join is
    // outstanding; null: the join named no room id and takes the one the server gives.
    this._askedRoomId = undefined;
    // connection -> { closed: Promise, close: fn, deadline, offerId }; lets set-up steps fail when
    // the connection closes, holds its deadline, and names the offer made on it.
    this._closeSignals = new WeakMap();
    // Members the server lists in the joined room (peer id -> name), as "room_joined",
    // "peer_joined" and "peer_left" told.
    this._listed = new Map();
    // peer id -> { attempts, timer }: offers made again after a deadline closed a connection.
    this._reconnects = new Map();
    // peer id -> { offer, candidates }: listed members that found no place among MAX_PEERS.
    this._waiting = new Map();
    this._waitingTimer = null;
    // Names (envelopeRef) of chat envelopes handled recently (insertion ordered, bounded).
    this._recentMessages = new Set();
    // Kind of dropped packet -> { since, lines, more, timer }.
    this._dropLog = new Map();
    // { groupKey, peerIds }: the members already named as unreadable under that group key.
    this._unreadableTold = null;
  }

  // One console line for a dropped packet, at most DROP_LINES_PER_SECOND of a kind each second; the
  // lines held back are reported by count when the second is over.
  _logDropped(level, kind, ...details) {
    const now = Date.now();
    let entry = this._dropLog.get(kind);
    if (!entry || now - entry.since >= 1000) {
      entry = { since: now, lines: 0, more: 0, timer: null };
      this._dropLog.set(kind, entry);
    }
    if (entry.lines < P2PMeshManager.DROP_LINES_PER_SECOND) {
      entry.lines++;
      console[level](kind, ...details);
      return;
    }
    entry.more++;
    if (!entry.timer) {
      entry.timer = setTimeout(() => {
        console[level](`${kind} (${entry.more} more like it in that second)`);
        if (this._dropLog.get(kind) === entry) this._dropLog.delete(kind);
      }, Math.max(0, 1000 - (now - entry.since)));
    }
  }

  // ---- callbacks -------------------------------------------------------------------------------

  // The controller's callbacks are never awaited, and one that throws must not break a handler.
  _emit(name, ...args) {
    try {
      this[name](...args);
    } catch (e) {
      console.error(`[Mesh] ${name} callback failed`, e);
    }
  }

  // ---- identity --------------------------------------------------------------------------------

  static _hostInvoke() {
    const host = globalThis.__HOST__;
    return host && host.core && typeof host.core.invoke === 'function' ? host.core : null;
  }

  static _hostCore() {
    const host = globalThis.__HOST__;
    return host && host.core ? host.core : null;
  }

  initialize() {
    if (!this._initPromise) {
      this._initPromise = this._initializeOnce().finally(() => { this._initPromise = null; });
    }
    return this._initPromise;
  }

  async _initializeOnce() {
    const record = await this._loadIdentityRecord();
    if (record && typeof record === 'object'
        && typeof record.pub === 'string' && record.pub
        && typeof record.priv === 'string' && record.priv) {
      try {
        this.localKeyPair = await CryptoHelper.loadIdentityKeyPair(record.pub, record.priv);
        this.localPublicKeyBase64 = record.pub;
        return;
      } catch {
        // A record that does not import counts as none: a new pair replaces it.
      }
    }
    const pair = await CryptoHelper.generateAndSaveIdentityKeyPair((pub, priv) => this._saveIdentityRecord(pub, priv));
    this.localKeyPair = pair;
    this.localPublicKeyBase64 = await CryptoHelper.exportPublicKey(pair.publicKey);
  }

  async _loadIdentityRecord() {
    const core = P2PMeshManager._hostInvoke();
    if (core) {
      try {
        const text = await core.invoke('load_secure_data', { filename: P2PMeshManager.IDENTITY_FILE });
        if (typeof text === 'string' && text) return JSON.parse(text);
      } catch {
        // No data file or unreadable text: the local-storage copy is tried next.
      }
    }
    try {
      const text = globalThis.localStorage.getItem(P2PMeshManager.IDENTITY_STORAGE_KEY);
      return text ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  }

  // Never fails: an unsaved identity still serves this run.
  async _saveIdentityRecord(pub, priv) {
    const text = JSON.stringify({ pub, priv });
    const core = P2PMeshManager._hostInvoke();
    if (core) {
      try {
        await core.invoke('save_secure_data', { filename: P2PMeshManager.IDENTITY_FILE, data: text });
      } catch (e) {
        console.error('[Mesh] identity record not saved', e);
      }
      return;
    }
    try {
      globalThis.localStorage.setItem(P2PMeshManager.IDENTITY_STORAGE_KEY, text);
    } catch (e) {
      console.error('[Mesh] identity record not saved', e);
    }
  }

  setUsername(username) {
    this.myUsername = username;
  }

  // ---- room keys and membership ----------------------------------------------------------------

  async joinRoomWithPassword(roomKeyHash, roomPassword, roomSalt, roomId = null) {
    const groupKey = await CryptoHelper.deriveRoomGroupKey(roomPassword, roomSalt);
    this.groupKey = groupKey;
    this.channelKeys.clear();
    this._foreignKeyIds.clear();
    const preset = Array.isArray(this.channels) ? this.channels.slice() : [];
    for (const ch of preset) {
      if (this.groupKey !== groupKey) break; // a newer join took over
      if (ch && ch.id != null) await this._ensureChannelKey(ch.id);
    }
    this._askedRoomId = roomId === null || roomId === undefined ? null : String(roomId);
    if (this.signalingClient) this.signalingClient.joinRoom(roomKeyHash, this.activeChannelId);
  }

  static _usableChannelId(id) {
    if (typeof id === 'string') return id.length > 0 && id.length <= P2PMeshManager.MAX_CHANNEL_ID_LENGTH;
    return typeof id === 'number' && Number.isFinite(id);
  }

  _isOwnChannel(channelId) {
    if (channelId === this.activeChannelId) return true;
    return Array.isArray(this.channels) && this.channels.some((ch) => ch && ch.id === channelId);
  }

  // A flood of channel ids from a peer must not grow the cache: keys of channels the page did not
  // create or join are kept for the latest few ids only.
  _boundForeignKeys(channelId) {
    if (this._isOwnChannel(channelId)) return;
    this._foreignKeyIds.add(channelId);
    while (this._foreignKeyIds.size > P2PMeshManager.FOREIGN_CHANNEL_KEYS_LIMIT) {
      const oldest = this._foreignKeyIds.values().next().value;
      this._foreignKeyIds.delete(oldest);
      if (!this._isOwnChannel(oldest)) this.channelKeys.delete(oldest);
    }
  }

  async _ensureChannelKey(channelId) {
    if (!P2PMeshManager._usableChannelId(channelId)) return null;
    for (;;) {
      const cached = this.channelKeys.get(channelId);
      if (cached) return cached;
      const groupKey = this.groupKey;
      if (!groupKey) return null;
      const key = await CryptoHelper.deriveChannelKey(groupKey, channelId);
      // Cache only under the group key it came from: a join that replaced it meanwhile must not
      // find an old room's key under a channel id both rooms share.
      if (this.groupKey === groupKey) {
        const cachedMeanwhile = this.channelKeys.get(channelId);
        if (cachedMeanwhile) return cachedMeanwhile;
        this.channelKeys.set(channelId, key);
        this._boundForeignKeys(channelId);
        return key;
      }
    }
  }

  setActiveChannel(channelId) {
    this.activeChannelId = channelId;
    if (this.signalingClient) this.signalingClient.switchChannel(channelId);
  }

  getMembers() {
    const members = [{ peerId: this.myPeerId, username: this.myUsername, isMe: true }];
    for (const [peerId, rec] of this.peers) members.push({ peerId, username: rec.username, isMe: false });
    return members;
  }

  getPeerCount() {
    return this.peers.size;
  }

  leaveRoom() {
    this._roomEpoch++;
    this._askedRoomId = undefined;
    this._forgetListed();
    if (this.signalingClient) this.signalingClient.leaveRoom();
    for (const peerId of Array.from(this.peers.keys())) this._cleanupPeer(peerId);
    this.peers.clear();
    this.roomId = null;
    this.roomName = '';
    this.groupKey = null;
    this.channelKeys.clear();
    this._foreignKeyIds.clear();
    this.channels = [];
    this.activeChannelId = null;
    this.incomingFiles.clear();
    this._emit('onStatusChange');
  }

  _cleanupPeer(peerId) {
    const rec = this.peers.get(peerId);
    if (!rec) return;
    // Forgotten first, so a close event fired from inside close() finds no record to end again.
    this.peers.delete(peerId);
    if (rec.dataChannel) {
      try { rec.dataChannel.close(); } catch { /* already closed */ }
    }
    try { rec.connection.close(); } catch { /* already closed */ }
    const signal = this._closeSignals.get(rec.connection);
    if (signal) signal.close();
    // Its transfers can get no more chunks: they would hold their slots (and, in the page, their
    // chunks) until the room is left, and a member coming back under a new id could start more.
    for (const [fileId, record] of this.incomingFiles) {
      if (record.fromPeerId === peerId) this.incomingFiles.delete(fileId);
    }
    if (this._waiting.size) this._placeFreed();
  }

  // ---- members the server lists ----------------------------------------------------------------

  _list(peerId, username) {
    if (peerId === null || peerId === undefined) return;
    if (!this._listed.has(peerId) && this._listed.size >= P2PMeshManager.MAX_LISTED) return;
    this._listed.set(peerId, typeof username === 'string' ? username : '');
  }

  // The members a "room_joined" lists replace the ones known before, and so do the offers made again
  // or waiting for a place: one of another room (joined without leaving) gets none.
  _relist(peers) {
    this._listed.clear();
    for (const p of peers) {
      // The name goes into every message record of this member: text only, anything else is none.
      if (p && typeof p === 'object') this._list(p.peerId, p.username);
    }
    for (const peerId of [...this._reconnects.keys(), ...this._waiting.keys()]) {
      if (!this._listed.has(peerId)) this._unlist(peerId);
    }
  }

  _unlist(peerId) {
    this._listed.delete(peerId);
    this._waiting.delete(peerId);
    const entry = this._reconnects.get(peerId);
    if (entry) clearTimeout(entry.timer);
    this._reconnects.delete(peerId);
  }

  _forgetListed() {
    for (const entry of this._reconnects.values()) clearTimeout(entry.timer);
    this._reconnects.clear();
    this._listed.clear();
    this._waiting.clear();
    clearTimeout(this._waitingTimer);
    this._waitingTimer = null;
  }

  // After a deadline closed the connection to a member that is still listed: a new offer later,
  // unless a connection to it is under way by then.
  _reconnectLater(peerId) {
    if (!this._listed.has(peerId)) return;
    let entry = this._reconnects.get(peerId);
    if (!entry) {
      entry = { attempts: 0, timer: null };
      this._reconnects.set(peerId, entry);
    }
    if (entry.timer !== null) return;
    if (entry.attempts >= P2PMeshManager.RECONNECT_ATTEMPTS) {
      console.warn('[Mesh] no further offers to ' + this._listed.get(peerId) + ': its connection never opened');
      return;
    }
    // Spread a little, so that two members whose deadlines ended together do not offer at once.
    const delay = P2PMeshManager.RECONNECT_BASE_MS * 2 ** entry.attempts * (0.75 + Math.random() / 2);
    entry.attempts++;
    entry.timer = setTimeout(() => {
      entry.timer = null;
      if (this._listed.has(peerId) && !this.peers.has(peerId)) this._initiateConnection(peerId, this._listed.get(peerId));
    }, delay);
  }

  _connected(peerId) {
    const entry = this._reconnects.get(peerId);
    if (entry) clearTimeout(entry.timer);
    this._reconnects.delete(peerId);
  }

  // A listed member that found no place gets it once one frees: its own offer answered, or ours.
  _waitForPlace(peerId, offer) {
    if (!this._listed.has(peerId)) return;
    let entry = this._waiting.get(peerId);
    if (!entry) {
      if (this._waiting.size >= P2PMeshManager.MAX_WAITING) return;
      entry = { offer: null, candidates: [] };
      this._waiting.set(peerId, entry);
    }
    if (offer) {
      entry.offer = offer;
      entry.candidates = [];
    }
  }

  // Run once the handler that freed the place is done: a record replaced under the same id frees
  // none for long.
  _placeFreed() {
    if (this._waitingTimer !== null) return;
    this._waitingTimer = setTimeout(() => {
      this._waitingTimer = null;
      this._fillFreedPlaces();
    }, 0);
  }

  _fillFreedPlaces() {
    for (const [peerId, entry] of this._waiting) {
      if (this.peers.size >= P2PMeshManager.MAX_PEERS) return;
      this._waiting.delete(peerId);
      if (!this._listed.has(peerId) || this.peers.has(peerId)) continue;
      if (entry.offer) this._answerWaitingOffer(peerId, entry);
      else this._initiateConnection(peerId, this._listed.get(peerId));
    }
  }

  async _answerWaitingOffer(peerId, entry) {
    const answered = this._answerOffer(peerId, entry.offer);
    const rec = this.peers.get(peerId);
    const pc = rec && rec.connection;
    await answered;
    for (const candidate of entry.candidates) {
      const now = this.peers.get(peerId);
      if (!now || now.connection !== pc) return;
      try {
        await this._step(pc, () => pc.addIceCandidate(candidate));
      } catch {
        // Refused candidates are dropped, as they are when they arrive.
      }
    }
  }

  // ---- signalling ------------------------------------------------------------------------------

  attachSignaling(sigClient) {
    this.signalingClient = sigClient;
    sigClient.onRoomJoined = (msg) => this._onRoomJoined(msg);
    sigClient.onPeerJoined = (msg) => this._onPeerJoined(msg);
    sigClient.onPeerLeft = (msg) => this._onPeerLeft(msg);
    sigClient.onSignal = (msg) => this._onSignal(msg);
  }

  _answersJoin(roomId) {
    const asked = this._askedRoomId;
    if (asked === undefined) return false;
    if (asked === null) return true;
    return (typeof roomId === 'string' || typeof roomId === 'number') && String(roomId) === asked;
  }

  async _onRoomJoined(msg) {
    if (!this._answersJoin(msg.roomId)) {
      console.warn('[Mesh] "room_joined" ignored: it answers no join this page asked for');
      return;
    }
    this.roomId = msg.roomId;
    this.roomName = msg.roomName;
    this.isPersistent = msg.persistent;
    this.channels = Array.isArray(msg.channels) ? msg.channels : [];
    this._relist(Array.isArray(msg.peers) ? msg.peers : []);
    this._emit('onChannelUpdate', this.channels);
    this._emit('onStatusChange');
    const epoch = this._roomEpoch;
    for (const [peerId, username] of Array.from(this._listed)) {
      if (this._roomEpoch !== epoch) return; // room left meanwhile: no further offers
      if (!this._listed.has(peerId)) continue; // left meanwhile
      const ok = await this._initiateConnection(peerId, username);
      if (!ok) return;
    }
  }

  _onPeerJoined(msg) {
    this._list(msg.peerId, msg.username);
    this._emit('onPeerUpdate', 'joined', msg.peerId, msg.username);
  }

  _onPeerLeft(msg) {
    this._unlist(msg.peerId);
    this._cleanupPeer(msg.peerId);
    this._emit('onPeerUpdate', 'left', msg.peerId, '');
    this._emit('onStatusChange');
  }

  _onSignal(msg) {
    return this._handleRemoteSignal(msg.fromPeerId, msg.payload);
  }

  _sendSignal(targetPeerId, payload) {
    if (this.signalingClient) this.signalingClient.sendSignal(targetPeerId, payload);
  }

  // False when the page already keeps as many peer records as it takes; a record replaced under the
  // same peer id takes no further place.
  _hasPlaceFor(peerId) {
    if (this.peers.has(peerId) || this.peers.size < P2PMeshManager.MAX_PEERS) return true;
    this._logDropped('warn', '[Mesh] no connection made: the page already keeps the most peer connections it takes');
    return false;
  }

  _newConnection() {
    const pc = new RTCPeerConnection(this.rtcConfig);
    let resolveClosed;
    const closed = new Promise((resolve) => { resolveClosed = resolve; });
    const signal = { closed, deadline: null, offerId: null };
    signal.close = () => { clearTimeout(signal.deadline); resolveClosed(); };
    this._closeSignals.set(pc, signal);
    return pc;
  }

  // CONNECT_TIMEOUT_MS for the answer once the offer is out, then (restart) for the channel to open
  // once the answer is set; a running deadline is otherwise kept, so a repeat cannot stretch it.
  _startDeadline(peerId, pc, restart = false) {
    const signal = this._closeSignals.get(pc);
    const rec = this.peers.get(peerId);
    if (!signal || (signal.deadline !== null && !restart) || !rec || rec.connection !== pc) return;
    if (rec.dataChannel && rec.dataChannel.readyState === 'open') return;
    clearTimeout(signal.deadline);
    signal.deadline = setTimeout(() => this._connectTimedOut(peerId, pc), P2PMeshManager.CONNECT_TIMEOUT_MS);
  }

  _connectTimedOut(peerId, pc) {
    const rec = this.peers.get(peerId);
    if (!rec || rec.connection !== pc || (rec.dataChannel && rec.dataChannel.readyState === 'open')) return;
    this._logDropped('warn', '[Mesh] connection closed: its data channel did not open in time');
    this._cleanupPeer(peerId);
    this._emit('onStatusChange');
    this._reconnectLater(peerId);
  }

  // A set-up step of a connection closed meanwhile never settles by itself: fail it at once.
  _step(pc, start) {
    const signal = this._closeSignals.get(pc);
    if (pc.signalingState === 'closed') return Promise.reject(new Error('connection closed'));
    let step;
    try {
      step = Promise.resolve(start());
    } catch (e) {
      return Promise.reject(e);
    }
    if (!signal) return step;
    return Promise.race([step, signal.closed.then(() => { throw new Error('connection closed'); })]);
  }

  _reportCandidates(pc, peerId) {
    pc.addEventListener('icecandidate', (ev) => {
      if (!ev.candidate) return; // end of gathering is not sent
      const c = typeof ev.candidate.toJSON === 'function' ? ev.candidate.toJSON() : ev.candidate;
      this._sendSignal(peerId, {
        type: 'ice',
        candidate: { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex, usernameFragment: c.usernameFragment },
      });
    });
  }

  // The offering side. Resolves true when the offer went out, a record already existed, or the
  // member waits for a place.
  async _initiateConnection(remotePeerId, remoteUsername) {
    if (this.peers.has(remotePeerId)) return true;
    if (!this._hasPlaceFor(remotePeerId)) {
      this._waitForPlace(remotePeerId, null);
      return true;
    }
    this._waiting.delete(remotePeerId);
    const pc = this._newConnection();
    const channel = pc.createDataChannel('chat', { ordered: true });
    this.peers.set(remotePeerId, { connection: pc, dataChannel: channel, username: remoteUsername, roomId: this.roomId });
    this._setupDataChannel(remotePeerId, channel);
    this._reportCandidates(pc, remotePeerId);
    try {
      const offer = await this._step(pc, () => pc.createOffer());
      await this._step(pc, () => pc.setLocalDescription(offer));
      // The member answers with this id, so that its answer to an offer withdrawn at the deadline is
      // never set on an offer made again.
      const offerId = crypto.randomUUID();
      this._closeSignals.get(pc).offerId = offerId;
      // Same continuation as the description: the offer leaves before any candidate event.
      this._sendSignal(remotePeerId, {
        type: 'offer', sdp: pc.localDescription.sdp, username: this.myUsername, publicKey: this.localPublicKeyBase64, offerId,
      });
      this._startDeadline(remotePeerId, pc);
      return true;
    } catch (e) {
      console.error('[Mesh] offer failed for', remotePeerId, e);
      // The exchange has ended without an offer: the deadline ends the record, which would
      // otherwise hold its place until the member leaves.
      this._startDeadline(remotePeerId, pc);
      return false;
    }
  }

  async _handleRemoteSignal(fromPeerId, payload) {
    if (!payload || typeof payload !== 'object') return;
    if (payload.type === 'offer') return this._answerOffer(fromPeerId, payload);
    const rec = this.peers.get(fromPeerId);
    if (!rec) {
      const waiting = this._waiting.get(fromPeerId);
      if (payload.type === 'ice' && payload.candidate && waiting && waiting.offer
        && waiting.candidates.length < P2PMeshManager.MAX_WAITING_CANDIDATES) waiting.candidates.push(payload.candidate);
      return;
    }
    const pc = rec.connection;
    if (payload.type === 'answer') {
      if (pc.signalingState === 'stable') return;
      // A page that predates offer ids answers without one: its answer is taken as before.
      if (payload.offerId !== undefined && payload.offerId !== this._closeSignals.get(pc)?.offerId) {
        this._logDropped('warn', '[Mesh] answer ignored: it answers an offer withdrawn earlier');
        return;
      }
      try {
        await this._step(pc, () => pc.setRemoteDescription({ type: 'answer', sdp: payload.sdp }));
      } catch (e) {
        // A later answer may still be taken; the offer's deadline bounds the wait for it.
        console.error('[Mesh] answer refused from', fromPeerId, e);
        return;
      }
      this._startDeadline(fromPeerId, pc, true);
    } else if (payload.type === 'ice') {
      if (!payload.candidate) return;
      try {
        await this._step(pc, () => pc.addIceCandidate(payload.candidate));
      } catch {
        // Refused candidates (no remote description yet, malformed) are dropped.
      }
    }
  }

  async _answerOffer(fromPeerId, payload) {
    if (!this._hasPlaceFor(fromPeerId)) {
      this._waitForPlace(fromPeerId, payload);
      return;
    }
    this._waiting.delete(fromPeerId);
    if (this.peers.has(fromPeerId)) this._cleanupPeer(fromPeerId);
    const pc = this._newConnection();
    const username = typeof payload.username === 'string' && payload.username ? payload.username : P2PMeshManager.UNNAMED_PEER;
    this.peers.set(fromPeerId, { connection: pc, dataChannel: null, username, roomId: this.roomId });
    pc.addEventListener('datachannel', (ev) => {
      const rec = this.peers.get(fromPeerId);
      if (!rec || rec.connection !== pc) return;
      rec.dataChannel = ev.channel;
      this._setupDataChannel(fromPeerId, ev.channel);
    });
    this._reportCandidates(pc, fromPeerId);
    try {
      await this._step(pc, () => pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp }));
      const answer = await this._step(pc, () => pc.createAnswer());
      await this._step(pc, () => pc.setLocalDescription(answer));
      const reply = { type: 'answer', sdp: pc.localDescription.sdp, username: this.myUsername, publicKey: this.localPublicKeyBase64 };
      if (typeof payload.offerId === 'string') reply.offerId = payload.offerId;
      this._sendSignal(fromPeerId, reply);
      this._startDeadline(fromPeerId, pc);
    } catch (e) {
      console.error('[Mesh] answer failed for', fromPeerId, e);
      this._startDeadline(fromPeerId, pc);
    }
  }

  // ---- data channels ---------------------------------------------------------------------------

  _setupDataChannel(peerId, channel) {
    try { channel.binaryType = 'arraybuffer'; } catch { /* platform default */ }
    channel.addEventListener('open', () => {
      const rec = this.peers.get(peerId);
      if (rec && rec.dataChannel === channel) {
        clearTimeout(this._closeSignals.get(rec.connection)?.deadline);
        this._connected(peerId);
      }
      console.log('[Mesh] Connected to ' + (rec ? rec.username : ''));
      this._emit('onStatusChange');
    });
    channel.addEventListener('close', () => {
      const rec = this.peers.get(peerId);
      if (rec && rec.dataChannel === channel) this._cleanupPeer(peerId);
      this._emit('onStatusChange');
    });
    channel.addEventListener('error', (e) => {
      console.error('[DataChannel Error]', e);
    });
    // One message at a time per channel, in arrival order, even across waits.
    let queue = Promise.resolve();
    channel.addEventListener('message', (ev) => {
      const data = ev.data;
      queue = queue.then(() => this._dispatchPacket(data, peerId)).catch((e) => {
        console.error('[Mesh] packet handling failed', e);
      });
    });
  }

  async _dispatchPacket(data, peerId) {
    if (typeof data !== 'string') {
      const bytes = await P2PMeshManager._binaryToBytes(data);
      if (bytes) await this._handleFileChunk(bytes, peerId);
      return;
    }
    let packet;
    try {
      packet = JSON.parse(data);
    } catch {
      return;
    }
    if (!packet || typeof packet !== 'object' || Array.isArray(packet)) return;
    switch (packet.type) {
      case 'CHAT_MSG':
        this._rememberMessage(packet.ciphertext);
        await this._handleChatMsg(packet, peerId, true);
        break;
      case 'FILE_META':
        await this._handleFileMeta(packet, peerId);
        break;
      case 'MESH_RELAY': {
        const inner = packet.inner && typeof packet.inner === 'object' ? packet.inner : null;
        // Only a chat message is passed on: anything else would escape the duplicate rule below
        // and be multiplied by every member until its ttl ran out.
        if (!inner || typeof inner.ciphertext !== 'string') {
          if (inner) await this._handleChatMsg(inner, peerId);
          break;
        }
        // A copy already handled is neither shown nor passed on again.
        if (!this._rememberMessage(inner.ciphertext)) return;
        // Opened before it is passed on: what no member can read is never multiplied by all of them.
        const opened = await this._openChatMsg(inner);
        if (!opened) break;
        this._relayToOthers(packet, peerId);
        this._deliverChatMsg(inner, opened, peerId);
        break;
      }
      default:
        break;
    }
  }

  static _isArrayBuffer(value) {
    return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
  }

  static async _binaryToBytes(data) {
    if (P2PMeshManager._isArrayBuffer(data)) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (data && typeof data.arrayBuffer === 'function') return new Uint8Array(await data.arrayBuffer());
    return null;
  }

  // Records a chat envelope by its name (envelopeRef); false when it was seen recently. A text that
  // is no envelope is not recorded: it opens nowhere and is never passed on.
  _rememberMessage(ciphertext) {
    const id = P2PMeshManager.envelopeRef(ciphertext);
    if (id === null) return true;
    if (this._recentMessages.has(id)) return false;
    this._recentMessages.add(id);
    if (this._recentMessages.size > P2PMeshManager.RECENT_MESSAGES_LIMIT) {
      this._recentMessages.delete(this._recentMessages.values().next().value);
    }
    return true;
  }

  // The records of the peers whose data channel is open, but the one given.
  _openPeers(exceptPeerId) {
    const out = [];
    for (const [peerId, rec] of this.peers) {
      if (exceptPeerId !== undefined && peerId === exceptPeerId) continue;
      if (rec.dataChannel && rec.dataChannel.readyState === 'open') out.push(rec);
    }
    return out;
  }

  _openChannels() {
    return this._openPeers().map((rec) => rec.dataChannel);
  }

  _broadcastToAll(data) {
    for (const ch of this._openChannels()) ch.send(data);
  }

  _relayToOthers(packet, fromPeerId) {
    // Only a numeric ttl is honoured, and never above what a message starts with.
    if (typeof packet.ttl !== 'number' || !Number.isFinite(packet.ttl)) return;
    const ttl = Math.min(packet.ttl, P2PMeshManager.MAX_RELAY_TTL);
    if (ttl <= 0) return;
    const text = JSON.stringify({ ...packet, ttl: ttl - 1 });
    const size = P2PMeshManager._utf8Length(text);
    for (const rec of this._openPeers(fromPeerId)) {
      if (size > P2PMeshManager._maxMessageSize(rec)) {
        this._logDropped('warn', '[Mesh] relay not passed on: larger than the channel takes');
        continue;
      }
      try { rec.dataChannel.send(text); } catch (e) { console.error('[Mesh] relay send failed', e); }
    }
  }

  // The largest message a peer's data channel takes, as its connection says, never above 256 KiB.
  static _maxMessageSize(rec) {
    const sctp = rec && rec.connection && rec.connection.sctp;
    const size = sctp && typeof sctp.maxMessageSize === 'number' && sctp.maxMessageSize > 0 ? sctp.maxMessageSize : Infinity;
    return Math.min(size, P2PMeshManager.MAX_MESSAGE_SIZE);
  }

  // The largest packet every open channel takes.
  _sendLimit() {
    return Math.min(P2PMeshManager.MAX_MESSAGE_SIZE, ...this._openPeers().map((rec) => P2PMeshManager._maxMessageSize(rec)));
  }

  static _utf8Length(text) {
    // Cheap for the common case: no text of this many units can exceed three bytes per unit.
    if (text.length * 3 <= P2PMeshManager.MAX_MESSAGE_SIZE) {
      let n = 0;
      for (let i = 0; i < text.length; i++) {
        const c = text.charCodeAt(i);
        if (c < 0x80) n += 1;
        else if (c < 0x800) n += 2;
        else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) { n += 4; i++; } else n += 3;
      }
      return n;
    }
    return new TextEncoder().encode(text).byteLength;
  }

  static _missingChannelId(id) {
    return id === undefined || id === null || id === '';
  }

  // direct: the packet is the sender's own (not relayed), so a failure to open it is that member's.
  async _handleChatMsg(packet, fromPeerId, direct = false) {
    const opened = await this._openChatMsg(packet, direct ? fromPeerId : undefined);
    if (opened) this._deliverChatMsg(packet, opened, fromPeerId);
  }

  // The channel id and text of a chat message, or null when it cannot be read here.
  async _openChatMsg(packet, authorPeerId) {
    const channelId = P2PMeshManager._missingChannelId(packet.channelId) ? this.activeChannelId : packet.channelId;
    const groupKey = this.groupKey;
    if (groupKey && !P2PMeshManager._usableChannelId(channelId)) {
      this._logDropped('warn', '[Mesh] chat message dropped: its channel id is no channel id');
      return null;
    }
    const key = await this._ensureChannelKey(channelId);
    if (!key) return null;
    let text;
    try {
      text = await CryptoHelper.decrypt(key, packet.ciphertext);
    } catch (e) {
      this._logDropped('error', 'Failed to decrypt chat message', e);
      if (authorPeerId !== undefined && this.groupKey === groupKey) this._tellUnreadable(authorPeerId, groupKey);
      return null;
    }
    // Left or replaced by another room meanwhile: the controller would file it in the wrong room.
    if (this.groupKey !== groupKey) return null;
    return { channelId, text };
  }

  // A member whose messages do not open most likely joined with another room password: the protocol
  // cannot tell it, so the user is told, once per member and join (a join brings a new group key).
  // A member of the room left behind is still connected for a moment after a new join; its messages
  // do not open under the new room's key either, but it is no member of that room: not told.
  _tellUnreadable(peerId, groupKey) {
    const rec = this.peers.get(peerId);
    if (!rec || !this._ofJoinedRoom(rec)) return;
    if (!this._unreadableTold || this._unreadableTold.groupKey !== groupKey) {
      this._unreadableTold = { groupKey, peerIds: new Set() };
    }
    if (this._unreadableTold.peerIds.has(peerId)) return;
    this._unreadableTold.peerIds.add(peerId);
    this._emit('onUnreadableMember', peerId, this._senderName(peerId));
  }

  // Connected while in the room whose "room_joined" answers the latest join: until the new room's
  // answer arrives, the room id is still the old room's, which the join no longer asks for.
  _ofJoinedRoom(rec) {
    const roomId = this.roomId;
    if (roomId === null || roomId === undefined || rec.roomId === null || rec.roomId === undefined) return false;
    return String(rec.roomId) === String(roomId) && this._answersJoin(roomId);
  }

  _deliverChatMsg(packet, opened, fromPeerId) {
    this._emit('onMessage', this.roomName, this._senderName(fromPeerId), opened.text, null, opened.channelId,
      P2PMeshManager.envelopeRef(packet.ciphertext), false);
  }

  // Names one envelope: its random nonce and its tag, which no other envelope that opens under the
  // channel key shares. Passed with each chat message to `onMessage`, so that the stored copy of a
  // message already shown can be told apart, and used to stop relayed copies. Taken from the bytes
  // as the base64 reader decodes them (white space skipped, padding optional, unused bits ignored):
  // one envelope written several ways has one name. The name is the canonical base64 of the first
  // 12 bytes and of the last 16 to 18 (whole groups), 40 characters; null for no envelope.
  static envelopeRef(ciphertext) {
    if (typeof ciphertext !== 'string') return null;
    const text = ciphertext.replace(/[\t\n\f\r ]+/g, '').replace(/={1,2}$/, '');
    const partial = text.length % 4;
    if (partial === 1 || Math.floor(text.length * 3 / 4) < P2PMeshManager.ENVELOPE_MIN_BYTES) return null;
    const whole = text.length - partial;
    try {
      const nonce = btoa(atob(text.slice(0, 16)));
      const tail = btoa(atob(text.slice(partial ? whole - 20 : whole - 24)));
      return nonce + tail;
    } catch {
      return null;
    }
  }

  _senderName(peerId) {
    const rec = this.peers.get(peerId);
    return (rec && rec.username) || P2PMeshManager.UNKNOWN_SENDER;
  }

  async sendMessage(text, channelId) {
    const chId = P2PMeshManager._missingChannelId(channelId) ? this.activeChannelId : channelId;
    const key = await this._ensureChannelKey(chId);
    if (!key) return;
    const ciphertext = await CryptoHelper.encrypt(key, text);
    const packet = JSON.stringify({ type: 'CHAT_MSG', channelId: chId, ciphertext, ttl: P2PMeshManager.MAX_RELAY_TTL });
    // A channel refuses a message over its maximum size: such a text is refused before anything is
    // sent, stored or shown.
    if (P2PMeshManager._utf8Length(packet) > this._sendLimit()) {
      const err = new Error('message too long for the data channel');
      err.code = P2PMeshManager.MESSAGE_TOO_LONG;
      throw err;
    }
    this._rememberMessage(ciphertext); // our own message relayed back to us is not shown again
    for (const ch of this._openChannels()) {
      try { ch.send(packet); } catch (e) { console.error('[Mesh] send failed', e); }
    }
    if (this.isPersistent && !P2PMeshManager._missingChannelId(chId) && this.signalingClient) {
      this.signalingClient.storeMessage(chId, ciphertext, Date.now());
    }
    this._emit('onMessage', this.roomName, this.myUsername, text, null, chId, P2PMeshManager.envelopeRef(ciphertext), true);
  }

  // ---- chunk cipher ----------------------------------------------------------------------------

  // Chunk cipher text: 8 random bytes and the chunk index (big-endian) as the nonce, then the
  // AES-256-GCM cipher text and its 16-byte tag; the same form the native cipher makes.
  static async encryptChunk(key, plain, chunkIndex) {
    const nonce = new Uint8Array(12);
    crypto.getRandomValues(nonce.subarray(0, 8));
    new DataView(nonce.buffer).setUint32(8, chunkIndex >>> 0, false);
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, key, plain));
    const out = new Uint8Array(12 + sealed.length);
    out.set(nonce, 0);
    out.set(sealed, 12);
    return out;
  }

  static async decryptChunk(key, data) {
    if (data.length < 28) throw new Error('Encrypted chunk is too short');
    const plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: data.slice(0, 12), tagLength: 128 }, key, data.subarray(12));
    return new Uint8Array(plain);
  }

  static _toBytes(value) {
    if (P2PMeshManager._isArrayBuffer(value)) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Array.isArray(value)) return Uint8Array.from(value);
    throw new Error('host returned no bytes');
  }

  // The received file's address: "file://" and the path, with the characters that would end the
  // path in an address ("#", "?") or be read as an escape ("%") escaped, so the link names that file.
  static _fileUrl(path) {
    return 'file://' + String(path).replace(/[%#?]/g, (c) => encodeURIComponent(c));
  }

  // A page-local address shares the page's origin: opened in a tab, any type the browser renders as
  // a document (HTML, XML, SVG, a style sheet, an unknown type it sniffs) would run a peer's script
  // there. Only types shown inertly keep theirs, without parameters; the rest are a download.
  static _blobType(type) {
    if (typeof type !== 'string') return P2PMeshManager.DOWNLOAD_TYPE;
    const essence = type.split(';')[0].trim().toLowerCase();
    return P2PMeshManager.INERT_FILE_TYPES.has(essence) ? essence : P2PMeshManager.DOWNLOAD_TYPE;
  }

  // The channel key's 32 raw bytes for the host, exported once per key (not once per chunk).
  static async _rawKeyBytes(key) {
    const cache = P2PMeshManager._rawKeys || (P2PMeshManager._rawKeys = new WeakMap());
    let raw = cache.get(key);
    if (!raw) {
      raw = new Uint8Array(CryptoHelper.base64ToArrayBuffer(await CryptoHelper.exportSymmetricKey(key)));
      cache.set(key, raw);
    }
    return raw;
  }

  // ---- sending files ---------------------------------------------------------------------------

  async sendFile(file, channelId) {
    const chId = P2PMeshManager._missingChannelId(channelId) ? this.activeChannelId : channelId;
    const key = await this._ensureChannelKey(chId);
    if (!key) return;
    const size = file.size;
    const totalChunks = Math.ceil(size / P2PMeshManager.CHUNK_SIZE);
    const fileId = crypto.randomUUID();
    const rawKey = await P2PMeshManager._rawKeyBytes(key);
    const meta = JSON.stringify({ fileId, name: file.name, size, type: file.type || '', totalChunks, channelId: chId });
    const ciphertext = await CryptoHelper.encrypt(key, meta);
    this._broadcastToAll(JSON.stringify({ type: 'FILE_META', ciphertext }));
    this._emit('onMessage', this.roomName, this.myUsername, `[파일 전송 시작: ${file.name}]`, null, chId, null, true);
    const sending = {
      file, key, rawKey, fileId, size, offset: 0, chunkIndex: 0, startTime: Date.now(),
      // Where the reads and seals scheduled ahead have got to.
      scheduledOffset: 0, scheduledIndex: 0, lastRead: null,
    };
    // The loop's first pass begins its read before this returns; the rest runs on its own.
    this.readAndSendChunk(sending).catch(() => { /* a failed chunk ends the sending */ });
  }

  async readAndSendChunk(s) {
    try {
      await this._sendChunks(s);
    } finally {
      if (s.reader) s.reader.cancel().catch(() => {});
    }
  }

  // Chunks are sealed ahead of their send, SEALS_AHEAD at a time, so that a chunk costs the larger
  // of its seal and the pause rather than their sum; they still leave one by one, in index order.
  async _sendChunks(s) {
    const { CHUNK_SIZE, BACKPRESSURE_THRESHOLD, CHUNK_PAUSE_MS } = P2PMeshManager;
    const sealing = [];
    for (;;) {
      if (s.offset >= s.size) {
        this._emit('onFileProgress', s.fileId, 100, 0, 'completed');
        return;
      }
      // The pause runs from the start of the chunk's work, beside its seal.
      const paused = P2PMeshManager._pause(CHUNK_PAUSE_MS);
      this._sealAhead(s, sealing);
      const sealed = await sealing.shift();
      const packet = new Uint8Array(P2PMeshManager.CHUNK_HEADER_LENGTH + sealed.length);
      packet.set(new TextEncoder().encode(s.fileId).subarray(0, P2PMeshManager.FILE_ID_LENGTH), 0);
      new DataView(packet.buffer).setUint32(P2PMeshManager.FILE_ID_LENGTH, s.chunkIndex >>> 0, false);
      packet.set(sealed, P2PMeshManager.CHUNK_HEADER_LENGTH);

      const congested = [];
      for (const ch of this._openChannels()) {
        ch.send(packet);
        if (ch.bufferedAmount > BACKPRESSURE_THRESHOLD) congested.push(ch);
      }
      // The waits attach in this same task as the reads above, so no drain event can be missed.
      const drained = congested.length ? Promise.all(congested.map((ch) => P2PMeshManager._waitForDrain(ch))) : null;

      s.offset += CHUNK_SIZE;
      s.chunkIndex += 1;
      const seconds = (Date.now() - s.startTime) / 1000 || 1;
      this._emit('onFileProgress', s.fileId, Math.min(s.offset / s.size * 100, 100), s.offset / seconds, 'sending');
      await (drained || paused);
    }
  }

  // Tops up the queue of chunks being read and sealed: each read starts once the previous read is
  // done (one stream reader), and each seal carries the index its chunk had when it was scheduled.
  _sealAhead(s, sealing) {
    const { CHUNK_SIZE, SEALS_AHEAD } = P2PMeshManager;
    while (sealing.length < SEALS_AHEAD && s.scheduledOffset < s.size) {
      const index = s.scheduledIndex;
      const offset = s.scheduledOffset;
      const read = s.lastRead
        ? s.lastRead.then(() => P2PMeshManager._readChunk(s, offset)) : P2PMeshManager._readChunk(s, offset);
      s.lastRead = read;
      const sealed = read.then((plain) => this._encryptChunkForSending(s, plain, index));
      // A seal scheduled behind one that failed is never awaited: the sending has ended.
      sealed.catch(() => {});
      sealing.push(sealed);
      s.scheduledOffset += CHUNK_SIZE;
      s.scheduledIndex += 1;
    }
  }

  // The next chunk of the file, from one stream reader per sending re-cut into CHUNK_SIZE pieces
  // (a slice read per chunk costs several times more): one piece of the stream and the chunks being
  // sealed in memory, never the whole file. Reads of one sending run one after the other.
  static async _readChunk(s, offset) {
    const want = Math.min(P2PMeshManager.CHUNK_SIZE, s.size - offset);
    if (!s.reader) s.reader = s.file.stream().getReader();
    let out = null;
    let filled = 0;
    while (filled < want) {
      if (!s.piece || !s.piece.length) {
        const { value, done } = await s.reader.read();
        if (done) throw new Error('the file ended before its announced size');
        s.piece = value;
        continue;
      }
      if (!out && s.piece.length >= want) {
        out = s.piece.subarray(0, want);
        s.piece = s.piece.subarray(want);
        return out;
      }
      if (!out) out = new Uint8Array(want);
      const n = Math.min(want - filled, s.piece.length);
      out.set(s.piece.subarray(0, n), filled);
      s.piece = s.piece.subarray(n);
      filled += n;
    }
    return out;
  }

  async _encryptChunkForSending(s, plain, chunkIndex) {
    const core = P2PMeshManager._hostCore();
    if (core) {
      const out = await core.invoke('encrypt_file_chunk', { key: s.rawKey, chunk: plain, chunkIndex });
      return P2PMeshManager._toBytes(out);
    }
    return P2PMeshManager.encryptChunk(s.key, plain, chunkIndex);
  }

  // A timer armed from a chain of timer callbacks is stretched to 4 ms by the browser after a few
  // rounds; arming it from a fresh message task keeps the pause between chunks at 1 ms.
  static _pause(ms) {
    return new Promise((resolve) => {
      if (typeof MessageChannel !== 'function') { setTimeout(resolve, ms); return; }
      const { port1, port2 } = new MessageChannel();
      port1.onmessage = () => { port1.close(); setTimeout(resolve, ms); };
      port2.postMessage(null);
    });
  }

  // Resolves when the channel's queue has drained (low-water mark left at 0) or it closed.
  static _waitForDrain(channel) {
    return new Promise((resolve) => {
      if (channel.readyState !== 'open') { resolve(); return; }
      const done = () => {
        channel.removeEventListener('bufferedamountlow', done);
        channel.removeEventListener('close', done);
        resolve();
      };
      channel.addEventListener('bufferedamountlow', done);
      channel.addEventListener('close', done);
    });
  }

  // ---- receiving files -------------------------------------------------------------------------

  async _openFileMeta(ciphertext) {
    // The active channel first, then the joined room's other channels: a file sent in another
    // channel than the one on screen still arrives.
    const ids = P2PMeshManager._missingChannelId(this.activeChannelId) ? [] : [this.activeChannelId];
    for (const ch of Array.isArray(this.channels) ? this.channels : []) {
      if (ch && !P2PMeshManager._missingChannelId(ch.id) && !ids.includes(ch.id)) ids.push(ch.id);
    }
    if (!ids.length) return { dropped: true };
    let firstError = null;
    for (const id of ids) {
      const key = await this._ensureChannelKey(id);
      if (!key) return { dropped: true };
      try {
        return { text: await CryptoHelper.decrypt(key, ciphertext) };
      } catch (e) {
        if (!firstError) firstError = e;
      }
    }
    return { error: firstError };
  }

  static _validMeta(meta) {
    if (!meta || typeof meta !== 'object' || Array.isArray(meta)) return false;
    const { size, name, totalChunks, fileId, channelId } = meta;
    return typeof fileId === 'string' && P2PMeshManager.FILE_ID_PATTERN.test(fileId)
      && typeof name === 'string' && name.length > 0 && name.length <= P2PMeshManager.MAX_FILE_NAME_LENGTH
      && Number.isInteger(size) && size >= 0 && size <= P2PMeshManager.MAX_FILE_SIZE
      && totalChunks === Math.ceil(size / P2PMeshManager.CHUNK_SIZE)
      && (P2PMeshManager._missingChannelId(channelId) || P2PMeshManager._usableChannelId(channelId));
  }

  _transfersFrom(peerId) {
    let n = 0;
    for (const rec of this.incomingFiles.values()) if (rec.fromPeerId === peerId) n++;
    return n;
  }

  async _handleFileMeta(packet, fromPeerId) {
    const groupKey = this.groupKey;
    const opened = await this._openFileMeta(packet.ciphertext);
    if (opened.dropped || this.groupKey !== groupKey) return;
    let meta;
    try {
      if (opened.error) throw opened.error;
      meta = JSON.parse(opened.text);
    } catch (e) {
      this._logDropped('error', 'File meta decrypt failed', e);
      return;
    }
    if (!P2PMeshManager._validMeta(meta)) {
      this._logDropped('warn', '[Mesh] file announcement refused: bad file id, name, size, chunk count or channel');
      return;
    }
    const existing = this.incomingFiles.get(meta.fileId);
    if (existing && existing.fromPeerId !== fromPeerId) {
      this._logDropped('warn', '[Mesh] file announcement refused: file id already in use by another peer');
      return;
    }
    if (!existing && this._transfersFrom(fromPeerId) >= P2PMeshManager.MAX_TRANSFERS_PER_PEER) {
      this._logDropped('warn', '[Mesh] file announcement refused: too many transfers in work from this peer');
      return;
    }
    const record = {
      ...meta, receivedChunksCount: 0, fromPeerId, firstChunkWritten: false, writtenChunks: new Set(),
      // With the host: the chunks whose calls are under way, and the turn of the last of them
      // (settled once its write was made).
      inWork: [], lastTurn: null,
    };
    delete record.chunks;
    this.incomingFiles.set(meta.fileId, record);
    const sender = this._senderName(fromPeerId);
    this._emit('onMessage', this.roomName, sender, `[파일 수신 대기: ${meta.name}]`, null, meta.channelId, null, false);
    if (meta.size === 0) await this._completeEmptyFile(record, sender, groupKey);
  }

  // An empty file has no chunk to wait for: it is complete as soon as it is announced.
  async _completeEmptyFile(record, sender, groupKey) {
    const core = P2PMeshManager._hostCore();
    let fileObj;
    let text;
    try {
      if (core) {
        const path = await core.invoke('write_received_chunk',
          { filename: record.name, chunk: [], isFirst: true, transferId: record.fileId });
        fileObj = { name: record.name, size: record.size, url: P2PMeshManager._fileUrl(path) };
        text = `[파일 다운로드 완료: ${record.name}]`;
      } else {
        fileObj = { name: record.name, size: record.size, url: URL.createObjectURL(new Blob([], { type: P2PMeshManager._blobType(record.type) })) };
        text = `[파일 수신 완료: ${record.name}]`;
      }
    } catch (e) {
      this._logDropped('error', 'File chunk decrypt failed', e);
      this._forgetIncoming(record);
      return;
    }
    if (this.groupKey !== groupKey) return;
    this._finishIncoming(record, sender, text, fileObj);
  }

  _isCurrent(record) {
    return this.incomingFiles.get(record.fileId) === record;
  }

  _forgetIncoming(record) {
    if (this.incomingFiles.get(record.fileId) === record) this.incomingFiles.delete(record.fileId);
  }

  _finishIncoming(record, sender, text, fileObj) {
    const channelId = P2PMeshManager._missingChannelId(record.channelId) ? this.activeChannelId : record.channelId;
    this._emit('onMessage', this.roomName, sender, text, fileObj, channelId, null, false);
    this._forgetIncoming(record);
    this._emit('onFileProgress', record.fileId, 100, 0, 'completed');
  }

  async _handleFileChunk(bytes, senderId) {
    if (bytes.length < P2PMeshManager.CHUNK_HEADER_LENGTH) return;
    const fileId = new TextDecoder().decode(bytes.subarray(0, P2PMeshManager.FILE_ID_LENGTH));
    const record = this.incomingFiles.get(fileId);
    // Chunks count only from the peer that announced the file.
    if (!record || record.fromPeerId !== senderId) return;
    const chunkIndex = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(P2PMeshManager.FILE_ID_LENGTH, false);
    const sealed = bytes.subarray(P2PMeshManager.CHUNK_HEADER_LENGTH);
    if (chunkIndex >= record.totalChunks) {
      this._logDropped('error', 'File chunk decrypt failed', new Error(`chunk index ${chunkIndex} out of range`));
      return;
    }
    // The chunk with index i holds bytes 32768 * i onwards: one that would reach past the announced
    // size, or is larger than a chunk, cannot belong to the file announced.
    const plainLength = sealed.length - P2PMeshManager.CHUNK_SEAL_OVERHEAD;
    if (plainLength > P2PMeshManager.CHUNK_SIZE || chunkIndex * P2PMeshManager.CHUNK_SIZE + plainLength > record.size) {
      console.error('[Mesh] file transfer ended: chunk', chunkIndex, 'does not fit the announced size');
      this._forgetIncoming(record);
      return;
    }
    const groupKey = this.groupKey;
    const key = await this._ensureChannelKey(
      P2PMeshManager._missingChannelId(record.channelId) ? this.activeChannelId : record.channelId);
    if (!key) return;
    const sender = this._senderName(senderId);
    if (P2PMeshManager._hostCore()) await this._receiveChunkWithHost(record, chunkIndex, sealed, key, sender, groupKey);
    else await this._receiveChunkInPage(record, chunkIndex, sealed, key, sender, groupKey);
  }

  // A chunk's decrypt goes out as soon as the chunk is handled, beside the calls of the chunks before
  // it; its write goes once its own decrypt is answered and the previous chunk's write has gone.
  // The host runs calls in the order they were made, so the writer gets the transfer's chunks in
  // order without waiting for each answer. The first chunk is handled to its end before the next:
  // until it is written the transfer has no file. `groupKey` is the one held when the chunk
  // arrived: once the room is left or replaced, the transfer belongs to no room on screen and
  // nothing more is reported.
  async _receiveChunkWithHost(record, chunkIndex, sealed, key, sender, groupKey) {
    const { inWork } = record;
    while (inWork.length >= P2PMeshManager.MAX_CHUNKS_IN_WORK) await inWork[0];
    if (!this._isCurrent(record)) return;
    // The writer appends a later chunk to whatever file its transfer id last started, which for
    // a reused id is another transfer's: nothing is written before this transfer's own first chunk.
    if (chunkIndex !== 0 && !record.firstChunkWritten) {
      this._logDropped('error', 'File chunk decrypt failed', new Error(`chunk ${chunkIndex} before the first chunk`));
      this._forgetIncoming(record);
      return;
    }
    // The writer appends: a chunk written once, or on its way, must not reach it again. A failed
    // call gives the index back.
    if (record.writtenChunks.has(chunkIndex)) {
      this._logDropped('error', 'File chunk decrypt failed', new Error(`chunk ${chunkIndex} already written`));
      return;
    }
    record.writtenChunks.add(chunkIndex);
    const core = P2PMeshManager._hostCore();
    const decrypted = (async () => {
      const rawKey = await P2PMeshManager._rawKeyBytes(key);
      return P2PMeshManager._toBytes(await core.invoke('decrypt_file_chunk', { key: rawKey, encryptedChunk: sealed }));
    })();
    decrypted.catch(() => { /* reported in its turn */ });
    const previousTurn = record.lastTurn;
    let endTurn;
    record.lastTurn = new Promise((resolve) => { endTurn = resolve; });
    const work = this._writeInTurn(record, chunkIndex, decrypted, previousTurn, endTurn, sender, groupKey);
    inWork.push(work);
    work.then(() => inWork.splice(inWork.indexOf(work), 1));
    if (chunkIndex === 0) await work;
  }

  // The chunk's write, made after the previous chunk's (`previousTurn`); `endTurn` lets the next
  // chunk's write go. Never rejects: a failure is logged and ends the turn like a write.
  async _writeInTurn(record, chunkIndex, decrypted, previousTurn, endTurn, sender, groupKey) {
    const core = P2PMeshManager._hostCore();
    let path;
    try {
      let written;
      try {
        await previousTurn;
        const plain = await decrypted;
        // A transfer forgotten meanwhile (its first chunk failed, the room was left, its id was
        // announced anew) writes nothing more.
        if (!this._isCurrent(record)) return;
        written = core.invoke('write_received_chunk',
          { filename: record.name, chunk: plain, isFirst: chunkIndex === 0, transferId: record.fileId });
      } finally {
        endTurn();
      }
      path = await written;
    } catch (e) {
      this._logDropped('error', 'File chunk decrypt failed', e);
      record.writtenChunks.delete(chunkIndex);
      // Without its first chunk the transfer has no file of its own: nothing more may be written.
      if (chunkIndex === 0) this._forgetIncoming(record);
      return;
    }
    if (chunkIndex === 0) record.firstChunkWritten = true;
    if (this.groupKey !== groupKey) return;
    record.receivedChunksCount += 1;
    this._emit('onFileProgress', record.fileId, record.receivedChunksCount / record.totalChunks * 100, 0, 'receiving', record.name);
    if (record.receivedChunksCount === record.totalChunks) {
      this._finishIncoming(record, sender, `[파일 다운로드 완료: ${record.name}]`,
        { name: record.name, size: record.size, url: P2PMeshManager._fileUrl(path) });
    }
  }

  async _receiveChunkInPage(record, chunkIndex, sealed, key, sender, groupKey) {
    // Slots fill as chunks arrive: reserving all of them up front would let every announcement of
    // a large file and one small chunk hold far more memory than the peer ever sent.
    if (!record.chunks) record.chunks = [];
    let plain;
    try {
      plain = await P2PMeshManager.decryptChunk(key, sealed);
    } catch (e) {
      this._logDropped('error', 'File chunk decrypt failed', e);
      return;
    }
    if (this.groupKey !== groupKey) return;
    // A repeated index replaces its slot without counting again, so completion means every slot is filled.
    const fresh = record.chunks[chunkIndex] === undefined;
    record.chunks[chunkIndex] = plain;
    if (fresh) record.receivedChunksCount += 1;
    this._emit('onFileProgress', record.fileId, record.receivedChunksCount / record.totalChunks * 100, 0, 'receiving', record.name);
    if (record.receivedChunksCount === record.totalChunks) {
      const blob = new Blob(record.chunks, { type: P2PMeshManager._blobType(record.type) });
      record.chunks = null;
      this._finishIncoming(record, sender, `[파일 수신 완료: ${record.name}]`,
        { name: record.name, size: record.size, url: URL.createObjectURL(blob) });
    }
  }
}
