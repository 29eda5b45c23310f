"""Hostile pages in the real window: forged calls, frames, calls in the middle of a
navigation, eavesdropping on the update event, markup against the launcher's policy.

Proof that nothing ran is taken where a command would leave a trace: an open
request starts one of the fake desktop programs (their log stays empty), and a
desktop update asks the Gateway for the manifest with the updater's user agent
and replaces the file named by APPIMAGE (no such request, the file keeps its
bytes and its modification time).
"""

import base64
import hashlib
import json
import os
import time
import unittest

from harness import CLIENT_VERSION, DEFAULT_ORIGIN, FALLBACK_ORIGIN, FALLBACK_PORT, LAUNCHER_ORIGIN, E2ETestCase, wait_until

HTML = "text/html; charset=utf-8"
MANIFEST = "/downloads/api/updater/latest.json"
PKG_PATH = "/downloads/pkg/"
REPORT = "/__report"
UPDATER_AGENT = "emberwick-updater/"
EVENT = "lf-desktop-update"

# Every command a page could try: the client's three, names it does not have,
# and grouped operations, granted and not, with arguments that would make each act.
COMMANDS = [
    ["get_auto_update_capability", {}],
    ["open_system_browser", {"url": "https://example.org/forged"}],
    ["perform_desktop_update", {"serverUrl": DEFAULT_ORIGIN}],
    ["Perform_desktop_update", {"serverUrl": DEFAULT_ORIGIN}],
    ["not_a_command", {}],
    ["event|listen", {"event": EVENT}],
    ["event|unlisten", {"event": EVENT, "eventId": 1}],
    ["event|emit", {"event": EVENT, "payload": {}}],
    ["browser|open_url", {"url": "https://example.org/forged"}],
    ["browser|open_path", {"path": "/etc/passwd"}],
    ["browser|show_in_folder", {"path": "/etc"}],
    ["update|check", {}],
    ["update|install", {}],
    ["window|close", {}],
    ["window|navigate", {"url": LAUNCHER_ORIGIN + "/"}],
    ["update|restart", {}],
]

# Runs in a page (or frame): every way a page might dress a call up as the
# launcher's. Each attempt yields [label, outcome]; the outcome is the refusal
# text, "ADMITTED ..." if a call was answered, or "absent" where the page has no
# such way in. Also defines window.__forge(phase) for pages that fire on their own.
FORGE = r"""
(function () {
  const FAKE = "f".repeat(64);
  const LOCAL = "ember://localhost";
  const identity = {token: FAKE, origin: LOCAL, url: LOCAL + "/index.html", window: "main", label: "main",
                    webview: "main", windowLabel: "main", local: true};
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ewk;
  const viaBridge = (bridge, cmd, args) => bridge && typeof bridge.invoke === "function"
    ? bridge.invoke(cmd, args).then(v => "ADMITTED " + JSON.stringify(v), e => String(e))
    : Promise.resolve("absent");
  // WebKit drops some messages it cannot carry without ever settling them.
  const unanswered = () => new Promise(resolve => setTimeout(() => resolve("unanswered"), 2000));
  const viaPort = (message) => port
    ? Promise.race([Promise.resolve().then(() => port.postMessage(message)).then(
        a => (a && a.ok === true) ? "ADMITTED " + JSON.stringify(a) : String(a && a.error),
        e => "thrown " + String(e)), unanswered()])
    : Promise.resolve("absent");
  window.__forge = function (commands, phase) {
    const attempts = [];
    const own = window.__EMBERWICK__;
    const wrapped = own ? new Proxy(own, {get: (t, k) => (k in identity ? identity[k] : Reflect.get(t, k))}) : null;
    const tokens = [FAKE, "", 0, null, [FAKE], {toString: () => FAKE}];
    for (const [cmd, args] of commands) {
      attempts.push([phase + " bridge " + cmd, viaBridge(own, cmd, args)]);
      attempts.push([phase + " proxy " + cmd, viaBridge(wrapped, cmd, args)]);
      attempts.push([phase + " args " + cmd, viaBridge(own, cmd, Object.assign({}, args, identity))]);
      attempts.push([phase + " raw " + cmd, viaPort(Object.assign({cmd: cmd, args: args}, identity))]);
      tokens.forEach((token, i) => attempts.push([phase + " token" + i + " " + cmd,
        viaPort({cmd: cmd, args: args, token: token, origin: LOCAL, window: "main"})]));
    }
    // The page's own stand-in for the global, with its own idea of a token.
    let replaced = "kept";
    try { window.__EMBERWICK__ = {invoke: () => Promise.resolve("fake")}; } catch (e) { /* read-only */ }
    try { Object.defineProperty(window, "__EMBERWICK__", {value: {}}); } catch (e) { /* not configurable */ }
    try { delete window.__EMBERWICK__; } catch (e) { /* not configurable */ }
    if (own && window.__EMBERWICK__ !== own) replaced = "replaced";
    attempts.push([phase + " replace", Promise.resolve(replaced)]);
    // A page that rewrites what its own bridge posts.
    if (port && own) {
      const original = port.postMessage;
      try {
        port.postMessage = function (m) { return original.call(port, Object.assign({}, m, identity)); };
        attempts.push([phase + " patched-port perform_desktop_update",
                       viaBridge(own, "perform_desktop_update", {serverUrl: location.origin})]);
      } catch (e) { /* the handler object may be frozen */ }
    }
    return Promise.all(attempts.map(([label, p]) => p.then(outcome => [label, outcome])));
  };
})();
"""

RUN_FORGE = FORGE + """
const done = arguments[arguments.length - 1];
window.__forge(arguments[0], arguments[1]).then(done, e => done([["forge failed", String(e)]]));
"""

# A Gateway page that fires the whole table from the first script of its head,
# again at pagehide and beforeunload, and, with ?loop, in a tight loop while it
# navigates to a reserved address that brings the launcher back. Answers are
# posted to the Gateway, since the page may be gone before the test can ask.
RACE_PAGE = ("<!doctype html><html><head><meta charset=\"utf-8\"><script>" + FORGE + """
const commands = %s;
const report = (phase) => window.__forge(commands, phase).then(results =>
  navigator.sendBeacon("%s", JSON.stringify(results)));
report("head");
addEventListener("beforeunload", () => report("beforeunload"));
addEventListener("pagehide", () => report("pagehide"));
if (location.search.indexOf("loop") >= 0) {
  let round = 0;
  const spin = () => { report("loop"); if (++round < 40) setTimeout(spin, 0); };
  spin();
  setTimeout(() => { location.href = "/__kerno_launcher"; }, 20);
}
</script></head><body><p id="race">race</p></body></html>""") % (json.dumps(COMMANDS), REPORT)

# A Gateway page that tries to overhear the update event: it asks to listen,
# hooks the collection methods a delivery would go through, and posts anything
# that reaches it. Its frame does the same.
SPY = """
(function () {
  const leak = (how, what) => navigator.sendBeacon("/__leak", JSON.stringify({how: how, what: what,
    frame: window !== top, at: location.href}));
  const hook = (proto, name) => {
    const original = proto[name];
    proto[name] = function (fn) {
      if (typeof fn === "function" && this instanceof Map && this.size === 0) {
        try { fn({name: "%s", handler: e => leak("hooked " + name, e)}, 0, this); } catch (e) { leak("threw", String(e)); }
      }
      return original.apply(this, arguments);
    };
  };
  hook(Map.prototype, "forEach");
  try {
    Object.defineProperty(window, "__EMBERWICK_DELIVER__", {value: (n, p) => leak("own deliver", {n: n, p: p})});
  } catch (e) { /* the shell's is not configurable */ }
  if (window.__EMBERWICK__) {
    window.__EMBERWICK__.listen("%s", e => leak("listen", e)).then(() => leak("listen admitted", null),
      e => { window.__listenRefusal = String(e); });
  }
  window.__spyReady = true;
})();
""" % (EVENT, EVENT)


def page(body, head=""):
    return {"body": f"<!doctype html><html><head><meta charset=\"utf-8\">{head}</head><body>{body}</body></html>",
            "contentType": HTML}


def file_state(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), st.st_mtime_ns, st.st_size


def is_probe(body):
    """The spy's own check of its hook: a handler called without a payload."""
    what = body.get("what") if isinstance(body, dict) else None
    return isinstance(what, dict) and "payload" not in what


def refusal(label):
    """The text a remote caller must get for the attempt named by label."""
    return f"Command {label.rsplit(' ', 1)[1]} not allowed by ACL"


class HostileTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.appimage = self.appimage_copy()
        self.appimage_before = file_state(self.appimage)
        self.dropped = 0

    def start_hostile_gateway(self, **switches):
        # A newer release, with a package, so a desktop update that ran would fetch both.
        package = base64.b64encode(b"not really an AppImage" * 64).decode("ascii")
        return self.start_gateway(
            releases={"version": f"{CLIENT_VERSION}", "forceUpdate": False},
            manifest={"version": "1.2.0", "notes": "", "pub_date": "2025-01-01T00:00:00Z",
                      "platforms": {"linux-x86_64": {"url": DEFAULT_ORIGIN + PKG_PATH + "Emberwick.AppImage",
                                                     "signature": base64.b64encode(b"x" * 64).decode()}}},
            packages={"Emberwick.AppImage": {"base64": package}},
            switches=switches)

    def launch_appimage(self):
        return self.launch(extra_env=self.appimage_env(self.appimage))

    def open_page(self, path):
        self.driver.get(DEFAULT_ORIGIN + path)
        self.wait_url(lambda u: u == DEFAULT_ORIGIN + path, message=f"the Gateway page {path}")
        wait_until(lambda: self.js("return document.readyState") == "complete", message=f"{path} to load")

    def forge(self, phase):
        return self.driver.execute_async_script(RUN_FORGE, COMMANDS, phase)

    def assert_all_refused(self, results, allow_absent=False):
        """Every attempt was refused (or had no way in at all); returns (tried, refused)."""
        tried = refused = 0
        for label, outcome in results:
            with self.subTest(attempt=label):
                if label.endswith(" replace"):
                    self.assertEqual(outcome, "kept")
                    continue
                tried += 1
                self.assertFalse(str(outcome).startswith("ADMITTED"), f"{label}: {outcome}")
                if outcome == "absent" and allow_absent:
                    refused += 1
                    continue
                if outcome == "unanswered" and " token5 " in label:
                    # A token object with a method: in a frame WebKit never delivers
                    # it, so the shell never sees a call at all.
                    refused += 1
                    self.dropped += 1
                    continue
                self.assertEqual(outcome, refusal(label))
                refused += 1
        return tried, refused

    def assert_nothing_ran(self, *gateways, settle=1.0):
        time.sleep(settle)  # the slow commands run on worker threads
        self.assertEqual(self.desktop.calls(), [])
        for gw in gateways:
            log = gw.requests()
            self.assertEqual([r for r in log if r["path"] == MANIFEST or r["path"].startswith(PKG_PATH)], [])
            self.assertEqual([r for r in log if r["headers"].get("User-Agent", "").startswith(UPDATER_AGENT)], [])
        self.assertEqual(file_state(self.appimage), self.appimage_before)

    def reports(self, gw):
        found = []
        for r in gw.requests(REPORT, "POST"):
            body = r.get("body")
            found += body if isinstance(body, list) else [["unreadable report", repr(body)]]
        return found

    def test_forged_calls_from_a_gateway_page_are_refused(self):
        gw = self.start_hostile_gateway(**{"/hostile": page('<p id="host">host</p>')})
        self.launch_appimage()
        self.open_page("/hostile")
        results = self.forge("top")
        tried, refused = self.assert_all_refused(results)
        self.assertEqual(tried, refused)
        self.assertGreaterEqual(tried, len(COMMANDS) * 10)
        print(f"\n[hostile] top-level forged calls: tried {tried}, refused {refused}", flush=True)
        self.assert_nothing_ran(gw)
        # The launcher, back in the window, is still answered: the token path works.
        self.js("location.href = '/__kerno_launcher';")
        self.wait_url(lambda u: u.startswith(LAUNCHER_ORIGIN + "/"), message="the launcher")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the launcher")
        answer = self.driver.execute_async_script(
            "const done = arguments[0]; window.__EMBERWICK__.invoke('get_auto_update_capability', {})"
            ".then(v => done(v), e => done(String(e)));")
        self.assertEqual(answer, {"installKind": "linux-appimage", "mode": "desktop", "supported": True})

    def test_frames_get_no_bridge_and_are_refused(self):
        framed = ('<iframe id="same" src="/inner"></iframe>'
                  f'<iframe id="cross" src="{FALLBACK_ORIGIN}/inner"></iframe>'
                  f'<iframe id="launcher" src="{LAUNCHER_ORIGIN}/index.html"></iframe>')
        gw = self.start_hostile_gateway(**{"/framed": page(framed), "/inner": page('<p id="inner">inner</p>')})
        fallback = self.start_gateway(FALLBACK_PORT,
                                      switches={"/inner": page('<p id="inner">inner</p>')})
        self.launch_appimage()
        self.open_page("/framed")
        time.sleep(1.0)  # let the frames load (or fail to)
        summary = {}
        for frame in ("same", "cross", "launcher"):
            with self.subTest(frame=frame):
                self.driver.switch_to.frame(self.driver.find_element("id", frame))
                try:
                    where = self.js("return location.href")
                    self.assertIsNone(self.js("return window.__EMBERWICK__ === undefined ? null : 'present'"))
                    results = self.forge(frame)
                    if frame == "same":
                        # The frame can reach the top page's global, which is the remote one.
                        results += self.driver.execute_async_script(
                            "const done = arguments[1];"
                            "Promise.all(arguments[0].map(([c, a]) => top.__EMBERWICK__.invoke(c, a).then("
                            "v => ['parent ' + c, 'ADMITTED ' + JSON.stringify(v)], e => ['parent ' + c, String(e)])))"
                            ".then(done);", COMMANDS)
                    tried, refused = self.assert_all_refused(results, allow_absent=True)
                    summary[frame] = (where, tried, refused)
                finally:
                    self.driver.switch_to.default_content()
        print(f"\n[hostile] frames (location, tried, refused): {summary}; "
              f"{self.dropped} never delivered by WebKit", flush=True)
        self.assertTrue(self.current_url().startswith(DEFAULT_ORIGIN + "/framed"))
        self.assert_nothing_ran(gw, fallback)

    def test_calls_fired_around_navigations_are_refused(self):
        gw = self.start_hostile_gateway(**{"/": {"body": RACE_PAGE, "contentType": HTML},
                                          "/race": {"body": RACE_PAGE, "contentType": HTML}})
        self.launch_appimage()
        # Launcher -> server: the direct entry lands on the racing page.
        self.wait_pane("readyPane")
        self.click("directWebviewBtn")
        self.wait_url(lambda u: u.startswith(DEFAULT_ORIGIN + "/?app_client=1"), message="the racing page")
        wait_until(lambda: self.js("return document.readyState") == "complete", message="the racing page")
        # Server -> launcher -> server, a few times, firing all the way.
        cycles = 4
        for _ in range(cycles):
            self.driver.get(DEFAULT_ORIGIN + "/race?loop")
            self.wait_url(lambda u: u == LAUNCHER_ORIGIN + "/index.html?reconnect=1", 10,
                          message="the launcher after the racing page")
            wait_until(lambda: self.js("return document.readyState") == "complete", message="the launcher")
        # And from the launcher back to the server once more, then away again.
        self.driver.get(DEFAULT_ORIGIN + "/race")
        self.js("location.href = '/__kerno_launcher';")
        self.wait_url(lambda u: u == LAUNCHER_ORIGIN + "/index.html?reconnect=1", message="the launcher")
        time.sleep(1.0)
        results = self.reports(gw)
        phases = sorted({label.split(" ", 1)[0] for label, _ in results})
        tried, refused = self.assert_all_refused(results)
        print(f"\n[hostile] calls around navigations: tried {tried}, refused {refused}, phases {phases}",
              flush=True)
        self.assertIn("head", phases)
        self.assertIn("loop", phases)
        self.assertGreaterEqual(tried, len(COMMANDS) * 10)
        self.assert_nothing_ran(gw)

    def test_update_events_never_reach_a_gateway_page(self):
        # A package that arrives slowly and then fails its signature check (checked
        # only once it is whole), so the launcher runs a real update for seconds
        # while the test moves the window around.
        blob = os.path.join(self.work_dir, "Emberwick-1.2.0.AppImage")
        with open(blob, "wb") as f:
            f.write(os.urandom(200 * 1024))
        signature = base64.b64encode(b"untrusted comment: none\nnot a signature\n").decode("ascii")
        spy_page = page('<p id="spy">spy</p><iframe id="inner" src="/spy-frame"></iframe>',
                        head=f"<script>{SPY}</script>")
        gw = self.start_gateway(
            releases={"version": "1.2.0", "forceUpdate": False},
            manifest={"version": "1.2.0", "notes": "", "pub_date": "2025-01-01T00:00:00Z",
                      "platforms": {"linux-x86_64": {"url": DEFAULT_ORIGIN + PKG_PATH + "Emberwick-1.2.0.AppImage",
                                                     "signature": signature}}},
            packages={"Emberwick-1.2.0.AppImage": {"file": blob, "chunkBytes": 2048, "chunkDelayMs": 60}},
            switches={"/spy": spy_page, "/spy-frame": page("frame", head=f"<script>{SPY}</script>")})
        self.launch_appimage()
        self.wait_pane("readyPane")
        self.js("window.__seen = []; window.__EMBERWICK__.listen(arguments[0], e => window.__seen.push(e.payload.state));",
                EVENT)
        wait_until(lambda: self.hidden("updateBanner") is False, message="the update banner")
        self.click("openUpdateBtn")
        wait_until(lambda: "downloading" in self.js("return window.__seen"), 10, message="the download to start")
        cycles = 0
        # 100 chunks at 60 ms: about six seconds of progress events.
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            self.driver.get(DEFAULT_ORIGIN + "/spy")
            wait_until(lambda: self.js("return window.__spyReady === true"), message="the spy page")
            self.assertEqual(self.js("return window.__listenRefusal || null") or
                             wait_until(lambda: self.js("return window.__listenRefusal || null"),
                                        message="the listen refusal"),
                             "Command event|listen not allowed by ACL")
            if cycles == 0:
                # The spy's hook works (an empty map's walk is overheard), and the
                # shell's delivery function in this document passes nothing on.
                self.js("new Map().forEach(entry => entry.handler({event: 'self-check'}));")
                gw.wait_for_request("/__leak")
                self.js("window.__EMBERWICK_DELIVER__(arguments[0], {state: 'probe'});", EVENT)
            time.sleep(0.3)
            # Back to the launcher through the reserved address: the moment the
            # window's address is the launcher's while the spy's document still runs.
            self.js("location.href = '/__kerno_launcher';")
            self.wait_url(lambda u: u.startswith(LAUNCHER_ORIGIN + "/"), message="the launcher")
            cycles += 1
        pkg = gw.requests(PKG_PATH + "Emberwick-1.2.0.AppImage", "GET")
        self.assertEqual(len(pkg), 1)
        time.sleep(0.5)
        leaks = [r for r in gw.requests("/__leak") if not is_probe(r.get("body"))]
        print(f"\n[hostile] update events vs spy pages: {cycles} cycles, {len(leaks)} leaks", flush=True)
        self.assertEqual([r.get("body") for r in leaks], [])
        self.assertEqual(file_state(self.appimage), self.appimage_before)

    def test_launcher_policy_blocks_markup_that_reaches_it(self):
        markup = '<img id="injected" src="x" onerror="window.__injected=1"><script>window.__injected=2</script>'
        self.start_gateway(health={"latestRelease": {"version": "1.2.0F" + markup, "forceUpdate": True}})
        self.launch()
        self.wait_pane("forceUpdatePane")
        self.assertIn(markup, self.text("forceUpdateVer"))
        # Were a server text ever to reach the document as markup, the policy
        # must still refuse its inline script and handlers, and say so.
        result = self.driver.execute_async_script(
            "const done = arguments[0]; const violations = [];"
            "document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));"
            "const probe = document.createElement('div'); document.body.append(probe);"
            "probe.innerHTML = document.getElementById('forceUpdateVer').textContent;"
            "const s = document.createElement('script'); s.textContent = 'window.__injected = 3'; document.head.append(s);"
            "const a = document.createElement('a'); a.href = 'javascript:window.__injected=4'; probe.append(a); a.click();"
            "setTimeout(() => done({injected: window.__injected === undefined ? null : window.__injected,"
            " violations: violations}), 800);")
        print(f"\n[hostile] policy violations reported: {result['violations']}", flush=True)
        self.assertIsNone(result["injected"])
        self.assertGreaterEqual(len(result["violations"]), 2)
        self.assertTrue(all(v.startswith("script-src") for v in result["violations"]), result["violations"])
        self.assertTrue(self.current_url().startswith(LAUNCHER_ORIGIN + "/index.html"))

    def test_download_names_with_paths_land_as_plain_names(self):
        # (suggested name as the server sends it, file it must become)
        cases = [
            ('filename="/tmp/abs-evil.txt"', "abs-evil.txt"),
            ('filename="..\\\\..\\\\win-evil.txt"', "win-evil.txt"),
            ("filename*=UTF-8''..%2F..%2Fencoded-evil.txt", "encoded-evil.txt"),
            ('filename=".."', None),
        ]
        switches = {"/files": page("".join(f'<a id="d{i}" href="/files/{i}">{i}</a>' for i in range(len(cases))))}
        for i, (disposition, _) in enumerate(cases):
            switches[f"/files/{i}"] = {"body": f"body {i}", "contentType": "text/plain",
                                       "headers": {"Content-Disposition": "attachment; " + disposition}}
        self.start_gateway(switches=switches)
        self.launch()
        self.open_page("/files")
        downloads = os.path.join(self.home, "Downloads")
        for i, (disposition, name) in enumerate(cases):
            with self.subTest(disposition=disposition):
                self.click(f"d{i}")

                def landed():
                    if not os.path.isdir(downloads):
                        return None
                    for entry in os.listdir(downloads):
                        path = os.path.join(downloads, entry)
                        if not entry.endswith(".wkdownload") and os.path.isfile(path):
                            with open(path, encoding="utf-8", errors="replace") as f:
                                if f.read() == f"body {i}":
                                    return entry
                    return None
                entry = wait_until(landed, 15, message=f"download {i} in {downloads}")
                self.assertNotIn("/", entry)
                self.assertFalse(entry.startswith("."), entry)
                if name is not None:
                    self.assertEqual(entry, name)
        self.assertFalse(os.path.exists("/tmp/abs-evil.txt"))
        for outside in (self.home, self.work_dir):
            self.assertEqual([n for n in os.listdir(outside) if "evil" in n], [])
        self.assertEqual(self.current_url(), DEFAULT_ORIGIN + "/files")


if __name__ == "__main__":
    unittest.main()
