"""The plain client (no driver) on an official page, under a real window manager,
driven with real keys and mouse (xdotool). The page reports what it sees to the
Gateway (POST /__report), since no driver can ask it."""

import json
import os
import subprocess

from harness import DEFAULT_ORIGIN, HERE, PYTHON, E2ETestCase, stop_process, wait_until

HTML = "text/html; charset=utf-8"
AUTOCONNECT_KEY = "lf_kerno_autoconnect_v1"
REPORT = "/__report"
# The page side of reporting: report(kind, data) posts one JSON record.
REPORTER = """<script>
window.report = (kind, data) => fetch("/__report", {method: "POST", keepalive: true,
  body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
addEventListener("load", () => report("ready", document.title));
</script>"""


def page(body, title="Chat"):
    return {"body": f"<!doctype html><html><head><meta charset=\"utf-8\"><title>{title}</title>{REPORTER}"
                    f"</head><body>{body}</body></html>", "contentType": HTML}


class DesktopWindowTest(E2ETestCase):
    window_manager = True

    def start_plain(self, switches, extra_env=None, first="/"):
        """Remembers the server through a driven start, then starts the client on its
        own; it enters the official page at `first` by itself."""
        self.gw = self.start_gateway(switches=switches)
        self.launch()
        self.js("window.localStorage.setItem(arguments[0], arguments[1]);", AUTOCONNECT_KEY, DEFAULT_ORIGIN)
        self.quit_client()
        env = self.client_env()
        env.update(extra_env or {})
        log = open(os.path.join(self.work_dir, "client.log"), "ab")
        self.plain = subprocess.Popen([self.client], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(stop_process, self.plain)
        self.wait_report("ready", 30)
        self.window = wait_until(self._client_window, 10, message="the client window")
        self.activate()
        return self.plain

    def _client_window(self):
        ids = self.client_windows_named("^Emberwick$")
        return ids[0] if ids else None

    def x(self, *argv, check=True, input_bytes=None):
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.xvfb.display, "HOME": self.home, "LANG": "C.UTF-8"}
        done = subprocess.run(argv, env=env, input=input_bytes, capture_output=True, timeout=30)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv[0]} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode(errors="replace")

    def activate(self):
        self.x("xdotool", "windowactivate", "--sync", self.window)
        wait_until(lambda: self.x("xdotool", "getactivewindow", check=False).strip() == self.window, 10,
                   message="the client window to be active")

    def focus_at(self, x, y):
        """A real click into a field that reports its "focus"; returns once it has."""
        count = len(self.reports("focus"))
        self.click_at(x, y)
        self.wait_report("focus", count=count + 1)

    def key(self, *keys):
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def type_text(self, text):
        self.x("xdotool", "type", "--delay", "20", text)

    def click_at(self, x, y):
        """A real click at window coordinates."""
        self.x("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def reports(self, kind=None):
        found = []
        for r in self.gw.requests(REPORT, "POST"):
            body = r.get("body")
            if isinstance(body, str):
                try:
                    body = json.loads(body)
                except ValueError:
                    continue
            if isinstance(body, dict) and (kind is None or body.get("kind") == kind):
                found.append(body.get("data"))
        return found

    def wait_report(self, kind, timeout=10, count=1):
        return wait_until(lambda: (lambda got: got if len(got) >= count else None)(self.reports(kind)), timeout,
                          message=f"{count} {kind!r} report(s) from the page")

    def xprop(self, name):
        return self.x("xprop", "-id", self.window, name, check=False)

    def restart_plain(self, extra_env=None):
        """Starts the client on its own again, into the same remembered server."""
        env = self.client_env()
        env.update(extra_env or {})
        before = len(self.reports("ready"))
        log = open(os.path.join(self.work_dir, "client.log"), "ab")
        self.plain = subprocess.Popen([self.client], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self.addCleanup(stop_process, self.plain)
        self.wait_report("ready", 30, count=before + 1)
        self.window = wait_until(self._client_window, 10, message="the client window")
        self.activate()

    def client_windows_named(self, name):
        """The client's shown windows whose name matches (all conditions must hold: --all)."""
        return self.x("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.plain.pid), "--name", name,
                      check=False).split()

    def fullscreen(self):
        return "_NET_WM_STATE_FULLSCREEN" in self.xprop("_NET_WM_STATE")

    def other_window(self, *files):
        """Another program's window (it can take the focus, and drag `files`)."""
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.xvfb.display, "HOME": self.home, "NO_AT_BRIDGE": "1"}
        proc = subprocess.Popen([PYTHON, os.path.join(HERE, "drag_source.py"), *files], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop_process, proc)
        self.addCleanup(proc.stdout.close)
        if proc.stdout.readline().strip() != "READY":
            raise AssertionError("the other window did not show")
        window = wait_until(lambda: self.x("xdotool", "search", "--all", "--onlyvisible", "--pid", str(proc.pid),
                                           "--name", "^drag-source$", check=False).split(), 10,
                            message="the other window")[0]
        return proc, window


class AccessibilityBus:
    """The accessibility bus of a private session bus, as a desktop session starts it."""

    def __init__(self, bus, env):
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._registered, 15, message="the accessibility bus")
        return self

    def _registered(self):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                             env=self.env, capture_output=True, text=True, timeout=10)
        return "boolean true" in out.stdout

    def tree(self, application):
        """The application's accessible objects (role, name, states, attributes, text)."""
        out = subprocess.run([PYTHON, os.path.join(HERE, "accessible_tree.py"), application], env=self.env,
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"reading the accessibility tree failed: {out.stderr[-2000:]}")
        return json.loads(out.stdout)

    def stop(self):
        stop_process(self.proc)
