'use strict';
// Friend codes (Base58 form of a public key) and the local friend list, loaded as the page loads them.
const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { loadScripts, MemoryStorage, fakeHost } = require('./helpers/load.js');

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
const ISO_UTC_MS = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

function load(opts) {
  const env = loadScripts(['crypto.js', 'friendcode.js'], opts);
  return { env, F: env.get('FriendCode'), C: env.get('CryptoHelper') };
}

// Reference Base58 by repeated division on a plain digit array, independent of the module's BigInt code.
function refEncode(bytes) {
  const digits = [];
  for (const byte of bytes) {
    let carry = byte;
    for (let i = 0; i < digits.length; i++) { carry += digits[i] << 8; digits[i] = carry % 58; carry = (carry / 58) | 0; }
    while (carry) { digits.push(carry % 58); carry = (carry / 58) | 0; }
  }
  let zeros = 0;
  while (zeros < bytes.length && bytes[zeros] === 0) zeros++;
  return '1'.repeat(zeros) + digits.reverse().map((d) => ALPHABET[d]).join('');
}

// A host whose data store is an in-memory file table; `failSave`/`failLoad` make the commands reject.
function storeHost(files = {}, { failSave = false, failLoad = false } = {}) {
  const table = new Map(Object.entries(files));
  const { host, calls } = fakeHost({
    load_secure_data: ({ filename }) => {
      if (failLoad || !table.has(filename)) throw 'File not found';
      return table.get(filename);
    },
    save_secure_data: ({ filename, data }) => {
      if (failSave) throw 'No space left on device (os error 28)';
      table.set(filename, data);
      return null;
    },
  });
  return { host, calls, table };
}

test('Base58 round trip and agreement with a reference encoder', () => {
  const { F } = load();
  assert.equal(F.BASE58_CHARS, ALPHABET);
  const cases = [
    [[], ''],
    [[0], '1'],
    [[0, 0, 0], '111'],
    [[0, 0, 1, 2], '115T'],
    [[57], 'z'],
    [[58], '21'],
    [[255, 255], 'LUv'],
    [[...Buffer.from('hello world')], 'StV1DL6CwTryKyV'],
  ];
  for (const [bytes, text] of cases) {
    assert.equal(F.encodeBase58(new Uint8Array(bytes)), text, JSON.stringify(bytes));
    assert.deepEqual([...F.decodeBase58(text)], bytes, text);
  }
  for (let i = 0; i < 50; i++) {
    const bytes = nodeCrypto.randomBytes(i);
    if (i % 5 === 0) bytes.fill(0, 0, Math.min(3, i)); // some with leading zero bytes
    const text = F.encodeBase58(bytes);
    assert.equal(text, refEncode(bytes));
    assert.deepEqual(Buffer.from(F.decodeBase58(text)), bytes);
  }
  // A view over part of a buffer encodes only its own bytes; a plain ArrayBuffer is accepted too.
  assert.equal(F.encodeBase58(new Uint8Array([7, 0, 1, 7]).subarray(1, 3)), '12');
  assert.equal(F.encodeBase58(new Uint8Array([0, 1]).buffer), '12');
});

test('Base58 rejects characters outside the alphabet with the exact error', () => {
  const { F } = load();
  const cases = [['abc0def', '0'], ['O', 'O'], ['11I', 'I'], ['zzl', 'l'], ['ab+', '+'], ['2 3', ' '], ['a😀b', '😀'], ['한', '한']];
  for (const [text, bad] of cases) {
    assert.throws(() => F.decodeBase58(text), (e) => e.message === 'Invalid Base58 character: ' + bad, text);
  }
});

test('formatCode cuts groups of five from the left', () => {
  const { F } = load();
  const cases = [['a', 'a'], ['abcde', 'abcde'], ['abcdef', 'abcde-f'], ['abcdefghijkl', 'abcde-fghij-kl']];
  for (const [raw, formatted] of cases) assert.equal(F.formatCode(raw), formatted);
});

test('friend codes of generated keys: 148 characters, 25 groups, same prefix, back to the same key', async () => {
  const { F, C } = load();
  const prefixes = new Set();
  for (let i = 0; i < 8; i++) {
    const pair = await C.generateKeyPair();
    const pubText = await C.exportPublicKey(pair.publicKey);
    const code = await F.generateMyFriendCode(pair.publicKey);
    assert.equal(code.length, 148);
    const groups = code.split('-');
    assert.equal(groups.length, 25);
    assert.ok(groups.slice(0, 24).every((g) => g.length === 5) && groups[24].length === 4);
    const raw = groups.join('');
    assert.ok(!raw.startsWith('1'));
    assert.equal(raw, refEncode(Buffer.from(pubText, 'base64')));
    prefixes.add(raw.slice(0, 36));
    const key = await F.parseFriendCode(code);
    assert.equal(key.type, 'public');
    assert.equal(key.extractable, true);
    assert.deepEqual(key.usages, []);
    const back = await C.exportPublicKey(key);
    assert.equal(back, pubText);
    // The target hash of a friend's code is the hash of the friend's own public key text.
    assert.equal(await C.sha256(back), nodeCrypto.createHash('sha256').update(pubText).digest('hex'));
  }
  assert.equal(prefixes.size, 1);
});

test('a friend code reads the same however it is spaced or grouped', async () => {
  const { F, C } = load();
  const pair = await C.generateKeyPair();
  const pubText = await C.exportPublicKey(pair.publicKey);
  const code = await F.generateMyFriendCode(pair.publicKey);
  const raw = code.replace(/-/g, '');
  const variants = {
    'no dashes': raw,
    'spaces for dashes': code.replace(/-/g, ' '),
    'split over lines': code.replace(/-/g, '-\r\n'),
    'other grouping': raw.match(/.{1,3}/g).join('--'),
    'no-break spaces and BOM': '\uFEFF' + code.replace(/-/g, '\u00A0') + '\u3000',
    'tabs and surrounding blanks': `  \t${raw.slice(0, 60)}\t${raw.slice(60)}\n`,
    'next line, ogham and narrow spaces': code.replace(/-/g, '\u0085') + '\u1680\u202F\u205F\u2028\u2029\u000B\u000C',
  };
  for (const [name, text] of Object.entries(variants)) {
    assert.equal(await C.exportPublicKey(await F.parseFriendCode(text)), pubText, name);
  }
});

test('friend codes that are no key fail', async () => {
  const { F, C } = load();
  const code = await F.generateMyFriendCode((await C.generateKeyPair()).publicKey);
  const badChar = (ch) => (e) => e.message === 'Invalid Base58 character: ' + ch;
  await assert.rejects(F.parseFriendCode(code.slice(0, 20) + '0' + code.slice(21)), badChar('0'));
  await assert.rejects(F.parseFriendCode(code.replace(/-/g, '_')), badChar('_'));
  // Only dashes (and white space): decodes to no bytes, fails at the import.
  await assert.rejects(F.parseFriendCode('- - ---'), (e) => !e.message.startsWith('Invalid Base58'));
  // Valid characters, wrong bytes: a truncated code and the code of a key on another curve.
  await assert.rejects(F.parseFriendCode(code.slice(0, 100)));
  const p384 = nodeCrypto.generateKeyPairSync('ec', { namedCurve: 'P-384' }).publicKey.export({ type: 'spki', format: 'der' });
  await assert.rejects(F.parseFriendCode(F.encodeBase58(p384)));
  // Pasted junk far beyond any key fails at once, still naming a bad character first.
  await assert.rejects(F.parseFriendCode('2'.repeat(200000)), /too long/);
  await assert.rejects(F.parseFriendCode('2'.repeat(200000) + 'l'), badChar('l'));
});

test('friend map with the host: missing or unusable file starts empty, records are saved whole', async () => {
  const starts = [
    ['no file', {}],
    ['empty text', { 'friends.json': '' }],
    ['not JSON', { 'friends.json': '{oops' }],
    ['JSON null', { 'friends.json': 'null' }],
    ['JSON number', { 'friends.json': '42' }],
    ['JSON list', { 'friends.json': '[1,2]' }],
    ['empty object', { 'friends.json': '{}' }],
  ];
  for (const [name, files] of starts) {
    const localStorage = new MemoryStorage({ lorvex_friends: '{"ls":{}}' });
    const { host, calls, table } = storeHost(files);
    const { F } = load({ host, localStorage });
    assert.equal((await F.loadFriends()).size, 0, name);
    const rec = await F.addFriend('peer-1', '민수', 'PUBKEYTEXT', 'AAAA-BBBB');
    assert.deepEqual(Object.keys(rec), ['username', 'friendCode', 'fingerprint', 'addedAt'], name);
    assert.match(rec.addedAt, ISO_UTC_MS);
    const saved = table.get('friends.json');
    assert.equal(saved, JSON.stringify({ 'peer-1': { username: '민수', friendCode: 'PUBKEYTEXT', fingerprint: 'AAAA-BBBB', addedAt: rec.addedAt } }), name);
    assert.deepEqual(calls.map((c) => c.name), ['load_secure_data', 'save_secure_data'], name);
    assert.deepEqual(calls[0].args, { filename: 'friends.json' });
    assert.deepEqual(Object.keys(calls[1].args), ['filename', 'data']);
    assert.equal(localStorage.writes.length, 0, `${name}: local storage untouched with the host`);
  }
});

test('friend map with the host: existing records are kept, a second request from a peer replaces its record', async () => {
  const existing = { old: { username: 'a', friendCode: 'k', fingerprint: '', addedAt: '2025-01-01T00:00:00.000Z' }, '7': { extra: true } };
  const { host, table } = storeHost({ 'friends.json': JSON.stringify(existing) });
  const { F } = load({ host });
  await F.addFriend('p', '하나', 'K1', 'F1');
  const second = await F.addFriend('p', '둘', 'K2', 'F2');
  const saved = JSON.parse(table.get('friends.json'));
  assert.deepEqual(Object.keys(saved), ['7', 'old', 'p']);
  assert.deepEqual(saved.old, existing.old);
  assert.deepEqual(saved['7'], existing['7']);
  assert.deepEqual(saved.p, { username: '둘', friendCode: 'K2', fingerprint: 'F2', addedAt: second.addedAt });
});

test('one record per friend\'s key: a request under a new peer id moves the record, others stay', async () => {
  const existing = {
    p1: { username: '옛 이름', friendCode: 'KEY-A', fingerprint: 'F', addedAt: '2025-01-01T00:00:00.000Z' },
    p1b: { username: '같은 키 둘째', friendCode: 'KEY-A', fingerprint: 'F', addedAt: '2025-01-02T00:00:00.000Z' },
    q: { username: '다른 친구', friendCode: 'KEY-B', fingerprint: '', addedAt: '2025-01-01T00:00:00.000Z' },
    odd: 7,
  };
  const { host, table } = storeHost({ 'friends.json': JSON.stringify(existing) });
  const { F } = load({ host });
  assert.equal(F.peerIdOfKey('KEY-A'), null, 'nothing known before the load');
  await F.loadFriends();
  assert.deepEqual([F.peerIdOfKey('KEY-A'), F.peerIdOfKey('KEY-B'), F.peerIdOfKey('KEY-C')], ['p1', 'q', null]);
  const rec = await F.addFriend('p2', '새 이름', 'KEY-A', 'F');
  const saved = JSON.parse(table.get('friends.json'));
  assert.deepEqual(saved, { q: existing.q, odd: 7, p2: JSON.parse(JSON.stringify(rec)) });
  assert.equal(F.peerIdOfKey('KEY-A'), 'p2');
  // The same peer id with another key is another friend's record, replaced as before.
  await F.addFriend('q', '바뀐 키', 'KEY-C', '');
  assert.deepEqual(Object.keys(JSON.parse(table.get('friends.json'))), ['q', 'odd', 'p2']);
  assert.equal(F.peerIdOfKey('KEY-B'), null);
});

test('peer ids that name Object.prototype members are ordinary keys', async () => {
  const { host, table } = storeHost({ 'friends.json': '{"__proto__":{"username":"x"},"constructor":1}' });
  const { F } = load({ host });
  const friends = await F.loadFriends();
  assert.equal(friends.get('__proto__').username, 'x');
  await F.addFriend('__proto__', '프로토', 'K1', '');
  await F.addFriend('hasOwnProperty', 'h', 'K2', '');
  const text = table.get('friends.json');
  assert.ok(text.startsWith('{"__proto__":{"username":"프로토"'), text);
  const reloaded = load({ host: storeHost({ 'friends.json': text }).host }).F;
  assert.deepEqual([...(await reloaded.loadFriends()).keys()], ['__proto__', 'constructor', 'hasOwnProperty']);
  assert.equal(Object.getPrototypeOf(JSON.parse(text)), Object.prototype);
});

test('friend map with the host: failed load reads nothing else, failed save is ignored and the friend stays cached', async () => {
  const localStorage = new MemoryStorage({ lorvex_friends: '{"ls":{"username":"from storage"}}' });
  const { host, calls } = storeHost({}, { failLoad: true, failSave: true });
  const { F } = load({ host, localStorage });
  assert.equal((await F.loadFriends()).size, 0);
  const rec = await F.addFriend('p', 'n', 'k', 'f');
  assert.equal((await F.loadFriends()).get('p'), rec);
  assert.equal(calls.filter((c) => c.name === 'load_secure_data').length, 1, 'loaded once, then cached');
  assert.equal(localStorage.writes.length, 0);
});

test('friend map in local storage without the host', async () => {
  for (const start of [null, '', 'nope', 'null', '"text"', '{}']) {
    const localStorage = new MemoryStorage(start === null ? {} : { lorvex_friends: start });
    const { F } = load({ localStorage });
    const rec = await F.addFriend('peer-9', '지수', 'KEY', '');
    assert.equal(localStorage.getItem('lorvex_friends'), JSON.stringify({ 'peer-9': rec }), String(start));
  }
  const localStorage = new MemoryStorage({ lorvex_friends: '{"a":{"username":"A"}}' });
  const { F } = load({ localStorage });
  await F.addFriend('b', 'B', 'K', '');
  assert.deepEqual(Object.keys(JSON.parse(localStorage.getItem('lorvex_friends'))), ['a', 'b']);
});

test('a refused local-storage save fails addFriend but keeps the friend for this run', async () => {
  const localStorage = new MemoryStorage();
  localStorage.setItem = () => { throw new Error('QuotaExceededError'); };
  const { F } = load({ localStorage });
  await assert.rejects(F.addFriend('p', 'n', 'k', ''), /Quota/);
  assert.equal((await F.loadFriends()).get('p').username, 'n');
});

test('concurrent first adds share one load, so both records reach the file', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const table = new Map([['friends.json', '{"x":{"username":"X"}}']]);
  const { host, calls } = fakeHost({
    load_secure_data: async ({ filename }) => { await gate; return table.get(filename); },
    save_secure_data: ({ filename, data }) => { table.set(filename, data); return null; },
  });
  const { F } = load({ host });
  const both = Promise.all([F.addFriend('a', 'A', 'ka', ''), F.addFriend('b', 'B', 'kb', ''), F.loadFriends()]);
  release();
  await both;
  assert.deepEqual(Object.keys(JSON.parse(table.get('friends.json'))), ['x', 'a', 'b']);
  assert.equal(calls.filter((c) => c.name === 'load_secure_data').length, 1);
});

test('saving before anything was loaded writes nothing; a friend without a peer id is refused', async () => {
  const { host, calls, table } = storeHost({ 'friends.json': '{"keep":{}}' });
  const { F } = load({ host });
  await F.saveFriends();
  assert.equal(calls.length, 0);
  for (const bad of [undefined, null, '', 5]) await assert.rejects(F.addFriend(bad, 'n', 'k', ''), { name: 'TypeError' });
  assert.equal(table.get('friends.json'), '{"keep":{}}');
});

// The gate of received friend requests on a clock of its own: `advance` runs the timers that fall due.
function gateWorld() {
  const { env } = load();
  const Gate = env.get('FriendRequestGate');
  let now = 1000000;
  const timers = new Map();
  let nextId = 1;
  const asked = [];
  const gate = new Gate((req) => asked.push(req.name), {
    now: () => now,
    setTimer: (fn, ms) => { timers.set(nextId, { at: now + ms, fn }); return nextId++; },
    clearTimer: (id) => timers.delete(id),
  });
  const advance = (ms) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = Math.max(now, due[1].at);
      due[1].fn();
    }
    now = end;
  };
  const offer = (key, name = key) => gate.offer(key, { name });
  return { Gate, gate, asked, advance, offer, timers };
}

test('friend request gate: three questions a minute, the rest asked later in arrival order, one per requester', () => {
  const { asked, advance, offer, timers } = gateWorld();
  assert.deepEqual(['a', 'b', 'c', 'd', 'e'].map((k) => offer(k)), ['asked', 'asked', 'asked', 'queued', 'queued']);
  // A second request from a waiting requester replaces its request and keeps its place.
  assert.equal(offer('d', 'd2'), 'waiting');
  assert.deepEqual(asked, ['a', 'b', 'c']);
  assert.equal(timers.size, 1);
  advance(59999);
  assert.deepEqual(asked, ['a', 'b', 'c']);
  advance(1);
  assert.deepEqual(asked, ['a', 'b', 'c', 'd2', 'e']);
  assert.equal(timers.size, 0, 'nothing left to wait for');
});

test('friend request gate: an answered requester is asked again only after the cool-down', () => {
  const { Gate, asked, advance, offer } = gateWorld();
  Gate.PER_WINDOW = 100;
  offer('a');
  advance(30000);
  assert.equal(offer('a', 'a again'), 'queued');
  assert.equal(offer('b'), 'asked', 'a cooling requester holds up no one');
  advance(29999);
  assert.deepEqual(asked, ['a', 'b']);
  advance(1);
  assert.deepEqual(asked, ['a', 'b', 'a again']);
  advance(60000);
  assert.equal(offer('a', 'a third'), 'asked');
  // Lowered while the page runs, the cool-down is the new one at once.
  Gate.COOLDOWN_MS = 500;
  assert.equal(offer('a', 'a fourth'), 'queued');
  advance(500);
  assert.deepEqual(asked.slice(3), ['a third', 'a fourth']);
});

test('friend request gate: the queue is bounded, and a question that throws does not stop the next', () => {
  const { Gate, gate, asked, advance, offer } = gateWorld();
  Gate.QUEUE_LIMIT = 4;
  for (const k of ['a', 'b', 'c']) offer(k);
  const outcomes = ['d', 'e', 'f', 'g', 'h', 'i'].map((k) => offer(k));
  assert.deepEqual(outcomes, ['queued', 'queued', 'queued', 'queued', 'dropped', 'dropped']);
  assert.equal(gate.waitingCount, 4);
  gate._ask = (req) => { asked.push(req.name); if (req.name === 'd') throw new Error('boom'); };
  const errors = [];
  const origError = console.error;
  console.error = (...a) => errors.push(a.join(' '));
  try { advance(60000); } finally { console.error = origError; }
  assert.deepEqual(asked, ['a', 'b', 'c', 'd', 'e', 'f']);
  assert.equal(errors.length, 1);
  advance(60000);
  assert.deepEqual(asked.slice(6), ['g']);
});
