#!/bin/sh
# The console window of the program's own, under Wine: started in a terminal
# (script(1) gives it one), Wine makes the terminal a console in which the
# program is alone with all three standard streams, as a double click does
# on Windows. Checks that:
#   - a run that ends early (here a fault inside the device library) keeps
#     the window: its message, then "Press Enter to close this window.", and
#     the program ends with status 1 only after Enter, or after Ctrl-C,
#     which announces nothing;
#   - a healthy run waits for Enter at its own prompt only, and ends with 0;
#   - nothing waits when a standard stream is redirected, or when another
#     program shares the console (started through cmd): the run ends at
#     once with status 1.
# With the session tool and the tap, also that qmx27session.exe, alone in a
# console of its own:
#   - started without arguments (a double click) shows its help and keeps
#     the window until Enter;
#   - given a recording as its only argument (dropped on it) shows its
#     summary, writes its plot beside it and keeps the window until Enter.
#   win32_console_window_test.sh PROGRAM [SESSION TAP]
#     (PROGRAM beside the stand-in; SESSION qmx27session.exe, TAP the tap)
# Runs in the Wine prefix of WINEPREFIX.
set -eu
program=${1:?usage: win32_console_window_test.sh PROGRAM [SESSION TAP]}
session_tool=${2:-}
tap=${3:-}

. "$(dirname "$0")/../script_tools.sh"
need wine "wine and wine32:i386"
need script bsdutils

fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/out" ] && { echo "--- the console showed:" >&2; screen >&2; }
  exit 1
}

# What the terminal shows, without Wine's terminal controls; a cursor step
# to the right stands for blanks.
escape=$(printf '\033')
screen() {
  sed -e "s/$escape\[[0-9]*C/ /g" -e "s/$escape\[[0-9;?]*[A-Za-z]//g" "$work/out" 2>/dev/null
}

work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${session:-}" ] && kill "$session" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY
printf 'pace = instant\nfault.Open = SIGSEGV\n' >"$work/fault.txt"
printf 'pace = instant\n' >"$work/healthy.txt"
hold_prompt="Press Enter to close this window."

# start SCENARIO COMMAND: runs COMMAND in a terminal of its own, its input
# from the fifo on descriptor 3, what the terminal shows in $work/out.
start() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in"
  QMX27SIM_SCENARIO=$1 script -qec "$2" /dev/null <"$work/in" >"$work/out" 2>&1 &
  session=$!
  exec 3>"$work/in"
}

# shows TEXT: waits (at most a minute) until the terminal shows TEXT.
shows() {
  tries=600
  until screen | grep -qF "$1"; do
    kill -0 "$session" 2>/dev/null || return 1
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}

# ends STATUS: the session ends (within a minute) with exit status STATUS.
ends() {
  tries=600
  while kill -0 "$session" 2>/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || { kill "$session"; return 1; }
    sleep 0.1
  done
  status=0
  wait "$session" || status=$?
  session=""
  exec 3>&-
  [ "$status" -eq "$1" ] || { echo "exit status $status instead of $1" >&2; return 1; }
}

# A fault in a console of its own: the message stays until Enter.
start "$work/fault.txt" "wine '$program'"
shows "$hold_prompt" || fail "a fault in a console of its own did not wait for Enter"
screen | grep -qF "qmx27demo: fatal fault: access violation" ||
  fail "the fault's message is not in the window"
sleep 1
kill -0 "$session" 2>/dev/null || fail "the program ended without Enter"
printf '\r' >&3
ends 1 || fail "after Enter, the program did not end with status 1"
echo "fault in a console of its own: message kept until Enter, status 1"

# Ctrl-C at the hold ends the wait: the run is over, nothing is stopped or
# closed, so nothing says so.
start "$work/fault.txt" "wine '$program'"
shows "$hold_prompt" || fail "a fault in a console of its own did not wait for Enter"
printf '\003' >&3
ends 1 || fail "Ctrl-C at the hold did not end the program with status 1"
if screen | grep -qF "stopping and closing the module"; then
  fail "Ctrl-C at the hold announced a closing"
fi
echo "fault in a console of its own: Ctrl-C ends the wait for Enter, status 1"

# A healthy run: its own prompt, nothing more.
start "$work/healthy.txt" "wine '$program'"
shows "Press any key to exit from application" || fail "the healthy run did not reach its prompt"
printf '\r' >&3
ends 0 || fail "the healthy run did not end with status 0"
if screen | grep -qF "$hold_prompt"; then fail "a healthy run asked to close the window"; fi
echo "healthy run in a console of its own: its prompt only, status 0"

# Redirected input or output, or a console shared with cmd: no wait.
windows_program=$(winepath -w "$program")
for command in "wine '$program' </dev/null" "wine '$program' >'$work/report.txt'" \
  "wine cmd /c '$windows_program'"; do
  start "$work/fault.txt" "$command"
  ends 1 || fail "$command: the run did not end at once with status 1"
  screen | grep -qF "fatal fault: access violation" || fail "$command: no fault message"
  if screen | grep -qF "$hold_prompt"; then fail "$command: asked to close the window"; fi
  printf '%s\n' "fault, $command: ended at once, status 1"
done

[ -n "$session_tool" ] || exit 0
# A recording to drop: the program through the tap, the stand-in as the real library.
bench=$work/bench
mkdir "$bench"
cp "$program" "$bench/"
cp "$(dirname "$program")/qmx27api.dll" "$bench/qmx27api-real.dll"
cp "$tap" "$bench/qmx27api.dll"
(cd "$bench" && QMX27SIM_SCENARIO=$work/healthy.txt QMX27TAP_RECORD=dropped.txt QMX27TAP_QUIET=1 \
  wine "$(basename "$program")" </dev/null >/dev/null) || fail "the tapped run ended with status $?"

# A double click: the help, kept until Enter.
start "$work/healthy.txt" "wine '$session_tool'"
shows "$hold_prompt" || fail "qmx27session in a console of its own did not wait for Enter"
screen | grep -qF "Usage: qmx27session" || fail "qmx27session's double click shows no help"
printf '\r' >&3
ends 0 || fail "after Enter, qmx27session did not end with status 0"
echo "qmx27session by a double click: its help, kept until Enter, status 0"

# A recording dropped on it: Explorer starts it with the file's full path.
dropped=$(winepath -w "$bench/dropped.txt")
start "$work/healthy.txt" "wine '$session_tool' '$dropped'"
shows "$hold_prompt" || fail "qmx27session with a dropped recording did not wait for Enter"
screen | grep -qF "Ended            whole: 32 calls" || fail "the dropped recording's summary is not shown"
# (The console wraps long lines at its width.)
screen | tr -d '\r\n' | grep -qF "dropped.svg" || fail "the window does not say where the plot went"
[ -s "$bench/dropped.svg" ] || fail "no plot beside the dropped recording"
printf '\r' >&3
ends 0 || fail "after Enter, qmx27session did not end with status 0"
echo "qmx27session with a dropped recording: its summary, the plot beside it, kept until Enter"
