#!/usr/bin/env bash
# netbench.sh: RX between two network namespaces joined by an emulated wire (bench/netfault.sh),
# every case once for each pair of transport profiles, next to TCP on a warm connection and raw
# senders of 512-byte datagrams over the same path with the same faults, all in one run; one
# table of ratios.
#
# Usage: bench/netbench.sh [--quick] [--pairs "CLIENT:SERVER ..."] [--window N] [--only CASES]
#                          [--build DIR] [--prefix P] [--list]
#   --quick    fewer and shorter samples (under 2 minutes once the fast profile is in place);
#              classic:classic then runs only the cases without loss, for the "vs today" ratios
#   --pairs    client:server profiles to run, each classic or fast
#              (default "classic:classic fast:fast")
#   --window   window of the raw yardsticks beside the classic 3 (default 255, the window the
#              fast profile advertises)
#   --only     run only these cases (comma-separated names from --list)
#   --build    the build directory holding bench/zt_netbench (default build; built if missing)
#   --prefix   namespace prefix of the wire (default ztb<pid>: runs side by side never meet)
#   --list     print the cases and their settings, then stop (needs neither root nor a wire)
# With ZT_NETBENCH_STATS=1 in the environment, each client also reports what its RX sender did
# (segments sent and sent again, resends, time-outs, losses), listed at the end.
# Needs root, iproute2, nftables, vde2 (vde_switch, wirefilter) and python3. It creates the
# namespaces, runs every case with a time limit, and removes everything it made when it ends,
# also on failure or interruption.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '6,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
die() { echo "netbench: $*" >&2; exit 1; }

quick=0; pairs="classic:classic fast:fast"; window=255; only=""; build=build; prefix=ztb$$
list=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --pairs) [ $# -ge 2 ] || usage; pairs=$2; shift 2 ;;
    --window) [ $# -ge 2 ] || usage; window=$2; shift 2 ;;
    --only) [ $# -ge 2 ] || usage; only=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --list) list=1; shift ;;
    -h|--help) usage ;;
    *) echo "netbench: unknown option '$1'" >&2; usage ;;
  esac
done
[[ $window =~ ^[0-9]+$ ]] && [ "$window" -ge 1 ] && [ "$window" -le 255 ] ||
  die "--window must be 1 to 255, not '$window'"
for p in $pairs; do
  [[ $p =~ ^(classic|fast):(classic|fast)$ ]] || die "a pair is CLIENT:SERVER of classic or fast, not '$p'"
done
[ -n "$pairs" ] || die "--pairs needs at least one pair"

MIB=1048576
BIGMAX=$((32 * MIB - 28))        # the largest message: 32 MiB less the call header
# Cases: name, fault, what the client runs (after HOST PORT), time limit (s), what it measures.
# The fault is one of: none, delay1, jitter (1 ms +- 1 ms one way, packets overtake), dup10 (10
# extra copies per 100 datagrams), loss1, loss2, loss5, loss30 (of every IP packet, TCP's too).
if [ "$quick" = 1 ]; then
  N0=5; ND=3; NL1=3; CL1=20; NL5=3; CL5=15; BIG=$((8 * MIB)); CBIG=15; NMANY=10; CMANY=20
  CCLOSED=10; NSMALL=50; NTWO=3; TWO=$((4 * MIB))
else
  N0=10; ND=9; NL1=9; CL1=60; NL5=5; CL5=120; BIG=$BIGMAX; CBIG=240; NMANY=50; CMANY=300
  CCLOSED=30; NSMALL=200; NTWO=5; TWO=$((8 * MIB))
fi
big_label=$([ "$BIG" = "$BIGMAX" ] && echo "32 MiB" || echo "$((BIG / MIB)) MiB")
CASES=(
  "small|none|small $NSMALL|30|char2 call round trip"
  "bulk|none|bulk $MIB $N0 30|30|1 MiB argument, 8-byte result, no fault"
  "delay|delay1|bulk $MIB $ND 60|60|1 MiB, 1 ms one-way delay"
  "pair|delay1|pairtcp TCPPORT $MIB $ND 90|90|1 MiB at 1 ms delay and TCP alternating, $ND pairs"
  "jitter|jitter|bulk $MIB $ND 60|60|1 MiB, 1 ms +- 1 ms one-way delay, packets overtake"
  "dup|dup10|bulk $MIB $N0 30|30|1 MiB at 10% duplication each way"
  "loss1|loss1|bulk $MIB $NL1 $CL1|$CL1|1 MiB at 1% loss each way"
  "loss5|loss5|bulk $MIB $NL5 $CL5|$CL5|1 MiB at 5% loss each way"
  "big|none|bulk $BIG 1 $CBIG|$CBIG|$big_label, no fault"
  "big2|loss2|bulk $BIG 1 $CBIG|$CBIG|$big_label at 2% loss each way"
  "two|none|two $TWO $NTWO 120|120|two transfers of $((TWO / MIB)) MiB at once, $NTWO times, no injected loss"
  "many|loss30|many $NMANY 1024 60 $CMANY|$CMANY|$NMANY calls of 1 KiB at 30% loss each way, 60-s call time-out"
  "hold|none|hold 2000|60|a client gives up (1 s) while the server works (2 s); another's call"
  "closed|none|closed $CCLOSED|$CCLOSED|a call to a port where nothing listens"
)
# Yardsticks: TCP on a warm connection and the raw 512-byte senders, 1 MiB, per fault.
YARDS=(
  "tcp|none|tcpsend $MIB $N0|30|TCP, warm connection, 1 MiB, no fault"
  "tcp_delay|delay1|tcpsend $MIB $ND|30|TCP, warm connection, 1 MiB, 1 ms delay"
  "tcp_jitter|jitter|tcpsend $MIB $ND|30|TCP, warm connection, 1 MiB, 1 ms +- 1 ms delay"
  "tcp_dup|dup10|tcpsend $MIB $N0|30|TCP, warm connection, 1 MiB, 10% duplication"
  "tcp_loss1|loss1|tcpsend $MIB $NL1|60|TCP, warm connection, 1 MiB at 1% loss"
  "tcp_loss5|loss5|tcpsend $MIB $NL5|60|TCP, warm connection, 1 MiB at 5% loss"
  "tcp_big2|loss2|tcpsend $BIG 1|120|TCP, warm connection, $big_label at 2% loss"
  "raws|none|rawslide $window $MIB $N0|30|raw 512-byte datagrams sliding in window $window, ack every 8, no fault"
  "raws_delay|delay1|rawslide $window $MIB $ND|60|raw sliding in window $window, 1 ms delay"
  "raws_jitter|jitter|rawslide $window $MIB $ND|60|raw sliding in window $window, 1 ms +- 1 ms delay"
  "raws_dup|dup10|rawslide $window $MIB $N0|30|raw sliding in window $window, 10% duplication"
  "raw3|none|rawsend 3 $MIB $N0|30|raw 512-byte datagrams, window 3, no fault"
  "raww|none|rawsend $window $MIB $N0|30|raw 512-byte datagrams, window $window, no fault"
  "raw3_delay|delay1|rawsend 3 $MIB $ND|60|raw 512-byte datagrams, window 3, 1 ms delay"
  "raww_delay|delay1|rawsend $window $MIB $ND|60|raw 512-byte datagrams, window $window, 1 ms delay"
)
FAULTS="none delay1 jitter dup10 loss1 loss5 loss2 loss30"
# the cases classic:classic runs in quick mode: the ones without loss
QUICK_CLASSIC="small bulk delay"

field() { local IFS='|'; read -r -a F <<<"$1"; }
wanted() { [ -z "$only" ] || [[ ,$only, == *,$1,* ]]; }
runs_case() {  # runs_case CASE PAIR
  wanted "$1" || return 1
  [ "$quick" = 1 ] && [ "$2" = classic:classic ] && [[ " $QUICK_CLASSIC " != *" $1 "* ]] && return 1
  return 0
}

if [ "$list" = 1 ]; then
  echo "pairs (client:server): $pairs"
  for c in "${CASES[@]}" "${YARDS[@]}"; do
    field "$c"
    wanted "${F[0]}" || continue
    printf '%-11s %-7s %4s s  %s   (zt_netbench %s)\n' "${F[0]}" "${F[1]}" "${F[3]}" "${F[4]}" "${F[2]}"
  done
  exit 0
fi

# ------------------------------------------------------------------ the wire and its clean-up
[ "$(id -u)" = 0 ] || die "needs root (network namespaces)"
NF=bench/netfault.sh
NB=$(realpath -m "$build/bench/zt_netbench")
if [ ! -x "$NB" ]; then
  gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  cmake -S . -B "$build" "${gen[@]}" >/dev/null
  cmake --build "$build" --target zt_netbench >/dev/null
fi
SRV=10.77.0.1
LOG=$(mktemp -d "${TMPDIR:-/tmp}/netbench.XXXXXX")
nf() { NETFAULT_NET=10.77.0 bash "$NF" -p "$prefix" "$@"; }
pids=()
watchdog=""
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null || true
  nf down >/dev/null 2>&1 || true
  rm -rf -- "$LOG"
}
trap cleanup EXIT
trap 'echo "netbench: interrupted" >&2; exit 130' INT TERM
# The whole run is bounded: the sum of the case limits and some room for each start.
limit=60
for c in "${CASES[@]}"; do field "$c"; limit=$((limit + (F[3] + 20) * 2)); done
for c in "${YARDS[@]}"; do field "$c"; limit=$((limit + F[3] + 10)); done
# Its sleep holds none of our output open, and ends with it.
(
  trap 'kill "$s" 2>/dev/null; exit 0' TERM
  sleep "$limit" </dev/null >/dev/null 2>&1 & s=$!
  wait "$s" && { echo "netbench: the run reached its limit of $limit s" >&2; kill -TERM $$; }
) &
watchdog=$!

for c in ip nft vde_switch wirefilter python3; do
  command -v "$c" >/dev/null || die "$c not found (apt-get install -y iproute2 nftables vde2 python3)"
done
nf up >/dev/null || die "the wire did not come up"
base_rtt=$(nf check | awk '{print $3}')

set_fault() {
  nf clear >/dev/null
  case $1 in
    none) ;;
    delay1) nf delay 1 >/dev/null ;;
    jitter) nf reorder 1 1 >/dev/null ;;
    dup10) nf dup 10 >/dev/null ;;
    loss*) nf loss "${1#loss}" both all >/dev/null ;;
  esac
}

# start_server KIND PORT [PROFILE]: a server in the server namespace, ready when it says so
start_server() {
  local kind=$1 port=$2 prof=${3:-classic} out=$LOG/server.$2 i
  # not through nf(): $! must be the server itself (netfault.sh and ip netns exec exec it)
  NETFAULT_NET=10.77.0 bash "$NF" -p "$prefix" exec srv env ZT_RX_PROFILE="$prof" \
    "$NB" "$kind" 0.0.0.0 "$port" "$limit" >"$out" 2>&1 &
  pids+=($!)
  for i in $(seq 100); do
    grep -q '^ready' "$out" 2>/dev/null && return 0
    sleep 0.05
  done
  die "the $kind server on port $port did not start: $(cat "$out")"
}
stop_servers() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}

declare -A R   # R[case/pair/key] = value
# run_client CASE PAIR PROFILE PORT TIME ARGS...: the client's result line into R
run_client() {
  local name=$1 pair=$2 prof=$3 port=$4 tmo=$5 line kv k v rest
  shift 5
  local cmd=$1; shift
  line=$(nf exec cli env ZT_RX_PROFILE="$prof" timeout "$((tmo + 30))" \
         "$NB" "$cmd" "$SRV" "$port" "$@" 2>"$LOG/client.one" | grep '^result ' | tail -1) || true
  grep -v '^stats ' "$LOG/client.one" >>"$LOG/client.err"
  grep '^stats ' "$LOG/client.one" | sed "s|^stats|  $name $pair:|" >>"$LOG/stats"
  R[$name/$pair/ran]=1
  [ -n "$line" ] || { R[$name/$pair/error]="no result (see the log)"; return 0; }
  rest=${line#result }
  while [[ $rest =~ ^([a-z_0-9]+)=(\"[^\"]*\"|[^ ]*)\ ?(.*)$ ]]; do
    k=${BASH_REMATCH[1]}; v=${BASH_REMATCH[2]}; rest=${BASH_REMATCH[3]}
    v=${v#\"}; v=${v%\"}
    R[$name/$pair/$k]=$v
  done
}

port_of() { case $1 in classic) echo 7101 ;; fast) echo 7102 ;; esac; }
CLOSED_PORT=7199
echo "netbench: wire up (round trip ${base_rtt} ms), pairs: $pairs; limit $limit s; $(date -u '+%F %T') UTC"
for fault in $FAULTS; do
  todo=0
  for c in "${CASES[@]}" "${YARDS[@]}"; do field "$c"; [ "${F[1]}" = "$fault" ] && wanted "${F[0]}" && todo=1; done
  [ "$todo" = 1 ] || continue
  set_fault "$fault"
  # every case of this fault, each pair in turn, each with freshly started servers
  for c in "${CASES[@]}"; do
    field "$c"
    [ "${F[1]}" = "$fault" ] || continue
    for pair in $pairs; do
      runs_case "${F[0]}" "$pair" || continue
      cp=${pair%%:*}; sp=${pair#*:}
      start_server serve "$(port_of "$sp")" "$sp"
      port=$(port_of "$sp"); [ "${F[0]}" = closed ] && port=$CLOSED_PORT
      args=${F[2]}
      if [[ $args == *TCPPORT* ]]; then start_server tcpsink 7201; args=${args//TCPPORT/7201}; fi
      echo "  $pair  ${F[4]} ..." >&2
      # shellcheck disable=SC2086
      run_client "${F[0]}" "$pair" "$cp" "$port" "${F[3]}" $args
      stop_servers
    done
  done
  for c in "${YARDS[@]}"; do
    field "$c"
    [ "${F[1]}" = "$fault" ] && wanted "${F[0]}" || continue
    kind=${F[2]%% *}; kind=${kind%send}sink; [ "$kind" = rawslidesink ] && kind=slidesink
    start_server "$kind" 7201
    echo "  ${F[4]} ..." >&2
    # shellcheck disable=SC2086
    run_client "${F[0]}" - classic 7201 "${F[3]}" ${F[2]}
    stop_servers
  done
done
nf clear >/dev/null

# ------------------------------------------------------------------ the table
val() { echo "${R[$1]:-}"; }
ms() {  # ms CASE PAIR: median ms of a case, or empty when none completed
  local n; n=$(val "$1/$2/n"); [ -n "$n" ] && [ "$n" != 0 ] && val "$1/$2/median_ms"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2fx", a / b }'; }
fmt_ms() { awk -v a="$1" 'BEGIN { if (a == "") print "-"; else if (a >= 100) printf "%.0f ms", a; else if (a >= 1) printf "%.1f ms", a; else printf "%.3f ms", a }'; }

echo
echo "measurements (median of the samples; 'n' completed, 'f' failed):"
printf '%-68s' "case"; for pair in $pairs; do printf ' %-22s' "$pair"; done; echo
for c in "${CASES[@]}"; do
  field "$c"; name=${F[0]}; wanted "$name" || continue
  printf '%-68s' "${F[4]}"
  for pair in $pairs; do
    if [ -z "$(val "$name/$pair/ran")" ]; then cell="(not run)"
    else
      case $name in
        many) cell="$(val many/$pair/completed) of $(val many/$pair/of) done"
              [ "$(val many/$pair/made)" = "$(val many/$pair/of)" ] ||
                cell+=" ($(val many/$pair/made) made in ${F[3]} s)"
              cell+=", median $(fmt_ms "$(val many/$pair/median_ms)")"
              [ "$(val many/$pair/failed)" = 0 ] ||
                cell+=", failed by RX code: $(val many/$pair/fail_codes)" ;;
        hold) cell="served $(fmt_ms "$(val hold/$pair/served_ms)") after its end" ;;
        closed) cell="fails in $(fmt_ms "$(val closed/$pair/fail_ms)"), code $(val closed/$pair/rx_code)" ;;
        two) cell="ratio $(val two/$pair/median_ratio) (worst $(val two/$pair/worst_ratio)) n$(val two/$pair/n) f$(val two/$pair/failed), $(val two/$pair/queue_loss_pct)% lost, $(val two/$pair/cuts) cuts" ;;
        pair) cell="$(fmt_ms "$(ms pair "$pair")"), TCP $(fmt_ms "$(val pair/$pair/tcp_median_ms)") ($(fmt_ms "$(val pair/$pair/tcp_min_ms)")-$(fmt_ms "$(val pair/$pair/tcp_max_ms)")) n$(val pair/$pair/n)" ;;
        *) m=$(ms "$name" "$pair")
           if [ -n "$m" ]; then cell="$(fmt_ms "$m") n$(val "$name/$pair/n") f$(val "$name/$pair/failed")"
             [ -n "$(val "$name/$pair/sent_ratio")" ] &&
               cell+=" sent $(val "$name/$pair/sent_ratio") cuts $(val "$name/$pair/cuts")"
             [ -n "$(val "$name/$pair/delay_cuts")" ] && [ "$(val "$name/$pair/delay_cuts")" != 0 ] &&
               cell+=" ($(val "$name/$pair/delay_cuts") for delay)"
           else cell="none done in ${F[3]} s (f$(val "$name/$pair/failed"))"; fi ;;
      esac
    fi
    printf ' %-22s' "$cell"
  done
  echo
done
for c in "${YARDS[@]}"; do
  field "$c"; name=${F[0]}; wanted "$name" || continue
  m=$(ms "$name" -)
  if [ -n "$m" ]; then cell="$(fmt_ms "$m") n$(val "$name/-/n") f$(val "$name/-/failed")"
  else cell="none done (f$(val "$name/-/failed")) $(val "$name/-/error")"; fi
  printf '%-68s %s\n' "${F[4]}" "$cell"
done

echo
echo "ratios (every figure from this run; 'today' is classic:classic):"
printf '%-62s' "ratio"; for pair in $pairs; do printf ' %-16s' "$pair"; done; printf ' %-18s %s\n' "target (fast:fast)" "fast:fast"
verdict() {  # verdict TARGET VALUE: "met" or "NOT MET" (a value of "-" was not measured)
  local target=$1 v=$2 a b
  [ "$v" = - ] && return
  case $target in
    ">= "*|"<= "*)
      awk -v t="$target" -v v="$v" 'BEGIN {
        split(t, w, " "); lim = w[2] + 0; ok = v ~ /^[0-9.]+x$/
        if (ok) ok = substr(t, 1, 2) == ">=" ? v + 0 >= lim : v + 0 <= lim
        print ok ? "met" : "NOT MET" }' ;;
    "all complete") read -r a _ b <<<"$v"; [ "$a" = "$b" ] && echo met || echo "NOT MET" ;;
    "< "*)
      awk -v t="$target" -v v="$v" 'BEGIN { split(t, w, " "); ok = v ~ /^[0-9.]+%?$/
        print ok && v + 0 < w[2] + 0 ? "met" : "NOT MET" }' ;;
    *) [ "$v" = "$target" ] && echo met || echo "NOT MET" ;;
  esac
}
row() {  # row LABEL TARGET FUNCTION: one ratio per pair from FUNCTION PAIR, then the target and
  local label=$1 target=$2 f=$3 pair v mark=""   # whether fast:fast meets it
  printf '%-62s' "$label"
  for pair in $pairs; do
    v=$($f "$pair")
    printf ' %-16s' "$v"
    [ "$pair" = fast:fast ] && [ -n "$target" ] && mark=$(verdict "$target" "$v")
  done
  printf ' %-18s %s\n' "$target" "$mark"
}
today=classic:classic
r_delay_today() { ratio "$(ms delay $today)" "$(ms delay "$1")"; }
r_delay_tcp() { ratio "$(ms delay "$1")" "$(ms tcp_delay -)"; }
r_bulk_raww() { ratio "$(ms bulk "$1")" "$(ms raww -)"; }
r_bulk_raw3() { ratio "$(ms bulk "$1")" "$(ms raw3 -)"; }
r_bulk_tcp() { ratio "$(ms bulk "$1")" "$(ms tcp -)"; }
r_loss1() { ratio "$(ms loss1 "$1")" "$(ms bulk "$1")"; }
r_loss1_sent() { local v; v=$(val loss1/$1/sent_ratio); [ -n "$v" ] && [ -n "$(ms loss1 "$1")" ] && printf '%.3fx' "$v" || echo -; }
r_loss1_tcp() { ratio "$(ms loss1 "$1")" "$(ms tcp_loss1 -)"; }
r_loss5_tcp() { ratio "$(ms loss5 "$1")" "$(ms tcp_loss5 -)"; }
r_big2_tcp() { ratio "$(ms big2 "$1")" "$(ms tcp_big2 -)"; }
r_jitter() { ratio "$(ms jitter "$1")" "$(ms delay "$1")"; }
r_jitter_tcp() { ratio "$(ms jitter "$1")" "$(ms tcp_jitter -)"; }
r_dup() { ratio "$(ms dup "$1")" "$(ms raws_dup -)"; }
r_dup_clean() { ratio "$(ms dup "$1")" "$(ms bulk "$1")"; }
r_dup_cuts() {   # cuts for loss: all, less those for a round trip that grew (a queue)
  local v d; v=$(val dup/$1/cuts); d=$(val dup/$1/delay_cuts)
  [ -n "$(ms dup "$1")" ] && [ -n "$v" ] && echo "$((v - ${d:-0}))" || echo -
}
r_bulk_raws() { ratio "$(ms bulk "$1")" "$(ms raws -)"; }
r_pair() { local v; v=$(val pair/$1/median_ratio); [ -n "$(ms pair "$1")" ] && printf '%.2fx' "$v" || echo -; }
r_pair_spread() { [ -n "$(ms pair "$1")" ] && echo "$(val pair/$1/tcp_min_ms)-$(val pair/$1/tcp_max_ms) ms" || echo -; }
r_two() { local v; v=$(val two/$1/median_ratio); [ -n "$(val two/$1/n)" ] && [ "$(val two/$1/n)" != 0 ] && printf '%.2fx' "$v" || echo -; }
r_two_worst() { local v; v=$(val two/$1/worst_ratio); [ -n "$(val two/$1/n)" ] && [ "$(val two/$1/n)" != 0 ] && printf '%.2fx' "$v" || echo -; }
r_two_loss() { [ -n "$(val two/$1/n)" ] && [ "$(val two/$1/n)" != 0 ] && echo "$(val two/$1/queue_loss_pct)%" || echo -; }
r_loss5() { ratio "$(ms loss5 "$1")" "$(ms bulk "$1")"; }
r_big2() {
  local m; [ -n "$(val big2/$1/ran)" ] || { echo -; return; }
  m=$(ms big2 "$1"); [ -n "$m" ] && ratio "$m" "$(ms big "$1")" || echo "not done"
}
r_many() { [ -n "$(val many/$1/ran)" ] && echo "$(val many/$1/completed) of $(val many/$1/of)" || echo -; }
r_hold() { ratio "$(val hold/$1/served_ms)" "$(ms small "$1")"; }
r_closed() { ratio "$(val closed/$1/fail_ms)" "$(ms small "$1")"; }
r_closed_code() { local c; c=$(val closed/$1/rx_code); echo "${c:--}"; }
r_loss1_today() { ratio "$(ms loss1 $today)" "$(ms loss1 "$1")"; }
r_hold_today() { ratio "$(val hold/$today/served_ms)" "$(val hold/$1/served_ms)"; }
row "1 MiB, 1 ms delay: today / this pair (x faster)" ">= 20x" r_delay_today
row "1 MiB, 1 ms delay: this pair / TCP (separate runs)" "" r_delay_tcp
row "1 MiB, 1 ms delay / TCP, median of alternating pairs" "<= 3x" r_pair
row "  TCP in those pairs, fastest-slowest" "" r_pair_spread
row "1 MiB, 1 ms +- 1 ms jitter / 1 ms delay without jitter" "<= 1.3x" r_jitter
row "1 MiB, 1 ms +- 1 ms jitter: this pair / TCP" "" r_jitter_tcp
row "1 MiB at 10% duplication / raw sliding at 10% duplication" "<= 1.1x" r_dup
row "1 MiB at 10% duplication: window cuts for loss" "0" r_dup_cuts
row "1 MiB at 10% duplication / no fault" "" r_dup_clean
row "1 MiB, no fault: this pair / raw window $window" "<= 1.5x" r_bulk_raww
row "1 MiB, no fault: this pair / raw sliding in window $window" "" r_bulk_raws
row "1 MiB, no fault: this pair / raw window 3" "" r_bulk_raw3
row "1 MiB, no fault: this pair / TCP" "" r_bulk_tcp
row "1 MiB at 1% loss / no fault" "<= 1.3x" r_loss1
row "1 MiB at 1% loss: segments sent / segments of the message" "<= 1.03x" r_loss1_sent
row "1 MiB at 1% loss: this pair / TCP at 1% loss" "" r_loss1_tcp
row "1 MiB at 1% loss: today / this pair (x faster)" "" r_loss1_today
row "1 MiB at 5% loss / no fault" "<= 2x" r_loss5
row "1 MiB at 5% loss: this pair / TCP at 5% loss" "" r_loss5_tcp
row "$big_label at 2% loss / no fault" "<= 1.5x, completes" r_big2
row "$big_label at 2% loss: this pair / TCP at 2% loss" "" r_big2_tcp
row "two transfers at once: longer / shorter, median" "<= 1.4x" r_two
row "two transfers at once: longer / shorter, worst" "" r_two_worst
row "two transfers at once: lost at the wire's queue" "< 1%" r_two_loss
row "1 KiB calls at 30% loss each way, 60-s call time-out" "all complete" r_many
row "gave-up client, next call served after the work / small call" "<= 5x" r_hold
row "gave-up client: today / this pair (x faster)" "" r_hold_today
row "closed port: time to failure / small call" "<= 10x" r_closed
row "closed port: RX code" "7" r_closed_code
echo
wanted small && echo "small call round trip: $(for p in $pairs; do printf '%s %s  ' "$p" "$(fmt_ms "$(ms small "$p")")"; done)(wire check ${base_rtt} ms)"
errs=$(for k in "${!R[@]}"; do [[ $k == */error ]] && [ -n "${R[$k]}" ] && echo "  ${k%/error}: ${R[$k]}"; done | sort)
[ -z "$errs" ] || { echo "first failure of each case:"; echo "$errs"; }
if [ -s "$LOG/client.err" ]; then
  echo "client messages:"; sort "$LOG/client.err" | uniq -c | sort -rn | head -10 | sed 's/^/  /'
fi
[ -s "$LOG/stats" ] && { echo "what the clients' senders did (ZT_NETBENCH_STATS=1):"; cat "$LOG/stats"; }
