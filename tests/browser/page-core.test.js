'use strict';
// The controller's core in a real page: the display name and history files in both modes (a fake
// host, plain local storage), the feed's bubbles, and the dialogs' ways of closing.
const { test, before, after, describe } = require('node:test');
const assert = require('node:assert/strict');
const { startStaticServer, launchBrowser } = require('./helpers/browser.js');
const { openCorePage, coreCalls, coreStorageOps, showChatView } = require('./fixtures/page/harness.js');
const { startStallProbe, readStallProbe } = require('./helpers/stall-probe.js');

const DEFAULT_NAME = /^사용자_[1-9]\d{3}$/;

let server;
let browser;
before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function withPage(opts, fn) {
  const session = await openCorePage(browser, server, opts);
  try {
    await fn(session.page);
    assert.deepEqual(session.pageErrors.map(String), []);
  } finally {
    await session.context.close();
  }
}

const shownName = (page) => page.evaluate(() => ({
  display: document.getElementById('my-username-display').textContent,
  field: document.getElementById('settings-username').value,
  state: globalThis.__core.myUsername,
}));

// text: the stored "config.json" (undefined: no file); expected: the name, or DEFAULT_NAME.
const CONFIG_CASES = [
  { label: 'no file', text: undefined, expected: DEFAULT_NAME },
  { label: 'a saved name', text: '{"username":"민지"}', expected: '민지' },
  { label: 'a name with markup characters', text: '{"username":"<b>민지</b> & co"}', expected: '<b>민지</b> & co' },
  { label: 'other members ignored', text: '{"theme":"x","username":"하늘"}', expected: '하늘' },
  { label: 'empty name', text: '{"username":""}', expected: DEFAULT_NAME },
  { label: 'no name member', text: '{"name":"x"}', expected: DEFAULT_NAME },
  { label: 'a name that is not text', text: '{"username":42}', expected: DEFAULT_NAME },
  { label: 'text that does not parse', text: '{"username":', expected: DEFAULT_NAME },
  { label: 'JSON null', text: 'null', expected: DEFAULT_NAME },
  { label: 'an empty file', text: '', expected: DEFAULT_NAME },
];

describe('display name: "config.json"', () => {
  for (const mode of ['host', 'browser-only']) {
    test(`loading in ${mode} mode`, { concurrency: 5 }, async (t) => {
      await Promise.all(CONFIG_CASES.map((c) =>
        t.test(c.label, async () => {
          const files = c.text === undefined ? {} : { 'config.json': c.text };
          const opts = mode === 'host' ? { host: { files } } : { storage: files };
          await withPage(opts, async (page) => {
            await page.evaluate(() => globalThis.__core.loadConfig());
            const shown = await shownName(page);
            if (c.expected instanceof RegExp) assert.match(shown.state, c.expected);
            else assert.equal(shown.state, c.expected);
            assert.equal(shown.display, shown.state);
            assert.equal(shown.field, shown.state);
            if (mode === 'host') {
              assert.deepEqual(await coreCalls(page), [{ name: 'load_secure_data', args: { filename: 'config.json' } }]);
              assert.deepEqual(await coreStorageOps(page), []);
            } else {
              assert.deepEqual(await coreStorageOps(page), [['getItem', 'config.json']]);
            }
          });
        })));
    });
  }

  test('each start without a saved name draws a name of its own, and loading saves nothing', async () => {
    const names = new Set();
    for (let i = 0; i < 4; i++) {
      await withPage({ host: { files: {} } }, async (page) => {
        await page.evaluate(() => globalThis.__core.loadConfig());
        names.add((await shownName(page)).state);
        assert.ok((await coreCalls(page)).every((c) => c.name === 'load_secure_data'));
      });
    }
    for (const n of names) assert.match(n, DEFAULT_NAME);
    assert.ok(names.size > 1, `four starts drew only ${[...names]}`);
  });

  test('saving writes compact JSON with the current name, to the host or to local storage', async () => {
    await withPage({ host: { files: {} } }, async (page) => {
      const result = await page.evaluate(async () => {
        globalThis.__core.myUsername = '새 이름 "따옴표"';
        return globalThis.__core.saveConfig();
      });
      assert.equal(result, null);
      assert.deepEqual((await coreCalls(page)).at(-1), {
        name: 'save_secure_data', args: { filename: 'config.json', data: '{"username":"새 이름 \\"따옴표\\""}' },
      });
      assert.deepEqual(await coreStorageOps(page), []);
    });
    await withPage({}, async (page) => {
      const result = await page.evaluate(async () => {
        globalThis.__core.myUsername = '지수';
        return globalThis.__core.saveConfig();
      });
      assert.equal(result, true);
      assert.equal(await page.evaluate(() => localStorage.getItem('config.json')), '{"username":"지수"}');
    });
  });
});

// text: the stored "history.json"; rooms: the room ids of the history afterwards.
const NAMED = 'history-20261201-000000.json';
const ROOM_A = { name: '연구회', channels: [{ id: 'default', name: '일반', position: 0 }], messages: { default: [] }, persistent: false };
const HISTORY_CASES = [
  { label: 'an object replaces the history', text: JSON.stringify({ r1: ROOM_A, r2: { ...ROOM_A, name: '둘째' } }), rooms: ['r1', 'r2'] },
  { label: 'an empty object', text: '{}', rooms: [] },
  { label: 'room ids that are object members stay ordinary rooms', text: JSON.stringify({ __proto__: null, constructor: ROOM_A, ['__proto__']: ROOM_A }), rooms: ['constructor', '__proto__'] },
  { label: 'an array', text: '[{"name":"x"}]', rooms: [] },
  { label: 'a string', text: '"x"', rooms: [] },
  { label: 'JSON null', text: 'null', rooms: [] },
  { label: 'a number', text: '42', rooms: [] },
  { label: 'text that does not parse', text: '{"r1":', rooms: [] },
  { label: 'an empty file', text: '', rooms: [] },
  { label: 'no file', text: undefined, rooms: [] },
];

describe('chat history: "history.json"', () => {
  for (const mode of ['host', 'browser-only']) {
    test(`loading in ${mode} mode, and the next save`, { concurrency: 5 }, async (t) => {
      await Promise.all(HISTORY_CASES.map((c) =>
        t.test(c.label, async () => {
          const files = c.text === undefined ? {} : { 'history.json': c.text };
          const opts = mode === 'host' ? { host: { files } } : { storage: files };
          await withPage(opts, async (page) => {
            const rooms = await page.evaluate(async () => {
              await globalThis.__core.loadHistory();
              return Object.keys(globalThis.__core.chatRooms);
            });
            assert.deepEqual(rooms.sort(), [...c.rooms].sort());
            await page.evaluate(() => globalThis.__core.saveHistory());
            const saved = mode === 'host'
              ? await page.evaluate(() => window.__hostFiles.get('history.json'))
              : await page.evaluate(() => localStorage.getItem('history.json'));
            const expected = c.rooms.length ? c.text : '{}';
            assert.equal(saved, expected);
            if (mode === 'host') assert.deepEqual(await coreStorageOps(page), []);
          });
        })));
    });
  }

  test('a loaded object replaces rooms already in memory', async () => {
    await withPage({ host: { files: { 'history.json': JSON.stringify({ r9: ROOM_A }) } } }, async (page) => {
      const rooms = await page.evaluate(async () => {
        globalThis.__core.chatRooms.old = { name: 'old' };
        await globalThis.__core.loadHistory();
        return Object.keys(globalThis.__core.chatRooms);
      });
      assert.deepEqual(rooms, ['r9']);
    });
  });

  test('each save carries the whole history at its call, and the file ends with the last one', async () => {
    await withPage({ host: { files: {} } }, async (page) => {
      await page.evaluate(async () => {
        const core = globalThis.__core;
        core.chatRooms.a = { name: 'A', channels: [], messages: {} };
        const first = core.saveHistory();
        core.chatRooms.b = { name: 'B', channels: [], messages: {} };
        await Promise.all([first, core.saveHistory()]);
      });
      const saves = (await coreCalls(page)).filter((c) => c.name === 'save_secure_data').map((c) => Object.keys(JSON.parse(c.args.data)));
      assert.deepEqual(saves, [['a'], ['a', 'b']]);
      assert.deepEqual(Object.keys(JSON.parse(await page.evaluate(() => window.__hostFiles.get('history.json')))), ['a', 'b']);
    });
  });

  test('a coalesced history save that fails keeps its changes pending: the next flush writes them', async () => {
    const host = { files: {}, reject: { 'history.json': 'failed to write whole buffer' } };
    await withPage({ host }, async (page) => {
      const written = await page.evaluate(async () => {
        const core = globalThis.__core;
        const saves = () => window.__hostCalls.filter((c) => c.name === 'save_secure_data').length;
        const settle = async (n) => {
          for (let i = 0; i < 300 && saves() < n; i++) await new Promise((r) => setTimeout(r, 10));
          await new Promise((r) => setTimeout(r, 10));
        };
        core.chatRooms.a = { name: 'A', channels: [], messages: {} };
        core.saveHistorySoon();
        core.flushPendingHistory();
        await settle(1);
        // The disk works again; the page is then hidden, say.
        window.__hostReject.delete('history.json');
        core.flushPendingHistory();
        await settle(2);
        return window.__hostFiles.get('history.json');
      });
      assert.deepEqual(Object.keys(JSON.parse(written ?? '{}')), ['a']);
    });
  });

  test('with the host, changes pending when the page hides are written at once, also while a save is under way', async () => {
    await withPage({ host: { files: {} } }, async (page) => {
      const out = await page.evaluate(async () => {
        const core = globalThis.__core;
        // As the host does: one call at a time, in arrival order; a history write takes a while.
        const invoke = window.__HOST__.core.invoke;
        let chain = Promise.resolve();
        window.__saveStarts = [];
        window.__HOST__.core.invoke = (name, args) => {
          if (name === 'save_secure_data') window.__saveStarts.push(Object.keys(JSON.parse(args.data)));
          const run = chain.then(() => new Promise((r) => setTimeout(r, name === 'save_secure_data' ? 300 : 0)))
            .then(() => invoke(name, args));
          chain = run.catch(() => {});
          return run;
        };
        core.chatRooms.a = { name: 'A', channels: [], messages: {} };
        core.saveHistoryNow();
        core.chatRooms.b = { name: 'B', channels: [], messages: {} };
        core.saveHistorySoon();
        window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
        const atHide = window.__saveStarts.slice();
        await new Promise((r) => setTimeout(r, 1500));
        return { atHide, starts: window.__saveStarts, file: window.__hostFiles.get('history.json') };
      });
      assert.deepEqual(out.atHide, [['a'], ['a', 'b']], 'the pending change left with the hide itself');
      assert.deepEqual(out.starts, [['a'], ['a', 'b']]);
      assert.deepEqual(Object.keys(JSON.parse(out.file)), ['a', 'b']);
    });
  });

  const noticeShown = (page) => page.evaluate(() => !document.getElementById('modal-history-unreadable').classList.contains('hidden'));
  const historyLoads = (page) => page.evaluate(() => window.__hostCalls
    .filter((c) => c.name === 'load_secure_data' && c.args.filename === 'history.json').length);
  // After the load, the host answers again and the user goes on: every kind of save is asked for.
  const saveAllWays = (page) => page.evaluate(async () => {
    const core = globalThis.__core;
    window.__hostReject.delete('history.json');
    core.chatRooms.fresh = { name: '새 방', channels: [], messages: {} };
    await core.saveHistory();
    core.saveHistorySoon();
    core.saveHistoryNow();
    core.flushPendingHistory();
    await new Promise((r) => setTimeout(r, 800));
    return window.__hostCalls.filter((c) => c.name === 'save_secure_data').map((c) => c.args.filename);
  });

  // failure: how the host's load fails; times: how often (undefined: every time); loads: how many
  // loads are made; kept: whether the file on disk must stay as it was and the user be told.
  const LOAD_FAILURES = [
    { label: 'the connection to the host closed at every try', failure: 'the connection to the host closed', loads: 4, kept: true },
    { label: 'the host does not answer at start', failure: 'the host does not answer', loads: 4, kept: true },
    { label: 'a protected file that cannot be read', failure: 'Permission denied (os error 13)', loads: 4, kept: true },
    { label: 'the connection to the host closed once', failure: 'the connection to the host closed', times: 1, loads: 2, kept: false },
    { label: 'the host stumbled three times', failure: 'the host does not answer', times: 3, loads: 4, kept: false },
    { label: 'no file yet', failure: 'File not found', loads: 1, kept: false },
  ];
  for (const c of LOAD_FAILURES) {
    test(`with the host, a history load that fails: ${c.label}`, async () => {
      const onDisk = c.failure === 'File not found' ? {} : { 'history.json': JSON.stringify({ kept: ROOM_A }) };
      const host = { files: onDisk, reject: { 'history.json': c.failure } };
      if (c.times) host.rejectTimes = { 'history.json': c.times };
      await withPage({ host }, async (page) => {
        const lines = await page.evaluate(async () => {
          await globalThis.__core.loadHistory();
          return window.__consoleErrors.slice();
        });
        assert.equal(await historyLoads(page), c.loads);
        const rooms = await page.evaluate(() => Object.keys(globalThis.__core.chatRooms));
        assert.deepEqual(rooms, c.kept || !onDisk['history.json'] ? [] : ['kept']);
        assert.equal(await noticeShown(page), c.kept);
        const saves = await saveAllWays(page);
        const file = await page.evaluate(() => window.__hostFiles.get('history.json'));
        if (c.kept) {
          assert.equal(file, onDisk['history.json']);
          assert.deepEqual(saves, []);
          assert.ok(lines.some((l) => /history\.json.*not be overwritten/.test(l)), lines.join('\n'));
        } else {
          assert.deepEqual(Object.keys(JSON.parse(file)).sort(), (onDisk['history.json'] ? ['fresh', 'kept'] : ['fresh']));
          assert.ok(saves.length >= 1 && saves.every((f) => f === 'history.json'), saves.join());
        }
      });
    });
  }

  test('with the host, an unreadable history: the user is told once and chooses', async (t) => {
    const unreadable = 'stream did not contain valid UTF-8';
    const disk = { 'history.json': '\u{fffd}', 'config.json': JSON.stringify({ username: '민지' }) };
    await t.test('"without saving": nothing is written, the dialog stays closed for the run', async () => {
      await withPage({ host: { files: { ...disk }, reject: { 'history.json': unreadable } } }, async (page) => {
        await page.evaluate(() => globalThis.__core.loadConfig());
        await page.evaluate(() => globalThis.__core.loadHistory());
        assert.equal(await noticeShown(page), true);
        const texts = await page.$eval('#modal-history-unreadable', (m) => [...m.querySelectorAll('h3, p, button')].map((e) => e.textContent.trim()));
        assert.deepEqual(texts, ['대화 기록을 읽을 수 없음', '',
          '저장된 대화 기록을 읽지 못했습니다. 지금은 새 메시지가 저장되지 않고 있습니다.',
          '새 기록을 시작하면 지금부터의 대화가 새 파일에 저장됩니다. 읽지 못한 기존 기록 파일은 지우지 않고 그대로 둡니다.',
          '저장하지 않고 계속', '새 기록 시작']);
        await page.click('#btn-history-without-saving');
        assert.equal(await noticeShown(page), false);
        // A second failed load in the same run does not ask again.
        await page.evaluate(() => globalThis.__core.loadHistory());
        assert.equal(await noticeShown(page), false);
        assert.deepEqual(await saveAllWays(page), []);
      });
    });

    await t.test('a "config.json" that names another data file as the history is not followed', async () => {
      const files = { 'config.json': JSON.stringify({ username: '민지', historyFile: 'identity_keypair.json' }), 'history.json': '{}' };
      await withPage({ host: { files } }, async (page) => {
        const calls = await page.evaluate(async () => {
          await globalThis.__core.loadConfig();
          await globalThis.__core.loadHistory();
          globalThis.__core.chatRooms.a = { name: 'A' };
          await globalThis.__core.saveHistory();
          return window.__hostCalls.map((c) => c.args.filename);
        });
        assert.deepEqual(calls, ['config.json', 'history.json', 'history.json']);
      });
    });
  });

  // "config.json" and the history it names, across one run and the next start. Neither file is saved
  // over while it may hold what the run never read; whatever the run saves is named by "config.json"
  // once that reads, so the next start shows it; a name saved while it is unread is told and waits.
  // config: 'ok'; 'unreadable' the whole run (as under a lost protection key: its loads fail, a save
  //   would go through); readable again 'at choice' (just before the user chooses) or 'later' (after).
  // history: whether the history "config.json" names reads; file: which file that is.
  // choice: at the notice: 'new' ("새 기록 시작"), 'without saving', or 'none' (left open).
  // name: a name saved 'before' "config.json" reads again (while it is unread), 'after' it, or none.
  // Every combination that can happen: with "config.json" unread all run, which history it names
  // changes nothing (a history.json beside the named one must stay untouched); readable at the
  // choice, only "새 기록 시작" differs from 'later'.
  // fetch: where the run's records join the named history, the run also fetched the stored messages
  //   of the saved persistent room: 'copies' before the join (copies of what the saved room holds, and
  //   one stored while away), 'under way' across it (its answer comes after the join).
  const RUN_ROOMS = ['old', 'run1', 'run2', 'run3'];
  const OLD_ROOM = { ...ROOM_A, messages: { default: [{ sender: '민지', text: '예전 글', timestamp: '', file: null }] } };
  const DATA_FILE_CASES = [];
  for (const config of ['ok', 'unreadable', 'at choice', 'later']) {
    for (const history of ['ok', 'unreadable']) {
      for (const file of config === 'unreadable' ? [NAMED] : ['history.json', NAMED]) {
        const noticed = config !== 'ok' || history === 'unreadable';
        const choices = !noticed ? ['none'] : config === 'at choice' ? ['new'] : ['new', 'without saving', 'none'];
        const names = config === 'ok' ? [null, 'after'] : config === 'unreadable' ? [null, 'before'] : [null, 'before', 'after'];
        for (const choice of choices) for (const name of names) DATA_FILE_CASES.push({ config, history, file, choice, name });
        if (history === 'ok' && (config === 'at choice' || config === 'later')) {
          for (const fetch of ['copies', 'under way']) DATA_FILE_CASES.push({ config, history, file, choice: 'new', name: null, fetch });
        }
      }
    }
  }

  // The saved persistent room of the fetch rows, and what the server stores for its channel (oldest
  // first): a stored message saved before envelopes were kept (matched by time and text), one the
  // device sent itself (its envelope kept), and one stored while it was away.
  const STORED = '[오프라인 메시지]';
  const STORED_AT = [Date.UTC(2026, 11, 1, 3, 4, 5), Date.UTC(2026, 11, 1, 3, 5, 0), Date.UTC(2026, 11, 1, 3, 6, 0)];
  const SERVER_STORED = [['옛 보관 글', STORED_AT[0]], ['예전 글', STORED_AT[1]], ['없는 동안의 글', STORED_AT[2]]]
    .map(([text, at]) => ({ ciphertext: 'env:' + text, sent_at: at }));
  // `storedTime`: the time text the page gives the oldest one, in the page's locale and time zone.
  const fetchedOldRoom = (storedTime) => ({
    ...ROOM_A,
    persistent: true,
    messages: {
      default: [
        { sender: STORED, text: '옛 보관 글', timestamp: storedTime, file: null },
        { sender: '민지', text: '예전 글', timestamp: '', file: null, ref: 'ref:env:예전 글' },
      ],
    },
  });
  // The saved room's channel at the end, as [sender, text]: each message once, in the order it reads.
  function oldChannelEnd(c) {
    const saved = [[STORED, '옛 보관 글'], ['민지', '예전 글']];
    if (c.fetch === 'copies') return [...saved, [STORED, '없는 동안의 글'], ['a', '그 사이 글']];
    if (c.fetch === 'under way') return [...saved, ['a', '그 사이 글'], [STORED, '없는 동안의 글']];
    return [['민지', '예전 글'], ['a', '그 사이 글']];
  }

  // Where the run's records end: in the history named ('named'), in a file of the run's own that
  // "config.json" names ('own, named') or does not ('own'), or nowhere (null).
  function runRecordsEnd(c) {
    if (c.config === 'ok' && c.history === 'ok') return 'named';
    if (c.choice !== 'new') return null;
    if (c.config === 'unreadable') return 'own';
    return c.history === 'ok' ? 'named' : 'own, named';
  }

  const hostFiles = (page) => page.evaluate(() => Object.fromEntries(window.__hostFiles));
  const roomIds = (text) => Object.keys(JSON.parse(text)).sort();
  const oldChannel = (text) => JSON.parse(text).old.messages.default.map((m) => [m.sender, m.text]);
  // Loads are tried again after short waits here; the table is about where records go, not when.
  const RETRY_MS = [20, 20, 20];
  // Until the controller has made no call for longer than a coalesced history save waits.
  const quiet = (page) => page.evaluate(async () => {
    const calls = () => window.__hostCalls.length;
    for (let seen = -1, i = 0; i < 50 && seen !== calls(); i++) {
      seen = calls();
      await new Promise((r) => setTimeout(r, 700));
    }
  });

  test('with the host, "config.json" and the history it names: every run\'s records are named, every name is told or kept', { concurrency: 6 }, async (t) => {
    let storedTime;
    await withPage({}, async (page) => { storedTime = await page.evaluate((at) => new Date(at).toLocaleTimeString(), STORED_AT[0]); });
    const FETCHED_OLD_ROOM = fetchedOldRoom(storedTime);
    await Promise.all(DATA_FILE_CASES.map((c) => t.test(`config ${c.config}, ${c.file} ${c.history}, choice ${c.choice}, name ${c.name ?? 'none'}${c.fetch ? `, fetch ${c.fetch}` : ''}`, async () => {
      const config = JSON.stringify(c.file === NAMED ? { username: '민지', historyFile: NAMED } : { username: '민지' });
      const disk = { 'config.json': config, [c.file]: JSON.stringify({ old: c.fetch ? FETCHED_OLD_ROOM : OLD_ROOM }) };
      if (c.file === NAMED) disk['history.json'] = JSON.stringify({ decoy: ROOM_A });
      const unreadable = {};
      if (c.config !== 'ok') unreadable['config.json'] = 'Permission denied (os error 13)';
      if (c.history === 'unreadable') unreadable[c.file] = 'stream did not contain valid UTF-8';
      const lastName = c.name && (c.name === 'before' ? '잠시 이름' : '새 이름');
      let end;
      let after;
      await withPage({ host: { files: { ...disk }, rejectLoads: { ...unreadable } }, retryMs: RETRY_MS }, async (page) => {
        const core = (fn, arg) => page.evaluate(fn, arg);
        const record = (id) => core((roomId) => {
          const rooms = globalThis.__core.chatRooms;
          if (roomId === 'old') {
            rooms.old ??= { name: '연구회', channels: [{ id: 'c2', name: '둘째' }], messages: {} };
            (rooms.old.messages.default ??= []).push({ sender: 'a', text: '그 사이 글', timestamp: '', file: null });
          } else {
            rooms[roomId] = { name: roomId, channels: [], messages: {} };
          }
          globalThis.__core.saveHistorySoon();
        }, id);
        const readable = () => core(() => window.__hostRejectLoads.delete('config.json'));
        const saveName = (n) => core((v) => { globalThis.__core.myUsername = v; return globalThis.__core.saveConfig(); }, n);
        await core(() => { window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m)); });
        await core(async () => { await globalThis.__core.loadConfig(); await globalThis.__core.loadHistory(); });
        assert.equal(await noticeShown(page), c.config !== 'ok' || c.history === 'unreadable');
        // The run joins the saved persistent room again by its key and fetches its stored messages:
        // the account client, the mesh manager and the crypto helper are stood in for; an envelope
        // "env:<text>" opens to its text. 'under way': the answer waits for the gate.
        if (c.fetch) {
          await core((stored) => {
            window.__storedGate = new Promise((r) => { window.__openStoredGate = r; });
            window.AuthManager = { fetchMessagePage: async () => { await window.__storedGate; return { messages: stored, more: false }; } };
            window.CryptoHelper = { decrypt: async (key, envelope) => envelope.slice('env:'.length) };
            window.P2PMeshManager = { envelopeRef: (envelope) => 'ref:' + envelope };
            const core = globalThis.__core;
            core.p2p = { _ensureChannelKey: async () => 'channel key', setUsername() {} };
            core.chatRooms.old = { name: '연구회', channels: [{ id: 'c2', name: '둘째' }], messages: {}, persistent: true };
            core.activeRoomId = 'old';
            core.activeChannelId = 'default';
            window.__fetched = core.fetchPersistentMessages('default');
          }, SERVER_STORED);
          if (c.fetch === 'copies') await core(() => { window.__openStoredGate(); return window.__fetched; });
        }
        await record('old');
        await record('run1');
        if (c.config === 'at choice') {
          if (c.name === 'before') await saveName(lastName);
          await readable();
          if (c.name === 'after') await saveName(lastName);
        }
        if (c.choice !== 'none') {
          const saves = () => window.__hostCalls.filter((x) => x.name === 'save_secure_data' && x.args.filename !== 'config.json').length;
          await page.click(c.choice === 'new' ? '#btn-history-new' : '#btn-history-without-saving');
          if (c.choice === 'new') await page.waitForFunction(saves);
        }
        await record('run2');
        if (c.name === 'before' && c.config !== 'at choice') await saveName(lastName);
        if (c.config === 'later') await readable();
        if (c.name === 'after' && c.config !== 'at choice') await saveName(lastName);
        await record('run3');
        // Every kind of save: at once, coalesced, and as the page hides.
        await core(async () => {
          await globalThis.__core.saveHistory();
          globalThis.__core.saveHistoryNow();
          globalThis.__core.flushPendingHistory();
        });
        // The fetch's answer comes only now: what it files is saved by the fetch itself.
        if (c.fetch === 'under way') await core(() => { window.__openStoredGate(); return window.__fetched; });
        await quiet(page);
        if (c.fetch) {
          const feed = await core(() => Array.from(document.querySelectorAll('#message-feed .message-box'), (b) => b.firstChild.textContent));
          assert.deepEqual(feed, oldChannelEnd(c).map(([, text]) => text), 'the feed shows each message once');
        }

        end = await hostFiles(page);
        const alerts = await core(() => window.__alerts);
        assert.deepEqual(alerts, c.name === 'before'
          ? ['설정 파일을 읽을 수 없어 새 이름은 이번 실행에만 적용됩니다. 설정 파일을 다시 읽을 수 있게 되면 저장됩니다.'] : []);
        assert.equal(await noticeShown(page), c.choice === 'none' && (c.config !== 'ok' || c.history === 'unreadable'));
        const shown = await shownName(page);
        if (lastName) assert.equal(shown.state, lastName);
        else if (c.config === 'unreadable') assert.match(shown.state, DEFAULT_NAME);
        else assert.deepEqual([shown.state, shown.display], ['민지', '민지'], 'the saved name, read at last, is shown');
      });

      const where = runRecordsEnd(c);
      const own = Object.keys(end).filter((k) => /^history-/.test(k) && k !== NAMED);
      const configEnd = c.config === 'unreadable' ? null : JSON.parse(end['config.json']);
      if (c.config === 'unreadable') {
        assert.equal(end['config.json'], config, 'an unread config.json is never written');
      } else {
        const expected = { username: lastName ?? '민지' };
        if (where === 'own, named') expected.historyFile = own[0];
        else if (c.file === NAMED) expected.historyFile = NAMED;
        assert.deepEqual(configEnd, expected);
        if (!lastName && where !== 'own, named') assert.equal(end['config.json'], config, 'nothing owed, nothing written');
      }
      if (where === 'named') {
        assert.deepEqual(roomIds(end[c.file]), RUN_ROOMS);
        assert.deepEqual(oldChannel(end[c.file]), oldChannelEnd(c), 'saved messages first, the run\'s filed among them once');
        // A room the run recorded apart from the saved one keeps the saved channels, then its own.
        const run = c.config !== 'ok' || c.history === 'unreadable';
        assert.deepEqual(JSON.parse(end[c.file]).old.channels.map((ch) => ch.id), run ? ['default', 'c2'] : ['default']);
      } else {
        assert.equal(end[c.file], disk[c.file], 'the named history is left as it was');
      }
      if (where === 'own' || where === 'own, named') {
        assert.equal(own.length, 1);
        assert.match(own[0], /^history-\d{8}-\d{6}\.json$/);
        assert.deepEqual(roomIds(end[own[0]]), RUN_ROOMS);
      } else if (!(c.config === 'later' && where === 'named')) {
        // Only a run that started its own history before "config.json" read leaves that file behind.
        assert.deepEqual(own, []);
      }
      if (c.file === NAMED) assert.equal(end['history.json'], disk['history.json']);

      // The next start, with what was unreadable still so (unless it was written since).
      const still = {};
      if (c.config === 'unreadable') still['config.json'] = unreadable['config.json'];
      if (c.history === 'unreadable') still[c.file] = unreadable[c.file];
      await withPage({ host: { files: { ...end }, rejectLoads: still }, retryMs: RETRY_MS }, async (page) => {
        after = await page.evaluate(async () => {
          await globalThis.__core.loadConfig();
          await globalThis.__core.loadHistory();
          const old = globalThis.__core.chatRooms.old;
          return {
            rooms: Object.keys(globalThis.__core.chatRooms).sort(), name: globalThis.__core.myUsername,
            old: old && old.messages.default.map((m) => [m.sender, m.text]),
            loads: window.__hostCalls.filter((x) => x.name === 'load_secure_data').map((x) => x.args.filename),
          };
        });
        const notice = c.config === 'unreadable' || (where !== 'own, named' && c.history === 'unreadable');
        assert.equal(await noticeShown(page), notice);
        if (where === 'named' || where === 'own, named') assert.deepEqual(after.rooms, RUN_ROOMS, 'the run\'s rooms are shown');
        else assert.deepEqual(after.rooms, notice ? [] : ['old']);
        if (where === 'named') assert.deepEqual(after.old, oldChannelEnd(c));
        if (configEnd) {
          assert.equal(after.name, configEnd.username);
          const named = configEnd.historyFile ?? 'history.json';
          const historyLoads = after.loads.filter((f) => f !== 'config.json');
          assert.deepEqual([...new Set(historyLoads)], [named], 'only the history named is read');
        }
      });
    })));
  });

  // Stored messages a fetch files reach the history file without waiting for another change.
  test('with the host, a fetch that files stored messages saves the history; one that files nothing saves nothing', async () => {
    const room = { name: '보관 방', channels: [{ id: 'default', name: '일반' }], messages: {}, persistent: true };
    const files = { 'config.json': JSON.stringify({ username: '민지' }), 'history.json': JSON.stringify({ r: room }) };
    await withPage({ host: { files }, retryMs: RETRY_MS }, async (page) => {
      const fetchOnce = (stored) => page.evaluate(async (list) => {
        const core = globalThis.__core;
        window.AuthManager = { fetchMessagePage: async () => ({ messages: list, more: false }) };
        window.CryptoHelper = { decrypt: async (key, envelope) => envelope.slice('env:'.length) };
        window.P2PMeshManager = { envelopeRef: (envelope) => 'ref:' + envelope };
        core.p2p = { _ensureChannelKey: async () => 'channel key' };
        core.activeRoomId = 'r';
        core.activeChannelId = 'default';
        await core.fetchPersistentMessages('default');
      }, stored);
      const saves = () => page.evaluate(() => window.__hostCalls.filter((x) => x.name === 'save_secure_data').length);
      await page.evaluate(async () => { await globalThis.__core.loadConfig(); await globalThis.__core.loadHistory(); });
      await fetchOnce([{ ciphertext: 'env:없는 동안의 글', sent_at: 1700000000000 }]);
      await quiet(page);
      const saved = JSON.parse((await hostFiles(page))['history.json']).r.messages.default;
      assert.deepEqual(saved.map((m) => [m.sender, m.text, m.ref]), [['[오프라인 메시지]', '없는 동안의 글', 'ref:env:없는 동안의 글']]);
      const before = await saves();
      await fetchOnce([{ ciphertext: 'env:없는 동안의 글', sent_at: 1700000000000 }]);
      await quiet(page);
      assert.equal(await saves(), before);
    });
  });

  // A channel added while the server answers, and the history "config.json" names joins meanwhile:
  // the channel goes to the room's record as it is once the answer is in, and is saved with it.
  test('with the host, a channel whose creation is answered after the named history joined is kept in it', async () => {
    const room = { name: '연구회', channels: [{ id: 'default', name: '일반' }], messages: {}, persistent: false, roomKeyHash: 'hash-1' };
    const files = { 'config.json': JSON.stringify({ username: '민지' }), 'history.json': JSON.stringify({ r: room }) };
    const host = { files, rejectLoads: { 'config.json': 'Permission denied (os error 13)' } };
    await withPage({ host, retryMs: RETRY_MS }, async (page) => {
      await page.evaluate(async () => {
        await globalThis.__core.loadConfig();
        await globalThis.__core.loadHistory();
      });
      await page.click('#btn-history-new');
      await page.waitForFunction(() => window.__hostCalls.some((x) => x.name === 'save_secure_data' && /^history-/.test(x.args.filename)));
      const saved = await page.evaluate(async (rec) => {
        const core = globalThis.__core;
        let answer;
        const answered = new Promise((r) => { answer = r; });
        window.AuthManager = {
          isActivated: () => true,
          getRoom: async () => { await answered; return { roomId: 'r' }; },
          createChannel: async () => ({ channelId: 'c-new' }),
        };
        core.chatRooms.r = { ...rec, channels: [...rec.channels] };
        core.activeRoomId = 'r';
        document.getElementById('new-channel-name').value = '새 채널';
        const adding = core.addChannel();
        window.__hostRejectLoads.delete('config.json');
        await core.saveHistory();
        answer();
        await adding;
        await new Promise((r) => setTimeout(r, 0));
        return core.chatRooms.r.channels.map((c) => c.id);
      }, room);
      assert.deepEqual(saved, ['default', 'c-new']);
      await quiet(page);
      const end = await hostFiles(page);
      assert.deepEqual(JSON.parse(end['history.json']).r.channels.map((c) => c.id), ['default', 'c-new']);
    });
  });

  // The name of a new history that the host refused to write into "config.json" is not given up: the
  // next history save writes it, so the next start still finds the history.
  test('with the host, a refused write of "config.json" naming a new history is made again with the next history save', async () => {
    const files = { 'config.json': JSON.stringify({ username: '민지' }), 'history.json': '\u{fffd}' };
    const host = { files: { ...files }, rejectLoads: { 'history.json': 'stream did not contain valid UTF-8' } };
    await withPage({ host, retryMs: RETRY_MS }, async (page) => {
      await page.evaluate(async () => {
        await globalThis.__core.loadConfig();
        await globalThis.__core.loadHistory();
        window.__hostReject.set('config.json', 'No space left on device (os error 28)');
      });
      await page.click('#btn-history-new');
      await page.waitForFunction(() => window.__hostCalls.some((x) => x.name === 'save_secure_data' && x.args.filename === 'config.json'));
      assert.equal((await hostFiles(page))['config.json'], files['config.json']);
      await page.evaluate(() => {
        window.__hostReject.delete('config.json');
        globalThis.__core.chatRooms.later = { name: '나중 방', channels: [], messages: {} };
        globalThis.__core.saveHistorySoon();
      });
      await quiet(page);
      const end = await hostFiles(page);
      const config = JSON.parse(end['config.json']);
      assert.deepEqual(Object.keys(config), ['username', 'historyFile']);
      assert.equal(config.username, '민지');
      assert.match(config.historyFile, /^history-\d{8}-\d{6}\.json$/);
      assert.deepEqual(roomIds(end[config.historyFile]), ['later']);
      assert.equal(end['history.json'], files['history.json']);
    });
  });

  // A "config.json" that names a history must be read before any history is: with the history.json
  // of before in its place, a save would leave the named one behind for good.
  // times: how often its load fails (undefined: every time); loads: how many are made.
  const CONFIG_LOAD_FAILURES = [
    { label: 'failing once', times: 1, loads: 2 },
    { label: 'failing three times', times: 3, loads: 4 },
    { label: 'failing every time', loads: 4 },
  ];
  for (const c of CONFIG_LOAD_FAILURES) {
    test(`with the host, a "config.json" load ${c.label}: the history it names is read, or nothing is saved`, async () => {
      const files = {
        'config.json': JSON.stringify({ username: '민지', historyFile: NAMED }),
        [NAMED]: JSON.stringify({ named: ROOM_A }),
        'history.json': JSON.stringify({ plain: ROOM_A }),
      };
      const host = { files: { ...files }, reject: { 'config.json': 'the host does not answer' } };
      if (c.times) host.rejectTimes = { 'config.json': c.times };
      await withPage({ host }, async (page) => {
        await page.evaluate(async () => {
          await globalThis.__core.loadConfig();
          await globalThis.__core.loadHistory();
        });
        const loads = await page.evaluate(() => window.__hostCalls.filter((x) => x.name === 'load_secure_data').map((x) => x.args.filename));
        assert.equal(loads.filter((f) => f === 'config.json').length, c.loads);
        const read = c.times !== undefined;
        assert.deepEqual(loads.filter((f) => f !== 'config.json'), read ? [NAMED] : [], 'the history named, and only it');
        assert.deepEqual(await page.evaluate(() => Object.keys(globalThis.__core.chatRooms)), read ? ['named'] : []);
        assert.equal(await noticeShown(page), !read);
        if (read) assert.equal((await shownName(page)).state, '민지');
        else assert.match((await shownName(page)).state, DEFAULT_NAME);

        // A name saved (the settings, an enrolment) keeps the history named; unread, nothing is written.
        await page.evaluate(() => { globalThis.__core.myUsername = '새 이름'; return globalThis.__core.saveConfig(); });
        const saves = await saveAllWays(page);
        const after = await page.evaluate(() => Object.fromEntries(window.__hostFiles));
        if (read) {
          assert.deepEqual(JSON.parse(after['config.json']), { username: '새 이름', historyFile: NAMED });
          assert.deepEqual(Object.keys(JSON.parse(after[NAMED])), ['named', 'fresh']);
          assert.deepEqual([...new Set(saves)].sort(), ['config.json', NAMED].sort());
        } else {
          assert.deepEqual(saves, []);
          assert.deepEqual(after, files);
        }
      });
    });
  }

  test('without the host, a history over the storage quota: the user is told once, the saves stop, the saved history stays', async () => {
    const before = JSON.stringify({ old: ROOM_A });
    await withPage({ storage: { 'history.json': before } }, async (page) => {
      await page.clock.install();
      await page.evaluate(() => {
        window.__alerts = [];
        window.alert = (m) => window.__alerts.push(String(m));
        window.__storageFull = true;
        const core = globalThis.__core;
        core.chatRooms.old = { name: '연구회', channels: [], messages: { default: [] } };
        core.chatRooms.old.messages.default.push({ sender: 'a', text: '넘침', timestamp: '', file: null });
        core.saveHistorySoon();
      });
      await page.clock.runFor(1000);
      // A member keeps sending: each record asks for a save.
      for (let i = 0; i < 6; i++) {
        await page.evaluate((n) => {
          globalThis.__core.chatRooms.old.messages.default.push({ sender: 'a', text: 'x'.repeat(n), timestamp: '', file: null });
          globalThis.__core.saveHistorySoon();
        }, 1000 * (i + 1));
        await page.clock.runFor(10000);
      }
      const tries = () => page.evaluate(() => window.__storageOps.filter(([op, k]) => op === 'setItem' && k === 'history.json').length);
      assert.equal(await tries(), 1, 'no retry follows a refused write');
      const alerts = await page.evaluate(() => window.__alerts);
      assert.equal(alerts.length, 1);
      assert.match(alerts[0], /저장 공간이 가득 차서 대화 기록을 더 이상 저장할 수 없습니다/);
      assert.equal(await page.evaluate(() => localStorage.getItem('history.json')), before);

      // Space is freed (the user cleared other data, say) and a room is left: that save goes through,
      // and the coalesced saves resume.
      await page.evaluate(() => {
        window.__storageFull = false;
        delete globalThis.__core.chatRooms.old;
        globalThis.__core.chatRooms.b = { name: 'B', channels: [], messages: {} };
        globalThis.__core.saveHistoryNow();
      });
      assert.deepEqual(Object.keys(JSON.parse(await page.evaluate(() => localStorage.getItem('history.json')))), ['b']);
      await page.evaluate(() => {
        globalThis.__core.chatRooms.c = { name: 'C', channels: [], messages: {} };
        globalThis.__core.saveHistorySoon();
      });
      await page.clock.runFor(1000);
      assert.deepEqual(Object.keys(JSON.parse(await page.evaluate(() => localStorage.getItem('history.json')))), ['b', 'c']);
      assert.equal((await page.evaluate(() => window.__alerts)).length, 1);
    });
  });
});

// A channel's stored messages as a paging server keeps them, oldest first: ids and texts (a text
// starting with "!" is damaged, one starting with "~" carries no id). Each row fetches the channel of a
// persistent room whose record holds `held` (filed before, with their envelopes' names) and `mark`
// (the member as saved, when given), once per entry of `fetches`: the pages it asked for (the `before`
// of each) and, after the last, the channel's texts and the mark.
const STORED_SEVEN = [1, 2, 3, 4, 5, 6, 7].map((id) => ({ id, text: `a${id}` }));
const PAGING_CASES = [
  { label: 'a record of an older history, without the mark: pages to the end once, then stops at the newest page',
    store: STORED_SEVEN, held: ['a5', 'a6', 'a7'],
    fetches: [[null, 5, 2], [null]], texts: STORED_SEVEN.map((m) => m.text), markAfter: 7 },
  { label: 'a mark below the newest: pages down until a page reaches it, files what lies above it',
    store: STORED_SEVEN, held: ['a1', 'a2'], mark: 2,
    fetches: [[null, 5]], texts: STORED_SEVEN.map((m) => m.text), markAfter: 7 },
  { label: 'a mark that is not a stored id (a text, negative, a list) is no mark',
    store: STORED_SEVEN, held: ['a5', 'a6', 'a7'], marks: ['7', -1, [7], null],
    fetches: [[null, 5, 2]], texts: STORED_SEVEN.map((m) => m.text), markAfter: 7 },
  { label: 'the server forgot the oldest, the mark among them: pages to its oldest and marks its newest',
    store: STORED_SEVEN.slice(3), held: ['a1', 'a2'], mark: 2,
    fetches: [[null, 5]], texts: ['a1', 'a2', 'a4', 'a5', 'a6', 'a7'], markAfter: 7 },
  { label: 'a message that does not open is left out and the mark stays below it, so a later key can still file it',
    store: [...STORED_SEVEN.slice(0, 3), { id: 4, text: '!a4' }, ...STORED_SEVEN.slice(4)], held: [],
    fetches: [[null, 5, 2], [null, 5]], texts: ['a1', 'a2', 'a3', 'a5', 'a6', 'a7'], markAfter: 3 },
  { label: 'the room left and joined again while the first page was on its way: the new record is not marked from the old one',
    store: STORED_SEVEN, held: ['a1', 'a2', 'a3', 'a4', 'a5'], mark: 5, freshRecordOnFirstPage: true,
    fetches: [[null], [null, 5, 2]], texts: STORED_SEVEN.map((m) => m.text), markAfter: 7 },
  { label: 'no key: nothing opens, the first page ends the fetch, nothing is marked',
    store: STORED_SEVEN, held: ['a7'], noKey: true,
    fetches: [[null], [null]], texts: ['a7'], markAfter: null },
  { label: 'a server that answers no ids and always more: one page a fetch, no mark',
    store: STORED_SEVEN.map((m) => ({ text: m.text })), alwaysMore: true, held: [],
    fetches: [[null], [null]], texts: ['a5', 'a6', 'a7'], markAfter: null },
  { label: 'more pages than a fetch follows: the newest 64 pages, no mark, and the next fetch follows them again',
    store: Array.from({ length: 70 }, (_, i) => ({ id: i + 1, text: `m${i + 1}` })), pageSize: 1, held: [],
    fetches: [Array.from({ length: 64 }, (_, i) => (i === 0 ? null : 71 - i)), Array.from({ length: 64 }, (_, i) => (i === 0 ? null : 71 - i))],
    texts: Array.from({ length: 64 }, (_, i) => `m${i + 7}`), markAfter: null },
];

describe('stored-message paging', () => {
  test('a fetch pages down to the mark a fetch that ran to its end left, or to the oldest, within its bounds', async (t) => {
    await Promise.all(PAGING_CASES.flatMap((c) => (c.marks || [c.mark]).map((mark) => t.test(
      `${c.label}${c.marks ? ` (${JSON.stringify(mark)})` : ''}`, async () => {
        await withPage({}, async (page) => {
          const result = await page.evaluate(async ({ c, mark }) => {
            const core = globalThis.__core;
            const env = (text) => 'env:' + text;
            const record = (text) => ({ sender: '[오프라인 메시지]', text, timestamp: '', file: null, ref: 'ref:' + env(text), own: false });
            const room = { name: '보관 방', channels: [{ id: 'default', name: '일반' }], messages: { default: c.held.map(record) }, persistent: true };
            if (mark !== undefined) room.storedFiledThrough = { default: mark };
            core.chatRooms = { r: room };
            const asked = [];
            const size = c.pageSize || 3;
            window.AuthManager = {
              fetchMessagePage: async (channelId, after, before) => {
                asked.at(-1).push(before);
                if (c.freshRecordOnFirstPage && asked.length === 1 && asked[0].length === 1) {
                  core.chatRooms.r = { name: room.name, channels: room.channels, messages: {}, persistent: true };
                }
                const below = c.store.filter((m) => before === null || m.id === undefined || m.id < before);
                const page = below.slice(-size);
                return {
                  messages: page.map((m) => ({ ...(m.id === undefined ? {} : { id: m.id }), ciphertext: env(m.text), sent_at: 1700000000000 })),
                  more: c.alwaysMore === true || below.length > page.length,
                };
              },
            };
            window.CryptoHelper = {
              decrypt: async (key, envelope) => {
                if (envelope.startsWith('env:!')) throw new Error('does not open');
                return envelope.slice('env:'.length);
              },
            };
            window.P2PMeshManager = { envelopeRef: (envelope) => 'ref:' + envelope };
            core.p2p = { _ensureChannelKey: async () => (c.noKey ? null : 'channel key') };
            core.activeRoomId = 'r';
            core.activeChannelId = 'default';
            for (let i = 0; i < c.fetches.length; i++) {
              asked.push([]);
              await core.fetchPersistentMessages('default');
            }
            const rec = core.chatRooms.r;
            return {
              asked,
              texts: rec.messages.default.map((m) => m.text),
              mark: rec.storedFiledThrough && Object.prototype.hasOwnProperty.call(rec.storedFiledThrough, 'default')
                ? rec.storedFiledThrough.default : null,
            };
          }, { c, mark });
          assert.deepEqual(result.asked, c.fetches, 'pages asked for');
          assert.deepEqual(result.texts, c.texts);
          assert.equal(result.mark, c.markAfter !== undefined ? c.markAfter : c.mark);
        });
      }))));
  });
});

describe('command calls', () => {
  // The start-up script looks for the public key 800 ms in and every 500 ms after while it has none:
  // on a busy machine those reads come whenever they like, so none may be in a test's record.
  test('the records hold only what a test does: a page left alone past the start-up\'s looks has none', async () => {
    for (const opts of [{ host: { files: {} } }, {}]) {
      await withPage(opts, async (page) => {
        await page.waitForTimeout(1500);
        assert.deepEqual(await page.evaluate(() => [window.__hostCalls ?? [], window.__storageOps]), [[], []]);
      });
    }
  });

  test('with the host, a refused call is one console line and no data, never a local-storage fallback', async () => {
    const host = { files: {}, reject: { 'config.json': 'stream did not contain valid UTF-8', 'history.json': 'failed to write whole buffer' } };
    await withPage({ host, storage: { 'config.json': '{"username":"로컬"}', 'history.json': '{"r":{}}' } }, async (page) => {
      const out = await page.evaluate(async () => {
        const core = globalThis.__core;
        const before = window.__consoleErrors.length;
        await core.loadConfig();
        await core.loadHistory();
        const saveResults = [await core.saveConfig(), await core.saveHistory()];
        return {
          saveResults, name: core.myUsername, rooms: Object.keys(core.chatRooms),
          errors: window.__consoleErrors.slice(before),
        };
      });
      assert.deepEqual(out.saveResults, [null, null]);
      assert.match(out.name, DEFAULT_NAME);
      assert.deepEqual(out.rooms, []);
      // The name file, tried four times, is not saved over, and neither is the history it may name
      // (not even read); the save of a name, and that of the history, each ask the name file once
      // more and leave it alone.
      assert.equal(out.errors.length, 9);
      for (const line of out.errors.slice(0, 4)) assert.match(line, /load_secure_data.*stream did not contain valid UTF-8/);
      assert.match(out.errors[4], /config\.json could not be read: it will not be overwritten/);
      assert.match(out.errors[5], /config\.json could not be read: the history it names is neither read nor overwritten/);
      assert.match(out.errors[6], /load_secure_data.*stream did not contain valid UTF-8/);
      assert.match(out.errors[7], /config\.json could not be read: the display name is saved once it reads/);
      assert.match(out.errors[8], /load_secure_data.*stream did not contain valid UTF-8/);
      assert.deepEqual(await coreStorageOps(page), []);
    });
  });

  test('with the host, a host without a working invoke counts as no data', async () => {
    await withPage({}, async (page) => {
      const out = await page.evaluate(async () => {
        window.__HOST__ = { core: {} };
        return [await globalThis.__core.nativeInvoke('load_secure_data', { filename: 'config.json' }),
          await globalThis.__core.nativeInvoke('save_secure_data', { filename: 'config.json', data: '{}' })];
      });
      assert.deepEqual(out, [null, null]);
      assert.deepEqual(await coreStorageOps(page), []);
    });
  });

  test('without the host: loads give the stored text or null, other commands null, args default to none', async () => {
    await withPage({ storage: { 'history.json': '{"r":1}' } }, async (page) => {
      const out = await page.evaluate(async () => {
        const inv = globalThis.__core.nativeInvoke;
        return [
          await inv('load_secure_data', { filename: 'history.json' }),
          await inv('load_secure_data', { filename: 'config.json' }),
          await inv('encrypt_file_chunk', { key: [1], chunk: [2], chunkIndex: 0 }),
          await inv('write_received_chunk'),
        ];
      });
      assert.deepEqual(out, ['{"r":1}', null, null, null]);
    });
  });

  test('without the host, a refused write fails the save; loads still start with defaults', async () => {
    await withPage({}, async (page) => {
      const out = await page.evaluate(async () => {
        const core = globalThis.__core;
        window.__storageFull = true;
        const saveError = await core.saveConfig().then(() => 'saved', (e) => e.name);
        window.__storageBroken = true;
        await core.loadConfig();
        await core.loadHistory();
        return { saveError, name: core.myUsername, rooms: Object.keys(core.chatRooms) };
      });
      assert.equal(out.saveError, 'QuotaExceededError');
      assert.match(out.name, DEFAULT_NAME);
      assert.deepEqual(out.rooms, []);
    });
  });
});

// Reads the feed back as plain data: direction, sender line, content, file block, meta line.
const readFeed = (page) => page.evaluate(() => [...document.querySelectorAll('#message-feed > .feed-group > .message-wrapper')].map((w) => {
  const box = w.querySelector(':scope > .message-box');
  const link = box.querySelector('.file-message .file-details a.file-name');
  const meta = box.querySelector(':scope > .msg-meta');
  return {
    cls: w.className,
    sender: w.querySelector(':scope > .msg-sender')?.textContent ?? null,
    text: link ? null : [...box.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join(''),
    file: link && {
      name: link.textContent, href: link.getAttribute('href'), download: link.getAttribute('download'),
      size: box.querySelector('.file-details .file-size').textContent,
      icon: box.querySelector('.file-message > .file-icon use').getAttribute('href'),
    },
    lock: meta.querySelector(':scope > .e2ee-lock use').getAttribute('href'),
    time: meta.textContent,
    childCount: box.children.length,
    elementsInText: box.querySelectorAll('b, i, img, script').length + w.querySelectorAll('.msg-sender *').length,
  };
}));

const ME = '나리';
const BUBBLE_CASES = [
  { label: 'own message', rec: { sender: ME, text: '안녕', timestamp: '오후 03:04', file: null },
    want: { cls: 'message-wrapper outgoing', sender: null, text: '안녕', time: '오후 03:04' } },
  { label: "another member's message", rec: { sender: '보라', text: '반가워', timestamp: '오후 03:05', file: null },
    want: { cls: 'message-wrapper incoming', sender: '보라', text: '반가워', time: '오후 03:05' } },
  { label: 'a stored message', rec: { sender: '[오프라인 메시지]', text: '지난 소식', timestamp: '오후 3:04:05', file: null },
    want: { cls: 'message-wrapper incoming', sender: '[오프라인 메시지]', text: '지난 소식', time: '오후 3:04:05' } },
  { label: 'markup characters are shown literally',
    rec: { sender: '<b>x</b>', text: '<img src=x onerror="window.__pwned=1">&amp; <script>1</script>', timestamp: '<i>t</i>', file: null },
    want: { cls: 'message-wrapper incoming', sender: '<b>x</b>', text: '<img src=x onerror="window.__pwned=1">&amp; <script>1</script>', time: '<i>t</i>' } },
  { label: 'a sender differing only in case or spacing is another member', rec: { sender: ' 나리', text: 't', timestamp: '', file: null },
    want: { cls: 'message-wrapper incoming', sender: ' 나리', text: 't', time: '' } },
  // The mark the record was made with decides; only a record without a boolean mark goes by the name.
  { label: 'own record under an earlier name', rec: { sender: '옛 나리', text: '전에 쓴 글', timestamp: '', file: null, own: true },
    want: { cls: 'message-wrapper outgoing', sender: null, text: '전에 쓴 글', time: '' } },
  { label: "a member's record under the user's name", rec: { sender: ME, text: '흉내', timestamp: '', file: null, own: false },
    want: { cls: 'message-wrapper incoming', sender: ME, text: '흉내', time: '' } },
  { label: "a stored message, whatever the user's name", rec: { sender: '[오프라인 메시지]', text: '보관', timestamp: '', file: null, own: false },
    want: { cls: 'message-wrapper incoming', sender: '[오프라인 메시지]', text: '보관', time: '' } },
  { label: 'a mark that is not a boolean counts as none (another name)', rec: { sender: '보라', text: 'a', timestamp: '', file: null, own: 'true' },
    want: { cls: 'message-wrapper incoming', sender: '보라', text: 'a', time: '' } },
  { label: 'a mark that is not a boolean counts as none (the name)', rec: { sender: ME, text: 'b', timestamp: '', file: null, own: 0 },
    want: { cls: 'message-wrapper outgoing', sender: null, text: 'b', time: '' } },
  { label: 'a null mark counts as none', rec: { sender: ME, text: 'c', timestamp: '', file: null, own: null },
    want: { cls: 'message-wrapper outgoing', sender: null, text: 'c', time: '' } },
];

const FILE_CASES = [
  { size: 0, shown: '0.00 MB' },
  { size: 1048576, shown: '1.00 MB' },
  { size: 1500000, shown: '1.43 MB' },
  { size: 524288000, shown: '500.00 MB' },
];

describe('feed bubbles', () => {
  test('one bubble per record: direction, sender line, text, lock and time', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      for (const c of BUBBLE_CASES) {
        const [bubble] = await page.evaluate(([me, rec]) => {
          globalThis.__core.myUsername = me;
          document.getElementById('message-feed').replaceChildren();
          globalThis.__core.appendMessageToFeed(rec);
          return null;
        }, [ME, c.rec]).then(() => readFeed(page));
        assert.deepEqual(
          { cls: bubble.cls, sender: bubble.sender, text: bubble.text, time: bubble.time },
          c.want, c.label);
        assert.equal(bubble.file, null, c.label);
        assert.equal(bubble.lock, '#icon-lock', c.label);
        assert.equal(bubble.elementsInText, 0, c.label);
        assert.equal(bubble.childCount, 1, `${c.label}: only the meta line is an element`);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  test('file blocks: size in MB with two decimals, link address and download name, no record text', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const name = '보고서 <v2>.pdf';
      await page.evaluate(([cases, fileName]) => {
        globalThis.__core.myUsername = '나';
        for (const c of cases) {
          globalThis.__core.appendMessageToFeed({
            sender: '보라', text: '[파일 수신 완료]', timestamp: '오후 03:04',
            file: { name: fileName, size: c.size, url: 'file:///home/u/Downloads/보고서 <v2>.pdf' },
          });
        }
      }, [FILE_CASES, name]);
      const feed = await readFeed(page);
      assert.equal(feed.length, FILE_CASES.length);
      FILE_CASES.forEach((c, i) => {
        assert.deepEqual(feed[i].file, {
          name, href: 'file:///home/u/Downloads/보고서 <v2>.pdf', download: name, size: c.shown, icon: '#icon-file',
        });
        assert.equal(feed[i].sender, '보라');
        assert.equal(feed[i].time, '오후 03:04');
        assert.equal(feed[i].elementsInText, 0);
      });
      assert.ok(!(await page.evaluate(() => document.getElementById('message-feed').textContent.includes('[파일 수신 완료]'))));
    });
  });

  // The address of a file link comes from the history file: only the two kinds the page makes for a
  // received file are ever linked, so a stored "javascript:" address cannot run in the page.
  test('a file link keeps only a file or page-local address; any other address gives no link target', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const URL_CASES = [
        { url: 'file:///home/u/Downloads/a.txt', href: 'file:///home/u/Downloads/a.txt' },
        { url: 'blob:http://127.0.0.1:1/4b1e2c6a-0000-4000-8000-000000000000', href: 'blob:http://127.0.0.1:1/4b1e2c6a-0000-4000-8000-000000000000' },
        { url: 'javascript:window.__pwned=1', href: null },
        { url: ' JavaScript:window.__pwned=1', href: null },
        { url: 'data:text/html,<script>window.__pwned=1</script>', href: null },
        { url: 'http://example.invalid/x', href: null },
        { url: 42, href: null },
        { url: undefined, href: null },
      ];
      await page.evaluate((cases) => {
        for (const c of cases) {
          globalThis.__core.appendMessageToFeed({
            sender: '보라', text: '', timestamp: '', file: { name: 'a.txt', size: 1, url: c.url },
          });
        }
      }, URL_CASES);
      const feed = await readFeed(page);
      assert.deepEqual(feed.map((b) => b.file.href), URL_CASES.map((c) => c.href));
      assert.deepEqual(feed.map((b) => [b.file.name, b.file.download]), URL_CASES.map(() => ['a.txt', 'a.txt']));
      await page.evaluate(() => { for (const a of document.querySelectorAll('#message-feed a.file-name')) a.click(); });
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });

  // A room, channel or message record from the server, a peer or an edited file can hold values that
  // are not text; one that cannot even be turned into text must not stop the drawing.
  test('records whose texts are not text are still drawn, without a page error', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const texts = await page.evaluate(() => {
        const core = globalThis.__core;
        const odd = JSON.parse('{"toString":1}');
        core.chatRooms.r = { name: odd, channels: [], messages: { c: [
          { sender: odd, text: odd, timestamp: odd, file: null },
          { sender: 7, text: 8, timestamp: true, file: null },
          { sender: '보라', text: '', timestamp: '', file: { name: odd, size: odd, url: odd } },
        ] } };
        core.renderMessages('r', 'c');
        return [...document.querySelectorAll('#message-feed .message-wrapper')].map((w) => w.textContent);
      });
      assert.deepEqual(texts, ['', '78true', '보라0.00 MB']);
    });
  });

  test('a record without the mark: direction follows the display name current when drawn; a marked one keeps its own', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      await page.evaluate(() => {
        const core = globalThis.__core;
        core.chatRooms.r = { name: 'R', channels: [], messages: { c: [
          { sender: '옛 이름', text: '전', timestamp: '1', file: null },
          { sender: '새 이름', text: '후', timestamp: '2', file: null },
          { sender: '옛 이름', text: '내 것', timestamp: '3', file: null, own: true },
          { sender: '새 이름', text: '남의 것', timestamp: '4', file: null, own: false },
        ] } };
        core.myUsername = '옛 이름';
        core.renderMessages('r', 'c');
      });
      assert.deepEqual((await readFeed(page)).map((b) => [b.cls, b.sender]),
        [['message-wrapper outgoing', null], ['message-wrapper incoming', '새 이름'],
          ['message-wrapper outgoing', null], ['message-wrapper incoming', '새 이름']]);
      await page.evaluate(() => { globalThis.__core.myUsername = '새 이름'; globalThis.__core.renderMessages('r', 'c'); });
      assert.deepEqual((await readFeed(page)).map((b) => [b.cls, b.sender]),
        [['message-wrapper incoming', '옛 이름'], ['message-wrapper outgoing', null],
          ['message-wrapper outgoing', null], ['message-wrapper incoming', '새 이름']]);
    });
  });

  test('drawing a channel empties the feed, then draws its records in order; a missing room, list or channel leaves it empty', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const out = await page.evaluate(() => {
        const core = globalThis.__core;
        const rec = (t) => ({ sender: 'x', text: t, timestamp: '', file: null });
        core.chatRooms.r = { name: 'R', channels: [], messages: { c1: [rec('1'), rec('2'), rec('3')], c2: [rec('다른 채널')] } };
        core.chatRooms.noMessages = { name: 'N', channels: [] };
        core.chatRooms.badList = { name: 'B', messages: { c1: 'not a list' } };
        const texts = () => [...document.querySelectorAll('#message-feed .message-box')].map((b) => b.firstChild.textContent);
        const runs = {};
        const draw = (label, room, channel) => {
          core.appendMessageToFeed(rec('남은 것'));
          core.renderMessages(room, channel);
          runs[label] = texts();
        };
        draw('c1', 'r', 'c1');
        draw('c2', 'r', 'c2');
        draw('missing room', 'nope', 'c1');
        draw('no messages', 'noMessages', 'c1');
        draw('missing channel', 'r', 'c9');
        draw('inherited member name', 'r', 'constructor');
        draw('list that is not a list', 'badList', 'c1');
        return runs;
      });
      assert.deepEqual(out, {
        c1: ['1', '2', '3'], c2: ['다른 채널'], 'missing room': [], 'no messages': [], 'missing channel': [],
        'inherited member name': [], 'list that is not a list': [],
      });
    });
  });

  test('a long feed keeps its bubbles in order, in groups of at most a hundred, appended or drawn', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const out = await page.evaluate(() => {
        const core = globalThis.__core;
        const feed = document.getElementById('message-feed');
        const read = () => ({
          groups: [...feed.children].map((g) => [g.className, g.children.length]),
          texts: [...feed.querySelectorAll('.message-wrapper .message-box')].map((b) => b.firstChild.textContent),
        });
        const list = [];
        for (let i = 0; i < 230; i++) list.push({ sender: 'x', text: 'm' + i, timestamp: '', file: null });
        for (const rec of list.slice(0, 150)) core.appendMessageToFeed(rec);
        const appended = read();
        core.chatRooms.r = { name: 'R', channels: [], messages: { c: list } };
        core.renderMessages('r', 'c');
        return { appended, drawn: read() };
      });
      assert.deepEqual(out.appended.groups, [['feed-group', 100], ['feed-group', 50]]);
      assert.deepEqual(out.appended.texts, Array.from({ length: 150 }, (_, i) => 'm' + i));
      assert.deepEqual(out.drawn.groups, [['feed-group', 100], ['feed-group', 100], ['feed-group', 30]]);
      assert.deepEqual(out.drawn.texts, Array.from({ length: 230 }, (_, i) => 'm' + i));
    });
  });

  test('the feed scrolls to its newest bubble, appended or drawn, while the page itself never scrolls', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const out = await page.evaluate(() => {
        const core = globalThis.__core;
        const feed = document.getElementById('message-feed');
        const state = () => ({
          overflowing: feed.scrollHeight > feed.clientHeight,
          atBottom: Math.abs(feed.scrollHeight - feed.clientHeight - feed.scrollTop) <= 1,
          pageFits: document.scrollingElement.scrollHeight <= window.innerHeight,
        });
        const list = [];
        for (let i = 0; i < 60; i++) list.push({ sender: i % 2 ? 'x' : '', text: '메시지 ' + i, timestamp: '', file: null });
        for (const rec of list) core.appendMessageToFeed(rec);
        const appended = state();
        core.chatRooms.r = { name: 'R', channels: [], messages: { c: list } };
        feed.scrollTop = 0;
        core.renderMessages('r', 'c');
        return { appended, drawn: state(), count: feed.querySelectorAll('.message-wrapper').length };
      });
      const want = { overflowing: true, atBottom: true, pageFits: true };
      assert.deepEqual(out, { appended: want, drawn: want, count: 60 });
    });
  });
});

describe('drawing a large channel', () => {
  // In the page: a channel `c` of `n` records m0 … m(n-1) and a channel `small` of three.
  const seedChannel = (page, n) => page.evaluate((count) => {
    const list = [];
    for (let i = 0; i < count; i++) list.push({ sender: i % 3 ? '보라' : '', text: 'm' + i, timestamp: '', file: null });
    const small = ['s0', 's1', 's2'].map((text) => ({ sender: '보라', text, timestamp: '', file: null }));
    globalThis.__core.chatRooms.r = { name: 'R', channels: [], messages: { c: list, small } };
  }, n);
  const feedState = (page) => page.evaluate(() => {
    const feed = document.getElementById('message-feed');
    const boxes = feed.querySelectorAll('.message-wrapper > .message-box');
    return {
      count: boxes.length,
      first: boxes.length ? boxes[0].firstChild.textContent : null,
      last: boxes.length ? boxes[boxes.length - 1].firstChild.textContent : null,
      atBottom: Math.abs(feed.scrollHeight - feed.clientHeight - feed.scrollTop) <= 1,
    };
  });
  // Generous, for a shared machine: drawing the whole channel in one task took seconds.
  const STALL_LIMIT_MS = 1500;

  test('10,000 records: the newest show at once, the rest follow in order over frames, and the page keeps answering', async (t) => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const n = 10000;
      await seedChannel(page, n);
      await startStallProbe(page);
      await page.waitForTimeout(50);
      await page.evaluate(() => globalThis.__core.renderMessages('r', 'c'));
      const first = await feedState(page);
      assert.equal(first.last, 'm9999');
      assert.ok(first.count < n, `${first.count} bubbles drawn in the first task`);
      assert.equal(first.atBottom, true);
      // A record that arrives meanwhile goes to the end, below the records still being drawn above.
      await page.evaluate(() => globalThis.__core.appendMessageToFeed({ sender: '보라', text: '새 글', timestamp: '', file: null }));
      let maxAnswer = 0;
      const deadline = Date.now() + 300000;
      for (let state = first; state.count < n + 1;) {
        assert.ok(Date.now() < deadline, `only ${state.count} bubbles drawn`);
        await page.waitForTimeout(100);
        const asked = Date.now();
        state = await feedState(page);
        maxAnswer = Math.max(maxAnswer, Date.now() - asked);
        assert.equal(state.atBottom, true, 'the view stays on the newest bubbles');
      }
      const probe = await readStallProbe(page);
      t.diagnostic(`longest task ${probe.maxTask} ms, longest timer gap ${probe.maxGap} ms, longest answer ${maxAnswer} ms`);
      const out = await page.evaluate(() => {
        const feed = document.getElementById('message-feed');
        return {
          groups: [...feed.children].map((g) => g.children.length),
          texts: [...feed.querySelectorAll('.feed-group > .message-wrapper > .message-box')].map((b) => b.firstChild.textContent),
        };
      });
      assert.deepEqual(out.texts, [...Array.from({ length: n }, (_, i) => 'm' + i), '새 글']);
      assert.deepEqual(out.groups, [...Array(n / 100).fill(100), 1]);
      // The timer gap is only reported: on a loaded machine the whole renderer can wait that long.
      assert.ok(probe.maxTask < STALL_LIMIT_MS, `a task of ${probe.maxTask} ms`);
      assert.ok(maxAnswer < STALL_LIMIT_MS, `an answer after ${maxAnswer} ms`);
    });
  });

  test('a view scrolled up stays on its bubbles while older ones are drawn above; drawing another channel stops the rest', async () => {
    await withPage({}, async (page) => {
      await showChatView(page);
      await seedChannel(page, 3000);
      const top = await page.evaluate(() => {
        globalThis.__core.renderMessages('r', 'c');
        const feed = document.getElementById('message-feed');
        const mark = [...feed.querySelectorAll('.message-box')].find((b) => b.firstChild.textContent === 'm2850');
        mark.id = 'mark';
        feed.scrollTop += mark.getBoundingClientRect().top - feed.getBoundingClientRect().top - 40;
        return mark.getBoundingClientRect().top;
      });
      await page.waitForFunction(() => document.querySelectorAll('#message-feed .message-wrapper').length === 3000,
        null, { timeout: 60000 });
      assert.equal(await page.evaluate(() => document.getElementById('mark').getBoundingClientRect().top), top);
      assert.equal((await feedState(page)).first, 'm0');

      await page.evaluate(() => {
        globalThis.__core.renderMessages('r', 'c');
        globalThis.__core.renderMessages('r', 'small');
      });
      await page.waitForTimeout(500);
      const state = await feedState(page);
      assert.deepEqual([state.count, state.first, state.last], [3, 's0', 's2']);
    });
  });
});

describe('dialogs', () => {
  const DIALOGS = {
    createRoom: ['modal-create-room', 'create-room-name'],
    joinByKey: ['modal-join-by-key', 'join-room-key'],
    addChannel: ['modal-add-channel', 'new-channel-name'],
    security: ['modal-security', null],
    members: ['modal-members', null],
    settings: ['modal-settings', 'settings-username'],
    addFriend: ['modal-add-friend', 'friend-code-input'],
  };

  test('each dialog closes on its close button and its backdrop only, keeping what was typed', async (t) => {
    await withPage({}, async (page) => {
      await showChatView(page);
      const isHidden = (id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);
      for (const [key, [id, field]] of Object.entries(DIALOGS)) {
        await t.test(key, async () => {
          assert.equal(await page.evaluate(([k, i]) => globalThis.__core.modals[k] === document.getElementById(i), [key, id]), true);
          await page.evaluate((k) => globalThis.__core.showModal(globalThis.__core.modals[k]), key);
          assert.equal(await isHidden(id), false);
          if (field) await page.fill(`#${field}`, `입력 ${key}`);
          // Clicks inside the panel (header, body, a field) leave it open.
          await page.click(`#${id} .modal-header h3`);
          await page.click(`#${id} .modal-body`, { position: { x: 5, y: 5 } });
          if (field) await page.click(`#${field}`);
          assert.equal(await isHidden(id), false, 'a click inside the content closed the dialog');
          await page.click(`#${id} .modal-close`);
          assert.equal(await isHidden(id), true);
          await page.evaluate((k) => globalThis.__core.showModal(globalThis.__core.modals[k]), key);
          await page.mouse.click(4, 4); // the darkened backdrop
          assert.equal(await isHidden(id), true);
          if (field) assert.equal(await page.inputValue(`#${field}`), `입력 ${key}`);
        });
      }
    });
  });

  test('showing and hiding nothing does nothing', async () => {
    await withPage({}, async (page) => {
      const out = await page.evaluate(() => {
        globalThis.__core.showModal(null);
        globalThis.__core.hideModal(undefined);
        return document.querySelectorAll('.modal:not(.hidden)').length;
      });
      assert.equal(out, 0);
    });
  });
});
