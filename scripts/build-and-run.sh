#!/bin/sh
# Installs what the build needs (a compiler and CMake), builds the program
# (build/bin/qmx27demo, for a real device library beside it), the same
# program beside the stand-in device library (build/bin/simulated), the tap
# (build/bin/tap) and the session tool (build/bin/qmx27session), and runs the
# simulated program: a full healthy run, paced like a real module, that ends
# at the Enter prompt.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

require_packages $BUILD_PACKAGES
cmake --preset default
cmake --build --preset default --target qmx27demo qmx27tap qmx27session -j "$(nproc)"
echo ""
exec build/bin/simulated/qmx27demo
