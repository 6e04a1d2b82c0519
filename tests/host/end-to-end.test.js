'use strict';
// Two instances of the program (a home folder each) and the dev account server on the private
// network namespace's second address, so the page on http://lorvex.localhost reaches a plain-http,
// non-loopback server: both enrol, one creates a room, the other joins, messages both ways, a
// 50 MB file arrives byte-identical in the second instance's Downloads and its link opens; after a
// restart both show their identity and history again, and no data file holds plain text.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { ORIGIN, startProgram, makeHome } = require('./helpers/program.js');
const flows = require('./helpers/flows.js');
const { startDevServer } = require('../../tools/dev-server/server.js');

const IN_NETNS = process.env.LORVEX_IN_NETNS === '1';
const TEST_HOST = '10.99.0.2';

function fakeOpener(home) {
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const record = path.join(home, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  return { path: `${bin}:${process.env.PATH}`, opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').trim().split('\n') : []) };
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

test('two program instances enrol, chat and pass a file through the dev server, and keep it all across a restart',
  { skip: IN_NETNS ? false : 'needs the private network namespace (peers and a non-loopback server)', timeout: 480000 },
  async () => {
    const srv = await startDevServer({ port: 0, host: TEST_HOST });
    const homes = { a: makeHome('lorvex-a-'), b: makeHome('lorvex-b-') };
    const openerB = fakeOpener(homes.b);
    let a = null;
    let b = null;
    try {
      a = await startProgram({ home: homes.a });
      b = await startProgram({ home: homes.b, path: openerB.path });
      const pubA = await flows.enrol(a, srv, '앨리스');
      const pubB = await flows.enrol(b, srv, '밥');
      const enrolments = srv.requests({ method: 'POST', path: '/api/activate/verify' });
      assert.deepEqual(enrolments.map((r) => [r.headers.origin, r.status]), [[ORIGIN, 200], [ORIGIN, 200]]);

      const roomKey = await flows.createRoom(a, '호스트 방');
      await flows.joinRoom(b, roomKey);
      await flows.waitMembers(a, 2);
      await flows.waitMembers(b, 2);

      await flows.sendText(a, '안녕, 밥!');
      await flows.waitFeedText(b, '안녕, 밥!');
      await flows.sendText(b, '반가워 앨리스 <b>굵게</b>');
      await flows.waitFeedText(a, '반가워 앨리스 <b>굵게</b>');

      // A 50 MB file, chunk by chunk through both instances' native cipher and B's writer.
      const source = path.join(homes.a, '보고서 50MB.bin');
      fs.writeFileSync(source, crypto.randomBytes(50 * 1000 * 1000));
      await flows.chooseFile(a, source);
      await b.waitFor("document.querySelectorAll('#message-feed a.file-name').length === 1", 360000);
      const [link] = await flows.fileLinks(b);
      const received = path.join(b.folders.downloads, '보고서 50MB.bin');
      assert.equal(link.href, 'file://' + received);
      assert.equal(sha256(received), sha256(source));
      await b.evaluate("document.querySelector('#message-feed a.file-name').click(), true");
      await b.waitFor('true');
      const end = Date.now() + 10000;
      while (!openerB.opened().length && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      // Random bytes under a name of no type: not plain text, so its folder opens rather than the file.
      assert.deepEqual(openerB.opened(), [b.folders.downloads]);

      const codeA = await a.evaluate("document.getElementById('my-friend-code').textContent");
      const codeB = await b.evaluate("document.getElementById('my-friend-code').textContent");
      assert.deepEqual(await Promise.all([a.close(), b.close()]), [{ code: 0, signal: null }, { code: 0, signal: null }]);

      // Again, from the same home folders: the identity, the enrolment and the history are back.
      a = await startProgram({ home: homes.a });
      b = await startProgram({ home: homes.b, path: openerB.path });
      for (const [p, code, pub, expected] of [[a, codeA, pubA, '반가워 앨리스 <b>굵게</b>'], [b, codeB, pubB, '안녕, 밥!']]) {
        await flows.waitVisible(p, '#screen-main');
        await p.waitFor(`document.getElementById('my-friend-code').textContent === ${JSON.stringify(code)}`);
        const rooms = await p.evaluate("Array.from(document.querySelectorAll('#room-list .room-item .room-name')).map((n) => n.textContent)");
        assert.deepEqual(rooms, ['호스트 방']);
        await flows.press(p, '#room-list .room-item');
        await flows.waitFeedText(p, expected);
        assert.ok(pub.length === 124);
      }
      assert.equal((await flows.fileLinks(b))[0].href, 'file://' + received);

      // The data files on disk hold none of what the user saw.
      const secrets = ['안녕, 밥!', '반가워', '앨리스', '호스트 방', roomKey, pubA, '"priv"', 'token'];
      for (const home of [homes.a, homes.b]) {
        const dataDir = path.join(home, '.local', 'share', 'com.lorvex.messenger');
        const names = fs.readdirSync(dataDir).sort();
        for (const want of ['auth_config.json', 'config.json', 'history.json', 'identity_keypair.json']) assert.ok(names.includes(want), `${want} missing in ${names}`);
        for (const name of names) {
          const bytes = fs.readFileSync(path.join(dataDir, name));
          for (const s of secrets) assert.ok(!bytes.includes(Buffer.from(s)), `${name} holds "${s}" in plain text`);
        }
      }
    } finally {
      if (a) await a.kill();
      if (b) await b.kill();
      await srv.close();
    }
  });

test('a member back in a persistent room reads what was written while it was away in the order it was sent',
  { skip: IN_NETNS ? false : 'needs the private network namespace (peers and a non-loopback server)', timeout: 240000 },
  async () => {
    const srv = await startDevServer({ port: 0, host: TEST_HOST });
    const homes = { a: makeHome('lorvex-a-'), b: makeHome('lorvex-b-') };
    let a = null;
    let b = null;
    try {
      a = await startProgram({ home: homes.a });
      b = await startProgram({ home: homes.b });
      await flows.enrol(a, srv, '앨리스');
      await flows.enrol(b, srv, '밥');
      const roomKey = await flows.createRoom(a, '보관 방', { persistent: true });
      await flows.joinRoom(b, roomKey);
      await flows.waitMembers(a, 2);
      await flows.sendText(a, '안녕하세요, 첫 메시지입니다');
      await flows.waitFeedText(b, '안녕하세요, 첫 메시지입니다');

      // Away: B goes home, its record of the room stays.
      await flows.press(b, '.rail-brand');
      await flows.waitMembers(a, 1);
      const away = ['두 번째 메시지', '세 번째 메시지', '네 번째 메시지'];
      for (const text of away) await flows.sendText(a, text);
      const stored = () => srv.frames({ kind: 'ws-in', type: 'store_message' }).length;
      for (let end = Date.now() + 20000; stored() < 1 + away.length && Date.now() < end;) await new Promise((r) => setTimeout(r, 100));
      assert.equal(stored(), 1 + away.length);

      await flows.joinRoom(b, roomKey);
      await flows.waitFeedText(b, away.at(-1));
      await new Promise((r) => setTimeout(r, 500));
      assert.deepEqual(await flows.feed(b), ['안녕하세요, 첫 메시지입니다', ...away]);
    } finally {
      if (a) await a.kill();
      if (b) await b.kill();
      await srv.close();
    }
  });
