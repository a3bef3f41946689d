#!/usr/bin/env python3
"""A local Bitcoin node's mining RPC, for trying solo mining without a node.

JSON-RPC 1.0 over HTTP/1.1 (keep-alive) on 127.0.0.1 with basic auth:
getblocktemplate (with long poll), getbestblockhash and submitblock. The chain
is synthetic but every block is checked the way a node checks it, so an
accepted block is one a real node would take too (given its transactions).

stdout lines, one per event:
  LISTENING 127.0.0.1:<port>
  ACCEPTED height=<h> hash=<block hash> paid=<output script hex>[,<script hex>...]
  REJECTED hash=<block hash or ?> reason=<reason>
  OTHER height=<h> hash=<block hash>          (--other-miner-every: the tip moved)
  DROPPED hash=<block hash or ?>              (--drop-submits, --down-on-submit: no answer, block unread)
  DOWN / UP                                   (--down-on-submit: stopped and again listening on the port)
  TEMPLATE HELD at=<s> / TEMPLATE RELEASED at=<s>  (--slow-template: a getblocktemplate held, then answered)
  SUBMIT at=<s> templates_held=<n>            (--slow-template: a submitblock arrived; <s> on the node's clock)
  SUMMARY accepted=<n> rejected=<m>           (on --exit-after, SIGTERM or Ctrl-C)
"""

import argparse
import base64
import hashlib
import json
import os
import random
import secrets
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COMMITMENT_HEADER = bytes.fromhex("6a24aa21a9ed")
MAX_MONEY = 21_000_000 * 100_000_000


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def display(hash_bytes):
    return hash_bytes[::-1].hex()


def target_from_bits(bits):
    exponent, mantissa = bits >> 24, bits & 0x007FFFFF
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return mantissa << (8 * (exponent - 3))


def compact_size(n):
    if n < 0xFD:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def script_number_push(n):
    """What a node's script builder writes for `<< n`: OP_0, OP_1..OP_16 or a minimal push."""
    if n == 0:
        return b"\x00"
    if 1 <= n <= 16:
        return bytes([0x50 + n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "little")
    if body[-1] & 0x80:
        body += b"\x00"
    return bytes([len(body)]) + body


def merkle_root(hashes):
    level = list(hashes)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [sha256d(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def subsidy(height, halving_interval):
    halvings = height // halving_interval
    return 0 if halvings >= 64 else (50 * 100_000_000) >> halvings


class Reader:
    """Reads serialised blocks and transactions; raises ValueError on short input."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("truncated")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def compact(self):
        first = self.take(1)[0]
        if first < 0xFD:
            return first
        return int.from_bytes(self.take({0xFD: 2, 0xFE: 4, 0xFF: 8}[first]), "little")


class Transaction:
    def __init__(self, version, inputs, outputs, witnesses, locktime):
        self.version, self.inputs, self.outputs = version, inputs, outputs
        self.witnesses, self.locktime = witnesses, locktime

    @property
    def has_witness(self):
        return any(stack for stack in self.witnesses)

    def serialize(self, with_witness=True):
        witness = with_witness and self.has_witness
        out = struct.pack("<I", self.version) + (b"\x00\x01" if witness else b"")
        out += compact_size(len(self.inputs))
        for prevout, script_sig, sequence in self.inputs:
            out += prevout + compact_size(len(script_sig)) + script_sig + struct.pack("<I", sequence)
        out += compact_size(len(self.outputs))
        for value, script in self.outputs:
            out += struct.pack("<Q", value) + compact_size(len(script)) + script
        if witness:
            for stack in self.witnesses:
                out += compact_size(len(stack)) + b"".join(compact_size(len(item)) + item for item in stack)
        return out + struct.pack("<I", self.locktime)

    def txid(self):
        return sha256d(self.serialize(with_witness=False))

    def wtxid(self):
        return sha256d(self.serialize(with_witness=True))

    @staticmethod
    def read(reader):
        version = reader.u32()
        count = reader.compact()
        segwit = count == 0
        if segwit:
            if reader.take(1) != b"\x01":
                raise ValueError("bad segwit flag")
            count = reader.compact()
        inputs = []
        for _ in range(count):
            prevout = reader.take(36)
            script = reader.take(reader.compact())
            inputs.append((prevout, script, reader.u32()))
        outputs = []
        for _ in range(reader.compact()):
            value = reader.u64()
            outputs.append((value, reader.take(reader.compact())))
        witnesses = [[] for _ in inputs]
        if segwit:
            for stack in witnesses:
                stack.extend(reader.take(reader.compact()) for _ in range(reader.compact()))
        return Transaction(version, inputs, outputs, witnesses, reader.u32())

    @staticmethod
    def parse(data):
        reader = Reader(data)
        tx = Transaction.read(reader)
        if reader.pos != len(data):
            raise ValueError("trailing bytes")
        return tx


def random_transaction(rng, with_witness):
    """A well-formed spend of a made-up output; the node never checks scripts."""
    inputs, witnesses = [], []
    for _ in range(rng.randint(1, 2)):
        prevout = rng.randbytes(32) + struct.pack("<I", rng.randint(0, 3))
        if with_witness:
            inputs.append((prevout, b"", 0xFFFFFFFD))
            witnesses.append([rng.randbytes(71), rng.randbytes(33)])
        else:
            inputs.append((prevout, rng.randbytes(106), 0xFFFFFFFF))
            witnesses.append([])
    outputs = [(rng.randint(1000, 10**8), b"\x00\x14" + rng.randbytes(20)) for _ in range(rng.randint(1, 3))]
    return Transaction(2, inputs, outputs, witnesses, 0)


def witness_commitment(wtxids_after_coinbase, reserved=bytes(32)):
    root = merkle_root([bytes(32)] + list(wtxids_after_coinbase))
    return COMMITMENT_HEADER + sha256d(root + reserved)


def coinbase_commitment(coinbase):
    """The last output that carries a witness commitment, as a node finds it."""
    found = None
    for _value, script in coinbase.outputs:
        if len(script) >= 38 and script[:6] == COMMITMENT_HEADER:
            found = script[:38]
    return found


class Block:
    def __init__(self, header, transactions):
        self.header, self.transactions = header, transactions

    @property
    def hash(self):
        return sha256d(self.header)

    @property
    def prev_hash(self):
        return self.header[4:36]

    @staticmethod
    def parse(data):
        reader = Reader(data)
        header = reader.take(80)
        transactions = [Transaction.read(reader) for _ in range(reader.compact())]
        if reader.pos != len(data):
            raise ValueError("trailing bytes")
        return Block(header, transactions)


class Chain:
    """The tip, the mempool and every check submitblock makes."""

    def __init__(self, bits, start_height, transactions, halving_interval, seed):
        self.lock = threading.Condition()
        self.bits = bits
        self.halving_interval = halving_interval
        self.rng = random.Random(seed)
        self.transaction_count = transactions
        self.tip = self.rng.randbytes(32)
        self.height = start_height
        self.tip_time = int(time.time()) - 600
        self.known = {self.tip}
        # Every transaction ever offered, by txid: (fee, serialisation).
        self.offered = {}
        self.mempool = []
        self.generation = 0
        self.accepted = 0
        self.rejected = 0
        self.refill_mempool()

    def refill_mempool(self):
        self.mempool = []
        for i in range(self.transaction_count):
            tx = random_transaction(self.rng, with_witness=i % 2 == 1)
            fee = self.rng.randint(200, 50_000)
            self.offered[tx.txid()] = fee
            self.mempool.append((tx, fee))

    def longpoll_id(self):
        return "%s%d" % (display(self.tip), self.generation)

    def template(self):
        with self.lock:
            txs = [{"data": tx.serialize().hex(), "txid": display(tx.txid()), "hash": display(tx.wtxid()),
                    "fee": fee, "depends": [], "sigops": 4, "weight": 4 * len(tx.serialize(False))}
                   for tx, fee in self.mempool]
            height = self.height + 1
            return {
                "version": 0x20000000,
                "rules": ["csv", "!segwit", "taproot"],
                "previousblockhash": display(self.tip),
                "transactions": txs,
                "coinbaseaux": {},
                "coinbasevalue": subsidy(height, self.halving_interval) + sum(fee for _, fee in self.mempool),
                "longpollid": self.longpoll_id(),
                "target": "%064x" % target_from_bits(self.bits),
                "mintime": self.tip_time + 1,
                "mutable": ["time", "transactions", "prevblock"],
                "noncerange": "00000000ffffffff",
                "curtime": max(int(time.time()), self.tip_time + 1),
                "bits": "%08x" % self.bits,
                "height": height,
                "default_witness_commitment": witness_commitment(tx.wtxid() for tx, _ in self.mempool).hex(),
            }

    def wait_for_change(self, longpoll_id, timeout):
        with self.lock:
            self.lock.wait_for(lambda: self.longpoll_id() != longpoll_id, timeout)

    def extend(self, block_hash, block_time):
        """Makes a block the tip; the caller holds the lock."""
        self.tip, self.height, self.tip_time = block_hash, self.height + 1, block_time
        self.known.add(block_hash)
        self.generation += 1
        self.refill_mempool()
        self.lock.notify_all()

    def other_miner_block(self):
        with self.lock:
            self.extend(self.rng.randbytes(32), max(int(time.time()), self.tip_time + 1))
            return self.height, display(self.tip)

    def submit(self, block_hex):
        """None when the block extends the chain, else the reason, and the block (if it parsed)."""
        try:
            block = Block.parse(bytes.fromhex(block_hex))
        except (ValueError, KeyError):
            return "bad-blk-decode", None
        with self.lock:
            reason = self.check(block)
            if reason is None:
                self.accepted += 1
                self.extend(block.hash, struct.unpack("<I", block.header[68:72])[0])
            else:
                self.rejected += 1
            return reason, block

    def check(self, block):
        version, = struct.unpack("<I", block.header[:4])
        block_time, bits = struct.unpack("<II", block.header[68:76])
        if block.hash in self.known:
            return "duplicate"
        if bits != self.bits:
            return "bad-diffbits"
        if int.from_bytes(block.hash, "little") > target_from_bits(bits):
            return "high-hash"
        if block.prev_hash != self.tip:
            return "stale-prevblk" if block.prev_hash in self.known else "prev-blk-not-found"
        if block_time <= self.tip_time:
            return "time-too-old"
        if block_time > time.time() + 7200:
            return "time-too-new"
        if version < 4:
            return "bad-version"
        if not block.transactions:
            return "bad-blk-length"
        if block.header[36:68] != merkle_root([tx.txid() for tx in block.transactions]):
            return "bad-txnmrklroot"
        return self.check_transactions(block)

    def check_transactions(self, block):
        coinbase, others = block.transactions[0], block.transactions[1:]
        if len(coinbase.inputs) != 1 or coinbase.inputs[0][0] != bytes(32) + b"\xff" * 4:
            return "bad-cb-missing"
        script_sig = coinbase.inputs[0][1]
        if not 2 <= len(script_sig) <= 100:
            return "bad-cb-length"
        if not script_sig.startswith(script_number_push(self.height + 1)):
            return "bad-cb-height"
        fees = 0
        seen = set()
        for tx in others:
            txid = tx.txid()
            if txid not in self.offered or txid in seen:
                return "bad-txns-inputs-missingorspent"
            seen.add(txid)
            fees += self.offered[txid]
        paid = sum(value for value, _ in coinbase.outputs)
        if any(value > MAX_MONEY for value, _ in coinbase.outputs) or \
                paid > subsidy(self.height + 1, self.halving_interval) + fees:
            return "bad-cb-amount"
        return self.check_witness(coinbase, others)

    @staticmethod
    def check_witness(coinbase, others):
        commitment = coinbase_commitment(coinbase)
        if commitment is None:
            if any(tx.has_witness for tx in [coinbase] + others):
                return "unexpected-witness"
            return None
        stack = coinbase.witnesses[0]
        if len(stack) != 1 or len(stack[0]) != 32:
            return "bad-witness-nonce-size"
        if commitment != witness_commitment((tx.wtxid() for tx in others), stack[0]):
            return "bad-witness-merkle-match"
        return None


class Output:
    def __init__(self):
        self.lock = threading.Lock()

    def line(self, text):
        with self.lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()


class SubmitFaults:
    """Which submitblock calls get no answer: the first `drops`, and with `down_seconds` the first of all,
    after which the node goes down for that long."""

    def __init__(self, drops, down_seconds):
        self.lock = threading.Lock()
        self.drops = drops
        self.down_seconds = down_seconds
        self.go_down = threading.Event()

    def take(self):
        """True when this call is to go unanswered."""
        with self.lock:
            if self.down_seconds is not None and not self.go_down.is_set():
                self.go_down.set()
                return True
            if self.drops > 0:
                self.drops -= 1
                return True
            return False


class SlowTemplates:
    """With a delay, every getblocktemplate after the first that is no long poll is answered that much later;
    the node's other connections are answered meanwhile."""

    def __init__(self, seconds, output, done):
        self.lock = threading.Lock()
        self.seconds, self.output, self.done = seconds, output, done
        self.calls = 0
        self.held = 0

    def hold(self):
        if self.seconds is None:
            return
        with self.lock:
            self.calls += 1
            if self.calls == 1:
                return
            self.held += 1
        self.output.line("TEMPLATE HELD at=%.3f" % time.monotonic())
        self.done.wait(self.seconds)
        with self.lock:
            self.held -= 1
        self.output.line("TEMPLATE RELEASED at=%.3f" % time.monotonic())

    def note_submit(self):
        if self.seconds is None:
            return
        with self.lock:
            held = self.held
        self.output.line("SUBMIT at=%.3f templates_held=%d" % (time.monotonic(), held))


class Unanswered(Exception):
    pass


def block_hash_or_unknown(block_hex):
    try:
        return display(sha256d(bytes.fromhex(block_hex[:160])))
    except ValueError:
        return "?"


def make_handler(chain, output, credentials, longpoll_timeout, longpoll, rpc_error, faults, slow):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            self.server.track(self.connection)

        def finish(self):
            self.server.untrack(self.connection)
            super().finish()

        def reply(self, status, body, extra_headers=()):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in extra_headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def authorized(self):
            header = self.headers.get("Authorization", "")
            if not header.startswith("Basic "):
                return False
            try:
                given = base64.b64decode(header[6:], validate=True).decode()
            except (ValueError, UnicodeDecodeError):
                return False
            return any(secrets.compare_digest(given, allowed) for allowed in credentials())

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            if not self.authorized():
                self.reply(401, "", [("WWW-Authenticate", 'Basic realm="jsonrpc"')])
                return
            try:
                request = json.loads(body)
                method, params, request_id = request["method"], request.get("params", []), request.get("id")
            except (ValueError, KeyError, TypeError):
                self.reply(500, json.dumps({"result": None, "id": None,
                                            "error": {"code": -32700, "message": "Parse error"}}))
                return
            try:
                result = self.call(method, params)
            except Unanswered:
                self.close_connection = True
                return
            except RpcError as error:
                status = 404 if error.code == -32601 else 500
                self.reply(status, json.dumps({"result": None, "id": request_id,
                                               "error": {"code": error.code, "message": error.message}}))
                return
            self.reply(200, json.dumps({"result": result, "error": None, "id": request_id}))

        def call(self, method, params):
            if method == "getbestblockhash":
                with chain.lock:
                    return display(chain.tip)
            if method == "getblocktemplate":
                return self.getblocktemplate(params)
            if method == "submitblock":
                slow.note_submit()
                if not params or not isinstance(params[0], str):
                    raise RpcError(-8, "Block hex expected")
                if faults.take():
                    output.line("DROPPED hash=%s" % block_hash_or_unknown(params[0]))
                    raise Unanswered()
                reason, block = chain.submit(params[0])
                shown = display(block.hash) if block else "?"
                if reason is None:
                    paid = ",".join(script.hex() for value, script in block.transactions[0].outputs if value > 0)
                    output.line("ACCEPTED height=%d hash=%s paid=%s" % (chain.height, shown, paid))
                else:
                    output.line("REJECTED hash=%s reason=%s" % (shown, reason))
                return reason
            raise RpcError(-32601, "Method not found")

        def getblocktemplate(self, params):
            if rpc_error:
                raise RpcError(-10, rpc_error)
            request = params[0] if params and isinstance(params[0], dict) else {}
            if "segwit" not in request.get("rules", []):
                raise RpcError(-8, "getblocktemplate must be called with the segwit rule set "
                                   "(call with {\"rules\": [\"segwit\"]})")
            wanted = request.get("longpollid")
            if longpoll and isinstance(wanted, str):
                chain.wait_for_change(wanted, longpoll_timeout)
            elif wanted is None:
                slow.hold()
            template = chain.template()
            if not longpoll:
                del template["longpollid"]
            return template

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # With --tls-cert: each connection's handshake, on its own thread.
    tls_context = None

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def __init__(self, *args):
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(*args)

    def track(self, connection):
        with self.connections_lock:
            self.connections.add(connection)

    def untrack(self, connection):
        with self.connections_lock:
            self.connections.discard(connection)

    def cut_connections(self):
        with self.connections_lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        # A connection cut by going down is no news.
        pass

    def server_bind(self):
        # HTTPServer's own bind looks up the host's full DNS name: seconds on
        # some machines, for a name nobody reads.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


def bits_hex(text):
    try:
        bits = int(text, 16)
    except ValueError:
        raise argparse.ArgumentTypeError("must be 8 hex digits, e.g. 207fffff")
    if len(text) != 8 or bits & 0x00800000 or target_from_bits(bits) == 0 or target_from_bits(bits) >= 1 << 256:
        raise argparse.ArgumentTypeError("must be 8 hex digits of a positive 256-bit target, e.g. 207fffff")
    return bits


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 = any free one (default)")
    parser.add_argument("--rpc-user", default=None, help="accept this user ...")
    parser.add_argument("--rpc-password", default=None, help="... with this password")
    parser.add_argument("--cookie-file", default=None, metavar="PATH",
                        help="write __cookie__:<random hex> here at start and accept it (removed on exit)")
    parser.add_argument("--bits", type=bits_hex, default=0x207FFFFF,
                        help="block difficulty as compact bits (default 207fffff: every other hash wins)")
    parser.add_argument("--start-height", type=int, default=200, help="height of the tip at start (default 200)")
    parser.add_argument("--transactions", type=int, default=6,
                        help="transactions in each template, every second one with a witness (default 6)")
    parser.add_argument("--halving-interval", type=int, default=150,
                        help="blocks between subsidy halvings (default 150, as on regtest)")
    parser.add_argument("--other-miner-every", type=float, default=0.0, metavar="SECONDS",
                        help="another miner finds a block this often, moving the tip (default off)")
    parser.add_argument("--longpoll-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="a long poll with no new block answers after this long (default 30)")
    parser.add_argument("--no-longpoll", action="store_true", help="templates carry no longpollid")
    parser.add_argument("--rpc-error", default=None, metavar="MESSAGE",
                        help="answer getblocktemplate with RPC error -10 and this message")
    parser.add_argument("--drop-submits", type=int, default=0, metavar="N",
                        help="close the connection without an answer on the first N submitblock calls")
    parser.add_argument("--down-on-submit", type=float, default=None, metavar="SECONDS",
                        help="on the first submitblock call, answer nothing and go down for this long, "
                             "then listen on the same port again with the chain as it was")
    parser.add_argument("--slow-template", type=float, default=None, metavar="SECONDS",
                        help="answer each getblocktemplate after the first (long polls aside) this much later, "
                             "still answering every other call meanwhile")
    parser.add_argument("--tls-cert", metavar="PEM", default=None, help="serve HTTPS with this certificate chain")
    parser.add_argument("--tls-key", metavar="PEM", default=None, help="the private key of --tls-cert")
    parser.add_argument("--seed", type=int, default=None, help="seed for the synthetic chain and transactions")
    parser.add_argument("--exit-after", type=float, default=None, metavar="SECONDS",
                        help="exit after this long, printing SUMMARY")
    args = parser.parse_args(argv)
    if args.rpc_user is None and args.cookie_file is None:
        parser.error("give --rpc-user/--rpc-password, --cookie-file, or both")
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    if args.slow_template is not None and args.slow_template < 0:
        parser.error("--slow-template must be at least 0")
    if (args.rpc_user is None) != (args.rpc_password is None):
        parser.error("--rpc-user and --rpc-password go together")
    if args.start_height < 0 or args.transactions < 0:
        parser.error("--start-height and --transactions must be at least 0")
    if args.drop_submits < 0 or (args.down_on_submit is not None and args.down_on_submit < 0):
        parser.error("--drop-submits and --down-on-submit must be at least 0")
    return args


class Outage:
    """--down-on-submit: the node stops listening and cuts every connection,
    as a stopped node does, and comes back on the same port with the chain
    kept. Stepped by the main loop, so a stop signal is taken while down."""

    def __init__(self, seconds, faults, handler, output):
        self.seconds, self.faults, self.handler, self.output = seconds, faults, handler, output
        self.up_at = None

    def step(self, server):
        """The server to use from now on."""
        if self.seconds is not None and self.up_at is None and self.faults.go_down.is_set():
            server.shutdown()
            server.server_close()
            server.cut_connections()
            self.output.line("DOWN")
            self.up_at = time.monotonic() + self.seconds
            self.seconds = None
        elif self.up_at is not None and time.monotonic() >= self.up_at:
            self.up_at = None
            server = Server(("127.0.0.1", server.server_address[1]), self.handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            self.output.line("UP")
        return server


STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)


def block_signals(*more):
    """Blocks the stop signals and more, before any thread starts (threads
    inherit the mask), so that only run_until_stopped takes them: a Python
    handler runs wherever the main thread was, and an Event's set() there can
    wait forever for the lock that same thread holds in its wait()."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS + more)


def run_until_stopped(done, chain, output, exit_after, other_miner_every, tip_signal=None, each_pass=lambda: None):
    """The main thread's loop until a stop signal or exit_after seconds, then
    done is set: another miner's block every other_miner_every seconds
    (0 = never) and on each tip_signal; each_pass runs every 50 ms. The
    signals must be blocked first (block_signals)."""
    taken = STOP_SIGNALS + ((tip_signal,) if tip_signal is not None else ())
    started = time.monotonic()
    next_other = started + other_miner_every if other_miner_every > 0 else None
    tip_wanted = False
    while True:
        now = time.monotonic()
        if exit_after is not None and now - started >= exit_after:
            break
        other_due = next_other is not None and now >= next_other
        if other_due or tip_wanted:
            tip_wanted = False
            output.line("OTHER height=%d hash=%s" % chain.other_miner_block())
            if other_due:
                next_other += other_miner_every
        each_pass()
        received = signal.sigtimedwait(taken, 0.05)
        if received is not None and received.si_signo in STOP_SIGNALS:
            break
        tip_wanted = tip_wanted or received is not None
    done.set()


def main(argv=None):
    args = parse_args(argv)
    block_signals()
    allowed = []
    if args.rpc_user is not None:
        allowed.append("%s:%s" % (args.rpc_user, args.rpc_password))
    if args.cookie_file:
        allowed.append("__cookie__:" + secrets.token_hex(32))
        with open(args.cookie_file, "w") as cookie:
            cookie.write(allowed[-1])

    chain = Chain(args.bits, args.start_height, args.transactions, args.halving_interval, args.seed)
    output = Output()
    faults = SubmitFaults(args.drop_submits, args.down_on_submit)
    done = threading.Event()
    slow = SlowTemplates(args.slow_template, output, done)
    handler = make_handler(chain, output, lambda: allowed, args.longpoll_timeout, not args.no_longpoll,
                           args.rpc_error, faults, slow)
    if args.tls_cert:
        Server.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        Server.tls_context.load_cert_chain(args.tls_cert, args.tls_key)
    server = Server(("127.0.0.1", args.port), handler)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    output.line("LISTENING %s:%d" % server.server_address)

    outage = Outage(args.down_on_submit, faults, handler, output)

    def take_outage_step():
        nonlocal server
        server = outage.step(server)

    run_until_stopped(done, chain, output, args.exit_after, args.other_miner_every, each_pass=take_outage_step)
    server.shutdown()
    if args.cookie_file:
        try:
            os.remove(args.cookie_file)
        except OSError:
            pass
    output.line("SUMMARY accepted=%d rejected=%d" % (chain.accepted, chain.rejected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
