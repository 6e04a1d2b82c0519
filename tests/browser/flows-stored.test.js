'use strict';
// Stored messages of a persistent room when the fetch that pages through them is left midway: the
// next fetch goes on down to the oldest, and a fetch that ran to its end spares the next one the
// pages it filed.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./fixtures/flows/kit.js');

// Three stored messages a page, so that seven take three pages.
let world;
before(async () => { world = await kit.startWorld({ limits: { fetchPageMessages: 3 } }); });
after(async () => { await world?.close(); });

const STORED = Array.from({ length: 7 }, (_, i) => `a${i + 1}`);
const OFFLINE = '[오프라인 메시지]';
const SECOND_PAGE = /\/api\/messages\/[^?]*\?.*before=/;

const showsEveryOne = (page) => page.waitForFunction((n) => document.querySelectorAll('#message-feed .message-wrapper').length >= n,
  STORED.length, { timeout: 15000 }).catch(() => {});
const shown = async (page) => (await kit.feed(page)).map((m) => [m.sender, m.text]);
const savedTexts = async (page, roomId, channelId) => {
  const list = (await kit.savedHistory(page))?.[roomId]?.messages?.[channelId];
  return Array.isArray(list) ? list.map((r) => r.text) : [];
};
const feedOfRoom = async (page, name) => {
  await page.locator('#room-list .room-item', { hasText: name }).first().click();
  return shown(page);
};

// Each way of leaving a fetch while its second page is on its way; `other` is another room's key.
const LEAVE_MIDWAY = [
  { way: 'the rail brand (home)', filesFirstPage: true, leave: async (page) => {
    await page.click('.rail-brand');
    await kit.waitVisible(page, '#welcome-screen');
  } },
  { way: 'joining another room', filesFirstPage: true, leave: async (page, other) => {
    await kit.joinRoom(page, other);
    await kit.waitMembers(page, 1);
  } },
  { way: 'a reload', leave: async (page) => {
    await page.reload();
    await kit.waitVisible(page, '#screen-main');
  } },
  { way: 'leaving the room (its key gone)', leave: async (page) => {
    await page.click('#btn-leave-room');
    await kit.waitVisible(page, '#welcome-screen');
  } },
];

for (const [n, row] of LEAVE_MIDWAY.entries()) {
  test(`a fetch left after its first page by ${row.way}: joined again and restarted, a1–a7 once each, in order`, { timeout: 120000 }, async () => {
    const { a, roomKey, room, channelId, seal } = await kit.persistentRoomOf(world, `보관자${n}`, `보관 방 ${n}`);
    const sentAt = Date.now() - 60000;
    for (const [i, e] of (await seal(STORED)).entries()) world.srv.storeMessage(channelId, e, sentAt + i * 1000);
    const otherKey = await kit.createRoom(a.page, { name: `다른 방 ${n}` });
    await a.ctx.close();

    const c = await kit.readyDevice(world, `돌아온이${n}`);
    // The second page is answered only once the device has left the fetch.
    let release;
    const held = new Promise((r) => { release = r; });
    const path = `/api/messages/${channelId}`;
    world.srv.intercept({ method: 'GET', path, times: 1 });
    world.srv.intercept({ method: 'GET', path, until: held, times: 1 });
    const secondAsked = c.page.waitForRequest(SECOND_PAGE);
    await kit.joinRoom(c.page, roomKey);
    await secondAsked;
    await row.leave(c.page, otherKey);
    release();
    // The fetch left midway ends on the late page; what it filed reaches the file before the next join.
    await world.srv.waitFor((e) => e.kind === 'http' && e.path === path && /before=/.test(e.query));
    if (row.filesFirstPage) await kit.until(async () => (await savedTexts(c.page, room.roomId, channelId)).length === 3);

    await kit.joinRoom(c.page, roomKey);
    await showsEveryOne(c.page);
    await kit.sleep(300);
    const expected = STORED.map((t) => [OFFLINE, t]);
    assert.deepEqual(await shown(c.page), expected, 'the channel');
    await kit.until(async () => (await savedTexts(c.page, room.roomId, channelId)).length >= STORED.length, 5000).catch(() => {});
    assert.deepEqual(await savedTexts(c.page, room.roomId, channelId), STORED, 'history.json');

    await c.page.reload();
    await kit.waitVisible(c.page, '#screen-main');
    assert.deepEqual(await feedOfRoom(c.page, room.name), expected, 'after the restart');
    if (n === 0) await kit.screenshot(c.page, 'stored-messages-after-a-fetch-left-midway');
    // The fetch that ran to its end was saved as such: joined once more, only the newest page is asked.
    world.srv.clearLog();
    await kit.joinRoom(c.page, roomKey);
    await world.srv.waitFor((e) => e.kind === 'http' && e.path === path);
    await kit.sleep(500);
    assert.deepEqual(world.srv.requests({ method: 'GET', path }).map((r) => new URLSearchParams(r.query).get('before')), [null]);
    assert.deepEqual(await shown(c.page), expected, 'joined after the restart');
    assert.deepEqual(c.errors, []);
    await c.ctx.close();
  });
}
