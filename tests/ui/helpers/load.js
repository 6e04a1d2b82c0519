'use strict';
// Loads the page's classic scripts into a fresh vm context, the way the page loads them:
// one shared global scope, top-level const/class declarations visible to later scripts.
const vm = require('node:vm');
const fs = require('node:fs');
const path = require('node:path');
const { webcrypto } = require('node:crypto');

const UI_JS = path.join(__dirname, '..', '..', '..', 'ui', 'js');

class MemoryStorage {
  constructor(initial = {}) { this.map = new Map(Object.entries(initial)); this.writes = []; }
  getItem(k) { k = String(k); return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { k = String(k); v = String(v); this.writes.push([k, v]); this.map.set(k, v); }
  removeItem(k) { this.map.delete(String(k)); }
  clear() { this.map.clear(); }
  key(i) { return Array.from(this.map.keys())[i] ?? null; }
  get length() { return this.map.size; }
}

// Fake host: `commands` maps a command name to (args) => value | Promise; a throw rejects the call.
function fakeHost(commands = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
    const fn = commands[name];
    if (!fn) throw `unknown command ${name}`;
    return fn(args);
  };
  return { host: { core: { invoke } }, calls };
}

/**
 * @param {string[]} files  names under ui/js, in load order
 * @param {object} opts     { localStorage, host, globals, console }
 */
function loadScripts(files, opts = {}) {
  const localStorage = opts.localStorage ?? new MemoryStorage();
  const sandbox = {
    console: opts.console ?? console,
    crypto: webcrypto,
    TextEncoder, TextDecoder, atob, btoa,
    setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
    Blob, URL, structuredClone,
    localStorage,
    ...(opts.globals || {}),
  };
  if (opts.host) sandbox.__HOST__ = opts.host;
  sandbox.window = sandbox;
  sandbox.globalThis = sandbox;
  const ctx = vm.createContext(sandbox);
  for (const f of files) {
    const file = path.join(UI_JS, f);
    vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  }
  return {
    context: ctx,
    localStorage,
    // Top-level const/class bindings are not properties of the global object: read them by evaluation.
    get: (name) => vm.runInContext(name, ctx),
    eval: (code) => vm.runInContext(code, ctx),
  };
}

module.exports = { loadScripts, MemoryStorage, fakeHost, UI_JS };
