#!/usr/bin/env python3
"""Local Stratum v1 pool for trying Palvoren and for its tests.

Listens on 127.0.0.1 only, hands out jobs that look like a real pool's and
checks every submitted share itself with hashlib, so a share it accepts is a
share a real pool would accept. Everything it sees and does is printed on
stdout, one line per event, for people and for tests to read.
"""

import argparse
import fractions
import hashlib
import itertools
import json
import os
import re
import signal
import socket
import ssl
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
HANDSHAKE_TIMEOUT = 10.0
DIFF1 = 0xFFFF << 208
# About 4.3 million hashes per share: a share every few seconds on one core.
DEFAULT_DIFFICULTY = 0.001
DEFAULT_XNONCE1_SIZE = 4
DEFAULT_XNONCE2_SIZE = 4
BRANCH_LENGTH = 3
START_HEIGHT = 880000
JOB_VERSION = "20000000"
JOB_NBITS = "17030ecd"
COINBASE_TAG = b"/palvoren test pool/"
PAYOUT_SATOSHIS = 312500000
PAYOUT_KEY_HASH = hashlib.sha256(b"palvoren test pool payout").digest()[:20]
MAX_SCRIPT_SIG = 100
MAX_LINE_BYTES = 64 * 1024
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)

ERR_OTHER = 20
ERR_JOB_NOT_FOUND = (21, "job not found")
ERR_DUPLICATE = (22, "duplicate share")
ERR_LOW_DIFFICULTY = (23, "low difficulty share")
ERR_UNAUTHORIZED = (24, "unauthorized worker")
ERR_UNKNOWN_METHOD = (ERR_OTHER, "unknown method")
ERR_INVALID_PARAMS = (ERR_OTHER, "invalid params")
ERR_BAD_XNONCE2 = (ERR_OTHER, "invalid extranonce2")
ERR_BAD_NTIME = (ERR_OTHER, "invalid ntime")
ERR_BAD_NONCE = (ERR_OTHER, "invalid nonce")
ERR_BAD_VERSION_BITS = (ERR_OTHER, "invalid version mask")
ERR_BAD_SUGGESTION = (ERR_OTHER, "invalid difficulty suggestion")
ERR_NTIME_RANGE = (ERR_OTHER, "ntime out of range")
ERR_NOT_SUPPORTED = (ERR_OTHER, "not supported")
# As pools check it: a share's ntime from the job's own up to this far ahead.
MAX_NTIME_AHEAD = 7000
EXTRANONCE_ANSWERS = ("true", "silent", "error")
# --unpadded: fields below 0x10000000, written without leading zeros as one
# pool does.
UNPADDED_VERSION = 0x00000004
UNPADDED_NBITS = 0x0703ffff
BYTE_INTERVAL = 0.0005
# The pool's own request ids are independent of the miner's.
RECONNECT_REQUEST_ID = 100

HEX_RE = re.compile(r"[0-9a-fA-F]*")
TOKEN_RE = re.compile(r"[!-~]+")


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def word_swap(data):
    """Reverse the bytes inside every 4-byte word (pools' prevhash form)."""
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


def is_hex_of_length(text, digits):
    return len(text) == digits and HEX_RE.fullmatch(text) is not None


def share_target(difficulty):
    # Exact rational arithmetic: a float quotient would blur the boundary.
    return int(DIFF1 / fractions.Fraction(difficulty))


def nbits_target(nbits):
    exponent, mantissa = nbits >> 24, nbits & 0x7FFFFF
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return mantissa << (8 * (exponent - 3))


def wire_difficulty(difficulty):
    """Whole difficulties go out as JSON integers, as most pools send them."""
    return int(difficulty) if difficulty.is_integer() else difficulty


def difficulty_text(difficulty):
    return json.dumps(wire_difficulty(difficulty))


def log_token(value):
    """Render a miner-supplied value as one space-free token for a log line."""
    if isinstance(value, str) and TOKEN_RE.fullmatch(value):
        return value
    return json.dumps(value).replace(" ", "\\u0020")


def script_push(data):
    assert len(data) < 0x4C
    return bytes([len(data)]) + data


def tx_output(satoshis, script):
    return struct.pack("<Q", satoshis) + script_push(script)


def header_hash(job, xnonce1, xnonce2, ntime, nonce, version=None):
    """sha256d of the 80-byte header a miner built from this job and share
    (version: the rolled header version, if any)."""
    coinbase = bytes.fromhex(job.coinb1 + xnonce1 + xnonce2 + job.coinb2)
    root = sha256d(coinbase)
    for branch_hash in job.branch:
        root = sha256d(root + bytes.fromhex(branch_hash))
    header = (struct.pack("<I", int(job.version, 16) if version is None else version)
              + word_swap(bytes.fromhex(job.prev_hash))
              + root
              + struct.pack("<III", int(ntime, 16), int(job.nbits, 16), int(nonce, 16)))
    return sha256d(header)


class Job:
    def __init__(self, job_id, prev_hash, coinb1, coinb2, branch, version, nbits, ntime):
        self.job_id = job_id
        self.prev_hash = prev_hash
        self.coinb1 = coinb1
        self.coinb2 = coinb2
        self.branch = branch
        self.version = version
        self.nbits = nbits
        self.ntime = ntime

    @classmethod
    def from_notify_params(cls, params):
        return cls(*params[:8])

    def notify_params(self, clean_jobs):
        return [self.job_id, self.prev_hash, self.coinb1, self.coinb2, list(self.branch),
                self.version, self.nbits, self.ntime, clean_jobs]


class SyntheticChain:
    """A made-up chain tip that jobs are built on, advanced on every new block."""

    def __init__(self, extranonce_bytes, unpadded=False):
        self.extranonce_bytes = extranonce_bytes
        self.unpadded = unpadded
        self.height = START_HEIGHT
        self.prev_hash = self._random_prev_hash()
        self.job_ids = itertools.count(1)

    @staticmethod
    def _random_prev_hash():
        # Internal byte order ends in zeros, like any real block hash.
        return word_swap(os.urandom(24) + bytes(8)).hex()

    def advance(self):
        self.height += 1
        self.prev_hash = self._random_prev_hash()

    def job(self):
        version, nbits = JOB_VERSION, JOB_NBITS
        if self.unpadded:
            version, nbits = format(UNPADDED_VERSION, "x"), format(UNPADDED_NBITS, "x")
        return Job(format(next(self.job_ids), "x"), self.prev_hash, self._coinb1(),
                   self._coinb2(), [os.urandom(32).hex() for _ in range(BRANCH_LENGTH)],
                   version, nbits, format(int(time.time()), "08x"))

    def _coinb1(self):
        height_push = b"\x03" + self.height.to_bytes(3, "little")
        script_sig_length = script_sig_size(self.extranonce_bytes)
        return (struct.pack("<I", 1) + b"\x01" + bytes(32) + b"\xff" * 4
                + bytes([script_sig_length]) + height_push).hex()

    def _coinb2(self):
        witness_commitment = bytes.fromhex("6a24aa21a9ed") + os.urandom(32)
        payout = b"\x76\xa9\x14" + PAYOUT_KEY_HASH + b"\x88\xac"
        return (script_push(COINBASE_TAG) + b"\xff" * 4 + b"\x02"
                + tx_output(PAYOUT_SATOSHIS, payout) + tx_output(0, witness_commitment)
                + bytes(4)).hex()


def script_sig_size(extranonce_bytes):
    return 4 + extranonce_bytes + 1 + len(COINBASE_TAG)


class VectorChain:
    """Serves the single job of a real block, forever."""

    def __init__(self, notify_params):
        self.notify = Job.from_notify_params(notify_params)

    def job(self):
        return self.notify


class Output:
    """Event lines on stdout, flushed at once so a reader sees them live."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()

    def line(self, text):
        with self.lock:
            try:
                self.stream.write(text + "\n")
                self.stream.flush()
            except OSError:
                pass

    def finish(self, text):
        """Print the last line and end the process; the lock is kept so nothing follows."""
        self.lock.acquire()
        self.stream.write(text + "\n")
        self.stream.flush()
        os._exit(0)


class Pool:
    """State shared by all connections: the jobs of the current block and the tallies."""

    def __init__(self, config, chain, output):
        self.config = config
        self.chain = chain
        self.output = output
        self.lock = threading.Lock()
        self.sessions = set()
        self.jobs = {}
        self.current = self._register(chain.job())
        self.xnonce1_counter = itertools.count(1)
        self.tally_lock = threading.Lock()
        self.accepted = 0
        self.rejected = 0
        # Subscription id -> extranonce1, for miners that resume a session.
        self.resumable = {}
        # Every share seen, with its extranonce1: a resumed session cannot
        # send the same share again.
        self.seen_shares = set()

    def resume_or_new(self, session_id, xnonce1):
        """(subscription id, extranonce1): the earlier session's when session_id is
        known, else a new id for this extranonce1."""
        with self.lock:
            if isinstance(session_id, str) and session_id in self.resumable:
                return session_id, self.resumable[session_id]
            subscription_id = os.urandom(8).hex()
            self.resumable[subscription_id] = xnonce1
            return subscription_id, xnonce1

    def first_sighting(self, key):
        with self.lock:
            if key in self.seen_shares:
                return False
            self.seen_shares.add(key)
            return True

    def _register(self, job):
        self.jobs[job.job_id] = job
        return job

    def next_xnonce1(self):
        if self.config.xnonce1 is not None:
            return self.config.xnonce1
        with self.lock:
            number = next(self.xnonce1_counter)
        return format(number, "0%dx" % (2 * DEFAULT_XNONCE1_SIZE))

    def live_job(self, job_id):
        with self.lock:
            return self.jobs.get(job_id)

    def enroll(self, session):
        """Start sending jobs to a session, beginning with the current one."""
        with self.lock:
            self.sessions.add(session)
            session.send_work(self.current)

    def leave(self, session):
        with self.lock:
            self.sessions.discard(session)

    def new_job(self):
        with self.lock:
            self.current = self._register(self.chain.job())
            self._broadcast(self.current, clean_jobs=False)

    def new_block(self):
        with self.lock:
            self.chain.advance()
            self.jobs.clear()
            self.current = self._register(self.chain.job())
            self._broadcast(self.current, clean_jobs=True)

    def fresh_job_for(self, session):
        with self.lock:
            job = self._register(self.chain.job())
            session.send_job(job, clean_jobs=False)

    def _broadcast(self, job, clean_jobs):
        for session in self.sessions:
            session.send_job(job, clean_jobs)

    def count_share(self, accepted):
        with self.tally_lock:
            if accepted:
                self.accepted += 1
            else:
                self.rejected += 1

    def summary(self):
        with self.tally_lock:
            return "SUMMARY accepted=%d rejected=%d" % (self.accepted, self.rejected)


def param(params, index):
    if isinstance(params, list) and index < len(params):
        return params[index]
    return None


class Session(threading.Thread):
    """One miner connection: reads its requests and answers them in order."""

    def __init__(self, pool, sock, peer):
        super().__init__(daemon=True)
        self.pool = pool
        self.config = pool.config
        self.output = pool.output
        self.sock = sock
        self.peer = peer_text(peer)
        self.xnonce1 = pool.next_xnonce1()
        self.xnonce2_size = self.config.xnonce2_size
        self.subscription_id = os.urandom(8).hex()
        self.send_lock = threading.RLock()
        self.difficulty = self.config.difficulty
        self.job_difficulty = {}
        # The extranonces each job was sent with (they change on set_extranonce).
        self.job_extranonces = {}
        self.workers = set()
        self.accepted = 0
        self.version_mask = None
        self.suggestion_taken = False
        self.byte_at_a_time = self.config.byte_at_a_time
        self.closed = False

    def run(self):
        try:
            for raw in self._lines():
                self._handle_line(raw)
        except OSError:
            pass
        finally:
            self.closed = True
            self.pool.leave(self)
            self.sock.close()
            self.output.line("DISCONNECT %s" % self.peer)

    def _lines(self):
        pending = b""
        while True:
            chunk = self.sock.recv(4096)
            if not chunk:
                return
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                yield line[:-1] if line.endswith(b"\r") else line
            if len(pending) > MAX_LINE_BYTES:
                self.output.line("IGNORED line longer than %d bytes, closing" % MAX_LINE_BYTES)
                return

    def close(self):
        """Hang up; the reading loop then sees the end of the stream and cleans up."""
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _handle_line(self, raw):
        text = raw.decode("utf-8", "backslashreplace")
        self.output.line("RECV %s" % text)
        if not text.strip():
            return
        try:
            message = json.loads(text)
        except ValueError:
            self.output.line("IGNORED not JSON")
            return
        if not isinstance(message, dict) or "method" not in message:
            self.output.line("IGNORED not a request")
            return
        self._dispatch(message)

    def _dispatch(self, message):
        handlers = {
            "mining.configure": self._on_configure,
            "mining.subscribe": self._on_subscribe,
            "mining.suggest_difficulty": self._on_suggest_difficulty,
            "mining.extranonce.subscribe": self._on_extranonce_subscribe,
            "mining.authorize": self._on_authorize,
            "mining.submit": self._on_submit,
        }
        handler = handlers.get(message["method"]) if isinstance(message["method"], str) else None
        if handler is None:
            self._reply_error(message.get("id"), ERR_UNKNOWN_METHOD)
            return
        handler(message.get("id"), message.get("params"))

    def _on_configure(self, request_id, params):
        if self.config.close_on_configure:
            self.output.line("CLOSING on mining.configure")
            self.close()
            return
        if self.config.ignore_configure:
            return
        if self.config.version_mask is None:
            self._reply_error(request_id, ERR_UNKNOWN_METHOD)
            return
        extensions = param(params, 0)
        if not isinstance(extensions, list) or "version-rolling" not in extensions:
            self._reply(request_id, {})
            return
        if self.config.configure_without_rolling:
            self._reply(request_id, {"version-rolling": False})
            return
        # As real pools do: the pool's own mask, whatever the miner asked for.
        self.version_mask = self.config.version_mask
        self._reply(request_id, {"version-rolling": True,
                                 "version-rolling.mask": format(self.version_mask, "08x")})

    def _on_subscribe(self, request_id, params):
        if not self.config.no_resume:
            wanted = param(params, 1)
            self.subscription_id, self.xnonce1 = self.pool.resume_or_new(wanted, self.xnonce1)
            if self.subscription_id == wanted:
                self.output.line("RESUME session=%s xnonce1=%s" % (self.subscription_id, self.xnonce1))
        subscriptions = [["mining.set_difficulty", self.subscription_id],
                         ["mining.notify", self.subscription_id]]
        self._reply(request_id, [subscriptions, self.xnonce1, self.xnonce2_size])

    def _on_suggest_difficulty(self, request_id, params):
        """Honoured once per connection and never answered, as one pool does."""
        suggested = param(params, 0)
        if isinstance(suggested, bool) or not isinstance(suggested, (int, float)):
            self._reply_error(request_id, ERR_BAD_SUGGESTION)
            return
        if self.config.ignore_suggestion:
            self.output.line("SUGGESTION IGNORED difficulty=%s" % log_token(suggested))
            return
        if self.suggestion_taken or not suggested > 0 or suggested == float("inf"):
            return
        self.suggestion_taken = True
        self.output.line("SUGGESTED difficulty=%s" % difficulty_text(float(suggested)))
        self.set_difficulty(float(suggested))

    def _on_extranonce_subscribe(self, request_id, _params):
        answer = self.config.extranonce_subscribe
        if answer == "silent":
            return
        if answer == "error":
            self._reply_error(request_id, ERR_NOT_SUPPORTED)
            return
        self._reply(request_id, True)
        interval = self.config.extranonce_interval
        if interval:
            start_daemon(self._change_extranonce_every, interval)

    def _change_extranonce_every(self, interval):
        while not self.closed:
            time.sleep(interval)
            with self.send_lock:
                self.xnonce1 = self.pool.next_xnonce1()
                self._send({"id": None, "method": "mining.set_extranonce",
                            "params": [self.xnonce1, self.xnonce2_size]})
            self.pool.fresh_job_for(self)

    def _on_authorize(self, request_id, params):
        user, password = param(params, 0), param(params, 1)
        if not isinstance(user, str):
            self._reply_error(request_id, ERR_INVALID_PARAMS)
            return
        if self.config.bad_password is not None and password == self.config.bad_password:
            self._send({"id": request_id, "result": False, "error": self._error(ERR_UNAUTHORIZED)})
            return
        self.workers.add(user)
        if self.config.reconnect_after_authorize:
            self._reply(request_id, True)
            self._ask_to_reconnect()
            return
        if self.config.early_notify:
            self.pool.enroll(self)
            self._reply(request_id, True)
        else:
            self._reply(request_id, True)
            self.pool.enroll(self)
        self._schedule_close()

    def _ask_to_reconnect(self):
        """Same host, this port, no wait: as a pool going down for a restart asks."""
        port = self.sock.getsockname()[1]
        self._send({"id": RECONNECT_REQUEST_ID, "method": "client.reconnect", "params": ["", port, 0]})

    def _schedule_close(self):
        if self.config.close_after_seconds is None:
            return
        timer = threading.Timer(self.config.close_after_seconds, self.close)
        timer.daemon = True
        timer.start()

    def _on_submit(self, request_id, params):
        if self.config.ignore_submits:
            self.output.line("SHARE IGNORED job=%s nonce=%s" % (
                log_token(param(params, 1)), log_token(param(params, 4))))
            return
        if self.config.verdict_delay:
            # A slow pool holds the connection's later requests up too.
            time.sleep(self.config.verdict_delay)
        error, digest = self._judge_share(params)
        self.pool.count_share(error is None)
        if error is not None:
            self._reply_error(request_id, error)
            self.output.line("SHARE REJECTED code=%d reason=%s job=%s nonce=%s" % (
                error[0], error[1], log_token(param(params, 1)), log_token(param(params, 4))))
            return
        self._reply(request_id, True)
        rolled = " version=%s" % params[5].lower() if len(params) == 6 else ""
        self.output.line("SHARE ACCEPTED job=%s xnonce2=%s ntime=%s nonce=%s hash=%s difficulty=%s%s" % (
            params[1], params[2], params[3], params[4], digest[::-1].hex(),
            difficulty_text(self._share_difficulty(params[1])), rolled))
        self._after_accepted_share()

    def _judge_share(self, params):
        """Return (error or None, header hash) for a mining.submit."""
        error, job = self._checked_job(params)
        if error is not None:
            return error, None
        _worker, job_id, xnonce2, ntime, nonce = params[:5]
        error, version = self._rolled_version(job, params[5:])
        if error is not None:
            return error, None
        if not self._ntime_in_range(job, ntime):
            return ERR_NTIME_RANGE, None
        xnonce1 = self.extranonces_of(job_id)[0]
        key = (xnonce1, job_id, xnonce2.lower(), ntime.lower(), nonce.lower(), version)
        if not self.pool.first_sighting(key) and not self.config.accept_duplicates:
            return ERR_DUPLICATE, None
        digest = header_hash(job, xnonce1, xnonce2, ntime, nonce, version)
        if int.from_bytes(digest, "little") > share_target(self._share_difficulty(job_id)):
            return ERR_LOW_DIFFICULTY, digest
        return None, digest

    def _rolled_version(self, job, rolled):
        """(error, header version) for the optional sixth submit parameter."""
        if not rolled:
            return None, None
        if not is_hex_of_length(rolled[0], 8):
            return ERR_BAD_VERSION_BITS, None
        bits = int(rolled[0], 16)
        if self.config.no_mask_check:
            # Whatever bits come, as a pool that never looks at them builds the header.
            return None, int(job.version, 16) | bits
        if self.version_mask is None or bits & ~self.version_mask:
            return ERR_BAD_VERSION_BITS, None
        return None, (int(job.version, 16) & ~self.version_mask) | bits

    def _ntime_in_range(self, job, ntime):
        if self.config.no_ntime_check:
            return True
        ahead = int(ntime, 16) - int(job.ntime, 16)
        return 0 <= ahead <= MAX_NTIME_AHEAD

    def _checked_job(self, params):
        """Check a submit's fields in the order pools do; return (error, job)."""
        if not (isinstance(params, list) and len(params) in (5, 6)
                and all(isinstance(value, str) for value in params)):
            return ERR_INVALID_PARAMS, None
        worker, job_id, xnonce2, ntime, nonce = params[:5]
        if not self.workers or (worker not in self.workers and not self.config.no_worker_check):
            return ERR_UNAUTHORIZED, None
        job = self.pool.live_job(job_id) if job_id in self.job_difficulty else None
        if job is None:
            return ERR_JOB_NOT_FOUND, None
        if not is_hex_of_length(xnonce2, 2 * self.extranonces_of(job_id)[1]):
            return ERR_BAD_XNONCE2, None
        if not is_hex_of_length(ntime, 8):
            return ERR_BAD_NTIME, None
        if not is_hex_of_length(nonce, 8):
            return ERR_BAD_NONCE, None
        return None, job

    def extranonces_of(self, job_id):
        """(extranonce1, extranonce2 size) the job was sent with."""
        with self.send_lock:
            return self.job_extranonces.get(job_id, (self.xnonce1, self.xnonce2_size))

    def _share_difficulty(self, job_id):
        # A share mined before a difficulty rise still counts at the old level.
        with self.send_lock:
            return min(self.job_difficulty[job_id], self.difficulty)

    def _after_accepted_share(self):
        self.accepted += 1
        retarget = self.config.difficulty_after_shares
        if retarget is not None and self.accepted == retarget[0]:
            self.set_difficulty(retarget[1])
            self.pool.fresh_job_for(self)
        if self.config.close_after_shares == self.accepted:
            self.close()

    def send_work(self, job):
        with self.send_lock:
            self._send_difficulty()
            self._send_job(job, clean_jobs=True)

    def send_job(self, job, clean_jobs):
        with self.send_lock:
            self._send_job(job, clean_jobs)

    def set_difficulty(self, difficulty):
        with self.send_lock:
            self.difficulty = difficulty
            self._send_difficulty()

    def _send_difficulty(self):
        self._send({"id": None, "method": "mining.set_difficulty",
                    "params": [wire_difficulty(self.difficulty)]})

    def _send_job(self, job, clean_jobs):
        # The first sending decides the job's difficulty: a resent job keeps it.
        self.job_difficulty.setdefault(job.job_id, self.difficulty)
        self.job_extranonces.setdefault(job.job_id, (self.xnonce1, self.xnonce2_size))
        self._send({"id": None, "method": "mining.notify",
                    "params": job.notify_params(clean_jobs)})

    @staticmethod
    def _error(error):
        return [error[0], error[1], None]

    def _reply(self, request_id, result):
        self._send({"id": request_id, "result": result, "error": None})

    def _reply_error(self, request_id, error):
        self._send({"id": request_id, "result": None, "error": self._error(error)})

    def _send(self, message):
        line = json.dumps(message, separators=(",", ":"))
        with self.send_lock:
            self.output.line("SEND %s" % line)
            try:
                self._write(line.encode() + b"\n")
            except OSError:
                pass

    def _write(self, data):
        if not self.byte_at_a_time:
            self.sock.sendall(data)
            return
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for index in range(len(data)):
            self.sock.sendall(data[index:index + 1])
            time.sleep(BYTE_INTERVAL)


def start_session(pool, sock, peer):
    session = Session(pool, sock, peer)
    pool.output.line("CONNECT %s xnonce1=%s" % (session.peer, session.xnonce1))
    session.start()


def start_tls_session(pool, tls_context, sock, peer):
    """The handshake runs in its own thread: a stalled client holds up no other."""
    sock.settimeout(HANDSHAKE_TIMEOUT)
    try:
        sock = tls_context.wrap_socket(sock, server_side=True)
    except (ssl.SSLError, OSError) as error:
        pool.output.line("TLS HANDSHAKE FAILED %s: %s" % (peer_text(peer), error))
        sock.close()
        return
    sock.settimeout(None)
    start_session(pool, sock, peer)


def accept_forever(listener, pool, tls_context):
    while True:
        sock, peer = listener.accept()
        if tls_context is None:
            start_session(pool, sock, peer)
        else:
            start_daemon(start_tls_session, pool, tls_context, sock, peer)


def peer_text(peer):
    host, port = peer[0], peer[1]
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


def tls_context_for(config):
    if config.tls_cert is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(config.tls_cert, config.tls_key)
    return context


def repeat_forever(interval, action):
    while True:
        time.sleep(interval)
        action()


def start_daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def start_job_timers(pool, config):
    if config.job_interval > 0:
        start_daemon(repeat_forever, config.job_interval, pool.new_job)
    if config.block_interval > 0:
        start_daemon(repeat_forever, config.block_interval, pool.new_block)


def open_listener(port, host=HOST):
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(16)
    return listener


def block_stop_signals():
    """Route Ctrl-C and SIGTERM to wait_for_stop() instead of interrupting threads.

    Called before any thread starts, since threads inherit the mask. Linux
    keeps a blocked signal pending even where it was inherited as ignored
    (a background job of a non-interactive shell), so sigwait still sees it.
    """
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def wait_for_stop(exit_after):
    if exit_after is None:
        signal.sigwait(STOP_SIGNALS)
    else:
        signal.sigtimedwait(STOP_SIGNALS, exit_after)


def parse_retarget(text):
    try:
        shares, difficulty = text.split(":")
        return positive_int(shares), positive_float(difficulty)
    except (ValueError, argparse.ArgumentTypeError):
        raise argparse.ArgumentTypeError("expected N:D with N at least 1 and D above 0, "
                                         "e.g. 3:0.5") from None


def positive_float(text):
    value = float(text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a finite number above 0")
    return value


def non_negative_float(text):
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a finite number of at least 0")
    return value


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def mask_hex(text):
    if not 1 <= len(text) <= 8 or not HEX_RE.fullmatch(text):
        raise argparse.ArgumentTypeError("must be 1 to 8 hex digits, e.g. 1fffe000")
    return int(text, 16)


def xnonce1_hex(text):
    if not text or len(text) % 2 or not HEX_RE.fullmatch(text):
        raise argparse.ArgumentTypeError("must be whole bytes of hex, e.g. 0a0b0c0d")
    return text.lower()


OUTPUT_HELP = """\
stdout, one line per event:
  LISTENING 127.0.0.1:<port>            ([::1]:<port> with --host ::1)
  TLS HANDSHAKE FAILED <peer>: <reason> (with --tls-cert; nothing of that client is read)
  CONNECT <peer> xnonce1=<hex>
  DISCONNECT <peer>
  RECV <line from a miner, without its line end>
  SEND <line sent to a miner, without its line end>
  SHARE ACCEPTED job=<id> xnonce2=<hex> ntime=<hex> nonce=<hex> hash=<block hash hex> difficulty=<d>[ version=<rolled bits>]
  SUGGESTED difficulty=<d>            a miner's mining.suggest_difficulty, honoured
  RESUME session=<id> xnonce1=<hex>   a subscribe resumed an earlier session
  CLOSING on mining.configure         (--close-on-configure)
  SHARE REJECTED code=<n> reason=<text> job=<id> nonce=<hex>
  SHARE IGNORED job=<id> nonce=<hex>  a mining.submit left unanswered (--ignore-submits)
  IGNORED <why a line was dropped>
  SUMMARY accepted=<n> rejected=<m>   (on --exit-after, SIGTERM or Ctrl-C; exit status 0)
  SUGGESTION IGNORED difficulty=<d>   a mining.suggest_difficulty dropped (--ignore-suggestion)

share errors: 20 malformed, unknown method, version bits outside the mask or ntime out of range (below the
job's or more than %d s above it), 21 job not found (unknown or stale), 22 duplicate share, 23 low difficulty
share, 24 unauthorized worker
""" % MAX_NTIME_AHEAD + """
What a pool check must tell apart, one option each: --configure-without-rolling, --ignore-suggestion,
--extranonce-subscribe silent|error, --no-resume, --accept-duplicates, --no-ntime-check, --no-mask-check,
--no-worker-check, --verdict-delay; --difficulty 16384 for a hopeless start, --job-interval,
--block-interval (clean_jobs) and --difficulty-after-shares (vardiff) for what it observes.
"""


def build_parser():
    parser = argparse.ArgumentParser(
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Local Stratum v1 test pool on 127.0.0.1 that checks every share "
                    "itself.",
        epilog=OUTPUT_HELP)
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port on 127.0.0.1; 0 picks a free one (default 0)")
    parser.add_argument("--host", choices=[HOST, "::1"], default=HOST,
                        help="loopback address to listen on (default %s)" % HOST)
    parser.add_argument("--tls-cert", metavar="PEM", default=None,
                        help="speak TLS with this certificate (chain) file; needs --tls-key")
    parser.add_argument("--tls-key", metavar="PEM", default=None,
                        help="the private key of --tls-cert")
    parser.add_argument("--difficulty", type=positive_float, default=None,
                        help="share difficulty (default %g: about 4.3 million hashes a "
                             "share, one every few seconds on a CPU core; with --vector "
                             "the block's own network difficulty)" % DEFAULT_DIFFICULTY)
    parser.add_argument("--xnonce1", type=xnonce1_hex, default=None,
                        help="fixed extranonce1 hex for every connection (default: a "
                             "%d-byte counter, unique per connection)" % DEFAULT_XNONCE1_SIZE)
    parser.add_argument("--xnonce2-size", type=int, choices=range(0, 33), default=None,
                        metavar="BYTES",
                        help="extranonce2 size in bytes, 0 to 32 (default %d)"
                             % DEFAULT_XNONCE2_SIZE)
    parser.add_argument("--job-interval", type=non_negative_float, default=30.0,
                        metavar="SECONDS",
                        help="send a new job (clean_jobs false) this often; 0 disables "
                             "(default 30)")
    parser.add_argument("--block-interval", type=non_negative_float, default=0.0,
                        metavar="SECONDS",
                        help="simulate a new block (new prev_hash, clean_jobs true, older "
                             "jobs stale) this often; 0 disables (default 0)")
    parser.add_argument("--bad-password", metavar="PW", default=None,
                        help="refuse mining.authorize with this password (error 24)")
    parser.add_argument("--early-notify", action="store_true",
                        help="send set_difficulty and the first notify before the "
                             "authorize reply instead of after it")
    parser.add_argument("--close-after-seconds", type=non_negative_float, default=None,
                        metavar="N", help="close each connection N seconds after authorize")
    parser.add_argument("--close-after-shares", type=positive_int, default=None, metavar="N",
                        help="close a connection after its Nth accepted share")
    parser.add_argument("--reconnect-after-authorize", action="store_true",
                        help="answer mining.authorize, then send client.reconnect "
                             "[\"\", <this port>, 0] (id %d) instead of work, on every "
                             "connection" % RECONNECT_REQUEST_ID)
    parser.add_argument("--ignore-submits", action="store_true",
                        help="read every mining.submit and never answer it (each is still "
                             "printed as SHARE IGNORED)")
    parser.add_argument("--difficulty-after-shares", type=parse_retarget, default=None,
                        metavar="N:D",
                        help="after N accepted shares on a connection, send "
                             "set_difficulty D and a new job")
    parser.add_argument("--version-mask", type=mask_hex, default=None, metavar="HEX",
                        help="grant version rolling with this mask on mining.configure and "
                             "reject rolled bits outside it (default: mining.configure is "
                             "an unknown method)")
    parser.add_argument("--close-on-configure", action="store_true",
                        help="hang up on a miner that sends mining.configure")
    parser.add_argument("--ignore-configure", action="store_true",
                        help="never answer mining.configure")
    parser.add_argument("--extranonce-interval", type=non_negative_float, default=0.0,
                        metavar="SECONDS",
                        help="after mining.extranonce.subscribe, send a new extranonce1 "
                             "and a new job this often; 0 never (default 0)")
    parser.add_argument("--no-resume", action="store_true",
                        help="ignore the session id of a subscribe: every connection "
                             "gets a new extranonce1")
    parser.add_argument("--configure-without-rolling", action="store_true",
                        help="with --version-mask: answer a mining.configure asking for "
                             "version rolling with {\"version-rolling\": false}")
    parser.add_argument("--ignore-suggestion", action="store_true",
                        help="drop every mining.suggest_difficulty (printed as SUGGESTION "
                             "IGNORED); the start difficulty stays")
    parser.add_argument("--extranonce-subscribe", choices=EXTRANONCE_ANSWERS, default="true",
                        help="answer mining.extranonce.subscribe with true, never, or error "
                             "%d \"%s\" (default true)" % ERR_NOT_SUPPORTED)
    parser.add_argument("--accept-duplicates", action="store_true",
                        help="accept a share seen before instead of error 22")
    parser.add_argument("--no-ntime-check", action="store_true",
                        help="accept any ntime (default: from the job's ntime up to %d s "
                             "above it, else error 20)" % MAX_NTIME_AHEAD)
    parser.add_argument("--no-mask-check", action="store_true",
                        help="accept rolled version bits outside the mask, or without one")
    parser.add_argument("--no-worker-check", action="store_true",
                        help="accept shares naming a worker this connection never "
                             "authorized (once it authorized one)")
    parser.add_argument("--verdict-delay", type=non_negative_float, default=0.0,
                        metavar="SECONDS",
                        help="wait this long before judging each mining.submit (default 0)")
    parser.add_argument("--unpadded", action="store_true",
                        help="send version and nbits below 0x10000000 without leading "
                             "zeros, as one pool does")
    parser.add_argument("--byte-at-a-time", action="store_true",
                        help="write every line one byte at a time")
    parser.add_argument("--exit-after", type=non_negative_float, default=None,
                        metavar="SECONDS", help="exit after this long, printing SUMMARY")
    parser.add_argument("--vector", metavar="FILE", default=None,
                        help="serve the one job of a blocks.json entry (needs "
                             "--vector-name); no new jobs are made")
    parser.add_argument("--vector-name", metavar="NAME", default=None,
                        help="name of the blocks.json entry to serve")
    return parser


def load_vector(parser, path, name):
    try:
        with open(path) as handle:
            entries = json.load(handle)
    except (OSError, ValueError) as error:
        parser.error("cannot read %s: %s" % (path, error))
    for entry in entries:
        if entry.get("name") == name:
            return entry
    parser.error("no entry %r in %s; there are: %s"
                 % (name, path, ", ".join(str(e.get("name")) for e in entries)))


def configure_vector(parser, args):
    """Serve a real block's job with the extranonce split that rebuilds its coinbase."""
    if args.xnonce1 is not None or args.xnonce2_size is not None:
        parser.error("--vector sets the extranonces itself; drop --xnonce1/--xnonce2-size")
    entry = load_vector(parser, args.vector, args.vector_name)
    split = entry["zero_extranonce2_form"]
    args.xnonce1 = split["extranonce1"]
    args.xnonce2_size = split["extranonce2_size"]
    if args.difficulty is None:
        network_target = nbits_target(int(entry["notify"]["params"][6], 16))
        args.difficulty = float(fractions.Fraction(DIFF1, network_target))
    args.job_interval = args.block_interval = 0
    return VectorChain(entry["notify"]["params"])


def configure_synthetic(parser, args):
    if args.difficulty is None:
        args.difficulty = DEFAULT_DIFFICULTY
    if args.xnonce2_size is None:
        args.xnonce2_size = DEFAULT_XNONCE2_SIZE
    xnonce1_size = DEFAULT_XNONCE1_SIZE if args.xnonce1 is None else len(args.xnonce1) // 2
    if script_sig_size(xnonce1_size + args.xnonce2_size) > MAX_SCRIPT_SIG:
        parser.error("extranonces too long for a %d-byte coinbase scriptSig" % MAX_SCRIPT_SIG)
    return SyntheticChain(xnonce1_size + args.xnonce2_size, args.unpadded)


def parse_args(argv):
    """Return the options and the chain that makes the jobs."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if (args.vector is None) != (args.vector_name is None):
        parser.error("--vector and --vector-name go together")
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")
    if args.vector is not None:
        return args, configure_vector(parser, args)
    return args, configure_synthetic(parser, args)


def main(argv=None):
    config, chain = parse_args(argv)
    output = Output(sys.stdout)
    pool = Pool(config, chain, output)
    block_stop_signals()
    listener = open_listener(config.port, config.host)
    start_daemon(accept_forever, listener, pool, tls_context_for(config))
    start_job_timers(pool, config)
    output.line("LISTENING %s" % peer_text(listener.getsockname()))
    wait_for_stop(config.exit_after)
    output.finish(pool.summary())


if __name__ == "__main__":
    main()
