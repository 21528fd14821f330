#!/usr/bin/env bash
# Builds the scenario reader's fuzz target (preset `fuzz`) and runs it for a
# bounded time from the seed corpus:
#   fuzz/run.sh [SECONDS] [more libFuzzer options]   (default 60 s)
# QMX27_JOBS sets the build jobs (default: nproc).
# New inputs go to build-fuzz/corpus, crash inputs to build-fuzz/, never into
# the repository. A crash, a leak, undefined behaviour, an input that takes
# longer than 10 s or a single allocation of more than 64 MiB (the texts'
# limit is 16 MiB) fails the run.
# libFuzzer's running statistics go to build-fuzz/fuzz.log; what is printed
# is its summary (runs, coverage, corpus), or on a failure the log's end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${QMX27_JOBS:-$(nproc)}"
mkdir -p build-fuzz/corpus
log=build-fuzz/fuzz.log
status=0
build-fuzz/bin/scenario_fuzz -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=64 \
  -max_len=4096 -dict=fuzz/scenario.dict -artifact_prefix=build-fuzz/ -print_final_stats=1 \
  "$@" build-fuzz/corpus fuzz/corpus >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: FAILED with status $status; the whole output is in $log"
  exit "$status"
fi
# The last status line (runs, coverage, corpus) and the final statistics.
grep -E '^#[0-9]+' "$log" | tail -n 1
grep -E '^(Done |stat::)' "$log"
echo "fuzz: passed; the whole output is in $log"
