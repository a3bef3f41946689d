#!/usr/bin/env python3
"""The miner at home: a temperature ceiling, a pause on battery and on demand.

The real binary reads a fake sysfs (PALVOREN_SYSFS_ROOT) that the tests
change as the miner runs, and mines at the test pool meanwhile. Each pause
must show within its deadline as a console line, a summary with a rate of 0
and the reason, and a /status hashrate of 0; the pool connection stays up,
jobs keep coming, and no share is sent until the resume.
"""

import json
import os
import urllib.error
import urllib.request
import shutil
import signal
import tempfile
import time
import unittest

import harness
from harness import PASSWORD, SLOWDOWN, WORKER, PoolMinerCase, Process

# The deadlines the options promise, plus the poll and a summary's second.
TEMPERATURE_PAUSE_S = 5.0 * SLOWDOWN
TEMPERATURE_RESUME_S = 15.0 * SLOWDOWN
BATTERY_S = 10.0 * SLOWDOWN
SIGNAL_S = 2.0 * SLOWDOWN
PAUSED_SUMMARY = r"^\[summary\] up \S+ \| 0\.0 H/s .* \| paused: %s \| accepted "


def stratum_url(port):
    return "stratum+tcp://127.0.0.1:%d" % port


class HomeCase(PoolMinerCase):
    def setUp(self):
        super().setUp()
        self.sysfs = tempfile.mkdtemp(prefix="palvoren-itest-sysfs-")
        self.addCleanup(shutil.rmtree, self.sysfs, True)

    def write(self, relative, text):
        path = os.path.join(self.sysfs, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Whole at once, as sysfs shows it: the miner never reads half a file.
        with open(path + ".new", "w") as file:
            file.write(text + "\n")
        os.replace(path + ".new", path)

    def set_temperature(self, celsius):
        self.write("class/hwmon/hwmon2/name", "k10temp")
        self.write("class/hwmon/hwmon2/temp1_input", str(celsius * 1000))

    def set_on_battery(self, on_battery):
        self.write("class/power_supply/AC/type", "Mains")
        self.write("class/power_supply/AC/online", "0" if on_battery else "1")
        self.write("class/power_supply/BAT0/type", "Battery")
        self.write("class/power_supply/BAT0/status", "Discharging" if on_battery else "Charging")

    def start_home_miner(self, *options, pools=None):
        self.api_port = harness.free_port()
        pools = pools or ["-o", stratum_url(self.pool.port), "-u", WORKER, "-p", PASSWORD]
        command = [harness.miner_binary(), *pools, "-t", "1", "-q", "--summary-interval", "1",
                   "--api", "127.0.0.1:%d" % self.api_port, *options]
        miner = Process("miner", command, {"PALVOREN_SYSFS_ROOT": self.sysfs})
        self.miners.append((miner, PASSWORD))
        self.addCleanup(miner.kill)
        return miner

    def status(self, token=None):
        code, body = self.request("GET", "/status", token)
        self.assertEqual(code, 200, body)
        return json.loads(body)

    def request(self, method, path, token=None):
        """(status, body text) of one request to the miner's API, with the bearer token if given."""
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.api_port, path), method=method)
        if token:
            request.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(request, timeout=5 * SLOWDOWN) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def assert_paused(self, miner, line, reason, since, deadline_s):
        """The pause line, then a paused summary and a /status rate of 0, all within the deadline."""
        start = len(miner.out.snapshot())
        miner.out.wait_for("^" + line + "$", deadline_s)
        miner.out.wait_for(PAUSED_SUMMARY % reason, max(0.1, since + deadline_s + 1.5 - time.monotonic()), start)
        self.assertEqual(self.status(getattr(self, "token", None))["hashrate"], 0)

    def assert_no_share_while_paused(self, pool, seconds):
        """The pool gets jobs' worth of nothing: no submit in that time."""
        time.sleep(0.3)  # a share found just before the pause may still be on its way
        submits = len(pool.received("mining.submit"))
        time.sleep(seconds)
        self.assertEqual(len(pool.received("mining.submit")), submits)

    def assert_resumed(self, miner, pool, line, deadline_s):
        miner.out.wait_for("^" + line + "$", deadline_s)
        submits = len(pool.received("mining.submit"))
        pool.out.wait_for(r"^SHARE ACCEPTED ", harness.TIMEOUT, len(pool.out.snapshot()))
        self.assertGreater(len(pool.received("mining.submit")), submits)


class TemperatureCeilingTest(HomeCase):
    def test_over_the_ceiling_the_rate_is_zero_within_5_s_and_it_resumes_once_cool(self):
        self.pool = self.start_pool("--job-interval", "1")
        self.set_temperature(70)
        miner = self.start_home_miner("--max-temp", "80")
        self.pool.wait_for_share()

        self.set_temperature(90)
        heated = time.monotonic()
        self.assert_paused(miner, r"Paused: 90 °C ≥ 80 °C", "90 °C ≥ 80 °C", heated, TEMPERATURE_PAUSE_S)
        self.assert_no_share_while_paused(self.pool, 1.5)
        self.assertTrue(self.status()["pool"]["connected"])

        self.set_temperature(70)
        cooled = time.monotonic()
        self.assert_resumed(miner, self.pool, r"Resumed: the CPU is at 70 °C", TEMPERATURE_RESUME_S)
        self.assertGreaterEqual(time.monotonic() - cooled, 9.0, "resumed before 10 s of cool")
        self.assertEqual(miner.err.find_all("Ignoring"), [])


class BatteryAndSignalTest(HomeCase):
    def test_battery_pauses_and_mains_resumes(self):
        self.pool = self.start_pool("--job-interval", "1")
        self.set_on_battery(False)
        miner = self.start_home_miner("--pause-on-battery")
        self.pool.wait_for_share()

        self.set_on_battery(True)
        self.assert_paused(miner, r"Paused: on battery", "on battery", time.monotonic(), BATTERY_S)
        self.assert_no_share_while_paused(self.pool, 1.0)
        self.set_on_battery(False)
        self.assert_resumed(miner, self.pool, r"Resumed: on mains power", BATTERY_S)

    def test_sigusr1_pauses_and_sigusr2_resumes_with_garbage_in_the_sensors(self):
        self.pool = self.start_pool("--job-interval", "1")
        self.write("class/hwmon/hwmon0/name", "coretemp")
        self.write("class/hwmon/hwmon0/temp1_input", "\x01not a temperature")
        miner = self.start_home_miner("--max-temp", "80", "--pause-on-battery")
        self.pool.wait_for_share()

        miner.signal(signal.SIGUSR1)
        self.assert_paused(miner, r"Paused: on demand", "on demand", time.monotonic(), SIGNAL_S)
        job = self.status()["job"]["id"]
        self.assert_no_share_while_paused(self.pool, 1.0)
        self.assertNotEqual(self.status()["job"]["id"], job, "no new job came while paused")
        miner.signal(signal.SIGUSR2)
        self.assert_resumed(miner, self.pool, r"Resumed: on demand", SIGNAL_S)
        # The garbage was said once, and the miner never stopped over it.
        self.assertEqual(len(miner.err.find_all("^.*Ignoring a temperature reading: ")), 1)
        self.assertTrue(miner.alive())


class ApiPauseTest(HomeCase):
    TOKEN = "tok-Quokka-7310"

    def start_miner_with_token(self):
        token_file = os.path.join(self.sysfs, "api-token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(self.TOKEN + "\n")
        self.token = self.TOKEN
        return self.start_home_miner("--api-token", token_file)

    def test_post_pause_and_resume_need_the_token(self):
        self.pool = self.start_pool("--job-interval", "1")
        miner = self.start_miner_with_token()
        self.pool.wait_for_share()

        for token in (None, "wrong-token"):
            self.assertEqual(self.request("POST", "/pause", token)[0], 401, token)
        self.assertEqual(self.request("POST", "/pause?minutes=0", self.TOKEN)[0], 400)
        self.assertFalse(self.status(self.TOKEN)["paused"])

        code, body = self.request("POST", "/pause", self.TOKEN)
        self.assertEqual((code, json.loads(body)["paused"]), (200, True), body)
        self.assert_paused(miner, r"Paused: on demand", "on demand", time.monotonic(), SIGNAL_S)
        status = self.status(self.TOKEN)
        self.assertEqual((status["paused"], status["pause_reasons"]), (True, ["on demand"]))
        self.assert_no_share_while_paused(self.pool, 1.0)

        self.assertEqual(self.request("POST", "/resume", self.TOKEN)[0], 200)
        self.assert_resumed(miner, self.pool, r"Resumed: on demand", SIGNAL_S)
        self.assertFalse(self.status(self.TOKEN)["paused"])

    def test_a_pause_with_a_duration_ends_by_itself(self):
        self.pool = self.start_pool("--job-interval", "1")
        miner = self.start_miner_with_token()
        self.pool.wait_for_share()
        self.assertEqual(self.request("POST", "/pause?seconds=2", self.TOKEN)[0], 200)
        self.assert_paused(miner, r"Paused: until \d\d:\d\d", r"until \d\d:\d\d", time.monotonic(), SIGNAL_S)
        self.assert_resumed(miner, self.pool, r"Resumed: the pause's time is over", 2.0 + SIGNAL_S)

    def test_without_a_token_post_is_forbidden(self):
        self.pool = self.start_pool("--job-interval", "1")
        self.start_home_miner()
        self.pool.wait_for_share()
        for path in ("/pause", "/pause?minutes=30", "/resume"):
            self.assertEqual(self.request("POST", path)[0], 403, path)
        self.assertFalse(self.status()["paused"])


class PauseDuringFailbackTest(HomeCase):
    def test_a_paused_miner_still_fails_back_and_sends_nothing_until_resumed(self):
        preferred_port = harness.free_port()
        self.pool = self.start_pool("--job-interval", "1")
        miner = self.start_home_miner(pools=["-o", stratum_url(preferred_port), "-u", WORKER, "-p", PASSWORD,
                                             "-o", stratum_url(self.pool.port), "--failover-after", "1",
                                             "--failback", "1"])
        self.pool.wait_for_share()
        miner.signal(signal.SIGUSR1)
        miner.out.wait_for(r"^Paused: on demand$", SIGNAL_S)

        # The preferred pool comes up: the trial connects and the miner moves there, paused.
        preferred = self.start_pool("--job-interval", "1", port=preferred_port)
        preferred.out.wait_for(r'^RECV .*"mining.authorize"', harness.TIMEOUT)
        backup_submits = len(self.pool.received("mining.submit"))
        self.assert_no_share_while_paused(preferred, 2.0)
        self.assertEqual(len(self.pool.received("mining.submit")), backup_submits)
        status = self.status()
        self.assertTrue(status["pool"]["connected"])
        self.assertEqual(status["pool"]["url"], "127.0.0.1:%d" % preferred_port)
        self.assertEqual(status["hashrate"], 0)

        miner.signal(signal.SIGUSR2)
        self.assert_resumed(miner, preferred, r"Resumed: on demand", SIGNAL_S)


if __name__ == "__main__":
    unittest.main()
