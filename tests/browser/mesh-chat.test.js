'use strict';
// Chromium pages in separate contexts build a room's full mesh over the dev server and chat in it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startWorld, addDevice, createRoom, join, waitOpen } = require('./fixtures/mesh/world.js');

let world;
before(async () => { world = await startWorld(); });
after(async () => { await world?.close(); });

const messagesOf = (dev) => dev.page.evaluate(() => T.events.messages.map((m) => [m.sender, m.text, m.channelId]));

test('four members: the newcomer offers in list order, every pair opens, messages carry the right senders', { timeout: 120000 }, async () => {
  const room = createRoom(world);
  const names = ['가영', '나래', '다온', '라희'];
  const devs = [];
  for (const name of names) devs.push(await addDevice(world, name));
  for (let i = 0; i < 3; i++) {
    await join(devs[i], room, '비번');
    for (let j = 0; j <= i; j++) await waitOpen(devs[j], i);
  }
  world.srv.clearLog();
  const d = devs[3];
  await join(d, room, '비번');
  for (const dev of devs) await waitOpen(dev, 3);

  // The newcomer's room_joined listed the others; its offers went out in that order; nobody else offered.
  const joined = world.srv.frames({ kind: 'ws-out', peerId: d.peerId, type: 'room_joined' })[0].frame;
  const listed = joined.peers.map((p) => p.peerId);
  assert.deepEqual(new Set(listed), new Set(devs.slice(0, 3).map((x) => x.peerId)));
  const offers = world.srv.frames({ kind: 'ws-in', type: 'signal' }).filter((e) => e.frame.payload && e.frame.payload.type === 'offer');
  assert.deepEqual(offers.map((e) => [e.peerId, e.frame.targetPeerId]), listed.map((id) => [d.peerId, id]));
  assert.equal(offers[0].frame.payload.username, '라희');
  for (const dev of devs.slice(0, 3)) {
    const ups = await dev.page.evaluate(() => T.events.peerUpdates);
    assert.equal(ups.filter(([e, id]) => e === 'joined' && id === d.peerId).length, 1);
  }

  // Messages both ways: the newcomer to everyone, and an earlier member back.
  await d.page.evaluate(() => T.mesh.sendMessage('안녕하세요 <b>모두</b>'));
  await devs[0].page.evaluate(() => T.mesh.sendMessage('반가워요'));
  const general = room.channels[0].id;
  for (const dev of devs) {
    await dev.page.waitForFunction(() => T.events.messages.length >= 2, null, { timeout: 10000 });
  }
  for (const [i, dev] of devs.entries()) {
    const got = await messagesOf(dev);
    const expected = [['라희', '안녕하세요 <b>모두</b>', general], ['가영', '반가워요', general]];
    assert.deepEqual(new Set(got.map(JSON.stringify)), new Set(expected.map(JSON.stringify)), names[i]);
    assert.equal(got.length, 2);
  }
  // Own entry first, then the records in the order they were made.
  assert.deepEqual(await devs[1].page.evaluate(() => T.mesh.getMembers().map((m) => [m.username, m.isMe])),
    [['나래', true], ['가영', false], ['다온', false], ['라희', false]]);

  // A member leaves: the others drop its record and carry on.
  await devs[2].page.evaluate(() => T.mesh.leaveRoom());
  for (const dev of [devs[0], devs[1], d]) await waitOpen(dev, 2);
  await devs[1].page.evaluate(() => T.mesh.sendMessage('남은 사람들'));
  for (const dev of [devs[0], d]) await dev.page.waitForFunction(() => T.events.messages.some((m) => m.text === '남은 사람들'), null, { timeout: 10000 });
  assert.equal((await messagesOf(devs[2])).length, 2);
  for (const dev of devs) assert.deepEqual(dev.errors, []);
});

test('a member with the wrong room password connects but reads nothing', { timeout: 60000 }, async () => {
  const room = createRoom(world);
  const a = await addDevice(world, '정답');
  const b = await addDevice(world, '오답');
  await join(a, room, '맞는 비번');
  await join(b, room, '틀린 비번');
  await waitOpen(a, 1);
  await waitOpen(b, 1);
  await a.page.evaluate(() => T.mesh.sendMessage('비밀 이야기'));
  await b.page.evaluate(() => T.mesh.sendMessage('들리나요'));
  await b.page.waitForFunction(() => T.events.consoleErrors.some((l) => l.startsWith('Failed to decrypt chat message')), null, { timeout: 10000 });
  await a.page.waitForFunction(() => T.events.consoleErrors.some((l) => l.startsWith('Failed to decrypt chat message')), null, { timeout: 10000 });
  assert.deepEqual(await messagesOf(b), [['오답', '들리나요', room.channels[0].id]]);
  assert.deepEqual(await messagesOf(a), [['정답', '비밀 이야기', room.channels[0].id]]);
});

test('leaving while offers are still being made does not stall later signalling', { timeout: 60000 }, async () => {
  const dev = await addDevice(world, '떠나는이');
  const other = await addDevice(world, '남는이');
  const room = createRoom(world);
  await join(other, room);
  await join(dev, room);
  await waitOpen(dev, 1);
  // The next "room_joined" lists members that do not exist; the device leaves the moment it
  // arrives, while the first offer is still being made.
  await dev.page.evaluate(() => {
    const orig = T.sig.onRoomJoined;
    T.sig.onRoomJoined = (msg) => {
      T.sig.onRoomJoined = orig;
      const handled = orig(msg);
      T.mesh.leaveRoom();
      T.events.handled = handled.then(() => 'settled');
      return handled;
    };
  });
  world.srv.sendFrame(dev.peerId, {
    type: 'room_joined', roomId: room.roomId, roomName: room.name, persistent: false, channels: room.channels,
    peers: [{ peerId: 'ghost-1', username: '유령1' }, { peerId: 'ghost-2', username: '유령2' }],
  });
  await dev.page.waitForFunction(() => T.events.handled, null, { timeout: 5000 });
  assert.equal(await dev.page.evaluate(() => Promise.race([T.events.handled, new Promise((r) => setTimeout(() => r('stalled'), 3000))])), 'settled');
  assert.equal(await dev.page.evaluate(() => T.mesh.getPeerCount()), 0);
  // Later events still reach the mesh manager, and the device can enter the room again.
  world.srv.sendFrame(dev.peerId, { type: 'peer_joined', peerId: 'late', username: '늦은이' });
  await dev.page.waitForFunction(() => T.events.peerUpdates.some(([e, id]) => e === 'joined' && id === 'late'), null, { timeout: 5000 });
  await join(dev, room);
  await waitOpen(dev, 1);
  await waitOpen(other, 1);
  const ghostOffers = world.srv.frames({ kind: 'ws-in', type: 'signal', peerId: dev.peerId }).filter((e) => String(e.frame.targetPeerId).startsWith('ghost'));
  assert.ok(ghostOffers.length <= 1, 'no offer after the leave');
});
