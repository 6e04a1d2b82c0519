'use strict';
// The account and signalling clients in Chromium: a page on one loopback origin talks to the dev
// account server on another, through real CORS preflights and a real WebSocket.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createHash } = require('node:crypto');
const { startStaticServer, launchBrowser, newDeviceContext } = require('./helpers/browser.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

let server, dev, browser, ctx;
const pageErrors = [];
test.before(async () => {
  server = await startStaticServer();
  dev = await startDevServer({ port: 0, host: '127.0.0.1' });
  browser = await launchBrowser();
  ctx = await newDeviceContext(browser);
});
test.after(async () => {
  await browser?.close();
  await dev?.close();
  await server?.close();
});

test('a person gets an enrolment key from the sign-up page; the page enrols, finds its room and signs in', async () => {
  const page = await ctx.newPage();
  page.on('pageerror', (e) => pageErrors.push(e));
  await page.goto(`${server.origin}/tests/browser/fixtures/account.html`);
  const pub = await page.evaluate(() => window.makePublicKeyText());

  // The sign-up page, as a person would use it (its own origin: the dev server's).
  const signup = await ctx.newPage();
  await signup.goto(`${dev.url}/register.html`);
  await signup.fill('#public-key', pub);
  await signup.fill('#username', '<b>민수</b>');
  await signup.click('#btn-register');
  await signup.waitForSelector('#register-result:not(.hidden)');
  const key = await signup.textContent('#activation-key');
  assert.match(key, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);
  assert.equal(await signup.textContent('#result-username'), '<b>민수</b>');
  assert.equal(await signup.locator('#result-username b').count(), 0, 'the name is shown as text');
  await signup.close();

  const roomKeyHash = createHash('sha256').update('7a1c2f3e-room-key', 'utf8').digest('hex');
  const record = dev.createRoom({ name: '브라우저 방', roomKeyHash, persistent: true });
  dev.clearLog();

  const result = await page.evaluate(async ({ url, key, pub, roomKeyHash }) => {
    await AuthManager.setServerUrl(url + '/');
    const answer = await AuthManager.activate(key, pub);
    const room = await AuthManager.getRoom(roomKeyHash);
    const missing = await AuthManager.getRoom('0'.repeat(64));
    const events = [];
    const peerId = await new Promise((resolve, reject) => {
      const client = new SignalingClient(AuthManager.getServerUrl(), {
        onConnected: resolve,
        onError: (e) => reject(new Error(e)),
      });
      client.onRoomJoined = (msg) => events.push(msg);
      window.client = client;
      client.joinRoom(roomKeyHash, room.channels[0].id);
      client.connect(AuthManager.getToken(), pub, 'browser-peer');
    });
    await new Promise((r) => { const t = setInterval(() => { if (events.length) { clearInterval(t); r(); } }, 10); });
    return { answer, room, missing, peerId, joined: events[0], stored: localStorage.getItem('auth_config.json') };
  }, { url: dev.url, key, pub, roomKeyHash });

  assert.equal(result.answer.username, '<b>민수</b>');
  assert.deepEqual(JSON.parse(result.stored), {
    serverUrl: dev.url, token: result.answer.token, username: '<b>민수</b>', deviceId: result.answer.deviceId, activated: true,
  });
  assert.deepEqual(result.room, record);
  assert.equal(result.missing, null);
  assert.equal(result.peerId, 'browser-peer');
  assert.equal(result.joined.roomId, record.roomId);
  assert.deepEqual(result.joined.peers, []);

  // Every request was cross-origin and preflighted, the GETs too (they carry Content-Type).
  const reqs = dev.requests().map((r) => [r.method, r.path, r.headers.origin, r.status]);
  const hashPath = `/api/rooms/${roomKeyHash}`;
  for (const [method, p] of [['POST', '/api/activate/verify'], ['GET', hashPath]]) {
    assert.ok(reqs.some(([m, q, o, s]) => m === 'OPTIONS' && q === p && o === server.origin && s === 204), `preflight of ${method} ${p}`);
    assert.ok(reqs.some(([m, q, o]) => m === method && q === p && o === server.origin), `${method} ${p}`);
  }
  const enrol = dev.requests({ method: 'POST', path: '/api/activate/verify' })[0];
  assert.equal(enrol.headers.authorization, undefined);
  assert.equal(dev.requests({ method: 'GET', path: hashPath })[0].headers.authorization, `Bearer ${result.answer.token}`);

  const frames = dev.frames({ kind: 'ws-in' });
  assert.ok(frames[0].data.startsWith('{"type":"auth","token":'), 'the raw "auth" text keeps its member order');
  assert.deepEqual(frames[1].frame, { type: 'join_room', roomKeyHash, channelId: record.channels[0].id });
  assert.equal(dev.log.find((e) => e.kind === 'ws-open').origin, server.origin);

  // A lost socket comes back by itself; the server sees the same proposed peer id again.
  dev.closeSocket('browser-peer');
  await dev.waitFor((e) => e.kind === 'ws-in' && e.frame?.type === 'auth' && dev.frames({ kind: 'ws-in', type: 'auth' }).length === 2, 10000);
  assert.deepEqual(dev.peers().map((p) => p.peerId), ['browser-peer']);
  await page.evaluate(() => window.client.destroy());
  assert.deepEqual(pageErrors, []);
});
