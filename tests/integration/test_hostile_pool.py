"""The real miner against every scenario of tools/hostile_pool.py.

Each scenario plays one bad input and then behaves. Whatever the input, the
miner must still be running, must have said what it made of the input, must
get a share accepted on the good job that follows, and must never have sent a
share the pool rejects. Its output must stay printable: pool bytes never
reach the terminal raw.
"""

import concurrent.futures
import json
import re
import subprocess
import sys
import unittest

import harness
from harness import HOSTILE_POOL, PASSWORD, MinerProcess, PoolProcess

# Runs in parallel: each miner hashes on one thread, each run mostly waits.
PARALLEL_RUNS = 3
# Lines about the input are printed before the share that follows it; this
# only covers the two streams being read at different paces.
LINE_TIMEOUT = 15.0 * harness.SLOWDOWN
NOT_NULL = object()

UNUSABLE = r"^\[StratumClient::mining_subscribe\] Unusable subscription: "
BACKOFF = r"^\[StratumClient::spin_forever\] Connection to the pool is down; reconnecting in 1 s$"
JOB_REFUSED = r"^\[MiningWork::MiningWork\] (Unexpected input JSON!$|Refused job: )"
DIFFICULTY_IGNORED = r"^\[StratumClient::spin_forever\] Ignoring mining\.set_difficulty without a positive finite"
BELOW_FLOOR = r"^\[StratumClient::spin_forever\] Ignoring mining\.set_difficulty below 2\^-32, where every hash is a share: "
NOT_JSON = r"^\[StratumClient::recv_once\] JSON exception: "
LINE_SKIPPED = r"^\[StratumClient::recv_once\] Receive buffer full: skipping a line longer than 15999 bytes$"
NOT_OURS = r"^\[StratumClient::recv_once\] Response id \S+ is not one of ours; dropped$"
SILENCE = r"^\[StratumClient::recv_once\] No data from the pool for 2 s; the connection is dead$"
ASKED_TO_RECONNECT = r"^\[StratumClient::spin_forever\] Pool asked to reconnect to 127\.0\.0\.1:(\d+) in 0 s$"


def updated_to(text):
    return r"^\[StratumClient::spin_forever\] Received mining\.set_difficulty updated to %s$" % re.escape(text)


def unsupported(request_id):
    return {"id": request_id, "result": None, "error": [20, "unsupported method", None]}


class Expect:
    """What the miner must show for a scenario.

    stderr, stdout: patterns that must each match a line.
    each_input: (stream, pattern) matching at least one line per piece of input.
    absent: patterns that must match no line of either stream.
    reconnect: whether the miner must open a second connection, or keep its first.
    replies: request id -> the miner's answer (NOT_NULL: any non-null value).
    quiet: nothing at all on stderr.
    """

    def __init__(self, stderr=(), stdout=(), each_input=None, absent=(), reconnect=False, replies=None,
                 quiet=False, miner=(), check=None):
        self.stderr = stderr
        self.stdout = stdout
        self.each_input = each_input
        self.absent = absent
        self.reconnect = reconnect
        self.replies = replies or {}
        self.quiet = quiet
        self.miner = miner
        self.check = check


def refused_subscription(problem):
    return Expect(stderr=[UNUSABLE + problem, BACKOFF], reconnect=True)


def refused_jobs(detail=""):
    return Expect(each_input=("err", JOB_REFUSED + detail))


def connected_to_second_port(run):
    alternate = int(run.pool_out.wait_for(r"^ALSO LISTENING 127\.0\.0\.1:(\d+)$")[1].group(1))
    ports = [int(m.group(1)) for _, m in run.pool_out.find_all(r"^CONNECT \S+ xnonce1=\S+ port=(\d+)$")]
    return ports == [run.port, alternate] or "connections on ports %s, not [%d, %d]" % (ports, run.port, alternate)


def connected_to_same_port(run):
    ports = [int(m.group(1)) for _, m in run.pool_out.find_all(r"^CONNECT \S+ xnonce1=\S+ port=(\d+)$")]
    return ports == [run.port, run.port] or "connections on ports %s, not twice %d" % (ports, run.port)


EXPECT = {
    "subscribe-null-result": refused_subscription("the result is not"),
    "subscribe-error": refused_subscription("the result is not"),
    "subscribe-short-result": refused_subscription("the result is not"),
    "subscribe-xnonce1-number": refused_subscription("extranonce1"),
    "subscribe-xnonce1-odd": refused_subscription("extranonce1"),
    "subscribe-xnonce1-not-hex": refused_subscription("extranonce1"),
    "subscribe-xnonce1-10kb": refused_subscription("extranonce1"),
    "subscribe-xnonce2-negative": refused_subscription("extranonce2 size"),
    "subscribe-xnonce2-fraction": refused_subscription("extranonce2 size"),
    "subscribe-xnonce2-string": refused_subscription("extranonce2 size"),
    "subscribe-xnonce2-huge": refused_subscription("extranonce2 size"),
    "subscribe-xnonce2-zero": Expect(quiet=True),

    "notify-missing-params": refused_jobs(),
    "notify-8-params": refused_jobs(),
    "notify-10-params": refused_jobs(),
    "notify-wrong-types": refused_jobs(r"element \d \(\w+\) must be"),
    "notify-clean-jobs-string": refused_jobs(r"element 8 \(clean_jobs\) must be a boolean"),
    "notify-bad-version": refused_jobs("version"),
    "notify-bad-nbits": refused_jobs("nbits"),
    "notify-bad-ntime": refused_jobs("ntime"),
    "notify-bad-prevhash": refused_jobs("prev_hash"),
    "notify-bad-branch": refused_jobs("merkle branch"),
    "notify-coinbase-odd": refused_jobs("coinbase[12]"),
    "notify-10000-branches": Expect(stderr=[LINE_SKIPPED]),
    "notify-coinbase-1mb": Expect(stderr=[LINE_SKIPPED]),
    "notify-huge-job-id": refused_jobs("job_id must be 1 to 128"),

    "difficulty-no-params": Expect(each_input=("err", DIFFICULTY_IGNORED)),
    "difficulty-string": Expect(each_input=("err", DIFFICULTY_IGNORED)),
    "difficulty-null": Expect(each_input=("err", DIFFICULTY_IGNORED)),
    "difficulty-zero": Expect(each_input=("err", DIFFICULTY_IGNORED)),
    "difficulty-negative": Expect(each_input=("err", DIFFICULTY_IGNORED)),
    "difficulty-nan-text": Expect(each_input=("err", NOT_JSON)),
    # Positive and finite, so taken as it is; the pool follows it with its
    # real difficulty.
    "difficulty-huge": Expect(stdout=[updated_to("1e+308")]),
    # Below 2^-32 every hash is a share: refused, the last good value kept.
    "difficulty-tiny": Expect(stderr=[BELOW_FLOOR], absent=[updated_to("1e-308")]),
    "difficulty-near-zero": Expect(each_input=("err", BELOW_FLOOR), absent=[r"shares not sent"]),

    "long-line": Expect(stderr=[LINE_SKIPPED]),
    "lines-at-buffer-size": Expect(stderr=[LINE_SKIPPED], stdout=[updated_to("0.0011")],
                                   absent=[updated_to("0.0012")]),
    "nul-bytes": Expect(each_input=("err", NOT_JSON), absent=[updated_to("0.0012")]),
    "invalid-utf8": Expect(each_input=("err", NOT_JSON), absent=[r"Message from pool", r"Version: 20000000.*bad"]),
    "nested-10000": Expect(stderr=[NOT_JSON, JOB_REFUSED]),
    "response-ids": Expect(each_input=("err", NOT_OURS), stdout=[r"Share accepted \(request 2\)$"],
                           absent=[r"Share rejected"]),
    # No queue: each job replaces the one before, so the good job after the
    # flood is mined at once.
    "notify-flood": Expect(),
    "slow-drip": Expect(stdout=[updated_to("0.0011")]),
    # Awaited by time, not by receive calls: no reconnect.
    "byte-replies": Expect(quiet=True),
    "reset-mid-line": Expect(stderr=[r"^\[StratumClient::recv_once\] Connection (closed|error: Connection reset by peer)$",
                                     BACKOFF], reconnect=True),
    "silent": Expect(stderr=[SILENCE], reconnect=True, miner=("--pool-timeout", "2")),
    "silent-after-work": Expect(stderr=[SILENCE], reconnect=True, miner=("--pool-timeout", "2")),

    "request-get-version": Expect(replies={
        101: {"id": 101, "result": "Palvoren/1.0.0", "error": None},
        "v-7": {"id": "v-7", "result": "Palvoren/1.0.0", "error": None}}),
    "request-ping": Expect(replies={102: {"id": 102, "result": "pong", "error": None}}),
    "request-show-message": Expect(
        stdout=["^" + re.escape(r'[StratumClient::spin_forever] Message from pool: "hi\x07\x1b[2Jthere\x0d\x0aend"')
                + "$"],
        replies={103: {"id": 103, "result": True, "error": None}}),
    "request-reconnect-long-host": Expect(
        stderr=[r'^\[StratumClient::spin_forever\] Refused client\.reconnect to another host: "h{20}'],
        replies={104: {"id": 104, "result": None, "error": NOT_NULL}}),
    "request-reconnect-port": Expect(stderr=[ASKED_TO_RECONNECT], reconnect=True, check=connected_to_second_port),
    "request-reconnect-empty": Expect(stderr=[ASKED_TO_RECONNECT], reconnect=True, check=connected_to_same_port),
    "request-unknown": Expect(
        stderr=[r"^\[StratumClient::spin_forever\] Unsupported request from pool: .*mining\.frobnicate",
                r"^\[StratumClient::spin_forever\] Unexpected message from server: .*client\.frobnicate"],
        replies={107: unsupported(107), 108: unsupported(108)}),
}


class Run:
    """One scenario's processes and what they printed; failure is the first
    expectation that did not show up in time."""

    def __init__(self, name):
        self.name = name
        self.failure = None
        self.alive = False
        self.tally = None
        self.port = None
        self.inputs = 0
        self.replies = {}
        self.pool_out = self.miner_out = self.miner_err = None


def wait_for_replies(pool, replies):
    found = {}
    for request_id in replies:
        pattern = r'^RECV (\{.*"id":%s[,}].*)$' % re.escape(json.dumps(request_id))
        message = json.loads(pool.out.wait_for(pattern, LINE_TIMEOUT)[1].group(1))
        found[request_id] = message
    return found


def run_scenario(name):
    expect = EXPECT.get(name, Expect())
    run = Run(name)
    pool = miner = None
    try:
        pool = PoolProcess("--scenario", name, "--job-interval", "0", script=HOSTILE_POOL)
        run.port, run.pool_out = pool.port, pool.out
        miner = MinerProcess(pool.port, *expect.miner)
        run.miner_out, run.miner_err = miner.out, miner.err
        played_at, played = pool.out.wait_for(r"^PLAYED %s inputs=(\d+)$" % re.escape(name))
        run.inputs = int(played.group(1))
        resumed_at, _ = pool.out.wait_for(r"^RESUMED job=(\S+)$", start=played_at)
        # Any share after the pool resumed shows the miner mining on: the job
        # it resumed with may be replaced by a newer one before a share is
        # found. A rejected share ends the wait at once: it fails the run anyway.
        _, share = pool.out.wait_for(r"^SHARE (ACCEPTED job=\S+ |REJECTED )", start=resumed_at)
        if share.group(1) == "REJECTED ":
            raise AssertionError("the pool rejected a share: " + share.string)
        for pattern in expect.stderr:
            miner.err.wait_for(pattern, LINE_TIMEOUT)
        for pattern in expect.stdout:
            miner.out.wait_for(pattern, LINE_TIMEOUT)
        if expect.each_input:
            stream, pattern = expect.each_input
            (miner.err if stream == "err" else miner.out).wait_for_count(pattern, run.inputs, LINE_TIMEOUT)
        run.replies = wait_for_replies(pool, expect.replies)
        run.alive = miner.alive()
        # The miner goes first: it would only log the pool's going away.
        miner.kill()
        run.tally = pool.stop()
    except AssertionError as error:
        run.failure = str(error)
    finally:
        for process in (miner, pool):
            if process is not None:
                process.kill()
    return run


def listed_scenarios():
    listing = subprocess.run([sys.executable, HOSTILE_POOL, "--list-scenarios"], capture_output=True,
                             text=True, check=True, timeout=harness.START_TIMEOUT).stdout
    return [line.split()[0] for line in listing.splitlines()]


def reply_problem(expected, actual):
    """None when the reply has exactly the expected members and values."""
    if set(actual) != set(expected):
        return "reply %s, expected the members %s" % (json.dumps(actual), sorted(expected))
    for key, value in expected.items():
        if actual[key] is None if value is NOT_NULL else actual[key] != value:
            return "reply %s: %r is wrong" % (json.dumps(actual), key)
    return None


class HostilePoolTest(unittest.TestCase):
    def test_every_scenario_has_its_expectations(self):
        self.assertEqual(sorted(listed_scenarios()), sorted(EXPECT))

    def test_miner_survives_each_scenario_and_mines_on(self):
        names = listed_scenarios()
        with concurrent.futures.ThreadPoolExecutor(PARALLEL_RUNS) as runner:
            runs = list(runner.map(run_scenario, names))
        for run in runs:
            with self.subTest(scenario=run.name):
                self.check(run, EXPECT.get(run.name, Expect()))

    def check(self, run, expect):
        if run.failure:
            self.fail(run.failure)
        self.assertTrue(run.alive, "the miner died")
        self.assertEqual(run.tally["rejected"], 0, "the miner sent shares the pool rejected")
        connections = len(run.pool_out.find_all(r"^CONNECT "))
        if expect.reconnect:
            self.assertGreaterEqual(connections, 2, "the miner did not reconnect")
        else:
            self.assertEqual(connections, 1, "the miner reconnected")
        for pattern in expect.absent:
            shown = run.miner_out.find_all(pattern) + run.miner_err.find_all(pattern)
            self.assertEqual(shown, [], "the miner printed a line matching %r" % pattern)
        if expect.quiet:
            self.assertEqual(run.miner_err.snapshot(), [])
        for request_id, expected in expect.replies.items():
            problem = reply_problem(expected, run.replies[request_id])
            self.assertIsNone(problem, problem)
        if expect.check:
            verdict = expect.check(run)
            self.assertIs(verdict, True, verdict)
        for log in (run.miner_out, run.miner_err):
            raw = log.unprintable()
            if raw:
                self.fail("%s: %d lines with raw bytes from the pool, the first: %r"
                          % (log.name, len(raw), raw[0][:200]))
            self.assertEqual([line for line in log.snapshot() if PASSWORD in line], [])


if __name__ == "__main__":
    unittest.main()
