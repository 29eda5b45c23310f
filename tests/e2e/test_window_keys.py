"""The keys every window has, pressed for real on the plain client under a window
manager: reload, find, close, full screen and print, each only when the page did
not take the key, and reload never on the launcher."""

import unittest

from desktop_bus import SessionBus
from desktop_window import AccessibilityBus, DesktopWindowTest, page, wait_until

# A composer, a box that makes the page take every key (preventDefault on the
# keydown), and a link back to the launcher. Every keydown is reported.
KEYS_PAGE = page("""
<textarea id="composer" style="position:fixed;left:10px;top:10px;width:400px;height:120px"></textarea>
<input id="take" type="checkbox" style="position:fixed;left:600px;top:10px;width:40px;height:40px">
<a id="back" href="/__kerno_launcher" style="position:fixed;left:600px;top:100px;font-size:40px">về</a>
<p style="margin-top:200px">táo chuối Táo anh đào TÁO</p>
<script>
const take = document.getElementById("take");
document.getElementById("composer").addEventListener("focus", () => report("focus"));
take.addEventListener("change", () => report("take", take.checked));
addEventListener("keydown", (e) => {
  if (take.checked) e.preventDefault();
  report("keydown", {key: e.key, ctrl: e.ctrlKey, shift: e.shiftKey, taken: e.defaultPrevented});
});
</script>""")
TAKE_AT = (620, 30)
BACK_AT = (620, 120)
COMPOSER_AT = (100, 60)

# (keys, page takes them, what happens); Ctrl+W and Ctrl+Q end the client and have a test of their own.
OFFICIAL_CASES = [
    ("ctrl+r", False, "reload"),
    ("F5", False, "reload"),
    ("ctrl+shift+r", False, "reload-bypassing-cache"),
    ("shift+F5", False, "reload-bypassing-cache"),
    ("ctrl+f", False, "find"),
    ("F11", False, "fullscreen"),
    ("ctrl+p", False, "print"),
    ("ctrl+r", True, None),
    ("F5", True, None),
    ("ctrl+shift+r", True, None),
    ("shift+F5", True, None),
    ("ctrl+f", True, None),
    ("F11", True, None),
    ("ctrl+p", True, None),
    ("ctrl+w", True, None),
    ("ctrl+q", True, None),
    ("ctrl+plus", False, None),  # zoom keys stay off
]
# On the launcher (which takes no keys itself): no reload, the rest as anywhere.
LAUNCHER_CASES = [
    ("ctrl+r", None),
    ("F5", None),
    ("ctrl+shift+r", None),
    ("shift+F5", None),
    ("F11", "fullscreen"),
]


class WindowKeysTest(DesktopWindowTest):
    def keydowns(self, since):
        return self.reports("keydown")[since:]

    def marker(self):
        """A plain key the page reports: once it has, every key before it was handled."""
        seen = len(self.reports("keydown"))
        self.key("m")
        wait_until(lambda: any(k["key"] == "m" for k in self.keydowns(seen)), 10, message="the marker key")

    def set_take(self, wanted):
        takes = self.reports("take")
        if (takes[-1] if takes else False) != wanted:
            self.click_at(*TAKE_AT)
            self.wait_report("take", count=len(takes) + 1)
            self.assertEqual(self.reports("take")[-1], wanted)
        self.click_at(*COMPOSER_AT)

    def page_loads(self):
        return [r for r in self.gw.requests("/", "GET")]

    def check_effect(self, keys, effect):
        loads, readies = len(self.page_loads()), len(self.reports("ready"))
        seen = len(self.reports("keydown"))
        self.key(keys)
        if effect in ("reload", "reload-bypassing-cache"):
            self.wait_report("ready", count=readies + 1)
            headers = self.page_loads()[-1].get("headers", {})
            self.assertEqual(headers.get("Cache-Control") == "no-cache", effect == "reload-bypassing-cache", headers)
            # The reloaded page lost the take box's state; the composer gets the focus back.
            self.gw.control()
            self.click_at(*COMPOSER_AT)
            return
        if effect == "find":
            self.type_text("zz")
            self.key("Escape")
            self.marker()
            self.assertFalse([k for k in self.keydowns(seen) if k["key"] in ("z", "Escape")],
                             "the letters typed went to the find bar, Esc back to the page")
            return
        if effect == "fullscreen":
            wait_until(self.fullscreen, 10, message="full screen")
            self.key("F11")
            wait_until(lambda: not self.fullscreen(), 10, message="full screen left")
            return
        if effect == "print":
            dialog = wait_until(lambda: self.client_windows_named("^Print$"), 15, message="the print dialog")[0]
            self.x("xdotool", "windowactivate", "--sync", dialog)
            self.key("Escape")
            wait_until(lambda: not self.client_windows_named("^Print$"), 10, message="the print dialog to close")
            self.activate()
            self.click_at(*COMPOSER_AT)
            return
        self.marker()
        self.assertEqual(len(self.page_loads()), loads, "no reload")
        self.assertFalse(self.fullscreen())
        self.assertFalse(self.client_windows_named("^Print$"))
        self.assertEqual(self.plain.poll(), None, "the window stays open")

    def test_keys_by_page_kind_and_whether_the_page_took_them(self):
        self.start_plain({"/": KEYS_PAGE})
        self.click_at(*COMPOSER_AT)
        for keys, taken, effect in OFFICIAL_CASES:
            with self.subTest(page="official", keys=keys, taken=taken):
                self.set_take(taken)
                self.check_effect(keys, effect)
                if taken:
                    pressed = [k for k in self.reports("keydown") if k["key"] != "m"][-1]
                    self.assertTrue(pressed["taken"], pressed)
        self.assertEqual(self.x("xdotool", "getwindowname", self.window).strip(), "Emberwick")

        checks = len(self.gw.requests("/gateway/health"))
        self.click_at(*BACK_AT)
        wait_until(lambda: len(self.gw.requests("/gateway/health")) > checks, 15,
                   message="the launcher's server check")
        self.activate()
        wait_until(lambda: self.x("xdotool", "getwindowname", self.window).strip() == "Emberwick", 10)
        on_launcher = len(self.gw.requests("/gateway/health"))
        for keys, effect in LAUNCHER_CASES:
            with self.subTest(page="launcher", keys=keys):
                checks = len(self.gw.requests("/gateway/health"))
                self.key(keys)
                # F11 twice after each key: once it has taken effect, so would a reload have.
                if effect != "fullscreen":
                    self.key("F11")
                wait_until(self.fullscreen, 10, message="full screen")
                self.key("F11")
                wait_until(lambda: not self.fullscreen(), 10, message="full screen left")
                self.assertEqual(len(self.gw.requests("/gateway/health")), checks, "the launcher was not reloaded")
                self.assertEqual(self.plain.poll(), None)
        # A reload slower than the F11 round trips would show by now.
        self.assertEqual(len(self.gw.requests("/gateway/health")), on_launcher)

    def test_ctrl_w_and_ctrl_q_close_as_the_window_manager_does(self):
        self.start_plain({"/": KEYS_PAGE})
        for keys in ("ctrl+w", "ctrl+q"):
            with self.subTest(keys=keys):
                if self.plain.poll() is not None:
                    self.restart_plain()
                self.click_at(*COMPOSER_AT)
                self.key(keys)
                self.assertEqual(self.plain.wait(15), 0)


class FindBarTest(DesktopWindowTest):
    """The find bar as a screen reader sees it, through the accessibility tree."""

    def setUp(self):
        super().setUp()
        bus = SessionBus(self.work_dir).start()
        self.addCleanup(bus.stop)
        self.a11y = AccessibilityBus(bus, {"PATH": "/usr/bin:/bin", "HOME": self.home,
                                           "DISPLAY": self.xvfb.display, "XDG_RUNTIME_DIR": self.runtime_dir}).start()
        self.addCleanup(self.a11y.stop)
        self.client_extra = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "NO_AT_BRIDGE": "0"}

    def bar(self):
        tree = self.a11y.tree("emberwick")
        entries = [o for o in tree if o.get("attributes", {}).get("placeholder-text") == "Tìm trong trang"]
        if not entries:
            return None
        entry = entries[0]
        after = tree[tree.index(entry) + 1:]
        labels = [o for o in after if o.get("role") == "label" and o.get("depth") == entry["depth"]]
        return {"showing": "showing" in entry["states"], "focused": "focused" in entry["states"],
                "text": entry.get("text"), "name": entry["name"], "count": labels[0]["text"] if labels else None}

    def wait_bar(self, predicate, message):
        return wait_until(lambda: (lambda b: b if b and predicate(b) else None)(self.bar()), 20, message=message)

    def test_find_counts_steps_wraps_and_gives_the_focus_back(self):
        self.start_plain({"/": KEYS_PAGE}, extra_env=self.client_extra)
        wait_until(lambda: any(o.get("role") == "frame" and o.get("name") == "Emberwick"
                               for o in self.a11y.tree("emberwick")), 20,
                   message="the window in the accessibility tree")
        self.focus_at(*COMPOSER_AT)
        self.key("ctrl+f")
        bar = self.wait_bar(lambda b: b["showing"] and b["focused"], "the find bar, focused")
        self.assertEqual((bar["name"], bar["text"], bar["count"]), ("Tìm trong trang", "", ""))
        self.type_text("táo")
        self.wait_bar(lambda b: b["count"] == "1/3", "1/3 (case-insensitive)")
        for keys, count in (("Return", "2/3"), ("F3", "3/3"), ("Return", "1/3"), ("shift+Return", "3/3"),
                            ("shift+F3", "2/3")):
            with self.subTest(keys=keys):
                self.key(keys)
                self.wait_bar(lambda b, c=count: b["count"] == c, count)
        self.key("ctrl+a")
        self.type_text("không có đâu")
        self.wait_bar(lambda b: b["count"] == "Không tìm thấy", "nothing found")
        seen = len(self.reports("keydown"))
        self.key("Escape")
        self.wait_bar(lambda b: not b["showing"], "the find bar to close")
        self.key("m")
        wait_until(lambda: [k for k in self.reports("keydown")[seen:] if k["key"] == "m"], 10,
                   message="the page to have the keys again")
        # Opened again, it keeps its text, selected, and searches it at once.
        self.key("ctrl+f")
        self.wait_bar(lambda b: b["showing"] and b["text"] == "không có đâu" and b["count"] == "Không tìm thấy",
                      "the bar again with its text")


if __name__ == "__main__":
    unittest.main()
