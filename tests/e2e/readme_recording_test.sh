#!/bin/sh
# Runs README.md's Linux steps of "Recording a session at the bench, and
# replaying it" as written, in a copy of the build's bin/ with the stand-in
# as the real library at /path/to/vendor, and checks that:
#   - each line succeeds, the recording is made and its replay by the
#     simulated program, without the tap, gives the recorded report;
#   - the README's one step back leaves the real library alone beside the
#     program, which then reports as before the tap.
#   readme_recording_test.sh README.md BIN
set -eu
readme=${1:?usage: readme_recording_test.sh README.md BIN}
bin=${2:?}
. "$(dirname "$0")/../script_tools.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/bin" "$work/vendor"
cp -R "$bin/qmx27demo" "$bin/simulated" "$bin/tap" "$work/build/bin/"
cp "$bin/simulated/libqmx27api.so" "$work/vendor/"
printf 'pace = instant\n' >"$work/instant.txt"

steps=$(awk '
  $0 == "## Recording a session at the bench, and replaying it" { under = 1; next }
  under && /^## / { exit }
  under && /^```sh$/ { block = 1; next }
  block && /^```$/ { exit }
  block { print }' "$readme")
[ "$(printf '%s\n' "$steps" | wc -l)" -eq 4 ] || fail "README.md's recording steps are not four lines:
$steps"
back=$(grep -o '`mv build/bin/libqmx27api-real.so build/bin/libqmx27api.so`' "$readme" | tr -d '`') ||
  fail "README.md gives no step back to the real library alone"

# run N LINE: runs the README's line in the copy, the real library as the
# stand-in without waits, its report in $work/N.txt.
run() {
  line=$(printf '%s\n' "$2" | sed 's|/path/to/vendor|'"$work"'/vendor|g')
  (cd "$work" && QMX27SIM_SCENARIO=${QMX27SIM_SCENARIO:-$work/instant.txt} sh -c "$line" \
    </dev/null >"$work/$1.txt" 2>"$work/$1.err") || fail "'$2' ended with status $?: $(cat "$work/$1.err")"
}

run direct "cp /path/to/vendor/libqmx27api.so build/bin/ && build/bin/qmx27demo"
rm "$work/build/bin/libqmx27api.so"
n=0
printf '%s\n' "$steps" | {
  while read -r step; do
    n=$((n + 1))
    # The replay reads the recording, with the waits skipped.
    case $step in QMX27SIM_SCENARIO=*) printf 'pace = instant\n' >>"$work/recording.txt" ;; esac
    run "step$n" "$step"
  done
  [ -f "$work/recording.txt" ] || fail "the steps left no recording.txt"
  cmp -s "$work/step3.txt" "$work/direct.txt" || fail "the tapped run reported differently"
  cmp -s "$work/step4.txt" "$work/step3.txt" || fail "the replay did not give the recorded report"
  # The replay ran the stand-in alone: through the tap it would have made a
  # recording of its own in the working folder.
  for stray in "$work"/qmx27tap-*.txt; do
    [ ! -e "$stray" ] || fail "the replay went through the tap and recorded $(basename "$stray")"
  done
}
grep -q '^ModuleName: QMX27-SIM' "$work/direct.txt" || fail "the run beside the real library reported nothing"
echo "README.md's recording steps: recorded and replayed alike"

run back "$back && build/bin/qmx27demo"
cmp -s "$work/back.txt" "$work/direct.txt" || fail "after the step back the report differs"
[ ! -e "$work/build/bin/libqmx27api-real.so" ] || fail "the step back left libqmx27api-real.so"
echo "README.md's step back: the real library alone, the same report"
