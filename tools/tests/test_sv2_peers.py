"""tools/run_sv2_peers.sh with the reference pool, when it is installed
(scripts/install_sv2_pool.sh; POOL_SV2 names another binary): the pool takes the
Template Provider's work and answers a client at the printed URL with its authority key."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(TOOLS, "run_sv2_peers.sh")
POOL = os.environ.get("POOL_SV2", os.path.expanduser("~/.cache/palvoren/sv2-pool/bin/pool_sv2"))
STARTUP_SECONDS = 90

sys.path.insert(0, TOOLS)
import sv2_noise  # noqa: E402
import sv2_template_provider as tp  # noqa: E402

URL = re.compile(r"^stratum2\+tcp://127\.0\.0\.1:(\d+)/(\w+)$")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by the pool")
        data += chunk
    return data


@unittest.skipUnless(os.access(POOL, os.X_OK), "no pool_sv2 at %s (scripts/install_sv2_pool.sh)" % POOL)
class ReferencePool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.output = open(os.path.join(self.dir.name, "run.out"), "w+")
        self.addCleanup(self.output.close)
        self.run_script = subprocess.Popen(["bash", RUN, self.dir.name], stdout=self.output,
                                           stderr=subprocess.STDOUT, env=dict(os.environ, POOL_SV2=POOL))
        self.addCleanup(self.stop)

    def stop(self):
        if self.run_script.poll() is None:
            self.run_script.send_signal(signal.SIGTERM)
            self.run_script.wait(timeout=30)

    def wait_for_url(self):
        deadline = time.monotonic() + STARTUP_SECONDS
        while time.monotonic() < deadline:
            self.output.seek(0)
            for line in self.output.read().splitlines():
                match = URL.match(line)
                if match:
                    return int(match.group(1)), match.group(2)
            self.assertIsNone(self.run_script.poll(), "run_sv2_peers.sh exited: " + self.log("run.out"))
            time.sleep(0.2)
        self.fail("no URL within %ds: %s" % (STARTUP_SECONDS, self.log("run.out")))

    def log(self, name):
        with open(os.path.join(self.dir.name, name), errors="replace") as log:
            return log.read()

    def test_pool_takes_templates_and_answers_at_the_url(self):
        port, authority = self.wait_for_url()
        self.assertIn("SetNewPrevHash", self.log("pool.out"))
        tp_lines = self.log("tp.out")
        self.assertRegex(tp_lines, r"SETUP protocol=2 ok")
        self.assertRegex(tp_lines, r"CONSTRAINTS size=\d+ sigops=\d+")

        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            initiator = sv2_noise.Initiator(sv2_noise.decode_authority_public_key(authority))
            sock.sendall(initiator.act1())
            transport = initiator.finish(read_exact(sock, sv2_noise.ACT2_LEN))
            setup = (struct.pack("<BHHI", 0, 2, 2, 0) + tp.str0_255(b"127.0.0.1") + struct.pack("<H", port)
                     + tp.str0_255(b"palvoren-test") + tp.str0_255(b"") + tp.str0_255(b"") + tp.str0_255(b""))
            sock.sendall(transport.seal(tp.frame_header(tp.SETUP_CONNECTION, len(setup)), setup))
            header = transport.open_header(read_exact(sock, sv2_noise.HEADER_CIPHERTEXT))
            _, msg_type, length = tp.parse_frame_header(header)
            payload = transport.open_payload(read_exact(sock, sv2_noise.payload_ciphertext_length(length)))
        self.assertEqual(msg_type, tp.SETUP_CONNECTION_SUCCESS, payload)
        self.assertEqual(struct.unpack("<H", payload[:2])[0], 2)

    def test_a_wrong_authority_key_fails_the_handshake(self):
        port, _ = self.wait_for_url()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            initiator = sv2_noise.Initiator(sv2_noise.Keypair().xonly)
            sock.sendall(initiator.act1())
            with self.assertRaisesRegex(sv2_noise.HandshakeError, "signature"):
                initiator.finish(read_exact(sock, sv2_noise.ACT2_LEN))


if __name__ == "__main__":
    unittest.main()
