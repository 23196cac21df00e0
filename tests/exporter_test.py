#!/usr/bin/env python3
# exporter_test: ztr_exporter against HTTP clients that hold it: idle connections, requests that
# trickle in a byte at a time, more connections than it keeps open, a body of many megabytes and a
# head of one, many scrapes at once; each time a scrape is served within a bound, and the
# exporter's memory and open sockets stay small. Then what it answers to requests it does not
# serve, keep-alive and pipelined requests, and that it still ends on SIGTERM.
#
#   exporter_test.py <kivd> <ztr_exporter>
#
# The exporter runs with a client time-out of 1 s and at most 16 connections.
import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True   # nothing written into the source tree
from proc_support import children, failures, check, fail, free_port, udp_bound, \
    wait_until, stop_children  # noqa: E402

kivd, exporter = sys.argv[1:3]
TIMEOUT_S, CAP = 1, 16
SCRAPE_BOUND = 2.0     # seconds; a scrape of one kivd takes milliseconds


def ok(msg, since):
    """Says what passed, when no check failed since `since` failures."""
    if len(failures) == since:
        print("ok: " + msg)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def sockets_of(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return n


def dial():
    s = socket.create_connection(("127.0.0.1", http_port), timeout=5)
    return s


def read_all(s, limit_s=5.0):
    """Everything until the exporter closes, or what came within limit_s."""
    s.settimeout(0.2)
    data = b""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        try:
            b = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not b:
            break
        data += b
    return data


def closed_within(s, seconds):
    """True when the exporter closes s (EOF or reset) within seconds; what it sent is dropped."""
    s.settimeout(0.1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def scrape(path="/metrics"):
    """(status, body, seconds) of one GET on a connection of its own."""
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        body = r.read().decode()
        return r.status, body, time.monotonic() - t0
    except (OSError, http.client.HTTPException) as e:
        return -1, str(e), time.monotonic() - t0
    finally:
        c.close()


def expect_scrape(where):
    status, body, took = scrape()
    check(status == 200 and ('zt_up{target="%s"} 1' % target) in body and took < SCRAPE_BOUND,
          "%s: a scrape gave %d after %.2f s: %r" % (where, status, took, body[:200]))
    return took


def trickle(stop, closed_after, index):
    """Sends a request one byte every 0.2 s and notes when the exporter closed the connection."""
    s = dial()
    t0 = time.monotonic()
    request = b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow" + b"w" * 200
    for i in range(len(request)):
        if stop.is_set():
            break
        try:
            s.send(request[i:i + 1])
        except OSError:
            break
        if closed_within(s, 0.2):
            break
    closed_after[index] = time.monotonic() - t0
    s.close()


try:
    kport = free_port(socket.SOCK_DGRAM)
    children.append(subprocess.Popen([kivd, "-port", str(kport)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
    wait_until("kivd on port %d" % kport, lambda: udp_bound(kport), step=0.02)
    target = "127.0.0.1:%d" % kport
    http_port = free_port(socket.SOCK_STREAM)
    exp = subprocess.Popen([exporter, "--listen", "127.0.0.1:%d" % http_port, "-t", "1",
                            "--client-timeout", str(TIMEOUT_S), "--max-connections", str(CAP),
                            target], stderr=subprocess.PIPE, text=True)
    children.append(exp)

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", http_port)) == 0
    wait_until("the exporter's HTTP port", listening, step=0.02)
    base = expect_scrape("unloaded")
    rss0 = rss_kib(exp.pid)
    ok("an unloaded scrape in %.3f s, %d KiB resident" % (base, rss0), 0)

    since = len(failures)
    # ---- idle connections and requests that trickle: neither holds a scrape, both are ended
    idle = [dial() for _ in range(10)]
    stop = threading.Event()
    closed_after = [None, None]
    tricklers = [threading.Thread(target=trickle, args=(stop, closed_after, i)) for i in range(2)]
    for t in tricklers:
        t.start()
    time.sleep(0.3)
    took = [expect_scrape("beside 10 idle connections and 2 trickling ones") for _ in range(3)]
    ok("3 scrapes beside 10 idle and 2 trickling connections, the slowest %.3f s" % max(took), since)
    ends = [closed_within(s, TIMEOUT_S + 2.0) for s in idle]
    check(all(ends), "idle connections still open after %.1f s: %d" % (TIMEOUT_S + 2.0, ends.count(False)))
    for t in tricklers:
        t.join(timeout=TIMEOUT_S + 3.0)
    stop.set()
    check(all(c is not None and c < TIMEOUT_S + 2.0 for c in closed_after),
          "trickling requests ended after %s s, not within %.1f s" % (closed_after, TIMEOUT_S + 2.0))
    for s in idle:
        s.close()
    ok("idle connections and trickling requests end after the client time-out (%s s)" %
          ", ".join("%.1f" % c for c in closed_after if c is not None), since)

    since = len(failures)
    # ---- more connections than the cap: the oldest idle one makes room, a scrape gets in
    crowd = [dial() for _ in range(200)]
    time.sleep(0.2)
    expect_scrape("beside 200 idle connections")
    held = sockets_of(exp.pid)
    check(held <= CAP + 4, "the exporter holds %d sockets with a cap of %d" % (held, CAP))
    for s in crowd:
        s.close()
    ok("200 idle connections against a cap of %d: a scrape served, %d sockets held" % (CAP, held), since)

    since = len(failures)
    # ---- bodies: a small one is read and dropped; a large one is refused unread
    s = dial()
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
              b"b" * 100)
    got = read_all(s)
    s.close()
    check(got.startswith(b"HTTP/1.1 200 OK\r\n") and b"zt_up" in got, "a GET with 100 body bytes: %r" % got[:200])
    big = 800 << 20
    s = dial()
    s.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % big)
    sent, chunk, t0 = 0, b"p" * 65536, time.monotonic()
    s.settimeout(0.5)
    while sent < (64 << 20) and time.monotonic() - t0 < 5:   # as fast as the exporter takes it
        try:
            sent += s.send(chunk)
        except socket.timeout:
            continue
        except OSError:
            break
    got = read_all(s, 3.0)
    s.close()
    grown = rss_kib(exp.pid) - rss0
    check(got.startswith(b"HTTP/1.1 413 "), "an 800 MiB POST: %r" % got[:100])
    check(grown < 16 * 1024, "resident size grew by %d KiB for a body of %d MiB sent" % (grown, sent >> 20))
    s = dial()
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
    got = read_all(s)
    s.close()
    check(got.startswith(b"HTTP/1.1 413 "), "a chunked body: %r" % got[:100])
    ok("a body of 100 bytes dropped; %d MiB of an 800 MiB one refused, %d KiB grown" %
          (sent >> 20, grown), since)

    since = len(failures)
    # ---- a head of a megabyte: refused when it passes the bound, nothing kept
    s = dial()
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nX-Long: " + b"h" * (1 << 20) + b"\r\n\r\n")
    except OSError:
        pass   # the exporter may have answered and closed already
    got = read_all(s, 3.0)
    s.close()
    check(got.startswith(b"HTTP/1.1 431 "), "a head of 1 MiB: %r" % got[:100])
    grown = rss_kib(exp.pid) - rss0
    check(grown < 16 * 1024, "resident size grew by %d KiB for a long head" % grown)
    expect_scrape("after the long head")
    ok("a head of 1 MiB refused with 431", since)

    since = len(failures)
    # ---- many scrapes at once: within the cap all are served by a fresh read, beyond it the
    # rest are turned away at once; none waits long
    def many(n):
        results = [None] * n

        def one(i):
            results[i] = scrape()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=15)
        return results
    within = many(CAP - 2)
    check(all(r and r[0] == 200 and "zt_up" in r[1] and r[2] < SCRAPE_BOUND for r in within),
          "%d scrapes at once: %s" % (CAP - 2, [(r[0], round(r[2], 2)) for r in within if r]))
    beyond = many(3 * CAP)
    statuses = sorted(set(r[0] for r in beyond if r))
    check(all(r and r[0] in (200, 503) and r[2] < SCRAPE_BOUND for r in beyond) and
          sum(1 for r in beyond if r and r[0] == 200) >= 1,
          "%d scrapes at once: %s" % (3 * CAP, [(r[0], round(r[2], 2)) for r in beyond if r]))
    ok("%d scrapes at once all served; %d at once answered %s" % (CAP - 2, 3 * CAP, statuses), since)

    since = len(failures)
    # ---- requests it does not serve, each answered as HTTP says
    ANSWERS = [
        (b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 404 "),
        (b"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 405 "),
        (b"GET /metrics HTTP/2.0\r\n\r\n", b"HTTP/1.1 505 "),
        (b"this is not http\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET /metrics HTTP/1.1\r\nContent-Length: 9000\r\n\r\n", b"HTTP/1.1 413 "),
        # a field name that is no token is refused, never taken for another field: a body that a
        # proxy in front counted would otherwise be read here as a request of its own
        (b"GET / HTTP/1.1\r\nContent-Length : 25\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET / HTTP/1.1\r\nContent-Length\t: 25\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET / HTTP/1.1\r\nContent Length: 25\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
        (b"GET / HTTP/1.0\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
        (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n",
         b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 45\r\nConnection: keep-alive\r\n"),
    ]
    for request, want in ANSWERS:
        s = dial()
        s.sendall(request)
        got = read_all(s, 3.0)
        s.close()
        check(got.startswith(want), "%r: %r, not %r" % (request[:40], got[:80], want))
    ok("%d requests it does not serve answered" % len(ANSWERS), since)

    since = len(failures)
    # ---- keep-alive, pipelined requests and HEAD on one connection
    s = dial()
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    first = b""
    s.settimeout(5)
    while b"# EOF\n" not in first:
        b = s.recv(65536)
        if not b:
            break
        first += b
    s.sendall(b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    rest = read_all(s)
    s.close()
    check(first.startswith(b"HTTP/1.1 200 OK\r\n") and b"Connection: close" not in first,
          "the first of three requests on one connection: %r" % first[:120])
    head, _, after = rest.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.1 200 OK\r\n") and b"Content-Length: " in head and
          after.startswith(b"HTTP/1.1 200 OK\r\n") and after.endswith(b"the statistics are at /metrics\n"),
          "HEAD then a pipelined GET: %r" % rest[:300])
    ok("keep-alive, HEAD and a pipelined request on one connection", since)

    # ---- thousands of small requests in one piece: answered one after the other
    since = len(failures)
    s = dial()
    n = 2000
    s.sendall(b"GET / HTTP/1.1\n\n" * n + b"GET / HTTP/1.1\nConnection: close\n\n")
    got = read_all(s, 10.0)
    s.close()
    answers = got.count(b"HTTP/1.1 200 OK\r\n")
    check(answers == n + 1 and exp.poll() is None, "%d pipelined requests: %d answers" % (n + 1, answers))
    ok("%d pipelined requests in one piece, %d answers" % (n + 1, answers), since)

    since = len(failures)
    exp.send_signal(signal.SIGTERM)
    try:
        rc = exp.wait(timeout=10)
    except subprocess.TimeoutExpired:
        fail("the exporter did not end on SIGTERM")
    check(rc == 0, "exporter exit %d: %s" % (rc, exp.stderr.read()))
    ok("SIGTERM ends the exporter with status 0", since)
finally:
    stop_children()
sys.exit(1 if failures else 0)
