#!/usr/bin/env python3
# metrics_test: ztrstat --openmetrics and ztr_exporter read by a real HTTP client and parsed by
# the Python client library's OpenMetrics parser, and ztrstat --prometheus (the Prometheus text
# format) by promtool where it is installed; types
# and values checked against the calls made: the process-wide figures, and per procedure the
# calls, failures and latency histograms. Two kivd servers and one silent port (a socket of this
# test that never answers): the silent one is reported down and never keeps the others from
# being read.
#
#   metrics_test.py <kivd> <kiv> <ztrstat> <ztr_exporter> [<ztcall>]
#
# Exit status 0 passed, 1 failed, 77 skipped (no OpenMetrics parser).
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True   # nothing written into the source tree
from proc_support import children, fail, free_port, udp_bound, wait_until, \
    stop_children  # noqa: E402

SKIP = 77
try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError:
    # the distribution's interpreter has the distribution's packages
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3" \
            and not os.environ.get("ZT_METRICS_REEXEC"):
        os.environ["ZT_METRICS_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("skipped: the Python OpenMetrics parser (python3-prometheus-client) is not installed")
    sys.exit(SKIP)

kivd, kiv, ztrstat, exporter = sys.argv[1:5]
ztcall = sys.argv[5] if len(sys.argv) > 5 else None


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    children.append(p)
    return p


def start_kivd():
    port = free_port(socket.SOCK_DGRAM)
    spawn([kivd, "-port", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until("kivd on port %d" % port, lambda: udp_bound(port))
    return port


def families(text):
    """name -> (type, {target label or "": value}) for the process-wide figures; the families
    of the procedures (labelled by service and procedure) go to procs()."""
    out = {}
    for fam in text_string_to_metric_families(text):
        vals = {s.labels.get("target", ""): s.value for s in fam.samples}
        out[fam.name] = (fam.type, vals)
    return out


def procs(text):
    """name -> (type, [(sample name, labels, value)]) of the per-procedure families"""
    out = {}
    for fam in text_string_to_metric_families(text):
        if fam.name.startswith(("zt_server_", "zt_client_")):
            out[fam.name] = (fam.type, [(s.name, s.labels, s.value) for s in fam.samples])
    return out


def promtool(text, where):
    tool = shutil.which("promtool")
    if not tool:
        return False
    r = subprocess.run([tool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        fail("promtool check metrics (%s): %s%s" % (where, r.stdout, r.stderr))
    return True


# The record's fields as they are written: counters but spawned (a state), and never the two
# spare fields, which nothing counts.
FIELDS = ["zt_imports", "zt_exports", "zt_spawned", "zt_calls_sent", "zt_call_bytes_sent",
          "zt_reply_bytes_received", "zt_served_calls", "zt_served_replies", "zt_served_messages",
          "zt_served_oneway_calls", "zt_served_unreliable_calls", "zt_call_bytes_received",
          "zt_reply_bytes_sent"]
KIV_PROCS = ["charx", "char2", "short2", "long2", "ushort2", "ulong2", "usspx", "ulspx", "float2",
             "double2"]


# kiv's ten calls: argument bytes 1+1+2+4+2+4+2+4+6+10, result bytes 2+2+4+8+4+8+4+8+10+18;
# a statistics query: 4 argument bytes, 56 result bytes (counted once its reply has gone).
KIV_CALLS, KIV_ARG_BYTES, KIV_RESULT_BYTES = 10, 36, 68
STAT_ARG_BYTES, STAT_RESULT_BYTES = 4, 56


def expect(fam, pfam, target, where, kiv_runs, queries):
    """Counters of a kivd after kiv_runs runs of kiv and `queries` statistics queries (this one
    included), none reset. Each query also reads the procedures' metrics after the statistics,
    in calls of ztinfo that the statistics count too: the process-wide figures are checked
    against what the procedures' metrics say of them."""
    want = {"zt_exports": 1, "zt_served_messages": 0, "zt_imports": 0, "zt_calls_sent": 0}
    for name, value in want.items():
        got = fam[name][1].get(target)
        if got != value:
            fail("%s of %s is %s, not %s (%s)" % (name, target, got, value, where))
    calls = fam["zt_served_calls"][1].get(target)
    if fam["zt_served_replies"][1].get(target) != calls - 1:   # the query itself is not yet answered
        fail("replies of %s: %s for %s calls (%s)" % (target, fam["zt_served_replies"][1].get(target),
                                                     calls, where))
    served = {(l["service"], l["procedure"]): v for n, l, v in pfam["zt_server_calls"][1]
              if l.get("target", "") == target}
    for p in KIV_PROCS:
        if served.get(("kiv", p), 0) != kiv_runs:
            fail("kiv.%s of %s: %s calls, not %d (%s)" % (p, target, served.get(("kiv", p)), kiv_runs, where))
    # the statistics of this query are read before its metrics, which then hold it
    if served.get(("ztr", "zt_stat")) != queries:
        fail("ztr.zt_stat of %s: %s calls, not %d (%s)" % (target, served.get(("ztr", "zt_stat")), queries, where))
    # every call the record counted before this query's statistics, and nothing else, is in the
    # procedures' metrics but the ztinfo calls of this query made before its last page
    info = sum(v for (svc, _), v in served.items() if svc == "ztinfo")
    others = sum(v for (svc, _), v in served.items() if svc != "ztinfo")
    if not (0 <= others + info - calls <= 2):
        fail("%s: %d calls in the record, %d + %d in the procedures' metrics (%s)" % (
            target, calls, others, info, where))
    # latency: a histogram per procedure whose count is its calls, cumulative buckets
    hist = {}
    for n, l, v in pfam["zt_server_latency_seconds"][1]:
        if l.get("target", "") != target:
            continue
        hist.setdefault((l["service"], l["procedure"]), []).append((n, l.get("le"), v))
    for p in KIV_PROCS if kiv_runs else []:
        h = hist.get(("kiv", p))
        if not h:
            fail("no latency of kiv.%s (%s)" % (p, where))
        buckets = [v for n, le, v in h if n.endswith("_bucket")]
        count = [v for n, le, v in h if n.endswith("_count")]
        if buckets != sorted(buckets) or count != [kiv_runs] or buckets[-1] != kiv_runs or len(buckets) != 23:
            fail("latency of kiv.%s: %s (%s)" % (p, h, where))


try:
    a, b = start_kivd(), start_kivd()
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)   # bound, never answers
    silent.bind(("127.0.0.1", 0))
    c = silent.getsockname()[1]
    ta, tb, tc = ("127.0.0.1:%d" % p for p in (a, b, c))

    # ---- ztrstat --openmetrics: one server, no labels, every field of the record
    subprocess.run([kiv, "127.0.0.1", "-port", str(a)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30)
    out = subprocess.run([ztrstat, "--openmetrics", "127.0.0.1", str(a)], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    fam, pfam = families(out), procs(out)
    record = {n: t for n, (t, _) in fam.items() if not n.startswith(("zt_server_", "zt_client_"))}
    want_types = {n: "gauge" if n == "zt_spawned" else "counter" for n in FIELDS}
    if record != want_types:
        fail("families and types of the record %s, not %s:\n%s" % (record, want_types, out))
    if {n: t for n, (t, _) in pfam.items()} != {"zt_server_calls": "counter", "zt_server_latency_seconds": "histogram"}:
        fail("per-procedure families %s:\n%s" % ({n: t for n, (t, _) in pfam.items()}, out))
    if "_total" not in out or "zt_served_calls_total " not in out:
        fail("counters without _total:\n" + out)
    expect(fam, pfam, "", "ztrstat", 1, 1)
    # a call that fails (a shared server makes no private instance: code 16), on the other server
    # so that the figures of the first stay as counted: a counter by error domain and code
    if ztcall:
        r = subprocess.run([ztcall, "127.0.0.1", str(b), "ztr.newserv", '{"exitword": 0}'],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 1:
            fail("newserv on a shared server: %d %s" % (r.returncode, r.stderr))
        bout = subprocess.run([ztrstat, "--openmetrics", "127.0.0.1", str(b)], check=True,
                              capture_output=True, text=True, timeout=30).stdout
        got = [(l, v) for n, l, v in procs(bout).get("zt_server_failures", ("", []))[1]]
        if got != [({"service": "ztr", "procedure": "newserv", "errtype": "10", "code": "16"}, 1)]:
            fail("failures %s:\n%s" % (got, bout))
    prom = subprocess.run([ztrstat, "--prometheus", "127.0.0.1", str(b)], check=True,
                          capture_output=True, text=True, timeout=30).stdout
    if "# TYPE zt_served_calls_total counter" not in prom or "# EOF" in prom or "# UNIT" in prom:
        fail("--prometheus:\n" + prom)
    checked = promtool(prom, "ztrstat --prometheus")
    print("ok: ztrstat --openmetrics parses, --prometheus %s: counters, a gauge, histograms per procedure, "
          "values of one kiv run" % ("passes promtool" if checked else "not checked (no promtool here)"))

    # ---- ztr_exporter: the two servers and the silent port
    http_port = free_port(socket.SOCK_STREAM)
    exp = spawn([exporter, "--listen", "127.0.0.1:%d" % http_port, "-t", "1", ta, tb, tc],
                stderr=subprocess.PIPE, text=True)
    url = "http://127.0.0.1:%d/metrics" % http_port

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", http_port)) == 0
    wait_until("the exporter's HTTP port", listening)

    def scrape():
        with urllib.request.urlopen(url, timeout=20) as r:
            ctype = r.headers.get("Content-Type", "")
            if not ctype.startswith("application/openmetrics-text"):
                fail("content type " + ctype)
            text = r.read().decode()
            return families(text), procs(text), text

    for n in (1, 2):   # after ztrstat's query of a, and of b (--prometheus, and after ztcall)
        fam, pfam, text = scrape()
        up = fam["zt_up"][1]
        if up != {ta: 1, tb: 1, tc: 0}:
            fail("zt_up %s" % up)
        expect(fam, pfam, ta, "scrape %d" % n, 1, 1 + n)
        expect(fam, pfam, tb, "scrape %d" % n, 0, n + 1 + (1 if ztcall else 0))
        if tc in fam["zt_served_calls"][1]:
            fail("the silent target has values")
        if any(l.get("target") == tc for _, (t, ss) in pfam.items() for _, l, _ in ss):
            fail("the silent target has procedure metrics")
        dur = fam["zt_scrape_duration_seconds"]
        if dur[0] != "gauge" or not (0.3 <= dur[1][tc] <= 5) or dur[1][ta] > 3:
            fail("scrape durations %s" % dur[1])
    print("ok: two scrapes, values of both servers, the silent one down in %.2f s" % dur[1][tc])

    # any caller may reset: the next scrape starts from 0
    subprocess.run([ztrstat, "--reset", "-q", "127.0.0.1", str(a)], check=True, timeout=30)
    fam, _, _ = scrape()
    got = fam["zt_served_calls"][1][ta], fam["zt_call_bytes_received"][1][ta]
    if got != (1, STAT_ARG_BYTES):
        fail("after a reset: calls and bytes %s" % (got,))
    print("ok: a reset shows in the next scrape")

    exp.send_signal(signal.SIGTERM)
    try:
        rc = exp.wait(timeout=10)
    except subprocess.TimeoutExpired:
        fail("the exporter did not end on SIGTERM")
    err = exp.stderr.read()
    if rc != 0:
        fail("exporter exit %d: %s" % (rc, err))
    # the silent target is reported once, when it is first found down
    if err.count(tc) != 1 or "timeout" not in err:
        fail("exporter's report: %r" % err)
    print("ok: SIGTERM ends the exporter with status 0; one report of the silent server")
finally:
    stop_children()
