"""Bad input on an https port: each fault costs only its own connection, a
fresh TLS client is served after it, and the server's descriptors come back
to what they were after start-up. The server runs on a test CA's certificate
(made per test with the openssl command) or on its self-signed default.
Loopback only; every loop bounded in count and time."""

import os
import random
import re
import shutil
import socket
import ssl
import struct
import unittest
from dataclasses import dataclass
from typing import Callable, Optional

import harness
from harness import DATE, GET_ANSWER, GREETING, WAIT, connect

# How long a fresh client may wait beside stalled handshakes: far below the
# head wait (kHeaderWaitSeconds, 120 s) that would end the stalled ones.
SERVED_WITHIN = 5.0
CROWD = 500
# The answer to a GET that asked for the close.
CLOSING_ANSWER = re.compile(rb"HTTP/1\.1 200 OK\r\nContent-Type: text/html\r\n" + DATE +
                            rb"Content-Length: 26\r\nConnection: close\r\n\r\n" + re.escape(GREETING))


def read_to_end(sock):
    """Everything the server sends until it closes (a reset counts as the close)."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data


def is_alerts(data):
    """True when `data` is nothing but TLS alert records (content type 21)."""
    while data:
        if len(data) < 5 or data[0] != 0x15:
            return False
        length = struct.unpack(">H", data[3:5])[0]
        data = data[5 + length:]
    return True


class TlsCase(harness.ErrorLog, harness.WatchedServer, unittest.TestCase):
    """One https server per test on 127.0.0.1, its error log in a file."""

    bound = True  # the test CA's certificate, or the self-signed default

    def setUp(self):
        openssl = shutil.which("openssl")
        if openssl is None:
            if os.environ.get("CI") == "true":
                self.fail("the openssl command is missing")
            self.skipTest("the openssl command is missing")
        errors, env = self.watched_scratch("echo-tls-")
        self.pki = harness.make_test_pki(openssl, self.scratch)
        bindings = os.path.join(self.scratch, "tls-bindings")

        def write_bindings(port):
            with open(bindings, "w") as f:
                f.write("127.0.0.1:%d  server.pem  server.key\n" % port)

        if self.bound:
            env["ECHO_TLS_BINDINGS"] = bindings
        self.server, self.port = harness.start("/", scheme="https", env=env, stderr=errors,
                                               prepare=write_bindings if self.bound else None)
        self.addCleanup(self.server.stop)
        if self.bound:
            self.context = ssl.create_default_context(cafile=self.pki["ca.pem"])
        else:
            self.context = ssl._create_unverified_context()
        self.context.set_alpn_protocols(["http/1.1"])
        self.note_start_up()

    def tls(self, timeout=WAIT):
        """A verified TLS connection with its handshake done."""
        raw = connect(self.port, timeout)
        try:
            return self.context.wrap_socket(raw, server_hostname="127.0.0.1")
        except BaseException:
            raw.close()
            raise

    def ask(self, sock, path, close=False):
        """One GET on `sock`; the greeting must come back whole."""
        extra = "Connection: close\r\n" if close else ""
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                     % (path.encode(), self.port, extra.encode()))
        if close:
            # The whole answer, then the server's close.
            data = read_to_end(sock)
            self.assertTrue(CLOSING_ANSWER.fullmatch(data), data)
            return
        data = b""
        while not GET_ANSWER.fullmatch(data):
            chunk = sock.recv(65536)
            self.assertTrue(chunk, "closed after %r" % data)
            data += chunk
            self.assertLess(len(data), 4096, data)

    def assert_fresh_client_served(self, path, timeout=WAIT):
        with self.tls(timeout) as s:
            self.assertEqual(s.selected_alpn_protocol(), "http/1.1")
            self.ask(s, path, close=True)
        self.server.wait_for("Got a GET request for https://127.0.0.1:%d%s \n" % (self.port, path))


# ---- Bad inputs ---------------------------------------------------------------
# Each is a procedure(test) that ends with its connection gone from the
# client's side and checks what the server sent on it.

def plain_http(t):
    with connect(t.port) as s:
        s.sendall(b"GET /plain-over-tls HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % t.port)
        answer = read_to_end(s)
    t.assertRegex(answer, rb"^HTTP/1\.1 400 [^\r\n]*\r\n")
    t.assertIn(b"\r\n\r\n", answer)
    t.assertNotIn(b"/plain-over-tls", t.server.text().encode())


def garbage(t):
    # Neither a handshake record (0x16) nor a method's capital letter first.
    data = bytes([0x00]) + random.Random(7).randbytes(4 * 1024 - 1)
    with connect(t.port) as s:
        s.sendall(data)
        t.assertEqual(read_to_end(s), b"")


def truncated_client_hello(t):
    hello = harness.client_hello()
    with connect(t.port) as s:
        s.sendall(hello[:len(hello) // 2])
        s.shutdown(socket.SHUT_WR)
        answer = read_to_end(s)
    t.assertTrue(is_alerts(answer), answer)


def oversized_record(t):
    # A handshake record announcing more than any TLS record may hold; the
    # server must refuse it on its header, not wait for 0x4801 bytes.
    with connect(t.port) as s:
        s.sendall(b"\x16\x03\x01\x48\x01" + random.Random(8).randbytes(1024))
        answer = read_to_end(s)
    t.assertTrue(is_alerts(answer), answer)


class BioClient:
    """A TLS client through memory BIOs over a plain socket: the test sees
    every byte on the wire and can send TLS records of its own."""

    def __init__(self, t):
        self.sock = connect(t.port)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = t.context.wrap_bio(self.incoming, self.outgoing, server_hostname="127.0.0.1")
        for _ in range(20):  # a handful of flights at most
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(65536)
                t.assertTrue(data, "closed in the handshake")
                self.incoming.write(data)
        self.flush()
        t.assertIn(self.tls.version(), ("TLSv1.2", "TLSv1.3"))

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def send_close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # the peer's close_notify is still to come
        self.flush()


def records(data):
    """The content types of the TLS records in `data`, or None if it is not whole records."""
    types = []
    while data:
        if len(data) < 5 or data[1] != 0x03:
            return None
        length = struct.unpack(">H", data[3:5])[0]
        if len(data) < 5 + length:
            return None
        types.append(data[0])
        data = data[5 + length:]
    return types


def close_notify_after_handshake(t):
    # What may still come are records (session tickets, the server's own
    # close_notify), then the close.
    c = BioClient(t)
    with c.sock:
        c.send_close_notify()
        answer = read_to_end(c.sock)
    t.assertTrue(set(records(answer) or [0]) <= {0x15, 0x17}, answer)


def alert_in_clear_after_handshake(t):
    # A fatal alert (internal_error) as a bare record where only encrypted
    # ones may come.
    s = t.tls()
    wire = socket.socket(fileno=os.dup(s.fileno()))
    s.close()
    wire.settimeout(WAIT)
    with wire:
        wire.sendall(b"\x15\x03\x03\x00\x02\x02\x50")
        answer = read_to_end(wire)
    # Session tickets and the server's alert, encrypted, then the close.
    t.assertTrue(set(records(answer) or [0]) <= {0x15, 0x17}, answer)


def vanishes_mid_record(t):
    # The header of an application record, then a reset before its body.
    s = t.tls()
    wire = socket.socket(fileno=os.dup(s.fileno()))
    s.close()
    wire.sendall(b"\x17\x03\x03\x00\x40")
    harness.reset(wire)


@dataclass(frozen=True)
class BadInput:
    name: str
    send: Callable
    logged: Optional[str]  # the reason the error log gives for the connection


BAD_INPUTS = [
    BadInput(name="plain HTTP", send=plain_http, logged="plain HTTP on a TLS port"),
    BadInput(name="garbage bytes", send=garbage, logged="not a TLS handshake"),
    BadInput(name="truncated ClientHello", send=truncated_client_hello,
             logged="client gone mid-handshake"),
    BadInput(name="oversized record header", send=oversized_record,
             logged="TLS handshake failed: "),
    BadInput(name="close_notify right after the handshake", send=close_notify_after_handshake,
             logged=None),
    BadInput(name="fatal alert in clear after the handshake", send=alert_in_clear_after_handshake,
             logged=None),
    BadInput(name="gone mid-record", send=vanishes_mid_record, logged=None),
]


class BadInputs(TlsCase):
    def test_each_costs_only_its_own_connection(self):
        # A keep-alive client beside the faults is served before and after each.
        with self.tls() as bystander:
            self.ask(bystander, "/bystander/first")
            for n, case in enumerate(BAD_INPUTS):
                with self.subTest(case.name):
                    case.send(self)
                    if case.logged:
                        self.assert_logged(case.logged)
                    self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] == 1),
                                    self.descriptors())
                    self.ask(bystander, "/bystander/%d" % n)
                    self.assert_fresh_client_served("/after/%d" % n)
                    self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] == 1))
        self.assert_back_to_start_up()
        self.assertIsNone(self.server.proc.poll())


class BadInputsSelfSigned(BadInputs):
    bound = False


class Closing(TlsCase):
    # A client's close_notify is answered with the server's own before the
    # close, so a clean two-way close sees no truncated stream.
    def test_close_notify_is_answered_in_kind(self):
        c = BioClient(self)
        with c.sock:
            c.send_close_notify()
            c.incoming.write(read_to_end(c.sock))
            c.tls.unwrap()  # raises unless the server's close_notify came


class StalledHandshakes(TlsCase):
    def test_one_stalled_handshake_holds_up_nobody(self):
        hello = harness.client_hello()
        with connect(self.port) as stalled:
            stalled.sendall(hello[:len(hello) // 2])
            self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] == 1))
            for n in range(3):
                self.assert_fresh_client_served("/beside-stall/%d" % n, timeout=SERVED_WITHIN)
            # Still in its handshake, not dropped.
            self.assertEqual(self.descriptors()[1], 1)
        self.assert_logged("client gone mid-handshake")
        self.assert_back_to_start_up()

    def test_a_crowd_of_half_open_handshakes_starves_no_one(self):
        harness.raise_open_file_limit(CROWD + 256)
        hello = harness.client_hello()
        crowd = []
        try:
            for _ in range(CROWD):
                s = connect(self.port)
                crowd.append(s)
                s.sendall(hello[:len(hello) // 2])
            # All taken and held: the crowd is within the bound on partial heads.
            self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] == CROWD),
                            self.descriptors())
            self.assert_fresh_client_served("/beside-crowd", timeout=SERVED_WITHIN)
            self.assertEqual(self.descriptors()[1], CROWD)
        finally:
            for s in crowd:
                s.close()
        self.assert_back_to_start_up()
        self.assert_fresh_client_served("/after-crowd")


class StalledHandshakesSelfSigned(StalledHandshakes):
    bound = False


if __name__ == "__main__":
    unittest.main()
