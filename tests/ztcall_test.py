#!/usr/bin/env python3
# ztcall_test: ztcall against running servers: every procedure of kivd (kiv.zti) and of the notes
# example, the generated probe service (strings, arrays, records, sequences, a call without
# result, a message) and the generated kinds service (8- and 64-bit integers, bytes, enums,
# optionals, unbounded sequences, its types in a file it imports); then what it refuses before
# sending (bad JSON, numbers beyond a double, values out of range, names it does not know),
# replies cut short or malformed, a server's error and no server at all, by exit status.
#
#   ztcall_test.py <ztcall> <kivd> <probe_server> <kinds_server> <bad_reply_server> <source dir>
#                  [<notes_server>]
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True   # nothing written into the source tree
from proc_support import children, failures, check, fail, free_port, udp_bound, \
    stop_children  # noqa: E402

ztcall, kivd, probe_server, kinds_server, bad_reply_server, src = sys.argv[1:7]
notes_server = sys.argv[7] if len(sys.argv) > 7 else None
NOTES = os.path.join(src, "examples", "notes", "notes.zti")
KIV = os.path.join(src, "kiv", "kiv.zti")
PROBE = os.path.join(src, "tests", "ztgen", "probe.zti")
KINDS = os.path.join(src, "tests", "ztcall", "kinds.zti")


def start(args):
    port = free_port(socket.SOCK_DGRAM)
    p = subprocess.Popen([a.replace("PORT", str(port)) for a in args], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    children.append(p)
    end = time.monotonic() + 5
    while not udp_bound(port):
        if time.monotonic() > end or p.poll() is not None:
            fail("%s did not bind port %d" % (args[0], port))
        time.sleep(0.05)
    return port


def run(*args, timeout=30):
    r = subprocess.run([ztcall] + list(args), capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def call(zti, port, proc, args, want, **kw):
    rc, out, err = run("-i", zti, "127.0.0.1", str(port), proc, json.dumps(args), **kw)
    got = json.loads(out) if rc == 0 else None
    check(rc == 0 and got == want, "%s %s: exit %d, %s, not %s %s" % (proc, args, rc, out.strip(), want, err))


SINGLE_PI = 3.1415927410125732   # the float nearest to pi, widened
try:
    kiv = start([kivd, "-port", "PORT"])
    # ---- kiv: every procedure, with the values and edges of the service's own rules
    KIV_CASES = [
        ("kiv.charx", {"in": 0}, {"result": False, "out": True}),
        ("kiv.charx", {"in": 5}, {"result": 5, "out": False}),
        ("kiv.char2", {"in": 200}, {"result": 200, "out": 144}),
        ("kiv.char2", {"in": "A"}, {"result": 65, "out": 130}),
        ("kiv.short2", {"in": 16384}, {"result": 16384, "out": -32768}),
        ("kiv.long2", {"in": 0x40000000}, {"result": 0x40000000, "out": -2147483648}),
        ("kiv.ushort2", {"in": 40000}, {"result": 40000, "out": 14464}),
        ("kiv.ulong2", {"in": 2147483647}, {"result": 2147483647, "out": 4294967294}),
        ("kiv.usspx", {"in": "0xffff"}, {"result": 65535, "out": 0x1234}),
        ("kiv.ulspx", {"in": 7}, {"result": 7, "out": 0x12345678}),
        ("kiv.float2", {"in": 3.14159265, "status": 0},
         {"result": SINGLE_PI, "out": 6.2831854820251465, "status": 0}),
        ("kiv.float2", {"in": 3.0, "status": 7}, {"result": 3.0, "out": 6.0, "status": -1}),
        ("kiv.double2", {"in": 3.141592653589793, "status": 7},
         {"result": 3.141592653589793, "out": 6.283185307179586, "status": 7}),
        ("kiv.double2", {"in": SINGLE_PI, "status": 0},
         {"result": SINGLE_PI, "out": 2 * SINGLE_PI, "status": -1}),
    ]
    for proc, args, want in KIV_CASES:
        call(KIV, kiv, proc, args, want)
    call(KIV, kiv, "ulong2", {"in": 1}, {"result": 1, "out": 2})   # the service's name may go
    call(KIV, kiv, "kiv.double2", {"in": "nan", "status": 0}, {"result": "nan", "out": "nan", "status": -1})
    # with the classic transport profile, asked for by option and by the environment
    call(KIV, kiv, "kiv.char2", {"in": 1}, {"result": 1, "out": 2})
    rc, out, _ = run("--classic", "-i", KIV, "127.0.0.1", str(kiv), "kiv.char2", '{"in": 3}')
    check(rc == 0 and json.loads(out) == {"result": 3, "out": 6}, "--classic: %d %s" % (rc, out))
    print("ok: every kiv procedure, %d calls" % (len(KIV_CASES) + 4))

    rc, out, _ = run("-i", KIV, "list")
    lines = out.splitlines()
    check(rc == 0 and lines[0] == "service kiv 699" and len(lines) == 11 and
          lines[6] == "  procedure 5 check 24: uint32 kiv.ulong2(in uint32 in, out uint32 out);" and
          lines[9] == "  procedure 8 check 135: float kiv.float2(in float in, out float out, in out int16 status);",
          "list: %s" % out)

    # ---- probe, generated: strings, arrays, records, sequences, no result, a message
    probe = start([probe_server, "PORT"])
    PROBE_CASES = [
        ("basics", {"c": 1, "b": True, "s": -2, "us": 3, "w16": 4, "l": -5, "ul": 6, "w32": 7, "f": 0.5, "d": 0.25},
         {"result": False, "sum": 15.75}),
        ("echo", {"s": "abc", "t": None}, {"result": "abc", "t": "(null)!", "u": "u:abc"}),
        ("echo", {"s": None, "t": ""}, {"result": None, "t": "!", "u": "u:(null)"}),
        ("arrays", {"a": [1, 2, 3], "names": ["x", "y"]}, {"result": 6, "b": [6, 4, 2], "names": ["y", "x"]}),
        ("records", {"x": {"id": 9, "name": "n", "tags": ["a", "b"], "corners": [{"a": 1, "b": 2}, {"a": 3, "b": 4}],
                           "code": [65, 66, 67]}, "p": {"a": 5, "b": 6}},
         {"result": 2, "y": {"id": 10, "name": "n+", "tags": ["b", "a"], "corners": [{"a": 3, "b": 4}, {"a": 1, "b": 2}],
                             "code": [67, 66, 65]}, "p": {"a": -5, "b": 7}}),
        ("sequences", {"w": ["one"], "n": [5, 6], "ps": [{"a": 1, "b": 1}, {"a": 2, "b": 2}]},
         {"result": 11, "found": [{"id": 5, "name": "one", "tags": [], "corners": [{"a": 0, "b": 0}] * 2, "code": [0, 0, 0]},
                                  {"id": 6, "name": "-", "tags": [], "corners": [{"a": 0, "b": 0}] * 2, "code": [0, 0, 0]}],
          "ps": [{"a": 2, "b": 2}, {"a": 1, "b": 1}]}),
        ("nothing", {}, {}),
        ("oneway", {"v": 40, "s": "ab"}, {}),
        ("note", {"text": "hello"}, {}),
    ]
    for proc, args, want in PROBE_CASES:
        call(PROBE, probe, "probe." + proc, args, want)
    call(PROBE, probe, "probe.guarded", {"v": 0}, {"result": 42})   # after oneway's 40 + 2
    print("ok: the generated probe service, %d calls" % (len(PROBE_CASES) + 1))

    # ---- kinds, generated: the kinds added to the language, from an imported file
    kinds = start([kinds_server, "PORT"])
    ints = {"a": -128, "b": 255, "c": "-9223372036854775808", "d": "18446744073709551615"}
    KINDS_CASES = [
        ("numbers", {"v": ints, "a": 0, "b": 0, "c": 9007199254740992, "d": 0},
         {"result": 9007199254740992, "w": ints}),
        ("numbers", {"v": {"a": 1, "b": 2, "c": 3, "d": 4}, "a": 0, "b": 0, "c": "9007199254740993", "d": "0x10"},
         {"result": "9007199254740993", "w": {"a": 1, "b": 2, "c": 3, "d": 4}}),
        ("enums", {"c": "blue", "l": "bottom"}, {"result": "blue", "l": "bottom", "back": "blue"}),
        ("enums", {"c": 1, "l": 2147483647}, {"result": "green", "l": "high", "back": "green"}),
        ("blobs", {"small": "AAEC", "any": "/w==", "both": ""}, {"result": 3, "back": "/w==", "both": ""}),
        ("optionals", {"i": None, "t": "x"}, {"result": 0, "i2": None, "t2": "x"}),
        ("optionals", {"i": "-5", "t": None}, {"result": 1, "i2": -5, "t2": None}),
        ("sequences", {"l": [1, "-2", 3], "t": ["a", None, ""]}, {"result": 3, "l2": [1, -2, 3], "t2": ["a", None, ""]}),
        ("nested", {"h": [{"c": "red", "small": "", "any": "AA==", "note": "n", "all": ["q"], "lv": ["middle", -2147483648]}],
                    "m": None}, {"result": 1, "back": [], "m": None}),
        ("text", {"s": "x" * 65530, "grow": 4}, {"result": "x" * 65530 + "++++"}),
        ("tell", {"v": 1, "b": "AAAA"}, {}),
    ]
    for proc, args, want in KINDS_CASES:
        call(KINDS, kinds, "kinds." + proc, args, want)
    print("ok: the generated kinds service, %d calls" % len(KINDS_CASES))

    # ---- the notes example, as its own client uses it
    if notes_server:
        notes = start([notes_server, "-port", "PORT"])
        first = {"id": 0, "title": "shopping", "text": "bread, cheese", "tags": ["home", "today"], "stars": [2, 3, -2]}
        NOTES_CASES = [
            ("add", {"n": first}, {"result": 1}),
            ("add", {"n": dict(first, title="call Ann", tags=["today"])}, {"result": 2}),
            ("fetch", {"id": 1}, {"result": 0, "n": dict(first, id=1)}),
            ("fetch", {"id": 9}, {"result": -1, "n": {"id": 0, "title": None, "text": None, "tags": [],
                                                       "stars": [0, 0, 0]}}),
            ("find", {"tag": "today"}, {"result": 2, "found": [dict(first, id=1),
                                                               dict(first, id=2, title="call Ann", tags=["today"])]}),
            ("title_of", {"id": 2}, {"result": "call Ann"}),
            ("totals", {}, {"result": 0, "counts": [2, 3, 6, 7]}),
            ("clear", {}, {}),
            ("title_of", {"id": 1}, {"result": None}),
        ]
        for proc, args, want in NOTES_CASES:
            call(NOTES, notes, "notes." + proc, args, want)
        print("ok: the notes example, %d calls" % len(NOTES_CASES))

    # ---- refused before anything is sent: a silent socket of ours sees no datagram
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    silent.settimeout(0.3)
    sport = str(silent.getsockname()[1])
    REFUSED = [
        (KIV, "kiv.char2", '{"in": 256}', "in: 256 is out of range for char"),
        (KIV, "kiv.short2", '{"in": -32769}', "in: -32769 is out of range for int16"),
        (KIV, "kiv.ulong2", '{"in": -1}', "in: wants an integer (uint32)"),
        (KIV, "kiv.float2", '{"in": 1e39, "status": 0}', "in: 1e+39 is out of range for float"),
        (KIV, "kiv.char2", '{"in": 1,', "the arguments are not JSON"),
        (KIV, "kiv.double2", '{"in": 1e400, "status": 0}', "the arguments hold a number beyond the range of a double"),
        (KIV, "kiv.double2", '{"in": 1, "status": -1e999}', "the arguments hold a number beyond the range of a double"),
        (KIV, "kiv.char2", '{}', "in: is missing"),
        (KIV, "kiv.char2", '{"in": 1, "out": 2}', "out: is no 'in' parameter of char2"),
        (KIV, "kiv.nosuch", '{}', "the service \"kiv\" has no procedure \"nosuch\""),
        (PROBE, "probe.records", '{"x": {"id": 1, "name": "n", "tags": [], "corners": [], "code": [1,2,3]}, "p": {"a": 1, "b": 2}}',
         "x.corners: wants an array of 2 elements"),
        (PROBE, "probe.records", '{"x": {"id": 1, "name": "n", "tags": ["a","b","c","d","e"], "corners": [{"a":1,"b":2},{"a":1,"b":2}], "code": [1,2,3]}, "p": {"a": 1, "b": 2}}',
         "x.tags: has 5 elements; at most 4"),
        (PROBE, "probe.echo", '{"s": 5, "t": null}', "s: wants a string or null"),
        (KINDS, "kinds.blobs", '{"small": "AAECAw==AA", "any": "", "both": ""}', "small: wants a byte string in base64"),
        (KINDS, "kinds.blobs", '{"small": "AAECAwQ=", "any": "", "both": ""}', "small: holds 5 bytes; at most 4"),
        (KINDS, "kinds.enums", '{"c": "purple", "l": 0}', "c: \"purple\" is no value of colour"),
        (KINDS, "kinds.numbers", '{"v": {"a": 1, "b": 2, "c": 3}, "a": 0, "b": 0, "c": 0, "d": 0}', "v.d: is missing"),
        (KINDS, "kinds.text", '{"s": "%s", "grow": 0}' % ("y" * 65535), "s: holds 65535 bytes; a string holds at most 65534"),
    ]
    for zti, proc, args, want in REFUSED:
        rc, out, err = run("-i", zti, "127.0.0.1", sport, proc, args)
        check(rc == 2 and out == "" and err.startswith("ztcall: " + want),
              "%s %s: exit %d, %r, not 2 and %r" % (proc, args[:60], rc, err[:200], want))
    try:
        silent.recvfrom(2048)
        check(False, "a refused call sent a datagram")
    except socket.timeout:
        pass
    print("ok: %d refusals, exit 2, nothing sent" % len(REFUSED))

    # ---- the server's error: a check value that is not the server's (code 5), exit 1
    with tempfile.TemporaryDirectory() as d:
        wrong = os.path.join(d, "kiv.zti")
        with open(KIV) as f:
            text = f.read().replace("check 25 ", "check 26 ")   # char2's, whatever words follow it
        with open(wrong, "w") as f:
            f.write(text)
        rc, out, err = run("-i", wrong, "127.0.0.1", str(kiv), "kiv.char2", '{"in": 1}')
        # zt_perror's report of the remote failure, headed "ztcall"
        check(rc == 1 and out == "" and err.startswith("ztcall: ") and "REMOTE" in err and
              "Bad procedure ID" in err,
              "a refused check value: exit %d, %r" % (rc, err))
    # ---- replies shorter than their layout: the liar cuts its k-th reply of a procedure to k
    # bytes. echo("abc", "x") answers 19: "abc" (6 bytes), "x!" (5), "u:abc" (8). Exit 4, the
    # value named where the reply ends; whole at last.
    liar = start([probe_server, "PORT", "-liar"])
    for k in range(20):
        rc, out, err = run("-i", PROBE, "127.0.0.1", str(liar), "probe.echo", '{"s": "abc", "t": "x"}')
        want = "result" if k < 6 else "t" if k < 11 else "u" if k < 19 else None
        if want:
            check(rc == 4 and out == "" and err == "ztcall: %s: the reply ends inside it\n" % want,
                  "a reply cut to %d bytes: exit %d, %r, not in %s" % (k, rc, err, want))
        else:
            check(rc == 0 and json.loads(out) == {"result": "abc", "t": "x!", "u": "u:abc"},
                  "the whole reply: exit %d, %r" % (rc, out))
    print("ok: replies cut short exit 4 and name the value")
    # ---- replies that no client can read: half a header, a header that claims more than came.
    # A server answered: exit 4, never 3 ("no server answered").
    bad = start([bad_reply_server, "PORT"])
    for what in ("half a header", "a length beyond the data"):
        rc, out, err = run("-i", KIV, "127.0.0.1", str(bad), "kiv.char2", '{"in": 1}')
        check(rc == 4 and out == "" and
              err == "ztcall: the server's reply cannot be read: ZT/RPC runtime error: "
                     "RPC buffer was incompletely received\n",
              "a reply of %s: exit %d, %r" % (what, rc, err))
    print("ok: replies that cannot be read exit 4")
    # ---- no server: the silent socket, within about the time asked for
    t0 = time.monotonic()
    rc, out, err = run("-t", "400", "-i", KIV, "127.0.0.1", sport, "kiv.char2", '{"in": 1}')
    took = time.monotonic() - t0
    check(rc == 3 and out == "" and "timeout" in err and took < 5,
          "no server: exit %d after %.1f s, %r" % (rc, took, err))
    print("ok: a server's error exits 1 with its report, no server 3 after %.2f s" % took)
finally:
    stop_children()
sys.exit(1 if failures else 0)
