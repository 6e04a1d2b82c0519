'use strict';
// Rooms: create and join validation, what reaches the server, the rail and channel column states,
// the members and security dialogs, a wrong room password, leaving.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./fixtures/flows/kit.js');
const { loadScripts } = require('../ui/helpers/load.js');
const { newDeviceContext } = require('./helpers/browser.js');

const C = loadScripts(['crypto.js']).get('CryptoHelper');
const fingerprintOf = async (composed, salt) => C.getFingerprint(await C.deriveRoomGroupKey(composed, salt));

let world;
before(async () => { world = await kit.startWorld(); });
after(async () => { await world?.close(); });

test('create dialog: refusals in order, dialog kept open, nothing sent', async () => {
  const a = await kit.readyDevice(world, '생성검사');
  const { page } = a;
  const rows = [
    { name: '', password: '', alert: '방 이름을 입력하세요.' },
    { name: '   ', password: '12', alert: '방 이름을 입력하세요.' },
    { name: '방', password: '', clearKey: true, alert: '생성된 방 비밀키가 없습니다. 새로고침 후 다시 시도하세요.' },
    { name: '방', password: '12345', alert: '방 비번은 6자 이상이어야 합니다.' },
    { name: '방', password: ' 1234 ', alert: '방 비번은 6자 이상이어야 합니다.' },
  ];
  await page.click('#btn-create-room');
  for (const row of rows) {
    if (row.clearKey) await page.evaluate(() => { document.getElementById('create-room-key').value = ''; });
    await page.fill('#create-room-name', row.name);
    await page.fill('#create-room-password', row.password);
    const seen = a.dialogs.length;
    await page.click('#btn-do-create-room');
    assert.equal(await kit.lastDialog(a, 'alert', () => a.dialogs.length > seen), row.alert, JSON.stringify(row));
    assert.equal(await kit.isHidden(page, '#modal-create-room'), false);
    if (row.clearKey) {
      // A new opening of the dialog makes a new key again.
      await page.click('#modal-create-room .modal-close');
      await page.click('#btn-create-room');
    }
  }
  assert.equal(world.srv.requests({ method: 'POST', path: '/api/rooms' }).length, 0);
  assert.deepEqual(await kit.railRooms(page), []);
});

test('each opening shows a new room key; name and switch are kept, the password is emptied', async () => {
  const a = await kit.readyDevice(world, '열기검사');
  const { page } = a;
  await page.click('#btn-create-room');
  const k1 = await page.inputValue('#create-room-key');
  await page.fill('#create-room-name', '유지되는 이름');
  await page.fill('#create-room-password', 'secret-pw');
  await page.click('#modal-create-room .toggle-slider');
  await page.click('#modal-create-room', { position: { x: 5, y: 5 } }); // the backdrop
  await kit.waitHidden(page, '#modal-create-room');
  await page.click('#btn-create-room-welcome');
  assert.notEqual(await page.inputValue('#create-room-key'), k1);
  assert.equal(await page.inputValue('#create-room-name'), '유지되는 이름');
  assert.equal(await page.inputValue('#create-room-password'), '');
  assert.equal(await page.isChecked('#create-room-persistent'), true);
  // The copy button confirms, then reads "복사" again.
  await page.click('#btn-copy-room-key');
  await page.waitForFunction(() => document.getElementById('btn-copy-room-key').textContent === '복사됨!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.inputValue('#create-room-key'));
  await page.waitForFunction(() => document.getElementById('btn-copy-room-key').textContent === '복사', null, { timeout: 3000 });
});

test('create and join: the server sees only the key hash; passwords compose the group key; two "join_room" each', async () => {
  const a = await kit.readyDevice(world, '방장');
  const b = await kit.readyDevice(world, '손님');
  const cases = [
    { password: '', composed: (k) => k },
    { password: '      ', composed: (k) => k }, // white space only counts as none
    { password: '123456', composed: (k) => k + ':123456' },
  ];
  for (const c of cases) {
    // Home leaves the previous room, so its peers do not count in the next one.
    await a.page.click('.rail-brand');
    await b.page.click('.rail-brand');
    const before = kit.framesFrom(world, '방장', 'join_room').length;
    const roomKey = await kit.createRoom(a.page, { name: '방 ' + c.password.length, password: c.password });
    await kit.waitMembers(a.page, 1);
    const hash = await C.sha256(roomKey);
    const posts = world.srv.requests({ method: 'POST', path: '/api/rooms' });
    assert.equal(JSON.parse(posts.at(-1).body).roomKeyHash, hash);
    assert.ok(!world.srv.log.some((e) => (e.body || e.data || '').includes(roomKey)), 'the room key never reaches the server');
    const record = world.srv.getRoom(hash);
    assert.equal(await kit.fingerprint(a.page), await fingerprintOf(c.composed(roomKey), record.roomSalt));
    const joins = kit.framesFrom(world, '방장', 'join_room').slice(before);
    assert.equal(joins.length, 2);
    assert.deepEqual(joins[0], joins[1]);
    assert.deepEqual(joins[0], { type: 'join_room', roomKeyHash: hash, channelId: record.channels[0].id });

    const bBefore = kit.framesFrom(world, '손님', 'join_room').length;
    await kit.joinRoom(b.page, roomKey, c.password.trim());
    await kit.waitMembers(b.page, 2);
    assert.equal(await kit.fingerprint(b.page), await kit.fingerprint(a.page));
    assert.equal(kit.framesFrom(world, '손님', 'join_room').length - bBefore, 2);
    const saved = (await kit.savedHistory(b.page))[record.roomId];
    assert.deepEqual(Object.keys(saved), ['name', 'channels', 'messages', 'persistent', 'roomKeyHash', 'roomSalt', 'password']);
    assert.equal(saved.roomSalt, record.roomSalt);
  }
  const savedA = await kit.savedHistory(a.page);
  assert.deepEqual(Object.keys(Object.values(savedA)[0]),
    ['name', 'channels', 'messages', 'persistent', 'roomKeyHash', 'roomSalt', 'roomSecretKey', 'roomPassword']);
});

test('join dialog: empty, unknown and re-cased keys are refused; surrounding spaces are trimmed', async () => {
  const a = await kit.readyDevice(world, '키검사');
  const owner = await kit.readyDevice(world, '키주인');
  const roomKey = await kit.createRoom(owner.page, { name: '대소문자' });
  const rows = [
    { key: '', alert: '방 비밀키를 입력하세요.' },
    { key: '   ', alert: '방 비밀키를 입력하세요.' },
    { key: '00000000-0000-4000-8000-000000000000', alert: '해당 방을 찾을 수 없습니다. 방 비밀번호를 확인하세요.' },
    { key: roomKey.toUpperCase(), alert: '해당 방을 찾을 수 없습니다. 방 비밀번호를 확인하세요.' },
  ];
  for (const row of rows) {
    const seen = a.dialogs.length;
    await kit.joinRoom(a.page, row.key, '', { expectOpen: true });
    assert.equal(await kit.lastDialog(a, 'alert', () => a.dialogs.length > seen), row.alert, row.key);
    assert.equal(await kit.isHidden(a.page, '#modal-join-by-key'), false);
    await a.page.click('#modal-join-by-key .modal-close');
  }
  assert.deepEqual(await kit.railRooms(a.page), []);
  await kit.joinRoom(a.page, `  ${roomKey}  `);
  await kit.waitMembers(a.page, 2);
});

test('rail and channel column: joined room, history room, home; what each sends', async () => {
  const a = await kit.readyDevice(world, '레일');
  const key1 = await kit.createRoom(a.page, { name: '첫 방', persistent: true });
  await kit.waitMembers(a.page, 1);
  await kit.sendText(a.page, '첫 방의 글');
  await kit.createRoom(a.page, { name: '둘째 방' });
  await kit.waitMembers(a.page, 1);
  const selected = () => a.page.evaluate(() => document.getElementById('screen-main').classList.contains('room-selected'));
  assert.deepEqual(await kit.railRooms(a.page), [
    { name: '첫 방', meta: '1개 메시지 · 영구 저장', active: false },
    { name: '둘째 방', meta: '0개 메시지', active: true },
  ]);
  assert.equal(await selected(), true);

  // A history room from the rail: shown with its records, nothing sent to the server.
  const sentBefore = world.srv.frames({ kind: 'ws-in' }).length;
  await a.page.locator('#room-list .room-item', { hasText: '첫 방' }).click();
  assert.equal(world.srv.frames({ kind: 'ws-in' }).length, sentBefore);
  assert.equal(await kit.text(a.page, '#chat-members-count'), '오프라인 (기록)');
  assert.equal(await kit.text(a.page, '#chat-title'), '# 일반');
  assert.equal(await kit.text(a.page, '#channel-room-title'), '첫 방');
  assert.deepEqual((await kit.feed(a.page)).map((m) => m.text), ['첫 방의 글']);
  assert.deepEqual((await kit.railRooms(a.page)).map((r) => r.active), [true, false]);
  assert.ok(!world.srv.requests({ path: /^\/api\/messages\// }).length, 'a rail click fetches nothing');

  // A channel click sends "switch_channel".
  await kit.clickChannel(a.page, '일반');
  await world.srv.waitFor((e) => e.kind === 'ws-in' && e.frame && e.frame.type === 'switch_channel', 15000);

  // Back to the joined room from the rail: the member count again.
  await a.page.locator('#room-list .room-item', { hasText: '둘째 방' }).click();
  assert.equal(await kit.text(a.page, '#chat-members-count'), '1명 온라인');

  // Home: leaves the joined room, keeps every record, empties the header and the channel column.
  await a.page.click('.rail-brand');
  await world.srv.waitFor((e) => e.kind === 'ws-in' && e.frame && e.frame.type === 'leave_room', 15000);
  assert.equal(await selected(), false);
  assert.equal(await kit.text(a.page, '#chat-title'), '채팅을 선택하세요');
  assert.equal(await kit.isHidden(a.page, '#welcome-screen'), false);
  assert.equal(await kit.isHidden(a.page, '#chat-screen'), true);
  assert.deepEqual(await kit.channels(a.page), []);
  assert.equal((await kit.railRooms(a.page)).length, 2);
  assert.equal(await a.page.evaluate(() => getComputedStyle(document.querySelector('.rail-brand')).cursor), 'pointer');

  // Joining a room whose record is kept shows its recorded messages again.
  await kit.joinRoom(a.page, key1);
  await kit.waitMembers(a.page, 1);
  assert.ok((await kit.feed(a.page)).some((m) => m.text === '첫 방의 글'));
});

test('members dialog lists the own entry first, then the peers; names are text', async () => {
  const a = await kit.readyDevice(world, '<b>멤버</b> A');
  const b = await kit.readyDevice(world, '멤버 & B');
  const members = async (page) => {
    await page.click('#btn-show-members');
    await kit.waitVisible(page, '#modal-members');
    const list = await page.$$eval('#members-list-ul .member-item', (items) => items.map((li) => {
      const [name, role] = li.querySelectorAll('span');
      return [name.textContent, role.textContent, role.classList.contains('peer')];
    }));
    await page.click('#modal-members .modal-close');
    return list;
  };
  const roomKey = await kit.createRoom(a.page, { name: '멤버 방' });
  await kit.waitMembers(a.page, 1);
  assert.deepEqual(await members(a.page), [['<b>멤버</b> A (나)', '나', false]]);
  await kit.joinRoom(b.page, roomKey);
  await kit.waitMembers(a.page, 2);
  await kit.waitMembers(b.page, 2);
  assert.deepEqual(await members(a.page), [['<b>멤버</b> A (나)', '나', false], ['멤버 & B', '피어', true]]);
  assert.deepEqual(await members(b.page), [['멤버 & B (나)', '나', false], ['<b>멤버</b> A', '피어', true]]);
  assert.equal(await kit.injectedElements(a.page), 0);
});

// With another room password both members connect and show "2명 온라인", yet nothing they send can
// be read: each is told once per member and join, under the name the mesh knows.
test('a wrong room password: different fingerprints, no messages get through, each side told once', async () => {
  const { a, b } = await kit.roomOfTwo(world, ['맞는비번', '틀린비번'], { name: '비번 방', password: 'correct-horse' }, { joinPassword: 'wrong-horse' });
  assert.notEqual(await kit.fingerprint(a.page), await kit.fingerprint(b.page));
  const told = (d) => d.dialogs.filter((x) => x.type === 'alert' && x.message.endsWith('방 비밀번호가 다를 수 있습니다.')).map((x) => x.message);
  for (const text of ['하나', '둘', '셋']) {
    await kit.sendText(a.page, text);
    await kit.sendText(b.page, text + '?');
  }
  await kit.until(() => told(a).length === 1 && told(b).length === 1, 10000);
  await kit.sleep(1000);
  assert.deepEqual(told(a), ['틀린비번님의 메시지를 읽을 수 없습니다. 방 비밀번호가 다를 수 있습니다.']);
  assert.deepEqual(told(b), ['맞는비번님의 메시지를 읽을 수 없습니다. 방 비밀번호가 다를 수 있습니다.']);
  assert.deepEqual((await kit.feed(b.page)).map((m) => [m.dir, m.text]), [['out', '하나?'], ['out', '둘?'], ['out', '셋?']]);
  assert.deepEqual((await kit.feed(a.page)).map((m) => [m.dir, m.text]), [['out', '하나'], ['out', '둘'], ['out', '셋']]);
  await kit.screenshot(a.page, 'wrong-room-password');
  await a.ctx.close();
  await b.ctx.close();
});

// A member with another room password (null: the room's own, none), played by the mesh page: each
// entry opens a new signalling session, so the server hands it a fresh peer id, joins, and sends one
// message, which nobody of the room can read unless the password is the room's.
async function unreadableMember(username, room, password) {
  const ctx = await newDeviceContext(world.browser);
  world.contexts.push(ctx);
  const page = await ctx.newPage();
  await page.goto(world.web.origin + '/tests/browser/fixtures/mesh/index.html');
  const pub = await page.evaluate((n) => T.init(n), username);
  const { token } = world.srv.enrolDevice(pub, { username });
  return {
    ctx,
    async enter(victimPeerId, text) {
      await page.evaluate(() => { if (T.sig) { T.mesh.leaveRoom(); T.sig.destroy(); } });
      const peerId = await page.evaluate(([url, tok]) => T.connect(url, tok), [world.srv.url, token]);
      const composed = password === null ? room.roomKey : `${room.roomKey}:${password}`;
      await page.evaluate(([h, c, s, ch]) => T.join(h, c, s, ch), [room.roomKeyHash, composed, room.roomSalt, room.channels]);
      await page.waitForFunction((id) => T.openPeers().includes(id), victimPeerId, { timeout: 20000 });
      await page.evaluate((t) => T.mesh.sendMessage(t), text);
      return peerId;
    },
    send: (text) => page.evaluate((t) => T.mesh.sendMessage(t), text),
    // Stays connected to members that leave: what a member left behind is for a moment.
    keepLeavers: () => page.evaluate(() => { T.sig.onPeerLeft = () => {}; }),
  };
}

// Each notice is a blocking alert: a member coming back under fresh peer ids, or several members,
// must not raise one after another. A new join of the room may tell once more.
test('unreadable members: one notice a room join, whatever the members and their peer ids', { timeout: 120000 }, async () => {
  const victim = await kit.readyDevice(world, '방주인');
  const roomKey = await kit.createRoom(victim.page, { name: '열린 방' });
  const roomKeyHash = await C.sha256(roomKey);
  const room = { ...world.srv.getRoom(roomKeyHash), roomKey, roomKeyHash };
  const victimPeerId = kit.peerIdOf(world, '방주인');
  const told = () => victim.dialogs.filter((x) => x.type === 'alert' && x.message.endsWith('방 비밀번호가 다를 수 있습니다.')).map((x) => x.message);
  const unread = () => victim.console.filter((m) => m.text.startsWith('Failed to decrypt chat message')).length;
  const intruder = await unreadableMember('불청객', room, 'wrong-one');
  const other = await unreadableMember('또다른이', room, 'wrong-two');

  const peerIds = new Set();
  for (let i = 0; i < 3; i++) {
    peerIds.add(await intruder.enter(victimPeerId, `다시 ${i}`));
    await kit.until(() => unread() >= i + 1, 10000);
  }
  await other.enter(victimPeerId, '나도');
  await kit.until(() => unread() >= 4, 10000);
  await kit.sleep(500);
  assert.equal(peerIds.size, 3, 'every entry came under a new peer id');
  assert.deepEqual(told(), ['불청객님의 메시지를 읽을 수 없습니다. 방 비밀번호가 다를 수 있습니다.']);

  // Joined again by its key: the room tells once more.
  await kit.joinRoom(victim.page, roomKey);
  await kit.waitMembers(victim.page, 3);
  await intruder.enter(victimPeerId, '또 왔어요');
  await other.enter(victimPeerId, '저도요');
  await kit.until(() => unread() >= 6, 10000);
  await kit.sleep(500);
  assert.equal(told().length, 2);
  assert.deepEqual(victim.errors, []);
  await victim.ctx.close();
  await intruder.ctx.close();
  await other.ctx.close();
});

// A new join replaces the group key while the old room's members are still connected: what one of
// them sends then does not open, yet it is no member of the new room and says nothing of it.
test('a member of the room left behind neither raises nor uses up the new room\'s wrong-password notice', { timeout: 120000 }, async () => {
  const mover = await kit.readyDevice(world, '옮기는이');
  const firstKey = await kit.createRoom(mover.page, { name: '첫 방' });
  const firstHash = await C.sha256(firstKey);
  const first = { ...world.srv.getRoom(firstHash), roomKey: firstKey, roomKeyHash: firstHash };
  const moverPeerId = kit.peerIdOf(world, '옮기는이');
  const told = () => mover.dialogs.filter((x) => x.type === 'alert' && x.message.endsWith('방 비밀번호가 다를 수 있습니다.')).map((x) => x.message);
  const unread = () => mover.console.filter((m) => m.text.startsWith('Failed to decrypt chat message')).length;

  const stayer = await unreadableMember('남은이', first, null);
  await stayer.enter(moverPeerId, '첫 방 인사');
  await kit.waitFeedText(mover.page, '첫 방 인사');
  await stayer.keepLeavers();

  const secondKey = await kit.createRoom(mover.page, { name: '둘째 방' });
  const secondHash = await C.sha256(secondKey);
  await kit.until(() => (world.srv.getRoom(secondHash)?.members || []).includes(moverPeerId), 10000);
  await stayer.send('남겨진 글');
  await kit.until(() => unread() >= 1, 10000);

  const second = { ...world.srv.getRoom(secondHash), roomKey: secondKey, roomKeyHash: secondHash };
  const intruder = await unreadableMember('틀린이', second, 'wrong-one');
  await intruder.enter(moverPeerId, '못 읽는 글');
  await kit.until(() => unread() >= 2, 10000);
  await kit.sleep(500);
  assert.deepEqual(told(), ['틀린이님의 메시지를 읽을 수 없습니다. 방 비밀번호가 다를 수 있습니다.']);
  assert.ok(!(await kit.feed(mover.page)).some((m) => m.text === '남겨진 글'));
  assert.deepEqual(mover.errors, []);
  await mover.ctx.close();
  await stayer.ctx.close();
  await intruder.ctx.close();
});

test('leaving: declined does nothing; accepted deletes the shown record, sends "leave_room", peers see it', async () => {
  const a = await kit.readyDevice(world, '남는이');
  const b = await kit.readyDevice(world, '떠나는이');
  await kit.createRoom(b.page, { name: '기록 방' });
  await kit.waitMembers(b.page, 1);
  const roomKey = await kit.createRoom(a.page, { name: '함께 방' });
  await kit.joinRoom(b.page, roomKey);
  await kit.waitMembers(a.page, 2);

  b.answers.push(false);
  await b.page.click('#btn-leave-room');
  assert.equal(await kit.lastDialog(b, 'confirm'), '방을 나가시겠습니까?');
  assert.equal(kit.framesFrom(world, '떠나는이', 'leave_room').length, 0);
  assert.equal(await kit.text(b.page, '#chat-members-count'), '2명 온라인');

  // With a history room shown, leaving deletes that record and leaves the joined room, whose record stays.
  await b.page.locator('#room-list .room-item', { hasText: '기록 방' }).click();
  await b.page.click('#btn-leave-room');
  await world.srv.waitFor((e) => e.kind === 'ws-in' && e.frame && e.frame.type === 'leave_room'
    && e.peerId === kit.peerIdOf(world, '떠나는이'), 15000);
  await kit.waitMembers(a.page, 1);
  assert.deepEqual((await kit.railRooms(b.page)).map((r) => r.name), ['함께 방']);
  assert.deepEqual(Object.values(await kit.savedHistory(b.page)).map((r) => r.name), ['함께 방']);
  assert.equal(await kit.isHidden(b.page, '#welcome-screen'), false);

  // Leaving the joined room itself deletes its record too.
  await b.page.locator('#room-list .room-item', { hasText: '함께 방' }).click();
  await b.page.click('#btn-leave-room');
  await b.page.waitForFunction(() => document.querySelectorAll('#room-list .room-item').length === 0);
  assert.deepEqual(await kit.savedHistory(b.page), {});
});

// Keeps a handle on the page's mesh manager, so a test can act as a member.
const CAPTURE_MESH = () => {
  document.addEventListener('DOMContentLoaded', () => {
    const orig = P2PMeshManager.prototype.initialize;
    P2PMeshManager.prototype.initialize = function () { window.__mesh = this; return orig.call(this); };
  });
};

// Deeper than JSON.stringify can go: a history holding it could never be saved again.
const DEEP = '['.repeat(100000) + ']'.repeat(100000);
const hashOf = (roomKey) => require('node:crypto').createHash('sha256').update(roomKey, 'utf8').digest('hex');

test('server records holding deeply nested values: only plain ids, names and positions are kept, and the history still saves', async () => {
  const a = await kit.readyDevice(world, '깊은값', { initScript: CAPTURE_MESH });
  const b = await kit.readyDevice(world, '깊은참가');
  const roomKey = await kit.createRoom(a.page, { name: '깊은 방' });
  await kit.waitMembers(a.page, 1);
  const room = world.srv.getRoom(hashOf(roomKey));
  const ch = room.channels[0];
  const savedTexts = async (device) => JSON.stringify((await kit.savedHistory(device.page)) || {});

  // A "room_joined" for the joined room whose channel records carry nested members and junk, and
  // whose member list names a member by a nested value.
  world.srv.sendFrame(kit.peerIdOf(world, '깊은값'), `{"type":"room_joined","roomId":${JSON.stringify(room.roomId)},`
    + `"roomName":"깊은 방","persistent":false,"peers":[{"peerId":"deep-peer","username":${DEEP}}],`
    + `"channels":[{"id":${JSON.stringify(ch.id)},"name":"일반","position":0,"deep":${DEEP}},${DEEP},`
    + `{"id":${DEEP},"name":"가짜"},{"id":"c2","name":${DEEP},"position":${DEEP}}]}`);
  await kit.sleep(300);
  await a.page.evaluate((id) => window.__mesh._deliverChatMsg({ ciphertext: 'A'.repeat(60) }, { channelId: id, text: '깊은 이름의 글' }, 'deep-peer'), ch.id);
  await kit.sendText(a.page, '깊은 목록 뒤의 글');
  await kit.until(async () => (await savedTexts(a)).includes('깊은 목록 뒤의 글'), 15000);
  const savedA = (await kit.savedHistory(a.page))[room.roomId];
  assert.deepEqual(savedA.channels, [{ id: ch.id, name: '일반', position: 0 }, { id: 'c2', name: '' }]);
  assert.deepEqual(savedA.messages[ch.id].map((m) => [m.sender, m.text]), [['알 수 없음', '깊은 이름의 글'], ['깊은값', '깊은 목록 뒤의 글']]);

  // The room answer a joining device gets, with nested values where a name and the switch belong.
  world.srv.intercept({
    method: 'GET', path: `/api/rooms/${hashOf(roomKey)}`, status: 200, times: 1,
    text: `{"roomId":${JSON.stringify(room.roomId)},"name":${DEEP},"persistent":${DEEP},`
      + `"roomSalt":${JSON.stringify(room.roomSalt)},"channels":[{"id":${JSON.stringify(ch.id)},"name":"일반","position":0,"deep":${DEEP}}]}`,
  });
  await kit.joinRoom(b.page, roomKey);
  await kit.waitMembers(b.page, 2);
  await kit.sendText(b.page, '깊은 답 뒤의 글');
  await kit.until(async () => (await savedTexts(b)).includes('깊은 답 뒤의 글'), 15000);
  const joined = (await kit.savedHistory(b.page))[room.roomId];
  assert.deepEqual([joined.name, joined.persistent, joined.channels], ['', false, [{ id: ch.id, name: '일반', position: 0 }]]);

  // A channel answer whose id is no id: nothing is added, the user is told.
  world.srv.intercept({ method: 'POST', path: `/api/rooms/${room.roomId}/channels`, status: 200, times: 1, text: `{"channelId":${DEEP}}` });
  await b.page.click('#btn-add-channel');
  await b.page.fill('#new-channel-name', '깊은 채널');
  await b.page.click('#btn-do-add-channel');
  assert.equal(await kit.lastDialog(b, 'alert', (m) => m.startsWith('채널 추가')), '채널 추가 오류: 채널 생성 실패');
  await kit.sendText(b.page, '채널 뒤의 글');
  await kit.until(async () => (await savedTexts(b)).includes('채널 뒤의 글'), 15000);
  assert.deepEqual((await kit.savedHistory(b.page))[room.roomId].channels.map((c) => c.name), ['일반']);
  assert.deepEqual([a.errors, b.errors], [[], []]);
  await a.ctx.close();
  await b.ctx.close();
});

test('a "room_joined" for another room than the one asked for is ignored: that room\'s record and the joined room stay', async () => {
  const a = await kit.readyDevice(world, '두방');
  const firstKey = await kit.createRoom(a.page, { name: '첫 방' });
  await kit.waitMembers(a.page, 1);
  const secondKey = await kit.createRoom(a.page, { name: '둘째 방' });
  await kit.waitMembers(a.page, 1);
  const first = world.srv.getRoom(hashOf(firstKey));
  const second = world.srv.getRoom(hashOf(secondKey));
  await kit.sendText(a.page, '둘째 방의 첫 글');
  await kit.waitFeedText(a.page, '둘째 방의 첫 글');

  world.srv.sendFrame(kit.peerIdOf(world, '두방'), {
    type: 'room_joined', roomId: first.roomId, roomName: '첫 방', persistent: false, channels: [], peers: [],
  });
  await kit.sleep(300);
  await kit.sendText(a.page, '둘째 방의 둘째 글');
  await kit.until(async () => JSON.stringify(await kit.savedHistory(a.page)).includes('둘째 방의 둘째 글'), 15000);
  const saved = await kit.savedHistory(a.page);
  assert.deepEqual(saved[first.roomId].channels.map((c) => c.id), first.channels.map((c) => c.id));
  assert.deepEqual(saved[first.roomId].messages, {});
  assert.deepEqual(saved[second.roomId].messages[second.channels[0].id].map((m) => m.text), ['둘째 방의 첫 글', '둘째 방의 둘째 글']);
  assert.equal(await kit.text(a.page, '#channel-room-title'), '둘째 방');
  assert.deepEqual(a.errors, []);
  await a.ctx.close();
});

// The connection deadline is shortened for the test; the page stays paused for longer than it.
const SHORT_DEADLINE = () => document.addEventListener('DOMContentLoaded', () => {
  P2PMeshManager.CONNECT_TIMEOUT_MS = 4000;
  P2PMeshManager.RECONNECT_BASE_MS = 500;
});

// Keeps the device's next dialog open for `ms` once it shows: its page is paused meanwhile.
function holdNextDialog(device, ms) {
  let answer;
  device.hold = new Promise((resolve) => { answer = resolve; });
  const seen = device.dialogs.length;
  return (async () => {
    await kit.until(() => device.dialogs.length > seen, 30000);
    await kit.sleep(ms);
    device.hold = null;
    answer();
  })();
}

const ALERT_NOW = () => { setTimeout(() => alert('잠시 자리 비움'), 0); };
// The alert opens right after the page's first offer went out.
const ALERT_AFTER_OFFER = () => {
  const send = SignalingClient.prototype.sendSignal;
  SignalingClient.prototype.sendSignal = function (target, payload) {
    send.call(this, target, payload);
    if (payload && payload.type === 'offer') {
      SignalingClient.prototype.sendSignal = send;
      setTimeout(() => alert('잠시 자리 비움'), 0);
    }
  };
};

const pauses = [
  // The member in the room answers the newcomer's offer only long after the deadline.
  { name: 'the member in the room, before the newcomer joins', paused: 'b', start: ALERT_NOW, pausedBeforeJoin: true },
  // The newcomer takes the answer only after both deadlines ended: the member in the room offers
  // again, and the newcomer answers that.
  { name: 'the newcomer, right after its offer', paused: 'a', start: ALERT_AFTER_OFFER, offersAgain: '자리비운이' },
];
for (const row of pauses) test(`a member paused longer than the connection deadline still connects: ${row.name}`, { timeout: 120000 }, async () => {
  const b = await kit.readyDevice(world, '자리비운이', { initScript: SHORT_DEADLINE });
  const a = await kit.readyDevice(world, '들어온이', { initScript: SHORT_DEADLINE });
  const roomKey = await kit.createRoom(b.page, { name: '멈춘 방' });
  await kit.waitMembers(b.page, 1);
  const paused = row.paused === 'a' ? a : b;
  const held = holdNextDialog(paused, 7000);
  await paused.page.evaluate(row.start);
  if (row.pausedBeforeJoin) await kit.until(() => paused.dialogs.length > 0);
  await kit.joinRoom(a.page, roomKey, '', { expectOpen: true });
  await held;

  await kit.waitMembers(a.page, 2, 30000);
  await kit.waitMembers(b.page, 2, 30000);
  await kit.sendText(a.page, '들리나요?');
  await kit.waitFeedText(b.page, '들리나요?', 30000);
  await kit.sendText(b.page, '네, 돌아왔어요');
  await kit.waitFeedText(a.page, '네, 돌아왔어요', 30000);
  if (row.offersAgain) {
    const offers = kit.framesFrom(world, row.offersAgain, 'signal').filter((f) => f.payload && f.payload.type === 'offer');
    assert.ok(offers.length >= 1, 'the member in the room offered again');
  }
  // Longer than the deadline after both are connected: still connected.
  await kit.sleep(5000);
  assert.equal(await kit.text(a.page, '#chat-members-count'), '2명 온라인');
  assert.equal(await kit.text(b.page, '#chat-members-count'), '2명 온라인');
  await kit.screenshot(b.page, `paused-member-connected-${row.paused}`);
  assert.deepEqual([a.errors, b.errors], [[], []]);
  await a.ctx.close();
  await b.ctx.close();
});
