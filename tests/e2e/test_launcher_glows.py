"""The launcher's glows: the cut buttons and the progress bar glow beyond their
edges, and the buttons keep their cut corners."""

import os
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from harness import E2ETestCase, wait_until
from png import decode_png

# Turns every glow of the launcher off, to compare against.
NO_GLOW = ("const s = document.createElement('style'); s.id = 'noGlow';"
           "s.textContent = '* { filter: none !important; box-shadow: none !important; }';"
           "document.head.appendChild(s);")
# Resolves once every transition and finite animation of the page has ended and a
# frame has been painted after that; the endless ones (status dot, spinner) are
# elsewhere on the page.
SETTLE = """
const ending = document.getAnimations().filter(a => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
return Promise.all(ending.map(a => a.finished.catch(() => {})))
  .then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
"""
# The first event of the update command; the manifest hangs, so no event comes after it.
CHECKING = "Đang kiểm tra gói cập nhật có chữ ký số Ed25519..."


class LauncherGlowTest(E2ETestCase):
    def rect(self, selector):
        return self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return [r.left, r.top, r.right, r.bottom]", selector)

    def shot(self, row_limit, name):
        self.js(SETTLE)
        data = self.driver.get_screenshot_as_png()
        with open(os.path.join(self.work_dir, name + ".png"), "wb") as f:
            f.write(data)
        return decode_png(data, row_limit)[2]

    def glow_and_plain(self, selector, name, hover=False):
        """Screenshots with the page's glows and without them, and the element's rectangle."""
        rect = self.rect(selector)
        limit = int(rect[3]) + 20
        if hover:
            ActionChains(self.driver).move_to_element(self.driver.find_element(By.CSS_SELECTOR, selector)).perform()
            wait_until(lambda: self.js("return document.querySelector(arguments[0]).matches(':hover')", selector),
                       message=f"{selector} to be hovered")
        glowing = self.shot(limit, name)
        self.js(NO_GLOW)
        plain = self.shot(limit, name + "-plain")
        self.js("document.getElementById('noGlow').remove()")
        return rect, glowing, plain

    def glow_at(self, glowing, plain, points, channel):
        """Mean gain of one colour channel (0 red, 1 green, 2 blue) at the points."""
        return sum(glowing[y][x][channel] - plain[y][x][channel] for x, y in points) / len(points)

    def assert_glows_outside(self, rect, glowing, plain, channel, distance=4, minimum=12):
        left, top, right, bottom = (int(round(v)) for v in rect)
        cy = (top + bottom) // 2
        # Beside the left and right edges, half-way down, clear of the cut corners.
        points = [(left - distance, cy - 2), (left - distance, cy + 2),
                  (right - 1 + distance, cy - 2), (right - 1 + distance, cy + 2)]
        gain = self.glow_at(glowing, plain, points, channel)
        self.assertGreater(gain, minimum)
        return gain

    def assert_cut_corners(self, rect, plain):
        left, top, right, bottom = (int(round(v)) for v in rect)
        face = plain[(top + bottom) // 2][left + 12]
        for x, y in ((right - 3, top + 2), (left + 2, bottom - 3)):
            with self.subTest(corner=(x - left, y - top)):
                self.assertLess(sum(plain[y][x][:3]), 0.6 * sum(face[:3]), (plain[y][x], face))

    def test_sign_in_button_glows_blue_and_stronger_on_hover(self):
        self.start_gateway()
        self.launch()
        self.wait_pane("readyPane")
        rect, glowing, plain = self.glow_and_plain(".btn-discord", "sign-in")
        self.assert_glows_outside(rect, glowing, plain, channel=2)
        self.assert_cut_corners(rect, plain)
        calm = self.assert_glows_outside(rect, glowing, plain, channel=2, distance=10, minimum=0)
        rect, glowing, plain = self.glow_and_plain(".btn-discord", "sign-in-hover", hover=True)
        hovered = self.assert_glows_outside(rect, glowing, plain, channel=2, distance=10, minimum=0)
        self.assertGreater(hovered, calm + 5)

    def test_danger_button_glows_red(self):
        self.start_gateway(health={"latestRelease": {"version": "v1.2.0F", "forceUpdate": False}})
        self.launch()
        self.wait_pane("forceUpdatePane")
        rect, glowing, plain = self.glow_and_plain(".btn-danger", "danger")
        self.assert_glows_outside(rect, glowing, plain, channel=0)
        self.assert_cut_corners(rect, plain)

    def test_progress_bar_glows_green_below_its_track(self):
        self.start_gateway(switches={"/downloads/api/updater/latest.json": {"hang": True}})
        self.launch(extra_env=self.appimage_env(os.path.join(self.home, "Emberwick.AppImage")))
        self.wait_pane("readyPane")
        self.js("document.getElementById('forceUpdateBtn').click()")
        self.wait_pane("autoUpdatePane")
        # The page sets the bar for each event of the command; the bar is set here only
        # once the command's last event before the hanging manifest has been shown.
        self.wait_text("autoUpdateStatusText", CHECKING)
        # Without its width transition, so the rectangle read next is the one painted.
        self.js("const f = document.getElementById('autoUpdateBarFill');"
                "f.style.transition = 'none'; f.style.width = '60%'")
        fill = self.rect(".upd-progress-fill")
        track = self.rect(".upd-progress-track")
        _, glowing, plain = self.glow_and_plain(".upd-progress-track", "progress")
        self.assertEqual(self.rect(".upd-progress-fill"), fill, "the bar moved while the screenshots were taken")
        x = int((fill[0] + fill[2]) / 2)
        points = [(x - 10, int(track[3]) + 2), (x + 10, int(track[3]) + 2)]
        self.assertGreater(self.glow_at(glowing, plain, points, channel=1), 12)


if __name__ == "__main__":
    unittest.main()
