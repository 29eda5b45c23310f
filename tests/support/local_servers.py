"""Helper processes shared by the e2e harness and the benchmarks: Xvfb and the
local Gateway server with its control API. Everything listens on 127.0.0.1."""

import json
import os
import select
import subprocess
import time
import urllib.request

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
GATEWAY_PY = os.path.join(REPO, "gateway", "server.py")
PYTHON = "/usr/bin/python3"
XVFB = "/usr/bin/Xvfb"

# Nothing here may go through a proxy: all traffic is loopback.
for _name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
    os.environ.pop(_name, None)
LOCAL = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def wait_until(predicate, timeout=10.0, interval=0.05, message="condition"):
    """Polls predicate until it returns something truthy; returns that value."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
        except Exception as error:  # a page between loads answers with errors
            last = error
        else:
            if last:
                return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {message}; last value: {last!r}")
        time.sleep(interval)


def stop_process(proc):
    """Ends a helper process: politely first, then for good."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_listening(proc, what):
    """The port from the "LISTENING <port>" line a local server prints once it is up."""
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    line = proc.stdout.readline().decode() if ready else ""
    if not line.startswith("LISTENING "):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{what} did not start (is its port busy?)")
    return int(line.split()[1])


def display_lock_owner(number):
    """The pid in the X server's lock file for display `number`, or None while there is none."""
    try:
        with open(f"/tmp/.X{number}-lock") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def answers(display):
    """Whether an X client can open `display` now."""
    try:
        from Xlib import display as xdisplay
        from Xlib.error import DisplayError
    except ImportError:  # a Python without python3-xlib: the socket file has to do
        return True
    try:
        xdisplay.Display(display).close()
        return True
    except (DisplayError, OSError):
        return False


class Xvfb:
    """A private X display; `first_display` keeps separate users of this machine apart."""

    def __init__(self, log_path=None, first_display=90, screen="1920x1080x24"):
        self.log_path = log_path
        self.first_display = first_display
        self.screen = screen
        self.proc = None
        self.display = None

    def start(self):
        for n in range(self.first_display, 400):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
            proc = subprocess.Popen([XVFB, f":{n}", "-screen", "0", self.screen, "-nolisten", "tcp"],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if self.log_path:
                log.close()
            deadline = time.monotonic() + 10
            while proc.poll() is None and time.monotonic() < deadline:
                # The socket file alone proves nothing: a run in another network namespace
                # that started on this number at the same moment makes it too, and our
                # clients would reach its server through it until that run ends. The
                # display is ours when the lock names our server.
                owner = display_lock_owner(n)
                if owner is not None and owner != proc.pid:
                    break
                # Nor is the socket file proof that the server answers yet: a client that
                # connects between its bind and its listen is refused.
                if owner == proc.pid and os.path.exists(f"/tmp/.X11-unix/X{n}") and answers(f":{n}"):
                    self.proc, self.display = proc, f":{n}"
                    return self
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            # Lost a race for this display number; try the next one.
        raise RuntimeError("could not start Xvfb on any display" + (f"; see {self.log_path}" if self.log_path else ""))

    def stop(self):
        stop_process(self.proc)


class Gateway:
    """One local Gateway server process and its control API."""

    def __init__(self, port, work_dir, settings=None):
        self.port = port
        self.origin = f"http://127.0.0.1:{port}"
        self.settings = settings or {}
        self.work_dir = work_dir
        self.log_path = os.path.join(work_dir, f"gateway-{port}.log")
        self.proc = None

    def start(self):
        config = os.path.join(self.work_dir, f"gateway-{self.port}.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump(self.settings, f)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([PYTHON, GATEWAY_PY, "--port", str(self.port), "--config", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        log.close()
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("LISTENING "):
            self.stop()
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                detail = f.read().strip()
            raise RuntimeError(f"the Gateway server could not start on 127.0.0.1:{self.port} "
                               f"(is the port busy?): {detail or 'no output'}")
        return self

    def stop(self):
        stop_process(self.proc)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None

    @property
    def running(self):
        return self.proc is not None

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.origin + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with LOCAL.open(req, timeout=10) as resp:
            return json.loads(resp.read())

    def control(self, **changes):
        """Changes what the server answers (same keys as its --config file)."""
        return self._call("POST", "/__control", changes)

    def state(self):
        return self._call("GET", "/__control")

    def requests(self, path=None, method=None):
        log = self._call("GET", "/__control/requests")["requests"]
        return [r for r in log if (path is None or r["path"] == path)
                and (method is None or r["method"] == method)]

    def first(self, path):
        """Server time of the first logged GET of path, or None."""
        for entry in self.requests(path, "GET"):
            return entry["time"]
        return None

    def wait_for_request(self, path, method=None, count=1, timeout=10):
        return wait_until(lambda: (lambda found: found if len(found) >= count else None)(
            self.requests(path, method)), timeout, message=f"{count} request(s) for {path} on {self.origin}")
