"""A message came: the window's urgency hint for a notification shown while the
window is not active, and the launcher entry's count from the official page's
title, on the plain client under a window manager with a private session bus."""

import unittest

from desktop_bus import NotificationService, SessionBus
from desktop_window import DesktopWindowTest, page, wait_until
from launcher_entry import LauncherEntryListener

APP = "application://emberwick.desktop"
# Keys set the title; losing the focus (or "n") makes a notification.
CHAT_PAGE = page("""
<textarea id="composer" style="position:fixed;left:10px;top:10px;width:400px;height:120px"></textarea>
<script>
const titles = {"1": "(3) Chat", "2": "[5] Kênh chung", "3": "Chat", "4": "(0) Chat", "5": "(12)Chat"};
const notify = (why) => { new Notification("Tin nhắn mới", {body: "An: chào"}); report("notified", why); };
addEventListener("keydown", (e) => {
  if (titles[e.key]) { e.preventDefault(); document.title = titles[e.key]; report("title", document.title); }
  if (e.key === "n") { e.preventDefault(); notify("key"); }
});
addEventListener("blur", () => notify("blur"));
</script>""")


class AttentionTest(DesktopWindowTest):
    def setUp(self):
        super().setUp()
        bus = SessionBus(self.work_dir).start()
        self.addCleanup(bus.stop)
        self.notifications = NotificationService(bus.address).start()
        self.addCleanup(self.notifications.stop)
        self.entry = LauncherEntryListener(bus.address).start()
        self.addCleanup(self.entry.stop)
        self.bus_env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}

    def urgent(self):
        return "The urgency hint bit is set" in self.xprop("WM_HINTS")

    def notified(self, count):
        return wait_until(lambda: len(self.notifications.calls()[0]) >= count, 15, message=f"{count} notification(s)")

    def test_title_count_goes_to_the_launcher_entry_and_the_title_stays(self):
        self.start_plain({"/": CHAT_PAGE}, extra_env=self.bus_env)
        self.click_at(100, 60)
        for key, badge in (("1", (3, True)), ("2", (5, True)), ("3", (0, False)), ("1", (3, True)),
                           ("4", (0, False)), ("1", (3, True)), ("5", (0, False))):
            with self.subTest(key=key):
                seen = len(self.entry.badges())
                self.key(key)
                got = wait_until(lambda: self.entry.badges()[seen:], 10, message="a launcher-entry update")
                self.assertEqual(got[-1], badge)
                self.assertEqual(self.x("xdotool", "getwindowname", self.window).strip(), "Emberwick")
        self.assertEqual(self.entry.apps(), {APP})

    def test_urgency_while_inactive_cleared_on_activation(self):
        self.start_plain({"/": CHAT_PAGE}, extra_env=self.bus_env)
        self.click_at(100, 60)
        # Active: a notification asks for no attention.
        self.key("n")
        self.notified(1)
        self.wait_report("notified")
        self.assertFalse(self.urgent())
        # Another program's window takes the focus; the page's notification then marks the window.
        _, other = self.other_window()
        self.x("xdotool", "windowactivate", "--sync", other)
        self.notified(2)
        wait_until(self.urgent, 10, message="the urgency hint")
        self.activate()
        wait_until(lambda: not self.urgent(), 10, message="the urgency hint to clear")


if __name__ == "__main__":
    unittest.main()
