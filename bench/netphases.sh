#!/usr/bin/env bash
# netphases.sh: where a 1 MiB call's time goes over the emulated wire of bench/netbench.sh, next to
# the raw sliding sender (window 255, an ack asked for every 8) over the same wire in the same run.
# Both ends are captured (tshark in each namespace, the first 64 bytes of each frame); per transfer:
#   total     the sender's first data segment out to the end (the reply in, or the raw sender's
#             last acknowledgement)
#   mark      the first data segment out to the first datagram back (the burst before the peer
#             shows the mark; the raw sender never waits), and the segments sent before it
#   rate      data segments per ms arriving at the receiver over the middle half of the transfer,
#             and their mean spacing there in microseconds
#   flight    the most data segments unacknowledged at the sender (from its capture)
#   turn      the sender's median time from an acknowledgement in to its next data out (us)
#   tail      the last new data segment out to the end
# then the median of each over the transfers of a kind.
#
# Usage: bench/netphases.sh [--build DIR] [--calls N] [--rounds R] [--prefix P]
#                           [--pin "CLIENT_CPU SERVER_CPU"] [--env "VAR=VALUE ..."] [--delay MS]
#   --calls   transfers of each kind per round (default 6; for RX one more before them, the
#             process's first, which has no path to resume from, is left out)
#   --rounds  rounds, each kind in turn (default 2)
#   --pin     run the client and the server (RX's and the raw ones) on these CPUs (taskset)
#   --env     more environment for both RX ends (ZT_RX_LINGER_US=0, for instance)
#   --delay   a one-way delay of MS ms on the wire (bench/netfault.sh delay)
# Needs root, what bench/netbench.sh needs, and tshark. It makes its namespaces (prefix ztp and
# its process number), bounds every process in time and removes all it made when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
die() { echo "netphases: $*" >&2; exit 1; }

build=build; calls=6; rounds=2; prefix=ztp$$; pin=""; extra=""; delay=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --calls) [ $# -ge 2 ] || usage; calls=$2; shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --pin) [ $# -ge 2 ] || usage; pin=$2; shift 2 ;;
    --env) [ $# -ge 2 ] || usage; extra=$2; shift 2 ;;
    --delay) [ $# -ge 2 ] || usage; delay=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "netphases: unknown option '$1'" >&2; usage ;;
  esac
done
[[ $calls =~ ^[0-9]+$ ]] && [ "$calls" -ge 1 ] && [ "$calls" -le 50 ] || die "--calls: 1 to 50"
[[ $rounds =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] && [ "$rounds" -le 10 ] || die "--rounds: 1 to 10"
[ -z "$delay" ] || [[ $delay =~ ^[0-9]+$ && $delay -le 100 ]] || die "--delay: 0 to 100 ms"
cpin=(); spin=()
if [ -n "$pin" ]; then
  read -r c s <<<"$pin"
  [[ $c =~ ^[0-9]+$ && $s =~ ^[0-9]+$ ]] || die "--pin takes two CPU numbers"
  cpin=(taskset -c "$c"); spin=(taskset -c "$s")
fi
[ "$(id -u)" = 0 ] || die "needs root (network namespaces)"
for c in ip nft vde_switch wirefilter python3 tshark; do command -v "$c" >/dev/null || die "$c not found"; done
NB=$(realpath -m "$build/bench/zt_netbench")
[ -x "$NB" ] || die "no $NB (cmake --build $build --target zt_netbench)"

LOG=$(mktemp -d "${TMPDIR:-/tmp}/netphases.XXXXXX")
chmod 755 "$LOG"   # tshark's capture helper may write as another user
nf() { NETFAULT_NET=10.77.0 bash bench/netfault.sh -p "$prefix" "$@"; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  nf down >/dev/null 2>&1 || true
  rm -rf -- "$LOG"
}
trap cleanup EXIT
trap 'echo "netphases: interrupted" >&2; exit 130' INT TERM

nf up >/dev/null || die "the wire did not come up"
[ -z "$delay" ] || nf delay "$delay" >/dev/null || die "the delay was not set"
limit=$((60 + rounds * calls * 4))
# shellcheck disable=SC2086
NETFAULT_NET=10.77.0 bash bench/netfault.sh -p "$prefix" exec srv "${spin[@]}" env ZT_RX_PROFILE=fast $extra \
  "$NB" serve 0.0.0.0 7102 "$limit" >"$LOG/serve" 2>&1 &
pids+=($!)
NETFAULT_NET=10.77.0 bash bench/netfault.sh -p "$prefix" exec srv "${spin[@]}" \
  "$NB" slidesink 0.0.0.0 7201 "$limit" >"$LOG/sink" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$LOG/serve" 2>/dev/null && grep -q '^ready' "$LOG/sink" && break; sleep 0.05; done
for h in cli srv; do
  NETFAULT_NET=10.77.0 bash bench/netfault.sh -p "$prefix" exec "$h" timeout "$limit" \
    tshark -i eth0 -s 64 -q -w "$LOG/$h.pcap" >/dev/null 2>&1 &
  pids+=($!)
done
sleep 2   # the captures are up
for r in $(seq "$rounds"); do
  # shellcheck disable=SC2086
  nf exec cli "${cpin[@]}" env ZT_RX_PROFILE=fast $extra timeout 60 \
    "$NB" bulk 10.77.0.1 7102 1048576 "$((calls + 1))" 30 | grep '^result' | sed "s/^/rx round $r: /"
  nf exec cli "${cpin[@]}" timeout 60 "$NB" rawslide 10.77.0.1 7201 255 1048576 "$calls" |
    grep '^result' | sed "s/^/raw round $r: /"
done
sleep 1
kill "${pids[2]}" "${pids[3]}" 2>/dev/null; wait "${pids[2]}" "${pids[3]}" 2>/dev/null
for h in cli srv; do
  tshark -r "$LOG/$h.pcap" -Y udp -T fields -e frame.time_epoch -e ip.src -e udp.srcport \
    -e udp.dstport -e udp.length -e udp.payload 2>/dev/null >"$LOG/$h.txt"
done

python3 - "$LOG/cli.txt" "$LOG/srv.txt" <<'EOF'
import sys, statistics
CLI, UNIT = '10.77.0.2', 524          # the client's address; one segment's datagram

def load(fn):
    out = []
    for line in open(fn):
        f = line.split()
        if len(f) < 6:
            continue
        p = bytes.fromhex(f[5])
        if len(p) < 12:
            continue
        port = int(f[3]) if f[1] == CLI else int(f[2])
        peer = int(f[2]) if f[1] == CLI else int(f[3])   # the client's port: one per process
        n = max(1, -(-(int(f[4]) - 8) // UNIT))   # a segmentation-offload train counts its units
        out.append(dict(t=float(f[0]), up=f[1] == CLI, port=port, peer=peer, calln=int.from_bytes(p[0:4], 'big'),
                        seq=int.from_bytes(p[4:6], 'big'), ptype=p[8], n=n))
    return out

def transfers(rows):
    by = {}
    for r in rows:
        by.setdefault((r['port'], r['peer'], r['calln']), []).append(r)
    return {k: v for k, v in by.items() if sum(r['n'] for r in v if r['up'] and r['ptype'] == 1) >= 1000}

cli, srv = transfers(load(sys.argv[1])), transfers(load(sys.argv[2]))
res = {7102: [], 7201: []}
warm = {}   # each RX client process's first transfer, which has no path to resume from
for key in sorted(cli):
    if key[0] == 7102:
        warm.setdefault(key[1], key)
for key, rs in cli.items():
    if warm.get(key[1]) == key:
        continue
    data = [r for r in rs if r['up'] and r['ptype'] == 1]
    back = [r for r in rs if not r['up']]
    acks = [r for r in back if r['ptype'] == 3]
    t0, segs = data[0]['t'], max(r['seq'] + r['n'] for r in data)
    first = {}
    for r in data:
        for k in range(r['seq'], r['seq'] + r['n']):
            first.setdefault(k, r['t'])
    if key[0] == 7102:
        ends = [r['t'] for r in back if r['ptype'] == 2]
    else:
        ends = [r['t'] for r in acks if r['seq'] + 1 >= segs]
    if not ends or not back:
        continue
    end, mark = ends[0], back[0]['t']
    before = sum(r['n'] for r in data if r['t'] < mark)
    hi, acked, flight = 0, 0, 0
    for r in sorted(data + acks, key=lambda r: r['t']):
        if r['up']:
            hi = max(hi, r['seq'] + r['n'])
        else:
            acked = max(acked, r['seq'] + 1)
        flight = max(flight, hi - acked)
    turns, pend = [], None
    for r in rs:
        if not r['up'] and r['ptype'] == 3:
            pend = pend or r['t']
        elif r['up'] and r['ptype'] == 1 and pend:
            turns.append(r['t'] - pend)
            pend = None
    arr = sorted(r['t'] for r in srv.get(key, []) if r['up'] and r['ptype'] == 1)
    rate = spacing = float('nan')
    if len(arr) > 100:
        a, b = arr[len(arr) // 4], arr[3 * len(arr) // 4]
        rate = (3 * len(arr) // 4 - len(arr) // 4) / (b - a) / 1000
        spacing = (b - a) / (3 * len(arr) // 4 - len(arr) // 4) * 1e6
    res[key[0]].append(dict(total=(end - t0) * 1e3, mark=(mark - t0) * 1e3, before=before, rate=rate,
                            spacing=spacing, flight=flight,
                            turn=statistics.median(turns) * 1e6 if turns else float('nan'),
                            tail=(end - first[max(first)]) * 1e3))
cols = [('total', 'ms', '%.2f'), ('mark', 'ms', '%.3f'), ('before', 'segs', '%d'), ('rate', 'seg/ms', '%.1f'),
        ('spacing', 'us', '%.2f'), ('flight', 'segs', '%d'), ('turn', 'us', '%.0f'), ('tail', 'ms', '%.3f')]
print('medians over the transfers (captured at both ends):')
print('%-26s %3s ' % ('kind', 'n') + ' '.join('%14s' % ('%s %s' % (c, u)) for c, u, _ in cols))
for port, name in ((7102, 'RX fast:fast, 1 MiB call'), (7201, 'raw sliding, window 255')):
    v = res[port]
    if not v:
        print('%-26s   0' % name)
        continue
    print('%-26s %3d ' % (name, len(v)) + ' '.join(
        '%14s' % (f % statistics.median(x[c] for x in v)) for c, _, f in cols))
EOF
