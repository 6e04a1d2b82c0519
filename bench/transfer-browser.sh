#!/usr/bin/env bash
# Browser-only transfer benchmark: 50 MB over the mesh vs. a plain data channel between two Chromium
# processes, inside the private network namespace. A benchmark, not a test: it prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/netns-run.sh node bench/transfer-browser.js --mb "${TRANSFER_MB:-50}"
