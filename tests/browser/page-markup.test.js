'use strict';
// The static page as the scripts and the user find it at load: every id with its element, classes,
// texts and field rules, the dialogs, the icon sprite, and the order of the head and the scripts.
// The document is parsed without running its scripts, so nothing they change interferes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startStaticServer, launchBrowser, newDeviceContext } = require('./helpers/browser.js');

const SERVER = 'http://localhost:3000';
const ATTRS = ['type', 'placeholder', 'maxlength', 'autocomplete', 'title', 'readonly', 'value', 'checked', 'href', 'target', 'rel', 'aria-label'];

// [id, tag, classes, text (white space collapsed), icon symbols, attributes]; hidden is a class here.
const IDS = [
  ['screen-activation', 'div', 'activation-overlay'],
  ['activation-pubkey', 'div', 'pubkey-display', '생성 중...'],
  ['btn-copy-pubkey', 'button', 'btn-copy-pubkey', '복사', ['icon-copy'], { type: 'button' }],
  ['activation-server-url', 'input', '', '', [], { type: 'url', value: SERVER, placeholder: SERVER }],
  ['activation-key-input', 'input', '', '', [], { type: 'text', placeholder: 'XXXX-XXXX-XXXX-XXXX', autocomplete: 'off' }],
  ['activation-error', 'div', 'activation-error hidden', ''],
  ['btn-do-activate', 'button', 'btn-activate', '활성화', [], { type: 'button' }],
  ['screen-main', 'div', 'app-layout hidden', null],
  ['room-list', 'ul', 'room-list', ''],
  ['btn-create-room', 'button', 'rail-btn', '', ['icon-plus'], { type: 'button', title: '방 만들기' }],
  ['btn-join-room', 'button', 'rail-btn', '', ['icon-key'], { type: 'button', title: '방 참가 (비밀키)' }],
  ['online-indicator', 'div', 'online-dot', ''],
  ['channel-room-title', 'div', 'channels-room-title', '방을 선택하세요'],
  ['btn-add-channel', 'button', 'channel-add-btn', '', ['icon-plus'], { type: 'button', title: '채널 추가' }],
  ['channel-list', 'ul', 'channel-list', ''],
  ['btn-add-friend-ui', 'button', 'channel-add-btn', '', ['icon-plus'], { type: 'button', title: '친구 추가' }],
  ['friend-list', 'ul', 'friend-list', ''],
  ['my-username-display', 'div', 'user-profile-name', '사용자'],
  ['my-friend-code', 'div', 'user-friend-code', '생성 중...', [], { title: '내 공개키 코드' }],
  ['btn-copy-my-code', 'button', 'icon-btn', '', ['icon-copy'], { type: 'button', title: '친구 코드 복사' }],
  ['btn-add-friend', 'button', 'icon-btn', '', ['icon-person-add'], { type: 'button', title: '친구 추가' }],
  ['btn-settings', 'button', 'icon-btn', '', ['icon-gear'], { type: 'button', title: '설정' }],
  ['welcome-screen', 'div', 'welcome-screen', null],
  ['btn-create-room-welcome', 'button', 'btn btn-primary', '방 만들기', [], { type: 'button' }],
  ['btn-join-room-welcome', 'button', 'btn btn-secondary', '비밀키로 참가', [], { type: 'button' }],
  ['chat-screen', 'div', 'chat-screen hidden', null],
  ['chat-title', 'h3', '', '채널'],
  ['chat-members-count', 'span', 'member-count', '0명'],
  ['btn-show-members', 'button', 'icon-btn', '', ['icon-users'], { type: 'button', title: '멤버 목록' }],
  ['btn-show-security', 'button', 'icon-btn', '', ['icon-key'], { type: 'button', title: '보안 정보' }],
  ['btn-leave-room', 'button', 'danger icon-btn', '', ['icon-exit'], { type: 'button', title: '방 나가기' }],
  ['message-feed', 'div', 'message-feed', ''],
  ['file-transfer-overlay', 'div', 'file-transfer-overlay hidden', '전송 중... 파일명 0%'],
  ['transfer-direction', 'span', '', '전송 중...'],
  ['transfer-filename', 'span', '', '파일명'],
  ['transfer-speed', 'span', '', ''],
  ['transfer-progress-bar', 'div', 'progress-bar-fill', ''],
  ['transfer-percentage', 'div', '', '0%'],
  ['file-input', 'input', 'hidden', '', [], { type: 'file' }],
  ['btn-attach', 'button', 'btn-icon-only', '', ['icon-paperclip'], { type: 'button', title: '파일 첨부 (최대 500MB)' }],
  ['message-input', 'input', '', '', [], { type: 'text', placeholder: '메시지를 입력하세요...', autocomplete: 'off' }],
  ['btn-send', 'button', 'btn-send', '', ['icon-send'], { type: 'button', title: '전송' }],
  // Dialog fields and buttons.
  ['create-room-key', 'input', '', '', [], { type: 'text', readonly: '' }],
  ['btn-copy-room-key', 'button', 'btn-copy-inline', '복사', [], { type: 'button' }],
  ['create-room-name', 'input', '', '', [], { type: 'text', placeholder: '예: 보안 연구회', maxlength: '50' }],
  ['create-room-password', 'input', '', '', [], { type: 'password', placeholder: '추가 보안용 비밀번호', autocomplete: 'new-password' }],
  ['create-room-persistent', 'input', '', '', [], { type: 'checkbox' }],
  ['btn-do-create-room', 'button', 'btn btn-primary', '방 생성', [], { type: 'button' }],
  ['join-room-key', 'input', '', '', [], { type: 'text', placeholder: '방 비밀키 입력', autocomplete: 'off' }],
  ['join-room-password', 'input', '', '', [], { type: 'password', placeholder: '추가 비밀번호 입력', autocomplete: 'current-password' }],
  ['btn-do-join-by-key', 'button', 'btn btn-primary', '참가', [], { type: 'button' }],
  ['new-channel-name', 'input', '', '', [], { type: 'text', placeholder: '예: 자유-대화, 공지사항', maxlength: '32' }],
  ['btn-do-add-channel', 'button', 'btn btn-primary', '채널 생성', [], { type: 'button' }],
  ['security-fingerprint', 'div', 'fingerprint-value', '계산 중...'],
  ['members-list-ul', 'ul', 'members-list', ''],
  ['settings-username', 'input', '', '', [], { type: 'text', placeholder: '대화명 입력' }],
  ['settings-server-url', 'input', '', '', [], { type: 'url', placeholder: SERVER }],
  ['btn-save-settings', 'button', 'btn btn-primary', '저장', [], { type: 'button' }],
  ['friend-code-input', 'input', '', '', [], { type: 'text', placeholder: 'XXXXX-XXXXX-XXXXX-...', autocomplete: 'off' }],
  ['btn-generate-friend-req', 'button', 'btn btn-primary', '친구 요청 전송', [], { type: 'button' }],
  ['btn-history-without-saving', 'button', 'btn btn-secondary', '저장하지 않고 계속', [], { type: 'button' }],
  ['btn-history-new', 'button', 'btn btn-primary', '새 기록 시작', [], { type: 'button' }],
];

// Dialogs in document order: [id, title, hint, labels as [field id, text], final button id or null].
const DIALOGS = [
  ['modal-create-room', '새 방 만들기', '방 비밀키는 자동 생성됩니다. 아래 비밀번호는 선택 사항입니다.',
    [['create-room-key', '생성된 방 비밀키'], ['create-room-name', '방 이름'], ['create-room-password', '방 비번 (선택)'],
      ['create-room-persistent', '오프라인 시 메시지 영구 저장서버에 암호문만 보관, 복호화 불가'], ['create-room-persistent', '']],
    'btn-do-create-room'],
  ['modal-join-by-key', '비밀키로 방 참가', '방장에게 받은 비밀키와 선택 비밀번호를 입력하세요.',
    [['join-room-key', '방 비밀키'], ['join-room-password', '방 비번 (선택)']], 'btn-do-join-by-key'],
  ['modal-add-channel', '채널 추가', null, [['new-channel-name', '채널 이름']], 'btn-do-add-channel'],
  ['modal-security', '🔐 E2EE 보안 정보', null, [], null],
  ['modal-members', '현재 멤버', null, [], null],
  ['modal-settings', '설정', null, [['settings-username', '대화명'], ['settings-server-url', '서버 주소']], 'btn-save-settings'],
  ['modal-add-friend', '친구 추가', '서버를 통해 친구 요청을 전달합니다. 상대방이 온라인이면 자동으로 알림을 받습니다.',
    [['friend-code-input', '상대방 친구 코드']], 'btn-generate-friend-req'],
  ['modal-history-unreadable', '대화 기록을 읽을 수 없음',
    '새 기록을 시작하면 지금부터의 대화가 새 파일에 저장됩니다. 읽지 못한 기존 기록 파일은 지우지 않고 그대로 둡니다.', [], 'btn-history-new'],
];

// Static texts found by selector: [selector, text].
const TEXTS = [
  ['.activation-logo', 'Lorvex'],
  ['h1.activation-title', '클라이언트 활성화'],
  ['p.activation-desc', '홈페이지에서 가입 후 발급된 활성화 키를 입력하세요.처음이라면 아래 공개키를 복사해 홈페이지 가입에 사용하세요.'],
  ['.pubkey-section .pubkey-label', '내 공개키 (복사 후 홈페이지 가입에 사용)'],
  ['label[for="activation-server-url"]', '서버 주소'],
  ['label[for="activation-key-input"]', '활성화 키'],
  ['.activation-links', '홈페이지 가입하기 → · 로그인'],
  ['.activation-links .sep', '·'],
  ['.welcome-content h2', 'Lorvex 메신저'],
  ['.welcome-content p:not(.welcome-note)', '방 비밀키로 채팅방에 참가하거나 새 방을 만드세요.'],
  ['.welcome-content p.welcome-note', '모든 채팅은 E2EE 암호화되며 서버는 시그널링만 담당합니다.'],
  ['.channel-category:nth-of-type(2) .channel-category-label span', '채팅 채널'],
  ['.channel-category:nth-of-type(3) .channel-category-label span', '친구 목록'],
  ['#modal-security .modal-body > p', '모든 채팅은 ECDH P-256 키 교환 + PBKDF2 방 키 파생 + AES-GCM-256으로 종단간 암호화됩니다.채널별로 HKDF로 파생된 독립 키를 사용합니다.'],
  ['.fingerprint-box .fingerprint-label', '방 그룹키 지문 (Fingerprint)'],
  ['.fingerprint-box .fingerprint-hint', '참가자 모두의 지문이 동일하면 중간자 공격(MITM)이 없음을 의미합니다.'],
];

const SYMBOLS = ['icon-shield-lock', 'icon-plus', 'icon-key', 'icon-gear', 'icon-user', 'icon-person-add', 'icon-users',
  'icon-exit', 'icon-copy', 'icon-hash', 'icon-paperclip', 'icon-send', 'icon-x', 'icon-file', 'icon-lock'];

let server;
let browser;
let page;
before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
  const context = await newDeviceContext(browser);
  page = await context.newPage();
  await page.goto(`${server.origin}/tests/browser/fixtures/blank.html`);
  const html = await (await fetch(`${server.origin}/ui/index.html`)).text();
  await page.evaluate((text) => { window.doc = new DOMParser().parseFromString(text, 'text/html'); }, html);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const collapse = (s) => s.replace(/\s+/g, ' ').trim();

test('every id: element, classes, texts, icons and field rules; ids unique', async () => {
  const found = await page.evaluate(([ids, attrs]) => ids.map((id) => {
    const all = window.doc.querySelectorAll(`[id="${id}"]`);
    const el = all[0];
    if (!el) return { id, missing: true };
    const out = {
      id, count: all.length, tag: el.tagName.toLowerCase(), cls: [...el.classList].sort().join(' '),
      text: el.textContent, icons: [...el.querySelectorAll(':scope > svg > use')].map((u) => u.getAttribute('href').slice(1)),
      attrs: {},
    };
    for (const a of attrs) if (el.hasAttribute(a)) out.attrs[a] = el.getAttribute(a);
    return out;
  }), [IDS.map((r) => r[0]), ATTRS]);
  IDS.forEach(([id, tag, cls, text, icons = [], attrs = {}], i) => {
    const f = found[i];
    assert.ok(!f.missing, `${id} is missing`);
    assert.equal(f.count, 1, `${id} is not unique`);
    assert.equal(f.tag, tag, `${id}: element`);
    assert.equal(f.cls, cls.split(' ').filter(Boolean).sort().join(' '), `${id}: classes`);
    if (text != null) assert.equal(collapse(f.text), text, `${id}: text`);
    assert.deepEqual(f.icons, icons, `${id}: icons`);
    assert.deepEqual(f.attrs, attrs, `${id}: attributes`);
  });
  const dupes = await page.evaluate(() => {
    const seen = new Map();
    for (const el of window.doc.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) || 0) + 1);
    return [...seen].filter(([, n]) => n > 1);
  });
  assert.deepEqual(dupes, []);
});

test('at load only the enrolment screen and the welcome view show; every other screen, view and dialog is hidden', async () => {
  const hidden = await page.evaluate(() => [...window.doc.querySelectorAll('.hidden')].map((e) => e.id).sort());
  assert.deepEqual(hidden, ['activation-error', 'chat-screen', 'file-input', 'file-transfer-overlay', 'modal-add-channel',
    'modal-add-friend', 'modal-create-room', 'modal-history-unreadable', 'modal-join-by-key', 'modal-members', 'modal-security',
    'modal-settings', 'screen-main'].sort());
  const checked = await page.evaluate(() => window.doc.getElementById('create-room-persistent').checked);
  assert.equal(checked, false);
});

test('the dialogs: frame, title, close button, hint, labels tied to their fields, closing button', async () => {
  const found = await page.evaluate(() => [...window.doc.querySelectorAll('body > .modal')].map((m) => {
    const content = m.querySelector(':scope > .modal-content');
    const header = content.querySelector(':scope > .modal-header');
    const body = content.querySelector(':scope > .modal-body');
    const last = body.lastElementChild;
    return {
      id: m.id, cls: m.className,
      title: header.querySelector(':scope > h3').textContent,
      close: [...header.querySelectorAll(':scope > button.modal-close > svg > use')].map((u) => u.getAttribute('href')),
      hint: body.querySelector(':scope > p.modal-hint')?.textContent ?? null,
      labels: [...body.querySelectorAll('label')].map((l) => [l.htmlFor || l.querySelector('input')?.id, l.textContent]),
      button: last.matches('button.btn.btn-primary') ? last.id : null,
    };
  }));
  assert.deepEqual(found, DIALOGS.map(([id, title, hint, labels, button]) => ({
    id, cls: 'modal hidden', title, close: ['#icon-x'], hint, labels, button,
  })));
});

test('every label is tied to a field that exists', async () => {
  const loose = await page.evaluate(() => [...window.doc.querySelectorAll('label')]
    .filter((l) => !(l.htmlFor ? window.doc.getElementById(l.htmlFor)?.matches('input, textarea, select') : l.querySelector('input')))
    .map((l) => l.outerHTML));
  assert.deepEqual(loose, []);
});

test('static texts', async () => {
  const found = await page.evaluate((sels) => sels.map((s) => window.doc.querySelector(s)?.textContent ?? null), TEXTS.map((t) => t[0]));
  TEXTS.forEach(([sel, text], i) => assert.equal(found[i] === null ? null : collapse(found[i]), text, sel));
});

test('enrolment links open the default server\'s sign-up and log-in pages in a new window', async () => {
  const links = await page.evaluate(() => [...window.doc.querySelectorAll('.activation-links a')].map((a) => ({
    href: a.getAttribute('href'), target: a.getAttribute('target'), rel: a.getAttribute('rel'), text: a.textContent,
  })));
  assert.deepEqual(links, [
    { href: `${SERVER}/register.html`, target: '_blank', rel: 'noopener noreferrer', text: '홈페이지 가입하기 →' },
    { href: `${SERVER}/login.html`, target: '_blank', rel: 'noopener noreferrer', text: '로그인' },
  ]);
});

test('the three columns and their blocks, in order', async () => {
  const layout = await page.evaluate(() => {
    const main = window.doc.getElementById('screen-main');
    const sig = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + [...e.classList].map((c) => '.' + c).join('');
    const kids = (sel) => [...window.doc.querySelector(sel).children].map(sig);
    return {
      columns: [...main.children].map(sig),
      rail: kids('.rooms-rail .rail-top'),
      railLabel: window.doc.querySelector('.rooms-rail').getAttribute('aria-label'),
      railBrand: [window.doc.querySelector('.rail-brand').title, window.doc.querySelector('.rail-brand > svg').getAttribute('class')],
      dotWrapper: [window.doc.querySelector('.rail-bottom > .online-dot-wrapper').title, kids('.online-dot-wrapper')],
      panel: kids('.channels-panel'),
      profile: kids('.user-profile-bar'),
      chat: kids('.chat-area'),
      chatView: kids('#chat-screen'),
      header: kids('.chat-header'),
      footer: kids('.chat-footer'),
      box: kids('.activation-box'),
    };
  });
  assert.deepEqual(layout, {
    columns: ['nav.rooms-rail', 'aside.channels-panel', 'main.chat-area'],
    rail: ['button.rail-brand', 'div.rail-divider', 'ul#room-list.room-list', 'div.rail-divider', 'button#btn-create-room.rail-btn', 'button#btn-join-room.rail-btn'],
    railLabel: '방 목록',
    railBrand: ['Lorvex', 'rail-brand-icon'],
    dotWrapper: ['서버 연결 상태', ['div#online-indicator.online-dot']],
    panel: ['div.channels-header', 'div.channel-category', 'div.channel-category', 'div.user-profile-bar'],
    profile: ['div.user-avatar', 'div.user-profile-info', 'div.user-profile-actions'],
    chat: ['div#welcome-screen.welcome-screen', 'div#chat-screen.chat-screen.hidden'],
    chatView: ['div.chat-header', 'div#message-feed.message-feed', 'div#file-transfer-overlay.file-transfer-overlay.hidden', 'div.chat-footer'],
    header: ['div.chat-header-left', 'div.chat-header-divider', 'div.chat-header-right'],
    footer: ['input#file-input.hidden', 'button#btn-attach.btn-icon-only', 'input#message-input', 'button#btn-send.btn-send'],
    box: ['div.activation-logo', 'h1.activation-title', 'p.activation-desc', 'div.pubkey-section', 'div.activation-form', 'div.activation-links'],
  });
});

test('icon sprite: fifteen stroke-only symbols, and every icon in the page refers to one of them', async () => {
  const sprite = await page.evaluate(() => {
    const svg = window.doc.body.firstElementChild;
    return {
      tag: svg.tagName.toLowerCase(), hidden: svg.getAttribute('aria-hidden'), cls: svg.getAttribute('class'),
      symbols: [...svg.children].map((s) => ({
        tag: s.tagName, id: s.id, viewBox: s.getAttribute('viewBox'), fill: s.getAttribute('fill'), stroke: s.getAttribute('stroke'),
        width: s.getAttribute('stroke-width'), cap: s.getAttribute('stroke-linecap'), join: s.getAttribute('stroke-linejoin'),
        shapes: s.children.length,
        // A drawing's parts inherit the symbol's stroke and never paint a fill of their own.
        overrides: [...s.querySelectorAll('*')].filter((e) => ['fill', 'stroke', 'stroke-width', 'style'].some((a) => e.hasAttribute(a))).length,
      })),
      uses: [...window.doc.querySelectorAll('use')].map((u) => u.getAttribute('href')),
    };
  });
  assert.equal(sprite.tag, 'svg');
  assert.equal(sprite.hidden, 'true');
  assert.equal(sprite.cls, 'icon-sprite');
  assert.deepEqual(sprite.symbols.map((s) => s.id), SYMBOLS);
  for (const s of sprite.symbols) {
    assert.deepEqual({ ...s, shapes: s.shapes > 0 }, {
      tag: 'symbol', id: s.id, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
      width: s.id === 'icon-x' ? '2' : '1.5', cap: 'round', join: 'round', shapes: true, overrides: 0,
    }, s.id);
  }
  const unknown = sprite.uses.filter((h) => !SYMBOLS.includes(h.slice(1)) || !h.startsWith('#'));
  assert.deepEqual(unknown, []);
  assert.deepEqual([...new Set(sprite.uses)].sort(), SYMBOLS.filter((s) => !['icon-file', 'icon-lock'].includes(s)).map((s) => '#' + s).sort(),
    'the markup itself shows every icon but the two that only bubbles use');
});

test('head and body order, document language, scripts last in their load order', async () => {
  const out = await page.evaluate(() => ({
    lang: window.doc.documentElement.getAttribute('lang'),
    head: [...window.doc.head.children].map((e) => [e.tagName.toLowerCase(),
      e.getAttribute('charset') || e.getAttribute('name') || e.getAttribute('rel') || '',
      e.getAttribute('content') || e.getAttribute('href') || e.textContent]),
    body: [...window.doc.body.children].map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '')),
    scripts: [...window.doc.querySelectorAll('script')].map((s) => s.getAttribute('src') || 'inline'),
    externalRefs: [...window.doc.querySelectorAll('[src], link[href]')].map((e) => e.getAttribute('src') || e.getAttribute('href'))
      .filter((u) => /^[a-z]+:|^\/\//i.test(u)),
  }));
  assert.equal(out.lang, 'ko');
  assert.deepEqual(out.head, [
    ['meta', 'UTF-8', ''],
    ['meta', 'viewport', 'width=device-width, initial-scale=1.0'],
    ['title', '', 'Lorvex - P2P 보안 메신저'],
    ['meta', 'description', 'Lorvex 메시 P2P 종단간 암호화 메신저'],
    ['link', 'stylesheet', 'style.css'],
  ]);
  assert.deepEqual(out.body, ['svg', 'div#screen-activation', 'div#screen-main', 'div#modal-create-room', 'div#modal-join-by-key',
    'div#modal-add-channel', 'div#modal-security', 'div#modal-members', 'div#modal-settings', 'div#modal-add-friend',
    'div#modal-history-unreadable', 'script', 'script', 'script', 'script', 'script', 'script', 'script']);
  assert.deepEqual(out.scripts, ['js/crypto.js', 'js/friendcode.js', 'js/auth.js', 'js/signal.js', 'js/p2p.js', 'js/app.js', 'inline']);
  assert.deepEqual(out.externalRefs, [], 'the page loads nothing from outside its own files');
});

test('live page: the welcome view\'s two buttons open the same dialogs as the room rail\'s', async () => {
  const context = await newDeviceContext(browser);
  try {
    const live = await context.newPage();
    await live.goto(`${server.origin}/ui/index.html`);
    // Until start-up registers the rail's handlers a press does nothing: press until it answers.
    await live.waitForFunction(() => {
      document.getElementById('btn-create-room').click();
      const modal = document.getElementById('modal-create-room');
      const open = !modal.classList.contains('hidden');
      modal.classList.add('hidden');
      return open;
    }, null, { timeout: 20000, polling: 100 });
    const opened = await live.evaluate(() => {
      const shown = () => [...document.querySelectorAll('.modal:not(.hidden)')].map((m) => m.id);
      const out = {};
      for (const id of ['btn-create-room', 'btn-create-room-welcome', 'btn-join-room', 'btn-join-room-welcome']) {
        document.querySelectorAll('.modal').forEach((m) => m.classList.add('hidden'));
        document.getElementById(id).click();
        out[id] = shown();
      }
      return out;
    });
    assert.deepEqual(opened, {
      'btn-create-room': ['modal-create-room'], 'btn-create-room-welcome': ['modal-create-room'],
      'btn-join-room': ['modal-join-by-key'], 'btn-join-room-welcome': ['modal-join-by-key'],
    });
  } finally {
    await context.close();
  }
});
