#!/bin/bash
# bench/trickle.sh: what incomplete calls that trickle do to a legitimate client. kivd serves on
# loopback with its default bounds; build/bench/zt_trickle holds them with calls built up at once
# and then fed a segment every 2 s: first from six addresses (127.0.0.11-16, 69 MiB each, 414 MiB
# in all), then from other ports of the client's own address 127.0.0.1 (75 MiB, beyond three
# quarters of its 96 MiB). During each, kiv runs its ten tests RUNS times; each run's ok lines,
# exit status and time are printed, then a summary.
#
# Usage: bench/trickle.sh [-build DIR] [-runs N] [-wait S]
#   -build  the build directory (build)
#   -runs   kiv runs during each trickle (5)
#   -wait   seconds the trickle runs alone before kiv (10: beyond the 6-s stall age)
set -u
build=build runs=5 wait=10
while [ $# -gt 0 ]; do
  case "$1" in
    -build) build=$2; shift 2 ;;
    -runs) runs=$2; shift 2 ;;
    -wait) wait=$2; shift 2 ;;
    *) echo "usage: bench/trickle.sh [-build DIR] [-runs N] [-wait S]" >&2; exit 2 ;;
  esac
done
for p in kiv/kivd kiv/kiv bench/zt_trickle; do
  [ -x "$build/$p" ] || { echo "trickle.sh: $build/$p is not built" >&2; exit 2; }
done
tmp=$(mktemp -d)
server=0 hog=0
cleanup() {
  [ "$hog" -gt 0 ] && kill "$hog" 2>/dev/null && wait "$hog" 2>/dev/null
  [ "$server" -gt 0 ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# One case: a fresh kivd, the trickle with the given options, then the kiv runs.
run_case() {
  local name=$1; shift
  local port=$((20000 + RANDOM % 20000))
  "$build/kiv/kivd" -port "$port" 2>"$tmp/kivd.err" &
  server=$!
  sleep 0.3
  "$build/bench/zt_trickle" -port "$port" -time 900 "$@" >"$tmp/hog.out" &
  hog=$!
  local i
  for ((i = 0; i < 1200; ++i)); do   # built within two minutes
    grep -q holding "$tmp/hog.out" && break
    sleep 0.1
  done
  sleep "$wait"
  echo "== $name: $(head -1 "$tmp/hog.out"); kivd resident" \
    "$(awk '/^VmRSS/ { print int($2 / 1024) " MiB" }' "/proc/$server/status")"
  local served=0 all=0 total=0
  for ((i = 1; i <= runs; ++i)); do
    local t0 t1 rc ok
    t0=$EPOCHREALTIME
    timeout 300 "$build/kiv/kiv" 127.0.0.1 -port "$port" >/dev/null 2>"$tmp/kiv.err"
    rc=$?
    t1=$EPOCHREALTIME
    ok=$(grep -c ' ok$' "$tmp/kiv.err")
    printf '  kiv run %d: %2d of 10 ok, exit %d, %7.3f s\n' "$i" "$ok" "$rc" \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
    served=$((served + ok))
    [ "$rc" -eq 0 ] && all=$((all + 1))
    total=$(awk -v s="$total" -v a="$t0" -v b="$t1" 'BEGIN { print s + b - a }')
  done
  printf '  %s: %d of %d tests ok, %d of %d runs whole, %.3f s a run\n' "$name" "$served" \
    $((10 * runs)) "$all" "$runs" "$(awk -v s="$total" -v n="$runs" 'BEGIN { print s / n }')"
  kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null; hog=0
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=0
}

run_case "six addresses hold the total" -first 11 -addrs 6 -mib 69 -calls 3 -every 2000
run_case "other ports of the client's address hold its share" -first 1 -addrs 1 -mib 75 -calls 3 \
  -every 2000
