"""The README and the manual page against the code and against each other:
what the server reads from its environment, the statuses a prefix can fail
with, the prefixes a default start serves, the options; and sentences that
were once false, kept from coming back."""

import os
import re
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def man_text():
    """The manual page's source with roff's escapes for - undone."""
    return read("packaging/echo-server.1").replace("\\-", "-")


def man_section(name):
    m = re.search(r"^\.SH %s\n(.*?)(?=^\.SH )" % re.escape(name), man_text(), re.S | re.M)
    assert m, "no %s section in the manual page" % name
    return m.group(1)


def numbers(text):
    return {int(n) for n in re.findall(r"(?<![\w.])(\d+)(?![\w.])", text)}


class Docs(unittest.TestCase):
    def test_every_variable_the_server_reads_is_documented_in_both(self):
        read_here = set()
        for top in ("httpapi", "driver", "kernel", "console", "requests"):
            for root, _, files in os.walk(os.path.join(SOURCE, top)):
                for name in files:
                    if not name.endswith((".cpp", ".h")):
                        continue
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        code = f.read()
                    read_here |= set(re.findall(r'getenv\("([A-Z0-9_]+)"\)', code))
                    # A name kept in a constant, then read through it.
                    for constant, variable in re.findall(r'k(\w+Variable)\[?\]?\s*=\s*"([A-Z0-9_]+)"', code):
                        if re.search(r"getenv\(k%s\)" % re.escape(constant), code):
                            read_here.add(variable)
        self.assertTrue(read_here, "found no variable the server reads")
        environment = man_section("ENVIRONMENT")
        readme = read("README.md")
        for variable in sorted(read_here):
            with self.subTest(variable):
                self.assertIn("`%s`" % variable, readme)
                self.assertRegex(environment, r"\.B %s\n" % re.escape(variable))

    def test_the_statuses_of_a_prefix_agree(self):
        readme = read("README.md")
        row = re.search(r"^\| a prefix can't be registered \| (.*) \|$", readme, re.M)
        self.assertIsNotNone(row)
        in_readme = numbers(row.group(1))
        m = re.search(r"For a prefix:(.*?)\.TP", man_section("EXIT STATUS"), re.S)
        self.assertIsNotNone(m)
        in_man = numbers(m.group(1))
        self.assertEqual(in_readme, in_man)
        # Every status the HTTPS table gives for HttpAddUrl is among them.
        table = re.search(r"\*\*Statuses of `HttpAddUrl`\*\*.*?\n\n(\|.*?)\n\n", readme, re.S)
        self.assertIsNotNone(table)
        https = {int(n) for n in re.findall(r"^\| (\d+) \|", table.group(1), re.M)}
        self.assertTrue(https)
        self.assertLessEqual(https, in_readme)

    def test_the_default_prefixes_are_the_same_everywhere(self):
        start = read("packaging/start")
        defaults = re.findall(r"http://[^\s'\"]+", "\n".join(
            line for line in start.splitlines() if line.lstrip().startswith(("set --", "if has_ipv6"))))
        self.assertIn("http://localhost:8080/", defaults)
        unit = re.search(r'^Environment="ECHO_PREFIX=([^"]*)"$', read("packaging/echo-server.service"), re.M)
        self.assertIsNotNone(unit, "the unit sets no default ECHO_PREFIX")
        self.assertEqual(unit.group(1).split(), defaults)
        readme = read("README.md")
        first = re.search(r"Build and start the server(.*?)\n\n", readme, re.S).group(1)
        self.assertEqual(re.findall(r"`(http://[^`]+)`", first), defaults)
        service = re.search(r"`systemctl enable --now echo-server`(.*?)\n\n", readme, re.S).group(1)
        self.assertEqual(re.findall(r"`(http://[^`]+)`", service), defaults)

    def test_every_option_is_in_the_synopsis_and_the_exit_statuses(self):
        synopsis = man_section("SYNOPSIS")
        exit_status = man_section("EXIT STATUS")
        readme_row = re.search(r"^\| (`--help`.*?) \| 0 \|$", read("README.md"), re.M)
        self.assertIsNotNone(readme_row)
        for option in ("--help", "-h", "--version"):
            with self.subTest(option):
                self.assertRegex(synopsis, r"(?<![\w-])%s(?![\w-])" % re.escape(option))
                self.assertRegex(exit_status, r"(?<![\w-])%s(?![\w-])" % re.escape(option))
                self.assertIn("`%s`" % option, readme_row.group(1))

    def test_the_manual_page_gives_the_unit_for_each_install(self):
        # The unit lands under the install's prefix: /usr/local for a plain
        # `cmake --install` (CMake's default, which the README gives), the
        # package's prefix for the .deb.
        cmake = read("CMakeLists.txt")
        unit_dir = re.search(r'file\(INSTALL DESTINATION "\$\{CMAKE_INSTALL_PREFIX\}/([^"]+)"', cmake)
        package = re.search(r"^set\(CPACK_PACKAGING_INSTALL_PREFIX (\S+)\)$", cmake, re.M)
        self.assertIsNotNone(unit_dir)
        self.assertIsNotNone(package)
        self.assertIn("(`/usr/local` unless `--prefix` says otherwise)", read("README.md"))
        expected = {"%s/%s/echo-server.service" % (prefix, unit_dir.group(1))
                    for prefix in ("/usr/local", package.group(1))}
        self.assertEqual(len(expected), 2)
        self.assertEqual(set(re.findall(r"(/\S*/echo-server\.service)", man_section("FILES"))),
                         expected)

    def test_the_package_version_the_readme_gives(self):
        cmake = read("CMakeLists.txt")
        version = re.search(r"^project\(echo_server VERSION (\S+) ", cmake, re.M)
        release = re.search(r"^set\(ECHO_DEB_RELEASE (\d+)\)$", cmake, re.M)
        said = re.search(r"`ECHO_DEB_RELEASE` in `CMakeLists.txt`, now `([^`]+)`",
                         " ".join(read("README.md").split()))
        for found in (version, release, said):
            self.assertIsNotNone(found)
        self.assertEqual(said.group(1), "%s-%s" % (version.group(1), release.group(1)))

    def test_sentences_once_false_stay_gone(self):
        cases = [
            ("README.md", r"`https` prefixes are refused", "https prefixes are served"),
            ("README.md", r"\| 50 https", "50 is no binding with the self-signed default off"),
            ("README.md", r"other prefixes may\s+follow the command", "prefixes given replace the default"),
            ("README.md", r"HTTP/1\.1 over plain sockets and TLS", "the engine speaks HTTP/2 too"),
            ("packaging/echo-server.1", r"112 when the disk is full", "a full disk ends no serving"),
            ("packaging/echo-server.1", r"serving ends after either", "a full disk ends no serving"),
            ("packaging/echo-server.1", r"chunk size line, trailers\n[^\n]*; past them the connection",
             "an over-long chunk line is answered 400 first"),
        ]
        for path, pattern, why in cases:
            with self.subTest(path=path, pattern=pattern):
                text = man_text() if path.endswith(".1") else read(path)
                self.assertIsNone(re.search(pattern, text), why)


if __name__ == "__main__":
    unittest.main()
