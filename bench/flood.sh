#!/usr/bin/env bash
# Flood benchmark: a room member puts 5,000 chat messages on its data channel at once; the figure is
# how long the victim's page takes to file and show them all, and the longest stall of its event
# loop meanwhile. Runs inside the private network namespace. A benchmark, not a test: it prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/netns-run.sh node bench/flood.js --count "${FLOOD_COUNT:-5000}"
