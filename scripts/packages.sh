# Sourced by build-and-run.sh and test-all.sh: the Debian packages each needs,
# and their installation.
#
# require_packages PACKAGE...
#   returns at once when every package is installed. Otherwise it runs
#     [dpkg --add-architecture i386 && ]apt-get update && apt-get install ...
#   as root, or through sudo; without either it prints that line and exits.
#   Packages named NAME:i386 need the i386 architecture, which the line then
#   adds first.

# The program and the stand-in: a compiler and CMake.
BUILD_PACKAGES="cmake make g++"

# Every build and every test of tests/run-all.sh, and the benchmarks it runs:
#   clang-format               the format check
#   libgtest-dev               the tests of the default and asan builds
#   strace                     the end-to-end tests of the program's writes
#   libbenchmark-dev hyperfine the benchmarks
#   g++-mingw-w64-i686-win32   the Windows build (with the binutils for its
#                              import and package checks)
#   wine wine32:i386           the Windows build's tests under Wine
#   g++-multilib googletest    the 32-bit Linux build, with GoogleTest built
#                              from its sources
#   clang libclang-rt-14-dev   the scenario reader's fuzz target (libFuzzer)
#   librsvg2-bin netpbm        the session tool's pictures rendered to pixels
#                              (rsvg-convert, pngtopnm)
#   python3-pandas locales     the session tool's exports read back by pandas, also
#                              under a German locale made with localedef
TEST_PACKAGES="$BUILD_PACKAGES clang-format libgtest-dev strace libbenchmark-dev hyperfine
g++-mingw-w64-i686-win32 wine wine32:i386 g++-multilib googletest clang libclang-rt-14-dev
librsvg2-bin netpbm python3-pandas locales"

package_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]
}

require_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "Not a Debian system: install the equivalents of these Debian packages yourself:" >&2
    echo "  $*" >&2
    return 0
  fi
  missing=""
  foreign=""
  for package in "$@"; do
    package_installed "$package" || missing="$missing $package"
    case $package in *:i386) foreign=i386 ;; esac
  done
  [ -n "$missing" ] || return 0

  line="apt-get update && apt-get install -y --no-install-recommends $(echo $*)"
  if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
    line="dpkg --add-architecture $foreign && $line"
  fi
  echo "Debian packages missing:$missing"
  if [ "$(id -u)" = 0 ]; then
    sh -c "export DEBIAN_FRONTEND=noninteractive && $line" && return 0
  elif command -v sudo >/dev/null 2>&1; then
    sudo sh -c "export DEBIAN_FRONTEND=noninteractive && $line" && return 0
  fi
  echo "" >&2
  echo "Cannot install them as $(id -un): run this line as root, then this command again:" >&2
  echo "" >&2
  echo "  $line" >&2
  echo "" >&2
  exit 1
}
