#!/usr/bin/env bash
# dissector_test: checks what the dissector tools/zt_rx.lua decodes with tshark. First packets
# written by hand (a call header most significant byte first, error replies, one with a text
# without its zero byte and one longer than its message, a segment sent twice); hostile service
# tables beside good ones; a one-way message's arguments; hostile random
# frames that must not make it raise a Lua error; then a capture of kiv runs against kivd on loopback: the first call and its reply field
# by field, told the port and found by content, and a retransmitted call segment marked as such
# (the second run meets a stopped kivd, so that its first call segment is sent again).
#
#   dissector_test.sh <kivd> <kiv> <zt_rx.lua> [<ztgen> [<ztrstat> [<notes_server> <ztcall>
#     [<kinds_server>]]]]
#
# Exit status 0 passed, 1 failed, 77 skipped (no tshark, or capturing on lo not permitted).
set -u
kivd=$1 kiv=$2 lua=$3 ztgen=${4:-} ztrstat=${5:-} notes_server=${6:-} ztcall=${7:-}
kinds_server=${8:-}
SKIP=77

command -v tshark >/dev/null 2>&1 || { echo "skipped: tshark is not installed"; exit $SKIP; }

work=$(mktemp -d /tmp/zt_dissector_XXXXXX)
cap=$work/kiv.pcapng
cap_pid="" kivd_pid="" kiv_pid="" notes_pid="" kinds_pid=""
cleanup() {
  for pid in $kiv_pid $kivd_pid $notes_pid $kinds_pid; do kill -CONT "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  [ -n "$cap_pid" ] && kill -INT "$cap_pid" 2>/dev/null
  for pid in $kiv_pid $kivd_pid $notes_pid $kinds_pid $cap_pid; do wait "$pid" 2>/dev/null; done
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

# table <capture> <fields...>: every frame decoded once (with decode_as) into $work/table: the
# frame number, then the fields, '|' between fields and ';' between values of one field.
table_fields=()
table() {
  local file=$1; shift
  table_fields=("$@")
  tshark -r "$file" -X lua_script:"$lua" "${decode_as[@]}" -E aggregator=";" -E separator="|" \
    -T fields -e frame.number $(printf -- '-e %s ' "$@") >"$work/table" 2>"$work/decode.err" ||
    fail "tshark: $(cat "$work/decode.err")"
}
# columns <fields...>: their column numbers in the table (frame.number is the first)
columns() {
  local f i cols=()
  for f in "$@"; do
    [ "$f" = frame.number ] && cols+=(1)
    for i in "${!table_fields[@]}"; do
      if [ "${table_fields[$i]}" = "$f" ]; then cols+=($(( i + 2 ))); break; fi
    done
  done
  echo "${cols[*]}"
}
# rows <frames> <fields...>: the fields of each of the frames, comma-separated, a line each
rows() {
  local frames=$1; shift
  awk -F'|' -v frames=" $frames " -v cols="$(columns "$@")" '
    index(frames, " " $1 " ") { n = split(cols, c, " "); line = ""
      for (k = 1; k <= n; k++) line = line (k > 1 ? "," : "") $c[k]; print line }' "$work/table"
}
# first <field> <value> <fields...>: the fields of the first frame whose field has that value
first() {
  local key=$1 value=$2; shift 2
  awk -F'|' -v key="$(columns "$key")" -v value="$value" -v cols="$(columns "$@")" '
    $key == value { n = split(cols, c, " "); line = ""
      for (k = 1; k <= n; k++) line = line (k > 1 ? "," : "") $c[k]; print line; exit }' "$work/table"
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

  # Hostile service tables beside a good one: each is read as data and checked, so one that is
  # malformed, that runs code, holds a type within itself, multiplies its paths or its strings is
  # skipped with a note, within seconds, and the others and the built-in services still decode.
  if [ -n "$ztgen" ]; then
    "$ztgen" --dissector -o "$work" "$(dirname "$0")/../examples/notes/notes.zti" || fail "ztgen --dissector"
    mkdir -p "$work/bad"
    echo 'return { name = "badkey", number = 901, types = {}, procs = { [0] = { name = "p", args = { { {}, { k = "int32" } } }, results = {} } } }' >"$work/bad/key.lua"
    echo 'while true do end return {}' >"$work/bad/code.lua"
    echo 'return { name = ("x"):rep(2^30), number = 902, procs = {} }' >"$work/bad/rep.lua"
    fields=""; for i in $(seq 12); do fields+="{ \"f$i\", { k = \"named\", t = \"a\" } }, "; done
    echo "return { name = \"cycle\", number = 903, types = { a = { form = \"record\", fields = { $fields } } }, procs = { [0] = { name = \"p\", args = { { \"x\", { k = \"named\", t = \"a\" } } }, results = {} } } }" >"$work/bad/cycle.lua"
    # no cycle, but 40 fields of the type below at each of 7 levels: 40^7 paths
    types="t0 = { form = \"record\", fields = { { \"v\", { k = \"int8\" } } } }, "
    for l in $(seq 7); do
      fields=""; for i in $(seq 40); do fields+="{ \"f$i\", { k = \"named\", t = \"t$(( l - 1 ))\" } }, "; done
      types+="t$l = { form = \"record\", fields = { $fields } }, "
    done
    echo "return { name = \"wide\", number = 904, types = { $types }, procs = { [0] = { name = \"p\", args = { { \"x\", { k = \"named\", t = \"t7\" } } }, results = {} } } }" >"$work/bad/wide.lua"
    hostile=(-X "lua_script1:$work/bad/key.lua" -X "lua_script1:$work/bad/code.lua" -X "lua_script1:$work/bad/rep.lua"
      -X "lua_script1:$work/bad/cycle.lua" -X "lua_script1:$work/bad/wide.lua" -X "lua_script1:$work/notes.zt_rx.lua")
    start=$SECONDS
    got=$(timeout 60 tshark -r "$work/hand.pcap" -X lua_script:"$lua" "${hostile[@]}" -Y "zt_rx.call.pr" -T fields \
      -e zt_rx.call.procedure 2>"$work/hostile.err" | head -1)
    [ "$got" = char2 ] || fail "with hostile tables the built-in kiv decodes as '$got': $(cat "$work/hostile.err")"
    [ $(( SECONDS - start )) -lt 30 ] || fail "hostile tables took $(( SECONDS - start )) s"
    for t in key code rep cycle; do
      grep -q "zt_rx.lua: $work/bad/$t.lua: not a service table: " "$work/hostile.err" ||
        fail "no note for the table $t: $(cat "$work/hostile.err")"
    done
    grep -q "type a holds itself" "$work/hostile.err" || fail "the cycle is not named: $(cat "$work/hostile.err")"
    ! grep -q "bad/wide.lua" "$work/hostile.err" || fail "the wide table is refused: $(cat "$work/hostile.err")"
    registered=$(timeout 60 tshark -G fields -X lua_script:"$lua" "${hostile[@]}" 2>/dev/null | cut -f3 |
      grep -c '^zt_rx\.\(notes\.add\.n\.title\|wide\.p\.x\.f1\.f1\.f1\.f1\.f1\.f1\.f1\.v\)$')
    [ "$registered" = 2 ] || fail "the good tables' fields are not all there ($registered of 2)"
    echo "ok: hostile service tables skipped with a note in $(( SECONDS - start )) s, the others decode"
  fi

  # A one-way message (rpc type 3) of the types service, procedure tell(in int32 v, in bytes b):
  # its arguments decode with the table ztgen writes.
  if [ -n "$ztgen" ] && "$ztgen" --dissector -o "$work" "$(dirname "$0")/ztgen/types.zti"; then
    cat >"$work/message.txt" <<'EOF_HEX'
0000 00 00 00 0a 00 00 04 d2 01 03 0a 00 02 01 02 0e
0010 27 00 00 00 00 00 00 00 e6 02 07 00 e8 03 64 00
0020 03 00 00 00 00 00 00 00 00 00 00 2a 00 00 00 03
0030 01 02 03
EOF_HEX
    text2pcap -q -4 127.0.0.1,127.0.0.1 -u 40000,1807 "$work/message.txt" "$work/message.pcap" \
      >>"$work/text2pcap.log" 2>&1 || fail "text2pcap (message)"
    decode_as=(-X "lua_script1:$work/types.zt_rx.lua")
    got=$(decode "$work/message.pcap" "zt_rx" zt_rx.call.type zt_rx.call.procedure zt_rx.types.tell.v \
      zt_rx.types.tell.b zt_rx.data.extra.expert)
    decode_as=()
    [ "$got" = "3,tell,42,010203," ] || fail "the message types.tell decodes as '$got'"
    echo "ok: a one-way message's arguments decoded with its service's table"
  fi

  # Extensible declarations (grow_v2.zti): ext_field(in point p) from a client of the first
  # version (p without y) and from one of a later version (p with a field more), ext_param from a
  # later version (a parameter more): what did not come is named, what is later is shown as such,
  # and neither is malformed.
  if [ -n "$ztgen" ] && "$ztgen" --dissector -o "$work" "$(dirname "$0")/ztgen/grow_v2.zti"; then
    cat >"$work/grow.txt" <<'EOF_HEX'
0000 00 00 00 0b 00 00 04 d2 01 03 0a 00 02 01 02 0e
0010 24 00 00 00 00 00 00 00 fe 02 09 00 e8 03 64 00
0020 01 00 00 00 00 00 00 00 00 00 00 04 00 00 00 04

0000 00 00 00 0c 00 00 04 d2 01 03 0a 00 02 01 02 0e
0010 2c 00 00 00 00 00 00 00 fe 02 09 00 e8 03 64 00
0020 01 00 00 00 00 00 00 00 00 00 00 0c 00 00 00 04
0030 00 00 00 06 00 00 00 63

0000 00 00 00 0d 00 00 04 d2 01 03 0a 00 02 01 02 0e
0010 28 00 00 00 00 00 00 00 fe 02 0a 00 e8 03 64 00
0020 01 00 00 00 00 00 00 00 00 00 00 03 00 00 00 04
0030 00 00 00 05
EOF_HEX
    text2pcap -q -4 127.0.0.1,127.0.0.1 -u 40000,1807 "$work/grow.txt" "$work/grow.pcap" \
      >>"$work/text2pcap.log" 2>&1 || fail "text2pcap (grow)"
    decode_as=(-X "lua_script1:$work/grow_v2.zt_rx.lua")
    got=$(decode "$work/grow.pcap" "zt_rx" zt_rx.call.procedure zt_rx.extensible.length zt_rx.grow.ext_field.p.x \
      zt_rx.grow.ext_field.p.y zt_rx.grow.ext_param.a zt_rx.grow.ext_param.b zt_rx.extensible.later \
      zt_rx.data.extra.expert zt_rx.data.short.expert | tr '\n' ' ')
    decode_as=()
    want="ext_field,4,4,,,,,, ext_field,12,4,6,,,00000063,, ext_param,,,,3,4,00000005,, "
    [ "$got" = "$want" ] || fail "extensible declarations decode as '$got', not '$want'"
    tshark -r "$work/grow.pcap" -X lua_script:"$lua" -X "lua_script1:$work/grow_v2.zt_rx.lua" -V 2>/dev/null |
      grep -q "y: not sent (a field of version 2)" || fail "the field a first version did not send is not named"
    echo "ok: extensible records and parameter lists of older and later versions"
  fi

  # acknowledgements between fast endpoints: segments 11 and 12 held beyond the gap after 9, 5
  # received twice, 13 asked; and bytes after an acknowledgement that say nothing held
  cat >"$work/held.txt" <<'EOF_HEX'
0000 00 00 00 07 00 09 04 d2 03 ff 01 fa 01 03 00 05
0010 00 0d 01 c0

0000 00 00 00 07 00 09 04 d2 03 ff 01 fa 02 00
EOF_HEX
  text2pcap -q -4 127.0.0.1,127.0.0.1 -u 1807,40000 "$work/held.txt" "$work/held.pcap" \
    >"$work/text2pcap.log" 2>&1 || fail "text2pcap"
  got=$(decode "$work/held.pcap" "zt_rx" zt_rx.seq zt_rx.held zt_rx.held.dup zt_rx.held.asked \
    zt_rx.held.expert | tr '\n' ' ')
  want="9,11-12,5,13, 9,,,,1 "
  [ "$got" = "$want" ] || fail "acknowledgements with held segments decode as '$got', not '$want'"
  echo "ok: acknowledgements that say which segments are held"
fi

# ---- hostile random frames (bounded: a few thousand, a few seconds): the dissector shows what
# is there and never raises a Lua error. ZT_FUZZ_SEED repeats a run.
if command -v text2pcap >/dev/null 2>&1 && command -v mergecap >/dev/null 2>&1; then
  seed=${ZT_FUZZ_SEED:-$(( RANDOM * 32768 + RANDOM ))}
  for dir in call reply; do
    ports="40000,1807"; [ "$dir" = reply ] && ports="1807,40000"
    awk -v seed="$seed" -v n=2000 -f "$(dirname "$0")/dissector_fuzz.awk" >"$work/fuzz_$dir.txt"
    text2pcap -q -4 127.0.0.1,127.0.0.1 -u "$ports" "$work/fuzz_$dir.txt" "$work/fuzz_$dir.pcap" \
      >>"$work/text2pcap.log" 2>&1 || fail "text2pcap (fuzz)"
  done
  # both directions interleaved, in one pass and in two (where calls learn of their replies)
  mergecap -w "$work/fuzz.pcap" "$work/fuzz_call.pcap" "$work/fuzz_reply.pcap" || fail "mergecap"
  # with the tables of generated services: notes (720: strings, records, sequences, an array)
  # and kinds (743: every other kind)
  tables=()
  if [ -n "$ztgen" ] && "$ztgen" --dissector -o "$work" "$(dirname "$0")/../examples/notes/notes.zti" &&
     "$ztgen" --dissector -o "$work" "$(dirname "$0")/ztcall/kinds.zti"; then
    tables=(-X "lua_script1:$work/notes.zt_rx.lua" -X "lua_script1:$work/kinds.zt_rx.lua")
  fi
  for passes in "" -2; do
    decode_as=($passes "${tables[@]}")
    errs=$(lua_errors "$work/fuzz.pcap")
    [ -z "$errs" ] || fail "seed $seed ($passes): Lua errors in frames: $errs"
  done
  decode_as=()
  decoded=$(decode "$work/fuzz_call.pcap" "zt_rx" zt_rx.calln | wc -l)
  [ "$decoded" -ge 1000 ] || fail "seed $seed: only $decoded hostile frames decoded as RX"
  echo "ok: 4000 hostile frames (seed $seed) without a Lua error"
fi

# ---- whole messages, hand-written with their times: notes.add (service 720 of a generated
# table) whose call takes 3 segments, one of them sent twice, and its reply of one; then
# notes.fetch, whose reply takes 3 segments. Fields by field, in two passes (-2) so that a call
# also shows where its reply is.
if command -v text2pcap >/dev/null 2>&1 && command -v mergecap >/dev/null 2>&1 && [ -n "$ztgen" ]; then
  "$ztgen" --dissector -o "$work" "$(dirname "$0")/../examples/notes/notes.zti" ||
    fail "ztgen --dissector"
  be16() { printf '%02x %02x ' $(( $1 >> 8 & 255 )) $(( $1 & 255 )); }
  be32() { be16 $(( $1 >> 16 & 65535 )); be16 $(( $1 & 65535 )); }
  le16() { printf '%02x %02x ' $(( $1 & 255 )) $(( $1 >> 8 & 255 )); }
  le32() { le16 $(( $1 & 65535 )); le16 $(( $1 >> 16 & 65535 )); }
  str() { be16 $(( ${#1} + 1 )); printf '%s' "$1" | od -An -tx1 -v | tr -s ' \n' '  '; printf '00 '; }
  nbytes() { echo $(( $(wc -w <<<"$1") )); }
  long=$(printf 'note %04d ' $(seq 1 110))   # 1100 characters
  note="$(be32 1)$(str shopping)$(str "$long")$(be16 2)$(str home)$(str today)$(be16 2)$(be16 3)$(be16 65534)"
  add_args="$(be32 0)$(str shopping)$(str "$long")$(be16 2)$(str home)$(str today)$(be16 2)$(be16 3)$(be16 65534)"
  # call header least significant byte first: len, check, service, procedure, uid, gid, type 1
  call_msg() { # <check> <pr> <args>
    local n=$(( 28 + $(nbytes "$3") ))
    echo "02 01 02 0e $(le32 $n)$(le32 "$1")$(le16 720)$(le16 "$2")$(le16 1000)$(le16 100)$(le16 1)$(le16 0)$(le32 0)$3"
  }
  reply_msg() { # <results>
    local n=$(( 16 + $(nbytes "$1") ))
    echo "02 01 02 0e $(le32 $n)$(le16 0)$(le16 0)$(le16 2)$(le16 0)$1"
  }
  # packet <time> <calln> <seq> <type> <flags> [<data>]: one datagram in text2pcap's form
  packet() {
    echo "$1 $(be32 "$2")$(be16 "$3")04 d2 $(printf '%02x' "$4") 03 $5 00 ${6:-}" |
      awk '{ printf "%s", $1; for (i = 2; i <= NF; i++) { if ((i - 2) % 16 == 0) printf "%s%06x", (i > 2 ? "\n" : " "), i - 2; printf " %s", $i }; print "\n" }'
  }
  # segment <message> <k>: the bytes of segment k
  segment() { echo "$1" | awk -v k="$2" '{ for (i = k * 512 + 1; i <= NF && i <= (k + 1) * 512; i++) printf "%s ", $i }'; }
  add=$(call_msg 701 0 "$add_args")
  fetch=$(call_msg 702 1 "$(be32 1)")
  fetched=$(reply_msg "$(be32 0)$note")
  [ "$(nbytes "$add")" -gt 1024 ] && [ "$(nbytes "$fetched")" -gt 1024 ] || fail "messages too short"
  {
    packet 10:00:00.000000 5 0 1 00 "$(segment "$add" 0)"
    packet 10:00:00.000100 5 1 1 00 "$(segment "$add" 1)"
    packet 10:00:00.000200 5 1 1 02 "$(segment "$add" 1)"
    packet 10:00:00.000300 5 2 1 0a "$(segment "$add" 2)"
    packet 10:00:00.250400 5 0 4 01
    packet 10:00:00.300000 6 0 1 0a "$fetch"
    packet 10:00:00.310300 6 2 4 01
  } >"$work/notes_calls.txt"
  {
    packet 10:00:00.000400 5 2 3 01
    packet 10:00:00.250300 5 0 2 0a "$(reply_msg "$(be32 1)")"
    packet 10:00:00.310000 6 0 2 00 "$(segment "$fetched" 0)"
    packet 10:00:00.310100 6 1 2 00 "$(segment "$fetched" 1)"
    packet 10:00:00.310200 6 2 2 0a "$(segment "$fetched" 2)"
  } >"$work/notes_replies.txt"
  text2pcap -q -t "%H:%M:%S.%f" -4 127.0.0.1,127.0.0.1 -u 40000,1807 "$work/notes_calls.txt" \
    "$work/notes_calls.pcap" >>"$work/text2pcap.log" 2>&1 || fail "text2pcap (notes calls)"
  text2pcap -q -t "%H:%M:%S.%f" -4 127.0.0.1,127.0.0.1 -u 1807,40000 "$work/notes_replies.txt" \
    "$work/notes_replies.pcap" >>"$work/text2pcap.log" 2>&1 || fail "text2pcap (notes replies)"
  mergecap -w "$work/notes.pcap" "$work/notes_calls.pcap" "$work/notes_replies.pcap" ||
    fail "mergecap"
  # frames: 1, 2, 3 (2 again), 4: the call of add; 5 its acknowledgement; 6 the reply; 7 its
  # acknowledgement; 8 the call of fetch; 9, 10, 11 its reply; 12 the acknowledgement
  # One decoding (two passes) of every frame into a table; the checks read its cells.
  decode_as=(-2 -X "lua_script1:$work/notes.zt_rx.lua")
  table "$work/notes.pcap" zt_rx.call.s_id zt_rx.reply.err_t zt_rx.retransmission_of \
    zt_rx.message.reassembled_in zt_rx.message.segments zt_rx.message.segment zt_rx.message.length \
    zt_rx.call.len zt_rx.call.random zt_rx.call.pr zt_rx.call.uid zt_rx.call.service \
    zt_rx.call.procedure zt_rx.reply_in zt_rx.notes.add.n.id zt_rx.notes.add.n.title \
    zt_rx.notes.add.n.tags.count zt_rx.notes.add.n.tags zt_rx.notes.add.n.stars \
    zt_rx.notes.add.n.text zt_rx.reply.len zt_rx.call_in zt_rx.response_time zt_rx.reply.service \
    zt_rx.reply.procedure zt_rx.notes.add.result zt_rx.notes.fetch.id zt_rx.notes.fetch.result \
    zt_rx.notes.fetch.n.id zt_rx.notes.fetch.n.title zt_rx.notes.fetch.n.tags \
    zt_rx.notes.fetch.n.stars _ws.lua.error
  decode_as=()
  got=$(awk -F'|' '$2 != "" || $3 != "" { printf "%s ", $1 }' "$work/table")
  [ "$got" = "4 6 8 11 " ] || fail "headers shown in frames '$got', not once per message"
  got=$(rows "1 2 3 4" zt_rx.retransmission_of zt_rx.message.reassembled_in | tr '\n' ' ')
  [ "$got" = ",4 ,4 2, , " ] || fail "segments of add: '$got'"
  got=$(rows 4 zt_rx.message.segments zt_rx.message.segment \
    zt_rx.message.length zt_rx.call.len zt_rx.call.random zt_rx.call.s_id zt_rx.call.pr \
    zt_rx.call.uid zt_rx.call.service zt_rx.call.procedure zt_rx.reply_in \
    zt_rx.notes.add.n.id zt_rx.notes.add.n.title zt_rx.notes.add.n.tags.count \
    zt_rx.notes.add.n.tags zt_rx.notes.add.n.stars)
  want="3,1;2;4,$(nbytes "$add"),$(nbytes "$add"),701,720,0,1000,notes,add,6,0,shopping,2,home;today,2;3;-2"
  [ "$got" = "$want" ] || fail "the call of add decodes as '$got', not '$want'"
  got=$(rows 4 zt_rx.notes.add.n.text)
  [ "$got" = "$long" ] || fail "the text of add's note decodes as '$got'"
  got=$(rows 6 zt_rx.reply.len zt_rx.reply.err_t zt_rx.call_in \
    zt_rx.response_time zt_rx.reply.service zt_rx.reply.procedure zt_rx.notes.add.result)
  [ "$got" = "20,0,4,0.250000000,notes,add,1" ] || fail "the reply of add decodes as '$got'"
  got=$(rows 8 zt_rx.call.procedure zt_rx.notes.fetch.id zt_rx.reply_in)
  [ "$got" = "fetch,1,11" ] || fail "the call of fetch decodes as '$got'"
  got=$(rows "9 10 11" zt_rx.message.reassembled_in \
    zt_rx.message.segments zt_rx.call_in zt_rx.response_time zt_rx.reply.procedure \
    zt_rx.notes.fetch.result zt_rx.notes.fetch.n.id zt_rx.notes.fetch.n.title \
    zt_rx.notes.fetch.n.tags zt_rx.notes.fetch.n.stars | tr '\n' ' ')
  want="11,,,,,,,,, 11,,,,,,,,, ,3,8,0.010200000,fetch,0,1,shopping,home;today,2;3;-2 "
  [ "$got" = "$want" ] || fail "the reply of fetch decodes as '$got', not '$want'"
  errs=$(awk -F'|' '$NF != "" { print $1 }' "$work/table")
  [ -z "$errs" ] || fail "Lua errors in the notes packets, frames $errs"
  [ "$(wc -l <"$work/table")" -eq 12 ] || fail "the notes capture decodes as $(cat "$work/table")"
  echo "ok: a call and a reply of 3 segments, once each, linked both ways with response times"
fi

# ---- a capture of kiv against kivd
# The capture checks the classic shapes and times (window 3, the 400-ms first time-out): every
# program in it runs the classic profile.
export ZT_RX_PROFILE=classic
# A UDP port that nothing on this host has bound (ports in /proc/net/udp are hexadecimal).
in_use() { awk -v p="$(printf '%04X' "$1")" 'NR > 1 { split($2, a, ":"); if (a[2] == p) f = 1 } END { exit !f }' /proc/net/udp; }
port=$(( 20000 + RANDOM % 30000 ))
for _ in $(seq 100); do in_use "$port" || break; port=$(( 20000 + RANDOM % 30000 )); done
# and one for the notes example, when ztcall can call it
live_notes="" nport="" kport=""
if [ -n "$notes_server" ] && [ -n "$ztcall" ] && [ -f "$work/notes.zt_rx.lua" ]; then
  live_notes=1
  nport=$(( 20000 + RANDOM % 30000 ))
  for _ in $(seq 100); do { in_use "$nport" || [ "$nport" = "$port" ]; } || break; nport=$(( 20000 + RANDOM % 30000 )); done
  # and the kinds service of ztcall's tests (every kind the language has), with its table
  if [ -n "$kinds_server" ]; then
    "$ztgen" --dissector -o "$work" "$(dirname "$0")/ztcall/kinds.zti" || fail "ztgen --dissector kinds.zti"
    kport=$(( 20000 + RANDOM % 30000 ))
    for _ in $(seq 100); do { in_use "$kport" || [ "$kport" = "$port" ] || [ "$kport" = "$nport" ]; } || break
      kport=$(( 20000 + RANDOM % 30000 )); done
  fi
fi

# The capture ends by itself after 60 s at the latest.
tshark -i lo -f "udp port $port${live_notes:+ or udp port $nport}${kport:+ or udp port $kport}" -a duration:60 -w "$cap" \
  >"$work/capture.log" 2>&1 &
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
# the statistics after kiv's ten calls, through the control service
if [ -n "$ztrstat" ]; then
  timeout 30 "$ztrstat" -q --reset 127.0.0.1 "$port" 2>"$work/ztrstat.err" &&
    timeout 30 "$ztrstat" 127.0.0.1 "$port" >/dev/null 2>>"$work/ztrstat.err" ||
    fail "ztrstat: $(cat "$work/ztrstat.err")"
fi

# Second run: kivd is stopped, so kiv's first segment is retransmitted (after 400 ms, then
# 800 ms later) until kivd goes on and answers what queued meanwhile.
kill -STOP "$kivd_pid"
timeout 30 "$kiv" 127.0.0.1 -port "$port" >/dev/null 2>"$work/kiv2.err" &
kiv_pid=$!
sleep 1.5
kill -CONT "$kivd_pid"
wait "$kiv_pid" || fail "second kiv: $(cat "$work/kiv2.err")"
kiv_pid=""

# Last, with ztcall: notes.add with a note of 1100 characters (a call of 3 segments), then
# notes.fetch of it (a reply of 3 segments), as the notes example serves them.
if [ -n "$live_notes" ]; then
  "$notes_server" -port "$nport" >/dev/null 2>"$work/notes.err" &
  notes_pid=$!
  wait_until 50 in_use "$nport" || fail "notes_server did not bind port $nport"
  live_text=$(printf 'live %04d ' $(seq 1 110))
  zti=$(dirname "$0")/../examples/notes/notes.zti
  added=$(timeout 30 "$ztcall" -i "$zti" 127.0.0.1 "$nport" notes.add \
    "{\"n\": {\"id\": 0, \"title\": \"live\", \"text\": \"$live_text\", \"tags\": [\"a\"], \"stars\": [1, 2, 3]}}") ||
    fail "ztcall notes.add: $added"
  id=${added//[^0-9]/}
  timeout 30 "$ztcall" -i "$zti" 127.0.0.1 "$nport" notes.fetch "{\"id\": $id}" >/dev/null ||
    fail "ztcall notes.fetch"
  kill "$notes_pid"; wait "$notes_pid" 2>/dev/null; notes_pid=""
  if [ -n "$kinds_server" ]; then
    "$kinds_server" "$kport" >/dev/null 2>"$work/kinds.err" &
    kinds_pid=$!
    wait_until 50 in_use "$kport" || fail "the kinds server did not bind port $kport"
    kzti=$(dirname "$0")/ztcall/kinds.zti
    for c in 'numbers {"v": {"a": -128, "b": 255, "c": "-9223372036854775808", "d": "18446744073709551615"}, "a": -1, "b": 2, "c": 3, "d": 4}' \
             'blobs {"small": "AAEC", "any": "/w==", "both": ""}' \
             'nested {"h": [{"c": "blue", "small": "", "any": "AA==", "note": "n", "all": ["q", null], "lv": ["middle", -2147483648]}], "m": null}'; do
      timeout 30 "$ztcall" -i "$kzti" 127.0.0.1 "$kport" "kinds.${c%% *}" "${c#* }" >/dev/null ||
        fail "ztcall kinds.${c%% *}"
    done
    kill "$kinds_pid"; wait "$kinds_pid" 2>/dev/null; kinds_pid=""
  fi
fi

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

decode_as=(-d "udp.port==$port,zt_rx" -2)
# kiv's values, as arguments and as results, by procedure; each call linked to its reply, the
# response time the difference of their frames' times. One decoding of the capture, read by
# procedure: its values in the call, their decoded form, its values in the reply, their form.
KIV_CASES=(
  "charx|in|0|result out|0,1"
  "ulong2|in|2147483647|result out|2147483647,4294967294"
  "usspx|in|0x1234|result out|0x1234,0x1234"
  "float2|in status|3.14159,0|result out status|3.14159,6.28319,0"
  "double2|in status|3.14159265358979,0|result out status|3.14159265358979,6.28318530717959,0"
)
LIVE_FIELDS=(zt_rx.call.procedure zt_rx.reply.procedure zt_rx.reply_in zt_rx.call_in
  zt_rx.response_time frame.time_relative _ws.lua.error)
for c in "${KIV_CASES[@]}"; do
  IFS='|' read -r proc args _ results _ <<<"$c"
  for v in $args $results; do   # each field once: "in out" parameters are in both
    [[ " ${LIVE_FIELDS[*]} " == *" zt_rx.kiv.$proc.$v "* ]] || LIVE_FIELDS+=("zt_rx.kiv.$proc.$v")
  done
done
[ -n "$ztrstat" ] && LIVE_FIELDS+=(zt_rx.ztr.zt_stat.result zt_rx.ztr.zt_stat.rec.exports
  zt_rx.ztr.zt_stat.rec.served.calls zt_rx.ztr.zt_stat.rec.served.replies
  zt_rx.ztr.zt_stat.rec.call_bytes_received zt_rx.ztr.zt_stat.rec.reply_bytes_sent
  zt_rx.ztr.stat_req.request zt_rx.ztr.stat_req.a zt_rx.ztr.stat_req.b zt_rx.call.type)
[ -n "$live_notes" ] && LIVE_FIELDS+=(zt_rx.message.segments zt_rx.notes.add.n.title
  zt_rx.notes.add.n.text zt_rx.notes.fetch.n.text)
[ -n "$live_notes" ] && decode_as+=(-d "udp.port==$nport,zt_rx" -X "lua_script1:$work/notes.zt_rx.lua")
[ -n "$kport" ] && LIVE_FIELDS+=(zt_rx.kinds.numbers.v.a zt_rx.kinds.numbers.v.c zt_rx.kinds.numbers.v.d
  zt_rx.kinds.numbers.result zt_rx.kinds.blobs.small zt_rx.kinds.blobs.any.length
  zt_rx.kinds.nested.h.count zt_rx.kinds.nested.h.c zt_rx.kinds.nested.h.note.present
  zt_rx.kinds.nested.h.note zt_rx.kinds.nested.h.all zt_rx.kinds.nested.h.lv
  zt_rx.kinds.nested.m.present)
[ -n "$kport" ] && decode_as+=(-d "udp.port==$kport,zt_rx" -X "lua_script1:$work/kinds.zt_rx.lua")
table "$cap" "${LIVE_FIELDS[@]}"
if [ -n "$live_notes" ]; then
  got=$(first zt_rx.call.procedure add zt_rx.message.segments zt_rx.notes.add.n.title)
  [ "$got" = "3,live" ] || fail "the live call of notes.add decodes as '$got'"
  [ "$(first zt_rx.call.procedure add zt_rx.notes.add.n.text)" = "$live_text" ] ||
    fail "the live note's text decodes as '$(first zt_rx.call.procedure add zt_rx.notes.add.n.text)'"
  add_frame=$(first zt_rx.call.procedure add frame.number)
  got=$(first zt_rx.reply.procedure add zt_rx.call_in)
  [ "$got" = "$add_frame" ] || fail "the reply of notes.add points to '$got', not frame $add_frame"
  got=$(first zt_rx.reply.procedure fetch zt_rx.message.segments)
  [ "$got" = 3 ] || fail "the live reply of notes.fetch has '$got' segments"
  [ "$(first zt_rx.reply.procedure fetch zt_rx.notes.fetch.n.text)" = "$live_text" ] ||
    fail "the fetched note's text decodes as '$(first zt_rx.reply.procedure fetch zt_rx.notes.fetch.n.text)'"
  echo "ok: ztcall's notes.add and notes.fetch, 3 segments each, put together and decoded"
fi
if [ -n "$kport" ]; then
  got=$(first zt_rx.call.procedure numbers zt_rx.kinds.numbers.v.a zt_rx.kinds.numbers.v.c \
    zt_rx.kinds.numbers.v.d)
  [ "$got" = "-128,-9223372036854775808,18446744073709551615" ] || fail "kinds.numbers decodes as '$got'"
  got=$(first zt_rx.reply.procedure numbers zt_rx.kinds.numbers.result)
  [ "$got" = 3 ] || fail "kinds.numbers' result decodes as '$got'"
  got=$(first zt_rx.call.procedure blobs zt_rx.kinds.blobs.small zt_rx.kinds.blobs.any.length)
  [ "$got" = "000102,1" ] || fail "kinds.blobs decodes as '$got'"
  got=$(first zt_rx.call.procedure nested zt_rx.kinds.nested.h.count zt_rx.kinds.nested.h.c \
    zt_rx.kinds.nested.h.note.present zt_rx.kinds.nested.h.note zt_rx.kinds.nested.h.all \
    zt_rx.kinds.nested.h.lv zt_rx.kinds.nested.m.present)
  [ "$got" = "1,7,1,n,q;,0;-2147483648,0" ] || fail "kinds.nested decodes as '$got'"
  echo "ok: 64-bit integers, bytes, enums, optionals and unbounded sequences of the kinds service"
fi
for c in "${KIV_CASES[@]}"; do
  IFS='|' read -r proc args want_args results want_results <<<"$c"
  fields=(); for v in $args; do fields+=("zt_rx.kiv.$proc.$v"); done
  got=$(first zt_rx.call.procedure "$proc" "${fields[@]}")
  [ "$got" = "$want_args" ] || fail "$proc's arguments decode as '$got', not '$want_args'"
  fields=(); for v in $results; do fields+=("zt_rx.kiv.$proc.$v"); done
  got=$(first zt_rx.reply.procedure "$proc" "${fields[@]}")
  [ "$got" = "$want_results" ] || fail "$proc's results decode as '$got', not '$want_results'"
done
call_frame=$(awk -F'|' -v c="$(columns zt_rx.call.procedure)" '$c == "char2" { print $1; exit }' "$work/table")
IFS=, read -r reply_frame call_time <<<"$(rows "$call_frame" zt_rx.reply_in frame.time_relative)"
IFS=, read -r back_frame rtime reply_time <<<"$(rows "${reply_frame:-0}" zt_rx.call_in zt_rx.response_time frame.time_relative)"
[ "$back_frame" = "$call_frame" ] ||
  fail "char2's call (frame $call_frame, reply in '$reply_frame') and its reply are not linked both ways"
awk -v r="$rtime" -v a="$call_time" -v b="$reply_time" 'BEGIN { d = b - a - r; exit !(r > 0 && d < 1e-6 && d > -1e-6) }' ||
  fail "char2's response time $rtime is not the time from frame $call_frame to frame $reply_frame"
echo "ok: kiv's arguments and results by procedure; a call and its reply linked, response time $rtime s"
errs=$(awk -F'|' -v c="$(columns _ws.lua.error)" '$c != "" { print $1 }' "$work/table")
[ -z "$errs" ] || fail "Lua errors in the kiv capture, frames $errs"
if [ -n "$ztrstat" ]; then
  got=$(first zt_rx.reply.procedure zt_stat zt_rx.ztr.zt_stat.result \
    zt_rx.ztr.zt_stat.rec.exports zt_rx.ztr.zt_stat.rec.served.calls \
    zt_rx.ztr.zt_stat.rec.served.replies zt_rx.ztr.zt_stat.rec.call_bytes_received \
    zt_rx.ztr.zt_stat.rec.reply_bytes_sent)
  # the reset cleared every counter (exports too): only the query itself, 4 argument bytes
  [ "$got" = "0,0,1,0,4,0" ] || fail "the statistics record decodes as '$got'"
  got=$(first zt_rx.call.procedure stat_req zt_rx.ztr.stat_req.request zt_rx.ztr.stat_req.a \
    zt_rx.ztr.stat_req.b zt_rx.call.type)
  [ "$got" = "0,0,0,4" ] || fail "stat_req's arguments decode as '$got'"
  echo "ok: the control service's arguments and its statistics record by field"
  # the tables ztgen writes from kiv.zti and ztr.zti decode as the dissector's own
  if [ -n "$ztgen" ]; then
    for zti in kiv/kiv.zti control/ztr.zti; do
      "$ztgen" --dissector -o "$work" "$(dirname "$0")/../$zti" || fail "ztgen --dissector $zti"
    done
    decode_as+=(-X "lua_script1:$work/kiv.zt_rx.lua" -X "lua_script1:$work/ztr.zt_rx.lua")
    got=$(decode "$cap" "zt_rx.reply.procedure == \"zt_stat\" || zt_rx.reply.procedure == \"float2\"" \
      zt_rx.ztr.zt_stat.rec.served.calls zt_rx.ztr.zt_stat.rec.call_bytes_received \
      zt_rx.kiv.float2.out zt_rx.kiv.float2.status | head -2 | tr '\n' ' ')
    [ "$got" = ",,6.28319,0 1,4,, " ] || fail "with ztgen's tables: '$got'"
    decode_as=(-d "udp.port==$port,zt_rx" -2)
    echo "ok: ztgen's tables of kiv and ztr decode alike"
  fi
fi

first_retrans=$(decode "$cap" "zt_rx.retransmission" zt_rx.calln zt_rx.seq zt_rx.ptype zt_rx.call.pr | head -1)
[ "$first_retrans" = "1,0,1,0" ] || fail "no retransmitted first call marked: '$first_retrans'"
echo "ok: retransmission of call 1 segment 0 marked"
exit 0
