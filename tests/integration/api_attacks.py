"""Attacks on the status API from one machine, and what they cost the miner.

The integration test (test_api_limits.py) runs them against the built miner.
Run as a program, this measures a miner binary under each attack (resident
memory and the time a fresh GET /status takes), for before/after figures:

    python3 tests/integration/api_attacks.py [BINARY]

BINARY defaults to build/src/palvoren. The miner runs with its open file
limit at 256 (soft and hard), against tools/test_pool.py closing each
connection 6 s after it authorizes.
"""

import errno
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DESCRIPTOR_LIMIT = 256
HEAD_LIMIT = 8192


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS for %d" % pid)


def get(port, path="/status", host=None, timeout=10.0):
    """(seconds, raw answer) of one GET over a fresh connection; seconds is None without a whole answer in time."""
    host = host or "127.0.0.1:%d" % port
    start = time.monotonic()
    deadline = start + timeout
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
            while True:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None, data
    return time.monotonic() - start, data


def status_code(answer):
    first = answer.split(b"\r\n", 1)[0].split(b" ")
    return int(first[1]) if len(first) > 1 and first[1].isdigit() else None


class IdleCrowd:
    """count connections that send nothing and are held until close()."""

    def __init__(self, port, count):
        # Without waiting: a server that stops accepting leaves connects pending, and they are held too.
        self.sockets = []
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            if sock.connect_ex(("127.0.0.1", port)) in (0, errno.EINPROGRESS):
                self.sockets.append(sock)
            else:
                sock.close()

    def close(self):
        for sock in self.sockets:
            sock.close()


class HeaderStreamers:
    """count clients sending header lines without end for seconds; one the server closes connects again.

    outcomes: one per connection, "431", "closed", "other <status>", "open" for one that sent more than
    the head limit and got nothing within 2 s, or "cut short" for one that had not when the time ran out.
    """

    def __init__(self, port, count, seconds):
        self.port = port
        self.deadline = time.monotonic() + seconds
        self.outcomes = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._stream, daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def join(self):
        for thread in self.threads:
            thread.join(30)

    def _record(self, outcome):
        with self.lock:
            self.outcomes.append(outcome)

    def _stream(self):
        line = b"X-Stream: " + b"a" * 1000 + b"\r\n"
        while time.monotonic() < self.deadline:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            except OSError:
                time.sleep(0.05)
                continue
            self._record(self._one_connection(sock, line))
            sock.close()

    def _one_connection(self, sock, line):
        sent = 0
        try:
            sock.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            while time.monotonic() < self.deadline:
                if select.select([sock], [], [], 0)[0]:
                    return verdict(sock)
                sock.settimeout(1)
                sock.sendall(line)
                sent += len(line)
            if sent <= HEAD_LIMIT:
                return "cut short"
            # Past the limit when the time ran out: the server's verdict may still be on its way.
            return verdict(sock) if select.select([sock], [], [], 2)[0] else "open"
        except OSError:
            return "closed"


def verdict(sock):
    """What a readable socket says: "431", "closed" or "other <status>"."""
    try:
        answer = sock.recv(4096)
    except OSError:
        return "closed"
    if not answer:
        return "closed"
    code = status_code(answer)
    return "431" if code == 431 else "other %s" % code


def start_limited_miner(pool_port, api_port, binary=None, *options):
    command = ["prlimit", "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--",
               binary or harness.miner_binary(), "-o", "stratum+tcp://127.0.0.1:%d" % pool_port,
               "-u", harness.WORKER, "-p", harness.PASSWORD, "-t", "1", "--stats-interval", "1",
               "--api", "127.0.0.1:%d" % api_port, *options]
    miner = harness.Process("miner", command)
    miner.out.wait_for(r"^\[api\] serving ", harness.START_TIMEOUT)
    return miner


def sample_during(seconds, pid, port):
    """(largest RSS in MB, latencies of a fresh /status every second, None for none within 10 s)."""
    deadline = time.monotonic() + seconds
    largest, latencies = rss_mb(pid), []
    while time.monotonic() < deadline:
        latencies.append(get(port, timeout=10)[0])
        largest = max(largest, rss_mb(pid))
        time.sleep(max(0, min(1.0, deadline - time.monotonic())))
    return largest, latencies


def latency_text(latencies):
    answered = [value for value in latencies if value is not None]
    worst = "%.3f s" % max(answered) if answered else "-"
    return "worst %s, %d of %d unanswered in 10 s" % (worst, len(latencies) - len(answered), len(latencies))


def measure(binary):
    pool = harness.PoolProcess("--close-after-seconds", "6")
    api_port = harness.free_port()
    miner = start_limited_miner(pool.port, api_port, binary)
    try:
        time.sleep(2)
        pid = miner.proc.pid
        baseline = rss_mb(pid)
        print("binary %s, RLIMIT_NOFILE %d" % (binary, DESCRIPTOR_LIMIT))
        print("idle:      RSS %.1f MB, /status %s" % (baseline, latency_text([get(api_port)[0] for _ in range(3)])))

        connects = len(pool.out.find_all(r"^CONNECT "))
        shares = len(pool.shares())
        crowd = IdleCrowd(api_port, 400)
        largest, latencies = sample_during(25, pid, api_port)
        crowd.close()
        print("400 idle:  %d sockets held 25 s; RSS %.1f -> max %.1f MB; /status %s; pool connects %d, "
              "accepted shares %d" % (len(crowd.sockets), baseline, largest, latency_text(latencies),
                                      len(pool.out.find_all(r"^CONNECT ")) - connects,
                                      len(pool.shares()) - shares))
        time.sleep(6)
        before = rss_mb(pid)
        streamers = HeaderStreamers(api_port, 4, 8)
        largest, latencies = sample_during(8, pid, api_port)
        streamers.join()
        kinds = {}
        for outcome in streamers.outcomes:
            kinds[outcome] = kinds.get(outcome, 0) + 1
        print("headers:   4 clients 8 s; RSS %.1f -> max %.1f MB (+%.1f); /status %s; connections %s" % (
            before, largest, largest - before, latency_text(latencies), kinds))
        print("miner alive at the end: %s" % miner.alive())
    finally:
        miner.kill()
        pool.kill()


if __name__ == "__main__":
    measure(sys.argv[1] if len(sys.argv) > 1 else os.path.join(harness.REPO, "build", "src", "palvoren"))
