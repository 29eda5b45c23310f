"""End-to-end harness: the real client under Xvfb, driven through WebKitWebDriver.

Each test gets a fresh home directory (so local storage starts empty), fake
desktop programs first on PATH (so no real browser or package tool is ever
started), and local Gateway servers on the two loopback origins the e2e build
has compiled in. Run with Debian's /usr/bin/python3, which has selenium.
"""

import contextlib
import fcntl
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import warnings

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.remote.webdriver import WebDriver as RemoteWebDriver
from selenium.webdriver.webkitgtk.service import Service as WebKitGTKService

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "gateway"))
sys.path.insert(0, REPO)
import server as gateway  # noqa: E402  (match code and challenge helpers)
# Xvfb and the Gateway server process, shared with the benchmarks; the proxy
# variables are dropped there, since all traffic is loopback.
from tests.support.local_servers import PYTHON, Gateway, Xvfb, stop_process, wait_until  # noqa: E402,F401
from tests.support.window_manager import WindowManager  # noqa: E402

DRIVER = "/usr/bin/WebKitWebDriver"
APP_NAME = "Emberwick"
# The driven client's version: set by the test definitions, else the project's own.
CLIENT_VERSION = os.environ.get("EW_E2E_CLIENT_VERSION") or gateway.client_version()

# The e2e build compiles these two origins in; the servers must sit exactly there.
# Below the kernel's ephemeral range (32768-60999): a port in it can be taken as the
# source port of one of the client's own connections, and the next server fails to bind.
DEFAULT_PORT = 27801
FALLBACK_PORT = 27802
DEFAULT_ORIGIN = f"http://127.0.0.1:{DEFAULT_PORT}"
FALLBACK_ORIGIN = f"http://127.0.0.1:{FALLBACK_PORT}"
LAUNCHER_ORIGIN = "ember://localhost"
# The fixed ports are shared by every checkout on this machine; separate test
# runs take turns through this lock.
MACHINE_LOCK = os.path.join(tempfile.gettempdir(), "emberwick-e2e.lock")
MACHINE_LOCK_WAIT_S = 900

PANES = ("autoConnectPane", "readyPane", "ticketPane", "offlinePane", "forceUpdatePane", "autoUpdatePane")
BROWSER_OPENERS = ("xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open", "powershell.exe")
# Installers and password dialogs fail unless a test says otherwise, so nothing
# is ever installed for real.
INSTALL_TOOLS = ("pkexec", "sudo", "zenity", "kdialog")

# A stuck client must fail the test, not hang it.
RemoteConnection.set_timeout(60)


class DriverWithService(webdriver.WebKitGTK):
    """The WebKitGTK driver on a service the caller made: selenium 4.8's own class makes
    its service itself, with no way to give the driver an environment but this
    process's own."""

    def __init__(self, service, options, keep_alive):  # noqa: super().__init__ would start another service
        self.service = service
        service.start()
        try:
            RemoteWebDriver.__init__(self, command_executor=service.service_url, options=options,
                                     keep_alive=keep_alive)
        except BaseException:
            service.stop()
            raise
        self._is_remote = False


class FakeDesktop:
    """Stand-ins for the programs the client may start; each call is logged."""

    def __init__(self, root):
        self.bin_dir = os.path.join(root, "bin")
        self.log_path = os.path.join(root, "desktop-calls.log")
        os.makedirs(self.bin_dir)
        open(self.log_path, "w").close()
        for name in BROWSER_OPENERS + INSTALL_TOOLS:
            self._write(name, 1 if name in INSTALL_TOOLS else 0)

    def _write(self, name, default_exit):
        path = os.path.join(self.bin_dir, name)
        q = lambda s: "'" + s.replace("'", "'\\''") + "'"  # noqa: E731
        with open(path, "w") as f:
            # The variables before the call's line, so a call seen in the log has them written.
            f.write("#!/bin/sh\n"
                    f"/usr/bin/env -0 > {q(path + '.env')}\n"
                    f"{{ printf '%s' {q(name)}; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; }}"
                    f" >> {q(self.log_path)}\n"
                    f"code=$(cat {q(path + '.exit')} 2>/dev/null || echo {default_exit})\n"
                    f"pause=$(cat {q(path + '.sleep')} 2>/dev/null) && sleep \"$pause\"\n"
                    "exit \"$code\"\n")
        os.chmod(path, 0o755)

    def set_exit(self, name, code):
        with open(os.path.join(self.bin_dir, name + ".exit"), "w") as f:
            f.write(str(code))

    def set_sleep(self, name, seconds):
        """The program keeps running this long before it exits, as a browser started in its place would."""
        with open(os.path.join(self.bin_dir, name + ".sleep"), "w") as f:
            f.write(str(seconds))

    def environment(self, name):
        """The variables the last start of this program got."""
        with open(os.path.join(self.bin_dir, name + ".env"), encoding="utf-8", errors="replace") as f:
            return dict(entry.split("=", 1) for entry in f.read().split("\0") if "=" in entry)

    def calls(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]

    def opened_urls(self):
        """URLs handed to any browser opener, in order."""
        return [call[-1] for call in self.calls() if call[0] in BROWSER_OPENERS and len(call) > 1]

    def wait_for_opened(self, count=1, timeout=10):
        return wait_until(lambda: (lambda urls: urls if len(urls) >= count else None)(self.opened_urls()),
                          timeout, message=f"{count} URL(s) opened in the system browser")


class E2ETestCase(unittest.TestCase):
    """Base class: start Gateway servers, then launch(), then drive the window."""

    xvfb = None
    class_dir = None
    xvfb_screen = "1920x1080x24"  # a class whose window is larger on screen asks for more
    # A class that needs focus, activation or full screen as a desktop has them asks for a manager.
    window_manager = False
    wm = None

    @classmethod
    def setUpClass(cls):
        cls.client = os.environ.get("EW_E2E_CLIENT", "")
        if not cls.client or not os.access(cls.client, os.X_OK):
            raise RuntimeError("EW_E2E_CLIENT must name the e2e client build (EW_WEBDRIVER=ON, "
                               f"origins {DEFAULT_ORIGIN} and {FALLBACK_ORIGIN}); got {cls.client!r}")
        cls.lock_file = open(MACHINE_LOCK, "a")
        wait_until(lambda: cls._try_lock(), MACHINE_LOCK_WAIT_S, interval=0.5,
                   message=f"other e2e runs to release {MACHINE_LOCK}")
        # unittest runs no tearDownClass after a failed setUpClass: without this the
        # lock stays taken and the module's next class waits for it until ctest gives up.
        try:
            cls.class_dir = tempfile.mkdtemp(prefix="ew-e2e-x-")
            cls.xvfb = Xvfb(os.path.join(cls.class_dir, "xvfb.log"), screen=cls.xvfb_screen).start()
            if cls.window_manager:
                cls.wm = WindowManager(cls.xvfb.display, cls.class_dir).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _try_lock(cls):
        try:
            fcntl.flock(cls.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    @classmethod
    def tearDownClass(cls):
        if cls.wm:
            cls.wm.stop()
            cls.wm = None
        if cls.xvfb:
            cls.xvfb.stop()
            cls.xvfb = None
        if cls.class_dir:
            shutil.rmtree(cls.class_dir, ignore_errors=True)
            cls.class_dir = None
        cls.lock_file.close()  # releases the machine lock

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        bad_before = len(result.failures) + len(result.errors)
        self.work_dir = tempfile.mkdtemp(prefix="ew-e2e-")
        try:
            super().run(result)
        finally:
            if len(result.failures) + len(result.errors) > bad_before:
                self._dump_logs()
            if os.environ.get("EW_E2E_KEEP"):
                print(f"\nkept {self.work_dir}", file=sys.stderr)
            else:
                shutil.rmtree(self.work_dir, ignore_errors=True)
        return result

    def _make_home(self):
        for sub in ("", ".config", ".local/share", ".cache", ".local/state", "tmp"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)

    def setUp(self):
        self.home_count = 1
        self.home = os.path.join(self.work_dir, "home-1")
        self._make_home()
        self.runtime_dir = os.path.join(self.work_dir, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700)
        self.desktop = FakeDesktop(self.work_dir)
        self.gateways = {}
        self.driver = None
        self.client_pid = None
        self.driver_log = os.path.join(self.work_dir, "driver-and-client.log")

    def appimage_copy(self):
        """A throwaway copy of the client to run as an AppImage install, which can update itself."""
        appimage = os.path.join(self.work_dir, "Emberwick-test.AppImage")
        if not os.path.exists(appimage):
            shutil.copy2(self.client, appimage)
        return appimage

    def appimage_env(self, appimage, program=None):
        """What the AppImage runtime gives the program it starts: APPIMAGE names the image and
        APPDIR the directory the running program (by default the one launched) lies in."""
        return {"APPIMAGE": appimage, "APPDIR": os.path.dirname(os.path.realpath(program or self.client))}

    def tearDown(self):
        self.quit_client()
        for gw in self.gateways.values():
            gw.stop()

    def _dump_logs(self):
        for name in sorted(os.listdir(self.work_dir)):
            path = os.path.join(self.work_dir, name)
            if name.endswith(".log") and os.path.isfile(path) and os.path.getsize(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    tail = f.read()[-4000:]
                print(f"\n----- {name} (last 4000 chars) -----\n{tail}", file=sys.stderr)

    # --- servers ---

    def start_gateway(self, port=DEFAULT_PORT, **settings):
        """Starts a Gateway server on one of the compiled-in ports; settings as its --config."""
        if port in self.gateways:
            raise AssertionError(f"a Gateway server already runs on {port}")
        gw = Gateway(port, self.work_dir, settings).start()
        self.gateways[port] = gw
        return gw

    def stop_gateway(self, port):
        self.gateways.pop(port).stop()

    # --- the client ---

    def client_env(self):
        env = {
            "HOME": self.home,
            "PATH": f"{self.desktop.bin_dir}:/usr/bin:/bin",
            "DISPLAY": self.xvfb.display,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local/state"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "TMPDIR": os.path.join(self.home, "tmp"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # Under Xvfb WebKit's GPU painting runs on Mesa's software GL, whose shader
            # compiles block the page for a second or more on each fresh home; painting
            # on the CPU keeps the page's timing close to a real desktop's.
            "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
        }
        return env

    def relaunch(self, fresh_home=False, **kwargs):
        """Ends the client and starts it again, by default keeping its local storage."""
        self.quit_client()
        if fresh_home:
            self.home_count += 1
            self.home = os.path.join(self.work_dir, f"home-{self.home_count}")
            self._make_home()
        return self.launch(**kwargs)

    def launch(self, extra_env=None, wait_for_launcher=True, keep_alive=False):
        """Starts the client through WebKitWebDriver with the per-test environment.

        keep_alive reuses one connection to the driver for every command: the driver
        keeps a descriptor for each connection it was ever sent, so a long run of
        commands without it ends when the driver runs out of descriptors."""
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.client
        options.set_capability("browserName", APP_NAME)
        env = self.client_env()
        env.update(extra_env or {})
        # The driver passes its own environment on to the client it starts. It is given
        # to the driver alone: this process's environment stays as it is for the threads
        # and programs the test runs meanwhile.
        service = WebKitGTKService(executable_path=DRIVER, port=0, log_path=self.driver_log, env=env)
        with warnings.catch_warnings():
            # selenium 4.8 calls a connection without keep-alive deprecated.
            warnings.simplefilter("ignore", DeprecationWarning)
            self.driver = DriverWithService(service, options, keep_alive)
        self.client_pid = next(iter(self._children(self.driver.service.process.pid)), None)
        if wait_for_launcher:
            wait_until(lambda: self.current_url().startswith(LAUNCHER_ORIGIN + "/"), 15,
                       message="the launcher page")
            wait_until(lambda: self.js("return document.readyState") == "complete", 15,
                       message="the launcher page to finish loading")
        return self.driver

    @staticmethod
    def _children(parent_pid):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent_pid:
                found.append(int(entry))
        return found

    def _descendants(self, pid):
        result, queue = [], [pid]
        while queue:
            kids = self._children(queue.pop())
            result += kids
            queue += kids
        return result

    def engine_process(self, name):
        """The pid of the client's own engine helper (WebKitWebProcess, WebKitNetworkProcess), found through
        its parent, or None while there is none."""
        for pid in self._children(self.client_pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if comm == name[:15]:  # the kernel keeps 15 characters of the name
                return pid
        return None

    def quit_client(self):
        # The client's web and network processes must be gone too before the
        # home directory they write into is removed.
        pids = []
        if self.client_pid:
            pids = [self.client_pid] + self._descendants(self.client_pid)
            self.client_pid = None
        if self.driver is not None:
            driver, self.driver = self.driver, None
            with contextlib.suppress(Exception):
                driver.quit()
            with contextlib.suppress(Exception):
                driver.service.stop()
        for pid in pids:
            for sig in (None, signal.SIGTERM, signal.SIGKILL):
                if sig is not None:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, sig)
                if self._gone(pid, 5):
                    break

    @staticmethod
    def _gone(pid, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return True
            except OSError:
                return True
            time.sleep(0.05)
        return False

    # --- reading and driving the page ---

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def current_url(self):
        return self.driver.current_url

    def element(self, element_id):
        """textContent, className and hidden of one element, or None when it does not exist."""
        return self.js(
            "const e = document.getElementById(arguments[0]);"
            "return e ? {text: e.textContent, className: e.className, hidden: e.hidden} : null;",
            element_id)

    def text(self, element_id):
        e = self.element(element_id)
        return None if e is None else e["text"].strip()

    def class_of(self, element_id):
        e = self.element(element_id)
        return None if e is None else e["className"]

    def hidden(self, element_id):
        e = self.element(element_id)
        return None if e is None else e["hidden"]

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def visible_pane(self):
        # All panes in one call: read one by one, they can come from two documents
        # when the window moves to another launcher page in between.
        panes = self.js("return arguments[0].filter(id => { const e = document.getElementById(id);"
                        " return e && e.hidden === false; })", list(PANES))
        if len(panes) > 1:
            raise AssertionError(f"more than one pane visible: {panes}")
        return panes[0] if panes else None

    def wait_text(self, element_id, expected, timeout=10):
        wait_until(lambda: self.text(element_id) == expected, timeout,
                   message=f"#{element_id} to read {expected!r} (now {self.text(element_id)!r})")

    def wait_pane(self, pane, timeout=10):
        wait_until(lambda: self.visible_pane() == pane, timeout,
                   message=f"pane {pane} (now {self.visible_pane()!r})")

    def wait_ready_to_enter(self, newer_release=False):
        """The ready pane, settled. A newer release's banner appears above the pane a moment
        after it and moves the buttons down; a click made in that moment lands where the
        button was and does nothing."""
        self.wait_pane("readyPane")
        if newer_release:
            wait_until(lambda: self.hidden("updateBanner") is False, message="the update banner")

    def wait_url(self, predicate, timeout=10, message="URL"):
        seen = []

        def check():
            url = self.current_url()
            seen.append(url)
            return url if predicate(url) else None
        try:
            return wait_until(check, timeout, message=message)
        except AssertionError as error:
            # The URL the window stood at says more than the predicate's None.
            raise AssertionError(f"{error}; last URL: {seen[-1] if seen else None!r}") from None

    def local_storage(self, key):
        return self.js("return window.localStorage.getItem(arguments[0]);", key)
