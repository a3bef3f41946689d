"""The network side's promises, end to end: a stop reaches the miner whatever
its connection is waiting for, a failback trial that hangs never holds up the
backup pool's shares, a pool that keeps asking for a reconnect is paced, and
submits that are never answered do not stop the mining.
"""

import re
import signal
import time
import unittest

import harness
from harness import PASSWORD, SLOWDOWN, SUMMARY, WORKER, PoolMinerCase, Process, exit_within
from silent_peers import FullBacklogListener, SilentDnsServer, SilentTcpListener
from test_solo import P2WPKH

# How long the miner may take to reach a state: far more than a healthy run needs.
STATE_TIMEOUT = 10.0 * SLOWDOWN
# Settled in the state before the stop arrives.
SETTLE_SECONDS = 0.3
STOP_SECONDS = 2.0 * SLOWDOWN
# A few shares a second on one core.
EASY = ("--job-interval", "0", "--difficulty", repr(0.002 / SLOWDOWN))
# No timeout of the miner's own may end a state before the stop does.
PATIENT = ("--connect-timeout", "60")
RESOLVER_VARIABLE = "PALVOREN_DNS_SERVERS"
PROTOCOL_LINE = r"Sending: |Received server->client"


def stratum_url(port, scheme="stratum+tcp", host="127.0.0.1"):
    return "%s://%s:%d" % (scheme, host, port)


class NetworkLoopCase(PoolMinerCase):
    def start_miner_with(self, *arguments, threads=1, environment=None):
        """The miner with exactly these pool arguments."""
        miner = Process("miner", [harness.miner_binary(), "-t", str(threads), *arguments], environment)
        self.miners.append((miner, PASSWORD))
        self.addCleanup(miner.kill)
        return miner

    def silent_listener(self, port=0):
        listener = SilentTcpListener(port)
        self.addCleanup(listener.close)
        return listener

    def at_a_pool(self, url, *options, environment=None):
        return self.start_miner_with("-o", url, "-u", WORKER, "-p", PASSWORD, *PATIENT, *options,
                                     environment=environment)


class StopInEveryStateTest(NetworkLoopCase):
    """Each state starts its peers and the miner, and returns the miner once a peer shows it is there."""

    def resolving_a_pool_name(self):
        dns = SilentDnsServer()
        self.addCleanup(dns.close)
        miner = self.at_a_pool(stratum_url(3333, host="pool.test"),
                               environment={RESOLVER_VARIABLE: "127.0.0.1:%d" % dns.port})
        dns.wait_for_query("pool.test", STATE_TIMEOUT)
        return miner

    def connecting(self):
        listener = FullBacklogListener()
        self.addCleanup(listener.close)
        miner = self.at_a_pool(stratum_url(listener.port))
        listener.wait_for_syn_sent(STATE_TIMEOUT)
        return miner

    def proxy_handshake(self):
        proxy = self.silent_listener()
        miner = self.at_a_pool(stratum_url(harness.free_port()), "--proxy", "socks5://127.0.0.1:%d" % proxy.port)
        # The greeting: version 5 and its methods.
        proxy.wait_for_bytes(rb"^\x05", STATE_TIMEOUT)
        return miner

    def tls_handshake(self):
        pool = self.silent_listener()
        miner = self.at_a_pool(stratum_url(pool.port, scheme="stratum+ssl"))
        # A TLS handshake record: the ClientHello.
        pool.wait_for_bytes(rb"^\x16\x03", STATE_TIMEOUT)
        return miner

    def waiting_for_a_reply(self):
        pool = self.silent_listener()
        miner = self.at_a_pool(stratum_url(pool.port))
        pool.wait_for_bytes(rb"mining\.subscribe.*\n", STATE_TIMEOUT)
        return miner

    def failback_trial(self):
        preferred_port = harness.free_port()
        backup = self.start_pool(*EASY)
        miner = self.at_a_pool(stratum_url(preferred_port), "-o", stratum_url(backup.port),
                               "--failover-after", "1", "--failback", "2")
        backup.wait_for_share()
        preferred = self.silent_listener(preferred_port)
        preferred.wait_for_bytes(rb"mining\.subscribe.*\n", STATE_TIMEOUT)
        return miner

    def node_call(self):
        node = self.silent_listener()
        miner = self.start_miner_with("-o", "http://127.0.0.1:%d" % node.port, "-u", WORKER, "-p", PASSWORD,
                                      "--coinbase-addr", P2WPKH[0])
        node.wait_for_bytes(rb"\r\n\r\n", STATE_TIMEOUT)
        return miner

    def test_sigint_ends_every_state_within_2_s_with_status_0_and_the_summary(self):
        states = [self.resolving_a_pool_name, self.connecting, self.proxy_handshake, self.tls_handshake,
                  self.waiting_for_a_reply, self.failback_trial, self.node_call]
        for enter_state in states:
            with self.subTest(enter_state.__name__):
                try:
                    miner = enter_state()
                    time.sleep(SETTLE_SECONDS)
                    self.assertTrue(miner.alive(), miner.err.tail())
                    miner.signal(signal.SIGINT)
                    status = exit_within(miner, STOP_SECONDS)
                    miner.finish()
                    self.assertEqual(status, 0, miner.err.tail())
                    self.assertRegex((miner.out.snapshot() or [""])[-1], SUMMARY)
                finally:
                    # Nothing of one state may load the machine during the next.
                    self.doCleanups()


class FailbackTrialTest(NetworkLoopCase):
    # A share every fraction of a second on two threads, so a held-up backup shows as a gap.
    DIFFICULTY = 0.001 / SLOWDOWN
    WINDOW_SECONDS = 45.0
    LONGEST_GAP = 5.0
    FAILBACK = "5"
    # Bounds the wait for the trial's subscribe reply, so trials fail within the window.
    POOL_TIMEOUT = "10"

    def test_a_hanging_trial_never_holds_up_the_backups_shares(self):
        preferred_port = harness.free_port()
        backup = self.start_pool("--job-interval", "0", "--difficulty", repr(self.DIFFICULTY))
        # The preferred pool refuses at first, so the miner fails over to the backup.
        miner = self.start_miner_with("-o", stratum_url(preferred_port), "-u", WORKER, "-p", PASSWORD,
                                      "-o", stratum_url(backup.port), "--failover-after", "1",
                                      "--failback", self.FAILBACK, "--pool-timeout", self.POOL_TIMEOUT, "-q",
                                      threads=2)
        first_share, _ = backup.wait_for_share()
        mining_since = backup.out.time_of(first_share)
        stdout_from, stderr_from = len(miner.out.snapshot()), len(miner.err.snapshot())
        # From now on every trial connects and then hangs.
        preferred = self.silent_listener(preferred_port)
        time.sleep(max(0.0, mining_since + self.WINDOW_SECONDS - time.monotonic()))
        window_end = time.monotonic()

        self.assertTrue(miner.alive(), miner.err.tail())
        trials, failed_trials = preferred.connection_count(), preferred.closed_count()
        self.assertGreater(trials, 0, "no failback trial reached the preferred pool")
        arrivals = [backup.out.time_of(index) for index, _ in backup.shares(start=first_share)]
        moments = [mining_since] + [t for t in arrivals if t <= window_end] + [window_end]
        gaps = [later - earlier for earlier, later in zip(moments, moments[1:])]
        self.assertLessEqual(max(gaps), self.LONGEST_GAP,
                             "longest gap between shares %.1f s, %d trials" % (max(gaps), trials))
        self.assertEqual(miner.out.find_all(PROTOCOL_LINE), [])

        # Under -q a failed trial is one line at most; shares and summaries are not about trials.
        self.assertGreater(failed_trials, 0, "no failback trial gave up within the window")
        about_trials = [line for line in miner.out.snapshot(stdout_from) + miner.err.snapshot(stderr_from)
                        if not re.match(r"^\[(share|summary)\] ", line)]
        self.assertLessEqual(len(about_trials), trials, about_trials)
        self.assertEqual(backup.stop()["rejected"], 0)


class ReconnectRequestTest(NetworkLoopCase):
    WINDOW_SECONDS = 10.0
    # At once, then 1 s, 2 s and 4 s later: five; one more for a step cut short by rounding.
    MOST_CONNECTIONS = 6
    AT_ONCE_SECONDS = 0.9

    def test_reconnect_requests_without_a_wait_are_paced_by_a_growing_back_off(self):
        pool = self.start_pool("--reconnect-after-authorize", "--job-interval", "0")
        miner = self.start_miner(pool.port, "-q", stats_interval=None)
        first, _ = pool.out.wait_for(r"^CONNECT ")
        window_start = pool.out.time_of(first)
        asked, _ = pool.out.wait_for(r'^SEND \{.*"method":"client\.reconnect"', start=first)
        second, _ = pool.out.wait_for(r"^CONNECT ", STATE_TIMEOUT, start=asked)
        self.assertLess(pool.out.time_of(second) - pool.out.time_of(asked), self.AT_ONCE_SECONDS)

        time.sleep(max(0.0, window_start + self.WINDOW_SECONDS - time.monotonic()))
        window_end = time.monotonic()
        times = [pool.out.time_of(index) for index, _ in pool.out.find_all(r"^CONNECT ")]
        within = [t - window_start for t in times if t <= window_end]
        self.assertLessEqual(len(within), self.MOST_CONNECTIONS, ["%.2f" % t for t in within[:12]])
        self.assertGreaterEqual(len(within), 2)
        self.assertTrue(miner.alive(), miner.err.tail())


class UnansweredSubmitsTest(NetworkLoopCase):
    RUN_SECONDS = 10.0
    LAST_SECONDS = 3.0

    def test_the_miner_keeps_submitting_to_a_pool_that_never_answers(self):
        pool = self.start_pool("--ignore-submits", *EASY)
        miner = self.start_miner(pool.port, "-q", stats_interval=None)
        first, _ = pool.out.wait_for(r"^SHARE IGNORED ")
        time.sleep(max(0.0, pool.out.time_of(first) + self.RUN_SECONDS - time.monotonic()))
        run_end = time.monotonic()
        self.assertTrue(miner.alive(), miner.err.tail())
        recent = [index for index, _ in pool.out.find_all(r"^SHARE IGNORED ")
                  if pool.out.time_of(index) > run_end - self.LAST_SECONDS]
        self.assertGreater(len(recent), 0, pool.out.tail())


if __name__ == "__main__":
    unittest.main()
