'use strict';
// Start-up, enrolment, the public key on the enrolment screen, the signalling session's status dot,
// settings, and the friend flows that depend on the session.
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { createHash } = require('node:crypto');
const kit = require('./fixtures/flows/kit.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

let world;
before(async () => { world = await kit.startWorld(); });
after(async () => { await world?.close(); });
beforeEach(() => world.srv.resetControls());

const authState = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('auth_config.json') || 'null'));
const dot = (page) => page.evaluate(() => {
  const el = document.getElementById('online-indicator');
  return { online: el.classList.contains('online'), title: el.title };
});
const waitDotTitle = (page, title, timeout = 20000) => page.waitForFunction(
  (t) => document.getElementById('online-indicator').title === t, title, { timeout });

test('a device that is not enrolled: enrolment screen, rail drawn behind it, friend list asked without a token, no socket', async () => {
  world.srv.clearLog();
  const seed = {
    auth: JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false }),
    history: JSON.stringify({ r1: { name: '<b>지난 방</b>', channels: [], messages: {}, persistent: false } }),
  };
  const d = await kit.openDevice(world, {
    initScript: {
      fn: (s) => {
        if (localStorage.getItem('auth_config.json')) return;
        localStorage.setItem('auth_config.json', s.auth);
        localStorage.setItem('history.json', s.history);
      },
      arg: seed,
    },
  });
  await world.srv.waitFor((e) => e.kind === 'http' && e.path === '/api/friends', 15000);
  assert.equal(await kit.isHidden(d.page, '#screen-activation'), false);
  assert.equal(await kit.isHidden(d.page, '#screen-main'), true);
  assert.deepEqual((await kit.railRooms(d.page)).map((r) => r.name), ['<b>지난 방</b>']);
  const [friends] = world.srv.requests({ path: '/api/friends' });
  assert.equal(friends.headers.authorization, undefined);
  assert.match(friends.headers['content-type'], /^application\/json/);
  await kit.sleep(500);
  assert.equal(world.srv.log.filter((e) => e.kind === 'ws-open').length, 0);
  // The profile bar already holds the drawn default name and the friend code.
  assert.match(await kit.text(d.page, '#my-username-display'), /^사용자_\d{4}$/);
  assert.equal((await kit.text(d.page, '#my-friend-code')).length, 148);
  assert.equal(await d.page.inputValue('#activation-server-url'), 'http://localhost:3000', 'the field shows the default address');
  await d.ctx.close();
});

test('enrolment failures: texts in order, each shown for 4 s, the address saved without one "/"', async () => {
  const d = await kit.openDevice(world, { clock: true });
  const { page } = d;
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await kit.publicKeyText(page);
  const box = async () => ({ hidden: await kit.isHidden(page, '#activation-error'), text: await kit.text(page, '#activation-error') });
  const press = async () => {
    await page.click('#btn-do-activate');
    await kit.waitVisible(page, '#activation-error');
  };

  await page.fill('#activation-server-url', '  ');
  await page.fill('#activation-key-input', '');
  await press();
  assert.deepEqual(await box(), { hidden: false, text: '서버 URL을 입력하세요.' });
  await page.clock.runFor(3999);
  assert.equal((await box()).hidden, false);
  await page.clock.runFor(1);
  assert.equal((await box()).hidden, true);

  await page.fill('#activation-server-url', world.srv.url + '//');
  await press();
  assert.equal((await box()).text, '활성화 키를 입력하세요.');
  assert.equal(world.srv.requests({ path: /\/api\/activate\/verify$/ }).length, 0);
  assert.equal(await authState(page), null, 'nothing saved on a refusal before the request');
  // A second text within 4 s disappears when the first one's time runs out.
  await page.clock.runFor(2000);
  await page.fill('#activation-server-url', '');
  await press();
  assert.equal((await box()).text, '서버 URL을 입력하세요.');
  await page.clock.runFor(2000);
  assert.equal((await box()).hidden, true);
  await page.clock.runFor(4000);

  const refusals = [
    { answer: { status: 403, json: { error: '<b>키가 틀렸습니다</b>' } }, text: '<b>키가 틀렸습니다</b>' },
    { answer: { status: 400, json: {} }, text: '활성화 실패' },
    { answer: { status: 502, text: '<html>bad gateway</html>' }, text: null },
  ];
  for (const r of refusals) {
    const hook = world.srv.intercept({ method: 'POST', path: '/api/activate/verify', times: 1, ...r.answer });
    await page.fill('#activation-server-url', world.srv.url + '/');
    await page.fill('#activation-key-input', ' 잘못된-키 ');
    await press();
    const shown = await box();
    if (r.text) assert.equal(shown.text, r.text);
    else assert.ok(shown.text && shown.text !== '활성화 실패', `the web view's parse error: ${shown.text}`);
    assert.equal(await kit.text(page, '#btn-do-activate'), '활성화');
    assert.equal(await page.isEnabled('#btn-do-activate'), true);
    const state = await authState(page);
    assert.equal(state.serverUrl, world.srv.url, 'the trailing "/" removed, saved before the request');
    assert.equal(state.activated, false);
    hook.remove();
    await page.clock.runFor(4000);
  }
  const body = JSON.parse(world.srv.requests({ path: '/api/activate/verify' }).at(-1).body);
  assert.equal(body.activationKey, '잘못된-키');
  assert.equal(world.srv.requests({ path: '/api/activate/verify' }).at(-1).headers.authorization, undefined);

  // While the request runs the button is disabled and says so.
  const pub = await kit.text(page, '#activation-pubkey');
  const key = world.srv.issueEnrolmentKey(pub, { username: '새 사용자' });
  const slow = world.srv.intercept({ method: 'POST', path: '/api/activate/verify', delay: 800, times: 1 });
  await page.fill('#activation-server-url', world.srv.url);
  await page.fill('#activation-key-input', key);
  await page.click('#btn-do-activate');
  assert.equal(await kit.text(page, '#btn-do-activate'), '활성화 중...');
  assert.equal(await page.isEnabled('#btn-do-activate'), false);
  await kit.waitVisible(page, '#screen-main');
  slow.remove();
  assert.equal(await kit.isHidden(page, '#screen-activation'), true);
  assert.equal(await kit.text(page, '#my-username-display'), '새 사용자');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('config.json'))), { username: '새 사용자' });
  const auth = await world.srv.waitFor((e) => e.kind === 'ws-in' && e.frame && e.frame.type === 'auth' && e.frame.publicKey === pub, 15000);
  assert.equal(auth.frame.token, (await authState(page)).token);
  assert.match(auth.frame.peerId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  await d.ctx.close();
});

test('the public key appears once it is stored, even late; the copy button never copies the placeholder', async () => {
  // Hold the first identity save back for 5 s, as a slow store would; note when it lands and every
  // text the public-key box shows.
  const d = await kit.openDevice(world, {
    initScript: () => {
      const orig = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === 'lorvex_identity_kp' && this.getItem(k) === null) {
          setTimeout(() => { orig.call(this, k, v); window.__identityWrittenAt = performance.now(); }, 5000);
          return;
        }
        return orig.call(this, k, v);
      };
      document.addEventListener('DOMContentLoaded', () => {
        const box = document.getElementById('activation-pubkey');
        window.__boxChanges = [];
        new MutationObserver(() => window.__boxChanges.push([performance.now(), box.textContent]))
          .observe(box, { childList: true, characterData: true, subtree: true });
      });
    },
  });
  const { page } = d;
  await page.evaluate(() => navigator.clipboard.writeText('이전 내용'));
  const label = await page.innerHTML('#btn-copy-pubkey');
  await page.click('#btn-copy-pubkey');
  await kit.sleep(200);
  assert.equal(await page.evaluate(() => window.__identityWrittenAt), undefined, 'pressed while the key was not stored');
  assert.equal(await kit.text(page, '#activation-pubkey'), '생성 중...');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '이전 내용');
  assert.equal(await page.innerHTML('#btn-copy-pubkey'), label);

  const pub = await kit.publicKeyText(page);
  assert.equal(pub, await page.evaluate(() => JSON.parse(localStorage.getItem('lorvex_identity_kp')).pub));
  assert.equal(pub.length, 124);
  const { changes, writtenAt } = await page.evaluate(() => ({ changes: window.__boxChanges, writtenAt: window.__identityWrittenAt }));
  assert.deepEqual(changes.map(([, t]) => t), [pub]);
  assert.ok(changes[0][0] >= writtenAt);
  await page.click('#btn-copy-pubkey');
  await page.waitForFunction(() => document.getElementById('btn-copy-pubkey').textContent === '✅ 복사됨');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pub);
  await page.waitForFunction((l) => document.getElementById('btn-copy-pubkey').innerHTML === l, label, { timeout: 4000 });
  assert.ok(await page.$('#btn-copy-pubkey use[href="#icon-copy"]'));
  await d.ctx.close();
});

test('signalling down at start-up and back later: grey dot, held join, reconnection', async () => {
  const d = await kit.readyDevice(world, '재연결');
  world.srv.refuseSockets(true);
  try {
    await d.page.reload();
    await kit.waitVisible(d.page, '#screen-main');
    await waitDotTitle(d.page, '서버 연결 끊김 (재연결 중...)');
    assert.equal((await dot(d.page)).online, false);
    // A room made while the session is down is joined once, after "auth_ok".
    world.srv.clearLog();
    await kit.createRoom(d.page, { name: '늦은 참가' });
  } finally {
    world.srv.refuseSockets(false);
  }
  await waitDotTitle(d.page, '서버 연결됨');
  assert.equal((await dot(d.page)).online, true);
  await kit.waitMembers(d.page, 1);
  await kit.sleep(300);
  assert.equal(kit.framesFrom(world, '재연결', 'join_room').length, 1);

  // A lost socket: grey again, then back by itself.
  world.srv.closeSocket(kit.peerIdOf(world, '재연결'));
  await waitDotTitle(d.page, '서버 연결 끊김 (재연결 중...)');
  await waitDotTitle(d.page, '서버 연결됨');
  await d.ctx.close();
});

test('a refused sign-in says so on the dot and no reconnection follows', async () => {
  const d = await kit.readyDevice(world, '거부됨', { clock: true });
  const { token } = await authState(d.page);
  const pub = await kit.text(d.page, '#activation-pubkey');
  world.srv.revokeToken(token);
  world.srv.closeSocket(kit.peerIdOf(world, '거부됨'));
  await waitDotTitle(d.page, '서버 연결 끊김 (재연결 중...)');
  await d.page.clock.runFor(2500);
  await waitDotTitle(d.page, '서버가 로그인을 거부했습니다 (재연결하지 않음)');
  assert.equal((await dot(d.page)).online, false);
  await d.page.clock.runFor(120000);
  await kit.sleep(300);
  const auths = world.srv.frames({ kind: 'ws-in', type: 'auth' }).filter((f) => f.frame.publicKey === pub);
  assert.equal(auths.length, 2, 'the first sign-in and the refused one, nothing after');
  assert.equal(await kit.isHidden(d.page, '#screen-main'), false);
  await d.ctx.close();
});

test('settings: blank fields change nothing; a new name shows at once; a new address serves the next request only', async () => {
  const other = await startDevServer({ port: 0, host: '127.0.0.1' });
  try {
    const d = await kit.readyDevice(world, '설정');
    const { page } = d;
    // The profile bar sits in the channel column, which opens with a room.
    await kit.createRoom(page, { name: '설정 방' });
    await page.click('#btn-settings');
    await kit.waitVisible(page, '#modal-settings');
    assert.equal(await page.inputValue('#settings-username'), '설정');
    assert.equal(await page.inputValue('#settings-server-url'), world.srv.url);
    await page.fill('#settings-username', '   ');
    await page.fill('#settings-server-url', '');
    await page.click('#btn-save-settings');
    await kit.waitHidden(page, '#modal-settings');
    assert.equal(await kit.text(page, '#my-username-display'), '설정');

    await page.click('#btn-settings');
    await page.fill('#settings-username', ' <i>새 이름</i> ');
    await page.fill('#settings-server-url', other.url + '/');
    await page.click('#btn-save-settings');
    await kit.waitHidden(page, '#modal-settings');
    assert.equal(await kit.text(page, '#my-username-display'), '<i>새 이름</i>');
    assert.equal(await kit.injectedElements(page), 0);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('config.json'))), { username: '<i>새 이름</i>' });
    assert.equal((await authState(page)).serverUrl, other.url);

    await kit.joinRoom(page, '11111111-1111-4111-8111-111111111111', '', { expectOpen: true });
    await kit.lastDialog(d, 'alert', (m) => m.startsWith('해당 방을'));
    assert.equal(other.requests({ path: /^\/api\/rooms\// }).length, 1, 'the look-up went to the new address');
    assert.equal((await dot(page)).online, true, 'the session stays on the old address');
    await d.ctx.close();
  } finally {
    await other.close();
  }
});

test('friend requests: refusals, a closed socket, a declined request, and the server friend list', async () => {
  const a = await kit.readyDevice(world, '요청자');
  const b = await kit.readyDevice(world, '<b>받는이</b>');
  const request = async (code) => {
    const seen = a.dialogs.length;
    if (await kit.isHidden(a.page, '#modal-add-friend')) await a.page.click('#btn-add-friend-ui');
    await a.page.fill('#friend-code-input', code);
    await a.page.click('#btn-generate-friend-req');
    const msg = await kit.lastDialog(a, 'alert', () => a.dialogs.length > seen);
    assert.equal(await kit.isHidden(a.page, '#modal-add-friend'), false, 'the dialog stays open');
    return msg;
  };
  await kit.createRoom(a.page, { name: '친구 방' });
  const code = await kit.text(b.page, '#my-friend-code');
  assert.equal(await request('  \n '), '상대방 친구 코드를 입력하세요.');
  assert.equal(await request(code.replace(/[2-9]/, '0')), '오류: Invalid Base58 character: 0');

  // Declined: nothing stored on B.
  b.answers.push(false);
  assert.equal(await request(code), '친구 요청을 전송했습니다. 상대방이 온라인이면 자동으로 연결됩니다.');
  assert.equal(await kit.lastDialog(b, 'confirm'), '요청자님이 친구 요청을 보냈습니다. 친구로 추가하시겠습니까?');
  await kit.sleep(300);
  assert.equal(await b.page.evaluate(() => localStorage.getItem('lorvex_friends')), null);

  // With the socket closed the request cannot leave, and the user is told so.
  world.srv.refuseSockets(true);
  try {
    world.srv.closeSocket(kit.peerIdOf(world, '요청자'));
    await waitDotTitle(a.page, '서버 연결 끊김 (재연결 중...)');
    const sentBefore = world.srv.frames({ kind: 'ws-in', type: 'friend_request' }).length;
    assert.equal(await request(code), '서버에 연결되어 있지 않아 친구 요청을 보내지 못했습니다. 연결된 뒤 다시 시도하세요.');
    assert.equal(world.srv.frames({ kind: 'ws-in', type: 'friend_request' }).length, sentBefore);
  } finally {
    world.srv.refuseSockets(false);
  }

  // A crafted request without a name or key is ignored.
  const confirms = b.dialogs.filter((x) => x.type === 'confirm').length;
  world.srv.sendFrame(kit.peerIdOf(world, '<b>받는이</b>'), { type: 'friend_request', fromPeerId: 'x', fromUsername: '', fromPublicKey: 'abc' });
  await kit.sleep(300);
  assert.equal(b.dialogs.filter((x) => x.type === 'confirm').length, confirms);

  // The server's friend list, asked at start-up: names as text, online by status 1.
  world.srv.addFriendship('요청자', '<b>받는이</b>');
  await a.page.reload();
  await a.page.waitForSelector('#friend-list .friend-item', { state: 'attached' });
  const friends = await a.page.$$eval('#friend-list .friend-item', (items) => items.map((li) => [
    li.textContent, li.querySelector('.status-dot').classList.contains('status-online')]));
  assert.deepEqual(friends, [['<b>받는이</b>', true]]);
  assert.ok(world.srv.requests({ path: '/api/friends' }).at(-1).headers.authorization.startsWith('Bearer '));
  await a.ctx.close();
  await b.ctx.close();
});

// Every received request used to open a blocking question, and the signalling session waited on
// each: a flood of requests held the page in dialogs and stopped room and connection set-up.
test('a flood of friend requests: a few questions a window, the rest asked later, one per requester, the session goes on', async () => {
  const b = await kit.readyDevice(world, '인기인');
  const peerId = kit.peerIdOf(world, '인기인');
  // A short window, so that the later questions come within the test; the cool-down stays a minute.
  await b.page.evaluate(() => { FriendRequestGate.WINDOW_MS = 400; });
  const request = (i) => ({ type: 'friend_request', fromPeerId: `p${i}`, fromUsername: `요청${i}`, fromPublicKey: `key-${i}` });
  const question = (n) => `${n}님이 친구 요청을 보냈습니다. 친구로 추가하시겠습니까?`;
  const confirms = () => b.dialogs.filter((x) => x.type === 'confirm').map((x) => x.message);
  const logged = (prefix) => b.console.filter((m) => m.text.startsWith(prefix)).length;
  const marker = async (text) => {
    world.srv.sendFrame(peerId, { type: 'error', error: text });
    await kit.until(() => b.console.some((m) => m.text === '[Signal Error]' + text), 5000);
  };

  // The flood comes within one window, however slowly a loaded machine takes it: the page's clock
  // stands still until it is in.
  await b.page.evaluate(() => { window.__realNow = Date.now; const at = Date.now(); Date.now = () => at; });
  // An accepted request whose storing never ends does not hold up the messages after it.
  await b.page.evaluate(() => {
    window.__addFriend = FriendCode.addFriend;
    FriendCode.addFriend = () => { window.__stuck = true; return new Promise(() => {}); };
  });
  world.srv.sendFrame(peerId, request(0));
  await marker('첫 표지');
  await b.page.waitForFunction(() => window.__stuck === true);
  assert.deepEqual(confirms(), [question('요청0')]);
  await b.page.evaluate(() => { FriendCode.addFriend = window.__addFriend; });

  // Forty more, and the first requester again: decided by a list or two, not one each; two more
  // questions in this window; the first requester, taken already, is not asked again; sixteen
  // requesters wait, the other twenty-two are dropped.
  const listsBefore = world.srv.requests({ path: '/api/friends' }).length;
  for (let i = 1; i <= 40; i++) {
    world.srv.sendFrame(peerId, request(i));
    if (i % 10 === 0) world.srv.sendFrame(peerId, request(0));
  }
  await marker('둘째 표지');
  await kit.until(() => logged('[Friend Request] not asked (too many waiting)') === 22, 10000);
  assert.deepEqual(confirms().slice(0, 3), ['요청0', '요청1', '요청2'].map(question));
  const lists = world.srv.requests({ path: '/api/friends' }).length - listsBefore;
  assert.ok(lists >= 1 && lists <= 3, `${lists} list requests for 44 friend requests`);
  await b.page.evaluate(() => { Date.now = window.__realNow; });

  // Window after window, the waiting ones are asked in arrival order.
  const later = Array.from({ length: 16 }, (_, i) => question(`요청${i + 3}`));
  await kit.until(() => confirms().length === 19, 15000);
  assert.deepEqual(confirms().slice(3), later);
  await kit.until(() => b.dialogs.filter((x) => x.type === 'alert' && x.message.endsWith('님이 친구로 추가되었습니다.')).length === 18);
  const stored = await b.page.evaluate(() => JSON.parse(localStorage.getItem('lorvex_friends')));
  assert.deepEqual(Object.keys(stored).sort(), Array.from({ length: 18 }, (_, i) => `p${i + 1}`).sort());
  await kit.sleep(1000);
  assert.equal(confirms().length, 19);
  assert.deepEqual(b.errors, []);
  await b.ctx.close();
});

// One table of friend-request sequences. The server keeps every request and, when a device signs in,
// sends it what it has not been sent yet and the requests of its account's friendships; a page
// decides each request by a server friend list fetched after it arrived. However the requests go
// (a target closed or offline or not yet enrolled, crossing requests, restarts, reloads, a lost
// socket, a repetition, a key enrolled anew), both server lists, both pages' lists and both
// friends.json end up holding the other exactly once; nobody is asked about its own request, and
// each pair sends a few requests at most. After a decline nobody holds anybody, and the decliner is
// not asked again in that run.
//
// Letters stand for devices: in `expect`, questions are the requesters each device was asked about,
// in order; stored are the friends in its friends.json (local storage here), one letter per record;
// told those it was told were added (stored unless given); friends are those its server list and
// its page's friend list show; sent counts the requests each way, by pair of letters ("ab": A to B).
// A device enrolled anew under another name is its capital letter under that name.
const QUESTION_TAIL = '님이 친구 요청을 보냈습니다. 친구로 추가하시겠습니까?';
const ADDED_TAIL = '님이 친구로 추가되었습니다.';
const TARGET_OFFLINE = '대상 사용자가 접속해 있지 않습니다.';
const TARGET_UNKNOWN = '대상 공개키로 등록된 기기가 없습니다.';
const MAX_REQUESTS_A_PAIR = 4;
const BOTH_FRIENDS = { stored: { a: 'b', b: 'a' }, friends: { a: 'b', b: 'a' } };
const B_ASKED = { questions: { a: '', b: 'a' }, ...BOTH_FRIENDS };
const NOBODY_ASKED = { questions: { a: '', b: '' }, ...BOTH_FRIENDS };
const A_ASKED = { questions: { a: 'b', b: '' }, ...BOTH_FRIENDS };

// Holds the friend requests that reach the page while `__holdFriendRequests` is set; they are
// handed on, in order, by `__passFriendRequests()`. A page started with "__holdFriendRequests" in
// its local storage holds from its first frame.
function holdableFriendRequests() {
  try {
    if (localStorage.getItem('__holdFriendRequests') === '1') {
      localStorage.removeItem('__holdFriendRequests');
      window.__holdFriendRequests = true;
    }
  } catch { /* a page without storage (about:blank) */ }
  const Native = window.WebSocket;
  const held = [];
  const isRequest = (data) => { try { return JSON.parse(data).type === 'friend_request'; } catch { return false; } };
  window.__passFriendRequests = () => {
    window.__holdFriendRequests = false;
    for (const pass of held.splice(0)) pass();
  };
  window.WebSocket = class extends Native {
    get onmessage() { return super.onmessage; }
    set onmessage(fn) {
      super.onmessage = fn && ((e) => {
        if (window.__holdFriendRequests && isRequest(e.data)) held.push(() => fn.call(this, e));
        else fn.call(this, e);
      });
    }
  };
}

// B asks A and goes away (its socket lost, or the program closed); A accepts meanwhile and its
// alert stays open `alertMs`; B comes back and, when `again`, asks again.
async function askedThenGone({ a, b }, s, { alertMs = 0, quit = false, again = true, restartA = false }) {
  let bGone;
  const gone = new Promise((resolve) => { bGone = resolve; });
  let alertClosed;
  const closed = new Promise((resolve) => { alertClosed = resolve; });
  a.hold = (d) => {
    if (d.type === 'confirm') return gone;
    if (d.message.endsWith(ADDED_TAIL)) return kit.sleep(alertMs).then(alertClosed);
    return null;
  };
  await s.ask(b, a);
  await kit.until(() => a.dialogs.some((x) => x.type === 'confirm'));
  await (quit ? s.quit(b) : s.leave(b));
  bGone();
  await closed;
  if (restartA) await s.restart(a);
  await (quit ? s.start(b) : s.comeBack(b));
  if (again) await s.ask(b, a);
}

const FRIEND_SCENES = [
  { label: 'both online: A asks B, who accepts; B\'s answer completes the pair', letters: 'ab',
    steps: async ({ a, b }, s) => { await s.ask(a, b); },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 1 } } },
  { label: 'an unrelated server error reaches A right after its request', letters: 'ab',
    steps: async ({ a, b }, s) => {
      const release = s.holdQuestion(b);
      await s.ask(a, b);
      await s.asked(b);
      await s.serverError(a, '저장 공간이 가득 찼습니다.');
      release();
    },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 1 } } },
  // B's key work is slowed, so that the second request comes while B's answer to the first is still
  // on its way; a question it reached would come after the short cool-down.
  { label: 'a repeated request: A asks B twice; B is asked once', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await b.page.evaluate(() => {
        FriendRequestGate.COOLDOWN_MS = 500;
        const importKey = CryptoHelper.importPublicKey.bind(CryptoHelper);
        CryptoHelper.importPublicKey = (text) => new Promise((resolve) => setTimeout(resolve, 300)).then(() => importKey(text));
      });
      const release = s.holdQuestion(b);
      await s.ask(a, b);
      await s.ask(a, b);
      release();
    },
    expect: { ...B_ASKED, sent: { ab: 2, ba: 1 } } },
  // A's request waits on the server; B is asked about it as soon as it signs in again.
  { label: 'B\'s socket is down when A asks; B is asked once back, then asks A too', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await s.leave(b);
      await s.ask(a, b);
      await s.refused(a, TARGET_OFFLINE);
      await s.comeBack(b);
      await s.asked(b);
      await s.ask(b, a);
    },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 2 } } },
  { label: 'one closed when asked, then asking back: B starts, is asked, and asks A too', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await s.quit(b);
      await s.ask(a, b);
      await s.refused(a, TARGET_OFFLINE);
      await s.start(b);
      await s.asked(b);
      await s.ask(b, a);
    },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 2 } } },
  // B's key work waits until its socket is down, so its answer cannot leave; it goes once the
  // socket is back.
  { label: 'B accepts while its socket is down; A asks again once B is back', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await b.page.evaluate(() => {
        const importKey = CryptoHelper.importPublicKey.bind(CryptoHelper);
        const opened = new Promise((resolve) => { window.__openKeyWork = resolve; });
        CryptoHelper.importPublicKey = (text) => opened.then(() => importKey(text));
      });
      await s.ask(a, b);
      await s.asked(b);
      await s.leave(b);
      await b.page.evaluate(() => window.__openKeyWork());
      await kit.until(() => b.console.some((m) => m.text.startsWith('[Friend Request] not connected')));
      await s.comeBack(b);
      await s.ask(a, b);
    },
    expect: { ...B_ASKED, sent: { ab: 2, ba: 1 } } },
  // The server drops B's socket without a word while B's question is open: the answer B sends
  // meanwhile is lost with the socket, and goes again once B is signed in again.
  { label: 'the socket dropped while the question is open; B accepts', letters: 'ab',
    steps: async ({ a, b }, s) => {
      const release = s.holdQuestion(b);
      await s.ask(a, b);
      await s.asked(b);
      world.srv.refuseSockets(true);
      world.srv.dropSocket(kit.peerIdOf(world, b.username));
      release();
      await waitDotTitle(b.page, '서버 연결 끊김 (재연결 중...)');
      await s.comeBack(b);
    },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 1 } } },
  { label: 'asked before enrolment, then asking back: B enrols, is asked, and asks A too', letters: 'ab', unenrolled: 'b',
    steps: async ({ a, b }, s) => {
      await s.ask(a, b);
      await s.refused(a, TARGET_UNKNOWN);
      await s.enrol(b);
      await s.asked(b);
      await s.ask(b, a);
    },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 2 } } },
  { label: 'crossing requests: A and B ask each other at once', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await s.holdRequests(a);
      await s.holdRequests(b);
      await s.ask(a, b);
      await s.ask(b, a);
      await s.passRequests(a);
      await s.passRequests(b);
    },
    expect: { ...NOBODY_ASKED, sent: { ab: 1, ba: 1 } } },
  { label: 'two requests in flight: A asks C, then B, whose socket is down; C accepts, B is asked once back', letters: 'abc',
    steps: async ({ a, b, c }, s) => {
      const release = s.holdQuestion(c);
      await s.ask(a, c);
      await s.asked(c);
      await s.leave(b);
      await s.ask(a, b);
      await s.refused(a, TARGET_OFFLINE);
      release();
      await kit.until(() => a.dialogs.some((x) => x.message.endsWith(ADDED_TAIL)));
      await s.comeBack(b);
      await s.asked(b);
      await s.ask(b, a);
    },
    expect: { questions: { a: '', b: 'a', c: 'a' }, stored: { a: 'bc', b: 'a', c: 'a' }, friends: { a: 'bc', b: 'a', c: 'a' },
      sent: { ab: 1, ba: 2, ac: 1, ca: 1 } } },
  ...[0, 7000].map((alertMs) => ({
    label: `B asks A and its socket goes; A accepts, its alert open ${alertMs / 1000} s; B comes back and asks again`, letters: 'ab',
    steps: (d, s) => askedThenGone(d, s, { alertMs }),
    expect: { ...A_ASKED, sent: { ab: 1, ba: 2 } },
  })),
  { label: 'ask and quit, the other accepting: B asks A and closes; A accepts; B starts again', letters: 'ab',
    steps: (d, s) => askedThenGone(d, s, { quit: true, again: false }),
    expect: { ...A_ASKED, sent: { ab: 1, ba: 1 } } },
  { label: 'ask and quit, both restarting, asking again: A restarts after accepting, B starts and asks again', letters: 'ab',
    steps: (d, s) => askedThenGone(d, s, { quit: true, restartA: true }),
    expect: { ...A_ASKED, sent: { ab: 1, ba: 2 } } },
  // B's requests are held at its start, so that it asks before it hears of A's request.
  { label: 'each asking while the other is closed: A asks closed B and closes; B starts and asks closed A; A starts', letters: 'ab', shot: 'friends-each-asked-while-closed',
    steps: async ({ a, b }, s) => {
      await s.quit(b, { holdRequests: true });
      await s.ask(a, b);
      await s.refused(a, TARGET_OFFLINE);
      await s.quit(a);
      await s.start(b);
      await s.ask(b, a);
      await s.refused(b, TARGET_OFFLINE);
      await s.passRequests(b);
      await s.start(a);
    },
    expect: { ...NOBODY_ASKED, sent: { ab: 1, ba: 1 } } },
  // A would decline if it were asked about its own request.
  { label: 'asked, restarted, the other asking: A asks closed B and restarts; B starts and asks A', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await s.quit(b, { holdRequests: true });
      await s.ask(a, b);
      await s.refused(a, TARGET_OFFLINE);
      await s.restart(a);
      a.answers.push(false);
      await s.start(b);
      await s.ask(b, a);
      await s.passRequests(b);
    },
    expect: { ...NOBODY_ASKED, sent: { ab: 1, ba: 1 } } },
  { label: 'a reload between request and answer: A reloads while B\'s question is open', letters: 'ab',
    steps: async ({ a, b }, s) => {
      const release = s.holdQuestion(b);
      await s.ask(a, b);
      await s.asked(b);
      await s.restart(a);
      release();
    },
    expect: { ...B_ASKED, sent: { ab: 1, ba: 1 } } },
  // B's key is enrolled again under another name, a new account: A, holding the key, files it anew
  // under its new name without a question, and the new account gets the friendship.
  { label: 'a key enrolled anew: B\'s key enrolled again under another name asks A', letters: 'ab', shot: 'friends-key-enrolled-anew',
    steps: async ({ a, b }, s) => {
      await s.ask(a, b);
      await s.asked(b);
      await kit.until(() => a.dialogs.some((x) => x.message.endsWith(ADDED_TAIL)));
      await s.enrolAnew(b);
      await s.ask(b, a);
    },
    expect: { questions: { a: '', b: 'a' }, stored: { a: 'B', b: 'a' }, told: { a: 'b', b: 'a' }, friends: { a: 'Bb', b: 'a' },
      sent: { ab: 1, ba: 3 } } },
  { label: 'a key enrolled anew after A answered it: B asks A, A accepts, B\'s key enrolled again under another name asks A', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await s.ask(b, a);
      await s.asked(a);
      await kit.until(() => b.dialogs.some((x) => x.message.endsWith(ADDED_TAIL)));
      await s.enrolAnew(b);
      await s.ask(b, a);
    },
    // A sent its one request back to this key before: the server counts that request for the key's new
    // account, and the new account, holding A, answers A's request at its sign-in.
    expect: { questions: { a: 'b', b: '' }, stored: { a: 'B', b: 'a' }, told: { a: 'b', b: 'a' }, friends: { a: 'Bb', b: 'a' },
      sent: { ab: 1, ba: 3 } } },
  // A question a request reached would come after the short cool-down.
  { label: 'a decline: B declines A, and is not asked again in that run', letters: 'ab',
    steps: async ({ a, b }, s) => {
      await b.page.evaluate(() => { FriendRequestGate.COOLDOWN_MS = 300; });
      b.answers.push(false);
      await s.ask(a, b);
      await s.asked(b);
      await kit.sleep(500);
      await s.ask(a, b);
    },
    expect: { questions: { a: '', b: 'a' }, stored: { a: '', b: '' }, friends: { a: '', b: '' }, sent: { ab: 2 } } },
  { label: 'a decline, then a new run of B: asked again, B accepts', letters: 'ab',
    steps: async ({ a, b }, s) => {
      b.answers.push(false);
      await s.ask(a, b);
      await s.asked(b);
      await s.restart(b);
      await s.ask(a, b);
    },
    expect: { questions: { a: '', b: 'aa' }, ...BOTH_FRIENDS, sent: { ab: 2, ba: 1 } } },
];

const SCENE_NAMES = { a: '가온', b: '바름', c: '시원' };
let sceneCount = 0;
for (const scene of FRIEND_SCENES) {
  test(`friend requests: ${scene.label}`, { timeout: 180000 }, async () => {
    const n = ++sceneCount;
    const devices = {};
    const keys = {};
    for (const l of scene.letters) {
      const username = `${SCENE_NAMES[l]}${n}`;
      const opts = { initScript: holdableFriendRequests };
      let d;
      if ((scene.unenrolled || '').includes(l)) {
        d = await kit.openDevice(world, opts);
        d.username = username;
      } else {
        d = await kit.readyDevice(world, username, opts);
        await kit.createRoom(d.page, { name: '친구 방' }); // the add-friend button is in the room view
      }
      devices[l] = d;
      keys[l] = await kit.publicKeyText(d.page);
    }
    const letterOf = Object.fromEntries(Object.entries(devices).map(([l, d]) => [d.username, l]));
    const letters = (names) => names.map((x) => letterOf[x] ?? `?${x}`).join('');
    const codes = {};
    for (const [l, d] of Object.entries(devices)) {
      await d.page.waitForFunction(() => document.getElementById('my-friend-code').textContent.length === 148);
      codes[l] = await kit.text(d.page, '#my-friend-code');
    }
    const letterOfDevice = (d) => Object.keys(devices).find((l) => devices[l] === d);
    // A request is the sender's by the public key its payload carries, whatever name it is under.
    const requests = () => world.srv.frames({ kind: 'ws-in', type: 'friend_request' });
    const sentBy = (d) => requests().filter((f) => f.frame.payload && f.frame.payload.publicKey === keys[letterOfDevice(d)]).length;
    const confirmsOf = (d) => d.dialogs.filter((x) => x.type === 'confirm');
    const signedIn = (d) => world.srv.peers().some((p) => p.username === d.username);
    // A started page is on the main screen, signed in, in its room view.
    const ready = async (d) => {
      await kit.waitVisible(d.page, '#screen-main');
      await d.page.waitForSelector('#online-indicator.online', { timeout: 30000 });
      await d.page.click('#room-list .room-item');
      await kit.waitVisible(d.page, '#chat-screen');
    };
    const asksSeen = new Map();

    const s = {
      async ask(from, to) {
        const sent = sentBy(from);
        const seen = from.dialogs.length;
        await from.page.click('#btn-add-friend');
        await from.page.fill('#friend-code-input', codes[letterOfDevice(to)]);
        await from.page.click('#btn-generate-friend-req');
        // A friend filed meanwhile may be told first.
        const answer = () => from.dialogs.slice(seen).find((x) => x.type === 'alert' && !x.message.endsWith(ADDED_TAIL));
        await kit.until(answer);
        assert.equal(answer().message, '친구 요청을 전송했습니다. 상대방이 온라인이면 자동으로 연결됩니다.');
        await from.page.click('#modal-add-friend .modal-close');
        await kit.until(() => sentBy(from) > sent);
      },
      // The device's next question, beyond those already waited for, has been asked.
      async asked(d) {
        const next = (asksSeen.get(d) ?? 0) + 1;
        asksSeen.set(d, next);
        await kit.until(() => confirmsOf(d).length >= next, 20000);
      },
      // The device's next question stays open until the returned function is called.
      holdQuestion(d) {
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        d.hold = (x) => (x.type === 'confirm' ? held : null);
        return release;
      },
      // Requests reaching the device wait, unseen, until passRequests.
      holdRequests: (d) => d.page.evaluate(() => { window.__holdFriendRequests = true; }),
      passRequests: (d) => d.page.evaluate(() => window.__passFriendRequests()),
      // The program keeps running; its socket is lost, and no new one is let in until comeBack.
      async leave(d) {
        world.srv.refuseSockets(true);
        world.srv.closeSocket(kit.peerIdOf(world, d.username));
        await waitDotTitle(d.page, '서버 연결 끊김 (재연결 중...)');
      },
      async comeBack(d) {
        world.srv.refuseSockets(false);
        await d.page.waitForSelector('#online-indicator.online', { timeout: 30000 });
      },
      // The program closed: nothing of its run is left. `holdRequests`: its next start holds the
      // requests that reach it until passRequests.
      async quit(d, { holdRequests = false } = {}) {
        if (holdRequests) await d.page.evaluate(() => localStorage.setItem('__holdFriendRequests', '1'));
        await d.page.goto('about:blank');
        await kit.until(() => !signedIn(d));
      },
      async start(d) {
        await d.page.goto(world.web.origin + '/ui/index.html');
        await ready(d);
      },
      async restart(d) {
        await d.page.reload();
        await ready(d);
      },
      async enrol(d) {
        await kit.enrol(world, d, d.username);
        await kit.createRoom(d.page, { name: '친구 방' });
      },
      // The device's key enrolled again, under the capital letter's name.
      async enrolAnew(d) {
        await d.page.evaluate(() => {
          const auth = JSON.parse(localStorage.getItem('auth_config.json'));
          localStorage.setItem('auth_config.json', JSON.stringify({ ...auth, token: null, activated: false }));
        });
        await d.page.reload();
        await kit.waitVisible(d.page, '#screen-activation');
        const l = letterOfDevice(d);
        d.username = `${SCENE_NAMES[l]}새${n}`;
        letterOf[d.username] = l.toUpperCase();
        await kit.enrol(world, d, d.username);
        await d.page.click('#room-list .room-item');
        await kit.waitVisible(d.page, '#chat-screen');
      },
      // The server's answer to the request just sent has reached the page.
      async refused(d, text) {
        await kit.until(() => d.console.some((m) => m.text === '[Signal Error]' + text));
      },
      async serverError(d, text) {
        world.srv.sendFrame(kit.peerIdOf(world, d.username), { type: 'error', error: text });
        await kit.until(() => d.console.some((m) => m.text === '[Signal Error]' + text));
      },
    };

    const serverList = async (d) => {
      const { token } = await authState(d.page);
      const res = await fetch(world.srv.url + '/api/friends', { headers: { Authorization: `Bearer ${token}` } });
      return (await res.json()).friends.map((f) => f.username);
    };
    const shownList = (d) => d.page.$$eval('#friend-list .friend-item', (items) => items.map((li) => li.textContent));
    const storedList = async (d) => Object.values(await d.page.evaluate(() => JSON.parse(localStorage.getItem('lorvex_friends') || '{}')))
      .map((f) => f.username);
    const sorted = (text) => [...text].sort().join('');
    const outcome = async () => {
      const out = { questions: {}, stored: {}, listed: {}, shown: {}, sent: {} };
      for (const [l, d] of Object.entries(devices)) {
        out.questions[l] = letters(confirmsOf(d).map((x) => x.message.replace(QUESTION_TAIL, '')));
        out.stored[l] = sorted(letters(await storedList(d)));
        out.listed[l] = sorted(letters(await serverList(d)));
        out.shown[l] = sorted(letters(await shownList(d)));
        for (const [to, key] of Object.entries(keys)) {
          const hash = createHash('sha256').update(key, 'utf8').digest('hex');
          const count = requests().filter((f) => f.frame.payload && f.frame.payload.publicKey === keys[l]
            && f.frame.targetPublicKeyHash === hash).length;
          if (count) out.sent[l + to] = count;
        }
      }
      return out;
    };
    const { friends, told = scene.expect.stored, ...rest } = scene.expect;
    const expected = { ...rest, listed: friends, shown: friends };
    const added = (d) => sorted(letters(d.dialogs.filter((x) => x.type === 'alert' && x.message.endsWith(ADDED_TAIL))
      .map((x) => x.message.slice(0, -ADDED_TAIL.length))));
    const matches = async () => { try { assert.deepEqual(await outcome(), expected); return true; } catch { return false; } };

    try {
      await scene.steps(devices, s);
      await kit.until(matches, 30000).catch(() => {});
      await kit.sleep(2000); // nothing more follows, the lists' second look included
      const got = await outcome();
      assert.deepEqual(got, expected);
      for (const [pair, count] of Object.entries(got.sent)) {
        assert.ok(count + (got.sent[pair[1] + pair[0]] ?? 0) <= MAX_REQUESTS_A_PAIR, `${pair}: a few requests at most`);
      }
      for (const [l, d] of Object.entries(devices)) {
        assert.equal(added(d), told[l], `${l}: told once of each friend it filed`);
        assert.deepEqual(d.errors, []);
        if (scene.shot) await kit.screenshot(d.page, `${scene.shot}-${l}`);
      }
    } finally {
      world.srv.refuseSockets(false);
      for (const d of Object.values(devices)) await d.ctx.close();
    }
  });
}

// The server's list is outside input: an entry whose name cannot even be turned into text is shown
// without a name, and the entries around it are still listed.
test('a server friend list with entries that are not text: every entry is listed', async () => {
  world.srv.intercept({ method: 'GET', path: '/api/friends', json: { friends: [
    { username: '앞', status: 1 }, { username: { toString: 1 }, status: 1 }, null, { username: 7, status: '1' },
    { username: ['a', 'b'], status: 0 }, { username: '뒤', status: 0 },
  ] } });
  const auth = JSON.stringify({ serverUrl: world.srv.url, token: null, username: null, deviceId: null, activated: false });
  const d = await kit.openDevice(world, {
    initScript: { fn: (a) => { if (!localStorage.getItem('auth_config.json')) localStorage.setItem('auth_config.json', a); }, arg: auth },
  });
  const failed = () => d.console.some((m) => m.text.startsWith('친구 목록 로딩 실패'));
  await kit.until(async () => failed() || await d.page.$('#friend-list .friend-item'), 15000);
  const friends = await d.page.$$eval('#friend-list .friend-item', (items) => items.map((li) => [
    li.textContent, li.querySelector('.status-dot').classList.contains('status-online')]));
  assert.deepEqual(friends, [['앞', true], ['', true], ['', false], ['7', false], ['a,b', false], ['뒤', false]]);
  assert.equal(failed(), false, 'no failure was logged');
  assert.deepEqual(d.errors, []);
  await d.ctx.close();
});

// Room names and channel records reach the history from the server's room answers as received; one
// that cannot be turned into text must not stop start-up (the enrolment button would stay inert) or
// the drawing of the room.
test('history records whose names are not text: start-up finishes, the rail and the room are drawn', async () => {
  const odd = '{"toString":1}';
  const history = `{"r1":{"name":${odd},"channels":[{"id":${odd},"name":${odd},"position":0},`
    + `{"id":"c2","name":"둘째","position":1}],"messages":{},"persistent":false},`
    + `"r2":{"name":"보통 방","channels":[],"messages":{},"persistent":false}}`;
  const d = await kit.openDevice(world, {
    initScript: {
      fn: (h) => { if (!localStorage.getItem('history.json')) localStorage.setItem('history.json', h); },
      arg: history,
    },
  });
  await kit.publicKeyText(d.page);
  await d.page.click('#btn-do-activate');
  await kit.waitVisible(d.page, '#activation-error');
  assert.equal(await kit.text(d.page, '#activation-error'), '활성화 키를 입력하세요.', 'the enrolment button answers');
  assert.deepEqual((await kit.railRooms(d.page)).map((r) => r.name), ['', '보통 방']);
  await kit.enrol(world, d, '이상한방');
  await d.page.locator('#room-list .room-item').first().click();
  await kit.waitVisible(d.page, '#chat-screen');
  assert.deepEqual((await kit.channels(d.page)).map((c) => c.name), ['', '둘째']);
  assert.equal(await kit.text(d.page, '#chat-title'), '# ');
  assert.equal(await kit.text(d.page, '#chat-members-count'), '오프라인 (기록)');
  assert.deepEqual(d.errors, []);
  await d.ctx.close();
});
