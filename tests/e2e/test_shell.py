"""The window around the pages: downloads, frames, new windows and file drops."""

import os
import shutil
import subprocess
import time
import unittest
import urllib.parse

from harness import DEFAULT_ORIGIN, LAUNCHER_ORIGIN, PYTHON, E2ETestCase, wait_until

HTML = "text/html; charset=utf-8"
XDOTOOL = shutil.which("xdotool")

# A second X client that offers one file for dragging, as a file manager would.
DRAG_SOURCE = """
import sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk

win = Gtk.Window(title="drag source")
win.set_default_size(200, 100)
win.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, t: data.set_uris([sys.argv[1]]))
win.connect("destroy", Gtk.main_quit)
win.connect("map-event", lambda *a: print("READY", flush=True))
win.show_all()
Gtk.main()
"""
EVIL_NAME = "../../evil name.txt"


def page(body):
    return {"body": f"<!doctype html><html><head><meta charset=\"utf-8\"></head><body>{body}</body></html>",
            "contentType": HTML}


def read(path):
    """The file's text, or None while it does not exist."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def listing(directory):
    return sorted(os.listdir(directory)) if os.path.isdir(directory) else None


class ShellTest(E2ETestCase):
    def open_gateway_page(self, path):
        self.driver.get(DEFAULT_ORIGIN + path)
        self.wait_url(lambda u: u == DEFAULT_ORIGIN + path, message=f"the Gateway page {path}")
        wait_until(lambda: self.js("return document.readyState") == "complete", message=f"{path} to load")

    def test_downloads_land_as_plain_names_in_the_download_directory_and_never_overwrite(self):
        def attachment(body):
            return {"body": body, "contentType": "text/plain",
                    "headers": {"Content-Disposition": f'attachment; filename="{EVIL_NAME}"'}}

        gw = self.start_gateway(switches={
            "/files/evil": attachment("first"),
            "/files": page('<a id="download" href="/files/evil">get it</a>'),
        })
        self.launch()
        self.open_gateway_page("/files")
        downloads = os.path.join(self.home, "Downloads")
        first = os.path.join(downloads, "evil name.txt")
        second = os.path.join(downloads, "evil name (2).txt")

        self.click("download")
        wait_until(lambda: read(first) == "first", 15,
                   message=f"{first} with the first body (the directory holds {listing(downloads)})")
        gw.control(switches={"/files/evil": attachment("second")})
        self.click("download")
        wait_until(lambda: read(second) == "second", 15,
                   message=f"{second} with the second body (the directory holds {listing(downloads)})")

        self.assertEqual(read(first), "first")
        self.assertEqual(len(gw.requests("/files/evil", "GET")), 2)
        # Nothing landed where the suggested name pointed, and the page stayed.
        for outside in (os.path.join(self.work_dir, "evil name.txt"), os.path.join(self.home, "evil name.txt")):
            self.assertFalse(os.path.exists(outside), outside)
        self.assertEqual(sorted(n for n in os.listdir(downloads) if not n.endswith(".wkdownload")),
                         ["evil name (2).txt", "evil name.txt"])
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/files")

    def test_download_follows_the_xdg_download_directory(self):
        self.start_gateway(switches={
            "/files/report": {"body": "report", "contentType": "text/plain",
                              "headers": {"Content-Disposition": 'attachment; filename="report.txt"'}},
            "/files": page('<a id="download" href="/files/report">get it</a>'),
        })
        with open(os.path.join(self.home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        self.launch()
        self.open_gateway_page("/files")
        self.click("download")
        target = os.path.join(self.home, "Fetched", "report.txt")
        wait_until(lambda: read(target) == "report", 15, message=f"{target}")
        self.assertFalse(os.path.exists(os.path.join(self.home, "Downloads", "report.txt")))

    def test_reserved_address_in_a_subframe_brings_the_window_back_to_the_launcher(self):
        gw = self.start_gateway(switches={"/framed": page('<p id="host">host</p>'
                                                          '<iframe id="inner" src="/__kerno_launcher"></iframe>')})
        self.launch()
        self.driver.get(DEFAULT_ORIGIN + "/framed")
        self.wait_url(lambda u: u == LAUNCHER_ORIGIN + "/index.html?reconnect=1", 10,
                      message="the launcher after the frame's reserved navigation")
        # The guard cancelled the frame's load: the server never saw it.
        self.assertEqual(gw.requests("/__kerno_launcher"), [])
        self.assertEqual(len(gw.requests("/framed", "GET")), 1)

    def test_window_open_from_a_gateway_page_creates_no_window(self):
        gw = self.start_gateway(switches={
            "/opener": page('<button id="openBtn" type="button">open</button>'),
            "/popup": page('<p id="popup">popup</p>'),
        })
        self.launch()
        self.open_gateway_page("/opener")
        handles = self.driver.window_handles
        self.assertEqual(len(handles), 1)
        # The page's own click handler, so the call carries a user gesture and
        # is not simply stopped as an unrequested pop-up.
        self.js("window.__opened = 'pending';"
                "document.getElementById('openBtn').addEventListener('click', () => {"
                "  const w = window.open('/popup', '_blank'); window.__opened = w === null ? 'null' : 'window'; });")
        self.click("openBtn")
        wait_until(lambda: self.js("return window.__opened") != "pending", message="window.open to return")
        time.sleep(0.8)
        self.assertEqual(self.js("return window.__opened"), "null")
        self.assertEqual(self.driver.window_handles, handles)
        self.assertEqual(gw.requests("/popup"), [])
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/opener")
        # The address went to the system browser instead, once.
        self.assertEqual(self.desktop.opened_urls(), [DEFAULT_ORIGIN + "/popup"])

    def test_file_dragged_onto_the_window_reaches_the_page_and_never_replaces_it(self):
        # WebDriver has no way to drag a file in from outside the page, so a real
        # X drag goes from a small GTK window to the client, moved by xdotool.
        has_gtk = "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"
        if not XDOTOOL or subprocess.run([PYTHON, "-c", has_gtk], capture_output=True).returncode != 0:
            self.skipTest("needs xdotool and python3-gi to drag a file onto the window")
        dropped = os.path.join(self.work_dir, "notes.txt")
        with open(dropped, "w", encoding="utf-8") as f:
            f.write("dropped")
        self.start_gateway(switches={"/drop": page('<p id="zone">drop here</p>')})
        self.launch()

        env = {**self.client_env(), "GDK_BACKEND": "x11"}
        script = os.path.join(self.work_dir, "drag_source.py")
        with open(script, "w") as f:
            f.write(DRAG_SOURCE)
        source = subprocess.Popen([PYTHON, script, "file://" + urllib.parse.quote(dropped)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (source.kill(), source.wait(), source.stdout.close()))
        self.assertEqual(source.stdout.readline().strip(), "READY")

        def xdotool(*args):
            return subprocess.run([XDOTOOL, *args], env=env, capture_output=True, text=True, check=True).stdout

        window = xdotool("search", "--onlyvisible", "--name", "^Emberwick$").split()[0]
        geometry = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).split())
        target_x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
        target_y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2

        # (whether the page takes drops itself; without, the engine's own fallback would open the file)
        for page_takes_drops in (True, False):
            with self.subTest(page_takes_drops=page_takes_drops):
                self.open_gateway_page("/drop")
                self.js("window.__drops = [];"
                        "if (arguments[0]) window.addEventListener('dragover', e => e.preventDefault());"
                        "window.addEventListener('drop', e => { if (arguments[0]) e.preventDefault();"
                        "  window.__drops.push(Array.from(e.dataTransfer.types)); });", page_takes_drops)
                xdotool("mousemove", "100", "50")
                xdotool("mousedown", "1")
                for step in range(1, 21):
                    xdotool("mousemove", str(100 + (target_x - 100) * step // 20),
                            str(50 + (target_y - 50) * step // 20))
                    time.sleep(0.05)
                time.sleep(0.3)
                xdotool("mouseup", "1")

                if page_takes_drops:
                    wait_until(lambda: self.js("return window.__drops.length") == 1, 10,
                               message="a drop event on the page")
                    # The page gets the file, not its address; the window stays.
                    self.assertEqual(self.js("return window.__drops")[0], ["Files"])
                else:
                    time.sleep(1.5)
                self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/drop")
                self.assertEqual(self.text("zone"), "drop here")

if __name__ == "__main__":
    unittest.main()
