"""The real miner against tools/test_pool.py speaking the Stratum extensions
real pools use: suggested difficulty, version rolling, extranonce changes,
session resume, and pools that write lines a byte at a time or fields
without zero padding.
"""

import json
import re
import time
import unittest

import harness
from harness import PASSWORD, WORKER, PoolMinerCase

AGENT = "Palvoren/1.0.0"
CONFIGURE = ["mining.configure", [["version-rolling"],
                                  {"version-rolling.mask": "1fffe000", "version-rolling.min-bit-count": 2}]]


def methods_and_ids(pool, count, start=0):
    return [(message.get("method"), message.get("id")) for _, message in pool.received(start=start)[:count]]


class SuggestDifficultyTest(PoolMinerCase):
    def test_a_pool_starting_at_16384_is_mined_at_the_suggested_difficulty(self):
        pool = self.start_pool("--job-interval", "0", "--difficulty", "16384")
        miner = self.start_miner(pool.port, "--suggest-difficulty", "0.001")
        start = 0
        for _ in range(3):
            start = pool.wait_for_share(start=start)[0] + 1
        requests = pool.received()
        self.assertEqual([(m["method"], m["id"]) for _, m in requests[:3]],
                         [("mining.subscribe", 0), ("mining.suggest_difficulty", 1), ("mining.authorize", 2)])
        # A JSON number, never a string.
        self.assertEqual(pool.out.find_all(r'^RECV \{"id":1,"method":"mining.suggest_difficulty",'
                                           r'"params":\[0\.001\]\}$')[0][0], requests[1][0])
        miner.out.wait_for(r"set_difficulty updated to 0.001$")
        self.assertEqual(pool.stop()["rejected"], 0)
        for _, share in pool.shares():
            self.assertEqual(float(share["difficulty"]), 0.001)

    def test_suggestion_is_sent_again_after_a_reconnect(self):
        pool = self.start_pool("--job-interval", "0", "--difficulty", "16384", "--close-after-seconds", "1")
        self.start_miner(pool.port, "--suggest-difficulty", "0.001")
        second, _ = pool.out.wait_for(r"^CONNECT ", start=pool.out.wait_for(r"^CONNECT ")[0] + 1)
        pool.out.wait_for(r"^SUGGESTED difficulty=0.001$", start=second)
        pool.out.wait_for(r'^RECV \{"id":\d+,"method":"mining.authorize"', start=second)
        self.assertEqual([m for m, _ in methods_and_ids(pool, 3, start=second)],
                         ["mining.subscribe", "mining.suggest_difficulty", "mining.authorize"])
        pool.wait_for_share(start=second)
        self.assertEqual(pool.stop()["rejected"], 0)


class PlainRequestsTest(PoolMinerCase):
    def test_without_the_options_no_extension_is_asked_for(self):
        pool = self.start_pool("--job-interval", "0", "--version-mask", "1fffe000")
        self.start_miner(pool.port)
        pool.wait_for_share()
        self.assertEqual([m for m, _ in methods_and_ids(pool, 2)], ["mining.subscribe", "mining.authorize"])
        methods = {message.get("method") for _, message in pool.received()}
        self.assertEqual(methods, {"mining.subscribe", "mining.authorize", "mining.submit"})
        # Five submit parameters: no version bits without rolling.
        self.assertTrue(all(len(m["params"]) == 5 for _, m in pool.received("mining.submit")))
        self.assertEqual(pool.stop()["rejected"], 0)


class VersionRollingTest(PoolMinerCase):
    def test_configure_comes_first_and_shares_carry_bits_inside_the_mask(self):
        pool = self.start_pool("--job-interval", "0", "--version-mask", "1fffe000")
        miner = self.start_miner(pool.port, "--version-rolling", "--suggest-difficulty", "0.001",
                                 "--extranonce-subscribe")
        start = 0
        for _ in range(2):
            start = pool.wait_for_share(start=start)[0] + 1
        requests = [message for _, message in pool.received()]
        self.assertEqual([requests[0]["method"], requests[0]["params"]], CONFIGURE)
        self.assertEqual([(m["method"], m["id"]) for m in requests[:5]],
                         [("mining.configure", 0), ("mining.subscribe", 1), ("mining.suggest_difficulty", 2),
                          ("mining.extranonce.subscribe", 3), ("mining.authorize", 4)])
        self.assertEqual(requests[4]["params"], [WORKER, PASSWORD])
        miner.out.wait_for(r"^\[StratumClient::mining_configure\] Version rolling granted with mask 1fffe000$")
        for _, share in pool.shares():
            self.assertIsNotNone(share["version"], share)
            self.assertEqual(int(share["version"], 16) & ~0x1FFFE000, 0, share)
        self.assertEqual(pool.stop()["rejected"], 0)

    def test_refused_or_unanswered_configure_means_mining_without_rolling(self):
        for refusal in ([], ["--ignore-configure"]):
            with self.subTest(refusal=refusal):
                pool = self.start_pool("--job-interval", "0", *refusal)
                miner = self.start_miner(pool.port, "--version-rolling")
                pool.wait_for_share()
                miner.err.wait_for(r"^\[StratumClient::mining_configure\] No version rolling: ")
                self.assertEqual([m for m, _ in methods_and_ids(pool, 3)],
                                 ["mining.configure", "mining.subscribe", "mining.authorize"])
                self.assertTrue(all(len(m["params"]) == 5 for _, m in pool.received("mining.submit")))
                self.assertEqual(len(pool.out.find_all(r"^CONNECT ")), 1)
                self.assertEqual(pool.stop()["rejected"], 0)
                miner.kill()

    def test_a_pool_that_hangs_up_on_configure_is_joined_again_without_it(self):
        pool = self.start_pool("--job-interval", "0", "--close-on-configure")
        miner = self.start_miner(pool.port, "--version-rolling")
        second, _ = pool.out.wait_for(r"^CONNECT ", start=pool.out.wait_for(r"^CONNECT ")[0] + 1)
        pool.wait_for_share(start=second)
        lines = miner.err.find_all(r"The pool closed the connection on mining\.configure; reconnecting "
                                   r"without version rolling$")
        self.assertEqual(len(lines), 1)
        self.assertEqual(len(pool.received("mining.configure")), 1)
        self.assertEqual(pool.stop()["rejected"], 0)


class ExtranonceTest(PoolMinerCase):
    def test_new_extranonce_applies_to_the_jobs_after_it(self):
        pool = self.start_pool("--job-interval", "0", "--extranonce-interval", "2", "--difficulty", "0.0005")
        miner = self.start_miner(pool.port, "--extranonce-subscribe")
        notify = r'^SEND \{"id":null,"method":"mining.notify","params":\["([0-9a-f]+)"'
        changed_at, change = pool.out.wait_for(
            r'^SEND \{"id":null,"method":"mining.set_extranonce","params":\["([0-9a-f]+)",4\]\}$')
        earlier_job = pool.out.find_all(notify)[0][1].group(1)
        # Any job after the change will do: on a slow build the first of them
        # can be replaced, two seconds later, before it yields a share.
        pool.out.wait_for(r"^SHARE ACCEPTED job=(?!%s )\S+ " % re.escape(earlier_job), start=changed_at)
        miner.out.wait_for(r"Received mining\.set_extranonce: extranonce1 %s, extranonce2 size 4 for the jobs "
                           r"that follow$" % change.group(1))
        self.assertEqual([m for m, _ in methods_and_ids(pool, 3)],
                         ["mining.subscribe", "mining.extranonce.subscribe", "mining.authorize"])
        self.assertEqual(pool.stop()["rejected"], 0)


class ResumeTest(PoolMinerCase):
    def test_resumed_session_goes_on_without_a_duplicate_share(self):
        # The pool hangs up after every second share, resumes the session with
        # the same extranonce1 and sends the same job again.
        for rolling in ([], ["--version-rolling"]):
            with self.subTest(rolling=rolling):
                pool = self.start_pool("--job-interval", "0", "--close-after-shares", "2", "--difficulty", "0.0005",
                                       "--version-mask", "1fffe000")
                miner = self.start_miner(pool.port, *rolling)
                _, first = pool.out.wait_for(r"^CONNECT \S+ xnonce1=(\S+)$")
                resumed_at, resumed = pool.out.wait_for(r"^RESUME session=(\S+) xnonce1=(\S+)$")
                self.assertEqual(resumed.group(2), first.group(1))
                subscribes = [m for _, m in pool.received("mining.subscribe")]
                self.assertEqual(subscribes[0]["params"], [AGENT])
                self.assertEqual(subscribes[1]["params"], [AGENT, resumed.group(1)])
                miner.out.wait_for(r"^\[StratumClient::mining_subscribe\] Session %s resumed with the same "
                                   r"extranonce1$" % re.escape(resumed.group(1)))
                start = resumed_at
                for _ in range(3):
                    start = pool.wait_for_share(start=start)[0] + 1
                second = pool.out.find_all(r"^CONNECT ")[1][0]
                self.assertEqual([m for m, _ in methods_and_ids(pool, 2, start=second)],
                                 ["mining.configure", "mining.subscribe"] if rolling else
                                 ["mining.subscribe", "mining.authorize"])
                self.assertEqual(pool.stop()["rejected"], 0)
                keys = [(s["job"], s["xnonce2"], s["ntime"], s["nonce"], s["version"]) for _, s in pool.shares()]
                self.assertEqual(len(keys), len(set(keys)))
                if rolling:
                    self.assertTrue(all(s["version"] is not None for _, s in pool.shares()))
                miner.kill()


class AwkwardPoolsTest(PoolMinerCase):
    def test_lines_a_byte_at_a_time_and_unpadded_fields_are_mined(self):
        for options in (["--byte-at-a-time"], ["--unpadded"]):
            with self.subTest(options=options):
                pool = self.start_pool("--job-interval", "0", *options)
                miner = self.start_miner(pool.port)
                start = 0
                for _ in range(2):
                    start = pool.wait_for_share(start=start)[0] + 1
                self.assertEqual(len(pool.out.find_all(r"^CONNECT ")), 1)
                self.assertEqual(pool.stop()["rejected"], 0)
                for _, share in pool.shares():
                    self.assertRegex(share["ntime"], r"^[0-9a-f]{8}$")
                miner.kill()

    def test_a_difficulty_low_enough_to_flood_is_held_to_fifty_shares_a_second(self):
        # A share every 2000 hashes or so: thousands a second.
        started = time.monotonic()
        pool = self.start_pool("--job-interval", "0", "--difficulty", "5e-7")
        miner = self.start_miner(pool.port)
        miner.err.wait_for(r"^\[StratumClient::mining_submit\] \d+ shares not sent: over 50 a second$")
        time.sleep(2)
        tally = pool.stop()
        elapsed = time.monotonic() - started
        self.assertLessEqual(len(pool.received("mining.submit")), 100 + 50 * elapsed)
        self.assertGreater(tally["accepted"], 0)
        self.assertEqual(tally["rejected"], 0)


if __name__ == "__main__":
    unittest.main()
