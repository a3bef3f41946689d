"""Runs scripts/check_layers.py on small made-up trees."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "scripts", "check_layers.py")


def check(files):
    """Lays out the files under a fresh root and checks its src/."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
        run = subprocess.run([sys.executable, SCRIPT, os.path.join(root, "src")], capture_output=True, text=True,
                             check=False)
        return run.returncode, run.stderr


STRATUM = {
    "src/stratum/session.h": "namespace stratum_v1 { class Session; }\n",
    "src/work/job.h": "struct Job {};\n",
}


class ProtocolNamespaceRule(unittest.TestCase):
    def test_the_stratum_layer_and_its_tests_may_name_it(self):
        files = dict(STRATUM)
        files["tests/stratum/session_test.cpp"] = "using stratum_v1::Session;\n"
        files["fuzz/fuzz_session.cpp"] = "using stratum_v1::Session;\n"
        self.assertEqual(check(files), (0, ""))

    def test_any_other_place_is_named_with_its_line(self):
        cases = {
            "src/work/miner.cpp": "src/work/miner.cpp:2:",
            "src/main.cpp": "src/main.cpp:2:",
            "tests/work/miner_test.cpp": "tests/work/miner_test.cpp:2:",
            "bench/bench.cpp": "bench/bench.cpp:2:",
        }
        for name, expected in cases.items():
            with self.subTest(name):
                files = dict(STRATUM)
                files[name] = "#include <string>\nusing stratum_v1::Session;\n"
                status, err = check(files)
                self.assertEqual(status, 1)
                self.assertIn(expected + " names stratum_v1 outside the Stratum layer", err)

    def test_a_longer_name_that_contains_it_is_not_the_namespace(self):
        files = dict(STRATUM)
        files["src/work/job.cpp"] = "int stratum_v1_jobs = 0;\nint my_stratum_v1 = 0;\n"
        self.assertEqual(check(files), (0, ""))


class PoolProtocolLayers(unittest.TestCase):
    """The Stratum layer holds both protocols' links: it may reach the SV2
    pieces below it, never the other way round, and nothing else above it
    reaches them but through it."""

    FILES = {
        "src/base/bytes.h": "struct Bytes {};\n",
        "src/sv2/frame.h": "#include \"base/bytes.h\"\n",
        "src/work/job.h": "struct Job {};\n",
        "src/net/stream.h": "struct Stream {};\n",
        "src/stratum/sv2_link.h": "#include \"sv2/frame.h\"\n#include \"work/job.h\"\n#include \"net/stream.h\"\n",
    }

    def test_the_stratum_layer_may_include_the_sv2_layer(self):
        self.assertEqual(check(self.FILES), (0, ""))

    def test_the_sv2_layer_reaches_neither_the_stratum_layer_nor_the_work_layer(self):
        for included in ("stratum/sv2_link.h", "work/job.h"):
            with self.subTest(included):
                files = dict(self.FILES)
                files["src/sv2/session.h"] = "#include \"%s\"\n" % included
                status, err = check(files)
                self.assertEqual(status, 1)
                self.assertIn('sv2/session.h: sv2 may not include "%s"' % included, err)


if __name__ == "__main__":
    unittest.main()
