'use strict';
// Account client: the device's account state ("auth_config.json") and the page's HTTP requests to
// the account server (enrolment, rooms, channels, stored messages).

const AUTH_DEFAULT_SERVER_URL = 'http://localhost:3000';
const AUTH_CONFIG_FILE = 'auth_config.json';
const AUTH_FAILED_ACTIVATE = '활성화 실패';
const AUTH_FAILED_CREATE_ROOM = '방 생성 실패';
const AUTH_FAILED_GET_ROOM = '방 정보 조회 실패';
const AUTH_FAILED_CREATE_CHANNEL = '채널 생성 실패';

const AuthManager = (() => {
  const hasHostInvoke = () => typeof __HOST__ !== 'undefined' && !!__HOST__ && !!__HOST__.core
    && typeof __HOST__.core.invoke === 'function';

  const readLocalStorage = (key) => {
    try { return localStorage.getItem(key); } catch { return null; }
  };

  // Ids and hashes go into the path as one segment each, so no value can change the path or the query.
  const pathPart = (value) => encodeURIComponent(String(value));

  return {
    serverUrl: AUTH_DEFAULT_SERVER_URL,
    _token: null,
    _username: null,
    _deviceId: null,
    _activated: false,

    async init() {
      const text = await this._load(AUTH_CONFIG_FILE);
      if (typeof text === 'string' && text !== '') {
        let stored = null;
        try { stored = JSON.parse(text); } catch { stored = null; }
        if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
          if (typeof stored.serverUrl === 'string' && stored.serverUrl !== '') this.serverUrl = stored.serverUrl;
          this._token = stored.token || null;
          this._username = stored.username || null;
          this._deviceId = stored.deviceId || null;
          this._activated = Boolean(stored.activated);
        }
      }
      return this._activated;
    },

    async setServerUrl(url) {
      const text = String(url);
      this.serverUrl = text.endsWith('/') ? text.slice(0, -1) : text;
      await this._saveConfig();
    },

    getServerUrl() { return this.serverUrl; },

    authHeaders() {
      const headers = { 'Content-Type': 'application/json' };
      if (this._token) headers.Authorization = 'Bearer ' + this._token;
      return headers;
    },

    isActivated() { return this._activated; },

    getToken() { return this._token; },

    // Never sends the Authorization header, even when a token is held.
    async activate(activationKey, publicKeyBase64) {
      const data = await this._postJson('/api/activate/verify', { activationKey, publicKey: publicKeyBase64 },
        { 'Content-Type': 'application/json' }, AUTH_FAILED_ACTIVATE);
      // A success without a token would mark the device enrolled for good with nothing to sign in with.
      if (!data || typeof data.token !== 'string' || data.token === '') throw new Error(AUTH_FAILED_ACTIVATE);
      this._token = data.token;
      this._username = data.username;
      this._deviceId = data.deviceId;
      this._activated = true;
      await this._saveConfig();
      return data;
    },

    createRoom(name, roomKeyHash, persistent = false) {
      return this._postJson('/api/rooms', { name, roomKeyHash, persistent }, this.authHeaders(), AUTH_FAILED_CREATE_ROOM);
    },

    async getRoom(roomKeyHash) {
      const res = await fetch(this.serverUrl + '/api/rooms/' + pathPart(roomKeyHash), { method: 'GET', headers: this.authHeaders() });
      if (res.status === 404) return null;
      if (!res.ok) throw new Error(AUTH_FAILED_GET_ROOM);
      return res.json();
    },

    createChannel(roomId, name) {
      return this._postJson('/api/rooms/' + pathPart(roomId) + '/channels', { name }, this.authHeaders(), AUTH_FAILED_CREATE_CHANNEL);
    },

    async fetchMessages(channelId, after = 0) {
      return (await this.fetchMessagePage(channelId, after)).messages;
    },

    // One page of a channel's stored messages: the server answers the newest that fit, oldest first,
    // and `more` when older ones were left out; those follow with `before` the first one's id.
    async fetchMessagePage(channelId, after = 0, before = null) {
      let query = '?after=' + Number(after);
      if (before !== null && before !== undefined) query += '&before=' + Number(before);
      const res = await fetch(this.serverUrl + '/api/messages/' + pathPart(channelId) + query,
        { method: 'GET', headers: this.authHeaders() });
      if (!res.ok) return { messages: [], more: false };
      const data = await res.json();
      return {
        messages: data && Array.isArray(data.messages) ? data.messages : [],
        more: Boolean(data && data.more === true),
      };
    },

    // The answer is read as JSON before the status is looked at; a failure carries its `error` text.
    async _postJson(path, body, headers, failureText) {
      const res = await fetch(this.serverUrl + path, { method: 'POST', headers, body: JSON.stringify(body) });
      const data = await res.json();
      if (!res.ok) {
        const text = data && typeof data.error === 'string' && data.error !== '' ? data.error : failureText;
        throw new Error(text);
      }
      return data;
    },

    async _save(key, value) {
      if (hasHostInvoke()) {
        try {
          await __HOST__.core.invoke('save_secure_data', { filename: key, data: value });
        } catch (err) {
          // Left unsaved: the token must not fall back to local storage in the clear.
          console.warn('[Auth] 저장 실패:', key, err);
        }
        return;
      }
      try { localStorage.setItem(key, value); } catch (err) { console.warn('[Auth] 저장 실패:', key, err); }
    },

    async _load(key) {
      if (hasHostInvoke()) {
        try {
          return await __HOST__.core.invoke('load_secure_data', { filename: key });
        } catch {
          return readLocalStorage(key);
        }
      }
      return readLocalStorage(key);
    },

    _saveConfig() {
      return this._save(AUTH_CONFIG_FILE, JSON.stringify({
        serverUrl: this.serverUrl,
        token: this._token ?? null,
        username: this._username ?? null,
        deviceId: this._deviceId ?? null,
        activated: this._activated,
      }));
    },
  };
})();
