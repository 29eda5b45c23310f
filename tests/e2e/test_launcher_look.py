"""The launcher keeps its look: every state of the page, painted in the real client
with the shipped stylesheet, matches the same state painted with the reference
stylesheet (tests/fixtures/launcher/reference-styles.css, the look a cheaper
stylesheet must keep) to one level per colour channel.

Both are painted in the same window, one after the other, so the engine and the
fonts are the same whatever the machine; animations and transitions are frozen
in both."""

import os
import sys
import unittest

from Xlib import X
from Xlib import display as xdisplay

from harness import REPO, E2ETestCase, wait_until
from launcher_states import LauncherStates

REFERENCE = os.path.join(REPO, "tests", "fixtures", "launcher", "reference-styles.css")
SIZES = [(1280, 840), (360, 640)]
MAX_LEVELS = 1
# Animations and transitions stopped where they rest, so every paint of a state is the
# same; scaled images (the logo) at one quality, which the engine otherwise lowers
# for a while after the page changes.
FREEZE = ("*, *::before, *::after { animation: none !important; transition: none !important;"
          " caret-color: transparent !important; image-rendering: optimizeQuality !important; }")
SHOW_STYLESHEET = """
const [reference, freeze] = arguments;
const link = document.querySelector('link[rel="stylesheet"]');
document.getElementById('lookReference')?.remove();
if (reference !== null) {
  const style = document.createElement('style');
  style.id = 'lookReference';
  style.textContent = reference;
  link.after(style);
}
link.disabled = reference !== null;
if (!document.getElementById('lookFreeze')) {
  const style = document.createElement('style');
  style.id = 'lookFreeze';
  style.textContent = freeze;
  document.head.appendChild(style);
}
"""
# Every image the stylesheets name is decoded before a paint is taken, then two frames pass.
SETTLE = """
const urls = new Set();
for (const sheet of document.styleSheets) {
  let rules;
  try { rules = sheet.cssRules; } catch (e) { continue; }
  const walk = list => { for (const r of list) {
    if (r.cssRules) walk(r.cssRules);
    for (const m of (r.cssText || '').matchAll(/url\\("?([^")]+)"?\\)/g)) urls.add(new URL(m[1], sheet.href || location.href).href);
  } };
  walk(rules);
}
return Promise.all([...urls].map(u => { const i = new Image(); i.src = u; return i.decode().catch(() => {}); }))
  .then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
"""


def grab(display_name):
    """(width, height, BGRX bytes) of the whole screen, as the X server shows it."""
    d = xdisplay.Display(display_name)
    try:
        root = d.screen().root
        geometry = root.get_geometry()
        image = root.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
        return geometry.width, geometry.height, bytes(image.data)
    finally:
        d.close()


def write_ppm(path, shot):
    width, height, data = shot
    pixels = bytearray(width * height * 3)
    pixels[0::3], pixels[1::3], pixels[2::3] = data[2::4], data[1::4], data[0::4]
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height) + pixels)


def largest_difference(a, b):
    """(levels, x, y, channel, a value, b value) of the largest per-channel difference."""
    width, _, pa = a
    _, _, pb = b
    best = (0, None, None, None, None, None)
    stride = width * 4
    for y in range(len(pa) // stride):
        row_a, row_b = pa[y * stride:(y + 1) * stride], pb[y * stride:(y + 1) * stride]
        if row_a == row_b:
            continue
        for i in range(stride):
            if i % 4 == 3 or row_a[i] == row_b[i]:
                continue
            d = abs(row_a[i] - row_b[i])
            if d > best[0]:
                best = (d, i // 4, y, "BGR"[i % 4], row_a[i], row_b[i])
    return best


class LauncherLookTest(LauncherStates, E2ETestCase):
    # As the client ships on a display without a GPU: its guards then paint
    # without compositing, the road the stylesheet's first paint is cheapest for.
    def client_env(self):
        env = super().client_env()
        env.pop("WEBKIT_SKIA_ENABLE_CPU_RENDERING", None)
        return env

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(REFERENCE, encoding="utf-8") as f:
            cls.reference = f.read()

    def paint(self, reference, name):
        """The screen with the page in one stylesheet, once two grabs in a row are the same.
        The screen, not the engine's snapshot: it is what the window shows."""
        self.js(SHOW_STYLESHEET, self.reference if reference else None, FREEZE)
        last = [None]

        def steady():
            self.js(SETTLE)
            shot = grab(self.xvfb.display)
            same, last[0] = shot == last[0], shot
            return same
        wait_until(steady, 20, message=f"two equal paints of {name}")
        write_ppm(os.path.join(self.work_dir, name + ".ppm"), last[0])
        return last[0]

    def assert_same_look(self, state):
        for width, height in SIZES:
            with self.subTest(state=state, size=f"{width}x{height}"):
                self.driver.set_window_size(width, height)
                wait_until(lambda: self.js("return innerWidth") == width, message=f"a {width} px wide page")
                name = f"{state}-{width}x{height}"
                # The logo's first paints after a resize differ in a few pixels from
                # the later ones, so the shipped look is taken after the reference,
                # which also leaves the page with its own stylesheet.
                self.paint(False, name + "-first")
                reference = self.paint(True, name + "-reference")
                shipped = self.paint(False, name)
                levels, x, y, channel, a, b = largest_difference(shipped, reference)
                print(f"{name}: at most {levels} levels apart", file=sys.stderr)
                self.assertLessEqual(levels, MAX_LEVELS,
                                     f"{name}: {levels} levels apart at ({x}, {y}) in {channel}: "
                                     f"{a} shipped, {b} reference (screenshots in {self.work_dir})")

    capture = assert_same_look


if __name__ == "__main__":
    unittest.main()
