#!/usr/bin/env bash
# ci-m32.sh: builds the runtime and both programs 32-bit beside a 64-bit build, then runs a
# 32-bit kiv against a 64-bit kivd and a 64-bit kiv against a 32-bit kivd on loopback; each must
# report ten ok lines and exit 0. Then installs the 32-bit build into a temporary prefix: a
# 32-bit project (examples/hello_c) must find it with find_package and build, a 64-bit one must
# pass it by.
# Usage: scripts/ci-m32.sh [64-bit build dir] [32-bit build dir]
set -eu
cd "$(dirname "$0")/.."
ZT_DEPS_EXTRA="${ZT_DEPS_EXTRA:-} multilib" . scripts/deps.sh
b64=${1:-build}; b32=${2:-build-m32}
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
[ -x "$b64/kiv/kiv" ] || { cmake -S . -B "$b64" "${gen[@]}" >/dev/null; cmake --build "$b64" --target kivd kiv >/dev/null; }
cmake -S . -B "$b32" "${gen[@]}" -DZT_M32=ON -DZT_WERROR=ON -DZT_BUILD_TESTS=OFF >/dev/null
cmake --build "$b32" --target kivd kiv -j "$(nproc)" >/dev/null
[ "$(od -An -tx1 -j4 -N1 "$b32/kiv/kiv" | tr -d ' ')" = 01 ] || { echo "not a 32-bit program: $b32/kiv/kiv"; exit 1; }

in_use() { awk -v p="$(printf '%04X' "$1")" 'NR > 1 { split($2, a, ":"); if (a[2] == p) f = 1 } END { exit !f }' /proc/net/udp; }
run_pair() {   # server-build client-build
  local port=$(( 20000 + RANDOM % 30000 ))
  while in_use "$port"; do port=$(( 20000 + RANDOM % 30000 )); done
  "$1/kiv/kivd" -port "$port" & local srv=$!
  for _ in $(seq 50); do in_use "$port" && break; sleep 0.1; done
  local rc=0 err
  err=$(timeout 60 "$2/kiv/kiv" 127.0.0.1 -port "$port" 2>&1 >/dev/null) || rc=$?
  kill "$srv"; wait "$srv" 2>/dev/null || true
  local oks; oks=$(grep -c ') ok$' <<<"$err" || true)
  echo "kivd from $1, kiv from $2: $oks ok lines, exit $rc"
  [ "$rc" -eq 0 ] && [ "$oks" -eq 10 ] || { echo "$err"; return 1; }
}
run_pair "$b64" "$b32"
run_pair "$b32" "$b64"

work=$(mktemp -d /tmp/zt_m32_XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --build "$b32" -j "$(nproc)" >/dev/null   # everything the install takes
cmake --install "$b32" --prefix "$work/prefix" >/dev/null
cmake -S examples/hello_c -B "$work/hello32" "${gen[@]}" -DCMAKE_C_FLAGS=-m32 -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null ||
  { echo "a 32-bit project does not take the 32-bit package"; exit 1; }
cmake --build "$work/hello32" >/dev/null
[ "$(od -An -tx1 -j4 -N1 "$work/hello32/hello_client" | tr -d ' ')" = 01 ] || { echo "not a 32-bit program: hello_client"; exit 1; }
if cmake -S examples/hello_c -B "$work/hello64" "${gen[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/hello64.out" 2>&1; then
  echo "a 64-bit project took the 32-bit package"; exit 1
fi
grep -q '(32bit)' "$work/hello64.out" || { cat "$work/hello64.out"; exit 1; }
echo "32-bit install: found by a 32-bit project, passed by a 64-bit one"
