#!/usr/bin/env bash
# soak.sh: the long soak runs through the fault relay, one process per loss rate, side by side.
# Usage: scripts/soak.sh [--ops N] [--seed S] [--rates "0 5 20 40"] [--real-timers] [--rx STEPS]
#                       [build-dir]
#   --ops N        mixed calls per rate (default 2000; the CTest runs make 100)
#   --seed S       seed of the call mix and of the relays (default 1): the same seed replays a run
#   --real-timers  RX's default timers (400 ms base time-out) instead of a tenth of them
#   --rx STEPS     instead, the differential soak of one endpoint against random peers (virtual
#                  time; the CTest run makes 40000 steps), with the seed S
# Prints, per rate, calls completed and failed, wall time and retransmissions; the relays' logs
# (every datagram and what was done to it) stay in the build directory's soak/ folder.
set -eu
cd "$(dirname "$0")/.."
ops=2000; seed=1; rates="0 5 20 40"; base=40; build=build; rx_steps=
while [ $# -gt 0 ]; do
  case "$1" in
    --ops) ops=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --real-timers) base=400; shift ;;
    --rx) rx_steps=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
. scripts/deps.sh
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DZT_WERROR=ON >/dev/null
if [ -n "$rx_steps" ]; then
  cmake --build "$build" -j "$(nproc)" --target rx_soak_tests
  ZT_RX_SOAK_STEPS=$rx_steps ZT_RX_SOAK_SEED=$seed "$build/tests/rx_soak_tests"
  exit $?
fi
cmake --build "$build" -j "$(nproc)" --target reliability_soak_tests zt_relay
out="$build/soak"; mkdir -p "$out"
pids=()
for r in $rates; do
  TEST_TMPDIR="$out/" TMPDIR="$out/" ZT_SOAK_OPS=$ops ZT_SOAK_SEED=$seed ZT_SOAK_BASE_TMO=$base ZT_SOAK_MIN_PCT=99 \
    ZT_SOAK_MB=100 ZT_SOAK_BIG=2 ZT_SOAK_BIG_TMO=30 \
    "$build/tests/reliability_soak_tests" --gtest_filter="SoakTest.Loss$r" >"$out/loss$r.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for r in $rates; do
  echo "== loss $r% ($out/loss$r.log)"
  grep -E "^SOAK" "$out/loss$r.log" | grep -v "failed:" || true
  grep -E "Failure|FAILED" "$out/loss$r.log" | head -5 || true
done
exit $status
