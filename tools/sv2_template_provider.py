#!/usr/bin/env python3
"""A local Stratum V2 Template Provider, for running an SV2 pool without a node.

It serves the Template Distribution Protocol on 127.0.0.1 behind the Noise NX handshake
(an SV2 pool connects to its Template Provider that way), from the synthetic chain of
tools/test_node.py, and checks every SubmitSolution with that node's block checks, so an
accepted block is one the test node would accept too.

stdout lines, one per event:
  LISTENING 127.0.0.1:<port>
  AUTHORITY <base58check authority public key>   (the key the client may verify us with)
  CONNECTED <peer>                              (handshake done)
  SETUP protocol=<p> ok|error=<code>
  CONSTRAINTS size=<bytes> sigops=<n>
  TEMPLATE id=<id> height=<h> future=<0|1>
  PREVHASH id=<id> hash=<display hash>
  TXDATA id=<id> ok|error=<code>
  ACCEPTED height=<h> hash=<block hash> paid=<output script hex>[,...]
  REJECTED hash=<block hash or ?> reason=<reason>
  OTHER height=<h> hash=<block hash>            (SIGUSR1 or --other-miner-every: the tip moved)
  PEER ERROR <peer> <reason>                    (a bad handshake or frame; the connection is closed)
  SUMMARY accepted=<n> rejected=<m>             (on --exit-after, SIGTERM or Ctrl-C)
"""

import argparse
import os
import select
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sv2_noise  # noqa: E402
import test_node  # noqa: E402
from test_node import Chain, Output, Transaction, compact_size, display, script_number_push  # noqa: E402

SETUP_CONNECTION = 0x00
SETUP_CONNECTION_SUCCESS = 0x01
SETUP_CONNECTION_ERROR = 0x02
COINBASE_OUTPUT_CONSTRAINTS = 0x70
NEW_TEMPLATE = 0x71
SET_NEW_PREV_HASH = 0x72
REQUEST_TRANSACTION_DATA = 0x73
REQUEST_TRANSACTION_DATA_SUCCESS = 0x74
REQUEST_TRANSACTION_DATA_ERROR = 0x75
SUBMIT_SOLUTION = 0x76

TEMPLATE_DISTRIBUTION = 2
PROTOCOL_VERSION = 2
TEMPLATE_VERSION = 0x20000000
COINBASE_TX_VERSION = 2
# A client's messages are small; SubmitSolution is the largest at a 64 KiB coinbase.
MAX_INBOUND_PAYLOAD = 1 << 17
HANDSHAKE_SECONDS = 10.0
FRAME_SECONDS = 10.0
# How often an idle connection looks for shutdown.
POLL_SECONDS = 0.25
TEMPLATES_KEPT = 64


class ProtocolError(Exception):
    pass


# --- codec ---

class Fields:
    """Reads little-endian message fields; a short or overlong payload is a ProtocolError."""

    def __init__(self, payload):
        self.data, self.pos = payload, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("message truncated")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def str0_255(self):
        return self.take(self.u8())

    def b0_64k(self):
        return self.take(self.u16())

    def end(self):
        if self.pos != len(self.data):
            raise ProtocolError("%d bytes after the message" % (len(self.data) - self.pos))


def str0_255(data):
    assert len(data) <= 255
    return bytes([len(data)]) + data


def b0_64k(data):
    assert len(data) <= 0xFFFF
    return struct.pack("<H", len(data)) + data


def b0_16m(data):
    assert len(data) < 1 << 24
    return len(data).to_bytes(3, "little") + data


def frame_header(msg_type, length):
    return struct.pack("<HB", 0, msg_type) + length.to_bytes(3, "little")


def parse_frame_header(header):
    extension, msg_type = struct.unpack("<HB", header[:3])
    return extension, msg_type, int.from_bytes(header[3:6], "little")


def coinbase_merkle_path(txids):
    """Siblings of the coinbase at each level, deepest first."""
    level, path = [None] + list(txids), []
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        path.append(level[1])
        level = [None] + [test_node.sha256d(level[i] + level[i + 1]) for i in range(2, len(level), 2)]
    return path


class Template:
    """One NewTemplate with what is needed to turn a solution for it into a block."""

    def __init__(self, template_id, gbt):
        self.id = template_id
        self.height = gbt["height"]
        self.transactions = [bytes.fromhex(tx["data"]) for tx in gbt["transactions"]]
        self.txids = [bytes.fromhex(tx["txid"])[::-1] for tx in gbt["transactions"]]
        self.value = gbt["coinbasevalue"]
        self.commitment = bytes.fromhex(gbt["default_witness_commitment"])
        self.prev_hash = bytes.fromhex(gbt["previousblockhash"])[::-1]
        self.bits = int(gbt["bits"], 16)
        self.target = int(gbt["target"], 16)
        self.curtime = gbt["curtime"]

    def new_template(self, future):
        outputs = struct.pack("<Q", 0) + compact_size(len(self.commitment)) + self.commitment
        path = coinbase_merkle_path(self.txids)
        return (struct.pack("<Q?II", self.id, future, TEMPLATE_VERSION, COINBASE_TX_VERSION)
                + str0_255(script_number_push(self.height))
                + struct.pack("<IQI", 0xFFFFFFFF, self.value, 1) + b0_64k(outputs)
                + struct.pack("<I", 0) + bytes([len(path)]) + b"".join(path))

    def set_new_prev_hash(self):
        return (struct.pack("<Q", self.id) + self.prev_hash + struct.pack("<II", self.curtime, self.bits)
                + self.target.to_bytes(32, "little"))

    def transaction_data(self):
        return (struct.pack("<Q", self.id) + b0_64k(b"") + struct.pack("<H", len(self.transactions))
                + b"".join(b0_16m(tx) for tx in self.transactions))

    def block(self, version, timestamp, nonce, coinbase):
        """The block a SubmitSolution stands for, serialised; ValueError for a coinbase that does not parse."""
        coinbase_txid = Transaction.parse(coinbase).txid()
        root = test_node.merkle_root([coinbase_txid] + self.txids)
        header = struct.pack("<I", version) + self.prev_hash + root + struct.pack("<III", timestamp, self.bits, nonce)
        return header + compact_size(1 + len(self.transactions)) + coinbase + b"".join(self.transactions)


class TemplateBook:
    """Templates by id, shared by every connection: the ids are strictly increasing, and the
    last TEMPLATES_KEPT are kept so a late solution still finds its template."""

    def __init__(self, chain):
        self.chain = chain
        self.lock = threading.Lock()
        self.next_id = 1
        self.templates = {}

    def fresh(self):
        """A template for the current tip, and the chain's long-poll id it was made at."""
        with self.chain.lock:
            longpoll_id = self.chain.longpoll_id()
            gbt = self.chain.template()
        with self.lock:
            template = Template(self.next_id, gbt)
            self.next_id += 1
            self.templates[template.id] = template
            for old in [i for i in self.templates if i <= template.id - TEMPLATES_KEPT]:
                del self.templates[old]
        return template, longpoll_id

    def get(self, template_id):
        with self.lock:
            return self.templates.get(template_id)


class Session:
    """The Template Provider's side of one connection, without I/O: fed decoded frames,
    it returns the frames to send and the lines to print."""

    def __init__(self, book):
        self.book = book
        self.set_up = False
        self.constrained = False
        self.longpoll_id = None

    def handle(self, extension, msg_type, payload):
        """Returns (frames, lines); ProtocolError for a message that ends the connection."""
        if extension != 0:
            return [], []  # an extension we never negotiated: ignored, as its sender expects
        if not self.set_up:
            if msg_type != SETUP_CONNECTION:
                raise ProtocolError("message 0x%02x before SetupConnection" % msg_type)
            return self.setup_connection(Fields(payload))
        handlers = {COINBASE_OUTPUT_CONSTRAINTS: self.coinbase_output_constraints,
                    REQUEST_TRANSACTION_DATA: self.request_transaction_data,
                    SUBMIT_SOLUTION: self.submit_solution}
        if msg_type not in handlers:
            raise ProtocolError("unexpected message 0x%02x" % msg_type)
        return handlers[msg_type](Fields(payload))

    def setup_connection(self, fields):
        protocol, min_version, max_version, _flags = fields.u8(), fields.u16(), fields.u16(), fields.u32()
        fields.str0_255()
        fields.u16()
        for _ in range(4):
            fields.str0_255()
        fields.end()
        error = None
        if protocol != TEMPLATE_DISTRIBUTION:
            error = "unsupported-protocol"
        elif not min_version <= PROTOCOL_VERSION <= max_version:
            error = "protocol-version-mismatch"
        if error:
            reply = (SETUP_CONNECTION_ERROR, struct.pack("<I", 0) + str0_255(error.encode()))
            return [reply], ["SETUP protocol=%d error=%s" % (protocol, error)]
        self.set_up = True
        return [(SETUP_CONNECTION_SUCCESS, struct.pack("<HI", PROTOCOL_VERSION, 0))], \
            ["SETUP protocol=%d ok" % protocol]

    def coinbase_output_constraints(self, fields):
        size = fields.u32()
        # Older clients send the size alone (CoinbaseOutputDataSize).
        sigops = fields.u16() if len(fields.data) > 4 else 0
        fields.end()
        self.constrained = True
        frames, lines = self.current_work()
        return frames, ["CONSTRAINTS size=%d sigops=%d" % (size, sigops)] + lines

    def current_work(self):
        """A future template and the prevhash that activates it: the whole state of the tip."""
        template, self.longpoll_id = self.book.fresh()
        frames = [(NEW_TEMPLATE, template.new_template(future=True)),
                  (SET_NEW_PREV_HASH, template.set_new_prev_hash())]
        return frames, ["TEMPLATE id=%d height=%d future=1" % (template.id, template.height),
                        "PREVHASH id=%d hash=%s" % (template.id, display(template.prev_hash))]

    def work_if_tip_moved(self):
        """New work when the chain moved since the last sent, else nothing."""
        if not self.constrained:
            return [], []
        with self.book.chain.lock:
            moved = self.book.chain.longpoll_id() != self.longpoll_id
        return self.current_work() if moved else ([], [])

    def request_transaction_data(self, fields):
        template_id = fields.u64()
        fields.end()
        template = self.book.get(template_id)
        if template is None:
            error = b"template-id-not-found"
            return [(REQUEST_TRANSACTION_DATA_ERROR, struct.pack("<Q", template_id) + str0_255(error))], \
                ["TXDATA id=%d error=%s" % (template_id, error.decode())]
        return [(REQUEST_TRANSACTION_DATA_SUCCESS, template.transaction_data())], ["TXDATA id=%d ok" % template_id]

    def submit_solution(self, fields):
        template_id, version, timestamp, nonce = fields.u64(), fields.u32(), fields.u32(), fields.u32()
        coinbase = fields.b0_64k()
        fields.end()
        template = self.book.get(template_id)
        if template is None:
            return [], ["REJECTED hash=? reason=unknown-template"]
        try:
            block = template.block(version, timestamp, nonce, coinbase)
        except ValueError:
            return [], ["REJECTED hash=? reason=bad-blk-decode"]
        chain = self.book.chain
        reason, parsed = chain.submit(block.hex())
        shown = display(parsed.hash) if parsed else "?"
        if reason is not None:
            return [], ["REJECTED hash=%s reason=%s" % (shown, reason)]
        paid = ",".join(script.hex() for value, script in parsed.transactions[0].outputs if value > 0)
        return [], ["ACCEPTED height=%d hash=%s paid=%s" % (template.height, shown, paid)]


# --- I/O ---

def read_exact(sock, n, deadline, closing):
    """n bytes, or ConnectionError on EOF, the deadline (None: none) or shutdown."""
    data = b""
    while len(data) < n:
        if closing.is_set():
            raise ConnectionError("shutting down")
        if deadline is not None and time.monotonic() >= deadline:
            raise ConnectionError("timed out")
        readable, _, _ = select.select([sock], [], [], POLL_SECONDS)
        if not readable:
            continue
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by peer")
        data += chunk
    return data


class Connection:
    """One client: the handshake, then a reader (this thread) and a pusher of new work."""

    def __init__(self, sock, peer, responder, book, output, closing):
        self.sock, self.peer, self.output, self.closing = sock, peer, output, closing
        self.responder = responder
        self.session = Session(book)
        # Held from a session step to the end of its sending, so work goes out in the order it was made.
        self.lock = threading.Lock()
        self.transport = None
        self.done = threading.Event()

    def run(self):
        # Bounds every send; reads wait in select, so they see shutdown too.
        self.sock.settimeout(FRAME_SECONDS)
        try:
            deadline = time.monotonic() + HANDSHAKE_SECONDS
            act2, self.transport = self.responder.respond(read_exact(self.sock, sv2_noise.ACT1_LEN, deadline,
                                                                     self.closing))
            self.sock.sendall(act2)
            self.output.line("CONNECTED %s" % self.peer)
            pusher = threading.Thread(target=self.push_work, daemon=True)
            pusher.start()
            while True:
                self.handle_frame()
        except (ProtocolError, sv2_noise.HandshakeError) as error:
            self.output.line("PEER ERROR %s %s" % (self.peer, error))
        except (ConnectionError, OSError):
            pass
        finally:
            self.done.set()

    def handle_frame(self):
        header = self.transport.open_header(read_exact(self.sock, sv2_noise.HEADER_CIPHERTEXT, None, self.closing))
        extension, msg_type, length = parse_frame_header(header)
        if length > MAX_INBOUND_PAYLOAD:
            raise ProtocolError("frame of %d bytes" % length)
        deadline = time.monotonic() + FRAME_SECONDS
        ciphertext = read_exact(self.sock, sv2_noise.payload_ciphertext_length(length), deadline, self.closing)
        payload = self.transport.open_payload(ciphertext)
        with self.lock:
            self.deliver(*self.session.handle(extension & 0x7FFF, msg_type, payload))

    def deliver(self, frames, lines):
        for line in lines:
            self.output.line(line)
        for msg_type, payload in frames:
            self.sock.sendall(self.transport.seal(frame_header(msg_type, len(payload)), payload))

    def push_work(self):
        chain = self.session.book.chain
        while not self.done.is_set() and not self.closing.is_set():
            if self.session.longpoll_id is not None:
                chain.wait_for_change(self.session.longpoll_id, POLL_SECONDS)
            else:
                time.sleep(0.05)
            try:
                with self.lock:
                    self.deliver(*self.session.work_if_tip_moved())
            except OSError:
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, responder, book, output):
        self.responder, self.book, self.output = responder, book, output
        self.closing = threading.Event()
        super().__init__(address, Handler)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        peer = "%s:%d" % self.client_address[:2]
        Connection(self.request, peer, server.responder, server.book, server.output, server.closing).run()


def authority_secret(text):
    try:
        return sv2_noise.decode_secret_key(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8442, help="port on 127.0.0.1, 0 = any free one")
    parser.add_argument("--authority-secret-key", type=authority_secret,
                        help="base58check secret key that certifies our Noise key (default: a fresh one)")
    parser.add_argument("--cert-validity", type=int, default=3600, help="certificate validity in seconds")
    parser.add_argument("--bits", type=test_node.bits_hex, default=0x207FFFFF,
                        help="compact target (default 207fffff, regtest's: every other hash is a block)")
    parser.add_argument("--start-height", type=int, default=200)
    parser.add_argument("--transactions", type=int, default=6, help="transactions per template")
    parser.add_argument("--halving-interval", type=int, default=150)
    parser.add_argument("--other-miner-every", type=float, default=0,
                        help="another miner finds a block every S seconds (0 = never); SIGUSR1 does it once")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--exit-after", type=float, help="exit after S seconds with SUMMARY")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    test_node.block_signals(signal.SIGUSR1)
    authority = sv2_noise.Keypair(args.authority_secret_key)
    responder = sv2_noise.Responder(sv2_noise.Keypair(), authority.secret, args.cert_validity)
    chain = Chain(args.bits, args.start_height, args.transactions, args.halving_interval, args.seed)
    output = Output()
    server = Server(("127.0.0.1", args.port), responder, TemplateBook(chain), output)
    done = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    output.line("LISTENING %s:%d" % server.server_address)
    output.line("AUTHORITY %s" % sv2_noise.encode_authority_public_key(authority.xonly))
    test_node.run_until_stopped(done, chain, output, args.exit_after, args.other_miner_every, signal.SIGUSR1)

    server.closing.set()
    server.shutdown()
    output.line("SUMMARY accepted=%d rejected=%d" % (chain.accepted, chain.rejected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
