#!/bin/sh
# Installs what the build needs (a compiler and CMake), builds the program
# and the stand-in device library (build/bin), and runs the program against
# the stand-in: a full healthy run, paced like a real module, that ends at
# the Enter prompt.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

require_packages $BUILD_PACKAGES
cmake --preset default
cmake --build --preset default --target qmx27demo -j "$(nproc)"
echo ""
exec build/bin/qmx27demo
