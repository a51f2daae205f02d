"""The answers the engine makes itself, end to end: for each, the request
that provokes it, its status, and the one text/plain line its body carries
("<status> <reason phrase>: <the error log's reason>"), with a Content-Length
that is the line's length. Over HTTP/1.1 (plain and TLS) and HTTP/2 (h2c and
h2 over TLS, on the self-signed default). A HEAD that provokes one is told
the length alone and gets no body. The program never sees any of these
requests, the error log keeps its line for each, and the server goes on.
Loopback only; every loop bounded in count and time."""

import os
import ssl
import unittest
from dataclasses import dataclass
from typing import Callable

import harness
from harness import ENGINE_CONTENT_TYPE, GREETING, Reader, connect, engine_text, raw

import test_http2
from test_http2 import Code, Kind, header_frames

PREFIX_PATH = "/app/"
HEAD_LIMIT = 16 * 1024
HUGE_LENGTH = 1 << 60  # no file system has room for it


@dataclass(frozen=True)
class Http1Case:
    name: str
    request: Callable  # (method, host) -> the request's bytes
    method: str        # the method of the case; a HEAD of the same is tried too when `head`
    status: int
    why: str           # the error log's reason, which the body repeats
    head: bool = True


def line_request(method, host, target="/app/x", version="HTTP/1.1", fields=(), end=b"\r\n"):
    head = "%s %s %s\r\n" % (method, target, version)
    head += "".join(f + "\r\n" for f in fields)
    return head.encode().replace(b"\r\n", end) + end


HTTP1_CASES = [
    Http1Case("a Host no prefix serves", lambda m, host: raw(m, "/app/x", host="unknown.test"),
              "GET", 400, "no prefix serves the host"),
    Http1Case("a path no prefix serves", lambda m, host: raw(m, "/elsewhere/x", host=host),
              "GET", 404, "no prefix serves the path"),
    Http1Case("no Host on HTTP/1.1", lambda m, host: line_request(m, host),
              "GET", 400, "no Host on HTTP/1.1"),
    Http1Case("a bare LF", lambda m, host: line_request(m, host, fields=["Host: " + host], end=b"\n"),
              "GET", 400, "bare LF in the head"),
    Http1Case("a request line past the head limit",
              lambda m, host: line_request(m, host, target="/app/" + "a" * HEAD_LIMIT, fields=["Host: " + host]),
              "GET", 414, "request line longer than the head limit"),
    Http1Case("a head past the limit",
              lambda m, host: line_request(m, host, fields=["Host: " + host, "X-Fill: " + "f" * HEAD_LIMIT]),
              "GET", 431, "head longer than the limit"),
    Http1Case("an HTTP version other than 1.x", lambda m, host: line_request(m, host, version="HTTP/3.0",
                                                                               fields=["Host: " + host]),
              "GET", 505, "HTTP version other than 1.0 and 1.1"),
    Http1Case("an expectation other than 100-continue",
              lambda m, host: raw(m, "/app/x", host=host, headers=["Expect: a-miracle"]),
              "GET", 417, "expectation other than 100-continue"),
    Http1Case("a transfer coding other than chunked",
              lambda m, host: raw(m, "/app/x", host=host, headers=["Transfer-Encoding: gzip, chunked"]) + b"0\r\n\r\n",
              "POST", 501, "transfer coding other than chunked"),
    Http1Case("a chunk size that is not hex",
              lambda m, host: raw(m, "/app/x", host=host, headers=["Transfer-Encoding: chunked"]) + b"zz\r\n",
              "POST", 400, "chunk size is not hex digits", head=False),
    # Read ahead, a body has to fit on disk: one that can't is refused up front.
    Http1Case("a body no disk has room for",
              lambda m, host: raw(m, "/app/x", host=host, length=HUGE_LENGTH),
              "POST", 507, "no room to store the body"),
]


def read_to_end(sock):
    """Everything the server sends until it closes (a reset, or a TLS end
    without its alert, counts as the close)."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            return data
        if not chunk:
            return data
        data += chunk


class Http1(harness.ErrorLog, harness.WatchedServer, unittest.TestCase):
    """One server (prefix /app/ on 127.0.0.1), its error log and standard
    error in files."""

    scheme = "http"

    def setUp(self):
        errors, env = self.watched_scratch("echo-answers-")
        self.server, self.port = harness.start(PREFIX_PATH, scheme=self.scheme, env=env, stderr=errors)
        self.addCleanup(self.server.stop)
        self.host = "127.0.0.1:%d" % self.port
        if self.scheme == "https":
            self.context = ssl._create_unverified_context()
            self.context.set_alpn_protocols(["http/1.1"])

    def socket(self):
        sock = connect(self.port)
        if self.scheme == "https":
            sock = self.context.wrap_socket(sock, server_hostname="127.0.0.1")
            self.assertEqual(sock.selected_alpn_protocol(), "http/1.1")
        return sock

    def answer(self, data):
        """Sends `data` on a connection of its own; the answer's head, and every
        byte after it until the server closed the connection."""
        with self.socket() as s:
            s.sendall(data)
            reader = Reader(s)
            resp = reader.response(head_only=True)
            return resp, reader.buf + read_to_end(s)

    def assert_engine_answer(self, resp, rest, status, why, head=False):
        text = engine_text(status, why)
        self.assertEqual((resp.status, resp.reason), (status, harness.ENGINE_PHRASES[status]))
        self.assertEqual(resp.header("Content-Type"), ENGINE_CONTENT_TYPE)
        self.assertEqual(resp.header("Content-Length"), str(len(text)))
        self.assertEqual(resp.header("Connection"), "close")
        self.assertIsNotNone(resp.header("Date"))
        # Then the line alone (for a HEAD nothing), and the close.
        self.assertEqual(rest, b"" if head else text)

    def assert_served_and_unseen(self):
        """A GET is served as ever, and the program saw none of the refused."""
        with self.socket() as s:
            s.sendall(raw("GET", "/app/after", host=self.host))
            self.assertEqual(Reader(s).response().body, GREETING)
        self.server.wait_for("Got a GET request for %s://%s/app/after \n" % (self.scheme, self.host))
        self.assertEqual(self.server.text().count(" request for "), 1, self.server.text())

    def test_each_of_the_engines_answers_says_why(self):
        for case in HTTP1_CASES:
            for method in [case.method] + (["HEAD"] if case.head else []):
                with self.subTest(case.name, method=method):
                    logged = 'status=%d reason="%s"\n' % (case.status, case.why)
                    before = self.logged().count(logged)
                    resp, rest = self.answer(case.request(method, self.host))
                    self.assert_engine_answer(resp, rest, case.status, case.why, head=method == "HEAD")
                    # The error log has its line for this one too, as it always had.
                    self.assertTrue(harness.wait_until(lambda: self.logged().count(logged) > before),
                                    "no new %r in the error log:\n%s" % (logged, self.logged()))
        self.assert_served_and_unseen()

    def test_the_programs_own_answers_have_no_body(self):
        # The program's 501 (to a method it doesn't serve) is not the
        # engine's: its head alone, as the program makes it.
        resp, rest = self.answer(raw("PUT", "/app/put", b"x", host=self.host,
                                     headers=["Connection: close"]))
        self.assertEqual((resp.status, resp.header("Content-Type"), resp.header("Content-Length"), rest),
                         (501, "text/html", "0", b""))


class Http1OverTls(Http1):
    scheme = "https"

    def test_plain_http_on_the_tls_port_is_told_so(self):
        with connect(self.port) as s:
            s.sendall(raw("GET", "/app/plain", host=self.host))
            reader = Reader(s)
            resp = reader.response(head_only=True)
            rest = reader.buf + read_to_end(s)
        text = b"400 Bad Request: plain HTTP on a TLS port; use an https:// URL\r\n"
        self.assertEqual((resp.status, resp.header("Content-Type"), resp.header("Content-Length"), rest),
                         (400, ENGINE_CONTENT_TYPE, str(len(text)), text))
        self.assert_logged('status=400 reason="plain HTTP on a TLS port"')


# ---- HTTP/2 ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Http2Case:
    name: str
    method: str
    path: str
    status: int
    why: str
    authority: str = None   # "%d" for the port; None: the served one
    extra: tuple = ()
    end_stream: bool = True  # False: a body is still to come, so the answer is followed by RST_STREAM(NO_ERROR)
    head: bool = True
    tls_only: bool = False
    # Over TLS the certificate's names are asked first: a host it doesn't
    # name is misdirected before any prefix is looked for.
    misdirected_over_tls: bool = False


MISDIRECTED = (421, "the connection's certificate does not name the host")


HTTP2_CASES = [
    Http2Case("an :authority no prefix serves", "GET", "/app/x", 400, "no prefix serves the host",
              authority="localhost:%d", misdirected_over_tls=True),
    Http2Case("a path no prefix serves", "GET", "/elsewhere/x", 404, "no prefix serves the path"),
    Http2Case("a header list past the limit", "GET", "/app/x", 431, "head longer than the limit",
              extra=(("x-fill", "f" * HEAD_LIMIT),)),
    Http2Case("an expectation other than 100-continue", "GET", "/app/x", 417,
              "expectation other than 100-continue", extra=(("expect", "a-miracle"),)),
    Http2Case("a body no disk has room for, still coming", "POST", "/app/x", 507, "no room to store the body",
              extra=(("content-length", str(HUGE_LENGTH)),), end_stream=False, head=False),
    Http2Case("a host no prefix serves, its body still coming", "POST", "/app/x", 400, "no prefix serves the host",
              authority="localhost:%d", extra=(("content-length", "100000"),), end_stream=False, head=False,
              misdirected_over_tls=True),
    # Only a TLS connection has a certificate whose names can leave a host out.
    Http2Case("a host the certificate does not name", "GET", "/app/x", *MISDIRECTED, authority="elsewhere.test:%d",
              tls_only=True),
]


class Http2(test_http2.H2Case):
    """h2c by prior knowledge; the same table over TLS below."""

    def test_each_of_the_engines_answers_says_why(self):
        cases = [c for c in HTTP2_CASES if self.scheme == "https" or not c.tls_only]
        p = self.peer()
        stream = -1
        for case in cases:
            for method in [case.method] + (["HEAD"] if case.head else []):
                stream += 2
                with self.subTest(case.name, method=method, stream=stream):
                    authority = case.authority % self.port if case.authority else None
                    block = p.encode(p.fields(case.path, method, list(case.extra), authority))
                    self.assertTrue(p.send(header_frames(stream, block, case.end_stream)))
                    if case.end_stream:
                        self.assertTrue(p.until(lambda: p.answer(stream).done()))
                    else:
                        self.assertTrue(p.until(lambda: p.answer(stream).reset is not None))
                    status, why = (case.status, case.why)
                    if self.scheme == "https" and case.misdirected_over_tls:
                        status, why = MISDIRECTED
                    self.assert_engine_answer(p.answers[stream], status, why, head=method == "HEAD",
                                              reset=None if case.end_stream else Code.NO_ERROR)
                    data_frames = [f for f in p.frames if f.kind == Kind.DATA and f.stream == stream]
                    # The line in one DATA frame, which ends the stream; a HEAD's HEADERS end it.
                    self.assertEqual(len(data_frames), 0 if method == "HEAD" else 1)
                    self.assert_logged('request="%s %s HTTP/2" status=%d reason="%s"'
                                       % (method, case.path, status, why))
        # The connection goes on, and the program saw none of them.
        self.served_on(p, stream + 2, "/app/after")
        self.assertIsNone(p.goaway)
        self.assertEqual(self.server.text().count(" request for "), 1, self.server.text())
        p.close()
        self.assert_back_to_start_up()


class Http2OverTls(Http2):
    scheme = "https"


if __name__ == "__main__":
    unittest.main()
