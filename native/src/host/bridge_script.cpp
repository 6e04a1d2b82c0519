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
  // A dense array of integers 0..255 crosses as base64: the same values that
  // JSON would carry, in a third of the text.
  function byteArray(value) {
    if (!Array.isArray(value)) return false;
    for (let i = 0; i < value.length; i++) {
      if (!(i in value)) return false;
      const x = value[i];
      if (typeof x !== 'number' || !Number.isInteger(x) || x < 0 || x > 255) return false;
    }
    return true;
  }
  function toBase64(array) {
    let text = '';
    for (let i = 0; i < array.length; i += 8192) text += String.fromCharCode.apply(null, array.slice(i, i + 8192));
    return btoa(text);
  }
  function fromBase64(text) {
    const binary = atob(text);
    const out = new Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }
  function plainObject(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value) || typeof value.toJSON === 'function') return false;
    const proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  }
  function encode(args) {
    if (plainObject(args)) {
      const rest = {};
      const bytes = {};
      let any = false;
      for (const key of Object.keys(args)) {
        const value = args[key];
        if (byteArray(value)) { bytes[key] = toBase64(value); any = true; } else rest[key] = value;
      }
      if (any) return [JSON.stringify(rest), JSON.stringify(bytes)];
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
          resolve(typeof answer.bytes === 'string' ? fromBase64(answer.bytes) : answer.value);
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

QString bridge_script(const QString& qwebchannel, const QString& token, const QString& global_name) {
  QString script = QString::fromUtf8(kScript);
  script.replace("@QWEBCHANNEL@", qwebchannel);
  script.replace("@TOKEN@", token);
  script.replace("@GLOBAL@", global_name);
  return script;
}

}  // namespace lorvex::host
