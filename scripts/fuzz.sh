#!/usr/bin/env bash
# fuzz.sh: builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers)
# and runs each one for a given time on its seed corpus in fuzz/corpus/<target>.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Needs clang and its fuzzer runtime (Debian: clang). Exits non-zero when a target finds a crash,
# a leak or a hang; the input that shows it is left in build-fuzz/findings/<target>/.
set -eu
cd "$(dirname "$0")/.."
ZT_DEPS_EXTRA="${ZT_DEPS_EXTRA:-} clang" . scripts/deps.sh
# the fuzzer runtime is only recommended by clang's packages: installed when it is missing
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  ver=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: libclang-rt-$ver-dev"
  $sudo apt-get update -qq </dev/null >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "libclang-rt-$ver-dev" </dev/null >/dev/null
fi
secs=${1:-60}; shift || true
targets=("$@"); [ ${#targets[@]} -gt 0 ] || targets=(rx_engine sack dispatch replies unmarshal interface keyed)
build=build-fuzz
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B "$build" "${gen[@]}" -DZT_FUZZ=ON -DZT_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# fuzz_keyed is there only when libsodium is (configuring says so otherwise)
avail=()
for t in "${targets[@]}"; do
  if [ "$t" = keyed ] && ! grep -q '^ZT_SODIUM_LINKS:INTERNAL=1' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "== fuzz_keyed is not built (no libsodium): skipped"
    continue
  fi
  avail+=("$t")
done
targets=("${avail[@]}")
cmake --build "$build" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"; found="$build/findings/$t"
  mkdir -p "$work" "$found"
  echo "== fuzz_$t for $secs s"
  # the working corpus grows in the build tree; the seeds in the repository stay as they are
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$secs" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$found/" -print_final_stats=1 "$work" "fuzz/corpus/$t" \
      >"$build/fuzz_$t.log" 2>&1; then
    status=1
    echo "fuzz_$t found a fault:"; grep -E "ERROR|SUMMARY|Test unit written" "$build/fuzz_$t.log" || true
  fi
  grep -E "^stat::number_of_executed_units|^Done" "$build/fuzz_$t.log" || true
done
exit $status
