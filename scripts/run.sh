#!/usr/bin/env bash
# Starts the dev account server on 127.0.0.1:3000 when nothing listens there, then the messenger.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/native/src/host/lorvex
if [ ! -x "$BIN" ]; then
  echo "run: the desktop program is not built yet ($BIN missing)." >&2
  echo "run: meanwhile the page runs in a plain browser: 'make dev-server', then open ui/index.html." >&2
  exit 1
fi
if ! (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  node tools/dev-server/server.js --port 3000 &
  trap 'kill $! 2>/dev/null || true' EXIT
  sleep 0.5
fi
"$BIN"
