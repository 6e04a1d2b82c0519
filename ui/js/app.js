'use strict';
// Application controller: one routine, run once when the page's content has loaded. It keeps all of
// its state in its own scope and wires the page modules together through callbacks.

const CONFIG_FILE = 'config.json';
const HISTORY_FILE = 'history.json';
const DEFAULT_NAME_PREFIX = '사용자_';
const BYTES_PER_MB = 1048576;
const SVG_NS = 'http://www.w3.org/2000/svg';

document.addEventListener('DOMContentLoaded', async () => {
  // ---- Controller state ----
  let myUsername = DEFAULT_NAME_PREFIX + (1000 + Math.floor(Math.random() * 9000));
  let activeRoomId = null;
  let activeChannelId = null;
  // Room id -> room record. No prototype, so a room id such as "__proto__" or "constructor" from the
  // server stays an ordinary key: test membership with `id in chatRooms` or Object.hasOwn.
  let chatRooms = Object.create(null);
  let p2p = null;
  let sigClient = null;

  // ---- Element references (dialog fields, settings fields and the transfer bar are looked up when used) ----
  const byId = (id) => document.getElementById(id);
  const screens = { activation: byId('screen-activation'), main: byId('screen-main') };
  const dom = {
    myUsernameDisplay: byId('my-username-display'),
    myFriendCode: byId('my-friend-code'),
    btnCopyMyCode: byId('btn-copy-my-code'),
    roomList: byId('room-list'),
    channelList: byId('channel-list'),
    createRoomKey: byId('create-room-key'),
    btnCopyRoomKey: byId('btn-copy-room-key'),
    joinRoomKey: byId('join-room-key'),
    createRoomPassword: byId('create-room-password'),
    joinRoomPassword: byId('join-room-password'),
    channelRoomTitle: byId('channel-room-title'),
    messageFeed: byId('message-feed'),
    messageInput: byId('message-input'),
    btnSend: byId('btn-send'),
    chatTitle: byId('chat-title'),
    chatMembersCount: byId('chat-members-count'),
    welcomeScreen: byId('welcome-screen'),
    chatScreen: byId('chat-screen'),
    fileInput: byId('file-input'),
    btnAttach: byId('btn-attach'),
    onlineIndicator: byId('online-indicator'),
    railBrand: document.querySelector('.rail-brand'),
  };
  const modals = {
    createRoom: byId('modal-create-room'),
    joinByKey: byId('modal-join-by-key'),
    addChannel: byId('modal-add-channel'),
    security: byId('modal-security'),
    members: byId('modal-members'),
    settings: byId('modal-settings'),
    addFriend: byId('modal-add-friend'),
  };

  // ---- Small DOM helpers (outside text only ever goes in through textContent and attributes) ----
  function makeElement(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // An inline icon from the page's sprite, taking the text colour of its control.
  function makeIcon(symbolId) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#' + symbolId);
    svg.appendChild(use);
    return svg;
  }

  // ---- Command calls ----
  function hasHost() {
    return typeof __HOST__ !== 'undefined' && !!__HOST__ && !!__HOST__.core;
  }

  // With the host every failure counts as no data (null) and nothing falls back to local storage.
  // Without it the data files live in local storage; a refused write rejects, as callers expect.
  async function nativeInvoke(command, args = {}) {
    if (hasHost()) {
      try {
        return await __HOST__.core.invoke(command, args);
      } catch (err) {
        console.error(`command ${command} failed:`, err);
        return null;
      }
    }
    if (command === 'save_secure_data') {
      localStorage.setItem(args.filename, args.data);
      return true;
    }
    if (command === 'load_secure_data') {
      return localStorage.getItem(args.filename);
    }
    return null;
  }

  // Loads a data file's text; every failure, and an empty text, is no data.
  async function loadDataText(filename) {
    try {
      const text = await nativeInvoke('load_secure_data', { filename });
      return typeof text === 'string' && text !== '' ? text : null;
    } catch (err) {
      console.error(`loading ${filename} failed:`, err);
      return null;
    }
  }

  function parseJson(text) {
    try { return JSON.parse(text); } catch { return undefined; }
  }

  // ---- Dialogs ----
  function showModal(modal) {
    if (modal) modal.classList.remove('hidden');
  }

  function hideModal(modal) {
    if (modal) modal.classList.add('hidden');
  }

  // Close buttons and the darkened backdrop are the only generic ways out; fields keep their contents.
  function registerDialogHandlers() {
    for (const button of document.querySelectorAll('.modal-close')) {
      button.addEventListener('click', () => hideModal(button.closest('.modal')));
    }
    for (const modal of document.querySelectorAll('.modal')) {
      modal.addEventListener('click', (event) => {
        if (event.target === modal) hideModal(modal);
      });
    }
  }

  // ---- Display name: "config.json" ----
  async function loadConfig() {
    const text = await loadDataText(CONFIG_FILE);
    const config = text === null ? undefined : parseJson(text);
    if (config && typeof config === 'object' && typeof config.username === 'string' && config.username !== '') {
      myUsername = config.username;
    }
    if (dom.myUsernameDisplay) dom.myUsernameDisplay.textContent = myUsername;
    const field = byId('settings-username');
    if (field) field.value = myUsername;
  }

  function saveConfig() {
    return nativeInvoke('save_secure_data', { filename: CONFIG_FILE, data: JSON.stringify({ username: myUsername }) });
  }

  // ---- Chat history: "history.json" ----
  async function loadHistory() {
    const text = await loadDataText(HISTORY_FILE);
    const parsed = text === null ? undefined : parseJson(text);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      chatRooms = Object.assign(Object.create(null), parsed);
    }
  }

  // Each save carries the whole history as it is now; callers do not wait for it.
  function saveHistory() {
    return nativeInvoke('save_secure_data', { filename: HISTORY_FILE, data: JSON.stringify(chatRooms) });
  }

  // ---- Feed ----
  function ownList(object, key) {
    if (!object || typeof object !== 'object' || !Object.hasOwn(object, key)) return undefined;
    return object[key];
  }

  function renderMessages(roomId, channelId) {
    if (!dom.messageFeed) return;
    dom.messageFeed.replaceChildren();
    const room = ownList(chatRooms, roomId);
    const list = ownList(room && room.messages, channelId);
    if (!Array.isArray(list)) return;
    for (const record of list) appendMessageToFeed(record);
  }

  function formatFileSize(size) {
    const bytes = Number(size);
    return (Number.isFinite(bytes) ? bytes / BYTES_PER_MB : 0).toFixed(2) + ' MB';
  }

  function makeFileBlock(file) {
    const block = makeElement('div', 'file-message');
    const icon = makeElement('div', 'file-icon');
    icon.appendChild(makeIcon('icon-file'));
    const details = makeElement('div', 'file-details');
    const name = String(file.name ?? '');
    const link = makeElement('a', 'file-name', name);
    link.setAttribute('href', String(file.url ?? ''));
    link.setAttribute('download', name);
    details.append(link, makeElement('div', 'file-size', formatFileSize(file.size)));
    block.append(icon, details);
    return block;
  }

  function appendMessageToFeed(record) {
    if (!dom.messageFeed || !record || typeof record !== 'object') return;
    // Decided at drawing time, with the display name current now.
    const outgoing = record.sender === myUsername;
    const wrapper = makeElement('div', 'message-wrapper ' + (outgoing ? 'outgoing' : 'incoming'));
    if (!outgoing) wrapper.appendChild(makeElement('div', 'msg-sender', record.sender ?? ''));
    const box = makeElement('div', 'message-box');
    if (record.file && typeof record.file === 'object') {
      box.appendChild(makeFileBlock(record.file));
    } else {
      box.appendChild(document.createTextNode(String(record.text ?? '')));
    }
    const meta = makeElement('div', 'msg-meta');
    const lock = makeElement('span', 'e2ee-lock');
    lock.appendChild(makeIcon('icon-lock'));
    meta.append(lock, document.createTextNode(String(record.timestamp ?? '')));
    box.appendChild(meta);
    wrapper.appendChild(box);
    dom.messageFeed.appendChild(wrapper);
    dom.messageFeed.scrollTop = dom.messageFeed.scrollHeight;
  }

  // Dialogs answer their close buttons and backdrops before anything else happens.
  registerDialogHandlers();

  // ==== Channel view and stored messages ====

  // ==== Rooms ====

  // ==== Message input, incoming messages, transfers ====

  // ==== Friends ====

  // ==== Start-up, enrolment, settings, signalling ====
});
