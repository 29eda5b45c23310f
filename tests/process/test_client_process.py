"""The real client process under Xvfb: window, first page, exit status, restart."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import fcntl
import unittest

from Xlib import X, display as xdisplay, protocol

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from gateway.server import GatewayServer  # noqa: E402
from harness import MACHINE_LOCK, Xvfb  # noqa: E402

CLIENT = os.environ.get("EW_CLIENT", "")
DEFAULT_PORT = 27801  # the test build's default Gateway origin


def guards_for_this_machine():
    """The variables the client's GPU guards set here when the user sets none."""
    found = {}
    if os.path.exists("/proc/driver/nvidia/version"):
        found["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
    dri = os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []
    if not any(name.startswith("renderD") for name in dri):
        found["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        found["GDK_GL"] = "disable"
    return found


def read_report(path):
    """pid, live and start rendering variables from the client's display report, or None."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    report = {"pid": None, "live": {}, "start": {}}
    for line in lines:
        key, _, value = line.partition("=")
        if key == "pid":
            report["pid"] = int(value)
        elif key.startswith(("live:", "start:")):
            kind, name = key.split(":", 1)
            report[kind][name] = value
    return report


class ClientUnderXvfb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The e2e tests use the same loopback ports; share their machine-wide lock.
        cls.lock = open(MACHINE_LOCK, "a")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if not CLIENT or not os.access(CLIENT, os.X_OK):
            raise unittest.SkipTest("EW_CLIENT does not name the client executable")
        cls.xvfb_dir = tempfile.mkdtemp(prefix="ew-xvfb-")
        cls.xvfb = Xvfb(os.path.join(cls.xvfb_dir, "xvfb.log")).start()
        cls.display = cls.xvfb.display
        cls.x = xdisplay.Display(cls.display)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.xvfb.stop()
        shutil.rmtree(cls.xvfb_dir, ignore_errors=True)
        cls.lock.close()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ew-home-")
        self.gateway = GatewayServer(DEFAULT_PORT).start()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(5)
            p.stderr.close()
        self.gateway.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "DISPLAY": self.display, "XDG_RUNTIME_DIR": self.home,
               "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
               "XDG_DATA_HOME": os.path.join(self.home, ".local/share")}
        env.update(extra)
        return env

    def start(self, *args, **env):
        p = subprocess.Popen([CLIENT, *args], env=self.env(**env), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def client_windows(self):
        found = []
        root = self.x.screen().root
        name_atom = self.x.intern_atom("_NET_WM_NAME")
        for w in root.query_tree().children:
            try:
                name = w.get_wm_name()
                if not name:
                    prop = w.get_full_property(name_atom, 0)
                    name = prop.value.decode() if prop else None
                attrs = w.get_attributes()
            except Exception:
                continue
            if name == "Emberwick" and attrs.map_state == X.IsViewable:
                found.append(w)
        return found

    def wait_for(self, predicate, timeout=20.0, what="condition"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what}")

    def health_requests(self):
        return [r for r in self.gateway.state.request_log() if r.get("path") == "/gateway/health"]

    def close_window(self, window):
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.x.flush()

    def test_window_first_page_and_exit_status(self):
        started = time.monotonic()
        p = self.start()
        windows = self.wait_for(self.client_windows, what="the client window")
        self.assertEqual(len(windows), 1)
        geometry = windows[0].get_geometry()
        self.assertEqual((geometry.width, geometry.height), (1280, 840))
        hints = windows[0].get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height), (360, 560))
        # The launcher document ran its script: its health check reached the default Gateway.
        first = self.wait_for(self.health_requests, what="the launcher's health request")[0]
        print(f"\nstart-up: exec to first health request {1000 * (time.monotonic() - started):.0f} ms")
        self.assertEqual(first.get("headers", {}).get("Origin"), "ember://localhost")
        # libcurl and its dependency tree are for the updater: nothing on the way to
        # the launcher loads them.
        with open(f"/proc/{p.pid}/maps") as f:
            self.assertEqual({line.split()[-1] for line in f if "libcurl" in line}, set())
        self.close_window(windows[0])
        self.assertEqual(p.wait(10), 0)

    def test_second_start_gives_independent_window(self):
        a = self.start()
        self.wait_for(lambda: len(self.client_windows()) == 1, what="first window")
        b = self.start()
        self.wait_for(lambda: len(self.client_windows()) == 2, what="second window")
        self.assertNotEqual(a.pid, b.pid)
        a.terminate()
        a.wait(10)
        self.wait_for(lambda: len(self.client_windows()) == 1, what="the first window to go")
        self.assertIsNone(b.poll())

    def test_restart_from_worker_thread_starts_same_program_with_same_arguments(self):
        record = os.path.join(self.home, "restart.log")
        first = self.start("alpha", "--beta", EMBERWICK_TEST_RESTART_ONCE=record)
        self.assertEqual(first.wait(20), 0)
        def record_lines():
            with open(record) as f:
                lines = f.read().splitlines()
            return lines if len(lines) >= 2 else None
        lines = self.wait_for(record_lines, what="the restarted client")
        self.assertTrue(lines[0].startswith("start pid="))
        self.assertTrue(lines[1].startswith("restarted pid="))
        self.assertTrue(lines[0].endswith(" alpha --beta") and lines[1].endswith(" alpha --beta"))
        new_pid = int(lines[1].split()[1].split("=")[1])
        self.assertNotEqual(new_pid, first.pid)
        self.wait_for(self.client_windows, what="the restarted window")
        os.kill(new_pid, 15)

    def test_restart_starts_the_appimage_only_when_it_is_the_clients_own(self):
        # A stand-in AppImage that only records that it was started.
        appimage = os.path.join(self.home, "Other.AppImage")
        client_dir = os.path.dirname(os.path.realpath(CLIENT))
        cases = [
            ("inherited from another AppImage", os.path.join(self.home, "mnt-other"), "restarted"),
            ("APPIMAGE without APPDIR", None, "restarted"),
            ("the client's own image", client_dir, "appimage"),
        ]
        for name, appdir, expected in cases:
            with self.subTest(name):
                record = os.path.join(self.home, f"restart-{expected}-{appdir is None}.log")
                with open(appimage, "w") as f:
                    f.write(f"#!/bin/sh\necho \"appimage $*\" >> '{record}'\n")
                os.chmod(appimage, 0o755)
                env = {"EMBERWICK_TEST_RESTART_ONCE": record, "APPIMAGE": appimage}
                if appdir:
                    env["APPDIR"] = appdir
                first = self.start("alpha", **env)
                self.assertEqual(first.wait(20), 0)

                def second_line():
                    with open(record) as f:
                        lines = f.read().splitlines()
                    return lines[1] if len(lines) >= 2 else None
                line = self.wait_for(second_line, what="the restarted program")
                self.assertEqual(line.split()[0], expected, line)
                self.assertTrue(line.endswith(" alpha"), line)
                if expected == "restarted":
                    os.kill(int(line.split()[1].split("=")[1]), 15)
                    self.wait_for(lambda: not self.client_windows(), what="the restarted window to go")

    def test_gpu_guards_follow_the_machine_and_a_restart_gets_the_start_environment(self):
        compositing_on = {"WEBKIT_DISABLE_COMPOSITING_MODE": "0"}
        # (variables the user sets, rendering variables live in the client, as recorded at its start)
        cases = [
            ({}, guards_for_this_machine(), {}),
            (compositing_on, compositing_on, compositing_on),
        ]
        for n, (user, live, start) in enumerate(cases):
            with self.subTest(user=user):
                record = os.path.join(self.home, f"restart-{n}.log")
                report = os.path.join(self.home, f"display-{n}.txt")
                first = self.start(EMBERWICK_TEST_RESTART_ONCE=record, EMBERWICK_TEST_DISPLAY_REPORT=report, **user)
                self.assertEqual(first.wait(20), 0)
                def restarted_pid():
                    with open(record) as f:
                        lines = f.read().splitlines()
                    return int(lines[1].split()[1].split("=")[1]) if len(lines) >= 2 else None
                pid = self.wait_for(restarted_pid, what="the restarted client")
                # The restarted process writes its own report once its window exists.
                shown = self.wait_for(lambda: (lambda r: r if r and r["pid"] == pid else None)(read_report(report)),
                                      what="the restarted client's report")
                os.kill(pid, 15)
                self.wait_for(lambda: not self.client_windows(), what="the restarted window to go")
                self.assertEqual(shown["live"], live)
                self.assertEqual(shown["start"], start)

    def test_configuration_without_window_entry_ends_with_setup_failure(self):
        p = self.start(EMBERWICK_TEST_NO_WINDOW_ENTRY="1")
        _, err = p.communicate(timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("Failed to setup app: error encountered during setup hook: missing main window config", err)
        self.assertEqual(self.client_windows(), [])

    def test_no_display_ends_with_toolkit_failure(self):
        env = self.env()
        env["DISPLAY"] = ":9999"
        p = subprocess.run([CLIENT], env=env, capture_output=True, text=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertTrue(p.stderr.startswith("Failed to initialize gtk backend!"), p.stderr)


if __name__ == "__main__":
    unittest.main()
