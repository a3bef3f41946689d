#!/usr/bin/env python3
"""Whether the miner's memory grows while a pool leaves every share unanswered.

tools/test_pool.py with --ignore-submits at a difficulty giving about 50
shares a second, the miner mining there for --minutes, its VmRSS sampled
every 10 s. Prints the samples, the share rate reached and the spread of the
samples; exits 1 if the resident size grew by more than 1 MB after the first
minute (the start-up allocations), or if the miner did not last the run.

A manual measurement, not part of the test suite; run it on a quiet machine:

    PALVOREN_BINARY=build/src/palvoren tests/integration/memory_soak.py --minutes 10
"""

import argparse
import collections
import re
import signal
import subprocess
import sys
import threading
import time

import harness

SAMPLE_SECONDS = 10.0
WARM_UP_SECONDS = 60.0
ALLOWED_GROWTH_KB = 1024
BENCHMARK_SECONDS = 5
BENCHMARK_LINE = re.compile(r"^\[benchmark\] .*: ([0-9.eE+-]+) H/s ")
HASHES_PER_DIFFICULTY_1 = 2.0 ** 32


def positive_float(text):
    value = float(text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a finite number above 0")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=positive_float, default=10.0,
                        help="length of the run, more than 1 (default 10)")
    parser.add_argument("--difficulty", type=positive_float, default=None,
                        help="share difficulty (default: from a %d s benchmark of the miner, for "
                             "--shares-per-second)" % BENCHMARK_SECONDS)
    parser.add_argument("--shares-per-second", type=positive_float, default=50.0,
                        help="share rate aimed at when the difficulty is computed (default 50)")
    parser.add_argument("--threads", type=int, default=1, help="the miner's hashing threads (default 1)")
    args = parser.parse_args(argv)
    if args.minutes * 60 <= WARM_UP_SECONDS:
        parser.error("--minutes must be more than 1: the first minute is the warm-up")
    return args


def benchmark_rate(binary, threads):
    """Hashes a second of the miner on this machine."""
    result = subprocess.run([binary, "--benchmark=%d" % BENCHMARK_SECONDS, "-t", str(threads)],
                            capture_output=True, text=True, timeout=BENCHMARK_SECONDS + 60)
    for line in result.stdout.splitlines():
        match = BENCHMARK_LINE.search(line)
        if match:
            return float(match.group(1))
    sys.exit("no hash rate in the benchmark's output; give --difficulty:\n" + result.stdout + result.stderr)


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for process %d" % pid)


class SubmitCounter:
    """The pool's stdout, read to count the submits it got and keep its last lines."""

    def __init__(self, stream):
        self.count = 0
        self.last_lines = collections.deque(maxlen=20)
        self.port = None
        self._listening = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self.last_lines.append(line.rstrip("\n"))
                if line.startswith("SHARE IGNORED "):
                    self.count += 1
            match = re.match(r"^LISTENING 127\.0\.0\.1:(\d+)$", line)
            if match:
                self.port = int(match.group(1))
                self._listening.set()

    def submits(self):
        with self._lock:
            return self.count

    def wait_for_port(self, timeout):
        if not self._listening.wait(timeout):
            sys.exit("the test pool did not start:\n" + "\n".join(self.last_lines))
        return self.port


def start_pool(difficulty):
    pool = subprocess.Popen([sys.executable, harness.TEST_POOL, "--port", "0", "--ignore-submits",
                             "--difficulty", repr(difficulty)], stdout=subprocess.PIPE, text=True)
    return pool, SubmitCounter(pool.stdout)


def start_miner(port, threads):
    return harness.Process("miner", [harness.miner_binary(), "-o", "stratum+tcp://127.0.0.1:%d" % port,
                                     "-u", harness.WORKER, "-p", harness.PASSWORD, "-t", str(threads), "-q",
                                     "--summary-interval", "0"])


def sample(miner, counter, seconds):
    """(seconds since start, VmRSS kB, submits so far) every SAMPLE_SECONDS, printed as taken."""
    samples = []
    started = time.monotonic()
    while True:
        next_at = started + (len(samples) + 1) * SAMPLE_SECONDS
        if next_at - started > seconds:
            return samples
        time.sleep(max(0.0, next_at - time.monotonic()))
        if not miner.alive():
            print("the miner ended after %.0f s with status %s" % (time.monotonic() - started, miner.proc.returncode))
            return None
        taken = (time.monotonic() - started, resident_kb(miner.proc.pid), counter.submits())
        samples.append(taken)
        print("t=%6.0f s  VmRSS %8d kB  submits %8d" % taken, flush=True)


def report(samples, difficulty):
    """Prints the findings; True if the memory held after the warm-up."""
    elapsed, _, submits = samples[-1]
    sizes = [size for _, size, _ in samples]
    after_warm_up = [size for at, size, _ in samples if at >= WARM_UP_SECONDS]
    growth = max(after_warm_up) - after_warm_up[0]
    print("difficulty %g: %.1f shares a second reached" % (difficulty, submits / elapsed))
    print("VmRSS max - min over the run: %d kB" % (max(sizes) - min(sizes)))
    print("VmRSS growth after the first minute: %d kB (allowed %d kB)" % (growth, ALLOWED_GROWTH_KB))
    return growth <= ALLOWED_GROWTH_KB


def main(argv=None):
    args = parse_args(argv)
    difficulty = args.difficulty
    if difficulty is None:
        rate = benchmark_rate(harness.miner_binary(), args.threads)
        difficulty = rate / (args.shares_per_second * HASHES_PER_DIFFICULTY_1)
        print("benchmark: %.3g H/s on %d thread(s): difficulty %g" % (rate, args.threads, difficulty))
    pool, counter = start_pool(difficulty)
    miner = None
    try:
        miner = start_miner(counter.wait_for_port(harness.START_TIMEOUT), args.threads)
        samples = sample(miner, counter, args.minutes * 60)
        if samples is None:
            print(miner.err.tail())
            return 1
        return 0 if report(samples, difficulty) else 1
    finally:
        if miner is not None:
            miner.signal(signal.SIGINT)
            miner.finish()
        pool.kill()
        pool.wait()


if __name__ == "__main__":
    sys.exit(main())
