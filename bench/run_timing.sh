#!/usr/bin/env bash
# Times a whole run against the instant stand-in, side by side with a minimal
# program that writes the same bytes. Usage: bench/run_timing.sh [build-dir]
# QMX27_TIMING_RUNS sets the number of timed runs (default 500).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'pace = instant\n' >"$work/scenario.txt"
export QMX27SIM_SCENARIO="$work/scenario.txt"
"$build/bin/qmx27demo" </dev/null >"$work/transcript.txt"

hyperfine -N --warmup 20 --runs "${QMX27_TIMING_RUNS:-500}" --output=pipe \
  --export-markdown "$work/timing.md" \
  -n qmx27demo "$build/bin/qmx27demo" \
  -n same-bytes "$build/bin/same_bytes $work/transcript.txt"
cat "$work/timing.md"
