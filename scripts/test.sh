#!/usr/bin/env bash
# test.sh: installs what a Debian machine lacks (scripts/deps.sh), builds everything and runs
# the whole test suite; ends with CTest's summary, in which a test that this machine cannot run
# shows as skipped. ZT_JOBS sets the parallel jobs of the build and the tests (default: nproc).
# Usage: scripts/test.sh [build-dir] [extra cmake options...]
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
build=${1:-build}; shift || true
jobs=${ZT_JOBS:-$(nproc)}
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DZT_WERROR=ON "$@" >/dev/null   # what is left out goes to stderr
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
