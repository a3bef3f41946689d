"""tools/sv2_pool_config.py: the pool config it writes and the URL it prints agree."""

import os
import subprocess
import sys
import tempfile
import tomllib
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(TOOLS, "sv2_pool_config.py")

sys.path.insert(0, TOOLS)
import sv2_noise  # noqa: E402


def generate(*args):
    return subprocess.run([sys.executable, GENERATOR] + list(args), capture_output=True, text=True, timeout=30)


class PoolConfig(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "pool.toml")
        self.tp_key = sv2_noise.encode_authority_public_key(sv2_noise.Keypair().xonly)

    def test_url_key_is_the_configured_key_pair(self):
        result = generate("--out", self.path, "--pool-port", "34254", "--tp-port", "8442",
                          "--tp-authority", self.tp_key)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path, "rb") as config_file:
            config = tomllib.load(config_file)
        prefix = "stratum2+tcp://127.0.0.1:34254/"
        url = result.stdout.strip()
        self.assertTrue(url.startswith(prefix), url)
        self.assertEqual(url[len(prefix):], config["authority_public_key"])
        secret = sv2_noise.decode_secret_key(config["authority_secret_key"])
        self.assertEqual(sv2_noise.decode_authority_public_key(config["authority_public_key"]),
                         sv2_noise.xonly_public_key(secret))
        self.assertEqual(config["listen_address"], "127.0.0.1:34254")
        self.assertEqual(config["template_provider_type"]["Sv2Tp"],
                         {"address": "127.0.0.1:8442", "public_key": self.tp_key})
        self.assertEqual(config["coinbase_reward_script"], "raw(0014751e76e8199196d454941c45d1b3a323f1433bd6)")

    def test_bad_arguments_are_refused_and_nothing_written(self):
        cases = {
            "port": ["--pool-port", "70000", "--tp-port", "8442", "--tp-authority", self.tp_key],
            "key": ["--pool-port", "1", "--tp-port", "8442", "--tp-authority", self.tp_key[:-2]],
        }
        for name, args in cases.items():
            with self.subTest(name):
                result = generate("--out", self.path, *args)
                self.assertEqual(result.returncode, 2)
                self.assertFalse(os.path.exists(self.path))


if __name__ == "__main__":
    unittest.main()
