#!/usr/bin/env bash
# Desktop program benchmark (memory), inside the private network namespace; prints figures, asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
export LORVEX_BIN=${LORVEX_BIN:-$(pwd)/${BUILD:-build/native}/src/host/lorvex}
[ -x "$LORVEX_BIN" ] || { echo "host-memory: $LORVEX_BIN is missing; run make build first" >&2; exit 1; }
exec scripts/netns-run.sh node bench/host-bench.js memory "$@"
