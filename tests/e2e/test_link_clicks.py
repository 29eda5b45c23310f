"""Links a user clicks on a page: the ones meant for a new window (target _blank,
a base target _blank, Ctrl or Shift held) and the context menu's new-window items
reach the desktop's opener once on the client's own pages and never elsewhere.
Clicks are made through WebKitWebDriver and, for the menu, through X as a person
makes them; a click a script makes opens nothing."""

import os
import subprocess
import time
import unittest

import Xlib.X
import Xlib.display
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import DEFAULT_ORIGIN, DEFAULT_PORT, E2ETestCase, wait_until

HTML = "text/html; charset=utf-8"
# The same server under a name that is not one of the built-in origins.
OTHER_ORIGIN = f"http://localhost:{DEFAULT_PORT}"
XDOTOOL = "/usr/bin/xdotool"
# Long enough for a wrongly opened address to reach the fake opener.
SETTLE_S = 1.0

# A chat message's link, a plain link for the modifier clicks, and links a script
# clicks: on load (no gesture) and from the page's own handler of a real click.
CHAT_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<p class="message"><a id="posted" href="https://news.example/bai-viet?id=7#top" target="_blank"
  rel="noopener noreferrer" style="display:inline-block;width:300px;height:60px">bài viết</a></p>
<a id="plain" href="https://plain.example/p">plain</a>
<a id="mail" href="mailto:an@example.org" target="_blank">mail</a>
<a id="scripted" href="https://scripted.example/s" target="_blank">scripted</a>
<button id="relay">relay</button>
<script>
const scripted = document.getElementById("scripted");
scripted.click();
scripted.dispatchEvent(new MouseEvent("click", {bubbles: true, cancelable: true, ctrlKey: true}));
document.getElementById("relay").onclick = () => scripted.click();
</script></body></html>"""

BASE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><base target="_blank"></head><body>
<a id="based" href="https://base.example/b">based</a>
<a id="own" href="/here" target="_self">own</a>
</body></html>"""

LINK_WORLD_HANDLER = "ewlink"


class LinkClicksTest(E2ETestCase):
    def open_page(self, url):
        self.driver.get(url)
        self.wait_url(lambda u: u == url, message=url)
        wait_until(lambda: self.js("return document.readyState") == "complete", message=f"{url} to load")

    def modifier_click(self, element_id, key):
        element = self.driver.find_element(By.ID, element_id)
        ActionChains(self.driver).key_down(key).click(element).key_up(key).perform()

    def clicks(self, page_url):
        """Every kind of click on the chat page, then on the base-target page; the page stays."""
        self.open_page(page_url + "/chat")
        self.click("posted")
        self.modifier_click("plain", Keys.CONTROL)
        self.modifier_click("plain", Keys.SHIFT)
        self.click("mail")
        self.click("relay")
        self.js("document.getElementById('scripted').click();")
        self.assertEqual(self.current_url(), page_url + "/chat")
        self.open_page(page_url + "/base")
        self.click("based")
        self.assertEqual(self.current_url(), page_url + "/base")
        # A link's own target wins over the base: followed in this window.
        self.click("own")
        self.wait_url(lambda u: u == page_url + "/here", message="the link with a target of its own")

    def test_new_window_links_on_an_official_page_open_once_and_the_window_stays(self):
        self.start_gateway(switches={"/chat": {"body": CHAT_PAGE, "contentType": HTML},
                                     "/base": {"body": BASE_PAGE, "contentType": HTML}})
        self.launch()
        handles = self.driver.window_handles
        self.clicks(DEFAULT_ORIGIN)
        expected = ["https://news.example/bai-viet?id=7#top", "https://plain.example/p", "https://plain.example/p",
                    "mailto:an@example.org", "https://base.example/b"]
        self.desktop.wait_for_opened(len(expected))
        time.sleep(SETTLE_S)
        self.assertEqual(self.desktop.opened_urls(), expected)
        self.assertEqual(self.driver.window_handles, handles)

    def test_the_same_clicks_elsewhere_open_nothing_and_no_page_reaches_the_links_world(self):
        self.start_gateway(switches={"/chat": {"body": CHAT_PAGE, "contentType": HTML},
                                     "/base": {"body": BASE_PAGE, "contentType": HTML}})
        self.launch()
        self.clicks(OTHER_ORIGIN)
        time.sleep(SETTLE_S)
        self.assertEqual(self.desktop.opened_urls(), [])
        # The script's message handler lives in its own world: no page can post to it.
        for origin in (OTHER_ORIGIN, DEFAULT_ORIGIN):
            with self.subTest(origin=origin):
                self.open_page(origin + "/chat")
                self.assertEqual(self.js("return typeof (window.webkit && window.webkit.messageHandlers"
                                         " && window.webkit.messageHandlers[arguments[0]])", LINK_WORLD_HANDLER),
                                 "undefined")

    # --- the context menu, through X ---

    def xdotool(self, *args):
        env = {"DISPLAY": self.xvfb.display, "PATH": "/usr/bin:/bin"}
        return subprocess.run([XDOTOOL, *args], env=env, capture_output=True, text=True, check=True).stdout

    def right_click(self, element_id):
        window = self.xdotool("search", "--onlyvisible", "--pid", str(self.client_pid), "--name", "^Emberwick$")
        geometry = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell",
                                                                     window.split()[0]).split())
        x, y = self.js("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                       "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];", element_id)
        self.xdotool("mousemove", str(int(geometry["X"]) + x), str(int(geometry["Y"]) + y), "click", "3")

    def menus(self, log):
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as f:
            return [block.split("\n") for block in f.read().split("\n\n") if block]

    def test_the_context_menu_of_a_posted_link_opens_it_in_the_system_browser(self):
        self.start_gateway(switches={"/chat": {"body": CHAT_PAGE, "contentType": HTML}})
        log = os.path.join(self.work_dir, "menus.log")
        self.launch(extra_env={"EMBERWICK_TEST_MENU_LOG": log})
        self.open_page(DEFAULT_ORIGIN + "/chat")
        display = Xlib.display.Display(self.xvfb.display)
        self.addCleanup(display.close)

        def popup_shown():
            for window in display.screen().root.query_tree().children:
                attributes = window.get_attributes()
                if attributes.override_redirect and attributes.map_state == Xlib.X.IsViewable \
                        and window.get_geometry().width > 50:
                    return True
            return False

        self.right_click("posted")
        menu = wait_until(lambda: (self.menus(log) or [None])[-1], message="the link's context menu")
        # The engine's labels (C locale) and ours; nothing that would open a window.
        self.assertEqual(menu, ["_Open Link", "Mở liên kết trong trình duyệt", "_Download Linked File",
                                "Copy Link Loc_ation"])
        wait_until(popup_shown, message="the menu on the screen")
        entries = [label for label in menu if label != "-"]
        self.xdotool("key", *["Down"] * (entries.index("Mở liên kết trong trình duyệt") + 1), "Return")
        self.assertEqual(self.desktop.wait_for_opened(1), ["https://news.example/bai-viet?id=7#top"])
        time.sleep(SETTLE_S)
        self.assertEqual(self.desktop.opened_urls(), ["https://news.example/bai-viet?id=7#top"])
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/chat")


if __name__ == "__main__":
    unittest.main()
