'use strict';
// The crypto helper as the page loads it: room key chain, envelopes, identity key texts, digests and encodings.
const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { loadScripts } = require('./helpers/load.js');

const C = loadScripts(['crypto.js']).get('CryptoHelper');

const SPKI_PREFIX = 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE';
const FINGERPRINT = /^([0-9A-F]{4}-){7}[0-9A-F]{4}$/;
const b64 = (u8) => Buffer.from(u8).toString('base64');
const fromB64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
const raw = async (key) => fromB64(await C.exportSymmetricKey(key));

// Independent derivation of the key chain with Node's own primitives.
function expectedGroupKey(password, saltHex) {
  return nodeCrypto.pbkdf2Sync(Buffer.from(password, 'utf8'), Buffer.from(saltHex, 'hex'), 200000, 32, 'sha256');
}
function expectedChannelKey(groupRaw, channelId) {
  return Buffer.from(nodeCrypto.hkdfSync('sha256', groupRaw, Buffer.alloc(32), Buffer.from('lorvex-channel-' + channelId, 'utf8'), 32));
}

// Seals with Node directly, so envelope layout and text decoding are checked independently of encrypt().
function nodeSeal(keyRaw, plainBytes) {
  const nonce = nodeCrypto.randomBytes(12);
  const c = nodeCrypto.createCipheriv('aes-256-gcm', keyRaw, nonce);
  const ct = Buffer.concat([c.update(plainBytes), c.final()]);
  return Buffer.concat([nonce, ct, c.getAuthTag()]).toString('base64');
}

let groupKey, otherChannelKey, defaultKey;
test.before(async () => {
  groupKey = await C.deriveRoomGroupKey('0b6f3c1e-7d4a-4c2e-9f11-2a5b8c9d0e1f:pässwörd', '9f86d081884c7d659a2feaa0c55ad015');
  defaultKey = await C.deriveChannelKey(groupKey, 'default');
  otherChannelKey = await C.deriveChannelKey(groupKey, 'c2');
});

test('room key chain equals an independent PBKDF2/HKDF derivation', async () => {
  const cases = [
    { password: '0b6f3c1e-7d4a-4c2e-9f11-2a5b8c9d0e1f', salt: '00112233445566778899aabbccddeeff', channels: ['default', '공지-채널 🎉'] },
    { password: '0b6f3c1e-7d4a-4c2e-9f11-2a5b8c9d0e1f:비밀 번호', salt: 'DEADBEEF00000000FFFFFFFF12345678', channels: ['default', 'ch-7'] },
  ];
  for (const { password, salt, channels } of cases) {
    const group = await C.deriveRoomGroupKey(password, salt);
    const want = expectedGroupKey(password, salt);
    assert.equal(b64(await raw(group)), want.toString('base64'), `group key of ${password}`);
    assert.equal(group.algorithm.name, 'AES-GCM');
    assert.equal(group.algorithm.length, 256);
    assert.equal(group.extractable, true);
    assert.deepEqual([...group.usages].sort(), ['decrypt', 'encrypt']);
    for (const id of channels) {
      const ch = await C.deriveChannelKey(group, id);
      assert.equal(b64(await raw(ch)), expectedChannelKey(want, id).toString('base64'), `channel ${id}`);
      assert.equal(ch.extractable, true);
      assert.deepEqual([...ch.usages].sort(), ['decrypt', 'encrypt']);
    }
  }
});

test('group key is deterministic and changes with any character of password or salt', async () => {
  const pw = 'room:pw', salt = 'a1b2c3d4e5f60718293a4b5c6d7e8f90';
  const a = await C.deriveRoomGroupKey(pw, salt);
  const b = await C.deriveRoomGroupKey(pw, salt);
  assert.deepEqual(await raw(a), await raw(b));
  assert.equal(await C.getFingerprint(a), await C.getFingerprint(b));
  for (const [p, s] of [['room:pW', salt], [pw, 'a1b2c3d4e5f60718293a4b5c6d7e8f91']]) {
    const c = await C.deriveRoomGroupKey(p, s);
    assert.notDeepEqual(await raw(c), await raw(a));
    assert.notEqual(await C.getFingerprint(c), await C.getFingerprint(a));
  }
  // Salt digits in either case are the same bytes.
  assert.deepEqual(await raw(await C.deriveRoomGroupKey(pw, salt.toUpperCase())), await raw(a));
  assert.notDeepEqual(await raw(defaultKey), await raw(otherChannelKey));
});

test('group key derivation fails without a usable salt', async () => {
  for (const salt of [undefined, null, '', 42, 'zz00', '0g']) {
    await assert.rejects(C.deriveRoomGroupKey('room:pw', salt), `salt ${String(salt)}`);
  }
});

test('envelope length follows 4*ceil((n+28)/3) and opens to the text', async () => {
  const texts = ['', 'a', 'ab', 'abc', 'x'.repeat(100), '안녕하세요 👋', JSON.stringify({ t: 'CHAT_MSG', text: '"<b>"' })];
  for (const text of texts) {
    const n = Buffer.byteLength(text, 'utf8');
    const env = await C.encrypt(defaultKey, text);
    assert.equal(env.length, 4 * Math.ceil((n + 28) / 3), JSON.stringify(text));
    assert.equal(await C.decrypt(defaultKey, env), text);
  }
  assert.equal((await C.encrypt(defaultKey, '')).length, 40);
  assert.equal(fromB64(await C.encrypt(defaultKey, '')).length, 28);
});

test('sealing one text twice gives different envelopes that both open', async () => {
  const a = await C.encrypt(groupKey, 'same text');
  const b = await C.encrypt(groupKey, 'same text');
  assert.notEqual(a, b);
  assert.notDeepEqual(fromB64(a).subarray(0, 12), fromB64(b).subarray(0, 12));
  assert.equal(await C.decrypt(groupKey, a), 'same text');
  assert.equal(await C.decrypt(groupKey, b), 'same text');
});

test('envelope layout is nonce, cipher text, tag (Node interop both ways)', async () => {
  const keyRaw = Buffer.from(await raw(defaultKey));
  assert.equal(await C.decrypt(defaultKey, nodeSeal(keyRaw, Buffer.from('상호 운용', 'utf8'))), '상호 운용');
  const env = Buffer.from(await C.encrypt(defaultKey, 'from the page'), 'base64');
  const d = nodeCrypto.createDecipheriv('aes-256-gcm', keyRaw, env.subarray(0, 12));
  d.setAuthTag(env.subarray(env.length - 16));
  assert.equal(Buffer.concat([d.update(env.subarray(12, env.length - 16)), d.final()]).toString('utf8'), 'from the page');
});

test('opened bytes decode leniently: BOM dropped, malformed bytes become U+FFFD', async () => {
  const keyRaw = Buffer.from(await raw(defaultKey));
  assert.equal(await C.decrypt(defaultKey, nodeSeal(keyRaw, Buffer.from([0xef, 0xbb, 0xbf, 0x61, 0xff, 0x62]))), 'a\uFFFDb');
});

test('envelopes that must not open are rejected', async () => {
  const env = await C.encrypt(defaultKey, 'secret');
  const bytes = fromB64(env);
  const flipped = (i) => { const c = bytes.slice(); c[i] ^= 0x01; return b64(c); };
  const cases = [
    ['another channel key', otherChannelKey, env],
    ['the group key', groupKey, env],
    ['nonce byte changed', defaultKey, flipped(0)],
    ['cipher text byte changed', defaultKey, flipped(13)],
    ['tag byte changed', defaultKey, flipped(bytes.length - 1)],
    ['27 bytes', defaultKey, b64(bytes.subarray(0, 27))],
    ['no bytes', defaultKey, ''],
    ['not base64', defaultKey, 'not*base64'],
    ['single char over', defaultKey, env + 'A'],
    ['not a string', defaultKey, null],
  ];
  for (const [name, key, text] of cases) await assert.rejects(C.decrypt(key, text), name);
});

test('envelope with white space or without padding still opens', async () => {
  let env;
  do env = await C.encrypt(defaultKey, 'pad me'); while (!env.endsWith('=')); // 'pad me' = 34 bytes: always padded
  const variants = [env.replace(/=+$/, ''), env.replace(/(.{10})/g, '$1 \n\t'), ` ${env}\r\n`];
  for (const v of variants) assert.equal(await C.decrypt(defaultKey, v), 'pad me', JSON.stringify(v));
});

test('identity key pair: texts, save-before-return, restore round trip', async () => {
  const saved = [];
  let saveDone = false;
  const pair = await C.generateAndSaveIdentityKeyPair(async (pub, priv) => {
    await new Promise((r) => setTimeout(r, 5));
    saved.push({ pub, priv });
    saveDone = true;
  });
  assert.equal(saveDone, true);
  assert.equal(saved.length, 1);
  const { pub, priv } = saved[0];
  assert.equal(pub.length, 124);
  assert.ok(pub.endsWith('=='));
  assert.ok(pub.startsWith(SPKI_PREFIX));
  assert.equal(fromB64(pub).length, 91);
  assert.equal(await C.exportPublicKey(pair.publicKey), pub);
  const jwk = JSON.parse(priv);
  assert.equal(jwk.kty, 'EC');
  assert.equal(jwk.crv, 'P-256');
  for (const m of ['x', 'y', 'd']) assert.match(jwk[m], /^[A-Za-z0-9_-]{43}$/);
  assert.equal(jwk.ext, true);
  assert.deepEqual([...jwk.key_ops].sort(), ['deriveBits', 'deriveKey']);

  const restored = await C.loadIdentityKeyPair(pub, priv);
  assert.equal(await C.exportPublicKey(restored.publicKey), pub);
  assert.deepEqual([...restored.privateKey.usages].sort(), ['deriveBits', 'deriveKey']);
  assert.equal(restored.privateKey.extractable, true);
  assert.deepEqual(restored.publicKey.usages, []);
  // The restored private key is the saved one: ECDH with another key agrees with the original.
  const peer = await C.generateKeyPair();
  const subtle = globalThis.crypto.subtle;
  const bits = (priv_, pub_) => subtle.deriveBits({ name: 'ECDH', public: pub_ }, priv_, 256).then((b) => b64(new Uint8Array(b)));
  assert.equal(await bits(restored.privateKey, peer.publicKey), await bits(peer.privateKey, pair.publicKey));
});

test('identity key generation fails when the save fails', async () => {
  await assert.rejects(C.generateAndSaveIdentityKeyPair(async () => { throw new Error('disk full'); }), /disk full/);
  await assert.rejects(C.generateAndSaveIdentityKeyPair(undefined), { name: 'TypeError' });
});

test('identity records that do not restore are rejected', async () => {
  let pub, priv;
  await C.generateAndSaveIdentityKeyPair((p, q) => { pub = p; priv = q; });
  const p384 = nodeCrypto.generateKeyPairSync('ec', { namedCurve: 'P-384' });
  const p384Pub = p384.publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  const p384Priv = JSON.stringify({ ...p384.privateKey.export({ format: 'jwk' }), ext: true, key_ops: ['deriveKey', 'deriveBits'] });
  const { d, ...publicJwk } = JSON.parse(priv);
  const cases = [
    ['public not base64', '%%%', priv],
    ['public base64 but not a key', b64(new Uint8Array(91)), priv],
    ['public key on another curve', p384Pub, priv],
    ['public missing', undefined, priv],
    ['private not JSON', pub, '{kty:'],
    ['private JSON null', pub, 'null'],
    ['private JSON number', pub, '7'],
    ['private without d', pub, JSON.stringify(publicJwk)],
    ['private on another curve', pub, p384Priv],
  ];
  assert.ok(d);
  for (const [name, p, q] of cases) await assert.rejects(C.loadIdentityKeyPair(p, q), name);
});

test('public key text imports to an exportable key with no usages and exports back unchanged', async () => {
  const pair = await C.generateKeyPair();
  const text = await C.exportPublicKey(pair.publicKey);
  const key = await C.importPublicKey(text);
  assert.equal(key.type, 'public');
  assert.equal(key.extractable, true);
  assert.deepEqual(key.usages, []);
  assert.equal(await C.exportPublicKey(key), text);
  await assert.rejects(C.importPublicKey(text.slice(0, 100)));
});

test('fingerprint: 39 characters over the exported bytes of public and secret keys', async () => {
  const pair = await C.generateKeyPair();
  const spki = fromB64(await C.exportPublicKey(pair.publicKey));
  const fmt = (bytes) => nodeCrypto.createHash('sha256').update(bytes).digest('hex').slice(0, 32).toUpperCase().match(/.{4}/g).join('-');
  for (const [key, bytes] of [[pair.publicKey, spki], [groupKey, await raw(groupKey)], [defaultKey, await raw(defaultKey)]]) {
    const fp = await C.getFingerprint(key);
    assert.match(fp, FINGERPRINT);
    assert.equal(fp.length, 39);
    assert.equal(fp, fmt(bytes));
  }
});

test('sha256 hex of texts', async () => {
  const cases = [
    ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    ['방 키 🎉', nodeCrypto.createHash('sha256').update('방 키 🎉', 'utf8').digest('hex')],
  ];
  for (const [text, hex] of cases) assert.equal(await C.sha256(text), hex);
  await assert.rejects(C.sha256(undefined), { name: 'TypeError' });
});

test('exportSymmetricKey gives 44 base64 characters of the raw key', async () => {
  const text = await C.exportSymmetricKey(groupKey);
  assert.equal(text.length, 44);
  assert.equal(fromB64(text).length, 32);
});

test('hexToBytes table', () => {
  const cases = [['', []], ['a', []], ['0aFf', [10, 255]], ['abc', [171]], ['00ff7F80', [0, 255, 127, 128]]];
  for (const [hex, bytes] of cases) assert.deepEqual([...C.hexToBytes(hex)], bytes, hex);
  for (const bad of ['zz', '0g', ' 1', '0x12']) assert.throws(() => C.hexToBytes(bad), bad);
  assert.throws(() => C.hexToBytes(null), { name: 'TypeError' });
});

test('base64 conversions: standard output, forgiving input', () => {
  const big = nodeCrypto.randomBytes(200000);
  assert.equal(C.arrayBufferToBase64(big), big.toString('base64'));
  // A view over part of a larger buffer encodes only its own bytes.
  const backing = new Uint8Array([9, 9, 1, 2, 3, 9]);
  assert.equal(C.arrayBufferToBase64(backing.subarray(2, 5)), 'AQID');
  assert.equal(C.arrayBufferToBase64(new Uint8Array([1, 2, 3]).buffer), 'AQID');
  assert.equal(C.arrayBufferToBase64(new ArrayBuffer(0)), '');

  const ok = [['QUI=', 'AB'], ['QUI', 'AB'], [' Q U I = ', 'AB'], ['QQ==', 'A'], ['QQ', 'A'], ['', ''], ['\tQUJD\n', 'ABC']];
  for (const [text, want] of ok) assert.equal(Buffer.from(C.base64ToArrayBuffer(text)).toString('latin1'), want, JSON.stringify(text));
  for (const bad of ['Q', 'QUI==', 'QU=I', 'Q@I=', 'QUJD=', '=QUJ', 'QUJD\u00a0']) {
    assert.throws(() => C.base64ToArrayBuffer(bad), JSON.stringify(bad));
  }
  assert.throws(() => C.base64ToArrayBuffer(null), { name: 'TypeError' });
});
