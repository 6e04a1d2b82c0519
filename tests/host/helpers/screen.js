'use strict';
// The program's window as the X server shows it: finding it, placing it, pictures of it, and the
// user's own input (trusted by the engine, unlike a page's script events).
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { engineProcesses, tempFolder } = require('./program.js');

const x = (program, command, args) => execFileSync(command, args, { env: { ...process.env, DISPLAY: program.display }, encoding: 'utf8' });

// The engine's visible top-level windows for this program whose title matches `name` (a regular expression).
function windowsOf(program, name = '.') {
  const ids = new Set();
  for (const pid of engineProcesses(program.home)) {
    try {
      const out = x(program, 'xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', name]);
      for (const id of out.split('\n').filter(Boolean)) ids.add('0x' + Number(id).toString(16));
    } catch { /* none of this process's */ }
  }
  return [...ids];
}

// The program's own window (both of two programs' windows bear the page's title): its X id and place.
function windowOf(program) {
  const ids = windowsOf(program, '^Lorvex');
  if (ids.length !== 1) throw new Error(`windows of ${program.home}: ${ids}`);
  const info = x(program, 'xwininfo', ['-id', ids[0]]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { id: ids[0], x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'), height: number('Height') };
}

// The display's top-level windows from the bottom of the stack to its top.
function stacking(program) {
  const out = x(program, 'xwininfo', ['-root', '-children']);
  return [...out.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]).reverse();
}

// Compares what the X server shows in the program's window with the page's own rendering: the
// number of pixels that differ (beyond a little colour noise), or Infinity when the window is not
// the page's size. The window's picture is kept as `file`.
async function differenceFromPage(program, file) {
  const win = windowOf(program);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  x(program, 'import', ['-window', win.id, file]);
  const [width, height] = await program.evaluate('[innerWidth, innerHeight]');
  if (win.width !== width || win.height !== height) return { pixels: Infinity, window: win, page: [width, height] };
  const { data } = await program.cdp.send('Page.captureScreenshot', { format: 'png' });
  const page = path.join(tempFolder('lorvex-page-'), 'page.png');
  fs.writeFileSync(page, Buffer.from(data, 'base64'));
  // compare writes the count on standard error; its status is 1 when the pictures differ.
  const run = spawnSync('compare', ['-metric', 'AE', '-fuzz', '10%', file, page, 'null:'], { encoding: 'utf8' });
  if (run.status !== 0 && run.status !== 1) throw new Error(`compare failed: ${run.stderr}`);
  const out = run.stderr;
  return { pixels: Number(String(out).trim().split(/\s/)[0]), window: win, page: [width, height] };
}

// Typing and clicking as the user does, through the engine's input events.
async function typeInto(program, selector, text) {
  await program.evaluate(`(document.querySelector(${JSON.stringify(selector)}).focus(), true)`);
  await program.cdp.send('Input.insertText', { text });
}

async function clickOn(program, selector) {
  const [cx, cy] = await program.evaluate(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];
  })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await program.cdp.send('Input.dispatchMouseEvent', { type, x: cx, y: cy, button: 'left', clickCount: 1 });
  }
  // Away again, so that no tooltip of the element's title lies over the page.
  await program.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 0, y: 0 });
}

module.exports = { x, windowsOf, windowOf, stacking, differenceFromPage, typeInto, clickOn };
