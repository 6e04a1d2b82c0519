'use strict';
// Two programs on one X display, as the README's second user on the same desktop: the second
// window lies over the first, and the covered one sends a file. A messenger works in the
// background, so the covered page stays a foreground page to the engine: it stays visible, its
// timers keep their rate, and the file arrives whole.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, makeHome, startXvfb, sleep } = require('./helpers/program.js');
const { x, windowOf, stacking } = require('./helpers/screen.js');
const flows = require('./helpers/flows.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

const IN_NETNS = process.env.LORVEX_IN_NETNS === '1';

// How many setTimeout(…, 1) rounds the page gets through in one second.
const timerRounds = (p) => p.evaluate(`new Promise((resolve) => {
  let rounds = 0;
  const end = performance.now() + 1000;
  const next = () => { rounds += 1; if (performance.now() < end) setTimeout(next, 1); else resolve(rounds); };
  setTimeout(next, 1);
})`);

test('a covered window stays a foreground page: visible, its timers at their rate, and its file arrives whole',
  { skip: IN_NETNS ? false : 'needs the private network namespace for the two instances', timeout: 240000 },
  async () => {
    const xvfb = await startXvfb();
    const srv = await startDevServer({ port: 0, host: '10.99.0.2' });
    let a = null;
    let b = null;
    try {
      a = await startProgram({ home: makeHome('lorvex-covered-'), display: xvfb.display });
      b = await startProgram({ home: makeHome('lorvex-cover-'), display: xvfb.display });
      await flows.pairInRoom(a, b, srv, '덮인 창');

      // B's window exactly over A's, and on top of it.
      const under = windowOf(a);
      const over = windowOf(b);
      x(b, 'xdotool', ['windowmove', over.id, String(under.x), String(under.y)]);
      x(b, 'xdotool', ['windowsize', over.id, String(under.width + 40), String(under.height + 40)]);
      x(b, 'xdotool', ['windowraise', over.id]);
      await sleep(1500);
      const placed = windowOf(b);
      assert.ok(placed.x <= under.x && placed.y <= under.y && placed.x + placed.width >= under.x + under.width
        && placed.y + placed.height >= under.y + under.height, `not covered: ${JSON.stringify({ under, placed })}`);
      const order = stacking(b);
      assert.ok(order.indexOf(placed.id) > order.indexOf(under.id), `B is not above A: ${order.join(' ')}`);

      assert.equal(await a.evaluate('document.visibilityState'), 'visible');
      // Throttled, a hidden page gets about one round a second.
      const rounds = await timerRounds(a);
      assert.ok(rounds >= 20, `the covered page's timers ran ${rounds} rounds in a second`);

      const source = path.join(a.home, '덮인 창에서.bin');
      fs.writeFileSync(source, crypto.randomBytes(5 * 1000 * 1000));
      await flows.chooseFile(a, source);
      await b.waitFor("document.querySelectorAll('#message-feed a.file-name').length === 1", 60000);
      const received = path.join(b.folders.downloads, '덮인 창에서.bin');
      const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
      assert.equal(sha256(received), sha256(source));
      assert.equal(await a.evaluate('document.visibilityState'), 'visible');
    } finally {
      if (a) await a.kill();
      if (b) await b.kill();
      await srv.close();
      xvfb.stop();
    }
  });
