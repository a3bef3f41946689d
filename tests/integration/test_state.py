"""The state file of the real miner: totals carried across a restart, a
corrupt file set aside, and a folder two miners are given at once.
"""

import glob
import json
import os
import signal
import tempfile
import unittest

import harness
from harness import SLOWDOWN, TIMEOUT, PoolMinerCase, exit_within, http

EASY = ("--job-interval", "0", "--difficulty", repr(0.002 / SLOWDOWN))


class StateFileTest(PoolMinerCase):
    def state_folder(self):
        folder = tempfile.mkdtemp(prefix="state-", dir=harness.STATE_HOME)
        return folder

    def run_until_accepted(self, pool, folder, count):
        port = harness.free_port()
        miner = self.start_miner(pool.port, "-q", "--state-dir", folder, "--api", "127.0.0.1:%d" % port,
                                 stats_interval=None)
        miner.out.wait_for(r"^\[share\] accepted %d/" % count)
        return miner, port

    def stop(self, miner):
        miner.signal(signal.SIGTERM)
        self.assertEqual(exit_within(miner, 3.0 * SLOWDOWN), 0)
        miner.finish()

    def test_totals_and_best_share_continue_after_a_restart(self):
        pool = self.start_pool(*EASY)
        folder = self.state_folder()
        miner, port = self.run_until_accepted(pool, folder, 2)
        first = json.loads(http(port)[1])
        self.stop(miner)
        with open(os.path.join(folder, "state.json")) as file:
            saved = json.load(file)
        self.assertEqual(os.stat(os.path.join(folder, "state.json")).st_mode & 0o777, 0o600)
        self.assertGreaterEqual(saved["shares"]["accepted"], first["shares"]["accepted"])
        self.assertGreaterEqual(saved["best_share"], first["best_share"])

        miner, port = self.run_until_accepted(pool, folder, 1)
        second = json.loads(http(port)[1])
        self.assertGreater(second["all_time"]["accepted"], saved["shares"]["accepted"])
        self.assertEqual(second["all_time"]["accepted"],
                         saved["shares"]["accepted"] + second["shares"]["accepted"])
        self.assertGreaterEqual(second["best_share_ever"], saved["best_share"])
        self.stop(miner)
        self.assertEqual(miner.err.snapshot(), [])

    def test_a_corrupt_file_is_set_aside_in_one_line_and_mining_goes_on(self):
        pool = self.start_pool(*EASY)
        folder = self.state_folder()
        with open(os.path.join(folder, "state.json"), "wb") as file:
            file.write(b'{"format": "palvoren-state", "version": 1, "shares": {"acc')
        miner, _ = self.run_until_accepted(pool, folder, 1)
        lines = miner.err.snapshot()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^State file .*state\.json unusable \(.*\); set aside as .*state\.json\.corrupt-\d+; "
                                   r"starting fresh\.$")
        self.assertEqual(len(glob.glob(os.path.join(folder, "state.json.corrupt-*"))), 1)
        self.stop(miner)
        with open(os.path.join(folder, "state.json")) as file:
            self.assertGreaterEqual(json.load(file)["shares"]["accepted"], 1)

    def test_a_second_miner_on_the_same_folder_runs_without_state(self):
        pool = self.start_pool(*EASY)
        folder = self.state_folder()
        first, _ = self.run_until_accepted(pool, folder, 1)
        second, _ = self.run_until_accepted(pool, folder, 1)
        self.assertEqual(second.err.snapshot(),
                         ["Warning: another miner uses %s; running without saving state." % folder])
        self.stop(second)
        self.stop(first)
        self.assertEqual(first.err.snapshot(), [])


if __name__ == "__main__":
    unittest.main()
