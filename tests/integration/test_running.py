"""The real miner run the way a long-running install runs it: quiet with
summaries, stopped by signals, configured from a file, watched through its
status API, and hashing at idle priority.
"""

import json
import os
import re
import signal
import socket
import tempfile
import time
import unittest

import harness
from harness import (PASSWORD, SLOWDOWN, SUMMARY, TIMEOUT, WORKER, PoolMinerCase, Process, exit_within, http,
                     last_summary_accepted, metric_values)

# Everything a quiet miner may print on stdout: start-up, connection events, verdicts, summaries and the stop.
QUIET_STDOUT = re.compile(r"^(Hashing engine: |Connecting to mining pool |\[StratumClient\] Opened TCP socket"
                          r"|\[StratumClient\] Connected to the pool at |\[share\] accepted \d+/\d+, difficulty "
                          r"|\[summary\] |Stopping on SIG(INT|TERM) )")
# A few shares a second on one core, well under the miner's 50 a second limit even on a fast core, and about as
# many under the sanitizers.
EASY_DIFFICULTY = 0.002 / SLOWDOWN
EASY = ("--job-interval", "0", "--difficulty", repr(EASY_DIFFICULTY))
SCHED_IDLE = 5


def serve_without_verdicts(pool_side):
    """Subscribes and authorizes the miner, gives it a job, and returns after its first share, unanswered."""
    for reply in ([[["mining.notify", "s1"]], "0a0b0c0d", 4], True):
        request = json.loads(pool_side.readline())
        pool_side.write(json.dumps({"id": request["id"], "result": reply, "error": None}).encode() + b"\n")
        pool_side.flush()
    pool_side.write(b'{"id":null,"method":"mining.set_difficulty","params":[0.0002]}\n'
                    b'{"id":null,"method":"mining.notify","params":["1","%s","aabb","ccdd",[],"20000000",'
                    b'"1d00ffff","5ba350df",true]}\n' % (b"0" * 64))
    pool_side.flush()
    while json.loads(pool_side.readline()).get("method") != "mining.submit":
        pass


class CleanStopTest(PoolMinerCase):
    def test_quiet_run_prints_summaries_and_stops_on_sigterm_with_the_pools_count(self):
        pool = self.start_pool(*EASY)
        miner = self.start_miner(pool.port, "-q", "--summary-interval", "5", stats_interval=None)
        pool.wait_for_share()
        arrivals = []
        index = -1
        for _ in range(3):
            index, _ = miner.out.wait_for(SUMMARY, TIMEOUT, index + 1)
            arrivals.append(time.monotonic())
        time.sleep(1.0)
        gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
        for gap in gaps:
            self.assertGreater(gap, 4.0, gaps)
            self.assertLess(gap, 6.5 * SLOWDOWN, gaps)

        miner.signal(signal.SIGTERM)
        self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()
        tally = pool.stop()
        self.assertGreater(tally["accepted"], 0)
        self.assertRegex(miner.out.snapshot()[-1], SUMMARY)
        self.assertEqual(last_summary_accepted(miner), tally["accepted"])
        self.assertEqual(tally["rejected"], 0)

        unexpected = [line for line in miner.out.snapshot() if not QUIET_STDOUT.search(line)]
        self.assertEqual(unexpected, [])
        self.assertEqual(miner.err.snapshot(), [])

    def test_sigint_stops_cleanly_and_a_second_one_quits_at_once(self):
        pool = self.start_pool(*EASY)
        miner = self.start_miner(pool.port, "-q", stats_interval=None)
        pool.wait_for_share(start=pool.wait_for_share()[0] + 1)
        miner.signal(signal.SIGINT)
        self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()
        self.assertEqual(last_summary_accepted(miner), pool.stop()["accepted"])
        self.assertRegex(miner.out.snapshot()[-1], SUMMARY)

        # Unanswered shares hold the first stop for a second: the second SIGINT surely finds it running.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            miner = self.start_miner(listener.getsockname()[1], "-q", stats_interval=None)
            connection, _ = listener.accept()
            with connection, connection.makefile("rwb") as pool_side:
                serve_without_verdicts(pool_side)
                miner.signal(signal.SIGINT)
                miner.out.wait_for(r"^Stopping on SIGINT ")
                miner.signal(signal.SIGINT)
                # 130, not 0: the second signal ended it, not the first stop's wait.
                self.assertEqual(exit_within(miner, 0.9 * SLOWDOWN), 130)

    def test_sigterm_ends_the_wait_for_a_pool_that_is_down(self):
        miner = self.start_miner(harness.free_port(), "-q", stats_interval=None)
        miner.err.wait_for(r"reconnecting in 1 s$")
        miner.signal(signal.SIGTERM)
        self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()
        self.assertEqual(last_summary_accepted(miner), 0)

    def test_sigterm_ends_the_wait_for_a_pool_that_never_answers(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            miner = self.start_miner(silent.getsockname()[1], "-q", stats_interval=None)
            miner.out.wait_for(r"^\[StratumClient\] Opened TCP socket")
            miner.signal(signal.SIGTERM)
            self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()
        self.assertEqual(last_summary_accepted(miner), 0)

    def test_default_output_keeps_the_protocol_lines_and_summarises_only_at_exit(self):
        pool = self.start_pool(*EASY)
        miner = self.start_miner(pool.port)
        pool.wait_for_share()
        miner.out.wait_for(r"^\[StratumClient::recv_once\] Received server->client response \d+: ")
        miner.out.wait_for(r"^\[StratumClient::recv_once\] Share accepted \(request \d+\)$")
        miner.signal(signal.SIGTERM)
        self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()
        self.assertEqual([index for index, _ in miner.out.find_all(SUMMARY)], [len(miner.out.snapshot()) - 1])
        self.assertEqual(miner.out.find_all(r"^\[share\] "), [])
        self.assertEqual(last_summary_accepted(miner), pool.stop()["accepted"])


class ConfigFileTest(PoolMinerCase):
    def write_config(self, text, mode=0o600):
        handle, path = tempfile.mkstemp(suffix=".json")
        self.addCleanup(os.unlink, path)
        with os.fdopen(handle, "w") as file:
            file.write(text)
        os.chmod(path, mode)
        return path

    def start_configured_miner(self, path, *options):
        miner = Process("miner", [harness.miner_binary(), "-c", path, *options])
        self.addCleanup(miner.kill)
        return miner

    def test_password_from_the_file_reaches_the_pool_and_nothing_else(self):
        pool = self.start_pool(*EASY)
        path = self.write_config(json.dumps({
            "url": "stratum+tcp://127.0.0.1:%d" % pool.port, "user": WORKER, "pass": PASSWORD,
            "threads": 1, "quiet": True, "summary-interval": 1}))
        miner = self.start_configured_miner(path)
        pool.wait_for_share(start=pool.wait_for_share()[0] + 1)
        with open("/proc/%d/cmdline" % miner.proc.pid, "rb") as cmdline:
            self.assertNotIn(PASSWORD.encode(), cmdline.read())
        authorize = pool.received("mining.authorize")
        self.assertEqual(authorize[0][1]["params"], [WORKER, PASSWORD])
        miner.out.wait_for(SUMMARY)

        miner.signal(signal.SIGTERM)
        self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()
        self.assertEqual(last_summary_accepted(miner), pool.stop()["accepted"])
        for log in (miner.out, miner.err):
            self.assertEqual([line for line in log.snapshot() if PASSWORD in line], [], log.name)

    def test_a_password_file_others_can_read_gets_a_warning(self):
        pool = self.start_pool(*EASY)
        path = self.write_config(json.dumps({
            "url": "stratum+tcp://127.0.0.1:%d" % pool.port, "user": WORKER, "pass": PASSWORD}), mode=0o644)
        miner = self.start_configured_miner(path, "-q")
        miner.err.wait_for(re.escape(path))
        pool.wait_for_share()
        for log in (miner.out, miner.err):
            self.assertEqual([line for line in log.snapshot() if PASSWORD in line], [], log.name)

    def test_a_broken_file_exits_1_with_one_line_naming_it(self):
        cases = {
            "syntax": ('{"url": "stratum+tcp://127.0.0.1:3333",\n  "user": }', r"line 2, column"),
            "unknown key": ('{"url": "stratum+tcp://127.0.0.1:3333", "colour": true}', r"colour"),
            "wrong type": ('{"url": "stratum+tcp://127.0.0.1:3333", "threads": "%s"}' % PASSWORD, r"threads"),
        }
        for name, (text, detail) in cases.items():
            with self.subTest(name):
                path = self.write_config(text)
                miner = self.start_configured_miner(path, "-u", WORKER)
                self.assertEqual(exit_within(miner, 10.0 * SLOWDOWN), 1)
                miner.finish()
                self.assertEqual(len(miner.err.snapshot()), 1, miner.err.snapshot())
                self.assertIn(path, miner.err.snapshot()[0])
                self.assertRegex(miner.err.snapshot()[0], detail)
                self.assertEqual([line for line in miner.out.snapshot() + miner.err.snapshot()
                                  if PASSWORD in line], [])


class StatusApiTest(PoolMinerCase):
    def start_api_miner(self, pool):
        port = harness.free_port()
        miner = self.start_miner(pool.port, "-q", "--api", "127.0.0.1:%d" % port, stats_interval=None)
        miner.out.wait_for(r"^\[api\] serving http://127\.0\.0\.1:%d/status and /metrics$" % port)
        return miner, port

    def test_status_and_metrics_agree_with_the_pool(self):
        pool = self.start_pool(*EASY)
        miner, port = self.start_api_miner(pool)
        pool.wait_for_share(start=pool.wait_for_share()[0] + 1)
        tally = pool.stop()
        # The verdicts the pool sent before it went are the miner's final counts.
        deadline = time.monotonic() + TIMEOUT
        while True:
            status = json.loads(http(port)[1])
            if status["shares"]["accepted"] == tally["accepted"] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status["shares"]["accepted"], tally["accepted"])
        self.assertEqual(status["shares"]["rejected"], tally["rejected"])
        self.assertGreaterEqual(status["shares"]["sent"], tally["accepted"])
        self.assertEqual(status["difficulty"], EASY_DIFFICULTY)
        self.assertEqual(status["threads"], 1)
        self.assertGreater(status["hashes"], 0)
        self.assertGreater(status["best_share"], EASY_DIFFICULTY)
        self.assertIn("url", status["pool"])

        code, text = http(port, path="/metrics")
        self.assertEqual(code, 200)
        metrics = metric_values(text)
        self.assertEqual(metrics['palvoren_shares_total{result="accepted"}'], tally["accepted"])
        self.assertEqual(metrics['palvoren_shares_total{result="rejected"}'], tally["rejected"])
        self.assertEqual(metrics["palvoren_pool_difficulty"], EASY_DIFFICULTY)
        self.assertGreaterEqual(metrics["palvoren_hashes_total"], status["hashes"])
        self.assertIn("# TYPE palvoren_hashes_total counter", text)

    def test_an_address_that_cannot_be_bound_exits_1_with_one_line(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            miner = self.start_miner(harness.free_port(), "--api", "127.0.0.1:%d" % port, stats_interval=None)
            self.assertEqual(exit_within(miner, 10.0 * SLOWDOWN), 1)
        miner.finish()
        self.assertEqual(miner.err.snapshot(), ["Cannot serve the status API on 127.0.0.1:%d." % port])

    def test_bad_requests_are_refused_while_mining_goes_on(self):
        pool = self.start_pool(*EASY)
        miner, port = self.start_api_miner(pool)
        pool.wait_for_share()
        self.assertEqual(http(port, path="/nothing")[0], 404)
        self.assertEqual(http(port, method="POST", body=b"x")[0], 405)
        self.assertEqual(http(port, method="DELETE", path="/metrics")[0], 405)
        self.assertEqual(http(port, path="/" + "a" * 20000)[0], 431)
        # Refused on its head: the announced body is never waited for.
        with socket.create_connection(("127.0.0.1", port), timeout=5 * SLOWDOWN) as raw:
            raw.sendall(b"POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n")
            reply = raw.recv(64)
        self.assertRegex(reply, rb"^HTTP/1\.1 405 ")

        after = len(pool.out.snapshot())
        pool.wait_for_share(start=after)
        self.assertEqual(http(port)[0], 200)
        self.assertTrue(miner.alive())
        self.assertEqual(pool.stop()["rejected"], 0)


def thread_stats(pid):
    """{thread id: (cpu ticks, policy, nice)} of every thread of the process."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as file:
                fields = file.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/task/%s/sched" % (pid, tid)) as file:
                policy = int(re.search(r"^policy\s*:\s*(\d+)$", file.read(), re.M).group(1))
        except FileNotFoundError:
            continue
        # Fields after the name, from state (field 3): utime 14, stime 15, nice 19.
        threads[tid] = (int(fields[11]) + int(fields[12]), policy, int(fields[16]))
    return threads


class PriorityTest(PoolMinerCase):
    def busiest_thread(self, *options):
        """(ticks, policy, nice) of the thread that used the most CPU while mining.

        Counted from the first share on: the start-up engine trial runs on the
        main thread at normal priority, and a lucky early share could leave it
        ahead of a hashing thread at idle priority on a busy machine."""
        pool = self.start_pool(*EASY)
        miner = self.start_miner(pool.port, "-q", *options, stats_interval=None)
        pool.wait_for_share()
        before = thread_stats(miner.proc.pid)
        deadline = time.monotonic() + TIMEOUT
        while True:
            time.sleep(0.2)
            now = thread_stats(miner.proc.pid)
            busiest = max((ticks - before.get(tid, (0,))[0], policy, nice) for tid, (ticks, policy, nice) in now.items())
            # Half a second of CPU: far more than the loop and the API use in that time.
            if busiest[0] >= 50 or time.monotonic() > deadline:
                return busiest

    def test_the_hashing_thread_runs_at_idle_priority_unless_asked_otherwise(self):
        if SLOWDOWN > 1:
            self.skipTest("under a sanitizer its runtime's own threads can be the busiest")
        ticks, policy, nice = self.busiest_thread()
        self.assertGreater(ticks, 0)
        self.assertTrue(policy == SCHED_IDLE or nice == 19, (policy, nice))

        ticks, policy, nice = self.busiest_thread("--priority", "normal")
        self.assertEqual((policy, nice), (0, 0))


if __name__ == "__main__":
    unittest.main()
