"""Runs the real miner binary against a local pool process over loopback.

Both processes print one event per line; a daemon thread per stream keeps
every line, so a test can wait for a line and later look back at all of them.
Processes are killed in cleanups whatever the test did.
"""

import atexit
import fractions
import hashlib
import itertools
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEST_POOL = os.path.join(REPO, "tools", "test_pool.py")
HOSTILE_POOL = os.path.join(REPO, "tools", "hostile_pool.py")
BLOCKS = os.path.join(REPO, "tests", "data", "blocks.json")

# Safety nets only: a loaded CI machine may be slow, a healthy run is far
# quicker. Sanitized builds hash several times slower and raise the factor.
SLOWDOWN = float(os.environ.get("PALVOREN_TEST_SLOWDOWN", "1"))
START_TIMEOUT = 30.0 * SLOWDOWN
TIMEOUT = 60.0 * SLOWDOWN

# The miner's "[summary]" line, with its accepted, rejected and stale counts.
SUMMARY = r"^\[summary\] up \S+ \| .* \| accepted (\d+), rejected (\d+), stale (\d+) \| best share \S+ \| diff \S+"

DIFF1 = 0xFFFF << 208
WORKER = "itest.worker1"
# Distinctive, so any echo of it in the miner's output is found.
PASSWORD = "pw-Quokka-7731-secret"


# Each process gets a state folder of its own (XDG_STATE_HOME), so no test
# writes into the home folder and two miners of one test never share one.
STATE_HOME = tempfile.mkdtemp(prefix="palvoren-itest-state-")
atexit.register(shutil.rmtree, STATE_HOME, True)
_state_folders = itertools.count()


def own_state_environment():
    return dict(os.environ, XDG_STATE_HOME=os.path.join(STATE_HOME, str(next(_state_folders))))


def miner_binary():
    path = os.environ.get("PALVOREN_BINARY") or os.path.join(REPO, "build", "src", "palvoren")
    if not os.access(path, os.X_OK):
        raise RuntimeError("miner binary %s not found: build it or set PALVOREN_BINARY" % path)
    return path


def miner_command(*arguments):
    """The miner's command line, behind PALVOREN_RUNNER if set: the emulator
    (with its options) that runs a cross-built binary, e.g. qemu-aarch64."""
    return shlex.split(os.environ.get("PALVOREN_RUNNER", "")) + [miner_binary(), *arguments]


def share_target(difficulty):
    return int(DIFF1 / fractions.Fraction(difficulty))


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def free_port():
    """A port nothing listens on right now (the caller starts a pool on it later)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def exit_within(process, seconds):
    """The exit status, or a failure if the process is still running after seconds."""
    deadline = time.monotonic() + seconds
    while process.proc.poll() is None:
        if time.monotonic() > deadline:
            raise AssertionError("%s still running %.1f s after the signal" % (process.name, seconds))
        time.sleep(0.02)
    return process.proc.returncode


def last_summary_accepted(miner):
    """The accepted count of the miner's last summary, or None before its first."""
    summaries = miner.out.find_all(SUMMARY)
    return int(summaries[-1][1].group(1)) if summaries else None


def http(port, method="GET", path="/status", body=None):
    """(status, body text) of one request to the miner's API."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method)
    try:
        with urllib.request.urlopen(request, timeout=5 * SLOWDOWN) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def metric_values(text):
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


class WaitTimeout(AssertionError):
    pass


class LineLog:
    """Every line of one stream, read as it comes by a daemon thread."""

    def __init__(self, stream, name):
        self.name = name
        self.raw = []
        self.lines = []
        # time.monotonic() at which each line was read.
        self.times = []
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            text = raw.rstrip(b"\n").decode("utf-8", "backslashreplace")
            with self._cond:
                self.raw.append(raw)
                self.lines.append(text)
                self.times.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def join(self, timeout=10.0):
        self._thread.join(timeout)

    def snapshot(self, start=0):
        with self._cond:
            return self.lines[start:]

    def time_of(self, index):
        """When the line at index was read (time.monotonic())."""
        with self._cond:
            return self.times[index]

    def wait_for(self, pattern, timeout=TIMEOUT, start=0):
        """First line at index >= start matching pattern: (index, match)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(self.lines):
                    match = regex.search(self.lines[index])
                    if match:
                        return index, match
                    index += 1
                remaining = deadline - time.monotonic()
                if self.closed or remaining <= 0:
                    raise WaitTimeout("%s: no line matching %r after line %d %s; last lines:\n%s" % (
                        self.name, pattern, start, "(stream ended)" if self.closed else
                        "within %.0f s" % timeout, self.tail()))
                self._cond.wait(remaining)

    def wait_for_count(self, pattern, count, timeout=TIMEOUT, start=0):
        """Index of the count-th line at index >= start matching pattern."""
        index = start - 1
        for _ in range(count):
            index, _ = self.wait_for(pattern, timeout, index + 1)
        return index

    def find_all(self, pattern, start=0):
        regex = re.compile(pattern)
        return [(i, m) for i, line in enumerate(self.snapshot()) if i >= start
                for m in [regex.search(line)] if m]

    def unprintable(self):
        """Lines that are not UTF-8 or hold control bytes other than a tab."""
        bad = []
        with self._cond:
            raw = list(self.raw)
        for line in raw:
            body = line[:-1] if line.endswith(b"\n") else line
            try:
                body.decode("utf-8")
            except UnicodeDecodeError:
                bad.append(line)
                continue
            if any(byte < 0x20 and byte != 0x09 or byte == 0x7F for byte in body):
                bad.append(line)
        return bad

    def tail(self, count=25, width=300):
        return "\n".join("    " + line[:width] for line in self.snapshot()[-count:])


class Process:
    """A child in its own process group, with stdout and stderr logged."""

    def __init__(self, name, command, environment=None):
        self.name = name
        self.command = command
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     env=dict(own_state_environment(), **(environment or {})))
        self.out = LineLog(self.proc.stdout, name + " stdout")
        self.err = LineLog(self.proc.stderr, name + " stderr")

    def alive(self):
        return self.proc.poll() is None

    def signal(self, signum):
        if self.alive():
            try:
                os.kill(self.proc.pid, signum)
            except ProcessLookupError:
                pass

    def kill(self):
        self.signal(signal.SIGKILL)
        self.finish()

    def finish(self, timeout=10.0):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.proc.wait(timeout)
        self.out.join()
        self.err.join()
        self.proc.stdout.close()
        self.proc.stderr.close()


class PoolProcess(Process):
    """tools/test_pool.py or tools/hostile_pool.py with its port read from LISTENING."""

    def __init__(self, *options, script=TEST_POOL, port=0):
        super().__init__("pool", [sys.executable, script, "--port", str(port), *options])
        self.port = int(self.out.wait_for(r"^LISTENING 127\.0\.0\.1:(\d+)$", START_TIMEOUT)[1].group(1))

    def stop(self):
        """SIGTERM, then the SUMMARY tallies as {"accepted": n, "rejected": m}."""
        self.signal(signal.SIGTERM)
        _, match = self.out.wait_for(r"^SUMMARY accepted=(\d+) rejected=(\d+)$", START_TIMEOUT)
        self.finish()
        return {"accepted": int(match.group(1)), "rejected": int(match.group(2))}

    def received(self, method=None, start=0):
        """(index, message) for every JSON line the pool got, optionally of one method."""
        found = []
        for index, match in self.out.find_all(r"^RECV (.*)$", start):
            try:
                message = json.loads(match.group(1))
            except ValueError:
                continue
            if method is None or (isinstance(message, dict) and message.get("method") == method):
                found.append((index, message))
        return found

    SHARE_FIELDS = {
        "ACCEPTED": r"job=(?P<job>\S+) xnonce2=(?P<xnonce2>\S*) ntime=(?P<ntime>\S+) nonce=(?P<nonce>\S+) "
                    r"hash=(?P<hash>[0-9a-f]{64}) difficulty=(?P<difficulty>\S+)(?: version=(?P<version>[0-9a-f]{8}))?",
        "REJECTED": r"code=(?P<code>\d+) reason=(?P<reason>.*) job=(?P<job>\S+) nonce=(?P<nonce>\S+)",
    }

    def shares(self, verdict="ACCEPTED", start=0):
        """(index, fields) of every SHARE line with that verdict."""
        pattern = r"^SHARE %s %s$" % (verdict, self.SHARE_FIELDS[verdict])
        return [(index, match.groupdict()) for index, match in self.out.find_all(pattern, start)]

    def wait_for_share(self, job=None, start=0, timeout=TIMEOUT):
        pattern = r"^SHARE ACCEPTED job=%s " % (re.escape(job) if job else r"\S+")
        return self.out.wait_for(pattern, timeout, start)


class MinerProcess(Process):
    def __init__(self, port, *options, worker=WORKER, password=PASSWORD, stats_interval="1", env=None):
        # Statistics by time: the count-based default prints hundreds of lines a second.
        stats = ["--stats-interval", stats_interval] if stats_interval else []
        command = miner_command("-o", "stratum+tcp://127.0.0.1:%d" % port, "-u", worker,
                                "-p", password, "-t", "1", *stats, *options)
        super().__init__("miner", command, env)


class PoolMinerCase(unittest.TestCase):
    """Starts processes that are always killed, and checks the password never shows."""

    def setUp(self):
        self.miners = []

    def start_pool(self, *options, script=TEST_POOL, port=0):
        pool = PoolProcess(*options, script=script, port=port)
        self.addCleanup(pool.kill)
        return pool

    def start_miner(self, port, *options, password=PASSWORD, stats_interval="1", env=None):
        miner = MinerProcess(port, *options, password=password, stats_interval=stats_interval, env=env)
        self.miners.append((miner, password))
        self.addCleanup(miner.kill)
        return miner

    def tearDown(self):
        for miner, password in self.miners:
            miner.kill()
            for log in (miner.out, miner.err):
                leaked = [line for line in log.snapshot() if password in line]
                self.assertEqual(leaked, [], "password printed on the " + log.name)
