#!/bin/sh
# Runs every sh block of README.md as written, in order, as a newcomer on
# Linux would: in a fresh copy of the repository's files, the first block
# (sh scripts/build-and-run.sh) building there, each block's lines in one
# shell that stops at the first failing line, standard input empty, the
# stand-in as the maker's library at /path/to/vendor. Checks that:
#   - every block succeeds, and every block is either run or named below
#     with the reason it is not (a new block cannot go unrun);
#   - the first block ends at the Enter prompt of a healthy run, whose report
#     is the README's transcript;
#   - the summary the README shows is what the tool prints for the tapped
#     stand-in, but for the file's name, size, times and durations.
#   readme_blocks_test.sh SOURCE-DIR
set -eu
src=${1:?usage: readme_blocks_test.sh SOURCE-DIR}
. "$(dirname "$0")/../script_tools.sh"
need cmake cmake

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo" "$work/vendor"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z | xargs -0 cp --parents -t "$repo")
else
  (cd "$src" && tar cf - --exclude='./build*' .) | (cd "$repo" && tar xf -)
fi
readme=$repo/README.md

# The blocks not run here, each with its reason.
not_run() {
  case $1 in
    "sh scripts/test-all.sh") echo "the test command, which runs this test" ;;
    "cmake --preset default && cmake --build --preset default && build/bin/simulated/qmx27demo")
      echo "the suite's default step runs this configure and full build in the repository" ;;
    *) return 1 ;;
  esac
}

# The blocks, one per file, in order.
awk -v dir="$work" '
  /^```sh$/ { n++; file = sprintf("%s/block%02d", dir, n); printf "" >file; next }
  file != "" && /^```$/ { close(file); file = ""; next }
  file != "" { print >>file }' "$readme"

ran=0
for block in "$work"/block*; do
  text=$(cat "$block")
  if reason=$(not_run "$text"); then
    echo "not run: $text ($reason)"
    continue
  fi
  name=$(basename "$block")
  script=$(sed "s|/path/to/vendor|$work/vendor|g" "$block")
  (cd "$repo" && sh -ec "$script" </dev/null >"$work/$name.out" 2>"$work/$name.err") ||
    fail "README.md's block ended with status $?:
$text
--- standard error:
$(tail -n 20 "$work/$name.err")"
  ran=$((ran + 1))
  echo "ran: $(head -n 1 "$block")$([ "$(wc -l <"$block")" -gt 1 ] && echo ' ...')"
  # Once built, the stand-in is the maker's library of the blocks that need one.
  [ -f "$work/vendor/libqmx27api.so" ] || cp "$repo/build/bin/simulated/libqmx27api.so" "$work/vendor/"
done
[ "$ran" -ge 5 ] || fail "only $ran of README.md's blocks ran"

# The first block: a healthy run up to the prompt, the README's transcript.
first=$work/block01.out
grep -q '^Press any key to exit from application' "$first" || fail "build-and-run.sh did not reach the prompt"
transcript=$(awk '
  /^```text$/ { block = 1; next }
  block && /^```$/ { exit }
  block' "$readme" | sed '1{/^\$ /d}')
shown=$(tr -d '\r' <"$first" | sed -n '/^Module initialization is successfully/,$p')
[ "$transcript" = "$shown" ] || fail "the README's transcript is not the report of the healthy run:
$(printf '%s\n' "$transcript" >"$work/t1"; printf '%s\n' "$shown" >"$work/t2"; diff "$work/t1" "$work/t2" | head -20)"
echo "README.md's transcript: the report of build-and-run.sh's run"

# The summary shown: the tool's, for the tapped stand-in, but for what a
# session's file, place and times change (the first line, the library's
# path, the start, and the durations of the call table).
stable() {
  awk '
    /^Recording |^Device library |^Started / { next }
    /^Calls / { calls = 1; print "Calls"; next }
    calls && /^$/ { calls = 0 }
    calls { print $1, $2, $3; next }
    { print }'
}
example=$(awk '
  /^\$ build\/bin\/qmx27session summary / { block = 1; next }
  block && /^```$/ { exit }
  block' "$readme" | stable)
[ -n "$example" ] || fail "README.md shows no summary"
tapped=$(grep -l '^build/bin/qmx27session summary qmx27tap-' "$work"/block* | head -n 1)
[ -n "$tapped" ] || fail "README.md has no block that summarises a tapped run"
actual=$(sed -n '/^Recording /,$p' "$tapped.out" | stable)
[ "$example" = "$actual" ] || fail "the README's summary is not what the tool prints:
$(printf '%s\n' "$example" >"$work/s1"; printf '%s\n' "$actual" >"$work/s2"; diff "$work/s1" "$work/s2" | head -30)"
echo "README.md's summary: what the tool prints for the tapped stand-in"
