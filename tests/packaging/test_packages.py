"""Debian and RPM packages and the AppDir, built from the build tree into a temporary
folder: metadata, contents, the package-kind stamp and the forms the updater accepts."""
import configparser
import glob
import hashlib
import io
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import tarfile
import tempfile
import unittest

BINARY_DIR = os.environ.get("EW_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("EW_SOURCE_DIR", "")
CPACK = os.environ.get("EW_CPACK", "cpack")
CMAKE = os.environ.get("EW_CMAKE", "cmake")
STAMP_KIND = os.environ.get("EW_STAMP_KIND", "")
CLIENT = os.environ.get("EW_CLIENT", "")
VERSION = os.environ.get("EW_CLIENT_VERSION", "")

MARKER_PREFIX = b"@@EMBERWICK:PACKAGEKIND:"
NAME = "lanternfold-client"
SUMMARY = "Cross-Platform Client for Lanternfold"
COMMUNITY = "Lanternfold Community"
DEB_DEPENDS = {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libsoup-3.0-0", "libcurl4",
               "libsodium23", "libbrotli1", "libarchive13"}
RPM_REQUIRES = {"webkit2gtk4.1", "gtk3", "libsoup3", "libcurl", "libsodium", "brotli", "libarchive"}

DESKTOP = "usr/share/applications/emberwick.desktop"
ICONS = {  # installed path -> pixel size
    "usr/share/icons/hicolor/32x32/apps/emberwick.png": 32,
    "usr/share/icons/hicolor/128x128/apps/emberwick.png": 128,
    "usr/share/icons/hicolor/256x256/apps/emberwick.png": 256,
}
EXECUTABLE = "usr/bin/emberwick"
PAYLOAD = {EXECUTABLE, DESKTOP, *ICONS}

work = None  # temporary folder holding the packages and the AppDir


def read(path):
    return pathlib.Path(path).read_bytes()


def run(*args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{args} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def stamped_code(path):
    data = read(path)
    at = data.find(MARKER_PREFIX)
    if at < 0:
        raise AssertionError(f"no package-kind marker in {path}")
    if data.find(MARKER_PREFIX, at + 1) >= 0:
        raise AssertionError(f"more than one package-kind marker in {path}")
    return data[at + len(MARKER_PREFIX):at + len(MARKER_PREFIX) + 3].decode("ascii", "replace")


def png_size(path):
    head = read(path)[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


def only(pattern):
    found = glob.glob(os.path.join(work, pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one {pattern} in {work}, found {found}")
    return found[0]


def setUpModule():
    global work
    if not BINARY_DIR or not STAMP_KIND or not os.path.exists(os.path.join(BINARY_DIR, "CPackConfig.cmake")):
        raise unittest.SkipTest("EW_BINARY_DIR/EW_STAMP_KIND do not name a configured build with packaging")
    work = tempfile.mkdtemp(prefix="ew-packages-")
    try:
        run(CPACK, "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"), "-G", "DEB;RPM", "-B", work,
            cwd=BINARY_DIR)
        run(CMAKE, "-D", f"EW_BINARY_DIR={BINARY_DIR}", "-D", f"EW_APPDIR={work}/AppDir",
            "-D", f"EW_PACKAGING_DIR={SOURCE_DIR}/packaging", "-D", f"EW_STAMP_KIND_TOOL={STAMP_KIND}",
            "-P", os.path.join(SOURCE_DIR, "packaging", "make_appdir.cmake"))
    except BaseException:
        tearDownModule()  # not called by unittest when this function fails
        raise


def tearDownModule():
    if work:
        shutil.rmtree(work, ignore_errors=True)


class PayloadChecks:
    """What every package must carry, checked on an unpacked tree."""

    def check_payload(self, root, code):
        self.assertEqual(stamped_code(os.path.join(root, EXECUTABLE)), code)
        self.assertTrue(os.stat(os.path.join(root, EXECUTABLE)).st_mode & stat.S_IXOTH)
        self.assertEqual(read(os.path.join(root, DESKTOP)),
                         read(os.path.join(SOURCE_DIR, "packaging", "emberwick.desktop")))
        for path, size in ICONS.items():
            with self.subTest(icon=path):
                self.assertEqual(png_size(os.path.join(root, path)), (size, size))


class DebianPackage(PayloadChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = only("*.deb")

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_metadata(self):
        info = run("dpkg-deb", "--info", self.deb)
        self.assertIn(f" Package: {NAME}\n", info)
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(self.deb), f"{NAME}_{VERSION}_{arch}.deb")
        for name, want in [("Package", NAME), ("Version", VERSION), ("Architecture", arch),
                           ("Maintainer", COMMUNITY)]:
            with self.subTest(field=name):
                self.assertEqual(self.field(name), want)
        self.assertEqual(self.field("Description").splitlines()[0], SUMMARY)
        depends = {d.strip() for d in self.field("Depends").split(",")}
        self.assertEqual(depends, DEB_DEPENDS)

    def test_dependencies_name_real_debian_packages(self):
        # Every build and CI machine has the runtime libraries, so a misspelt name shows here.
        for dep in sorted(DEB_DEPENDS):
            with self.subTest(dep=dep):
                status = run("dpkg-query", "-W", "-f=${Status}", dep)
                self.assertEqual(status, "install ok installed")

    def test_form_the_updater_accepts(self):
        data = read(self.deb)
        self.assertGreater(len(data), 20)
        self.assertTrue(data.startswith(b"!<arch>\ndebian-binary"), data[:21])

    def test_contents_and_stamp(self):
        listing = run("dpkg-deb", "-c", self.deb).splitlines()
        files = {line.split()[-1].removeprefix("./"): line.split()[0] for line in listing
                 if line.startswith("-")}
        self.assertEqual(set(files), PAYLOAD)
        self.assertEqual(files[EXECUTABLE], "-rwxr-xr-x")
        root = os.path.join(work, "deb-root")
        run("dpkg-deb", "-x", self.deb, root)
        run("dpkg-deb", "-e", self.deb, os.path.join(root, "DEBIAN"))
        self.check_payload(root, "DEB")
        # The stamp must come before the checksums, or dpkg --verify reports the file as changed.
        sums = {}
        for line in read(os.path.join(root, "DEBIAN", "md5sums")).decode().splitlines(keepends=True):
            digest, path = line.rstrip("\n").split("  ", 1)
            sums[path] = digest
        self.assertEqual(set(sums), PAYLOAD)
        for path, digest in sums.items():
            with self.subTest(path=path):
                self.assertEqual(hashlib.md5(read(os.path.join(root, path))).hexdigest(), digest)


class RpmPackage(PayloadChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rpm = only("*.rpm")

    def query(self, fmt):
        return run("rpm", "-qp", "--qf", fmt, self.rpm)

    def test_metadata(self):
        info = run("rpm", "-qip", self.rpm)
        self.assertIn(f"Summary     : {SUMMARY}", info)
        self.assertNotIn("CPack", info)  # the generator's placeholder description
        arch = self.query("%{ARCH}")
        self.assertEqual(os.path.basename(self.rpm), f"{NAME}-{VERSION}-1.{arch}.rpm")
        for tag, want in [("NAME", NAME), ("VERSION", VERSION), ("SUMMARY", SUMMARY),
                          ("VENDOR", COMMUNITY), ("PACKAGER", COMMUNITY)]:
            with self.subTest(tag=tag):
                self.assertEqual(self.query("%{" + tag + "}"), want)
        # Not relocatable: the desktop file and icons only work under /usr.
        self.assertEqual(self.query("[%{PREFIXES}\n]"), "")
        requires = set(run("rpm", "-qp", "--requires", self.rpm).split("\n")) - {""}
        self.assertEqual({r for r in requires if not r.startswith("rpmlib(")}, RPM_REQUIRES)

    def test_form_the_updater_accepts(self):
        data = read(self.rpm)
        self.assertGreater(len(data), 96)
        self.assertEqual(data[:4], b"\xed\xab\xee\xdb")
        # The payload digest covers the stamped executable.
        self.assertIn("digests OK", run("rpm", "-K", "--nosignature", self.rpm))

    def test_contents_and_stamp(self):
        listed = {p.removeprefix("/") for p in run("rpm", "-qlp", self.rpm).split()}
        self.assertEqual({p for p in listed if not p.startswith("usr/lib/.build-id")}, PAYLOAD)
        root = os.path.join(work, "rpm-root")
        archive = subprocess.run(["rpm2archive", "-"], input=read(self.rpm), check=True,
                                 stdout=subprocess.PIPE).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(root, members=[m for m in tar.getmembers() if m.isfile()])
        self.check_payload(root, "RPM")

    @unittest.skipUnless(os.geteuid() == 0, "rpm --root needs root")
    def test_rpm_u_installs_into_a_throwaway_root(self):
        # The updater runs "rpm -U"; a private root keeps the machine's own database out of it.
        # The libraries are Debian packages here, unknown to rpm, hence --nodeps.
        root = os.path.join(work, "rpm-system")
        run("rpm", "--root", root, "--initdb")
        run("rpm", "--root", root, "-U", "--nodeps", "--noscripts", self.rpm)
        self.assertEqual(run("rpm", "--root", root, "-q", NAME).strip(), f"{NAME}-{VERSION}-1.{self.query('%{ARCH}')}")
        # Installed files match the digests in the header (the stamp came before them).
        self.assertEqual(run("rpm", "--root", root, "-V", "--nodeps", NAME), "")
        self.assertEqual(stamped_code(os.path.join(root, EXECUTABLE)), "RPM")


class DesktopEntry(unittest.TestCase):
    def test_keys(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(SOURCE_DIR, "packaging", "emberwick.desktop"), encoding="utf-8")
        e = entry["Desktop Entry"]
        for key, want in [("Type", "Application"), ("Name", "Emberwick"), ("Comment", SUMMARY),
                          ("Exec", "emberwick"), ("Icon", "emberwick"),
                          ("Categories", "Network;Chat;InstantMessaging;"), ("Terminal", "false")]:
            with self.subTest(key=key):
                self.assertEqual(e.get(key), want)
        for key in ("Name[vi]", "Comment[vi]"):
            with self.subTest(key=key):
                self.assertTrue(e.get(key))
        self.assertNotEqual(e["Comment[vi]"], e["Comment"])
        validate = shutil.which("desktop-file-validate")
        if validate:
            run(validate, os.path.join(SOURCE_DIR, "packaging", "emberwick.desktop"))


class AppDir(PayloadChecks, unittest.TestCase):
    def test_layout_and_stamp(self):
        root = os.path.join(work, "AppDir")
        self.check_payload(root, "APP")
        apprun = os.path.join(root, "AppRun")
        self.assertTrue(os.access(apprun, os.X_OK))
        self.assertEqual(read(apprun), read(os.path.join(SOURCE_DIR, "packaging", "AppRun")))
        # The AppImage tool takes the root desktop file and the icon its Icon key names.
        self.assertEqual(read(os.path.join(root, "emberwick.desktop")),
                         read(os.path.join(root, DESKTOP)))
        for icon in ("emberwick.png", ".DirIcon"):
            with self.subTest(icon=icon):
                self.assertEqual(png_size(os.path.join(root, icon)), (256, 256))
        # The build tree's executable stays unmarked; only copies are stamped.
        if CLIENT:
            self.assertEqual(stamped_code(CLIENT), "XXX")

    def test_apprun_starts_the_client_of_its_own_appdir(self):
        root = tempfile.mkdtemp(prefix="ew-apprun-", dir=work)
        os.makedirs(os.path.join(root, "usr", "bin"))
        shutil.copy(os.path.join(SOURCE_DIR, "packaging", "AppRun"), root)
        stub = os.path.join(root, "usr", "bin", "emberwick")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$APPDIR" "$#" "$@"\n')
        os.chmod(stub, 0o755)
        link = os.path.join(work, "launch-link")
        os.symlink(os.path.join(root, "AppRun"), link)
        env = dict(os.environ, APPDIR="/somewhere/else")
        out = run(link, "two words", "", "--flag", env=env, cwd="/")
        self.assertEqual(out.split("\n")[:-1], [os.path.realpath(root), "3", "two words", "", "--flag"])


if __name__ == "__main__":
    unittest.main()
