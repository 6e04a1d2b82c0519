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
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      let text = 'null';
      const raw = isBytes(args);
      if (!raw) {
        try {
          const encoded = JSON.stringify(args === undefined ? null : args);
          text = encoded === undefined ? 'null' : encoded;
        } catch (err) {
          reject(String(err && err.message ? err.message : err));
          return;
        }
      }
      whenReady(function () {
        bridge.invoke(TOKEN, String(name), text, raw, function (reply) {
          let answer;
          try { answer = JSON.parse(reply); } catch (err) { reject('invalid reply from the host'); return; }
          if (answer && answer.ok === true) resolve(answer.value); else reject(answer ? answer.error : 'no reply');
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
