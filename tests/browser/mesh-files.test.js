'use strict';
// Files sent over the mesh in Chromium arrive byte-identical at a browser-only receiver and at a
// receiver whose fake host keeps the file commands' contract; a receiver leaving midway stalls nobody.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startWorld, addDevice, createRoom, join, waitOpen } = require('./fixtures/mesh/world.js');

let world;
let room, sender, plainReceiver, hostReceiver;
before(async () => {
  world = await startWorld();
  room = createRoom(world);
  sender = await addDevice(world, '보내미');
  plainReceiver = await addDevice(world, '브라우저');
  hostReceiver = await addDevice(world, '호스트', { host: true });
  for (const dev of [sender, plainReceiver, hostReceiver]) await join(dev, room, '파일방');
  for (const dev of [sender, plainReceiver, hostReceiver]) await waitOpen(dev, 2);
});
after(async () => { await world?.close(); });

// The completion notice a receiver filed for `name`, once it is there.
async function completion(dev, name, timeout) {
  await dev.page.waitForFunction((n) => T.events.messages.some((m) => m.fileObj && m.fileObj.name === n), name, { timeout, polling: 100 });
  return dev.page.evaluate((n) => T.events.messages.find((m) => m.fileObj && m.fileObj.name === n), name);
}

// Bytes of a finished file: the page-local address in browser-only mode, the fake host's file otherwise.
async function receivedSha(dev, fileObj) {
  if (!dev.host) return dev.page.evaluate((url) => T.shaOfUrl(url), fileObj.url);
  return dev.page.evaluate(async (url) => {
    const parts = window.__fakeHostFiles.get(url.slice('file://'.length));
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { all.set(p, at); at += p.length; }
    return T.sha256Hex(all);
  }, fileObj.url);
}

const SIZES = [
  { size: 0, name: '빈 파일.txt' },
  { size: 100000, name: '십만.bin' },
  { size: 5 * 1024 * 1024 + 123, name: '오메가.bin' },
];

test('files of 0 bytes, 100,000 bytes and about 5 MB arrive byte-identical at both kinds of receiver', { timeout: 180000 }, async () => {
  for (const [i, { size, name }] of SIZES.entries()) {
    const sha = await sender.page.evaluate(([s, n, seed]) => T.sendFile(s, n, seed), [size, name, i + 1]);
    for (const dev of [plainReceiver, hostReceiver]) {
      const done = await completion(dev, name, 90000);
      assert.equal(done.sender, '보내미');
      assert.equal(done.fileObj.size, size);
      if (dev.host) {
        assert.equal(done.text, `[파일 다운로드 완료: ${name}]`);
        assert.equal(done.fileObj.url, `file:///home/user/Downloads/${name}`);
      } else {
        assert.equal(done.text, `[파일 수신 완료: ${name}]`);
        assert.match(done.fileObj.url, /^blob:/);
      }
      assert.equal(await receivedSha(dev, done.fileObj), sha, `${name} at ${dev.username}`);
    }
    const status = await sender.page.evaluate(() => T.events.progress.at(-1).status);
    assert.equal(status, 'completed');
  }
  // The fake host's cipher and writer were really used by the host receiver, never by the plain one.
  const calls = await hostReceiver.page.evaluate(() => [...new Set(window.__fakeHostCalls)].sort());
  assert.deepEqual(calls, ['decrypt_file_chunk', 'load_secure_data', 'save_secure_data', 'write_received_chunk']);
  assert.equal(await plainReceiver.page.evaluate(() => typeof window.__HOST__), 'undefined');
});

test('a host sender and a browser-only receiver work together', { timeout: 60000 }, async () => {
  const sha = await hostReceiver.page.evaluate(() => T.sendFile(70000, '역방향.bin', 99));
  const done = await completion(plainReceiver, '역방향.bin', 30000);
  assert.equal(await receivedSha(plainReceiver, done.fileObj), sha);
  const calls = await hostReceiver.page.evaluate(() => window.__fakeHostCalls.filter((c) => c === 'encrypt_file_chunk').length);
  assert.equal(calls, 3);
});

test('a receiver leaving in the middle of a transfer does not stall the others', { timeout: 180000 }, async () => {
  const leaver = await addDevice(world, '떠나미');
  await join(leaver, room, '파일방');
  for (const dev of [sender, plainReceiver, hostReceiver]) await waitOpen(dev, 3);
  await waitOpen(leaver, 3);

  const size = 6 * 1024 * 1024;
  const name = '큰 파일.bin';
  const sha = await sender.page.evaluate(([s, n]) => T.sendFile(s, n, 7), [size, name]);
  await leaver.page.waitForFunction(() => T.events.progress.some((p) => p.status === 'receiving' && p.progress >= 20), null, { timeout: 60000, polling: 20 });
  await leaver.page.evaluate(() => T.mesh.leaveRoom());
  for (const dev of [plainReceiver, hostReceiver]) {
    const done = await completion(dev, name, 150000);
    assert.equal(await receivedSha(dev, done.fileObj), sha);
  }
  await sender.page.waitForFunction(() => T.events.progress.at(-1).status === 'completed', null, { timeout: 30000 });
  assert.equal(await leaver.page.evaluate((n) => T.events.messages.some((m) => m.fileObj && m.fileObj.name === n), name), false);
});
