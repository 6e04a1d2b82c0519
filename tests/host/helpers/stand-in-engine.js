#!/usr/bin/env node
'use strict';
// A stand-in for the web engine, run by the program in the place of the system's Chromium (see
// engineInPlace in stand-in.js): it speaks the DevTools pipe on descriptors 3 and 4 just far enough
// for the program to show its page, and then misbehaves as LORVEX_STAND_IN (JSON) asks:
//   answers: 'error' | 'no-object' | 'mistyped': how every command is answered once the page is shown
//   events: true: events the program cannot use, once the page is shown
//   junk: true: one message that is no DevTools message, once the page is shown
//   noise: lines for standard error at the start, as the engine writes them
//   flood: so many lines of errors, each from another place, for standard error at the start
//   shown: a file where it writes its pid once the program has taken all of that in
// It ends on SIGTERM as the engine does.
const fs = require('node:fs');
const net = require('node:net');

const config = JSON.parse(process.env.LORVEX_STAND_IN || '{}');
const SESSION = 'S1';
const TARGET = 'T1';
// Sockets over the pipes: a blocking read of a file stream would hold the process at its exit.
const out = new net.Socket({ fd: 4, readable: false, writable: true });
const send = (message) => out.write(JSON.stringify(message) + '\0');
let shown = false;

for (const line of config.noise || []) process.stderr.write(line + '\n');
for (let i = 0; i < (config.flood || 0); i++) {
  process.stderr.write(`[7:8:1216/175231.151149:ERROR:components/thing_${i}.cc:${i}] something failed, case ${i}\n`);
}

const UNUSABLE_ANSWERS = {
  error: (id) => ({ id, error: { code: -32000, message: 'No target with given id found' } }),
  'no-object': (id) => ({ id, result: 7 }),
  mistyped: (id) => ({
    id,
    result: {
      executionContextId: 'x', result: { value: ['800', null] }, bounds: [], windowId: 'w',
      cssLayoutViewport: { clientWidth: 'wide', clientHeight: [] }, cssVisualViewport: 3,
    },
  }),
};

// Every event the program reads, with params it cannot use; the last one, a window it closes,
// tells that it has read them all.
const UNUSABLE_EVENTS = [
  { method: 'Page.frameNavigated', params: [], sessionId: SESSION },
  { method: 'Page.frameNavigated', params: { frame: [] }, sessionId: SESSION },
  { method: 'Page.frameNavigated', params: { frame: { url: 5, parentId: null } }, sessionId: SESSION },
  { method: 'Page.navigatedWithinDocument', params: 'x', sessionId: SESSION },
  { method: 'Page.windowOpen', params: null, sessionId: SESSION },
  { method: 'Page.windowOpen', params: { url: [], userGesture: 'yes' }, sessionId: SESSION },
  { method: 'Fetch.requestPaused', params: 7 },
  { method: 'Fetch.requestPaused', params: { requestId: 1, request: 'x', frameId: {}, resourceType: 2 } },
  { method: 'Target.detachedFromTarget', params: true },
  { method: 'Target.attachedToTarget', params: { targetInfo: 'x', sessionId: 5, waitingForDebugger: 'yes' } },
  { method: 'Target.attachedToTarget', params: { targetInfo: { targetId: 'T2' }, sessionId: 'S2', waitingForDebugger: 1 } },
];

function shownNow() {
  shown = true;
  if (config.junk) out.write('this is no DevTools message\0');
  if (config.events) for (const event of UNUSABLE_EVENTS) send(event);
  else setTimeout(sayShown, 300);
}

function sayShown() {
  if (config.shown) fs.writeFileSync(config.shown, String(process.pid));
}

function answer(command) {
  const { id, method, params = {}, sessionId } = command;
  const reply = (result) => send(sessionId ? { id, result, sessionId } : { id, result });
  if (method === 'Target.closeTarget' && params.targetId === 'T2') setTimeout(sayShown, 300);
  if (shown && config.answers) {
    send({ ...UNUSABLE_ANSWERS[config.answers](id), ...(sessionId ? { sessionId } : {}) });
    return;
  }
  if (method === 'Target.setAutoAttach') {
    reply({});
    send({
      method: 'Target.attachedToTarget',
      params: { sessionId: SESSION, targetInfo: { targetId: TARGET, type: 'page', url: 'data:text/html,' }, waitingForDebugger: true },
    });
  } else if (method === 'Page.navigate') {
    send({ method: 'Page.frameNavigated', params: { frame: { id: TARGET, url: params.url } }, sessionId: SESSION });
    reply({ frameId: TARGET, loaderId: 'L1' });
    shownNow();
  } else {
    reply({});
  }
}

let partial = '';
new net.Socket({ fd: 3, readable: true, writable: false }).on('data', (bytes) => {
  const pieces = (partial + bytes.toString('utf8')).split('\0');
  partial = pieces.pop();
  for (const piece of pieces) answer(JSON.parse(piece));
}).on('end', () => process.exit(0));

process.on('SIGTERM', () => process.exit(0));
