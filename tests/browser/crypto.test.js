'use strict';
// The crypto helper and friend codes in Chromium: the same files, the same answers as Node's own primitives.
const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { startStaticServer, launchBrowser, newDeviceContext } = require('./helpers/browser.js');

const CASES = [
  { password: '0b6f3c1e-7d4a-4c2e-9f11-2a5b8c9d0e1f', salt: '00112233445566778899aabbccddeeff', channels: ['default', '공지-채널 🎉'] },
  { password: '0b6f3c1e-7d4a-4c2e-9f11-2a5b8c9d0e1f:비밀 번호', salt: 'DEADBEEF00000000FFFFFFFF12345678', channels: ['default'] },
];

function openWithNode(keyB64, envelopeB64) {
  const env = Buffer.from(envelopeB64, 'base64');
  const d = nodeCrypto.createDecipheriv('aes-256-gcm', Buffer.from(keyB64, 'base64'), env.subarray(0, 12));
  d.setAuthTag(env.subarray(env.length - 16));
  return Buffer.concat([d.update(env.subarray(12, env.length - 16)), d.final()]).toString('utf8');
}

let server, browser, page;
const pageErrors = [];
test.before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
  const ctx = await newDeviceContext(browser);
  page = await ctx.newPage();
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.goto(`${server.origin}/tests/browser/fixtures/crypto-kat.html`);
});
test.after(async () => {
  await browser?.close();
  await server?.close();
});

test('room key chain in the page equals the independent derivation', async () => {
  const rows = await page.evaluate((cases) => window.runKnownAnswers(cases), CASES);
  assert.equal(rows.length, CASES.length);
  CASES.forEach(({ password, salt, channels }, i) => {
    const group = nodeCrypto.pbkdf2Sync(Buffer.from(password, 'utf8'), Buffer.from(salt, 'hex'), 200000, 32, 'sha256');
    assert.equal(rows[i].group, group.toString('base64'), password);
    for (const id of channels) {
      const info = Buffer.from('lorvex-channel-' + id, 'utf8');
      const want = Buffer.from(nodeCrypto.hkdfSync('sha256', group, Buffer.alloc(32), info, 32)).toString('base64');
      const got = rows[i].channels[id];
      assert.equal(got.key, want, id);
      assert.equal(got.opened, '브라우저 ' + id);
      assert.equal(openWithNode(got.key, got.envelope), '브라우저 ' + id);
    }
  });
});

test('friend code made in the page reads back to the same public key text', async () => {
  const { pub, code, back } = await page.evaluate(() => window.runFriendCodeRoundTrip());
  assert.equal(pub.length, 124);
  assert.equal(code.length, 148);
  assert.equal(back, pub);
  assert.deepEqual(pageErrors, []);
});
