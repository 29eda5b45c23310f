"""The https road as users run it: the client built for https origins with insecure
transport off, Debian's nginx terminating TLS in front of local Gateway servers, and a
test certificate authority that the machine trusts (trusted_world.py adds it to the
system bundle inside a mount namespace). The window and the updater see real
certificates: good ones, and an untrusted, expired, wrong-host and self-signed primary."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))
from harness import CLIENT_VERSION, LAUNCHER_ORIGIN, E2ETestCase, gateway, wait_until  # noqa: E402
from support.local_servers import Gateway  # noqa: E402
from support.nginx import Nginx, free_port, static_site, tls_front  # noqa: E402

CA_DIR = os.environ.get("EW_TEST_CA_DIR", "")
UPDATE = os.environ.get("EW_HTTPS_UPDATE_FROM_GATEWAY", "")
KEY_DIR = os.environ.get("EW_UPDATE_KEY_DIR", "")
# The origins the https build has compiled in; nginx listens there, the Gateways behind it.
PRIMARY_PORT, FALLBACK_PORT = 27801, 27802
PRIMARY, FALLBACK = f"https://127.0.0.1:{PRIMARY_PORT}", f"https://127.0.0.1:{FALLBACK_PORT}"
BEHIND = {PRIMARY_PORT: 27811, FALLBACK_PORT: 27812}
NEXT = "9.0.0"
NAME = f"Emberwick-{NEXT}-x86_64.AppImage"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def server_certificate(folder, name, san="IP:127.0.0.1", days="2", authority=None, self_signed=False):
    """A key and certificate for 127.0.0.1 (or `san`), issued by the test authority
    unless another one or none (self-signed) is given; days "-1" makes it expired."""
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    ext = f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
    if self_signed:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", days,
                "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert, "-addext", f"subjectAltName={san}")
        return cert, key
    csr, ext_file = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
    with open(ext_file, "w", encoding="utf-8") as f:
        f.write(ext)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", key, "-out", csr)
    ca = authority or CA_DIR
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"), "-CAkey", os.path.join(ca, "ca.key"),
            "-CAcreateserial", "-days", days, "-extfile", ext_file, "-out", cert)
    return cert, key


def certificates(folder):
    """Every certificate the tests serve, by kind."""
    other_ca = os.path.join(folder, "other-ca")
    os.makedirs(other_ca)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=Unknown Authority", "-keyout", os.path.join(other_ca, "ca.key"),
            "-out", os.path.join(other_ca, "ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    return {
        "good": server_certificate(folder, "good"),
        "untrusted": server_certificate(folder, "untrusted", authority=other_ca),
        "expired": server_certificate(folder, "expired", days="-1"),
        "wrong host": server_certificate(folder, "wrong-host", san="DNS:gateway.elsewhere.example"),
        "self-signed": server_certificate(folder, "self-signed", self_signed=True),
    }


def require_world():
    if not CA_DIR:
        raise AssertionError("EW_TEST_CA_DIR not set: run through ctest (tests/cmake/https.cmake), "
                             "which runs this in trusted_world.py")


class HttpsWindow(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        require_world()
        super().setUpClass()
        cls.certs = certificates(cls.class_dir)

    def front(self, primary="good", fallback="good", redirects=()):
        """nginx on the two compiled-in https origins, each in front of its own Gateway."""
        blocks = []
        for port, kind in ((PRIMARY_PORT, primary), (FALLBACK_PORT, fallback)):
            cert, key = self.certs[kind]
            blocks.append(tls_front(port, cert, key, f"http://127.0.0.1:{BEHIND[port]}", redirects=redirects))
        self.nginx = Nginx(self.work_dir, blocks).start()
        self.addCleanup(self.nginx.stop)
        return self.start_gateway(BEHIND[PRIMARY_PORT]), self.start_gateway(BEHIND[FALLBACK_PORT])

    def test_probe_and_enter_over_https(self):
        primary, _ = self.front()
        self.launch()
        self.wait_text("statusTagText", "GATEWAY // ONLINE")
        self.wait_pane("readyPane")
        self.assertEqual(self.text("termServerUrl"), PRIMARY)
        self.click("directWebviewBtn")
        chat = PRIMARY + f"/?app_client=1&app_ver={CLIENT_VERSION}"
        self.wait_url(lambda u: u == chat, message="the chat page over https")
        self.wait_text("appVer", CLIENT_VERSION)
        self.assertTrue(primary.requests("/gateway/health"))

    def test_a_primary_with_a_bad_certificate_falls_over_unloaded(self):
        for kind in ("untrusted", "expired", "wrong host", "self-signed"):
            with self.subTest(kind):
                primary, fallback = self.front(primary=kind)
                try:
                    self.launch()
                    self.wait_text("statusTagText", "BACKUP // ONLINE")
                    self.wait_pane("readyPane")
                    self.assertEqual(self.text("termServerUrl"), FALLBACK)
                    self.click("directWebviewBtn")
                    chat = FALLBACK + f"/?app_client=1&app_ver={CLIENT_VERSION}"
                    self.wait_url(lambda u: u == chat, message="the fallback's chat page")
                    self.wait_text("appVer", CLIENT_VERSION)
                    # The handshake failed: not one request reached the primary's Gateway.
                    self.assertEqual(primary.requests(), [])
                    self.assertTrue(fallback.requests("/gateway/health"))
                finally:
                    self.quit_client()
                    for port in list(self.gateways):
                        self.stop_gateway(port)
                    self.nginx.stop()
                    # The next start knows no healthy server yet.
                    self.home_count += 1
                    self.home = os.path.join(self.work_dir, f"home-{self.home_count}")
                    self._make_home()

    def test_sign_in_over_https(self):
        primary, _ = self.front()
        self.launch()
        self.wait_pane("readyPane")
        self.click("browserLoginBtn")
        url = self.desktop.wait_for_opened()[0]
        parts = urllib.parse.urlsplit(url)
        self.assertEqual(f"{parts.scheme}://{parts.netloc}{parts.path}", PRIMARY + "/auth/login")
        challenge = urllib.parse.parse_qs(parts.query)["ticket_challenge"][0]
        self.wait_pane("ticketPane")
        self.assertEqual(self.text("matchCodeDisplay"), gateway.match_code(challenge))
        primary.wait_for_request("/auth/ticket/poll", "POST", timeout=6)
        primary.control(tickets=[{"challenge": challenge, "action": "approve"}])
        self.wait_url(lambda u: u == PRIMARY + f"/?app_client=1&app_ver={CLIENT_VERSION}", message="the chat page")
        self.wait_text("sessionState", "signed-in")
        self.assertTrue(primary.requests("/auth/ticket/consume"))


# Rounds of the navigation loop per kind of certificate and way of navigating.
LOOP_ROUNDS = int(os.environ.get("EW_CERT_LOOP_ROUNDS", "25"))
RECONNECT = LAUNCHER_ORIGIN + "/index.html?reconnect=1"


class HttpsFailedNavigations(E2ETestCase):
    """A navigation of the window to an official origin whose certificate fails, started
    by the page and by the driver, again and again: every one ends on the launcher,
    never on the engine's error page."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        require_world()
        super().setUpClass()
        cls.certs = certificates(cls.class_dir)

    def test_each_failed_navigation_comes_back_to_the_launcher(self):
        kinds = ("wrong host", "self-signed", "untrusted", "expired")
        rounds, stuck = {}, []
        for kind in kinds:
            cert, key = self.certs[kind]
            good_cert, good_key = self.certs["good"]
            nginx = Nginx(os.path.join(self.work_dir, kind.replace(" ", "-")), [
                tls_front(PRIMARY_PORT, cert, key, f"http://127.0.0.1:{BEHIND[PRIMARY_PORT]}"),
                tls_front(FALLBACK_PORT, good_cert, good_key, f"http://127.0.0.1:{BEHIND[FALLBACK_PORT]}")]).start()
            try:
                if not self.gateways:
                    self.start_gateway(BEHIND[PRIMARY_PORT])
                    self.start_gateway(BEHIND[FALLBACK_PORT])
                # One log per client, so a failure shows the one that failed.
                self.driver_log = os.path.join(self.work_dir, f"client-{kind.replace(' ', '-')}.log")
                self.launch(keep_alive=True)
                self.wait_pane("readyPane")
                for n in range(LOOP_ROUNDS):
                    for how in ("page", "driver"):
                        target = PRIMARY + f"/?app_client=1&app_ver={CLIENT_VERSION}&round={n}"
                        # A script of the page sets the address, or the driver loads it.
                        if how == "page":
                            self.js("window.location.href = arguments[0];", target)
                        else:
                            try:
                                self.driver.get(target)
                            except Exception:  # the driver may report the failed load itself
                                pass
                        try:
                            self.wait_url(lambda u: u == RECONNECT, timeout=15,
                                          message=f"the launcher after a {how} navigation, {kind}, round {n}")
                            wait_until(lambda: self.js("return document.readyState") == "complete", 10,
                                       message="the launcher to load")
                            self.wait_pane("readyPane")
                        except AssertionError as error:
                            body = self.js("return document.body ? document.body.innerText : ''")
                            stuck.append(f"{kind}, {how}, round {n}: {error}; the window shows {body!r}")
                            # Go on from a fresh client: the count says how often it happens.
                            self.quit_client()
                            self.launch(keep_alive=True)
                            self.wait_pane("readyPane")
                        rounds[kind] = rounds.get(kind, 0) + 1
            finally:
                self.quit_client()
                nginx.stop()
        print(f"\nfailed-certificate navigations: {rounds}, stuck: {len(stuck)}", file=sys.stderr)
        self.assertEqual(stuck, [])
        self.assertEqual(self.gateways[BEHIND[PRIMARY_PORT]].requests(), [])


class HttpsUpdate(unittest.TestCase):
    """The client's own update command, built for https only, against the TLS front."""

    @classmethod
    def setUpClass(cls):
        require_world()
        cls.dir = tempfile.mkdtemp(prefix="ew-https-update-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.certs = {"good": server_certificate(cls.dir, "good")}
        cls.package = os.path.join(cls.dir, NAME)
        head = b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x02\x00\x3e\x00\x01\x00\x00\x00"
        with open(cls.package, "wb") as f:
            f.write(head + os.urandom(256 << 10))
        subprocess.run(["minisign", "-S", "-s", os.path.join(KEY_DIR, "update.key"), "-m", cls.package,
                        "-x", cls.package + ".minisig", "-t", f"file:{NAME}\tversion:{NEXT}"],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(cls.package + ".minisig", "rb") as f:
            cls.signature = base64.b64encode(f.read()).decode("ascii")
        behind = BEHIND[PRIMARY_PORT]
        redirects = [("/dl/package", f"/downloads/pkg/{NAME}", 302),
                     ("/dl/plain", f"http://127.0.0.1:{behind}/downloads/pkg/{NAME}", 302)]
        cert, key = cls.certs["good"]
        cls.nginx = Nginx(cls.dir, [tls_front(PRIMARY_PORT, cert, key, f"http://127.0.0.1:{behind}",
                                              redirects=redirects)]).start()
        cls.addClassCleanup(cls.nginx.stop)
        cls.gateway = Gateway(behind, cls.dir, {"packageDir": cls.dir}).start()
        cls.addClassCleanup(cls.gateway.stop)

    def update(self, package_url, old=b"\x7fELF old program"):
        if package_url:
            self.gateway.control(manifest={"version": NEXT, "platforms": {
                "linux-x86_64-appimage": {"url": package_url, "signature": self.signature}}})
        work = os.path.join(self.dir, self.id().rsplit(".", 1)[-1])
        os.makedirs(os.path.join(work, "tmp"))
        program = os.path.join(work, "Emberwick.AppImage")
        with open(program, "wb") as f:
            f.write(old)
        os.chmod(program, 0o755)
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "TMPDIR": os.path.join(work, "tmp")}
        done = subprocess.run([UPDATE, PRIMARY, "appimage", program], capture_output=True, text=True, env=env,
                              timeout=120, stdin=subprocess.DEVNULL)
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        with open(program, "rb") as f:
            return lines, f.read()

    def test_a_signed_update_over_https_through_a_302_with_a_page(self):
        lines, program = self.update(PRIMARY + "/dl/package")
        self.assertIn({"resolved": {"updated": True, "version": NEXT, "installKind": "desktop-installer"}}, lines)
        with open(self.package, "rb") as f:
            self.assertEqual(program, f.read())
        redirect = [line for line in self.nginx.requests() if line["path"] == "/dl/package"]
        self.assertEqual([(r["status"], r["sent"] > 0) for r in redirect], [(302, True)])

    def test_a_delta_over_http2_from_a_host_that_answers_one_range_at_a_time(self):
        site = os.path.join(self.dir, "site")
        os.makedirs(site)
        with open(self.package, "rb") as f:
            new = f.read()
        os.link(self.package, os.path.join(site, NAME))
        subprocess.run(["zsyncmake", "-u", NAME, "-o", os.path.join(site, NAME + ".zsync"), self.package],
                       check=True, capture_output=True)
        block = 2048
        old = bytearray(new)
        for b in range(7, len(new) // block, 50):  # 2 % of the blocks, spread out
            old[b * block:(b + 1) * block] = os.urandom(block)
        port = free_port()
        static = Nginx(os.path.join(self.dir, "static"), [static_site(
            site, port, max_ranges=1, redirects=[(f"/dl/{NAME}", f"/{NAME}", 302)], tls=self.certs["good"])]).start()
        self.addCleanup(static.stop)
        host = f"https://127.0.0.1:{port}"
        self.gateway.control(manifest={"version": NEXT, "platforms": {"linux-x86_64-appimage": {
            "url": f"{host}/dl/{NAME}", "signature": self.signature, "zsync": f"{host}/{NAME}.zsync"}}})
        lines, program = self.update(None, old=bytes(old))
        self.assertIn({"resolved": {"updated": True, "version": NEXT, "installKind": "desktop-installer"}}, lines)
        self.assertEqual(program, new)
        log = static.requests()
        ranges = [r for r in log if r["path"] == f"/{NAME}" and r["status"] == 206]
        self.assertTrue(ranges and all("," not in r["range"] for r in ranges), log)
        self.assertEqual([r for r in log if r["path"] == f"/{NAME}" and not r["range"]], [], "a whole download")
        self.assertEqual({r["protocol"] for r in log}, {"HTTP/2.0"}, log)
        # A refused answer ends its stream alone: every range on one connection.
        self.assertEqual(len({r["connection"] for r in log if r["path"] != f"/{NAME}.zsync"}), 1, log)
        self.assertLess(sum(r["sent"] for r in ranges), 0.1 * len(new))

    def test_a_redirect_from_https_to_http_is_refused(self):
        before = len(self.gateway.requests(f"/downloads/pkg/{NAME}"))
        lines, program = self.update(PRIMARY + "/dl/plain")
        rejected = [line["rejected"] for line in lines if "rejected" in line]
        self.assertEqual(len(rejected), 1, lines)
        self.assertIn("refused a redirect from https to an address that is not https: http://127.0.0.1:", rejected[0])
        self.assertEqual(program, b"\x7fELF old program")
        # The plain-http address was never asked.
        self.assertEqual(len(self.gateway.requests(f"/downloads/pkg/{NAME}")), before)


if __name__ == "__main__":
    unittest.main()
