"""Failover: the default server gets a 400 ms head start, then the fallback races it."""

import unittest

from harness import DEFAULT_ORIGIN, FALLBACK_ORIGIN, FALLBACK_PORT, E2ETestCase

HEALTH = "/gateway/health"
HEALTHY_KEY = "lf_kerno_healthy_server_v1"


def first_time(gw):
    return gw.wait_for_request(HEALTH, "GET")[0]["time"]


class FailoverTest(E2ETestCase):
    def assert_backup_online(self):
        self.wait_text("statusTagText", "BACKUP // ONLINE")
        self.wait_pane("readyPane")
        self.assertEqual(self.text("termServerUrl"), FALLBACK_ORIGIN)
        self.assertEqual(self.text("termGatewayState"), "ONLINE (BACKUP FAILOVER)")
        self.assertFalse(self.hidden("alertBox"))
        self.assertEqual(self.class_of("alertBox"), "alert-box info")
        self.assertEqual(self.text("alertTitle"), "[DỰ PHÒNG TỰ ĐỘNG]")
        self.assertEqual(self.text("alertBody"),
                         f"Không kết nối được tên miền chính ({DEFAULT_ORIGIN}). Ứng dụng đã tự động "
                         f"chuyển sang máy chủ dự phòng chính thức: {FALLBACK_ORIGIN}")

    def test_default_down_then_saved_fallback_leads_the_next_start(self):
        self.start_gateway(FALLBACK_PORT)
        self.launch()
        self.assert_backup_online()
        self.assertEqual(self.local_storage(HEALTHY_KEY), FALLBACK_ORIGIN)

        # The saved healthy server is probed first next time, and is no backup then.
        default = self.start_gateway()
        self.relaunch()
        self.wait_text("statusTagText", "GATEWAY // ONLINE")
        self.assertEqual(self.text("termServerUrl"), FALLBACK_ORIGIN)
        self.assertEqual(self.text("termGatewayState"), "ONLINE (AES-256-GCM)")
        self.assertTrue(self.hidden("alertBox"))
        self.assertEqual(default.requests(HEALTH), [])

    def test_early_failure_of_the_default_starts_the_fallback_at_once(self):
        default = self.start_gateway(switches={HEALTH: {"delayMs": 100, "refuse": True}})
        fallback = self.start_gateway(FALLBACK_PORT)
        self.launch()
        self.assert_backup_online()
        gap = first_time(fallback) - first_time(default)
        self.assertGreaterEqual(gap, 0.09)
        self.assertLess(gap, 0.35, "the fallback waited for the head start")

    def test_silent_default_gets_a_400ms_head_start(self):
        default = self.start_gateway(switches={HEALTH: {"hang": True}})
        fallback = self.start_gateway(FALLBACK_PORT)
        self.launch()
        self.assert_backup_online()
        gap = first_time(fallback) - first_time(default)
        self.assertGreaterEqual(gap, 0.38)
        self.assertLess(gap, 0.9)

    def test_slow_default_still_wins_over_a_silent_fallback(self):
        self.start_gateway(switches={HEALTH: {"delayMs": 900}})
        fallback = self.start_gateway(FALLBACK_PORT, switches={HEALTH: {"hang": True}})
        self.launch()
        self.wait_text("statusTagText", "GATEWAY // ONLINE", timeout=6)
        self.assertEqual(self.text("termServerUrl"), DEFAULT_ORIGIN)
        self.assertTrue(self.hidden("alertBox"))
        self.assertEqual(len(fallback.requests(HEALTH)), 1)

    def test_unhealthy_default_answer_falls_over(self):
        self.start_gateway(health={"gateway": "down"})
        self.start_gateway(FALLBACK_PORT)
        self.launch()
        self.assert_backup_online()

    def test_all_down_shows_offline_then_retry_connects(self):
        self.launch()
        self.wait_text("statusTagText", "OFFLINE // UNREACHABLE", timeout=8)
        self.wait_pane("offlinePane")
        self.assertEqual(self.class_of("statusDot"), "pulse-dot err")
        self.assertEqual((self.text("termGatewayState"), self.class_of("termGatewayState")),
                         ("UNREACHABLE", "val err"))
        self.assertEqual(self.text("termCoreState"), "OFFLINE")
        self.assertEqual(self.class_of("alertBox"), "alert-box")
        self.assertEqual(self.text("alertTitle"), "[ERR // SERVER_UNREACHABLE]")
        self.assertEqual(self.text("alertBody"),
                         f"Không thể kết nối tới hệ thống máy chủ chính thức ({DEFAULT_ORIGIN} và "
                         f"{FALLBACK_ORIGIN}). Vui lòng kiểm tra kết nối mạng rồi nhấn "
                         "\"Thử kết nối lại\".")

        self.start_gateway()
        self.click("retryConnectBtn")
        self.wait_text("statusTagText", "GATEWAY // ONLINE")
        self.wait_pane("readyPane")
        self.assertTrue(self.hidden("alertBox"))


if __name__ == "__main__":
    unittest.main()
