"""A week of use in twenty minutes: the real client under Xvfb, driven through
WebKitWebDriver against the local Gateway servers, while its process is sampled
once a second.

Run by `bench/run --only soak`; it needs the e2e build (EW_WEBDRIVER=ON, the
loopback origins) that ./run-tests makes in build-test/. Every count and the
whole run are bounded; it stops by itself and prints one table.
"""

import collections
import contextlib
import faulthandler
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402
from harness import DEFAULT_ORIGIN, LAUNCHER_ORIGIN, E2ETestCase, wait_until  # noqa: E402

HEALTH = "/gateway/health"
MANIFEST = "/downloads/api/updater/latest.json"
OPEN_EXTERNAL = "/__app_open_external?url=https%3A%2F%2Fexample.org%2Fsoak"
UPDATE = "/__app_auto_update"
UP_TO_DATE = "Ứng dụng của bạn đã ở phiên bản mới nhất!"
FAILED = "Cài đặt tự động thất bại: "

# What a week of use does, and how long the run may take at the most.
TARGETS = {"bridge": 10000, "reserved": 5000, "entries": 500, "failed_checks": 200,
           "update_checks": 100, "refused_updates": 20, "web_process_ends": 2}
MINUTES = 20
# Rests in which the client must fall back to its idle thread count.
REST_EVERY_ROUNDS = 25
REST_S = 5


def client_build():
    client = os.environ.get("EW_E2E_CLIENT") or os.path.join(REPO, "build-test", "native", "emberwick")
    if not os.access(client, os.X_OK):
        raise SystemExit(f"{client} is missing: run ./run-tests first (it builds the e2e client there), "
                         "or name the client in EW_E2E_CLIENT")
    return client


# --- sampling ---

def read_status(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
    except OSError:
        return None
    return fields


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


# Threads that others start on first use and keep or let linger: GLib's pool threads
# wait up to 15 s for more work; the script engine's collector helpers stay once the
# first collection has run.
LINGERING_THREADS = ("pool-", "HeapHelper", "ollector Thread")


def thread_names(pid):
    """Names of the process's threads, without the lingering ones."""
    names = collections.Counter()
    with contextlib.suppress(OSError):
        for t in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/task/{t}/comm") as f:
                names[f.read().strip()] += 1
    return collections.Counter({n: c for n, c in names.items()
                                if not any(n.startswith(p) or n.endswith(p) for p in LINGERING_THREADS)})


def own_threads(pid):
    return sum(thread_names(pid).values())


class Sampler(threading.Thread):
    """Once a second: RSS, threads and descriptors of the client process, and the
    RSS of its web and network processes, each kept as (seconds since start, value)."""

    def __init__(self, pid, children_of, csv_path):
        super().__init__(daemon=True)
        self.pid, self.children_of = pid, children_of
        # Written as it goes, so a run that ends early still leaves its figures.
        self.csv = open(csv_path, "w", encoding="utf-8")
        self.csv.write("seconds,client_rss_mib,client_threads,client_fds,web_rss_mib,network_rss_mib\n")
        self.t0 = time.monotonic()
        self.samples = []  # (t, rss MiB, threads, fds, web RSS MiB, network RSS MiB)
        self.halt = threading.Event()

    def one(self):
        st = read_status(self.pid)
        if st is None:
            return None
        web = net = 0.0
        for kid in self.children_of(self.pid):
            kst = read_status(kid) or {}
            rss = int(kst.get("VmRSS", "0 kB").split()[0]) / 1024
            name = comm(kid)
            if name.startswith("WebKitWebProces"):
                web += rss
            elif name.startswith("WebKitNetworkPr"):
                net += rss
        return (time.monotonic() - self.t0, int(st["VmRSS"].split()[0]) / 1024, int(st["Threads"]),
                fd_count(self.pid), web, net)

    def run(self):
        while not self.halt.wait(1.0):
            sample = self.one()
            if sample:
                self.samples.append(sample)
                self.csv.write(",".join(f"{v:.2f}" if isinstance(v, float) else str(v) for v in sample) + "\n")
                self.csv.flush()

    def at(self, seconds):
        for s in self.samples:
            if s[0] >= seconds:
                return s
        return self.samples[-1] if self.samples else None


def slope_mib_per_hour(samples, since):
    points = [(t, rss) for t, rss, *_ in samples if t >= since]
    if len(points) < 3:
        return float("nan")
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mr = sum(r for _, r in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    cov = sum((t - mt) * (r - mr) for t, r in points)
    return cov / var * 3600 if var else float("nan")


# --- the user ---

class Soak(E2ETestCase):
    """The e2e harness, driven by hand rather than by unittest."""

    def runTest(self):  # unittest wants one; the soak is driven from run_soak()
        pass

    def __init__(self, client, scale):
        super().__init__("runTest")
        self.client_path, self.scale = client, scale
        self.done = {k: 0 for k in TARGETS}
        self.targets = {k: max(1, round(v * scale)) for k, v in TARGETS.items()}
        # For trying the soak on a client without some road: EW_SOAK_SKIP=web_process_ends
        for skipped in filter(None, os.environ.get("EW_SOAK_SKIP", "").split(",")):
            self.targets[skipped] = 0
        self.rests = []  # (threads at the end of a rest, idle threads)

    def open_gateways(self):
        self.work_dir = tempfile.mkdtemp(prefix="ew-soak-")
        type(self).client = self.client_path
        self.setUp()
        pkg_dir = os.path.join(self.work_dir, "packages")
        os.makedirs(pkg_dir)
        with open(os.path.join(pkg_dir, "Emberwick.AppImage"), "wb") as f:
            f.write(b"\x7fELF" + os.urandom(256 * 1024))
        self.pkg_dir = pkg_dir
        self.up_to_date = {"version": harness.CLIENT_VERSION, "url": DEFAULT_ORIGIN + "/downloads/pkg/x",
                           "signature": "not checked for a release that is not newer"}
        for port in (harness.DEFAULT_PORT, harness.FALLBACK_PORT):
            self.start_gateway(port, packageDir=pkg_dir, manifest=self.up_to_date)

    def updatable_env(self):
        return self.appimage_env(self.appimage_copy())

    # One batch of page-native calls from the launcher: the capability command,
    # listen and unlisten, and the page's open operation (a fake opener takes it).
    BRIDGE_BATCH = """
const n = arguments[0], done = arguments[arguments.length - 1];
const b = window.__EMBERWICK__;
(async () => {
  let calls = 0, failures = 0;
  for (let i = 0; calls < n; i++) {
    try {
      const k = i % 10;
      if (k < 6) await b.invoke('get_auto_update_capability', {});
      else if (k < 9) { const unlisten = await b.listen('lf-desktop-update', () => {}); calls += 1; await unlisten(); }
      else await b.openUrl('https://example.org/soak-' + i);
    } catch (e) { failures += 1; }
    calls += 1;
  }
  done([calls, failures]);
})();
"""

    def bridge_burst(self, count):
        calls, failures = self.driver.execute_async_script(self.BRIDGE_BATCH, count)
        self.done["bridge"] += calls
        self.failures += failures

    def enter(self):
        self.wait_pane("readyPane", timeout=20)
        self.click("directWebviewBtn")
        self.wait_url(lambda u: u.startswith(DEFAULT_ORIGIN + "/?app_client=1"), timeout=20, message="chat")
        self.done["entries"] += 1

    def reserved_burst(self, count):
        # Open-external navigations keep the chat page; each one is cancelled by the guard.
        for _ in range(count):
            self.js("window.location.href = arguments[0];", DEFAULT_ORIGIN + OPEN_EXTERNAL)
            self.done["reserved"] += 1
        time.sleep(0.05)

    def back_to_launcher(self):
        self.js("window.location.href = arguments[0];", DEFAULT_ORIGIN + "/__kerno_launcher")
        self.done["reserved"] += 1
        self.wait_url(lambda u: u.startswith(LAUNCHER_ORIGIN + "/"), timeout=20, message="the launcher")
        self.wait_pane("readyPane", timeout=20)

    def update_screen(self, refused):
        """From the chat page to the update screen and back, as the server's update link does."""
        if refused:
            for gw in self.gateways.values():
                gw.control(manifest={"version": "99.0.0", "notes": "soak",
                                     "url": DEFAULT_ORIGIN + "/downloads/pkg/Emberwick.AppImage",
                                     "signature": self.bad_signature})
        self.js("window.location.href = arguments[0];", DEFAULT_ORIGIN + UPDATE)
        self.done["reserved"] += 1
        self.wait_url(lambda u: u.startswith(LAUNCHER_ORIGIN + "/index.html?auto_update=1"), 20,
                      message="the update screen")
        if refused:
            wait_until(lambda: (self.text("autoUpdateStatusText") or "").startswith(FAILED), 30,
                       message="the refused update")
            self.done["refused_updates"] += 1
            for gw in self.gateways.values():
                gw.control(manifest=self.up_to_date)
        else:
            wait_until(lambda: self.text("autoUpdateStatusText") == UP_TO_DATE, 30, message="up to date")
            self.done["update_checks"] += 1
        self.click("autoUpdateBackBtn")
        wait_until(lambda: self.visible_pane() == "readyPane" or self.current_url().startswith(DEFAULT_ORIGIN),
                   20, message="the way back from the update screen")
        if self.current_url().startswith(LAUNCHER_ORIGIN):
            self.enter()

    def failed_check(self):
        for gw in self.gateways.values():
            gw.control(switches={HEALTH: {"status": 503, "body": "{\"gateway\": \"down\"}"}})
        # Back to the launcher the way pages ask for it: a load of the launcher page
        # that the client did not start itself is cancelled.
        self.js("window.location.href = '/__kerno_launcher';")
        self.done["reserved"] += 1
        self.wait_pane("offlinePane", timeout=20)
        self.done["failed_checks"] += 1
        for gw in self.gateways.values():
            gw.control(switches={HEALTH: None})
        self.click("retryConnectBtn")
        self.wait_pane("readyPane", timeout=20)

    def end_web_process(self):
        """Kills the web process under the launcher and waits for the reloaded page's probe.
        The engine ends the driver's session with the process, so these come last and
        are watched through the Gateway's request log alone."""
        webs = [p for p in self._descendants(self.client_pid) if comm(p).startswith("WebKitWebProces")]
        if not webs:
            return
        gw = self.gateways[harness.DEFAULT_PORT]
        probes = len(gw.requests(HEALTH))
        os.kill(webs[0], signal.SIGKILL)
        gw.wait_for_request(HEALTH, count=probes + 1, timeout=30)
        self.done["web_process_ends"] += 1

    def catch_up(self, progress, deadline, actions):
        """Runs each action until its count keeps pace with the rounds done."""
        for kind, action in actions:
            while self.done[kind] < round(self.targets[kind] * progress) and time.monotonic() < deadline:
                before = self.done[kind]
                action()
                if self.done[kind] == before:
                    break

    def rest(self, idle_threads):
        time.sleep(REST_S)
        now = thread_names(self.client_pid)
        self.rests.append((sum(now.values()), idle_threads))
        extra = now - self.idle_names
        if extra:
            print(f"  threads above idle after the rest: {dict(extra)}", file=sys.stderr, flush=True)

    def run_soak(self, minutes):
        self.failures = 0
        key_dir = os.path.join(self.work_dir, "other-key")
        os.makedirs(key_dir)
        subprocess.run(["minisign", "-G", "-W", "-p", f"{key_dir}/k.pub", "-s", f"{key_dir}/k.key"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", f"{key_dir}/k.key", "-m",
                        os.path.join(self.pkg_dir, "Emberwick.AppImage"), "-x", f"{key_dir}/p.minisig"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import base64
        with open(f"{key_dir}/p.minisig", "rb") as f:
            self.bad_signature = base64.b64encode(f.read()).decode()

        self.launch(extra_env=self.updatable_env(), keep_alive=True)
        self.wait_pane("readyPane", timeout=20)
        csv_path = os.path.join(tempfile.gettempdir(), "emberwick-soak.csv")
        print(f"  samples go to {csv_path}", file=sys.stderr, flush=True)
        sampler = Sampler(self.client_pid, self._children, csv_path)
        # One of each first, so that workers started on first use count as idle.
        self.bridge_burst(20)
        self.enter()
        self.reserved_burst(2)
        self.back_to_launcher()
        time.sleep(REST_S)
        idle = sampler.one()
        self.idle_names = thread_names(self.client_pid)
        idle_threads = sum(self.idle_names.values())
        sampler.start()
        deadline = time.monotonic() + minutes * 60
        rounds = self.targets["entries"]
        per_round = {k: self.targets[k] / rounds for k in ("bridge", "reserved")}
        self.error = None
        try:
            # Spread over the time given, as a week of use is spread over days; a slower
            # machine simply runs behind and the deadline stops it.
            start, pace = time.monotonic(), minutes * 60 * 0.9 / rounds
            for r in range(rounds):
                if time.monotonic() > deadline:
                    break
                time.sleep(max(0.0, start + r * pace - time.monotonic()))
                want = lambda k: round(per_round[k] * (r + 1)) - self.done[k]  # noqa: E731
                if want("bridge") > 0:
                    self.bridge_burst(want("bridge"))
                self.enter()
                if want("reserved") > 1:
                    self.reserved_burst(want("reserved") - 1)
                progress = (r + 1) / rounds
                self.catch_up(progress, deadline, (("update_checks", lambda: self.update_screen(False)),
                                                   ("refused_updates", lambda: self.update_screen(True))))
                self.back_to_launcher()
                self.catch_up(progress, deadline, (("failed_checks", self.failed_check),))
                if (r + 1) % REST_EVERY_ROUNDS == 0:
                    self.rest(idle_threads)
                    print(f"  soak round {r + 1}/{rounds}: " +
                          ", ".join(f"{k} {self.done[k]}" for k in TARGETS), file=sys.stderr, flush=True)
            while self.done["web_process_ends"] < self.targets["web_process_ends"] and time.monotonic() < deadline:
                self.end_web_process()
                time.sleep(2)
        except Exception:  # the table still shows what the client did until then
            self.error = traceback.format_exc()
            print(self.error, file=sys.stderr, flush=True)
        finally:
            time.sleep(REST_S)
            end = sampler.one()
            sampler.halt.set()
            sampler.join()
        zombies = [p for p in self._children(self.client_pid) if state(p) == "Z"]
        return sampler, idle, end, zombies

    def close(self):
        # A driver stuck in a command would wait forever for the client to end.
        if self.client_pid:
            driver = self.driver.service.process.pid if self.driver else None
            for pid in [self.client_pid] + self._descendants(self.client_pid) + ([driver] if driver else []):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(Exception):
            self.tearDown()
        shutil.rmtree(self.work_dir, ignore_errors=True)


def run_soak(table, minutes=MINUTES, scale=1.0):
    """Drives one soak and adds its rows to the bench table; whether it ran to its end
    without an error."""
    # `kill -USR1` shows where a stuck soak waits.
    faulthandler.register(signal.SIGUSR1)
    client = client_build()
    os.environ["EW_E2E_CLIENT"] = client
    Soak.setUpClass()
    soak = Soak(client, scale)
    try:
        soak.open_gateways()
        sampler, idle, end, zombies = soak.run_soak(minutes)
    finally:
        soak.close()
        Soak.tearDownClass()
    s = sampler.samples
    one_minute = sampler.at(60) or s[0]
    tail_from = max(0.0, s[-1][0] - 15 * 60)
    slope = slope_mib_per_hour(s, tail_from)
    table.add("soak: what was done", ", ".join(f"{k} {soak.done[k]}/{soak.targets[k]}" for k in TARGETS),
              f"{s[-1][0] / 60:.1f} min", "-", "all", all(soak.done[k] >= soak.targets[k] for k in TARGETS))
    table.add("soak: client RSS at 1 min → end (MiB)", f"{one_minute[1]:.1f} → {end[1]:.1f}",
              f"{idle[1]:.1f} idle", f"{end[1] - one_minute[1]:+.1f}", "-", None)
    table.add(f"soak: client RSS slope, last {(s[-1][0] - tail_from) / 60:.0f} min (MiB/h)", f"{slope:.2f}",
              "-", "-", "< 5", slope < 5)
    table.add("soak: client threads, most seen", f"{max(x[2] for x in s)}", f"{idle[2]} idle", "-", "-", None)
    back = sum(1 for threads, idle_threads in soak.rests if threads <= idle_threads)
    table.add(f"soak: threads back to idle {REST_S} s after a burst (lingering pools aside)",
              f"{back}/{len(soak.rests)}", f"{soak.rests[0][1] if soak.rests else idle[2]} idle",
              f"most {max((t for t, _ in soak.rests), default=0)}", "all", back == len(soak.rests))
    table.add("soak: client descriptors, most seen → end", f"{max(x[3] for x in s)} → {end[3]}",
              f"{idle[3]} idle", "-", "end = idle", end[3] <= idle[3])
    table.add("soak: zombie children at the end", f"{len(zombies)}", "0", "-", "0", not zombies)
    table.add("soak: page calls that failed", f"{soak.failures}", "0", "-", "report", None)
    table.add("soak: ended by an error", "yes (above)" if soak.error else "no", "-", "-", "no", not soak.error)
    table.add("soak: web process RSS at 1 min → end (engine, MiB)", f"{one_minute[4]:.0f} → {end[4]:.0f}",
              "-", "-", "report", None)
    table.add("soak: network process RSS at 1 min → end (engine, MiB)", f"{one_minute[5]:.0f} → {end[5]:.0f}",
              "-", "-", "report", None)
    return not soak.error
