'use strict';
// Message input, the file size limit, filing of incoming messages (whatever channel id a peer sends),
// a history room looked at while files arrive, and stored messages of a persistent room.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const kit = require('./fixtures/flows/kit.js');

const { CAPTURE_MESH } = kit;

let world;
let tmp;
before(async () => {
  world = await kit.startWorld();
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lorvex-flows-'));
});
after(async () => {
  await world?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// A file of `size` bytes that takes no disk space or memory.
function sparseFile(name, size) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, '');
  fs.truncateSync(file, size);
  return file;
}

const storeFrames = () => world.srv.frames({ kind: 'ws-in', type: 'store_message' }).length;

test('message input: blank text, trimming, Shift+Enter, no joined room, the 500 MB limit', async () => {
  const a = await kit.readyDevice(world, '입력');
  const { page } = a;
  await kit.createRoom(page, { name: '입력 방', persistent: true });
  await kit.waitMembers(page, 1);

  const sent = storeFrames();
  await page.fill('#message-input', '   ');
  await page.press('#message-input', 'Enter');
  await page.click('#btn-send');
  await page.fill('#message-input', '줄바꿈 전');
  await page.press('#message-input', 'Shift+Enter');
  await kit.sleep(200);
  assert.equal(storeFrames(), sent);
  assert.equal(await page.inputValue('#message-input'), '줄바꿈 전');
  assert.deepEqual(await kit.feed(page), []);
  assert.deepEqual(a.dialogs, []);

  await page.fill('#message-input', '  앞뒤 공백  ');
  await page.click('#btn-send');
  await kit.waitFeedText(page, '앞뒤 공백');
  assert.equal(await page.inputValue('#message-input'), '');

  // Over the limit: refused before anything is read; the chooser is cleared.
  await page.setInputFiles('#file-input', sparseFile('over.bin', 524288001));
  assert.equal(await kit.lastDialog(a, 'alert'), '최대 500MB까지 전송 가능합니다.');
  assert.equal(await page.evaluate(() => document.getElementById('file-input').files.length), 0);

  // A history room on screen and no room joined: sending is refused and the text kept; a file does nothing.
  await page.click('.rail-brand');
  await page.click('#room-list .room-item');
  await page.fill('#message-input', '방 밖에서');
  await page.press('#message-input', 'Enter');
  assert.equal(await kit.lastDialog(a, 'alert', (m) => m.startsWith('먼저')), '먼저 방에 참가해야 합니다.');
  assert.equal(await page.inputValue('#message-input'), '방 밖에서');
  const alerts = a.dialogs.length;
  await page.setInputFiles('#file-input', sparseFile('no-room.bin', 10));
  await kit.sleep(200);
  assert.equal(a.dialogs.length, alerts);

  // Exactly at the limit: accepted (the sending starts; the page is closed before it gets far).
  await kit.createRoom(page, { name: '한계 방' });
  await kit.waitMembers(page, 1);
  await page.setInputFiles('#file-input', sparseFile('limit.bin', 524288000));
  await kit.waitFeedText(page, '[파일 전송 시작: limit.bin]');
  assert.equal(a.dialogs.length, alerts);
  await a.ctx.close();
});

test('incoming messages are filed under any channel id a peer sends, "__proto__" and "constructor" included', async () => {
  const { a, b } = await kit.roomOfTwo(world, ['받는쪽', '보내는쪽'], { name: '채널 방' }, { optsB: { initScript: CAPTURE_MESH } });
  await kit.sendText(b.page, '보이는 글');
  await kit.waitFeedText(a.page, '보이는 글');

  const odd = [['side-channel', '옆 채널 글'], ['__proto__', '프로토 글'], ['constructor', '생성자 글'], ['hasOwnProperty', '속성 글']];
  for (const [ch, msg] of odd) await b.page.evaluate(([c, m]) => window.__mesh.sendMessage(m, c), [ch, msg]);
  await a.page.waitForFunction(() => /^5개 메시지/.test(document.querySelector('#room-list .room-meta').textContent));
  // Only the shown channel's message is in the feed; nothing threw and nothing global was touched.
  assert.deepEqual((await kit.feed(a.page)).map((m) => m.text), ['보이는 글']);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  assert.equal(await a.page.evaluate(() => Object.getOwnPropertyNames(Object.prototype).length === Object.getOwnPropertyNames(Object.getPrototypeOf({})).length
    && !Array.isArray(Object.prototype) && typeof ({}).hasOwnProperty === 'function'), true);
  // Parsed here from the saved text: JSON keeps "__proto__" as an ordinary own key. The save follows
  // the burst shortly.
  await a.page.waitForFunction((n) => {
    const room = Object.values(JSON.parse(localStorage.getItem('history.json') || '{}'))[0];
    return !!room && Object.values(room.messages).reduce((k, list) => k + list.length, 0) >= n;
  }, odd.length + 1);
  const saved = Object.values(JSON.parse(await a.page.evaluate(() => localStorage.getItem('history.json'))))[0].messages;
  for (const [ch, msg] of odd) {
    assert.ok(Object.prototype.hasOwnProperty.call(saved, ch), ch);
    assert.deepEqual(saved[ch].map((r) => [r.sender, r.text]), [['보내는쪽', msg]]);
  }
  // The session goes on, and the saved history loads again.
  await kit.sendText(a.page, '계속 됩니다');
  await kit.waitFeedText(b.page, '계속 됩니다');
  await a.page.reload();
  await kit.waitVisible(a.page, '#screen-main');
  assert.equal((await kit.railRooms(a.page))[0].meta, '6개 메시지');
  assert.deepEqual(a.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('looking at a history room leaves the joined room alone: its files and messages still arrive', async () => {
  const a = await kit.readyDevice(world, '구경꾼');
  const b = await kit.readyDevice(world, '파일러', { initScript: CAPTURE_MESH });
  await kit.createRoom(a.page, { name: '옛 방' });
  await kit.waitMembers(a.page, 1);
  await kit.sendText(a.page, '옛 글');
  await a.page.click('.rail-brand');
  const roomKey = await kit.createRoom(a.page, { name: '지금 방' });
  await kit.joinRoom(b.page, roomKey);
  await kit.waitMembers(a.page, 2);
  await kit.waitMembers(b.page, 2);

  await a.page.locator('#room-list .room-item', { hasText: '옛 방' }).click();
  await b.page.setInputFiles('#file-input', { name: 'photo.png', mimeType: 'image/png', buffer: Buffer.alloc(100000, 1) });
  // The file's chunks leave over several milliseconds: the text follows once the file is in.
  await a.page.waitForFunction(() => /^2개 메시지/.test(document.querySelectorAll('#room-list .room-meta')[1].textContent),
    null, { timeout: 20000 });
  await kit.sendText(b.page, '파일 보냈어요');
  // A packet without a channel id is opened with the receiver's active channel: looking at the
  // history room must not have moved it away from the joined room.
  await b.page.evaluate(async () => {
    const mesh = window.__mesh;
    const key = await mesh._ensureChannelKey(mesh.channels[0].id);
    const packet = JSON.stringify({ type: 'CHAT_MSG', ciphertext: await CryptoHelper.encrypt(key, '채널 없는 글'), ttl: 3 });
    for (const rec of mesh.peers.values()) if (rec.dataChannel && rec.dataChannel.readyState === 'open') rec.dataChannel.send(packet);
  });
  await a.page.waitForFunction(() => /^4개 메시지/.test(document.querySelectorAll('#room-list .room-meta')[1].textContent),
    null, { timeout: 20000 });
  // The history room stays on screen, untouched.
  assert.equal(await kit.text(a.page, '#chat-members-count'), '오프라인 (기록)');
  assert.deepEqual((await kit.feed(a.page)).map((m) => m.text), ['옛 글']);

  // Sending from the history room's view is refused: its channel is not the joined room's.
  await a.page.fill('#message-input', '어느 방으로?');
  await a.page.press('#message-input', 'Enter');
  assert.equal(await kit.lastDialog(a, 'alert'), '먼저 방에 참가해야 합니다.');
  assert.equal(await a.page.inputValue('#message-input'), '어느 방으로?');
  const alerts = a.dialogs.length;
  await a.page.setInputFiles('#file-input', { name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await kit.sleep(300);
  assert.equal(a.dialogs.length, alerts);
  assert.ok(!(await kit.feed(b.page)).some((m) => m.text === '어느 방으로?' || /x\.txt/.test(m.text || '')));

  await a.page.locator('#room-list .room-item', { hasText: '지금 방' }).click();
  assert.equal(await kit.text(a.page, '#chat-members-count'), '2명 온라인');
  const fa = await kit.feed(a.page);
  assert.deepEqual(fa.map((m) => m.text), ['[파일 수신 대기: photo.png]', null, '파일 보냈어요', '채널 없는 글']);
  assert.deepEqual([fa[1].file.name, fa[1].file.size, fa[1].sender], ['photo.png', '0.10 MB', '파일러']);
  assert.ok(!a.console.some((l) => /decrypt failed/i.test(l.text)), 'no announcement failed to open');
  await a.ctx.close();
  await b.ctx.close();
});

test('stored messages: in the order stored, a damaged one skipped, no copies on repeat', async () => {
  const a = await kit.readyDevice(world, '기록자');
  const roomKey = await kit.createRoom(a.page, { name: '보관 방', persistent: true });
  await kit.waitMembers(a.page, 1);
  for (const m of ['하나', '둘', '셋']) await kit.sendText(a.page, m);
  const room = world.srv.getRoom(await a.page.evaluate((k) => CryptoHelper.sha256(k), roomKey));
  const channelId = room.channels[0].id;
  await kit.until(() => world.srv.frames({ kind: 'ws-in', type: 'store_message' })
    .filter((f) => f.frame.channelId === channelId).length === 3);
  world.srv.storeMessage(channelId, 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', Date.now());
  await a.ctx.close();

  const c = await kit.readyDevice(world, '늦은이');
  await kit.joinRoom(c.page, roomKey);
  await c.page.waitForFunction(() => document.querySelectorAll('#message-feed .message-wrapper').length === 3);
  const fc = await kit.feed(c.page);
  assert.deepEqual(fc.map((m) => [m.dir, m.sender, m.text]),
    [['in', '[오프라인 메시지]', '하나'], ['in', '[오프라인 메시지]', '둘'], ['in', '[오프라인 메시지]', '셋']]);
  // Each showing of the channel fetches the whole stored set again; nothing is filed twice.
  await kit.sendText(c.page, '새 글');
  for (let i = 0; i < 2; i++) {
    world.srv.clearLog();
    await kit.clickChannel(c.page, '일반');
    await world.srv.waitFor((e) => e.kind === 'http' && e.path === `/api/messages/${channelId}`, 15000);
    await kit.sleep(500);
  }
  const texts = (await kit.feed(c.page)).map((m) => m.text);
  for (const m of ['하나', '둘', '셋']) assert.equal(texts.filter((x) => x === m).length, 1, m);
  assert.deepEqual(texts.slice(-4), ['하나', '둘', '셋', '새 글']);
  world.srv.clearLog();
  await kit.clickChannel(c.page, '일반');
  await world.srv.waitFor((e) => e.kind === 'http' && e.path === `/api/messages/${channelId}`, 15000);
  await kit.sleep(500);
  assert.deepEqual((await kit.feed(c.page)).map((m) => m.text), texts);
  assert.deepEqual(c.errors, []);
  await c.ctx.close();
});

const persistentRoomOf = (username, roomName) => kit.persistentRoomOf(world, username, roomName);

test('stored messages alike in text and second are each filed once, and a repeated fetch adds neither again', async () => {
  const { a, roomKey, channelId, seal } = await persistentRoomOf('같은말', '같은 말 방');
  const envelopes = await seal(['ㅋ', 'ㅋ']);
  const sentAt = Date.now();
  for (const e of envelopes) world.srv.storeMessage(channelId, e, sentAt);
  await a.ctx.close();

  const c = await kit.readyDevice(world, '늦은이2');
  await kit.joinRoom(c.page, roomKey);
  await c.page.waitForFunction(() => document.querySelectorAll('#message-feed .message-wrapper').length >= 1);
  await kit.sleep(500);
  assert.deepEqual((await kit.feed(c.page)).map((m) => m.text), ['ㅋ', 'ㅋ']);
  world.srv.clearLog();
  await kit.clickChannel(c.page, '일반');
  await world.srv.waitFor((e) => e.kind === 'http' && e.path === `/api/messages/${channelId}`, 15000);
  await kit.sleep(500);
  assert.deepEqual((await kit.feed(c.page)).map((m) => m.text), ['ㅋ', 'ㅋ']);
  assert.deepEqual(c.errors, []);
  await c.ctx.close();
});

test('a message that arrives live while the stored messages are being opened is filed once, after the older stored one', async () => {
  const { a, channelId, seal } = await persistentRoomOf('겹침', '겹침 방');
  const [older, envelope] = await seal(['그 전의 글', '겹친 글']);
  world.srv.storeMessage(channelId, older, Date.now() - 1000);
  world.srv.storeMessage(channelId, envelope, Date.now());
  // The fetch's opening of the stored copy waits until the live copy of the same envelope is filed.
  await a.page.evaluate(() => {
    const decrypt = CryptoHelper.decrypt;
    window.__opening = new Promise((r) => { window.__openingStarted = r; });
    window.__release = new Promise((r) => { window.__releaseOpening = r; });
    CryptoHelper.decrypt = async (key, text) => {
      window.__openingStarted();
      await window.__release;
      return decrypt(key, text);
    };
  });
  world.srv.clearLog();
  await kit.clickChannel(a.page, '일반');
  await a.page.evaluate(() => window.__opening);
  await a.page.evaluate(([id, env]) => {
    window.__mesh._deliverChatMsg({ ciphertext: env }, { channelId: id, text: '겹친 글' }, 'peer-x');
  }, [channelId, envelope]);
  await kit.waitFeedText(a.page, '겹친 글');
  await a.page.evaluate(() => window.__releaseOpening());
  await kit.sleep(500);
  // Where the server stored it: before the live one, not after every record the channel held.
  assert.deepEqual((await kit.feed(a.page)).map((m) => m.text), ['그 전의 글', '겹친 글']);
  assert.deepEqual(a.errors, []);
  await a.ctx.close();
});

// The same envelope as a base64 reader reads it: white space anywhere, padding left off, a final
// character whose unused bits differ.
function envelopeVariants(envelope) {
  const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const bare = envelope.replace(/=+$/, '');
  const last = bare.at(-1);
  const sibling = ALPHABET[ALPHABET.indexOf(last) ^ 1];
  return [
    envelope,
    ' ' + envelope,
    envelope.slice(0, 5) + '\n' + envelope.slice(5),
    envelope.replace(/(.{7})/g, '$1 '),
    envelope.slice(0, -6) + '\t' + envelope.slice(-6) + '\r\n',
    bare,
    bare.slice(0, -1) + sibling + envelope.slice(bare.length),
  ];
}

test('stored messages: one envelope written several ways is filed once, and one fetch adds a bounded number', async () => {
  const { a, channelId, seal } = await persistentRoomOf('여러꼴', '여러 꼴 방');
  // 40 bytes: the envelope ends in "==".
  const [envelope] = await seal(['한 번만!!']);
  assert.match(envelope, /[^=]==$/);
  const variants = envelopeVariants(envelope);
  const fetchRound = async (messages) => {
    const rule = world.srv.intercept({ method: 'GET', path: `/api/messages/${channelId}`, status: 200, json: { messages } });
    world.srv.clearLog();
    await kit.clickChannel(a.page, '일반');
    await world.srv.waitFor((e) => e.kind === 'http' && e.path === `/api/messages/${channelId}`, 15000);
    await kit.sleep(700);
    rule.remove();
  };
  for (let round = 0; round < 3; round++) {
    await fetchRound(variants.map((ciphertext, i) => ({ ciphertext, sent_at: 1700000000000 + i })));
  }
  assert.deepEqual((await kit.feed(a.page)).map((m) => m.text), ['한 번만!!']);

  // A flood of envelopes that all open: one fetch files the newest ten thousand, the next the rest.
  const total = 10003;
  const many = await seal(Array.from({ length: total }, (_, i) => `글 ${i}`));
  const listed = many.map((ciphertext, i) => ({ ciphertext, sent_at: 1700000100000 + i }));
  const shownTexts = () => a.page.evaluate(() => Array.from(document.querySelectorAll('#message-feed .message-box'), (b) => b.firstChild.textContent));
  // A large channel is drawn over several frames, newest first: wait until the drawing settles.
  const settled = async (expected) => {
    await a.page.waitForFunction((n) => document.querySelectorAll('#message-feed .message-wrapper').length >= n,
      expected, { timeout: 120000 }).catch(() => {});
    await kit.sleep(500);
    return shownTexts();
  };
  await fetchRound(listed);
  let texts = await settled(1 + 10000);
  assert.equal(texts.length, 1 + 10000);
  assert.deepEqual([texts[0], texts[1], texts.at(-1)], ['한 번만!!', '글 3', `글 ${total - 1}`], 'the newest are filed, after what the channel held');
  assert.ok(!texts.includes('글 2') && texts.includes('글 3'));
  await fetchRound(listed);
  texts = await settled(1 + total);
  assert.equal(texts.length, 1 + total);
  // The older ones a later fetch files stand where the server stored them: before the first it held.
  assert.deepEqual(texts.slice(0, 5), ['한 번만!!', '글 0', '글 1', '글 2', '글 3']);
  assert.deepEqual(texts.slice(1), listed.map((_, i) => `글 ${i}`));
  assert.deepEqual(a.errors, []);
  await a.ctx.close();
});

test('a message too long for the data channel is refused with an alert and kept in the field; one just under arrives', async () => {
  const { a, b } = await kit.roomOfTwo(world, ['긴글러', '받는이'], { name: '긴 글 방' }, { optsA: { initScript: CAPTURE_MESH } });
  // The largest text of one-byte characters whose packet fits what the connection says it takes.
  const { limit, longest } = await a.page.evaluate(() => {
    const mesh = window.__mesh;
    const rec = [...mesh.peers.values()][0];
    const lim = Math.min(262144, rec.connection.sctp.maxMessageSize);
    const overhead = JSON.stringify({ type: 'CHAT_MSG', channelId: mesh.activeChannelId, ciphertext: '', ttl: 3 }).length;
    let n = 0;
    while (overhead + 4 * Math.ceil((n + 1 + 28) / 3) <= lim) n++;
    return { limit: lim, longest: n };
  });
  assert.equal(limit, 262144);
  const feedB = async () => (await kit.feed(b.page)).length;
  const before = await feedB();

  const over = 'ㄱ'.repeat(Math.ceil((longest + 1) / 3));
  await a.page.fill('#message-input', over);
  await a.page.press('#message-input', 'Enter');
  assert.equal(await kit.lastDialog(a, 'alert'), '메시지가 너무 길어 보낼 수 없습니다. 내용을 줄여 주세요.');
  assert.equal(await a.page.inputValue('#message-input'), over);
  assert.deepEqual(await kit.feed(a.page), []);
  await kit.sleep(1000);
  assert.equal(await feedB(), before, 'nothing reached the other member');

  const under = 'a'.repeat(longest);
  await kit.sendText(a.page, under);
  await b.page.waitForFunction((n) => Array.from(document.querySelectorAll('#message-feed .message-box'))
    .some((box) => box.firstChild && box.firstChild.textContent.length === n), longest, { timeout: 20000 });
  assert.equal((await kit.feed(a.page)).length, 1);
  assert.deepEqual([a.errors, b.errors], [[], []]);
  await a.ctx.close();
  await b.ctx.close();
});

test('a persistent room joined again by key shows each message once; one stored while away still appears', async () => {
  const { a, b, roomKey } = await kit.roomOfTwo(world, ['머무는이', '다시온이'], { name: '다시 오는 방', persistent: true });
  await kit.sendText(a.page, '머문 이의 글');
  await kit.waitFeedText(b.page, '머문 이의 글');
  await kit.sendText(b.page, '다시 온 이의 글');
  await kit.waitFeedText(a.page, '다시 온 이의 글');
  const room = world.srv.getRoom(await a.page.evaluate((k) => CryptoHelper.sha256(k), roomKey));
  const channelId = room.channels[0].id;
  const stored = () => world.srv.frames({ kind: 'ws-in', type: 'store_message' }).filter((f) => f.frame.channelId === channelId).length;
  await kit.until(() => stored() === 2);

  // Away: the device goes home (its record stays), and a message is stored meanwhile.
  await b.page.click('.rail-brand');
  await kit.waitMembers(a.page, 1);
  await kit.sendText(a.page, '없는 동안의 글');
  await kit.until(() => stored() === 3);

  const expected = [
    ['in', '머무는이', '머문 이의 글'],
    ['out', null, '다시 온 이의 글'],
    ['in', '[오프라인 메시지]', '없는 동안의 글'],
  ];
  for (let round = 0; round < 2; round++) {
    world.srv.clearLog();
    await kit.joinRoom(b.page, roomKey);
    await world.srv.waitFor((e) => e.kind === 'http' && e.path === `/api/messages/${channelId}`, 15000);
    await b.page.waitForFunction(() => Array.from(document.querySelectorAll('#message-feed .message-box'))
      .some((box) => box.firstChild && box.firstChild.textContent === '없는 동안의 글'), null, { timeout: 15000 });
    await kit.sleep(500);
    assert.deepEqual((await kit.feed(b.page)).map((m) => [m.dir, m.sender, m.text]), expected, `join ${round + 1}`);
    await b.page.click('.rail-brand');
    await kit.waitMembers(a.page, 1);
  }
  // What was saved reads back the same: each record once, the envelopes' names kept.
  await kit.until(async () => {
    const saved = (await kit.savedHistory(b.page))[room.roomId];
    return saved && saved.messages[channelId].length === 3;
  });
  const saved = (await kit.savedHistory(b.page))[room.roomId].messages[channelId];
  assert.ok(saved.every((r) => typeof r.ref === 'string' && r.ref.length === 40));
  assert.deepEqual(b.errors, []);
  await a.ctx.close();
  await b.ctx.close();
});

test('a member away while more messages were stored than one page holds gets every one of them', { timeout: 180000 }, async () => {
  // One stored-message page holds 50 here, as 500 do by default.
  const paged = await kit.startWorld({ limits: { fetchPageMessages: 50 } });
  try {
    const { a, b, roomKey } = await kit.roomOfTwo(paged, ['남은이', '떠난이'], { name: '긴 부재 방', persistent: true });
    const room = paged.srv.getRoom(await a.page.evaluate((k) => CryptoHelper.sha256(k), roomKey));
    const channelId = room.channels[0].id;
    const stored = () => paged.srv.frames({ kind: 'ws-in', type: 'store_message' }).filter((f) => f.frame.channelId === channelId).length;
    const live = Array.from({ length: 60 }, (_, i) => `함께-${i}`);
    for (const m of live) await kit.sendText(a.page, m);
    await kit.waitFeedText(b.page, live.at(-1));

    await b.page.click('.rail-brand');
    await kit.waitMembers(a.page, 1);
    const away = Array.from({ length: 120 }, (_, i) => `away-${i}`);
    for (const m of away) await kit.sendText(a.page, m);
    await kit.until(() => stored() === 180, 30000);

    paged.srv.clearLog();
    await kit.joinRoom(b.page, roomKey);
    await b.page.waitForFunction((n) => document.querySelectorAll('#message-feed .message-wrapper').length >= n, 180, { timeout: 30000 });
    await kit.sleep(500);
    const shown = await kit.feed(b.page);
    assert.deepEqual(shown.map((m) => m.text), [...live, ...away]);
    assert.ok(shown.slice(60).every((m) => m.sender === '[오프라인 메시지]'));
    await kit.screenshot(b.page, 'stored-messages-of-every-page');
    // Newest page first, then older ones down to the oldest: the device had never fetched to the end.
    const asked = () => paged.srv.requests({ method: 'GET', path: `/api/messages/${channelId}` }).map((r) => new URLSearchParams(r.query).get('before'));
    const first = asked();
    assert.equal(first.length, 4, JSON.stringify(first));
    assert.equal(first[0], null);
    assert.ok(Number(first[1]) > Number(first[2]) && Number(first[2]) > Number(first[3]), JSON.stringify(first));

    // Away again, nothing left midway: the next join asks for the newest page only and files each once.
    await b.page.click('.rail-brand');
    await kit.waitMembers(a.page, 1);
    const later = Array.from({ length: 5 }, (_, i) => `later-${i}`);
    const storedSoFar = stored();
    for (const m of later) await kit.sendText(a.page, m);
    await kit.until(() => stored() === storedSoFar + later.length, 30000);
    paged.srv.clearLog();
    await kit.joinRoom(b.page, roomKey);
    await kit.waitFeedText(b.page, later.at(-1));
    await kit.sleep(500);
    assert.deepEqual((await kit.feed(b.page)).map((m) => m.text), [...live, ...away, ...later]);
    assert.deepEqual(asked(), [null]);
    assert.deepEqual([a.errors, b.errors], [[], []]);
  } finally {
    await paged.close();
  }
});

async function renameInSettings(page, name) {
  await page.click('#btn-settings');
  await kit.waitVisible(page, '#modal-settings');
  await page.fill('#settings-username', name);
  await page.click('#btn-save-settings');
  await kit.waitHidden(page, '#modal-settings');
}

async function waitFeedFile(page, name) {
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#message-feed a.file-name')).some((a) => a.textContent === n),
    name, { timeout: 20000 });
}

test('the user\'s own messages are known by their record: a member who takes the user\'s name, a rename and a restart', { timeout: 120000 }, async () => {
  const a = await kit.readyDevice(world, '가온');
  const b = await kit.readyDevice(world, '바람');
  // The member takes A's display name (its settings sit beside a room it shows), then joins A's room.
  await kit.createRoom(b.page, { name: '바람의 방' });
  await renameInSettings(b.page, '가온');
  const roomKey = await kit.createRoom(a.page, { name: '같은 이름 방', persistent: true });
  await kit.joinRoom(b.page, roomKey);
  await kit.waitMembers(a.page, 2);
  await kit.waitMembers(b.page, 2);

  await kit.sendText(a.page, '내가 쓴 글');
  await kit.waitFeedText(b.page, '내가 쓴 글');
  await kit.sendText(b.page, '이름만 같은 글');
  await kit.waitFeedText(a.page, '이름만 같은 글');
  await a.page.setInputFiles('#file-input', { name: 'mine.txt', mimeType: 'text/plain', buffer: Buffer.from('내 파일') });
  await waitFeedFile(b.page, 'mine.txt');
  await b.page.setInputFiles('#file-input', { name: 'theirs.txt', mimeType: 'text/plain', buffer: Buffer.from('남의 파일') });
  await waitFeedFile(a.page, 'theirs.txt');

  const seenByA = [
    ['out', null, '내가 쓴 글'],
    ['in', '가온', '이름만 같은 글'],
    ['out', null, '[파일 전송 시작: mine.txt]'],
    ['in', '가온', '[파일 수신 대기: theirs.txt]'],
    ['in', '가온', null],
  ];
  const shown = async (page) => (await kit.feed(page)).map((m) => [m.dir, m.sender, m.text]);
  assert.deepEqual(await shown(a.page), seenByA);
  assert.deepEqual(await shown(b.page), [
    ['in', '가온', '내가 쓴 글'],
    ['out', null, '이름만 같은 글'],
    ['in', '가온', '[파일 수신 대기: mine.txt]'],
    ['in', '가온', null],
    ['out', null, '[파일 전송 시작: theirs.txt]'],
  ]);
  await kit.screenshot(a.page, 'own-messages-beside-a-namesake');

  const room = world.srv.getRoom(await a.page.evaluate((k) => CryptoHelper.sha256(k), roomKey));
  const channelId = room.channels[0].id;
  const savedMarks = async () => {
    const list = (await kit.savedHistory(a.page))?.[room.roomId]?.messages?.[channelId];
    return Array.isArray(list) ? list.map((r) => [r.sender, r.own]) : [];
  };
  await kit.until(async () => (await savedMarks()).length === 5);
  assert.deepEqual(await savedMarks(), [['가온', true], ['가온', false], ['가온', true], ['가온', false], ['가온', false]]);

  // A new name, then a new start: the earlier messages are still the user's.
  await renameInSettings(a.page, '가온누리');
  await a.page.reload();
  await kit.waitVisible(a.page, '#screen-main');
  assert.equal(await kit.text(a.page, '#my-username-display'), '가온누리');
  await a.page.click('#room-list .room-item');
  assert.deepEqual(await shown(a.page), seenByA);
  await kit.screenshot(a.page, 'own-messages-after-rename-and-restart');

  // A message stored while A was away is fetched on its return: another member's, as ever.
  await kit.waitMembers(b.page, 1);
  await kit.sendText(b.page, '없는 동안의 글');
  await kit.until(() => world.srv.frames({ kind: 'ws-in', type: 'store_message' }).filter((f) => f.frame.channelId === channelId).length === 3);
  await kit.joinRoom(a.page, roomKey);
  await kit.waitFeedText(a.page, '없는 동안의 글');
  // Fetched records reach the file with the next save: the user's next message makes one.
  await kit.sendText(a.page, '돌아온 뒤의 글');
  assert.deepEqual(await shown(a.page),
    [...seenByA, ['in', '[오프라인 메시지]', '없는 동안의 글'], ['out', null, '돌아온 뒤의 글']]);
  await kit.until(async () => (await savedMarks()).length === 7);
  assert.deepEqual((await savedMarks()).slice(5), [['[오프라인 메시지]', false], ['가온누리', true]]);
  assert.deepEqual([a.errors, b.errors], [[], []]);
  await a.ctx.close();
  await b.ctx.close();
});
