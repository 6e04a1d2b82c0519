'use strict';
// A session bus of the test's own that speaks just enough D-Bus: it takes the EXTERNAL authentication as
// dbus-daemon does, answers Hello, refuses every other call (the web engine's among them), and answers the
// file manager's ShowItems with a flood of small signals: without end, or one burst of `burst` bytes.
const fs = require('node:fs');
const net = require('node:net');

const GUID = '0123456789abcdef0123456789abcdef';
const METHOD_CALL = 1, METHOD_RETURN = 2, ERROR = 3, SIGNAL = 4;
const FIELD = { path: 1, interface: 2, member: 3, errorName: 4, replySerial: 5, destination: 6, sender: 7, signature: 8 };

// Little-endian marshalling, offsets counted from the message's start.
class Writer {
  constructor() { this.bytes = []; }
  pad(to) { while (this.bytes.length % to !== 0) this.bytes.push(0); }
  byte(value) { this.bytes.push(value & 0xff); }
  u32(value) { this.pad(4); for (let shift = 0; shift < 32; shift += 8) this.bytes.push((value >>> shift) & 0xff); }
  text(value) { const b = Buffer.from(value); this.u32(b.length); this.bytes.push(...b, 0); }
  signature(value) { const b = Buffer.from(value); this.byte(b.length); this.bytes.push(...b, 0); }
}

function message(type, serial, fields, body = Buffer.alloc(0)) {
  const out = new Writer();
  out.bytes.push(0x6c, type, 0, 1);
  out.u32(body.length);
  out.u32(serial);
  out.u32(0); // the fields' length, known once they are written
  for (const [code, kind, value] of fields) {
    out.pad(8);
    out.byte(code);
    out.signature(kind);
    if (kind === 'u') out.u32(value);
    else if (kind === 'g') out.signature(value);
    else out.text(value);
  }
  const length = out.bytes.length - 16;
  for (let i = 0; i < 4; i += 1) out.bytes[12 + i] = (length >>> (8 * i)) & 0xff;
  out.pad(8);
  return Buffer.concat([Buffer.from(out.bytes), body]);
}

// The type, serial and member of the little-endian message at the front of `bytes`, with its length;
// null while it is incomplete.
function parse(bytes) {
  if (bytes.length < 16) return null;
  if (bytes[0] !== 0x6c) throw new Error('not a little-endian message');
  const fieldsLength = bytes.readUInt32LE(12);
  const length = 16 + Math.ceil(fieldsLength / 8) * 8 + bytes.readUInt32LE(4);
  if (bytes.length < length) return null;
  let member = null;
  let at = 16;
  const align = (to) => { at = Math.ceil(at / to) * to; };
  while (at < 16 + fieldsLength) {
    align(8);
    const code = bytes[at];
    const kind = bytes.toString('latin1', at + 2, at + 2 + bytes[at + 1]);
    at += 3 + bytes[at + 1];
    if (kind === 'u') { align(4); at += 4; } else if (kind === 'g') { at += 2 + bytes[at]; } else {
      align(4);
      const size = bytes.readUInt32LE(at);
      if (code === FIELD.member) member = bytes.toString('utf8', at + 4, at + 4 + size);
      at += 5 + size;
    }
  }
  return { type: bytes[1], serial: bytes.readUInt32LE(8), member, length };
}

const TICK = message(SIGNAL, 3, [[FIELD.path, 'o', '/org/example/Flood'], [FIELD.interface, 's', 'org.example.Flood'], [FIELD.member, 's', 'Tick']]);

function floodingBus(socketPath, { burst = 0 } = {}) {
  let clients = 0;
  let flooded = 0;
  let floodStarted;
  const floodBegins = new Promise((resolve) => { floodStarted = resolve; });
  const sockets = new Set();

  function flood(socket) {
    floodStarted();
    if (burst > 0) {
      const count = Math.floor(burst / TICK.length);
      socket.write(Buffer.concat(Array(count).fill(TICK)));
      flooded += count * TICK.length;
      return;
    }
    const batch = Buffer.concat(Array(Math.floor(65536 / TICK.length)).fill(TICK));
    const more = () => {
      while (!socket.destroyed) {
        flooded += batch.length;
        if (!socket.write(batch)) return socket.once('drain', more);
      }
      return undefined;
    };
    more();
  }

  function converse(socket) {
    const name = `:1.${(clients += 1)}`;
    let heard = Buffer.alloc(0);
    let authenticated = false;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      heard = Buffer.concat([heard, chunk]);
      while (!authenticated) {
        const end = heard.indexOf('\r\n');
        if (end < 0) break;
        const line = heard.toString('latin1', heard[0] === 0 ? 1 : 0, end);
        heard = heard.subarray(end + 2);
        if (line === 'AUTH EXTERNAL') socket.write('DATA\r\n');
        else if (line.startsWith('AUTH EXTERNAL ') || line.startsWith('DATA')) socket.write(`OK ${GUID}\r\n`);
        else if (line === 'NEGOTIATE_UNIX_FD') socket.write('AGREE_UNIX_FD\r\n');
        else if (line === 'BEGIN') authenticated = true;
        else socket.write('ERROR\r\n');
      }
      for (let m; authenticated && (m = parse(heard)); heard = heard.subarray(m.length)) {
        if (m.type !== METHOD_CALL) continue;
        const to = [[FIELD.replySerial, 'u', m.serial], [FIELD.destination, 's', name], [FIELD.sender, 's', 'org.freedesktop.DBus']];
        if (m.member === 'Hello') {
          const body = new Writer();
          body.text(name);
          socket.write(message(METHOD_RETURN, 1, [...to, [FIELD.signature, 'g', 's']], Buffer.from(body.bytes)));
        } else if (m.member === 'ShowItems') {
          flood(socket);
        } else {
          socket.write(message(ERROR, 2, [[FIELD.errorName, 's', 'org.freedesktop.DBus.Error.UnknownMethod'], ...to]));
        }
      }
    });
  }

  fs.rmSync(socketPath, { force: true });
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    converse(socket);
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(socketPath, () => resolve({
      address: `unix:path=${socketPath}`,
      floodBegins,
      flooded: () => flooded,
      stop() { for (const socket of sockets) socket.destroy(); server.close(); },
    }));
  });
}

module.exports = { floodingBus };
