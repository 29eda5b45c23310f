"""The delta road of an AppImage update against the local Gateway and against nginx
serving the release as plain files: the client's own update command
(tests/packaging/update_from_gateway.cc) rebuilds the package from the installed
program and the ranges it lacks, as Debian's zsyncmake describes them; each way that
road can fail ends in the full download, and the update installs all the same."""
import base64
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from support.nginx import Nginx, free_port, static_site  # noqa: E402

UPDATE = os.environ.get("EW_UPDATE_FROM_GATEWAY", "")
KEY_DIR = os.environ.get("EW_UPDATE_KEY_DIR", "")
SOURCE_DIR = os.environ.get("EW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHON = os.environ.get("EW_PYTHON", sys.executable)
NEXT = "1.2.0"
NAME = f"Emberwick-{NEXT}-x86_64.AppImage"
PACKAGE_PATH = "/downloads/pkg/" + NAME
BLOCK = 2048  # zsyncmake's choice below 100 MB
FALLBACK = "delta update not used, downloading the whole package: "

work = gateway = origin = None


def elf_program(size, seed):
    """An x86-64 ELF head, then bytes that change with the seed."""
    rnd = random.Random(seed)
    head = b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x02\x00\x3e\x00\x01\x00\x00\x00"
    return head + rnd.randbytes(size - len(head))


def changed_blocks(data, share, seed):
    """data with `share` of its blocks (not the first) rewritten."""
    rnd = random.Random(seed)
    out = bytearray(data)
    blocks = len(data) // BLOCK
    for b in rnd.sample(range(1, blocks), max(1, int(blocks * share))):
        out[b * BLOCK:(b + 1) * BLOCK] = rnd.randbytes(BLOCK)
    return bytes(out)


def control(settings):
    request = urllib.request.Request(origin + "/__control", json.dumps(settings).encode(),
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        answer.read()


def requests_log():
    with urllib.request.urlopen(origin + "/__control/requests", timeout=10) as answer:
        return json.load(answer)["requests"]


def sign(path):
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEY_DIR, "update.key"), "-m", path, "-x", path + ".minisig",
                    "-t", f"file:{os.path.basename(path)}\tversion:{NEXT}"],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


def zsyncmake(path, out):
    subprocess.run(["zsyncmake", "-u", os.path.basename(path), "-o", out, path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=os.path.dirname(path))
    with open(out, "rb") as f:
        return f.read()


def setUpModule():
    global work, gateway, origin
    missing = [n for n, v in (("EW_UPDATE_FROM_GATEWAY", UPDATE), ("EW_UPDATE_KEY_DIR", KEY_DIR)) if not v]
    if missing:
        raise AssertionError(f"{', '.join(missing)} not set: run through ctest (tests/cmake/update_delta.cmake)")
    for tool in ("zsyncmake", "minisign"):
        if not shutil.which(tool):
            raise AssertionError(f"{tool} is not installed (scripts/install-deps)")
    work = tempfile.mkdtemp(prefix="ew-delta-")
    gateway = subprocess.Popen([PYTHON, os.path.join(SOURCE_DIR, "gateway", "server.py"), "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = gateway.stdout.readline()
    if not line.startswith("LISTENING "):
        tearDownModule()
        raise AssertionError(f"the Gateway did not start: {line!r}")
    origin = f"http://127.0.0.1:{int(line.split()[1])}"


def tearDownModule():
    if gateway:
        gateway.kill()
        gateway.wait()
    if work:
        shutil.rmtree(work, ignore_errors=True)


class Release(unittest.TestCase):
    """A signed release of a changed program, its control file, and the installed old one."""
    old = elf_program(4 << 20, 1)
    new = changed_blocks(old, 0.02, 2)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=work)
        self.release = os.path.join(self.dir, "release")
        os.makedirs(self.release)
        self.package = os.path.join(self.release, NAME)
        with open(self.package, "wb") as f:
            f.write(self.new)
        self.signature = sign(self.package)
        self.zsync = zsyncmake(self.package, self.package + ".zsync")
        # The installed program, with the staging folder on its file system.
        self.program = os.path.join(self.dir, "app", "Emberwick.AppImage")
        os.makedirs(os.path.dirname(self.program))
        os.makedirs(os.path.join(self.dir, "tmp"))
        with open(self.program, "wb") as f:
            f.write(self.old)
        os.chmod(self.program, 0o755)

    def update(self, server=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "TMPDIR": os.path.join(self.dir, "tmp")}
        done = subprocess.run([UPDATE, server or origin, "appimage", self.program], capture_output=True, text=True,
                              env=env, timeout=120, stdin=subprocess.DEVNULL)
        lines = [json.loads(l) for l in done.stdout.splitlines() if l.startswith("{")]
        self.assertEqual(done.returncode, 0, (lines, done.stderr))
        self.assertIn({"resolved": {"updated": True, "version": NEXT, "installKind": "desktop-installer"}}, lines)
        with open(self.program, "rb") as f:
            self.assertEqual(f.read(), self.new, "the program is not the new release")
        self.assertEqual(os.stat(self.program).st_mode & 0o777, 0o755)
        self.assertEqual(os.listdir(os.path.join(self.dir, "tmp")), [], "staging left behind")
        events = [l["payload"] for l in lines if "event" in l]
        percents = [e["percent"] for e in events]
        self.assertEqual(percents, sorted(percents), events)
        self.assertEqual([e["state"] for e in events][-2:], ["installing", "restarting"])
        return events, done.stderr


class DeltaRoad(Release):
    def publish(self, control_file=None, ranges="multipart"):
        """Serves the package (`ranges` as the Gateway takes it) and a control file
        (the real one unless given)."""
        packages = {NAME: {"file": self.package, "ranges": ranges},
                    NAME + ".zsync": {"base64": base64.b64encode(
                        self.zsync if control_file is None else control_file).decode()}}
        entry = {"url": origin + PACKAGE_PATH, "signature": self.signature,
                 "zsync": origin + PACKAGE_PATH + ".zsync"}
        control({"reset": True, "packages": packages,
                 "manifest": {"version": NEXT, "platforms": {"linux-x86_64-appimage": entry}}})

    def package_requests(self):
        return [r for r in requests_log() if r["path"] == PACKAGE_PATH]

    def test_shared_blocks_install_from_a_small_share_of_the_package(self):
        self.publish()
        events, stderr = self.update()
        self.assertNotIn(FALLBACK, stderr)
        asked = self.package_requests()
        self.assertTrue(asked and all(r["headers"].get("Range", "").startswith("bytes=") for r in asked), asked)
        self.assertTrue(all(r["status"] == 206 for r in asked), asked)
        sent = sum(r["sent"] for r in asked)
        print(f"\ndelta: {len(asked)} range requests, {sent} of {len(self.new)} package bytes sent "
              f"({100 * sent / len(self.new):.1f} %)", file=sys.stderr)
        # 2 % of the blocks changed; with multipart framing well under 5 % goes over the wire.
        self.assertLess(sent, 0.05 * len(self.new))
        downloading = [e for e in events if e["state"] == "downloading"]
        self.assertTrue(downloading)
        # To fetch: the changed blocks, and the odd unchanged one that sits between two
        # changed ones (a match takes two blocks in a row).
        self.assertTrue(40 * BLOCK <= downloading[-1]["totalBytes"] <= 46 * BLOCK, downloading[-1])
        self.assertEqual(downloading[-1]["downloadedBytes"], downloading[-1]["totalBytes"])

    def test_a_server_that_answers_one_range_at_a_time_gets_one_request_per_range(self):
        # (how the Gateway answers several ranges, the status of that first answer)
        for ranges, first_status in ((True, 200), ("first", 206)):
            with self.subTest(ranges=ranges):
                with open(self.program, "wb") as f:
                    f.write(self.old)
                self.publish(ranges=ranges)
                _, stderr = self.update()
                self.assertNotIn(FALLBACK, stderr)
                asked = self.package_requests()
                several, single = asked[0], asked[1:]
                self.assertIn(",", several["headers"]["Range"])
                # A whole package is refused in its head, its body left unread; a first range is kept.
                self.assertEqual(several["status"], first_status)
                self.assertTrue(single)
                self.assertTrue(all("," not in r["headers"]["Range"] and r["status"] == 206 for r in single), single)
                sent = sum(r["sent"] for r in asked if r["status"] == 206)
                self.assertLess(sent, 0.1 * len(self.new))

    def test_every_failure_of_the_delta_falls_back_to_the_full_download(self):
        zsync = self.zsync
        header_end = zsync.index(b"\n\n") + 2
        sha1_at = zsync.index(b"SHA-1: ") + 7
        with open(self.package + ".old", "wb") as f:
            f.write(self.old)
        of_the_old = zsyncmake(self.package + ".old", os.path.join(self.dir, "old.zsync"))
        cases = [
            ("a control file whose SHA-1 lies", zsync[:sha1_at] + b"0" * 40 + zsync[sha1_at + 40:], "multipart",
             "the rebuilt package does not match the control file's SHA-1"),
            ("a control file of another program: its SHA-1 holds, the signature does not",
             of_the_old, "multipart", "The signature verification failed"),
            ("a server without range support", zsync, False, "the server does not answer range requests"),
            ("a truncated control file", zsync[:header_end + (len(zsync) - header_end) // 2], "multipart",
             "zsync control file: block checksums do not match the length"),
            ("a control file cut in its header", zsync[:header_end // 2], "multipart",
             "zsync control file: the header does not end"),
            ("a control file far larger than its package warrants",
             b"zsync: 0.6.2\nLength: 1000\n\n" + bytes(3 << 20), "multipart",
             "the control file is larger than its package warrants"),
        ]
        for what, control_file, ranges, reason in cases:
            with self.subTest(what):
                with open(self.program, "wb") as f:
                    f.write(self.old)
                self.publish(control_file, ranges)
                _, stderr = self.update()
                self.assertIn(FALLBACK + reason, stderr)
                whole = [r for r in self.package_requests() if "Range" not in r["headers"]]
                self.assertEqual([(r["status"], r["sent"]) for r in whole], [(200, len(self.new))])


class NginxReleaseHost(Release):
    """nginx serves the manifest, the package and its control file as static files,
    the way a release host is commonly set up: with or without several ranges per
    request, and behind a redirect that carries nginx's own page as its body."""

    def serve(self, max_ranges=None, relative_redirects=False):
        port = free_port()
        site = os.path.join(self.dir, "site")
        shutil.rmtree(site, ignore_errors=True)
        os.makedirs(os.path.join(site, "downloads", "api", "updater"))
        os.makedirs(os.path.join(site, "releases"))
        with open(self.package + ".zsync", "wb") as f:
            f.write(self.zsync)
        for name in (NAME, NAME + ".zsync"):
            os.link(self.package + name[len(NAME):], os.path.join(site, "releases", name))
        host = f"http://127.0.0.1:{port}"
        entry = {"url": f"{host}/dl/{NAME}", "signature": self.signature, "zsync": f"{host}/dl/{NAME}.zsync"}
        with open(os.path.join(site, "releases", "latest.json"), "w", encoding="utf-8") as f:
            json.dump({"version": NEXT, "platforms": {"linux-x86_64-appimage": entry}}, f)
        redirects = [("/downloads/api/updater/latest.json", "/releases/latest.json", 302),
                     (f"/dl/{NAME}", f"/releases/{NAME}", 302),
                     (f"/dl/{NAME}.zsync", f"/releases/{NAME}.zsync", 301)]
        self.nginx = Nginx(self.dir, [static_site(site, port, max_ranges, redirects, relative_redirects)]).start()
        self.addCleanup(self.nginx.stop)
        return host

    def ranges_asked(self):
        return [r for r in self.nginx.requests() if r["path"] == f"/releases/{NAME}" and r["range"]]

    def test_the_delta_road_through_redirects_with_pages(self):
        cases = [("several ranges per request", None, False), ("one range at a time", 1, False),
                 ("one range at a time, relative redirects", 1, True)]
        for what, max_ranges, relative in cases:
            with self.subTest(what):
                with open(self.program, "wb") as f:
                    f.write(self.old)
                host = self.serve(max_ranges, relative)
                try:
                    _, stderr = self.update(host)
                finally:
                    self.nginx.stop()
                self.assertNotIn(FALLBACK, stderr)
                log = self.nginx.requests()
                redirected = [r for r in log if r["status"] in (301, 302)]
                self.assertTrue(redirected and all(r["sent"] > 0 for r in redirected), log)
                asked = self.ranges_asked()
                answered = [r for r in asked if r["status"] == 206]
                sent = sum(r["sent"] for r in answered)
                print(f"\nnginx, {what}: {len(answered)} range answers on "
                      f"{len({r['connection'] for r in answered})} connection(s), {sent} of {len(self.new)} "
                      f"package bytes ({100 * sent / len(self.new):.1f} %)", file=sys.stderr)
                self.assertLess(sent, (0.05 if max_ranges is None else 0.1) * len(self.new))
                if max_ranges == 1:
                    # The first answer, to several ranges, is the whole file refused in its head.
                    self.assertEqual([r["status"] for r in asked[:1]], [200])
                    self.assertTrue(all("," not in r["range"] for r in answered), answered)
                    self.assertEqual(len({r["connection"] for r in answered}), 1, answered)
                else:
                    self.assertTrue(all(r["status"] == 206 for r in asked), asked)

    def test_a_whole_package_through_a_redirect_with_a_page(self):
        self.zsync = b"not a control file"
        host = self.serve()
        _, stderr = self.update(host)
        self.assertIn(FALLBACK, stderr)
        whole = [r for r in self.nginx.requests() if r["path"] == f"/releases/{NAME}" and not r["range"]]
        self.assertEqual([(r["status"], r["sent"]) for r in whole], [(200, len(self.new))])


if __name__ == "__main__":
    unittest.main()
