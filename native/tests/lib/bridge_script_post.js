// The page-side script with its POST carrier, run by node in a stand-in page
// whose fetch() the test answers: node bridge_script_post.js SCRIPT TOKEN.
// Exits 0 when every case holds; otherwise prints the failed case and exits 1.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const source = fs.readFileSync(process.argv[2], 'utf8');
const TOKEN = process.argv[3];

function page({ host = 'lorvex.localhost', top = true } = {}) {
  const requests = [];
  const sandbox = {
    // The page's own realm: the test's values are made with these.
    TextEncoder, TextDecoder, Uint8Array, Uint8ClampedArray, DataView, ArrayBuffer, Map, Promise, JSON, Object, Array,
    Number, String, Math, Error, TypeError,
    location: { protocol: 'http:', host },
    document: { addEventListener() {} },
    fetch(path, init) {
      return new Promise((resolve, reject) => requests.push({ path, init, resolve, reject }));
    },
  };
  sandbox.window = sandbox;
  sandbox.top = top ? sandbox : {};
  sandbox.window.top = sandbox.top;
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  return { sandbox, requests, host: sandbox.__HOST__ };
}

function reply(id, status, payload) {
  const bytes = new Uint8Array(5 + payload.length);
  new DataView(bytes.buffer).setUint32(0, id, true);
  bytes[4] = status;
  bytes.set(payload, 5);
  return { status: 200, ok: true, arrayBuffer: async () => bytes.buffer };
}
const idOf = (request) => new DataView(request.init.body.buffer, request.init.body.byteOffset).getUint32(1, true);
const settle = () => new Promise((resolve) => setImmediate(resolve));

const cases = {
  async 'calls go one at a time, in order, as POSTs of their frames with the token'() {
    const { host, requests } = page();
    const results = [];
    const calls = [1, 2, 3].map((n) => host.core.invoke('encrypt_file_chunk', { chunk: new Uint8Array([0, 255, n]) })
      .then((value) => results.push([n, value])));
    await settle();
    assert.equal(requests.length, 1, 'one request in flight');
    for (let n = 1; n <= 3; n++) {
      const request = requests[n - 1];
      assert.equal(request.path, '/.host/call');
      assert.equal(request.init.method, 'POST');
      assert.equal(request.init.headers['Lorvex-Call-Token'], TOKEN);
      assert.ok(request.init.body instanceof Uint8Array, 'the frame goes as bytes');
      assert.equal(request.init.body[0], 1, 'a command frame');
      assert.equal(idOf(request), n, 'ids in the order the page called');
      const body = Array.from(request.init.body);
      assert.deepEqual(body.slice(-3), [0, 255, n], 'byte arguments as raw bytes');
      request.resolve(reply(n, 2, new Uint8Array([n, 0, 255])));
      await settle();
      assert.equal(requests.length, Math.min(n + 1, 3), 'the next call goes once this one is answered');
    }
    await Promise.all(calls);
    assert.deepEqual(results.map(([n]) => n), [1, 2, 3]);
    assert.deepEqual(Array.from(results[2][1]), [3, 0, 255], 'byte results as bytes');
  },
  async 'a refused, failed or empty answer rejects its call and the next one still goes'() {
    const { host, requests } = page();
    const outcomes = [];
    const track = (p) => p.then((v) => outcomes.push(['ok', v]), (e) => outcomes.push(['rejected', e]));
    track(host.core.invoke('load_secure_data', { filename: 'a' }));
    track(host.core.invoke('load_secure_data', { filename: 'b' }));
    track(host.core.invoke('load_secure_data', { filename: 'c' }));
    track(host.core.invoke('load_secure_data', { filename: 'd' }));
    await settle();
    requests[0].resolve({ status: 403, ok: false, arrayBuffer: async () => new ArrayBuffer(0) });
    await settle();
    requests[1].reject(new TypeError('Failed to fetch'));
    await settle();
    requests[2].resolve({ status: 204, ok: true, arrayBuffer: async () => new ArrayBuffer(0) });
    await settle();
    requests[3].resolve(reply(idOf(requests[3]), 1, new TextEncoder().encode('\ufefftext')));
    await settle();
    assert.equal(outcomes.length, 4);
    assert.deepEqual(outcomes.map(([kind]) => kind), ['rejected', 'rejected', 'rejected', 'ok']);
    assert.equal(outcomes[3][1], '\ufefftext', 'a text reply keeps its byte-order mark');
    assert.equal(requests.length, 4, 'nothing is sent twice');
  },
  async 'a sub-frame or a page of another origin gets no __HOST__ and sends nothing'() {
    for (const options of [{ top: false }, { host: 'elsewhere.example' }, { host: 'lorvex.localhost:8080' }]) {
      const { host, requests, sandbox } = page(options);
      assert.equal(host, undefined, JSON.stringify(options));
      assert.equal(requests.length, 0);
      assert.ok(!vm.runInContext('JSON.stringify(Object.keys(this))', sandbox).includes(TOKEN));
    }
  },
};

(async () => {
  for (const [name, run] of Object.entries(cases)) {
    try {
      await run();
    } catch (error) {
      console.log(`FAILED: ${name}\n${error && error.stack ? error.stack : error}`);
      process.exit(1);
    }
  }
  console.log('all cases hold');
})();
