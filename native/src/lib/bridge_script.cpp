#include "lib/bridge_script.h"

#include <string_view>

namespace lorvex {

namespace {

// The script is its prelude, one carrier and the frames. Calls go out as binary
// frames (lib/call_frame.h). The prelude: the own origin's top frame only, and
// the reply frames' reader, whatever carried them.
constexpr const char* kPrelude = R"JS(
(function () {
  'use strict';
  if (window !== window.top) return;
  if (location.protocol + '//' + location.host !== '@ORIGIN@') return;
  const TOKEN = '@TOKEN@';
  const MAX_FRAME = @MAX_FRAME@;
  const encoder = new TextEncoder();
  // A text reply keeps a leading byte-order mark: it is part of the stored text.
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const sent = new Map();
  let nextId = 1;

  function settle(buffer) {
    const view = new DataView(buffer);
    if (buffer.byteLength < 5) return;
    const call = sent.get(view.getUint32(0, true));
    if (!call) return;
    sent.delete(call.id);
    const status = view.getUint8(4);
    const payload = new Uint8Array(buffer, 5);
    if (status === 0) call.resolve(null);
    else if (status === 1) call.resolve(decoder.decode(payload));
    else if (status === 2) call.resolve(payload);
    else call.reject(decoder.decode(payload));
  }
)JS";

// WebSocket carrier: calls go out as binary frames on one WebSocket to the
// host, in the order the page made them; replies come back in that order.
// Calls made before the connection is ready wait in a queue. A call that was
// sent on a connection that then closed is rejected, never sent twice: it may
// have run.
constexpr const char* kWebSocketCarrier = R"JS(  const ADDRESS = 'ws://127.0.0.1:@PORT@/';
  const waiting = [];
  let socket = null;
  let ready = false;
  let attempts = 0;

  function rejectAll(list, text) {
    for (const call of list) if (call.reject) call.reject(text);
  }
  function connect() {
    if (socket) return;
    const ws = new WebSocket(ADDRESS);
    ws.binaryType = 'arraybuffer';
    socket = ws;
    ws.onopen = function () { ws.send(TOKEN); };
    ws.onmessage = function (event) {
      if (!ready) {
        if (event.data === 'ready') { ready = true; attempts = 0; flush(); }
        return;
      }
      if (event.data instanceof ArrayBuffer) settle(event.data);
    };
    ws.onclose = function () {
      socket = null;
      ready = false;
      const lost = Array.from(sent.values());
      sent.clear();
      rejectAll(lost, 'the connection to the host closed');
      // The previous page's connection may still be closing: try again shortly.
      if (waiting.length) {
        attempts += 1;
        if (attempts > 50) { attempts = 0; rejectAll(waiting.splice(0), 'the host does not answer'); return; }
        setTimeout(connect, Math.min(20 * attempts, 200));
      }
    };
  }
  function flush() {
    while (ready && waiting.length) {
      const call = waiting.shift();
      if (call.reject) sent.set(call.id, call);
      socket.send(call.frame);
    }
  }
  function send(call) {
    waiting.push(call);
    if (ready) flush(); else connect();
  }
  function start() { connect(); }

)JS";

// POST carrier: each call is a POST of its frame to the call path of the
// page's own origin, with the token in a header, answered with the reply frame
// as the body. The web view may deliver requests in flight in any order, so
// one call is on its way at a time and the next goes once it is answered: the
// host sees the calls in the order the page made them. A call whose request
// failed is rejected, never sent twice: it may have run.
constexpr const char* kPostCarrier = R"JS(
  const CALL_PATH = '@CALL_PATH@';
  const TOKEN_HEADER = '@TOKEN_HEADER@';
  const waiting = [];
  let busy = false;

  function send(call) {
    waiting.push(call);
    next();
  }
  function next() {
    if (busy || !waiting.length) return;
    busy = true;
    const call = waiting.shift();
    if (call.reject) sent.set(call.id, call);
    const headers = {};
    headers[TOKEN_HEADER] = TOKEN;
    fetch(CALL_PATH, { method: 'POST', headers: headers, body: call.frame, cache: 'no-store', redirect: 'error' })
      .then(function (response) {
        if (response.status === 204) return null;
        if (!response.ok) throw 'the host refused the call (' + response.status + ')';
        return response.arrayBuffer();
      })
      .then(function (buffer) { if (buffer) settle(buffer); }, function (err) {
        if (sent.get(call.id) === call) { sent.delete(call.id); call.reject(String(err && err.message ? err.message : err)); }
      })
      .then(function () {
        if (sent.get(call.id) === call) { sent.delete(call.id); call.reject('the host gave no reply'); }
        busy = false;
        next();
      });
  }
  function start() {}
)JS";

// Frames and the page-side global, whatever carries them.
constexpr const char* kFrames = R"JS(
  // A byte array: integers 0..255, or a typed byte array.
  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) {
      return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    }
    if (!Array.isArray(value)) return null;
    const n = value.length;
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i++) {
      const x = value[i];
      if (typeof x !== 'number' || !(x >= 0 && x <= 255) || (x | 0) !== x || !(i in value)) return null;
      out[i] = x;
    }
    return out;
  }
  function plainObject(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value) || typeof value.toJSON === 'function') return false;
    const proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  }
  // [type, bytes] of one member, or null for a member JSON would leave out.
  const TEXT = 0, BYTES = 1, FALSE = 2, TRUE = 3, INTEGER = 4, JSON_TEXT = 5;
  function member(value) {
    if (typeof value === 'string') return [TEXT, encoder.encode(value)];
    if (typeof value === 'boolean') return [value ? TRUE : FALSE, new Uint8Array(0)];
    if (typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= Number.MAX_SAFE_INTEGER) {
      const n = new Uint8Array(8);
      const v = new DataView(n.buffer);
      v.setUint32(0, value % 4294967296, true);
      v.setUint32(4, Math.floor(value / 4294967296), true);
      return [INTEGER, n];
    }
    const bytes = bytesOf(value);
    if (bytes) return [BYTES, bytes];
    const text = JSON.stringify(value);
    return text === undefined ? null : [JSON_TEXT, encoder.encode(text)];
  }
  function commandFrame(id, name, args) {
    const nameBytes = encoder.encode(name);
    if (nameBytes.length > 65535) throw 'command ' + JSON.stringify(name) + ' is not available';
    let form = 2;
    let body = null;
    const members = [];
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      form = 1;
    } else if (plainObject(args)) {
      form = 0;
      for (const key of Object.keys(args)) {
        const keyBytes = encoder.encode(key);
        if (keyBytes.length > 65535) continue;  // no command has such a key
        const m = member(args[key]);
        if (m) members.push([keyBytes, m[0], m[1]]);
      }
      if (members.length > 65535) throw 'too many arguments';
    } else {
      const text = JSON.stringify(args === undefined ? null : args);
      body = encoder.encode(text === undefined ? 'null' : text);
    }
    let size = 8 + nameBytes.length + (form === 0 ? 2 : 0) + (body ? body.length : 0);
    for (const [k, , v] of members) size += 7 + k.length + v.length;
    if (size > MAX_FRAME) throw 'the call is too large for the host connection';
    const frame = new Uint8Array(size);
    const view = new DataView(frame.buffer);
    view.setUint8(0, 1);
    view.setUint32(1, id, true);
    view.setUint8(5, form);
    view.setUint16(6, nameBytes.length, true);
    frame.set(nameBytes, 8);
    let at = 8 + nameBytes.length;
    if (form === 0) {
      view.setUint16(at, members.length, true);
      at += 2;
      for (const [k, type, v] of members) {
        view.setUint8(at, type);
        view.setUint16(at + 1, k.length, true);
        frame.set(k, at + 3);
        at += 3 + k.length;
        view.setUint32(at, v.length, true);
        frame.set(v, at + 4);
        at += 4 + v.length;
      }
    } else if (body) {
      frame.set(body, at);
    }
    return frame;
  }
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId;
      nextId = nextId >= 4294967295 ? 1 : nextId + 1;
      let frame;
      try {
        frame = commandFrame(id, String(name), args);
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      send({ id: id, frame: frame, resolve: resolve, reject: reject });
    });
  }
  const host = Object.freeze({ core: Object.freeze({ invoke: invoke }) });
  Object.defineProperty(window, '@GLOBAL@', { value: host, writable: false, configurable: false, enumerable: false });
  start();
  // The page cannot follow a file: link itself; the host opens received files.
  document.addEventListener('click', function (event) {
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link || !/^file:/i.test(link.href)) return;
    event.preventDefault();
    const address = encoder.encode(link.href);
    const frame = new Uint8Array(5 + address.length);
    frame[0] = 2;
    frame.set(address, 5);
    send({ id: 0, frame: frame });
  }, true);
})();
)JS";

void replace_all(std::string& text, std::string_view name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
}

}  // namespace

std::string bridge_script(const BridgeScriptSettings& settings) {
  std::string script = kPrelude;
  script += settings.carrier == BridgeCarrier::kPost ? kPostCarrier : kWebSocketCarrier;
  script += kFrames;
  replace_all(script, "@ORIGIN@", settings.origin);
  replace_all(script, "@PORT@", std::to_string(settings.port));
  replace_all(script, "@TOKEN@", settings.token);
  replace_all(script, "@GLOBAL@", settings.global_name);
  replace_all(script, "@MAX_FRAME@", std::to_string(settings.max_frame));
  replace_all(script, "@CALL_PATH@", settings.call_path);
  replace_all(script, "@TOKEN_HEADER@", settings.token_header);
  return script;
}

}  // namespace lorvex
