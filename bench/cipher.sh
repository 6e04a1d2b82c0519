#!/usr/bin/env bash
# Chunk cipher throughput through the command handler against raw AES-256-GCM.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BUILD:-build/native}/cipher_bench
[ -x "$bin" ] || { echo "cipher: $bin is missing; run make build first" >&2; exit 1; }
"$bin" "${1:-400}"
