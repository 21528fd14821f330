#!/bin/sh
# Installs what every build and every test needs, then runs them all
# (tests/run-all.sh).
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh

require_packages $TEST_PACKAGES
exec bash tests/run-all.sh
