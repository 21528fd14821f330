#!/usr/bin/env bash
# What `qmx27session follow` costs while it waits, and how soon it shows a
# portion:
# - a recording that its writer holds (locked, as the tap holds it) with the
#   tap's reserved space of zero bytes after its last record, followed for S
#   seconds (default 10), then Ctrl-C: the processor time it used as a share
#   of one core;
# - a session of 30 receives recorded through the tap (tests' long_session),
#   stored again record by record the tap's way, one every 20 ms, while
#   follow watches (bench/follow_latency.py): the median and largest time
#   from a portion's record stored to its line.
# Usage: bench/follow_timing.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
seconds=${2:-10}
work=$(mktemp -d)
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT

recording="$work/recording.txt"
printf 'replay = on\n# 0.000010 +0.000040 QMX27_Init desc=zeroed -> 0\nresult.Init.1 = 0\nduration.Init.1 = 40\n# 0.000060 QMX27_Open desc=same -> did not return\nfault.Open.1 = unknown\n' >"$recording"
truncate -s 1M "$recording"
flock "$recording" sleep $((seconds + 30)) &
holder=$!
sleep 0.3

# bash's time: the follower's own user and system time, from wait4.
TIMEFORMAT='%U %R %S'
times=$( { time timeout --preserve-status -s INT "$seconds" "$build/bin/qmx27session" follow "$recording" >"$work/out.txt"; } 2>&1 )
read -r user real system <<<"$times"
grep -q '^stopped following after 1 calls' "$work/out.txt" ||
  { echo "follow did not wait and stop as expected:"; cat "$work/out.txt"; exit 1; }
awk -v u="$user" -v s="$system" -v r="$real" 'BEGIN {
  printf "follow waiting: %.3f %% of one core (user %.3f s, system %.3f s over %.1f s)\n",
    100 * (u + s) / r, u, s, r }'

mkdir "$work/tapped"
cp "$build/bin/long_session" "$work/tapped/"
cp "$build/bin/tap/libqmx27api.so" "$work/tapped/libqmx27api.so"
cp "$build/bin/simulated/libqmx27api.so" "$work/tapped/libqmx27api-real.so"
printf 'pace = instant\n' >"$work/instant.txt"
QMX27SIM_SCENARIO="$work/instant.txt" QMX27TAP_RECORD="$work/session.txt" \
  "$work/tapped/long_session" 30 >/dev/null 2>&1
python3 bench/follow_latency.py "$build/bin/qmx27session" "$work/session.txt" 20
