"""The update road in the real client: from the server's page through the signed
package to the restarted newer client, and the packages it must refuse.

The newer client is a second build of the same sources that reports 1.2.0
(EW_E2E_NEXT_CLIENT); packages are signed here with the test build's key
(EW_E2E_UPDATE_KEY), so the client under test trusts them.
"""

import base64
import contextlib
import hashlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

from desktop_bus import NotificationService, SessionBus
from harness import CLIENT_VERSION, DEFAULT_ORIGIN, LAUNCHER_ORIGIN, E2ETestCase, wait_until
from tests.support.nginx import Nginx, free_port, static_site  # noqa: E402

NEXT_CLIENT = os.environ.get("EW_E2E_NEXT_CLIENT", "")
NEXT_VERSION = os.environ.get("EW_E2E_NEXT_VERSION", "1.2.0")
UPDATE_KEY = os.environ.get("EW_E2E_UPDATE_KEY", "")
BUILD_DIR = os.environ.get("EW_E2E_BUILD_DIR", "")
ROAD_DIR = os.path.join(BUILD_DIR, "update-road")

HEALTH = "/gateway/health"
MANIFEST = "/downloads/api/updater/latest.json"
PKG = DEFAULT_ORIGIN + "/downloads/pkg/"
EVENT = "lf-desktop-update"
CHAT_PREFIX = DEFAULT_ORIGIN + "/?app_client=1&app_ver="
UPDATE_URL = LAUNCHER_ORIGIN + "/index.html?auto_update=1"
FORCED_UPDATE_URL = LAUNCHER_ORIGIN + "/index.html?auto_update=1&force=1"
FAILED = "Cài đặt tự động thất bại: "
RETRY_HINT = " Bạn có thể thử lại hoặc nhấn Tải thủ công qua trình duyệt."
UP_TO_DATE = "Ứng dụng của bạn đã ở phiên bản mới nhất!"
DEB_NAME = "lanternfold-client"
INSTALLED = "/usr/bin/emberwick"
# Temporary directories the installation makes; none may outlive an attempt.
TEMP_PREFIXES = ("emberwick-appimage-update-", "emberwick-deb-package-", "emberwick-rpm-package-")
# Long enough for the test to add its own progress listener while the launcher's
# server check waits, short of the launcher's probe time limit.
HEALTH_DELAY_MS = 1500

# Records every progress event the page receives (with the page's clock in ms and
# what the update pane shows at that moment) and every text of the percent label,
# in the page and by posting each record to the Gateway server, whose request log
# keeps them after the client has restarted: the road from "checking" to the
# restart takes well under a second, too short to watch through the driver.
RECORD_PATH = "/__road/progress"
LISTEN = ("const done = arguments[arguments.length - 1];"
          "const sink = arguments[1] + arguments[2];"
          "const byId = id => document.getElementById(id);"
          "let n = 0;"
          "const record = r => { r = Object.assign({n: n++, at: Date.now()}, r);"
          " fetch(sink, {method: 'POST', body: JSON.stringify(r), keepalive: true}).catch(() => {}); return r; };"
          "window.__roadEvents = [];"
          "new MutationObserver(() => record({percentText: byId('autoUpdatePercentText').textContent}))"
          ".observe(byId('autoUpdatePercentText'), {childList: true, characterData: true, subtree: true});"
          "window.__EMBERWICK__.listen(arguments[0], e => window.__roadEvents.push(record({event: e.payload,"
          " page: {pane: !byId('autoUpdatePane').hidden, backHidden: byId('autoUpdateBackBtn').hidden,"
          " ver: byId('autoUpdateVer').textContent}})))"
          ".then(() => done(true), e => done(String(e)));")


# A release that cannot start: signed like any other, announced as 9.0.0.
BROKEN_VERSION = "9.0.0"


def kept_program(appimage):
    return os.path.join(os.path.dirname(appimage), "." + os.path.basename(appimage) + ".previous")


def windows_named_emberwick(display, pid=None):
    args = ["xdotool", "search", "--onlyvisible"] + (["--pid", str(pid)] if pid else []) + ["--name", "^Emberwick$"]
    out = subprocess.run(args, env={"DISPLAY": display, "PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                         timeout=10)
    return out.stdout.split()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sign(package, key, trusted_comment=None):
    """Base64 of the minisign signature file, as a manifest carries it."""
    sig = package + ".minisig"
    args = ["minisign", "-S", "-s", key, "-m", package, "-x", sig]
    if trusted_comment is not None:
        args += ["-t", trusted_comment]
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, capture_output=True)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


def manifest(version, entries):
    """entries: platform key -> (package name, signature)."""
    return {"version": version, "notes": "Test release", "pub_date": "2025-01-01T00:00:00Z",
            "platforms": {key: {"url": PKG + name, "signature": sig} for key, (name, sig) in entries.items()}}


def proc_env(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    except OSError:
        return {}


def proc_exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def proc_comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class UpdateRoadTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        missing = [name for name, value in (("EW_E2E_NEXT_CLIENT", NEXT_CLIENT), ("EW_E2E_UPDATE_KEY", UPDATE_KEY))
                   if not value or not os.path.isfile(value)]
        if missing:
            raise unittest.SkipTest(f"{', '.join(missing)} not set or missing: the update road needs the "
                                    "test build's newer client and update key (tests/cmake/update_road.cmake)")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.packages = os.path.join(self.work_dir, "packages")
        os.makedirs(self.packages)
        # Whatever this test started carries its home directory in the environment.
        self.addCleanup(self.end_processes_of_this_test)

    # --- processes ---

    def processes_of_this_test(self):
        home = self.home.encode()
        return [int(p) for p in os.listdir("/proc")
                if p.isdigit() and int(p) != os.getpid() and alive(int(p))
                and proc_env(int(p)).get(b"HOME") == home]

    def end_processes_of_this_test(self):
        pids = self.processes_of_this_test()
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(alive(p) for p in pids):
            time.sleep(0.05)
        for pid in pids:
            if alive(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)

    def restarted_client(self, exe, old_pid):
        """The process the restart started: its executable is exe, its home ours."""
        def find():
            found = [p for p in self.processes_of_this_test() if p != old_pid and proc_exe(p) == exe]
            return found[0] if len(found) == 1 else None
        return wait_until(find, 15, message=f"one restarted client running {exe}")

    def stop_restarted_client(self, pid):
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not alive(pid), 10, message=f"the restarted client {pid} to end")
        self.quit_client()
        wait_until(lambda: not self.processes_of_this_test(), 10,
                   message="every process of this test (client, web and network processes) to end")

    # --- the page ---

    def launch_program(self, program, **kwargs):
        self.client = program  # the harness starts whatever self.client names
        return self.launch(**kwargs)

    def enter_server(self, newer_release=True):
        self.wait_ready_to_enter(newer_release)
        self.click("directWebviewBtn")
        self.wait_url(lambda u: u == CHAT_PREFIX + CLIENT_VERSION, message="the chat page")

    def sign_in_for_a_day(self):
        """A session cookie with an expiry, as the Gateway gives after sign-in."""
        self.driver.get(f"{DEFAULT_ORIGIN}/auth/session?max_age=86400&app_ver={CLIENT_VERSION}")
        self.wait_url(lambda u: u == CHAT_PREFIX + CLIENT_VERSION, message="the chat page, signed in")
        self.wait_text("sessionState", "signed-in")

    def listen_from_server_link(self, link, target):
        """Clicks a reserved link of the chat page and records the launcher's progress events.

        The launcher's server check is held up so the recording listener is in place
        before the update command sends its first event."""
        gw = self.gateways[list(self.gateways)[0]]
        gw.control(switches={HEALTH: {"delayMs": HEALTH_DELAY_MS, "times": 1}})
        self.click(link)
        self.wait_url(lambda u: u == target, message=target)
        wait_until(lambda: self.js("return typeof window.__EMBERWICK__ === 'object'"), 5,
                   message="the bridge on the launcher page")
        self.assertIs(self.driver.execute_async_script(LISTEN, EVENT, DEFAULT_ORIGIN, RECORD_PATH), True)

    def follow_until_gone(self, gw, timeout=90):
        """Waits for the client to restart; returns (events, percent texts) as the page recorded them.

        Events reach the page asynchronously, and the process ends 300 ms after sending
        "restarting": when delivery lags, the last ones die undelivered with it."""
        wait_until(lambda: not alive(self.client_pid), timeout, interval=0.2, message="the client to restart")
        time.sleep(0.5)  # records already posted are still on their way to the server
        found = sorted((r["body"] for r in gw.requests(RECORD_PATH, "POST")), key=lambda r: r["n"])
        events = [dict(r["event"], at=r["at"], page=r["page"]) for r in found if "event" in r]
        return events, [r["percentText"] for r in found if "percentText" in r]

    def check_events(self, events, package_size):
        states = [e["state"] for e in events]
        self.assertEqual(states[0], "checking", states)
        download_end = 1
        while download_end < len(states) and states[download_end] == "downloading":
            download_end += 1
        self.assertIn(states[download_end:], ([], ["installing"], ["installing", "restarting"]), states)
        fixed = {"checking": (2, "Đang kiểm tra gói cập nhật có chữ ký số Ed25519..."),
                 "installing": (97, "Đã xác thực chữ ký số. Đang tự động cài đặt bản nâng cấp..."),
                 "restarting": (100, "Cập nhật hoàn tất! Đang tự khởi động lại ứng dụng...")}
        for e in events:
            if e["state"] in fixed:
                self.assertEqual((e["percent"], e["detail"], e["downloadedBytes"], e["totalBytes"]),
                                 fixed[e["state"]] + (0, 0))
        downloading = events[1:download_end]
        percents = [e["percent"] for e in downloading]
        self.assertEqual(percents, sorted(set(percents)), "one event per whole percent, rising")
        self.assertTrue(all(3 <= p <= 94 for p in percents), percents)
        self.assertTrue(all(e["totalBytes"] == package_size and 0 < e["downloadedBytes"] <= package_size
                            for e in downloading))
        self.assertEqual({e["detail"] for e in downloading}, {"Đang tải gói cập nhật chính thức..."} if downloading
                         else set())
        if states[download_end:]:
            # Events arrive in order: the page that saw "installing" saw the whole download.
            self.assertTrue(downloading, states)
            self.assertEqual((percents[-1], downloading[-1]["downloadedBytes"]), (94, package_size))

    def serve_slowly(self, gw, name):
        # Spread over about half a second, so the page gets the download's events as
        # they come rather than in one burst at the end.
        path = os.path.join(self.packages, name)
        gw.control(packages={name: {"file": path, "chunkBytes": os.path.getsize(path) // 40 + 1,
                                    "chunkDelayMs": 12}})

    def check_no_temp_dirs(self, *extra_dirs):
        for where in (os.path.join(self.home, "tmp"), os.path.join(self.home, ".cache"), *extra_dirs):
            left = [n for n in os.listdir(where) if n.startswith(TEMP_PREFIXES)]
            self.assertEqual(left, [], f"temporary directories left in {where}")

    def report(self, road, events, gw, name, package_size):
        """Prints how long the road took, for the run's log."""
        checking = events[0]["at"] / 1000
        first_seq = gw.requests("/downloads/pkg/" + name)[-1]["seq"]
        later = [r for r in gw.requests() if r["seq"] > first_seq and r["path"] != RECORD_PATH]
        first = later[0]
        chat = [r for r in later if r["path"] == "/" and f"app_ver={NEXT_VERSION}" in r["query"]][0]
        package = gw.requests("/downloads/pkg/" + name)[-1]["time"]
        print(f"\n[update road: {road}] package {package_size} bytes ({package_size / 1048576:.1f} MiB), "
              f"served in about 0.5 s; page saw {len(events)} events ({events[-1]['state']} last); "
              f"'checking' -> package request: {package - checking:.2f} s; "
              f"-> first request of the restarted client ({first['method']} {first['path']}): "
              f"{first['time'] - checking:.2f} s; -> chat page at {NEXT_VERSION}: {chat['time'] - checking:.2f} s",
              file=sys.stderr)

    # --- the roads ---

    def test_appimage_is_replaced_in_place_and_restarts_into_the_new_version(self):
        # (package form, permission bits of the installed file before, of the archive
        # entry, of the installed file after, whether the client runs from inside a mounted
        # image as the AppImage runtime starts it, or is the AppImage file itself)
        cases = [
            # the old file's bits, without write for the group
            ("elf", 0o775, None, 0o755, False),
            # the old file's bits again, whatever the entry says
            ("tar.gz", 0o750, 0o777, 0o750, True),
        ]
        for index, (form, old_mode, entry_mode, new_mode, mounted) in enumerate(cases):
            with self.subTest(form=form, mounted=mounted):
                if index:
                    self.use_fresh_home()
                try:
                    self.run_appimage_road(form, old_mode, entry_mode, new_mode, mounted)
                finally:
                    self.end_processes_of_this_test()
                    self.quit_client()
                    for port in list(self.gateways):
                        self.stop_gateway(port)

    def use_fresh_home(self):
        # Each road starts with empty local storage, like a first start.
        self.home_count += 1
        self.home = os.path.join(self.work_dir, f"home-{self.home_count}")
        self._make_home()

    def run_appimage_road(self, form, old_mode, entry_mode, new_mode, mounted):
        app_dir = os.path.join(self.work_dir, f"apps-{form}")
        os.makedirs(app_dir)
        appimage = os.path.join(app_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, old_mode)
        old_sum = sha256(appimage)
        self.assertNotEqual(old_sum, sha256(NEXT_CLIENT))
        program, env = appimage, self.appimage_env(appimage, program=appimage)
        if mounted:
            # The restart must start the AppImage file, not the program it ran from.
            mount = os.path.join(self.work_dir, f"mount-{form}")
            program = os.path.join(mount, "usr", "bin", "emberwick")
            os.makedirs(os.path.dirname(program))
            shutil.copyfile(self.__class__.client, program)
            os.chmod(program, 0o755)
            env["APPDIR"] = mount

        if form == "elf":
            name = "Emberwick-1.2.0-x86_64"
            shutil.copyfile(NEXT_CLIENT, os.path.join(self.packages, name))
        else:
            name = "Emberwick-1.2.0-x86_64.AppImage.tar.gz"
            with tarfile.open(os.path.join(self.packages, name), "w:gz") as tar:
                info = tarfile.TarInfo("README")
                info.size = 6
                tar.addfile(info, io.BytesIO(b"hello\n"))
                info = tar.gettarinfo(NEXT_CLIENT, "Emberwick.AppImage")
                info.mode = entry_mode
                with open(NEXT_CLIENT, "rb") as f:
                    tar.addfile(info, f)
        package = os.path.join(self.packages, name)
        size = os.path.getsize(package)
        signature = sign(package, UPDATE_KEY, f"timestamp:{int(time.time())}\tversion:v{NEXT_VERSION}")
        gw = self.start_gateway(packageDir=self.packages, releases={"version": NEXT_VERSION},
                                manifest=manifest(NEXT_VERSION, {"linux-x86_64": (name, signature)}))
        self.serve_slowly(gw, name)

        self.launch_program(program, extra_env=env)
        self.enter_server()
        self.sign_in_for_a_day()
        old_pid = self.client_pid
        self.listen_from_server_link("linkAutoUpdate", UPDATE_URL)
        events, percents = self.follow_until_gone(gw)

        self.check_events(events, size)
        self.assertEqual({(e["page"]["pane"], e["page"]["backHidden"], e["page"]["ver"]) for e in events},
                         {(True, False, f"v{CLIENT_VERSION} -> {NEXT_VERSION}")}, "the update pane throughout")
        shown = [int(p.rstrip("%")) for p in percents]
        self.assertEqual(shown, sorted(shown), f"the bar never goes back: {percents}")
        self.assertEqual(percents[0], "2%")
        self.assertEqual(gw.requests(MANIFEST)[-1]["headers"].get("Accept"), "application/json")
        self.assertEqual(gw.requests("/downloads/pkg/" + name)[-1]["headers"].get("Accept"),
                         "application/octet-stream")

        # The restart runs the new file at the same path, which enters the server by itself, still signed in.
        chat = wait_until(lambda: [r for r in gw.requests("/") if r["query"] == f"app_client=1&app_ver={NEXT_VERSION}"],
                          60, message=f"the restarted client's chat page at {NEXT_VERSION}")
        self.assertTrue(chat[0]["knownSession"], "the session cookie outlives the update's restart")
        pid = self.restarted_client(os.path.realpath(appimage), old_pid)
        self.assertEqual(os.stat(f"/proc/{pid}/exe").st_ino, os.stat(appimage).st_ino)
        self.assertEqual(proc_env(pid).get(b"APPIMAGE"), appimage.encode())
        # The watcher's own variable stays with it; the new client passes its hand-over on to
        # none of its own processes.
        self.assertNotIn(b"EMBERWICK_RESTART_WATCH", proc_env(pid))
        helpers = wait_until(lambda: self._children(pid), 10, message="the new client's web processes")
        self.assertEqual([h for h in helpers if b"EMBERWICK_READY_FD" in proc_env(h)], [])
        self.assertEqual(sha256(appimage), sha256(NEXT_CLIENT))
        self.assertEqual(os.stat(appimage).st_mode & 0o777, new_mode)
        # The old program was kept until the new one was up; then it went, and the watcher (the
        # old process) with it.
        wait_until(lambda: not alive(old_pid), 10, message="the watcher to end once the new client is up")
        self.assertEqual(sorted(os.listdir(app_dir)), ["Emberwick.AppImage"])
        self.assertEqual(windows_named_emberwick(self.xvfb.display), windows_named_emberwick(self.xvfb.display, pid))
        if mounted:
            self.assertEqual(sha256(program), old_sum, "the mounted program is not what gets replaced")
        self.check_no_temp_dirs()
        self.report(f"AppImage, {form}", events, gw, name, size)
        self.stop_restarted_client(pid)

    def test_appimage_from_a_release_host_of_static_files(self):
        """The package and its control file come from nginx serving plain files, one range
        per request, behind redirects that carry nginx's page: the delta road rebuilds the
        newer client from the installed one, and the restart runs it."""
        app_dir = os.path.join(self.work_dir, "apps-static")
        os.makedirs(app_dir)
        appimage = os.path.join(app_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, 0o755)
        site = os.path.join(self.work_dir, "site")
        os.makedirs(os.path.join(site, "releases"))
        name = f"Emberwick-{NEXT_VERSION}-x86_64.AppImage"
        package = os.path.join(site, "releases", name)
        shutil.copyfile(NEXT_CLIENT, package)
        subprocess.run(["zsyncmake", "-u", name, "-o", package + ".zsync", package], check=True,
                       capture_output=True, cwd=os.path.dirname(package))
        signature = sign(package, UPDATE_KEY, f"timestamp:{int(time.time())}\tversion:{NEXT_VERSION}")
        port = free_port()
        host = f"http://127.0.0.1:{port}"
        nginx = Nginx(self.work_dir, [static_site(site, port, max_ranges=1, redirects=[
            (f"/dl/{name}", f"/releases/{name}", 302), (f"/dl/{name}.zsync", f"/releases/{name}.zsync", 302)])]).start()
        self.addCleanup(nginx.stop)
        entry = {"url": f"{host}/dl/{name}", "signature": signature, "zsync": f"{host}/dl/{name}.zsync"}
        gw = self.start_gateway(releases={"version": NEXT_VERSION}, manifest={
            "version": NEXT_VERSION, "platforms": {"linux-x86_64": entry}})

        self.launch_program(appimage, extra_env=self.appimage_env(appimage, program=appimage))
        self.enter_server()
        self.sign_in_for_a_day()
        old_pid = self.client_pid
        self.listen_from_server_link("linkAutoUpdate", UPDATE_URL)
        events, _ = self.follow_until_gone(gw)
        self.assertEqual(events[-1]["state"], "restarting", events[-3:])
        wait_until(lambda: [r for r in gw.requests("/") if r["query"] == f"app_client=1&app_ver={NEXT_VERSION}"],
                   60, message=f"the restarted client's chat page at {NEXT_VERSION}")
        pid = self.restarted_client(os.path.realpath(appimage), old_pid)
        self.assertEqual(sha256(appimage), sha256(NEXT_CLIENT))

        log = nginx.requests()
        ranges = [r for r in log if r["path"] == f"/releases/{name}" and r["status"] == 206]
        self.assertTrue(ranges and all("," not in r["range"] for r in ranges), log)
        self.assertEqual(len({r["connection"] for r in ranges}), 1, "one kept connection for the ranges")
        self.assertEqual([r for r in log if r["path"] == f"/releases/{name}" and not r["range"]], [],
                         "the whole package was fetched")
        sent = sum(r["sent"] for r in ranges)
        size = os.path.getsize(package)
        print(f"\n[update road: static release host, one range per request] {len(ranges)} ranges, "
              f"{sent} of {size} bytes ({100 * sent / size:.1f} %)", file=sys.stderr)
        self.assertLess(sent, size)
        self.check_no_temp_dirs()
        self.stop_restarted_client(pid)

    # --- a release that cannot start ---

    def test_a_release_that_cannot_start_is_undone(self):
        # (how the release fails, the readiness limit the test gives the watcher)
        cases = [("exits at once", None), ("never gets ready", 4000)]
        # The desktop's notification service, on a bus of the test's own.
        bus = SessionBus(self.work_dir).start()
        self.addCleanup(bus.stop)
        service = NotificationService(bus.address).start()
        self.addCleanup(service.stop)
        for index, (failure, limit_ms) in enumerate(cases):
            with self.subTest(failure=failure):
                if index:
                    self.use_fresh_home()
                try:
                    self.run_undone_road(failure, limit_ms, bus, service)
                finally:
                    self.end_processes_of_this_test()
                    self.quit_client()
                    for port in list(self.gateways):
                        self.stop_gateway(port)

    def broken_release(self, tag, hangs):
        """A signed tar.gz whose AppImage is a program that records its start, then exits or hangs."""
        started = os.path.join(self.work_dir, f"broken-{tag}-started")
        script = ("#!/bin/sh\n"
                  f"date +%s.%N >> '{started}'\n"
                  + ("exec sleep 300\n" if hangs else "exit 127\n")).encode()
        name = f"Emberwick-{BROKEN_VERSION}-{tag}.AppImage.tar.gz"
        package = os.path.join(self.packages, name)
        with tarfile.open(package, "w:gz") as tar:
            info = tarfile.TarInfo("Emberwick.AppImage")
            info.size, info.mode = len(script), 0o755
            tar.addfile(info, io.BytesIO(script))
        signature = sign(package, UPDATE_KEY, f"timestamp:{int(time.time())}\tversion:{BROKEN_VERSION}")
        return name, signature, started

    def run_undone_road(self, failure, limit_ms, bus, service):
        tag = "hangs" if limit_ms else "exits"
        notified_before = len(service.calls()[0])

        app_dir = os.path.join(self.work_dir, f"apps-{tag}")
        os.makedirs(app_dir)
        appimage = os.path.join(app_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, 0o755)
        old_sum = sha256(appimage)
        name, signature, started = self.broken_release(tag, hangs=bool(limit_ms))
        gw = self.start_gateway(packageDir=self.packages, releases={"version": BROKEN_VERSION},
                                manifest=manifest(BROKEN_VERSION, {"linux-x86_64": (name, signature)}))
        env = self.appimage_env(appimage, program=appimage)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        if limit_ms:
            env["EMBERWICK_TEST_READY_LIMIT_MS"] = str(limit_ms)

        self.launch_program(appimage, extra_env=env)
        old_pid = self.client_pid
        self.wait_pane("readyPane")
        self.wait_text("updateTitle", f"[CẬP NHẬT MỚI // {BROKEN_VERSION}]")
        self.click("openUpdateBtn")

        # The broken program starts (from the path, as the new version), then the old one comes back.
        failed_start = float(wait_until(lambda: read_text(started).strip(), 60,
                                        message="the release that cannot start to be started").split()[0])
        limit = (limit_ms or 30000) / 1000
        window = wait_until(
            lambda: [(p, w) for p in self.processes_of_this_test() if p != old_pid
                     and proc_exe(p) == os.path.realpath(appimage) for w in windows_named_emberwick(self.xvfb.display, p)],
            limit + 30, interval=0.05, message="the old program's window, started again")
        window_at = time.time()
        pid = window[0][0]

        # Byte for byte the program that updated, with its bits, alone in its directory.
        self.assertEqual(sha256(appimage), old_sum)
        self.assertEqual(os.stat(appimage).st_mode & 0o777, 0o755)
        self.assertEqual(sorted(os.listdir(app_dir)), ["Emberwick.AppImage"])
        self.check_no_temp_dirs()
        # Started again as the process that updated was started.
        self.assertEqual(proc_env(pid).get(b"APPIMAGE"), appimage.encode())
        self.assertEqual(proc_env(pid).get(b"APPDIR"), env["APPDIR"].encode())
        self.assertEqual(proc_env(pid).get(b"DBUS_SESSION_BUS_ADDRESS"), bus.address.encode())
        self.assertNotIn(b"EMBERWICK_READY_FD", proc_env(pid))
        # It probes the Gateway again.
        wait_until(lambda: [r for r in gw.requests(HEALTH) if r["time"] > failed_start], 20,
                   message="the old program's health check")
        # The user is told, on the desktop and on standard error.
        summary, body = f"Không thể khởi động phiên bản {BROKEN_VERSION}", f"Đã khôi phục phiên bản {CLIENT_VERSION}."
        notified = wait_until(lambda: service.calls()[0][notified_before:], 10, message="the notification")
        self.assertEqual([(n["app_name"], n["summary"], n["body"]) for n in notified], [("Emberwick", summary, body)])
        with open(self.driver_log, encoding="utf-8", errors="replace") as f:
            self.assertIn(f"{summary}. {body}\n", f.read())
        # One window; the watcher (the old process) and the broken program are gone, nothing is left waiting.
        wait_until(lambda: not alive(old_pid), 10, message="the watcher to end")
        self.assertEqual(windows_named_emberwick(self.xvfb.display), [window[0][1]])
        self.assertEqual([p for p in self.processes_of_this_test() if proc_comm(p) == "sleep"], [])
        print(f"\n[undone: {failure}] failed start -> the old program's window: {window_at - failed_start:.2f} s"
              f" (readiness limit {limit:.0f} s)", file=sys.stderr)

    def test_a_start_removes_what_an_unfinished_watch_left(self):
        # A watcher killed before it finished leaves the old program beside the new one.
        app_dir = os.path.join(self.work_dir, "apps")
        os.makedirs(app_dir)
        appimage = os.path.join(app_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, 0o755)
        with open(kept_program(appimage), "wb") as f:
            f.write(b"\x7fELF an older program")
        self.start_gateway()
        self.launch_program(appimage, extra_env=self.appimage_env(appimage, program=appimage))
        self.wait_pane("readyPane")
        wait_until(lambda: os.listdir(app_dir) == ["Emberwick.AppImage"], 15,
                   message="the start to remove the kept program once it is up")

    def test_update_goes_on_when_the_update_screen_loses_its_web_process(self):
        appimage = os.path.join(self.work_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, 0o755)
        name = "Emberwick-1.2.0-x86_64"
        package = os.path.join(self.packages, name)
        shutil.copyfile(NEXT_CLIENT, package)
        gw = self.start_gateway(packageDir=self.packages, releases={"version": NEXT_VERSION},
                                manifest=manifest(NEXT_VERSION, {"linux-x86_64": (name, sign(package, UPDATE_KEY))}))
        # Spread over about four seconds, so the web process can end mid-download.
        gw.control(packages={name: {"file": package, "chunkBytes": os.path.getsize(package) // 40 + 1,
                                    "chunkDelayMs": 100}})
        self.launch_program(appimage, extra_env=self.appimage_env(appimage, appimage))
        self.enter_server()
        old_pid = self.client_pid
        self.click("linkAutoUpdate")
        self.wait_url(lambda u: u == UPDATE_URL, message=UPDATE_URL)
        gw.wait_for_request("/downloads/pkg/" + name, timeout=20)

        web = self.engine_process("WebKitWebProcess")
        os.kill(web, signal.SIGKILL)
        gone = time.time()
        # The update screen comes back, and its update request joins the running one:
        # one manifest, one download, then the restart into the new version.
        wait_until(lambda: [r for r in gw.requests(HEALTH) if r["time"] > gone], 10,
                   message="the update screen's server check after the web process ended")
        wait_until(lambda: [r for r in gw.requests("/") if r["query"] == f"app_client=1&app_ver={NEXT_VERSION}"],
                   60, message=f"the restarted client's chat page at {NEXT_VERSION}")
        pid = self.restarted_client(os.path.realpath(appimage), old_pid)
        self.assertEqual(len(gw.requests("/downloads/pkg/" + name)), 1)
        self.assertEqual(len(gw.requests(MANIFEST)), 1)
        self.assertEqual(sha256(appimage), sha256(NEXT_CLIENT))
        self.stop_restarted_client(pid)

    def test_debian_package_is_installed_through_pkexec_and_restarts(self):
        reason = self.debian_road_unavailable()
        if reason:
            self.skipTest(reason)
        current = self.only_deb("current")
        nxt = self.only_deb("next")
        subprocess.run(["dpkg", "-i", current], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["dpkg", "-r", DEB_NAME], capture_output=True)
        self.assertEqual(self.deb_version(), CLIENT_VERSION)
        self.fake_pkexec_that_runs_its_arguments()

        name = os.path.basename(nxt)
        shutil.copyfile(nxt, os.path.join(self.packages, name))
        # A plain program under the generic key: a Debian install must pick its own key.
        shutil.copyfile(NEXT_CLIENT, os.path.join(self.packages, "Emberwick-1.2.0-x86_64"))
        entries = {"linux-x86_64-deb": (name, sign(os.path.join(self.packages, name), UPDATE_KEY)),
                   "linux-x86_64": ("Emberwick-1.2.0-x86_64",
                                    sign(os.path.join(self.packages, "Emberwick-1.2.0-x86_64"), UPDATE_KEY))}
        gw = self.start_gateway(packageDir=self.packages, releases={"version": NEXT_VERSION},
                                manifest=manifest(NEXT_VERSION, entries))
        self.serve_slowly(gw, name)

        self.launch_program(INSTALLED)
        self.enter_server()
        old_pid = self.client_pid
        self.listen_from_server_link("linkAutoUpdate", UPDATE_URL)
        events, _ = self.follow_until_gone(gw, timeout=180)
        size = os.path.getsize(nxt)
        self.check_events(events, size)

        wait_until(lambda: [r for r in gw.requests("/") if r["query"] == f"app_client=1&app_ver={NEXT_VERSION}"],
                   60, message=f"the restarted client's chat page at {NEXT_VERSION}")
        pid = self.restarted_client(INSTALLED, old_pid)
        self.assertEqual(self.deb_version(), NEXT_VERSION)
        dpkg_calls = [c for c in self.desktop.calls() if c[0] == "pkexec"]
        self.assertEqual(len(dpkg_calls), 1, self.desktop.calls())
        self.assertEqual(dpkg_calls[0][1:3], ["dpkg", "-i"])
        self.assertEqual(os.path.basename(dpkg_calls[0][3]), "package.deb")
        self.assertEqual([c[0] for c in self.desktop.calls() if c[0] in ("zenity", "kdialog", "sudo")], [])
        self.assertEqual(gw.requests("/downloads/pkg/Emberwick-1.2.0-x86_64"), [])
        self.check_no_temp_dirs()
        self.report("Debian package", events, gw, name, size)
        self.stop_restarted_client(pid)

    def debian_road_unavailable(self):
        if os.geteuid() != 0:
            return "the Debian road installs a package with dpkg and needs root"
        if not shutil.which("dpkg"):
            return "dpkg is not installed"
        status = os.path.join(ROAD_DIR, "deb-status.txt")
        if os.path.exists(status):
            with open(status, encoding="utf-8") as f:
                return "no Debian packages to install: " + f.read().strip()
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Status}", DEB_NAME], capture_output=True, text=True)
        if "installed" in installed.stdout and "not-installed" not in installed.stdout:
            return f"{DEB_NAME} is already installed on this machine; not replacing it"
        return None

    def only_deb(self, which):
        folder = os.path.join(ROAD_DIR, which)
        debs = [n for n in os.listdir(folder) if n.endswith(".deb")] if os.path.isdir(folder) else []
        if len(debs) != 1:
            self.fail(f"expected one .deb in {folder}, found {debs}")
        return os.path.join(folder, debs[0])

    @staticmethod
    def deb_version():
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", DEB_NAME],
                              capture_output=True, text=True).stdout.strip()

    def fake_pkexec_that_runs_its_arguments(self):
        # Stands in for a confirmed authentication; like pkexec it runs the tool
        # with a clean administrator PATH (dpkg looks for ldconfig there).
        path = os.path.join(self.desktop.bin_dir, "pkexec")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"{{ printf 'pkexec'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; }}"
                    f" >> '{self.desktop.log_path}'\n"
                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin exec \"$@\"\n")
        os.chmod(path, 0o755)

    def test_refused_packages_leave_the_program_untouched(self):
        other_key = os.path.join(self.work_dir, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(self.work_dir, "other.pub"), "-s", other_key],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        # Enough of a program to pass for one, should a refusal ever let it through.
        fake = os.path.join(self.packages, "Emberwick-1.2.0-x86_64")
        with open(fake, "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + b"\0" * 120)
        # A correctly signed program for AArch64 (e_machine 183): verified, then refused.
        aarch64 = os.path.join(self.packages, "Emberwick-1.2.0-aarch64")
        with open(aarch64, "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + b"\0" * 9 + b"\x02\x00\xb7\x00" + b"\0" * 108)
        # (package, signing key, trusted comment, the refusal's text, whether it was verified first)
        cases = [
            (fake, other_key, None, "The signature was created with a different key than the one provided", False),
            (fake, UPDATE_KEY, "version:9.9.9",
             "The update was signed for version 9.9.9 but the update endpoint announced version 1.2.0. "
             "The endpoint response may have been tampered with to force installing a different release.", False),
            (aarch64, UPDATE_KEY, f"version:{NEXT_VERSION}", "the update is built for another processor", True),
        ]
        appimage = os.path.join(self.work_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, 0o755)
        before = sha256(appimage)
        gw = self.start_gateway(packageDir=self.packages, releases={"version": NEXT_VERSION})
        self.launch_program(appimage, extra_env=self.appimage_env(appimage, program=appimage))
        self.wait_pane("readyPane")
        self.wait_text("updateTitle", f"[CẬP NHẬT MỚI // {NEXT_VERSION}]")
        self.assertIs(self.driver.execute_async_script(LISTEN, EVENT, DEFAULT_ORIGIN, RECORD_PATH), True)
        button = "openUpdateBtn"
        for package, key, comment, verifier_text, verified in cases:
            with self.subTest(verifier_text=verifier_text):
                gw.control(manifest=manifest(NEXT_VERSION, {"linux-x86_64": (os.path.basename(package),
                                                                             sign(package, key, comment))}))
                self.js("window.__roadEvents.length = 0")
                self.click(button)
                button = "autoUpdateRetryBtn"  # later cases go through the retry button
                self.wait_text("autoUpdateStatusText", FAILED + verifier_text + RETRY_HINT, timeout=20)
                self.assertEqual(self.text("autoUpdatePercentText"), "0%")
                self.assertEqual(self.text("autoUpdateSizeText"), "Gián đoạn")
                self.assertFalse(self.hidden("autoUpdateRetryBtn"))
                self.assertEqual(self.visible_pane(), "autoUpdatePane")
                states = [e["event"]["state"] for e in self.js("return window.__roadEvents")]
                self.assertEqual(states[0], "checking")
                self.assertEqual("installing" in states, verified)
                self.assertEqual(sha256(appimage), before)
                self.assertEqual(os.stat(appimage).st_mode & 0o777, 0o755)
                self.check_no_temp_dirs(self.work_dir)
                self.assertTrue(alive(self.client_pid))
        self.assertEqual([p for p in self.processes_of_this_test() if proc_exe(p) == os.path.realpath(appimage)],
                         [self.client_pid], "no restart after a refusal")

    def test_forced_update_from_the_server_page_hides_the_way_back(self):
        refused = os.path.join(self.packages, "Emberwick-1.2.0-x86_64")
        with open(refused, "wb") as f:
            f.write(b"\x7fELF\x02\x01\x01" + b"\0" * 120)
        other_key = os.path.join(self.work_dir, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(self.work_dir, "other.pub"), "-s", other_key],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        refusing = manifest(NEXT_VERSION, {"linux-x86_64": (os.path.basename(refused), sign(refused, other_key))})
        # (manifest, status text afterwards, back button hidden afterwards, pane the back button leads to)
        cases = [
            (manifest(CLIENT_VERSION, {}), UP_TO_DATE, False, "forceUpdatePane"),
            (refusing, FAILED + "The signature was created with a different key than the one provided" + RETRY_HINT,
             True, None),
        ]
        appimage = os.path.join(self.work_dir, "Emberwick.AppImage")
        shutil.copyfile(self.__class__.client, appimage)
        os.chmod(appimage, 0o755)
        before = sha256(appimage)
        gw = self.start_gateway(packageDir=self.packages)
        for answer, status, back_hidden, back_to in cases:
            with self.subTest(status=status):
                gw.control(health={"latestRelease": None}, manifest=answer, switches={MANIFEST: None})
                self.client = appimage
                self.relaunch(fresh_home=True, extra_env=self.appimage_env(appimage))
                self.enter_server(newer_release=False)
                # The server now requires the release; the manifest answers late so the
                # page can be seen while the command runs.
                gw.control(health={"latestRelease": {"version": NEXT_VERSION, "forceUpdate": True}},
                           switches={MANIFEST: {"delayMs": 1500}})
                self.listen_from_server_link("linkForceUpdate", FORCED_UPDATE_URL)
                self.wait_pane("autoUpdatePane", timeout=10)
                self.assertEqual(self.text("statusTagText"), "UPDATE // REQUIRED")
                self.assertTrue(self.hidden("autoUpdateBackBtn"))
                self.assertEqual(self.text("autoUpdateVer"), f"v{CLIENT_VERSION} -> {NEXT_VERSION}")
                self.wait_text("autoUpdateStatusText", status, timeout=20)
                self.assertEqual(self.hidden("autoUpdateBackBtn"), back_hidden)
                self.assertEqual(self.hidden("autoUpdateRetryBtn"), status == UP_TO_DATE)
                self.assertEqual(sha256(appimage), before)
                if back_to:
                    self.click("autoUpdateBackBtn")
                    self.wait_pane(back_to)
                self.assertTrue(self.current_url().startswith(FORCED_UPDATE_URL))


if __name__ == "__main__":
    unittest.main()
