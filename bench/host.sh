#!/usr/bin/env bash
# Desktop program benchmarks inside the private network namespace; they print figures and assert nothing.
#   bash bench/host.sh [startup|memory|transfer|invoke ...]   (all four when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
export LORVEX_BIN=${LORVEX_BIN:-$(pwd)/${BUILD:-build/native}/src/host/lorvex}
[ -x "$LORVEX_BIN" ] || { echo "host bench: $LORVEX_BIN is missing; run make build first" >&2; exit 1; }
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(startup memory transfer invoke)
for mode in "${modes[@]}"; do
  scripts/netns-run.sh node bench/host-bench.js "$mode"
done
