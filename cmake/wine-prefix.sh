#!/bin/sh
# The Wine prefix that the Windows build's tests run in.
#   wine-prefix.sh setup DIR    makes a new prefix in DIR and keeps a
#                               wineserver running for it, so that each test
#                               start finds it ready (a cold start costs
#                               about half a second).
#   wine-prefix.sh cleanup DIR  stops that wineserver and removes DIR.
# Wine runs quietly (WINEDEBUG=-all) and without a display; Mono and Gecko,
# which a new prefix would offer to install, are not wanted.
set -eu

action=${1:?usage: wine-prefix.sh setup|cleanup DIR}
dir=${2:?usage: wine-prefix.sh setup|cleanup DIR}
case $dir in
  /*) ;;
  *) echo "wine-prefix.sh: DIR must be an absolute path" >&2; exit 2 ;;
esac

# Without Wine the tests that need it are skipped (exit status 77), except
# under CI, where every test must run.
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
  echo "wine-prefix.sh: needs wine (Debian packages wine and wine32:i386)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

export WINEPREFIX="$dir" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Only a directory that is empty or holds a prefix is ever removed.
remove_prefix() {
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/system.reg" ]; then
    echo "wine-prefix.sh: $dir is not a Wine prefix; not removing it" >&2
    exit 1
  fi
  rm -rf "$dir"
}

case $action in
  setup)
    # A server left running for this prefix by an earlier run.
    wineserver -k >/dev/null 2>&1 || true
    remove_prefix
    mkdir -p "$dir"
    # The server and the programs wineboot starts must not hold on to the
    # caller's output (ctest waits for it to close): all go to a log.
    wineserver -p60 </dev/null >>"$dir.log" 2>&1
    if ! wineboot -i </dev/null >>"$dir.log" 2>&1; then
      cat "$dir.log" >&2
      exit 1
    fi
    echo "Wine prefix ready: $dir ($(wine --version))"
    ;;
  cleanup)
    wineserver -k >/dev/null 2>&1 || true
    remove_prefix
    rm -f "$dir.log"
    ;;
  *)
    echo "wine-prefix.sh: unknown action $action" >&2
    exit 2
    ;;
esac
