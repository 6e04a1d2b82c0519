'use strict';
// What a user does in the program's window, as page-level DevTools calls: enrol, create and join
// a room, send text and files, read the feed.
const assert = require('node:assert/strict');

const js = (fn, ...args) => `(${fn})(...${JSON.stringify(args)})`;

function visible(sel) {
  const el = document.querySelector(sel);
  return !!el && !el.closest('.hidden');
}

function setValue(sel, value) {
  const el = document.querySelector(sel);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
}

function click(sel) {
  const el = document.querySelector(sel);
  if (!el) throw new Error('no element ' + sel);
  el.click();
  return true;
}

const isVisible = (p, sel) => p.evaluate(`(${visible})(${JSON.stringify(sel)})`);
const waitVisible = (p, sel, ms) => p.waitFor(`(${visible})(${JSON.stringify(sel)})`, ms);
const waitHidden = (p, sel, ms) => p.waitFor(`!(${visible})(${JSON.stringify(sel)})`, ms);
const fill = (p, sel, value) => p.evaluate(js(setValue, sel, value));
const press = (p, sel) => p.evaluate(js(click, sel));

async function publicKeyText(p) {
  await p.waitFor("document.getElementById('activation-pubkey').textContent.length > 100");
  return p.evaluate("document.getElementById('activation-pubkey').textContent");
}

// Enrols through the dev server's helper and the enrolment screen.
async function enrol(p, srv, username) {
  const pub = await publicKeyText(p);
  const key = srv.issueEnrolmentKey(pub, { username });
  await fill(p, '#activation-server-url', srv.url);
  await fill(p, '#activation-key-input', key);
  await press(p, '#btn-do-activate');
  await waitVisible(p, '#screen-main');
  await p.waitFor("document.getElementById('online-indicator').classList.contains('online')");
  return pub;
}

async function createRoom(p, name, { persistent = false } = {}) {
  await press(p, (await isVisible(p, '#btn-create-room-welcome')) ? '#btn-create-room-welcome' : '#btn-create-room');
  await waitVisible(p, '#modal-create-room');
  const roomKey = await p.evaluate("document.getElementById('create-room-key').value");
  await fill(p, '#create-room-name', name);
  if (persistent) await p.evaluate("document.getElementById('create-room-persistent').checked = true");
  await press(p, '#btn-do-create-room');
  await waitHidden(p, '#modal-create-room');
  await waitVisible(p, '#chat-screen');
  return roomKey;
}

async function joinRoom(p, roomKey) {
  await press(p, '#btn-join-room');
  await waitVisible(p, '#modal-join-by-key');
  await fill(p, '#join-room-key', roomKey);
  await press(p, '#btn-do-join-by-key');
  await waitHidden(p, '#modal-join-by-key');
  await waitVisible(p, '#chat-screen');
}

const waitMembers = (p, n, ms = 30000) =>
  p.waitFor(`document.getElementById('chat-members-count').textContent === ${JSON.stringify(`${n}명 온라인`)}`, ms);

// Two pages enrolled and together in a new room, each seeing the other online.
async function pairInRoom(a, b, srv, roomName, names = ['앨리스', '밥']) {
  await enrol(a, srv, names[0]);
  await enrol(b, srv, names[1]);
  const roomKey = await createRoom(a, roomName);
  await joinRoom(b, roomKey);
  await waitMembers(a, 2);
  await waitMembers(b, 2);
  return roomKey;
}

async function sendText(p, text) {
  await fill(p, '#message-input', text);
  await press(p, '#btn-send');
  await p.waitFor("document.getElementById('message-input').value === ''");
}

function feedTexts() {
  return Array.from(document.querySelectorAll('#message-feed .message-box'))
    .map((b) => (b.firstChild ? b.firstChild.textContent : ''));
}
const feed = (p) => p.evaluate(`(${feedTexts})()`);
const waitFeedText = (p, text, ms = 20000) => p.waitFor(`(${feedTexts})().includes(${JSON.stringify(text)})`, ms);

// Hands a file on disk to the page's file chooser.
async function chooseFile(p, file) {
  const { root } = await p.cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await p.cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file-input' });
  assert.ok(nodeId, 'no file input');
  await p.cdp.send('DOM.setFileInputFiles', { nodeId, files: [file] });
}

// The links of received files in the feed.
const fileLinks = (p) => p.evaluate(
  "Array.from(document.querySelectorAll('#message-feed a.file-name')).map((a) => ({ name: a.textContent, href: a.getAttribute('href') }))");

module.exports = {
  isVisible, waitVisible, waitHidden, fill, press, publicKeyText, enrol, createRoom, joinRoom, waitMembers,
  pairInRoom, sendText, feed, waitFeedText, chooseFile, fileLinks,
};
