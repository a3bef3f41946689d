"""--benchmark of the real binary: it runs to the end and names the engine it
chose, which must be PALVOREN_EXPECTED_ENGINE (known where the CPU model is:
armsha2 under qemu-aarch64 -cpu max, which has the SHA-2 instructions)."""

import os
import re
import subprocess
import unittest

import harness


class BenchmarkTest(unittest.TestCase):
    def test_chooses_the_expected_engine_and_ends_cleanly(self):
        expected = os.environ.get("PALVOREN_EXPECTED_ENGINE")
        self.assertTrue(expected, "set PALVOREN_EXPECTED_ENGINE to the engine this CPU must get")
        result = subprocess.run(harness.miner_command("--benchmark=1"), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=harness.TIMEOUT,
                                env=harness.own_state_environment())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        chosen = re.search(r"^Hashing engine: ([a-z0-9]+)", result.stdout, re.MULTILINE)
        self.assertIsNotNone(chosen, "no engine named in:\n" + result.stdout)
        self.assertEqual(chosen.group(1), expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
