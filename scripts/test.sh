#!/usr/bin/env bash
# test.sh: builds everything and runs the whole test suite; ends with CTest's summary.
# Usage: scripts/test.sh [build-dir] [extra cmake options...]
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
build=${1:-build}; shift || true
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DZT_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
