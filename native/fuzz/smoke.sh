#!/usr/bin/env bash
# Builds the fuzz target with clang into build/fuzz and runs it for a bounded
# time (LORVEX_FUZZ_SECONDS, default 60). Any crash, sanitizer report, leak or
# failed check ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build/fuzz
seconds=${LORVEX_FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S native/fuzz -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null

# Work on a copy so the committed seeds stay as they are.
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"
cp native/fuzz/corpus/* "$out/corpus/"
echo "fuzz: command_fuzz for ${seconds}s"
"$out/command_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 2>"$out/fuzz.log" || {
  tail -n 60 "$out/fuzz.log" >&2
  echo "fuzz: FAILED (inputs in $out/artifacts)" >&2
  exit 1
}
grep -E '^stat::number_of_executed_units|^Done' "$out/fuzz.log" || true
echo "fuzz: no findings"
