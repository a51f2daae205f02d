"""What the build tree installs, and the .deb made of it.

Install: `cmake --install` into a scratch prefix; the files, the manual page,
the systemd unit (systemd-analyze verify and security, its ExecStartPre
against a scratch state directory) and the installed binary.
DebFile: `cpack -G DEB`; the control fields, the files in the package and
what they hold, lintian's verdict, the maintainer scripts against recording
stand-ins for the systemd helpers, and the plain install's manifest, which
cpack leaves alone.
DebInstall (root): dpkg -i, the installed binary serves, dpkg -r and -P
leave nothing behind.

The build tree comes from ECHO_BUILD_DIR, the tools from ECHO_CMAKE and
ECHO_CPACK, the version from ECHO_VERSION (CMake sets them). A tool that is
missing skips its tests, except in CI (CI=true), where it fails them: the
install step of tests/run-all installs every one.
"""

import gzip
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
BUILD_TYPE = os.environ.get("ECHO_BUILD_TYPE", "")
# Builds instrumented by the sanitizers (the sanitizer build, the fuzz targets').
SANITIZED = any(os.environ.get(option, "OFF").upper() in ("ON", "1", "TRUE", "YES")
                for option in ("ECHO_SANITIZE", "ECHO_FUZZ"))
IN_CI = os.environ.get("CI") == "true"
RUN_LIMIT = 120  # hang guard for one tool run

UNIT = "lib/systemd/system/echo-server.service"
TEMPLATE = "lib/systemd/system/echo-server@.service"
SYSUSERS = "lib/sysusers.d/echo-server.conf"
# Every file an install makes, relative to the prefix, with its mode.
INSTALLED = {
    "bin/echo-server": 0o755,
    "share/man/man1/echo-server.1": 0o644,
    UNIT: 0o644,
    TEMPLATE: 0o644,
    SYSUSERS: 0o644,
    "share/doc/echo-server/README.md": 0o644,
    "share/doc/echo-server/LICENSE": 0o644,
}
# What the .deb holds instead: the manual page gzipped, the Debian copyright
# file (which carries the license) and changelog.
DEB_FILES = {
    "bin/echo-server": 0o755,
    "share/man/man1/echo-server.1.gz": 0o644,
    UNIT: 0o644,
    TEMPLATE: 0o644,
    SYSUSERS: 0o644,
    "share/doc/echo-server/README.md": 0o644,
    "share/doc/echo-server/copyright": 0o644,
    "share/doc/echo-server/changelog.Debian.gz": 0o644,
}
# Installed copies of these files are the files themselves.
SAME_AS_SOURCE = {
    "share/man/man1/echo-server.1": "packaging/echo-server.1",
    "share/doc/echo-server/README.md": "README.md",
    "share/doc/echo-server/LICENSE": "LICENSE",
    SYSUSERS: "packaging/echo-server.sysusers",
}
USAGE = ("{0}: <Url1> [Url2] ... \n"
         "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
         "besides you must run CMD.exe as administrator \n")
STATE_DIRS = ("/var/lib/echo-server", "/var/lib/private/echo-server")
SERVICE = "echo-server.service"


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


# A stand-in records its name and arguments, one line a call, and answers
# 0, or 1 for the subcommands (the first argument not an option) listed in
# ECHO_ANSWER_NO.
STAND_IN = """#!/bin/sh
echo "${0##*/} $*" >> "$ECHO_CALLS"
for arg in "$@"; do
  case $arg in --*) ;; *) break ;; esac
done
case " $ECHO_ANSWER_NO " in *" $arg "*) exit 1 ;; esac
exit 0
"""
STAND_INS = ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-sysusers")
# Run in the script's namespace: scratch /run and /var/lib, the state
# directory as systemd lays it out for a dynamic user with a spool file in
# it, then the script ("$0" and its arguments); whether the spool file is
# still there goes to $ECHO_CALLS.state.
NAMESPACE_SETUP = """set -e
mount -t tmpfs scratch /run
mount -t tmpfs scratch /var/lib
if [ -n "$ECHO_SYSTEMD" ]; then mkdir -p /run/systemd/system; fi
mkdir -p /var/lib/private/echo-server
echo partial > /var/lib/private/echo-server/NewA1B2.TMP
ln -s private/echo-server /var/lib/echo-server
set +e
"$0" "$@"
status=$?
if [ -f /var/lib/echo-server/NewA1B2.TMP ]; then echo kept > "$ECHO_CALLS.state"; fi
exit $status
"""


def run_maintainer_script(test, script, args, systemd, answers_no, dpkg_root):
    """Runs a maintainer script as in NAMESPACE_SETUP with the stand-ins
    first on PATH; (its status, the stand-ins' calls, whether the state
    directory is still there)."""
    unshare, = need(test, "unshare")
    namespace = [unshare, "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    probe = run([*namespace, "sh", "-c", "mount -t tmpfs scratch /run"])
    if probe.returncode != 0:
        message = "no mount namespace for the maintainer scripts: %s" % probe.stdout.strip()
        if IN_CI:
            test.fail(message)
        test.skipTest(message)
    scratch = tempfile.mkdtemp(prefix="echo-maint-")
    test.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir)
    for name in STAND_INS:
        path = os.path.join(bin_dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(STAND_IN)
        os.chmod(path, 0o755)
    calls = os.path.join(scratch, "calls")
    open(calls, "w").close()
    env = {**os.environ, "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
           "ECHO_CALLS": calls, "ECHO_ANSWER_NO": " ".join(sorted(answers_no)),
           "ECHO_SYSTEMD": "yes" if systemd else ""}
    env.pop("DPKG_ROOT", None)
    if dpkg_root:
        env["DPKG_ROOT"] = os.path.join(scratch, "root")
        os.mkdir(env["DPKG_ROOT"])
    done = run([*namespace, "sh", "-c", NAMESPACE_SETUP, script, *args], env=env)
    with open(calls, encoding="utf-8") as f:
        recorded = f.read().splitlines()
    if dpkg_root:
        recorded = [c.replace(env["DPKG_ROOT"], "<root>") for c in recorded]
    return done.returncode, recorded, os.path.exists(calls + ".state")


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
        for installed, source in ((UNIT, "packaging/echo-server.service"),
                                  (TEMPLATE, "packaging/echo-server@.service")):
            with self.subTest(installed):
                unit = self.read(installed)
                self.assertEqual(unit_line(unit, "ExecStart"), self.path("bin/echo-server") + " $ECHO_PREFIX")
                # Everything but the binary's path is the unit as written.
                with open(os.path.join(SOURCE, source), encoding="utf-8") as f:
                    written = f.read()
                self.assertEqual(unit.replace(self.path("bin/echo-server"), "/usr/bin/echo-server"), written)

    def test_instances_share_a_fixed_user_and_keep_their_own_directories(self):
        unit = self.read(TEMPLATE)
        # SO_REUSEPORT shares a port only between processes of one user: a
        # dynamic user would give each instance its own.
        self.assertEqual(unit_line(unit, "User"), "echo-server")
        self.assertNotIn("\nDynamicUser=", unit)
        self.assertIn("\nEnvironment=ECHO_REUSE_PORT=1\n", unit)
        self.assertEqual(unit_line(unit, "StateDirectory"), "echo-server/%i")
        self.assertEqual(unit_line(unit, "WorkingDirectory"), "/var/lib/echo-server/%i")
        # The clean-up before a start touches only the instance's own files.
        argv = shlex.split(unit_line(unit, "ExecStartPre"))
        self.assertIn("/var/lib/echo-server/%i", argv)
        self.assertNotIn("/var/lib/echo-server", argv)
        # The user the instances run as is the one the sysusers.d file makes.
        users = [line.split() for line in self.read(SYSUSERS).splitlines()
                 if line.strip() and not line.startswith("#")]
        self.assertEqual([u[:3] for u in users], [["u", "echo-server", "-"]])

    def test_systemd_accepts_the_template_unit(self):
        scratch = tempfile.mkdtemp(prefix="echo-unit-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        for name in ("echo-server@.service", "echo-server@1.service"):
            with self.subTest(name):
                path = os.path.join(scratch, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(self.read(TEMPLATE))
                self.assertEqual(verify_unit(self, path, self.path("share/man")), (0, ""))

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

    def extract(self, what):
        """The package's files (`-x`) or its control files (`-e`), unpacked once."""
        path = os.path.join(self.out, what.lstrip("-"))
        if not os.path.isdir(path):
            done = run(["dpkg-deb", what, self.deb, path])
            self.assertEqual(done.returncode, 0, done.stdout)
        return path

    def packaged(self, relative):
        """The bytes of a file the package installs under /usr."""
        with open(os.path.join(self.extract("-x"), "usr", relative), "rb") as f:
            return f.read()

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cases = [
            {"field": "Package", "pattern": r"echo-server"},
            {"field": "Version", "pattern": re.escape(VERSION) + r"-[1-9][0-9]*"},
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
        # The summary names everything the server speaks.
        summary = self.field("Description").split("\n")[0]
        for protocol in ("HTTP/1.1", "HTTPS", "HTTP/2"):
            with self.subTest(protocol=protocol):
                self.assertRegex(summary, r"(?<![\w/.])%s(?![\w/.])" % re.escape(protocol))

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
                    for path, mode in DEB_FILES.items()}
        self.assertEqual(files, expected)

    def test_unit_names_usr_bin(self):
        done = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], stdout=subprocess.PIPE,
                              timeout=RUN_LIMIT, check=True)
        unit = subprocess.run(["tar", "-xO", "./usr/" + UNIT], input=done.stdout,
                              stdout=subprocess.PIPE, timeout=RUN_LIMIT, check=True)
        self.assertEqual(unit_line(unit.stdout.decode(), "ExecStart"),
                         "/usr/bin/echo-server $ECHO_PREFIX")

    def test_maintainer_scripts_are_valid_sh(self):
        scratch = self.extract("-e")
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                path = os.path.join(scratch, script)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                done = run(["sh", "-n", path])
                self.assertEqual((done.returncode, done.stdout), (0, ""))


    def test_packaged_documents(self):
        # Gzipped as `gzip -9n` does it: no file name, no time stamp, so the
        # same sources make the same package.
        gzipped = [
            {"path": "share/man/man1/echo-server.1.gz", "source": "packaging/echo-server.1"},
            {"path": "share/doc/echo-server/changelog.Debian.gz", "source": None},
        ]
        for case in gzipped:
            with self.subTest(case["path"]):
                data = self.packaged(case["path"])
                self.assertEqual(data[:3], b"\x1f\x8b\x08")
                self.assertEqual(data[3] & 0x08, 0, "the file's name is stored")
                self.assertEqual(data[4:8], b"\0\0\0\0", "a time stamp is stored")
                if case["source"] is not None:
                    with open(os.path.join(SOURCE, case["source"]), "rb") as f:
                        self.assertTrue(gzip.decompress(data) == f.read(),
                                        "differs from %s" % case["source"])
        with open(os.path.join(SOURCE, "README.md"), "rb") as f:
            self.assertTrue(self.packaged("share/doc/echo-server/README.md") == f.read())

    def test_copyright_file_carries_the_license(self):
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
            title, holder, text = f.read().rstrip("\n").split("\n\n", 2)
        self.assertEqual(title, "MIT License")
        copyright = self.packaged("share/doc/echo-server/copyright").decode()
        header, files = copyright.rstrip("\n").split("\n\n")
        self.assertIn("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                      header.splitlines())
        lines = files.splitlines()
        self.assertEqual(lines[:3], ["Files: *", "Copyright: " + holder.replace("Copyright (c) ", ""),
                                     "License: Expat"])
        # The license text, each line indented by one space, " ." for a blank one.
        self.assertTrue(all(line.startswith(" ") for line in lines[3:]), lines[3:])
        unfolded = "\n".join("" if line == " ." else line[1:] for line in lines[3:])
        self.assertEqual(unfolded, text)

    def test_changelog_describes_this_version(self):
        parse, = need(self, "dpkg-parsechangelog")
        path = os.path.join(self.out, "changelog")
        with open(path, "wb") as f:
            f.write(gzip.decompress(self.packaged("share/doc/echo-server/changelog.Debian.gz")))
        cases = [
            {"field": "Source", "value": self.field("Package")},
            {"field": "Version", "value": self.field("Version")},
            {"field": "Maintainer", "value": self.field("Maintainer")},
            {"field": "Distribution", "value": "unstable"},
        ]
        for case in cases:
            with self.subTest(case["field"]):
                done = run([parse, "-l", path, "--show-field", case["field"]])
                self.assertEqual((done.returncode, done.stdout.strip()), (0, case["value"]))
        # Every entry, the oldest included, parses with its date.
        done = run([parse, "-l", path, "--all", "--show-field", "Timestamp"])
        self.assertEqual(done.returncode, 0, done.stdout)
        stamps = done.stdout.split()
        self.assertTrue(stamps and all(re.fullmatch(r"\d{10}", t) for t in stamps), done.stdout)

    def test_lintian_finds_nothing_to_fix(self):
        lintian, = need(self, "lintian")
        # Info tags too, so that the hardening flags are checked (lintian
        # gives their absence as I:); no override file is in the package.
        done = run([lintian, "--info", "--display-info", "--tag-display-limit", "0", self.deb])
        tags = re.findall(r"^([EWIXPO]): echo-server(?: \w+)?: (\S+)(.*)$", done.stdout, re.M)
        self.assertTrue(done.returncode == 0 or tags, done.stdout)
        self.assertEqual([t for t in tags if t[0] in "EWO"], [], done.stdout)
        hardening = sorted(t[1] for t in tags if t[1].startswith("hardening-"))
        # The sanitizer builds and a build that does not optimize have no
        # fortified calls (_FORTIFY_SOURCE needs the optimizer); the rest of
        # the hardening is in every build.
        fortified = (not SANITIZED and
                     BUILD_TYPE.lower() in ("release", "relwithdebinfo", "minsizerel"))
        self.assertEqual(hardening, [] if fortified else ["hardening-no-fortify-functions"])

    def test_maintainer_scripts_handle_the_service(self):
        # Each script as dpkg runs it, with recording stand-ins for
        # deb-systemd-helper, deb-systemd-invoke and systemctl, in a mount
        # namespace of its own: /run (where /run/systemd/system says systemd
        # runs) and /var/lib (the state directory, with a spool file a
        # killed server left) are scratch ones.
        helper = "deb-systemd-helper %s " + SERVICE
        reload = "systemctl --system daemon-reload"
        # The service and any running instance of the template.
        restart = "deb-systemd-invoke try-restart %s echo-server@*.service" % SERVICE
        user = "systemd-sysusers echo-server.conf"
        first = [user, helper % "debian-installed", helper % "update-state"]
        known = [user, helper % "debian-installed", helper % "unmask", helper % "--quiet was-enabled"]
        cases = [
            # A fresh install (dpkg gives the empty string for no old
            # version) enables and starts nothing.
            {"name": "install", "script": "postinst", "args": ["configure", ""],
             "no": {"debian-installed"}, "calls": first + [reload]},
            {"name": "install, no old version given", "script": "postinst", "args": ["configure"],
             "no": {"debian-installed"}, "calls": first + [reload]},
            {"name": "install without systemd running", "script": "postinst",
             "args": ["configure", ""], "systemd": False, "no": {"debian-installed"},
             "calls": first},
            # An upgrade keeps what the administrator enabled and restarts
            # a running service on the new binary.
            {"name": "upgrade, enabled", "script": "postinst", "args": ["configure", "1.0.0-1"],
             "no": set(), "calls": known + [helper % "enable", helper % "update-state", reload,
                                            restart]},
            {"name": "upgrade, never enabled", "script": "postinst",
             "args": ["configure", "1.0.0-1"], "no": {"was-enabled"},
             "calls": known + [helper % "update-state", reload, restart]},
            {"name": "upgrade from a package the helper never saw", "script": "postinst",
             "args": ["configure", "1.0.0-1"], "no": {"debian-installed"},
             "calls": first + [reload, restart]},
            {"name": "upgrade without systemd running", "script": "postinst",
             "args": ["configure", "1.0.0-1"], "systemd": False, "no": set(),
             "calls": known + [helper % "enable", helper % "update-state"]},
            {"name": "upgrade into another root", "script": "postinst",
             "args": ["configure", "1.0.0-1"], "dpkg_root": True, "no": {"was-enabled"},
             "calls": ["systemd-sysusers --root=<root> echo-server.conf"] + known[1:] + [helper % "update-state"]},
            {"name": "failed upgrade undone", "script": "postinst",
             "args": ["abort-upgrade", "9.9.9-1"], "no": {"was-enabled"},
             "calls": known + [helper % "update-state", reload, restart]},
            # Removal stops the service; an upgrade leaves it to the new
            # postinst.
            {"name": "remove", "script": "prerm", "args": ["remove"],
             "calls": ["deb-systemd-invoke stop %s echo-server@*.service" % SERVICE]},
            {"name": "remove without systemd running", "script": "prerm", "args": ["remove"],
             "systemd": False, "calls": []},
            {"name": "upgrade, old package's prerm", "script": "prerm",
             "args": ["upgrade", "9.9.9-1"], "calls": []},
            {"name": "removed", "script": "postrm", "args": ["remove"], "calls": [reload]},
            {"name": "purged", "script": "postrm", "args": ["purge"],
             "calls": [helper % "purge", helper % "unmask"], "state_kept": False},
            {"name": "upgraded, old package's postrm", "script": "postrm",
             "args": ["upgrade", "9.9.9-1"], "calls": []},
        ]
        control = self.extract("-e")
        for case in cases:
            with self.subTest(case["name"]):
                status, calls, kept = run_maintainer_script(
                    self, os.path.join(control, case["script"]), case["args"],
                    systemd=case.get("systemd", True), answers_no=case.get("no", set()),
                    dpkg_root=case.get("dpkg_root", False))
                self.assertEqual(status, 0)
                self.assertEqual(calls, case["calls"])
                self.assertEqual(kept, case.get("state_kept", True))

    def test_cpack_leaves_the_install_manifest_alone(self):
        # `xargs rm < install_manifest.txt` removes a plain install: cpack
        # in the same tree must not make it list the package's /usr files.
        manifest = os.path.join(BUILD, "install_manifest.txt")
        prefix = tempfile.mkdtemp(prefix="echo-manifest-")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        done = run([CMAKE, "--install", BUILD, "--prefix", prefix])
        self.assertEqual(done.returncode, 0, done.stdout)
        with open(manifest, encoding="utf-8") as f:
            installed = f.read().split("\n")
        self.assertEqual(sorted(installed), sorted(os.path.join(prefix, p) for p in INSTALLED))
        out = tempfile.mkdtemp(prefix="echo-deb-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        build_deb(self, out)
        with open(manifest, encoding="utf-8") as f:
            self.assertEqual(f.read().split("\n"), installed)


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

    def helper_knows_the_unit(self):
        """Whether deb-systemd-helper holds a record of the unit (made by
        the postinst, dropped by a purge)."""
        done = run(["deb-systemd-helper", "debian-installed", SERVICE],
                   env={**os.environ, "DPKG_MAINTSCRIPT_PACKAGE": "echo-server"})
        self.assertEqual((done.returncode in (0, 1), done.stdout), (True, ""))
        return done.returncode == 0

    def test_install_run_remove_purge(self):
        need(self, "deb-systemd-helper")
        enabled_link = "/etc/systemd/system/multi-user.target.wants/" + SERVICE
        if self.helper_knows_the_unit():
            self.skipTest("deb-systemd-helper has a record of %s already: it is left alone" % SERVICE)
        self.dpkg("-i", self.deb)
        self.assertEqual(package_status(), "install ok installed")
        # Recorded, and not enabled.
        self.assertTrue(self.helper_knows_the_unit())
        self.assertFalse(os.path.lexists(enabled_link))
        listed = set(self.dpkg("-L", "echo-server").split())
        expected = {"/usr/" + path for path in DEB_FILES}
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
        self.assertTrue(self.helper_knows_the_unit(), "dpkg -r keeps the record of the unit")
        self.dpkg("-P", "echo-server")
        self.assertEqual(package_status(), "unknown ok not-installed")
        self.assertEqual([p for p in STATE_DIRS if os.path.lexists(p)], [])
        self.assertFalse(self.helper_knows_the_unit(), "dpkg -P leaves a record of the unit")
