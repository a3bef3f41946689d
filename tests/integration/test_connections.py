"""The real miner reaching its pools in the ways real pools are reached:
TLS with a pool's own CA, backup pools with failback, IPv6, an address that
never answers, and a SOCKS5 proxy.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import PASSWORD, WORKER, PoolMinerCase, PoolProcess, Process

SOCKS5_PROXY = os.path.join(harness.REPO, "tools", "socks5_proxy.py")
BACKUP_WORKER = "itest.backup7"
BACKUP_PASSWORD = "pw-Wombat-4409-secret"
CERTS = {}


def make_certificates(directory):
    """A CA; "pool" signed by it for the loopback names; "elsewhere" signed by it for another name."""
    def path(name):
        return os.path.join(directory, name)

    def make(*arguments):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", *arguments], check=True, capture_output=True)

    make("-subj", "/CN=Palvoren Test CA", "-keyout", path("ca.key"), "-out", path("ca.pem"))
    for name, names in (("pool", "DNS:localhost,IP:127.0.0.1,IP:::1"), ("elsewhere", "DNS:pool.elsewhere.example")):
        make("-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-subj", "/CN=" + name,
             "-addext", "subjectAltName=" + names, "-addext", "basicConstraints=critical,CA:FALSE",
             "-keyout", path(name + ".key"), "-out", path(name + ".pem"))
    return {name: path(name) for name in ("ca", "pool", "elsewhere")}


def setUpModule():
    directory = tempfile.mkdtemp(prefix="palvoren-connections-")
    unittest.addModuleCleanup(shutil.rmtree, directory, True)
    CERTS.update(make_certificates(directory))


def ipv6_loopback_works():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


class ListeningProcess(Process):
    """A tool that prints LISTENING <address>:<port> once it listens."""

    def __init__(self, name, command, address):
        super().__init__(name, command)
        pattern = r"^LISTENING %s:(\d+)$" % address.replace(".", r"\.").replace("[", r"\[").replace("]", r"\]")
        self.port = int(self.out.wait_for(pattern, harness.START_TIMEOUT)[1].group(1))


class Ipv6Pool(PoolProcess, ListeningProcess):
    def __init__(self, *options):
        ListeningProcess.__init__(self, "pool", [sys.executable, harness.TEST_POOL, "--port", "0", "--host", "::1",
                                                 *options], "[::1]")


class ConnectionsCase(PoolMinerCase):
    def start_tls_pool(self, certificate, *options, port=0):
        return self.start_pool("--job-interval", "0", "--tls-cert", CERTS[certificate] + ".pem",
                               "--tls-key", CERTS[certificate] + ".key", *options, port=port)

    def start_miner_with(self, *arguments, passwords=(PASSWORD,)):
        """The miner with exactly these pool arguments."""
        miner = Process("miner", [harness.miner_binary(), "-t", "1", "--stats-interval", "1", *arguments])
        for password in passwords:
            self.miners.append((miner, password))
        self.addCleanup(miner.kill)
        return miner

    def start_proxy(self):
        proxy = ListeningProcess("proxy", [sys.executable, SOCKS5_PROXY, "--port", "0"], "127.0.0.1")
        self.addCleanup(proxy.kill)
        return proxy

    def assert_nothing_reached(self, pool):
        self.assertEqual(pool.received(), [])
        self.assertEqual(pool.out.find_all(PASSWORD), [])


def pool_url(scheme, host, port):
    return "%s://%s:%d" % (scheme, host, port)


class TlsTest(ConnectionsCase):
    def test_a_pool_with_its_own_ca_is_mined_with_tls_ca(self):
        pool = self.start_tls_pool("pool")
        self.start_miner_with("-o", pool_url("stratum+ssl", "localhost", pool.port), "-u", WORKER, "-p", PASSWORD,
                              "--tls-ca", CERTS["ca"] + ".pem")
        pool.wait_for_share()
        self.assertEqual(pool.received("mining.authorize")[0][1]["params"], [WORKER, PASSWORD])
        self.assertEqual(pool.stop()["rejected"], 0)

    def test_untrusted_or_misnamed_certificates_get_nothing_and_the_miner_stays_up(self):
        cases = [
            ("pool", [], r"^\[StratumClient\] TLS handshake with localhost failed: .*unable to get local issuer"),
            ("elsewhere", ["--tls-ca", CERTS["ca"] + ".pem"],
             r"^\[StratumClient\] TLS handshake with localhost failed: .*hostname mismatch"),
        ]
        for certificate, options, reason in cases:
            with self.subTest(certificate=certificate):
                pool = self.start_tls_pool(certificate)
                miner = self.start_miner_with("-o", pool_url("stratum+tls", "localhost", pool.port),
                                              "-u", WORKER, "-p", PASSWORD, *options)
                # Two refused handshakes: the first attempt and one after the back-off.
                pool.out.wait_for_count(r"^TLS HANDSHAKE FAILED ", 2)
                miner.err.wait_for(reason)
                self.assertTrue(miner.alive())
                self.assert_nothing_reached(pool)
                miner.kill()
                pool.kill()


class BackupPoolTest(ConnectionsCase):
    def test_the_backup_takes_over_and_the_first_pool_gets_the_shares_back(self):
        first_port = harness.free_port()
        backup = self.start_pool("--job-interval", "0")
        miner = self.start_miner_with(
            "-o", pool_url("stratum+tcp", "127.0.0.1", first_port), "-u", WORKER, "-p", PASSWORD,
            "-o", pool_url("stratum+tcp", "127.0.0.1", backup.port), "-u", BACKUP_WORKER, "-p", BACKUP_PASSWORD,
            "--failover-after", "2", "--failback", "3", passwords=(PASSWORD, BACKUP_PASSWORD))
        miner.out.wait_for(r"Switching to pool 2: stratum\+tcp://127\.0\.0\.1:%d$" % backup.port)
        backup.wait_for_share()
        self.assertEqual(backup.received("mining.authorize")[0][1]["params"], [BACKUP_WORKER, BACKUP_PASSWORD])
        self.assertTrue(all(m["params"][0] == BACKUP_WORKER for _, m in backup.received("mining.submit")))

        first = self.start_pool("--job-interval", "1", port=first_port)
        # Within the failback period, a connection attempt and one job.
        miner.out.wait_for(r"Switching to pool 1: stratum\+tcp://127\.0\.0\.1:%d$" % first_port,
                           timeout=(3 + 10) * harness.SLOWDOWN)
        first.wait_for_share()
        self.assertEqual(first.received("mining.authorize")[-1][1]["params"], [WORKER, PASSWORD])
        self.assertTrue(all(m["params"][0] == WORKER for _, m in first.received("mining.submit")))
        # No work of the backup went to the first pool: every share there is good.
        self.assertEqual(first.stop()["rejected"], 0)
        self.assertEqual(backup.stop()["rejected"], 0)

    def test_an_address_that_never_answers_costs_the_connect_timeout(self):
        # Backlog 0 with one connection nobody accepts: the kernel drops later SYNs.
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        filler = socket.create_connection(silent.getsockname(), timeout=5)
        self.addCleanup(filler.close)
        backup = self.start_pool("--job-interval", "0")
        miner = self.start_miner_with(
            "-o", pool_url("stratum+tcp", "127.0.0.1", silent.getsockname()[1]), "-u", WORKER, "-p", PASSWORD,
            "-o", pool_url("stratum+tcp", "127.0.0.1", backup.port), "--failover-after", "1",
            "--connect-timeout", "1")
        miner.err.wait_for(r"timed out after 1 s")
        backup.wait_for_share(timeout=20 * harness.SLOWDOWN)
        # The backup pool inherits the first pool's credentials.
        self.assertEqual(backup.received("mining.authorize")[0][1]["params"], [WORKER, PASSWORD])
        self.assertEqual(backup.stop()["rejected"], 0)


class AddressTest(ConnectionsCase):
    @unittest.skipUnless(ipv6_loopback_works(), "no IPv6 loopback here")
    def test_a_pool_at_the_ipv6_loopback_is_mined(self):
        pool = Ipv6Pool("--job-interval", "0")
        self.addCleanup(pool.kill)
        self.start_miner_with("-o", "stratum+tcp://[::1]:%d" % pool.port, "-u", WORKER, "-p", PASSWORD)
        pool.wait_for_share()
        self.assertEqual(pool.stop()["rejected"], 0)


class ProxyTest(ConnectionsCase):
    def test_shares_go_through_the_socks5_proxy_plain_and_tls(self):
        cases = [
            ("stratum+tcp", []),
            ("stratum+ssl", ["--tls-ca", CERTS["ca"] + ".pem"]),
        ]
        for scheme, options in cases:
            with self.subTest(scheme=scheme):
                pool = self.start_tls_pool("pool") if scheme == "stratum+ssl" else self.start_pool("--job-interval",
                                                                                                   "0")
                proxy = self.start_proxy()
                miner = self.start_miner_with("-o", pool_url(scheme, "localhost", pool.port), "-u", WORKER,
                                              "-p", PASSWORD, "--proxy", "socks5h://127.0.0.1:%d" % proxy.port,
                                              *options)
                pool.wait_for_share()
                proxy.out.wait_for(r"^CONNECT name localhost %d$" % pool.port)
                self.assertEqual(pool.stop()["rejected"], 0)
                miner.kill()
                proxy.kill()


if __name__ == "__main__":
    unittest.main()
