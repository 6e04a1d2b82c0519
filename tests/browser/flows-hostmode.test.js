'use strict';
// The start-up with the native host present, played by a fake host that keeps the data files in
// memory and can be slow: the order of the loads, the enrolment button inert until the account
// state is in, and the public key read from the host's identity file only.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./fixtures/flows/kit.js');

let world;
before(async () => { world = await kit.startWorld(); });
after(async () => { await world?.close(); });

// Runs in the page before its scripts: a host whose loads and saves can be delayed per file, and
// whose loads can fail always (until the test lifts it) or the first few times.
function fakeHost(cfg) {
  const files = new Map(Object.entries(cfg.files || {}));
  window.__hostLoadFail = cfg.loadFail = cfg.loadFail || {};
  const calls = [];
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  window.__hostCalls = calls;
  window.__hostFiles = files;
  window.__HOST__ = {
    core: {
      async invoke(name, args) {
        calls.push([name, args && args.filename]);
        if (name === 'load_secure_data') {
          await wait((cfg.loadDelay || {})[args.filename] || 0);
          if (args.filename === 'auth_config.json') window.__authLoadedAt = performance.now();
          const failTimes = cfg.loadFailTimes || {};
          if (failTimes[args.filename] > 0) {
            failTimes[args.filename]--;
            throw 'the connection to the host closed';
          }
          if ((cfg.loadFail || {})[args.filename]) throw cfg.loadFail[args.filename];
          if (!files.has(args.filename)) throw 'File not found';
          return files.get(args.filename);
        }
        if (name === 'save_secure_data') {
          await wait((cfg.saveDelay || {})[args.filename] || 0);
          files.set(args.filename, args.data);
          if (args.filename === 'identity_keypair.json') window.__identitySavedAt = performance.now();
          return null;
        }
        throw 'unknown command';
      },
    },
  };
  // Every text the public-key box shows, with its time.
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('activation-pubkey');
    window.__boxChanges = [];
    new MutationObserver(() => window.__boxChanges.push([performance.now(), box.textContent]))
      .observe(box, { childList: true, characterData: true, subtree: true });
  });
  // A stale browser-only record: the page must not show it while the host is there.
  localStorage.setItem('lorvex_identity_kp', JSON.stringify({ pub: 'STALE-BROWSER-KEY', priv: '{}' }));
}

test('with the host: load order, an inert button until the account state is in, the key from the host only', async () => {
  const d = await kit.openDevice(world, {
    initScript: {
      fn: fakeHost,
      arg: {
        files: { 'auth_config.json': JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false }) },
        loadDelay: { 'auth_config.json': 2500 },
        saveDelay: { 'identity_keypair.json': 1500 },
      },
    },
  });
  const { page } = d;
  // Before the account state has loaded, a press does nothing at all.
  await page.fill('#activation-key-input', 'ABCD-EFGH');
  await page.click('#btn-do-activate');
  await kit.sleep(300);
  assert.equal(await page.evaluate(() => window.__authLoadedAt), undefined, 'pressed before the account state was in');
  assert.equal(await kit.isHidden(page, '#activation-error'), true);
  assert.equal(world.srv.requests({ path: '/api/activate/verify' }).length, 0);

  // At 800 ms the identity file is not saved yet: the box shows the key only once the host has it,
  // and never the stale record.
  const pub = await kit.publicKeyText(page);
  const saved = await page.evaluate(() => JSON.parse(window.__hostFiles.get('identity_keypair.json')).pub);
  assert.equal(pub, saved);
  const { changes, savedAt } = await page.evaluate(() => ({ changes: window.__boxChanges, savedAt: window.__identitySavedAt }));
  assert.deepEqual(changes.map(([, t]) => t), [pub]);
  assert.ok(changes[0][0] >= savedAt && savedAt > 800, `shown at ${changes[0][0]} ms, saved at ${savedAt} ms`);

  // Once the gate has passed the button answers.
  await page.waitForFunction(() => window.__hostCalls.some(([n, f]) => n === 'load_secure_data' && f === 'auth_config.json'));
  await kit.sleep(2600);
  await page.fill('#activation-key-input', '');
  await page.click('#btn-do-activate');
  await kit.waitVisible(page, '#activation-error');
  assert.equal(await kit.text(page, '#activation-error'), '활성화 키를 입력하세요.');

  const loads = await page.evaluate(() => window.__hostCalls.filter(([n]) => n === 'load_secure_data').map(([, f]) => f));
  const firsts = [...new Set(loads)];
  assert.deepEqual(firsts, ['config.json', 'friends.json', 'identity_keypair.json', 'history.json', 'auth_config.json']);

  // Enrolled through the host: the records go to the host's files, none to local storage.
  await page.fill('#activation-server-url', world.srv.url);
  await page.fill('#activation-key-input', world.srv.issueEnrolmentKey(pub, { username: '호스트' }));
  await page.click('#btn-do-activate');
  await kit.waitVisible(page, '#screen-main');
  await kit.createRoom(page, { name: '호스트 방' });
  await page.waitForFunction(() => window.__hostFiles.has('history.json'));
  const hostFiles = await page.evaluate(() => Object.fromEntries(window.__hostFiles));
  assert.deepEqual(JSON.parse(hostFiles['config.json']), { username: '호스트' });
  assert.equal(Object.values(JSON.parse(hostFiles['history.json']))[0].name, '호스트 방');
  assert.equal(JSON.parse(hostFiles['auth_config.json']).activated, true);
  const keys = await page.evaluate(() => Object.keys(localStorage));
  assert.deepEqual(keys, ['lorvex_identity_kp']);
  await d.ctx.close();
});

test('with the host, a history file that cannot be read: told at start, a new history kept across a restart', async () => {
  const unreadable = { 'history.json': '{"옛 방":', 'auth_config.json': JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false }) };
  const d = await kit.openDevice(world, {
    initScript: { fn: fakeHost, arg: { files: unreadable, loadFail: { 'history.json': 'stream did not contain valid UTF-8' } } },
  });
  const { page } = d;
  // Told over the enrolment screen, once the tries are over.
  await kit.waitVisible(page, '#modal-history-unreadable');
  await kit.screenshot(page, 'history-unreadable');
  const tries = await page.evaluate(() => window.__hostCalls.filter(([n, f]) => n === 'load_secure_data' && f === 'history.json').length);
  assert.equal(tries, 4);
  await page.click('#btn-history-new');
  await kit.waitHidden(page, '#modal-history-unreadable');

  const pub = await kit.publicKeyText(page);
  await page.fill('#activation-server-url', world.srv.url);
  await page.fill('#activation-key-input', world.srv.issueEnrolmentKey(pub, { username: '새 기록' }));
  await page.click('#btn-do-activate');
  await kit.waitVisible(page, '#screen-main');
  await kit.createRoom(page, { name: '살아남는 방' });
  await page.waitForFunction(() => [...window.__hostFiles.keys()].some((k) => k.startsWith('history-')
    && JSON.parse(window.__hostFiles.get(k)) && Object.keys(JSON.parse(window.__hostFiles.get(k))).length === 1));
  const files = await page.evaluate(() => Object.fromEntries(window.__hostFiles));
  const { historyFile, username } = JSON.parse(files['config.json']);
  assert.equal(username, '새 기록');
  assert.equal(files['history.json'], unreadable['history.json'], 'the unreadable file is left as it was');
  assert.deepEqual(Object.values(JSON.parse(files[historyFile])).map((r) => r.name), ['살아남는 방']);
  assert.equal(d.dialogs.length, 0);
  await d.ctx.close();

  // The next start reads the new history and asks nothing; the old file is not read again.
  const again = await kit.openDevice(world, {
    initScript: { fn: fakeHost, arg: { files, loadFail: { 'history.json': 'stream did not contain valid UTF-8' } } },
  });
  await kit.waitVisible(again.page, '#screen-main');
  await again.page.waitForFunction(() => document.querySelectorAll('#room-list .room-item').length === 1);
  assert.deepEqual((await kit.railRooms(again.page)).map((r) => r.name), ['살아남는 방']);
  assert.equal(await kit.isHidden(again.page, '#modal-history-unreadable'), true);
  const loads = await again.page.evaluate(() => window.__hostCalls.filter(([n]) => n === 'load_secure_data').map(([, f]) => f));
  assert.equal(loads.includes('history.json'), false);
  await again.ctx.close();
});

// The name file is read before the history, and a host that stumbles at it once must not cost the
// history it names: the rail shows that history, the enrolment's save keeps naming it, and new rooms
// are saved in it.
test('with the host, a "config.json" that fails its first load: the history it names is shown and kept', async () => {
  const named = 'history-20261201-000000.json';
  const files = {
    'config.json': JSON.stringify({ username: '예전 이름', historyFile: named }),
    [named]: JSON.stringify({ r1: { name: '지난 방', channels: [], messages: {}, persistent: false } }),
    'auth_config.json': JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false }),
  };
  const d = await kit.openDevice(world, { initScript: { fn: fakeHost, arg: { files, loadFailTimes: { 'config.json': 1 } } } });
  const { page } = d;
  await page.waitForFunction(() => document.querySelectorAll('#room-list .room-item').length === 1, null, { timeout: 10000 });
  assert.deepEqual((await kit.railRooms(page)).map((r) => r.name), ['지난 방']);
  assert.equal(await kit.text(page, '#my-username-display'), '예전 이름');

  const pub = await kit.publicKeyText(page);
  await page.fill('#activation-server-url', world.srv.url);
  await page.fill('#activation-key-input', world.srv.issueEnrolmentKey(pub, { username: '계정 이름' }));
  await page.click('#btn-do-activate');
  await kit.waitVisible(page, '#screen-main');
  await kit.createRoom(page, { name: '새 방' });
  await page.waitForFunction((n) => Object.keys(JSON.parse(window.__hostFiles.get(n))).length === 2, named);
  const after = await page.evaluate(() => Object.fromEntries(window.__hostFiles));
  assert.deepEqual(JSON.parse(after['config.json']), { username: '계정 이름', historyFile: named });
  assert.deepEqual(Object.values(JSON.parse(after[named])).map((r) => r.name), ['지난 방', '새 방']);
  assert.equal(after['history.json'], undefined, 'no other history is started');
  assert.equal(await kit.isHidden(page, '#modal-history-unreadable'), true);
  assert.equal(d.dialogs.length, 0);
  await d.ctx.close();
});

// The settings save is how a name reaches "config.json": one saved while the file cannot be read is
// told and held; once the file reads, the next save writes it, and the history this run started
// meanwhile joins the one "config.json" names, so the next start shows this run's rooms as well.
test('with the host, "config.json" unreadable at start and at "새 기록 시작": a name saved meanwhile is told, and this run\'s rooms join the history once it reads', async () => {
  const files = {
    'config.json': JSON.stringify({ username: '예전 이름' }),
    'history.json': JSON.stringify({ r1: { name: '지난 방', channels: [], messages: {}, persistent: false } }),
    'auth_config.json': JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false }),
  };
  const d = await kit.openDevice(world, {
    initScript: { fn: fakeHost, arg: { files, loadFail: { 'config.json': 'Permission denied (os error 13)' } } },
  });
  const { page } = d;
  await kit.waitVisible(page, '#modal-history-unreadable');
  await page.click('#btn-history-new');
  await kit.waitHidden(page, '#modal-history-unreadable');
  const pub = await kit.publicKeyText(page);
  await page.fill('#activation-server-url', world.srv.url);
  await page.fill('#activation-key-input', world.srv.issueEnrolmentKey(pub, { username: '계정 이름' }));
  await page.click('#btn-do-activate');
  await kit.waitVisible(page, '#screen-main');
  await kit.createRoom(page, { name: '이번 방' });

  const waits = '설정 파일을 읽을 수 없어 새 이름은 이번 실행에만 적용됩니다. 설정 파일을 다시 읽을 수 있게 되면 저장됩니다.';
  const saveName = async (name) => {
    await page.click('#btn-settings');
    await kit.waitVisible(page, '#modal-settings');
    await page.fill('#settings-username', name);
    await page.click('#btn-save-settings');
    await kit.waitHidden(page, '#modal-settings');
  };
  const told = () => d.dialogs.filter((x) => x.message === waits).length;
  assert.equal(told(), 1, 'the enrolment\'s name is held too, and said');
  await saveName('잠시 이름');
  assert.equal(told(), 2);
  assert.equal(await kit.text(page, '#my-username-display'), '잠시 이름', 'the name holds for this run');
  assert.equal(await page.evaluate(() => window.__hostFiles.get('config.json')), files['config.json']);

  await page.evaluate(() => { delete window.__hostLoadFail['config.json']; });
  await saveName('새 이름');
  assert.equal(told(), 2);
  await page.waitForFunction(() => Object.keys(JSON.parse(window.__hostFiles.get('history.json'))).length === 2);
  const after = await page.evaluate(() => Object.fromEntries(window.__hostFiles));
  assert.deepEqual(JSON.parse(after['config.json']), { username: '새 이름' });
  assert.deepEqual(Object.values(JSON.parse(after['history.json'])).map((r) => r.name), ['지난 방', '이번 방']);
  assert.equal(d.dialogs.length, 2);
  await d.ctx.close();

  const again = await kit.openDevice(world, { initScript: { fn: fakeHost, arg: { files: after } } });
  await kit.waitVisible(again.page, '#screen-main');
  await again.page.waitForFunction(() => document.querySelectorAll('#room-list .room-item').length === 2);
  assert.deepEqual((await kit.railRooms(again.page)).map((r) => r.name).sort(), ['이번 방', '지난 방'].sort());
  assert.equal(await kit.text(again.page, '#my-username-display'), '새 이름');
  assert.equal(await kit.isHidden(again.page, '#modal-history-unreadable'), true);
  await again.ctx.close();
});

// A run that could not read "config.json" started a history of its own, joined a persistent room
// again by key and fetched the stored copies of what the saved history holds, and one stored while
// it was away. Once "config.json" reads, the history it names takes the run's records each once, as
// the channel reads: the feed, the saved history and the next start show every message once.
test('with the host, a persistent room joined again while "config.json" was unread shows each message once after the history it names joins', async () => {
  const account = JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false });
  const first = await kit.openDevice(world, { initScript: { fn: fakeHost, arg: { files: { 'auth_config.json': account } } } });
  await kit.enrol(world, first, '이어쓰는이');
  const roomKey = await kit.createRoom(first.page, { name: '이어지는 방', persistent: true });
  await kit.waitMembers(first.page, 1);
  const room = world.srv.getRoom(await first.page.evaluate((k) => CryptoHelper.sha256(k), roomKey));
  const channelId = room.channels[0].id;
  const roomId = String(room.roomId);
  const stored = () => world.srv.frames({ kind: 'ws-in', type: 'store_message' }).filter((f) => f.frame.channelId === channelId).length;
  await kit.sendText(first.page, 'm1');
  await kit.sendText(first.page, 'm2');
  await kit.until(() => stored() === 2);
  // The saved channel as [sender, text], once the history file holds `text`.
  const savedChannel = (page, text) => page.waitForFunction(([id, ch, t]) => {
    const saved = JSON.parse(window.__hostFiles.get('history.json') || '{}');
    const list = saved[id] && saved[id].messages && saved[id].messages[ch];
    return Array.isArray(list) && list.some((m) => m.text === t) && list.map((m) => [m.sender, m.text]);
  }, [roomId, channelId, text]).then((h) => h.jsonValue());
  await savedChannel(first.page, 'm2');
  const afterFirst = await first.page.evaluate(() => Object.fromEntries(window.__hostFiles));
  await first.ctx.close();

  const other = await kit.readyDevice(world, '다른이');
  await kit.joinRoom(other.page, roomKey);
  await kit.waitMembers(other.page, 1);
  await kit.sendText(other.page, 'm4');
  await kit.until(() => stored() === 3);
  await other.ctx.close();

  const second = await kit.openDevice(world, {
    initScript: { fn: fakeHost, arg: { files: afterFirst, loadFail: { 'config.json': 'Permission denied (os error 13)' } } },
  });
  const { page } = second;
  await kit.waitVisible(page, '#modal-history-unreadable');
  await page.click('#btn-history-new');
  await kit.waitHidden(page, '#modal-history-unreadable');
  await kit.waitVisible(page, '#screen-main');
  await page.waitForSelector('#online-indicator.online', { timeout: 20000 });
  await kit.joinRoom(page, roomKey);
  await kit.waitFeedText(page, 'm4');
  assert.deepEqual((await kit.feed(page)).map((m) => m.text), ['m1', 'm2', 'm4']);

  // Until "config.json" reads, this run writes under the name it drew; whether the read comes before
  // m3 leaves depends on a save the fetch may have scheduled, so m3 may carry either name.
  const runName = await kit.text(page, '#my-username-display');
  await page.evaluate(() => { delete window.__hostLoadFail['config.json']; });
  await kit.sendText(page, 'm3');
  const saved = await savedChannel(page, 'm3');
  const m3Sender = saved.length === 4 && saved[3][1] === 'm3' && saved[3][0] === runName ? runName : '이어쓰는이';
  const expected = [['이어쓰는이', 'm1'], ['이어쓰는이', 'm2'], ['[오프라인 메시지]', 'm4'], [m3Sender, 'm3']];
  assert.deepEqual(saved, expected, 'the named history holds each message once');
  await page.waitForFunction(() => document.getElementById('my-username-display').textContent === '이어쓰는이');
  assert.deepEqual((await kit.feed(page)).map((m) => m.text), ['m1', 'm2', 'm4', 'm3']);
  await kit.screenshot(page, 'history-joined-once');
  const afterSecond = await page.evaluate(() => Object.fromEntries(window.__hostFiles));
  assert.deepEqual(JSON.parse(afterSecond['config.json']), { username: '이어쓰는이' });
  assert.deepEqual([second.errors, second.dialogs], [[], []]);
  await second.ctx.close();

  const third = await kit.openDevice(world, { initScript: { fn: fakeHost, arg: { files: afterSecond } } });
  await kit.waitVisible(third.page, '#screen-main');
  await third.page.locator('#room-list .room-item', { hasText: '이어지는 방' }).click();
  await kit.waitFeedText(third.page, 'm3');
  assert.deepEqual((await kit.feed(third.page)).map((m) => m.text), ['m1', 'm2', 'm4', 'm3']);
  assert.equal(await kit.isHidden(third.page, '#modal-history-unreadable'), true);
  await third.ctx.close();
});
