#!/usr/bin/env bash
# Builds and runs the whole test suite with ctest:
#   win32    the 32-bit Windows program and stand-in DLL (MinGW-w64), whose
#            end-to-end tests run under Wine from the default build,
#   default  the release build, 64-bit Linux,
#   asan     the same with AddressSanitizer and UndefinedBehaviorSanitizer,
#   linux32  the native 32-bit Linux build (g++ -m32),
#   fuzz     the scenario reader under libFuzzer for a bounded time.
# A build whose toolchain is missing is skipped with a note; under CI every
# build must run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

have_win32() { command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; }
have_linux32() { echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; }

skip() {
  echo "=== $1 skipped: $2 ==="
  if [ "${CI:-}" = true ]; then exit 1; fi
}

build() {
  echo "=== $1 ==="
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
}

# Formatting is automatic (.clang-format); a file that strays fails here.
if command -v clang-format >/dev/null; then
  echo "=== format ==="
  { git ls-files '*.cpp' '*.h' 2>/dev/null ||
    find binding console sequence sim tests bench -name '*.cpp' -o -name '*.h'; } |
    xargs clang-format --dry-run --Werror
else
  skip format "needs clang-format"
fi

# The Windows build comes first: configuring the default build registers the
# tests under Wine only when the Windows program exists.
if have_win32; then
  build win32
else
  skip win32 "needs g++-mingw-w64-i686, wine and wine32:i386 (see README)"
fi

for preset in default asan; do
  build "$preset"
  ctest --preset "$preset"
done

if have_linux32; then
  build linux32
  ctest --preset linux32
else
  skip linux32 "needs g++-multilib and googletest (see README)"
fi

# ---- fuzz: the scenario reader under libFuzzer, ASan and UBSan --------------
# A bounded run (QMX27_FUZZ_SECONDS, default 60) from fuzz/corpus; see
# fuzz/run.sh. Needs clang and libclang-rt-14-dev.
have_fuzz() {
  command -v clang++ >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o /dev/null 2>/dev/null
}
if have_fuzz; then
  echo "=== fuzz ==="
  fuzz/run.sh "${QMX27_FUZZ_SECONDS:-60}"
else
  skip fuzz "needs clang and libclang-rt-14-dev"
fi
