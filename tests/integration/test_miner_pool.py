"""The real miner binary against tools/test_pool.py over loopback.

Every test is a real run. tearDown checks that the worker password, which the
pool does receive, never appears in anything the miner printed.
"""

import json
import re
import time
import unittest

import harness
from harness import PASSWORD, WORKER, PoolMinerCase

IDENTIFICATION = "Palvoren/1.0.0"
STATS = r"\[mining_thread\] hash_count: \d+ \(\S+ H/s\) valid_count: (\d+) accepted_count: (\d+) invalid_count: (\d+)$"


def expected_coinbase_and_root(notify_params, xnonce1, xnonce2):
    coinb1, coinb2, branch = notify_params[2], notify_params[3], notify_params[4]
    coinbase = coinb1 + xnonce1 + xnonce2 + coinb2
    root = harness.sha256d(bytes.fromhex(coinbase))
    for step in branch:
        root = harness.sha256d(root + bytes.fromhex(step))
    # Printed the way block explorers show it: byte-reversed.
    return coinbase, root[::-1].hex()


class SessionTest(PoolMinerCase):
    def test_first_requests_are_subscribe_then_authorize_and_submits_count_on(self):
        pool = self.start_pool("--job-interval", "0")
        self.start_miner(pool.port)
        start = 0
        for _ in range(3):
            start = pool.wait_for_share(start=start)[0] + 1
        requests = [line for line in pool.out.snapshot() if line.startswith("RECV ")]
        self.assertEqual(requests[0], 'RECV {"id":0,"method":"mining.subscribe","params":["%s"]}'
                         % IDENTIFICATION)
        self.assertEqual(requests[1], 'RECV {"id":1,"method":"mining.authorize","params":["%s","%s"]}'
                         % (WORKER, PASSWORD))
        submits = [message for _, message in pool.received("mining.submit")]
        self.assertGreaterEqual(len(submits), 3)
        self.assertEqual([message["id"] for message in submits], list(range(2, 2 + len(submits))))
        self.assertTrue(all(message["params"][0] == WORKER for message in submits))
        self.assertEqual(pool.stop()["rejected"], 0)

    def test_job_is_built_from_notify_and_mined_to_accepted_shares_counted_alike(self):
        # Two shares, then a difficulty no CPU reaches: the tallies then stand still.
        pool = self.start_pool("--job-interval", "0", "--difficulty-after-shares", "2:1000000")
        miner = self.start_miner(pool.port)
        _, connect = pool.out.wait_for(r"^CONNECT \S+ xnonce1=([0-9a-f]+)$")
        _, notify = pool.out.wait_for(r'^SEND (\{"id":null,"method":"mining.notify",.*)$')
        notify = json.loads(notify.group(1))
        coinbase, root = expected_coinbase_and_root(notify["params"], connect.group(1), "00000000")

        version_at, _ = miner.out.wait_for(r"^\[ctor\] Version: %s$" % notify["params"][5])
        miner.out.wait_for(r"^\[ctor\] Coinbase: %s$" % coinbase, start=version_at + 1)
        miner.out.wait_for(r"^\[ctor\] Merkle root: %s$" % root, start=version_at + 2)
        started_at, _ = miner.out.wait_for(r"^\[mining_thread\] Starting new job$", start=version_at)
        miner.out.wait_for(r"^\[StratumClient::recv_once\] Share accepted \(request 2\)$", start=started_at)

        raised_at, _ = miner.out.wait_for(r"set_difficulty updated to 1e\+06$")
        # Two statistics lines later (a second apart) any share in flight is settled.
        first_stats, _ = miner.out.wait_for(STATS, start=raised_at)
        _, stats = miner.out.wait_for(STATS, start=first_stats + 1)
        valid, accepted, invalid = (int(value) for value in stats.groups())
        tally = pool.stop()
        self.assertEqual(tally["rejected"], 0)
        self.assertGreaterEqual(accepted, 2)
        self.assertEqual((valid, accepted, invalid), (tally["accepted"], tally["accepted"], 0))
        self.assertEqual(len(miner.out.find_all(r"Share accepted \(request \d+\)$")), accepted)

    def test_raised_difficulty_holds_for_shares_of_later_jobs(self):
        pool = self.start_pool("--job-interval", "0", "--difficulty", "0.0005",
                               "--difficulty-after-shares", "2:0.002")
        miner = self.start_miner(pool.port)
        raised_at, _ = pool.out.wait_for(r'^SEND \{"id":null,"method":"mining.set_difficulty","params":\[0.002\]\}$')
        _, fresh = pool.out.wait_for(r'^SEND \{"id":null,"method":"mining.notify","params":\["([0-9a-f]+)"',
                                     start=raised_at)
        start = raised_at
        for _ in range(2):
            start = pool.wait_for_share(fresh.group(1), start=start)[0] + 1
        miner.out.wait_for(r"set_difficulty updated to 0.002$")
        self.assertEqual(pool.stop()["rejected"], 0)
        for _, share in pool.shares():
            difficulty = 0.002 if share["job"] == fresh.group(1) else 0.0005
            self.assertEqual(float(share["difficulty"]), difficulty, share)
            self.assertLessEqual(int(share["hash"], 16), harness.share_target(difficulty), share)

    def test_clean_jobs_restart_the_miner_on_the_new_block(self):
        # Shares take a fraction of a second here, blocks come every 3 s: each
        # new block can catch at most the one share already on its way, which
        # the pool then rejects as stale (21). Anything else is a fault.
        pool = self.start_pool("--job-interval", "0", "--block-interval", "3", "--difficulty", "0.0005")
        miner = self.start_miner(pool.port)
        clean_notify = r'^SEND \{"id":null,"method":"mining.notify","params":\["([0-9a-f]+)",.*,true\]\}$'
        # The first clean job is the one every connection starts with.
        start = pool.out.wait_for(clean_notify)[0] + 1
        blocks = []
        for _ in range(2):
            start, match = pool.out.wait_for(clean_notify, start=start)
            job = match.group(1)
            blocks.append(job)
            start = pool.wait_for_share(job, start=start)[0] + 1
            received_at, _ = miner.out.wait_for(
                r'^\[StratumClient::recv_once\] Received server->client message: '
                r'\{"id":null,"method":"mining.notify","params":\["%s"' % job)
            restart_at, _ = miner.out.wait_for(r"^\[on_new_work\] Sending signal to restart miner$",
                                               start=received_at)
            stopped_at, _ = miner.out.wait_for(r"^\[mining_thread\] Stopped early to get new work$",
                                               start=restart_at)
            miner.out.wait_for(r"^\[mining_thread\] Starting new job$", start=stopped_at)
        tally = pool.stop()
        rejected = pool.shares("REJECTED")
        self.assertLessEqual(tally["rejected"], len(blocks))
        self.assertEqual(len(rejected), tally["rejected"])
        for _, share in rejected:
            self.assertEqual(share["code"], "21", share)
            self.assertNotEqual(share["job"], blocks[-1], share)


class ConnectionTest(PoolMinerCase):
    def test_reconnects_and_mines_after_the_pool_hangs_up(self):
        pool = self.start_pool("--job-interval", "0", "--close-after-shares", "2")
        miner = self.start_miner(pool.port)
        second_connect, _ = pool.out.wait_for(r"^CONNECT ", start=pool.out.wait_for(r"^CONNECT ")[0] + 1)
        pool.wait_for_share(start=second_connect)
        closed_at, _ = miner.err.wait_for(r"^\[StratumClient::recv_once\] Connection closed$")
        miner.err.wait_for(r"^\[StratumClient::spin_forever\] Connection to the pool is down; reconnecting in 1 s$",
                           start=closed_at)

        before = [message["id"] for index, message in pool.received() if index < second_connect]
        after = [message for index, message in pool.received() if index > second_connect]
        self.assertEqual([m["method"] for m in after[:2]], ["mining.subscribe", "mining.authorize"])
        self.assertGreater(after[0]["id"], max(before))
        self.assertEqual(after[1]["id"], after[0]["id"] + 1)
        self.assertEqual(after[1]["params"], [WORKER, PASSWORD])
        self.assertEqual(pool.stop()["rejected"], 0)

    def test_waits_with_backoff_for_a_pool_that_is_down_at_start(self):
        port = harness.free_port()
        miner = self.start_miner(port)
        miner.err.wait_for(r"^\[StratumClient\] Error opening TCP socket!$")
        first, _ = miner.err.wait_for(r"reconnecting in 1 s$")
        miner.err.wait_for(r"reconnecting in 2 s$", start=first + 1)
        self.assertTrue(miner.alive())
        pool = self.start_pool("--job-interval", "0", port=port)
        pool.wait_for_share()
        self.assertEqual(pool.received()[0][1]["method"], "mining.subscribe")
        self.assertEqual(pool.stop()["rejected"], 0)

    def test_early_notify_is_mined_without_waiting_for_another_message(self):
        pool = self.start_pool("--job-interval", "0", "--early-notify")
        miner = self.start_miner(pool.port)
        share_at, _ = pool.wait_for_share()
        notify_at, _ = pool.out.wait_for(r'^SEND \{"id":null,"method":"mining.notify"')
        authorized_at, _ = pool.out.wait_for(r'^SEND \{"id":1,"result":true,"error":null\}$')
        self.assertLess(notify_at, authorized_at, "the pool did not notify early")
        # Nothing but share verdicts went out between the authorize reply and the share.
        sent_between = [line for line in pool.out.snapshot()[authorized_at + 1:share_at] if line.startswith("SEND")]
        self.assertTrue(all(re.match(r'^SEND \{"id":\d+,"result":true,', line) for line in sent_between),
                        sent_between)
        miner.out.wait_for(r"^\[mining_thread\] Starting new job$")
        self.assertEqual(pool.stop()["rejected"], 0)

    def test_refused_authorization_is_reported_and_the_miner_stays_up(self):
        refused = "pw-Wombat-9902-refused"
        pool = self.start_pool("--bad-password", refused)
        miner = self.start_miner(pool.port, password=refused)
        _, line = miner.err.wait_for(r"^\[StratumClient::mining_authorize\] Authorization refused or unanswered: (.*)$")
        answer = json.loads(line.group(1))
        self.assertEqual(answer["error"], [24, "unauthorized worker", None])
        self.assertIs(answer["result"], False)
        # The refusal is final for this session but must not end the process.
        time.sleep(2)
        self.assertTrue(miner.alive())
        self.assertEqual(pool.stop(), {"accepted": 0, "rejected": 0})


class StatisticsTest(PoolMinerCase):
    def test_count_based_lines_fall_on_1_100001_200001_across_jobs_and_threads(self):
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                # No share at this difficulty; a new block every second restarts the miner.
                pool = self.start_pool("--difficulty", "1000000", "--job-interval", "0", "--block-interval", "1")
                miner = self.start_miner(pool.port, "-t", threads, stats_interval=None)
                miner.out.wait_for_count(r"^\[mining_thread\] Starting new job$", 3)
                counts = [int(match.group(1)) for _, match in miner.out.find_all(
                    r"^\[mining_thread\] hash_count: (\d+) \(\S+ H/s\) valid_count: 0 accepted_count: 0 "
                    r"invalid_count: 0$")]
                self.assertGreater(len(counts), 10)
                self.assertEqual(counts, [1 + 100000 * i for i in range(len(counts))])
                miner.kill()
                pool.stop()


class RealBlockTest(PoolMinerCase):
    def test_block_542213_is_found_at_its_real_nonce(self):
        with open(harness.BLOCKS) as handle:
            block = next(entry for entry in json.load(handle) if entry["name"] == "blk542213")
        pool = self.start_pool("--vector", harness.BLOCKS, "--vector-name", "blk542213")
        self.start_miner(pool.port)
        _, match = pool.out.wait_for(r"^SHARE (ACCEPTED|REJECTED) (.*)$", timeout=120)
        submits = pool.received("mining.submit")
        self.assertEqual(submits[0][1]["params"][1:], ["blk542213", "", block["submit"]["ntime"], "01e39613"])
        self.assertEqual(match.group(1), "ACCEPTED", match.group(0))
        self.assertIn("hash=%s " % block["expected"]["block_hash"], match.group(0))
        self.assertEqual(pool.stop(), {"accepted": 1, "rejected": 0})


if __name__ == "__main__":
    unittest.main()
