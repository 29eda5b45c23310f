"""The update screen with the real update command: capability, up to date, failures, one run at a time."""

import time
import unittest

from harness import CLIENT_VERSION, DEFAULT_ORIGIN, LAUNCHER_ORIGIN, E2ETestCase, wait_until

MANIFEST = "/downloads/api/updater/latest.json"
CHAT_URL = DEFAULT_ORIGIN + f"/?app_client=1&app_ver={CLIENT_VERSION}"
# A newer release in the catalog brings up the banner and its button.
NEWER_CATALOG = {"version": "1.2.0", "forceUpdate": False}
FAILED_LEAD = "Không thể tải thông tin bản cập nhật: "
FAILED_TAIL = " Bạn có thể thử lại hoặc nhấn Tải thủ công qua trình duyệt."
RECORD_EVENTS = (
    "const done = arguments[arguments.length - 1];"
    "window.__seen = [];"
    "window.__EMBERWICK__.listen('lf-desktop-update', e => window.__seen.push(e.payload.state))"
    ".then(() => done(true), e => done(String(e)));"
)


def manifest(version):
    return {"version": version, "url": DEFAULT_ORIGIN + "/downloads/pkg/Emberwick.AppImage",
            "signature": "not checked for a release that is not newer"}


class UpdateScreenTest(E2ETestCase):
    def launch_updatable(self):
        """Starts the client as an AppImage install (a throwaway copy), which can update itself."""
        self.relaunch(fresh_home=True, extra_env=self.appimage_env(self.appimage_copy()))
        self.assertIs(self.driver.execute_async_script(RECORD_EVENTS), True)

    def press_banner(self):
        wait_until(lambda: self.hidden("updateBanner") is False, 10, message="the update banner")
        self.js("document.getElementById('openUpdateBtn').click();")

    def seen(self):
        return self.js("return window.__seen;")

    def bar_width(self):
        return self.js("return document.getElementById('autoUpdateBarFill').style.width;")

    def test_install_that_cannot_update_itself_opens_the_download_page(self):
        self.start_gateway(releases=NEWER_CATALOG)
        # (how the update is asked for, pane afterwards)
        cases = [
            ("banner", "readyPane"),
            ("server page", None),
        ]
        for road, pane in cases:
            with self.subTest(road=road):
                before = len(self.desktop.opened_urls())
                self.relaunch(fresh_home=True)
                if road == "banner":
                    self.wait_pane("readyPane")
                    self.press_banner()
                else:
                    self.wait_ready_to_enter(newer_release=True)
                    self.click("directWebviewBtn")
                    self.wait_url(lambda u: u == CHAT_URL, message="the chat page")
                    self.click("linkAutoUpdate")
                    self.wait_url(lambda u: u == LAUNCHER_ORIGIN + "/index.html?auto_update=1",
                                  message="the launcher opened for an update")
                opened = self.desktop.wait_for_opened(before + 1)
                self.assertEqual(opened[before:], [DEFAULT_ORIGIN + "/downloads"])
                time.sleep(0.5)
                self.assertEqual(self.visible_pane(), pane)
                self.assertTrue(self.current_url().startswith(LAUNCHER_ORIGIN + "/"))
                self.assertEqual(self.text("statusTagText"), "GATEWAY // ONLINE")
        self.assertEqual(self.gateways[27801].requests(MANIFEST), [])

    def test_nothing_newer_to_install_reports_up_to_date(self):
        # (what the update endpoint answers)
        cases = [
            ("no content", {"switches": {MANIFEST: {"status": 204}}}),
            ("same version", {"manifest": manifest(f"{CLIENT_VERSION}")}),
            ("older version", {"manifest": manifest("v1.0.9")}),
        ]
        gw = self.start_gateway()
        for name, answer in cases:
            with self.subTest(answer=name):
                gw.control(reset=True, releases=NEWER_CATALOG, **answer)
                self.launch_updatable()
                self.press_banner()
                self.wait_text("autoUpdatePercentText", "100%")
                self.assertEqual(self.visible_pane(), "autoUpdatePane")
                self.assertEqual(self.text("autoUpdateStatusText"), "Ứng dụng của bạn đã ở phiên bản mới nhất!")
                self.assertEqual(self.text("autoUpdateVer"), f"v{CLIENT_VERSION} -> 1.2.0")
                self.assertEqual(self.text("autoUpdateSizeText"), "Đang xử lý...")
                self.assertEqual(self.bar_width(), "100%")
                self.assertFalse(self.hidden("autoUpdateBackBtn"))
                self.assertTrue(self.hidden("autoUpdateRetryBtn"))
                self.assertEqual(self.seen(), ["checking", "up_to_date"])
                asked = gw.requests(MANIFEST)
                self.assertEqual(len(asked), 1)
                self.assertTrue(asked[0]["headers"]["User-Agent"].startswith(f"emberwick-updater/{CLIENT_VERSION}"))

                self.click("autoUpdateBackBtn")
                self.wait_pane("readyPane")

    def test_manifest_failures_show_the_updater_text_and_retry(self):
        # (what the update endpoint answers, the updater's text)
        cases = [
            ({"switches": {MANIFEST: {"status": 500}}},
             "Could not fetch a valid release JSON from the remote"),
            ({"manifestRaw": "<html>not a manifest</html>"},
             "[json.exception.parse_error.101] parse error at line 1, column 1: "
             "syntax error while parsing value - invalid literal; last read: '<'"),
            ({"manifest": {"version": "1.2.0", "signature": "x"}},
             "the `url` field was not set on the updater response"),
        ]
        gw = self.start_gateway()
        for answer, updater_text in cases:
            with self.subTest(answer=answer):
                gw.control(reset=True, releases=NEWER_CATALOG, **answer)
                self.launch_updatable()
                self.press_banner()
                wait_until(lambda: self.hidden("autoUpdateRetryBtn") is False, 10, message="the retry button")
                self.assertEqual(self.visible_pane(), "autoUpdatePane")
                self.assertEqual(self.text("autoUpdateStatusText"), FAILED_LEAD + updater_text + FAILED_TAIL)
                self.assertEqual(self.text("autoUpdatePercentText"), "0%")
                self.assertEqual(self.bar_width(), "0%")
                self.assertEqual(self.text("autoUpdateSizeText"), "Gián đoạn")
                self.assertFalse(self.hidden("autoUpdateBackBtn"))
                self.assertEqual(self.seen(), ["checking"])

                # Once the server is fixed, retrying runs the command again.
                gw.control(switches={MANIFEST: None}, manifest=manifest(f"{CLIENT_VERSION}"))
                self.click("autoUpdateRetryBtn")
                self.wait_text("autoUpdatePercentText", "100%")
                self.assertEqual(self.text("autoUpdateStatusText"), "Ứng dụng của bạn đã ở phiên bản mới nhất!")
                self.assertTrue(self.hidden("autoUpdateRetryBtn"))
                self.assertEqual(self.seen(), ["checking", "checking", "up_to_date"])
                self.assertEqual(len(gw.requests(MANIFEST)), 2)

    def test_pressing_the_banner_again_starts_no_second_command(self):
        gw = self.start_gateway(releases=NEWER_CATALOG, switches={MANIFEST: {"hang": True}})
        self.launch_updatable()
        wait_until(lambda: self.hidden("updateBanner") is False, 10, message="the update banner")
        self.js("const b = document.getElementById('openUpdateBtn'); b.click(); b.click();")
        gw.wait_for_request(MANIFEST)
        self.wait_pane("autoUpdatePane")
        self.js("document.getElementById('openUpdateBtn').click();")
        time.sleep(2)
        self.assertEqual(len(gw.requests(MANIFEST)), 1)
        self.assertEqual(self.seen(), ["checking"])
        self.assertEqual(self.visible_pane(), "autoUpdatePane")
        self.assertEqual(self.text("autoUpdatePercentText"), "2%")
        self.assertEqual(self.text("autoUpdateStatusText"), "Đang kiểm tra gói cập nhật có chữ ký số Ed25519...")
        self.assertTrue(self.hidden("autoUpdateRetryBtn"))


if __name__ == "__main__":
    unittest.main()
