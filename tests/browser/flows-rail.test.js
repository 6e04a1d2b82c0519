'use strict';
// The room rail with more rooms than the window is high: the room list scrolls inside the rail, the
// brand, the create and join buttons and the status dot stay in view, the page never scrolls.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./fixtures/flows/kit.js');

let world;
before(async () => { world = await kit.startWorld(); });
after(async () => { await world?.close(); });

const ROOMS = 20;
function history() {
  const rooms = {};
  for (let i = 1; i <= ROOMS; i++) {
    rooms[`r${i}`] = {
      name: `방 ${i}`, channels: [{ id: `c${i}`, name: '일반', position: 0 }],
      messages: { [`c${i}`]: [{ sender: '누구', text: `글 ${i}`, timestamp: '오후 03:04', file: null }] },
      persistent: false,
    };
  }
  return JSON.stringify(rooms);
}

// True when the element lies wholly inside the window and is what a click at its centre would hit.
const reachable = (page, selector) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  const r = el.getBoundingClientRect();
  const inside = r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return inside && !!hit && (hit === el || el.contains(hit));
}, selector);

const pageScrolls = (page) => page.evaluate(() => document.scrollingElement.scrollHeight > window.innerHeight
  || document.scrollingElement.scrollTop !== 0);

test('twenty rooms at 800x600: every room and both rail buttons can be reached and clicked, wide and narrow', { timeout: 120000 }, async () => {
  const d = await kit.openDevice(world, {
    initScript: { fn: (h) => { if (!localStorage.getItem('history.json')) localStorage.setItem('history.json', h); }, arg: history() },
  });
  await d.page.setViewportSize({ width: 800, height: 600 });
  await kit.enrol(world, d, '방부자');
  const { page } = d;
  assert.equal((await kit.railRooms(page)).length, ROOMS);

  // Wide rail: the buttons and the status dot are in view without scrolling anything.
  for (const sel of ['.rail-brand', '#btn-create-room', '#btn-join-room', '#online-indicator']) {
    assert.equal(await reachable(page, sel), true, `${sel} in view (wide rail)`);
  }
  assert.ok(await page.evaluate(() => {
    const list = document.getElementById('room-list');
    return list.scrollHeight > list.clientHeight;
  }), 'the room list scrolls');

  // Every room, from the last to the first: scrolled into view inside the rail and clicked.
  for (let i = ROOMS; i >= 1; i--) {
    const item = page.locator('#room-list .room-item')
      .filter({ has: page.locator('.room-name', { hasText: new RegExp(`^방 ${i}$`) }) });
    await item.scrollIntoViewIfNeeded();
    await item.click();
    await page.waitForFunction((n) => document.getElementById('channel-room-title').textContent === n, `방 ${i}`);
    await kit.waitFeedText(page, `글 ${i}`);
    assert.equal(await pageScrolls(page), false, `the page never scrolls (room ${i})`);
    for (const sel of ['.rail-brand', '#btn-create-room', '#btn-join-room', '#online-indicator']) {
      assert.equal(await reachable(page, sel), true, `${sel} in view after room ${i}`);
    }
  }

  // Narrow rail, list scrolled: the name label appears beside the tile under the pointer, unclipped.
  const last = page.locator('#room-list .room-item').last();
  await last.scrollIntoViewIfNeeded();
  await last.hover();
  await page.waitForFunction(() => getComputedStyle(document.querySelector('#room-list .room-item:last-child .room-info')).opacity === '1');
  const label = await page.evaluate(() => {
    const tile = document.querySelector('#room-list .room-item:last-child').getBoundingClientRect();
    const info = document.querySelector('#room-list .room-item:last-child .room-info').getBoundingClientRect();
    return { dx: info.left - tile.left, dy: (info.top + info.height / 2) - (tile.top + tile.height / 2), width: info.width };
  });
  assert.ok(Math.abs(label.dx - 60) <= 3, `label ${label.dx} from the tile`);
  assert.ok(Math.abs(label.dy) <= 2, `label centred (${label.dy})`);
  assert.ok(label.width > 40);

  // Both buttons open their dialogs.
  await page.click('#btn-create-room');
  await kit.waitVisible(page, '#modal-create-room');
  await page.click('#modal-create-room .modal-close');
  await page.click('#btn-join-room');
  await kit.waitVisible(page, '#modal-join-by-key');
  await page.click('#modal-join-by-key .modal-close');
  await kit.screenshot(page, 'rail-twenty-rooms-narrow');
  assert.deepEqual(d.errors, []);
  await d.ctx.close();
});
