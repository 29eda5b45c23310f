"""Debian and RPM packages and the AppDir, built from the build tree into a temporary
folder: metadata, contents, the package-kind stamp, the forms the updater accepts and
what the distributions' own checkers say about them."""
import configparser
import glob
import gzip
import hashlib
import io
import os
import pathlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import xml.etree.ElementTree as ET

BINARY_DIR = os.environ.get("EW_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("EW_SOURCE_DIR", "")
CPACK = os.environ.get("EW_CPACK", "cpack")
CMAKE = os.environ.get("EW_CMAKE", "cmake")
STAMP_KIND = os.environ.get("EW_STAMP_KIND", "")
CLIENT = os.environ.get("EW_CLIENT", "")
VERSION = os.environ.get("EW_CLIENT_VERSION", "")


def cpack_setting(name):
    """A setting the packages were made with, as CMake wrote it for CPack."""
    try:
        text = pathlib.Path(BINARY_DIR, "CPackConfig.cmake").read_text()
    except OSError:
        return ""
    found = re.search(r'^set\(' + name + r' "((?:[^"\\]|\\.)*)"\)$', text, re.M)
    return found.group(1).replace('\\"', '"').replace("\\\\", "\\") if found else ""


MAINTAINER = cpack_setting("CPACK_DEBIAN_PACKAGE_MAINTAINER")

MARKER_PREFIX = b"@@EMBERWICK:PACKAGEKIND:"
NAME = "lanternfold-client"
SUMMARY = "Cross-Platform Client for Lanternfold"
COMMUNITY = "Lanternfold Community"
# Depends is computed from the program's libraries, so only a floor is fixed here: the
# libraries it links, those it opens at run time (libcurl, libarchive, libnettle) and the
# programs it starts.
DEB_DEPENDS_AT_LEAST = {"libc6", "libstdc++6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libsoup-3.0-0",
                        "libcurl4", "libsodium23", "libbrotli1", "libarchive13", "libnettle8", "xdg-utils"}
DEB_RECOMMENDS = {"pkexec", "zenity", "hunspell-vi", "hunspell-en-us", "gstreamer1.0-plugins-good",
                  "gstreamer1.0-plugins-bad", "gstreamer1.0-libav"}
RPM_REQUIRES_AT_LEAST = {f"{soname}()(64bit)" for soname in (
    "libc.so.6", "libstdc++.so.6", "libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libsoup-3.0.so.0",
    "libcurl.so.4", "libsodium.so.23", "libbrotlidec.so.1", "libarchive.so.13", "libnettle.so.8")} | {"xdg-utils"}
RPM_RECOMMENDS = {"polkit", "zenity", "hunspell-vi", "hunspell-en", "gstreamer1-plugins-good",
                  "gstreamer1-plugins-bad-free", "gstreamer1-plugin-openh264"}

DESKTOP = "usr/share/applications/emberwick.desktop"
ICONS = {  # installed path -> pixel size
    "usr/share/icons/hicolor/32x32/apps/emberwick.png": 32,
    "usr/share/icons/hicolor/128x128/apps/emberwick.png": 128,
    "usr/share/icons/hicolor/256x256/apps/emberwick.png": 256,
}
EXECUTABLE = "usr/bin/emberwick"
METAINFO = "usr/share/metainfo/com.lanternfold.client.metainfo.xml"
DOC = "usr/share/doc/lanternfold-client/"
COPYRIGHT = DOC + "copyright"
CHANGELOG = DOC + "changelog.gz"
MANPAGE = "usr/share/man/man1/emberwick.1.gz"
PAYLOAD = {EXECUTABLE, DESKTOP, *ICONS, METAINFO, COPYRIGHT, CHANGELOG, MANPAGE}

work = None  # temporary folder holding the packages and the AppDir


def read(path):
    return pathlib.Path(path).read_bytes()


def run(*args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{args} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def tool(name):
    """A checker the tests need; its absence is a failure, never a skip."""
    path = shutil.which(name)
    if not path:
        raise AssertionError(f"{name} is not installed (scripts/install-deps installs it)")
    return path


def checker(*args):
    """Runs a checker; returns (exit status, its whole output) for the failure message."""
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def package_names(field):
    """Package names of a Debian relation field, alternatives and versions dropped."""
    return {alt.split("(")[0].strip() for rel in field.split(",") for alt in rel.split("|") if rel.strip()}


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
        self.assertEqual(read(os.path.join(root, METAINFO)),
                         read(os.path.join(SOURCE_DIR, "packaging", "com.lanternfold.client.metainfo.xml")))
        self.check_documents(root)

    def check_documents(self, root):
        copyright_text = read(os.path.join(root, COPYRIGHT)).decode()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), copyright_text)
        self.assertIn("\nFiles: *\n", copyright_text)
        self.assertIn(f"Upstream-Contact: {MAINTAINER}\n", copyright_text)
        for path in (CHANGELOG, MANPAGE):
            with self.subTest(document=path):
                data = read(os.path.join(root, path))
                # gzip -n: no name and no time stamp, so rebuilds give the same bytes.
                self.assertEqual((data[:3], data[3] & 0x08, data[4:8]), (b"\x1f\x8b\x08", 0, b"\0\0\0\0"))
        changelog = gzip.decompress(read(os.path.join(root, CHANGELOG))).decode()
        self.assertTrue(changelog.startswith(f"{NAME} ({VERSION}) "), changelog)
        self.assertIn(f"\n -- {MAINTAINER}  ", changelog)
        page = gzip.decompress(read(os.path.join(root, MANPAGE))).decode()
        for text in (".TH EMBERWICK 1", "reads no command-line options", "~/.local/share/emberwick/",
                     "APPIMAGE", "APPDIR", "TMPDIR", "XDG_CACHE_HOME", "HTTPS_PROXY", ".SH BUGS", VERSION):
            with self.subTest(man_page_text=text):
                self.assertIn(text, page)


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
                           ("Maintainer", MAINTAINER)]:
            with self.subTest(field=name):
                self.assertEqual(self.field(name), want)
        self.assertRegex(MAINTAINER, r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertEqual(self.field("Description").splitlines()[0], SUMMARY)
        depends = self.field("Depends")
        self.assertLessEqual(DEB_DEPENDS_AT_LEAST, package_names(depends), depends)
        # dpkg-shlibdeps writes version floors from the libraries' symbol files.
        self.assertRegex(depends, r"(^|, )libc6 \(>= [0-9.]+\)")
        self.assertEqual(package_names(self.field("Recommends")), DEB_RECOMMENDS)

    def test_dependencies_name_real_debian_packages(self):
        # Every build and CI machine has the runtime libraries, so a misspelt name shows here.
        for dep in sorted(package_names(self.field("Depends"))):
            with self.subTest(dep=dep):
                status = run("dpkg-query", "-W", "-f=${Status}", dep)
                self.assertEqual(status, "install ok installed")

    def test_lintian_finds_no_error_and_no_warning(self):
        status, out = checker(tool("lintian"), "--fail-on", "error,warning", "--display-info", self.deb)
        print(f"\n$ lintian --fail-on error,warning --display-info {os.path.basename(self.deb)}\n{out}",
              file=sys.stderr)
        self.assertEqual(status, 0, out)
        self.assertNotRegex(out, r"(?m)^[EW]: ", out)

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
                          ("VENDOR", COMMUNITY), ("PACKAGER", MAINTAINER)]:
            with self.subTest(tag=tag):
                self.assertEqual(self.query("%{" + tag + "}"), want)
        # Not relocatable: the desktop file and icons only work under /usr.
        self.assertEqual(self.query("[%{PREFIXES}\n]"), "")
        requires = set(run("rpm", "-qp", "--requires", self.rpm).split("\n")) - {""}
        self.assertLessEqual(RPM_REQUIRES_AT_LEAST, requires)
        # Library requirements carry only symbol versions every distribution's glibc,
        # libstdc++ and nettle define (NETTLE_8 is nettle's own node for its public
        # functions), never a Debian-only one such as libcurl's CURL_OPENSSL_4.
        versioned = {r for r in requires if "(" in r and not r.endswith("()(64bit)") and not r.startswith("rpmlib(")}
        self.assertEqual({r for r in versioned if not r.startswith(
            ("libc.so.6(GLIBC_", "libstdc++.so.6(GLIBCXX_", "libstdc++.so.6(CXXABI_", "libgcc_s.so.1(GCC_",
             "rtld(GNU_HASH)", "libm.so.6(GLIBC_", "libnettle.so.8(NETTLE_8)"))}, set())
        recommends = set(run("rpm", "-qp", "--recommends", self.rpm).split("\n")) - {""}
        self.assertEqual(recommends, RPM_RECOMMENDS)
        changelog = self.query("[%{CHANGELOGNAME}\n]")
        self.assertEqual(changelog, f"{MAINTAINER} - {VERSION}-1\n")

    def test_rpmlint_finds_no_error(self):
        config = os.path.join(SOURCE_DIR, "packaging", "rpmlint.toml")
        status, out = checker(tool("rpmlint"), "-c", config, self.rpm)
        print(f"\n$ rpmlint -c packaging/rpmlint.toml {os.path.basename(self.rpm)}\n{out}", file=sys.stderr)
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"\b0 errors\b", out)

    def test_form_the_updater_accepts(self):
        data = read(self.rpm)
        self.assertGreater(len(data), 96)
        self.assertEqual(data[:4], b"\xed\xab\xee\xdb")
        # The payload digest covers the stamped executable.
        self.assertIn("digests OK", run("rpm", "-K", "--nosignature", self.rpm))

    def test_contents_and_stamp(self):
        listed = {p.removeprefix("/") for p in run("rpm", "-qlp", self.rpm).split()}
        # The package owns its documentation folder; shared folders belong to others.
        self.assertEqual({p for p in listed if not p.startswith("usr/lib/.build-id")},
                         PAYLOAD | {DOC.rstrip("/")})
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
        # The window reports the program name "emberwick": docks match it to the desktop
        # file of the same name (X11 through StartupWMClass, Wayland through the app id).
        self.assertEqual(e.get("StartupWMClass"), "emberwick")
        self.assertEqual(os.path.basename(DESKTOP), "emberwick.desktop")

    def test_validators_accept_the_packaged_files(self):
        deb_root = os.path.join(work, "validate-deb")
        run("dpkg-deb", "-x", only("*.deb"), deb_root)
        for desktop in (os.path.join(deb_root, DESKTOP), os.path.join(work, "AppDir", "emberwick.desktop")):
            with self.subTest(desktop=desktop):
                status, out = checker(tool("desktop-file-validate"), desktop)
                print(f"\n$ desktop-file-validate {desktop}\n{out}", file=sys.stderr)
                self.assertEqual((status, out), (0, ""))
        # validate-tree also checks that the launchable's desktop file is in the same tree.
        for root in (deb_root, os.path.join(work, "AppDir")):
            for args in (["validate", "--no-net", os.path.join(root, METAINFO)], ["validate-tree", "--no-net", root]):
                with self.subTest(appstreamcli=args):
                    status, out = checker(tool("appstreamcli"), *args)
                    print(f"\n$ appstreamcli {' '.join(args)}\n{out}", file=sys.stderr)
                    self.assertEqual(status, 0, out)
                    self.assertNotRegex(out, r"(?m)^\s*[EW]: ", out)


class Metainfo(unittest.TestCase):
    def test_fields_software_centres_show(self):
        root = ET.parse(os.path.join(SOURCE_DIR, "packaging", "com.lanternfold.client.metainfo.xml")).getroot()
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        self.assertEqual((root.tag, root.get("type")), ("component", "desktop-application"))
        self.assertEqual(root.findtext("id"), "com.lanternfold.client")
        self.assertEqual(root.findtext("name"), "Emberwick")
        summaries = {s.get(lang): s.text for s in root.findall("summary")}
        self.assertEqual(summaries, {None: SUMMARY, "vi": "Ứng dụng khách đa nền tảng cho Lanternfold"})
        self.assertEqual({p.get(lang) for p in root.findall("description/p")}, {None, "vi"})
        self.assertEqual(root.findtext("developer/name"), COMMUNITY)
        self.assertTrue(root.findtext("project_license"))
        launchable = root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", os.path.basename(DESKTOP)))
        self.assertEqual(root.find("content_rating").get("type"), "oars-1.1")
        releases = root.findall("releases/release")
        self.assertEqual(releases[0].get("version"), "1.1.3")
        self.assertRegex(releases[0].get("date"), r"^\d{4}-\d{2}-\d{2}$")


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
