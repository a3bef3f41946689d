"""`palvoren --check-pool` against tools/test_pool.py set to each behaviour the
check must tell apart: every report line, in the human form and in --json,
must say what the pool was set to do, and the run must end by itself within
--check-seconds + 15 s whatever the pool does.
"""

import json
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import PASSWORD, WORKER, PoolMinerCase, Process
from test_connections import SOCKS5_PROXY, Ipv6Pool, ListeningProcess, ipv6_loopback_works, make_certificates

CHECK_SECONDS = 3
# Everything the check may still do after --check-seconds.
END_TAIL = 15

# A pool that checks everything and grants everything; its jobs change often
# and its difficulty moves, so the work line has something to count.
WELL_BEHAVED = ["--version-mask", "1fffe000", "--job-interval", "0.5", "--block-interval", "1",
                "--difficulty-after-shares", "2:0.0015"]
# The same pool with every rule and extension the other way.
LAX = ["--version-mask", "1fffe000", "--configure-without-rolling", "--ignore-suggestion",
       "--extranonce-subscribe", "silent", "--no-resume", "--accept-duplicates", "--no-ntime-check",
       "--no-mask-check", "--no-worker-check", "--verdict-delay", "2.1", "--job-interval", "0"]
# No mining.configure at all, and an error for extranonce.subscribe.
REFUSING = ["--extranonce-subscribe", "error", "--job-interval", "0"]

# Each line of the report: the JSON field, then for each pool what the field
# holds and what the human line says.
LINES = [
    ("version rolling", ("extensions", "version_rolling"), {
        "well": ("granted", r"^version rolling: granted, mask 1fffe000$"),
        "lax": ("not granted", r"^version rolling: not granted$"),
        "refusing": ("refused", r'^version rolling: refused \(20 "unknown method"\)$')}),
    ("suggested difficulty", ("extensions", "suggest_difficulty"), {
        "well": ("honoured", r"^suggested difficulty: honoured \(suggested 0\.0005, next set_difficulty 0\.0005\)$"),
        "lax": ("ignored", r"^suggested difficulty: ignored \(suggested 0\.0005, next set_difficulty 0\.001\)$")}),
    ("extranonce.subscribe", ("extensions", "extranonce_subscribe"), {
        "well": ("answered", r"^extranonce\.subscribe: answered$"),
        "lax": ("silent", r"^extranonce\.subscribe: silent$"),
        "refusing": ("refused", r'^extranonce\.subscribe: refused \(20 "not supported"\)$')}),
    ("session resume", ("extensions", "resume"), {
        "well": ("same extranonce1", r"^session resume: same extranonce1$"),
        "lax": ("new extranonce1", r"^session resume: new extranonce1$")}),
]

# The strict probes: the JSON verdict and the human line on the pool that
# checks each rule and on the one that does not.
PROBES = [
    ("duplicate shares", 'rejected 22 "duplicate share" — this pool checks duplicates',
     "ACCEPTED — this pool does not check duplicates"),
    ("ntime 8000 s ahead", 'rejected 20 "ntime out of range" — this pool checks ntime',
     "ACCEPTED — this pool does not check ntime"),
    ("version bits outside the mask", 'rejected 20 "invalid version mask" — this pool checks the version mask',
     "ACCEPTED — this pool does not check the version mask"),
    ("second worker name", 'rejected 24 "unauthorized worker" — this pool checks worker names',
     "ACCEPTED — this pool does not check worker names"),
]
# Rejected by every pool: each line shows the pool's own words.
ALWAYS_REJECTED = [
    ("nonce + 1", r'^nonce \+ 1: rejected 23 "low difficulty share" — this pool checks the proof of work$'),
    ("unknown job id", r'^unknown job id: rejected 21 "job not found" — this pool checks job ids$'),
]

CERTS = {}


def setUpModule():
    directory = tempfile.mkdtemp(prefix="palvoren-check-")
    unittest.addModuleCleanup(shutil.rmtree, directory, True)
    CERTS.update(make_certificates(directory))


class CheckRun:
    """One finished check: its exit status, standard output and how long it took."""

    def __init__(self, process, started):
        process.proc.wait(CHECK_SECONDS + END_TAIL + 30)
        self.seconds = time.monotonic() - started
        process.finish()
        self.status = process.proc.returncode
        self.lines = process.out.snapshot()
        self.errors = process.err.snapshot()

    def report(self):
        return json.loads("\n".join(self.lines))

    def line(self, pattern):
        found = [line for line in self.lines if re.search(pattern, line)]
        if not found:
            raise AssertionError("no line matches %r in:\n%s" % (pattern, "\n".join(self.lines)))
        return found[0]


class PoolCheckCase(PoolMinerCase):
    def start_check(self, *arguments, seconds=CHECK_SECONDS):
        command = harness.miner_command("-t", "1", "--check-seconds", str(seconds), *arguments)
        process = Process("check", command)
        self.addCleanup(process.kill)
        return process

    def check(self, port, *options, url=None, seconds=CHECK_SECONDS):
        started = time.monotonic()
        process = self.start_check("-o", url or "stratum+tcp://127.0.0.1:%d" % port, "-u", WORKER, "-p", PASSWORD,
                                   *options, seconds=seconds)
        run = CheckRun(process, started)
        self.assertLess(run.seconds, seconds + END_TAIL)
        for line in run.lines + run.errors:
            self.assertNotIn(PASSWORD, line)
        return run

    def check_both_forms(self, pool_options, mode="--check-pool=strict", seconds=CHECK_SECONDS):
        """The human report and the JSON one, each from a run against its own pool."""
        runs = []
        for form in ([], ["--json"]):
            pool = self.start_pool(*pool_options)
            runs.append(self.check(pool.port, mode, "--suggest-difficulty", "0.0005", *form, seconds=seconds))
            pool.kill()
        return runs


class ReportLinesTest(PoolCheckCase):
    def test_each_line_says_what_each_pool_was_set_to_do_in_both_forms(self):
        pools = {"well": WELL_BEHAVED, "lax": LAX, "refusing": REFUSING}
        for name, options in pools.items():
            # Not strict: the bad shares have their own test, and slow verdicts would hold the resume back.
            human, machine = self.check_both_forms(options, mode="--check-pool", seconds=4)
            report = machine.report()
            for item, (section, field), answers in LINES:
                if name not in answers:
                    continue
                with self.subTest(pool=name, line=item):
                    value, pattern = answers[name]
                    self.assertEqual(report[section][field], value)
                    human.line(pattern)
            with self.subTest(pool=name, line="usable"):
                self.assertEqual((human.status, machine.status, report["exit_status"]), (0, 0, 0))
                human.line(r"^usable: yes \(exit status 0\)$")
            if name == "well":
                self.check_well_behaved_work(human, report)
            if name == "lax":
                self.check_lax_advice(human, report)

    def check_well_behaved_work(self, human, report):
        work, verdicts = report["work"], report["verdicts"]
        self.assertGreaterEqual(work["jobs"], 3)
        self.assertGreaterEqual(work["clean_jobs"], 1)
        self.assertEqual(work["extranonce2_size"], 4)
        self.assertEqual(work["start_difficulty"], 0.0005)
        self.assertIn(0.0015, work["difficulty_changes"])
        human.line(r"^work: first job after [\d.]+ s, \d+ jobs, one every [\d.]+ s, clean_jobs on [1-9]\d*; "
                   r"start difficulty 0\.0005 .*-> 0\.0015.*; extranonce2 size 4$")
        # The test pool's coinbase pays one script: its address (or the script) is named with the amount.
        self.assertGreaterEqual(len(work["coinbase_outputs"]), 1)
        output = work["coinbase_outputs"][0]
        human.line(r"^coinbase output: %d sat to " % output["satoshis"])
        self.assertGreater(verdicts["accepted"], 0)
        self.assertEqual(verdicts["rejected"], 0)
        self.assertGreater(verdicts["hashrate"], 0)
        human.line(r"^verdicts: accepted [1-9]\d*, rejected 0, stale \d+; round trip median [\d.e-]+ s")
        self.assertEqual(report["connection"]["answered"], "127.0.0.1:%s" % report["connection"]["answered"].split(":")[1])
        self.assertIsNone(report["connection"]["tls"])

    def check_lax_advice(self, human, report):
        advice = " ".join(report["advice"])
        self.assertIn("does not grant version rolling", advice)
        self.assertIn("never answers mining.extranonce.subscribe", advice)
        self.assertIn("does not resume sessions", advice)
        self.assertIn("slow to answer shares", advice)
        self.assertGreater(report["verdicts"]["rtt_median_s"], 2.0)
        human.line(r"^advice: This pool is slow to answer shares")


class StrictProbesTest(PoolCheckCase):
    def test_each_probe_shows_the_answer_and_whether_the_rule_is_checked(self):
        lax = {"duplicate shares": "--accept-duplicates", "ntime 8000 s ahead": "--no-ntime-check",
               "version bits outside the mask": "--no-mask-check", "second worker name": "--no-worker-check"}
        strict_pool = ["--version-mask", "1fffe000", "--job-interval", "0"]
        lax_pool = strict_pool + list(lax.values())
        for pool_options, checks in ((strict_pool, True), (lax_pool, False)):
            human, machine = self.check_both_forms(pool_options)
            lines = {line["check"]: line for line in machine.report()["strict"]}
            for probe, rejected, accepted in PROBES:
                with self.subTest(probe=probe, checks=checks):
                    self.assertEqual(lines[probe]["checks"], checks)
                    self.assertEqual(lines[probe]["verdict"], "rejected" if checks else "ACCEPTED")
                    expected = "%s: %s" % (probe, rejected if checks else accepted)
                    self.assertEqual(lines[probe]["line"], expected)
                    self.assertEqual(human.line("^" + re.escape(probe) + ": "), expected)
            for probe, pattern in ALWAYS_REJECTED:
                with self.subTest(probe=probe, checks=checks):
                    self.assertEqual(lines[probe]["checks"], True)
                    human.line(pattern)
            # What went out is shown beside each answer: the worker of the second worker probe,
            # the job id nobody sent.
            human.line(r'^    sent a share from a second worker name: \["%s-palvoren-check",' % re.escape(WORKER))
            human.line(r'^    sent a share naming a job id the pool never sent: \["%s","palvoren-check-no-such-job"'
                       % re.escape(WORKER))

    def test_duplicates_accepted_is_said_in_exactly_these_words(self):
        pool = self.start_pool("--accept-duplicates", "--job-interval", "0")
        run = self.check(pool.port, "--check-pool=strict")
        self.assertIn("duplicate shares: ACCEPTED — this pool does not check duplicates", run.lines)

    def test_without_strict_no_bad_share_is_sent(self):
        pool = self.start_pool("--job-interval", "0")
        run = self.check(pool.port, "--check-pool", "--json")
        self.assertIsNone(run.report()["strict"])
        submits = pool.received("mining.submit")
        self.assertGreater(len(submits), 0)
        self.assertEqual(pool.stop()["rejected"], 0)


class HopelessStartTest(PoolCheckCase):
    def test_a_start_at_16384_gets_the_suggestion_to_give(self):
        pool = self.start_pool("--difficulty", "16384", "--ignore-suggestion", "--job-interval", "0")
        run = self.check(pool.port, "--check-pool", "--json")
        report = run.report()
        self.assertEqual(report["work"]["start_difficulty"], 16384)
        self.assertEqual(report["verdicts"]["accepted"], 0)
        self.assertGreater(report["verdicts"]["share_time_s"], 3600)
        advice = [line for line in report["advice"] if "--suggest-difficulty" in line]
        self.assertEqual(len(advice), 1, report["advice"])
        # The value is for one share a minute at the rate measured.
        suggested = float(re.search(r"--suggest-difficulty (\S+) ", advice[0]).group(1))
        self.assertAlmostEqual(suggested, report["verdicts"]["hashrate"] * 60 / 2**32, delta=suggested * 0.01)
        self.assertIn("though this pool ignored the suggestion", advice[0])


class UnusablePoolsTest(PoolCheckCase):
    def test_a_refused_worker_exits_2_with_the_pools_words(self):
        pool = self.start_pool("--bad-password", PASSWORD)
        run = self.check(pool.port, "--check-pool")
        self.assertEqual(run.status, 2)
        run.line(r'^usable: no, the pool refused the worker: "24 \\"unauthorized worker\\"" \(exit status 2\)$')

    def test_a_silent_pool_ends_the_run_in_time(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            run = self.check(listener.getsockname()[1], "--check-pool", "--json")
        report = run.report()
        self.assertEqual(run.status, 2)
        self.assertEqual(report["extensions"]["version_rolling"], "no answer")
        self.assertEqual(report["reason"], "the pool never answered mining.subscribe")

    def test_a_pool_that_closes_at_once_ends_the_run_with_the_reason(self):
        closed = []

        def close_each(listener):
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                closed.append(connection)
                connection.close()

        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            threading.Thread(target=close_each, args=(listener,), daemon=True).start()
            run = self.check(listener.getsockname()[1], "--check-pool")
            listener.shutdown(socket.SHUT_RDWR)
        self.assertEqual(run.status, 2)
        # Closed before or after the configure arrived: either way said.
        run.line(r"^the connection ended: (end of stream|connection reset by peer)$")
        run.line(r"^usable: no, the pool never answered mining.subscribe \(exit status 2\)$")

    def test_nothing_listening_is_no_address_answered(self):
        run = self.check(harness.free_port(), "--check-pool")
        self.assertEqual(run.status, 2)
        run.line(r"^the connection ended: Cannot connect to 127\.0\.0\.1:\d+: .*connection refused")
        run.line(r"^usable: no, no address answered \(exit status 2\)$")


class RunControlTest(PoolCheckCase):
    def test_ctrl_c_prints_what_was_found_so_far(self):
        pool = self.start_pool("--job-interval", "0")
        process = self.start_check("-o", "stratum+tcp://127.0.0.1:%d" % pool.port, "-u", WORKER, "-p", PASSWORD,
                                   "--check-pool", "--json", seconds=60)
        pool.wait_for_share()
        started = time.monotonic()
        process.signal(signal.SIGINT)
        run = CheckRun(process, started)
        self.assertLess(run.seconds, 5)
        report = run.report()
        self.assertTrue(report["stopped"])
        self.assertGreater(report["verdicts"]["accepted"], 0)
        self.assertEqual(report["extensions"]["resume"], "not tried")

    def test_tls_pool_reports_protocol_cipher_subject_and_expiry(self):
        pool = self.start_pool("--job-interval", "0", "--tls-cert", CERTS["pool"] + ".pem",
                               "--tls-key", CERTS["pool"] + ".key")
        run = self.check(pool.port, "--check-pool", "--json", "--tls-ca", CERTS["ca"] + ".pem",
                         url="stratum+ssl://127.0.0.1:%d" % pool.port)
        tls = run.report()["connection"]["tls"]
        self.assertRegex(tls["protocol"], r"^TLSv1\.[23]$")
        self.assertTrue(tls["cipher"])
        self.assertIn("CN=pool", tls["subject"])
        self.assertRegex(tls["expiry"], r"\d{4} GMT$")
        self.assertEqual(run.status, 0)

    def test_each_route_says_which_address_answered(self):
        """Direct, over IPv6, and through a SOCKS5 proxy resolving here (socks5) or there (socks5h)."""
        routes = [("socks5", r"^127\.0\.0\.1:%d$", True), ("socks5h", r"^localhost:%d$", False)]
        if ipv6_loopback_works():
            routes.append(("ipv6", r"^\[::1\]:%d$", True))
        for route, answered, resolved_here in routes:
            with self.subTest(route=route):
                if route == "ipv6":
                    pool = Ipv6Pool("--job-interval", "0")
                    self.addCleanup(pool.kill)
                    options = ["-o", "stratum+tcp://[::1]:%d" % pool.port]
                else:
                    pool = self.start_pool("--job-interval", "0")
                    proxy = ListeningProcess("proxy", [sys.executable, SOCKS5_PROXY, "--port", "0"], "127.0.0.1")
                    self.addCleanup(proxy.kill)
                    options = ["-o", "stratum+tcp://localhost:%d" % pool.port,
                               "--proxy", "%s://127.0.0.1:%d" % (route, proxy.port)]
                started = time.monotonic()
                run = CheckRun(self.start_check(*options, "-u", WORKER, "-p", PASSWORD, "--check-pool", "--json"),
                               started)
                connection = run.report()["connection"]
                self.assertRegex(connection["answered"], answered % pool.port)
                if resolved_here:
                    self.assertIn(connection["answered"], connection["addresses"])
                else:
                    self.assertEqual(connection["addresses"], [])
                self.assertEqual(run.status, 0)
                pool.kill()

    def test_usage_errors_exit_1_with_a_clear_line(self):
        url = ["-o", "stratum+tcp://127.0.0.1:1", "-u", WORKER, "-p", PASSWORD]
        cases = [
            (["--check-pool", "--check-seconds", "0", *url], r"Invalid value '?\"?0"),
            (["--check-pool", "--check-seconds", "soon", *url], r"Invalid value .*soon.* --check-seconds"),
            (["--check-pool=loud", *url], r"Invalid value .*loud.* --check-pool"),
            (["--check-pool"], r"--check-pool needs the pool to check: -o URL -u USER -p PASS\."),
            (["--json", *url], r"--check-seconds and --json go with --check-pool\."),
            (["--check-pool", "-o", "http://127.0.0.1:1", "-u", "a", "-p", "b"], r"checks a Stratum pool"),
            (["--check-pool", "-o", "stratum2+tcp://127.0.0.1:1/9auqWEzQDVyd2oe1JVGFLMLHZtCo2FFqZwtKA5gd9xbuEu7PH72",
              "-u", "a", "-p", "b"], r"checks a Stratum v1 pool .*not a V2 one"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                process = Process("check", harness.miner_command(*arguments))
                self.addCleanup(process.kill)
                process.finish()
                self.assertEqual(process.proc.returncode, 1)
                self.assertTrue(any(re.search(message, line) for line in process.err.snapshot()),
                                process.err.snapshot())


if __name__ == "__main__":
    unittest.main()
