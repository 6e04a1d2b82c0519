'use strict';
// File transfer between mesh managers over fake data channels, in browser-only mode (in-page chunk
// cipher, in-memory files) and with a host that keeps the three file commands' contract.
const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { resolveObjectURL } = require('node:buffer');
const {
  fileHost, nativeEncrypt, nativeDecrypt, makeMesh, addOpenPeer, joinRoom, settle, until, plain,
} = require('./helpers/p2p-fakes.js');

const CHUNK = 32768;
const bytesOf = (n, seed = 7) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed + (i >> 8)) & 0xff;
  return b;
};
const makeFile = (bytes, name = '사진 1.bin', type = 'application/octet-stream') => new File([bytes], name, { type });
const sha = (b) => nodeCrypto.createHash('sha256').update(b).digest('hex');
async function blobUrlBytes(url) {
  const blob = resolveObjectURL(url);
  return Buffer.from(await blob.arrayBuffer());
}
function recordingConsole() {
  const lines = [];
  return { lines, log() {}, info() {}, warn: (...a) => lines.push(a.map(String).join(' ')), error: (...a) => lines.push(a.map(String).join(' ')) };
}

// A sender and a receiver in one room with a data channel between them: what the sender sends on
// its channel arrives on the receiver's channel from the sender's peer id.
async function pair({ senderHost, receiverHost, receiverConsole } = {}) {
  const s = makeMesh({ username: '보내는이', host: senderHost && senderHost.host });
  const r = makeMesh({ username: '받는이', host: receiverHost && receiverHost.host, console: receiverConsole });
  const channels = [{ id: 'default', name: '일반', position: 0 }, { id: 'c2', name: '둘째', position: 1 }];
  await joinRoom(s.mesh, { channels });
  await joinRoom(r.mesh, { channels });
  const out = addOpenPeer(s.mesh, 'pR', '받는이');
  const inbound = addOpenPeer(r.mesh, 'pS', '보내는이');
  out.afterSend = (ch, data) => inbound.deliver(typeof data === 'string' ? data : new Uint8Array(data));
  return { s, r, out, inbound };
}

const MODES = [
  { name: 'in page → in page', sender: false, receiver: false },
  { name: 'host → in page', sender: true, receiver: false },
  { name: 'in page → host', sender: false, receiver: true },
  { name: 'host → host', sender: true, receiver: true },
];
const SIZES = [0, 1, 32768, 32769, 100000];

test('file sizes and cipher paths: chunk count, packet layout, progress and byte-identical result', async (t) => {
  for (const mode of MODES) {
    for (const size of SIZES) {
      await t.test(`${mode.name}, ${size} bytes`, async () => {
        const senderHost = mode.sender ? fileHost() : null;
        const receiverHost = mode.receiver ? fileHost() : null;
        const { s, r, out } = await pair({ senderHost, receiverHost });
        s.env.eval('Date.now = () => 1000'); // a frozen clock: no millisecond passes during the sending
        const data = bytesOf(size);
        const total = Math.ceil(size / CHUNK);
        await s.mesh.sendFile(makeFile(data));

        // The announcement.
        const [metaPacket] = out.packets();
        assert.deepEqual(Object.keys(metaPacket), ['type', 'ciphertext']);
        assert.equal(metaPacket.type, 'FILE_META');
        const meta = JSON.parse(await s.CryptoHelper.decrypt(s.mesh.channelKeys.get('default'), metaPacket.ciphertext));
        assert.deepEqual(Object.keys(meta), ['fileId', 'name', 'size', 'type', 'totalChunks', 'channelId']);
        assert.match(meta.fileId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
        assert.deepEqual({ ...meta, fileId: 'x' }, { fileId: 'x', name: '사진 1.bin', size, type: 'application/octet-stream', totalChunks: total, channelId: 'default' });
        assert.deepEqual(s.events.messages.map((m) => [m.sender, m.text, m.fileObj, m.channelId]), [['보내는이', '[파일 전송 시작: 사진 1.bin]', null, 'default']]);

        await until(() => s.events.progress.some((p) => p.status === 'completed'));
        await until(() => r.events.progress.some((p) => p.status === 'completed'));

        // The chunks: file id, big-endian index, then chunk cipher text whose nonce ends in the index.
        const chunks = out.binaries();
        assert.equal(chunks.length, total);
        const rawKey = Buffer.from(await s.CryptoHelper.exportSymmetricKey(s.mesh.channelKeys.get('default')), 'base64');
        const rebuilt = [];
        chunks.forEach((pkt, i) => {
          const n = Math.min(CHUNK, size - i * CHUNK);
          assert.equal(pkt.length, n + 68);
          assert.equal(Buffer.from(pkt.subarray(0, 36)).toString('latin1'), meta.fileId);
          assert.equal(Buffer.from(pkt).readUInt32BE(36), i);
          assert.equal(Buffer.from(pkt).readUInt32BE(48), i, 'nonce bytes 8-11 hold the index');
          rebuilt.push(nativeDecrypt(rawKey, pkt.subarray(40))); // every producer makes the one form
        });
        assert.equal(sha(Buffer.concat(rebuilt)), sha(data));
        if (mode.sender) assert.equal(senderHost.calls.filter((c) => c.name === 'encrypt_file_chunk').length, total);

        // Sender progress: unrounded percentages, speed = offset with no time passed, then "completed" without a name.
        const sending = s.events.progress.filter((p) => p.status === 'sending');
        assert.deepEqual(sending.map((p) => p.progress), chunks.map((_, i) => Math.min((i + 1) * CHUNK / size * 100, 100)));
        assert.deepEqual(sending.map((p) => p.speed), chunks.map((_, i) => (i + 1) * CHUNK));
        assert.ok(sending.every((p) => p.argc === 4 && p.fileId === meta.fileId));
        assert.deepEqual(plain(s.events.progress.at(-1)), { fileId: meta.fileId, progress: 100, speed: 0, status: 'completed', argc: 4 });

        // Receiver: a report per chunk with the announced name, the file message, then "completed".
        const receiving = r.events.progress.filter((p) => p.status === 'receiving');
        assert.deepEqual(receiving.map((p) => p.progress), chunks.map((_, i) => (i + 1) / total * 100));
        assert.ok(receiving.every((p) => p.speed === 0 && p.filename === '사진 1.bin'));
        assert.deepEqual(plain(r.events.progress.at(-1)), { fileId: meta.fileId, progress: 100, speed: 0, status: 'completed', argc: 4 });
        const [waiting, done] = r.events.messages;
        assert.deepEqual([waiting.sender, waiting.text, waiting.fileObj, waiting.channelId], ['보내는이', '[파일 수신 대기: 사진 1.bin]', null, 'default']);
        assert.equal(done.sender, '보내는이');
        assert.equal(done.channelId, 'default');
        assert.equal(r.events.messages.length, 2);
        assert.equal(r.mesh.incomingFiles.size, 0);
        let received;
        if (mode.receiver) {
          assert.equal(done.text, '[파일 다운로드 완료: 사진 1.bin]');
          const writes = receiverHost.calls.filter((c) => c.name === 'write_received_chunk');
          assert.equal(writes.length, Math.max(total, 1), 'an empty file is created by one empty write');
          writes.forEach((w, i) => {
            assert.deepEqual(Object.keys(w.args), ['filename', 'chunk', 'isFirst', 'transferId']);
            assert.equal(w.args.isFirst, i === 0);
            assert.equal(w.args.transferId, meta.fileId);
            assert.equal(w.args.filename, '사진 1.bin');
          });
          const path = '/home/user/Downloads/사진 1.bin';
          assert.deepEqual(plain(done.fileObj), { name: '사진 1.bin', size, url: 'file://' + path });
          received = receiverHost.files.get(path);
        } else {
          assert.equal(done.text, '[파일 수신 완료: 사진 1.bin]');
          assert.equal(done.fileObj.name, '사진 1.bin');
          assert.equal(done.fileObj.size, size);
          assert.match(done.fileObj.url, /^blob:/);
          assert.equal(resolveObjectURL(done.fileObj.url).type, 'application/octet-stream');
          received = await blobUrlBytes(done.fileObj.url);
        }
        assert.equal(sha(received), sha(data));
      });
    }
  }
});

test('back-pressure: a channel above 262,144 buffered bytes holds the next chunk until it drains or closes', async (t) => {
  for (const { buffered, waits } of [{ buffered: 262144, waits: false }, { buffered: 262145, waits: true }]) {
    await t.test(`${buffered} bytes buffered`, async () => {
      const { s, out } = await pair();
      out.afterSend = (ch) => { ch.bufferedAmount = buffered; };
      await s.mesh.sendFile(makeFile(bytesOf(3 * CHUNK)));
      await settle(60);
      if (!waits) {
        assert.equal(out.binaries().length, 3);
        assert.equal(s.events.progress.at(-1).status, 'completed');
        return;
      }
      assert.equal(out.binaries().length, 1, 'waits after the first chunk');
      out.bufferedAmount = 0;
      out.dispatchEvent(new Event('bufferedamountlow'));
      await until(() => out.binaries().length === 2);
      await settle(40);
      assert.equal(out.binaries().length, 2);
      // A congested channel that closes releases the wait; the rest goes to no one but still completes.
      out.fireClose();
      await until(() => s.events.progress.at(-1)?.status === 'completed');
      assert.equal(out.binaries().length, 2);
      assert.equal(s.events.progress.filter((p) => p.status === 'sending').length, 3);
    });
  }
});

test('sender: no channel key sends nothing; a rejected native encryption ends the sending; sendFile returns early', async () => {
  const lone = makeMesh();
  await lone.mesh.sendFile(makeFile(bytesOf(10)));
  assert.equal(lone.events.messages.length + lone.events.progress.length, 0);

  const host = fileHost({ fail: { encrypt_file_chunk: (_, n) => n === 2 } });
  const { s, out } = await pair({ senderHost: host });
  await s.mesh.sendFile(makeFile(bytesOf(4 * CHUNK)));
  assert.ok(s.events.progress.length <= 1, 'resolves once the first read has begun, not at the end');
  await settle(80);
  assert.equal(out.binaries().length, 1);
  assert.deepEqual(s.events.progress.map((p) => p.status), ['sending']);

  // No open channel: every chunk is still read, reported and "completed".
  const solo = makeMesh();
  await joinRoom(solo.mesh);
  await solo.mesh.sendFile(makeFile(bytesOf(2 * CHUNK + 5)));
  await until(() => solo.events.progress.at(-1)?.status === 'completed');
  assert.deepEqual(solo.events.progress.map((p) => p.status), ['sending', 'sending', 'sending', 'completed']);

  // A file sent in a named channel is announced under that channel's key and id.
  const p2 = await pair();
  await p2.s.mesh.sendFile(makeFile(bytesOf(5)), 'c2');
  const meta = JSON.parse(await p2.s.CryptoHelper.decrypt(p2.s.mesh.channelKeys.get('c2'), p2.out.packets()[0].ciphertext));
  assert.equal(meta.channelId, 'c2');
  await until(() => p2.r.events.messages.length === 2);
  assert.deepEqual(p2.r.events.messages.map((m) => m.channelId), ['c2', 'c2']);
});

// Sends a crafted announcement (sealed under `channelId`'s key) from peer `from` to the receiver.
async function announce(r, inbound, meta, channelId = 'default') {
  const key = await r.mesh._ensureChannelKey(channelId);
  inbound.deliver(JSON.stringify({ type: 'FILE_META', ciphertext: await r.CryptoHelper.encrypt(key, JSON.stringify(meta)) }));
}
function chunkPacket(fileId, index, sealed) {
  const pkt = Buffer.alloc(40 + sealed.length);
  pkt.write(fileId, 0, 'latin1');
  pkt.writeUInt32BE(index, 36);
  Buffer.from(sealed).copy(pkt, 40);
  return new Uint8Array(pkt);
}

test('receiver: refused announcements and dropped chunks', async (t) => {
  const fileId = '0f8e2b6c-3d4a-4b5c-9e7f-112233445566';
  const good = { fileId, name: 'a.txt', size: 40000, type: 'text/plain', totalChunks: 2, channelId: 'default' };
  const bad = [
    ['negative size', { size: -1, totalChunks: 0 }],
    ['fractional size', { size: 1.5, totalChunks: 1 }],
    ['size as text', { size: '40000' }],
    ['size over 500 MB', { size: 524288001, totalChunks: 16001 }],
    ['empty name', { name: '' }],
    ['name not text', { name: 5 }],
    ['chunk count not matching the size', { totalChunks: 3 }],
    ['chunk count as text', { totalChunks: '2' }],
    ['huge chunk count', { size: 1, totalChunks: 1e9 }],
    ['no file id', { fileId: undefined }],
    ['file id "__proto__"', { fileId: '__proto__' }],
    ['file id of 100,000 characters', { fileId: 'a'.repeat(100000) }],
    ['file id with other characters', { fileId: '../etc/passwd' }],
    ['name of 1 KB', { name: 'n'.repeat(1024) }],
    ['channel id of 20 KB', { channelId: 'c'.repeat(20000) }],
  ];
  for (const [name, change] of bad) {
    await t.test(`announcement refused: ${name}`, async () => {
      const con = recordingConsole();
      const { r, inbound } = await pair({ receiverConsole: con });
      await announce(r, inbound, { ...good, ...change });
      // The refusal's line comes once the announcement is opened, which a loaded machine takes a while to do.
      await until(() => con.lines.length >= 1);
      await settle(20);
      assert.equal(r.mesh.incomingFiles.size, 0);
      assert.equal(r.events.messages.length, 0);
      assert.equal(con.lines.length, 1, 'one console line');
    });
  }
  await t.test('the largest allowed announcement is accepted', async () => {
    const { r, inbound } = await pair();
    await announce(r, inbound, { ...good, size: 524288000, totalChunks: 16000 });
    await until(() => r.mesh.incomingFiles.size === 1);
  });

  await t.test('announcements that do not open, chunks that do not belong', async () => {
    const con = recordingConsole();
    const { s, r, inbound } = await pair({ receiverConsole: con });
    const intruder = addOpenPeer(r.mesh, 'pX', '끼어든이');
    // Under a key of no channel of the room: logged and dropped.
    const stranger = makeMesh();
    await joinRoom(stranger.mesh, { password: 'other-room' });
    inbound.deliver(JSON.stringify({ type: 'FILE_META', ciphertext: await stranger.CryptoHelper.encrypt(await stranger.mesh._ensureChannelKey('default'), JSON.stringify(good)) }));
    inbound.deliver(JSON.stringify({ type: 'FILE_META', ciphertext: await r.CryptoHelper.encrypt(await r.mesh._ensureChannelKey('default'), 'not json') }));
    await settle(20);
    assert.deepEqual(con.lines.map((l) => l.split(' ').slice(0, 4).join(' ')), ['File meta decrypt failed', 'File meta decrypt failed']);
    assert.equal(r.mesh.incomingFiles.size, 0);

    await announce(r, inbound, good);
    await until(() => r.mesh.incomingFiles.size === 1);
    // The same file id announced by another member does not take the transfer over.
    await announce(r, intruder, { ...good, name: 'evil.txt' });
    await settle(20);
    assert.equal(r.mesh.incomingFiles.get(fileId).name, 'a.txt');
    assert.equal(r.events.messages.length, 1);

    const key = await s.mesh._ensureChannelKey('default');
    const sealed0 = await s.P2P.encryptChunk(key, bytesOf(CHUNK), 0);
    const before = plain(r.events.progress);
    intruder.deliver(chunkPacket(fileId, 0, sealed0)); // a foreign sender
    inbound.deliver(new Uint8Array(39)); // shorter than a chunk header
    inbound.deliver(chunkPacket('ffffffff-ffff-4fff-bfff-ffffffffffff', 0, sealed0)); // unknown file id
    await settle(30);
    assert.deepEqual(plain(r.events.progress), before);
    assert.equal(r.mesh.incomingFiles.get(fileId).receivedChunksCount, 0);

    // A chunk that does not open is logged and not counted; the file still completes from good chunks.
    const tampered = Buffer.from(sealed0); tampered[20] ^= 1;
    inbound.deliver(chunkPacket(fileId, 0, tampered));
    inbound.deliver(chunkPacket(fileId, 0, new Uint8Array(27)));
    await settle(20);
    assert.equal(con.lines.filter((l) => l.startsWith('File chunk decrypt failed')).length, 2);
    // The receiver switches channel after the announcement: chunks still open under the file's channel.
    r.mesh.activeChannelId = 'c2';
    inbound.deliver(chunkPacket(fileId, 5, await s.P2P.encryptChunk(key, bytesOf(3), 5))); // index outside the file
    inbound.deliver(chunkPacket(fileId, 1, await s.P2P.encryptChunk(key, bytesOf(40000 - CHUNK, 1), 1)));
    inbound.deliver(chunkPacket(fileId, 1, await s.P2P.encryptChunk(key, bytesOf(40000 - CHUNK, 1), 1))); // repeated index
    await settle(30);
    assert.equal(r.mesh.incomingFiles.get(fileId).receivedChunksCount, 1, 'a repeated index is not counted twice');
    inbound.deliver(chunkPacket(fileId, 0, sealed0));
    await until(() => r.events.messages.length === 2);
    const done = r.events.messages[1];
    assert.equal(done.channelId, 'default');
    assert.equal(sha(await blobUrlBytes(done.fileObj.url)), sha(Buffer.concat([bytesOf(CHUNK), bytesOf(40000 - CHUNK, 1)])));
  });

  await t.test('a file sent in a channel other than the active one is still received', async () => {
    const { s, r } = await pair();
    r.mesh.activeChannelId = 'default';
    await s.mesh.sendFile(makeFile(bytesOf(50000), 'b.bin', ''), 'c2');
    await until(() => r.events.messages.length === 2);
    assert.deepEqual(r.events.messages.map((m) => [m.text, m.channelId]), [['[파일 수신 대기: b.bin]', 'c2'], ['[파일 수신 완료: b.bin]', 'c2']]);
    assert.equal(sha(await blobUrlBytes(r.events.messages[1].fileObj.url)), sha(bytesOf(50000)));
  });

  await t.test('without a channel key announcements and chunks are dropped silently', async () => {
    const con = recordingConsole();
    const { s, r, inbound } = await pair({ receiverConsole: con });
    const key = await s.mesh._ensureChannelKey('default');
    const ct = await s.CryptoHelper.encrypt(key, JSON.stringify(good));
    r.mesh.groupKey = null;
    r.mesh.channelKeys.clear();
    inbound.deliver(JSON.stringify({ type: 'FILE_META', ciphertext: ct }));
    await settle(20);
    assert.equal(r.mesh.incomingFiles.size + r.events.messages.length + con.lines.length, 0);
  });
});

test('receiver with the host: a failed first chunk ends the reception, a failed later chunk leaves it incomplete', async (t) => {
  const cases = [
    { name: 'first chunk does not decrypt', fail: { decrypt_file_chunk: (_, n) => n === 1 }, decrypts: 1, writes: 0 },
    { name: 'first chunk cannot be written', fail: { write_received_chunk: (_, n) => n === 1 }, decrypts: 1, writes: 1 },
    { name: 'second chunk does not decrypt', fail: { decrypt_file_chunk: (_, n) => n === 2 }, decrypts: 3, writes: 2, count: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const con = recordingConsole();
      const receiverHost = fileHost({ fail: c.fail });
      const { s, r } = await pair({ receiverHost, receiverConsole: con });
      await s.mesh.sendFile(makeFile(bytesOf(3 * CHUNK), 'x.bin'));
      await until(() => s.events.progress.at(-1)?.status === 'completed');
      await settle(40);
      const names = receiverHost.calls.map((x) => x.name);
      assert.equal(names.filter((n) => n === 'decrypt_file_chunk').length, c.decrypts);
      assert.equal(names.filter((n) => n === 'write_received_chunk').length, c.writes);
      assert.ok(con.lines.some((l) => l.startsWith('File chunk decrypt failed')));
      assert.equal(r.events.messages.length, 1, 'never shown as complete');
      assert.ok(!r.events.progress.some((p) => p.status === 'completed'));
      if (c.count !== undefined) assert.equal(r.mesh.incomingFiles.values().next().value.receivedChunksCount, c.count);
      else assert.equal(r.mesh.incomingFiles.size, 0);
    });
  }
});

test('receiver: one peer has at most a bounded number of transfers in work at once', async () => {
  const con = recordingConsole();
  const { r, inbound, s } = await pair({ receiverConsole: con });
  const limit = r.P2P.MAX_TRANSFERS_PER_PEER;
  const meta = (i) => ({ fileId: nodeCrypto.randomUUID(), name: `f${i}.bin`, size: 10, type: '', totalChunks: 1, channelId: 'default' });
  const metas = Array.from({ length: limit + 5 }, (_, i) => meta(i));
  for (const m of metas) await announce(r, inbound, m);
  await until(() => con.lines.length === 5);
  assert.equal(r.mesh.incomingFiles.size, limit);
  assert.equal(r.events.messages.length, limit);
  assert.ok(con.lines.every((l) => /too many transfers/.test(l)));
  // A transfer that completes makes room for the next; another peer has its own allowance.
  const key = await s.mesh._ensureChannelKey('default');
  inbound.deliver(chunkPacket(metas[0].fileId, 0, await s.P2P.encryptChunk(key, bytesOf(10), 0)));
  await until(() => r.mesh.incomingFiles.size === limit - 1);
  await announce(r, inbound, meta('next'));
  const other = addOpenPeer(r.mesh, 'pB', '다른이');
  await announce(r, other, meta('other'));
  await until(() => r.mesh.incomingFiles.size === limit + 1);
  // A member that leaves takes its unfinished transfers along: coming back under a new id it
  // could otherwise start as many again. Another member's transfer stays.
  r.mesh._cleanupPeer('pS');
  assert.deepEqual([...r.mesh.incomingFiles.values()].map((f) => f.fromPeerId), ['pB']);
});

test('receiver: a chunk past the announced size or larger than a chunk ends the transfer; an index out of range is dropped', async (t) => {
  for (const mode of ['in page', 'host']) {
    await t.test(mode, async () => {
      const con = recordingConsole();
      const receiverHost = mode === 'host' ? fileHost() : null;
      const { s, r, inbound } = await pair({ receiverHost, receiverConsole: con });
      const key = await s.mesh._ensureChannelKey('default');
      const writes = () => (receiverHost ? receiverHost.calls.filter((c) => c.name === 'write_received_chunk').length : 0);
      const rows = [
        { name: '200,000 bytes for a file of 10', size: 10, index: 0, bytes: 200000, ends: true },
        { name: 'last chunk one byte past the size', size: 40000, index: 1, bytes: 40000 - CHUNK + 1, ends: true },
        { name: 'first chunk one byte over 32 KiB', size: 100000, index: 0, bytes: CHUNK + 1, ends: true },
        { name: 'index past the last chunk', size: 40000, index: 2, bytes: 10, ends: false },
        { name: 'index far past the last chunk', size: 40000, index: 0xffffffff, bytes: 10, ends: false },
      ];
      for (const row of rows) {
        const fileId = nodeCrypto.randomUUID();
        await announce(r, inbound, { fileId, name: 'a.bin', size: row.size, type: '', totalChunks: Math.ceil(row.size / CHUNK), channelId: 'default' });
        await until(() => r.mesh.incomingFiles.has(fileId));
        const lines = con.lines.length;
        inbound.deliver(chunkPacket(fileId, row.index, await s.P2P.encryptChunk(key, bytesOf(row.bytes), row.index)));
        await until(() => con.lines.length === lines + 1);
        assert.equal(r.mesh.incomingFiles.has(fileId), !row.ends, row.name);
        if (!row.ends) assert.equal(r.mesh.incomingFiles.get(fileId).receivedChunksCount, 0, row.name);
        r.mesh.incomingFiles.delete(fileId);
      }
      assert.equal(writes(), 0, 'nothing written');
      assert.equal(r.events.messages.filter((m) => m.fileObj).length, 0, 'nothing completed');
    });
  }
});

test('receiver with the host: a chunk index already written is dropped, so the file is written once', async () => {
  const con = recordingConsole();
  const receiverHost = fileHost();
  const { s, r, inbound } = await pair({ receiverHost, receiverConsole: con });
  const key = await s.mesh._ensureChannelKey('default');
  const fileId = nodeCrypto.randomUUID();
  await announce(r, inbound, { fileId, name: 'twice.bin', size: 3 * CHUNK, type: '', totalChunks: 3, channelId: 'default' });
  await until(() => r.mesh.incomingFiles.has(fileId));
  const parts = [bytesOf(CHUNK, 1), bytesOf(CHUNK, 2), bytesOf(CHUNK, 3)];
  for (const i of [0, 1, 1, 0, 2]) inbound.deliver(chunkPacket(fileId, i, await s.P2P.encryptChunk(key, parts[i], i)));
  await until(() => r.events.messages.length === 2);
  assert.equal(con.lines.filter((l) => /already written/.test(l)).length, 2);
  const path = r.events.messages[1].fileObj.url.slice('file://'.length);
  assert.equal(sha(receiverHost.files.get(path)), sha(Buffer.concat(parts)));
  assert.equal(receiverHost.calls.filter((c) => c.name === 'write_received_chunk').length, 3);
});

test('the in-page chunk cipher and the native form read each other\'s output', async () => {
  const { P2P, CryptoHelper: C } = makeMesh();
  const raw = nodeCrypto.randomBytes(32);
  const key = await C.deriveChannelKey(await C.deriveRoomGroupKey('k', 'aa'), 'default'); // any AES-GCM key
  const keyRaw = Buffer.from(await C.exportSymmetricKey(key), 'base64');
  for (const [n, index] of [[0, 0], [1, 1], [CHUNK, 4294967295], [1696, 3]]) {
    const data = bytesOf(n, index & 0xff);
    const mine = await P2P.encryptChunk(key, new Uint8Array(data), index);
    assert.equal(mine.length, n + 28);
    assert.equal(Buffer.from(mine).readUInt32BE(8), index);
    assert.equal(sha(nativeDecrypt(keyRaw, mine)), sha(data));
    const native = nativeEncrypt(keyRaw, data, index);
    assert.equal(sha(Buffer.from(await P2P.decryptChunk(key, new Uint8Array(native)))), sha(data));
  }
  const two = [await P2P.encryptChunk(key, new Uint8Array(4), 0), await P2P.encryptChunk(key, new Uint8Array(4), 0)];
  assert.notDeepEqual(Buffer.from(two[0].subarray(0, 8)), Buffer.from(two[1].subarray(0, 8)), 'fresh random nonce bytes');
  await assert.rejects(P2P.decryptChunk(key, new Uint8Array(27)));
  const other = await C.deriveChannelKey(await C.deriveRoomGroupKey('k', 'aa'), 'c2');
  await assert.rejects(P2P.decryptChunk(other, two[0]));
  assert.equal(raw.length, 32);
});

test('leaving the room while an announcement or the last chunk is still being handled reports nothing afterwards', async (t) => {
  const fileId = '0f8e2b6c-3d4a-4b5c-9e7f-112233445566';
  const meta = { fileId, name: 'a.txt', size: 100, type: 'text/plain', totalChunks: 1, channelId: 'default' };
  const gated = () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    return { gate, release };
  };

  await t.test('announcement', async () => {
    const { r, inbound } = await pair();
    const C = r.CryptoHelper;
    const decrypt = C.decrypt;
    const g = gated();
    C.decrypt = async (k, ct) => { const text = await decrypt(k, ct); await g.gate; return text; };
    await announce(r, inbound, meta);
    await settle(20);
    r.mesh.leaveRoom();
    g.release();
    await settle(30);
    C.decrypt = decrypt;
    assert.equal(r.mesh.incomingFiles.size, 0, 'no record for a room that was left');
    assert.deepEqual(r.events.messages, []);
  });

  for (const withHost of [true, false]) {
    await t.test(`last chunk, ${withHost ? 'with the host' : 'in page'}`, async () => {
      const receiverHost = withHost ? fileHost() : null;
      const { s, r, inbound } = await pair({ receiverHost });
      await announce(r, inbound, meta);
      await until(() => r.mesh.incomingFiles.size === 1);
      const g = gated();
      if (withHost) {
        const invoke = receiverHost.host.core.invoke;
        receiverHost.host.core.invoke = async (name, args) => { const out = await invoke(name, args); if (name === 'write_received_chunk') await g.gate; return out; };
      } else {
        const decryptChunk = r.P2P.decryptChunk;
        r.P2P.decryptChunk = async (k, d) => { const out = await decryptChunk(k, d); await g.gate; return out; };
      }
      const key = await s.mesh._ensureChannelKey('default');
      inbound.deliver(chunkPacket(fileId, 0, await s.P2P.encryptChunk(key, bytesOf(100), 0)));
      await settle(20);
      r.mesh.leaveRoom();
      g.release();
      await settle(30);
      assert.deepEqual(r.events.messages.map((m) => m.text), ['[파일 수신 대기: a.txt]'], 'no completion filed after the leave');
      assert.deepEqual(r.events.progress, []);
    });
  }
});

test('receiver with the host: no chunk reaches the writer before its transfer\'s first chunk was written', async () => {
  const receiverHost = fileHost();
  const { s, r, inbound } = await pair({ receiverHost });
  await s.mesh.sendFile(makeFile(bytesOf(40000), 'a.bin'));
  await until(() => r.events.messages.length === 2);
  const path = r.events.messages[1].fileObj.url.slice('file://'.length);
  const before = sha(receiverHost.files.get(path));
  const fileId = r.events.progress[0].fileId;
  const key = await s.mesh._ensureChannelKey('default');
  const writes = () => receiverHost.calls.filter((c) => c.name === 'write_received_chunk').length;
  const writesBefore = writes();

  // Another member announces the finished transfer's id again and sends a later chunk first: it
  // would be appended to the file that transfer wrote.
  const other = addOpenPeer(r.mesh, 'pB', '다른이');
  await announce(r, other, { fileId, name: 'b.bin', size: 40000, type: '', totalChunks: 2, channelId: 'default' });
  await until(() => r.mesh.incomingFiles.size === 1);
  other.deliver(chunkPacket(fileId, 1, await s.P2P.encryptChunk(key, bytesOf(40000 - CHUNK, 9), 1)));
  await settle(30);
  assert.equal(writes(), writesBefore, 'nothing written');
  assert.equal(sha(receiverHost.files.get(path)), before, 'the finished file is unchanged');
  assert.equal(r.mesh.incomingFiles.size, 0, 'the transfer is over: its first chunk can no longer start it');
  other.deliver(chunkPacket(fileId, 0, await s.P2P.encryptChunk(key, bytesOf(CHUNK, 9), 0)));
  await settle(30);
  assert.equal(writes(), writesBefore);
});

test('with the host: chunks and keys go as typed arrays, the file is read by one stream reader, the key exported once', async () => {
  const senderHost = fileHost();
  const receiverHost = fileHost();
  const { s, r } = await pair({ senderHost, receiverHost });
  const data = bytesOf(3 * CHUNK + 5);
  // A file that can only be streamed: a slice read per chunk would fail the sending.
  const file = makeFile(data, 'stream.bin');
  let streams = 0;
  const stream = file.stream.bind(file);
  Object.defineProperty(file, 'stream', { value: () => { streams += 1; return stream(); } });
  Object.defineProperty(file, 'slice', { value: () => { throw new Error('read through slice()'); } });
  let exports = 0;
  const exportKey = r.CryptoHelper.exportSymmetricKey;
  r.CryptoHelper.exportSymmetricKey = (k) => { exports += 1; return exportKey(k); };
  await s.mesh.sendFile(file);
  await until(() => r.events.messages.some((m) => m.fileObj));
  assert.equal(streams, 1);
  const path = r.events.messages.find((m) => m.fileObj).fileObj.url.slice('file://'.length);
  assert.equal(sha(receiverHost.files.get(path)), sha(data));
  const isBytes = (v) => Object.prototype.toString.call(v) === '[object Uint8Array]';
  for (const c of [...senderHost.calls, ...receiverHost.calls]) {
    for (const k of ['key', 'chunk', 'encryptedChunk']) {
      if (k in c.args) assert.ok(isBytes(c.args[k]), `${c.name} ${k} is ${Object.prototype.toString.call(c.args[k])}`);
    }
  }
  assert.deepEqual(senderHost.calls.map((c) => c.args.chunk.length), [CHUNK, CHUNK, CHUNK, 5]);
  assert.equal(exports, 1, 'the receiver exports the channel key once for all four chunks');
});

test('in page: an announced file reserves room only for the chunks that have arrived', async () => {
  // A full-size slot list per announcement would let a member hold 128 KiB of the receiver's memory
  // for every announcement of the largest file and one tiny chunk.
  const { s, r, inbound } = await pair();
  const key = await s.mesh._ensureChannelKey('default');
  const ids = ['0f8e2b6c-3d4a-4b5c-9e7f-112233445566', '1f8e2b6c-3d4a-4b5c-9e7f-112233445566'];
  for (const fileId of ids) {
    await announce(r, inbound, { fileId, name: 'big.bin', size: 524288000, type: '', totalChunks: 16000, channelId: 'default' });
  }
  inbound.deliver(chunkPacket(ids[0], 0, await s.P2P.encryptChunk(key, bytesOf(1), 0)));
  inbound.deliver(chunkPacket(ids[1], 15999, await s.P2P.encryptChunk(key, bytesOf(1), 15999)));
  await until(() => r.events.progress.length === 2);
  for (const fileId of ids) {
    const { chunks } = r.mesh.incomingFiles.get(fileId);
    assert.equal(Object.keys(chunks).length, 1);
  }
  assert.equal(r.mesh.incomingFiles.get(ids[0]).chunks.length, 1);
});

test('received files: the link names the written file, and a page-local file never gets a document type', async (t) => {
  for (const name of ['a#1.txt', '질문?.txt', '100%25 done.txt', 'plain name.txt']) {
    await t.test(`with the host: ${name}`, async () => {
      const receiverHost = fileHost();
      const { s, r } = await pair({ receiverHost });
      await s.mesh.sendFile(makeFile(bytesOf(10), name));
      await until(() => r.events.messages.length === 2);
      const url = r.events.messages[1].fileObj.url;
      assert.equal(decodeURIComponent(new URL(url).pathname), `/home/user/Downloads/${name}`);
      assert.equal(new URL(url).hash + new URL(url).search, '');
    });
  }
  // A page-local address opened in a tab is a document of the page's origin: only types the browser
  // shows inertly keep theirs, everything else (a style sheet, a type it would sniff) is a download.
  const OCTET = 'application/octet-stream';
  const types = [
    ['text/xsl', OCTET], ['text/html', OCTET], ['TEXT/HTML; charset=utf-8', OCTET], ['image/svg+xml', OCTET],
    ['application/xhtml+xml', OCTET], ['text/xml', OCTET], ['text/javascript', OCTET], ['application/json', OCTET],
    ['text/css', OCTET], ['multipart/x-mixed-replace', OCTET], ['application/x-unknown', OCTET], ['image/x-foo', OCTET],
    ['text/plain/html', OCTET], ['', OCTET], [42, OCTET], [{ toString: () => 'image/png' }, OCTET],
    ['image/png', 'image/png'], ['IMAGE/JPEG', 'image/jpeg'], ['image/gif', 'image/gif'], ['image/webp', 'image/webp'],
    [' image/png ; x=1', 'image/png'], ['audio/mpeg', 'audio/mpeg'], ['audio/ogg', 'audio/ogg'],
    ['video/mp4', 'video/mp4'], ['video/webm', 'video/webm'], ['text/plain', 'text/plain'],
    ['text/plain; charset=utf-8', 'text/plain'], ['application/pdf', 'application/pdf'],
  ];
  await t.test('the type a page-local file gets, by the type announced', () => {
    const { P2P } = makeMesh();
    assert.deepEqual(types.map(([announced]) => P2P._blobType(announced)), types.map(([, kept]) => kept));
  });
  for (const [announced, kept] of [['text/xsl', OCTET], ['', OCTET], ['image/png', 'image/png']]) {
    for (const size of [0, 10]) {
      await t.test(`in page: ${announced || '(none)'}, ${size} bytes`, async () => {
        const { s, r } = await pair();
        await s.mesh.sendFile(makeFile(bytesOf(size), 'x.bin', announced));
        await until(() => r.events.messages.length === 2);
        assert.equal(resolveObjectURL(r.events.messages[1].fileObj.url).type, kept);
      });
    }
  }
});

// A host over `fileHost` that runs each call when it is made, as the real one does, but answers it
// only after `delay(name, n, args)` milliseconds (n counts calls per command from 1), so answers may
// come back in another order than the calls; `fail` rejects chosen calls. It records how many
// calls of each command were outstanding at most, and a log of calls and answers.
function pacedHost({ delay = () => 0, fail = {} } = {}) {
  const inner = fileHost();
  const count = {};
  const outstanding = {};
  const peak = {};
  const log = []; // [event, name, n]: 'call', then 'answer' or 'reject'
  const innerInvoke = inner.host.core.invoke;
  inner.host.core.invoke = async (name, args) => {
    count[name] = (count[name] || 0) + 1;
    const n = count[name];
    outstanding[name] = (outstanding[name] || 0) + 1;
    peak[name] = Math.max(peak[name] || 0, outstanding[name]);
    log.push(['call', name, n]);
    const ran = fail[name] && fail[name](args, n) ? Promise.reject(`${name} failed`) : innerInvoke(name, args);
    ran.catch(() => {});
    try {
      await new Promise((r) => setTimeout(r, delay(name, n, args)));
      const out = await ran;
      log.push(['answer', name, n]);
      return out;
    } catch (e) {
      log.push(['reject', name, n]);
      throw e;
    } finally {
      outstanding[name] -= 1;
    }
  };
  return { ...inner, peak, outstanding, log };
}
// Answers that come back in another order than the calls: every third call is slow.
const SHUFFLED = (_, n) => (n % 3 === 1 ? 12 : n % 3 === 2 ? 1 : 5);

test('sender with the host: chunks are sealed ahead, at most two at once, and leave in index order', async (t) => {
  const rows = [
    { name: 'answers out of order', delay: SHUFFLED, ahead: true },
    { name: 'slow answers', delay: () => 8, ahead: true },
    { name: 'immediate answers', delay: () => 0 },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const senderHost = pacedHost({ delay: row.delay });
      const receiverHost = fileHost();
      const { s, r, out } = await pair({ senderHost, receiverHost });
      // Progress counts what has left: at each report, exactly that many chunks were sent.
      const sentAtReport = [];
      const emit = s.mesh.onFileProgress;
      s.mesh.onFileProgress = (...a) => { if (a[3] === 'sending') sentAtReport.push(out.binaries().length); emit(...a); };
      const data = bytesOf(9 * CHUNK + 77);
      await s.mesh.sendFile(makeFile(data, 'ahead.bin'));
      await until(() => r.events.messages.some((m) => m.fileObj), 5000);
      const indices = out.binaries().map((p) => Buffer.from(p).readUInt32BE(36));
      assert.deepEqual(indices, [...Array(10).keys()]);
      assert.deepEqual(out.binaries().map((p) => Buffer.from(p).readUInt32BE(48)), indices, 'each sealed under its own index');
      assert.deepEqual(sentAtReport, indices.map((i) => i + 1));
      assert.ok(senderHost.peak.encrypt_file_chunk <= 2, 'at most two seals outstanding');
      if (row.ahead) assert.equal(senderHost.peak.encrypt_file_chunk, 2, 'the next seal runs beside the current one');
      const path = r.events.messages.find((m) => m.fileObj).fileObj.url.slice('file://'.length);
      assert.equal(sha(receiverHost.files.get(path)), sha(data));
    });
  }
});

test('sender: the pause between chunks runs beside the chunk\'s seal, not after it', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const senderHost = fileHost();
  const invoke = senderHost.host.core.invoke;
  senderHost.host.core.invoke = async (name, args) => { await gate; return invoke(name, args); };
  const { s, out } = await pair({ senderHost });
  let pauses = 0;
  const pause = s.P2P._pause;
  s.P2P._pause = (ms) => { pauses += 1; return pause(ms); };
  await s.mesh.sendFile(makeFile(bytesOf(3 * CHUNK)));
  await settle(20);
  assert.equal(out.binaries().length, 0, 'the first seal is still outstanding');
  assert.equal(pauses, 1, 'its pause is already running');
  release();
  await until(() => s.events.progress.at(-1)?.status === 'completed');
  assert.equal(out.binaries().length, 3);
  s.P2P._pause = pause;
});

test('sender: a failed seal or read ends the sending at its chunk, whatever the seals ahead do', async (t) => {
  const rows = [
    // The second chunk's seal fails while the first's is still outstanding.
    { name: 'seal fails before an earlier one answers', fail: (_, n) => n === 2, delay: (_, n) => (n === 1 ? 15 : 1), sent: 1 },
    { name: 'seal fails after the ones ahead answered', fail: (_, n) => n === 3, delay: (_, n) => (n === 3 ? 15 : 0), sent: 2 },
    { name: 'the file ends before its announced size', short: true, sent: 2 },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const senderHost = pacedHost({ delay: row.delay, fail: row.fail && { encrypt_file_chunk: row.fail } });
      const { s, out } = await pair({ senderHost });
      let file = makeFile(bytesOf(5 * CHUNK), 'cut.bin');
      if (row.short) {
        // A file whose stream gives out after two chunks, though it says it holds five.
        const two = makeFile(bytesOf(2 * CHUNK), 'cut.bin');
        file = { name: 'cut.bin', size: 5 * CHUNK, type: '', stream: () => two.stream() };
      }
      await s.mesh.sendFile(file);
      await settle(120);
      assert.equal(out.binaries().length, row.sent);
      assert.deepEqual(out.binaries().map((p) => Buffer.from(p).readUInt32BE(36)), [...Array(row.sent).keys()]);
      assert.deepEqual(s.events.progress.map((p) => p.status), Array(row.sent).fill('sending'), 'no "completed"');
      assert.ok(senderHost.calls.length <= row.sent + 2, 'no seal scheduled past the failure and the one ahead');
    });
  }
});

// The most chunks the receiver had in work at once: decrypts made, less chunks done (written,
// or failed at their decrypt or write).
function mostChunksInWork(log) {
  let now = 0;
  let most = 0;
  for (const [event, name] of log) {
    if (event === 'call' && name === 'decrypt_file_chunk') most = Math.max(most, ++now);
    if (event !== 'call' && (name === 'write_received_chunk' || event === 'reject')) now -= 1;
  }
  return most;
}

test('receiver with the host: decrypts run ahead of the writes, the writes keep index order, few chunks are in work', async (t) => {
  const rows = [
    { name: 'decrypts answered out of order', delay: (name, n) => (name === 'decrypt_file_chunk' ? SHUFFLED(name, n) : 0) },
    { name: 'slow writes', delay: (name) => (name === 'write_received_chunk' ? 6 : 0), writesOverlap: true },
    { name: 'everything slow', delay: () => 6, writesOverlap: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const receiverHost = pacedHost({ delay: row.delay });
      const { s, r } = await pair({ receiverHost });
      const data = bytesOf(14 * CHUNK + 300);
      await s.mesh.sendFile(makeFile(data, 'order.bin'));
      await until(() => r.events.messages.some((m) => m.fileObj), 8000);
      const writes = receiverHost.calls.filter((c) => c.name === 'write_received_chunk');
      assert.deepEqual(writes.map((w) => w.args.isFirst), writes.map((_, i) => i === 0));
      const path = r.events.messages.find((m) => m.fileObj).fileObj.url.slice('file://'.length);
      assert.equal(sha(receiverHost.files.get(path)), sha(data), 'written in index order');
      assert.deepEqual(r.events.progress.filter((p) => p.status === 'receiving').map((p) => p.progress),
        [...Array(15).keys()].map((i) => (i + 1) / 15 * 100));
      assert.equal(mostChunksInWork(receiverHost.log), r.P2P.MAX_CHUNKS_IN_WORK, 'chunks in work fill up to the bound, never past it');
      // A write goes once the previous one is made, not once it is answered.
      if (row.writesOverlap) assert.ok(receiverHost.peak.write_received_chunk > 1);
    });
  }
});

test('receiver with the host: an index in work is not taken twice; a failed call gives its index back and logs', async (t) => {
  const rows = [
    { name: 'the decrypt fails', fail: { decrypt_file_chunk: (_, n) => n === 2 } },
    { name: 'the write fails', fail: { write_received_chunk: (_, n) => n === 2 } },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const con = recordingConsole();
      // Decrypts of later chunks are slow, so a repeat arrives while its index is still in work.
      const receiverHost = pacedHost({ fail: row.fail, delay: (name, n) => (name === 'decrypt_file_chunk' && n > 1 ? 15 : 0) });
      const { s, r, inbound } = await pair({ receiverHost, receiverConsole: con });
      const key = await s.mesh._ensureChannelKey('default');
      const fileId = nodeCrypto.randomUUID();
      await announce(r, inbound, { fileId, name: 'again.bin', size: 3 * CHUNK, type: '', totalChunks: 3, channelId: 'default' });
      await until(() => r.mesh.incomingFiles.has(fileId));
      const parts = [bytesOf(CHUNK, 1), bytesOf(CHUNK, 2), bytesOf(CHUNK, 3)];
      const packet = async (i) => chunkPacket(fileId, i, await s.P2P.encryptChunk(key, parts[i], i));
      const packets = await Promise.all([0, 1, 2].map(packet));
      for (const i of [0, 1, 1]) inbound.deliver(packets[i]);
      await until(() => con.lines.length === 2);
      assert.match(con.lines[0], /chunk 1 already written/, 'the repeat came while chunk 1 was in work');
      assert.match(con.lines[1], /^File chunk decrypt failed/);
      assert.equal(r.mesh.incomingFiles.get(fileId).receivedChunksCount, 1);
      // The failed index is free again: chunk 1 sent anew is written, and the file completes.
      inbound.deliver(packets[1]);
      inbound.deliver(packets[2]);
      await until(() => r.events.messages.length === 2);
      assert.equal(con.lines.length, 2);
      const path = r.events.messages[1].fileObj.url.slice('file://'.length);
      assert.equal(sha(receiverHost.files.get(path)), sha(Buffer.concat(parts)));
    });
  }
});

test('receiver with the host: a transfer forgotten while its chunks are in work writes nothing more', async (t) => {
  const fileId = '0f8e2b6c-3d4a-4b5c-9e7f-112233445566';
  const meta = { fileId, name: 'gone.bin', size: 4 * CHUNK, type: '', totalChunks: 4, channelId: 'default' };
  const rows = [
    { name: 'the room is left', forget: (r) => r.mesh.leaveRoom() },
    { name: 'the sender leaves', forget: (r) => r.mesh._cleanupPeer('pS') },
    { name: 'the same id is announced anew', forget: (r, inbound) => announce(r, inbound, { ...meta, name: 'new.bin' }) },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      let release;
      const gate = new Promise((res) => { release = res; });
      const receiverHost = pacedHost();
      const invoke = receiverHost.host.core.invoke;
      let decrypts = 0;
      receiverHost.host.core.invoke = async (name, args) => {
        if (name === 'decrypt_file_chunk' && ++decrypts > 1) await gate;
        return invoke(name, args);
      };
      const { s, r, inbound } = await pair({ receiverHost });
      const key = await s.mesh._ensureChannelKey('default');
      await announce(r, inbound, meta);
      await until(() => r.mesh.incomingFiles.has(fileId));
      for (let i = 0; i < 4; i++) inbound.deliver(chunkPacket(fileId, i, await s.P2P.encryptChunk(key, bytesOf(CHUNK, i), i)));
      await until(() => decrypts === 4);
      const writes = () => receiverHost.calls.filter((c) => c.name === 'write_received_chunk').length;
      assert.equal(writes(), 1, 'the first chunk is written before the next is handled');
      await row.forget(r, inbound);
      await settle(20);
      release();
      await settle(60);
      assert.equal(writes(), 1);
      assert.equal(sha(receiverHost.files.get('/home/user/Downloads/gone.bin')), sha(bytesOf(CHUNK, 0)));
      assert.ok(!r.events.messages.some((m) => m.fileObj));
    });
  }
});
