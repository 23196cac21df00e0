#!/usr/bin/env bash
# dissector_test: checks what the dissector tools/zt_rx.lua decodes with tshark. First packets
# written by hand (a call header most significant byte first, error replies, one with a text
# without its zero byte and one longer than its message, a segment sent twice); hostile random
# frames that must not make it raise a Lua error; then a capture of kiv runs against kivd on loopback: the first call and its reply field
# by field, told the port and found by content, and a retransmitted call segment marked as such
# (the second run meets a stopped kivd, so that its first call segment is sent again).
#
#   dissector_test.sh <kivd> <kiv> <zt_rx.lua>
#
# Exit status 0 passed, 1 failed, 77 skipped (no tshark, or capturing on lo not permitted).
set -u
kivd=$1 kiv=$2 lua=$3
SKIP=77

command -v tshark >/dev/null 2>&1 || { echo "skipped: tshark is not installed"; exit $SKIP; }

work=$(mktemp -d /tmp/zt_dissector_XXXXXX)
cap=$work/kiv.pcapng
cap_pid="" kivd_pid="" kiv_pid=""
cleanup() {
  for pid in $kiv_pid $kivd_pid; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  [ -n "$cap_pid" ] && kill -INT "$cap_pid" 2>/dev/null
  for pid in $kiv_pid $kivd_pid $cap_pid; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*"; exit 1; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_until() {
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  "$@"
}

# decode <capture> <display filter> <fields...>: the fields of every matching packet, one line
# each, comma-separated; decode_as may name the port to decode as RX.
decode_as=()
decode() {
  local file=$1 filter=$2; shift 2
  local args=()
  for f in "$@"; do args+=(-e "$f"); done
  tshark -r "$file" -X lua_script:"$lua" "${decode_as[@]}" -Y "$filter" -T fields \
    -E separator=, "${args[@]}" 2>"$work/decode.err"
  if grep -qi "lua.*error\|error.*lua" "$work/decode.err"; then fail "$(cat "$work/decode.err")"; fi
}

# lua_errors <capture>: the frames where the dissector raised a Lua error, with the error.
lua_errors() {
  tshark -r "$1" -X lua_script:"$lua" "${decode_as[@]}" -Y "_ws.lua.error" -T fields \
    -e frame.number -e _ws.expert.message 2>/dev/null | head -5
}

# ---- packets written by hand, on the default port 1807: a call whose header is most
# significant byte first (byte 0 is 1), an error reply with its text, and the call again.
if command -v text2pcap >/dev/null 2>&1; then
  cat >"$work/hand.txt" <<'EOF_HEX'
0000 00 00 00 07 00 00 04 d2 01 03 0a 00 01 01 02 0e
0010 00 00 00 1d 00 00 00 19 02 bb 00 01 03 e8 00 64
0020 00 01 00 00 00 00 00 00 7f

0000 00 00 00 07 00 00 04 d2 02 03 0a 00 02 01 02 0e
0010 18 00 00 00 0a 00 05 00 02 00 00 00 00 06 66 61
0020 75 6c 74 00

0000 00 00 00 07 00 00 04 d2 01 03 0a 00 01 01 02 0e
0010 00 00 00 1d 00 00 00 19 02 bb 00 01 03 e8 00 64
0020 00 01 00 00 00 00 00 00 7f

0000 00 00 00 08 00 00 04 d2 02 03 0a 00 02 01 02 0e
0010 18 00 00 00 0a 00 05 00 02 00 00 00 00 06 66 61
0020 75 6c 74 41

0000 00 00 00 09 00 00 04 d2 02 03 0a 00 02 01 02 0e
0010 18 00 00 00 0a 00 05 00 02 00 00 00 00 09 66 61
0020 75 6c 74 00
EOF_HEX
  text2pcap -q -4 127.0.0.1,127.0.0.1 -u 40000,1807 "$work/hand.txt" "$work/hand.pcap" \
    >"$work/text2pcap.log" 2>&1 ||
    fail "text2pcap"
  got=$(decode "$work/hand.pcap" "zt_rx" zt_rx.calln zt_rx.call.byteorder zt_rx.call.len \
    zt_rx.call.random zt_rx.call.s_id zt_rx.call.pr zt_rx.call.uid zt_rx.call.gid \
    zt_rx.call.type zt_rx.call.procedure zt_rx.reply.len zt_rx.reply.err_t zt_rx.reply.err \
    zt_rx.reply.errtext zt_rx.retransmission zt_rx.retransmission_of | tr '\n' ' ')
  want="7,1,29,25,699,1,1000,100,1,char2,,,,,, 7,,,,,,,,,,24,10,5,fault,, 7,1,29,25,699,1,1000,100,1,char2,,,,,1,1 8,,,,,,,,,,24,10,5,faultA,, 9,,,,,,,,,,24,10,5,fault,, "
  [ "$got" = "$want" ] || fail "hand-written packets decode as '$got', not '$want'"
  # an error text without its zero byte, and one longer than the message: both malformed
  got=$(decode "$work/hand.pcap" "zt_rx.reply.errtext" zt_rx.calln zt_rx.string.nozero.expert \
    zt_rx.string.short.expert | tr '\n' ' ')
  want="7,, 8,1, 9,,1 "
  [ "$got" = "$want" ] || fail "error texts marked '$got', not '$want'"
  errs=$(lua_errors "$work/hand.pcap")
  [ -z "$errs" ] || fail "Lua errors in hand-written packets: $errs"
  echo "ok: most significant byte first call header, error reply texts, retransmission"
fi

# ---- hostile random frames (bounded: a few thousand, a few seconds): the dissector shows what
# is there and never raises a Lua error. ZT_FUZZ_SEED repeats a run.
if command -v text2pcap >/dev/null 2>&1; then
  seed=${ZT_FUZZ_SEED:-$(( RANDOM * 32768 + RANDOM ))}
  for dir in call reply; do
    ports="40000,1807"; [ "$dir" = reply ] && ports="1807,40000"
    awk -v seed="$seed" -v n=2000 -f "$(dirname "$0")/dissector_fuzz.awk" >"$work/fuzz_$dir.txt"
    text2pcap -q -4 127.0.0.1,127.0.0.1 -u "$ports" "$work/fuzz_$dir.txt" "$work/fuzz_$dir.pcap" \
      >>"$work/text2pcap.log" 2>&1 || fail "text2pcap (fuzz)"
    errs=$(lua_errors "$work/fuzz_$dir.pcap")
    [ -z "$errs" ] || fail "seed $seed, ${dir}s: Lua errors in frames: $errs"
  done
  decoded=$(decode "$work/fuzz_call.pcap" "zt_rx" zt_rx.calln | wc -l)
  [ "$decoded" -ge 1000 ] || fail "seed $seed: only $decoded hostile frames decoded as RX"
  echo "ok: 4000 hostile frames (seed $seed) without a Lua error"
fi

# ---- a capture of kiv against kivd
# A UDP port that nothing on this host has bound (ports in /proc/net/udp are hexadecimal).
in_use() { awk -v p="$(printf '%04X' "$1")" 'NR > 1 { split($2, a, ":"); if (a[2] == p) f = 1 } END { exit !f }' /proc/net/udp; }
port=$(( 20000 + RANDOM % 30000 ))
for _ in $(seq 100); do in_use "$port" || break; port=$(( 20000 + RANDOM % 30000 )); done

# The capture ends by itself after 60 s at the latest.
tshark -i lo -f "udp port $port" -a duration:60 -w "$cap" >"$work/capture.log" 2>&1 &
cap_pid=$!
# tshark names the interface before it tries it, and tells "Capture started" once it runs; a
# version that does not say so has had two seconds to fail.
started() { grep -q "Capture started" "$work/capture.log"; }
named() { grep -q "Capturing on" "$work/capture.log"; }
alive() { kill -0 "$cap_pid" 2>/dev/null; }
capturing() { alive && { started || { [ "$waited" -ge 20 ] && named; }; }; }
for waited in $(seq 100); do capturing && break; alive || break; sleep 0.1; done
if ! alive || ! capturing; then
  if ! alive && grep -qi "permission\|not permitted" "$work/capture.log"; then
    echo "skipped: capturing on lo is not permitted:"; cat "$work/capture.log"
    exit $SKIP
  fi
  fail "the capture did not start: $(cat "$work/capture.log")"
fi
sleep 0.5   # the filter is in place once dumpcap reports; a little more for slow machines

"$kivd" -port "$port" 2>"$work/kivd.err" &
kivd_pid=$!
wait_until 50 in_use "$port" || fail "kivd did not bind port $port"

timeout 30 "$kiv" 127.0.0.1 -port "$port" >/dev/null 2>"$work/kiv1.err" || fail "kiv: $(cat "$work/kiv1.err")"

# Second run: kivd is stopped, so kiv's first segment is retransmitted (after 400 ms, then
# 800 ms later) until kivd goes on and answers what queued meanwhile.
kill -STOP "$kivd_pid"
timeout 30 "$kiv" 127.0.0.1 -port "$port" >/dev/null 2>"$work/kiv2.err" &
kiv_pid=$!
sleep 1.5
kill -CONT "$kivd_pid"
wait "$kiv_pid" || fail "second kiv: $(cat "$work/kiv2.err")"
kiv_pid=""

sleep 0.5
kill -INT "$cap_pid"
for _ in $(seq 100); do alive || break; sleep 0.1; done
alive && fail "the capture did not end"
wait "$cap_pid" 2>/dev/null
cap_pid=""

RX_FIELDS=(zt_rx.calln zt_rx.seq zt_rx.ptype zt_rx.flags zt_rx.flags.names zt_rx.window)
CALL_FIELDS=(zt_rx.call.byteorder zt_rx.call.floattype zt_rx.call.version zt_rx.call.revision
  zt_rx.call.len zt_rx.call.random zt_rx.call.s_id zt_rx.call.pr zt_rx.call.uid zt_rx.call.gid
  zt_rx.call.type zt_rx.call.service zt_rx.call.procedure)
REPLY_FIELDS=(zt_rx.reply.byteorder zt_rx.reply.version zt_rx.reply.revision zt_rx.reply.len
  zt_rx.reply.err_t zt_rx.reply.err zt_rx.reply.type)

# kiv's first call: charx (procedure 0, check value 9) of "kiv" (699), one argument byte; its
# reply carries two bytes. Both are one segment, the last, asking for an acknowledgement.
uid=$(id -u) gid=$(id -g)
want_call="1,0,1,0x0a,ACKREQ,LAST,3,2,1,2,14,29,9,699,0,$uid,$gid,1,kiv,charx"
want_reply="1,0,2,0x0a,ACKREQ,LAST,3,2,2,14,18,0,0,2"

for mode in port content; do
  decode_as=()
  [ "$mode" = port ] && decode_as=(-d "udp.port==$port,zt_rx")
  call=$(decode "$cap" "zt_rx.ptype == 1 && zt_rx.seq == 0" "${RX_FIELDS[@]}" "${CALL_FIELDS[@]}" | head -1)
  reply=$(decode "$cap" "zt_rx.ptype == 2 && zt_rx.seq == 0" "${RX_FIELDS[@]}" "${REPLY_FIELDS[@]}" | head -1)
  [ "$call" = "$want_call" ] || fail "$mode: first call decodes as '$call', not '$want_call'"
  [ "$reply" = "$want_reply" ] || fail "$mode: first reply decodes as '$reply', not '$want_reply'"
  ack=$(decode "$cap" "zt_rx.ptype == 3" "${RX_FIELDS[@]}" | head -1)
  [ "$ack" = "1,0,3,0x01,ANSWER,3" ] || fail "$mode: first call acknowledgement decodes as '$ack'"
  echo "ok ($mode): $call / $reply"
done

decode_as=(-d "udp.port==$port,zt_rx")
first_retrans=$(decode "$cap" "zt_rx.retransmission" zt_rx.calln zt_rx.seq zt_rx.ptype zt_rx.call.pr | head -1)
[ "$first_retrans" = "1,0,1,0" ] || fail "no retransmitted first call marked: '$first_retrans'"
echo "ok: retransmission of call 1 segment 0 marked"
exit 0
