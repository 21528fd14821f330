#!/usr/bin/env bash
# The replay of a long recording against reading its file once. Records a
# session of N receives with their conversions (default 100000, about
# 140 MB) through the tap with tests/doubles/long_session.cpp, then times, in the
# same run, `cat` of the recording and its replay by the stand-in with
# pace = instant; prints the replay's megabytes per second, the ratio of
# the two times and the replay's peak resident memory. "check at Init" is
# a run that stops after Start: nearly all of it is the check of every line
# before the first call is answered.
# Usage: bench/replay_timing.sh [build-dir] [receives]
# QMX27_TIMING_RUNS sets the number of timed runs (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
receives=${2:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The bench: the tap in the device library's place before the stand-in; the
# stand-in alone to replay.
mkdir "$work/tapped" "$work/replay"
cp "$build/bin/long_session" "$work/tapped/"
cp "$build/bin/tap/libqmx27api.so" "$work/tapped/libqmx27api.so"
cp "$build/bin/simulated/libqmx27api.so" "$work/tapped/libqmx27api-real.so"
cp "$build/bin/long_session" "$build/bin/simulated/libqmx27api.so" "$work/replay/"

printf 'pace = instant\n' >"$work/instant.txt"
QMX27SIM_SCENARIO="$work/instant.txt" QMX27TAP_RECORD="$work/recording.txt" \
  "$work/tapped/long_session" "$receives" >"$work/tapped.out" 2>/dev/null
{ printf 'pace = instant\n'; cat "$work/recording.txt"; } >"$work/replay.txt"
rm "$work/recording.txt"
export QMX27SIM_SCENARIO="$work/replay.txt"
"$work/replay/long_session" "$receives" >"$work/replay.out" 2>"$work/replay.err"
cmp -s "$work/tapped.out" "$work/replay.out" ||
  { echo "the replay's report differs from the recorded run's" >&2; exit 1; }
bytes=$(wc -c <"$work/replay.txt")

hyperfine -N --warmup 1 --runs "${QMX27_TIMING_RUNS:-5}" --output=null \
  --export-csv "$work/timing.csv" --export-markdown "$work/timing.md" \
  -n "cat recording" "cat $work/replay.txt" \
  -n replay "$work/replay/long_session $receives" \
  -n "check at Init" "$work/replay/long_session 0"
cat "$work/timing.md"
awk -F, -v bytes="$bytes" -v peak="$(sed -n 's/^peak_kib=//p' "$work/replay.err")" '
  NR == 2 { cat = $2 } NR == 3 { replay = $2 } NR == 4 { check = $2 }
  END {
    printf "recording: %d bytes, %d receives\n", bytes, '"$receives"'
    printf "replay: %.0f MB/s; cat: %.0f MB/s; replay time / cat time: %.1f\n",
      bytes / replay / 1e6, bytes / cat / 1e6, replay / cat
    printf "check at Init: %.0f ms, %.0f MB/s, %.1f times the cat\n",
      check * 1000, bytes / check / 1e6, check / cat
    printf "replay peak resident memory: %.1f MiB\n", peak / 1024
  }' "$work/timing.csv"
