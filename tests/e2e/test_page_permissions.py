"""What pages may use of the desktop: notifications through a private session
bus, microphone and camera through the native dialog, clipboard reads on a
click, the rest refused.

Capture requests of a page driven by WebKitWebDriver are answered by the
driver's session itself, so the capture test starts the client on its own
(the launcher enters the remembered server) and the page reports each outcome
to the Gateway. The dialog is seen and answered through the drivable build's
test hook (a directory of files), and once with a real Escape key.
"""

import json
import os
import subprocess
import time
import unittest

import Xlib.X
import Xlib.display

from desktop_bus import NotificationService, SessionBus
from harness import DEFAULT_ORIGIN, DEFAULT_PORT, FALLBACK_ORIGIN, FALLBACK_PORT, E2ETestCase, stop_process, wait_until

HTML = "text/html; charset=utf-8"
AUTOCONNECT_KEY = "lf_kerno_autoconnect_v1"
# The same server under a name that is not one of the built-in origins.
UNOFFICIAL_ORIGIN = f"http://localhost:{DEFAULT_PORT}"
REPORT = "/__report"
ASYNC = ("const done = arguments[arguments.length - 1];"
         "(async () => { %s })().then(done, e => done('ERR ' + e.name));")

NOTIFY_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<button id="notify">notify</button><button id="close">close</button><button id="ask">ask</button>
<script>
window.clicks = 0; window.asked = null; window.shown = 0;
document.getElementById("notify").onclick = () => {
  window.note = new Notification("Tin nhắn mới", {body: "An: hẹn 8 giờ <b>nhé</b> & cảm ơn"});
  window.note.onclick = () => { window.clicks++; };
  window.note.onshow = () => { window.shown++; };
};
document.getElementById("close").onclick = () => window.note.close();
document.getElementById("ask").onclick = () => Notification.requestPermission().then(p => { window.asked = p; });
</script></body></html>"""

# Runs the steps for the origin it is on, reports each outcome, then moves on.
CAPTURE_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<button id="share" style="position:fixed;inset:0;width:100%%;height:100%%">share</button>
<script>
const STEPS = %s;
const NEXT = %s;
const report = (step, outcome) => fetch("%s", {method: "POST", body: JSON.stringify(
  {origin: location.origin, step: step, outcome: outcome})});
async function capture(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const kinds = stream.getTracks().map(t => t.kind).sort().join("+");
    stream.getTracks().forEach(t => t.stop());
    return "stream " + kinds;
  } catch (e) { return e.name; }
}
async function query(name) {
  try { return (await navigator.permissions.query({name: name})).state; } catch (e) { return e.name; }
}
document.getElementById("share").onclick = async () => {
  try { await navigator.mediaDevices.getDisplayMedia({video: true}); await report("display", "stream"); }
  catch (e) { await report("display", e.name); }
};
(async () => {
  for (const [step, constraints] of (STEPS[location.origin] || [])) await report(step, await capture(constraints));
  const devices = await navigator.mediaDevices.enumerateDevices();
  await report("labels", devices.filter(d => d.label).map(d => d.kind).sort().join(","));
  await report("query", await query("microphone") + " " + await query("camera"));
  await report("done", "");
})();
</script></body></html>"""

CLIPBOARD_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<input id="text"><button id="copy">copy</button><button id="paste">paste</button><button id="lock">lock</button>
<script>
window.pasted = null; window.locked = null;
document.addEventListener("pointerlockchange", () => { window.locked = document.pointerLockElement ? "locked" : "unlocked"; });
document.addEventListener("pointerlockerror", () => { window.locked = "error"; });
document.getElementById("lock").onclick = () => document.body.requestPointerLock();
document.getElementById("copy").onclick = () => {
  document.getElementById("text").select();
  window.copied = document.execCommand("copy");
};
document.getElementById("paste").onclick = () => navigator.clipboard.readText().then(
  t => { window.pasted = "text " + t; }, e => { window.pasted = e.name; });
</script></body></html>"""

# Asks on load, as chat pages do, in both forms, and notifies only on "granted".
ASKING_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const report = (step, outcome) => fetch("%s", {method: "POST", body: JSON.stringify(
  {origin: location.origin, step: step, outcome: outcome})});
(async () => {
  const answer = await Notification.requestPermission();
  await report("request", answer);
  await report("callback", await new Promise(done => Notification.requestPermission(done)));
  await report("query", (await navigator.permissions.query({name: "notifications"})).state);
  if (answer === "granted") new Notification("Tin nhắn mới", {body: location.origin});
  await report("done", "");
  if (location.origin === %s) location.href = %s;
})();
</script></body></html>""" % (REPORT, json.dumps(DEFAULT_ORIGIN), json.dumps(UNOFFICIAL_ORIGIN + "/"))

MIC = {"audio": True}
CAM = {"video": True}
BOTH = {"audio": True, "video": True}
STEPS = {
    DEFAULT_ORIGIN: [["mic", MIC], ["mic again", MIC], ["camera", CAM], ["camera again", CAM], ["both", BOTH]],
    FALLBACK_ORIGIN: [["both", BOTH], ["mic after escape", MIC]],
    UNOFFICIAL_ORIGIN: [["mic", MIC], ["camera", CAM]],
}
NEXT = {DEFAULT_ORIGIN: UNOFFICIAL_ORIGIN + "/", UNOFFICIAL_ORIGIN: FALLBACK_ORIGIN + "/"}
# (dialog text, how the test answers it)
DIALOGS = [
    (f"{DEFAULT_ORIGIN} muốn dùng micrô", "allow"),
    (f"{DEFAULT_ORIGIN} muốn dùng máy ảnh", "deny"),
    (f"{FALLBACK_ORIGIN} muốn dùng micrô và máy ảnh", "escape"),
]
# (origin, step, outcome)
OUTCOMES = [
    (DEFAULT_ORIGIN, "mic", "stream audio"),
    (DEFAULT_ORIGIN, "mic again", "stream audio"),
    (DEFAULT_ORIGIN, "camera", "NotAllowedError"),
    (DEFAULT_ORIGIN, "camera again", "NotAllowedError"),
    (DEFAULT_ORIGIN, "both", "NotAllowedError"),
    (DEFAULT_ORIGIN, "labels", "audioinput,audioinput,audioinput"),
    (DEFAULT_ORIGIN, "query", "granted denied"),
    (FALLBACK_ORIGIN, "both", "NotAllowedError"),
    (FALLBACK_ORIGIN, "mic after escape", "NotAllowedError"),
    (UNOFFICIAL_ORIGIN, "mic", "NotAllowedError"),
    (UNOFFICIAL_ORIGIN, "camera", "NotAllowedError"),
    (UNOFFICIAL_ORIGIN, "labels", ""),
    (FALLBACK_ORIGIN, "display", "NotAllowedError"),
]


def xdotool(display, *args):
    out = subprocess.run(["xdotool", *args], env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                         capture_output=True, text=True, timeout=10)
    return out.stdout.split()


class NotificationTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.bus = SessionBus(self.work_dir).start()
        self.addCleanup(self.bus.stop)

    def open(self, url):
        self.driver.get(url)
        wait_until(lambda: self.js("return document.readyState") == "complete", message=url)

    def query(self, name):
        return self.driver.execute_async_script(
            ASYNC % f"return (await navigator.permissions.query({{name: '{name}'}})).state")

    def main_window(self):
        found = xdotool(self.xvfb.display, "search", "--onlyvisible", "--pid", str(self.client_pid), "--name",
                        "^Emberwick$")
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_official_page_notifies_the_desktop_and_other_origins_are_denied(self):
        service = NotificationService(self.bus.address, capabilities=("actions", "body", "body-markup")).start()
        self.addCleanup(service.stop)
        self.start_gateway(switches={"/n": {"body": NOTIFY_PAGE, "contentType": HTML}})
        self.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": self.bus.address})
        self.open(DEFAULT_ORIGIN + "/n")
        # Granted from the first load, without any request.
        self.assertEqual(self.js("return Notification.permission"), "granted")
        self.assertEqual(self.query("notifications"), "granted")

        self.click("notify")
        notified = wait_until(lambda: service.calls()[0], message="a Notify call")
        self.assertEqual(len(notified), 1)
        note = notified[0]
        self.assertEqual((note["app_name"], note["app_icon"], note["summary"], note["body"]),
                         ("Emberwick", "emberwick", "Tin nhắn mới", "An: hẹn 8 giờ &lt;b&gt;nhé&lt;/b&gt; &amp; cảm ơn"))
        self.assertIn("default", note["actions"][::2])
        wait_until(lambda: self.js("return window.shown") == 1, message="the page's show event")

        # Another window is on top and has the focus; the click brings the client's back.
        main = int(self.main_window())
        display = Xlib.display.Display(self.xvfb.display)
        self.addCleanup(display.close)
        root = display.screen().root
        cover = root.create_window(0, 0, 1920, 1080, 0, display.screen().root_depth)
        cover.map()
        display.sync()
        cover.set_input_focus(Xlib.X.RevertToParent, Xlib.X.CurrentTime)
        display.sync()
        self.assertEqual(display.get_input_focus().focus.id, cover.id)
        service.click(note["id"])
        wait_until(lambda: self.js("return window.clicks") == 1, message="the page's click event")
        wait_until(lambda: display.get_input_focus().focus.id == main, message="the main window to have the focus")
        stacking = [w.id for w in root.query_tree().children]
        self.assertGreater(stacking.index(main), stacking.index(cover.id), "the main window is raised")
        wait_until(lambda: self.js("return document.hasFocus()"), message="the page to have the focus")

        # A notification the page closes is closed on the desktop.
        self.click("close")
        wait_until(lambda: service.calls()[1] == [note["id"]], message="CloseNotification")

        # The same server under another name is no official origin.
        self.open(UNOFFICIAL_ORIGIN + "/n")
        self.assertEqual((self.js("return Notification.permission"), self.query("notifications")),
                         ("default", "prompt"))
        self.click("ask")
        wait_until(lambda: self.js("return window.asked"), message="the permission answer")
        self.assertEqual(self.js("return window.asked"), "denied")
        self.click("notify")
        time.sleep(1.0)
        self.assertEqual(len(service.calls()[0]), 1)

        # Neither does the launcher page. The engine shows "default" and "prompt"
        # rather than "denied" until a request of the page was actually refused.
        self.js("location.href = '/__kerno_launcher';")
        self.wait_url(lambda u: u.startswith("ember://localhost/index.html"), message="the launcher")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the launcher")
        self.assertEqual((self.js("return Notification.permission"), self.query("notifications")),
                         ("default", "prompt"))

    def test_requests_without_a_driver_are_answered_as_the_permission_reads(self):
        # The driver answers permission requests itself: the client runs on its own,
        # enters the remembered server and its pages report to the Gateway.
        service = NotificationService(self.bus.address).start()
        self.addCleanup(service.stop)
        gw = self.start_gateway(switches={"/": {"body": ASKING_PAGE, "contentType": HTML}})
        self.launch()
        self.js("window.localStorage.setItem(arguments[0], arguments[1]);", AUTOCONNECT_KEY, DEFAULT_ORIGIN)
        self.quit_client()
        env = self.client_env()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        log = open(os.path.join(self.work_dir, "client.log"), "ab")
        client = subprocess.Popen([self.client], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(stop_process, client)

        def reports():
            return {(r["body"]["origin"], r["body"]["step"]): r["body"]["outcome"]
                    for r in gw.requests(REPORT, "POST") if isinstance(r.get("body"), dict)}
        wait_until(lambda: (UNOFFICIAL_ORIGIN, "done") in reports(), 20, message="both pages' reports")
        got = reports()
        for origin, step, outcome in [(DEFAULT_ORIGIN, "request", "granted"), (DEFAULT_ORIGIN, "callback", "granted"),
                                      (DEFAULT_ORIGIN, "query", "granted"),
                                      (UNOFFICIAL_ORIGIN, "request", "denied"),
                                      (UNOFFICIAL_ORIGIN, "callback", "denied")]:
            with self.subTest(origin=origin, step=step):
                self.assertEqual(got.get((origin, step)), outcome)
        # The notification made after the answer reached the desktop; the other origin made none.
        notified = wait_until(lambda: service.calls()[0], message="the Notify call")
        self.assertEqual([(n["summary"], n["body"]) for n in notified], [("Tin nhắn mới", DEFAULT_ORIGIN)])

    def test_without_a_service_or_a_bus_nothing_breaks(self):
        for label, address in (("bus without a service", self.bus.address),
                               ("no bus", "unix:path=" + os.path.join(self.work_dir, "no-such-bus"))):
            with self.subTest(label):
                self.quit_client()
                self.gateways.get(DEFAULT_PORT) or self.start_gateway(
                    switches={"/n": {"body": NOTIFY_PAGE, "contentType": HTML}})
                self.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": address})
                self.open(DEFAULT_ORIGIN + "/n")
                for _ in range(3):
                    self.click("notify")
                self.click("close")
                started = time.monotonic()
                self.assertEqual(self.js("return Notification.permission"), "granted")
                self.assertLess(time.monotonic() - started, 2.0)
                self.open(DEFAULT_ORIGIN + "/n")
                self.assertEqual(self.js("return window.clicks"), 0)


class PageRequestTest(E2ETestCase):
    def copy_on(self, origin, text):
        self.driver.get(origin + "/c")
        wait_until(lambda: self.js("return document.readyState") == "complete", message=origin)
        self.js("document.getElementById('text').value = arguments[0];", text)
        self.click("copy")
        self.assertTrue(self.js("return window.copied"))

    def paste_on(self, origin):
        self.driver.get(origin + "/c")
        wait_until(lambda: self.js("return document.readyState") == "complete", message=origin)
        self.click("paste")
        return wait_until(lambda: self.js("return window.pasted"), message=f"the paste on {origin}")

    def test_clipboard_read_on_a_click_only_for_official_pages(self):
        self.start_gateway(switches={"/c": {"body": CLIPBOARD_PAGE, "contentType": HTML}})
        self.launch()
        # Text another origin put there: reading it needs the permission.
        self.copy_on(UNOFFICIAL_ORIGIN, "chép từ trang khác")
        self.assertEqual(self.paste_on(DEFAULT_ORIGIN), "text chép từ trang khác")
        self.copy_on(DEFAULT_ORIGIN, "chép từ Gateway")
        self.assertEqual(self.paste_on(UNOFFICIAL_ORIGIN), "NotAllowedError")

    def test_other_requests_are_refused_on_official_pages_too(self):
        self.start_gateway(switches={"/c": {"body": CLIPBOARD_PAGE, "contentType": HTML}})
        self.launch()
        self.driver.get(DEFAULT_ORIGIN + "/c")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the page")
        position = self.driver.execute_async_script(ASYNC % (
            "return await new Promise(done => navigator.geolocation.getCurrentPosition("
            "() => done('position'), e => done('error ' + e.code), {timeout: 5000}))"))
        self.assertEqual(position, "error 1")  # PERMISSION_DENIED
        self.click("lock")
        self.assertEqual(wait_until(lambda: self.js("return window.locked"), message="the pointer lock answer"),
                         "error")


class CaptureTest(E2ETestCase):
    def start_gateways(self):
        page = CAPTURE_PAGE % (json.dumps(STEPS), json.dumps(NEXT), REPORT)
        page = page.replace("await report(\"done\", \"\");",
                            "await report(\"done\", \"\"); if (NEXT[location.origin]) location.href = NEXT[location.origin];")
        switches = {"/": {"body": page, "contentType": HTML}}
        return self.start_gateway(switches=switches), self.start_gateway(FALLBACK_PORT, switches=switches)

    def reports(self, *gateways):
        found = []
        for gw in gateways:
            for r in gw.requests(REPORT, "POST"):
                if isinstance(r.get("body"), dict):
                    found.append(r["body"])
        return found

    def test_capture_is_asked_once_per_origin_and_kind(self):
        default, fallback = self.start_gateways()
        # A first start remembers the server, so the next one enters it by itself.
        self.launch()
        self.js("window.localStorage.setItem(arguments[0], arguments[1]);", AUTOCONNECT_KEY, DEFAULT_ORIGIN)
        self.quit_client()

        dialogs = os.path.join(self.work_dir, "dialogs")
        os.makedirs(dialogs)
        shown = os.path.join(dialogs, "shown")
        env = self.client_env()
        env["EMBERWICK_TEST_DIALOG_DIR"] = dialogs
        log = open(os.path.join(self.work_dir, "client.log"), "ab")
        client = subprocess.Popen([self.client], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(stop_process, client)

        def shown_lines():
            if not os.path.exists(shown):
                return []
            with open(shown, encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f]

        for count, (text, reply) in enumerate(DIALOGS, start=1):
            lines = wait_until(lambda: (lambda l: l if len(l) >= count else None)(shown_lines()), 20,
                               message=f"dialog {count}: {text!r}")
            self.assertEqual(lines, [t for t, _ in DIALOGS[:count]])
            if reply == "escape":
                # The modal dialog has the keyboard focus: a real Escape key.
                xdotool(self.xvfb.display, "key", "Escape")
            else:
                with open(os.path.join(dialogs, "answer"), "w") as f:
                    f.write(reply)

        wait_until(lambda: any(r["origin"] == FALLBACK_ORIGIN and r["step"] == "done"
                               for r in self.reports(default, fallback)), 20, message="the last page's report")
        # Screen sharing needs a user gesture: a real click on the page's button.
        xdotool(self.xvfb.display, "mousemove", "960", "540", "click", "1")
        wait_until(lambda: any(r["step"] == "display" for r in self.reports(fallback)), 10,
                   message="the screen-sharing outcome")
        got = {(r["origin"], r["step"]): r["outcome"] for r in self.reports(default, fallback)}
        for origin, step, outcome in OUTCOMES:
            with self.subTest(origin=origin, step=step):
                self.assertEqual(got.get((origin, step)), outcome)
        # No dialog beyond the three: kept answers and other origins are decided without one.
        self.assertEqual(shown_lines(), [t for t, _ in DIALOGS])


if __name__ == "__main__":
    unittest.main()
