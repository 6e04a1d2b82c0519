'use strict';
// The program's real window on an X server (Xvfb): the engine's app window titled by the page, its
// page 800 x 600, with an icon, showing a conversation; a screenshot goes to test-output/host-window.png.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, makeHome, startXvfb } = require('./helpers/program.js');
const flows = require('./helpers/flows.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

const IN_NETNS = process.env.LORVEX_IN_NETNS === '1';
const OUTPUT = path.join(__dirname, '..', '..', 'test-output');

test('the window on a real display: title, size, icon and a conversation in it',
  { skip: IN_NETNS ? false : 'needs the private network namespace for the second instance', timeout: 180000 },
  async () => {
    const xvfb = await startXvfb();
    const srv = await startDevServer({ port: 0, host: '10.99.0.2' });
    let a = null;
    let b = null;
    try {
      a = await startProgram({ home: makeHome('lorvex-x-'), display: xvfb.display });
      b = await startProgram({ home: makeHome('lorvex-y-') });
      // An app window of the engine takes its title from the page.
      const title = await a.evaluate('document.title');
      assert.match(title, /^Lorvex/);
      await a.waitFor('window.innerWidth === 800 && window.innerHeight === 600', 10000);
      const info = execFileSync('xwininfo', ['-display', xvfb.display, '-name', title], { encoding: 'utf8' });
      assert.match(info, /Width: 800\b/);
      assert.ok(Number(/Height: (\d+)/.exec(info)[1]) >= 600, info);
      assert.match(info, /Map State: IsViewable/);
      const id = /Window id: (0x[0-9a-f]+)/.exec(info)[1];
      const props = execFileSync('xprop', ['-display', xvfb.display, '-id', id, 'WM_CLASS', '_NET_WM_ICON'], { encoding: 'utf8' });
      assert.match(props, /WM_CLASS\(STRING\) = "[^"]*", "lorvex"/);
      assert.match(props, /_NET_WM_ICON\(CARDINAL\) =/);

      await flows.pairInRoom(a, b, srv, '팀 회의실');
      await flows.sendText(a, '안녕하세요! 오늘 회의 자료 보내드릴게요 📎');
      await flows.waitFeedText(b, '안녕하세요! 오늘 회의 자료 보내드릴게요 📎');
      await flows.sendText(b, '네, 감사합니다 🙂');
      await flows.waitFeedText(a, '네, 감사합니다 🙂');
      await new Promise((r) => setTimeout(r, 800));

      fs.mkdirSync(OUTPUT, { recursive: true });
      const shot = path.join(OUTPUT, 'host-window.png');
      execFileSync('import', ['-display', xvfb.display, '-window', id, shot]);
      assert.ok(fs.statSync(shot).size > 10000, 'screenshot is empty');
      assert.deepEqual(await a.close(), { code: 0, signal: null });
    } finally {
      if (a) await a.kill();
      if (b) await b.kill();
      await srv.close();
      xvfb.stop();
    }
  });
