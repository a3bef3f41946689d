"""The dashboard in a real browser: headless Chromium loads the page from a
miner mining at a local pool, and the figures, the chart, the requests it
makes, hostile pool text and the token prompt are checked there.
Screenshots go to the build folder.
"""

import json
import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

import browser
import harness
from harness import SLOWDOWN, TIMEOUT, PoolMinerCase, http

EASY = ("--job-interval", "0", "--difficulty", repr(0.002 / SLOWDOWN))
# What a hostile pool puts where the page shows pool text: run as markup, it
# would add an image and set a flag.
HOSTILE_JOB = "<img src=x onerror=window.__pwned=1>"
HOSTILE_REASON = "<img src=x onerror=window.__pwned=2> bad share"
TOKEN = "tok-Wombat-5521"

# The page's figures, as the numbers behind the text.
PAGE_FIGURES = """JSON.stringify({
  hashrate: Number(document.getElementById('hashrate').dataset.value),
  accepted: Number(document.getElementById('accepted').dataset.value),
  acceptedText: document.getElementById('accepted').textContent,
  difficulty: Number(document.getElementById('pool-difficulty').dataset.value),
  refreshes: Number(document.documentElement.dataset.refreshes || 0)})"""

# Painted pixels of the chart's canvas.
CHART_PIXELS = """(() => {
  const canvas = document.getElementById('chart');
  const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let painted = 0;
  for (let i = 3; i < pixels.length; i += 4) painted += pixels[i] > 0;
  return painted;
})()"""


# Every value cell that is shown: its text must fit its width, and a value
# may take at most two lines (one character per line was the fault seen).
CRAMPED_VALUES = """JSON.stringify([...document.querySelectorAll('dd')].filter((dd) => dd.offsetParent !== null)
  .filter((dd) => {
    const lineHeight = parseFloat(getComputedStyle(dd).lineHeight);
    return dd.scrollWidth > dd.clientWidth || dd.getBoundingClientRect().height > 2.5 * lineHeight;
  }).map((dd) => dd.id + ': ' + dd.textContent + ' (' + dd.clientWidth + ' px)'))"""


def build_folder():
    return os.path.dirname(os.path.dirname(harness.miner_binary()))


def api_json(port, path, token=None):
    import urllib.request
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=5 * SLOWDOWN) as reply:
        return json.loads(reply.read())


def status(port, token=None):
    return api_json(port, "/status", token)


class HostilePool:
    """Subscribes one miner, gives it a job whose id is markup and rejects
    every share with a reason that is markup too."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.listener.settimeout(TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.rejected = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection, connection.makefile("rwb") as pool_side:
            def send(message):
                pool_side.write(json.dumps(message).encode() + b"\n")
                pool_side.flush()

            for line in iter(pool_side.readline, b""):
                request = json.loads(line)
                method = request.get("method")
                if method == "mining.subscribe":
                    send({"id": request["id"], "result": [[["mining.notify", "s1"]], "0a0b0c0d", 4], "error": None})
                elif method == "mining.authorize":
                    send({"id": request["id"], "result": True, "error": None})
                    send({"id": None, "method": "mining.set_difficulty", "params": [0.002 / SLOWDOWN]})
                    send({"id": None, "method": "mining.notify",
                          "params": [HOSTILE_JOB, "0" * 64, "aabb", "ccdd", [], "20000000", "1d00ffff",
                                     "5ba350df", True]})
                elif method == "mining.submit":
                    self.rejected += 1
                    send({"id": request["id"], "result": None, "error": [23, HOSTILE_REASON, None]})

    def close(self):
        self.listener.close()


class DashboardCase(PoolMinerCase):
    def start_browser(self):
        page = browser.Browser(timeout=30 * SLOWDOWN)
        self.addCleanup(page.close)
        return page

    def start_api_miner(self, pool_port, *options):
        port = harness.free_port()
        miner = self.start_miner(pool_port, "-q", "--api", "127.0.0.1:%d" % port, *options, stats_interval=None)
        miner.out.wait_for(r"^\[api\] serving http://127\.0\.0\.1:%d/status and /metrics$" % port)
        return miner, port

    def assert_stayed_on(self, page, origin):
        self.assertTrue(page.requests)
        outside = [url for url in page.requests if not url.startswith(origin + "/")]
        self.assertEqual(outside, [], "requests outside the page's origin")
        self.assertEqual(page.exceptions, [])
        refused = [entry for entry in page.log_entries if "Content Security Policy" in entry]
        self.assertEqual(refused, [])


class DashboardTest(DashboardCase):
    def test_figures_match_status_a_chart_is_drawn_and_nothing_leaves_the_origin(self):
        pool = self.start_pool(*EASY)
        _, port = self.start_api_miner(pool.port)
        origin = "http://127.0.0.1:%d" % port
        page = self.start_browser()
        page.viewport(1200, 1000)
        page.open(origin + "/")
        page.wait_until("Number(document.getElementById('accepted').dataset.value) >= 1", TIMEOUT,
                        "an accepted share on the page")
        # The hour chart has its first whole 5 s step.
        page.wait_until("Number(document.documentElement.dataset.chartPoints) >= 1", TIMEOUT, "a chart point")

        # Within one refresh the page shows what /status said just before and just after.
        for _ in range(3):
            before = status(port)
            seen = json.loads(page.evaluate(PAGE_FIGURES))["refreshes"]
            page.wait_until("Number(document.documentElement.dataset.refreshes) > %d" % seen, 10 * SLOWDOWN)
            figures = json.loads(page.evaluate(PAGE_FIGURES))
            after = status(port)
            self.assertLessEqual(before["shares"]["accepted"], figures["accepted"])
            self.assertLessEqual(figures["accepted"], after["shares"]["accepted"])
            self.assertEqual(figures["acceptedText"], str(figures["accepted"]))
            low = min(before["hashrate"], after["hashrate"])
            high = max(before["hashrate"], after["hashrate"])
            self.assertGreater(figures["hashrate"], 0)
            self.assertGreaterEqual(figures["hashrate"], low * 0.95)
            self.assertLessEqual(figures["hashrate"], high * 1.05)
            self.assertEqual(figures["difficulty"], after["difficulty"])
        self.assertGreater(page.evaluate(CHART_PIXELS), 500)
        page.screenshot(os.path.join(build_folder(), "dashboard.png"))

        # A phone in the dark: nothing wider than the screen, dark colours.
        page.viewport(390, 844, mobile=True, dark=True)
        seen = json.loads(page.evaluate(PAGE_FIGURES))["refreshes"]
        page.wait_until("Number(document.documentElement.dataset.refreshes) > %d" % seen, 10 * SLOWDOWN)
        self.assertLessEqual(page.evaluate("document.documentElement.scrollWidth"),
                             page.evaluate("window.innerWidth"))
        self.assertEqual(page.evaluate("getComputedStyle(document.body).backgroundColor"), "rgb(17, 21, 27)")
        page.screenshot(os.path.join(build_folder(), "dashboard-phone-dark.png"))

        for path in ("/", "/dashboard.js", "/dashboard.css", "/chart.js", "/status", "/history", "/events"):
            self.assertIn(origin + path, page.requests)
        self.assertEqual([entry for entry in page.log_entries if "Failed to load" in entry], [])
        self.assert_stayed_on(page, origin)

    def test_hostile_pool_text_is_shown_as_text_and_runs_nothing(self):
        pool = HostilePool()
        self.addCleanup(pool.close)
        _, port = self.start_api_miner(pool.port)
        origin = "http://127.0.0.1:%d" % port
        page = self.start_browser()
        page.open(origin + "/")
        page.wait_until("document.getElementById('events').textContent.includes(%s)" % json.dumps(HOSTILE_REASON),
                        TIMEOUT, "the rejection in the events")
        page.wait_until("document.getElementById('reject-reasons').textContent.includes(%s)"
                        % json.dumps(HOSTILE_REASON), 10 * SLOWDOWN, "the reason in the reject reasons")
        self.assertEqual(page.evaluate("document.getElementById('job-id').textContent"), HOSTILE_JOB)
        self.assertEqual(page.evaluate("document.querySelectorAll('img').length"), 0)
        self.assertIsNone(page.evaluate("window.__pwned"))
        self.assertNotIn(origin + "/x", page.requests)
        self.assert_stayed_on(page, origin)


class HomeDashboardTest(DashboardCase):
    """The machine's side at three widths: temperature, state, per-thread
    rates and the pause buttons, against a fake sysfs."""

    def setUp(self):
        super().setUp()
        self.sysfs = tempfile.mkdtemp(prefix="palvoren-itest-sysfs-")
        self.addCleanup(shutil.rmtree, self.sysfs, True)
        os.makedirs(os.path.join(self.sysfs, "class/hwmon/hwmon1"))
        for name, text in (("name", "k10temp"), ("temp1_input", "71000")):
            with open(os.path.join(self.sysfs, "class/hwmon/hwmon1", name), "w") as file:
                file.write(text + "\n")
        # A full day of rates, so that the day chart has a label for every minute to thin out.
        self.state_dir = os.path.join(self.sysfs, "state")
        os.makedirs(self.state_dir)
        now = int(time.time()) // 60 * 60
        with open(os.path.join(self.state_dir, "state.json"), "w") as file:
            json.dump({"format": "palvoren-state", "version": 1, "best_share": 0,
                       "shares": {"accepted": 0, "rejected": 0, "stale": 0}, "blocks": {"found": 0, "hashes": []},
                       "hashrate_per_minute": {"step_s": 60, "first_unix_s": now - 1380 * 60,
                                               "rates": [5e6 + 1e5 * (i % 7) for i in range(1380)]}}, file)

    def refreshed(self, page):
        seen = json.loads(page.evaluate(PAGE_FIGURES))["refreshes"]
        page.wait_until("Number(document.documentElement.dataset.refreshes) > %d" % seen, 10 * SLOWDOWN)

    def assert_fits(self, page, width):
        page.viewport(width, 900, mobile=width < 500)
        self.refreshed(page)
        self.assertEqual(json.loads(page.evaluate(CRAMPED_VALUES)), [], "values narrower than their text at %d px"
                         % width)
        self.assertLessEqual(page.evaluate("document.documentElement.scrollWidth"), width)
        for chosen in ("show-day", "show-hour"):
            page.evaluate("document.getElementById('%s').click(); true" % chosen)
            self.assertGreaterEqual(float(page.evaluate("document.documentElement.dataset.timeLabelRoom")), 0,
                                    "the chart's time labels overlap at %d px (%s)" % (width, chosen))

    def test_temperature_state_threads_and_pause_buttons_at_three_widths(self):
        token_file = os.path.join(self.sysfs, "api-token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(TOKEN + "\n")
        pool = self.start_pool(*EASY)
        port = harness.free_port()
        miner = self.start_miner(pool.port, "-q", "-t", "2", "--api", "127.0.0.1:%d" % port, "--api-token",
                                 token_file, "--state-dir", self.state_dir, stats_interval=None,
                                 env={"PALVOREN_SYSFS_ROOT": self.sysfs})
        miner.out.wait_for(r"^\[api\] serving http://127\.0\.0\.1:%d/status and /metrics$" % port)
        origin = "http://127.0.0.1:%d" % port
        page = self.start_browser()
        page.viewport(1280, 900)
        page.open(origin + "/")
        page.wait_until("!document.getElementById('token-form').hidden", 10 * SLOWDOWN, "the token prompt")
        self.assertTrue(page.evaluate("document.getElementById('pause-controls').hidden"), "buttons without a token")
        page.evaluate("document.getElementById('token').value = %s; "
                      "document.getElementById('token-form').requestSubmit(); true" % json.dumps(TOKEN))
        page.wait_until("document.querySelectorAll('#thread-rates li[data-value]').length === 2 && "
                        "[...document.querySelectorAll('#thread-rates li')].every((li) => li.dataset.value > 0)",
                        TIMEOUT, "two threads hashing")
        page.wait_until("Number(document.documentElement.dataset.chartPoints) >= 3", TIMEOUT, "three chart points")
        self.assertEqual(page.evaluate("document.getElementById('temperature').textContent"), "71 °C")
        self.assertEqual(page.evaluate("document.getElementById('mining-state').textContent"), "mining")
        self.assertFalse(page.evaluate("document.getElementById('pause-controls').hidden"))
        # The chart ends with the miner's last whole step, not one still
        # filling: its last point is one /history serves (the newest, or one
        # just before if steps of 5 s ended since the page's last refresh).
        chart_last = float(page.evaluate("document.documentElement.dataset.chartLast"))
        served = api_json(port, "/history", TOKEN)["hour"]["rates"]
        self.assertGreater(chart_last, 0)
        self.assertIn(chart_last, served[-3:])

        for width in (1280, 1024, 390):
            self.assert_fits(page, width)
            page.screenshot(os.path.join(build_folder(), "dashboard-%d.png" % width))

        page.viewport(1280, 900)
        page.evaluate("document.getElementById('pause').click(); true")
        page.wait_until("document.getElementById('mining-state').textContent === 'paused: on demand'",
                        10 * SLOWDOWN, "the paused state on the page")
        miner.out.wait_for(r"^Paused: on demand$", 5 * SLOWDOWN)
        page.wait_until("Number(document.getElementById('hashrate').dataset.value) === 0", 10 * SLOWDOWN,
                        "a rate of 0")
        self.assertEqual(page.evaluate("document.getElementById('state').textContent"), "paused")
        self.assertTrue(status(port, TOKEN)["paused"])
        self.assert_fits(page, 1280)
        page.screenshot(os.path.join(build_folder(), "dashboard-paused.png"))

        page.evaluate("document.getElementById('resume').click(); true")
        page.wait_until("document.getElementById('mining-state').textContent === 'mining'", 10 * SLOWDOWN,
                        "mining again")
        self.assertFalse(status(port, TOKEN)["paused"])
        self.assertEqual(page.evaluate("document.cookie"), "")
        self.assert_stayed_on(page, origin)


class TokenAndSlowSharesTest(DashboardCase):
    def test_the_page_asks_for_the_token_and_says_when_no_share_will_come(self):
        token_file = os.path.join(harness.STATE_HOME, "api-token")
        with open(token_file, "w") as file:
            file.write(TOKEN + "\n")
        # A difficulty no CPU meets in an hour.
        pool = self.start_pool("--difficulty", "16384")
        miner, port = self.start_api_miner(pool.port, "--api-token", token_file)
        origin = "http://127.0.0.1:%d" % port
        self.assertEqual(http(port)[0], 401)

        page = self.start_browser()
        page.open(origin + "/")
        page.wait_until("!document.getElementById('token-form').hidden", 10 * SLOWDOWN, "the token prompt")
        page.evaluate("document.getElementById('token').value = %s; "
                      "document.getElementById('token-form').requestSubmit(); true" % json.dumps(TOKEN))
        page.wait_until("Number(document.documentElement.dataset.refreshes) >= 1", 10 * SLOWDOWN)
        self.assertEqual(page.evaluate("sessionStorage.getItem('palvoren-api-token')"), TOKEN)
        self.assertTrue(page.evaluate("document.getElementById('token-form').hidden"))

        _, match = miner.out.wait_for(r"^Warning: at the pool's difficulty 16\.4k and .* a share comes every ~.*; "
                                      r"--suggest-difficulty (\S+) would give about one a minute\.$", TIMEOUT)
        suggested = float(match.group(1))
        figures = status(port, TOKEN)
        self.assertEqual(figures["difficulty"], 16384)
        self.assertTrue(figures["share_pace"]["slow"])
        rate = figures["hashrate"]
        self.assertAlmostEqual(suggested, rate * 60 / 2 ** 32, delta=suggested * 0.5)
        page.wait_until("!document.getElementById('slow-shares').hidden", 10 * SLOWDOWN, "the slow share notice")
        self.assertIn("--suggest-difficulty", page.evaluate("document.getElementById('slow-shares').textContent"))
        # Once per difficulty.
        time.sleep(6)
        self.assertEqual(len(miner.out.find_all(r"^Warning: at the pool's difficulty")), 1)
        self.assertEqual([line for line in miner.out.snapshot() + miner.err.snapshot() if TOKEN in line], [])
        self.assert_stayed_on(page, origin)


if __name__ == "__main__":
    unittest.main()
