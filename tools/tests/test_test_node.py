"""Drives tools/test_node.py as a subprocess with a tiny hashlib block builder."""

import base64
import hashlib
import http.client
import json
import os
import queue
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = os.path.join(TOOLS, "test_node.py")
VECTORS = os.path.join(os.path.dirname(TOOLS), "tests", "data", "blocks.json")
TIMEOUT = 10.0
PAYOUT = bytes.fromhex("0014751e76e8199196d454941c45d1b3a323f1433bd6")

sys.path.insert(0, TOOLS)
import test_node  # noqa: E402
from child_stop import stop_process  # noqa: E402


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def varint(n):
    return bytes([n]) if n < 0xFD else b"\xfd" + struct.pack("<H", n)


def read_varint(data, pos):
    first = data[pos]
    if first < 0xFD:
        return first, pos + 1
    return int.from_bytes(data[pos + 1:pos + 3], "little"), pos + 3


def strip_witness(data):
    """The non-witness serialisation of a transaction: marker, flag and witnesses cut out."""
    if data[4:6] != b"\x00\x01":
        return data
    count, pos = read_varint(data, 6)
    for _ in range(count):
        length, pos = read_varint(data, pos + 36)
        pos += length + 4
    count, pos = read_varint(data, pos)
    for _ in range(count):
        length, pos = read_varint(data, pos + 8)
        pos += length
    return data[:4] + data[6:pos] + data[-4:]


def merkle(hashes):
    while len(hashes) > 1:
        if len(hashes) % 2:
            hashes = hashes + hashes[-1:]
        hashes = [sha256d(hashes[i] + hashes[i + 1]) for i in range(0, len(hashes), 2)]
    return hashes[0]


def height_push(height):
    if 1 <= height <= 16:
        return bytes([0x50 + height])
    body = height.to_bytes((height.bit_length() + 8) // 8, "little")
    return bytes([len(body)]) + body


class Node:
    """The node under test, with its stdout lines read as they come."""

    def __init__(self, *options):
        self.proc = subprocess.Popen([sys.executable, "-S", NODE, "--port", "0", "--seed", "7", *options],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.expect(r"LISTENING 127\.0\.0\.1:(\d+)").group(1))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, pattern):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.seen)))
            self.seen.append(line)
            match = re.fullmatch(pattern, line)
            if match:
                return match

    def close(self):
        stop_process(self.proc, TIMEOUT)
        self.proc.stdout.close()


class Rpc:
    def __init__(self, port, user="u", password="p"):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        self.auth = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()

    def call(self, method, *params):
        """(HTTP status, decoded body or None)."""
        body = json.dumps({"method": method, "params": list(params), "id": 1})
        self.conn.request("POST", "/", body, {"Authorization": "Basic " + self.auth,
                                              "Content-Type": "application/json"})
        response = self.conn.getresponse()
        data = response.read()
        return response.status, json.loads(data) if data else None

    def result(self, method, *params):
        status, body = self.call(method, *params)
        assert status == 200 and body["error"] is None, (status, body)
        return body["result"]

    def template(self, **extra):
        return self.result("getblocktemplate", dict({"rules": ["segwit"]}, **extra))

    def close(self):
        self.conn.close()


def build_block(template, payout=PAYOUT, value=None, height=None, witness_item=bytes(32),
                commitment=None, transactions=None, prev=None, bits=None, want_high_hash=False):
    """A block on the template, mined with hashlib; each keyword breaks one thing."""
    height = template["height"] if height is None else height
    value = template["coinbasevalue"] if value is None else value
    commitment = bytes.fromhex(template["default_witness_commitment"]) if commitment is None else commitment
    txs = template["transactions"] if transactions is None else transactions
    script_sig = height_push(height) + b"\x08" + os.urandom(8)
    outputs = [(value, payout)] + ([(0, commitment)] if commitment else [])
    body = varint(1) + bytes(32) + b"\xff" * 4 + varint(len(script_sig)) + script_sig + b"\xff" * 4
    body += varint(len(outputs)) + b"".join(struct.pack("<Q", v) + varint(len(s)) + s for v, s in outputs)
    coinbase = struct.pack("<I", 2) + body + struct.pack("<I", 0)
    witness = varint(1) + varint(len(witness_item)) + witness_item
    coinbase_full = struct.pack("<I", 2) + b"\x00\x01" + body + witness + struct.pack("<I", 0) \
        if commitment else coinbase
    root = merkle([sha256d(coinbase)] + [bytes.fromhex(tx["txid"])[::-1] for tx in txs])
    prev = bytes.fromhex(template["previousblockhash"])[::-1] if prev is None else prev
    bits = int(template["bits"], 16) if bits is None else bits
    exponent, mantissa = bits >> 24, bits & 0x7FFFFF
    target = mantissa << (8 * (exponent - 3))
    for nonce in range(1 << 32):
        header = struct.pack("<I", template["version"]) + prev + root + \
            struct.pack("<III", max(template["curtime"], template["mintime"]), bits, nonce)
        if (int.from_bytes(sha256d(header), "little") <= target) != want_high_hash:
            break
    block = header + varint(1 + len(txs)) + coinbase_full + b"".join(bytes.fromhex(tx["data"]) for tx in txs)
    return block.hex(), sha256d(header)[::-1].hex()


class Vectors(unittest.TestCase):
    """The node's own hashing and parsing against real blocks."""

    def test_real_blocks(self):
        with open(VECTORS) as file:
            blocks = json.load(file)
        for block in blocks:
            expected = block["expected"]
            with self.subTest(block["name"]):
                coinbase_hex = expected.get("coinbase_with_witness_hex", expected["coinbase_hex"])
                coinbase = test_node.Transaction.parse(bytes.fromhex(coinbase_hex))
                self.assertEqual(coinbase.serialize(with_witness=False).hex(), expected["coinbase_hex"])
                self.assertEqual(coinbase.serialize().hex(), coinbase_hex)
                self.assertEqual(test_node.display(coinbase.txid()), expected["coinbase_txid"])
                txids = [bytes.fromhex(t)[::-1] for t in expected["txids"]]
                self.assertEqual(test_node.display(test_node.merkle_root(txids)), expected["merkle_root"])
                header = bytes.fromhex(expected["header_hex"])
                self.assertEqual(test_node.display(test_node.sha256d(header)), expected["block_hash"])
                bits, = struct.unpack("<I", header[72:76])
                self.assertLessEqual(int.from_bytes(sha256d(header), "little"), test_node.target_from_bits(bits))
                if block["height"] >= 227931:  # BIP 34 active
                    script_sig = coinbase.inputs[0][1]
                    self.assertTrue(script_sig.startswith(test_node.script_number_push(block["height"])))

    def test_script_number_pushes(self):
        for height, push in [(0, "00"), (1, "51"), (16, "60"), (17, "0111"), (127, "017f"), (128, "028000"),
                             (255, "02ff00"), (256, "020001"), (542213, "03054608"), (8388608, "0400008000")]:
            self.assertEqual(test_node.script_number_push(height).hex(), push, height)

    def test_targets_and_subsidy(self):
        self.assertEqual(test_node.target_from_bits(0x1D00FFFF), 0xFFFF << 208)
        self.assertEqual(test_node.target_from_bits(0x207FFFFF), 0x7FFFFF << 232)
        self.assertEqual(test_node.target_from_bits(0x02008000), 0x80)
        self.assertEqual(test_node.subsidy(149, 150), 50 * 10**8)
        self.assertEqual(test_node.subsidy(150, 150), 25 * 10**8)
        self.assertEqual(test_node.subsidy(150 * 64, 150), 0)


class NodeTest(unittest.TestCase):
    options = ("--rpc-user", "u", "--rpc-password", "p")

    def setUp(self):
        self.node = Node(*self.options)
        self.rpc = Rpc(self.node.port)

    def tearDown(self):
        self.rpc.close()
        self.node.close()


class Templates(NodeTest):
    def test_template_is_consistent(self):
        template = self.rpc.template()
        self.assertEqual(template["previousblockhash"], self.rpc.result("getbestblockhash"))
        self.assertEqual(template["height"], 201)
        self.assertEqual(len(template["transactions"]), 6)
        wtxids, fees, with_witness = [], 0, 0
        for tx in template["transactions"]:
            data = bytes.fromhex(tx["data"])
            with_witness += data[4:6] == b"\x00\x01"
            self.assertEqual(sha256d(strip_witness(data))[::-1].hex(), tx["txid"])
            self.assertEqual(sha256d(data)[::-1].hex(), tx["hash"])
            wtxids.append(sha256d(data))
            fees += tx["fee"]
        self.assertEqual(with_witness, 3)
        self.assertNotEqual(template["transactions"][1]["txid"], template["transactions"][1]["hash"])
        root = merkle([bytes(32)] + wtxids)
        self.assertEqual(template["default_witness_commitment"], "6a24aa21a9ed" + sha256d(root + bytes(32)).hex())
        self.assertEqual(template["coinbasevalue"], 25 * 10**8 + fees)  # height 201: one halving at 150
        self.assertEqual(template["bits"], "207fffff")
        self.assertGreaterEqual(template["curtime"], template["mintime"])

    def test_segwit_rule_is_required(self):
        status, body = self.rpc.call("getblocktemplate", {})
        self.assertEqual(status, 500)
        self.assertIn("segwit", body["error"]["message"])
        status, body = self.rpc.call("nosuchmethod")
        self.assertEqual((status, body["error"]["code"]), (404, -32601))


class Submissions(NodeTest):
    def test_accepted_block_extends_the_chain_and_reports_the_payout(self):
        template = self.rpc.template()
        block, block_hash = build_block(template)
        self.assertIsNone(self.rpc.result("submitblock", block))
        self.node.expect(r"ACCEPTED height=201 hash=%s paid=%s" % (block_hash, PAYOUT.hex()))
        self.assertEqual(self.rpc.result("getbestblockhash"), block_hash)
        following = self.rpc.template()
        self.assertEqual((following["height"], following["previousblockhash"]), (202, block_hash))
        # The same block again, and a block on the old tip.
        self.assertEqual(self.rpc.result("submitblock", block), "duplicate")
        self.assertEqual(self.rpc.result("submitblock", build_block(template)[0]), "stale-prevblk")
        # Without witness transactions no commitment is needed.
        block, _ = build_block(following, commitment=b"", transactions=following["transactions"][0::2],
                               value=25 * 10**8)
        self.assertIsNone(self.rpc.result("submitblock", block))

    def test_every_consensus_fault_is_rejected(self):
        template = self.rpc.template()
        txs = template["transactions"]
        commitment = bytes.fromhex(template["default_witness_commitment"])
        # The first transaction (no witness) spending another output.
        data = bytearray.fromhex(txs[0]["data"])
        data[5] ^= 1
        unknown = dict(txs[0], data=data.hex(), txid=sha256d(bytes(data))[::-1].hex())
        cases = [
            ("high-hash", dict(want_high_hash=True)),
            ("bad-diffbits", dict(bits=0x207FFFFE)),
            ("prev-blk-not-found", dict(prev=bytes(range(32)))),
            ("bad-cb-height", dict(height=template["height"] + 1)),
            ("bad-cb-amount", dict(value=template["coinbasevalue"] + 1)),
            ("unexpected-witness", dict(commitment=b"")),
            ("bad-witness-merkle-match", dict(commitment=commitment[:-1] + bytes([commitment[-1] ^ 1]))),
            ("bad-witness-merkle-match",
             dict(transactions=txs[:-1], value=template["coinbasevalue"] - txs[-1]["fee"])),
            ("bad-witness-nonce-size", dict(witness_item=bytes(31))),
            ("bad-txns-inputs-missingorspent", dict(transactions=txs + [unknown])),
        ]
        for reason, fault in cases:
            with self.subTest(reason, fault=sorted(fault)):
                block, block_hash = build_block(template, **fault)
                self.assertEqual(self.rpc.result("submitblock", block), reason)
                self.node.expect(r"REJECTED hash=%s reason=%s" % (block_hash, reason))
        # A wrong merkle root: the last transaction's bytes swapped for another's.
        block, _ = build_block(template)
        last = txs[-1]["data"]
        self.assertEqual(self.rpc.result("submitblock", block[:-len(last)] + txs[0]["data"]), "bad-txnmrklroot")
        self.assertEqual(self.rpc.result("submitblock", "00zz"), "bad-blk-decode")
        self.assertEqual(self.rpc.result("submitblock", block[:-2]), "bad-blk-decode")
        self.assertEqual(self.rpc.result("getbestblockhash"), template["previousblockhash"])

    def test_low_heights_use_small_number_opcodes(self):
        self.rpc.close()
        self.node.close()
        self.node = Node("--rpc-user", "u", "--rpc-password", "p", "--start-height", "0", "--transactions", "0")
        self.rpc = Rpc(self.node.port)
        template = self.rpc.template()
        self.assertEqual(template["height"], 1)
        self.assertIsNone(self.rpc.result("submitblock", build_block(template)[0]))
        self.node.expect(r"ACCEPTED height=1 .*")


class Authentication(unittest.TestCase):
    def test_user_password_and_cookie(self):
        with tempfile.TemporaryDirectory() as directory:
            cookie_path = os.path.join(directory, ".cookie")
            node = Node("--rpc-user", "alice", "--rpc-password", "s3cret", "--cookie-file", cookie_path)
            try:
                with open(cookie_path) as file:
                    user, password = file.read().split(":")
                self.assertEqual(user, "__cookie__")
                self.assertRegex(password, r"[0-9a-f]{64}")
                for credentials, status in [(("alice", "s3cret"), 200), (("__cookie__", password), 200),
                                            (("alice", "wrong"), 401), (("__cookie__", "00" * 32), 401)]:
                    rpc = Rpc(node.port, *credentials)
                    self.assertEqual(rpc.call("getbestblockhash")[0], status, credentials)
                    rpc.close()
                conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=TIMEOUT)
                conn.request("POST", "/", "{}")
                response = conn.getresponse()
                self.assertEqual(response.status, 401)
                self.assertIn("Basic", response.getheader("WWW-Authenticate"))
                conn.close()
            finally:
                node.close()
            self.assertFalse(os.path.exists(cookie_path))


class LongPoll(unittest.TestCase):
    def test_answers_on_a_new_tip_or_after_the_timeout(self):
        node = Node("--rpc-user", "u", "--rpc-password", "p", "--longpoll-timeout", "0.5",
                    "--other-miner-every", "1.5")
        rpc = Rpc(node.port)
        try:
            first = rpc.template()
            started = time.monotonic()
            again = rpc.template(longpollid=first["longpollid"])
            waited = time.monotonic() - started
            if again["previousblockhash"] == first["previousblockhash"]:
                self.assertGreaterEqual(waited, 0.4)
                self.assertEqual(again["longpollid"], first["longpollid"])
            # The other miner moves the tip within 1.5 s: the long poll hears of it.
            moved = rpc.template(longpollid=again["longpollid"])
            while moved["previousblockhash"] == again["previousblockhash"]:
                moved = rpc.template(longpollid=moved["longpollid"])
            self.assertEqual(moved["height"], again["height"] + 1)
            node.expect(r"OTHER height=%d hash=%s" % (moved["height"] - 1, moved["previousblockhash"]))
            # An outdated id answers at once.
            started = time.monotonic()
            rpc.template(longpollid=first["longpollid"])
            self.assertLess(time.monotonic() - started, 0.4)
        finally:
            rpc.close()
            node.close()

    def test_no_longpoll_and_rpc_error_options(self):
        node = Node("--rpc-user", "u", "--rpc-password", "p", "--no-longpoll")
        rpc = Rpc(node.port)
        self.assertNotIn("longpollid", rpc.template())
        rpc.close()
        node.close()
        node = Node("--rpc-user", "u", "--rpc-password", "p", "--rpc-error", "Bitcoin Core is downloading blocks...")
        rpc = Rpc(node.port)
        status, body = rpc.call("getblocktemplate", {"rules": ["segwit"]})
        self.assertEqual((status, body["error"]["code"]), (500, -10))
        self.assertEqual(body["error"]["message"], "Bitcoin Core is downloading blocks...")
        rpc.close()
        node.close()


class SubmitFaults(unittest.TestCase):
    """The node that loses submitblock calls: the block is never read, so sending it again works."""

    def template(self, port):
        rpc = Rpc(port)
        try:
            return rpc.template()
        finally:
            rpc.close()

    def unanswered_submit(self, port, block):
        rpc = Rpc(port)
        try:
            with self.assertRaises((http.client.HTTPException, ConnectionError)):
                rpc.call("submitblock", block)
        finally:
            rpc.close()

    def test_the_first_n_submits_are_dropped_unread(self):
        node = Node("--rpc-user", "u", "--rpc-password", "p", "--drop-submits", "2")
        try:
            template = self.template(node.port)
            block, block_hash = build_block(template)
            for _ in range(2):
                self.unanswered_submit(node.port, block)
                node.expect(r"DROPPED hash=%s" % block_hash)
            rpc = Rpc(node.port)
            self.assertEqual(rpc.result("getbestblockhash"), template["previousblockhash"])
            self.assertIsNone(rpc.result("submitblock", block))
            node.expect(r"ACCEPTED height=201 hash=%s .*" % block_hash)
            rpc.close()
        finally:
            node.close()

    def test_down_on_submit_comes_back_on_the_same_port_with_the_same_tip(self):
        node = Node("--rpc-user", "u", "--rpc-password", "p", "--down-on-submit", "1")
        try:
            template = self.template(node.port)
            block, block_hash = build_block(template)
            self.unanswered_submit(node.port, block)
            node.expect(r"DROPPED hash=%s" % block_hash)
            node.expect(r"DOWN")
            refused = Rpc(node.port)
            with self.assertRaises(ConnectionRefusedError):
                refused.call("getbestblockhash")
            refused.close()
            node.expect(r"UP")
            rpc = Rpc(node.port)
            self.assertEqual(rpc.result("getbestblockhash"), template["previousblockhash"])
            self.assertIsNone(rpc.result("submitblock", block))
            node.expect(r"ACCEPTED height=201 hash=%s .*" % block_hash)
            rpc.close()
        finally:
            node.close()


if __name__ == "__main__":
    unittest.main()
