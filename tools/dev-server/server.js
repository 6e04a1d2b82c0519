#!/usr/bin/env node
'use strict';
/*
 * Lorvex dev account server: enrolment, rooms and channels, stored messages, friend list, and the
 * signalling WebSocket at "/". Loopback only unless --host says otherwise.
 *
 *   node tools/dev-server/server.js [--port 3000] [--host 127.0.0.1] [--state FILE]
 *
 * Run so, it keeps its accounts, rooms, friendships and stored messages in FILE (by default
 * $XDG_STATE_HOME/lorvex-dev-server/state.json, else ~/.local/state/...) and reads them back at start;
 * deleting the file starts afresh. Started as a module it keeps everything in memory unless given stateFile.
 *
 * Module use (tests):
 *   const { startDevServer } = require('<repo>/tools/dev-server/server.js');
 *   const srv = await startDevServer({ port: 0, host: '127.0.0.1' });
 *   srv.url, srv.port, await srv.close()
 *   Further options: allowOrigins: [origin...] (page origins beyond the program's own, http://lorvex.localhost, and
 *   loopback http pages), keepLog: false (no request log; the command line runs so), limits: { name: number }
 *   (tests shrink the bounds: channelsPerRoom, storedBytesPerChannel, storedBytesPerAccount, fetchPageMessages,
 *   fetchPageBytes, friendRequestsPerDevice, queuedBytesPerSocket, framesPerSecond, authTimeoutMs), stateFile:
 *   path (the state is read from it and written back to it a moment after each change and at close).
 *
 * Stored messages: GET /api/messages/<channel id>?after=<id>[&before=<id>][&limit=<n>] answers
 *   { messages: [{ id, ciphertext, sent_at }...] oldest first, more }: the newest page of the messages with
 *   after < id < before; `more` is true when older ones were left out, fetched with before = the first id.
 *
 * Enrolling without the HTML page:
 *   const key = srv.issueEnrolmentKey(publicKeyText, { username: '앨리스' }); // the text /register.html shows
 *   // ...the page then sends it to POST /api/activate/verify; or skip the page's enrolment entirely:
 *   const { token, username, deviceId } = srv.enrolDevice(publicKeyText, { username: '앨리스' });
 *
 * Fixtures:
 *   srv.createRoom({ name, roomKeyHash, persistent }) -> room record {roomId, name, roomSalt, persistent, channels}
 *   srv.addChannel(roomId, name) -> channel record;  srv.storeMessage(channelId, ciphertext, sentAt)
 *   srv.getRoom(roomKeyHash) -> room record plus members: [peerId...], or null
 *   srv.addFriendship(usernameA, usernameB);  srv.revokeToken(token)  ("auth" then gets "auth_error")
 *   srv.peers() -> [{ peerId, username, deviceId, roomId, channelId }] of authenticated sockets
 *
 * Friend requests are kept, one per requesting device and target key (the latest), also for a key not
 *   enrolled yet. Right after "auth_ok" a device is sent, oldest first, every request to its key that none
 *   of its connections has been sent yet, and those from the accounts its account is friends with.
 *
 * Test controls (all off until a test switches them on; srv.resetControls() switches all off):
 *   srv.intercept({ method, path, status, json, text, delay, until, times }) -> { remove() }
 *       Answers matching requests (method '*' or exact; path an exact pathname or a RegExp) with `status`
 *       and `json` (serialised) or `text` (sent as is, not JSON). With only `delay`, the real answer
 *       follows after `delay` ms; with `until` (a promise), once it has settled. `times` limits how
 *       often it applies (default: always).
 *   srv.refuseSockets(true)         WebSocket upgrades are refused with HTTP 503.
 *   srv.closeSocketsOnOpen(true)    sockets are accepted and closed at once, before any frame.
 *   srv.closeSocket(peerId) / srv.closeAllSockets()
 *   srv.dropSocket(peerId)          ends the socket without a closing handshake, as a lost network does.
 *   srv.sendFrame(peerId, frame)    frame: an object (sent as JSON), a string (sent as is) or a Buffer (binary).
 *   srv.broadcastFrame(frame)       to every open socket, authenticated or not.
 *   srv.log                         [{ kind: 'http', method, path, query, headers, body, status }
 *                                    | { kind: 'ws-in' | 'ws-out', peerId, data, frame }
 *                                    | { kind: 'ws-open' | 'ws-refused', origin }], oldest first, last 10,000 kept.
 *   srv.requests(filter?) / srv.frames(filter?)  log entries of one kind, filtered by { method, path, type, peerId, kind }.
 *   srv.waitFor(predicate, timeoutMs = 5000) -> Promise of the first log entry (past or future) that matches.
 *   srv.clearLog()
 */
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { WebSocketServer } = require('ws');
const { STORE_LIMITS, Store, StoreError, roomRecord, channelRecord } = require('./store.js');
const { SIGNALLING_LIMITS, Signalling } = require('./signalling.js');
const { defaultStatePath, loadStore, persistStore } = require('./state-file.js');

const PUBLIC_DIR = path.join(__dirname, 'public');
const MAX_BODY_BYTES = 64 * 1024;
const MAX_WS_PAYLOAD = 1024 * 1024;
const MAX_LOG_ENTRIES = 10000;
const APP_ORIGIN = 'http://lorvex.localhost';
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const PAGES = new Map([
  ['/register.html', 'register.html'],
  ['/login.html', 'login.html'],
  ['/pages.css', 'pages.css'],
  ['/register.js', 'register.js'],
]);
const PAGE_TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// The program's own origin and pages served from loopback http origins (browser-only mode, tests).
function isAllowedOrigin(origin, extra) {
  if (origin === APP_ORIGIN || extra.has(origin)) return true;
  let url;
  try { url = new URL(origin); } catch { return false; }
  return url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname) && url.origin === origin;
}

function bearerToken(req) {
  const h = req.headers.authorization;
  if (typeof h !== 'string') return null;
  const m = /^Bearer (\S+)$/.exec(h);
  return m ? m[1] : null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY_BYTES) {
        // Answer at once and discard the rest; the connection closes after the answer.
        req.removeAllListeners('data');
        req.resume();
        reject(new StoreError(413, '요청 본문이 너무 큽니다.'));
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJsonBody(text) {
  if (!text) throw new StoreError(400, '요청 본문이 비어 있습니다.');
  let value;
  try { value = JSON.parse(text); } catch { throw new StoreError(400, '요청 본문이 올바른 JSON이 아닙니다.'); }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new StoreError(400, '요청 본문은 JSON 객체여야 합니다.');
  return value;
}

function decodeSegment(s) {
  try { return decodeURIComponent(s); } catch { throw new StoreError(400, '주소가 올바르지 않습니다.'); }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startDevServer({ port = 3000, host = '127.0.0.1', allowOrigins = [], keepLog = true, limits = {}, stateFile = null } = {}) {
  for (const [name, value] of Object.entries(limits)) {
    if (!(name in STORE_LIMITS) && !(name in SIGNALLING_LIMITS)) throw new Error(`unknown limit: ${name}`);
    if (!(value > 0)) throw new Error(`limit ${name} must be a positive number`);
  }
  const store = stateFile ? loadStore(stateFile, limits) : new Store(limits);
  const extraOrigins = new Set(allowOrigins);
  const log = [];
  const waiters = new Set();
  const controls = { intercepts: [], refuseSockets: false, closeOnOpen: false };

  function addLog(entry) {
    entry.time = Date.now();
    if (keepLog) log.push(entry);
    if (log.length > MAX_LOG_ENTRIES) log.splice(0, log.length - MAX_LOG_ENTRIES);
    for (const w of waiters) if (w.predicate(entry)) w.resolve(entry);
  }

  const signalling = new Signalling(store, { log: addLog, limits });

  function requireDevice(req) {
    const device = store.deviceForToken(bearerToken(req));
    if (!device) throw new StoreError(401, '인증이 필요합니다.');
    return device;
  }

  // Routes: [method, pattern, handler(req, params, body)] -> [status, json].
  const routes = [
    ['POST', /^\/api\/activate\/verify$/, (req, p, body) => {
      const device = store.activate(body.activationKey, body.publicKey);
      return [200, { token: device.token, username: device.username, deviceId: device.deviceId }];
    }],
    ['POST', /^\/api\/register$/, (req, p, body) => [200, store.issueEnrolmentKey(body.publicKey, { username: body.username })]],
    ['POST', /^\/api\/rooms$/, (req, p, body) => {
      requireDevice(req);
      const { room, created } = store.createRoom(body);
      return [created ? 201 : 200, roomRecord(room)];
    }],
    ['GET', /^\/api\/rooms\/([^/]+)$/, (req, [hash]) => {
      requireDevice(req);
      const room = store.roomsByHash.get(decodeSegment(hash));
      if (!room) throw new StoreError(404, '방을 찾을 수 없습니다.');
      return [200, roomRecord(room)];
    }],
    ['POST', /^\/api\/rooms\/([^/]+)\/channels$/, (req, [roomId], body) => {
      requireDevice(req);
      const room = store.roomsById.get(decodeSegment(roomId));
      if (!room) throw new StoreError(404, '방을 찾을 수 없습니다.');
      const channel = store.addChannel(room, body.name);
      return [201, { channelId: channel.id, name: channel.name, position: channel.position }];
    }],
    ['GET', /^\/api\/messages\/([^/]+)$/, (req, [channelId], body, query) => {
      requireDevice(req);
      const number = (name, fallback, min) => {
        const text = query.get(name);
        if (text === null) return fallback;
        if (!/^\d{1,15}$/.test(text) || Number(text) < min) throw new StoreError(400, `${name} 값이 올바르지 않습니다.`);
        return Number(text);
      };
      const page = store.messagePage(decodeSegment(channelId), { after: number('after', 0, 0), before: number('before', Infinity, 1), limit: number('limit', Infinity, 1) });
      return [200, page];
    }],
    ['GET', /^\/api\/friends$/, (req) => {
      const device = requireDevice(req);
      const online = new Set(Array.from(signalling.peers.values(), (c) => c.device?.username));
      return [200, { friends: store.friendsOf(device.username).map((username) => ({ username, status: online.has(username) ? 1 : 0 })) }];
    }],
  ];

  function sendJson(res, status, value) {
    const text = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(text);
  }

  function servePage(res, file) {
    fs.readFile(path.join(PUBLIC_DIR, file), (err, data) => {
      if (err) return sendJson(res, 500, { error: '페이지를 읽을 수 없습니다.' });
      res.writeHead(200, {
        'Content-Type': PAGE_TYPES[path.extname(file)],
        'Content-Security-Policy': "default-src 'self'; frame-ancestors 'none'",
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'no-store',
      });
      res.end(data);
    });
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://dev-server');
    const origin = req.headers.origin;
    const entry = { kind: 'http', method: req.method, path: url.pathname, query: url.search, headers: { ...req.headers }, body: '', status: 0 };
    const finish = (status) => { entry.status = status; addLog(entry); };

    if (origin !== undefined && !isAllowedOrigin(origin, extraOrigins)) {
      // No CORS headers: the browser refuses; requests that skip the preflight are refused here.
      finish(403);
      return sendJson(res, 403, { error: '허용되지 않은 출처입니다.' });
    }
    if (origin !== undefined) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Allow-Headers': 'Content-Type, Authorization',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return finish(204);
    }

    let bodyText = '';
    try {
      if (req.method === 'POST') bodyText = await readBody(req);
    } catch (err) {
      finish(err.status || 400);
      res.setHeader('Connection', 'close');
      return sendJson(res, err.status || 400, { error: err.message });
    }
    entry.body = bodyText;

    const intercept = controls.intercepts.find((i) => (i.method === '*' || i.method === req.method)
      && (i.path instanceof RegExp ? i.path.test(url.pathname) : i.path === url.pathname));
    if (intercept) {
      if (--intercept.times <= 0) controls.intercepts.splice(controls.intercepts.indexOf(intercept), 1);
      if (intercept.delay) await sleep(intercept.delay);
      if (intercept.until) await Promise.resolve(intercept.until).catch(() => {});
      if (intercept.status !== undefined || intercept.json !== undefined || intercept.text !== undefined) {
        const status = intercept.status ?? 200;
        finish(status);
        if (intercept.text !== undefined) {
          res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8' });
          return res.end(intercept.text);
        }
        return sendJson(res, status, intercept.json ?? {});
      }
    }

    if ((req.method === 'GET' || req.method === 'HEAD') && PAGES.has(url.pathname)) {
      finish(200);
      return servePage(res, PAGES.get(url.pathname));
    }
    if (url.pathname === '/' && req.method === 'GET') {
      finish(302);
      res.writeHead(302, { Location: '/register.html' });
      return res.end();
    }

    let status = 404;
    let value = { error: '찾을 수 없습니다.' };
    try {
      let pathMatched = false;
      for (const [method, pattern, fn] of routes) {
        const m = pattern.exec(url.pathname);
        if (!m) continue;
        pathMatched = true;
        if (method !== req.method) continue;
        const body = req.method === 'POST' ? parseJsonBody(bodyText) : null;
        [status, value] = await fn(req, m.slice(1), body, url.searchParams);
        pathMatched = false;
        break;
      }
      if (pathMatched) [status, value] = [405, { error: '허용되지 않은 메서드입니다.' }];
    } catch (err) {
      if (!(err instanceof StoreError)) {
        console.error('[dev-server]', err);
        [status, value] = [500, { error: '서버 오류' }];
      } else {
        [status, value] = [err.status, { error: err.message }];
      }
    }
    finish(status);
    sendJson(res, status, value);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      console.error('[dev-server]', err);
      if (!res.headersSent) sendJson(res, 500, { error: '서버 오류' });
      else res.destroy();
    });
  });
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_WS_PAYLOAD });

  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    const origin = req.headers.origin;
    const refuse = (code, text) => {
      addLog({ kind: 'ws-refused', origin, status: code });
      socket.end(`HTTP/1.1 ${code} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    let pathname;
    try { pathname = new URL(req.url, 'http://dev-server').pathname; } catch { return refuse(400, 'Bad Request'); }
    if (pathname !== '/') return refuse(404, 'Not Found');
    // Browsers let any site open sockets to loopback: refuse foreign pages.
    if (origin !== undefined && !isAllowedOrigin(origin, extraOrigins)) return refuse(403, 'Forbidden');
    if (controls.refuseSockets) return refuse(503, 'Service Unavailable');
    wss.handleUpgrade(req, socket, head, (ws) => {
      addLog({ kind: 'ws-open', origin });
      if (controls.closeOnOpen) { ws.on('error', () => {}); ws.close(1011, 'closed by test'); return; }
      signalling.attach(ws);
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => { server.off('error', reject); resolve(); });
  });
  // Written only once listening: a second server that failed to start leaves the file alone.
  const persisted = stateFile ? persistStore(store, stateFile) : null;
  const actualPort = server.address().port;
  const urlHost = host.includes(':') ? `[${host}]` : host;

  const connFor = (peerId) => signalling.peers.get(peerId);
  const matches = (entry, f = {}) => Object.entries(f).every(([k, v]) => {
    if (k === 'type') return entry.frame && entry.frame.type === v;
    if (k === 'path' && v instanceof RegExp) return v.test(entry.path);
    return entry[k] === v;
  });

  const srv = {
    url: `http://${urlHost}:${actualPort}`,
    port: actualPort,
    host,
    store,
    log,

    close() {
      persisted?.stop();
      for (const w of waiters) w.reject(new Error('dev server closed'));
      for (const c of signalling.connections) c.ws.terminate();
      for (const ws of wss.clients) ws.terminate();
      return new Promise((resolve) => { wss.close(); server.close(() => resolve()); server.closeAllConnections?.(); });
    },

    issueEnrolmentKey(publicKeyText, opts = {}) { return store.issueEnrolmentKey(publicKeyText, opts).activationKey; },
    enrolDevice(publicKeyText, opts = {}) {
      const key = store.issueEnrolmentKey(publicKeyText, opts).activationKey;
      const d = store.activate(key, publicKeyText);
      return { token: d.token, username: d.username, deviceId: d.deviceId };
    },
    createRoom(fields) { return roomRecord(store.createRoom(fields).room); },
    addChannel(roomId, name) {
      const room = store.roomsById.get(roomId);
      if (!room) throw new Error(`no room ${roomId}`);
      return channelRecord(store.addChannel(room, name));
    },
    storeMessage(channelId, ciphertext, sentAt = Date.now()) { return store.storeMessage(channelId, ciphertext, sentAt); },
    getRoom(roomKeyHash) {
      const room = store.roomsByHash.get(roomKeyHash);
      return room ? { ...roomRecord(room), members: Array.from(room.members.keys()) } : null;
    },
    addFriendship(a, b) { store.addFriendship(a, b); },
    revokeToken(token) { store.revokeToken(token); },
    peers() {
      return Array.from(signalling.peers.values(), (c) => ({
        peerId: c.peerId, username: c.device?.username, deviceId: c.device?.deviceId, roomId: c.room?.roomId ?? null, channelId: c.channelId,
      }));
    },

    intercept({ method = '*', path: p, status, json, text, delay = 0, until = null, times = Infinity } = {}) {
      if (!p) throw new Error('intercept needs a path');
      const rule = { method, path: p, status, json, text, delay, until, times };
      controls.intercepts.push(rule);
      return { remove() { const i = controls.intercepts.indexOf(rule); if (i >= 0) controls.intercepts.splice(i, 1); } };
    },
    refuseSockets(on = true) { controls.refuseSockets = !!on; },
    closeSocketsOnOpen(on = true) { controls.closeOnOpen = !!on; },
    resetControls() { controls.intercepts.length = 0; controls.refuseSockets = false; controls.closeOnOpen = false; },
    closeSocket(peerId) {
      const c = connFor(peerId);
      if (!c) return false;
      c.ws.close(1001, 'closed by test');
      return true;
    },
    closeAllSockets() { for (const ws of wss.clients) ws.close(1001, 'closed by test'); },
    dropSocket(peerId) {
      const c = connFor(peerId);
      if (!c) return false;
      c.ws.terminate();
      return true;
    },
    sendFrame(peerId, frame) {
      const c = connFor(peerId);
      if (!c) throw new Error(`no connected peer ${peerId}`);
      sendRaw(c, frame);
    },
    broadcastFrame(frame) { for (const c of signalling.connections) sendRaw(c, frame); },

    requests(filter) { return log.filter((e) => e.kind === 'http' && matches(e, filter)); },
    frames(filter) { return log.filter((e) => (e.kind === 'ws-in' || e.kind === 'ws-out') && matches(e, filter)); },
    clearLog() { log.length = 0; },
    waitFor(predicate, timeoutMs = 5000) {
      const past = log.find(predicate);
      if (past) return Promise.resolve(past);
      return new Promise((resolve, reject) => {
        const w = {
          predicate,
          resolve: (e) => { clearTimeout(timer); waiters.delete(w); resolve(e); },
          reject: (err) => { clearTimeout(timer); waiters.delete(w); reject(err); },
        };
        const timer = setTimeout(() => w.reject(new Error('dev server: waitFor timed out')), timeoutMs);
        waiters.add(w);
      });
    },
  };

  function sendRaw(conn, frame) {
    if (Buffer.isBuffer(frame)) {
      addLog({ kind: 'ws-out', peerId: conn.peerId, data: `<binary ${frame.length} bytes>`, frame: undefined });
      if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(frame, { binary: true });
    } else {
      signalling.send(conn, frame);
    }
  }

  return srv;
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') {
      const v = value();
      if (!/^\d+$/.test(v) || Number(v) > 65535) throw new Error(`bad port: ${v}`);
      opts.port = Number(v);
    } else if (a === '--host') opts.host = value();
    else if (a === '--state') opts.stateFile = path.resolve(value());
    else if (a === '--help' || a === '-h') opts.help = true;
    else throw new Error(`unknown option: ${a}`);
  }
  return opts;
}

if (require.main === module) {
  const USAGE = 'usage: node tools/dev-server/server.js [--port 3000] [--host 127.0.0.1] [--state FILE]';
  let opts;
  try { opts = parseArgs(process.argv.slice(2)); } catch (err) {
    console.error(`dev-server: ${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (opts.help) {
    console.log(USAGE);
    process.exit(0);
  }
  // A long-running server keeps no request log, and keeps its accounts across restarts.
  const stateFile = opts.stateFile ?? defaultStatePath();
  startDevServer({ ...opts, stateFile, keepLog: false }).then((srv) => {
    console.log(`Lorvex dev account server: ${srv.url}  (enrolment keys: ${srv.url}/register.html; state: ${stateFile})`);
    // Each of these ends it with the last changes written (SIGHUP: the terminal of `make dev-server` closed).
    const stop = () => srv.close().then(() => process.exit(0));
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, stop);
  }, (err) => {
    console.error(`dev-server: ${err.code ? 'cannot listen: ' : ''}${err.message}`);
    process.exit(1);
  });
}

module.exports = { startDevServer, isAllowedOrigin };
