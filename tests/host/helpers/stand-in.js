'use strict';
// Runs the program with a script in the place of the system's Chromium: the script is bound over
// /usr/bin/chromium in a private mount namespace (the program starts its engine by that path alone).
const path = require('node:path');

const STAND_IN = path.join(__dirname, 'stand-in-engine.js');

// The `wrap` option of startProgram for an engine `script` (an executable file).
function engineInPlace(script = STAND_IN) {
  return ['unshare', '-m', '--propagation', 'private', 'sh', '-c', `mount --bind '${script}' /usr/bin/chromium && exec "$0"`];
}

module.exports = { STAND_IN, engineInPlace };
