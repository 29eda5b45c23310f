"""A Gateway under load or misbehaving: huge, trickling and cut-off health answers,
and a hundred quick retries. The launcher must stay responsive, settle on the
newest check only, and not grow.
"""

import time
import unittest

from harness import FALLBACK_PORT, E2ETestCase, wait_until

HEALTH = "/gateway/health"
OFFLINE_TAG = "OFFLINE // UNREACHABLE"
ONLINE_TAG = "GATEWAY // ONLINE"
# A round trip through the driver to the page and back; measured at about 5-20 ms
# on an idle machine, so this only trips on a page that is really stuck.
RESPONSIVE_S = 1.0
# Resident memory of the client and its WebKit processes may settle higher after
# a burst (caches, JIT), but not by this much.
RSS_GROWTH_LIMIT_KB = 150 * 1024


def tree_rss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class LoadTest(E2ETestCase):
    def client_tree(self):
        return [self.client_pid] + self._descendants(self.client_pid)

    def rss(self):
        return tree_rss_kb(self.client_tree())

    def round_trip(self):
        """Seconds for one script round trip through the page."""
        started = time.monotonic()
        self.assertEqual(self.js("return 1 + 1"), 2)
        return time.monotonic() - started

    def assert_responsive(self, label):
        took = max(self.round_trip() for _ in range(5))
        self.assertLess(took, RESPONSIVE_S, f"{label}: a script round trip took {took:.3f}s")
        return took

    def settle(self, tag, pane, timeout):
        started = time.monotonic()
        self.wait_text("statusTagText", tag, timeout=timeout)
        self.wait_pane(pane, timeout=2)
        return time.monotonic() - started

    def test_heavy_slow_and_broken_health_answers(self):
        padding = "x" * (50 * 1024 * 1024)
        # (name, server changes, tag, pane, time limit to settle)
        cases = [
            ("50 MB body", {"health": {"padding": padding}}, ONLINE_TAG, "readyPane", 15),
            ("a byte a second", {"switches": {HEALTH: {"trickleBytesPerSec": 1}}}, OFFLINE_TAG, "offlinePane", 8),
            ("closed mid-body", {"switches": {HEALTH: {"truncateAt": 10}}}, OFFLINE_TAG, "offlinePane", 8),
            ("closed mid-body of 50 MB", {"health": {"padding": padding},
                                         "switches": {HEALTH: {"truncateAt": 25 * 1024 * 1024}}},
             OFFLINE_TAG, "offlinePane", 15),
        ]
        gw = self.start_gateway()
        figures = []
        for name, changes, tag, pane, limit in cases:
            with self.subTest(case=name):
                gw.control(reset=True, **changes)
                self.relaunch(fresh_home=True)
                rss_before = self.rss()
                started = time.monotonic()
                # Responsive while the answer is still coming.
                worst = max(self.assert_responsive(name) for _ in range(3))
                self.settle(tag, pane, limit)
                settled_after = time.monotonic() - started
                worst = max(worst, self.assert_responsive(name))
                self.assertEqual(self.text("termGatewayState"), "UNREACHABLE" if tag == OFFLINE_TAG else
                                 "ONLINE (AES-256-GCM)")
                if name == "50 MB body":
                    # Each further check of the same answer must not keep what the last one took.
                    after_first = self.rss()
                    for _ in range(4):
                        self.js("document.getElementById('retryConnectBtn').click();")
                        self.settle(tag, pane, limit)
                    after_five = self.rss()
                    # A 50 MB answer swings the web process by a few hundred MB until its
                    # collector runs; what matters is that it comes back down.
                    settled = wait_until(lambda: (lambda r: r if r - after_first < RSS_GROWTH_LIMIT_KB else None)(
                        self.rss()), 20, interval=0.5, message=f"RSS to come back near {after_first // 1024} MB")
                    figures.append((name, f"rss after 1 check {after_first // 1024} MB, right after 5 "
                                          f"{after_five // 1024} MB, settled {settled // 1024} MB"))
                figures.append((name, f"settled {settled_after:.2f}s", f"worst round trip {worst * 1000:.0f}ms",
                                f"rss {rss_before // 1024}->{self.rss() // 1024} MB"))
        print("\n[load] " + "\n[load] ".join(str(f) for f in figures), flush=True)

    def test_a_hundred_quick_retries_settle_on_the_newest_check(self):
        gw = self.start_gateway(refuseAll=True)
        self.start_gateway(FALLBACK_PORT, refuseAll=True)
        self.launch()
        self.wait_pane("offlinePane", timeout=10)
        # Warm up once so the first figures are not the cold start's.
        self.click("retryConnectBtn")
        self.wait_pane("offlinePane", timeout=10)
        time.sleep(1.0)
        rss_before = self.rss()
        times_before = [self.round_trip() for _ in range(10)]

        # Real clicks, each on the pane the last check left.
        started = time.monotonic()
        for _ in range(20):
            self.wait_pane("offlinePane", timeout=10)
            self.click("retryConnectBtn")
        # Then a burst faster than any check can answer: the button's own handler,
        # eighty times in one turn of the page.
        self.js("const b = document.getElementById('retryConnectBtn'); for (let i = 0; i < 80; i++) b.click();")
        during = [self.round_trip() for _ in range(5)]
        self.settle(OFFLINE_TAG, "offlinePane", 10)
        burst_s = time.monotonic() - started

        # Stale answers: the earlier checks' servers answer late and healthy, the
        # newest one fails; nothing but the newest may render.
        gw.control(refuseAll=False, switches={HEALTH: {"delayMs": 1500, "times": 1000}})
        self.js("const b = document.getElementById('retryConnectBtn'); for (let i = 0; i < 30; i++) b.click();")
        gw.control(switches={HEALTH: {"refuse": True}})
        self.js("document.getElementById('retryConnectBtn').click();")
        self.js("window.__tags = []; new MutationObserver(() => window.__tags.push("
                "document.getElementById('statusTagText').textContent))"
                ".observe(document.getElementById('statusTagText'), {childList: true, characterData: true, subtree: true});")
        self.settle(OFFLINE_TAG, "offlinePane", 10)
        time.sleep(2.5)  # past the late answers
        self.assertEqual(self.text("statusTagText"), OFFLINE_TAG)
        self.assertEqual(self.visible_pane(), "offlinePane")
        self.assertNotIn(ONLINE_TAG, self.js("return window.__tags"))
        self.assertTrue(self.hidden("readyPane"))

        # And the other way: earlier checks fail late, the newest succeeds.
        gw.control(switches={HEALTH: {"refuse": True, "delayMs": 1500, "times": 1000}})
        self.js("const b = document.getElementById('retryConnectBtn'); for (let i = 0; i < 30; i++) b.click();")
        gw.control(switches={HEALTH: None})
        self.js("window.__tags = []; document.getElementById('retryConnectBtn').click();")
        self.settle(ONLINE_TAG, "readyPane", 10)
        time.sleep(2.5)
        self.assertEqual(self.text("statusTagText"), ONLINE_TAG)
        self.assertEqual(self.visible_pane(), "readyPane")
        self.assertNotIn(OFFLINE_TAG, self.js("return window.__tags"))
        self.assertEqual(self.text("termCoreState"), "READY")

        time.sleep(1.0)
        rss_after = self.rss()
        times_after = [self.round_trip() for _ in range(10)]
        print(f"\n[load] 100 retries settled in {burst_s:.2f}s; round trip ms before "
              f"{max(times_before) * 1000:.0f}, during {max(during) * 1000:.0f}, after {max(times_after) * 1000:.0f};"
              f" rss {rss_before // 1024} -> {rss_after // 1024} MB over {len(self.client_tree())} processes",
              flush=True)
        self.assertLess(max(during + times_after), RESPONSIVE_S)
        self.assertLess(rss_after - rss_before, RSS_GROWTH_LIMIT_KB)


if __name__ == "__main__":
    unittest.main()
