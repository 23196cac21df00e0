#!/usr/bin/env bash
# netbench_args_test: the network benchmark's command lines, without running it (it needs root
# and minutes): bench/netbench.sh --list names every case with the settings of the mode chosen,
# --only selects, and bad options, pairs and windows are refused; zt_netbench refuses bad
# subcommands and numbers; bench/netphases.sh refuses bad options.
#
#   netbench_args_test.sh <netbench.sh> <zt_netbench>
set -u
script=$1 nb=$2
fail() { echo "FAILED: $*"; exit 1; }

out=$(bash "$script" --list) || fail "--list exited $?"
for c in small bulk delay loss1 loss5 big big2 many hold closed tcp tcp_delay raw3 raww \
         raw3_delay raww_delay; do
  grep -q "^$c " <<<"$out" || fail "--list does not name case $c"
done
grep -q "^pairs (client:server): classic:classic fast:fast$" <<<"$out" || fail "default pairs"
grep -q "^big2 .*32 MiB at 2% loss" <<<"$out" || fail "the full run moves 32 MiB at 2% loss"
grep -q "^many .*(zt_netbench many 50 1024 60 300)" <<<"$out" || fail "50 calls at 30% loss"
out=$(bash "$script" --list --quick --only hold,raww --window 64 --pairs fast:classic) ||
  fail "--list with options exited $?"
[ "$(grep -c '^[a-z]' <<<"$out")" = 3 ] || fail "--only hold,raww: $out"
grep -q "window 64" <<<"$out" || fail "--window 64 not used: $out"
grep -q "^pairs (client:server): fast:classic$" <<<"$out" || fail "--pairs not used"

refused() {  # refused STATUS TEXT ARGS...: the script ends with STATUS and says TEXT
  local want=$1 text=$2 err st
  shift 2
  err=$(bash "$script" "$@" 2>&1 >/dev/null); st=$?
  [ "$st" = "$want" ] || fail "'$*' exited $st, not $want"
  grep -q -- "$text" <<<"$err" || fail "'$*' said: $err"
}
refused 2 "unknown option '--bogus'" --list --bogus
refused 2 "Usage:" --list --pairs
refused 1 "a pair is CLIENT:SERVER" --list --pairs "classic:quick"
refused 1 "window must be 1 to 255" --list --window 256

# bench/netphases.sh, beside it: its options are checked before it needs root or a wire
phases=$(dirname "$script")/netphases.sh
phases_refused() {  # phases_refused STATUS TEXT ARGS...
  local want=$1 text=$2 err st
  shift 2
  err=$(bash "$phases" "$@" 2>&1 >/dev/null); st=$?
  [ "$st" = "$want" ] || fail "netphases '$*' exited $st, not $want"
  grep -q -- "$text" <<<"$err" || fail "netphases '$*' said: $err"
}
phases_refused 2 "unknown option '--bogus'" --bogus
phases_refused 1 "calls: 1 to 50" --calls 0
phases_refused 1 "delay: 0 to 100 ms" --delay 500
phases_refused 1 "pin takes two CPU numbers" --pin "1 x"

for args in "" "bogus 127.0.0.1 1" "small 127.0.0.1 0 5" "small 127.0.0.1 1 x" \
            "bulk 127.0.0.1 1 1048576 1" "rawsend 127.0.0.1 1 256 1024 1" "small nohost 1 5"; do
  # shellcheck disable=SC2086
  "$nb" $args >/dev/null 2>&1; st=$?
  [ "$st" = 2 ] || fail "zt_netbench $args exited $st, not 2"
done
echo "passed"
