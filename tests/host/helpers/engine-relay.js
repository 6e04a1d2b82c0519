#!/usr/bin/env node
'use strict';
// Run by the program in the place of the system's Chromium (see engineInPlace in stand-in.js): starts
// the real engine (LORVEX_TEST_REAL_ENGINE, a copy of its launcher) behind it and passes the DevTools
// pipe through, holding back what LORVEX_RELAY (JSON) names:
//   holdStyle: ms the host's answer to the page's style sheet is held, so the page is first laid out
//     without it
//   holdNavigated: ms the top frame's first navigation to the own origin is held from the host
//   report: a file where it writes, as the navigation is let through, what the page looked like then:
//     { overflows, scrollBar } (the page taller than its viewport; the width of the scroll bar)
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');

const config = JSON.parse(process.env.LORVEX_RELAY || '{}');
const ORIGIN = 'http://lorvex.localhost';
const PROBE_ID = 1e9;

const engine = spawn(process.env.LORVEX_TEST_REAL_ENGINE, process.argv.slice(2), {
  stdio: ['ignore', 'inherit', 'inherit', 'pipe', 'pipe', 5],
});
engine.on('exit', (code, signal) => process.exit(code === null ? 128 + (signal === 'SIGKILL' ? 9 : 15) : code));
process.on('SIGTERM', () => engine.kill('SIGTERM'));

const toEngine = engine.stdio[3];
const toHost = new net.Socket({ fd: 4, readable: false, writable: true });
const frame = (message) => JSON.stringify(message) + '\0';

// Cuts a stream into NUL-ended messages, each handed on parsed.
function messages(stream, onMessage) {
  let partial = '';
  stream.on('data', (bytes) => {
    const pieces = (partial + bytes.toString('utf8')).split('\0');
    partial = pieces.pop();
    for (const piece of pieces) onMessage(JSON.parse(piece));
  });
}

let session = null;
let navigationHeld = false;
const styleRequests = new Set();

messages(engine.stdio[4], (message) => {
  if (message.id === PROBE_ID) {
    const [overflows, scrollBar] = message.result && message.result.result ? message.result.result.value : [null, null];
    if (config.report) fs.writeFileSync(config.report, JSON.stringify({ overflows, scrollBar }));
    return;
  }
  if (message.method === 'Target.attachedToTarget' && !session) session = message.params.sessionId;
  if (message.method === 'Fetch.requestPaused' && /\/style\.css$/.test(message.params.request.url)) {
    styleRequests.add(message.params.requestId);
  }
  const navigated = message.method === 'Page.frameNavigated' && message.sessionId === session
    && !message.params.frame.parentId && message.params.frame.url.startsWith(ORIGIN + '/');
  if (navigated && !navigationHeld) {
    navigationHeld = true;
    setTimeout(() => {
      toEngine.write(frame({
        id: PROBE_ID,
        method: 'Runtime.evaluate',
        params: {
          expression: '[document.documentElement.scrollHeight > innerHeight, innerWidth - document.documentElement.clientWidth]',
          returnByValue: true,
        },
        sessionId: session,
      }));
      toHost.write(frame(message));
    }, config.holdNavigated || 0);
    return;
  }
  toHost.write(frame(message));
});

messages(new net.Socket({ fd: 3, readable: true, writable: false }), (message) => {
  if (message.method === 'Fetch.fulfillRequest' && styleRequests.has(message.params.requestId)) {
    setTimeout(() => toEngine.write(frame(message)), config.holdStyle || 0);
    return;
  }
  toEngine.write(frame(message));
});
