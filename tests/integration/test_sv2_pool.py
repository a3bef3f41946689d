"""Stratum V2 end to end: the miner against the reference pool (pool_sv2, built
from its crate) fed by tools/sv2_template_provider.py, all on loopback.

The pool is found through PALVOREN_SV2_POOL, else where
scripts/install_sv2_pool.sh puts it; without it these tests fail (CI installs
it), they are never skipped. One Template Provider and one pool serve every
case that needs a working pool; each case starts only its own miner.
"""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import PASSWORD, SLOWDOWN, SUMMARY, WORKER, PoolMinerCase, Process, exit_within
from answering_dns import AnsweringDnsServer
from silent_peers import FullBacklogListener, SilentTcpListener
from test_connections import ipv6_loopback_works

sys.path.insert(0, os.path.join(harness.REPO, "tools"))
import sv2_noise  # noqa: E402

TOOLS = os.path.join(harness.REPO, "tools")
DEFAULT_POOL = os.path.expanduser("~/.cache/palvoren/sv2-pool/bin/pool_sv2")
STATE_TIMEOUT = 10.0 * SLOWDOWN
STOP_SECONDS = 2.0 * SLOWDOWN
# Shares a minute the pool aims for at the miner's nominal rate: a few a second.
SHARES_PER_MINUTE = "300"
VERIFIED = r"^\[StratumV2\] Pool 127\.0\.0\.1:\d+ verified: its certificate is signed by the authority key"
REFUSED = (r"^\[StratumV2\] Refusing the pool at 127\.0\.0\.1:\d+: the pool's certificate is not signed by "
           r"the authority key in its URL$")
ACCEPTED = r"^\[StratumClient::recv_once\] Share accepted \(request \d+\)$"
SUBMITTED = r"Submitted share"
# No timeout of the miner's own may end a state before the stop does.
PATIENT = ("--connect-timeout", "60")


def pool_binary():
    path = os.environ.get("PALVOREN_SV2_POOL") or DEFAULT_POOL
    if not os.access(path, os.X_OK):
        raise AssertionError("no reference SV2 pool at %s: install it with scripts/install_sv2_pool.sh or set "
                             "PALVOREN_SV2_POOL to its pool_sv2" % path)
    return path


def sv2_url(port, key):
    return "stratum2+tcp://127.0.0.1:%d/%s" % (port, key)


class Peers:
    """The Template Provider and the reference pool in front of it."""

    def __init__(self, directory):
        binary = pool_binary()
        self.tp = Process("template provider", [sys.executable, "-u", os.path.join(TOOLS, "sv2_template_provider.py"),
                                                "--port", "0"])
        tp_port = int(self.tp.out.wait_for(r"^LISTENING 127\.0\.0\.1:(\d+)$", harness.START_TIMEOUT)[1].group(1))
        tp_key = self.tp.out.wait_for(r"^AUTHORITY (\S+)$", harness.START_TIMEOUT)[1].group(1)
        self.port = harness.free_port()
        config = os.path.join(directory, "pool.toml")
        url = subprocess.check_output(
            [sys.executable, os.path.join(TOOLS, "sv2_pool_config.py"), "--out", config, "--pool-port",
             str(self.port), "--tp-port", str(tp_port), "--tp-authority", tp_key, "--shares-per-minute",
             SHARES_PER_MINUTE], text=True).strip()
        self.key = url.rsplit("/", 1)[1]
        self.pool = Process("pool_sv2", [binary, "-c", config])
        self.pool.out.wait_for(r"SetNewPrevHash", harness.START_TIMEOUT)

    def url(self):
        return sv2_url(self.port, self.key)

    def close(self):
        for process in (self.pool, self.tp):
            process.signal(signal.SIGTERM)
            process.finish()


class Relay:
    """A TCP relay to the pool that can be cut and restored: the pool "goes away"
    and comes back while the pool itself keeps running."""

    def __init__(self, target_port, host="127.0.0.1"):
        self.target_port = target_port
        self.host = host
        self.port = harness.free_port()
        self.listener = None
        self.connections = []
        self.lock = threading.Lock()

    def open(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self.listener = socket.create_server((self.host, self.port), family=family)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def cut(self):
        # A shutdown wakes the accepting thread: a close alone would leave it accepting.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            for connection in self.connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                connection.close()
            self.connections = []

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            with self.lock:
                self.connections += [client, upstream]
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class StallingResponder:
    """Answers the Noise handshake with a certificate of its own authority, then
    goes on only as far as `steps` says and stays silent: steps=0 stalls after
    the handshake (the miner's SetupConnection waits), steps=1 answers
    SetupConnection and stalls (OpenStandardMiningChannel waits)."""

    def __init__(self, steps):
        self.authority = sv2_noise.Keypair()
        self.key = sv2_noise.encode_authority_public_key(self.authority.xonly)
        self.steps = steps
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received_types = []
        self.connections = []
        self.changed = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        self.connections.append(connection)
        try:
            act1 = self._read(connection, sv2_noise.ACT1_LEN)
            responder = sv2_noise.Responder(sv2_noise.Keypair(), self.authority.secret)
            act2, transport = responder.respond(act1)
            connection.sendall(act2)
            for step in range(self.steps + 1):
                header = transport.open_header(self._read(connection, 6 + sv2_noise.MAC_LEN))
                _, message_type, low, high = struct.unpack("<HBHB", header)
                length = low | (high << 16)
                transport.open_payload(self._read(connection, sv2_noise.payload_ciphertext_length(length)))
                with self.changed:
                    self.received_types.append(message_type)
                    self.changed.notify_all()
                if step < self.steps:
                    # SetupConnection.Success: version 2, no flags.
                    payload = struct.pack("<HI", 2, 0)
                    connection.sendall(transport.seal(struct.pack("<HBHB", 0, 0x01, len(payload), 0), payload))
        except (OSError, sv2_noise.HandshakeError):
            return

    @staticmethod
    def _read(connection, size):
        data = b""
        while len(data) < size:
            chunk = connection.recv(size - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def wait_for_message(self, message_type, timeout):
        with self.changed:
            if not self.changed.wait_for(lambda: message_type in self.received_types, timeout):
                raise AssertionError("no message %#x within %.0f s" % (message_type, timeout))

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


# One pool and Template Provider for the whole module: pool_sv2 takes a
# while to start.
_shared = {}


def setUpModule():
    _shared["directory"] = tempfile.TemporaryDirectory(prefix="palvoren-sv2-")
    _shared["peers"] = Peers(_shared["directory"].name)


def tearDownModule():
    if "peers" in _shared:
        _shared["peers"].close()
    _shared["directory"].cleanup()


class Sv2Case(PoolMinerCase):
    @property
    def peers(self):
        return _shared["peers"]

    def start_miner_with(self, *arguments, threads=1, environment=None):
        miner = Process("miner", harness.miner_command("-t", str(threads), "--stats-interval", "1", *arguments),
                        environment)
        self.miners.append((miner, PASSWORD))
        self.addCleanup(miner.kill)
        return miner

    def at(self, *urls_and_options, environment=None):
        """The miner with these pools and options; each -o takes the credentials given after it, else these."""
        return self.start_miner_with(*urls_and_options, "-u", WORKER, "-p", PASSWORD, environment=environment)


class MiningTest(Sv2Case):
    def test_handshake_verified_shares_accepted_none_rejected_and_a_block_reaches_the_template_provider(self):
        api_port = harness.free_port()
        tp_lines = len(self.peers.tp.out.snapshot())
        miner = self.at("-o", self.peers.url(), "--api", "127.0.0.1:%d" % api_port)
        miner.out.wait_for(VERIFIED, STATE_TIMEOUT)
        miner.out.wait_for_count(ACCEPTED, 5)
        # A share at the Template Provider's low network difficulty is a block; the pool passes it on.
        _, block = self.peers.tp.out.wait_for(r"^ACCEPTED height=(\d+) hash=([0-9a-f]{64})", start=tp_lines)
        status, body = harness.http(api_port)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["pool"]["protocol"], "stratum-v2")
        pool_lines = len(self.peers.pool.out.snapshot())
        miner.signal(signal.SIGINT)
        self.assertEqual(exit_within(miner, STOP_SECONDS), 0)
        miner.finish()
        # A miner that stops closes its channel.
        self.peers.pool.out.wait_for(r"Received Close Channel: CloseChannel\(channel_id: \d+, reason_code: miner-leaving\)",
                                     STATE_TIMEOUT, pool_lines)
        summaries = miner.out.find_all(SUMMARY)
        self.assertTrue(summaries, miner.out.tail())
        accepted, rejected, stale = (int(summaries[-1][1].group(i)) for i in (1, 2, 3))
        rejected_at_tp = self.peers.tp.out.find_all(r"^REJECTED ", tp_lines)
        print("\nSV2 shares: accepted %d, rejected %d, stale %d; blocks at the Template Provider: "
              "%d accepted (first %s), %d rejected" %
              (accepted, rejected, stale, len(self.peers.tp.out.find_all(r"^ACCEPTED ", tp_lines)),
               block.group(2), len(rejected_at_tp)), file=sys.stderr)
        self.assertGreaterEqual(accepted, 5)
        self.assertEqual(rejected, 0, miner.err.tail())
        # A solution found on the old tip while the pool's job for the new one
        # is on its way is a stale block, as on a real network; any other
        # refusal is a fault.
        self.assertEqual([m.string for _, m in rejected_at_tp if "reason=stale-prevblk" not in m.string], [])
        self.assertEqual(miner.err.find_all(r"Share rejected"), [])


class WrongKeyTest(Sv2Case):
    def test_a_pool_certified_by_another_key_is_refused_with_one_line_and_gets_no_share(self):
        other = sv2_noise.encode_authority_public_key(sv2_noise.Keypair().xonly)
        miner = self.at("-o", sv2_url(self.peers.port, other), "-q")
        miner.err.wait_for(REFUSED, STATE_TIMEOUT)
        # A second attempt, refused alike: still nothing sent.
        miner.err.wait_for_count(REFUSED, 2, STATE_TIMEOUT)
        lines = miner.out.snapshot() + miner.err.snapshot()
        self.assertEqual([line for line in lines if "[StratumV2]" in line and not re.search(REFUSED, line)], [])
        self.assertEqual([line for line in lines if SUBMITTED in line or "[share]" in line], [])
        miner.signal(signal.SIGINT)
        self.assertEqual(exit_within(miner, STOP_SECONDS), 0)

    def test_a_key_that_cannot_be_read_stops_the_miner_with_one_line(self):
        valid = self.peers.key
        cases = {
            "checksum": valid[:-1] + ("1" if valid[-1] != "1" else "2"),
            "not base58": valid[:10] + "0" + valid[11:],
            "missing": "",
        }
        for name, key in cases.items():
            with self.subTest(name):
                miner = self.at("-o", sv2_url(self.peers.port, key))
                self.assertNotEqual(exit_within(miner, STATE_TIMEOUT), 0)
                miner.finish()
                errors = miner.err.snapshot()
                self.assertTrue(any(re.match(r"^(Invalid authority key|No authority key provided)", line)
                                    for line in errors), errors)


class FailoverTest(Sv2Case):
    def test_from_the_sv2_pool_to_a_v1_backup_and_back(self):
        relay = Relay(self.peers.port)
        backup = self.start_pool("--job-interval", "0", "--difficulty", repr(0.002 / SLOWDOWN))
        # The backup takes the first pool's credentials.
        miner = self.at("-o", sv2_url(relay.port, self.peers.key), "-u", WORKER, "-p", PASSWORD,
                        "-o", "stratum+tcp://127.0.0.1:%d" % backup.port, "--failover-after", "1", "--failback", "2")
        # The SV2 pool is away: the backup gets the shares.
        miner.out.wait_for(r"Switching to pool 2: stratum\+tcp://", STATE_TIMEOUT)
        backup.wait_for_share()
        # It comes back: the miner returns to it and its shares are accepted there.
        relay.open()
        start = len(miner.out.snapshot())
        miner.out.wait_for(r"Switching to pool 1: stratum2\+tcp://", STATE_TIMEOUT, start)
        miner.out.wait_for(VERIFIED, STATE_TIMEOUT, start)
        miner.out.wait_for(ACCEPTED, harness.TIMEOUT, start)
        # And away again: back to the backup.
        relay.cut()
        start = len(miner.out.snapshot())
        miner.out.wait_for(r"Switching to pool 2: stratum\+tcp://", STATE_TIMEOUT, start)
        backup.wait_for_share(start=len(backup.out.snapshot()))


class ProxyTest(Sv2Case):
    def test_the_handshake_and_shares_go_through_a_socks5_proxy_that_resolves_the_name(self):
        proxy = Process("proxy", [sys.executable, os.path.join(TOOLS, "socks5_proxy.py"), "--port", "0"])
        self.addCleanup(proxy.kill)
        proxy_port = int(proxy.out.wait_for(r"^LISTENING 127\.0\.0\.1:(\d+)$", harness.START_TIMEOUT)[1].group(1))
        url = "stratum2+tcp://localhost:%d/%s" % (self.peers.port, self.peers.key)
        miner = self.at("-o", url, "--proxy", "socks5h://127.0.0.1:%d" % proxy_port)
        proxy.out.wait_for(r"^CONNECT name localhost %d$" % self.peers.port, STATE_TIMEOUT)
        miner.out.wait_for(r"^\[StratumV2\] Pool localhost:\d+ verified", STATE_TIMEOUT)
        miner.out.wait_for(ACCEPTED)


class ReachTest(Sv2Case):
    def test_an_ipv6_address_and_a_name_from_the_dns_servers_given_reach_the_pool(self):
        with self.subTest("IPv6 loopback, in brackets"):
            if not ipv6_loopback_works():
                self.skipTest("no IPv6 loopback here")
            relay = Relay(self.peers.port, host="::1")
            relay.open()
            self.addCleanup(relay.cut)
            miner = self.at("-o", "stratum2+tcp://[::1]:%d/%s" % (relay.port, self.peers.key))
            miner.out.wait_for(r"^\[StratumV2\] Pool \[::1\]:%d verified" % relay.port, STATE_TIMEOUT)
            miner.out.wait_for(ACCEPTED)
            miner.kill()
        with self.subTest("a name only the DNS server in PALVOREN_DNS_SERVERS knows"):
            dns = AnsweringDnsServer({"sv2-pool.test": "127.0.0.1"})
            self.addCleanup(dns.close)
            miner = self.at("-o", "stratum2+tcp://sv2-pool.test:%d/%s" % (self.peers.port, self.peers.key),
                            environment={"PALVOREN_DNS_SERVERS": "127.0.0.1:%d" % dns.port})
            dns.wait_for_query("sv2-pool.test", STATE_TIMEOUT)
            miner.out.wait_for(r"^\[StratumV2\] Pool sv2-pool\.test:%d verified" % self.peers.port, STATE_TIMEOUT)
            miner.out.wait_for(ACCEPTED)


class StopInEveryHandshakeStateTest(Sv2Case):
    """Each state starts its peer and the miner, and returns the miner once the peer shows it is there."""

    def connecting(self):
        listener = FullBacklogListener()
        self.addCleanup(listener.close)
        miner = self.at("-o", sv2_url(listener.port, self.peers.key), *PATIENT)
        listener.wait_for_syn_sent(STATE_TIMEOUT)
        return miner

    def noise_act_1_sent(self):
        listener = SilentTcpListener()
        self.addCleanup(listener.close)
        miner = self.at("-o", sv2_url(listener.port, self.peers.key), *PATIENT)
        # The ephemeral key: 64 bytes of ElligatorSwift.
        listener.wait_for_bytes(rb"^[\s\S]{64}$", STATE_TIMEOUT)
        return miner

    def setup_sent(self):
        responder = StallingResponder(steps=0)
        self.addCleanup(responder.close)
        miner = self.at("-o", sv2_url(responder.port, responder.key), *PATIENT)
        responder.wait_for_message(0x00, STATE_TIMEOUT)
        return miner

    def channel_open_sent(self):
        responder = StallingResponder(steps=1)
        self.addCleanup(responder.close)
        miner = self.at("-o", sv2_url(responder.port, responder.key), *PATIENT)
        responder.wait_for_message(0x10, STATE_TIMEOUT)
        return miner

    def test_sigint_ends_every_handshake_state_within_2_s(self):
        for enter_state in (self.connecting, self.noise_act_1_sent, self.setup_sent, self.channel_open_sent):
            with self.subTest(enter_state.__name__):
                try:
                    miner = enter_state()
                    time.sleep(0.3)
                    self.assertTrue(miner.alive(), miner.err.tail())
                    miner.signal(signal.SIGINT)
                    self.assertEqual(exit_within(miner, STOP_SECONDS), 0)
                finally:
                    self.doCleanups()


if __name__ == "__main__":
    unittest.main()
