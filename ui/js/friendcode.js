// FriendCode: Base58, the printable friend code of a public key, and the local friend list ("friends.json").
'use strict';

const FriendCode = {
  BASE58_CHARS: '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz',
  FRIENDS_FILE: 'friends.json',
  FRIENDS_STORAGE_KEY: 'lorvex_friends',
  GROUP_SIZE: 5,
  // A P-256 public key needs 124 characters; far longer input is no key and would only stall the page.
  MAX_CODE_CHARS: 1024,

  // Friend map: peer id -> friend record. A Map, so that peer ids such as "__proto__" are ordinary keys.
  _friends: null,
  _loading: null,

  encodeBase58(buffer) {
    const bytes = ArrayBuffer.isView(buffer)
      ? new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength)
      : new Uint8Array(buffer);
    let zeros = 0;
    while (zeros < bytes.length && bytes[zeros] === 0) zeros++;
    let n = 0n;
    for (let i = zeros; i < bytes.length; i++) n = (n << 8n) | BigInt(bytes[i]);
    let digits = '';
    while (n > 0n) {
      digits = this.BASE58_CHARS[Number(n % 58n)] + digits;
      n /= 58n;
    }
    return '1'.repeat(zeros) + digits;
  },

  decodeBase58(str) {
    if (typeof str !== 'string') throw new TypeError('Base58 text must be a string');
    const values = [];
    // for...of walks code points, so a character outside the BMP is reported whole.
    for (const ch of str) {
      const v = this.BASE58_CHARS.indexOf(ch);
      if (v < 0) throw new Error('Invalid Base58 character: ' + ch);
      values.push(v);
    }
    let zeros = 0;
    while (zeros < values.length && values[zeros] === 0) zeros++;
    let n = 0n;
    for (let i = zeros; i < values.length; i++) n = n * 58n + BigInt(values[i]);
    const tail = [];
    while (n > 0n) {
      tail.push(Number(n & 0xffn));
      n >>= 8n;
    }
    const out = new Uint8Array(zeros + tail.length);
    for (let i = 0; i < tail.length; i++) out[out.length - 1 - i] = tail[i];
    return out;
  },

  formatCode(raw) {
    const groups = [];
    for (let i = 0; i < raw.length; i += this.GROUP_SIZE) groups.push(raw.slice(i, i + this.GROUP_SIZE));
    return groups.join('-');
  },

  async generateMyFriendCode(publicKey) {
    const spki = await crypto.subtle.exportKey('spki', publicKey);
    return this.formatCode(this.encodeBase58(spki));
  },

  async parseFriendCode(code) {
    if (typeof code !== 'string') throw new TypeError('Friend code must be a string');
    // Every Unicode white-space character (next line U+0085 among them, which \s misses), and the
    // byte-order mark that \s also covers.
    const text = code.replace(/[\p{White_Space}\s-]+/gu, '');
    if (text.length > this.MAX_CODE_CHARS) {
      for (const ch of text) {
        if (!this.BASE58_CHARS.includes(ch)) throw new Error('Invalid Base58 character: ' + ch);
      }
      throw new Error('Friend code is too long');
    }
    const bytes = this.decodeBase58(text);
    return crypto.subtle.importKey('spki', bytes, { name: 'ECDH', namedCurve: 'P-256' }, true, []);
  },

  _hasHost() {
    return typeof __HOST__ !== 'undefined' && !!__HOST__ && !!__HOST__.core && typeof __HOST__.core.invoke === 'function';
  },

  async _readFriendsText() {
    if (this._hasHost()) {
      try {
        return await __HOST__.core.invoke('load_secure_data', { filename: this.FRIENDS_FILE });
      } catch {
        // Missing file or any other failure: no friends yet. Local storage is not consulted with the host.
        return null;
      }
    }
    try {
      return localStorage.getItem(this.FRIENDS_STORAGE_KEY);
    } catch {
      return null;
    }
  },

  // Anything but a JSON object (missing, empty, not JSON, null, a number, a list) is an empty map,
  // so that the next accepted friend can still be stored.
  _parseFriendMap(text) {
    if (typeof text !== 'string' || text === '') return new Map();
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return new Map();
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return new Map();
    return new Map(Object.entries(value));
  },

  async loadFriends() {
    if (this._friends) return this._friends;
    // Callers arriving while the first load is in flight share it, so no one replaces a map another has changed.
    if (!this._loading) {
      this._loading = (async () => {
        try {
          const map = this._parseFriendMap(await this._readFriendsText());
          if (!this._friends) this._friends = map;
          return this._friends;
        } finally {
          this._loading = null;
        }
      })();
    }
    return this._loading;
  },

  async saveFriends() {
    // Nothing loaded means nothing to write; writing an empty map here would wipe the stored friends.
    if (!this._friends) return;
    // fromEntries makes own properties, so a "__proto__" peer id is written like any other.
    const data = JSON.stringify(Object.fromEntries(this._friends));
    if (this._hasHost()) {
      try {
        await __HOST__.core.invoke('save_secure_data', { filename: this.FRIENDS_FILE, data });
      } catch {
        // The friend stays in the cache for this run.
      }
      return;
    }
    localStorage.setItem(this.FRIENDS_STORAGE_KEY, data);
  },

  // The peer id under which the cached map holds the friend of this public key text, or null.
  peerIdOfKey(friendCodeRaw) {
    if (!this._friends) return null;
    for (const [peerId, record] of this._friends) {
      if (record && typeof record === 'object' && record.friendCode === friendCodeRaw) return peerId;
    }
    return null;
  },

  // One record per friend's key: the device's peer id changes from run to run, so a record the key
  // had under an earlier peer id gives way to this one.
  async addFriend(peerId, username, friendCodeRaw, fingerprint) {
    if (typeof peerId !== 'string' || peerId === '') throw new TypeError('A friend needs a peer id');
    const friends = await this.loadFriends();
    const record = { username, friendCode: friendCodeRaw, fingerprint, addedAt: new Date().toISOString() };
    for (const [other, old] of friends) {
      if (other !== peerId && old && typeof old === 'object' && old.friendCode === friendCodeRaw) friends.delete(other);
    }
    friends.set(peerId, record);
    await this.saveFriends();
    return record;
  },
};

// When a received friend request is asked. Anyone who knows this device's public key can send
// requests without end, and each question blocks the page: no more than PER_WINDOW questions are
// asked in any WINDOW_MS, and a requester answered less than COOLDOWN_MS ago waits. Requests that
// must wait are kept, the latest one per requester key, for at most QUEUE_LIMIT requesters, and
// asked in arrival order as soon as both allow. The limits are read when used, so they can be
// changed while the page runs.
class FriendRequestGate {
  static PER_WINDOW = 3;
  static WINDOW_MS = 60000;
  static COOLDOWN_MS = 60000;
  static QUEUE_LIMIT = 16;

  // ask(request): asks the user, synchronously. opts: now, setTimer, clearTimer (for tests).
  constructor(ask, opts = {}) {
    this._ask = ask;
    this._nowFn = opts.now || (() => Date.now());
    this._setTimer = opts.setTimer || ((fn, ms) => setTimeout(fn, ms));
    this._clearTimer = opts.clearTimer || ((id) => clearTimeout(id));
    this._askedAt = []; // times of the questions in the current window, oldest first
    this._answeredAt = new Map(); // requester key -> time of its last answer, while it cools down
    this._waiting = new Map(); // requester key -> latest request, in arrival order
    this._timer = null;
    this._draining = false;
  }

  // 'asked'; 'queued' (asked later); 'waiting' (already queued: this request replaces that one's);
  // or 'dropped' (the queue is full).
  offer(key, request) {
    this._drain();
    if (this._waiting.has(key)) {
      this._waiting.set(key, request);
      return 'waiting';
    }
    if (this._waiting.size >= FriendRequestGate.QUEUE_LIMIT) return 'dropped';
    this._waiting.set(key, request);
    this._drain();
    return this._waiting.has(key) ? 'queued' : 'asked';
  }

  get waitingCount() {
    return this._waiting.size;
  }

  _forgetOld(now) {
    this._askedAt = this._askedAt.filter((t) => now - t < FriendRequestGate.WINDOW_MS);
    for (const [key, t] of this._answeredAt) {
      if (now - t >= FriendRequestGate.COOLDOWN_MS) this._answeredAt.delete(key);
    }
  }

  _drain() {
    // A question asked from inside a question (a nested event loop) waits for the outer one.
    if (this._draining) return;
    this._draining = true;
    try {
      for (;;) {
        const now = this._nowFn();
        this._forgetOld(now);
        if (this._askedAt.length >= FriendRequestGate.PER_WINDOW) break;
        let next = null;
        for (const entry of this._waiting) {
          if (!this._answeredAt.has(entry[0])) { next = entry; break; }
        }
        if (!next) break;
        const [key, request] = next;
        this._waiting.delete(key);
        this._askedAt.push(now);
        try {
          this._ask(request);
        } catch (e) {
          console.error('[Friend Request] question failed', e);
        }
        this._answeredAt.set(key, this._nowFn());
      }
    } finally {
      this._draining = false;
    }
    this._arm();
  }

  // One timer, for the moment the first waiting request may be asked.
  _arm() {
    if (this._timer !== null) this._clearTimer(this._timer);
    this._timer = null;
    if (!this._waiting.size) return;
    const now = this._nowFn();
    const windowFree = this._askedAt.length >= FriendRequestGate.PER_WINDOW
      ? this._askedAt[0] + FriendRequestGate.WINDOW_MS : now;
    let keyFree = Infinity;
    for (const key of this._waiting.keys()) {
      const t = this._answeredAt.has(key) ? this._answeredAt.get(key) + FriendRequestGate.COOLDOWN_MS : now;
      keyFree = Math.min(keyFree, t);
    }
    const due = Math.max(windowFree, keyFree);
    this._timer = this._setTimer(() => {
      this._timer = null;
      this._drain();
    }, Math.max(0, due - now));
  }
}
