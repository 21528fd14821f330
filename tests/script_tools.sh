# Sourced by the Windows build's test scripts (tests/win32_*.sh).
#
# need COMMAND PACKAGE: without COMMAND the script skips (exit 77, which
# ctest counts as skipped), or fails under CI=true, naming the Debian
# package that brings it.
# fail TEXT: reports a failure and ends the script with status 1.
need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "$(basename "$0"): needs $1 (Debian package $2)" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
