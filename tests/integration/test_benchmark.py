"""--benchmark of the real binary on a CPU model known to have an engine's
instructions (PALVOREN_EXPECTED_ENGINE: armsha2 under qemu-aarch64 -cpu max,
which has the SHA-2 instructions). The trial may find another engine faster
there (under emulation the portable one is), so the checks are that the
engine is offered in every shape, each passing its self-check, and that
forced, it mines and is measured against its own SHA unit's limit."""

import os
import re
import subprocess
import unittest

import harness


def benchmark(*options):
    return subprocess.run(harness.miner_command("--benchmark=1", *options), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=harness.TIMEOUT,
                          env=harness.own_state_environment())


class BenchmarkTest(unittest.TestCase):
    def setUp(self):
        self.expected = os.environ.get("PALVOREN_EXPECTED_ENGINE")
        self.assertTrue(self.expected, "set PALVOREN_EXPECTED_ENGINE to the engine this CPU must offer")

    def test_the_trial_times_every_shape_of_the_engine_and_ends_cleanly(self):
        result = benchmark()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        chosen = re.search(r"^Hashing engine: ([a-z0-9]+) ×(\d)", result.stdout, re.MULTILINE)
        self.assertIsNotNone(chosen, "no engine named in:\n" + result.stdout)
        timed = dict(re.findall(r"^\[benchmark\] ([a-z0-9]+ ×\d): ([\d.]+) M/s", result.stdout, re.MULTILINE))
        self.assertIn(f"{chosen.group(1)} ×{chosen.group(2)}", timed, result.stdout)
        for streams in range(1, 5):
            self.assertIn(f"{self.expected} ×{streams}", timed, result.stdout)

    def test_forced_it_is_measured_against_its_sha_unit(self):
        result = benchmark("--engine", self.expected)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"(?m)^Hashing engine: {self.expected} ×\d")
        fraction = re.search(rf"(?m)^\[benchmark\] chosen {self.expected} ×\d: [\d.]+ M/s = ([\d.]+)x of this "
                             r"core's SHA unit limit \(([\d.]+) M/s\)", result.stdout)
        self.assertIsNotNone(fraction, result.stdout)
        self.assertGreater(float(fraction.group(2)), 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
