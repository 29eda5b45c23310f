"""Requests credited to the frame that made them, with the plain client and real
clicks through X: no driver answers anything, the pages tell the Gateway what they
got, and every opening shows in the fake desktop opener's log.

The pages are laid out at fixed places, so a click lands at the window's corner
plus the place on the page.
"""

import os
import signal
import subprocess
import time
import unittest

from desktop_bus import NotificationService, SessionBus
from harness import DEFAULT_ORIGIN, LAUNCHER_ORIGIN, E2ETestCase, stop_process, wait_until

HTML = "text/html; charset=utf-8"
XDOTOOL = "/usr/bin/xdotool"
AUTOCONNECT_KEY = "lf_kerno_autoconnect_v1"
REPORT = "/__report"
# The launcher's server check: the trace of the launcher coming back to the window.
HEALTH = "/gateway/health"
# A loopback server that is not one of the built-in Gateway origins.
OTHER_PORT = 27803
OTHER_ORIGIN = f"http://127.0.0.1:{OTHER_PORT}"
# Long enough for a wrongly opened address or a refused request to have shown.
SETTLE_S = 1.5

REPORTING = f"""<script>
const report = (step, outcome) => fetch({REPORT!r}, {{method: "POST", body: JSON.stringify(
  {{origin: location.origin, step: step, outcome: String(outcome)}})}});
</script>"""


def page(body, head=""):
    return {"body": f'<!doctype html><html><head><meta charset="utf-8">{head}</head>'
                    f'<body style="margin:0">{REPORTING}{body}</body></html>', "contentType": HTML}


def box(x, y, w, h):
    return f"position:fixed;left:{x}px;top:{y}px;width:{w}px;height:{h}px;margin:0;border:0"


TOP_BUTTON = (0, 0, 300, 100)     # the official page's own button
FRAME = (0, 200, 600, 300)        # the frame, its content filling it
FRAME_CENTRE = (300, 350)

# The official page: a button of its own (its click is reported) and a frame of another origin.
HOST_BODY = (f'<button id="top" style="{box(*TOP_BUTTON)}">top</button>'
             f'<iframe id="inner" src="{OTHER_ORIGIN}/inner" style="{box(*FRAME)}"></iframe>'
             '<script>document.getElementById("top").onclick = () => report("top-click", "ok");'
             'window.onload = () => report("ready", "ok");</script>')

# The frame's attack: on a press inside it, a timer that outlasts the press asks for
# the clipboard and a window, hoping for the user's next click on the top page.
ATTACK_BODY = (f'<button id="bait" style="{box(0, 0, 600, 300)}">bait</button><script>'
               'document.getElementById("bait").addEventListener("pointerdown", () => setTimeout(() => {'
               '  navigator.clipboard.readText().then(t => report("read", "text " + t), e => report("read", e.name));'
               '  const w = window.open("https://example.org/from-frame");'
               '  report("open", w === null ? "null" : "window");'
               '}, 900));</script>')


# A page that starts 40 downloads by script, 100 ms apart, with no press.
SCRIPTED_DOWNLOADS = ("<script>let n = 0; const next = () => { if (n === 40) { report('clicked', n); return; }"
                      " const a = document.createElement('a'); a.href = '/file/' + n;"
                      " a.download = 'tệp-' + n + '.txt';"
                      " document.body.append(a); a.click(); n++; setTimeout(next, 100); };"
                      " window.onload = () => setTimeout(next, 100);</script>")


def notification_service(test):
    """A private session bus with a desktop notification service on it, for one test."""
    bus = SessionBus(test.work_dir).start()
    test.addCleanup(bus.stop)
    service = NotificationService(bus.address).start()
    test.addCleanup(service.stop)
    return bus, service


class PlainClientTest(E2ETestCase):
    """Starts the client on its own: it enters the remembered Gateway, whose "/" is the test's page."""

    def start_plain(self, extra_env=None, entering=True):
        if entering:
            self.launch()
            self.js("window.localStorage.setItem(arguments[0], arguments[1]);", AUTOCONNECT_KEY, DEFAULT_ORIGIN)
            self.quit_client()
        env = self.client_env()
        env.update(extra_env or {})
        log = open(os.path.join(self.work_dir, "client.log"), "ab")
        client = subprocess.Popen([self.client], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(stop_process, client)
        self.client_pid = client.pid
        return client

    def xdotool(self, *args):
        env = {"DISPLAY": self.xvfb.display, "PATH": "/usr/bin:/bin"}
        return subprocess.run([XDOTOOL, *args], env=env, capture_output=True, text=True, check=True).stdout

    def window_origin(self):
        found = wait_until(lambda: self.xdotool("search", "--onlyvisible", "--pid", str(self.client_pid),
                                                "--name", "^Emberwick$").split(), message="the window")
        geometry = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", found[0]).split())
        return int(geometry["X"]), int(geometry["Y"])

    def click_at(self, *points):
        """Clicks at each (x, y) of the page in turn, in one go."""
        left, top = self.window_origin()
        args = []
        for x, y in points:
            args += ["mousemove", "--sync", str(left + x), str(top + y), "click", "1"]
        self.xdotool(*args)

    @staticmethod
    def reports(gw, step=None):
        return [r["body"] for r in gw.requests(REPORT, "POST")
                if isinstance(r.get("body"), dict) and (step is None or r["body"]["step"] == step)]

    def wait_report(self, gw, step, count=1, timeout=15):
        return wait_until(lambda: (lambda got: got if len(got) >= count else None)(self.reports(gw, step)),
                          timeout, message=f"{count} '{step}' report(s)")


class FramePressTest(PlainClientTest):
    def test_a_frames_timer_gets_neither_the_clipboard_nor_a_window_on_the_users_next_click(self):
        gw = self.start_gateway(switches={"/": page(HOST_BODY)})
        other = self.start_gateway(port=OTHER_PORT, switches={"/inner": page(ATTACK_BODY)})
        self.start_plain()
        self.wait_report(gw, "ready")
        # The user's next click, on the official page, comes inside the frame's timer.
        self.click_at(FRAME_CENTRE, (TOP_BUTTON[2] // 2, TOP_BUTTON[3] // 2))
        self.wait_report(gw, "top-click")
        read = self.wait_report(other, "read")[0]["outcome"]
        opened = self.wait_report(other, "open")[0]["outcome"]
        time.sleep(SETTLE_S)
        print(f"\n[contain] timer in a frame: read {read}, window.open {opened}, "
              f"openings {self.desktop.opened_urls()}", flush=True)
        self.assertEqual(read, "NotAllowedError")
        self.assertEqual(self.desktop.opened_urls(), [])

    def test_a_link_in_a_frame_without_scripts_opens_nothing_after_a_press_in_the_page(self):
        link = (f'<a href="https://example.org/sandboxed" target="_blank" style="{box(0, 0, 600, 300)}">link</a>')
        gw = self.start_gateway(switches={
            "/": page(f'<button id="top" style="{box(*TOP_BUTTON)}">top</button>'
                      f'<iframe sandbox="allow-popups" src="{OTHER_ORIGIN}/links" style="{box(*FRAME)}"></iframe>'
                      f'<a id="own" href="https://example.org/own" target="_blank" style="{box(0, 600, 300, 100)}">'
                      'own</a><script>document.getElementById("top").onclick = () => report("top-click", "ok");'
                      'window.onload = () => report("ready", "ok");</script>')})
        self.start_gateway(port=OTHER_PORT, switches={"/links": {"body": link, "contentType": HTML}})
        self.start_plain()
        self.wait_report(gw, "ready")
        self.click_at((TOP_BUTTON[2] // 2, TOP_BUTTON[3] // 2))
        self.wait_report(gw, "top-click")
        self.click_at(FRAME_CENTRE)
        time.sleep(SETTLE_S)
        sandboxed = list(self.desktop.opened_urls())
        # The page's own link still opens, so the frame's click would have shown by now.
        self.click_at((150, 650))
        own = self.desktop.wait_for_opened(1)
        print(f"\n[contain] sandboxed frame's link: {len(sandboxed)} openings; the page's own: {own}", flush=True)
        self.assertEqual(sandboxed, [])
        self.assertEqual(own, ["https://example.org/own"])

    def test_a_frame_hears_denied_for_notifications_and_the_page_granted(self):
        query = ('navigator.permissions.query({name: "notifications"}).then(s => report("query", s.state),'
                 ' e => report("query", e.name));')
        framed = f'<iframe src="{OTHER_ORIGIN}/q"></iframe><script>{query}</script>'
        gw = self.start_gateway(switches={"/": page(framed)})
        other = self.start_gateway(port=OTHER_PORT, switches={"/q": page(f"<script>{query}</script>")})
        self.start_plain()
        top = self.wait_report(gw, "query")[0]["outcome"]
        frame = self.wait_report(other, "query")[0]["outcome"]
        print(f"\n[contain] permissions.query notifications: page {top}, frame {frame}", flush=True)
        self.assertEqual((top, frame), ("granted", "denied"))


class UnaskedActionsTest(PlainClientTest):
    def test_frames_to_download_pages_open_nothing_and_a_clicked_link_opens(self):
        frames = ("<script>for (let i = 0; i < 4; i++) { const f = document.createElement('iframe');"
                  f" f.src = {DEFAULT_ORIGIN!r} + '/downloads/unasked/' + i; document.body.append(f); }}"
                  "setTimeout(() => report('made', 'ok'), 300);</script>"
                  f'<a href="{DEFAULT_ORIGIN}/downloads/clicked" style="{box(0, 400, 300, 100)}">download</a>')
        self.start_gateway(switches={"/": page(f"<script>location.href = {OTHER_ORIGIN + '/frames'!r};</script>")})
        other = self.start_gateway(port=OTHER_PORT, switches={"/frames": page(frames)})
        self.start_plain()
        self.wait_report(other, "made")
        time.sleep(SETTLE_S)
        unasked = list(self.desktop.opened_urls())
        self.click_at((150, 450))
        clicked = self.desktop.wait_for_opened(1)
        print(f"\n[contain] a foreign page's frames to /downloads/: {len(unasked)} openings; "
              f"a clicked link: {clicked}", flush=True)
        self.assertEqual(unasked, [])
        self.assertEqual(clicked, [DEFAULT_ORIGIN + "/downloads/clicked"])

    def test_scripted_downloads_need_a_click_and_a_burst_is_told_in_one_summary(self):
        bus, service = notification_service(self)
        link = f'<a href="/file/clicked" download="clicked.txt" style="{box(0, 0, 300, 100)}">one</a>'
        switches = {"/flood": page(SCRIPTED_DOWNLOADS), "/file": {"body": "nội dung", "contentType": "text/plain",
                                                      "headers": {"Content-Disposition": "attachment"}}}
        for n in list(range(40)) + ["clicked"]:
            switches[f"/file/{n}"] = switches["/file"]
        self.start_gateway(switches={"/": page(f"<script>location.href = {OTHER_ORIGIN + '/flood'!r};</script>"),
                                     **switches})
        other = self.start_gateway(port=OTHER_PORT, switches={**switches, "/one": page(link)})
        downloads = os.path.join(self.home, "Downloads")
        self.start_plain(extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.wait_report(other, "clicked")
        time.sleep(SETTLE_S)
        files = sorted(os.listdir(downloads)) if os.path.isdir(downloads) else []
        notes = service.calls()[0]
        print(f"\n[contain] a foreign page's 40 scripted downloads: {len(files)} files, {len(notes)} notifications",
              flush=True)
        self.assertEqual((files, notes), ([], []))

    def test_an_official_pages_burst_of_downloads_is_told_three_times_then_once(self):
        bus, service = notification_service(self)
        file = {"body": "nội dung", "contentType": "text/plain", "headers": {"Content-Disposition": "attachment"}}
        gw = self.start_gateway(switches={"/": page(SCRIPTED_DOWNLOADS), **{f"/file/{n}": file for n in range(40)}})
        downloads = os.path.join(self.home, "Downloads")
        self.start_plain(extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.wait_report(gw, "clicked")
        summary = wait_until(lambda: [n for n in service.calls()[0] if n["summary"].endswith(" tệp")], 30,
                             message="the summary")
        files = os.listdir(downloads)
        notes = service.calls()[0]
        print(f"\n[contain] an official page's 40 downloads: {len(files)} files, "
              f"{len(notes)} notifications: {[n['summary'] for n in notes]}", flush=True)
        self.assertGreaterEqual(len(files), 39)
        self.assertEqual([n["summary"] for n in notes],
                         ["Đã tải xong"] * 3 + [f"Đã tải xong {len(files) - 3} tệp"])
        service.click(summary[0]["id"])
        self.assertEqual(self.desktop.wait_for_opened(1), [downloads])

    def test_a_page_without_a_referer_and_with_a_foreign_frame_still_starts_its_update(self):
        no_referrer = '<meta name="referrer" content="no-referrer">'
        frame_body = (f'<button id="f" style="{box(0, 0, 600, 300)}">f</button><script>'
                      'document.getElementById("f").onclick = () => { report("frame-click", "ok");'
                      f' top.location.href = {DEFAULT_ORIGIN + "/__app_auto_update"!r}; }};</script>')
        gw = self.start_gateway(switches={"/": page(
            f'<button id="top" style="{box(*TOP_BUTTON)}">update</button>'
            f'<iframe src="{OTHER_ORIGIN}/f" style="{box(*FRAME)}"></iframe>'
            '<script>document.getElementById("top").onclick = () => { location.href = "/__app_auto_update"; };'
            'window.onload = () => report("ready", "ok");</script>', head=no_referrer)})
        other = self.start_gateway(port=OTHER_PORT, switches={"/f": page(frame_body, head=no_referrer)})
        self.start_plain()
        self.wait_report(gw, "ready")
        entered = len(gw.requests(HEALTH))
        self.click_at(FRAME_CENTRE)
        self.wait_report(other, "frame-click")
        time.sleep(SETTLE_S)
        by_frame = len(gw.requests(HEALTH)) - entered
        self.click_at((TOP_BUTTON[2] // 2, TOP_BUTTON[3] // 2))
        wait_until(lambda: len(gw.requests(HEALTH)) > entered, 15, message="the update screen's server check")
        print(f"\n[contain] no-referrer page with a foreign frame: launcher checks after the frame's click "
              f"{by_frame}, after the page's click {len(gw.requests(HEALTH)) - entered}", flush=True)
        self.assertEqual(by_frame, 0)


class SlowStartTest(PlainClientTest):
    def test_the_first_page_loads_however_long_the_web_process_takes_to_start(self):
        gw = self.start_gateway()
        client = self.start_plain(entering=False)
        stopped = set()
        # Every web process of the client, as soon as it shows, for twelve seconds.
        deadline = time.monotonic() + 12
        while time.monotonic() < deadline:
            for pid in self._descendants(client.pid):
                if pid in stopped:
                    continue
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        web = f.read().strip() == "WebKitWebProcess"[:15]  # the kernel keeps 15 characters
                except OSError:
                    continue
                if web:
                    os.kill(pid, signal.SIGSTOP)
                    stopped.add(pid)
            time.sleep(0.002)
        self.assertTrue(stopped, "no web process was seen")
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        # The launcher shows and runs its server check.
        checks = wait_until(lambda: [r for r in gw.requests() if r["path"] != REPORT], 20,
                            message="the launcher's first request")
        print(f"\n[contain] web process stopped 12 s at start: launcher's first request {checks[0]['path']}",
              flush=True)


class DataDirectoryTest(E2ETestCase):
    def test_a_linked_data_directory_keeps_the_sign_in_and_an_open_one_says_so(self):
        self.start_gateway(switches={"/plain": page("plain")})
        disk = os.path.join(self.work_dir, "other-disk")
        os.makedirs(os.path.join(disk, "data"), 0o755)
        os.makedirs(os.path.join(disk, "cache"), 0o755)
        os.chmod(os.path.join(disk, "data"), 0o755)
        os.symlink(os.path.join(disk, "data"), os.path.join(self.home, ".local/share/emberwick"))
        os.symlink(os.path.join(disk, "cache"), os.path.join(self.home, ".cache/emberwick"))
        self.launch()
        self.js("window.localStorage.setItem(arguments[0], arguments[1]);", AUTOCONNECT_KEY, DEFAULT_ORIGIN)
        self.driver.get(DEFAULT_ORIGIN + "/plain")
        self.js("localStorage.setItem('kept', 'yes'); document.cookie = 'session=s1; max-age=3600; path=/';")
        for start in (2, 3):
            self.relaunch(wait_for_launcher=False)
            # The remembered choice enters the server again, and the page finds what it kept.
            self.wait_url(lambda u: u.startswith(DEFAULT_ORIGIN + "/"), 20, message=f"start {start} entering")
            self.driver.get(DEFAULT_ORIGIN + "/plain")
            kept = (self.js("return localStorage.getItem('kept')"), self.js("return document.cookie"))
            print(f"\n[contain] linked data directory, start {start}: {kept}", flush=True)
            self.assertEqual(kept, ("yes", "session=s1"))
        self.assertEqual(oct(os.stat(os.path.join(disk, "data")).st_mode & 0o7777), oct(0o700))

        # A link to a directory others can write: kept in memory, and the desktop is told why.
        self.quit_client()
        bus, service = notification_service(self)
        os.chmod(os.path.join(disk, "data"), 0o777)
        self.launch(extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        note = wait_until(lambda: service.calls()[0], message="the notification")[0]
        self.assertEqual((note["summary"], note["body"]),
                         ("Emberwick không thể lưu phiên đăng nhập",
                          f"{self.home}/.local/share/emberwick: is a symbolic link to a directory that others "
                          "can write"))
        self.assertTrue(self.current_url().startswith(LAUNCHER_ORIGIN + "/"))


if __name__ == "__main__":
    unittest.main()
