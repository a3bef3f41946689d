"""Drives tools/sv2_template_provider.py as a subprocess through the Noise handshake, with a
tiny block builder on the client side, as a pool would use it."""

import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROVIDER = os.path.join(TOOLS, "sv2_template_provider.py")
TIMEOUT = 10.0
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")

sys.path.insert(0, TOOLS)
import sv2_noise  # noqa: E402
import sv2_template_provider as tp  # noqa: E402
import test_node  # noqa: E402
from child_stop import stop_process  # noqa: E402


def setup_connection(protocol=2, min_version=2, max_version=2):
    return (struct.pack("<BHHI", protocol, min_version, max_version, 0) + tp.str0_255(b"127.0.0.1")
            + struct.pack("<H", 8442) + tp.str0_255(b"test") + b"\0\0\0")


class NewTemplate:
    def __init__(self, payload):
        f = tp.Fields(payload)
        self.id, self.future, self.version, self.coinbase_version = f.u64(), f.u8(), f.u32(), f.u32()
        self.prefix = f.str0_255()
        self.sequence, self.value, self.output_count = f.u32(), f.u64(), f.u32()
        self.outputs = f.b0_64k()
        self.locktime = f.u32()
        self.path = [f.take(32) for _ in range(f.u8())]
        f.end()


class PrevHash:
    def __init__(self, payload):
        f = tp.Fields(payload)
        self.id, self.prev_hash, self.time, self.bits = f.u64(), f.take(32), f.u32(), f.u32()
        self.target = int.from_bytes(f.take(32), "little")
        f.end()


def coinbase(template, extra=b"\x04test", height_push=None, value=None, witness=True):
    """A coinbase as a pool builds it: our payout, then the template's outputs."""
    script_sig = (template.prefix if height_push is None else height_push) + extra
    ours = struct.pack("<Q", template.value if value is None else value) + bytes([len(PAYOUT)]) + PAYOUT
    return (struct.pack("<I", template.coinbase_version) + (b"\x00\x01" if witness else b"")
            + b"\x01" + bytes(32) + b"\xff" * 4 + bytes([len(script_sig)]) + script_sig
            + struct.pack("<I", template.sequence) + bytes([1 + template.output_count]) + ours + template.outputs
            + (b"\x01\x20" + bytes(32) if witness else b"") + struct.pack("<I", template.locktime))


def header_for(template, prev, coinbase_bytes, nonce, version=None, timestamp=None):
    root = test_node.Transaction.parse(coinbase_bytes).txid()
    for sibling in template.path:
        root = test_node.sha256d(root + sibling)
    return (struct.pack("<I", version or template.version) + prev.prev_hash + root
            + struct.pack("<III", timestamp or prev.time, prev.bits, nonce))


# The nonce is found for the header as it will be sent, so a fault in one
# field is the only fault the provider can see.
def find_nonce(template, prev, coinbase_bytes, solves=True, version=None, timestamp=None):
    for nonce in range(1 << 20):
        block_hash = test_node.sha256d(header_for(template, prev, coinbase_bytes, nonce, version, timestamp))
        if (int.from_bytes(block_hash, "little") <= prev.target) == solves:
            return nonce, block_hash
    raise AssertionError("no nonce found")


class Provider:
    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, PROVIDER, "--port", "0"] + list(args),
                                        stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.port = int(self.expect("LISTENING ").rsplit(":", 1)[1])
        self.authority = self.expect("AUTHORITY ").split()[1]

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, prefix):
        deadline = time.monotonic() + TIMEOUT
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line

    def stop(self):
        """Stops it; the lines not yet expected."""
        stop_process(self.process, TIMEOUT)
        self.reader.join(TIMEOUT)
        self.process.stdout.close()
        rest = []
        while not self.lines.empty():
            rest.append(self.lines.get())
        return "\n".join(rest)


class Client:
    """The pool's side of the connection."""

    def __init__(self, provider, authority=None):
        self.sock = socket.create_connection(("127.0.0.1", provider.port), timeout=TIMEOUT)
        initiator = sv2_noise.Initiator(sv2_noise.decode_authority_public_key(authority or provider.authority))
        try:
            self.sock.sendall(initiator.act1())
            self.transport = initiator.finish(self.read(sv2_noise.ACT2_LEN))
        except Exception:
            self.sock.close()
            raise

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def send(self, msg_type, payload):
        self.sock.sendall(self.transport.seal(tp.frame_header(msg_type, len(payload)), payload))

    def receive(self):
        _, msg_type, length = tp.parse_frame_header(self.transport.open_header(self.read(sv2_noise.HEADER_CIPHERTEXT)))
        return msg_type, self.transport.open_payload(self.read(sv2_noise.payload_ciphertext_length(length)))

    def expect(self, wanted):
        msg_type, payload = self.receive()
        assert msg_type == wanted, "got 0x%02x, wanted 0x%02x" % (msg_type, wanted)
        return payload

    def start(self):
        self.send(tp.SETUP_CONNECTION, setup_connection())
        self.expect(tp.SETUP_CONNECTION_SUCCESS)
        self.send(tp.COINBASE_OUTPUT_CONSTRAINTS, struct.pack("<IH", 60, 4))
        return self.work()

    def work(self):
        template = NewTemplate(self.expect(tp.NEW_TEMPLATE))
        return template, PrevHash(self.expect(tp.SET_NEW_PREV_HASH))

    def solve(self, template, prev, coinbase_bytes=None, solves=True, **header):
        coinbase_bytes = coinbase_bytes or coinbase(template)
        nonce, block_hash = find_nonce(template, prev, coinbase_bytes, solves, header.get("version"),
                                       header.get("timestamp"))
        self.send(tp.SUBMIT_SOLUTION, struct.pack("<QIII", template.id, header.get("version", template.version),
                                                  header.get("timestamp", prev.time), nonce) + tp.b0_64k(coinbase_bytes))
        return test_node.display(block_hash)

    def close(self):
        self.sock.close()


class TemplateProviderTest(unittest.TestCase):
    def setUp(self):
        self.provider = Provider()
        self.addCleanup(self.provider.stop)

    def client(self, **kwargs):
        client = Client(self.provider, **kwargs)
        self.addCleanup(client.close)
        return client

    def test_first_work_is_a_future_template_for_the_tip_and_its_prevhash(self):
        template, prev = self.client().start()
        self.assertEqual((template.future, prev.id), (1, template.id))
        self.assertEqual(template.prefix, test_node.script_number_push(201))
        self.assertEqual(prev.bits, 0x207FFFFF)
        self.assertEqual(prev.target, test_node.target_from_bits(0x207FFFFF))
        self.assertEqual(template.output_count, 1)
        self.assertIn(bytes.fromhex("6a24aa21a9ed"), template.outputs)
        self.assertEqual(len(template.path), 3)  # coinbase + 6 transactions: 3 levels
        self.provider.expect("CONSTRAINTS size=60 sigops=4")
        self.provider.expect("PREVHASH id=%d hash=%s" % (template.id, test_node.display(prev.prev_hash)))

    def test_transaction_data_matches_the_merkle_path(self):
        client = self.client()
        template, _ = client.start()
        client.send(tp.REQUEST_TRANSACTION_DATA, struct.pack("<Q", template.id))
        f = tp.Fields(client.expect(tp.REQUEST_TRANSACTION_DATA_SUCCESS))
        self.assertEqual(f.u64(), template.id)
        self.assertEqual(f.b0_64k(), b"")
        txids = [test_node.Transaction.parse(f.take(int.from_bytes(f.take(3), "little"))).txid()
                 for _ in range(f.u16())]
        f.end()
        self.assertEqual(tp.coinbase_merkle_path(txids), template.path)
        client.send(tp.REQUEST_TRANSACTION_DATA, struct.pack("<Q", 999))
        self.assertEqual(tp.Fields(client.expect(tp.REQUEST_TRANSACTION_DATA_ERROR)).u64(), 999)

    def test_a_solution_is_a_block_and_the_tip_moves_to_it(self):
        client = self.client()
        template, prev = client.start()
        block_hash = client.solve(template, prev)
        self.provider.expect("ACCEPTED height=201 hash=%s paid=%s" % (block_hash, PAYOUT.hex()))
        next_template, next_prev = client.work()
        self.assertGreater(next_template.id, template.id)
        self.assertEqual(test_node.display(next_prev.prev_hash), block_hash)
        self.assertEqual(next_template.prefix, test_node.script_number_push(202))

    def test_bad_solutions_get_the_node_reasons(self):
        client = self.client()
        template, prev = client.start()
        cases = [
            ("high-hash", dict(solves=False)),
            ("bad-cb-height", dict(coinbase_bytes=coinbase(template, height_push=test_node.script_number_push(7)))),
            ("bad-cb-amount", dict(coinbase_bytes=coinbase(template, value=template.value + 1))),
            ("bad-witness-nonce-size", dict(coinbase_bytes=coinbase(template, witness=False))),
            ("time-too-old", dict(timestamp=1)),
        ]
        for reason, fault in cases:
            with self.subTest(reason):
                client.solve(template, prev, **fault)
                self.assertRegex(self.provider.expect("REJECTED"), "reason=%s$" % reason)
        client.send(tp.SUBMIT_SOLUTION, struct.pack("<QIII", 12345, 0, 0, 0) + tp.b0_64k(coinbase(template)))
        self.provider.expect("REJECTED hash=? reason=unknown-template")
        client.send(tp.SUBMIT_SOLUTION, struct.pack("<QIII", template.id, 0, 0, 0) + tp.b0_64k(b"\x01\x02"))
        self.provider.expect("REJECTED hash=? reason=bad-blk-decode")

    def test_tip_moves_on_signal_and_old_work_goes_stale(self):
        client = self.client()
        template, prev = client.start()
        self.provider.process.send_signal(signal.SIGUSR1)
        other = self.provider.expect("OTHER height=201 ")
        next_template, next_prev = client.work()
        self.assertEqual(test_node.display(next_prev.prev_hash), other.split("hash=")[1])
        self.assertEqual(next_template.prefix, test_node.script_number_push(202))
        client.solve(template, prev)
        self.assertRegex(self.provider.expect("REJECTED"), "reason=stale-prevblk$")

    def test_every_connection_hears_of_a_block(self):
        first, second = self.client(), self.client()
        template, prev = first.start()
        second.start()
        block_hash = first.solve(template, prev)
        for client in (first, second):
            _, next_prev = client.work()
            self.assertEqual(test_node.display(next_prev.prev_hash), block_hash)

    def test_setup_errors_are_answered(self):
        for name, payload, code in (("protocol", setup_connection(protocol=0), b"unsupported-protocol"),
                                    ("version", setup_connection(min_version=3, max_version=4),
                                     b"protocol-version-mismatch")):
            with self.subTest(name):
                client = self.client()
                client.send(tp.SETUP_CONNECTION, payload)
                f = tp.Fields(client.expect(tp.SETUP_CONNECTION_ERROR))
                self.assertEqual((f.u32(), f.str0_255()), (0, code))

    def test_bad_peers_are_cut_with_one_line(self):
        cases = {
            "before SetupConnection": lambda c: c.send(tp.COINBASE_OUTPUT_CONSTRAINTS, struct.pack("<IH", 1, 0)),
            "truncated": lambda c: c.send(tp.SETUP_CONNECTION, setup_connection()[:5]),
            "after the message": lambda c: c.send(tp.SETUP_CONNECTION, setup_connection() + b"x"),
            "frame of": lambda c: c.sock.sendall(c.transport.seal(tp.frame_header(tp.SUBMIT_SOLUTION, 1 << 20), b"")),
            "authentication": lambda c: c.sock.sendall(os.urandom(sv2_noise.HEADER_CIPHERTEXT)),
        }
        for reason, misbehave in cases.items():
            with self.subTest(reason):
                client = self.client()
                misbehave(client)
                self.assertIn(reason, self.provider.expect("PEER ERROR"))
                with self.assertRaises((ConnectionError, OSError)):
                    client.receive()

    def test_certificate_is_for_the_printed_authority_only(self):
        self.client()
        stranger = sv2_noise.encode_authority_public_key(sv2_noise.Keypair().xonly)
        with self.assertRaisesRegex(sv2_noise.HandshakeError, "signature"):
            Client(self.provider, authority=stranger)


class ProviderOptions(unittest.TestCase):
    def test_given_authority_key_and_bits_are_used(self):
        keys = sv2_noise.Keypair()
        provider = Provider("--authority-secret-key", sv2_noise.encode_secret_key(keys.secret), "--bits", "1f00ffff")
        try:
            self.assertEqual(provider.authority, sv2_noise.encode_authority_public_key(keys.xonly))
            client = Client(provider)
            _, prev = client.start()
            client.close()
            self.assertEqual(prev.bits, 0x1F00FFFF)
        finally:
            self.assertIn("SUMMARY accepted=0 rejected=0", provider.stop())

    def test_bad_authority_key_is_refused_at_start(self):
        result = subprocess.run([sys.executable, PROVIDER, "--authority-secret-key", "nonsense"],
                                capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--authority-secret-key", result.stderr)


if __name__ == "__main__":
    unittest.main()
