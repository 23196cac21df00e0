#!/usr/bin/env bash
# demo.sh: builds the runtime and both programs, starts kivd on a free loopback port, runs kiv
# against it (its report goes to the terminal) and stops kivd again.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
build=${BUILD_DIR:-build}
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kivd kiv >/dev/null 2>&1 ||
  cmake --build "$build" -j "$(nproc)" >/dev/null

if [ ! -x "$build/kiv/kivd" ] || [ ! -x "$build/kiv/kiv" ]; then
  echo "built: $(ls "$build"/libzt_runtime.a); the programs kivd and kiv are not there yet"
  exit 0
fi

# A UDP port that nothing on this host has bound (ports in /proc/net/udp are hexadecimal).
in_use() { awk -v p="$(printf '%04X' "$1")" 'NR > 1 { split($2, a, ":"); if (a[2] == p) f = 1 } END { exit !f }' /proc/net/udp; }
port=$(( 20000 + RANDOM % 30000 ))
while in_use "$port"; do port=$(( 20000 + RANDOM % 30000 )); done

"$build/kiv/kivd" -port "$port" &
kivd=$!
trap 'kill "$kivd" 2>/dev/null || true; wait "$kivd" 2>/dev/null || true' EXIT
for _ in $(seq 50); do in_use "$port" && break; sleep 0.1; done
echo "kivd (pid $kivd) serves on udp port $port"
status=0
"$build/kiv/kiv" 127.0.0.1 -port "$port" || status=$?
echo "kiv exit status: $status"
exit "$status"
