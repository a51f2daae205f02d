"""Crowds of stalled clients against the memory they make the server hold.

Each attack opens CROWD connections that each send the start of something
and stall: a TLS record header alone, half a ClientHello, an HTTP/2 header
block without its end, or the HTTP/2 preface and SETTINGS alone. While they
are held, 100 GETs over each of HTTP/1.1, HTTPS, h2c and h2 must all be
answered 200. Then the server's peak resident memory (VmHWM) is held to
its bound, in the normal build (the sanitizer build inflates memory, so
there only the shedding, the answers, the descriptors and the leak check
count):

- with the engine's bound on unfinished requests, the server stays within
  its base + the bound + 2 KiB a connection, and sheds only the kinds whose
  unfinished state is charged past the bound;
- with the bound raised (the test hook, through bounded_server), nothing is
  shed and each stalled connection of a cheap kind grows the peak by at most
  2 KiB.

The client side raises its own open-file limit (the server raises its own).
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass
from typing import Callable

import harness
from harness import WAIT

CROWD = 10000
LEGITIMATE = 100                 # GETs over each protocol while the crowd is held
KIB = 1024
PER_CONNECTION = 2 * KIB         # what a stalled connection may cost, at most
BOUND = 32 << 20                 # httpapi/limits.h: every unfinished request together
RAISED = 1 << 40                 # the bound raised so that nothing is shed
SHED = "too many unfinished requests at once: the one stalled longest is dropped"
BOUNDED_SERVER = os.environ.get("ECHO_BOUNDED_SERVER", "")
SANITIZED = harness.sanitized_build()
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A field literal without indexing, its name new (RFC 7541 6.2.2)."""
    return b"\x00" + hpack_integer(len(name), 7, 0) + name + hpack_integer(len(value), 7, 0) + value


def unfinished_header_block():
    """HEADERS without END_HEADERS: a GET's pseudo-fields and about 14 KiB
    of fields, within the 16 KiB header list."""
    block = b"\x82\x86\x84" + literal(b":authority", b"127.0.0.1")
    for n in range(14):
        block += literal(b"x-fill-%02d" % n, b"v" * 1000)
    return PREFACE + frame(4, 0, 0, b"") + frame(1, 0x1, 1, block)  # END_STREAM, no END_HEADERS


@dataclass(frozen=True)
class Attack:
    name: str
    secure: bool                 # to the https port
    first: Callable[[], bytes]   # what each connection sends before it stalls
    charged: bool                # its state is charged enough that the bound sheds some of the crowd


ATTACKS = [
    Attack("a TLS record header only", True, lambda: b"\x16\x03\x01\x02\x00", charged=False),
    Attack("half a ClientHello", True, lambda: harness.client_hello()[:300], charged=False),
    Attack("an unfinished HTTP/2 header block", False, unfinished_header_block, charged=True),
    Attack("the HTTP/2 preface and SETTINGS only", False, lambda: PREFACE + frame(4, 0, 0, b""), charged=False),
]


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


class StalledCrowds(harness.ErrorLog, harness.WatchedServer, unittest.TestCase):
    """One server per attack and bound: an https prefix (the self-signed
    default) and an http one."""

    def setUp(self):
        self.curl = shutil.which("curl")
        if self.curl is None:
            self.skipTest("curl is missing")
        soft = harness.raise_open_file_limit(CROWD + 512)
        if soft < CROWD + 512:
            self.skipTest("the open-file limit (%d) can't hold %d connections" % (soft, CROWD))
        self.scratch = tempfile.mkdtemp(prefix="echo-memory-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.error_log = os.path.join(self.scratch, "errors.log")

    def start(self, raised):
        if raised and not BOUNDED_SERVER:
            self.skipTest("ECHO_BOUNDED_SERVER names no server with the test hook")
        errors = open(os.path.join(self.scratch, "stderr-%d" % time.monotonic_ns()), "wb")
        self.addCleanup(errors.close)
        self.addCleanup(self.assert_no_sanitizer_report, errors.name)
        open(self.error_log, "w").close()
        env = {**os.environ, "ECHO_TLS_BINDINGS": "", "ECHO_ERROR_LOG": self.error_log}
        if raised:
            env["ECHO_TEST_UNFINISHED_BYTES"] = str(RAISED)
        plain = harness.free_port()
        binary = harness.BINARY
        harness.BINARY = BOUNDED_SERVER if raised else binary
        try:
            self.server, self.port = harness.start("/", extra=("http://127.0.0.1:%d/" % plain,), scheme="https",
                                                   env=env, stderr=errors, timeout=WAIT)
        finally:
            harness.BINARY = binary
        self.plain = plain
        self.assertTrue(harness.wait_listening(plain))
        self.note_start_up()

    def stop(self):
        self.server.stop()

    def served(self, count):
        """`count` GETs over each protocol: their statuses and versions, as curl gives them."""
        statuses = {}
        https, http = "https://127.0.0.1:%d/" % self.port, "http://127.0.0.1:%d/" % self.plain
        for name, url, options, per_connection in (
                ("HTTP/1.1", http, ["--http1.1"], count), ("HTTPS", https, ["--http1.1", "-k"], count),
                # This curl asks nothing more on an h2c connection after its first answer: one each.
                ("h2c", http, ["--http2-prior-knowledge"], 1), ("h2", https, ["--http2", "-k"], count)):
            lines = []
            for start in range(0, count, per_connection):
                urls = [a for n in range(start, start + per_connection)
                        for a in ("-o", "/dev/null", "%sget/%d" % (url, n))]
                run = subprocess.run([self.curl, "-s", "-w", "%{http_code} %{http_version}\\n", "--max-time", "60",
                                      *options, *urls], capture_output=True, timeout=120)
                lines += run.stdout.decode().split("\n")[:-1]
            statuses[name] = lines
        return statuses

    def assert_served(self, count):
        want_version = {"HTTP/1.1": "1.1", "HTTPS": "1.1", "h2c": "2", "h2": "2"}
        for name, lines in self.served(count).items():
            self.assertEqual(lines, ["200 %s" % want_version[name]] * count, name)

    def open_crowd(self, attack):
        data = attack.first()
        port = self.port if attack.secure else self.plain
        crowd = []
        deadline = time.monotonic() + 120
        try:
            for _ in range(CROWD):
                self.assertLess(time.monotonic(), deadline, "the crowd took too long to connect")
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                crowd.append(s)
                s.sendall(data)
        except BaseException:
            for s in crowd:
                s.close()
            raise
        return crowd

    def run_attack(self, attack, raised):
        self.start(raised)
        pid = self.server.proc.pid
        try:
            # The base: once every protocol has served, the engine's lasting
            # memory (certificates, the read buffer, a session's first
            # allocations) is in place.
            self.assert_served(10)
            base = status_kib(pid, "VmHWM") * KIB
            crowd = self.open_crowd(attack)
            try:
                shed = lambda: SHED in self.logged()
                held = lambda: self.descriptors()[1] >= CROWD
                # Every connection taken in, and either shed or held.
                self.assertTrue(harness.wait_until(lambda: held() or shed(), timeout=60), self.descriptors()[1])
                self.assert_served(LEGITIMATE)
                peak = status_kib(pid, "VmHWM") * KIB
                if attack.charged and not raised:
                    self.assertTrue(harness.wait_until(shed), "none shed")
                    self.assertLess(self.descriptors()[1], CROWD)
                else:
                    self.assertNotIn(SHED, self.logged())
                    self.assertEqual(self.descriptors()[1], CROWD)
                if not SANITIZED:
                    if raised:
                        self.assertLessEqual(peak - base, PER_CONNECTION * CROWD,
                                             "%.2f KiB a connection" % ((peak - base) / CROWD / KIB))
                    else:
                        self.assertLessEqual(peak - base, BOUND + PER_CONNECTION * CROWD,
                                             "%.1f MiB over the base" % ((peak - base) / (1 << 20)))
            finally:
                for s in crowd:
                    s.close()
            self.assert_back_to_start_up()
            self.assert_served(1)
            self.assert_back_to_start_up()
            self.end_serving_with_some_held(attack)
        finally:
            self.stop()

    def end_serving_with_some_held(self, attack):
        """Serving ends (the working directory gone, a POST can't be spooled)
        with a few of the crowd still held: the normal exit, after which the
        sanitizer build's leak check reports anything they kept."""
        data = attack.first()
        port = self.port if attack.secure else self.plain
        held = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(50)]
        try:
            for s in held:
                s.sendall(data)
            self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] >= len(held)))
            os.rmdir(self.server.cwd)
            with harness.connect(self.plain) as s:
                s.sendall(harness.post("/end", b"end"))
                self.assertEqual(self.server.wait_exit(timeout=WAIT), 3)  # the status that ended serving
        finally:
            for s in held:
                s.close()

    def test_the_bound_holds_each_crowd(self):
        for attack in ATTACKS:
            with self.subTest(attack.name):
                self.run_attack(attack, raised=False)

    def test_with_the_bound_raised_a_stalled_connection_costs_little(self):
        # An unfinished header block holds its 14 KiB of fields: only the
        # bound keeps that crowd small, so it is not among these.
        for attack in ATTACKS:
            if attack.charged:
                continue
            with self.subTest(attack.name):
                self.run_attack(attack, raised=True)


if __name__ == "__main__":
    unittest.main()
