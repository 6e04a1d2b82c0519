'use strict';
// Shared set-up for the browser suites: Debian's Chromium through playwright-core, and a static
// server for the repository's ui/ and tests/ folders on a loopback port.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.join(__dirname, '..', '..', '..');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
// Set by the test wrapper when no private network namespace could be made: peers then connect over
// loopback and the page's STUN servers are stripped so nothing leaves the machine.
const NO_NETNS = process.env.LORVEX_NO_NETNS === '1';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// Serves ROOT/ui and ROOT/tests read-only; anything else is 404.
function startStaticServer({ host = '127.0.0.1', port = 0 } = {}) {
  const server = http.createServer((req, res) => {
    let p;
    try { p = decodeURIComponent(new URL(req.url, 'http://x').pathname); } catch { res.writeHead(400); return res.end(); }
    if (p === '/') p = '/ui/index.html';
    if (p.endsWith('/')) p += 'index.html';
    const file = path.normalize(path.join(ROOT, p));
    const allowed = [path.join(ROOT, 'ui') + path.sep, path.join(ROOT, 'tests') + path.sep];
    if (!allowed.some((a) => file.startsWith(a))) { res.writeHead(404); return res.end(); }
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404); return res.end(); }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(port, host, () => {
    const { port: p } = server.address();
    resolve({ server, port: p, origin: `http://${host}:${p}`, close: () => new Promise((r) => server.close(r)) });
  }));
}

const BASE_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=Translate,MediaRouter,OptimizationHints',
];

async function launchBrowser(extraArgs = []) {
  const args = [...BASE_ARGS, ...extraArgs];
  if (NO_NETNS) args.push('--allow-loopback-in-peer-connection');
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Drops STUN/TURN servers from every RTCPeerConnection when no private namespace guards the network.
const STRIP_ICE_SCRIPT = `(() => {
  const Orig = window.RTCPeerConnection;
  if (!Orig) return;
  function Patched(config, ...rest) { return new Orig({ ...(config || {}), iceServers: [] }, ...rest); }
  Patched.prototype = Orig.prototype;
  Object.setPrototypeOf(Patched, Orig);
  window.RTCPeerConnection = Patched;
})();`;

// One context per simulated device; Korean locale and a fixed time zone.
async function newDeviceContext(browser, opts = {}) {
  const ctx = await browser.newContext({ locale: 'ko-KR', timezoneId: 'Asia/Seoul', ...opts });
  if (NO_NETNS) {
    await ctx.grantPermissions(['camera', 'microphone']);
    await ctx.addInitScript(STRIP_ICE_SCRIPT);
  }
  return ctx;
}

module.exports = { startStaticServer, launchBrowser, newDeviceContext, ROOT, NO_NETNS, CHROMIUM };
