"""The release script on the newer client's build: its signed packages and manifest,
served by the local Gateway and taken by the client's own update command; on Debian
the whole life of the package with the system's dpkg, from install through the
update to removal, with a user's data left alone."""
import base64
import datetime
import hashlib
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
import urllib.request

from test_packages import run, tool

BINARY_DIR = os.environ.get("EW_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("EW_SOURCE_DIR", "")
NEXT_DIR = os.environ.get("EW_NEXT_DIR", "")
ROAD_DIR = os.environ.get("EW_ROAD_DIR", "")
KEY_DIR = os.environ.get("EW_UPDATE_KEY_DIR", "")
UPDATE = os.environ.get("EW_UPDATE_FROM_GATEWAY", "")
STAMP_KIND = os.environ.get("EW_STAMP_KIND", "")
CURRENT = os.environ.get("EW_CLIENT_VERSION", "")
PYTHON = os.environ.get("EW_PYTHON", sys.executable)
NEXT = "1.2.0"
NAME = "lanternfold-client"
NOTES = "Sửa lỗi đăng nhập; gói đã ký"
MANIFEST = "/downloads/api/updater/latest.json"
KEYS = {"linux-x86_64-deb": f"{NAME}_{NEXT}_amd64.deb", "linux-x86_64-rpm": f"{NAME}-{NEXT}-1.x86_64.rpm"}
APPIMAGE = f"Emberwick-{NEXT}-x86_64.AppImage"
MARKER_PREFIX = b"@@EMBERWICK:PACKAGEKIND:"

work = gateway = origin = release = None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def control(settings):
    request = urllib.request.Request(origin + "/__control", json.dumps(settings).encode(),
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        answer.read()


def fake_pkexec(folder, body):
    """A pkexec first on PATH: the update command's only way to the package tool."""
    os.makedirs(folder)
    script = os.path.join(folder, "pkexec")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(script, 0o755)
    return folder


def update(kind, path_dir, home, *extra):
    """Runs the update command; (parsed output lines, exit status)."""
    env = {"PATH": f"{path_dir}:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "TMPDIR": os.path.join(home, "tmp")}
    os.makedirs(env["TMPDIR"], exist_ok=True)
    done = subprocess.run([UPDATE, origin, kind, *extra], capture_output=True, text=True, env=env, timeout=300)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return lines, done.returncode, done.stderr


def setUpModule():
    global work, gateway, origin, release
    missing = [name for name, value in (("EW_NEXT_DIR", NEXT_DIR), ("EW_UPDATE_KEY_DIR", KEY_DIR),
                                        ("EW_UPDATE_FROM_GATEWAY", UPDATE)) if not value]
    if missing:
        raise AssertionError(f"{', '.join(missing)} not set: run through ctest (tests/cmake/packaging.cmake)")
    if not os.path.isfile(os.path.join(NEXT_DIR, "CPackConfig.cmake")):
        raise AssertionError(f"no {NEXT}-client build with packaging in {NEXT_DIR} (fixture update_road_next_client)")
    tool("minisign")
    work = tempfile.mkdtemp(prefix="ew-release-")
    try:
        gateway = subprocess.Popen([PYTHON, os.path.join(SOURCE_DIR, "gateway", "server.py"), "--port", "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = gateway.stdout.readline()
        if not line.startswith("LISTENING "):
            raise AssertionError(f"the Gateway did not start: {line!r}")
        origin = f"http://127.0.0.1:{int(line.split()[1])}"
        release = os.path.join(work, "release")
        done = subprocess.run([os.path.join(SOURCE_DIR, "packaging", "release"), NEXT_DIR, release,
                               os.path.join(KEY_DIR, "update.key"), origin + "/downloads/pkg/", NOTES],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, PATH=appimagetool_on_path()))
        if done.returncode != 0:
            raise AssertionError(f"packaging/release failed ({done.returncode}):\n{done.stderr}")
        with open(os.path.join(release, "latest.json"), encoding="utf-8") as f:
            control({"manifest": json.load(f), "packageDir": release})
    except BaseException:
        tearDownModule()
        raise


def appimagetool_on_path():
    """PATH with an appimagetool: the real one, else a stand-in (the tool is no Debian
    package) whose AppImage is the AppDir's program itself, an ELF file the client's
    AppImage road installs like any other."""
    if shutil.which("appimagetool"):
        return os.environ["PATH"]
    folder = os.path.join(work, "appimagetool")
    os.makedirs(folder)
    with open(os.path.join(folder, "appimagetool"), "w") as f:
        f.write('#!/bin/sh\ncp "$1/usr/bin/emberwick" "$2"\n')
    os.chmod(os.path.join(folder, "appimagetool"), 0o755)
    return folder + ":" + os.environ["PATH"]


def tearDownModule():
    if gateway:
        gateway.kill()
        gateway.wait()
    if work:
        shutil.rmtree(work, ignore_errors=True)


def manifest():
    with open(os.path.join(release, "latest.json"), encoding="utf-8") as f:
        return json.load(f)


class TrustedComment(unittest.TestCase):
    def test_what_is_signed_holds_no_control_character(self):
        script = importlib.machinery.SourceFileLoader("release_script", os.path.join(SOURCE_DIR, "packaging", "release"))
        release_script = types.ModuleType(script.name)
        script.exec_module(release_script)
        fields = release_script.trusted_comment("1.2.0", "Emberwick-1.2.0-x86_64.AppImage").split("\t")
        self.assertEqual((fields[0], fields[2]), ("version:1.2.0", "file:Emberwick-1.2.0-x86_64.AppImage"))
        for version, name in (("1.2.0", "a\tversion:1.0.0.deb"), ("1.2.0", "a\nb.deb"), ("1.2.0", "a\x7f.deb"),
                              ("1.2.0", "a\x85.deb"), ("1.2.0\tversion:1.0.0", "a.deb")):
            with self.subTest(version=version, name=name):
                with self.assertRaisesRegex(release_script.ReleaseError, "control character"):
                    release_script.trusted_comment(version, name)


class ReleaseOutput(unittest.TestCase):
    def test_manifest_names_each_signed_package(self):
        m = manifest()
        self.assertEqual((m["version"], m["notes"]), (NEXT, NOTES))
        published = datetime.datetime.strptime(m["pub_date"], "%Y-%m-%dT%H:%M:%SZ")
        self.assertLess(abs(datetime.datetime.utcnow() - published), datetime.timedelta(minutes=30))
        keys = dict(KEYS, **{"linux-x86_64-appimage": APPIMAGE, "linux-x86_64": APPIMAGE})
        self.assertEqual(set(m["platforms"]), set(keys))
        for key, name in keys.items():
            with self.subTest(platform=key):
                entry = m["platforms"][key]
                self.assertEqual(entry["url"], f"{origin}/downloads/pkg/{name}")
                package = os.path.join(release, name)
                with open(package + ".minisig", "rb") as f:
                    self.assertEqual(base64.b64decode(entry["signature"], validate=True), f.read())
                out = run(tool("minisign"), "-V", "-p", os.path.join(KEY_DIR, "update.pub"), "-m", package)
                comment = [l for l in out.splitlines() if l.startswith("Trusted comment: ")][0]
                # Tab-separated fields; the client reads the one that starts with "version:",
                # which comes first and alone.
                fields = comment.removeprefix("Trusted comment: ").split("\t")
                self.assertEqual(fields[0], f"version:{NEXT}")
                self.assertEqual([f for f in fields if f.startswith("version:")], [f"version:{NEXT}"])
        # The AppImage's zsync control file is published beside it, for delta updates;
        # the packages a package tool installs have none.
        for key in ("linux-x86_64-appimage", "linux-x86_64"):
            self.assertEqual(m["platforms"][key]["zsync"], f"{origin}/downloads/pkg/{APPIMAGE}.zsync")
        self.assertEqual([k for k in KEYS if "zsync" in m["platforms"][k]], [])
        with open(os.path.join(release, APPIMAGE + ".zsync"), "rb") as f:
            header = f.read().split(b"\n\n", 1)[0].decode().split("\n")
        self.assertIn(f"URL: {APPIMAGE}", header)
        with open(os.path.join(release, APPIMAGE), "rb") as f:
            self.assertIn(f"SHA-1: {hashlib.sha1(f.read()).hexdigest()}", header)
        # The served manifest is the file, byte for byte as JSON.
        with urllib.request.urlopen(origin + MANIFEST, timeout=10) as answer:
            self.assertEqual(json.load(answer), m)

    def test_packages_are_the_newer_build_and_the_appdir_is_laid_out(self):
        self.assertEqual(run("dpkg-deb", "-f", os.path.join(release, KEYS["linux-x86_64-deb"]), "Version").strip(),
                         NEXT)
        self.assertEqual(run("rpm", "-qp", "--qf", "%{VERSION}", os.path.join(release, KEYS["linux-x86_64-rpm"])),
                         NEXT)
        appdir = os.path.join(release, "AppDir")
        for path in ("AppRun", "emberwick.desktop", "usr/bin/emberwick",
                     "usr/share/metainfo/com.lanternfold.client.metainfo.xml"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(appdir, path)))

    def test_release_refuses_a_folder_that_holds_files(self):
        done = subprocess.run([os.path.join(SOURCE_DIR, "packaging", "release"), NEXT_DIR, release,
                               os.path.join(KEY_DIR, "update.key"), origin, NOTES], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not empty", done.stderr)


class UpdateFromTheRelease(unittest.TestCase):
    """The client's own update command, stopped at the package tool by a fake pkexec."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home-", dir=work)
        self.addCleanup(lambda: control({"manifest": manifest()}))

    def recording_pkexec(self):
        # Keeps the file it was handed and the arguments, installs nothing.
        return fake_pkexec(os.path.join(self.home, "bin"),
                           f'printf "%s\\n" "$@" > "{self.home}/pkexec-args"\ncp "$3" "{self.home}/handed"\n')

    def test_rpm_is_verified_and_handed_to_rpm(self):
        lines, status, err = update("rpm", self.recording_pkexec(), self.home)
        self.assertEqual(status, 0, (lines, err))
        self.assertIn({"resolved": {"updated": True, "version": NEXT, "installKind": "desktop-installer"}}, lines)
        states = [l["payload"]["state"] for l in lines if "event" in l]
        self.assertEqual((states[0], states[-2:]), ("checking", ["installing", "restarting"]), states)
        self.assertEqual(lines[-1], {"restart": True})
        with open(os.path.join(self.home, "pkexec-args")) as f:
            self.assertEqual(f.read().split("\n")[:2], ["rpm", "-U"])
        self.assertEqual(sha256(os.path.join(self.home, "handed")),
                         sha256(os.path.join(release, KEYS["linux-x86_64-rpm"])))

    def test_the_appimage_updates_by_delta_from_the_older_build(self):
        # The installed program is this tree's client; the release is the newer build.
        program = os.path.join(self.home, "app", "Emberwick.AppImage")
        os.makedirs(os.path.dirname(program))
        shutil.copyfile(os.path.join(BINARY_DIR, "native", "emberwick"), program)
        os.chmod(program, 0o755)
        # Served as a Gateway that answers several ranges at once would.
        control({"clearRequests": True,
                 "packages": {APPIMAGE: {"file": os.path.join(release, APPIMAGE), "ranges": "multipart"}}})
        self.addCleanup(control, {"packages": {APPIMAGE: None}})
        lines, status, err = update("appimage", "/nonexistent", self.home, program)
        self.assertEqual(status, 0, (lines, err))
        self.assertIn({"resolved": {"updated": True, "version": NEXT, "installKind": "desktop-installer"}}, lines)
        self.assertNotIn("delta update not used", err)
        self.assertEqual(sha256(program), sha256(os.path.join(release, APPIMAGE)))
        with urllib.request.urlopen(origin + "/__control/requests", timeout=10) as answer:
            asked = [r for r in json.load(answer)["requests"] if r["path"] == f"/downloads/pkg/{APPIMAGE}"]
        self.assertTrue(asked and all("Range" in r["headers"] and r["status"] == 206 for r in asked), asked)
        sent, size = sum(r["sent"] for r in asked), os.path.getsize(program)
        print(f"\ndelta from {CURRENT} to {NEXT}: {sent} of {size} bytes sent ({100 * sent / size:.1f} %)",
              file=sys.stderr)
        self.assertLess(sent, size)

    def test_a_signature_of_another_package_is_refused_before_the_package_tool(self):
        m = manifest()
        m["platforms"]["linux-x86_64-rpm"]["signature"] = m["platforms"]["linux-x86_64-deb"]["signature"]
        control({"manifest": m})
        lines, status, _ = update("rpm", self.recording_pkexec(), self.home)
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1], {"rejected": "Cài đặt tự động thất bại: The signature verification failed"})
        self.assertFalse(os.path.exists(os.path.join(self.home, "pkexec-args")))


def stamped_code(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(MARKER_PREFIX)
    return data[at + len(MARKER_PREFIX):at + len(MARKER_PREFIX) + 3].decode("ascii", "replace") if at >= 0 else None


def tree_state(root):
    """Every file and folder under root with its content digest and mode."""
    state = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            state[os.path.relpath(path, root)] = (st.st_mode, sha256(path) if os.path.isfile(path) else None)
    return state


def package_state():
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", NAME], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "unknown"


class DebianLifeCycle(unittest.TestCase):
    def test_install_update_and_remove_with_the_system_dpkg(self):
        if os.geteuid() != 0:
            self.skipTest("installing with the system's dpkg needs root")
        if package_state().startswith("install ok installed"):
            self.skipTest(f"{NAME} is already installed on this machine; not replacing it")
        status = os.path.join(ROAD_DIR, "deb-status.txt")
        if os.path.exists(status):
            with open(status) as f:
                self.fail(f"no {CURRENT} package: {f.read().strip()}")
        current = [os.path.join(ROAD_DIR, "current", n) for n in os.listdir(os.path.join(ROAD_DIR, "current"))
                   if n.endswith(".deb")]
        self.assertEqual(len(current), 1, current)
        self.addCleanup(subprocess.run, ["dpkg", "--purge", NAME], capture_output=True)

        # A user's data, as the client leaves it: none of it belongs to the package.
        home = tempfile.mkdtemp(prefix="home-", dir=work)
        data = os.path.join(home, ".local", "share", "emberwick")
        os.makedirs(os.path.join(data, "localstorage"))
        with open(os.path.join(data, "localstorage", "emberwick_0.localstorage"), "wb") as f:
            f.write(os.urandom(4096))
        with open(os.path.join(data, "choices.json"), "w") as f:
            f.write('{"lastHealthyServer": "http://127.0.0.1:27801"}\n')
        before = tree_state(data)

        run("dpkg", "-i", current[0])
        self.assertEqual(package_state(), f"install ok installed {CURRENT}")
        owned = set(run("dpkg", "-L", NAME).split("\n")) - {""}
        self.assertEqual(tree_state(data), before)

        # The update road's own step: pkexec dpkg -i, here without a password prompt.
        lines, code, err = update("deb", fake_pkexec(os.path.join(home, "bin"), 'exec "$@"\n'), home)
        self.assertEqual(code, 0, (lines, err))
        self.assertIn({"resolved": {"updated": True, "version": NEXT, "installKind": "desktop-installer"}}, lines)
        self.assertEqual(package_state(), f"install ok installed {NEXT}")
        self.assertEqual(stamped_code("/usr/bin/emberwick"), "DEB")
        self.assertEqual(run("dpkg", "--verify", NAME), "")
        owned |= set(run("dpkg", "-L", NAME).split("\n")) - {""}
        self.assertEqual(tree_state(data), before)

        run("dpkg", "-r", NAME)
        self.assertNotIn("installed", package_state().split(" ")[:3])
        # Folders the package shared with others stay; nothing of its own does.
        left = sorted(p for p in owned if p.startswith("/usr/") and os.path.lexists(p)
                      and (not os.path.isdir(p) or p.endswith(f"/{NAME}")))
        self.assertEqual(left, [])
        self.assertEqual(tree_state(data), before)


if __name__ == "__main__":
    unittest.main()
