'use strict';
// A room member who holds the room's real keys and puts raw packets on its data channels must not
// freeze, bloat or silence the others. The victim is the messenger page; the hostile member and a
// bystander are mesh pages in another Chromium. After each burst a normal message goes both ways and
// must arrive; meanwhile the victim keeps answering evaluations (a frozen page misses them for tens of
// seconds), and after the burst (and a collection) its heap holds no more than a few MB beyond what it
// held before. How fast it answers is a figure of `make bench` (bench/flood.sh), not a condition here:
// on a loaded machine a healthy page misses a second now and then, and when the cores are taken by
// other work a burst's handling and the page's longest silence stretch alike, several-fold. So the
// page is frozen when it is silent for seconds and for a good part of the burst's handling as well.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./fixtures/hostile/kit.js');

const { kit } = h;
const ANSWER_LIMIT_MS = 5000;
// The longest silence, as a share of the time the burst took to handle, that still counts as answering.
const ANSWER_SHARE = 1 / 3;
const HEAP_SLACK = 8 * 1024 * 1024;
const MB = (n) => (n / 1024 / 1024).toFixed(1);

let world;
let victim;
let room;
let attacker;
let bystander;
let victimPeerId;

before(async () => {
  world = await h.startHostileWorld();
  ({ victim, room } = await h.victimWithRoom(world, '피해자'));
  victimPeerId = kit.peerIdOf(world, '피해자');
  bystander = await h.meshMember(world, '구경꾼', room);
  await h.waitOpenTo(bystander, [victimPeerId]);
  attacker = await h.meshMember(world, '공격자', room);
  await h.waitOpenTo(attacker, [victimPeerId, bystander.peerId]);
  await h.waitOpenTo(bystander, [victimPeerId, attacker.peerId]);
  await kit.waitMembers(victim.page, 3);
});
after(async () => { await world?.close(); });

// Runs one burst from the hostile member to the victim, then the normal messages both ways; returns
// the measured figures and reports them.
async function burst(t, label, build, arg) {
  const heapBefore = await h.heapAfterCollection(victim.page);
  await h.startStallProbe(victim.page);
  const answers = h.startAnswerProbe(victim.page);
  const started = Date.now();
  await h.blast(attacker, victimPeerId, build, arg);
  // The victim handles a channel's packets in order: once this is shown, the burst was handled.
  const after = `${label} 뒤의 평범한 글`;
  await attacker.page.evaluate((text) => T.mesh.sendMessage(text), after);
  await kit.waitFeedText(victim.page, after, 180000);
  const seconds = (Date.now() - started) / 1000;
  const answerMax = await answers.stop();
  const stall = await h.readStallProbe(victim.page);
  const reply = `${label} 뒤의 답장`;
  await kit.sendText(victim.page, reply);
  await attacker.page.waitForFunction((text) => T.events.messages.some((m) => m.text === text), reply, { timeout: 20000 });
  await bystander.page.waitForFunction((text) => T.events.messages.some((m) => m.text === text), reply, { timeout: 20000 });
  const heapAfter = await h.heapAfterCollection(victim.page);
  const figures = { seconds, answerMax, ...stall, heapBefore, heapAfter };
  t.diagnostic(`${label}: handled in ${seconds.toFixed(2)} s; longest answer ${answerMax} ms, longest timer gap ${stall.maxGap} ms, `
    + `longest task ${stall.maxTask} ms; heap ${MB(heapBefore)} -> ${MB(heapAfter)} MB`);
  const answerLimit = Math.max(ANSWER_LIMIT_MS, seconds * 1000 * ANSWER_SHARE);
  assert.ok(answerMax < answerLimit, `the page was silent for ${answerMax} ms of a burst handled in ${seconds.toFixed(2)} s`);
  assert.ok(heapAfter - heapBefore < HEAP_SLACK, `heap grew by ${MB(heapAfter - heapBefore)} MB`);
  assert.deepEqual(victim.errors, []);
  return figures;
}

const noticeCount = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#message-feed .message-box'))
  .filter((b) => b.firstChild && /^\[파일 수신 대기: /.test(b.firstChild.textContent)).length);

test('5,000 file announcements, odd ids and 1 KB names among them: a bounded few are kept', { timeout: 300000 }, async (t) => {
  const before = await noticeCount(victim.page);
  await burst(t, '파일 알림 5000개', async ([n, ch]) => {
    const key = await T.mesh._ensureChannelKey(ch);
    const out = [];
    for (let i = 0; i < n; i++) {
      // Among them odd file ids and 1 KB names; only a few ids of 100,000 characters, which make
      // packets of 133 KB.
      const kind = i % 4;
      const meta = {
        fileId: kind === 1 ? '__proto__' : kind === 2 && i < 40 ? 'a'.repeat(100000) : i === 42 ? 'constructor' : crypto.randomUUID(),
        name: kind === 0 ? 'n'.repeat(1024) : `f${i}.bin`,
        size: 10, type: '', totalChunks: 1, channelId: ch,
      };
      out.push(JSON.stringify({ type: 'FILE_META', ciphertext: await CryptoHelper.encrypt(key, JSON.stringify(meta)) }));
    }
    return out;
  }, [5000, room.channels[0].id]);
  const kept = (await noticeCount(victim.page)) - before;
  t.diagnostic(`announcements kept: ${kept}`);
  assert.ok(kept > 0 && kept <= 16, `${kept} announcements kept`);
});

test('5,000 chat messages: every one is filed, saved and shown once, in order', { timeout: 300000 }, async (t) => {
  const feedBefore = await h.feedCount(victim.page);
  await burst(t, '채팅 5000개', async ([n, ch]) => {
    const key = await T.mesh._ensureChannelKey(ch);
    const out = [];
    for (let i = 0; i < n; i++) {
      out.push(JSON.stringify({ type: 'CHAT_MSG', channelId: ch, ciphertext: await CryptoHelper.encrypt(key, `flood ${i}`), ttl: 3 }));
    }
    return out;
  }, [5000, room.channels[0].id]);
  const shown = await victim.page.evaluate(() => Array.from(document.querySelectorAll('#message-feed .message-box'))
    .map((b) => b.firstChild.textContent).filter((x) => /^flood \d+$/.test(x)));
  assert.equal(shown.length, 5000);
  assert.deepEqual([shown[0], shown[4999]], ['flood 0', 'flood 4999']);
  assert.ok(shown.every((x, i) => x === `flood ${i}`), 'in arrival order');
  assert.ok((await h.feedCount(victim.page)) >= feedBefore + 5002);
  await kit.until(async () => {
    const saved = await kit.savedHistory(victim.page);
    const list = saved[room.roomId].messages[room.channels[0].id];
    return list.filter((m) => /^flood \d+$/.test(m.text)).length === 5000;
  }, 15000);
});

test('3,000 chat messages with distinct 20 KB channel ids: no key is kept for them, nothing is filed', { timeout: 300000 }, async (t) => {
  const railBefore = (await kit.railRooms(victim.page))[0].meta;
  const before = await kit.savedHistory(victim.page);
  await burst(t, '채널 id 3000개', async ([n]) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const ch = String(i).padStart(6, '0') + 'x'.repeat(20000);
      const key = await CryptoHelper.deriveChannelKey(T.mesh.groupKey, ch);
      out.push(JSON.stringify({ type: 'CHAT_MSG', channelId: ch, ciphertext: await CryptoHelper.encrypt(key, `id ${i}`), ttl: 3 }));
    }
    return out;
  }, [3000]);
  // Two messages more (the normal ones both ways), nothing else.
  const count = (meta) => Number(/^(\d+)개/.exec(meta)[1]);
  assert.equal(count((await kit.railRooms(victim.page))[0].meta), count(railBefore) + 2);
  await kit.until(async () => Object.keys((await kit.savedHistory(victim.page))[room.roomId].messages).length
    === Object.keys(before[room.roomId].messages).length);
});

test('2,000 junk relays: none reaches the bystander, and the session goes on', { timeout: 300000 }, async (t) => {
  const relaysAtBystander = () => bystander.page.evaluate((id) => T.received[`${id}:MESH_RELAY`] || 0, victimPeerId);
  await burst(t, '쓰레기 중계 2000개', async ([n, ch]) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      const junk = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(60))));
      out.push(JSON.stringify({ type: 'MESH_RELAY', inner: { type: 'CHAT_MSG', channelId: ch, ciphertext: junk, ttl: 3 }, ttl: 3 }));
    }
    return out;
  }, [2000, room.channels[0].id]);
  await kit.sleep(500);
  assert.equal(await relaysAtBystander(), 0);
  // A relay that opens is still passed on.
  await attacker.page.evaluate(async ([id, ch]) => {
    const key = await T.mesh._ensureChannelKey(ch);
    const inner = { type: 'CHAT_MSG', channelId: ch, ciphertext: await CryptoHelper.encrypt(key, '중계된 진짜 글'), ttl: 3 };
    T.mesh.peers.get(id).dataChannel.send(JSON.stringify({ type: 'MESH_RELAY', inner, ttl: 1 }));
  }, [victimPeerId, room.channels[0].id]);
  await kit.waitFeedText(victim.page, '중계된 진짜 글');
  await bystander.page.waitForFunction((id) => T.received[`${id}:MESH_RELAY`] === 1, victimPeerId, { timeout: 10000 });
});
