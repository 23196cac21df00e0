#!/usr/bin/env bash
# once.sh: the reproductions of calls that ran twice, replies that went to another call and a
# server held up by silent clients, run once at the runtime's default settings, with their figures.
# Usage: scripts/once.sh [--only outage10|outage72|restart|latecopy|forged|flood] [build-dir]
# Prints one line per reproduction: how often kivd's procedure ran, what the client got and how
# long it took; then the calls of a fast and a classic client among 1100 silent ones (medians and
# 99th percentiles, alone and during the flood), against a fast and a classic kivd. Takes about
# eight minutes (the 72-s outage runs its whole length, and the forged calls' records their 200 s);
# nothing of it is part of the test suite.
set -eu
cd "$(dirname "$0")/.."
build=build; only=
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
cmake -S . -B "$build" "${gen[@]}" -DZT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kivd zt_relay ztrstat zt_oncerepro zt_replyflood \
  >/dev/null
if [ -z "$only" ] || [ "$only" != flood ]; then
  "$build/bench/zt_oncerepro" -records-wait 205 ${only:+-only "$only"}
fi
if [ -z "$only" ] || [ "$only" = flood ]; then
  "$build/bench/zt_replyflood"
fi
