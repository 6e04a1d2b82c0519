'use strict';
// Browser-only transfer benchmark: the same bytes between two Chromium processes, once as a file over
// the mesh (announcement, in-page chunk cipher, back-pressure, in-memory file) and once as plain
// 32 KiB messages on a bare data channel, the ceiling the browser itself sets. Prints MB/s and the ratio.
//   node bench/transfer-browser.js [--mb 50]
const { startWorld, addDevice, createRoom, join, waitOpen } = require('../tests/browser/fixtures/mesh/world.js');

const MB = 1000 * 1000;
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const SIZE = Math.round(arg('mb', 50) * MB);
const MESSAGE = 32 * 1024;

// Both pages make the bare channel; candidates travel inside the descriptions once gathering ends.
async function plainChannelRun(a, b) {
  const setup = async (page, role, remote) => page.evaluate(async ([r, desc]) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.__bench = { pc };
    const gathered = () => new Promise((res) => {
      if (pc.iceGatheringState === 'complete') return res();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') res(); });
    });
    if (r === 'offer') {
      window.__bench.dc = pc.createDataChannel('bench', { ordered: true });
      await pc.setLocalDescription(await pc.createOffer());
    } else {
      pc.addEventListener('datachannel', (ev) => { window.__bench.dc = ev.channel; window.__bench.ready(); });
      window.__bench.readyP = new Promise((res) => { window.__bench.ready = res; });
      await pc.setRemoteDescription(desc);
      await pc.setLocalDescription(await pc.createAnswer());
    }
    await gathered();
    return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
  }, [role, remote]);
  const offer = await setup(a.page, 'offer');
  const answer = await setup(b.page, 'answer', offer);
  await a.page.evaluate(async (desc) => {
    await window.__bench.pc.setRemoteDescription(desc);
    const dc = window.__bench.dc;
    if (dc.readyState !== 'open') await new Promise((r) => dc.addEventListener('open', r, { once: true }));
  }, answer);
  await b.page.evaluate(async (size) => {
    await window.__bench.readyP;
    const dc = window.__bench.dc;
    dc.binaryType = 'arraybuffer';
    window.__bench.received = 0;
    window.__bench.done = new Promise((res) => {
      dc.addEventListener('message', (ev) => {
        window.__bench.received += ev.data.byteLength;
        if (window.__bench.received >= size) { window.__bench.end = performance.now(); res(); }
      });
    });
  }, SIZE);
  // The sender keeps the channel's queue topped up between a low and a high mark.
  const started = Date.now();
  const sending = a.page.evaluate(async ([size, message]) => {
    const dc = window.__bench.dc;
    const chunk = new Uint8Array(message);
    crypto.getRandomValues(chunk.subarray(0, 65536 > message ? message : 65536));
    dc.bufferedAmountLowThreshold = 1024 * 1024;
    let sent = 0;
    while (sent < size) {
      while (sent < size && dc.bufferedAmount <= 4 * 1024 * 1024) {
        const n = Math.min(message, size - sent);
        dc.send(n === message ? chunk : chunk.subarray(0, n));
        sent += n;
      }
      if (sent < size) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
    }
  }, [SIZE, MESSAGE]);
  await b.page.evaluate(() => window.__bench.done);
  await sending;
  const seconds = (Date.now() - started) / 1000;
  await a.page.evaluate(() => window.__bench.pc.close());
  await b.page.evaluate(() => window.__bench.pc.close());
  return seconds;
}

async function meshRun(a, b) {
  await b.page.evaluate(() => { T.events.messages.length = 0; });
  await a.page.evaluate((size) => T.prepareFile(size, 'bench.bin', 5), SIZE);
  const started = Date.now();
  await a.page.evaluate(() => T.sendPrepared());
  await b.page.waitForFunction(() => T.events.messages.some((m) => m.fileObj), null, { timeout: 600000, polling: 50 });
  const seconds = (Date.now() - started) / 1000;
  const size = await b.page.evaluate(() => T.events.messages.find((m) => m.fileObj).fileObj.size);
  if (size !== SIZE) throw new Error(`received ${size} bytes, expected ${SIZE}`);
  return seconds;
}

async function main() {
  const world = await startWorld({ browsers: 2 });
  try {
    const room = createRoom(world, { name: '벤치' });
    const a = await addDevice(world, '송신', { browser: 0 });
    const b = await addDevice(world, '수신', { browser: 1 });
    await join(a, room, 'bench');
    await join(b, room, 'bench');
    await waitOpen(a, 1);
    await waitOpen(b, 1);
    // The file's bytes are made before the clock starts; one warm-up of each path.
    await a.page.evaluate(() => T.sendFile(1024 * 1024, 'warm.bin', 1));
    await b.page.waitForFunction(() => T.events.messages.some((m) => m.fileObj), null, { timeout: 60000 });
    const meshSeconds = await meshRun(a, b);
    const plainSeconds = await plainChannelRun(a, b);
    const meshRate = SIZE / MB / meshSeconds;
    const plainRate = SIZE / MB / plainSeconds;
    const ratio = meshRate / plainRate;
    console.log(`transfer-browser: ${(SIZE / MB).toFixed(0)} MB between two browser processes`);
    console.log(`  mesh file transfer : ${meshRate.toFixed(2)} MB/s (${meshSeconds.toFixed(2)} s)`);
    console.log(`  plain data channel : ${plainRate.toFixed(2)} MB/s (${plainSeconds.toFixed(2)} s, ${MESSAGE / 1024} KiB messages)`);
    console.log(`  ratio mesh/plain   : ${ratio.toFixed(2)} (goal >= 0.80)`);
  } finally {
    await world.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
