"""Benchmark, not a test: the hash rate of a miner at the local test pool with
the dashboard open (the page's four requests every 2 s, as the browser makes
them) and without, in alternating rounds. The rate is the run's average from
the last summary line.

    python3 tests/integration/dashboard_cost.py [rounds] [seconds]
"""

import re
import signal
import statistics
import sys
import threading
import time
import urllib.request

import harness

PAGE_REQUESTS = ("/status", "/history", "/events")
UNITS = {"H/s": 1, "kH/s": 1e3, "MH/s": 1e6, "GH/s": 1e9}


def poll_like_the_page(port, stop):
    base = "http://127.0.0.1:%d" % port
    with urllib.request.urlopen(base + "/", timeout=5) as reply:
        reply.read()
    while not stop.wait(2.0):
        for path in PAGE_REQUESTS:
            with urllib.request.urlopen(base + path, timeout=5) as reply:
                reply.read()


def one_round(pool_port, seconds, with_page):
    api_port = harness.free_port()
    miner = harness.MinerProcess(pool_port, "-q", "--api", "127.0.0.1:%d" % api_port, "--state-dir", "none",
                                 stats_interval=None)
    try:
        miner.out.wait_for(r"^\[api\] serving ")
        stop = threading.Event()
        poller = threading.Thread(target=poll_like_the_page, args=(api_port, stop), daemon=True)
        if with_page:
            poller.start()
        time.sleep(seconds)
        stop.set()
        miner.signal(signal.SIGTERM)
        _, match = miner.out.wait_for(r"^\[summary\] .*\| \S+ (\S+) \(avg (\S+),", 10)
        return float(match.group(2)) * UNITS[match.group(1)]
    finally:
        miner.kill()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    # Shares rare enough not to matter: about one a minute.
    pool = harness.PoolProcess("--difficulty", "1", "--job-interval", "30")
    rates = {False: [], True: []}
    try:
        for index in range(rounds):
            for with_page in ((False, True) if index % 2 == 0 else (True, False)):
                rate = one_round(pool.port, seconds, with_page)
                rates[with_page].append(rate)
                print("round %d %-12s %.2f MH/s" % (index + 1, "page open" if with_page else "no page", rate / 1e6),
                      flush=True)
    finally:
        pool.kill()
    for with_page, label in ((False, "no page"), (True, "page open")):
        values = rates[with_page]
        print("%-10s best %.2f MH/s, median %.2f MH/s" % (label, max(values) / 1e6, statistics.median(values) / 1e6))


if __name__ == "__main__":
    main()
