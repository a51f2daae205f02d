"""The engine's error log, one case at a time: a request, how it ended, and
the line the log must hold for it, or none. `status=-` means that no answer
went out for a request the client sent; a client that leaves after a whole
answer (idle, or while the server lingers), with or without TLS
close_notify, leaves no line.

Each case runs on connections of its own against one server (a plain port,
which also speaks HTTP/2 by prior knowledge, and an https port on the
self-signed default). Once the server holds none of its connections, a
marker request that the log always names (a refused head) goes on a fresh
connection; the log is written in order, so once the marker's line is
there, every line the case's connections could leave is there too, and
"no line" means none came. Loopback only; every loop bounded in count and
time."""

import http.client
import os
import re
import select
import socket
import ssl
import sys
import unittest
from dataclasses import dataclass
from typing import Callable, Optional

import harness
from harness import DATE, GET_ANSWER, GREETING, WAIT, connect, get, post
import test_http2
from test_http2 import Code, Peer, data, get_head, goaway, post_open

# The body rate floor (150 bytes/s over each 30 s window) ends a body that
# drips a byte a second after its first window: the dripping stops by
# itself well after that.
DRIP_SECONDS = 75
# The echo of "hello" to a POST that asked for the close.
CLOSING_ECHO = re.compile(rb"HTTP/1\.1 200 OK\r\n" + DATE + rb"Content-Length: 5\r\nConnection: close\r\n\r\nhello")


def port_of(sock):
    return sock.getsockname()[1]


def read_to_end(sock, limit=1 << 20):
    """What the server sends until it closes (a reset counts as the close)."""
    got = b""
    try:
        while len(got) < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except (ConnectionResetError, ssl.SSLError):
        pass
    return got


def wire_of(tls_sock):
    """The TCP connection under a TLS socket, the TLS object dropped: what
    goes on it from now is plain bytes, and its close sends no close_notify."""
    wire = socket.socket(fileno=os.dup(tls_sock.fileno()))
    tls_sock.close()
    wire.settimeout(WAIT)
    return wire


def end_and_drain(sock):
    """The client's orderly end: it stops sending, reads all the server
    still sends until the server closes, then closes (no reset)."""
    sock.shutdown(socket.SHUT_WR)
    read_to_end(sock)
    sock.close()


# ---- The cases -------------------------------------------------------------------
# Each is a procedure(test) that makes its exchange, checks what came back,
# ends the way the case says and returns the client ports of its connections.

def h1_kept_alive_then_closed(t):
    s = connect(t.port)
    s.sendall(get("/log/kept"))
    t.assert_get_answer(s)
    port = port_of(s)
    end_and_drain(s)
    return [port]


def h1_close_asked_after_a_body(t):
    # The server shuts its side after the echo and lingers; the client reads
    # to the end and closes.
    with connect(t.port) as s:
        s.sendall(post("/log/post-close", b"hello", headers=["Connection: close"]))
        answer = read_to_end(s)
        t.assertTrue(CLOSING_ECHO.fullmatch(answer), answer)
        return [port_of(s)]


def h1_half_closed_after_the_request(t):
    with connect(t.port) as s:
        s.sendall(get("/log/half"))
        s.shutdown(socket.SHUT_WR)
        answer = read_to_end(s)
        t.assertTrue(GET_ANSWER.fullmatch(answer), answer)
        return [port_of(s)]


def h1_gone_mid_head(t):
    with connect(t.port) as s:
        s.sendall(b"GET /log/mid-head HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        s.shutdown(socket.SHUT_WR)
        t.assertEqual(read_to_end(s), b"")
        return [port_of(s)]


def h1_gone_mid_body(t):
    with connect(t.port) as s:
        s.sendall(post("/log/mid-body", b"abc", length=10))
        s.shutdown(socket.SHUT_WR)
        t.assertEqual(read_to_end(s), b"")
        return [port_of(s)]


def h1_refused_head(t):
    with connect(t.port) as s:
        s.sendall(b"GET /log/lf HTTP/1.1\nHost: 127.0.0.1\n\n")
        t.assertRegex(read_to_end(s), rb"^HTTP/1\.1 400 ")
        return [port_of(s)]


def h1_body_slower_than_the_floor(t):
    # A byte a second: the first window past, the server closes.
    with connect(t.port) as s:
        s.sendall(post("/log/drip", length=100000))
        closed = False
        for _ in range(DRIP_SECONDS):
            readable, _, _ = select.select([s], [], [], 1.0)
            if readable:
                closed = read_to_end(s) == b""
                break
            try:
                s.sendall(b"d")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
        t.assertTrue(closed, "the dripping body was never cut off")
        return [port_of(s)]


def tls_close_notify_after_the_answer(t):
    s = t.tls()
    s.sendall(get("/log/tls-notify"))
    t.assert_get_answer(s)
    port = port_of(s)
    # Our close_notify; the server answers with its own.
    end_and_drain(s.unwrap())
    return [port]


def tls_closed_without_close_notify(t):
    s = t.tls()
    s.sendall(get("/log/tls-no-notify"))
    t.assert_get_answer(s)
    port = port_of(s)
    end_and_drain(wire_of(s))
    return [port]


def tls_close_asked_after_a_body(t):
    # The server sends its close_notify and shuts its side after the echo;
    # the client closes without one.
    s = t.tls()
    s.sendall(post("/log/tls-post-close", b"hello", headers=["Connection: close"]))
    answer = read_to_end(s)
    t.assertTrue(CLOSING_ECHO.fullmatch(answer), answer)
    port = port_of(s)
    end_and_drain(wire_of(s))
    return [port]


def python_client(t, tls):
    # Python's own client: two requests, then its close (over TLS without
    # close_notify).
    if tls:
        conn = http.client.HTTPSConnection("127.0.0.1", t.tls_port, timeout=WAIT,
                                           context=ssl._create_unverified_context())
    else:
        conn = http.client.HTTPConnection("127.0.0.1", t.port, timeout=WAIT)
    ports = []
    try:
        for n in range(2):
            conn.request("GET", "/log/python/%d" % n)
            answer = conn.getresponse()
            t.assertEqual((answer.status, answer.read()), (200, GREETING))
            ports.append(port_of(conn.sock))
    finally:
        conn.close()
    t.assertEqual(len(set(ports)), 1, "the client kept its connection")
    return ports[:1]


def tls_gone_mid_record(t):
    # After a whole answer: the header of a record and a part of its body,
    # then the close.
    s = t.tls()
    s.sendall(get("/log/tls-mid-record"))
    t.assert_get_answer(s)
    port = port_of(s)
    wire = wire_of(s)
    wire.sendall(b"\x17\x03\x03\x00\x40" + b"\x00" * 20)
    end_and_drain(wire)
    return [port]


def tls_gone_mid_head(t):
    s = t.tls()
    s.sendall(b"GET /log/tls-mid-head HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    port = port_of(s)
    end_and_drain(wire_of(s))
    return [port]


def h2_peer(t, tls=False):
    if tls:
        sock = t.tls(alpn="h2")
        t.assertEqual(sock.selected_alpn_protocol(), "h2")
        p = Peer(sock, "127.0.0.1:%d" % t.tls_port, "https")
    else:
        p = Peer(connect(t.port), "127.0.0.1:%d" % t.port, "http")
    p.start()
    return p


def h2_answered(t, p, path):
    t.assertTrue(p.send(get_head(p, path)))
    t.assertTrue(p.until(lambda: p.answer(1).done()), "closed before the answer")
    a = p.answers[1]
    t.assertEqual((a.reset, a.status(), bytes(a.body)), (None, 200, GREETING))


def h2_reset_with(t, p, frames, code):
    t.assertTrue(p.send(frames))
    t.assertTrue(p.until(lambda: p.answer(1).reset is not None), "closed, no RST_STREAM")
    t.assertEqual(test_http2.code_name(p.answers[1].reset), code.name)
    t.assertEqual(p.answers[1].headers, [])


def h2_answered_then_closed(t):
    p = h2_peer(t)
    h2_answered(t, p, "/log/h2-get")
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_answered_then_goaway(t):
    p = h2_peer(t)
    h2_answered(t, p, "/log/h2-goaway")
    t.assertTrue(p.send(goaway(0, Code.NO_ERROR)))
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_tls_answered_then_closed(t):
    p = h2_peer(t, tls=True)
    h2_answered(t, p, "/log/h2-tls")
    port = port_of(p.sock)
    end_and_drain(wire_of(p.sock))
    return [port]


def h2_length_above_the_body(t):
    p = h2_peer(t)
    h2_reset_with(t, p, post_open(p, "/log/h2-short-body", extra=[("content-length", "10")])
                  + data(1, b"12345", end=True), Code.PROTOCOL_ERROR)
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_length_below_the_body(t):
    p = h2_peer(t)
    h2_reset_with(t, p, post_open(p, "/log/h2-long-body", extra=[("content-length", "3")])
                  + data(1, b"1234567890", end=True), Code.PROTOCOL_ERROR)
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_length_below_the_body_in_pieces(t):
    # The body matches its length at first; the next DATA frame goes past it.
    p = h2_peer(t)
    h2_reset_with(t, p, post_open(p, "/log/h2-long-pieces", extra=[("content-length", "3")])
                  + data(1, b"123") + data(1, b"4567", end=True), Code.PROTOCOL_ERROR)
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_upper_case_field(t):
    p = h2_peer(t)
    h2_reset_with(t, p, p.request(1, "/log/h2-upper", "GET", [("X-Upper", "1")]), Code.PROTOCOL_ERROR)
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_header_list_far_past_the_limit(t):
    p = h2_peer(t)
    fields = test_http2.filler(p, "/log/h2-huge", 4 * test_http2.HEAD_LIMIT, 6)
    h2_reset_with(t, p, test_http2.header_frames(1, p.encode(fields)), Code.INTERNAL_ERROR)
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


def h2_gone_mid_body(t):
    p = h2_peer(t)
    t.assertTrue(p.send(post_open(p, "/log/h2-gone", extra=[("content-length", "10")]) + data(1, b"12345")))
    port = port_of(p.sock)
    end_and_drain(p.sock)
    return [port]


@dataclass(frozen=True)
class Ending:
    name: str
    run: Callable
    line: Optional[str]  # what the connection's one line holds; None: no line at all


ENDINGS = [
    # HTTP/1.1 on the plain port.
    Ending("keep-alive GET answered, then the client's close", h1_kept_alive_then_closed, None),
    Ending("POST with Connection: close echoed, the server lingering, then the client's close",
           h1_close_asked_after_a_body, None),
    Ending("GET, the client's half-close, the answer read", h1_half_closed_after_the_request, None),
    Ending("the client's close mid-head", h1_gone_mid_head,
           'request="GET /log/mid-head HTTP/1.1" status=- reason="client left before its head was complete"'),
    Ending("the client's close mid-body", h1_gone_mid_body,
           'request="POST /log/mid-body HTTP/1.1" status=- reason="client left before its body was complete"'),
    Ending("Python's client: two GETs, then its close", lambda t: python_client(t, tls=False), None),
    Ending("a head refused", h1_refused_head,
           'request="GET /log/lf HTTP/1.1" status=400 reason="bare LF in the head"'),
    Ending("a body slower than the rate floor", h1_body_slower_than_the_floor,
           'request="POST /log/drip HTTP/1.1" status=- reason="request body arriving slower than the rate floor"'),
    # HTTP/1.1 over TLS.
    Ending("GET answered, close_notify, then the close", tls_close_notify_after_the_answer, None),
    Ending("GET answered, then the close without close_notify", tls_closed_without_close_notify, None),
    Ending("POST with Connection: close echoed, then the close without close_notify",
           tls_close_asked_after_a_body, None),
    Ending("Python's client over TLS: two GETs, then its close", lambda t: python_client(t, tls=True), None),
    Ending("GET answered, then the close in the middle of a record", tls_gone_mid_record,
           'request=- status=- reason="connection broken mid-record"'),
    Ending("the close mid-head, between records", tls_gone_mid_head,
           'request="GET /log/tls-mid-head HTTP/1.1" status=- reason="client left before its head was complete"'),
    # HTTP/2, by prior knowledge on the plain port and by ALPN over TLS.
    Ending("h2: GET answered, then the client's close", h2_answered_then_closed, None),
    Ending("h2: GET answered, GOAWAY, then the client's close", h2_answered_then_goaway, None),
    Ending("h2 over TLS: GET answered, then the close without close_notify", h2_tls_answered_then_closed, None),
    Ending("h2: content-length above the body", h2_length_above_the_body,
           'request="POST /log/h2-short-body HTTP/2" status=- '
           'reason="HTTP/2: body does not match its content-length; stream reset with PROTOCOL_ERROR"'),
    Ending("h2: content-length below the body", h2_length_below_the_body,
           'request="POST /log/h2-long-body HTTP/2" status=- '
           'reason="HTTP/2: body does not match its content-length; stream reset with PROTOCOL_ERROR"'),
    Ending("h2: content-length below the body, past it in a later frame", h2_length_below_the_body_in_pieces,
           'request="POST /log/h2-long-pieces HTTP/2" status=- '
           'reason="HTTP/2: body does not match its content-length; stream reset with PROTOCOL_ERROR"'),
    Ending("h2: an upper-case field name", h2_upper_case_field,
           'request="GET /log/h2-upper HTTP/2" status=- '
           'reason="HTTP/2: stream refused: Invalid HTTP header field was received'),
    Ending("h2: a header list far past the limit", h2_header_list_far_past_the_limit,
           'request="GET /log/h2-huge HTTP/2" status=- reason="HTTP/2: header list far past the limit; stream reset"'),
    Ending("h2: the client's close mid-body", h2_gone_mid_body,
           'request="POST /log/h2-gone HTTP/2" status=- reason="HTTP/2: client left before its body was complete"'),
]


class Lines(harness.ErrorLog, harness.WatchedServer, unittest.TestCase):
    """One server, a plain port and an https port (the self-signed
    default), its error log in a file."""

    def setUp(self):
        if test_http2.h2 is None:
            reason = ("Python's h2 package is missing for %s (Debian's python3-h2; "
                      "bash packaging/install-deps test installs it, then configure again)" % sys.executable)
            if os.environ.get("CI") == "true":
                self.fail(reason)
            self.skipTest(reason)
        errors, env = self.watched_scratch("echo-log-")
        for attempt in range(5):
            self.tls_port = harness.free_port()
            try:
                self.server, self.port = harness.start(
                    "/", extra=("https://127.0.0.1:%d/" % self.tls_port,), env=env, stderr=errors)
                break
            except AssertionError:
                if attempt == 4:
                    raise
        self.addCleanup(self.server.stop)
        self.assertTrue(harness.wait_listening(self.tls_port))
        self.note_start_up()

    def tls(self, alpn="http/1.1"):
        context = ssl._create_unverified_context()
        context.set_alpn_protocols([alpn])
        raw = connect(self.tls_port)
        try:
            return context.wrap_socket(raw, server_hostname="127.0.0.1")
        except BaseException:
            raw.close()
            raise

    def assert_get_answer(self, sock):
        """The whole answer to a GET, nothing after it."""
        got = b""
        while not GET_ANSWER.fullmatch(got):
            chunk = sock.recv(65536)
            self.assertTrue(chunk, "closed after %r" % got)
            got += chunk
            self.assertLess(len(got), 4096, got)

    def lines_after(self, offset, ports):
        """The log's lines past `offset` about connections from `ports`."""
        names = tuple(" client=127.0.0.1:%d " % p for p in ports)
        return [line for line in self.logged()[offset:].splitlines() if any(n in line for n in names)]

    def test_each_ending_leaves_its_line_or_none(self):
        for n, ending in enumerate(ENDINGS):
            with self.subTest(ending.name):
                offset = len(self.logged())
                ports = ending.run(self)
                self.assertTrue(ports)
                # The server holds none of the case's connections any more.
                self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] == 0), self.descriptors())
                marker = "/log/marker/%d" % n
                with connect(self.port) as m:
                    m.sendall(b"GET %s HTTP/1.1\nHost: 127.0.0.1\n\n" % marker.encode())
                    read_to_end(m)
                self.assert_logged('request="GET %s HTTP/1.1" status=400' % marker)
                lines = self.lines_after(offset, ports)
                if ending.line is None:
                    self.assertEqual(lines, [])
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(ending.line, lines[0])
        self.assert_back_to_start_up()
        self.assertIsNone(self.server.proc.poll())


if __name__ == "__main__":
    unittest.main()
