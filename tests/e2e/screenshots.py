"""Screenshots of the launcher in the real client window, in its main states.

Run: EW_E2E_CLIENT=<e2e client> /usr/bin/python3 tests/e2e/screenshots.py [OUT_DIR]
(OUT_DIR defaults to build-test/screenshots). Not part of the test run: it is for
looking at the page, at 1280 x 840 and at 360 x 640.
"""

import os
import sys
import unittest

from harness import REPO, E2ETestCase
from launcher_states import LauncherStates

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build-test", "screenshots")
SIZES = [(1280, 840), (360, 640)]


class Screenshots(LauncherStates, E2ETestCase):
    def shoot(self, state):
        os.makedirs(OUT, exist_ok=True)
        for width, height in SIZES:
            self.driver.set_window_size(width, height)
            self.js("return new Promise(r => requestAnimationFrame(() => setTimeout(r, 300)))")
            self.driver.save_screenshot(os.path.join(OUT, f"{state}-{width}x{height}.png"))

    capture = shoot


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
