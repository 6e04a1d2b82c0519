'use strict';
// The look that carries the layout and the palette, read back as computed values: the column widths
// with and without a room shown, region and bubble colours, the dialogs' layering, class `hidden`,
// one-line cuts. Screenshots of the enrolment screen and of the main screen go to test-output/.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startStaticServer, launchBrowser, ROOT } = require('./helpers/browser.js');
const { openCorePage, showChatView } = require('./fixtures/page/harness.js');

const OUT = path.join(ROOT, 'test-output');
const VIEWPORT = { width: 1000, height: 640 };
const FONT_STACK = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';

let server;
let browser;
let session;
let page;
before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  server = await startStaticServer();
  browser = await launchBrowser();
  session = await openCorePage(browser, server, { contextOptions: { viewport: VIEWPORT } });
  page = session.page;
});
after(async () => {
  await session?.context.close();
  await browser?.close();
  await server?.close();
});

// Reads [selector, property] pairs; pseudo elements as "selector::before".
const computed = (pairs) => page.evaluate((list) => list.map(([sel, prop]) => {
  const [base, pseudo] = sel.split('::');
  const el = document.querySelector(base);
  if (!el) return `missing ${base}`;
  return getComputedStyle(el, pseudo ? '::' + pseudo : null).getPropertyValue(prop);
}), pairs);

async function assertStyles(rows) {
  const got = await computed(rows.map(([sel, prop]) => [sel, prop]));
  rows.forEach(([sel, prop, want], i) => assert.equal(got[i], want, `${sel} ${prop}`));
}

const box = (sel) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height, right: r.right };
}, sel);

const setRoomSelected = (on) => page.evaluate((v) => document.getElementById('screen-main').classList.toggle('room-selected', v), on);
// Waits until every running transition has ended (a loaded machine can stretch them).
const settle = () => page.waitForFunction(() => document.getAnimations().length === 0, null, { polling: 50, timeout: 10000 });

// Drawn as the flows draw them: a few rooms, channels, friends and bubbles, every text as text.
async function fillMainScreen() {
  await page.evaluate(() => {
    const make = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text != null) e.textContent = text; return e; };
    const icon = (id) => {
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
      use.setAttribute('href', '#' + id); svg.appendChild(use); return svg;
    };
    const rooms = document.getElementById('room-list');
    [['보안 연구회', '4개 메시지 · 영구 저장', true], ['주말 모임', '0개 메시지', false]].forEach(([name, meta, active]) => {
      const li = make('li', 'room-item' + (active ? ' active' : ''));
      const info = make('div', 'room-info');
      info.append(make('div', 'room-name', name), make('div', 'room-meta', meta));
      li.append(make('div', 'room-icon', '🏠'), info);
      rooms.appendChild(li);
    });
    const channels = document.getElementById('channel-list');
    [['일반', true], ['자유-대화', false], ['아주-긴-채널-이름-공지사항-그리고-더-긴-이름', false]].forEach(([name, active]) => {
      const li = make('li', 'channel-item' + (active ? ' active' : ''));
      const hash = make('span', 'channel-hash'); hash.appendChild(icon('icon-hash'));
      li.append(hash, make('span', 'channel-name', name));
      channels.appendChild(li);
    });
    const friends = document.getElementById('friend-list');
    [['보라', true], ['하늘', false]].forEach(([name, online]) => {
      const li = make('li', 'friend-item');
      li.append(make('div', 'status-dot' + (online ? ' status-online' : '')), document.createTextNode(name));
      friends.appendChild(li);
    });
    document.getElementById('channel-room-title').textContent = '보안 연구회';
    document.getElementById('chat-title').textContent = '보안 연구회';
    document.getElementById('chat-members-count').textContent = '2명';
    document.getElementById('my-friend-code').textContent = '3mJr7-AVFki-6Kh2N-xQe9P-Rt1bZ';
    document.getElementById('online-indicator').classList.add('online');
    const core = globalThis.__core;
    core.myUsername = '나리';
    document.getElementById('my-username-display').textContent = '나리';
    core.appendMessageToFeed({ sender: '보라', text: '안녕하세요! 오늘 회의 자료 공유할게요 🙂', timestamp: '오후 03:04', file: null });
    core.appendMessageToFeed({ sender: '나리', text: '네, 좋아요. <b>굵게</b>는 글자 그대로 보입니다.', timestamp: '오후 03:05', file: null });
    core.appendMessageToFeed({ sender: '보라', text: '[파일 수신 완료]', timestamp: '오후 03:06',
      file: { name: '회의자료.pdf', size: 1500000, url: 'file:///home/u/Downloads/회의자료.pdf' } });
    core.appendMessageToFeed({ sender: '[오프라인 메시지]', text: '어제 남긴 메시지입니다.', timestamp: '오후 9:15:02', file: null });
    core.appendMessageToFeed({ sender: '나리', text: 'ㅋ'.repeat(120), timestamp: '오후 03:07', file: null });
  });
}

test('base rules: one font stack on every element, no page scroll, icons 16 by 16, the sprite not shown', async () => {
  await assertStyles([
    ['body', 'background-color', 'rgb(30, 30, 30)'],
    ['body', 'color', 'rgb(240, 240, 240)'],
    ['body', 'overflow', 'hidden'],
    ['body', 'user-select', 'none'],
    ['#message-input', 'user-select', 'text'],
    ['button#btn-do-activate', 'font-family', FONT_STACK],
    ['input#activation-server-url', 'font-family', FONT_STACK],
    ['h1.activation-title', 'font-family', FONT_STACK],
    ['.pubkey-display', 'font-family', '"JetBrains Mono", monospace'],
    ['#activation-key-input', 'font-family', '"JetBrains Mono", monospace'],
    ['.user-friend-code', 'font-family', '"Cascadia Code", Consolas, monospace'],
    ['.fingerprint-value', 'font-family', '"Cascadia Code", Consolas, monospace'],
    ['#btn-settings svg', 'width', '16px'],
    ['#btn-settings svg', 'height', '16px'],
    ['#btn-settings svg', 'flex-shrink', '0'],
    ['.icon-sprite', 'display', 'none'],
    ['.danger', 'color', 'rgb(244, 135, 113)'],
  ]);
});

test('class hidden wins over every display rule', async () => {
  // The main screen, the welcome view and the file chooser all have display rules of their own.
  await assertStyles([
    ['#screen-main', 'display', 'none'],
    ['#chat-screen', 'display', 'none'],
    ['#file-input', 'display', 'none'],
    ['#activation-error', 'display', 'none'],
    ['#modal-settings', 'display', 'none'],
    ['#screen-activation', 'display', 'flex'],
  ]);
  await page.evaluate(() => document.getElementById('welcome-screen').classList.add('hidden'));
  await assertStyles([['#welcome-screen', 'display', 'none']]);
  await page.evaluate(() => document.getElementById('welcome-screen').classList.remove('hidden'));
});

test('screenshot: the enrolment screen at load', async () => {
  await page.screenshot({ path: path.join(OUT, 'page-enrolment.png'), animations: 'disabled' });
  const logo = await box('.activation-box');
  assert.ok(logo.width <= 440 && logo.width > 400, `box width ${logo.width}`);
  assert.ok(Math.abs(logo.x + logo.width / 2 - VIEWPORT.width / 2) < 1, 'the box is centred');
  await assertStyles([
    ['.activation-overlay', 'position', 'fixed'],
    ['.activation-overlay', 'z-index', '2000'],
    ['.activation-box', 'background-color', 'rgb(37, 37, 38)'],
    ['.activation-logo', 'color', 'rgb(96, 165, 250)'],
    ['.pubkey-display', 'color', 'rgb(78, 201, 176)'],
    ['.btn-activate', 'background-color', 'rgb(29, 111, 164)'],
    ['.activation-error', 'background-color', 'rgb(58, 26, 26)'],
    ['.activation-error', 'color', 'rgb(244, 135, 113)'],
  ]);
});

test('the enrolment button looks disabled while disabled', async () => {
  await page.evaluate(() => { document.getElementById('btn-do-activate').disabled = true; });
  await assertStyles([
    ['.btn-activate', 'background-color', 'rgb(62, 62, 66)'],
    ['.btn-activate', 'color', 'rgb(128, 128, 128)'],
    ['.btn-activate', 'cursor', 'not-allowed'],
  ]);
  await page.evaluate(() => { document.getElementById('btn-do-activate').disabled = false; });
});

test('columns: rail 240 and channel column 0 with no room shown; 72 and 240 with one; chat area the rest', async () => {
  await showChatView(page);
  await fillMainScreen();
  const widths = async () => ({ rail: (await box('.rooms-rail')).width, panel: (await box('.channels-panel')).width, chat: (await box('.chat-area')).width });

  await setRoomSelected(false);
  await settle();
  assert.deepEqual(await widths(), { rail: 240, panel: 0, chat: VIEWPORT.width - 240 });
  await assertStyles([
    ['.channels-panel', 'visibility', 'hidden'],
    ['.channels-panel', 'pointer-events', 'none'],
    ['.channels-panel', 'border-right-width', '0px'],
    ['.room-item', 'min-height', '52px'],
    ['.room-item', 'border-radius', '14px'],
    ['.rail-btn', 'height', '42px'],
  ]);

  // The channel column opens at once; only the rail's width moves.
  await setRoomSelected(true);
  assert.equal((await box('.channels-panel')).width, 240);
  await assertStyles([
    ['.rooms-rail', 'transition-property', 'width'],
    ['.rooms-rail', 'transition-duration', '0.2s'],
    ['.channels-panel', 'transition-duration', '0s'],
  ]);
  await settle();
  assert.deepEqual(await widths(), { rail: 72, panel: 240, chat: VIEWPORT.width - 72 - 240 });
  await assertStyles([
    ['.channels-panel', 'visibility', 'visible'],
    ['.channels-panel', 'border-right', '1px solid rgb(45, 45, 45)'],
    ['.room-item', 'width', '48px'],
    ['.room-item', 'height', '48px'],
    ['.room-item.active', 'border-radius', '16px'],
    ['.room-item:not(.active)', 'border-radius', '50%'],
    ['.room-item:not(.active) .room-info', 'visibility', 'hidden'],
    ['.rail-btn', 'width', '48px'],
  ]);
  // A rail that stays in one size at every window width: no breakpoints.
  await page.setViewportSize({ width: 700, height: 500 });
  assert.deepEqual({ rail: (await box('.rooms-rail')).width, panel: (await box('.channels-panel')).width }, { rail: 72, panel: 240 });
  await page.setViewportSize(VIEWPORT);
});

test('region colours and the status dot', async () => {
  await assertStyles([
    ['.app-layout', 'background-color', 'rgb(30, 30, 30)'],
    ['.rooms-rail', 'background-color', 'rgb(30, 31, 34)'],
    ['.rooms-rail', 'border-right', '1px solid rgb(45, 45, 45)'],
    ['.rail-brand', 'background-color', 'rgb(43, 45, 49)'],
    ['.rail-brand', 'color', 'rgb(29, 111, 164)'],
    ['.room-item.active', 'background-color', 'rgb(29, 111, 164)'],
    ['.room-item:not(.active)', 'background-color', 'rgb(43, 45, 49)'],
    ['.channels-panel', 'background-color', 'rgb(37, 37, 38)'],
    ['.user-profile-bar', 'background-color', 'rgb(30, 30, 31)'],
    ['.user-profile-bar', 'height', '52px'],
    ['.channel-item.active', 'background-color', 'rgb(12, 74, 110)'],
    ['.channel-item.active', 'color', 'rgb(224, 240, 255)'],
    ['.channel-item:not(.active)', 'color', 'rgb(148, 155, 164)'],
    ['.status-dot.status-online', 'background-color', 'rgb(34, 197, 94)'],
    ['.status-dot:not(.status-online)', 'background-color', 'rgb(75, 85, 99)'],
    ['.chat-area', 'background-color', 'rgb(30, 30, 30)'],
    ['.chat-header', 'background-color', 'rgb(37, 37, 38)'],
    ['.chat-header', 'height', '54px'],
    ['.chat-header', 'border-bottom', '1px solid rgb(51, 51, 51)'],
    ['.chat-footer', 'background-color', 'rgb(37, 37, 38)'],
    ['.chat-footer', 'height', '54px'],
    ['#message-input', 'height', '34px'],
    ['.btn-send', 'width', '38px'],
    ['.btn-send', 'background-color', 'rgb(29, 111, 164)'],
    ['#btn-leave-room', 'color', 'rgb(244, 135, 113)'],
    ['#btn-show-members', 'color', 'rgb(112, 112, 112)'],
    ['.online-dot.online', 'background-color', 'rgb(34, 197, 94)'],
    ['.online-dot.online', 'box-shadow', 'rgb(34, 197, 94) 0px 0px 8px 0px'],
    ['.online-dot', 'width', '12px'],
  ]);
  await page.evaluate(() => document.getElementById('online-indicator').classList.remove('online'));
  await settle();
  await assertStyles([['.online-dot', 'transition-duration', '0.3s, 0.3s'],['.online-dot', 'background-color', 'rgb(75, 85, 99)'], ['.online-dot', 'box-shadow', 'none']]);
  await page.evaluate(() => document.getElementById('online-indicator').classList.add('online'));
  await settle();
});

test('bubbles: own at the right in blue, others at the left in grey, at most 68 % of the feed', async () => {
  await assertStyles([
    ['.message-wrapper.outgoing .message-box', 'background-color', 'rgb(12, 74, 110)'],
    ['.message-wrapper.outgoing .message-box', 'color', 'rgb(224, 240, 255)'],
    ['.message-wrapper.incoming .message-box', 'background-color', 'rgb(45, 45, 48)'],
    ['.message-wrapper.incoming .message-box', 'color', 'rgb(224, 224, 224)'],
    ['.message-wrapper.incoming .message-box', 'border-radius', '0px'],
    ['.message-wrapper.incoming .msg-sender', 'color', 'rgb(112, 112, 112)'],
    ['.message-wrapper.incoming .msg-meta', 'color', 'rgb(80, 80, 80)'],
    ['.message-wrapper.outgoing .msg-meta', 'color', 'rgb(74, 138, 170)'],
    ['.e2ee-lock', 'color', 'rgb(78, 201, 176)'],
    ['.e2ee-lock svg', 'width', '10px'],
    ['.file-icon', 'color', 'rgb(147, 197, 253)'],
    ['.file-icon svg', 'width', '24px'],
    ['.file-name', 'text-decoration-line', 'underline'],
    ['.message-feed', 'overflow-y', 'auto'],
  ]);
  const geometry = await page.evaluate(() => {
    const feed = document.getElementById('message-feed');
    const style = getComputedStyle(feed);
    const inner = feed.getBoundingClientRect();
    const left = inner.left + parseFloat(style.paddingLeft);
    const right = inner.left + feed.clientWidth - parseFloat(style.paddingRight);
    return [...feed.querySelectorAll('.message-wrapper')].map((w) => {
      const r = w.getBoundingClientRect();
      return { out: w.classList.contains('outgoing'), atLeft: Math.abs(r.left - left) < 1, atRight: Math.abs(r.right - right) < 1, share: r.width / (right - left) };
    });
  });
  for (const g of geometry) {
    assert.equal(g.out ? g.atRight : g.atLeft, true, JSON.stringify(g));
    assert.ok(g.share <= 0.68 + 1e-3, `bubble takes ${g.share} of the feed`);
  }
  // The long unbroken text wraps inside its bubble.
  const long = await page.evaluate(() => {
    const b = [...document.querySelectorAll('.message-box')].at(-1);
    return { lines: b.getBoundingClientRect().height > 40, fits: b.scrollWidth <= b.clientWidth };
  });
  assert.deepEqual(long, { lines: true, fits: true });
});

test('one-line cuts: room title, channel name, display name and friend code end in an ellipsis', async () => {
  await page.evaluate(() => {
    document.getElementById('channel-room-title').textContent = '아주 긴 방 이름 '.repeat(8);
    document.getElementById('my-username-display').textContent = '아주긴대화명'.repeat(6);
    document.getElementById('my-friend-code').textContent = '3mJr7-AVFki-6Kh2N-xQe9P-'.repeat(6);
  });
  const cuts = await page.evaluate(() => ['#channel-room-title', '.channel-item:last-child .channel-name', '#my-username-display', '#my-friend-code'].map((s) => {
    const e = document.querySelector(s);
    const cs = getComputedStyle(e);
    return [s, cs.textOverflow, cs.whiteSpace, e.scrollWidth > e.clientWidth, e.getBoundingClientRect().height < parseFloat(cs.fontSize) * 2];
  }));
  for (const [sel, ...rest] of cuts) assert.deepEqual(rest, ['ellipsis', 'nowrap', true, true], sel);
  assert.equal((await box('#my-username-display')).width <= 100, true);
  await page.evaluate(() => {
    document.getElementById('channel-room-title').textContent = '보안 연구회';
    document.getElementById('my-username-display').textContent = '나리';
    document.getElementById('my-friend-code').textContent = '3mJr7-AVFki-6Kh2N-xQe9P-Rt1bZ';
  });
});

test('screenshot: the main screen with a room shown and a few bubbles', async () => {
  await page.screenshot({ path: path.join(OUT, 'page-main.png'), animations: 'disabled' });
  await setRoomSelected(false);
  await settle();
  await page.screenshot({ path: path.join(OUT, 'page-main-wide-rail.png'), animations: 'disabled' });
  // Home: the welcome view in the chat area, its two buttons sharing the row.
  await page.evaluate(() => {
    document.getElementById('chat-screen').classList.add('hidden');
    document.getElementById('welcome-screen').classList.remove('hidden');
  });
  await page.screenshot({ path: path.join(OUT, 'page-welcome.png'), animations: 'disabled' });
  const [row, a, b] = [await box('.welcome-actions'), await box('#btn-create-room-welcome'), await box('#btn-join-room-welcome')];
  assert.ok(Math.abs(a.width - b.width) < 1 && Math.abs(a.width + b.width + 10 - row.width) < 1, JSON.stringify({ row, a, b }));
  await assertStyles([['.welcome-content', 'max-width', '380px'], ['.welcome-icon', 'color', 'rgb(96, 165, 250)']]);
  await page.evaluate(() => {
    document.getElementById('welcome-screen').classList.add('hidden');
    document.getElementById('chat-screen').classList.remove('hidden');
  });
  await setRoomSelected(true);
  await settle();
});

test('dialogs: fixed over the window above the main screen, below the enrolment screen', async () => {
  await page.evaluate(() => {
    globalThis.__core.showModal(globalThis.__core.modals.createRoom);
    globalThis.__core.showModal(globalThis.__core.modals.addChannel);
  });
  await assertStyles([
    ['#modal-create-room', 'position', 'fixed'],
    ['#modal-create-room', 'z-index', '1000'],
    ['#modal-create-room', 'background-color', 'rgba(0, 0, 0, 0.65)'],
    ['#modal-create-room .modal-content', 'background-color', 'rgb(37, 37, 38)'],
    ['#modal-create-room .modal-content', 'max-width', '480px'],
    ['#modal-add-channel .modal-content', 'max-width', '380px'],
    ['#create-room-name', 'height', '34px'],
    ['#settings-server-url', 'height', '34px'],
    ['.toggle-switch', 'width', '44px'],
    ['.toggle-slider', 'background-color', 'rgb(62, 62, 66)'],
    ['.toggle-slider::before', 'width', '18px'],
  ]);
  assert.deepEqual(await box('#modal-create-room'), { x: 0, y: 0, width: VIEWPORT.width, height: VIEWPORT.height, right: VIEWPORT.width });
  assert.equal((await box('#modal-create-room .modal-content')).width, 480);
  await page.evaluate(() => globalThis.__core.hideModal(globalThis.__core.modals.addChannel));
  // A checked switch turns blue and its knob moves 20 to the right.
  await page.click('#modal-create-room .toggle-switch');
  await settle();
  await assertStyles([
    ['.toggle-slider', 'background-color', 'rgb(29, 111, 164)'],
    ['.toggle-slider::before', 'transform', 'matrix(1, 0, 0, 1, 20, 0)'],
  ]);
  await page.fill('#create-room-name', '보안 연구회');
  await page.screenshot({ path: path.join(OUT, 'page-dialog.png'), animations: 'disabled' });

  // What the pointer hits in the middle of the window: the dialog over the main screen, and the
  // enrolment screen over the dialog.
  const hit = () => page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('.modal, .activation-overlay, .app-layout')?.id, [VIEWPORT.width / 2, 30]);
  assert.equal(await hit(), 'modal-create-room');
  await page.evaluate(() => document.getElementById('screen-activation').classList.remove('hidden'));
  assert.equal(await hit(), 'screen-activation');
  await page.evaluate(() => {
    document.getElementById('screen-activation').classList.add('hidden');
    globalThis.__core.hideModal(globalThis.__core.modals.createRoom);
  });
  assert.deepEqual(session.pageErrors.map(String), []);
});
