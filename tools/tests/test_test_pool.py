"""Drives tools/test_pool.py as a subprocess with a tiny hashlib miner."""

import fractions
import hashlib
import itertools
import json
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from child_stop import stop_process

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
POOL = os.path.join(TOOLS, "test_pool.py")
VECTORS = os.path.join(os.path.dirname(TOOLS), "tests", "data", "blocks.json")
DIFF1 = 0xFFFF << 208
# About 4300 hashes a share: milliseconds for this Python miner.
EASY = "0.000001"
TIMEOUT = 5.0


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def target_for(difficulty):
    return int(DIFF1 / fractions.Fraction(difficulty))


def header_prefix(job, xnonce1, xnonce2, ntime):
    """The 76 header bytes before the nonce, built the way any pool checks them."""
    _id, prev_hash, coinb1, coinb2, branch, version, nbits = job[:7]
    root = sha256d(bytes.fromhex(coinb1 + xnonce1 + xnonce2 + coinb2))
    for step in branch:
        root = sha256d(root + bytes.fromhex(step))
    prev = bytes.fromhex(prev_hash)
    prev = b"".join(prev[i:i + 4][::-1] for i in range(0, 32, 4))
    return (struct.pack("<I", int(version, 16)) + prev + root
            + struct.pack("<II", int(ntime, 16), int(nbits, 16)))


def hash_value(prefix, nonce):
    return int.from_bytes(sha256d(prefix + struct.pack("<I", nonce)), "little")


def search_nonce(prefix, accept):
    """First nonce whose hash value satisfies accept(value)."""
    return next(n for n in itertools.count() if accept(hash_value(prefix, n)))


def pool_command(*options):
    # -S: no site packages, so the pool proves it needs only the standard library.
    return [sys.executable, "-S", POOL, *options]


class PoolProcess:
    """The pool under test, with its stdout lines read as they come."""

    def __init__(self, *options, ignore_sigint=False):
        # A background job of a non-interactive shell starts with SIGINT ignored.
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
        self.proc = subprocess.Popen(pool_command("--port", "0", *options),
                                     stdout=subprocess.PIPE, text=True, preexec_fn=ignore)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = int(self.expect(r"LISTENING 127\.0\.0\.1:(\d+)").group(1))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern):
        """Skip ahead to the next stdout line matching pattern and return its match."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no line matching %r in:\n%s"
                                     % (pattern, "\n".join(self.seen)))
            self.seen.append(line)
            match = re.fullmatch(pattern, line)
            if match:
                return match

    def stop(self, signum):
        return stop_process(self.proc, TIMEOUT, signum)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(TIMEOUT)
        self.reader.join(TIMEOUT)
        self.proc.stdout.close()


class Client:
    """A Stratum connection that keeps notifications aside while waiting for replies."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        self.ids = itertools.count(1)
        self.arrived = []
        self.pending = []

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, method, params):
        request_id = next(self.ids)
        self.send_raw(json.dumps({"id": request_id, "method": method,
                                  "params": params}).encode() + b"\n")
        return request_id

    def read(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("pool closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        message = json.loads(line)
        self.arrived.append(message)
        return message

    def call(self, method, params):
        request_id = self.send(method, params)
        while True:
            message = self.read()
            if message.get("id") == request_id and "method" not in message:
                return message
            self.pending.append(message)

    def notification(self, method):
        for message in self.pending:
            if message["method"] == method:
                self.pending.remove(message)
                return message["params"]
        while True:
            message = self.read()
            if message.get("method") == method:
                return message["params"]
            self.pending.append(message)

    def closed_by_pool(self):
        try:
            while True:
                self.read()
        except EOFError:
            return True
        except socket.timeout:
            return False


class Miner(Client):
    """A client that subscribes, authorizes and finds shares with hashlib."""

    def handshake(self, user="alice", password="x"):
        self.user = user
        _subs, self.xnonce1, self.xnonce2_size = self.call("mining.subscribe", [])["result"]
        self.authorize_reply = self.call("mining.authorize", [user, password])
        self.difficulty = self.notification("mining.set_difficulty")[0]
        self.job = self.notification("mining.notify")
        return self

    def share(self, job, difficulty, meets=True, xnonce2=None):
        """Submit params for job whose hash meets (or misses) the difficulty's target."""
        xnonce2 = "00" * self.xnonce2_size if xnonce2 is None else xnonce2
        prefix = header_prefix(job, self.xnonce1, xnonce2, job[7])
        target = target_for(difficulty)
        nonce = search_nonce(prefix, lambda value: (value <= target) == meets)
        return [self.user, job[0], xnonce2, job[7], "%08x" % nonce]

    def submit(self, params):
        return self.call("mining.submit", params)


def error_code(reply):
    return reply["error"][0] if reply["error"] else None


class PoolTestCase(unittest.TestCase):
    OPTIONS = ()

    @classmethod
    def setUpClass(cls):
        cls.pool = PoolProcess(*cls.OPTIONS)

    @classmethod
    def tearDownClass(cls):
        cls.pool.close()

    def connect(self, client_class=Miner):
        client = client_class(self.pool.port)
        self.addCleanup(client.close)
        return client

    def miner(self, **credentials):
        return self.connect().handshake(**credentials)


class HandshakeTests(PoolTestCase):
    OPTIONS = ("--difficulty", "0.5", "--bad-password", "wrong", "--job-interval", "0")

    def test_subscribe_gives_subscriptions_and_a_fresh_xnonce1_per_connection(self):
        first = self.connect().call("mining.subscribe", ["palvoren/0.1"])
        second = self.connect().call("mining.subscribe", [])
        subscriptions, xnonce1, xnonce2_size = first["result"]
        self.assertIsNone(first["error"])
        self.assertEqual([name for name, _ in subscriptions],
                         ["mining.set_difficulty", "mining.notify"])
        self.assertRegex(xnonce1, r"^[0-9a-f]{8}$")
        self.assertEqual(xnonce2_size, 4)
        self.assertNotEqual(second["result"][1], xnonce1)
        self.pool.expect(r"CONNECT 127\.0\.0\.1:\d+ xnonce1=%s" % xnonce1)

    def test_authorize_reply_comes_before_difficulty_and_clean_job(self):
        miner = self.miner()
        self.assertEqual(miner.authorize_reply, {"id": 2, "result": True, "error": None})
        after_reply = miner.arrived[miner.arrived.index(miner.authorize_reply) + 1:]
        self.assertEqual([m["method"] for m in after_reply],
                         ["mining.set_difficulty", "mining.notify"])
        self.assertEqual(miner.difficulty, 0.5)
        job_id, prev_hash, _c1, _c2, branch, version, nbits, ntime, clean = miner.job
        self.assertRegex(job_id, r"^[0-9a-f]+$")
        self.assertRegex(prev_hash, r"^[0-9a-f]{64}$")
        self.assertEqual(len(branch), 3)
        self.assertTrue(all(re.fullmatch(r"[0-9a-f]{64}", step) for step in branch))
        self.assertEqual(version, "20000000")
        self.assertRegex(nbits, r"^[0-9a-f]{8}$")
        self.assertLess(abs(int(ntime, 16) - time.time()), 60)
        self.assertIs(clean, True)

    def test_bad_password_is_refused_and_its_shares_too(self):
        miner = self.connect()
        miner.call("mining.subscribe", [])
        reply = miner.call("mining.authorize", ["mallory", "wrong"])
        self.assertEqual(reply["result"], False)
        self.assertEqual(reply["error"][:2], [24, "unauthorized worker"])
        job = self.miner().job
        share = ["mallory", job[0], "00000000", job[7], "00000000"]
        self.assertEqual(error_code(miner.submit(share)), 24)


class EarlyNotifyTests(PoolTestCase):
    OPTIONS = ("--early-notify", "--job-interval", "0")

    def test_work_arrives_before_the_authorize_reply(self):
        miner = self.miner()
        before_reply = miner.arrived[-3:]
        self.assertEqual([m.get("method") for m in before_reply],
                         ["mining.set_difficulty", "mining.notify", None])
        self.assertIs(before_reply[2]["result"], True)


class CoinbaseLayoutTests(unittest.TestCase):
    """The coinbase a miner assembles must be a whole, well-formed transaction."""

    def read_transaction(self, data):
        fields = {}
        fields["version"], count = struct.unpack_from("<IB", data, 0)
        self.assertEqual(count, 1)
        fields["prevout"] = data[5:41]
        script_length = data[41]
        fields["script_sig"] = data[42:42 + script_length]
        at = 42 + script_length
        fields["sequence"] = data[at:at + 4]
        outputs = data[at + 4]
        at += 5
        for _ in range(outputs):
            at += 8 + 1 + data[at + 8]
        fields["locktime"] = data[at:at + 4]
        fields["trailing"] = data[at + 4:]
        return fields

    def test_script_sig_counts_the_extranonces_and_starts_with_the_height(self):
        cases = [((), 4, 4), (("--xnonce1", "0a0b0c0d0e", "--xnonce2-size", "7"), 5, 7)]
        for options, xnonce1_size, xnonce2_size in cases:
            with self.subTest(options=options):
                pool = PoolProcess(*options, "--job-interval", "0")
                self.addCleanup(pool.close)
                miner = Miner(pool.port)
                self.addCleanup(miner.close)
                miner.handshake()
                self.assertEqual(len(miner.xnonce1), 2 * xnonce1_size)
                self.assertEqual(miner.xnonce2_size, xnonce2_size)
                coinbase = bytes.fromhex(miner.job[2] + miner.xnonce1 + "ee" * xnonce2_size
                                         + miner.job[3])
                tx = self.read_transaction(coinbase)
                self.assertEqual(tx["version"], 1)
                self.assertEqual(tx["prevout"], bytes(32) + b"\xff" * 4)
                self.assertEqual(tx["script_sig"][0], 3)
                self.assertGreater(int.from_bytes(tx["script_sig"][1:4], "little"), 0)
                extranonces = bytes.fromhex(miner.xnonce1) + b"\xee" * xnonce2_size
                self.assertEqual(tx["script_sig"][4:4 + len(extranonces)], extranonces)
                self.assertEqual(tx["sequence"], b"\xff" * 4)
                self.assertEqual(len(tx["locktime"]), 4)
                self.assertEqual(tx["trailing"], b"")


class ShareTests(PoolTestCase):
    OPTIONS = ("--difficulty", EASY, "--job-interval", "0")

    def test_honest_share_is_accepted_and_logged_with_its_hash(self):
        miner = self.miner()
        share = miner.share(miner.job, miner.difficulty, xnonce2="0badcafe")
        self.assertEqual(miner.submit(share), {"id": 3, "result": True, "error": None})
        prefix = header_prefix(miner.job, miner.xnonce1, share[2], share[3])
        digest = sha256d(prefix + struct.pack("<I", int(share[4], 16)))
        self.pool.expect(r"SHARE ACCEPTED job=%s xnonce2=0badcafe ntime=%s nonce=%s "
                         r"hash=%s difficulty=1e-06"
                         % (share[1], share[3], share[4], digest[::-1].hex()))

    def test_a_share_is_counted_once(self):
        miner = self.miner()
        share = miner.share(miner.job, miner.difficulty)
        self.assertIs(miner.submit(share)["result"], True)
        again = [share[0], share[1], share[2], share[3].upper(), share[4].upper()]
        for resubmitted in (share, again):
            with self.subTest(share=resubmitted):
                reply = miner.submit(resubmitted)
                self.assertIsNone(reply["result"])
                self.assertEqual(reply["error"], [22, "duplicate share", None])

    def test_each_bad_field_gets_its_error_code(self):
        miner = self.miner()
        good = miner.share(miner.job, miner.difficulty)
        low = miner.share(miner.job, miner.difficulty, meets=False)

        def changed(index, value):
            return good[:index] + [value] + good[index + 1:]

        cases = [
            ("unknown job", changed(1, "ffffff"), 21),
            ("extranonce2 too short", changed(2, "0000"), 20),
            ("extranonce2 not hex", changed(2, "zzzzzzzz"), 20),
            ("ntime of 7 digits", changed(3, good[3][1:]), 20),
            ("nonce of 9 digits", changed(4, good[4] + "0"), 20),
            ("nonce with a 0x prefix", changed(4, "0x" + good[4][2:]), 20),
            ("ntime as a number", changed(3, int(good[3], 16)), 20),
            ("four params", good[:4], 20),
            ("worker never authorized", changed(0, "bob"), 24),
            ("hash above target", low, 23),
        ]
        for name, params, code in cases:
            with self.subTest(name):
                reply = miner.submit(params)
                self.assertIsNone(reply["result"])
                self.assertEqual(reply["error"][0], code)
                self.pool.expect(r"SHARE REJECTED code=%d reason=.+ job=\S+ nonce=\S+" % code)
        self.assertIs(miner.submit(good)["result"], True)

    def test_a_session_that_did_not_authorize_gets_24(self):
        miner = self.miner()
        share = miner.share(miner.job, miner.difficulty)
        stranger = self.connect()
        stranger.call("mining.subscribe", [])
        self.assertEqual(error_code(stranger.submit(share)), 24)


class ExtensionTests(PoolTestCase):
    OPTIONS = ("--difficulty", EASY, "--job-interval", "0", "--version-mask", "1fffe000",
               "--extranonce-interval", "0.3")

    def test_version_rolling_is_granted_and_bits_outside_the_mask_are_refused(self):
        miner = self.connect()
        reply = miner.call("mining.configure", [["version-rolling"], {"version-rolling.mask": "ffffffff"}])
        self.assertEqual(reply["result"], {"version-rolling": True, "version-rolling.mask": "1fffe000"})
        miner.handshake()
        job = miner.job
        rolled = list(job)
        rolled[5] = "%08x" % (int(job[5], 16) | 0x00ff0000)
        share = miner.share(rolled, miner.difficulty) + ["00ff0000"]
        self.assertIs(miner.submit(share)["result"], True)
        self.pool.expect(r"SHARE ACCEPTED job=%s .* version=00ff0000" % job[0])
        for bits in ("00001000", "e0000000", "ff", "0000200g"):
            with self.subTest(bits=bits):
                reply = miner.submit(miner.share(job, miner.difficulty)[:4] + ["00000001", bits])
                self.assertEqual(reply["error"], [20, "invalid version mask", None])

    def test_a_suggested_difficulty_is_honoured_once_and_never_answered(self):
        miner = self.connect()
        miner.call("mining.subscribe", [])
        miner.send("mining.suggest_difficulty", [0.25])
        self.assertEqual(miner.notification("mining.set_difficulty"), [0.25])
        self.assertEqual(miner.call("mining.suggest_difficulty", ["0.5"])["error"][0], 20)
        miner.send("mining.suggest_difficulty", [0.125])
        miner.call("mining.authorize", ["alice", "x"])
        self.assertEqual(miner.notification("mining.set_difficulty"), [0.25])
        self.assertFalse(any(m.get("id") == 2 for m in miner.arrived), "the suggestion got a reply")

    def test_a_session_id_given_back_resumes_the_extranonce1(self):
        first = self.connect().call("mining.subscribe", ["agent"])["result"]
        session_id = first[0][1][1]
        resumed = self.connect().call("mining.subscribe", ["agent", session_id])["result"]
        self.assertEqual((resumed[0][1][1], resumed[1]), (session_id, first[1]))
        self.pool.expect(r"RESUME session=%s xnonce1=%s" % (session_id, first[1]))
        fresh = self.connect().call("mining.subscribe", ["agent", "not-a-session"])["result"]
        self.assertNotEqual(fresh[1], first[1])

    def test_new_extranonce_on_a_timer_holds_for_the_jobs_after_it(self):
        miner = self.miner()
        self.assertIs(miner.call("mining.extranonce.subscribe", [])["result"], True)
        old_xnonce1, old_job = miner.xnonce1, miner.job
        xnonce1, size = miner.notification("mining.set_extranonce")
        self.assertNotEqual(xnonce1, old_xnonce1)
        new_job = miner.notification("mining.notify")
        miner.xnonce1, miner.xnonce2_size = xnonce1, size
        self.assertIs(miner.submit(miner.share(new_job, miner.difficulty))["result"], True)
        # The earlier job keeps the extranonce1 it was sent with.
        miner.xnonce1 = old_xnonce1
        self.assertIs(miner.submit(miner.share(old_job, miner.difficulty))["result"], True)


class AwkwardLineTests(PoolTestCase):
    OPTIONS = ("--difficulty", EASY, "--job-interval", "0", "--unpadded", "--byte-at-a-time")

    def test_unpadded_fields_byte_by_byte_make_a_valid_job(self):
        miner = self.miner()
        self.assertEqual(miner.job[5:7], ["4", "703ffff"])
        self.assertIs(miner.submit(miner.share(miner.job, miner.difficulty))["result"], True)


class LineTests(PoolTestCase):
    OPTIONS = ("--job-interval", "0")

    def test_crlf_split_writes_and_garbage_are_handled(self):
        client = self.connect()
        client.send_raw(b"this is not json\r\n")
        client.send_raw(b'{"id": 7, "method": "mining.sub')
        time.sleep(0.05)
        client.send_raw(b'scribe", "params": []}\r\n')
        self.assertEqual(client.read()["id"], 7)
        self.pool.expect(r"RECV this is not json")
        self.pool.expect(r"IGNORED .*")
        self.pool.expect(r'RECV \{"id": 7, "method": "mining\.subscribe", "params": \[\]\}')
        self.pool.expect(r'SEND \{"id":7,"result":\[.*\],"error":null\}')

    def test_unknown_method_gets_error_20(self):
        client = self.connect()
        reply = client.call("mining.configure", [["version-rolling"], {}])
        self.assertEqual(reply["error"], [20, "unknown method", None])
        self.assertIsNone(reply["result"])


class JobRotationTests(unittest.TestCase):

    def start(self, *options):
        pool = PoolProcess("--difficulty", EASY, *options)
        self.addCleanup(pool.close)
        miner = Miner(pool.port)
        self.addCleanup(miner.close)
        return miner.handshake()

    def test_new_job_keeps_the_block_and_older_jobs_valid(self):
        miner = self.start("--job-interval", "0.2")
        second = miner.notification("mining.notify")
        self.assertNotEqual(second[0], miner.job[0])
        self.assertEqual(second[1], miner.job[1])
        self.assertIs(second[8], False)
        self.assertIs(miner.submit(miner.share(miner.job, miner.difficulty))["result"], True)

    def test_new_block_makes_older_jobs_stale(self):
        miner = self.start("--job-interval", "0", "--block-interval", "0.4")
        new = miner.notification("mining.notify")
        self.assertNotEqual(new[1], miner.job[1])
        self.assertIs(new[8], True)
        stale = miner.submit(miner.share(miner.job, miner.difficulty))
        self.assertEqual(stale["error"], [21, "job not found", None])
        self.assertIs(miner.submit(miner.share(new, miner.difficulty))["result"], True)


class DifficultyChangeTests(unittest.TestCase):
    """A share is judged against the easier of the job's and the current difficulty."""

    def start(self, difficulty, retarget):
        pool = PoolProcess("--difficulty", difficulty, "--difficulty-after-shares",
                           "1:" + retarget, "--job-interval", "0")
        self.addCleanup(pool.close)
        miner = Miner(pool.port)
        self.addCleanup(miner.close)
        miner.handshake()
        self.assertIs(miner.submit(miner.share(miner.job, miner.difficulty))["result"], True)
        self.assertEqual(miner.notification("mining.set_difficulty"), [float(retarget)])
        return miner, miner.notification("mining.notify")

    def test_rise_spares_shares_of_older_jobs(self):
        miner, new_job = self.start(EASY, "1000")
        self.assertIs(new_job[8], False)
        old_share = miner.share(miner.job, float(EASY), xnonce2="00000001")
        self.assertIs(miner.submit(old_share)["result"], True)
        new_share = miner.share(new_job, float(EASY))
        self.assertEqual(error_code(miner.submit(new_share)), 23)

    def test_drop_applies_to_older_jobs_at_once(self):
        miner, _new_job = self.start("0.000002", EASY)
        hard, easy = target_for(0.000002), target_for(float(EASY))
        prefix = header_prefix(miner.job, miner.xnonce1, "00000001", miner.job[7])
        nonce = search_nonce(prefix, lambda value: hard < value <= easy)
        share = [miner.user, miner.job[0], "00000001", miner.job[7], "%08x" % nonce]
        self.assertIs(miner.submit(share)["result"], True)


class ConnectionCloseTests(unittest.TestCase):

    def start(self, *options):
        pool = PoolProcess("--difficulty", EASY, "--job-interval", "0", *options)
        self.addCleanup(pool.close)
        miner = Miner(pool.port)
        self.addCleanup(miner.close)
        return pool, miner.handshake()

    def test_close_after_shares(self):
        pool, miner = self.start("--close-after-shares", "2")
        for xnonce2 in ("00000001", "00000002"):
            share = miner.share(miner.job, miner.difficulty, xnonce2=xnonce2)
            self.assertIs(miner.submit(share)["result"], True)
        self.assertTrue(miner.closed_by_pool())
        pool.expect(r"DISCONNECT 127\.0\.0\.1:\d+")

    def test_close_after_seconds(self):
        pool, miner = self.start("--close-after-seconds", "0.2")
        self.assertTrue(miner.closed_by_pool())
        pool.expect(r"DISCONNECT 127\.0\.0\.1:\d+")


class ReconnectRequestTests(PoolTestCase):
    OPTIONS = ("--reconnect-after-authorize", "--job-interval", "0")

    def test_every_connection_is_asked_to_reconnect_at_once_instead_of_getting_work(self):
        for attempt in range(2):
            with self.subTest(connection=attempt + 1):
                client = self.connect()
                client.call("mining.subscribe", [])
                self.assertIs(client.call("mining.authorize", ["alice", "x"])["result"], True)
                request = client.read()
                self.assertEqual(request, {"id": 100, "method": "client.reconnect",
                                           "params": ["", self.pool.port, 0]})
                self.assertEqual(client.pending, [])


class IgnoredSubmitTests(PoolTestCase):
    OPTIONS = ("--difficulty", EASY, "--job-interval", "0", "--ignore-submits")

    def test_a_submit_is_logged_and_never_answered_while_later_requests_are(self):
        miner = self.miner()
        share = miner.share(miner.job, miner.difficulty)
        submit_id = miner.send("mining.submit", share)
        # Requests are answered in order: nothing for the submit before this reply means nothing at all.
        self.assertIsNone(miner.call("mining.subscribe", [])["error"])
        self.assertEqual([m for m in miner.arrived if m.get("id") == submit_id], [])
        self.pool.expect(r"SHARE IGNORED job=%s nonce=%s" % (share[1], share[4]))


def load_vectors():
    with open(VECTORS) as handle:
        return {entry["name"]: entry for entry in json.load(handle)}


def vector_miner(test, name, *options, ignore_sigint=False):
    """A miner connected to a pool serving the named real block."""
    pool = PoolProcess("--vector", VECTORS, "--vector-name", name, *options,
                       ignore_sigint=ignore_sigint)
    test.addCleanup(pool.close)
    miner = Miner(pool.port)
    test.addCleanup(miner.close)
    return pool, miner.handshake()


def vector_share(miner, entry, nonce=None):
    submit = entry["submit"]
    return [miner.user, submit["job_id"], "", submit["ntime"], nonce or submit["nonce"]]


class VectorTests(unittest.TestCase):

    def test_real_blocks_are_served_and_their_nonce_accepted(self):
        for name, entry in load_vectors().items():
            with self.subTest(name):
                pool, miner = vector_miner(self, name)
                form = entry["zero_extranonce2_form"]
                self.assertEqual([miner.xnonce1, miner.xnonce2_size],
                                 [form["extranonce1"], form["extranonce2_size"]])
                self.assertEqual(miner.job, entry["notify"]["params"])
                nbits = int(entry["notify"]["params"][6], 16)
                network_target = (nbits & 0x7FFFFF) << (8 * ((nbits >> 24) - 3))
                self.assertAlmostEqual(miner.difficulty / (DIFF1 / network_target), 1.0)
                self.assertIs(miner.submit(vector_share(miner, entry))["result"], True)
                pool.expect(r"SHARE ACCEPTED job=%s xnonce2= .* hash=%s .*"
                            % (name, entry["expected"]["block_hash"]))

    def test_neighbour_of_the_real_nonce_is_low_difficulty(self):
        entry = load_vectors()["blk542213"]
        _pool, miner = vector_miner(self, "blk542213")
        reply = miner.submit(vector_share(miner, entry, nonce="01e39612"))
        self.assertEqual(reply["error"], [23, "low difficulty share", None])


class StopTests(unittest.TestCase):

    def test_summary_counts_shares_however_the_pool_stops(self):
        entry = load_vectors()["blk542213"]
        ways = [("SIGTERM", (), signal.SIGTERM, False),
                ("SIGINT", (), signal.SIGINT, False),
                ("SIGINT after starting with it ignored", (), signal.SIGINT, True),
                ("exit-after", ("--exit-after", "1"), None, False)]
        for name, options, signum, ignore_sigint in ways:
            with self.subTest(name):
                pool, miner = vector_miner(self, "blk542213", *options,
                                           ignore_sigint=ignore_sigint)
                miner.submit(vector_share(miner, entry))
                miner.submit(vector_share(miner, entry))
                miner.submit(vector_share(miner, entry, nonce="01e39612"))
                status = pool.stop(signum) if signum else pool.proc.wait(TIMEOUT)
                self.assertEqual(status, 0)
                pool.expect(r"SUMMARY accepted=1 rejected=2")


class PoolCheckBehaviourTests(unittest.TestCase):
    """Each behaviour a pool check tells apart, probed on the default pool and on
    the pool set the other way, over a real loopback connection."""

    MASK = ("--version-mask", "1fffe000")

    @staticmethod
    def remined(miner, ntime_ahead=0, version_bits=None, worker=None):
        """A share valid at the proof of work whatever the pool thinks of its fields."""
        job = list(miner.job)
        ntime = "%08x" % (int(job[7], 16) + ntime_ahead)
        if version_bits is not None:
            job[5] = "%08x" % (int(job[5], 16) | version_bits)
        xnonce2 = "00" * miner.xnonce2_size
        target = target_for(miner.difficulty)
        nonce = search_nonce(header_prefix(job, miner.xnonce1, xnonce2, ntime),
                             lambda value: value <= target)
        share = [worker or miner.user, job[0], xnonce2, ntime, "%08x" % nonce]
        return share + (["%08x" % version_bits] if version_bits is not None else [])

    @staticmethod
    def verdict(reply):
        return True if reply["result"] is True else tuple(reply["error"][:2])

    def configure(self, client):
        reply = client.call("mining.configure",
                            [["version-rolling"], {"version-rolling.mask": "ffffffff"}])
        return reply["result"] if reply["error"] is None else tuple(reply["error"][:2])

    def first_difficulty_after_suggestion(self, client):
        client.call("mining.subscribe", [])
        client.send("mining.suggest_difficulty", [0.25])
        client.call("mining.authorize", ["alice", "x"])
        return client.notification("mining.set_difficulty")[0]

    def extranonce_answer(self, client):
        miner = client.handshake()
        request_id = miner.send("mining.extranonce.subscribe", [])
        miner.sock.settimeout(0.5)
        try:
            while True:
                message = miner.read()
                if message.get("id") == request_id and "method" not in message:
                    return message["result"] if message["error"] is None else tuple(message["error"][:2])
        except socket.timeout:
            return "silent"

    def resumed_xnonce1_kept(self, client):
        first = client.call("mining.subscribe", ["agent"])["result"]
        again = Client(client.sock.getpeername()[1])
        self.addCleanup(again.close)
        return again.call("mining.subscribe", ["agent", first[0][1][1]])["result"][1] == first[1]

    def duplicate(self, client):
        miner = client.handshake()
        share = miner.share(miner.job, miner.difficulty)
        self.assertIs(miner.submit(share)["result"], True)
        return self.verdict(miner.submit(share))

    def ntime_ahead(self, client):
        miner = client.handshake()
        return self.verdict(miner.submit(self.remined(miner, ntime_ahead=8000)))

    def ntime_behind(self, client):
        miner = client.handshake()
        return self.verdict(miner.submit(self.remined(miner, ntime_ahead=-1)))

    def bits_outside_mask(self, client):
        self.configure(client)
        miner = client.handshake()
        return self.verdict(miner.submit(self.remined(miner, version_bits=0x00000001)))

    def other_worker(self, client):
        miner = client.handshake()
        return self.verdict(miner.submit(self.remined(miner, worker="mallory")))

    def verdict_took_a_second(self, client):
        miner = client.handshake()
        share = miner.share(miner.job, miner.difficulty)
        started = time.monotonic()
        self.assertIs(miner.submit(share)["result"], True)
        return time.monotonic() - started >= 1.0

    def test_each_behaviour_shows_both_ways(self):
        base = ("--difficulty", EASY, "--job-interval", "0")
        cases = [
            ("configure refused", (), self.configure, (20, "unknown method")),
            ("configure granted", self.MASK, self.configure,
             {"version-rolling": True, "version-rolling.mask": "1fffe000"}),
            ("configure without rolling", self.MASK + ("--configure-without-rolling",),
             self.configure, {"version-rolling": False}),
            ("suggestion honoured", (), self.first_difficulty_after_suggestion, 0.25),
            ("suggestion ignored at a hopeless start",
             ("--ignore-suggestion", "--difficulty", "16384"),
             self.first_difficulty_after_suggestion, 16384),
            ("extranonce.subscribe true", (), self.extranonce_answer, True),
            ("extranonce.subscribe silent", ("--extranonce-subscribe", "silent"),
             self.extranonce_answer, "silent"),
            ("extranonce.subscribe error", ("--extranonce-subscribe", "error"),
             self.extranonce_answer, (20, "not supported")),
            ("resume keeps extranonce1", (), self.resumed_xnonce1_kept, True),
            ("resume changes extranonce1", ("--no-resume",), self.resumed_xnonce1_kept, False),
            ("duplicate rejected", (), self.duplicate, (22, "duplicate share")),
            ("duplicate accepted", ("--accept-duplicates",), self.duplicate, True),
            ("ntime 8000 s ahead rejected", (), self.ntime_ahead, (20, "ntime out of range")),
            ("ntime before the job's rejected", (), self.ntime_behind, (20, "ntime out of range")),
            ("ntime unchecked", ("--no-ntime-check",), self.ntime_ahead, True),
            ("bits outside the mask rejected", self.MASK, self.bits_outside_mask,
             (20, "invalid version mask")),
            ("bits outside the mask accepted", self.MASK + ("--no-mask-check",),
             self.bits_outside_mask, True),
            ("other worker rejected", (), self.other_worker, (24, "unauthorized worker")),
            ("other worker accepted", ("--no-worker-check",), self.other_worker, True),
            ("prompt verdict", (), self.verdict_took_a_second, False),
            ("slow verdict", ("--verdict-delay", "1"), self.verdict_took_a_second, True),
        ]
        for name, options, probe, expected in cases:
            with self.subTest(name):
                # The last option given wins, so a case can override the base.
                pool = PoolProcess(*base, *options)
                self.addCleanup(pool.close)
                client = Miner(pool.port)
                self.addCleanup(client.close)
                self.assertEqual(probe(client), expected)

    def test_a_share_ignored_by_the_other_checks_still_needs_the_proof_of_work(self):
        pool = PoolProcess("--difficulty", EASY, "--job-interval", "0", "--accept-duplicates",
                           "--no-ntime-check", "--no-mask-check", "--no-worker-check")
        self.addCleanup(pool.close)
        miner = Miner(pool.port).handshake()
        self.addCleanup(miner.close)
        low = miner.share(miner.job, miner.difficulty, meets=False)
        self.assertEqual(error_code(miner.submit(low)), 23)
        stranger = Miner(pool.port)
        self.addCleanup(stranger.close)
        stranger.call("mining.subscribe", [])
        self.assertEqual(error_code(stranger.submit(miner.share(miner.job, miner.difficulty))), 24)


class OptionTests(unittest.TestCase):

    def test_nonsense_options_are_refused(self):
        cases = [
            ("--xnonce1", "abc"),
            ("--difficulty", "0"),
            ("--difficulty-after-shares", "2"),
            ("--xnonce2-size", "33"),
            ("--xnonce1", "00" * 90),
            ("--vector", VECTORS),
            ("--vector", VECTORS, "--vector-name", "no-such-block"),
            ("--vector", VECTORS, "--vector-name", "blk542213", "--xnonce2-size", "4"),
            ("--extranonce-subscribe", "maybe"),
            ("--verdict-delay", "-1"),
        ]
        for options in cases:
            with self.subTest(options=options):
                result = subprocess.run(pool_command(*options),
                                        capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 2)
                self.assertIn("error:", result.stderr)


if __name__ == "__main__":
    unittest.main()
