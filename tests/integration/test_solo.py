"""The real miner mining solo against tools/test_node.py: blocks found at a
low difficulty and accepted by a node that checks them, a node reached
through a SOCKS5 proxy or over TLS, one whose templates come slowly, stale templates,
blocks whose submits go unanswered (written down, sent again, or given up
once the tip moves on), logins by password and by cookie, a node that comes
up late or goes away, every kind of payout address, and the run itself as
for a pool: quiet console, summaries, status API and clean stop.
"""

import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

import harness
from test_connections import make_certificates
from harness import (SLOWDOWN, START_TIMEOUT, SUMMARY, TIMEOUT, Process, exit_within, http, last_summary_accepted,
                     metric_values, sha256d)

TEST_NODE = os.path.join(harness.REPO, "tools", "test_node.py")
SOCKS5_PROXY = os.path.join(harness.REPO, "tools", "socks5_proxy.py")
USER = "solo-user"
PASSWORD = "pw-Wombat-4417-secret"
# Target 2^244: about 4000 hashes a block, several blocks a second on one
# core even in a sanitized build, without flooding the node.
EASY_BITS = "1f100000"
P2WPKH = ("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", "0014751e76e8199196d454941c45d1b3a323f1433bd6")
ACCEPTED_LINE = r"^(?:\[[^\]]*\] )?Block accepted at height (\d+): ([0-9a-f]{64})$"
# Everything a quiet solo miner may print on stdout: start-up, the node's verdicts, its return after a
# trouble, summaries and the stop; no templates, no statistics.
QUIET_STDOUT = re.compile(r"^(Hashing engine: |\[api\] serving |Solo mining on node |Block accepted at height "
                          r"|Block rejected: |Node 127\.0\.0\.1:\d+ answers again$|\[summary\] "
                          r"|Block [0-9a-f]{64} (kept; |is stale: )|Stopping on SIG(INT|TERM) )")
# One line for a node trouble, from the session's retries or the long poll.
TROUBLE = r"^(?:Long poll: )?node 127\.0\.0\.1:\d+ unreachable: "


class NodeProcess(Process):
    def __init__(self, *options, port=0):
        super().__init__("node", [sys.executable, TEST_NODE, "--port", str(port), *options])
        self.port = int(self.out.wait_for(r"^LISTENING 127\.0\.0\.1:(\d+)$", START_TIMEOUT)[1].group(1))

    def accepted(self, start=0):
        """(height, hash, paid scripts) of every block the node took."""
        pattern = r"^ACCEPTED height=(\d+) hash=([0-9a-f]{64}) paid=(\S*)$"
        return [(int(m.group(1)), m.group(2), m.group(3).split(",")) for _, m in self.out.find_all(pattern, start)]

    def rejected(self, start=0):
        return [m.group(2) for _, m in self.out.find_all(r"^REJECTED hash=(\S+) reason=(.*)$", start)]

    def stop(self):
        self.signal(signal.SIGTERM)
        _, match = self.out.wait_for(r"^SUMMARY accepted=(\d+) rejected=(\d+)$", START_TIMEOUT)
        self.finish()
        return int(match.group(1)), int(match.group(2))


class SoloCase(unittest.TestCase):
    def setUp(self):
        self.miners = []

    def start_node(self, *options, port=0, login=True):
        credentials = ["--rpc-user", USER, "--rpc-password", PASSWORD] if login else []
        node = NodeProcess("--bits", EASY_BITS, *credentials, *options, port=port)
        self.addCleanup(node.kill)
        return node

    def start_miner(self, port, *options, address=P2WPKH[0], login=None, url=None, env=None):
        login = ["-u", USER, "-p", PASSWORD] if login is None else login
        command = [harness.miner_binary(), "-o", url or "http://127.0.0.1:%d" % port, *login,
                   "--coinbase-addr", address, "-t", "1", "--stats-interval", "1", *options]
        miner = Process("miner", command, environment=env)
        self.miners.append(miner)
        self.addCleanup(miner.kill)
        return miner

    def tearDown(self):
        for miner in self.miners:
            miner.kill()
            for log in (miner.out, miner.err):
                self.assertEqual([line for line in log.snapshot() if PASSWORD in line], [],
                                 "password printed on the " + log.name)

    def wait_for_blocks(self, node, count, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while len(node.accepted()) < count:
            if time.monotonic() > deadline:
                self.fail("%d of %d blocks accepted; node:\n%s" % (len(node.accepted()), count, node.out.tail()))
            time.sleep(0.1)


class BlocksTest(SoloCase):
    def test_blocks_are_accepted_and_pay_the_address(self):
        node = self.start_node()
        miner = self.start_miner(node.port)
        self.wait_for_blocks(node, 6)
        blocks = node.accepted()
        # Each block builds on the one before: a new template at once after every block.
        heights = [height for height, _, _ in blocks]
        self.assertEqual(heights, list(range(heights[0], heights[0] + len(heights))))
        for _, _, paid in blocks:
            self.assertEqual(paid, [P2WPKH[1]])
        # The miner reports each with the node's height and hash.
        height, block_hash, _ = blocks[0]
        _, match = miner.out.wait_for(ACCEPTED_LINE)
        self.assertEqual((int(match.group(1)), match.group(2)), (height, block_hash))
        accepted, rejected = node.stop()
        self.assertEqual(rejected, 0, node.out.tail())

    def test_a_block_from_elsewhere_replaces_the_template(self):
        # About a million hashes a block: the other miner wins some of the races.
        node = self.start_node("--bits", "1e100000", "--other-miner-every", "0.5")
        miner = self.start_miner(node.port)
        index, match = node.out.wait_for(r"^OTHER height=(\d+) ")
        other_height = int(match.group(1))
        # The miner moves on to the next height at once: the long poll brings it.
        miner.out.wait_for(r"New block template: height %d," % (other_height + 1), START_TIMEOUT)
        node.out.wait_for(r"^OTHER ", timeout=TIMEOUT, start=index + 1)
        for reason in node.rejected():
            self.assertIn(reason, ("stale-prevblk", "prev-blk-not-found"))
        self.assertEqual(miner.err.find_all(r"refused"), [])

    # At bits 1c00ffff the miner finds no block of its own, so a template above
    # the other miner's block follows its tip. Checked every 2 s with a block
    # every second, the tip may have moved twice by then.
    def wait_for_a_template_above(self, miner, height, timeout):
        deadline = time.monotonic() + timeout
        index = 0
        while True:
            index, match = miner.out.wait_for(r"New block template: height (\d+),",
                                              max(0.0, deadline - time.monotonic()), start=index)
            if int(match.group(1)) > height:
                return
            index += 1

    def test_without_long_poll_the_tip_is_watched(self):
        node = self.start_node("--bits", "1c00ffff", "--no-longpoll", "--other-miner-every", "1")
        miner = self.start_miner(node.port)
        _, match = node.out.wait_for(r"^OTHER height=(\d+) ")
        self.wait_for_a_template_above(miner, int(match.group(1)), 10 * SLOWDOWN)

    def test_a_long_poll_that_returns_at_once_is_not_used(self):
        node = self.start_node("--longpoll-timeout", "0", "--bits", "1c00ffff", "--other-miner-every", "1")
        miner = self.start_miner(node.port)
        miner.out.wait_for(r"long poll returns at once; checking its best block every 2 s$")
        _, match = node.out.wait_for(r"^OTHER height=(\d+) ")
        self.wait_for_a_template_above(miner, int(match.group(1)), 10 * SLOWDOWN)


class PayoutTest(SoloCase):
    ADDRESSES = [
        ("1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac"),
        ("3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "a914b472a266d0bd89c13706a4132ccfb16f7c3b9fcb87"),
        P2WPKH,
        ("bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
         "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"),
        ("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
         "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"),
    ]

    def test_each_address_type_is_paid(self):
        for address, script in self.ADDRESSES:
            with self.subTest(address=address):
                node = self.start_node()
                miner = self.start_miner(node.port, address=address)
                self.wait_for_blocks(node, 1)
                self.assertEqual(node.accepted()[0][2], [script])
                miner.kill()
                node.kill()

    def test_a_bad_address_exits_1_with_one_line(self):
        for address in ["bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb",
                        "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", "not-an-address"]:
            with self.subTest(address=address):
                miner = self.start_miner(harness.free_port(), address=address)
                self.assertEqual(miner.proc.wait(START_TIMEOUT), 1)
                miner.finish()
                lines = miner.err.snapshot()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("--coinbase-addr", lines[0])

    def test_solo_needs_an_address(self):
        command = [harness.miner_binary(), "-o", "http://127.0.0.1:%d" % harness.free_port(), "-u", USER,
                   "-p", PASSWORD]
        miner = Process("miner", command)
        self.addCleanup(miner.kill)
        self.assertEqual(miner.proc.wait(START_TIMEOUT), 1)
        miner.finish()
        self.assertEqual(len(miner.err.snapshot()), 1, miner.err.snapshot())


class LoginTest(SoloCase):
    def test_bad_credentials_are_reported_and_retried(self):
        node = self.start_node()
        miner = self.start_miner(node.port, login=["-u", USER, "-p", "wrong-" + PASSWORD])
        first, _ = miner.err.wait_for(r"RPC authentication failed")
        miner.err.wait_for(r"RPC authentication failed", start=first + 1)
        self.assertEqual(node.accepted(), [])

    def test_cookie_login(self):
        with tempfile.TemporaryDirectory() as directory:
            cookie = os.path.join(directory, ".cookie")
            node = self.start_node("--cookie-file", cookie, login=False)
            self.start_miner(node.port, "--rpc-cookie", cookie, login=[])
            self.wait_for_blocks(node, 2)
            # A restarted node writes a new cookie; the miner reads it again.
            port = node.port
            node.stop()
            node = self.start_node("--cookie-file", cookie, port=port, login=False)
            self.wait_for_blocks(node, 2)
            node.kill()

    def test_a_node_that_is_down_is_one_line_and_mining_resumes_when_it_is_back(self):
        port = harness.free_port()
        miner = self.start_miner(port, "-q")
        miner.err.wait_for(TROUBLE)
        # Asked again after 1 s and 2 s more: a quiet console says it once.
        time.sleep(3.5 * SLOWDOWN)
        self.assertEqual(len(miner.err.find_all(TROUBLE)), 1, miner.err.tail())
        node = self.start_node(port=port)
        self.wait_for_blocks(node, 2)
        back, _ = miner.out.wait_for(r"^Node 127\.0\.0\.1:%d answers again$" % port)

        # And again when it goes away mid-run (its long poll cut too) and comes back.
        mark = len(miner.err.snapshot())
        node.kill()
        miner.err.wait_for(TROUBLE, start=mark)
        time.sleep(3.5 * SLOWDOWN)
        self.assertEqual(len(miner.err.find_all(TROUBLE, mark)), 1, miner.err.tail())
        # Besides that line, at most the block that was on its way when the node died.
        self.assertLessEqual(len(miner.err.snapshot(mark)), 2, miner.err.tail())
        node = self.start_node(port=port)
        self.wait_for_blocks(node, 2)
        miner.out.wait_for(r"^Node 127\.0\.0\.1:%d answers again$" % port, start=back + 1)
        unexpected = [line for line in miner.out.snapshot() if not QUIET_STDOUT.search(line)]
        self.assertEqual(unexpected, [])

    def test_node_errors_are_shown_and_retried(self):
        node = self.start_node("--rpc-error", "Bitcoin Core is in initial sync and waiting for blocks")
        miner = self.start_miner(node.port)
        first, _ = miner.err.wait_for(r"initial sync and waiting for blocks")
        miner.err.wait_for(r"initial sync and waiting for blocks", start=first + 1)
        self.assertTrue(miner.alive())


class RunningTest(SoloCase):
    """Solo runs report and stop the way pool runs do."""

    def test_quiet_run_summarises_the_nodes_blocks_and_a_signal_stops_it_cleanly(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                node = self.start_node()
                miner = self.start_miner(node.port, "-q", "--summary-interval", "1")
                self.wait_for_blocks(node, 3)
                first, _ = miner.out.wait_for(SUMMARY)
                _, summary = miner.out.wait_for(SUMMARY, start=first + 1)
                self.assertRegex(summary.string, r"\| diff [0-9.e+-]+ \| block every ~\d")

                miner.signal(signum)
                self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
                miner.finish()
                accepted, rejected = node.stop()
                self.assertGreaterEqual(accepted, 3)
                self.assertRegex(miner.out.snapshot()[-1], SUMMARY)
                self.assertEqual(last_summary_accepted(miner), accepted)
                self.assertEqual(len(miner.out.find_all(ACCEPTED_LINE)), accepted)
                unexpected = [line for line in miner.out.snapshot() if not QUIET_STDOUT.search(line)]
                self.assertEqual(unexpected, [])
                self.assertEqual(miner.err.snapshot(), [])

    def test_status_api_shows_the_node_as_the_pool(self):
        node = self.start_node()
        api_port = harness.free_port()
        miner = self.start_miner(node.port, "-q", "--api", "127.0.0.1:%d" % api_port)
        miner.out.wait_for(r"^\[api\] serving http://127\.0\.0\.1:%d/status and /metrics$" % api_port)
        self.wait_for_blocks(node, 2)
        status = json.loads(http(api_port)[1])
        self.assertEqual(status["mode"], "solo")
        self.assertEqual(status["pool"]["url"], "http://127.0.0.1:%d" % node.port)
        self.assertTrue(status["pool"]["connected"])

        accepted, _ = node.stop()
        # Connected while the node answers: its going is seen through the long poll at once.
        deadline = time.monotonic() + TIMEOUT
        while status["pool"]["connected"] or status["shares"]["accepted"] != accepted:
            if time.monotonic() > deadline:
                self.fail("status %s, node accepted %d" % (status, accepted))
            time.sleep(0.1)
            status = json.loads(http(api_port)[1])
        self.assertGreater(status["network_difficulty"], 0)
        self.assertEqual(status["difficulty"], status["network_difficulty"])
        self.assertGreaterEqual(status["shares"]["sent"], accepted)
        self.assertGreaterEqual(status["shares"]["found"], status["shares"]["sent"])
        # A block is a share at least as hard as the network's difficulty.
        self.assertGreaterEqual(status["best_share"], status["network_difficulty"] * 0.999)

        self.assertEqual(status["blocks"]["accepted"], accepted)
        self.assertGreaterEqual(status["blocks"]["found"], status["blocks"]["submitted"])
        self.assertGreaterEqual(status["blocks"]["submitted"], accepted)

        metrics = metric_values(http(api_port, path="/metrics")[1])
        self.assertEqual(metrics['palvoren_shares_total{result="accepted"}'], accepted)
        self.assertEqual(metrics['palvoren_blocks_total{event="accepted"}'], accepted)
        self.assertAlmostEqual(metrics["palvoren_pool_difficulty"] / status["network_difficulty"], 1, places=6)
        self.assertEqual(metrics["palvoren_pool_connected"], 0)

    def test_an_api_address_that_cannot_be_bound_exits_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            miner = self.start_miner(harness.free_port(), "--api", "127.0.0.1:%d" % port)
            self.assertEqual(exit_within(miner, 10.0 * SLOWDOWN), 1)
        miner.finish()
        self.assertEqual(miner.err.snapshot(), ["Cannot serve the status API on 127.0.0.1:%d." % port])

    def test_a_node_that_never_answers_does_not_hold_up_the_stop(self):
        for signals, status in (((signal.SIGTERM,), 0), ((signal.SIGINT, signal.SIGINT), 130)):
            with self.subTest(signals=[s.name for s in signals]), \
                    socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent:
                silent.bind(("127.0.0.1", 0))
                silent.listen()
                miner = self.start_miner(silent.getsockname()[1], "-q")
                connection, _ = silent.accept()
                with connection:
                    # The template request has arrived and hangs: the first stop gives it a second.
                    connection.recv(4096)
                    for signum in signals:
                        miner.signal(signum)
                        miner.out.wait_for(r"^Stopping on SIG")
                    self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), status)
                miner.finish()
                if status == 0:
                    self.assertEqual(last_summary_accepted(miner), 0)


class FoundBlocksTest(SoloCase):
    """Every block found is written down and submitted until the node answers or the tip moves on."""

    DROPPED = r"^DROPPED hash=([0-9a-f]{64})$"

    def start_miner_with_state(self, port, *options):
        state = tempfile.mkdtemp(prefix="palvoren-state-")
        self.addCleanup(shutil.rmtree, state, True)
        return self.start_miner(port, "--state-dir", state, *options), os.path.join(state, "found-blocks.txt")

    def written_down(self, path):
        """(height, hash) of every line of found-blocks.txt, each checked against the header in its hex."""
        blocks = []
        with open(path) as found:
            for line in found:
                _time, height, block_hash, block_hex = line.split()
                self.assertEqual(sha256d(bytes.fromhex(block_hex[:160]))[::-1].hex(), block_hash)
                blocks.append((int(height), block_hash))
        return blocks

    def wait_for_accepted(self, node, hashes, seconds):
        deadline = time.monotonic() + seconds
        while not set(hashes) <= {block_hash for _, block_hash, _ in node.accepted()}:
            if time.monotonic() > deadline:
                self.fail("%s not all accepted within %.0f s; node:\n%s" % (hashes, seconds, node.out.tail()))
            time.sleep(0.05)
        return time.monotonic()

    def test_unanswered_submits_are_made_again_until_accepted_and_every_block_is_written_down(self):
        node = self.start_node("--drop-submits", "2")
        miner, found = self.start_miner_with_state(node.port)
        first, _ = node.out.wait_for(self.DROPPED)
        dropped_at = time.monotonic()
        node.out.wait_for(self.DROPPED, start=first + 1)
        dropped = {match.group(1) for _, match in node.out.find_all(self.DROPPED)}
        accepted_at = self.wait_for_accepted(node, dropped, 15 * SLOWDOWN)
        print("\nblocks whose submits were dropped accepted %.1f s after the first drop" % (accepted_at - dropped_at),
              file=sys.stderr)
        miner.out.wait_for(r"^Block [0-9a-f]{64} kept; submitting it again in 1 s$")
        # Mining goes on after them.
        self.wait_for_blocks(node, len(node.accepted()) + 2)

        miner.signal(signal.SIGTERM)
        self.assertEqual(exit_within(miner, 5.0 * SLOWDOWN), 0)
        miner.finish()
        _, rejected = node.stop()
        self.assertEqual(rejected, 0, node.out.tail())
        # None lost: the file holds every block found, and the node took each of them.
        self.assertEqual(sorted(self.written_down(found)), sorted((h, b) for h, b, _ in node.accepted()))

    def test_a_block_found_just_before_the_node_goes_down_is_accepted_when_it_is_back(self):
        node = self.start_node("--down-on-submit", "20")
        miner, found = self.start_miner_with_state(node.port)
        _, match = node.out.wait_for(self.DROPPED)
        block_hash = match.group(1)
        node.out.wait_for(r"^DOWN$")
        node.out.wait_for(r"^UP$", 20 + START_TIMEOUT)
        up_at = time.monotonic()
        # At the latest when the back-off's next attempt comes, 30 s apart at most.
        accepted_at = self.wait_for_accepted(node, [block_hash], 35 * SLOWDOWN)
        print("\nblock accepted %.1f s after the node came back" % (accepted_at - up_at), file=sys.stderr)
        self.assertIn(block_hash, [b for _, b in self.written_down(found)])
        self.assertEqual(node.rejected(), [])
        self.assertEqual(miner.out.find_all(r" is stale: "), [])

    def test_a_block_the_tip_moved_past_is_reported_stale_and_no_longer_sent(self):
        node = self.start_node("--drop-submits", "1000000", "--other-miner-every", "1.5")
        miner = self.start_miner(node.port, "--state-dir", "none")
        _, match = node.out.wait_for(self.DROPPED)
        block_hash = match.group(1)
        miner.out.wait_for(r"^Block %s is stale: the node's best block moved past its parent$" % block_hash)
        attempts = len([m for _, m in node.out.find_all(self.DROPPED) if m.group(1) == block_hash])
        # Tried at most three times (at 0, 1 and 3 s) before the tip moved at 1.5 s; a fourth would come by 7 s.
        time.sleep(6)
        self.assertEqual(len([m for _, m in node.out.find_all(self.DROPPED) if m.group(1) == block_hash]), attempts)
        self.assertEqual(node.accepted(), [])


class ReachTest(SoloCase):
    """The node is reached as a pool is: through the proxy, over TLS, with the DNS servers given."""

    def test_blocks_go_through_the_socks5_proxy(self):
        node = self.start_node()
        proxy = Process("proxy", [sys.executable, SOCKS5_PROXY, "--port", "0"])
        self.addCleanup(proxy.kill)
        proxy_port = int(proxy.out.wait_for(r"^LISTENING 127\.0\.0\.1:(\d+)$", START_TIMEOUT)[1].group(1))
        self.start_miner(node.port, "--proxy", "socks5h://127.0.0.1:%d" % proxy_port,
                         url="http://localhost:%d" % node.port)
        self.wait_for_blocks(node, 2)
        proxy.out.wait_for(r"^CONNECT name localhost %d$" % node.port)

    def test_an_https_node_is_mined_with_its_own_ca(self):
        directory = tempfile.mkdtemp(prefix="palvoren-solo-tls-")
        self.addCleanup(shutil.rmtree, directory, True)
        certificates = make_certificates(directory)
        node = self.start_node("--tls-cert", certificates["pool"] + ".pem", "--tls-key", certificates["pool"] + ".key")
        miner = self.start_miner(node.port, "--tls-ca", certificates["ca"] + ".pem",
                                 url="https://127.0.0.1:%d" % node.port)
        self.wait_for_blocks(node, 2)
        miner.out.wait_for(ACCEPTED_LINE)

    def test_ctrl_c_ends_the_miner_while_the_dns_server_is_silent(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            silent.settimeout(START_TIMEOUT)
            env = {"PALVOREN_DNS_SERVERS": "127.0.0.1:%d" % silent.getsockname()[1]}
            miner = self.start_miner(0, url="http://solo-node.example:8332", env=env)
            # The lookup has gone to the silent server: the miner waits on it.
            silent.recvfrom(512)
            miner.signal(signal.SIGINT)
            self.assertEqual(exit_within(miner, 2.0 * SLOWDOWN), 0)
        miner.finish()


class SlowTemplateTest(SoloCase):
    HELD = r"^TEMPLATE HELD at=([0-9.]+)$"
    SUBMIT = r"^SUBMIT at=([0-9.]+) templates_held=(\d+)$"

    def test_a_block_is_submitted_while_a_template_call_waits_on_the_node(self):
        # Every template after the first takes 30 s; the long poll and the blocks do not wait for it.
        node = self.start_node("--slow-template", "30")
        self.start_miner(node.port)
        held_index, held = node.out.wait_for(self.HELD)
        held_at = float(held.group(1))
        index, submit = node.out.wait_for(self.SUBMIT, start=held_index + 1)
        while submit.group(2) == "0":
            index, submit = node.out.wait_for(self.SUBMIT, start=index + 1)
        # The node had a template call held when this block came, and took the block.
        self.assertGreaterEqual(int(submit.group(2)), 1)
        node.out.wait_for(r"^ACCEPTED ", start=index + 1)
        self.assertEqual(node.out.find_all(r"^TEMPLATE RELEASED", held_index), [])
        print("\nblock submitted %.2f s into a 30 s template call" % (float(submit.group(1)) - held_at),
              file=sys.stderr)


class RateTest(SoloCase):
    """The figure: blocks a core finds a few times a second, over a longer run."""

    SECONDS = float(os.environ.get("PALVOREN_SOLO_SECONDS", "8"))

    def test_blocks_found_at_a_few_a_second_are_accepted(self):
        node = self.start_node("--bits", os.environ.get("PALVOREN_SOLO_BITS", "1e400000"))
        miner = self.start_miner(node.port)
        miner.out.wait_for(r"New block template")
        time.sleep(self.SECONDS)
        miner.kill()
        accepted, rejected = node.stop()
        blocks = node.accepted()
        print("\n%d blocks accepted, %d rejected in %.0f s" % (accepted, rejected, self.SECONDS), file=sys.stderr)
        self.assertGreaterEqual(accepted, 3)
        self.assertLessEqual(rejected * 10, accepted)
        for reason in node.rejected():
            self.assertIn(reason, ("stale-prevblk", "prev-blk-not-found"))
        for _, _, paid in blocks:
            self.assertEqual(paid, [P2WPKH[1]])


if __name__ == "__main__":
    unittest.main()
