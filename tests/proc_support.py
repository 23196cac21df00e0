# proc_support: what the python tests that run servers and tools share: failures counted or
# fatal, loopback ports (a free one, whether one is bound), bounded waits, and the children they
# start, stopped at the end.
import socket
import sys
import time

children = []   # processes to stop at the end
failures = []   # messages of the checks that failed


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        failures.append(msg)
        print("FAILED: " + msg)


def free_port(kind):
    """A port of 127.0.0.1 the system just gave out, for a socket of `kind`."""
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


def wait_until(what, pred, seconds=5.0, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(step)
    fail("gave up waiting: " + what)


def stop_children():
    for p in children:
        if p.poll() is None:
            p.kill()
        p.wait()
