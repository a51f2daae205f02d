"""What the build tree installs, and the .deb made of it.

Install: `cmake --install` into a scratch prefix; the files, the manual page,
the systemd unit (systemd-analyze verify and security, its ExecStartPre
against a scratch state directory) and the installed binary.
DebFile: `cpack -G DEB`; the control fields and the files in the package.
DebInstall (root): dpkg -i, the installed binary serves, dpkg -r and -P
leave nothing behind.

The build tree comes from ECHO_BUILD_DIR, the tools from ECHO_CMAKE and
ECHO_CPACK, the version from ECHO_VERSION (CMake sets them). A tool that is
missing skips its tests, except in CI (CI=true), where it fails them: the
install step of tests/run-all installs every one.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402  (found through the path just added)

BUILD = os.environ.get("ECHO_BUILD_DIR", "")
CMAKE = os.environ.get("ECHO_CMAKE", "cmake")
CPACK = os.environ.get("ECHO_CPACK", "cpack")
VERSION = os.environ.get("ECHO_VERSION", "")
IN_CI = os.environ.get("CI") == "true"
RUN_LIMIT = 120  # hang guard for one tool run

UNIT = "lib/systemd/system/echo-server.service"
# Every file an install makes, relative to the prefix, with its mode.
INSTALLED = {
    "bin/echo-server": 0o755,
    "share/man/man1/echo-server.1": 0o644,
    UNIT: 0o644,
    "share/doc/echo-server/README.md": 0o644,
    "share/doc/echo-server/LICENSE": 0o644,
}
# Installed copies of these files are the files themselves.
SAME_AS_SOURCE = {
    "share/man/man1/echo-server.1": "packaging/echo-server.1",
    "share/doc/echo-server/README.md": "README.md",
    "share/doc/echo-server/LICENSE": "LICENSE",
}
USAGE = ("{0}: <Url1> [Url2] ... \n"
         "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
         "besides you must run CMD.exe as administrator \n")
STATE_DIRS = ("/var/lib/echo-server", "/var/lib/private/echo-server")


def run(args, **kw):
    """Runs a tool to its end (bounded); output captured as text, stderr merged."""
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=RUN_LIMIT, **kw)


def need(test, *tools):
    """The paths of `tools`; a missing one fails the test in CI and skips it elsewhere."""
    paths = []
    for tool in tools:
        path = shutil.which(tool)
        if path is None:
            message = "%s is not installed (bash tests/run-all installs it)" % tool
            if IN_CI:
                test.fail(message)
            test.skipTest(message)
        paths.append(path)
    return paths


def files_under(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = os.stat(path).st_mode & 0o7777
    return found


def unit_line(text, key):
    values = [line.split("=", 1)[1] for line in text.splitlines() if line.startswith(key + "=")]
    assert len(values) == 1, "%s= appears %d times" % (key, len(values))
    return values[0]


def check_usage(test, binary):
    """Without arguments: the usage text naming the binary as called, status 255."""
    done = run([binary])
    test.assertEqual((done.returncode, done.stdout), (255, USAGE.format(binary)))


def check_version(test, binary):
    """--version: the version, status 0, before anything else is touched."""
    done = run([binary, "--version"])
    test.assertEqual((done.returncode, done.stdout), (0, "echo-server %s\n" % VERSION))


def check_serves(test, binary):
    """The binary answers a GET and echoes a POST on a loopback port."""
    saved = harness.BINARY
    harness.BINARY = binary
    try:
        server, port = harness.start("/")
    finally:
        harness.BINARY = saved
    test.addCleanup(server.stop)
    response = harness.request(port, "GET", "/pkg")
    test.assertEqual((response.status, response.body), (200, harness.GREETING))
    body = os.urandom(300000)
    response = harness.request(port, "POST", "/pkg", body=body)
    test.assertEqual(response.status, 200)
    test.assertTrue(response.body == body, "the echo differs from the body sent")


def verify_unit(test, path, manpath):
    """systemd-analyze verify: status 0 and nothing said, warnings included."""
    analyze, = need(test, "systemd-analyze")
    done = run([analyze, "verify", path], env={**os.environ, "MANPATH": manpath})
    return done.returncode, done.stdout


def build_deb(test, directory):
    """Runs cpack -G DEB for the build tree into `directory`; the .deb's path."""
    need(test, "dpkg-deb", "dpkg-shlibdeps", "file")
    done = run([CPACK, "-G", "DEB", "-B", directory], cwd=BUILD)
    test.assertEqual(done.returncode, 0, done.stdout)
    debs = [n for n in os.listdir(directory) if n.endswith(".deb")]
    test.assertEqual(len(debs), 1, debs)
    return os.path.join(directory, debs[0])


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="echo-install-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.install = run([CMAKE, "--install", BUILD, "--prefix", cls.root])

    def setUp(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def read(self, relative):
        with open(self.path(relative), encoding="utf-8") as f:
            return f.read()

    def test_files_land_where_documented(self):
        self.assertEqual(files_under(self.root), INSTALLED)
        for installed, source in SAME_AS_SOURCE.items():
            with self.subTest(installed):
                with open(os.path.join(SOURCE, source), encoding="utf-8") as f:
                    self.assertEqual(self.read(installed), f.read())

    def test_installed_binary_prints_usage_and_serves(self):
        check_usage(self, self.path("bin/echo-server"))
        check_version(self, self.path("bin/echo-server"))
        check_serves(self, self.path("bin/echo-server"))

    def test_unit_runs_the_installed_binary(self):
        unit = self.read(UNIT)
        self.assertEqual(unit_line(unit, "ExecStart"), self.path("bin/echo-server") + " $ECHO_PREFIX")
        # Everything but the binary's path is the unit as written.
        with open(os.path.join(SOURCE, "packaging/echo-server.service"), encoding="utf-8") as f:
            written = f.read()
        self.assertEqual(unit.replace(self.path("bin/echo-server"), "/usr/bin/echo-server"), written)

    def test_systemd_accepts_the_unit_and_no_broken_copy(self):
        unit = self.read(UNIT)
        binary = self.path("bin/echo-server")
        cases = [
            {"name": "as installed", "edit": lambda u: u, "said": None},
            {"name": "binary missing", "edit": lambda u: u.replace(binary, binary + "-gone"),
             "said": "is not executable"},
            {"name": "misspelled key", "edit": lambda u: u.replace("\nUMask=", "\nUmask="),
             "said": "Unknown key"},
            {"name": "bad value", "edit": lambda u: u.replace("DynamicUser=yes", "DynamicUser=maybe"),
             "said": "Failed to parse"},
        ]
        scratch = tempfile.mkdtemp(prefix="echo-unit-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        for case in cases:
            with self.subTest(case["name"]):
                edited = case["edit"](unit)
                self.assertTrue(case["said"] is None or edited != unit, "the edit changed nothing")
                path = os.path.join(scratch, "echo-server.service")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(edited)
                status, said = verify_unit(self, path, self.path("share/man"))
                if case["said"] is None:
                    self.assertEqual((status, said), (0, ""))
                else:
                    self.assertIn(case["said"], said)

    def test_unit_sandbox_meets_every_check_but_the_known_ones(self):
        # systemd's own review of the sandbox, with the implied settings
        # (DynamicUser= brings several) counted: each check it makes is met
        # except these, which the server's job rules out.
        allowed = {
            "SystemCallFilter=~@resources": "the server raises its open-file limit",
            "RootDirectory=/RootImage=": "it runs the host's binary",
            "RestrictAddressFamilies=~AF_(INET|INET6)": "it serves HTTP",
            "PrivateNetwork=": "on the host's network",
            "IPAddressDeny=": "to whichever clients its prefixes admit",
            "PrivateUsers=": "a user namespace would void CAP_NET_BIND_SERVICE for a low port",
            "DeviceAllow=": "PrivateDevices= leaves only the basic pseudo-devices",
        }
        analyze, = need(self, "systemd-analyze")
        done = subprocess.run([analyze, "security", "--offline=yes", "--json=short", self.path(UNIT)],
                              env={**os.environ, "MANPATH": self.path("share/man")},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        checks = json.loads(done.stdout)
        self.assertGreater(len(checks), 50)
        unmet = {c["name"]: c["description"] for c in checks if not c["set"]}
        self.assertEqual({n: d for n, d in unmet.items() if n not in allowed}, {})

    def test_start_pre_deletes_stale_spool_files_only(self):
        state = tempfile.mkdtemp(prefix="echo-state-")
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        cases = [
            {"path": "NewA1B2.TMP", "kind": "file", "kept": False},
            {"path": "NewFFFF.TMP", "kind": "file", "kept": False},
            {"path": "NewA1B2.tmp", "kind": "file", "kept": True},
            {"path": "NewA1B2.TMP.saved", "kind": "file", "kept": True},
            {"path": "OldA1B2.TMP", "kind": "file", "kept": True},
            {"path": "NewDir.TMP", "kind": "dir", "kept": True},
            {"path": "sub/NewC3.TMP", "kind": "file", "kept": True},
        ]
        for case in cases:
            path = os.path.join(state, case["path"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if case["kind"] == "dir":
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"partial body")
        # The command as systemd runs it: split by its quoting rules (no
        # shell), the state directory replaced by the scratch one.
        argv = shlex.split(unit_line(self.read(UNIT), "ExecStartPre"))
        self.assertIn("/var/lib/echo-server", argv)
        argv = [state if a == "/var/lib/echo-server" else a for a in argv]
        done = run(argv)
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        for case in cases:
            with self.subTest(case["path"]):
                self.assertEqual(os.path.lexists(os.path.join(state, case["path"])), case["kept"])

    def test_manual_page_renders_without_warnings(self):
        groff, = need(self, "groff")
        page = self.path("share/man/man1/echo-server.1")
        # Every warning on, as man lays the page out for 80 columns.
        done = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-rLL=78n", "-P-cbou", page],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "ANSWERS", "CONSOLE", "EXIT STATUS",
                        "ENVIRONMENT", "LIMITS", "FILES"):
            with self.subTest(heading):
                self.assertRegex(done.stdout, r"(?m)^%s\n\s+\S" % heading)


class DebFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="echo-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.out, ignore_errors=True)
        cls.deb = None

    def setUp(self):
        if DebFile.deb is None:
            DebFile.deb = build_deb(self, self.out)

    def field(self, name):
        done = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(done.returncode, 0, done.stdout)
        return done.stdout.rstrip("\n")

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cases = [
            {"field": "Package", "pattern": r"echo-server"},
            {"field": "Version", "pattern": re.escape(VERSION) + r"-1"},
            {"field": "Architecture", "pattern": re.escape(arch)},
            {"field": "Maintainer", "pattern": r"[^<>\n]+ <[^<>@\s]+@[^<>@\s]+>"},
            {"field": "Section", "pattern": r"httpd"},
            # A summary line, then the long description, each line indented.
            {"field": "Description", "pattern": r"\S.{10,79}(\n .{1,79})+"},
        ]
        for case in cases:
            with self.subTest(case["field"]):
                self.assertRegex(self.field(case["field"]), r"\A%s\Z" % case["pattern"])
        # Depends comes from the libraries the binary links.
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        self.assertLessEqual({"libc6", "libstdc++6"}, depends)

    def test_files_and_their_owners(self):
        done = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(done.returncode, 0, done.stdout)
        files = {}
        for line in done.stdout.splitlines():
            mode, owner, _, _, _, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[name] = mode
        expected = {"./usr/" + path: "-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--"
                    for path, mode in INSTALLED.items()}
        self.assertEqual(files, expected)

    def test_unit_names_usr_bin(self):
        done = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], stdout=subprocess.PIPE,
                              timeout=RUN_LIMIT, check=True)
        unit = subprocess.run(["tar", "-xO", "./usr/" + UNIT], input=done.stdout,
                              stdout=subprocess.PIPE, timeout=RUN_LIMIT, check=True)
        self.assertEqual(unit_line(unit.stdout.decode(), "ExecStart"),
                         "/usr/bin/echo-server $ECHO_PREFIX")

    def test_maintainer_scripts_are_valid_sh(self):
        scratch = tempfile.mkdtemp(prefix="echo-control-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, scratch]).returncode, 0)
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                path = os.path.join(scratch, script)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                done = run(["sh", "-n", path])
                self.assertEqual((done.returncode, done.stdout), (0, ""))


def package_status():
    done = run(["dpkg-query", "-W", "-f=${Status}", "echo-server"])
    return done.stdout if done.returncode == 0 else "unknown ok not-installed"


class DebInstall(unittest.TestCase):
    """Installs the package into this machine and removes it again: only as
    root, and only where no echo-server is installed already."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg -i needs root: run the tests as root to check the package")
        if shutil.which("dpkg") is None:
            self.skipTest("dpkg is not installed: this is no Debian system")
        if package_status() != "unknown ok not-installed":
            self.skipTest("an echo-server package is on this machine (%s): it is left alone"
                          % package_status())
        taken = [p for p in ("/usr/bin/echo-server", *STATE_DIRS) if os.path.lexists(p)]
        if taken:
            self.skipTest("%s exists already: it is left alone" % ", ".join(taken))
        self.out = tempfile.mkdtemp(prefix="echo-deb-")
        self.addCleanup(shutil.rmtree, self.out, ignore_errors=True)
        self.deb = build_deb(self, self.out)
        self.addCleanup(self.purge_leftovers)

    def purge_leftovers(self):
        if package_status() != "unknown ok not-installed":
            run(["dpkg", "-P", "echo-server"])
        for path in STATE_DIRS:
            if os.path.islink(path):
                os.unlink(path)
            else:
                shutil.rmtree(path, ignore_errors=True)

    def dpkg(self, *args):
        done = run(["dpkg", *args])
        self.assertEqual(done.returncode, 0, done.stdout)
        return done.stdout

    def test_install_run_remove_purge(self):
        self.dpkg("-i", self.deb)
        self.assertEqual(package_status(), "install ok installed")
        listed = set(self.dpkg("-L", "echo-server").split())
        expected = {"/usr/" + path for path in INSTALLED}
        self.assertLessEqual(expected, listed)
        for path in sorted(expected):
            self.assertTrue(os.path.isfile(path), path)

        check_usage(self, "/usr/bin/echo-server")
        check_version(self, "/usr/bin/echo-server")
        check_serves(self, "/usr/bin/echo-server")
        status, said = verify_unit(self, "/usr/" + UNIT, "/usr/share/man")
        self.assertEqual((status, said), (0, ""))

        # A state directory as systemd lays it out for a dynamic user, with
        # a spool file a killed server left.
        if not os.path.isdir("/var/lib/private"):
            os.mkdir("/var/lib/private", 0o700)
            self.addCleanup(os.rmdir, "/var/lib/private")
        os.mkdir("/var/lib/private/echo-server", 0o700)
        with open("/var/lib/private/echo-server/NewA1B2.TMP", "wb") as f:
            f.write(b"partial body")
        os.symlink("private/echo-server", "/var/lib/echo-server")

        self.dpkg("-r", "echo-server")
        self.assertEqual([p for p in sorted(listed) if os.path.isfile(p) or os.path.islink(p)], [])
        self.assertTrue(os.path.isfile("/var/lib/echo-server/NewA1B2.TMP"),
                        "dpkg -r keeps the state directory")
        self.dpkg("-P", "echo-server")
        self.assertEqual(package_status(), "unknown ok not-installed")
        self.assertEqual([p for p in STATE_DIRS if os.path.lexists(p)], [])
