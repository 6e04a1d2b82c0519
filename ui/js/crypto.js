// CryptoHelper: key material and the text forms of cryptographic values. No state; every primitive is Web Crypto.
// Every member of a room must derive the same keys from the same texts, so the parameters below never change.
'use strict';

const CryptoHelper = (() => {
  const subtle = crypto.subtle;
  const ECDH_P256 = { name: 'ECDH', namedCurve: 'P-256' };
  const AES_256_GCM = { name: 'AES-GCM', length: 256 };
  const PRIVATE_USAGES = ['deriveKey', 'deriveBits'];
  const SECRET_USAGES = ['encrypt', 'decrypt'];
  const GROUP_KEY_ITERATIONS = 200000;
  const CHANNEL_INFO_PREFIX = 'lorvex-channel-';
  const CHANNEL_SALT = new Uint8Array(32);
  const NONCE_BYTES = 12;
  const TAG_BYTES = 16;
  const HEX_DIGITS = '0123456789abcdef';

  const encoder = new TextEncoder();
  // Not fatal, BOM dropped: a malformed sequence becomes U+FFFD instead of failing the open.
  const decoder = new TextDecoder('utf-8');

  function requireString(value, what) {
    if (typeof value !== 'string') throw new TypeError(`${what} must be a string`);
    return value;
  }

  // ArrayBuffer (of any realm), typed array or DataView, as a Uint8Array over the same bytes.
  function bytesOf(buffer) {
    if (ArrayBuffer.isView(buffer)) return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    return new Uint8Array(buffer);
  }

  function arrayBufferToBase64(buffer) {
    const bytes = bytesOf(buffer);
    let binary = '';
    // Chunked so large buffers do not exceed the argument limit of fromCharCode.
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  // atob is the forgiving-base64 decoder: white space ignored, padding optional, anything else fails.
  function base64ToArrayBuffer(base64) {
    const binary = atob(requireString(base64, 'Base64 text'));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  function hexDigit(hex, i) {
    const c = hex.charCodeAt(i);
    if (c >= 48 && c <= 57) return c - 48; // 0-9
    if (c >= 97 && c <= 102) return c - 87; // a-f
    if (c >= 65 && c <= 70) return c - 55; // A-F
    throw new SyntaxError(`Invalid hex character: ${hex[i]}`);
  }

  // Two digits per byte, either case; an odd last character is ignored. A room salt is outside
  // input, so a non-hex character fails rather than silently turning into some byte.
  function hexToBytes(hex) {
    requireString(hex, 'Hex text');
    const bytes = new Uint8Array(Math.floor(hex.length / 2));
    for (let i = 0; i < bytes.length; i++) bytes[i] = hexDigit(hex, 2 * i) * 16 + hexDigit(hex, 2 * i + 1);
    return bytes;
  }

  function toHex(bytes) {
    let out = '';
    for (const b of bytes) out += HEX_DIGITS[b >> 4] + HEX_DIGITS[b & 15];
    return out;
  }

  async function generateKeyPair() {
    return subtle.generateKey(ECDH_P256, true, PRIVATE_USAGES);
  }

  async function exportPublicKey(publicKey) {
    return arrayBufferToBase64(await subtle.exportKey('spki', publicKey));
  }

  async function exportPrivateKey(privateKey) {
    return JSON.stringify(await subtle.exportKey('jwk', privateKey));
  }

  async function generateAndSaveIdentityKeyPair(saveFunc) {
    if (typeof saveFunc !== 'function') throw new TypeError('saveFunc must be a function');
    const pair = await generateKeyPair();
    const pub = await exportPublicKey(pair.publicKey);
    const priv = await exportPrivateKey(pair.privateKey);
    // The pair is handed out only once it is stored, so a failed save never leaves an unsaved identity in use.
    await saveFunc(pub, priv);
    return pair;
  }

  async function importPublicKey(publicKeyBase64) {
    return subtle.importKey('spki', new Uint8Array(base64ToArrayBuffer(publicKeyBase64)), ECDH_P256, true, []);
  }

  async function loadIdentityKeyPair(pubB64, privJwkStr) {
    const publicKey = await importPublicKey(pubB64);
    const jwk = JSON.parse(requireString(privJwkStr, 'Private key text'));
    if (jwk === null || typeof jwk !== 'object' || Array.isArray(jwk)) throw new TypeError('Private key text is not a JSON Web Key');
    const privateKey = await subtle.importKey('jwk', jwk, ECDH_P256, true, PRIVATE_USAGES);
    return { publicKey, privateKey };
  }

  async function exportSymmetricKey(key) {
    return arrayBufferToBase64(await subtle.exportKey('raw', key));
  }

  async function deriveRoomGroupKey(roomPassword, roomSaltHex) {
    requireString(roomPassword, 'Room password');
    // A missing or empty salt is refused: every member would otherwise derive an unsalted key.
    if (typeof roomSaltHex !== 'string' || roomSaltHex === '') throw new TypeError('Room salt is missing');
    const salt = hexToBytes(roomSaltHex);
    const material = await subtle.importKey('raw', encoder.encode(roomPassword), 'PBKDF2', false, ['deriveKey']);
    return subtle.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: GROUP_KEY_ITERATIONS },
      material, AES_256_GCM, true, SECRET_USAGES);
  }

  async function deriveChannelKey(roomGroupKey, channelId) {
    const raw = await subtle.exportKey('raw', roomGroupKey);
    const material = await subtle.importKey('raw', raw, 'HKDF', false, ['deriveKey']);
    const info = encoder.encode(CHANNEL_INFO_PREFIX + channelId);
    return subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: CHANNEL_SALT, info },
      material, AES_256_GCM, true, SECRET_USAGES);
  }

  async function encrypt(key, data) {
    const plain = encoder.encode(requireString(data, 'Plain text'));
    const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
    const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, key, plain));
    const out = new Uint8Array(NONCE_BYTES + sealed.length);
    out.set(nonce, 0);
    out.set(sealed, NONCE_BYTES);
    return arrayBufferToBase64(out);
  }

  async function decrypt(key, encryptedBase64) {
    const bytes = new Uint8Array(base64ToArrayBuffer(encryptedBase64));
    if (bytes.length < NONCE_BYTES + TAG_BYTES) throw new RangeError('Envelope is too short');
    const nonce = bytes.subarray(0, NONCE_BYTES);
    const sealed = bytes.subarray(NONCE_BYTES);
    const plain = await subtle.decrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, key, sealed);
    return decoder.decode(plain);
  }

  async function sha256(str) {
    const digest = await subtle.digest('SHA-256', encoder.encode(requireString(str, 'Text')));
    return toHex(new Uint8Array(digest));
  }

  async function getFingerprint(key) {
    const exported = await subtle.exportKey(key.type === 'public' ? 'spki' : 'raw', key);
    const hex = toHex(new Uint8Array(await subtle.digest('SHA-256', exported))).slice(0, 32).toUpperCase();
    return hex.match(/.{4}/g).join('-');
  }

  return {
    generateKeyPair,
    generateAndSaveIdentityKeyPair,
    loadIdentityKeyPair,
    exportPublicKey,
    importPublicKey,
    exportSymmetricKey,
    deriveRoomGroupKey,
    deriveChannelKey,
    encrypt,
    decrypt,
    sha256,
    getFingerprint,
    arrayBufferToBase64,
    base64ToArrayBuffer,
    hexToBytes,
  };
})();
