"""The user's paste and drop on an official page, for real on the plain client
under a window manager: text listed in clipboardData, a clipboard image as a
File, dropped files as File objects with no path."""

import os
import struct
import subprocess
import unittest
import zlib

import Xlib.X
import Xlib.display

from desktop_window import DesktopWindowTest, page, wait_until


def png_bytes(width, height, rgb):
    """A small solid-colour PNG, as a screenshot tool would put on the clipboard."""
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

# Every paste and drop is reported with what its data holds, the files' bytes included.
TRANSFER_PAGE = page("""
<textarea id="composer" style="position:fixed;left:10px;top:10px;width:400px;height:120px"></textarea>
<input id="cancel" type="checkbox" style="position:fixed;left:600px;top:10px;width:40px;height:40px">
<div id="zone" style="position:fixed;left:10px;top:300px;width:600px;height:300px;background:#ccc">thả vào đây</div>
<a id="other" href="http://localhost:27801/" style="position:fixed;left:700px;top:10px;font-size:40px">khác</a>
<script>
const cancel = document.getElementById("cancel");
cancel.addEventListener("change", () => report("cancel", cancel.checked));
async function describe(d) {
  const files = [];
  for (const f of Array.from(d.files)) {
    const bytes = Array.from(new Uint8Array(await f.arrayBuffer()));
    files.push({name: f.name, type: f.type, size: f.size, bytes: bytes, path: f.webkitRelativePath || ""});
  }
  return {types: Array.from(d.types), items: Array.from(d.items).map(i => [i.kind, i.type]),
          text: d.getData("text/plain"), uris: d.types.includes("text/uri-list") ? d.getData("text/uri-list") : "",
          files: files};
}
addEventListener("paste", (e) => {
  const seen = describe(e.clipboardData);
  if (cancel.checked) e.preventDefault();
  seen.then(d => report("paste", Object.assign(d, {trusted: e.isTrusted})));
});
const composer = document.getElementById("composer");
composer.addEventListener("input", () => report("composer", composer.value));
composer.addEventListener("focus", () => report("focus"));
const zone = document.getElementById("zone");
// As upload areas do: a drag takes part only when it carries files.
const withFiles = (e) => e.dataTransfer.types.includes("Files");
zone.addEventListener("dragenter", (e) => {
  if (withFiles(e)) e.preventDefault();
  report("dragenter", {types: Array.from(e.dataTransfer.types), items: Array.from(e.dataTransfer.items).map(i => [i.kind, i.type])});
});
zone.addEventListener("dragover", (e) => { if (withFiles(e)) { e.preventDefault(); e.dataTransfer.dropEffect = "copy"; } });
zone.addEventListener("drop", (e) => { e.preventDefault(); describe(e.dataTransfer).then(d => report("drop", d)); });
addEventListener("keydown", (e) => {
  if (e.key === "F2") {  // the page's own requests: nothing for them
    report("page-paste", document.execCommand("paste"));
    const data = new DataTransfer();
    data.setData("text/plain", "của trang");
    document.getElementById("composer").dispatchEvent(new ClipboardEvent("paste", {clipboardData: data, bubbles: true}));
  }
});
</script>""")
COMPOSER_AT = (100, 60)
CANCEL_AT = (620, 30)
OTHER_AT = (730, 30)
ZONE_AT = (300, 450)
# A page that takes no drops; it reports leaving and its keys.
NO_DROPS_PAGE = page("""<p>không nhận thả</p><script>
addEventListener("pagehide", () => report("left"));
addEventListener("dragenter", (e) => report("dragenter", Array.from(e.dataTransfer.types)));
addEventListener("keydown", (e) => report("keydown", e.key));
</script>""")


class PasteTest(DesktopWindowTest):
    def clipboard(self, data, target=None):
        argv = ["xclip", "-selection", "clipboard", "-i"] + (["-t", target] if target else [])
        # xclip stays to serve the selection until another owner takes it.
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.xvfb.display}
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        proc.communicate(data)
        wait_until(lambda: self.x("xclip", "-selection", "clipboard", "-o", "-t", "TARGETS", check=False), 10,
                   message="the clipboard owner")

    def focus_composer(self):
        self.focus_at(*COMPOSER_AT)

    def paste(self, keys="ctrl+v"):
        count = len(self.reports("paste"))
        self.key(keys)
        return self.wait_report("paste", count=count + 1)[-1]

    def test_text_and_an_image_reach_the_paste_event(self):
        self.start_plain({"/": TRANSFER_PAGE})
        self.focus_composer()
        self.clipboard("xin chào".encode())
        for keys in ("ctrl+v", "shift+Insert"):
            with self.subTest(keys=keys):
                got = self.paste(keys)
                self.assertEqual((got["types"], got["items"], got["text"], got["files"]),
                                 (["text/plain"], [["string", "text/plain"]], "xin chào", []))
        # The engine's own paste went in both times.
        self.assertEqual(self.wait_report("composer", count=2)[-1], "xin chàoxin chào")

        image = png_bytes(6, 4, (200, 30, 30))
        self.clipboard(image, "image/png")
        got = self.paste()
        self.assertEqual(got["items"], [["file", "image/png"]])
        self.assertIn("Files", got["types"])
        self.assertEqual([(f["name"], f["type"], f["size"]) for f in got["files"]],
                         [("image.png", "image/png", len(image))])
        self.assertEqual(bytes(got["files"][0]["bytes"]), image)

    def test_the_context_menus_paste_carries_the_image_too(self):
        log = os.path.join(self.work_dir, "menus.log")
        self.start_plain({"/": TRANSFER_PAGE}, extra_env={"EMBERWICK_TEST_MENU_LOG": log})
        image = png_bytes(4, 4, (1, 2, 3))
        self.clipboard(image, "image/png")
        self.focus_composer()
        self.x("xdotool", "mousemove", "--window", self.window, *map(str, COMPOSER_AT), "click", "3")

        def menu():
            if not os.path.exists(log):
                return None
            with open(log, encoding="utf-8") as f:
                blocks = [block.split("\n") for block in f.read().split("\n\n") if block]
            return blocks[-1] if blocks else None
        entries = [label for label in wait_until(menu, message="the composer's context menu") if label != "-"]
        display = Xlib.display.Display(self.xvfb.display)
        self.addCleanup(display.close)

        def popup_shown():
            for window in display.screen().root.query_tree().children:
                attributes = window.get_attributes()
                if attributes.override_redirect and attributes.map_state == Xlib.X.IsViewable \
                        and window.get_geometry().width > 50:
                    return True
            return False
        wait_until(popup_shown, message="the menu on the screen")
        count = len(self.reports("paste"))
        # Home first: the menu opens under the pointer, which may already have picked an item.
        self.assertIn("_Paste", entries)
        self.key("p")  # the item's mnemonic
        got = self.wait_report("paste", count=count + 1)[-1]
        self.assertEqual([(f["type"], bytes(f["bytes"])) for f in got["files"]], [("image/png", image)])

    def test_a_page_that_cancels_keeps_its_composer_and_its_own_requests_get_nothing(self):
        self.start_plain({"/": TRANSFER_PAGE})
        self.click_at(*CANCEL_AT)
        self.wait_report("cancel")
        self.focus_composer()
        self.clipboard("không vào".encode())
        self.assertEqual(self.paste()["text"], "không vào")
        self.type_text("a")
        self.assertEqual(self.wait_report("composer")[-1], "a")
        # The page's own requests: its paste command (which the engine lets through on
        # a key press) gets no image, and the paste event it makes itself reaches it as made.
        self.click_at(*CANCEL_AT)
        self.wait_report("cancel", count=2)
        self.focus_composer()
        image = png_bytes(3, 3, (0, 0, 255))
        self.clipboard(image, "image/png")
        before = len(self.reports("paste"))
        self.key("F2")
        self.wait_report("page-paste")
        got = self.paste()
        self.assertEqual([f["size"] for f in got["files"]], [len(image)], "the user's paste right after")
        own = self.reports("paste")[before:-1]
        self.assertEqual([(p["trusted"], p["text"], p["types"], p["files"]) for p in own],
                         [(False, "của trang", ["text/plain"], [])])
    def test_other_sites_keep_the_engines_paste(self):
        self.start_plain({"/": TRANSFER_PAGE})
        readies = len(self.reports("ready"))
        self.click_at(*OTHER_AT)
        self.wait_report("ready", count=readies + 1)
        image = png_bytes(2, 2, (9, 9, 9))
        self.clipboard(image, "image/png")
        self.focus_composer()
        got = self.paste()
        self.assertEqual((got["trusted"], got["types"], got["files"]), (True, [], []))
        self.clipboard("chữ".encode())
        got = self.paste()
        self.assertEqual((got["trusted"], got["types"], got["text"]), (True, [], "chữ"))


class DropTest(DesktopWindowTest):
    def drag_onto(self, source, window_xy):
        """A real X drag: press on the other window, move over the client until the page
        sees the drag come in, let go."""
        proc, other = source
        entered = len(self.reports("dragenter"))
        self.x("xdotool", "mousemove", "--window", other, "40", "40", "mousedown", "1")
        for step in range(1, 6):  # past the drag threshold, still on the source
            self.x("xdotool", "mousemove", "--window", other, str(40 + step * 4), "40")
        x, y = window_xy
        moves = iter(range(10000))

        def over_the_page():
            # Each motion is one more position message for the drop target to answer.
            self.x("xdotool", "mousemove", "--window", self.window, str(x + next(moves) % 20), str(y))
            return len(self.reports("dragenter")) > entered
        wait_until(over_the_page, 15, interval=0.1, message="the page to see the drag")
        self.x("xdotool", "mouseup", "1")
        return proc.stdout.readline().strip()

    def test_dropped_files_reach_the_drop_handler_as_files_without_paths(self):
        self.start_plain({"/": TRANSFER_PAGE})
        image = png_bytes(5, 5, (10, 200, 10))
        files = {"ảnh chụp.png": image, "ghi chú.txt": "chào bạn\n".encode()}
        paths = []
        for name, data in files.items():
            paths.append(os.path.join(self.work_dir, name))
            with open(paths[-1], "wb") as f:
                f.write(data)
        folder = os.path.join(self.work_dir, "thư mục")
        os.makedirs(folder)
        ended = self.drag_onto(self.other_window(*paths, folder), ZONE_AT)
        self.assertEqual(ended, "DROPPED")
        # While dragged, the files were announced (their bytes come with the drop).
        self.assertEqual(self.reports("dragenter")[0],
                         {"types": ["Files"], "items": [["file", "image/png"], ["file", "text/plain"], ["file", ""]]})
        got = self.wait_report("drop")[-1]
        self.assertEqual(got["types"], ["Files"])
        self.assertEqual([(f["name"], f["type"], f["size"], bytes(f["bytes"])) for f in got["files"]],
                         [("ảnh chụp.png", "image/png", len(image), image),
                          ("ghi chú.txt", "text/plain", len(files["ghi chú.txt"]), files["ghi chú.txt"])])
        self.assertEqual(got["items"], [["file", "image/png"], ["file", "text/plain"]])
        self.assertNotIn(self.work_dir, repr(got), "no path reaches the page")

    def test_a_file_past_the_limit_is_left_out(self):
        self.start_plain({"/": TRANSFER_PAGE})
        big = os.path.join(self.work_dir, "lớn.bin")
        with open(big, "wb") as f:
            f.truncate(32 * 1024 * 1024 + 1)  # one byte past the 32 MiB one drop may hand over
        small = os.path.join(self.work_dir, "nhỏ.txt")
        with open(small, "wb") as f:
            f.write(b"ok")
        self.assertEqual(self.drag_onto(self.other_window(big, small), ZONE_AT), "DROPPED")
        got = self.wait_report("drop")[-1]
        self.assertEqual([(f["name"], f["size"]) for f in got["files"]], [("nhỏ.txt", 2)])

    def test_a_page_that_takes_no_drops_stays(self):
        self.start_plain({"/": NO_DROPS_PAGE})
        path = os.path.join(self.work_dir, "tệp.txt")
        with open(path, "w") as f:
            f.write("x")
        self.drag_onto(self.other_window(path), (300, 300))
        self.activate()
        self.key("m")
        self.wait_report("keydown")
        self.assertEqual(self.reports("left"), [])
        self.assertEqual(self.reports("drop"), [])


if __name__ == "__main__":
    unittest.main()
