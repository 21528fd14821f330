#!/bin/sh
# Unpacks the Windows package into a bench folder that already holds the
# module maker's qmx27api.dll and qmx27.ttf, and checks under Wine that:
#   - unpacking leaves the maker's files as they were, and the package holds
#     what its README says, its texts with CR LF line ends;
#   - the binaries carry no debugging data (the symbols zip does) and link
#     to it; each has a version resource of the project's version, and the
#     programs a manifest that asks for asInvoker, as Windows reads them;
#   - simulated\qmx27demo.exe, started from the bench folder, runs against
#     the stand-in beside it and reports the golden transcript;
#   - qmx27demo.exe at the top uses the library in its own folder: it does
#     not start beside a broken one, and runs beside a working one, paced in
#     real time;
#   - tap\qmx27api.dll, put in the library's place with the real one renamed
#     qmx27api-real.dll, leaves the report as it was and records the session
#     with CR LF line ends, and simulated\qmx27demo.exe, given the recording's
#     path in quotes as "set QMX27SIM_SCENARIO=..." leaves it, replays it with
#     the same report;
#   - a scenario saved by Notepad as UTF-8 (byte-order mark, CR LF) is read,
#     and one saved as "Unicode" (UTF-16) is refused as such;
#   - session\qmx27session.exe reads the tap's recording: whole, its summary,
#     its picture; /? is its help, a wildcard is expanded, and its texts of
#     the system are Windows' own.
#   win32_package_test.sh PACKAGE.zip SYMBOLS.zip GOLDEN OBJDUMP PROBE VERSION
# PROBE is tests/windows/win32_resource_probe.cpp built for Windows.
# Runs in the Wine prefix of WINEPREFIX.
set -eu
zip=${1:?usage: win32_package_test.sh PACKAGE.zip SYMBOLS.zip GOLDEN OBJDUMP PROBE VERSION}
symbols=${2:?}
golden=${3:?}
objdump=${4:?}
probe=${5:?}
version=${6:?}

. "$(dirname "$0")/../script_tools.sh"
need wine "wine and wine32:i386"
need "$objdump" binutils-mingw-w64-i686

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench=$work/bench
mkdir "$bench"
printf 'the module maker library\n' >"$bench/qmx27api.dll"
printf 'the module firmware\n' >"$bench/qmx27.ttf"
cp "$bench/qmx27api.dll" "$work/vendor.dll"
cp "$bench/qmx27.ttf" "$work/vendor.ttf"

(cd "$bench" && cmake -E tar xf "$zip")
cmp -s "$bench/qmx27api.dll" "$work/vendor.dll" || fail "unpacking replaced the maker's qmx27api.dll"
cmp -s "$bench/qmx27.ttf" "$work/vendor.ttf" || fail "unpacking replaced the maker's qmx27.ttf"

listing=$(cd "$bench" && find . -type f | sed 's|^\./||' | sort)
expected=$(printf '%s\n' qmx27.ttf qmx27api.dll qmx27demo-README.txt qmx27demo.exe \
  simulated/SCENARIOS.txt simulated/qmx27api.dll simulated/qmx27demo.exe \
  tap/README.txt tap/qmx27api.dll session/README.txt session/qmx27session.exe | sort)
[ "$listing" = "$expected" ] || fail "the bench folder holds
$listing
instead of
$expected"

for text in qmx27demo-README.txt simulated/SCENARIOS.txt tap/README.txt session/README.txt; do
  bare=$(awk '!/\r$/' "$bench/$text" | wc -l)
  [ "$bare" -eq 0 ] || fail "$text has $bare lines without CR LF"
done
grep -q 'SIM-' "$bench/simulated/SCENARIOS.txt" || fail "SCENARIOS.txt does not give the stand-in's identification"

for binary in qmx27demo.exe simulated/qmx27demo.exe simulated/qmx27api.dll tap/qmx27api.dll \
  session/qmx27session.exe; do
  sections=$("$objdump" -h "$bench/$binary")
  if printf '%s\n' "$sections" | grep -q '\.debug_'; then
    fail "$binary carries debugging data"
  fi
  printf '%s\n' "$sections" | grep -q '\.gnu_debuglink' || fail "$binary has no debug link"
  echo "$binary: $(wc -c <"$bench/$binary") bytes, no debugging data"
done

unset DISPLAY WAYLAND_DISPLAY
# Version resources and the manifest, as Windows reads them (Properties,
# Details; the loader's execution level).
for binary in qmx27demo.exe simulated/qmx27demo.exe simulated/qmx27api.dll tap/qmx27api.dll \
  session/qmx27session.exe; do
  case $binary in *.exe) level=asInvoker ;; *) level=- ;; esac
  line=$(cd "$bench" && wine "$probe" "$binary" | tr -d '\r') || fail "$binary: $line"
  case $line in
    "$binary|$version|$version|"?*"|$level") echo "$binary: $line" ;;
    *) fail "$binary: version resource or manifest is not as expected: $line" ;;
  esac
done

mkdir "$work/symbols"
(cd "$work/symbols" && cmake -E tar xf "$symbols")
for debug in qmx27demo.exe.debug simulated/qmx27demo.exe.debug simulated/qmx27api.dll.debug \
  tap/qmx27api.dll.debug session/qmx27session.exe.debug; do
  "$objdump" -h "$work/symbols/$debug" | grep -q '\.debug_info' ||
    fail "the symbols zip has no debugging data in $debug"
done

printf 'pace = instant\n' >"$work/scenario.txt"
export QMX27SIM_SCENARIO="$work/scenario.txt"

# The simulated program, started from the bench folder, whose qmx27api.dll is
# not a library at all: Windows loads the one beside the program.
(cd "$bench" && wine simulated/qmx27demo.exe </dev/null >"$work/simulated.txt" 2>"$work/simulated.err") ||
  fail "simulated\\qmx27demo.exe ended with status $?: $(cat "$work/simulated.err")"
cmp "$work/simulated.txt" "$golden" || fail "simulated\\qmx27demo.exe did not report the golden transcript"
echo "simulated\\qmx27demo.exe: the golden transcript"

# The program at the top loads the library beside it: a broken one stops it.
if (cd "$bench" && wine qmx27demo.exe </dev/null >"$work/broken.txt" 2>"$work/broken.err"); then
  fail "qmx27demo.exe ran beside a qmx27api.dll that is no library"
fi
[ ! -s "$work/broken.txt" ] || fail "qmx27demo.exe reported beside a broken qmx27api.dll"

# Beside a working library (the stand-in in the maker's place) it runs; here
# without a scenario, so the portions are paced by the stand-in's clock, as
# at a bench.
cp "$bench/simulated/qmx27api.dll" "$bench/qmx27api.dll"
unset QMX27SIM_SCENARIO
(cd "$bench" && wine qmx27demo.exe </dev/null >"$work/top.txt" 2>"$work/top.err") ||
  fail "qmx27demo.exe ended with status $?: $(cat "$work/top.err")"
cmp "$work/top.txt" "$golden" || fail "qmx27demo.exe did not report the golden transcript"
echo "qmx27demo.exe beside a working qmx27api.dll: the golden transcript"

# The tap as at a bench: in the library's place, the real one (here the
# stand-in) renamed beside it. The report is the same, and the recording
# replays in the simulated program with the same report again.
tapped=$work/tapped
mkdir "$tapped"
cp "$bench/qmx27demo.exe" "$tapped/"
cp "$bench/simulated/qmx27api.dll" "$tapped/qmx27api-real.dll"
cp "$bench/tap/qmx27api.dll" "$tapped/qmx27api.dll"
printf 'pace = instant\n' >"$work/scenario.txt"
(cd "$tapped" && QMX27SIM_SCENARIO="$work/scenario.txt" wine qmx27demo.exe </dev/null \
  >"$work/tapped.txt" 2>"$work/tapped.err") ||
  fail "qmx27demo.exe with the tap ended with status $?: $(cat "$work/tapped.err")"
cmp "$work/tapped.txt" "$golden" || fail "qmx27demo.exe with the tap did not report the golden transcript"
recording=$(cd "$tapped" && ls qmx27tap-*.txt 2>/dev/null) || fail "the tap left no recording in the working folder"
grep -q '^replay = on' "$tapped/$recording" || fail "$recording is not a recording"
bare=$(awk '!/\r$/' "$tapped/$recording" | wc -l)
[ "$bare" -eq 0 ] || fail "$recording has $bare lines without CR LF"
# (Replayed from a copy: the recording itself stays as the tap finished it.)
cp "$tapped/$recording" "$work/instant replay.txt"
printf 'pace = instant\r\n' >>"$work/instant replay.txt"
(cd "$bench" && QMX27SIM_SCENARIO="\"$work/instant replay.txt\"" wine simulated/qmx27demo.exe </dev/null \
  >"$work/replayed.txt" 2>"$work/replayed.err") ||
  fail "the replay ended with status $?: $(cat "$work/replayed.err")"
cmp "$work/replayed.txt" "$golden" || fail "the replay of $recording did not report the golden transcript"
echo "tap\\qmx27api.dll: the golden transcript, recorded in $recording and replayed alike"

# Scenarios as Notepad saves them: UTF-8 with a byte-order mark and CR LF
# (here the receive failure of the package README's example), and "Unicode".
printf '\357\273\277pace = instant\r\nrecv.3 = -1\r\n' >"$work/notepad.txt"
(cd "$bench" && QMX27SIM_SCENARIO="$work/notepad.txt" wine simulated/qmx27demo.exe </dev/null \
  >"$work/notepad.out" 2>&1) || fail "the UTF-8 scenario's run ended with status $?"
grep -q '^Error: It is not possible to obtain the data from crait' "$work/notepad.out" ||
  fail "the UTF-8 scenario was not read: $(head -n 2 "$work/notepad.out")"
printf '\377\376p\000a\000c\000e\000 \000=\000' >"$work/unicode.txt"
(cd "$bench" && QMX27SIM_SCENARIO="$work/unicode.txt" wine simulated/qmx27demo.exe </dev/null \
  >"$work/unicode.out" 2>&1) || fail "the UTF-16 scenario's run ended with status $?"
grep -q 'the file is UTF-16 (Notepad.s "Unicode"), which is not read' "$work/unicode.out" ||
  fail "the UTF-16 scenario was not named as such: $(head -n 1 "$work/unicode.out")"
echo "scenarios saved by Notepad: UTF-8 read, UTF-16 named"

# The session tool reads the recording: whole, its summary, its picture.
(cd "$tapped" && wine "$bench/session/qmx27session.exe" check "$recording" >"$work/check.txt" 2>"$work/check.err") ||
  fail "qmx27session check ended with status $?: $(cat "$work/check.txt" "$work/check.err")"
grep -q '^whole: ' "$work/check.txt" || fail "qmx27session check: $(cat "$work/check.txt")"
(cd "$tapped" && wine "$bench/session/qmx27session.exe" summary "$recording" >"$work/summary.txt" 2>"$work/summary.err") ||
  fail "qmx27session summary ended with status $?: $(cat "$work/summary.err")"
grep -q '^  Recv                   5        0' "$work/summary.txt" || fail "qmx27session summary: $(cat "$work/summary.txt")"
(cd "$tapped" && wine "$bench/session/qmx27session.exe" plot "$recording" -o run.svg 2>"$work/plot.err") ||
  fail "qmx27session plot ended with status $?: $(cat "$work/plot.err")"
grep -q '<polyline class="freq" data-channel="15"' "$tapped/run.svg" || fail "qmx27session plot drew no channel 15"
echo "session\\qmx27session.exe: $recording is whole, summarised and drawn"

# Windows habits: /? is the help; the library's path as Windows names it,
# backslashes single; a wildcard the C runtime expands, one that matches
# nothing said so; the system's texts, as the tap's ("Access denied", not the
# C runtime's "Permission denied").
session="$bench/session/qmx27session.exe"
(cd "$tapped" && wine "$session" '/?' >"$work/help.txt") || fail "qmx27session /? ended with status $?"
grep -q '^Usage: qmx27session COMMAND' "$work/help.txt" || fail "qmx27session /?: $(cat "$work/help.txt")"
grep -qF 'Device library   "Z:\' "$work/summary.txt" || fail "the summary does not name the library as Windows does"
if grep -qF '\\' "$work/summary.txt"; then fail "the summary doubles backslashes: $(grep -F '\\' "$work/summary.txt")"; fi
cp "$tapped/$recording" "$tapped/qmx27tap-copy.txt"
(cd "$tapped" && wine "$session" check 'qmx27tap-*.txt' >"$work/wildcard.txt" 2>"$work/wildcard.err") ||
  fail "qmx27session check qmx27tap-*.txt ended with status $?: $(cat "$work/wildcard.txt" "$work/wildcard.err")"
[ "$(grep -c '^whole: ' "$work/wildcard.txt")" -eq 2 ] || fail "check qmx27tap-*.txt: $(cat "$work/wildcard.txt")"
status=0
(cd "$tapped" && wine "$session" summary 'nothing-*.txt' >/dev/null 2>"$work/nomatch.err") || status=$?
[ "$status" -eq 2 ] && grep -qF 'no file matches nothing-*.txt' "$work/nomatch.err" ||
  fail "a wildcard that matches nothing: status $status, $(cat "$work/nomatch.err")"
status=0
(cd "$tapped" && wine "$session" plot "$recording" -o . 2>"$work/denied.err") || status=$?
[ "$status" -eq 2 ] && grep -qF 'Access denied' "$work/denied.err" ||
  fail "plot -o a folder: status $status, $(cat "$work/denied.err")"
if grep -qF 'Permission denied' "$work/denied.err"; then fail "the C runtime's text: $(cat "$work/denied.err")"; fi
echo "session\\qmx27session.exe: /?, the library's path, a wildcard expanded and one unmatched, Access denied"

# The failure rule under Windows: a receive that came back short is a failure,
# with the program's own words for it, in check and summary.
printf 'pace = instant\nrecv.3 = 37\n' >"$work/short.txt"
(cd "$tapped" && QMX27SIM_SCENARIO="$work/short.txt" QMX27TAP_RECORD=short.txt QMX27TAP_QUIET=1 \
  wine qmx27demo.exe </dev/null >"$work/short.out" 2>&1) || fail "the short receive's run ended with status $?"
(cd "$tapped" && wine "$session" check short.txt >"$work/short-check.txt") ||
  fail "check of the short receive ended with status $?: $(cat "$work/short-check.txt")"
grep -qF 'a recording of 27 calls, 1 failed' "$work/short-check.txt" &&
  grep -qF '  failed: call 25, Recv.3: 37 of 64 words; the program said "Error: the quantity received 37 sempls is not equal to quantity required 64"' "$work/short-check.txt" ||
  fail "check does not name the short receive: $(cat "$work/short-check.txt")"
(cd "$tapped" && wine "$session" summary short.txt >"$work/short-summary.txt") ||
  fail "summary of the short receive ended with status $?"
grep -q '^  Recv                   3        1' "$work/short-summary.txt" ||
  fail "summary does not count the short receive: $(cat "$work/short-summary.txt")"
echo "session\\qmx27session.exe: a short receive is a failure, with the program's words"
