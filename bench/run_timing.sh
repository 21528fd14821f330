#!/usr/bin/env bash
# Times a whole run against the instant stand-in, side by side with two
# minimal programs: one that makes the same library calls and writes the same
# bytes (the floor the program is held to), and one that only writes the
# bytes. The machine may be shared, so the programs are timed in alternating
# rounds and the ratio of their medians is taken per round; the median of
# those ratios is the figure. Usage: bench/run_timing.sh [build-dir]
# QMX27_TIMING_ROUNDS (default 10) and QMX27_TIMING_RUNS (runs per program
# and round, default 100) set the amount.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'pace = instant\n' >"$work/scenario.txt"
export QMX27SIM_SCENARIO="$work/scenario.txt"
"$build/bin/simulated/qmx27demo" </dev/null >"$work/transcript.txt"
"$build/bin/same_calls" "$work/transcript.txt" </dev/null >"$work/same_calls.txt"
cmp "$work/transcript.txt" "$work/same_calls.txt"

rounds=${QMX27_TIMING_ROUNDS:-10}
for round in $(seq "$rounds"); do
  hyperfine -N --warmup 10 --runs "${QMX27_TIMING_RUNS:-100}" --output=pipe --style=none \
    --export-csv "$work/round-$round.csv" \
    -n qmx27demo "$build/bin/simulated/qmx27demo" \
    -n same-calls "$build/bin/same_calls $work/transcript.txt" \
    -n same-bytes "$build/bin/same_bytes $work/transcript.txt" >/dev/null
done

# command,mean,stddev,median,user,system,min,max (seconds); one line per
# round: the two ratios, then the three medians in ms.
for csv in "$work"/round-*.csv; do
  awk -F, 'FNR > 1 { median[$1] = $4 }
    END { printf "%.4f %.4f %.3f %.3f %.3f\n", median["qmx27demo"] / median["same-calls"],
            median["qmx27demo"] / median["same-bytes"], median["qmx27demo"] * 1000,
            median["same-calls"] * 1000, median["same-bytes"] * 1000 }' "$csv"
done >"$work/rounds.txt"

# The median of column $1 over the rounds.
middle() { sort -n -k"$1,$1" "$work/rounds.txt" | awk -v c="$1" -v n="$rounds" \
  'NR == int((n + 1) / 2) { print $c }'; }
echo "rounds: $rounds of ${QMX27_TIMING_RUNS:-100} runs each; medians over the rounds:"
echo "  qmx27demo  $(middle 3) ms, same-calls $(middle 4) ms, same-bytes $(middle 5) ms"
echo "  qmx27demo / same-calls: $(middle 1)" \
  "(rounds from $(sort -n "$work/rounds.txt" | head -1 | cut -d' ' -f1)" \
  "to $(sort -n "$work/rounds.txt" | tail -1 | cut -d' ' -f1))"
echo "  qmx27demo / same-bytes: $(middle 2)"
