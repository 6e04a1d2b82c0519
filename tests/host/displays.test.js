'use strict';
// The helpers' private X displays end with the suite or benchmark that started them, however it
// ends: a display left behind by each run would pile up on a developer's machine.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sleep, waitNoEngine } = require('./helpers/program.js');

const HELPER = path.join(__dirname, 'helpers', 'program.js');

// A suite in miniature: starts a display (through startProgram, or alone), prints it and ends as
// told once it reads a line.
function suiteScript(start, ending) {
  return `
    const h = require(${JSON.stringify(HELPER)});
    (async () => {
      const display = ${start === 'program' ? '(await h.startProgram({ home: process.env.SUITE_HOME })).display' : '(await h.startXvfb()).display'};
      process.stdout.write(JSON.stringify({ display }) + '\\n');
      await new Promise((resolve) => process.stdin.once('data', resolve));
      ${{
    exit: 'process.exit(0);',
    throw: 'throw new Error("the suite failed");',
    killed: 'setInterval(() => {}, 1000);',  // until the test kills it
  }[ending]}
    })();`;
}

function displayAnswers(display) {
  return spawnSync('xdpyinfo', ['-display', display], { stdio: 'ignore', timeout: 5000 }).status === 0;
}

const CASES = [
  { start: 'xvfb', ending: 'exit' },
  { start: 'xvfb', ending: 'throw' },
  { start: 'xvfb', ending: 'killed' },
  { start: 'program', ending: 'exit' },
];

for (const { start, ending } of CASES) {
  const what = start === 'program' ? "a started program's display" : 'a display started alone';
  test(`${what} ends with a suite that ends by ${ending}`, { timeout: 120000 }, async (t) => {
    // The program's home is this test's, removed once its engine has gone with the display.
    const home = start === 'program' ? fs.mkdtempSync(path.join(os.tmpdir(), 'lorvex-disp-')) : null;
    t.after(async () => {
      if (!home) return;
      await waitNoEngine(home, 10000);
      fs.rmSync(home, { recursive: true, force: true });
    });
    const child = spawn(process.execPath, ['-e', suiteScript(start, ending)],
      { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...(home ? { SUITE_HOME: home } : {}) } });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    const display = await new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => {
        out += d;
        const line = out.split('\n')[0];
        if (out.includes('\n')) resolve(JSON.parse(line).display);
      });
      exited.then(() => reject(new Error(`the suite ended before it named its display: ${err}`)));
    });
    assert.ok(displayAnswers(display), `${display} answers while the suite runs`);
    if (ending === 'killed') child.kill('SIGKILL');
    else child.stdin.write('end\n');
    await exited;
    const end = Date.now() + 10000;
    while (displayAnswers(display) && Date.now() < end) await sleep(200);
    assert.equal(displayAnswers(display), false, `${display} still answers after its suite ended`);
  });
}
