'use strict';
// The window shows the page and nothing of the engine's own: no bar across it, no offer to save a
// room's key and password or to translate, no developer tools, no zoom, no context menu; and what
// the engine says itself, it says in Korean. Pictures of the window go to test-output/.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, makeHome, sleep } = require('./helpers/program.js');
const flows = require('./helpers/flows.js');
const { x, windowsOf, windowOf, differenceFromPage, typeInto, clickOn } = require('./helpers/screen.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

const IN_NETNS = process.env.LORVEX_IN_NETNS === '1';
const OUTPUT = path.join(__dirname, '..', '..', 'test-output');

// The engine's bars and bubbles come a moment after what brings them.
const SETTLE_MS = 2500;

// A caret, a hover: a few pixels may differ between the window and the page's own picture; a bar or
// a bubble covers thousands.
async function assertOnlyThePage(program, name) {
  await sleep(SETTLE_MS);
  const file = path.join(OUTPUT, `engine-ui-${name}.png`);
  const diff = await differenceFromPage(program, file);
  assert.ok(diff.pixels < 1500, `${name}: the window shows more than the page (${file}): ${diff.pixels} pixels differ, `
    + `window ${diff.window.width} x ${diff.window.height}, page ${diff.page.join(' x ')}`);
}

function savedLogins(home) {
  const db = path.join(home, '.local', 'state', 'com.lorvex.messenger', 'webview', 'Default', 'Login Data');
  if (!fs.existsSync(db)) return 0;
  return Number(execFileSync('sqlite3', ['-readonly', db, 'SELECT count(*) FROM logins'], { encoding: 'utf8' }).trim());
}

test('only the page shows: after start-up, after a room with a password is created and joined, and after a restart',
  { skip: IN_NETNS ? false : 'needs the private network namespace for the second instance', timeout: 300000 },
  async () => {
    const srv = await startDevServer({ port: 0, host: '10.99.0.2' });
    const homes = { a: makeHome('lorvex-ui-a-'), b: makeHome('lorvex-ui-b-') };
    const password = 'room-pass-7391';
    let a = null;
    let b = null;
    try {
      a = await startProgram({ home: homes.a });
      b = await startProgram({ home: homes.b });
      await assertOnlyThePage(a, 'start-up');
      await flows.enrol(a, srv, '앨리스');
      await flows.enrol(b, srv, '밥');

      // Typed and clicked as the user does: the engine offers to save only what the user entered.
      await flows.press(a, '#btn-create-room-welcome');
      await flows.waitVisible(a, '#modal-create-room');
      const roomKey = await a.evaluate("document.getElementById('create-room-key').value");
      await typeInto(a, '#create-room-name', '비밀 방');
      await typeInto(a, '#create-room-password', password);
      await clickOn(a, '#btn-do-create-room');
      await flows.waitVisible(a, '#chat-screen');
      await assertOnlyThePage(a, 'room-created');

      await flows.press(b, '#btn-join-room');
      await flows.waitVisible(b, '#modal-join-by-key');
      await typeInto(b, '#join-room-key', roomKey);
      await typeInto(b, '#join-room-password', password);
      await clickOn(b, '#btn-do-join-by-key');
      await flows.waitVisible(b, '#chat-screen');
      await flows.waitMembers(a, 2);
      await flows.waitMembers(b, 2);
      await assertOnlyThePage(b, 'room-joined');

      await typeInto(b, '#message-input', '안녕하세요');
      await clickOn(b, '#btn-send');
      await flows.waitFeedText(a, '안녕하세요');
      await assertOnlyThePage(b, 'message-sent');
      // The feed's time in the engine's locale.
      const stamp = await a.evaluate("document.querySelector('#message-feed .message-box').lastChild.textContent");
      assert.match(stamp, /^(오전|오후) \d\d:\d\d$/);

      assert.deepEqual(await Promise.all([a.close(), b.close()]), [{ code: 0, signal: null }, { code: 0, signal: null }]);
      assert.deepEqual([savedLogins(homes.a), savedLogins(homes.b)], [0, 0]);

      a = await startProgram({ home: homes.a });
      await flows.waitVisible(a, '#screen-main');
      await assertOnlyThePage(a, 'restart');
    } finally {
      if (a) await a.kill();
      if (b) await b.kill();
      await srv.close();
    }
  });

test('the engine speaks Korean: the page\'s languages and time formats, in a new profile and in one made under English',
  async (t) => {
    const cases = [
      { name: 'a new profile', preferences: null },
      // What the engine kept of a profile it made while its interface was English.
      { name: 'a profile made under English', preferences: { intl: { selected_languages: 'en-US,en', accept_languages: 'en-US,en' } } },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const home = makeHome();
        if (c.preferences) {
          const folder = path.join(home, '.local', 'state', 'com.lorvex.messenger', 'webview', 'Default');
          fs.mkdirSync(folder, { recursive: true });
          fs.writeFileSync(path.join(folder, 'Preferences'), JSON.stringify(c.preferences));
        }
        const program = await startProgram({ home });
        try {
          const seen = await program.evaluate(`[navigator.language, navigator.languages[0],
            new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' }).format(new Date(2026, 0, 1, 6, 35)),
            new Date(2026, 0, 1, 15, 4, 5).toLocaleTimeString()]`);
          assert.deepEqual(seen, ['ko-KR', 'ko-KR', '오전 06:35', '오후 3:04:05']);
        } finally {
          await program.kill();
        }
      });
    }
  });

// Keys as the X server delivers them to the focused window, from xdotool.
const DEVELOPER_KEYS = ['F12', 'ctrl+shift+i', 'ctrl+shift+j', 'ctrl+shift+c'];
const ZOOM_KEYS = ['ctrl+plus', 'ctrl+equal', 'ctrl+shift+plus', 'ctrl+minus', 'ctrl+KP_Add', 'ctrl+KP_Subtract', 'ctrl+0'];

async function pressOnWindow(program, keys) {
  const win = windowOf(program);
  x(program, 'xdotool', ['windowfocus', '--sync', win.id]);
  for (const key of keys) {
    x(program, 'xdotool', ['key', '--clearmodifiers', key]);
    await sleep(300);
  }
  return win;
}

test('the developer tools, the zoom and the context menu cannot be reached from the window', async (t) => {
  for (const debug of [true, false]) {
    await t.test(debug ? 'with the DevTools port' : 'without the DevTools port', async () => {
      const program = await startProgram({ debug });
      try {
        const end = Date.now() + 60000;
        while (windowsOf(program, '^Lorvex').length === 0 && Date.now() < end) await sleep(200);
        await sleep(1500);
        const before = debug ? await program.evaluate('[devicePixelRatio, innerWidth, innerHeight]') : null;
        if (debug) {
          // Keys from xdotool reach the page.
          await program.evaluate("window.__keys = []; addEventListener('keydown', (e) => __keys.push(e.key)); true");
          await pressOnWindow(program, ['k']);
          assert.deepEqual(await program.evaluate('__keys'), ['k']);
        }
        const win = await pressOnWindow(program, DEVELOPER_KEYS);
        await sleep(1500);
        assert.deepEqual(windowsOf(program, 'DevTools'), []);
        if (debug) {
          const targets = await (await fetch(`http://127.0.0.1:${program.port}/json/list`)).json();
          assert.deepEqual(targets.map((e) => e.url).filter((u) => !u.startsWith('http://lorvex.localhost/')), []);
        }
        // Each zoom key alone, then Ctrl with the wheel (buttons 4 and 5): the page keeps its scale.
        const scale = () => (debug ? program.evaluate('[devicePixelRatio, innerWidth, innerHeight]') : before);
        for (const key of ZOOM_KEYS) {
          await pressOnWindow(program, [key]);
          assert.deepEqual(await scale(), before, key);
        }
        x(program, 'xdotool', ['mousemove', '--window', win.id, '300', '300']);
        for (const button of ['4', '5']) {
          x(program, 'xdotool', ['keydown', 'ctrl', 'click', button, 'keyup', 'ctrl']);
          await sleep(300);
          assert.deepEqual(await scale(), before, `ctrl with wheel button ${button}`);
        }
        // The right button over the page.
        x(program, 'xdotool', ['click', '3']);
        await sleep(2000);

        // The page's window and nothing else: no menu, no second window.
        assert.deepEqual(windowsOf(program, '.*').filter((id) => id !== win.id)
          .map((id) => x(program, 'xwininfo', ['-id', id]).split('\n')[1]), []);
      } finally {
        await program.kill();
      }
    });
  }
});
