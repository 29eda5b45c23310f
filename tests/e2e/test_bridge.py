"""Pages and native code: the launcher page is admitted, the Gateway's pages never are."""

import os
import time
import unittest

from harness import CLIENT_VERSION, DEFAULT_ORIGIN, LAUNCHER_ORIGIN, E2ETestCase

INVOKE = ("const done = arguments[arguments.length - 1];"
          "window.__EMBERWICK__.invoke(arguments[0], arguments[1])"
          ".then(v => done({ok: v}), e => done({err: e}));")


class BridgeTest(E2ETestCase):
    def invoke(self, command, args=None):
        return self.driver.execute_async_script(INVOKE, command, args or {})

    def test_launcher_page_reaches_the_commands_with_the_fixed_texts(self):
        self.start_gateway()
        self.launch()
        capability = {"installKind": "linux-package", "mode": "browser", "supported": False}
        cases = [
            ("get_auto_update_capability", {}, {"ok": capability}),
            ("get_auto_update_capability", {"unrelated": 1}, {"ok": capability}),
            ("Perform_desktop_update", {}, {"err": "Command Perform_desktop_update not found"}),
            ("perform_desktop_update", {},
             {"err": "invalid args `serverUrl` for command `perform_desktop_update`: "
                     "command perform_desktop_update missing required key serverUrl"}),
            ("open_system_browser", {"url": 5},
             {"err": "invalid args `url` for command `open_system_browser`: "
                     "[json.exception.type_error.302] type must be string, but is number"}),
            ("open_system_browser", {"url": "  mailto:a@b.example "},
             {"err": "Only http:// and https:// URLs are permitted"}),
            ("open_system_browser", {"url": " https://example.org/a?b=1#c "}, {"ok": None}),
            ("update|check", {}, {"err": "Command update|check not allowed by ACL"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.invoke(command, args), expected)
        self.assertEqual(self.desktop.wait_for_opened(1), ["https://example.org/a?b=1#c"])

        opened = self.driver.execute_async_script(
            "const done = arguments[1];"
            "window.__EMBERWICK__.openUrl(arguments[0]).then(v => done({ok: v}), e => done({err: e}));",
            "file:///etc/passwd")
        self.assertEqual(opened, {"err": "Not allowed to open url file:///etc/passwd"})

    def test_capability_follows_appimage_in_the_environment(self):
        self.start_gateway()
        self.launch(extra_env=self.appimage_env(""))
        self.assertEqual(self.invoke("get_auto_update_capability"),
                         {"ok": {"installKind": "linux-appimage", "mode": "desktop", "supported": True}})

    def test_gateway_page_in_the_same_window_is_refused_everything(self):
        self.start_gateway()
        self.launch()
        self.driver.get(DEFAULT_ORIGIN + f"/?app_client=1&app_ver={CLIENT_VERSION}")
        self.wait_url(lambda u: u.startswith(DEFAULT_ORIGIN), message="the Gateway page")
        for command, args in [("get_auto_update_capability", {}),
                              ("open_system_browser", {"url": "https://example.org/"}),
                              ("perform_desktop_update", {"serverUrl": DEFAULT_ORIGIN}),
                              ("event|listen", {"event": "lf-desktop-update"}),
                              ("browser|open_url", {"url": "https://example.org/"})]:
            with self.subTest(command=command):
                self.assertEqual(self.invoke(command, args), {"err": f"Command {command} not allowed by ACL"})
        listen = self.driver.execute_async_script(
            "const done = arguments[0];"
            "window.__EMBERWICK__.listen('lf-desktop-update', () => {}).then(() => done('listening'), e => done(e));")
        self.assertEqual(listen, "Command event|listen not allowed by ACL")

        # A page that skips the global and forges the message itself fares no better.
        forged = self.driver.execute_async_script(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.ewk.postMessage({cmd: 'open_system_browser',"
            " args: {url: 'https://example.org/forged'}, token: 'x'.repeat(64), origin: 'ember://localhost'})"
            ".then(done, e => done(String(e)));")
        self.assertEqual(forged, {"error": "Command open_system_browser not allowed by ACL", "ok": False})
        # None of these reached the desktop.
        self.assertEqual(self.desktop.opened_urls(), [])

    def test_new_window_link_on_the_launcher_opens_in_the_system_browser(self):
        self.start_gateway()
        self.launch()
        # Once the panes stop moving, so the click lands on the link.
        self.wait_pane("readyPane")
        self.js("const a = document.createElement('a'); a.id = 'blankLink'; a.href = 'https://example.org/help';"
                "a.target = '_blank'; a.textContent = 'help'; document.body.prepend(a);")
        self.click("blankLink")
        self.desktop.wait_for_opened(1)
        time.sleep(0.6)  # a second opening (the engine's own new-window road) would be there by now
        self.assertEqual(self.desktop.opened_urls(), ["https://example.org/help"])
        self.assertTrue(self.current_url().startswith(LAUNCHER_ORIGIN + "/index.html"))


class DesktopEnvironmentTest(E2ETestCase):
    def client_env(self):
        env = super().client_env()
        # No rendering variable of the user's, and software GL: the client's guard turns
        # compositing off for its own engine.
        del env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"]
        env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        return env

    def test_the_browser_gets_the_environment_the_client_was_started_with(self):
        self.start_gateway()
        report_file = os.path.join(self.work_dir, "display.txt")
        self.launch(extra_env={"EMBERWICK_TEST_DISPLAY_REPORT": report_file})
        with open(report_file, encoding="utf-8") as f:
            self.assertIn("live:WEBKIT_DISABLE_COMPOSITING_MODE=1", f.read().splitlines())
        self.assertEqual(self.driver.execute_async_script(INVOKE, "open_system_browser",
                                                          {"url": "https://example.org/"}), {"ok": None})
        self.assertEqual(self.desktop.wait_for_opened(1), ["https://example.org/"])
        seen = self.desktop.environment("xdg-open")
        self.assertNotIn("WEBKIT_DISABLE_COMPOSITING_MODE", seen)
        self.assertEqual(seen.get("LIBGL_ALWAYS_SOFTWARE"), "1")
        self.assertEqual(seen.get("EMBERWICK_TEST_DISPLAY_REPORT"), report_file)


if __name__ == "__main__":
    unittest.main()
