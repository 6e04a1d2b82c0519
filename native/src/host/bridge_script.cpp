/*
 * Builds the page-side script. bridge_script fills three placeholders in a fixed JavaScript text:
 * the QWebChannel library source, the page token and the global name. The script runs in the top
 * frame only and defines a frozen invoke. It splits a plain object's byte-array members into
 * packed text and sends each call once the channel object exists. It unpacks a byte reply with the
 * same 15-bit scheme the native side uses. It also passes clicks on file: links to openLink.
 */
#include "host/bridge_script.h"

namespace lorvex::host {

namespace {

// Calls made before the channel is ready wait in a queue, so they reach the
// native side in the order the page made them.
constexpr const char* kScript = R"JS(
(function () {
  'use strict';
  if (window !== window.top) return;
  const TOKEN = '@TOKEN@';
  @QWEBCHANNEL@
  let bridge = null;
  const waiting = [];
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.lorvexBridge;
    waiting.splice(0).forEach(function (send) { send(); });
  });
  function whenReady(send) {
    if (bridge) send(); else waiting.push(send);
  }
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  // A dense array of integers 0..255 crosses packed 15 bits to a character
  // (U+0800..U+87FF, high bits first): the same values JSON would carry, in a
  // seventh of the text. Null when the value is not such an array.
  const PACK_BASE = 0x800;
  function pack(value) {
    if (!Array.isArray(value)) return null;
    const n = value.length;
    const chars = new Uint16Array(Math.ceil(n * 8 / 15));
    let acc = 0;
    let bits = 0;
    let j = 0;
    for (let i = 0; i < n; i++) {
      const x = value[i];
      if (typeof x !== 'number' || !(x >= 0 && x <= 255) || (x | 0) !== x || !(i in value)) return null;
      acc = ((acc & ((1 << bits) - 1)) << 8) | x;
      bits += 8;
      if (bits >= 15) {
        bits -= 15;
        chars[j++] = PACK_BASE + ((acc >>> bits) & 0x7fff);
      }
    }
    if (bits > 0) chars[j] = PACK_BASE + ((acc << (15 - bits)) & 0x7fff);
    let text = '';
    for (let k = 0; k < chars.length; k += 8192) text += String.fromCharCode.apply(null, chars.subarray(k, k + 8192));
    return n + ':' + text;
  }
  function unpack(text, n) {
    if (!Number.isInteger(n) || n < 0 || text.length !== Math.ceil(n * 8 / 15)) throw new Error('bad bytes');
    const out = new Array(n);
    let acc = 0;
    let bits = 0;
    let j = 0;
    for (let i = 0; i < text.length; i++) {
      acc = ((acc & ((1 << bits) - 1)) << 15) | ((text.charCodeAt(i) - PACK_BASE) & 0x7fff);
      bits += 15;
      while (bits >= 8 && j < n) {
        bits -= 8;
        out[j++] = (acc >>> bits) & 255;
      }
    }
    return out;
  }
  const MEMBER_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
  function plainObject(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value) || typeof value.toJSON === 'function') return false;
    const proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  }
  function encode(args) {
    if (plainObject(args)) {
      const rest = {};
      let packed = '';
      for (const key of Object.keys(args)) {
        const value = args[key];
        const bytes = MEMBER_NAME.test(key) ? pack(value) : null;
        if (bytes !== null) packed += key + ':' + bytes + ';'; else rest[key] = value;
      }
      if (packed) return [JSON.stringify(rest), packed];
    }
    const text = JSON.stringify(args === undefined ? null : args);
    return [text === undefined ? 'null' : text, ''];
  }
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      let text = 'null';
      let bytes = '';
      const raw = isBytes(args);
      if (!raw) {
        try {
          [text, bytes] = encode(args);
        } catch (err) {
          reject(String(err && err.message ? err.message : err));
          return;
        }
      }
      whenReady(function () {
        bridge.invoke(TOKEN, String(name), text, bytes, raw, function (reply) {
          let answer;
          try { answer = JSON.parse(reply); } catch (err) { reject('invalid reply from the host'); return; }
          if (!answer || answer.ok !== true) { reject(answer ? answer.error : 'no reply'); return; }
          if (typeof answer.bytes !== 'string') { resolve(answer.value); return; }
          try { resolve(unpack(answer.bytes, answer.n)); } catch (err) { reject('invalid reply from the host'); }
        });
      });
    });
  }
  const host = Object.freeze({ core: Object.freeze({ invoke: invoke }) });
  Object.defineProperty(window, '@GLOBAL@', { value: host, writable: false, configurable: false, enumerable: false });
  // The page cannot follow a file: link itself; the host opens received files.
  document.addEventListener('click', function (event) {
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link || !/^file:/i.test(link.href)) return;
    event.preventDefault();
    const href = link.href;
    whenReady(function () { bridge.openLink(TOKEN, href); });
  }, true);
})();
)JS";

}  // namespace

// The script's pack refuses holes, non-numbers, fractions and values outside 0..255. Such a
// member, or one whose name fails MEMBER_NAME, stays in the JSON text. Packed members go as
// "name:count:chars;" records, the form expand_byte_members reads; an empty array becomes
// "name:0:;". A reply with a string bytes member is unpacked using n; any other reply resolves
// with value.
QString bridge_script(const QString& qwebchannel, const QString& token, const QString& global_name) {
  // QString::replace changes every occurrence of each placeholder, including any inside text
  // inserted by an earlier replace.
  QString script = QString::fromUtf8(kScript);
  // The library is inserted inline, so QWebChannel is defined inside the closure before the
  // channel is created.
  script.replace("@QWEBCHANNEL@", qwebchannel);
  // The token is placed between single quotes in the script, so it must be text that needs no
  // escaping there.
  script.replace("@TOKEN@", token);
  // The global becomes a non-writable, non-configurable, non-enumerable property holding the
  // frozen host object.
  script.replace("@GLOBAL@", global_name);
  return script;
}

}  // namespace lorvex::host
