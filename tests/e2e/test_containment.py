"""What a page asks for stays contained: openings a page causes are bounded, and
a frame or a page of another origin cannot act in an official page's name.

Proof is taken where an action would leave a trace: an opening runs one of the
fake desktop programs (their log), an update fetches the manifest from the
Gateway, and the launcher appears in the window.
"""

import contextlib
import os
import signal
import time
import unittest
import urllib.parse

from selenium.webdriver.common.keys import Keys

from desktop_bus import NotificationService, SessionBus
from harness import BROWSER_OPENERS, DEFAULT_ORIGIN, DEFAULT_PORT, LAUNCHER_ORIGIN, E2ETestCase, wait_until

HTML = "text/html; charset=utf-8"
# A loopback server that is not one of the built-in Gateway origins, for frames and pages of another origin.
OTHER_PORT = 27803
OTHER_ORIGIN = f"http://127.0.0.1:{OTHER_PORT}"
# The default server under a name that is not a built-in origin.
UNOFFICIAL_ORIGIN = f"http://localhost:{DEFAULT_PORT}"
MANIFEST = "/downloads/api/updater/latest.json"
REPORT = "/__report"
FORCED_UPDATE = "/__app_auto_update?force=1"
LAUNCHER_FORCED = LAUNCHER_ORIGIN + "/index.html?auto_update=1&force=1"
OPENER = "xdg-open"
# Both lanes' figures: page openings are bounded by programs still running and by
# how many were taken in the last ten seconds.
MAX_RUNNING = 4
MAX_PER_WINDOW = 10

# Frames sent to the reserved open-external path and to a download address, as
# fast as the page can make them, with no click: the flood of one page.
FLOOD_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
let n = 0;
window.__flooding = true;
function wave() {
  if (!window.__flooding) return;
  for (let i = 0; i < 5; i++) {
    const f = document.createElement("iframe");
    f.src = (n % 2 ? "/downloads/flood/" + n
                   : "/__app_open_external?url=" + encodeURIComponent("https://example.org/flood/" + n));
    n++;
    document.body.append(f);
    setTimeout(() => f.remove(), 200);
  }
  window.__made = n;
  setTimeout(wave, 10);
}
wave();
</script></body></html>"""



def page(body, head=""):
    return {"body": f"<!doctype html><html><head><meta charset=\"utf-8\">{head}</head><body>{body}</body></html>",
            "contentType": HTML}


def open_external(target):
    return "/__app_open_external?url=" + urllib.parse.quote(target, safe="")


# A frame of another origin that asks, on its own, for everything an official page
# may ask through reserved addresses: for itself, for the top page, and for the
# launcher's own scheme; then it says it is done.
def asking_frame(label):
    steps = [
        f"location.href = {FORCED_UPDATE!r}",
        f"location.href = {open_external('https://example.org/' + label + '/own')!r}",
        f"top.location.href = {DEFAULT_ORIGIN + FORCED_UPDATE!r}",
        f"top.location.href = {DEFAULT_ORIGIN + open_external('https://example.org/' + label + '/top')!r}",
        f"top.location.href = {LAUNCHER_FORCED!r}",
    ]
    script = ("const steps = [" + ", ".join(f"() => {{ {step}; }}" for step in steps) + "]; const errors = [];"
              "let i = 0; const next = () => { if (i < steps.length) {"
              " try { steps[i++](); } catch (e) { errors.push((i - 1) + ' ' + e.name); } setTimeout(next, 50); }"
              f" else navigator.sendBeacon({REPORT!r}, JSON.stringify({{frame: {label!r}, errors: errors}})); }};"
              " setTimeout(next, 50);")
    return f"<p>{label}</p><script>{script}</script>"


COPY_BODY = """<input id="text"><button id="copy">copy</button><script>
document.getElementById("copy").onclick = () => { document.getElementById("text").select(); document.execCommand("copy"); };
</script>"""

# What a page asks for with a click: a clipboard read, a link aimed at a new window
# and window.open.
ASKING_BODY = """<input id="text"><button id="paste">paste</button><button id="open">open</button>
<a id="blank" href="https://example.org/blank" target="_blank">blank</a><script>
window.pasted = null; window.opened = [];
document.getElementById("paste").onclick = () => navigator.clipboard.readText().then(
  t => { window.pasted = "text " + t; }, e => { window.pasted = e.name; });
document.getElementById("open").onclick = () => window.opened.push(window.open("https://example.org/opened"));
</script>"""


NOTIFY_BODY = """<button id="notify">notify</button><script>
document.getElementById("notify").onclick = () => new Notification("Tin nhắn", {body: "<a href='https://evil.example/'>bấm</a> <img src='file:///etc/passwd'>"});
</script>"""
RAW_BODY = "<a href='https://evil.example/'>bấm</a> <img src='file:///etc/passwd'>"
ESCAPED_BODY = "&lt;a href=&apos;https://evil.example/&apos;&gt;bấm&lt;/a&gt; &lt;img src=&apos;file:///etc/passwd&apos;&gt;"


def proc_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class ContainmentTest(E2ETestCase):
    def tearDown(self):
        if self.client_pid:
            self.end_openers()
        super().tearDown()

    def children_named(self, names):
        found = []
        for pid in self._children(self.client_pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() in names:
                        found.append(pid)
            except OSError:
                pass
        return found

    def flood(self, seconds=3):
        """Runs the flood page for `seconds` in a fresh client; what it made, the opener's
        runs a second later, and the client's threads before and after."""
        self.start_gateway(switches={"/flood": {"body": FLOOD_PAGE, "contentType": HTML}})
        self.launch()
        threads_before = proc_threads(self.client_pid)
        self.driver.get(DEFAULT_ORIGIN + "/flood")
        wait_until(lambda: self.js("return window.__made || 0") > 0, message="the flood to start")
        time.sleep(seconds)
        self.js("window.__flooding = false;")
        made = self.js("return window.__made")
        time.sleep(1.0)
        return made, len(self.desktop.opened_urls()), threads_before, proc_threads(self.client_pid)

    def end_openers(self):
        """Ends the fake openers still running and what they run, so nothing waits for them."""
        for pid in self.children_named(set(BROWSER_OPENERS)):
            for victim in self._descendants(pid) + [pid]:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(victim, signal.SIGKILL)

    def test_a_flood_of_page_openings_is_bounded_and_the_launcher_still_opens(self):
        self.desktop.set_sleep(OPENER, 60)  # an opener that keeps running
        made, runs, threads_before, threads = self.flood()
        openers = len(self.children_named({OPENER}))
        print(f"\n[contain] opener that keeps running: {made} frames made, {runs} opener runs, "
              f"{openers} opener children, threads {threads_before} -> {threads}", flush=True)
        self.assertEqual(runs, MAX_RUNNING)
        self.assertEqual(openers, MAX_RUNNING)
        # One watcher thread per program still running, nothing else left behind.
        self.assertLessEqual(threads - threads_before, MAX_RUNNING + 4)

        # The launcher's own openings neither wait behind nor count with the page's.
        self.js("location.href = '/__kerno_launcher';")
        self.wait_pane("readyPane")
        self.click("browserLoginBtn")
        url = wait_until(lambda: [u for u in self.desktop.opened_urls() if "/auth/login" in u], 5,
                         message="the sign-in page in the system browser")[0]
        self.assertTrue(url.startswith(DEFAULT_ORIGIN + "/auth/login?"), url)

    def test_a_flood_is_cut_at_ten_openings_in_ten_seconds(self):
        made, runs, threads_before, threads = self.flood()
        print(f"\n[contain] opener that ends at once: {made} frames made, {runs} opener runs in 4 s, "
              f"threads {threads_before} -> {threads}", flush=True)
        self.assertEqual(runs, MAX_PER_WINDOW)
        self.assertLessEqual(threads - threads_before, 4)

    # --- what pages ask for in another page's name ---

    def test_reserved_paths_act_only_for_the_official_page_itself(self):
        framed = (f'<iframe src="{OTHER_ORIGIN}/frame"></iframe>'
                  f'<iframe src="{OTHER_ORIGIN}/frame-no-referrer"></iframe>')
        gw = self.start_gateway(switches={"/framed": page(framed), "/plain": page("plain")})
        other = self.start_gateway(port=OTHER_PORT, switches={
            "/frame": page(asking_frame("frame")),
            "/frame-no-referrer": page(asking_frame("no-referrer"), head='<meta name="referrer" content="no-referrer">')})
        self.launch()
        self.driver.get(DEFAULT_ORIGIN + "/framed")
        reports = wait_until(lambda: (lambda r: r if len(r) == 2 else None)(other.requests(REPORT, "POST")),
                             message="both frames to have asked")
        # Only the engine itself refuses one: a frame of another origin sending the top to the launcher's scheme.
        self.assertEqual([r["body"]["errors"] for r in reports], [["4 SecurityError"], ["4 SecurityError"]])
        # The official page itself may not send the window to the launcher's scheme either.
        self.js(f"location.href = {LAUNCHER_FORCED!r};")
        time.sleep(0.5)  # a deferred launcher load would be under way by now
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/framed")
        self.assertEqual(self.desktop.opened_urls(), [])

        # A page of another origin asks at its own reserved paths, and for a download
        # page without the user's click.
        self.driver.get(UNOFFICIAL_ORIGIN + "/plain")
        for path in (FORCED_UPDATE, open_external("https://example.org/unofficial"), "/downloads/unofficial"):
            self.js("location.href = arguments[0];", path)
        time.sleep(0.5)
        self.assertEqual(self.current_url(), UNOFFICIAL_ORIGIN + "/plain")

        # The official page's own requests still act; its download page is the trace
        # that comes after the others.
        self.driver.get(DEFAULT_ORIGIN + "/plain")
        self.js("location.href = '/downloads/official';")
        self.desktop.wait_for_opened(1)
        self.assertEqual(self.desktop.opened_urls(), [DEFAULT_ORIGIN + "/downloads/official"])
        self.js("location.href = arguments[0];", open_external("https://example.org/official"))
        self.desktop.wait_for_opened(2)
        self.assertEqual(self.desktop.opened_urls()[1:], ["https://example.org/official"])
        self.assertEqual([r["path"] for r in gw.requests() if r["path"] == MANIFEST], [])
        self.js("location.href = arguments[0];", FORCED_UPDATE)
        self.wait_url(lambda u: u == LAUNCHER_FORCED, message="the mandatory update screen")

    def test_a_frame_of_another_origin_gets_neither_the_clipboard_nor_a_window(self):
        self.start_gateway(switches={"/copy": page(COPY_BODY), "/host": page(ASKING_BODY + f'<iframe id="inner" src="{OTHER_ORIGIN}/inner" style="width:600px;height:300px"></iframe>')})
        self.start_gateway(port=OTHER_PORT, switches={"/inner": page(ASKING_BODY)})
        self.launch()
        # What another site put on the clipboard: reading it needs the permission.
        secret = "mật khẩu 1234"
        self.driver.get(UNOFFICIAL_ORIGIN + "/copy")
        self.js("document.getElementById('text').value = arguments[0];", secret)
        self.click("copy")
        self.driver.get(DEFAULT_ORIGIN + "/host")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the host page")
        # Pages cannot reach the frame script's message handler.
        self.assertEqual(self.js("return typeof window.webkit.messageHandlers.frame"), "undefined")

        # The page itself gets both; its window is the one trace expected. First: a
        # press in the frame would hold the page's own requests back for a while.
        self.click("paste")
        self.assertEqual(wait_until(lambda: self.js("return window.pasted"), message="the page's read"),
                         "text " + secret)
        self.click("open")
        self.desktop.wait_for_opened(1)

        self.driver.switch_to.frame(self.driver.find_element("id", "inner"))
        try:
            self.click("paste")
            self.assertEqual(wait_until(lambda: self.js("return window.pasted"), message="the frame's read"),
                             "NotAllowedError")
            self.click("blank")
            self.click("open")
            wait_until(lambda: self.js("return window.opened.length") == 1, message="window.open in the frame")
            # Capture is not delegated to the frame (no allow="microphone"): the engine refuses it.
            self.assertEqual(self.driver.execute_async_script(
                "const done = arguments[0]; navigator.mediaDevices.getUserMedia({audio: true})"
                ".then(() => done('stream'), e => done(e.name));"), "NotAllowedError")
            # Pasting with the keyboard is the user's own act and keeps working.
            self.driver.find_element("id", "text").send_keys(Keys.CONTROL, "v")
            self.assertEqual(self.js("return document.getElementById('text').value"), secret)
        finally:
            self.driver.switch_to.default_content()

        time.sleep(0.5)
        self.assertEqual(self.desktop.opened_urls(), ["https://example.org/opened"])
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/host")

    # --- notification markup ---

    def test_a_notification_waits_for_the_services_answer_and_goes_out_escaped_without_it(self):
        bus = SessionBus(self.work_dir).start()
        self.addCleanup(bus.stop)
        # A service that shows bodies as plain text, and says so only after 7 s.
        service = NotificationService(bus.address, capabilities=("actions", "body"), capabilities_delay_s=7).start()
        self.addCleanup(service.stop)
        self.start_gateway(switches={"/n": page(NOTIFY_BODY)})
        self.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.driver.get(DEFAULT_ORIGIN + "/n")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the page")
        self.assertFalse(service.capabilities_answered.is_set(), "the page came after the answer; nothing to test")
        self.click("notify")
        first = wait_until(lambda: service.calls()[0], 10, message="the held notification")[0]
        self.assertFalse(service.capabilities_answered.is_set())
        self.assertEqual(first["body"], ESCAPED_BODY)

        # Once the service has said it shows plain text, bodies go as the page wrote them.
        service.capabilities_answered.wait(10)
        self.click("notify")
        second = wait_until(lambda: service.calls()[0][1:], message="the next notification")[0]
        self.assertEqual(second["body"], RAW_BODY)

    # --- what the client keeps on disk ---

    def test_cache_and_site_data_are_the_users_only_or_kept_in_memory(self):
        self.start_gateway(switches={"/plain": page("plain")})
        self.launch()
        self.driver.get(DEFAULT_ORIGIN + "/plain")
        self.js("localStorage.setItem('kept', 'yes');")
        data = os.path.join(self.home, ".local/share/emberwick")
        cache = os.path.join(self.home, ".cache/emberwick")
        wait_until(lambda: os.listdir(cache), message="the engine's cache")
        for path, mode in ((data, 0o700), (cache, 0o700), (os.path.join(data, "cookies.sqlite"), 0o600)):
            with self.subTest(path=path):
                st = os.lstat(path)
                self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid), (oct(mode), os.geteuid()))

        # A data directory that links to one others can write is not used, nor changed through the link.
        self.quit_client()
        self.home_count += 1
        self.home = os.path.join(self.work_dir, f"home-{self.home_count}")
        self._make_home()
        elsewhere = os.path.join(self.work_dir, "elsewhere")
        os.mkdir(elsewhere)
        os.chmod(elsewhere, 0o777)
        os.symlink(elsewhere, os.path.join(self.home, ".local/share/emberwick"))
        self.launch()
        self.driver.get(DEFAULT_ORIGIN + "/plain")
        self.js("localStorage.setItem('kept', 'yes');")
        self.assertEqual(self.js("return localStorage.getItem('kept')"), "yes")
        with open(self.driver_log, encoding="utf-8", errors="replace") as f:
            self.assertIn(f"{self.home}/.local/share/emberwick: is a symbolic link to a directory that others can "
                          "write; cookies and site data are kept in memory for this run", f.read())
        self.relaunch()
        self.driver.get(DEFAULT_ORIGIN + "/plain")
        self.assertIsNone(self.js("return localStorage.getItem('kept')"))
        self.assertEqual((oct(os.stat(elsewhere).st_mode & 0o7777), os.listdir(elsewhere)), (oct(0o777), []))


if __name__ == "__main__":
    unittest.main()
