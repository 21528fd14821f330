#!/usr/bin/env bash
# Builds and runs the whole test suite, step by step:
#   format   clang-format over every C++ file,
#   docs     README.md gives the two commands and the packages they install,
#   win32    the 32-bit Windows program and stand-in DLL (MinGW-w64): their
#            imports, the package and its unpacking under Wine; the default
#            build then runs its end-to-end tests against them under Wine,
#   default  the release build, 64-bit Linux,
#   asan     the same with AddressSanitizer and UndefinedBehaviorSanitizer,
#   linux32  the native 32-bit Linux build (g++ -m32),
#   bench    a short run of each benchmark,
#   fuzz     the scenario reader under libFuzzer for a bounded time.
# A step whose tools are missing is skipped with a note naming the Debian
# packages (scripts/test-all.sh installs them all); a failed step does not
# stop the others. The summary at the end says what ran, what failed and what
# was skipped, also the single tests that skipped themselves and why. With
# CI=true every step must run: a skip counts as a failure.
#
# Settings (README.md, "Run all tests"):
#   QMX27_STEPS="default asan"  runs only those steps, in that order;
#   QMX27_JOBS=N                build jobs of every step (default: nproc);
#   QMX27_FUZZ_SECONDS=N        how long the fuzz step runs (default 60);
#   CI=true                     a skipped step or test is a failure.
#
# To add a step: write step_<name>, which returns non-zero on failure and
# calls `skip <reason>` (and returns) when it cannot run, and add <name> to
# STEPS.
set -uo pipefail
cd "$(dirname "$0")/.."
STEPS=(format docs win32 default asan linux32 bench fuzz)
if [ -n "${QMX27_STEPS:-}" ]; then read -r -a STEPS <<<"$QMX27_STEPS"; fi
jobs=${QMX27_JOBS:-$(nproc)}
logs=$(mktemp -d)
# Each step's temporary files go to a folder of its own (TMPDIR), removed
# whatever happens, an interrupt too; its tests and benchmarks must leave
# theirs (in checked/ there) empty.
scratch=$(mktemp -d)
trap 'rm -rf "$logs" "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

have() { command -v "$1" >/dev/null 2>&1; }
have_header() { echo "#include <$1>" | g++ -fsyntax-only -x c++ - 2>/dev/null; }
have_m32() { echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; }

# Runs a command of a step's tests or benchmarks with TMPDIR the step's
# folder that must be left empty (builds have their own, whose compiler
# temporaries are removed with it).
checked() { TMPDIR=$checked_tmp "$@"; }

# Called by a step that cannot run; the step then returns 0.
skip_reason=""
skip() { skip_reason=$1; }

# Configures, builds and tests one preset; ctest's output and its log of
# every test's output are kept for the summary's list of skipped tests.
build_and_test() {
  local preset=$1 dir=build-$1
  shift
  [ "$preset" = default ] && dir=build
  cmake --preset "$preset" "$@" &&
    cmake --build --preset "$preset" -j "$jobs" &&
    checked ctest --preset "$preset" 2>&1 | tee "$logs/$preset.ctest"
  local status=$?
  cp "$dir/Testing/Temporary/LastTest.log" "$logs/$preset.tests" 2>/dev/null
  return $status
}

# The reason a skipped test gave, from ctest's log of every test's output:
# the line after GoogleTest's "<file>:<line>: Skipped", or else the last line
# of the output (a script that skipped itself ends with its reason).
skip_reason_of() {
  awk -v name="$1" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); current = ($0 == name); next }
    !current { next }
    /^<end of output>$/ { print (reason != "" ? reason : last); exit }
    after { sub(/^[ \t]+/, ""); if ($0 != "") { reason = $0; after = 0 } }
    /: Skipped$/ { after = 1; next }
    /[^ \t]/ && !/^Output:$/ && !/^-+$/ { last = $0 }' "$2"
}

step_format() {
  have clang-format || { skip "needs clang-format (Debian package clang-format)"; return 0; }
  local files
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.cpp' '*.h')
  else
    files=$(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
  fi
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
}

# The README's two commands are the only lines of the first sh block under
# their headings, the package lists it gives are those of the scripts, and
# the Windows package's scenario guide names every setting that the
# stand-in's reference lists (the first column of its tables; a name there
# that starts with "." is short for one given in full elsewhere).
step_docs() {
  local failed=0 heading command text
  for heading in "Build and run:sh scripts/build-and-run.sh" "Run all tests:sh scripts/test-all.sh"; do
    command=$(awk -v h="## ${heading%%:*}" '
      $0 == h { under = 1; next }
      under && /^## / { exit }
      under && /^```sh$/ { block = 1; next }
      block && /^```$/ { exit }
      block { print }' README.md)
    if [ "$command" != "${heading#*:}" ]; then
      echo "README.md: the first sh block under '${heading%%:*}' is not: ${heading#*:}"
      failed=1
    fi
  done
  text=$(tr -d '`' <README.md | tr -s ' \n' '  ')
  (
    . scripts/packages.sh
    for list in "apt-get install $BUILD_PACKAGES;" ": $(echo $TEST_PACKAGES) (the list"; do
      case $text in
        *"$list"*) ;;
        *) echo "README.md does not list the packages as scripts/packages.sh does: $list"; exit 1 ;;
      esac
    done
  ) || failed=1
  local setting
  while read -r setting; do
    grep -qF -- "$setting" package/SCENARIOS.txt ||
      { echo "package/SCENARIOS.txt does not name the setting $setting of sim/README.md"; failed=1; }
  done < <(grep -E '^\| `' sim/README.md | cut -d'|' -f2 | grep -oE '`[^`]+`' | tr -d '`' |
    grep -vE '^[0-9.]|\.(cpp|h)$|/')
  return $failed
}

# The Windows build comes before the default one: configuring the default
# build registers the tests under Wine only when the Windows program exists.
step_win32() {
  have i686-w64-mingw32-g++-win32 ||
    { skip "needs the MinGW-w64 compiler (Debian package g++-mingw-w64-i686-win32)"; return 0; }
  have wine || { skip "needs wine (Debian packages wine and wine32:i386)"; return 0; }
  build_and_test win32
}

step_default() {
  have_header gtest/gtest.h || { skip "needs GoogleTest (Debian package libgtest-dev)"; return 0; }
  build_and_test default -DQMX27_BUILD_TESTS=ON
}

step_asan() {
  have_header gtest/gtest.h || { skip "needs GoogleTest (Debian package libgtest-dev)"; return 0; }
  build_and_test asan -DQMX27_BUILD_TESTS=ON
}

step_linux32() {
  have_m32 || { skip "needs g++ -m32 (Debian package g++-multilib)"; return 0; }
  [ -f /usr/src/googletest/CMakeLists.txt ] ||
    { skip "needs GoogleTest's sources (Debian package googletest)"; return 0; }
  build_and_test linux32 -DQMX27_BUILD_TESTS=ON
}

# The benchmarks, briefly: that they build and run, not their figures.
step_bench() {
  have_header benchmark/benchmark.h ||
    { skip "needs Google Benchmark (Debian package libbenchmark-dev)"; return 0; }
  have hyperfine || { skip "needs hyperfine (Debian package hyperfine)"; return 0; }
  cmake --preset default -DQMX27_BUILD_BENCH=ON &&
    cmake --build --preset default -j "$jobs" --target real_form_bench sim_bench same_bytes same_calls qmx27demo \
      long_session qmx27tap qmx27api session_bench &&
    checked build/bin/real_form_bench --benchmark_min_time=0.01 &&
    checked build/bin/sim_bench --benchmark_min_time=0.01 &&
    checked build/bin/session_bench --benchmark_min_time=0.01 &&
    QMX27_TIMING_ROUNDS=2 QMX27_TIMING_RUNS=10 checked bench/run_timing.sh build &&
    QMX27_TIMING_RUNS=2 checked bench/replay_timing.sh build 2000 &&
    checked bench/follow_timing.sh build 2
}

# The scenario reader under libFuzzer, ASan and UBSan: a bounded run
# (QMX27_FUZZ_SECONDS, default 60) from fuzz/corpus; see fuzz/run.sh.
step_fuzz() {
  have clang++ || { skip "needs clang (Debian package clang)"; return 0; }
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o /dev/null 2>/dev/null ||
    { skip "needs clang's fuzzer runtime (Debian package libclang-rt-14-dev)"; return 0; }
  QMX27_JOBS=$jobs checked fuzz/run.sh "${QMX27_FUZZ_SECONDS:-60}"
}

# What a step left in its temporary folder: anything but Wine's own server
# folder (wine-*, which the wineserver keeps while it runs).
left_behind() {
  find "$1" -mindepth 1 -maxdepth 1 ! -name 'wine-*' -printf '  %f\n' 2>/dev/null
}

ran=() failed=() skipped=()
for step in "${STEPS[@]}"; do
  echo "=== $step ==="
  skip_reason=""
  export TMPDIR=$scratch/$step
  checked_tmp=$TMPDIR/checked
  mkdir -p "$checked_tmp"
  step_ok=true
  "step_$step" || step_ok=false
  left=$(left_behind "$checked_tmp")
  if [ -n "$left" ]; then
    echo "$step left in the temporary folder:"
    echo "$left"
    step_ok=false
  fi
  if $step_ok; then
    if [ -n "$skip_reason" ]; then
      echo "=== $step skipped: $skip_reason ==="
      skipped+=("$step: $skip_reason")
      [ "${CI:-}" = true ] && failed+=("$step (skipped under CI: $skip_reason)")
    else
      ran+=("$step")
    fi
  else
    echo "=== $step FAILED ==="
    failed+=("$step")
  fi
done

echo
echo "=== summary ==="
for step in "${ran[@]}"; do
  if [ -f "$logs/$step.ctest" ]; then
    echo "ran      $step: $(grep -E 'tests passed|tests failed' "$logs/$step.ctest" | tail -1)"
  else
    echo "ran      $step"
  fi
done
for entry in "${skipped[@]}"; do echo "skipped  $entry"; done
for entry in "${failed[@]}"; do echo "FAILED   $entry"; done
# Single tests that skipped themselves (a missing tool, or a check that does
# not apply to that build), each with the reason it gave. They do not fail
# their step.
skipped_tests=0
for log in "$logs"/*.ctest; do
  [ -f "$log" ] || continue
  preset=$(basename "$log" .ctest)
  while read -r test; do
    reason=$(skip_reason_of "$test" "$logs/$preset.tests" 2>/dev/null)
    echo "  test skipped in $preset: $test: ${reason:-see ctest --preset $preset -V -R $test}"
    skipped_tests=$((skipped_tests + 1))
  done < <(grep -E '\(Skipped\)$' "$log" | sed -E 's/^[[:space:]]*[0-9]+ - //; s/ \(Skipped\)$//')
done
tests_note="no single test skipped"
[ "$skipped_tests" -gt 0 ] && tests_note="$skipped_tests single tests skipped, as listed above"
echo "run-all: ${#ran[@]} steps passed, ${#failed[@]} failed, ${#skipped[@]} skipped; $tests_note"
[ ${#failed[@]} -eq 0 ]
