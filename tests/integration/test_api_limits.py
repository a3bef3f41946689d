"""The status API under attack from the same machine, with the miner's open file limit at 256.

A crowd of silent sockets, endless headers, a rebinding Host and clients that
reset mid-answer must not stop the mining nor the answers to a fresh client.
"""

import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from api_attacks import (DESCRIPTOR_LIMIT, HeaderStreamers, IdleCrowd, get, rss_mb,  # noqa: E402
                         start_limited_miner, status_code)


class ApiLimitsCase(harness.PoolMinerCase):
    def start(self, *pool_options):
        pool = self.start_pool(*pool_options)
        self.api_port = harness.free_port()
        self.miner = start_limited_miner(pool.port, self.api_port)
        self.addCleanup(self.miner.kill)
        self.miners.append((self.miner, harness.PASSWORD))
        with open("/proc/%d/limits" % self.miner.proc.pid) as limits:
            self.assertRegex(limits.read(), r"Max open files\s+%d\s+%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))
        pool.wait_for_share()
        return pool

    def assert_fresh_status_within(self, seconds):
        took, answer = get(self.api_port, timeout=seconds)
        self.assertIsNotNone(took, "no /status within %s s" % seconds)
        self.assertEqual(status_code(answer), 200)
        self.assertIn(b'"hashrate"', answer)

    def test_idle_crowd_while_the_pool_drops_the_miner(self):
        pool = self.start("--close-after-seconds", "6")
        connects = len(pool.out.find_all(r"^CONNECT "))
        shares = len(pool.shares())
        crowd = IdleCrowd(self.api_port, 400)
        self.addCleanup(crowd.close)
        self.assertEqual(len(crowd.sockets), 400)
        end = time.monotonic() + 25
        while time.monotonic() < end:
            self.assert_fresh_status_within(2)
            time.sleep(2)
        reconnects = len(pool.out.find_all(r"^CONNECT ")) - connects
        self.assertGreaterEqual(reconnects, 2, "the pool closed the miner every 6 s")
        later = [index for index, _ in pool.shares()][shares:]
        first_reconnect = pool.out.find_all(r"^CONNECT ")[connects][0]
        self.assertTrue(any(index > first_reconnect for index in later),
                        "no share reached the pool after it reconnected under the attack")
        self.assertEqual(self.miner.err.find_all(r"too many open files|Too many open files"), [])
        crowd.close()
        self.assertTrue(self.miner.alive())

    def test_endless_headers_cost_no_memory(self):
        self.start()
        before = rss_mb(self.miner.proc.pid)
        streamers = HeaderStreamers(self.api_port, 4, 8)
        largest = before
        while any(thread.is_alive() for thread in streamers.threads):
            largest = max(largest, rss_mb(self.miner.proc.pid))
            time.sleep(0.2)
        streamers.join()
        self.assertLess(largest - before, 64, "resident memory grew by %.1f MB" % (largest - before))
        refused = [outcome for outcome in streamers.outcomes if outcome in ("431", "closed")]
        self.assertGreater(len(refused), 4)
        self.assertEqual([outcome for outcome in streamers.outcomes if outcome not in ("431", "closed", "cut short")],
                         [])
        self.assert_fresh_status_within(2)

    def test_rebinding_host_gets_no_figures_and_resets_do_not_end_it(self):
        self.start()
        port = self.api_port
        for host, code in (("rebind.example", 403), ("rebind.example:%d" % port, 403),
                           ("127.0.0.1:%d" % port, 200), ("localhost", 200), ("localhost:%d" % port, 200)):
            took, answer = get(port, host=host, timeout=5)
            self.assertEqual(status_code(answer), code, host)
            self.assertEqual(b'"hashrate"' in answer, code == 200, host)
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(b"GET /chart.js HTTP/1.1\r\nHost: localhost\r\n\r\n")
                sock.recv(1024)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.assert_fresh_status_within(2)
        self.assertTrue(self.miner.alive())


if __name__ == "__main__":
    unittest.main()
