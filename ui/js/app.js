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
    historyUnreadable: byId('modal-history-unreadable'),
  };

  // ---- Small DOM helpers (outside text only ever goes in through textContent and attributes) ----
  // Records come from the server, peers and the data files: a value that cannot be turned into text
  // (JSON such as {"toString":1}) is shown as nothing instead of stopping the drawing.
  function asText(value) {
    if (value === undefined || value === null) return '';
    if (typeof value === 'string') return value;
    try { return String(value); } catch { return ''; }
  }

  function makeElement(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = asText(text);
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
  async function nativeInvoke(command, args) {
    args = args ?? {};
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

  // ---- Data files of the controller ----
  // Only "File not found" means there is no such file. After any other failed load the file may hold
  // what this run never saw: a save would replace it with what little this run has, so none is made.
  // A load is tried again a few times first: the host may only have stumbled.
  const DATA_FILE_MISSING = 'File not found';
  const DATA_LOAD_RETRY_MS = [200, 500, 1000];

  // With the host: the text (null for none or empty) and whether the load failed for another
  // reason than a missing file, so that the file may hold data this run has not seen.
  async function loadDataFile(filename, retryMs = []) {
    if (!hasHost()) return { text: await loadDataText(filename), failed: false };
    for (let attempt = 0; ; attempt++) {
      try {
        const text = await __HOST__.core.invoke('load_secure_data', { filename });
        return { text: typeof text === 'string' && text !== '' ? text : null, failed: false };
      } catch (err) {
        console.error('command load_secure_data failed:', err);
        const reason = err && typeof err === 'object' && 'message' in err ? err.message : err;
        if (reason === DATA_FILE_MISSING) return { text: null, failed: false };
        if (attempt >= retryMs.length) return { text: null, failed: true };
        await new Promise((resolve) => setTimeout(resolve, retryMs[attempt]));
      }
    }
  }

  // As nativeInvoke's save, but a failed write throws, so that what it carried stays owed.
  async function saveDataFile(filename, data) {
    if (hasHost()) return __HOST__.core.invoke('save_secure_data', { filename, data });
    localStorage.setItem(filename, data);
    return true;
  }

  // ---- "config.json" and the history it names ----
  // "config.json" holds the display name and, once the user has started a new history, that
  // history's file name. The data store has no rename: a new history is written under a new name,
  // and the unreadable file stays as it is. What this run knows of both files is kept here, and only
  // these transitions change it:
  //   config     'read'    its content is known (a missing file is known to be empty);
  //              'unread'  its load failed: it may hold a saved name and the name of the history, so
  //                        it is never written, and that history counts as unread too.
  //   history    'read'    saved in `file`, which is `namedHistory`;
  //              'unread'  its load failed, or "config.json" is unread: nothing is saved over it, and
  //                        nothing at all until the user starts a new history;
  //              'own'     the user started a new history while "config.json" was unread: saved in a
  //                        `file` of this run's that "config.json" does not name. Once it reads, the
  //                        run's records join the history it names when that reads; else it is made to
  //                        name this run's file. No run's records stay only in a file it does not name.
  //   name         the display name "config.json" holds or is to hold (null: none saved);
  //   namedHistory the history file "config.json" names, or is to name;
  //   configOwed   "config.json" is to be written (a name saved, a history to name). While it is
  //                unread, a name saved waits here and the user is told; it is written once the
  //                file reads, which every later save of a name or of the history asks.
  const NEW_HISTORY_NAME = /^history-\d{8}-\d{6}\.json$/;
  const dataFiles = {
    config: 'read',
    history: 'read',
    name: null,
    namedHistory: HISTORY_FILE,
    file: HISTORY_FILE,
    configOwed: false,
    noticeShown: false,

    configRead(text) {
      const config = text === null ? undefined : parseJson(text);
      const valid = !!config && typeof config === 'object';
      this.config = 'read';
      // A name saved while the file was unread is the user's latest word: it wins over the file's.
      const name = valid && typeof config.username === 'string' && config.username !== '' ? config.username : null;
      if (!this.configOwed) this.name = name;
      this.namedHistory = valid && isNewHistoryName(config.historyFile) ? config.historyFile : HISTORY_FILE;
    },
    configUnreadable() {
      this.config = 'unread';
      this.history = 'unread';
    },
    historyRead() {
      this.history = 'read';
      this.file = this.namedHistory;
    },
    historyUnreadable() {
      this.history = 'unread';
    },
    nameSaved(name) {
      this.name = name;
      this.configOwed = true;
    },
    newHistoryStarted(file) {
      this.file = file;
      if (this.config === 'unread') {
        this.history = 'own';
        return;
      }
      this.history = 'read';
      this.namedHistory = file;
      this.configOwed = true;
    },
    ownHistoryNamed() {
      this.history = 'read';
      this.namedHistory = this.file;
      this.configOwed = true;
    },
    // The text to write, or null when nothing is owed or the file may not be written.
    configWriting() {
      if (this.config !== 'read' || !this.configOwed) return null;
      this.configOwed = false;
      const config = {};
      if (this.name !== null) config.username = this.name;
      if (this.namedHistory !== HISTORY_FILE) config.historyFile = this.namedHistory;
      return JSON.stringify(config);
    },
    configWriteFailed() {
      this.configOwed = true;
    },
    // Whether the history notice is still to be shown: once a run.
    noticeDue() {
      if (this.noticeShown) return false;
      this.noticeShown = true;
      return true;
    },
  };

  const NAME_WAITS_ALERT = '설정 파일을 읽을 수 없어 새 이름은 이번 실행에만 적용됩니다. '
    + '설정 파일을 다시 읽을 수 있게 되면 저장됩니다.';

  function isNewHistoryName(name) {
    return typeof name === 'string' && NEW_HISTORY_NAME.test(name);
  }

  function newHistoryName(date) {
    const digits = date.toISOString().replace(/[-:]/g, '');
    return `history-${digits.slice(0, 8)}-${digits.slice(9, 15)}.json`;
  }

  // ---- Display name: "config.json" ----
  async function loadConfig() {
    const { text, failed } = await loadDataFile(CONFIG_FILE, DATA_LOAD_RETRY_MS);
    if (failed) {
      dataFiles.configUnreadable();
      console.error('config.json could not be read: it will not be overwritten');
    } else {
      dataFiles.configRead(text);
      if (dataFiles.name !== null) myUsername = dataFiles.name;
    }
    if (dom.myUsernameDisplay) dom.myUsernameDisplay.textContent = myUsername;
    const field = byId('settings-username');
    if (field) field.value = myUsername;
  }

  // A display name saved (the settings, an enrolment). Resolves with the save's result, or null when
  // "config.json" is still unread: the name then holds for this run, the user is told, and it is
  // written once the file reads.
  async function saveConfig() {
    dataFiles.nameSaved(myUsername);
    await readConfigAtLast();
    if (dataFiles.config === 'unread') {
      console.error('config.json could not be read: the display name is saved once it reads');
      alert(NAME_WAITS_ALERT);
      return null;
    }
    try {
      return await writeOwedConfig();
    } catch (err) {
      // Without the host the caller stops on a refused write, as it does on any.
      if (!hasHost()) throw err;
      console.error('command save_secure_data failed:', err);
      return null;
    }
  }

  async function writeOwedConfig() {
    const data = dataFiles.configWriting();
    if (data === null) return null;
    try {
      return await saveDataFile(CONFIG_FILE, data);
    } catch (err) {
      dataFiles.configWriteFailed();
      throw err;
    }
  }

  // An unread "config.json" is asked once more; once it reads, this run's own history joins or is
  // named. One at a time: a caller that comes meanwhile waits for the one under way.
  let configReading = null;
  function readConfigAtLast() {
    if (dataFiles.config !== 'unread') return Promise.resolve();
    if (!configReading) configReading = readConfigOnce().finally(() => { configReading = null; });
    return configReading;
  }

  async function readConfigOnce() {
    const { text, failed } = await loadDataFile(CONFIG_FILE);
    if (failed || dataFiles.config !== 'unread') return;
    const nameWaiting = dataFiles.configOwed;
    dataFiles.configRead(text);
    // The settings field is left alone: the user may be typing in it; it is filled at each opening.
    if (!nameWaiting && dataFiles.name !== null) {
      myUsername = dataFiles.name;
      if (dom.myUsernameDisplay) dom.myUsernameDisplay.textContent = myUsername;
      if (p2p) p2p.setUsername(myUsername);
    }
    if (dataFiles.history === 'own') await joinOrNameOwnHistory();
  }

  async function joinOrNameOwnHistory() {
    const rooms = await readHistoryFile(dataFiles.namedHistory);
    if (dataFiles.history !== 'own') return;
    if (rooms) {
      joinNamedHistory(rooms);
      return;
    }
    console.error(`config.json now names ${dataFiles.file}; ${dataFiles.namedHistory}, which it named, is left as it is`);
    dataFiles.ownHistoryNamed();
  }

  // Before a history save: "config.json", while unread, is asked again (a name may wait for it, and
  // this run's own history for its name), and what it is owed is written.
  async function settleDataFiles() {
    await readConfigAtLast();
    try {
      await writeOwedConfig();
    } catch (err) {
      console.error('saving config.json failed:', err);
    }
  }

  function dataFilesSettled() {
    return dataFiles.config === 'read' && !dataFiles.configOwed;
  }

  // ---- Chat history: "history.json", or the file "config.json" names ----
  // The rooms of a history file (none for no file or a text that is no object), or null when it
  // could not be read.
  async function readHistoryFile(filename) {
    const { text, failed } = await loadDataFile(filename, DATA_LOAD_RETRY_MS);
    if (failed) {
      console.error(`${filename} could not be read: it will not be overwritten`);
      return null;
    }
    const parsed = text === null ? undefined : parseJson(text);
    const rooms = Object.create(null);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) Object.assign(rooms, parsed);
    return rooms;
  }

  async function loadHistory() {
    if (dataFiles.config === 'unread') {
      dataFiles.historyUnreadable();
      console.error('config.json could not be read: the history it names is neither read nor overwritten');
      showHistoryNotice();
      return;
    }
    const rooms = await readHistoryFile(dataFiles.namedHistory);
    if (!rooms) {
      dataFiles.historyUnreadable();
      showHistoryNotice();
      return;
    }
    chatRooms = rooms;
    dataFiles.historyRead();
  }

  // Told once a run; until the user chooses, and after "without saving", nothing is saved.
  function showHistoryNotice() {
    if (dataFiles.noticeDue()) showModal(modals.historyUnreadable);
  }

  // The named history is tried once more, now that the host may answer (and "config.json" may read
  // and name one): when it reads, this run's records join it and nothing new is started. Otherwise
  // this run's history goes to a file of its own from now on; the unreadable one is left alone.
  async function startNewHistory() {
    hideModal(modals.historyUnreadable);
    if (dataFiles.history !== 'unread') return;
    await readConfigAtLast();
    const rooms = dataFiles.config === 'read' ? await readHistoryFile(dataFiles.namedHistory) : null;
    if (dataFiles.history !== 'unread') return;
    if (rooms) {
      joinNamedHistory(rooms);
    } else {
      dataFiles.newHistoryStarted(newHistoryName(new Date()));
      saveHistoryNow();
    }
    if (dataFiles.history === 'own') {
      console.error(`config.json could not be read: ${dataFiles.file} joins the history it names, or is named, once it reads`);
    } else {
      settleDataFiles();
    }
  }

  // This run's records join the history "config.json" names, read at last; saves go there from now on.
  function joinNamedHistory(rooms) {
    chatRooms = withRunRecords(rooms, chatRooms);
    dataFiles.historyRead();
    saveHistoryNow();
    renderRoomList();
    if (isId(activeRoomId)) renderMessages(activeRoomId, activeChannelId);
  }

  // The saved rooms with what this run recorded while they were unread: its rooms added, and for a
  // room in both, any channel the saved record lacks and its records filed into the saved channels
  // as stored messages are, so that a message both hold (a stored copy this run fetched of one
  // saved before) is held once.
  function withRunRecords(saved, run) {
    for (const id of Object.keys(run)) {
      const mine = run[id];
      if (!mine || typeof mine !== 'object') continue;
      const kept = hasOwn(saved, id) ? saved[id] : null;
      if (!kept || typeof kept !== 'object') {
        putOwn(saved, id, mine);
        continue;
      }
      const messages = mine.messages && typeof mine.messages === 'object' ? mine.messages : {};
      for (const channelId of Object.keys(messages)) {
        if (Array.isArray(messages[channelId])) fileRecords(kept, channelId, messages[channelId], Infinity);
      }
      if (Array.isArray(mine.channels)) {
        if (!Array.isArray(kept.channels)) kept.channels = [];
        for (const ch of mine.channels) {
          if (ch && !kept.channels.some((k) => k && sameId(k.id, ch.id))) kept.channels.push(ch);
        }
      }
    }
    return saved;
  }

  function registerHistoryNoticeHandlers() {
    byId('btn-history-new').addEventListener('click', startNewHistory);
    byId('btn-history-without-saving').addEventListener('click', () => hideModal(modals.historyUnreadable));
  }

  // The file and text a history save writes now, or null while the history is not saved.
  function historyWrite() {
    if (dataFiles.history === 'unread') return null;
    return { filename: dataFiles.file, data: JSON.stringify(chatRooms) };
  }

  // Each save carries the whole history as it is now; callers do not wait for it. One that has the
  // data files to settle first carries the history as it is once they are.
  function saveHistory() {
    const write = () => {
      const w = historyWrite();
      return w ? nativeInvoke('save_secure_data', w) : null;
    };
    if (dataFilesSettled()) return Promise.resolve(write());
    return settleDataFiles().then(write);
  }

  // As saveHistory, but a failed write throws, so that the coalesced save keeps its changes pending.
  // `settle`: false when the page is going and the write cannot wait for "config.json".
  async function trySaveHistory(settle = true) {
    if (settle && !dataFilesSettled()) await settleDataFiles();
    const w = historyWrite();
    if (w) await saveDataFile(w.filename, w.data);
  }

  // ---- Feed ----
  function ownList(object, key) {
    const name = asText(key);
    if (!object || typeof object !== 'object' || !Object.hasOwn(object, name)) return undefined;
    return object[name];
  }

  // A channel can hold tens of thousands of records: the newest are drawn at once, the older ones
  // above them over the next frames, as a burst is, so that the page keeps answering meanwhile.
  const FIRST_DRAWN_RECORDS = 200;
  function renderMessages(roomId, channelId) {
    if (!dom.messageFeed) return;
    clearFeed();
    const room = ownList(chatRooms, roomId);
    const list = ownList(room && room.messages, channelId);
    if (!Array.isArray(list)) return;
    // The older part is a whole number of groups, so the feed's groups come out as if drawn in one go.
    const older = Math.max(0, Math.floor((list.length - FIRST_DRAWN_RECORDS) / FEED_GROUP_SIZE) * FEED_GROUP_SIZE);
    // One layout for what is drawn now: scrolling after every bubble would lay the feed out each time.
    const bubbles = [];
    for (let i = older; i < list.length; i++) {
      const bubble = makeBubble(list[i]);
      if (bubble) bubbles.push(bubble);
    }
    appendBubbles(bubbles);
    scrollFeedToEnd();
    if (older > 0) queueOlderRecords(list.slice(0, older));
  }

  // The feed holds its bubbles in groups of a fixed size, each laid out apart from the others: a
  // bubble added to a long feed then lays out one group again, not every bubble above it.
  const FEED_GROUP_SIZE = 100;
  function appendBubbles(bubbles) {
    let i = 0;
    while (i < bubbles.length) {
      let group = dom.messageFeed.lastElementChild;
      if (!group || !group.classList.contains('feed-group') || group.childElementCount >= FEED_GROUP_SIZE) {
        group = makeElement('div', 'feed-group');
        dom.messageFeed.appendChild(group);
      }
      const room = FEED_GROUP_SIZE - group.childElementCount;
      const part = document.createDocumentFragment();
      for (const bubble of bubbles.slice(i, i + room)) part.appendChild(bubble);
      group.appendChild(part);
      i += room;
    }
  }

  // As appendBubbles, but above the first bubble: the first group is filled up before another is
  // made in front of it.
  function prependBubbles(bubbles) {
    let end = bubbles.length;
    while (end > 0) {
      let group = dom.messageFeed.firstElementChild;
      if (!group || !group.classList.contains('feed-group') || group.childElementCount >= FEED_GROUP_SIZE) {
        group = makeElement('div', 'feed-group');
        dom.messageFeed.prepend(group);
      }
      const begin = Math.max(0, end - (FEED_GROUP_SIZE - group.childElementCount));
      const part = document.createDocumentFragment();
      for (const bubble of bubbles.slice(begin, end)) part.appendChild(bubble);
      group.prepend(part);
      end = begin;
    }
  }

  function formatFileSize(size) {
    const bytes = typeof size === 'number' ? size : Number(asText(size));
    return (Number.isFinite(bytes) ? bytes / BYTES_PER_MB : 0).toFixed(2) + ' MB';
  }

  function makeFileBlock(file) {
    const block = makeElement('div', 'file-message');
    const icon = makeElement('div', 'file-icon');
    icon.appendChild(makeIcon('icon-file'));
    const details = makeElement('div', 'file-details');
    const name = asText(file.name);
    const link = makeElement('a', 'file-name', name);
    // Only the addresses the page makes for a received file are linked; anything else in the history
    // (a "javascript:" address) would run in the page when clicked.
    const url = asText(file.url);
    if (/^(file|blob):/i.test(url)) link.setAttribute('href', url);
    link.setAttribute('download', name);
    details.append(link, makeElement('div', 'file-size', formatFileSize(file.size)));
    block.append(icon, details);
    return block;
  }

  // The meta line's lock, made once and copied: making its icon is most of a bubble's cost.
  let metaLineTemplate = null;
  function metaLine() {
    if (!metaLineTemplate) {
      metaLineTemplate = makeElement('div', 'msg-meta');
      const lock = makeElement('span', 'e2ee-lock');
      lock.appendChild(makeIcon('icon-lock'));
      metaLineTemplate.appendChild(lock);
    }
    return metaLineTemplate.cloneNode(true);
  }

  function makeBubble(record) {
    if (!record || typeof record !== 'object') return null;
    // A record knows whether the user wrote it; one of an older history that does not is judged, at
    // drawing time, by the display name current now.
    const outgoing = typeof record.own === 'boolean' ? record.own : record.sender === myUsername;
    const wrapper = makeElement('div', 'message-wrapper ' + (outgoing ? 'outgoing' : 'incoming'));
    if (!outgoing) wrapper.appendChild(makeElement('div', 'msg-sender', record.sender ?? ''));
    const box = makeElement('div', 'message-box');
    if (record.file && typeof record.file === 'object') {
      box.appendChild(makeFileBlock(record.file));
    } else {
      box.appendChild(document.createTextNode(asText(record.text)));
    }
    const meta = metaLine();
    meta.appendChild(document.createTextNode(asText(record.timestamp)));
    box.appendChild(meta);
    wrapper.appendChild(box);
    return wrapper;
  }

  function scrollFeedToEnd() {
    dom.messageFeed.scrollTop = dom.messageFeed.scrollHeight;
  }

  function appendMessageToFeed(record) {
    if (!dom.messageFeed) return;
    const bubble = makeBubble(record);
    if (!bubble) return;
    appendBubbles([bubble]);
    scrollFeedToEnd();
  }

  // ---- Bursts: one history save at a time, one drawing per frame ----
  // A member can send thousands of packets at once: each record must cost a fixed amount of work,
  // not a save of the whole history and a layout of the whole feed.
  // A save follows once changes pause this long, or this long after the first unsaved change: each
  // save writes the whole history, so a burst is saved a few times, not once per record.
  const HISTORY_SAVE_QUIET_MS = 500;
  const HISTORY_SAVE_MAX_WAIT_MS = 5000;
  // A hidden page draws no frames; the timer draws what arrived anyway.
  const FRAME_FALLBACK_MS = 100;
  // `full`: the last write was refused for the origin's storage quota (browser-only mode). Retrying
  // on a timer would only try an ever larger history; saves asked for at once still try.
  const historySave = { wanted: false, since: 0, urgent: false, timer: null, inFlight: false, full: false };
  const HISTORY_FULL_ALERT = '브라우저 저장 공간이 가득 차서 대화 기록을 더 이상 저장할 수 없습니다. '
    + '지금까지 저장된 기록은 남아 있지만, 새 메시지는 새로 고침하면 사라집니다.';
  let historyFullNoticed = false;

  // The latest state reaches "history.json" soon: changes that come while a save waits or runs are
  // carried by the next one, and at most one save is in flight.
  function saveHistorySoon() {
    const now = Date.now();
    if (!historySave.wanted) historySave.since = now;
    historySave.wanted = true;
    if (!historySave.inFlight && !historySave.full) armHistoryTimer(now);
  }

  function armHistoryTimer(now) {
    clearTimeout(historySave.timer);
    const due = Math.min(now + HISTORY_SAVE_QUIET_MS, historySave.since + HISTORY_SAVE_MAX_WAIT_MS);
    historySave.timer = setTimeout(writePendingHistory, Math.max(0, due - now));
  }

  // Saves what is pending now (a room was created, joined or left, the page is being hidden).
  function saveHistoryNow() {
    historySave.wanted = true;
    writePendingHistory();
  }

  // The page may be gone before a save under way finishes, and with it the write queued behind it:
  // what is pending goes out at once beside it (calls reach the store in order, so this one wins).
  function flushPendingHistory() {
    if (!historySave.wanted) return;
    if (!historySave.inFlight) {
      writePendingHistory(false);
      return;
    }
    historySave.wanted = false;
    trySaveHistory(false).catch((err) => {
      console.error('saving history.json failed:', err);
      saveHistorySoon();
    });
  }

  // `settle`: false when the page is going (see trySaveHistory).
  async function writePendingHistory(settle = true) {
    clearTimeout(historySave.timer);
    historySave.timer = null;
    if (historySave.inFlight) {
      historySave.urgent = true;
      return;
    }
    if (!historySave.wanted) return;
    historySave.wanted = false;
    historySave.urgent = false;
    historySave.inFlight = true;
    let failed = false;
    try {
      await trySaveHistory(settle);
      historySave.full = false;
    } catch (err) {
      // Still pending: tried again later, and by the flush when the page hides.
      console.error('saving history.json failed:', err);
      if (!historySave.wanted) historySave.since = Date.now();
      historySave.wanted = true;
      failed = true;
      historySave.full = isStorageFull(err);
    } finally {
      historySave.inFlight = false;
    }
    if (failed && !historySave.urgent) {
      if (!historySave.full) historySave.timer = setTimeout(writePendingHistory, HISTORY_SAVE_MAX_WAIT_MS);
    } else if (historySave.wanted) {
      if (historySave.urgent) writePendingHistory();
      else if (!historySave.full) armHistoryTimer(Date.now());
    }
    if (historySave.full && !historyFullNoticed) {
      historyFullNoticed = true;
      alert(HISTORY_FULL_ALERT);
    }
  }

  // A refused local-storage write leaves the stored text as it was: what was saved stays.
  function isStorageFull(err) {
    return !hasHost() && !!err && (err.name === 'QuotaExceededError' || err.code === 22);
  }

  window.addEventListener('pagehide', flushPendingHistory);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') flushPendingHistory();
  });

  // Records whose bubbles wait to be added to the end of the feed, from `pendingHead` on; a feed drawn
  // anew or emptied drops them, as it then shows (or no longer shows) them.
  let pendingRecords = [];
  let pendingHead = 0;
  // The older records of the channel drawn last, still to be drawn above the feed's first bubble,
  // from `next - 1` down to 0; none once all are drawn.
  let olderRecords = null;
  const frameTasks = new Set();
  let frameRequest = null;
  // Bubbles drawn per frame, adapted so that making and laying them out stays near the budget: a
  // burst is drawn over several frames rather than in one long stall.
  const FRAME_BUDGET_MS = 8;
  const MIN_BUBBLES_PER_FRAME = 10;
  const MAX_BUBBLES_PER_FRAME = 400;
  // Growth per frame is gentle: one quick frame on a busy machine must not invite a long one.
  const BUBBLES_GROWTH = 1.25;
  let bubblesPerFrame = 100;
  let drawPause = null;
  const DRAW_PAUSE_FACTOR = 2;

  // Adds a record's bubble to the end of the feed with one of the next frames.
  function queueFeedRecord(record) {
    pendingRecords.push(record);
    if (!drawPause) scheduleFrame();
  }

  function queueOlderRecords(records) {
    olderRecords = { records, next: records.length };
    if (!drawPause) scheduleFrame();
  }

  function bubblesWaiting() {
    return pendingHead < pendingRecords.length || olderRecords !== null;
  }

  function scheduleFrame() {
    if (frameRequest) return;
    const run = () => drawFrame();
    frameRequest = {
      raf: typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : null,
      timer: setTimeout(run, FRAME_FALLBACK_MS),
    };
  }

  // Once a frame: the next bubbles, new ones at the end before older ones at the top, and one
  // layout for them; then the other drawings asked for meanwhile.
  function drawFrame() {
    if (!frameRequest) return;
    if (frameRequest.raf !== null) cancelAnimationFrame(frameRequest.raf);
    clearTimeout(frameRequest.timer);
    frameRequest = null;
    let spent = 0;
    if (!dom.messageFeed) dropWaitingBubbles();
    else if (!drawPause && pendingHead < pendingRecords.length) spent = drawPendingBubbles();
    else if (!drawPause && olderRecords) spent = drawOlderBubbles();
    const tasks = Array.from(frameTasks);
    frameTasks.clear();
    for (const task of tasks) task();
    // The rest waits twice as long as this drawing took: two thirds of the page's time stay with
    // the packets, the user and the rest of the page.
    if (bubblesWaiting() && !drawPause) {
      drawPause = setTimeout(() => { drawPause = null; scheduleFrame(); }, Math.ceil(DRAW_PAUSE_FACTOR * spent));
    }
  }

  function drawPendingBubbles() {
    const started = performance.now();
    const end = Math.min(pendingRecords.length, pendingHead + bubblesPerFrame);
    const bubbles = [];
    for (; pendingHead < end; pendingHead++) {
      const bubble = makeBubble(pendingRecords[pendingHead]);
      if (bubble) bubbles.push(bubble);
    }
    // Emptied once all are drawn; until then an index walks it.
    if (pendingHead === pendingRecords.length) dropPendingRecords();
    if (!bubbles.length) return 0;
    appendBubbles(bubbles);
    scrollFeedToEnd();
    return adaptBubblesPerFrame(started);
  }

  // The next older bubbles go above the first one; the view stays on what it showed.
  function drawOlderBubbles() {
    const started = performance.now();
    const { records, next } = olderRecords;
    const begin = Math.max(0, next - bubblesPerFrame);
    const bubbles = [];
    for (let i = begin; i < next; i++) {
      const bubble = makeBubble(records[i]);
      if (bubble) bubbles.push(bubble);
    }
    if (begin === 0) olderRecords = null;
    else olderRecords.next = begin;
    if (!bubbles.length) return 0;
    const feed = dom.messageFeed;
    const fromBottom = feed.scrollHeight - feed.scrollTop;
    prependBubbles(bubbles);
    feed.scrollTop = feed.scrollHeight - fromBottom;
    return adaptBubblesPerFrame(started);
  }

  function adaptBubblesPerFrame(started) {
    const spent = Math.max(performance.now() - started, 1);
    const next = Math.min(bubblesPerFrame * FRAME_BUDGET_MS / spent, bubblesPerFrame * BUBBLES_GROWTH);
    bubblesPerFrame = Math.round(Math.min(MAX_BUBBLES_PER_FRAME, Math.max(MIN_BUBBLES_PER_FRAME, next)));
    return spent;
  }

  // Runs `task` once with the next frame, however often it is asked for before then.
  function onNextFrame(task) {
    frameTasks.add(task);
    scheduleFrame();
  }

  function dropPendingRecords() {
    pendingRecords = [];
    pendingHead = 0;
  }

  function dropWaitingBubbles() {
    dropPendingRecords();
    olderRecords = null;
  }

  function clearFeed() {
    dropWaitingBubbles();
    if (dom.messageFeed) dom.messageFeed.replaceChildren();
  }

  // Dialogs answer their close buttons and backdrops before anything else happens.
  registerDialogHandlers();
  registerHistoryNoticeHandlers();

  // ==== Channel view and stored messages ====
  const STORED_SENDER = '[오프라인 메시지]';
  // Pages one fetch follows, and records it files (the newest): a server keeps far fewer per channel.
  const STORED_PAGES_PER_FETCH = 64;
  const STORED_MESSAGES_PER_FETCH = 10000;

  // Room and channel ids come from the server and from peers: look them up as own keys only, so
  // "__proto__" or "constructor" are ids like any other, and compare them as text (the server may
  // send numbers where the history's keys are strings).
  function hasOwn(obj, key) {
    return obj !== null && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key);
  }
  function isId(v) { return v !== null && v !== undefined && v !== ''; }
  function sameId(a, b) { return isId(a) && isId(b) && asText(a) === asText(b); }
  function putOwn(obj, key, value) {
    Object.defineProperty(obj, key, { value, writable: true, enumerable: true, configurable: true });
    return value;
  }
  function roomRecord(roomId) {
    if (!isId(roomId) || !hasOwn(chatRooms, asText(roomId))) return null;
    const rec = chatRooms[asText(roomId)];
    return rec !== null && typeof rec === 'object' ? rec : null;
  }
  // The message list of one channel of a record, made when missing (or when the file held junk there).
  function channelMessages(rec, channelId) {
    if (!rec.messages || typeof rec.messages !== 'object' || Array.isArray(rec.messages)) rec.messages = {};
    const key = asText(channelId);
    if (hasOwn(rec.messages, key) && Array.isArray(rec.messages[key])) return rec.messages[key];
    return putOwn(rec.messages, key, []);
  }
  function joinedRoomId() { return p2p && isId(p2p.roomId) ? asText(p2p.roomId) : null; }

  // Room and channel records from the server go into the history: only their checked fields are
  // kept, as plain values. A server object could hold anything, and one value nested deeper than
  // JSON.stringify can go would stop every later save.
  function plainId(v) {
    return (typeof v === 'string' && v !== '') || (typeof v === 'number' && Number.isFinite(v)) ? v : null;
  }
  function plainName(v) {
    if (typeof v === 'string') return v;
    return typeof v === 'number' && Number.isFinite(v) ? String(v) : '';
  }
  function plainChannels(list) {
    const out = [];
    for (const ch of Array.isArray(list) ? list : []) {
      if (!ch || typeof ch !== 'object' || Array.isArray(ch)) continue;
      const id = plainId(ch.id);
      if (id === null) continue;
      const record = { id, name: plainName(ch.name) };
      if (typeof ch.position === 'number' && Number.isFinite(ch.position)) record.position = ch.position;
      out.push(record);
    }
    return out;
  }
  // The record of the joined room, made on the fly from what the mesh manager was told.
  function joinedRoomRecord() {
    return {
      name: plainName(p2p.roomName), channels: plainChannels(p2p.channels), messages: {}, persistent: p2p.isPersistent === true,
    };
  }
  function isJoinedRoom(roomId) { return sameId(roomId, joinedRoomId()); }

  function shownChannelList() {
    const rec = roomRecord(activeRoomId);
    if (rec && Array.isArray(rec.channels)) return rec.channels;
    if (p2p && Array.isArray(p2p.channels)) return p2p.channels;
    return [];
  }
  function findChannel(list, channelId) {
    return list.find((c) => c && sameId(c.id, channelId)) || null;
  }

  function renderChannelList() {
    const listEl = byId('channel-list');
    if (!listEl) return;
    listEl.replaceChildren();
    const rec = roomRecord(activeRoomId);
    if (rec) byId('channel-room-title').textContent = asText(rec.name);
    for (const ch of shownChannelList()) {
      if (!ch || typeof ch !== 'object') continue;
      const item = document.createElement('div');
      item.className = 'channel-item' + (sameId(ch.id, activeChannelId) ? ' active' : '');
      const hash = document.createElement('span');
      hash.className = 'channel-hash';
      hash.appendChild(makeIcon('icon-hash'));
      const name = document.createElement('span');
      name.className = 'channel-name';
      name.textContent = asText(ch.name);
      item.append(hash, name);
      item.addEventListener('click', () => switchChannel(ch.id));
      listEl.appendChild(item);
    }
  }

  function switchChannel(channelId) {
    activeChannelId = channelId;
    if (p2p) p2p.setActiveChannel(channelId);
    const ch = findChannel(shownChannelList(), channelId);
    byId('chat-title').textContent = ch ? '# ' + asText(ch.name) : '채널';
    renderMessages(activeRoomId, activeChannelId);
    renderChannelList();
    const rec = roomRecord(activeRoomId);
    if (rec && rec.persistent === true) fetchPersistentMessages(channelId);
  }

  function handleChannelUpdate(channels) {
    const list = plainChannels(channels);
    // The mesh manager and the record hold the same checked list.
    if (p2p) p2p.channels = list;
    const rec = roomRecord(joinedRoomId());
    if (rec) rec.channels = list;
    if (list.length > 0 && !isId(activeChannelId) && list[0]) {
      activeChannelId = list[0].id;
      p2p.setActiveChannel(activeChannelId);
    }
    renderChannelList();
  }

  // Local time of day with seconds; a number counts milliseconds, a text is read as a date.
  function storedTimestamp(sentAt) {
    if (typeof sentAt !== 'number' && typeof sentAt !== 'string') return '';
    const d = new Date(sentAt);
    return Number.isNaN(d.getTime()) ? '' : d.toLocaleTimeString();
  }

  // The server pages its answer, newest first: a fetch follows the older pages until it crosses the
  // point down to which the channel is known to be filed, or the server has no more, within the
  // bounds above (a server that always answers `more` must not keep one fetch going for ever). A
  // message the channel holds ends nothing: a fetch left midway (home, another room, a reload, the
  // room left) filed the newest pages only, and the next one must go on below them. The room's record
  // is looked up after every wait: the history "config.json" names may have been joined meanwhile,
  // which puts the saved record in its place, or the room left.
  async function fetchPersistentMessages(channelId) {
    const roomId = activeRoomId;
    const started = roomRecord(roomId);
    if (!started || started.persistent !== true) return;
    const mark = filedThrough(started, channelId);
    // Opened messages of each page, pages newest first, each oldest first as the server lists them.
    const pages = [];
    const walk = { newest: null, lowestSkipped: null, skippedUnplaced: false, ended: false, crossed: false };
    let before = null;
    try {
      for (let n = 0; n < STORED_PAGES_PER_FETCH; n++) {
        const page = await AuthManager.fetchMessagePage(channelId, 0, before);
        const listed = Array.isArray(page.messages) ? page.messages : [];
        const { opened, skipped } = await openStoredMessages(channelId, listed);
        pages.push(opened);
        if (n === 0) walk.newest = storedId(listed[listed.length - 1]);
        noteSkipped(walk, skipped, mark);
        walk.crossed = crossesMark(listed, mark);
        if (!page.more || walk.crossed) {
          walk.ended = true;
          break;
        }
        // A page of which nothing opens (no key any more, another room's key) ends the fetch: the
        // older ones would not open either.
        if (opened.length === 0 || !roomRecord(roomId)) break;
        const next = olderPageStart(listed, before);
        if (next === null) break;
        before = next;
      }
    } catch (err) {
      console.error('Failed to fetch persistent messages', err);
      if (!pages.length) return;
    }
    const opened = [];
    for (let i = pages.length - 1; i >= 0; i--) for (const m of pages[i]) opened.push(m);
    const rec = roomRecord(roomId);
    if (rec) {
      const filed = fileStoredMessages(rec, channelId, opened);
      // Past the bound the oldest opened were left out: the next fetch goes down for them.
      const through = filed < STORED_MESSAGES_PER_FETCH ? newFiledThrough(rec, channelId, walk, mark) : null;
      const marked = through !== null && markFiledThrough(rec, channelId, through);
      if (filed > 0 || marked) saveHistorySoon();
    }
    if (sameId(activeChannelId, channelId)) renderMessages(activeRoomId, activeChannelId);
  }

  // How far down each channel's store is filed, kept with the room's record as stored id per channel
  // id: every stored message at or below it is in the channel. A record without it (an older
  // history) pages to the end once. Only a fetch that ran to its end moves it, never down.
  function filedThrough(rec, channelId) {
    const marks = rec.storedFiledThrough;
    const key = asText(channelId);
    if (!marks || typeof marks !== 'object' || Array.isArray(marks) || !hasOwn(marks, key)) return null;
    return storedIdOf(marks[key]);
  }

  function markFiledThrough(rec, channelId, id) {
    const was = filedThrough(rec, channelId);
    if (was !== null && was >= id) return false;
    const marks = rec.storedFiledThrough;
    if (!marks || typeof marks !== 'object' || Array.isArray(marks)) rec.storedFiledThrough = {};
    putOwn(rec.storedFiledThrough, asText(channelId), id);
    return true;
  }

  // What a fetch that ran to its end may mark: the newest id it saw, but below any message above the
  // old mark that did not open (it may open under a later key). None for a fetch left midway, or one
  // that cannot place what it skipped. A fetch that stopped at the old mark builds on it, so the
  // record it files into must still be known filed that far (a room left and joined again is not).
  function newFiledThrough(rec, channelId, walk, mark) {
    if (!walk.ended || walk.newest === null || walk.skippedUnplaced) return null;
    if (walk.crossed) {
      const now = filedThrough(rec, channelId);
      if (now === null || now < mark) return null;
    }
    const through = walk.lowestSkipped === null ? walk.newest : Math.min(walk.newest, walk.lowestSkipped - 1);
    return through >= 0 ? through : null;
  }

  function noteSkipped(walk, skipped, mark) {
    for (const m of skipped) {
      const id = storedId(m);
      if (id === null) walk.skippedUnplaced = true;
      else if ((mark === null || id > mark) && (walk.lowestSkipped === null || id < walk.lowestSkipped)) walk.lowestSkipped = id;
    }
  }

  function storedIdOf(v) { return Number.isSafeInteger(v) && v >= 0 ? v : null; }
  function storedId(m) { return m && typeof m === 'object' ? storedIdOf(m.id) : null; }

  // A page whose oldest message lies at or below the mark reaches what is filed already.
  function crossesMark(messages, mark) {
    if (mark === null || !Array.isArray(messages) || !messages.length) return false;
    const id = storedId(messages[0]);
    return id !== null && id <= mark;
  }

  // The `before` of the next older page: the first listed id, when it is one and lies below the
  // last one asked for (an answer that does not move on ends the fetch).
  function olderPageStart(messages, before) {
    const first = Array.isArray(messages) && messages.length ? messages[0] : null;
    const id = first && typeof first === 'object' ? first.id : undefined;
    if (!Number.isSafeInteger(id) || id < 1) return null;
    return before === null || id < before ? id : null;
  }

  // Decrypted one after another, in list order. A message without a key, or that does not open
  // under it (another room's key, damaged data), is skipped.
  async function openStoredMessages(channelId, stored) {
    const opened = [];
    const skipped = [];
    for (const m of Array.isArray(stored) ? stored : []) {
      const text = await openStoredMessage(channelId, m);
      if (text === null) {
        skipped.push(m);
        continue;
      }
      // An envelope that opens under the channel key with this nonce and tag is the very one
      // already filed, if the channel holds its name.
      opened.push({ text, sentAt: m.sent_at, ref: P2PMeshManager.envelopeRef(m.ciphertext) });
    }
    return { opened, skipped };
  }

  async function openStoredMessage(channelId, m) {
    if (!m || typeof m.ciphertext !== 'string') return null;
    const key = await p2p._ensureChannelKey(channelId);
    if (!key) return null;
    try {
      const text = await CryptoHelper.decrypt(key, m.ciphertext);
      return typeof text === 'string' ? text : null;
    } catch {
      return null;
    }
  }

  function storedChannelList(rec, channelId) {
    const msgs = rec.messages;
    const key = asText(channelId);
    return msgs && typeof msgs === 'object' && hasOwn(msgs, key) && Array.isArray(msgs[key]) ? msgs[key] : null;
  }

  // Files the opened stored messages (oldest first, as the server stored them) that the channel does
  // not hold yet. Past the bound the oldest are left for a later fetch. Returns how many were filed.
  function fileStoredMessages(rec, channelId, opened) {
    return fileRecords(rec, channelId, opened, STORED_MESSAGES_PER_FETCH, ({ text, sentAt, ref }) => (
      { sender: STORED_SENDER, text, timestamp: storedTimestamp(sentAt), file: null, ref, own: false }));
  }

  // Files records (oldest first) that the channel does not hold yet, so that the channel reads in their
  // order: each goes just before the next of them the channel holds (one that came live meanwhile),
  // else after every record. A record is held when the channel holds its envelope (`ref`), or, for a
  // stored message, a stored record from before envelopes were kept with its time and text. At most
  // `bound` are filed, the newest. `recordOf` makes the record of an item that is not held by its
  // `ref` (items are records without it). Returns how many were filed.
  function fileRecords(rec, channelId, items, bound, recordOf = null) {
    // The channel's list is made only when a record is filed into it.
    let list = storedChannelList(rec, channelId);
    const held = list || [];
    // Where each envelope the channel holds stands, filed live (sent or received) or by an earlier fetch.
    const heldAt = new Map();
    // Stored records from before envelopes were kept, by text and time: each is matched once.
    const unrefAt = new Map();
    held.forEach((r, at) => {
      if (!r || typeof r !== 'object') return;
      if (typeof r.ref === 'string') {
        if (!heldAt.has(r.ref)) heldAt.set(r.ref, at);
      } else if (r.sender === STORED_SENDER) {
        const sig = r.timestamp + '\n' + r.text;
        if (!unrefAt.has(sig)) unrefAt.set(sig, []);
        unrefAt.get(sig).push(at);
      }
    });
    // Walked newest first, so that the bound keeps the newest; `before` only moves towards the top.
    const filed = [];
    const filedRefs = new Set();
    let before = held.length;
    for (let i = items.length - 1; i >= 0; i--) {
      const item = items[i];
      const ref = item && typeof item === 'object' && typeof item.ref === 'string' ? item.ref : null;
      if (ref !== null && filedRefs.has(ref)) continue;
      if (ref !== null && heldAt.has(ref)) {
        before = Math.min(before, heldAt.get(ref));
        continue;
      }
      const record = recordOf ? recordOf(item) : item;
      if (record && typeof record === 'object' && record.sender === STORED_SENDER) {
        const copies = unrefAt.get(record.timestamp + '\n' + record.text);
        if (copies && copies.length) {
          before = Math.min(before, copies.pop());
          continue;
        }
      }
      if (filed.length >= bound) continue;
      if (ref !== null) filedRefs.add(ref);
      filed.push({ record, before });
    }
    if (!filed.length) return 0;
    if (!list) list = channelMessages(rec, channelId);
    filed.reverse();
    const merged = [];
    let next = 0;
    for (let at = 0; at <= held.length; at++) {
      while (next < filed.length && filed[next].before === at) merged.push(filed[next++].record);
      if (at < held.length) merged.push(held[at]);
    }
    // In place: the list is the record's own, and a channel may hold more records than a call takes.
    for (let k = 0; k < merged.length; k++) list[k] = merged[k];
    return filed.length;
  }

  function registerChannelHandlers() {
    byId('btn-add-channel').addEventListener('click', () => showModal(modals.addChannel));
    byId('btn-do-add-channel').addEventListener('click', addChannel);
  }

  async function addChannel() {
    const name = byId('new-channel-name').value.trim();
    const roomId = activeRoomId;
    const rec = roomRecord(roomId);
    if (!name || !rec) return;
    let id = crypto.randomUUID();
    try {
      if (AuthManager.isActivated() && rec.roomKeyHash) {
        const server = await AuthManager.getRoom(rec.roomKeyHash);
        if (server) {
          const made = await AuthManager.createChannel(server.roomId, name);
          id = plainId(made && made.channelId);
          if (id === null) throw new Error('채널 생성 실패');
        }
      }
    } catch (err) {
      alert('채널 추가 오류: ' + errorText(err));
      return;
    }
    // The room's record as it is now: the history may have been joined while the server answered,
    // or the room left (the channel then has no record to go to).
    const target = roomRecord(roomId);
    if (!target) {
      hideModal(modals.addChannel);
      return;
    }
    if (!Array.isArray(target.channels)) target.channels = [];
    target.channels.push({ id, name, position: target.channels.length });
    // A history room's list must not replace the joined room's channels in the mesh manager.
    if (p2p && (isJoinedRoom(roomId) || !joinedRoomId())) p2p.channels = target.channels;
    saveHistoryNow();
    renderChannelList();
    hideModal(modals.addChannel);
  }

  function errorText(err) {
    return err && typeof err.message === 'string' ? err.message : asText(err);
  }

  // ==== Rooms ====
  // True while the user looks at a history room from the rail: the joined room's status changes
  // then update the rail but leave that view alone.
  let historyRoomShown = false;

  function generateRoomKey() { return crypto.randomUUID(); }

  function newRoomSalt() {
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function prepareCreateRoomModal() {
    byId('create-room-key').value = generateRoomKey();
    byId('create-room-password').value = '';
  }
  function prepareJoinRoomModal() {
    byId('join-room-key').value = '';
    byId('join-room-password').value = '';
  }

  function composedPassword(roomKey, password) { return password ? roomKey + ':' + password : roomKey; }

  // The first channel of a server record's checked list; "default" when the record has no list.
  function firstChannelId(server, channels) {
    if (!server || !Array.isArray(server.channels)) return 'default';
    return channels.length > 0 ? channels[0].id : null;
  }

  function memberCountText() { return (p2p ? p2p.getPeerCount() : 0) + 1 + '명 온라인'; }

  function showChatView() {
    byId('welcome-screen').classList.add('hidden');
    byId('chat-screen').classList.remove('hidden');
  }

  async function createRoom() {
    const name = byId('create-room-name').value.trim();
    const roomKey = byId('create-room-key').value.trim();
    const password = byId('create-room-password').value.trim();
    const persistent = byId('create-room-persistent').checked === true;
    if (!name) return alert('방 이름을 입력하세요.');
    if (!roomKey) return alert('생성된 방 비밀키가 없습니다. 새로고침 후 다시 시도하세요.');
    if (password && password.length < 6) return alert('방 비번은 6자 이상이어야 합니다.');
    try {
      const roomKeyHash = await CryptoHelper.sha256(roomKey);
      let server = null;
      try { server = await AuthManager.getRoom(roomKeyHash); } catch { server = null; }
      if (!server) server = await AuthManager.createRoom(name, roomKeyHash, persistent);
      const roomSalt = server && typeof server.roomSalt === 'string' && server.roomSalt ? server.roomSalt : newRoomSalt();
      const serverId = server ? plainId(server.roomId) : null;
      const roomId = asText(serverId !== null ? serverId : roomKeyHash);
      const channels = server && Array.isArray(server.channels)
        ? plainChannels(server.channels) : [{ id: 'default', name: '일반', position: 0 }];
      putOwn(chatRooms, roomId, {
        name, channels, messages: {}, persistent, roomKeyHash, roomSalt,
        roomSecretKey: roomKey, roomPassword: password,
      });
      activeRoomId = roomId;
      activeChannelId = firstChannelId(server, channels);
      historyRoomShown = false;
      saveHistoryNow();
      await enterRoom(roomId, roomKeyHash, composedPassword(roomKey, password), roomSalt, channels);
      hideModal(modals.createRoom);
      showEnteredRoom(name);
    } catch (err) {
      alert('방 생성 오류: ' + errorText(err));
    }
  }

  async function joinRoomByKey() {
    const roomKey = byId('join-room-key').value.trim();
    const password = byId('join-room-password').value.trim();
    if (!roomKey) return alert('방 비밀키를 입력하세요.');
    try {
      const roomKeyHash = await CryptoHelper.sha256(roomKey);
      let server = null;
      try { server = await AuthManager.getRoom(roomKeyHash); } catch { server = null; }
      if (!server || typeof server !== 'object') {
        return alert('해당 방을 찾을 수 없습니다. 방 비밀번호를 확인하세요.');
      }
      const serverId = plainId(server.roomId);
      if (serverId === null) throw new Error('방 정보 조회 실패');
      const roomId = asText(serverId);
      const name = plainName(server.name);
      const persistent = server.persistent === true;
      const roomSalt = typeof server.roomSalt === 'string' ? server.roomSalt : undefined;
      const channels = plainChannels(server.channels);
      let rec = roomRecord(roomId);
      if (!rec) {
        rec = putOwn(chatRooms, roomId, {
          name, channels, messages: {}, persistent, roomKeyHash, roomSalt, password,
        });
      }
      activeRoomId = roomId;
      activeChannelId = firstChannelId(server, channels);
      historyRoomShown = false;
      saveHistoryNow();
      await enterRoom(roomId, roomKeyHash, composedPassword(roomKey, password), roomSalt,
        Array.isArray(rec.channels) ? rec.channels : []);
      if (persistent && isId(activeChannelId)) fetchPersistentMessages(activeChannelId);
      hideModal(modals.joinByKey);
      showEnteredRoom(name);
    } catch (err) {
      alert('방 참가 오류: ' + errorText(err));
    }
  }

  // Both flows ask twice: once through the mesh manager (which derives the keys first) and once
  // directly; the server keeps one membership, and an unauthenticated session holds only one. The
  // mesh manager takes only the server's answer for this room id.
  async function enterRoom(roomId, roomKeyHash, roomPassword, roomSalt, channels) {
    unreadableMemberTold = false;
    p2p.channels = channels;
    p2p.activeChannelId = activeChannelId;
    await p2p.joinRoomWithPassword(roomKeyHash, roomPassword, roomSalt, roomId);
    if (sigClient) sigClient.joinRoom(roomKeyHash, activeChannelId);
  }

  function showEnteredRoom(title) {
    renderRoomList();
    renderChannelList();
    byId('chat-title').textContent = asText(title);
    showChatView();
    renderMessages(activeRoomId, activeChannelId);
    updateRoomSelectionState();
  }

  function showRoom(roomId) {
    const rec = roomRecord(roomId);
    if (!rec) return;
    activeRoomId = asText(roomId);
    historyRoomShown = !isJoinedRoom(roomId);
    const channels = Array.isArray(rec.channels) ? rec.channels.filter((c) => c && typeof c === 'object') : [];
    if (channels.length > 0) {
      activeChannelId = channels[0].id;
      // Only the joined room's view may move the mesh manager's channel: it opens the file
      // announcements of the joined room, and a history room's channel would break them.
      if (p2p && isJoinedRoom(roomId)) p2p.activeChannelId = activeChannelId;
    }
    updateRoomSelectionState();
    byId('channel-room-title').textContent = asText(rec.name);
    byId('chat-title').textContent = channels.length > 0 ? '# ' + asText(channels[0].name) : asText(rec.name);
    byId('chat-members-count').textContent = isJoinedRoom(roomId) ? memberCountText() : '오프라인 (기록)';
    showChatView();
    renderRoomList();
    renderChannelList();
    renderMessages(activeRoomId, activeChannelId);
  }

  function handleStatusChange() {
    const roomId = joinedRoomId();
    if (!roomId) return goHome();
    if (!roomRecord(roomId)) {
      putOwn(chatRooms, roomId, joinedRoomRecord());
    }
    // A history room on screen stays on screen; the joined room is shown again from the rail.
    if (historyRoomShown && !sameId(activeRoomId, roomId) && roomRecord(activeRoomId)) {
      renderRoomList();
      return;
    }
    activeRoomId = roomId;
    const ch = findChannel(Array.isArray(p2p.channels) ? p2p.channels : [], activeChannelId);
    byId('chat-title').textContent = ch ? asText(ch.name) : asText(p2p.roomName);
    byId('chat-members-count').textContent = memberCountText();
    showChatView();
    updateRoomSelectionState();
    renderRoomList();
    renderChannelList();
  }

  function handlePeerUpdate() {
    if (isJoinedRoom(activeRoomId)) byId('chat-members-count').textContent = memberCountText();
  }

  function updateRoomSelectionState() {
    const main = byId('screen-main');
    if (main) main.classList.toggle('room-selected', isId(activeRoomId));
  }

  function goHome() {
    activeRoomId = null;
    historyRoomShown = false;
    activeChannelId = null;
    if (p2p && joinedRoomId()) p2p.leaveRoom();
    updateRoomSelectionState();
    byId('chat-title').textContent = '채팅을 선택하세요';
    byId('channel-room-title').textContent = '';
    byId('chat-members-count').textContent = '';
    clearFeed();
    byId('welcome-screen').classList.remove('hidden');
    byId('chat-screen').classList.add('hidden');
    renderRoomList();
    renderChannelList();
  }

  function messageCount(rec) {
    if (!rec.messages || typeof rec.messages !== 'object') return 0;
    let n = 0;
    for (const key of Object.keys(rec.messages)) {
      if (Array.isArray(rec.messages[key])) n += rec.messages[key].length;
    }
    return n;
  }

  // The narrow rail's name label sits 60 beside its tile, vertically centred, outside the scrolling
  // room list: its place is taken from the tile each time the pointer enters it.
  const ROOM_LABEL_OFFSET = 60;
  function placeRoomLabel(item) {
    const r = item.getBoundingClientRect();
    item.style.setProperty('--room-label-left', r.left + ROOM_LABEL_OFFSET + 'px');
    item.style.setProperty('--room-label-top', r.top + r.height / 2 + 'px');
  }

  function renderRoomList() {
    const listEl = byId('room-list');
    if (!listEl) return;
    listEl.replaceChildren();
    for (const roomId of Object.keys(chatRooms)) {
      const rec = roomRecord(roomId);
      if (!rec) continue;
      const item = document.createElement('div');
      item.className = 'room-item' + (sameId(roomId, activeRoomId) ? ' active' : '');
      const icon = document.createElement('div');
      icon.className = 'room-icon';
      icon.textContent = '🏠';
      const info = document.createElement('div');
      info.className = 'room-info';
      const name = document.createElement('div');
      name.className = 'room-name';
      name.textContent = asText(rec.name);
      const meta = document.createElement('div');
      meta.className = 'room-meta';
      meta.textContent = messageCount(rec) + '개 메시지' + (rec.persistent === true ? ' · 영구 저장' : '');
      info.append(name, meta);
      item.append(icon, info);
      item.addEventListener('click', () => showRoom(roomId));
      item.addEventListener('mouseenter', () => placeRoomLabel(item));
      listEl.appendChild(item);
    }
  }

  function leaveShownRoom() {
    if (!confirm('방을 나가시겠습니까?')) return;
    const shown = activeRoomId;
    p2p.leaveRoom();
    if (isId(shown) && roomRecord(shown)) {
      delete chatRooms[asText(shown)];
      saveHistoryNow();
    }
    goHome();
  }

  async function showSecurity() {
    if (p2p && p2p.groupKey) {
      try {
        byId('security-fingerprint').textContent = await CryptoHelper.getFingerprint(p2p.groupKey);
      } catch (err) {
        console.error('Fingerprint failed', err);
      }
    }
    showModal(modals.security);
  }

  function showMembers() {
    const ul = byId('members-list-ul');
    ul.replaceChildren();
    for (const m of p2p ? p2p.getMembers() : []) {
      const li = document.createElement('li');
      li.className = 'member-item';
      const name = document.createElement('span');
      name.textContent = asText(m.username) + (m.isMe ? ' (나)' : '');
      const role = document.createElement('span');
      role.className = m.isMe ? 'member-role' : 'member-role peer';
      role.textContent = m.isMe ? '나' : '피어';
      li.append(name, role);
      ul.appendChild(li);
    }
    showModal(modals.members);
  }

  // Shows `text` on a button for `ms`, then puts its first content (icon and label) back.
  const buttonLabels = new WeakMap();
  const buttonTimers = new WeakMap();
  function flashButton(btn, text, ms) {
    if (!buttonLabels.has(btn)) buttonLabels.set(btn, Array.from(btn.childNodes, (n) => n.cloneNode(true)));
    clearTimeout(buttonTimers.get(btn));
    btn.textContent = text;
    buttonTimers.set(btn, setTimeout(() => {
      btn.replaceChildren(...buttonLabels.get(btn).map((n) => n.cloneNode(true)));
    }, ms));
  }

  async function copyRoomKey() {
    const btn = byId('btn-copy-room-key');
    try {
      await navigator.clipboard.writeText(byId('create-room-key').value);
    } catch {
      return;
    }
    flashButton(btn, '복사됨!', 1500);
  }

  function registerRoomHandlers() {
    byId('btn-create-room').addEventListener('click', () => { prepareCreateRoomModal(); showModal(modals.createRoom); });
    byId('btn-copy-room-key').addEventListener('click', copyRoomKey);
    byId('btn-do-create-room').addEventListener('click', createRoom);
    byId('btn-join-room').addEventListener('click', () => { prepareJoinRoomModal(); showModal(modals.joinByKey); });
    byId('btn-do-join-by-key').addEventListener('click', joinRoomByKey);
    const brand = document.querySelector('.rail-brand');
    if (brand) {
      brand.style.cursor = 'pointer';
      brand.addEventListener('click', goHome);
    }
    byId('btn-leave-room').addEventListener('click', leaveShownRoom);
    byId('btn-show-security').addEventListener('click', showSecurity);
    byId('btn-show-members').addEventListener('click', showMembers);
  }

  // ==== Message input, incoming messages, transfers ====
  const MAX_FILE_BYTES = 500 * 1024 * 1024;
  const MESSAGE_TOO_LONG_ALERT = '메시지가 너무 길어 보낼 수 없습니다. 내용을 줄여 주세요.';

  // The same text as toLocaleTimeString with these options; one formatter, as making one per
  // message costs more than the rest of filing it.
  const LIVE_TIME_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
  function liveTimestamp() {
    return LIVE_TIME_FORMAT.format(new Date());
  }

  async function sendMessage() {
    const input = byId('message-input');
    const text = input.value.trim();
    if (!text) return;
    // A history room on screen is not the joined room: its channel would misfile the text there.
    if (!isId(activeRoomId) || !isId(activeChannelId) || !joinedRoomId() || !isJoinedRoom(activeRoomId)) {
      alert('먼저 방에 참가해야 합니다.');
      return;
    }
    try {
      await p2p.sendMessage(text, activeChannelId);
    } catch (err) {
      // Nothing was sent or shown; the text stays in the field.
      if (err && err.code === P2PMeshManager.MESSAGE_TOO_LONG) alert(MESSAGE_TOO_LONG_ALERT);
      else console.error('[Send] message not sent', err);
      return;
    }
    input.value = '';
  }

  async function attachFile() {
    const input = byId('file-input');
    const file = input.files && input.files[0];
    if (!file || !joinedRoomId() || !isJoinedRoom(activeRoomId)) {
      input.value = '';
      return;
    }
    if (file.size > MAX_FILE_BYTES) {
      alert('최대 500MB까지 전송 가능합니다.');
      input.value = '';
      return;
    }
    try {
      await p2p.sendFile(file, activeChannelId);
    } catch (err) {
      alert('파일 전송 오류: ' + errorText(err));
    }
    input.value = '';
  }

  // `ref` names a chat message's envelope (the mesh manager's envelopeRef); kept with the record so
  // that the stored copy of a message filed live is not filed again. `own`: the user sent it, as the
  // mesh manager's send path says.
  function handleIncomingMessage(roomName, sender, text, fileObj, channelId, ref, own) {
    let roomId = joinedRoomId();
    if (roomId) {
      if (!roomRecord(roomId)) {
        putOwn(chatRooms, roomId, joinedRoomRecord());
      }
    } else if (isId(activeRoomId) && roomRecord(activeRoomId)) {
      roomId = asText(activeRoomId);
    } else {
      return;
    }
    const rec = roomRecord(roomId);
    let channel = isId(channelId) ? channelId : activeChannelId;
    if (!isId(channel)) channel = 'default';
    const record = { sender, text, timestamp: liveTimestamp(), file: fileObj || null, own: own === true };
    if (typeof ref === 'string' && ref) record.ref = ref;
    channelMessages(rec, channel).push(record);
    saveHistorySoon();
    if (sameId(roomId, activeRoomId) && sameId(channel, activeChannelId)) queueFeedRecord(record);
    onNextFrame(renderRoomList);
  }

  function handleFileProgress(fileId, progress, speed, status, filename) {
    const bar = byId('file-transfer-overlay');
    if (!bar) return;
    if (status === 'completed') {
      bar.classList.add('hidden');
      return;
    }
    bar.classList.remove('hidden');
    byId('transfer-direction').textContent = status === 'sending' ? '전송 중...' : '수신 중...';
    byId('transfer-filename').textContent = filename ? asText(filename) : '파일';
    byId('transfer-speed').textContent = speed > 0 ? (speed / 1024).toFixed(1) + ' KB/s' : '';
    byId('transfer-progress-bar').style.width = progress + '%';
    byId('transfer-percentage').textContent = Math.round(progress) + '%';
  }

  function registerMessageHandlers() {
    byId('btn-send').addEventListener('click', sendMessage);
    byId('message-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        sendMessage();
      }
    });
    byId('btn-attach').addEventListener('click', () => byId('file-input').click());
    byId('file-input').addEventListener('change', attachFile);
  }

  // ==== Friends ====
  const FRIEND_REQUEST_SDP = '서버 시그널링 사용';

  async function copyMyFriendCode() {
    try {
      await navigator.clipboard.writeText(byId('my-friend-code').textContent);
    } catch {
      return;
    }
    flashButton(byId('btn-copy-my-code'), '복사됨!', 1500);
  }

  function signalingOpen() {
    return !!(sigClient && sigClient.ws && sigClient.ws.readyState === WebSocket.OPEN);
  }

  // The server is the record of requests and friendships: it keeps every request, sends a device at
  // sign-in the ones it has not been sent and those of its account's friendships, and lists a pair
  // as friends once each has asked the other. A received request is decided by a server friend list
  // fetched after it arrived; what this run remembers, by public key text, only fills in what the
  // list cannot say.
  // Keys the user asked: a request from one of them answers the user's own.
  const askedKeys = new Set();
  // Keys the user declined: not asked again in this run.
  const declinedKeys = new Set();
  // Keys a request went back to: one each, so that two devices without a list to go by stop there.
  const sentBackKeys = new Set();
  // Requests back that no server list has shown answered yet, by key: a frame written into a socket
  // that is closing is lost without a word, so each goes again when the socket is back.
  const unconfirmedBacks = new Map();
  // Filings under way, by key: a second filing of a key waits for the first.
  const filings = new Map();

  // The request goes over the socket and the list over another connection: the list is asked again
  // a little later, so that a friendship this request completes shows at once.
  const FRIEND_LIST_RECHECK_MS = 1500;
  let friendListRecheck = null;
  function recheckFriendListSoon() {
    if (friendListRecheck !== null) return;
    friendListRecheck = setTimeout(() => {
      friendListRecheck = null;
      loadFriends();
    }, FRIEND_LIST_RECHECK_MS);
  }

  function friendRequestPayload() {
    return { sdp: FRIEND_REQUEST_SDP, username: myUsername, publicKey: p2p.localPublicKeyBase64 };
  }

  function sendFriendRequestTo(target) {
    sigClient.sendFriendRequest(target, friendRequestPayload());
    recheckFriendListSoon();
  }

  async function sendFriendRequest() {
    const code = byId('friend-code-input').value.trim();
    if (!code) {
      alert('상대방 친구 코드를 입력하세요.');
      return;
    }
    let sent = false;
    try {
      const key = await FriendCode.parseFriendCode(code);
      const keyText = await CryptoHelper.exportPublicKey(key);
      const target = await CryptoHelper.sha256(keyText);
      // The client drops frames silently while its socket is closed; only claim success when it was open.
      if (signalingOpen()) {
        sendFriendRequestTo(target);
        askedKeys.add(keyText);
        declinedKeys.delete(keyText);
        sent = true;
      }
    } catch (err) {
      alert('오류: ' + errorText(err));
      return;
    }
    alert(sent
      ? '친구 요청을 전송했습니다. 상대방이 온라인이면 자동으로 연결됩니다.'
      : '서버에 연결되어 있지 않아 친구 요청을 보내지 못했습니다. 연결된 뒤 다시 시도하세요.');
  }

  // One request back per key and run; a key text that does not import names no device.
  async function sendBack({ fromUsername, fromPublicKey }) {
    if (sentBackKeys.has(fromPublicKey)) return;
    sentBackKeys.add(fromPublicKey); // before the key work, so that two takes send one request
    let target;
    try {
      target = await CryptoHelper.sha256(await CryptoHelper.exportPublicKey(await CryptoHelper.importPublicKey(fromPublicKey)));
    } catch (err) {
      console.warn('[Friend Request] no request sent back:', errorText(err));
      return;
    }
    unconfirmedBacks.set(fromPublicKey, { target, username: fromUsername });
    if (signalingOpen()) sendFriendRequestTo(target);
    else console.warn('[Friend Request] not connected: the request back goes once the socket is back');
  }

  function resendRequestsBack() {
    for (const { target } of unconfirmedBacks.values()) sendFriendRequestTo(target);
  }

  function holdsKey(key) {
    return filings.has(key) || FriendCode.peerIdOfKey(key) !== null;
  }

  // Files the requester, taken with or without a question, and sends one request back.
  function takeFriendRequest(request) {
    fileFriend(request);
    sendBack(request);
  }

  // `listed`: the user names of a server list fetched after the request arrived, or null when none
  // could be had. Each question blocks the page; the gate spaces them out and keeps the ones that
  // must wait, and a request that waited is looked at again when its turn comes.
  function decideFriendRequest(request, listed) {
    const key = request.fromPublicKey;
    if (declinedKeys.has(key)) return;
    if (listed && listed.has(request.fromUsername)) {
      fileFriend(request); // the pair is complete: nothing to answer
      return;
    }
    if (askedKeys.has(key) || holdsKey(key)) {
      takeFriendRequest(request);
      return;
    }
    const outcome = friendRequestGate.offer(key, request);
    if (outcome === 'queued') console.warn('[Friend Request] asked later:', request.fromUsername.slice(0, 64));
    else if (outcome === 'dropped') console.warn('[Friend Request] not asked (too many waiting):', request.fromUsername.slice(0, 64));
  }

  const friendRequestGate = new FriendRequestGate((request) => {
    const key = request.fromPublicKey;
    if (declinedKeys.has(key)) return;
    if (askedKeys.has(key) || holdsKey(key)) {
      takeFriendRequest(request);
      return;
    }
    if (!confirm(request.fromUsername + '님이 친구 요청을 보냈습니다. 친구로 추가하시겠습니까?')) {
      declinedKeys.add(key);
      return;
    }
    takeFriendRequest(request);
  });

  // Requests waiting for a server list; one fetch serves every request that arrived before it started.
  let requestsAwaitingList = [];
  let listRound = null;
  async function decideByServerList() {
    try {
      while (requestsAwaitingList.length) {
        const batch = requestsAwaitingList;
        requestsAwaitingList = [];
        const listed = await loadFriends();
        for (const request of batch) decideFriendRequest(request, listed);
      }
    } finally {
      listRound = null;
    }
  }

  // Not awaited by the signalling dispatch: the session's other messages go on meanwhile.
  function handleFriendRequest(msg) {
    if (!msg || typeof msg !== 'object') return;
    const { fromPeerId, fromUsername, fromPublicKey } = msg;
    if (typeof fromUsername !== 'string' || !fromUsername || typeof fromPublicKey !== 'string' || !fromPublicKey) return;
    if (declinedKeys.has(fromPublicKey)) {
      console.info('[Friend Request] declined in this run:', fromUsername.slice(0, 64));
      return;
    }
    requestsAwaitingList.push({ fromPeerId, fromUsername, fromPublicKey });
    if (!listRound) listRound = decideByServerList();
  }

  function fileFriend(request) {
    const key = request.fromPublicKey;
    const filed = (filings.get(key) || Promise.resolve()).then(() => addRequester(request));
    filings.set(key, filed);
    filed.finally(() => { if (filings.get(key) === filed) filings.delete(key); });
  }

  // A key already held is filed again only when its peer id or name changed, and quietly: the user
  // was told of it once.
  async function addRequester({ fromPeerId, fromUsername, fromPublicKey }) {
    // Without a peer id the request is filed under its public key text, which names the device.
    const peerId = isId(fromPeerId) ? String(fromPeerId) : fromPublicKey;
    const heldAs = FriendCode.peerIdOfKey(fromPublicKey);
    const held = heldAs !== null ? (await FriendCode.loadFriends()).get(heldAs) : null;
    if (held && heldAs === peerId && held.username === fromUsername) return;
    let fingerprint = '';
    try {
      fingerprint = await CryptoHelper.getFingerprint(await CryptoHelper.importPublicKey(fromPublicKey));
    } catch {
      fingerprint = '';
    }
    try {
      await FriendCode.addFriend(peerId, fromUsername, fromPublicKey, fingerprint);
    } catch (err) {
      console.error('[Friend Request] add failed', err);
      alert('친구 추가 중 오류가 발생했습니다.');
      return;
    }
    if (!held) alert(fromUsername + '님이 친구로 추가되었습니다.');
  }

  // Draws the server friend list and answers its user names, or null when it could not be had.
  // Answers can arrive out of order: an older one never replaces a newer one's list.
  let friendListAsked = 0;
  let friendListShown = 0;
  async function loadFriends() {
    const listEl = byId('friend-list');
    if (!listEl) return null;
    const seq = ++friendListAsked;
    try {
      const res = await fetch(AuthManager.getServerUrl() + '/api/friends', { headers: AuthManager.authHeaders() });
      if (!res.ok) return null;
      const body = await res.json();
      if (!body || !Array.isArray(body.friends)) throw new Error('no friends list');
      const listed = new Set(body.friends.filter((f) => f && typeof f.username === 'string').map((f) => f.username));
      for (const [key, back] of unconfirmedBacks) if (listed.has(back.username)) unconfirmedBacks.delete(key);
      if (seq < friendListShown) return listed;
      friendListShown = seq;
      const items = body.friends.map((f) => {
        const li = document.createElement('li');
        li.className = 'friend-item';
        const dot = document.createElement('div');
        dot.className = f && f.status === 1 ? 'status-dot status-online' : 'status-dot';
        li.append(dot, document.createTextNode(asText(f && f.username)));
        return li;
      });
      listEl.replaceChildren(...items);
      return listed;
    } catch (err) {
      console.error('친구 목록 로딩 실패', err);
      return null;
    }
  }

  function registerFriendHandlers() {
    byId('btn-copy-my-code').addEventListener('click', copyMyFriendCode);
    byId('btn-add-friend').addEventListener('click', () => showModal(modals.addFriend));
    byId('btn-add-friend-ui').addEventListener('click', () => showModal(modals.addFriend));
    byId('btn-generate-friend-req').addEventListener('click', sendFriendRequest);
  }

  // ==== Start-up, enrolment, settings, signalling ====
  const ERROR_BOX_MS = 4000;
  let startupGatePassed = false;

  function showActivationError(text) {
    const box = byId('activation-error');
    box.textContent = String(text);
    box.classList.remove('hidden');
    setTimeout(() => box.classList.add('hidden'), ERROR_BOX_MS);
  }

  async function checkActivation() {
    const enrolled = await AuthManager.init();
    byId('screen-activation').classList.toggle('hidden', !!enrolled);
    byId('screen-main').classList.toggle('hidden', !enrolled);
    return !!enrolled;
  }

  // The notice is a blocking alert, and the mesh manager names each peer id once: a member coming
  // back under fresh peer ids (the server hands them out freely) would raise it without end. So the
  // room says it once per join (enterRoom starts a join afresh).
  let unreadableMemberTold = false;
  function tellUnreadableMember(peerId, username) {
    if (unreadableMemberTold) return;
    unreadableMemberTold = true;
    alert(`${username}님의 메시지를 읽을 수 없습니다. 방 비밀번호가 다를 수 있습니다.`);
  }

  async function initP2P() {
    p2p = new P2PMeshManager({
      username: myUsername,
      onMessage: handleIncomingMessage,
      onStatusChange: handleStatusChange,
      onFileProgress: handleFileProgress,
      onChannelUpdate: handleChannelUpdate,
      onPeerUpdate: handlePeerUpdate,
      onUnreadableMember: tellUnreadableMember,
    });
    await p2p.initialize();
    byId('my-friend-code').textContent = await FriendCode.generateMyFriendCode(p2p.localKeyPair.publicKey);
  }

  function setStatusDot(online, title) {
    const dot = byId('online-indicator');
    dot.classList.toggle('online', online);
    dot.title = title;
  }

  function initSignaling() {
    if (sigClient) sigClient.destroy();
    const client = new SignalingClient(AuthManager.getServerUrl(), {
      onConnected: (peerId) => {
        p2p.myPeerId = peerId;
        setStatusDot(true, '서버 연결됨');
        resendRequestsBack();
      },
      onDisconnected: () => {
        setStatusDot(false, '서버 연결 끊김 (재연결 중...)');
      },
      onError: (err) => {
        console.error('[Signal Error]' + err);
        // "auth_error" ends the client for good: say so instead of promising a reconnection.
        if (typeof err === 'string' && err.startsWith('인증 오류: ') && client === sigClient) {
          setStatusDot(false, '서버가 로그인을 거부했습니다 (재연결하지 않음)');
        }
      },
      onFriendRequest: handleFriendRequest,
    });
    sigClient = client;
    p2p.attachSignaling(client);
    client.connect(AuthManager.getToken(), p2p.localPublicKeyBase64, p2p.myPeerId || crypto.randomUUID());
  }

  async function activateDevice() {
    if (!startupGatePassed) return;
    const serverUrl = byId('activation-server-url').value.trim();
    const key = byId('activation-key-input').value.trim();
    if (!serverUrl) return showActivationError('서버 URL을 입력하세요.');
    if (!key) return showActivationError('활성화 키를 입력하세요.');
    const btn = byId('btn-do-activate');
    try {
      await AuthManager.setServerUrl(serverUrl);
      if (!p2p.localPublicKeyBase64) await p2p.initialize();
      btn.disabled = true;
      btn.textContent = '활성화 중...';
      const answer = await AuthManager.activate(key, p2p.localPublicKeyBase64);
      // An answer without a user name keeps the current display name rather than "undefined".
      if (answer && typeof answer.username === 'string' && answer.username !== '') myUsername = answer.username;
      byId('my-username-display').textContent = myUsername;
      p2p.setUsername(myUsername);
      await saveConfig();
      initSignaling();
      byId('screen-activation').classList.add('hidden');
      byId('screen-main').classList.remove('hidden');
    } catch (err) {
      showActivationError(errorText(err));
    } finally {
      btn.disabled = false;
      btn.textContent = '활성화';
    }
  }

  function openSettings() {
    byId('settings-username').value = myUsername;
    byId('settings-server-url').value = AuthManager.getServerUrl();
    showModal(modals.settings);
  }

  async function saveSettings() {
    const name = byId('settings-username').value.trim();
    const serverUrl = byId('settings-server-url').value.trim();
    if (name) {
      myUsername = name;
      byId('my-username-display').textContent = name;
      p2p.setUsername(name);
      await saveConfig();
    }
    if (serverUrl) await AuthManager.setServerUrl(serverUrl);
    hideModal(modals.settings);
  }

  function registerSettingsHandlers() {
    byId('btn-settings').addEventListener('click', openSettings);
    byId('btn-save-settings').addEventListener('click', saveSettings);
  }

  async function startUp() {
    byId('btn-do-activate').addEventListener('click', activateDevice);
    await loadConfig();
    await FriendCode.loadFriends();
    try {
      await initP2P();
    } catch (err) {
      // Without an identity nothing else can work; the enrolment screen stays with an inert button.
      console.error('Identity key pair unavailable', err);
      const box = byId('activation-error');
      box.textContent = '이 기기의 키를 만들 수 없어 시작할 수 없습니다. 페이지를 새로 고쳐 주세요.';
      box.classList.remove('hidden');
      return;
    }
    await loadHistory();
    renderRoomList();
    const enrolled = await checkActivation();
    startupGatePassed = true;
    if (enrolled) initSignaling();
    registerChannelHandlers();
    registerRoomHandlers();
    registerMessageHandlers();
    registerFriendHandlers();
    registerSettingsHandlers();
    renderRoomList();
    renderChannelList();
    loadFriends();
  }

  startUp().catch((err) => console.error('Start-up failed', err));
});
