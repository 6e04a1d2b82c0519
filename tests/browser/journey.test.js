'use strict';
// End-to-end journey in a plain browser: devices enrol, meet in a persistent room, chat, use a new
// channel, send a file, a late member gets the stored messages, a friend request is accepted, and
// everything is still there after a reload.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./fixtures/flows/kit.js');

// Markup characters in every name and message: they must come out literally, never as elements.
const ALICE = '앨리스 <b>A</b>';
const BOB = '밥 & "B"';
const CAROL = '캐럴';
const ROOM = '<i>보안</i> 연구회';
const PASSWORD = '비밀번호-123';

let world;
before(async () => { world = await kit.startWorld(); });
after(async () => { await world?.close(); });

test('three devices: enrol, room, chat, channel, file, stored messages, friend request, reload', { timeout: 240000 }, async (t) => {
  const a = await kit.openDevice(world);
  const b = await kit.openDevice(world);
  let roomKey;
  const channelMsgs = [];
  // Each step builds on the one before: after a failure the rest only add noise.
  let failed = false;
  const step = (name, fn) => t.test(name, { skip: failed && 'an earlier step failed' }, async (st) => {
    try { await fn(st); } catch (err) { failed = true; throw err; }
  });

  await step('two devices enrol with a key from the sign-up page', async () => {
    await kit.enrol(world, a, ALICE, { viaRegisterPage: true });
    await kit.enrol(world, b, BOB);
    assert.equal(await kit.text(a.page, '#my-username-display'), ALICE);
    assert.equal(await kit.text(b.page, '#my-username-display'), BOB);
    assert.equal(await a.page.getAttribute('#online-indicator', 'title'), '서버 연결됨');
    assert.match(await kit.text(a.page, '#my-friend-code'), /^([1-9A-HJ-NP-Za-km-z]{5}-){24}[1-9A-HJ-NP-Za-km-z]{4}$/);
  });

  await step('A creates a persistent room with a password', async () => {
    roomKey = await kit.createRoom(a.page, { name: ROOM, password: PASSWORD, persistent: true });
    assert.match(roomKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await kit.waitMembers(a.page, 1);
    // Once the server confirms the room, the header names the active channel.
    assert.equal(await kit.text(a.page, '#chat-title'), '일반');
    assert.equal(await kit.text(a.page, '#channel-room-title'), ROOM);
    assert.deepEqual(await kit.railRooms(a.page), [{ name: ROOM, meta: '0개 메시지 · 영구 저장', active: true }]);
    assert.deepEqual(await kit.channels(a.page), [{ name: '일반', active: true }]);
    assert.ok(await a.page.evaluate(() => document.getElementById('screen-main').classList.contains('room-selected')));
  });

  await step('B joins by key and password; both see two members and the same fingerprint', async () => {
    await kit.joinRoom(b.page, roomKey, PASSWORD);
    await kit.waitMembers(a.page, 2);
    await kit.waitMembers(b.page, 2);
    const fa = await kit.fingerprint(a.page);
    assert.match(fa, /^[0-9A-F]{4}(-[0-9A-F]{4}){7}$/);
    assert.equal(await kit.fingerprint(b.page), fa);
  });

  await step('they chat both ways; names and texts are shown literally', async () => {
    const m1 = '<img src=x onerror="document.title=1">안녕 B';
    await kit.sendText(a.page, m1);
    await kit.waitFeedText(b.page, m1);
    const m2 = '반가워 A & <b>굵게</b>';
    await kit.sendText(b.page, m2);
    await kit.waitFeedText(a.page, m2);
    const fa = await kit.feed(a.page);
    assert.deepEqual(fa.map((m) => [m.dir, m.sender, m.text]), [['out', null, m1], ['in', BOB, m2]]);
    assert.match(fa[0].time, /^(오전|오후) \d\d:\d\d$/);
    const fb = await kit.feed(b.page);
    assert.deepEqual(fb.map((m) => [m.dir, m.sender, m.text]), [['in', ALICE, m1], ['out', null, m2]]);
    assert.equal(await kit.injectedElements(a.page), 0);
    assert.equal(await kit.injectedElements(b.page), 0);
    channelMsgs.push(m1, m2);
    assert.deepEqual((await kit.railRooms(b.page))[0].meta, '2개 메시지 · 영구 저장');
    await kit.screenshot(a.page, 'main-screen-room-with-messages');
  });

  await step('A adds a channel; B gets it with the room list on its next join; both use it', async () => {
    await a.page.click('#btn-add-channel');
    await kit.waitVisible(a.page, '#modal-add-channel');
    await a.page.fill('#new-channel-name', '공지 <사항>');
    await a.page.click('#btn-do-add-channel');
    await kit.waitHidden(a.page, '#modal-add-channel');
    assert.deepEqual(await kit.channels(a.page), [{ name: '일반', active: true }, { name: '공지 <사항>', active: false }]);
    // B enters the room again: the server's record now lists the channel.
    await kit.joinRoom(b.page, roomKey, PASSWORD);
    await b.page.waitForFunction(() => document.querySelectorAll('#channel-list .channel-item').length === 2);
    await kit.clickChannel(a.page, '공지');
    await kit.clickChannel(b.page, '공지');
    assert.equal(await kit.text(b.page, '#chat-title'), '# 공지 <사항>');
    assert.deepEqual(await kit.feed(b.page), [], 'a new channel starts empty');
    await kit.sendText(b.page, '공지 채널 첫 글');
    await kit.waitFeedText(a.page, '공지 채널 첫 글');
    // Showing a channel of a persistent room also fetches its stored messages; the channel's own
    // records stay as they were.
    world.srv.clearLog();
    await kit.clickChannel(a.page, '일반');
    await world.srv.waitFor((e) => e.kind === 'http' && /^\/api\/messages\//.test(e.path), 15000);
    await kit.sleep(300);
    const live = (await kit.feed(a.page)).filter((m) => m.sender !== '[오프라인 메시지]');
    assert.deepEqual(live.map((m) => m.text), channelMsgs, 'the first channel keeps its own messages');
    world.srv.clearLog();
    await kit.clickChannel(a.page, '공지');
    // Let that fetch settle, so the next save holds what it filed.
    await world.srv.waitFor((e) => e.kind === 'http' && /^\/api\/messages\//.test(e.path), 15000);
    await kit.sleep(300);
  });

  await step('B sends a file; the bar shows progress and A gets a link', async () => {
    const size = 2 * 1024 * 1024;
    // Record every state the transfer bars go through.
    for (const p of [a.page, b.page]) {
      await p.evaluate(() => {
        window.__bar = [];
        const bar = document.getElementById('file-transfer-overlay');
        new MutationObserver(() => window.__bar.push({
          hidden: bar.classList.contains('hidden'),
          dir: document.getElementById('transfer-direction').textContent,
          name: document.getElementById('transfer-filename').textContent,
          pct: document.getElementById('transfer-percentage').textContent,
          speed: document.getElementById('transfer-speed').textContent,
        })).observe(bar, { subtree: true, childList: true, attributes: true, characterData: true });
      });
    }
    const buffer = Buffer.alloc(size, 7);
    await b.page.setInputFiles('#file-input', { name: '보고서 <최종>.bin', mimeType: 'application/octet-stream', buffer });
    await kit.waitVisible(b.page, '#file-transfer-overlay');
    await kit.screenshot(b.page, 'transfer-bar');
    await a.page.waitForSelector('#message-feed a.file-name', { timeout: 60000 });
    await kit.waitHidden(a.page, '#file-transfer-overlay', 30000);
    await kit.waitHidden(b.page, '#file-transfer-overlay', 30000);
    const fileMsg = (await kit.feed(a.page)).find((m) => m.file);
    assert.equal(fileMsg.file.name, '보고서 <최종>.bin');
    assert.equal(fileMsg.file.download, '보고서 <최종>.bin');
    assert.equal(fileMsg.file.size, '2.00 MB');
    assert.match(fileMsg.file.href, /^blob:/);
    const got = await a.page.evaluate(async (href) => {
      const buf = new Uint8Array(await (await fetch(href)).arrayBuffer());
      return { n: buf.length, allSeven: buf.every((x) => x === 7) };
    }, fileMsg.file.href);
    assert.deepEqual(got, { n: size, allSeven: true });
    const sent = await b.page.evaluate(() => window.__bar.filter((s) => !s.hidden));
    assert.ok(sent.length > 0 && sent.every((s) => s.dir === '전송 중...' && s.name === '파일'));
    assert.ok(sent.some((s) => /^\d+(\.\d)? KB\/s$/.test(s.speed)), 'the sender sees a speed');
    const recv = await a.page.evaluate(() => window.__bar.filter((s) => !s.hidden));
    assert.ok(recv.length > 0 && recv.every((s) => s.dir === '수신 중...' && s.name === '보고서 <최종>.bin' && s.speed === ''));
    const pcts = recv.map((s) => Number.parseInt(s.pct, 10));
    assert.deepEqual(pcts, [...pcts].sort((x, y) => x - y), 'receiving progress only goes up');
    const notices = (await kit.feed(b.page)).map((m) => m.text);
    assert.ok(notices.includes('[파일 전송 시작: 보고서 <최종>.bin]'));
  });

  await step('a third device joins later and gets the stored messages', async () => {
    const c = await kit.openDevice(world);
    await kit.enrol(world, c, CAROL);
    await kit.joinRoom(c.page, roomKey, PASSWORD);
    const stored = channelMsgs.slice();
    await c.page.waitForFunction((n) => document.querySelectorAll('#message-feed .message-wrapper').length >= n, stored.length);
    const fc = await kit.feed(c.page);
    assert.deepEqual(fc.map((m) => [m.dir, m.sender, m.text]), stored.map((s) => ['in', '[오프라인 메시지]', s]));
    assert.match(fc[0].time, /^(오전|오후) \d{1,2}:\d\d:\d\d$/);
    // Showing the channel again fetches again; nothing is filed twice.
    await kit.clickChannel(c.page, '일반');
    await c.page.waitForTimeout(500);
    assert.equal((await kit.feed(c.page)).length, stored.length);
    await kit.waitMembers(c.page, 3);
    await c.ctx.close();
  });

  await step('A sends B a friend request by B\'s friend code; B accepts', async () => {
    const code = await kit.text(b.page, '#my-friend-code');
    await a.page.click('#btn-add-friend');
    await kit.waitVisible(a.page, '#modal-add-friend');
    await a.page.fill('#friend-code-input', code.replace(/-/g, ' '));
    await a.page.click('#btn-generate-friend-req');
    assert.equal(await kit.lastDialog(a, 'alert', (m) => m.startsWith('친구 요청')),
      '친구 요청을 전송했습니다. 상대방이 온라인이면 자동으로 연결됩니다.');
    assert.equal(await kit.lastDialog(b, 'confirm'), `${ALICE}님이 친구 요청을 보냈습니다. 친구로 추가하시겠습니까?`);
    assert.equal(await kit.lastDialog(b, 'alert', (m) => m.includes('친구로 추가')), `${ALICE}님이 친구로 추가되었습니다.`);
    const friends = JSON.parse(await b.page.evaluate(() => localStorage.getItem('lorvex_friends')));
    const records = Object.values(friends);
    assert.equal(records.length, 1);
    assert.equal(records[0].username, ALICE);
    assert.equal(records[0].friendCode, await a.page.evaluate(() => JSON.parse(localStorage.getItem('lorvex_identity_kp')).pub));
    assert.match(records[0].fingerprint, /^[0-9A-F]{4}(-[0-9A-F]{4}){7}$/);
    assert.match(records[0].addedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    await a.page.click('#modal-add-friend .modal-close');
  });

  await step('after a reload of every page the history, names and rooms are still there', async () => {
    const before = { a: await kit.feed(a.page), b: await kit.feed(b.page) };
    for (const [d, name] of [[a, ALICE], [b, BOB]]) {
      await d.page.reload();
      await kit.waitVisible(d.page, '#screen-main');
      await d.page.waitForSelector('#online-indicator.online');
      assert.equal(await kit.text(d.page, '#my-username-display'), name);
      const rooms = await kit.railRooms(d.page);
      assert.equal(rooms.length, 1);
      assert.equal(rooms[0].name, ROOM);
      await d.page.click('#room-list .room-item');
      assert.equal(await kit.text(d.page, '#chat-members-count'), '오프라인 (기록)');
      await kit.clickChannel(d.page, '공지');
    }
    assert.deepEqual(await kit.feed(a.page), before.a);
    assert.deepEqual(await kit.feed(b.page), before.b);
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  });
});
