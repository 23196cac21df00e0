#!/usr/bin/env python3
# metrics_test: ztrstat --openmetrics and ztr_exporter read by a real HTTP client and parsed by
# the Python client library's OpenMetrics parser; values checked against the calls made. Two
# kivd servers and one silent port (a socket of this test that never answers): the silent one is
# reported down and never keeps the others from being read.
#
#   metrics_test.py <kivd> <kiv> <ztrstat> <ztr_exporter>
#
# Exit status 0 passed, 1 failed, 77 skipped (no OpenMetrics parser).
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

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
children = []


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def udp_bound(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def wait_until(what, pred, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    fail("gave up waiting: " + what)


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
    """name -> (type, {target label or "": value})"""
    out = {}
    for fam in text_string_to_metric_families(text):
        vals = {s.labels.get("target", ""): s.value for s in fam.samples}
        out[fam.name] = (fam.type, vals)
    return out


# kiv's ten calls: argument bytes 1+1+2+4+2+4+2+4+6+10, result bytes 2+2+4+8+4+8+4+8+10+18;
# a statistics query: 4 argument bytes, 56 result bytes (counted once its reply has gone).
KIV_CALLS, KIV_ARG_BYTES, KIV_RESULT_BYTES = 10, 36, 68
STAT_ARG_BYTES, STAT_RESULT_BYTES = 4, 56


def expect(fam, target, where, kiv_runs, queries):
    """Counters of a kivd after kiv_runs runs of kiv and `queries` statistics queries (this one
    included), none reset."""
    want = {
        "zt_exports": 1,
        "zt_served_calls": kiv_runs * KIV_CALLS + queries,
        "zt_served_replies": kiv_runs * KIV_CALLS + queries - 1,
        "zt_call_bytes_received": kiv_runs * KIV_ARG_BYTES + queries * STAT_ARG_BYTES,
        "zt_reply_bytes_sent": kiv_runs * KIV_RESULT_BYTES + (queries - 1) * STAT_RESULT_BYTES,
        "zt_served_messages": 0, "zt_imports": 0, "zt_calls_sent": 0,
    }
    for name, value in want.items():
        got = fam[name][1].get(target)
        if got != value:
            fail("%s of %s is %s, not %s (%s)" % (name, target, got, value, where))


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
    fam = families(out)
    if len(fam) != 15:
        fail("ztrstat --openmetrics gives %d families, not 15:\n%s" % (len(fam), out))
    expect(fam, "", "ztrstat", 1, 1)
    # Every field is cleared by stat_req, which any caller may send: all are gauges.
    types = {t for t, _ in fam.values()}
    if types != {"gauge"}:
        fail("types %s, not gauges only" % types)
    print("ok: ztrstat --openmetrics parses, %d families, values of one kiv run" % len(fam))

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
            return families(r.read().decode())

    for n in (1, 2):   # ztrstat's query above was the first of a
        fam = scrape()
        up = fam["zt_up"][1]
        if up != {ta: 1, tb: 1, tc: 0}:
            fail("zt_up %s" % up)
        expect(fam, ta, "scrape %d" % n, 1, 1 + n)
        expect(fam, tb, "scrape %d" % n, 0, n)
        if tc in fam["zt_served_calls"][1]:
            fail("the silent target has values")
        dur = fam["zt_scrape_duration_seconds"]
        if dur[0] != "gauge" or not (0.3 <= dur[1][tc] <= 5) or dur[1][ta] > 3:
            fail("scrape durations %s" % dur[1])
    print("ok: two scrapes, values of both servers, the silent one down in %.2f s" % dur[1][tc])

    # any caller may reset: the next scrape starts from 0
    subprocess.run([ztrstat, "--reset", "-q", "127.0.0.1", str(a)], check=True, timeout=30)
    fam = scrape()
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
    for p in children:
        if p.poll() is None:
            p.kill()
        p.wait()
