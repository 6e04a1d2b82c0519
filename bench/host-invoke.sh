#!/usr/bin/env bash
# Desktop program benchmark (one 32 KiB encrypt through __HOST__.core.invoke); prints figures, asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
export LORVEX_BIN=${LORVEX_BIN:-$(pwd)/${BUILD:-build/native}/src/host/lorvex}
[ -x "$LORVEX_BIN" ] || { echo "host-invoke: $LORVEX_BIN is missing; run make build first" >&2; exit 1; }
exec scripts/netns-run.sh node bench/host-bench.js invoke "$@"
