#!/usr/bin/env bash
# Starts the dev account server on 127.0.0.1:3000 when nothing listens there, then the messenger.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${BUILD:-build/native}/src/host/lorvex
if [ ! -x "$BIN" ]; then
  echo "run: the desktop program is not built yet ($BIN missing); run 'make build' first." >&2
  exit 1
fi
listening() { (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; }
if ! listening; then
  node tools/dev-server/server.js --port 3000 --host 127.0.0.1 &
  server=$!
  trap 'kill "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do listening && break; sleep 0.1; done
  listening || { echo "run: the dev account server did not start on 127.0.0.1:3000" >&2; exit 1; }
  echo "run: dev account server on http://127.0.0.1:3000 (sign-up page: /register.html)"
fi
# Without a desktop session, say so instead of failing inside the web engine.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display (DISPLAY/WAYLAND_DISPLAY unset); start it from a desktop session, or under xvfb-run." >&2
  exit 1
fi
status=0
"$BIN" || status=$?
exit "$status"
