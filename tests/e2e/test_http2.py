"""HTTP/2 end to end: the built binary on loopback, driven frame by frame.

Well-formed exchanges go through Python's h2 (its client side keeps the
windows and the HPACK tables); malformed ones are frames written by hand
(a 9-byte header and a payload, the header block from hpack), read back
frame by frame. On a plain port the client speaks first with the preface
(prior knowledge); on an https port ALPN chooses h2. Every case asserts
what came back (statuses, bodies, error codes), the console lines the
program printed or did not print, and that a fresh client is served after
it, with the server's descriptors back to what they were after start-up.
Loopback only; every loop bounded in count and time."""

import enum
import os
import random
import re
import resource
import socket
import ssl
import struct
import sys
import time
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional

import harness
from harness import GREETING, MIB, WAIT, Reader, connect

try:
    import h2.config
    import h2.connection
    import h2.events
    import hpack
except ImportError:  # the suites skip (or fail in CI) with the reason
    h2 = hpack = None

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PREFIX_PATH = "/app/"  # what the server serves; any other path is 404
HEAD_LIMIT = 16384      # SETTINGS_MAX_HEADER_LIST_SIZE as the server announces it
DEFAULT_FRAME = 16384   # SETTINGS_MAX_FRAME_SIZE until the client raises it
DATE_VALUE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        r"\d{4} \d\d:\d\d:\d\d GMT")


class Kind(enum.IntEnum):  # frame types, RFC 9113 section 6
    DATA = 0
    HEADERS = 1
    PRIORITY = 2
    RST_STREAM = 3
    SETTINGS = 4
    PUSH_PROMISE = 5
    PING = 6
    GOAWAY = 7
    WINDOW_UPDATE = 8
    CONTINUATION = 9


class Code(enum.IntEnum):  # error codes, RFC 9113 section 7
    NO_ERROR = 0
    PROTOCOL_ERROR = 1
    INTERNAL_ERROR = 2
    FLOW_CONTROL_ERROR = 3
    SETTINGS_TIMEOUT = 4
    STREAM_CLOSED = 5
    FRAME_SIZE_ERROR = 6
    REFUSED_STREAM = 7
    CANCEL = 8
    COMPRESSION_ERROR = 9
    CONNECT_ERROR = 10
    ENHANCE_YOUR_CALM = 11
    INADEQUATE_SECURITY = 12
    HTTP_1_1_REQUIRED = 13


class Setting(enum.IntEnum):  # RFC 9113 section 6.5.2
    HEADER_TABLE_SIZE = 1
    ENABLE_PUSH = 2
    MAX_CONCURRENT_STREAMS = 3
    INITIAL_WINDOW_SIZE = 4
    MAX_FRAME_SIZE = 5
    MAX_HEADER_LIST_SIZE = 6


END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20


def code_name(code):
    try:
        return Code(code).name
    except ValueError:
        return str(code)


# ---- Frames by hand -------------------------------------------------------------

def frame(kind, flags=0, stream=0, payload=b""):
    """One frame: 24-bit length, type, flags, 31-bit stream id, payload."""
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def settings(pairs=(), flags=0):
    return frame(Kind.SETTINGS, flags, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def data(stream, payload=b"", end=False):
    return frame(Kind.DATA, END_STREAM if end else 0, stream, payload)


def rst_stream(stream, code):
    return frame(Kind.RST_STREAM, 0, stream, struct.pack(">I", code))


def window_update(stream, increment):
    return frame(Kind.WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def ping(opaque=b"\0" * 8, flags=0):
    return frame(Kind.PING, flags, 0, opaque)


def goaway(last_stream, code):
    return frame(Kind.GOAWAY, 0, 0, struct.pack(">II", last_stream, code))


def priority(stream, depends_on=0, weight=15):
    return frame(Kind.PRIORITY, 0, stream, struct.pack(">IB", depends_on, weight))


def header_frames(stream, block, end_stream=True, size=DEFAULT_FRAME):
    """A header block as HEADERS and as many CONTINUATION frames as it needs."""
    pieces = [block[i:i + size] for i in range(0, len(block), size)] or [b""]
    out = []
    for n, piece in enumerate(pieces):
        flags = END_HEADERS if n == len(pieces) - 1 else 0
        if n == 0:
            out.append(frame(Kind.HEADERS, flags | (END_STREAM if end_stream else 0), stream, piece))
        else:
            out.append(frame(Kind.CONTINUATION, flags, stream, piece))
    return b"".join(out)


@dataclass
class Frame:
    kind: int
    flags: int
    stream: int
    payload: bytes


@dataclass
class Answer:
    """What came back on one stream."""
    headers: list = field(default_factory=list)  # the final head, (name, value) as text
    interim: list = field(default_factory=list)  # 1xx heads before it
    body: bytearray = field(default_factory=bytearray)
    ended: bool = False
    reset: Optional[int] = None  # the RST_STREAM's code

    def status(self):
        values = [v for k, v in self.headers if k == ":status"]
        return int(values[0]) if values else None

    def done(self):
        return self.ended or self.reset is not None


@dataclass
class Goaway:
    last_stream: int
    code: int
    debug: bytes


class Wire:
    """One connection's socket: reads with a deadline; a reset is a close."""

    def __init__(self, sock):
        self.sock = sock
        self.closed = False

    def recv(self, deadline):
        """Some bytes, or b"" once the peer has closed; raises past the deadline."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        self.sock.settimeout(min(left, 1.0))
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            return None
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            chunk = b""
        if not chunk:
            self.closed = True
        return chunk

    def send(self, payload):
        """False when the peer is gone before all of it was taken."""
        try:
            self.sock.sendall(payload)
            return True
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError, socket.timeout):
            return False

    def close(self):
        self.sock.close()


class Peer(Wire):
    """A client that writes its frames by hand and reads every frame the
    server sends; it opens what the server lets through (WINDOW_UPDATE for
    every DATA it reads, unless open_windows is off), and nothing else of
    its own."""

    def __init__(self, sock, authority, scheme):
        super().__init__(sock)
        self.authority, self.scheme = authority, scheme
        self.encoder, self.decoder = hpack.Encoder(), hpack.Decoder()
        self.buf = b""
        self.frames = []            # every frame the server sent, in order
        self.answers = {}           # stream id -> Answer
        self.goaway = None
        self.pings = []             # the payloads of PING ACKs
        self.block = None           # (stream, bytes, end_stream) of a header block still coming
        self.server_settings = None
        self.open_windows = True

    # Sending.
    def fields(self, path, method="GET", extra=(), authority=None):
        return [(":method", method), (":scheme", self.scheme), (":authority", authority or self.authority),
                (":path", path), *extra]

    def encode(self, fields):
        return self.encoder.encode(fields, huffman=False)

    def request(self, stream, path, method="GET", extra=(), end_stream=True):
        """The frames of a request head (its block from this connection's encoder)."""
        return header_frames(stream, self.encode(self.fields(path, method, extra)), end_stream)

    def start(self, client_settings=(), ack=True):
        """The preface and our SETTINGS; reads the server's and (with `ack`)
        acknowledges them."""
        if not self.send(PREFACE + settings(client_settings)):
            raise AssertionError("closed before the preface was taken")
        first = self.next_frame(time.monotonic() + WAIT)
        if first is None or (first.kind, first.flags, first.stream) != (Kind.SETTINGS, 0, 0):
            raise AssertionError("the server's first frame is not its SETTINGS: %r" % (first,))
        self.server_settings = [struct.unpack(">HI", first.payload[i:i + 6])
                                for i in range(0, len(first.payload), 6)]
        if ack and not self.send(settings(flags=ACK)):
            raise AssertionError("closed before our ACK was taken")

    # Receiving.
    def next_frame(self, deadline):
        """The next frame (handled), or None once the server has closed."""
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            if self.closed:
                return None
            chunk = self.recv(deadline)
            if chunk:
                self.buf += chunk
        length = int.from_bytes(self.buf[:3], "big")
        kind, flags, stream = struct.unpack(">BBI", self.buf[3:9])
        f = Frame(kind, flags, stream & 0x7FFFFFFF, self.buf[9:9 + length])
        self.buf = self.buf[9 + length:]
        self.frames.append(f)
        self.handle(f)
        return f

    def answer(self, stream):
        return self.answers.setdefault(stream, Answer())

    def handle(self, f):
        payload = f.payload
        if f.kind in (Kind.DATA, Kind.HEADERS) and f.flags & PADDED:
            payload = payload[1:len(payload) - payload[0]]
        if f.kind == Kind.HEADERS:
            if f.flags & PRIORITY_FLAG:
                payload = payload[5:]
            self.block = (f.stream, payload, bool(f.flags & END_STREAM))
        elif f.kind == Kind.CONTINUATION:
            if not self.block or self.block[0] != f.stream:
                raise AssertionError("the server sent a CONTINUATION out of place")
            self.block = (f.stream, self.block[1] + payload, self.block[2])
        elif f.kind == Kind.DATA:
            a = self.answer(f.stream)
            a.body += payload
            a.ended = a.ended or bool(f.flags & END_STREAM)
            if f.payload and self.open_windows:
                self.send(window_update(0, len(f.payload)) +
                          (window_update(f.stream, len(f.payload)) if not a.ended else b""))
        elif f.kind == Kind.RST_STREAM:
            self.answer(f.stream).reset = struct.unpack(">I", payload)[0]
        elif f.kind == Kind.GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = Goaway(last & 0x7FFFFFFF, code, payload[8:])
        elif f.kind == Kind.PING and f.flags & ACK:
            self.pings.append(payload)
        elif f.kind == Kind.SETTINGS and not f.flags & ACK and self.server_settings is not None:
            self.send(settings(flags=ACK))
        if f.kind in (Kind.HEADERS, Kind.CONTINUATION) and f.flags & END_HEADERS:
            stream, block, end = self.block
            self.block = None
            fields = [(k, v) for k, v in self.decoder.decode(block)]
            a = self.answer(stream)
            if fields and fields[0][0] == ":status" and fields[0][1].startswith("1"):
                a.interim.append(fields)
            else:
                a.headers = fields
            a.ended = a.ended or end

    def until(self, done, timeout=WAIT, what="the server's answer"):
        """Reads frames until done() holds; False if the server closed first."""
        deadline = time.monotonic() + timeout
        while not done():
            try:
                if self.next_frame(deadline) is None:
                    return done()
            except TimeoutError:
                raise AssertionError("%s never came; frames so far: %s"
                                     % (what, [(Kind(f.kind).name if f.kind < 10 else f.kind, f.stream)
                                               for f in self.frames][-20:]))
        return True

    def until_closed(self, timeout=WAIT):
        return self.until(lambda: self.closed, timeout, "the server's close")


def get_head(p, path, extra=(), stream=1, end_stream=True):
    return p.request(stream, path, "GET", extra, end_stream)


def post_open(p, path, stream=1, extra=()):
    """A POST whose body is still to come (the stream stays open)."""
    return p.request(stream, path, "POST", extra, end_stream=False)


class Client(Wire):
    """h2's client side on one connection: it keeps both directions' windows
    (sending a body only as they allow, opening ours as it reads) and both
    HPACK tables."""

    def __init__(self, sock, authority, scheme):
        super().__init__(sock)
        self.authority, self.scheme = authority.encode(), scheme.encode()
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.conn.initiate_connection()
        self.answers = {}
        self.bodies = {}          # stream id -> [memoryview of the body, bytes sent, END_STREAM at its end]
        self.terminated = None    # the server's GOAWAY, as h2 saw it
        self.remote_settings = {}
        self.data_frames_sent = 0
        self.window_updates = 0   # WINDOW_UPDATEs from the server
        self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.send(out)

    def answer(self, stream):
        return self.answers.setdefault(stream, Answer())

    def request(self, method, path, body=None, extra=(), end=True):
        """Opens a stream; its body goes out as the windows allow. With
        end=False nothing ends the stream (the test does)."""
        sid = self.conn.get_next_available_stream_id()
        fields = [(b":method", method.encode()), (b":scheme", self.scheme), (b":authority", self.authority),
                  (b":path", path.encode()), *[(k.encode(), v.encode()) for k, v in extra]]
        self.conn.send_headers(sid, fields, end_stream=end and not body)
        self.answer(sid)
        if body:
            self.bodies[sid] = [memoryview(body), 0, end]
        self.pump()
        return sid

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body, extra=()):
        return self.request("POST", path, body, extra=(("content-length", str(len(body))), *extra))

    def pump(self):
        """Sends what the windows allow of every body still going out."""
        for sid, state in list(self.bodies.items()):
            body, sent, end = state
            while sent < len(body):
                room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                           len(body) - sent)
                if room <= 0:
                    break
                last = sent + room == len(body)
                self.conn.send_data(sid, body[sent:sent + room].tobytes(), end_stream=last and end)
                self.data_frames_sent += 1
                sent += room
            state[1] = sent
            if sent == len(body):
                del self.bodies[sid]
        self.flush()

    def events(self, deadline):
        chunk = self.recv(deadline)
        if not chunk:
            return
        for ev in self.conn.receive_data(chunk):
            if isinstance(ev, h2.events.ResponseReceived):
                self.answer(ev.stream_id).headers = [(k.decode(), v.decode()) for k, v in ev.headers]
            elif isinstance(ev, h2.events.DataReceived):
                self.answer(ev.stream_id).body += ev.data
                if ev.flow_controlled_length:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                self.answer(ev.stream_id).ended = True
            elif isinstance(ev, h2.events.StreamReset):
                self.answer(ev.stream_id).reset = ev.error_code
                self.bodies.pop(ev.stream_id, None)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.terminated = ev
            elif isinstance(ev, h2.events.RemoteSettingsChanged):
                self.remote_settings.update({s: c.new_value for s, c in ev.changed_settings.items()})
            elif isinstance(ev, h2.events.WindowUpdated):
                self.window_updates += 1
        if self.terminated is None:
            self.pump()

    def until(self, done, timeout=WAIT, what="the server's answers"):
        deadline = time.monotonic() + timeout
        while not done():
            if self.closed:
                return done()
            try:
                self.events(deadline)
            except TimeoutError:
                raise AssertionError("%s never came; streams: %r" % (what, self.answers))
        return True

    def finish(self, *streams, timeout=WAIT):
        """Waits until each stream is answered whole or reset."""
        self.until(lambda: all(self.answers[s].done() for s in streams), timeout)
        return [self.answers[s] for s in streams]

    def goodbye(self):
        self.conn.close_connection()
        self.flush()
        self.close()


# ---- The server under test ----------------------------------------------------------

class H2Case(harness.ErrorLog, harness.WatchedServer, unittest.TestCase):
    """One server per test (prefix /app/ on 127.0.0.1), its error log and
    standard error in files; over https on the self-signed default."""

    scheme = "http"
    file_size_limit = None  # RLIMIT_FSIZE for the server, as `ulimit -f` sets one

    def setUp(self):
        if h2 is None:
            reason = ("Python's h2 package is missing for %s (Debian's python3-h2; "
                      "bash packaging/install-deps test installs it, then configure again)" % sys.executable)
            if os.environ.get("CI") == "true":
                self.fail(reason)
            self.skipTest(reason)
        errors, env = self.watched_scratch("echo-h2-")
        wrapper = ()
        if self.file_size_limit is not None:
            # Set in the child just before the server starts, SIGXFSZ back to
            # its default as under a shell: only the server's own handling
            # keeps it alive past the limit.
            wrapper = (sys.executable, "-c",
                       "import os, resource, signal, sys\n"
                       "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
                       "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), hard))\n"
                       "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                       "os.execvp(sys.argv[2], sys.argv[2:])\n", str(self.file_size_limit))
        self.server, self.port = harness.start(PREFIX_PATH, scheme=self.scheme, env=env, stderr=errors,
                                               wrapper=wrapper)
        self.addCleanup(self.server.stop)
        self.authority = "127.0.0.1:%d" % self.port
        if self.scheme == "https":
            self.context = ssl._create_unverified_context()
            self.context.set_alpn_protocols(["h2", "http/1.1"])
        self.note_start_up()

    def socket(self):
        """A connection to the server; over https with its handshake done and h2 chosen."""
        sock = connect(self.port)
        if self.scheme == "https":
            try:
                sock = self.context.wrap_socket(sock, server_hostname="127.0.0.1")
            except BaseException:
                sock.close()
                raise
            self.assertEqual(sock.selected_alpn_protocol(), "h2")
        return sock

    def peer(self, client_settings=()):
        p = Peer(self.socket(), self.authority, self.scheme)
        self.addCleanup(p.close)
        p.start(client_settings)
        return p

    def client(self):
        c = Client(self.socket(), self.authority, self.scheme)
        self.addCleanup(c.close)
        return c

    def url(self, path):
        return "%s://%s%s" % (self.scheme, self.authority, path)

    def line(self, method, path):
        """The console line the program prints for a request."""
        word = method if method in ("GET", "POST") else "unknown"
        return "Got a %s request for %s \n" % (word, self.url(path))

    def assert_never_seen(self, path):
        """The program printed nothing for `path`, whatever the method."""
        self.assertNotIn("request for %s \n" % self.url(path), self.server.text())

    def assert_greeting(self, answer):
        self.assertIsNone(answer.reset, code_name(answer.reset or 0))
        self.assertTrue(answer.ended)
        names = [k for k, _ in answer.headers]
        self.assertEqual(names, [":status", "content-type", "date", "content-length"], answer.headers)
        head = dict(answer.headers)
        self.assertEqual((head[":status"], head["content-type"], head["content-length"]),
                         ("200", "text/html", "26"))
        self.assertRegex(head["date"], DATE_VALUE)
        self.assertEqual(bytes(answer.body), GREETING)

    def assert_echo(self, answer, body):
        self.assertIsNone(answer.reset, code_name(answer.reset or 0))
        self.assertTrue(answer.ended)
        self.assertEqual([k for k, _ in answer.headers], [":status", "date", "content-length"], answer.headers)
        head = dict(answer.headers)
        self.assertEqual((head[":status"], head["content-length"]), ("200", str(len(body))))
        self.assertEqual(len(answer.body), len(body))
        self.assertTrue(bytes(answer.body) == body, "the echo differs from the body sent")

    def assert_engine_answer(self, answer, status, why, head=False, reset=None):
        """One of the engine's own answers: a status, the line that says why
        (`why`: the error log's reason) as a text/plain body, as long as
        announced; for a HEAD (`head`) the length alone. `reset`: the code of
        the RST_STREAM that follows it, if one must (else none may)."""
        self.assertEqual(code_name(answer.reset) if answer.reset is not None else None,
                         code_name(reset) if reset is not None else None)
        self.assertTrue(answer.ended)
        text = harness.engine_text(status, why)
        self.assertEqual(answer.headers[:3], [(":status", str(status)), ("content-type", harness.ENGINE_CONTENT_TYPE),
                                              ("content-length", str(len(text)))])
        self.assertEqual([name for name, _ in answer.headers[3:]], ["date"])
        self.assertRegex(answer.headers[3][1], r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertEqual(bytes(answer.body), b"" if head else text)

    def served_on(self, peer, stream, path):
        """A GET on `stream` of a raw peer's connection is answered with the greeting."""
        self.assertTrue(peer.send(peer.request(stream, path)))
        self.assertTrue(peer.until(lambda: peer.answer(stream).done()), "closed before the answer")
        self.assert_greeting(peer.answers[stream])
        self.server.wait_for(self.line("GET", path))

    def assert_fresh_client_served(self, path):
        c = self.client()
        [answer] = c.finish(c.get(path))
        self.assert_greeting(answer)
        self.server.wait_for(self.line("GET", path))
        c.goodbye()

    def run_case(self, case, path):
        """One conformance case (see CONFORMANCE) on a connection of its own."""
        p = self.peer()
        p.send(case.frames(p, path))
        if isinstance(case.outcome, ConnectionEnds):
            p.until_closed()
            self.assertIsNotNone(p.goaway, "closed with no GOAWAY")
            self.assertEqual(code_name(p.goaway.code), code_name(case.outcome.code))
            self.assertFalse([s for s, a in p.answers.items() if a.reset is not None or a.headers])
        else:
            if isinstance(case.outcome, StreamError):
                stream = case.outcome.stream
                self.assertTrue(p.until(lambda: p.answer(stream).reset is not None), "closed, no RST_STREAM")
                self.assertEqual(code_name(p.answers[stream].reset), code_name(case.outcome.code))
                self.assertEqual(p.answers[stream].headers, [])
            # The connection goes on: a stream error costs only its stream.
            self.served_on(p, 11, path + "after")
            self.assertIsNone(p.goaway)
            if isinstance(case.outcome, Ignored):
                self.assertNotIn(case.outcome.stream, p.answers)
        p.close()
        self.assert_never_seen(path)


# ---- Requests and answers -------------------------------------------------------------

class Exchange(H2Case):
    def test_preface_and_settings(self):
        p = self.peer()
        # The server's first frame is its SETTINGS, exactly these.
        self.assertEqual(dict(p.server_settings), {
            Setting.MAX_CONCURRENT_STREAMS: 100, Setting.INITIAL_WINDOW_SIZE: 256 * 1024,
            Setting.HEADER_TABLE_SIZE: 4096, Setting.MAX_HEADER_LIST_SIZE: HEAD_LIMIT,
            Setting.ENABLE_PUSH: 0})
        self.assertEqual(len(p.server_settings), 5)
        # Then the ACK of ours (empty) and the connection's window raised to 1 MiB.
        p.until(lambda: any(f.kind == Kind.SETTINGS and f.flags == ACK for f in p.frames))
        ack = [f for f in p.frames if f.kind == Kind.SETTINGS and f.flags == ACK][0]
        self.assertEqual((ack.stream, ack.payload), (0, b""))
        p.until(lambda: any(f.kind == Kind.WINDOW_UPDATE for f in p.frames))
        raised = [f for f in p.frames if f.kind == Kind.WINDOW_UPDATE][0]
        self.assertEqual((raised.stream, struct.unpack(">I", raised.payload)[0]), (0, MIB - 65535))
        # A PING comes back acknowledged with its payload.
        self.assertTrue(p.send(ping(b"echo-h2!")))
        p.until(lambda: p.pings)
        self.assertEqual(p.pings, [b"echo-h2!"])
        self.served_on(p, 1, "/app/after-settings")
        self.assertIsNone(p.goaway)

    def test_get_is_answered_with_the_greeting(self):
        c = self.client()
        c.until(lambda: Setting.MAX_CONCURRENT_STREAMS in c.remote_settings)
        self.assertEqual(c.remote_settings[Setting.MAX_CONCURRENT_STREAMS], 100)
        [answer] = c.finish(c.get("/app/hello?x=1"))
        self.assert_greeting(answer)
        self.server.wait_for(self.line("GET", "/app/hello?x=1"))
        # The same connection serves the next one.
        [answer] = c.finish(c.get("/app/again"))
        self.assert_greeting(answer)
        self.server.wait_for(self.line("GET", "/app/again"))
        c.goodbye()
        self.assert_back_to_start_up()

    def test_concurrent_streams_mixed(self):
        # GETs and POSTs open at once, bodies from empty to past the stream's
        # window; every answer whole, in whatever order they come.
        rng = random.Random(11)
        c = self.client()
        sizes = [0, 1, 1000, 16384, 70000, 300000]
        sent = {}
        for n in range(12):
            if n % 2:
                body = rng.randbytes(sizes[n // 2])
                sent[c.post("/app/post/%d" % n, body)] = ("POST", "/app/post/%d" % n, body)
            else:
                sent[c.get("/app/get/%d" % n)] = ("GET", "/app/get/%d" % n, None)
        answers = c.finish(*sent)
        for sid, answer in zip(sent, answers):
            method, path, body = sent[sid]
            with self.subTest(path):
                if body is None:
                    self.assert_greeting(answer)
                else:
                    self.assert_echo(answer, body)
                self.server.wait_for(self.line(method, path))
        text = self.server.text()
        for method, path, _ in sent.values():
            self.assertEqual(text.count(self.line(method, path)), 1, path)
        c.goodbye()
        self.assert_fresh_client_served("/app/after-mixed")
        self.assert_back_to_start_up()

    def test_many_bodies_past_the_memory_bounds(self):
        # 60 bodies of 300 KiB at once on one connection: each past the
        # engine's memory bound for one body (256 KiB), all of them past the
        # bound for every body held (8 MiB), so spilled to its files; every
        # echo whole.
        rng = random.Random(12)
        c = self.client()
        bodies = {}
        for n in range(60):
            body = rng.randbytes(300 * 1024 + n)
            bodies[c.post("/app/many/%d" % n, body)] = (n, body)
        for sid, answer in zip(bodies, c.finish(*bodies, timeout=120)):
            n, body = bodies[sid]
            self.assert_echo(answer, body)
            self.server.wait_for(self.line("POST", "/app/many/%d" % n))
        # Each stored body goes with its stream, the connection still open.
        self.assertTrue(harness.wait_until(lambda: not harness.engine_files(self.server)),
                        harness.engine_files(self.server))
        c.goodbye()
        self.assertEqual(harness.spool_files(self.server.cwd), [])
        self.assert_back_to_start_up()

    def test_large_post_across_many_frames(self):
        body = random.Random(5).randbytes(6 * MIB)
        c = self.client()
        [answer] = c.finish(c.post("/app/large", body), timeout=120)
        self.assert_echo(answer, body)
        self.server.wait_for(self.line("POST", "/app/large"))
        # Many frames in, the windows opened by the server as it stored them.
        self.assertGreaterEqual(c.data_frames_sent, len(body) // DEFAULT_FRAME)
        self.assertGreater(c.window_updates, len(body) // (256 * 1024))
        c.goodbye()
        self.assert_back_to_start_up()

    def test_request_bodies_in_every_shape(self):
        # (what, the frames of a POST on stream 1, the body it carries)
        cases = [
            ("no content-length, in several DATA frames",
             lambda p, path: post_open(p, path) + data(1, b"ab") + data(1, b"cd") + data(1, b"ef", end=True),
             b"abcdef"),
            ("END_STREAM on an empty DATA frame",
             lambda p, path: (post_open(p, path, extra=[("content-length", "3")]) + data(1, b"xyz")
                              + data(1, end=True)),
             b"xyz"),
            ("padded DATA (6.1)",
             lambda p, path: post_open(p, path) + frame(Kind.DATA, PADDED | END_STREAM, 1, b"\x05pad" + b"\0" * 5),
             b"pad"),
            ("trailers end the body (8.1)",
             lambda p, path: post_open(p, path) + data(1, b"tr")
             + frame(Kind.HEADERS, END_HEADERS | END_STREAM, 1, p.encode([("x-trailer", "1")])),
             b"tr"),
            ("HEADERS with padding and a priority (6.2)",
             lambda p, path: frame(Kind.HEADERS, PADDED | PRIORITY_FLAG | END_HEADERS, 1,
                                   b"\x03" + struct.pack(">IB", 0, 15) + p.encode(p.fields(path, "POST")) + b"\0" * 3)
             + data(1, b"p", end=True),
             b"p"),
        ]
        for n, (what, frames, body) in enumerate(cases):
            with self.subTest(what):
                p = self.peer()
                path = "/app/shape/%d" % n
                self.assertTrue(p.send(frames(p, path)))
                self.assertTrue(p.until(lambda: p.answer(1).done()))
                self.assert_echo(p.answers[1], body)
                self.server.wait_for(self.line("POST", path))
                p.close()
        self.assert_back_to_start_up()

    def test_expectations(self):
        # 100-continue: the word, then the body is echoed.
        p = self.peer()
        self.assertTrue(p.send(post_open(p, "/app/expect", extra=[("content-length", "5"),
                                                                  ("expect", "100-continue")])))
        self.assertTrue(p.until(lambda: p.answer(1).interim or p.answer(1).done()))
        self.assertEqual(p.answers[1].interim, [[(":status", "100")]])
        self.assertFalse(p.answers[1].done())
        self.assertTrue(p.send(data(1, b"hello", end=True)))
        self.assertTrue(p.until(lambda: p.answer(1).done()))
        self.assert_echo(p.answers[1], b"hello")
        self.server.wait_for(self.line("POST", "/app/expect"))
        # Any other expectation: 417 on the stream, the connection goes on.
        self.assertTrue(p.send(post_open(p, "/app/expect/odd", stream=3, extra=[("expect", "a-miracle")])))
        # Its body is still to come: the answer is followed by the word that it may stop.
        self.assertTrue(p.until(lambda: p.answer(3).reset is not None))
        self.assertEqual(p.answers[3].interim, [])
        self.assert_engine_answer(p.answers[3], 417, "expectation other than 100-continue", reset=Code.NO_ERROR)
        self.served_on(p, 5, "/app/after-expect")
        self.assert_never_seen("/app/expect/odd")
        p.close()
        self.assert_back_to_start_up()

    def test_answers_wait_for_the_clients_windows(self):
        # The client opens no window for its answers: the head comes (HEADERS
        # are not flow-controlled), the greeting only as windows open, never
        # a byte past them (RFC 9113 6.9, 6.9.2).
        p = self.peer([(Setting.INITIAL_WINDOW_SIZE, 0)])
        p.open_windows = False

        def settle():
            # A PING's ACK comes after whatever the server could send already.
            before = len(p.pings)
            self.assertTrue(p.send(ping(b"settled!")))
            p.until(lambda: len(p.pings) > before)

        self.assertTrue(p.send(p.request(1, "/app/windowed")))
        self.assertTrue(p.until(lambda: p.answer(1).headers))
        self.server.wait_for(self.line("GET", "/app/windowed"))
        settle()
        self.assertEqual(bytes(p.answers[1].body), b"")
        steps = [
            (window_update(1, 10), 10),                      # the stream's window
            (settings([(Setting.INITIAL_WINDOW_SIZE, 5)]), 15),  # grows with the setting
            (window_update(1, 20), 26),                      # more than the rest
        ]
        for frames, total in steps:
            self.assertTrue(p.send(frames))
            self.assertTrue(p.until(lambda: len(p.answers[1].body) >= total))
            settle()
            self.assertEqual(bytes(p.answers[1].body), GREETING[:total])
        self.assertTrue(p.answers[1].ended)
        self.assert_greeting(p.answers[1])
        p.close()
        self.assert_back_to_start_up()

    def test_the_clients_header_table_size(self):
        # A client that allows no HPACK table: the server's encoder says so
        # at the start of its next block and indexes nothing after (RFC 7541
        # 4.2, 6.3); its answers still decode.
        p = Peer(self.socket(), self.authority, self.scheme)
        self.addCleanup(p.close)
        p.decoder.max_allowed_table_size = 0
        p.start([(Setting.HEADER_TABLE_SIZE, 0)])
        for stream in (1, 3, 5):
            self.served_on(p, stream, "/app/no-table/%d" % stream)
        self.assertEqual(p.decoder.header_table_size, 0)
        self.assertIsNone(p.goaway)
        p.close()
        self.assert_back_to_start_up()

    def test_the_host_is_the_authority_or_else_host(self):
        # RFC 9113 8.3.1: :authority, or Host when it is absent. The served
        # host is 127.0.0.1; another is answered 400 (no prefix serves it).
        served, other = self.authority, "localhost:%d" % self.port
        # (what, :authority or none, host field or none, served)
        cases = [
            ("host alone", None, served, True),
            (":authority over host", served, other, True),
            (":authority over a served host", other, served, False),
        ]
        p = self.peer()
        stream = 1
        for what, authority, host, ok in cases:
            with self.subTest(what):
                path = "/app/host/%d" % stream
                fields = [(":method", "GET"), (":scheme", "http"), (":path", path)]
                fields += [(":authority", authority)] if authority else []
                fields += [("host", host)] if host else []
                self.assertTrue(p.send(header_frames(stream, p.encode(fields))))
                self.assertTrue(p.until(lambda: p.answer(stream).done()))
                if ok:
                    self.assert_greeting(p.answers[stream])
                    self.server.wait_for(self.line("GET", path))
                else:
                    self.assert_engine_answer(p.answers[stream], 400, "no prefix serves the host")
                    self.assertNotIn(path + " \n", self.server.text())
                stream += 2
        self.served_on(p, stream, "/app/host/after")
        p.close()
        self.assert_back_to_start_up()

    def test_answers_on_a_stream_while_the_connection_goes_on(self):
        # (method, path, authority, status, the program's console line or
        # else the engine's reason)
        cases = [
            ("DELETE", "/app/delete", None, 501, True),
            ("HEAD", "/app/head", None, 501, True),
            ("PUT", "/app/put", None, 501, True),
            ("GET", "/elsewhere", None, 404, "no prefix serves the path"),
            ("POST", "/elsewhere/post", None, 404, "no prefix serves the path"),
            ("GET", "/app/other-host", "unknown.test:%d" % self.port, 400, "no prefix serves the host"),
        ]
        p = self.peer()
        stream = 1
        for method, path, authority, status, seen in cases:
            with self.subTest(method=method, path=path):
                block = p.encode(p.fields(path, method, authority=authority))
                self.assertTrue(p.send(header_frames(stream, block)))
                self.assertTrue(p.until(lambda: p.answer(stream).done()))
                a = p.answers[stream]
                if seen is True:
                    # The program's own 501: its head, no body.
                    self.assertIsNone(a.reset)
                    self.assertEqual([k for k, _ in a.headers],
                                     [":status", "content-type", "date", "content-length"])
                    self.assertEqual((a.status(), dict(a.headers)["content-length"], bytes(a.body)),
                                     (status, "0", b""))
                    self.server.wait_for(self.line(method, path))
                else:
                    self.assert_engine_answer(a, status, seen)
                self.served_on(p, stream + 2, "/app/after/%d" % stream)
                if seen is not True:
                    self.assert_never_seen(path)
                stream += 4
        self.assert_logged('status=404 reason="no prefix serves the path"')
        self.assertIsNone(p.goaway)
        p.close()
        self.assert_back_to_start_up()


# ---- Streams ending early, the client going, other protocols ----------------------------

class Streams(H2Case):
    def test_reset_mid_body_is_never_seen(self):
        c = self.client()
        beside = random.Random(3).randbytes(100000)
        # Both bodies under way; one, past the engine's memory bound (so in
        # its unnamed file by now), is reset before its end.
        cut = c.request("POST", "/app/cut", b"x" * MIB, extra=(("content-length", str(4 * MIB)),), end=False)
        other = c.request("POST", "/app/beside", beside[:40000], extra=(("content-length", "100000"),),
                          end=False)
        c.until(lambda: not c.bodies)
        self.assertTrue(harness.wait_until(lambda: harness.engine_files(self.server)))
        c.conn.reset_stream(cut, error_code=Code.CANCEL)
        c.flush()
        # Its file goes with it, while the connection lives on.
        self.assertTrue(harness.wait_until(lambda: not harness.engine_files(self.server)),
                        harness.engine_files(self.server))
        c.bodies[other] = [memoryview(beside), 40000, True]
        get = c.get("/app/after-reset")
        got_other, got_get = c.finish(other, get)
        self.assert_echo(got_other, beside)
        self.assert_greeting(got_get)
        self.server.wait_for(self.line("POST", "/app/beside"))
        self.server.wait_for(self.line("GET", "/app/after-reset"))
        self.assert_never_seen("/app/cut")
        self.assertIsNone(c.terminated)
        c.goodbye()
        self.assert_fresh_client_served("/app/fresh-after-reset")
        self.assert_back_to_start_up()

    def test_reset_while_the_echo_is_sent(self):
        # The program has answered (its spool file handed over and deleted);
        # the client resets the stream after the first part of the echo. The
        # rest is dropped with the file, the connection goes on, and the
        # program hears nothing of it.
        body = random.Random(4).randbytes(8 * MIB)
        c = self.client()
        echo = c.post("/app/echo-cut", body)
        c.until(lambda: len(c.answers[echo].body) >= 100000)
        self.assertEqual(dict(c.answers[echo].headers)["content-length"], str(len(body)))
        self.assertTrue(bytes(c.answers[echo].body) == body[:len(c.answers[echo].body)])
        # Our windows hold the rest back: the server keeps the deleted spool file open for it.
        self.assertTrue(harness.wait_until(lambda: harness.unnamed_files(self.server)))
        c.conn.reset_stream(echo, error_code=Code.CANCEL)
        c.flush()
        self.assertTrue(harness.wait_until(lambda: not harness.unnamed_files(self.server)),
                        harness.unnamed_files(self.server))
        [got] = c.finish(c.get("/app/after-echo-cut"))
        self.assert_greeting(got)
        self.server.wait_for(self.line("GET", "/app/after-echo-cut"))
        self.assertIsNone(c.terminated)
        self.assertEqual(harness.spool_files(self.server.cwd), [])
        self.assertTrue(self.server.text().endswith(self.line("POST", "/app/echo-cut")
                                                    + self.line("GET", "/app/after-echo-cut")),
                        self.server.text())
        c.goodbye()
        self.assert_back_to_start_up()

    def test_streams_reset_before_they_are_served(self):
        # GETs whole and reset in the same breath: the reset ones are taken
        # back before the program sees them; the others are served.
        p = self.peer()
        frames = b""
        for n in range(40):
            stream = 1 + 2 * n
            frames += p.request(stream, "/app/early/%d" % stream)
            if n % 2:
                frames += rst_stream(stream, Code.CANCEL)
        self.assertTrue(p.send(frames))
        kept = [1 + 2 * n for n in range(0, 40, 2)]
        self.assertTrue(p.until(lambda: all(p.answer(s).done() for s in kept)))
        for stream in kept:
            self.assert_greeting(p.answers[stream])
            self.server.wait_for(self.line("GET", "/app/early/%d" % stream))
        self.served_on(p, 81, "/app/early/after")
        self.assertEqual(sorted(p.answers), kept + [81])
        for stream in range(3, 81, 4):
            self.assert_never_seen("/app/early/%d" % stream)
        self.assertNotIn("failed", self.server.text())
        p.close()
        self.assert_back_to_start_up()

    def test_client_gone_mid_request(self):
        # A client that has closed its side can't finish a head or a body:
        # the connection goes at once, not after the head wait or the body
        # timeout (120 s); a request that was whole is still answered first.
        # (what, the frames before the close, the path answered or none)
        cases = [
            ("mid-body", lambda p: post_open(p, "/app/gone/body", extra=[("content-length", "10")])
             + data(1, b"12345"), None),
            ("mid-header-block", lambda p: frame(Kind.HEADERS, END_STREAM, 1, p.encode(p.fields("/app/gone/head"))),
             None),
            ("beside a whole request", lambda p: post_open(p, "/app/gone/beside", extra=[("content-length", "10")])
             + get_head(p, "/app/gone/whole", stream=3), "/app/gone/whole"),
        ]
        for what, frames, answered in cases:
            with self.subTest(what):
                p = self.peer()
                self.assertTrue(p.send(frames(p)))
                p.sock.shutdown(socket.SHUT_WR)
                p.until_closed(timeout=5)
                self.assertFalse(p.answer(1).headers)
                if answered:
                    self.assert_greeting(p.answers[3])
                    self.server.wait_for(self.line("GET", answered))
                self.assertTrue(harness.wait_until(lambda: self.descriptors() == self.start_up, timeout=5),
                                self.descriptors())
                p.close()
        for path in ("/app/gone/body", "/app/gone/head", "/app/gone/beside"):
            self.assert_never_seen(path)
        self.assert_fresh_client_served("/app/after-gone")
        self.assert_back_to_start_up()

    def test_goaway_from_the_client(self):
        # A stream under way is still answered whole; then the server closes.
        p = self.peer()
        self.assertTrue(p.send(p.request(1, "/app/going", "POST", (("content-length", "10"),), end_stream=False)
                               + data(1, b"hello")))
        self.assertTrue(p.send(goaway(0, Code.NO_ERROR) + data(1, b"world", end=True)))
        p.until_closed()
        a = p.answers[1]
        self.assertTrue(a.ended)
        self.assertEqual((a.status(), bytes(a.body)), (200, b"helloworld"))
        self.server.wait_for(self.line("POST", "/app/going"))
        self.assertEqual([f.kind for f in p.frames if f.kind in (Kind.GOAWAY, Kind.RST_STREAM)], [])
        # With no stream open, the server closes at once.
        q = self.peer()
        self.assertTrue(q.send(goaway(0, Code.NO_ERROR)))
        q.until_closed()
        self.assertIsNone(q.goaway)
        self.assert_fresh_client_served("/app/after-goaway")
        self.assert_back_to_start_up()

    def test_upgrade_h2c_is_served_as_http11(self):
        with connect(self.port) as s:
            s.sendall(b"GET /app/upgrade HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                      b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n" % self.authority.encode())
            r = Reader(s)
            # No 101: the greeting, over HTTP/1.1, with no word of an upgrade.
            answer = r.response()
            self.assertEqual((answer.status, answer.body), (200, GREETING))
            self.assertEqual([k.lower() for k, _ in answer.headers], ["content-type", "date", "content-length"])
            # Still HTTP/1.1: the next request on it too.
            s.sendall(harness.get("/app/upgrade/2", host=self.authority))
            answer = r.response()
            self.assertEqual((answer.status, answer.body), (200, GREETING))
        self.server.wait_for(self.line("GET", "/app/upgrade"))
        self.server.wait_for(self.line("GET", "/app/upgrade/2"))
        self.assert_back_to_start_up()

    def test_preface_after_an_http11_request_is_not_http2(self):
        with connect(self.port) as s:
            s.sendall(harness.get("/app/first", host=self.authority))
            r = Reader(s)
            answer = r.response()
            self.assertEqual((answer.status, answer.body), (200, GREETING))
            s.sendall(PREFACE + settings())
            refusal = r.response()
            self.assertEqual(refusal.status, 505)
            self.assertTrue(r.closed())
            self.assertEqual(r.buf, b"")
        self.server.wait_for(self.line("GET", "/app/first"))
        self.assertNotIn("request for *", self.server.text())
        self.assert_fresh_client_served("/app/after-preface")
        self.assert_back_to_start_up()


# ---- Limits: the header list, concurrent streams -----------------------------------------

def filler(peer, path, over, pieces=1):
    """A GET whose header list is exactly HEAD_LIMIT + `over` bytes as the
    limit counts them (name + value + 32 per field, RFC 9113 section 6.5.2),
    the filling spread over `pieces` fields."""
    fields = peer.fields(path)
    names = ["x-fill-%d" % n for n in range(pieces)]
    left = HEAD_LIMIT + over - sum(len(k) + len(v) + 32 for k, v in fields) - sum(len(n) + 32 for n in names)
    sizes = [left // pieces + (1 if n < left % pieces else 0) for n in range(pieces)]
    return fields + [(name, "f" * size) for name, size in zip(names, sizes)]


def opened_posts(peer, streams):
    """POSTs on `streams`, each waiting for its 5-byte body."""
    return b"".join(peer.request(s, "/app/open/%d" % s, "POST", (("content-length", "5"),), end_stream=False)
                    for s in streams)


class Limits(H2Case):
    def test_header_list_limit(self):
        # On one connection: (what, bytes over the limit, fields it is spread
        # over, the stream's status or its reset's code).
        cases = [
            ("at the limit", 0, 1, 200),
            ("one byte over", 1, 1, 431),
            ("far over", 4 * HEAD_LIMIT, 6, Code.INTERNAL_ERROR),
        ]
        p = self.peer()
        stream = 1
        for what, over, pieces, expected in cases:
            with self.subTest(what):
                path = "/app/list/%d" % stream
                # Blocks past one frame go on in CONTINUATION frames.
                self.assertTrue(p.send(header_frames(stream, p.encode(filler(p, path, over, pieces)))))
                self.assertTrue(p.until(lambda: p.answer(stream).done()))
                a = p.answers[stream]
                if expected == 200:
                    self.assert_greeting(a)
                    self.server.wait_for(self.line("GET", path))
                elif expected == 431:
                    self.assert_engine_answer(a, 431, "head longer than the limit")
                else:
                    self.assertEqual((a.headers, code_name(a.reset)), ([], code_name(expected)))
                # The connection goes on, its HPACK tables still in step.
                self.served_on(p, stream + 2, "/app/list/after/%d" % stream)
                if expected != 200:
                    self.assert_never_seen(path)
                stream += 4
        self.assert_logged('status=431 reason="head longer than the limit"')
        self.assertIsNone(p.goaway)
        p.close()
        # One field longer than HPACK's decoder takes (64 KiB) can't be
        # decoded: the connection ends (RFC 7541 section 4.2 lets a decoder
        # bound what it takes).
        q = self.peer()
        q.send(header_frames(1, q.encode(q.fields("/app/list/one-field", extra=[("x-one", "o" * 70000)]))))
        q.until_closed()
        self.assertEqual(code_name(q.goaway.code), "COMPRESSION_ERROR")
        self.assert_never_seen("/app/list/one-field")
        self.assert_fresh_client_served("/app/after-lists")
        self.assert_back_to_start_up()

    def test_concurrent_stream_limit(self):
        # 100 streams open at once: all kept, each served once its body is whole.
        p = self.peer()
        opened = list(range(1, 201, 2))
        self.assertTrue(p.send(opened_posts(p, opened)))
        self.assertTrue(p.send(b"".join(data(s, b"%05d" % s, end=True) for s in opened)))
        self.assertTrue(p.until(lambda: all(p.answer(s).done() for s in opened)))
        for s in opened:
            self.assertEqual((p.answers[s].reset, p.answers[s].status(), bytes(p.answers[s].body)),
                             (None, 200, b"%05d" % s), s)
        self.server.wait_for(self.line("POST", "/app/open/199"))
        self.served_on(p, 201, "/app/after-hundred")
        p.close()
        # One more than the limit. RFC 9113 section 5.1.2: a stream error of
        # type PROTOCOL_ERROR or REFUSED_STREAM; section 5.4.1 lets it be
        # made a connection error. Before the client has acknowledged the
        # limit the stream alone is refused; once it has, the connection ends.
        for acknowledged, error in ((False, ("stream", "REFUSED_STREAM")), (True, ("connection", "PROTOCOL_ERROR"))):
            with self.subTest(acknowledged=acknowledged):
                q = Peer(self.socket(), self.authority, self.scheme)
                self.addCleanup(q.close)
                q.start(ack=acknowledged)
                self.assertTrue(q.send(opened_posts(q, list(range(1, 204, 2)))))
                if error[0] == "stream":
                    self.assertTrue(q.until(lambda: q.answer(201).done()))
                    got = ("stream", code_name(q.answers[201].reset))
                    self.assertEqual([s for s, a in q.answers.items() if a.reset is not None], [201])
                    self.assertTrue(q.send(data(1, b"00001", end=True)))
                    self.assertTrue(q.until(lambda: q.answer(1).done()))
                    self.assertEqual((q.answers[1].status(), bytes(q.answers[1].body)), (200, b"00001"))
                    self.assertIsNone(q.goaway)
                else:
                    q.until_closed()
                    got = ("connection", code_name(q.goaway.code))
                    # The streams before it may have been seen; none was
                    # answered, as none had its body.
                    self.assertEqual(q.goaway.last_stream, 199)
                    self.assertFalse([s for s, a in q.answers.items() if a.headers or a.reset is not None])
                self.assertIn(got[1], ("PROTOCOL_ERROR", "REFUSED_STREAM"))
                self.assertEqual(got, error)
                self.assert_never_seen("/app/open/201")
                q.close()
                self.assert_fresh_client_served("/app/after-streams/%s" % acknowledged)
        self.assert_back_to_start_up()


class RefusedBodies(H2Case):
    """Bodies past a 64 KiB file size limit. The engine keeps a body in
    memory up to 256 KiB and spills the rest to its own file: past the limit
    it refuses that stream alone with 413. A smaller body reaches the
    program, whose spool file fails: it answers 413 and asks for the close,
    which over HTTP/2 is a GOAWAY after that stream."""

    file_size_limit = 64 << 10

    def setUp(self):
        super().setUp()
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        if hard != resource.RLIM_INFINITY and hard < self.file_size_limit:
            self.skipTest("the hard file size limit is below %d" % self.file_size_limit)

    def test_the_engine_refuses_the_stream(self):
        c = self.client()
        big = c.post("/app/limit/big", random.Random(6).randbytes(2 * MIB))
        # The answer first, then the word that the rest of the body may stop (RFC 9113 8.1).
        c.until(lambda: c.answers[big].reset is not None)
        self.assert_engine_answer(c.answers[big], 413, "body larger than allowed", reset=Code.NO_ERROR)
        self.assert_logged('status=413 reason="body larger than allowed"')
        self.assertFalse(harness.engine_files(self.server))
        # The connection goes on.
        small = random.Random(7).randbytes(8 * 1024)
        got, echoed = c.finish(c.get("/app/limit/after"), c.post("/app/limit/small", small))
        self.assert_greeting(got)
        self.assert_echo(echoed, small)
        self.server.wait_for(self.line("POST", "/app/limit/small"))
        self.assert_never_seen("/app/limit/big")
        self.assertIsNone(c.terminated)
        c.goodbye()
        self.assert_back_to_start_up()

    def test_the_programs_refusal_ends_the_connection_after_its_stream(self):
        body = random.Random(8).randbytes(200 << 10)
        p = self.peer()
        frames = p.request(1, "/app/limit/spool", "POST", [("content-length", str(len(body)))], end_stream=False)
        frames += p.request(3, "/app/limit/beside")
        frames += b"".join(data(1, body[i:i + DEFAULT_FRAME], end=i + DEFAULT_FRAME >= len(body))
                           for i in range(0, len(body), DEFAULT_FRAME))
        self.assertTrue(p.send(frames))
        p.until_closed()
        self.assert_greeting(p.answers[3])
        a = p.answers[1]
        self.assertTrue(a.ended)
        self.assertEqual(([k for k, _ in a.headers], a.status(), dict(a.headers)["content-length"], bytes(a.body)),
                         ([":status", "date", "content-length"], 413, "0", b""))
        self.assertEqual((code_name(p.goaway.code), p.goaway.last_stream), ("NO_ERROR", 3))
        self.server.wait_for("WriteFile failed with 223 \n")
        self.assertTrue(self.server.text().endswith(
            self.line("GET", "/app/limit/beside") + self.line("POST", "/app/limit/spool")
            + "WriteFile failed with 223 \n"), self.server.text())
        self.assertTrue(harness.wait_until(lambda: not harness.spool_files(self.server.cwd)))
        self.assert_fresh_client_served("/app/limit/fresh")
        self.assert_back_to_start_up()


# ---- Floods -------------------------------------------------------------------------------
# Each is a number of frames sent at once: below the server's bound the
# connection goes on and serves a GET; past it the connection ends (with a
# GOAWAY of the code given, when it has one). A client on its own connection
# beside the flood is served all along.

def ping_frames(peer, count):
    return b"".join(ping(struct.pack(">Q", n)) for n in range(count))


def settings_frames(peer, count):
    return settings() * count


def priority_frames(peer, count):
    return b"".join(priority(1 + 2 * (n % 50)) for n in range(count))


def empty_data_frames(peer, count):
    # A body that never moves: empty DATA frames on a stream awaiting one.
    return (peer.request(1, "/app/flood/empty", "POST", end_stream=False) + data(1) * count)


def padding_frames(peer, count):
    # DATA frames of padding alone: they use up window but carry no byte.
    return (peer.request(1, "/app/flood/padding", "POST", end_stream=False)
            + frame(Kind.DATA, PADDED, 1, b"\x08" + b"\0" * 8) * count)


def resets(peer, count):
    # Streams opened and reset at once, none of them with its body whole.
    return b"".join(peer.request(1 + 2 * n, "/app/flood/reset/%d" % n, "POST", end_stream=False)
                    + rst_stream(1 + 2 * n, Code.CANCEL) for n in range(count))


def continuations(peer, count):
    # HEADERS without END_HEADERS, then CONTINUATION frames with a field each.
    block = peer.encode(peer.fields("/app/flood/continued"))
    extra = [peer.encode([("x-part", "%d" % n)]) for n in range(count)]
    out = frame(Kind.HEADERS, END_STREAM, 1, block)
    for n, piece in enumerate(extra):
        out += frame(Kind.CONTINUATION, END_HEADERS if n == count - 1 and count <= 8 else 0, 1, piece)
    return out


@dataclass(frozen=True)
class Flood:
    name: str
    frames: Callable   # (peer, count) -> the bytes sent
    within: int        # a count the server takes
    past: int          # a count that ends the connection
    goaway: Optional[int]   # the code of the GOAWAY before the end, if one comes
    logged: Optional[str]   # the error log's reason, once for the connection


CALM = "HTTP/2: too many frames that carry nothing; GOAWAY ENHANCE_YOUR_CALM"
FLOODS = [
    Flood("PING", ping_frames, within=500, past=5000, goaway=Code.ENHANCE_YOUR_CALM, logged=CALM),
    Flood("SETTINGS", settings_frames, within=500, past=5000, goaway=Code.ENHANCE_YOUR_CALM, logged=CALM),
    Flood("PRIORITY", priority_frames, within=500, past=5000, goaway=Code.ENHANCE_YOUR_CALM, logged=CALM),
    Flood("empty DATA", empty_data_frames, within=500, past=5000, goaway=Code.ENHANCE_YOUR_CALM, logged=CALM),
    Flood("padding-only DATA", padding_frames, within=500, past=5000, goaway=Code.ENHANCE_YOUR_CALM, logged=CALM),
    # nghttp2's stream reset rate limit.
    Flood("rapid reset", resets, within=100, past=1000, goaway=Code.INTERNAL_ERROR,
          logged="HTTP/2: connection ended with GOAWAY INTERNAL_ERROR"),
    # nghttp2's bound on CONTINUATION frames.
    Flood("CONTINUATION", continuations, within=8, past=200, goaway=Code.ENHANCE_YOUR_CALM,
          logged="HTTP/2: connection error: Too many CONTINUATION frames following a HEADER frame"),
]


class Floods(H2Case):
    def test_floods(self):
        bystander = self.client()
        [a] = bystander.finish(bystander.get("/app/bystander/first"))
        self.assert_greeting(a)
        for n, flood in enumerate(FLOODS):
            with self.subTest(flood.name, count=flood.within):
                p = self.peer()
                self.assertTrue(p.send(flood.frames(p, flood.within)))
                if flood.frames is ping_frames:
                    p.until(lambda: len(p.pings) == flood.within)
                    self.assertEqual(p.pings, [struct.pack(">Q", i) for i in range(flood.within)])
                self.served_on(p, 1001, "/app/flood/%d/within" % n)
                if flood.frames is continuations:
                    self.assertTrue(p.answer(1).done())
                    self.assert_greeting(p.answers[1])
                self.assertIsNone(p.goaway)
                p.close()
            with self.subTest(flood.name, count=flood.past):
                before = self.logged().count(flood.logged) if flood.logged else 0
                p = self.peer()
                p.send(flood.frames(p, flood.past))
                p.until_closed()
                if flood.logged:
                    # Said once, however many frames came after the bound.
                    self.assertTrue(harness.wait_until(lambda: self.logged().count(flood.logged) > before))
                    self.assertEqual(self.logged().count(flood.logged), before + 1)
                self.assertEqual(code_name(p.goaway.code) if p.goaway else None,
                                 code_name(flood.goaway) if flood.goaway is not None else None)
                self.assertFalse([s for s, a in p.answers.items() if a.headers], "answered on a flooded connection")
                p.close()
            with self.subTest(flood.name, after=True):
                self.assertTrue(harness.wait_until(lambda: self.descriptors()[1] == 1), self.descriptors())
                [a] = bystander.finish(bystander.get("/app/bystander/%d" % n))
                self.assert_greeting(a)
                self.assert_fresh_client_served("/app/flood/%d/fresh" % n)
        text = self.server.text()
        self.assertNotIn("/app/flood/reset/", text)
        self.assertNotIn("/app/flood/empty", text)
        bystander.goodbye()
        self.assert_back_to_start_up()


# ---- Conformance: RFC 9113 and RFC 7541 ------------------------------------------------
# Each case is what a client sends after its SETTINGS, on a connection of
# its own; the answer is a stream error (RST_STREAM on that stream, the
# connection goes on) or a connection error (GOAWAY, then the close).

def regular_before_path(fields):
    """The fields with a regular one before :path."""
    path = [f for f in fields if f[0] == ":path"]
    return [f for f in fields if f[0] != ":path"] + [("x-a", "1")] + path


@dataclass(frozen=True)
class StreamError:
    stream: int
    code: int


@dataclass(frozen=True)
class ConnectionEnds:
    code: int


@dataclass(frozen=True)
class Ignored:
    stream: int  # nothing comes back on it; the connection goes on


@dataclass(frozen=True)
class Case:
    name: str         # and the section whose rule it is
    frames: Callable  # (peer, path) -> the bytes sent
    outcome: object   # StreamError, ConnectionEnds or Ignored


def on_stream(code):
    return StreamError(1, code)


PROTOCOL = ConnectionEnds(Code.PROTOCOL_ERROR)
FRAME_SIZE = ConnectionEnds(Code.FRAME_SIZE_ERROR)
FLOW = ConnectionEnds(Code.FLOW_CONTROL_ERROR)
COMPRESSION = ConnectionEnds(Code.COMPRESSION_ERROR)
MALFORMED = on_stream(Code.PROTOCOL_ERROR)


def with_fields(extra, method="GET"):
    """A request with `extra` fields after the pseudo-headers."""
    return lambda p, path: p.request(1, path, method, extra, end_stream=method == "GET")


def exact_block(change):
    """A GET whose fields are `change(fields)`, pseudo-headers as it leaves them."""
    return lambda p, path: header_frames(1, p.encode(change(p.fields(path))))


def without(name):
    return exact_block(lambda fields: [f for f in fields if f[0] != name])


def body_of(length, sent):
    return lambda p, path: (post_open(p, path, extra=[("content-length", str(length))])
                            + data(1, b"b" * sent, end=True))


CONFORMANCE = [
    # Frame sizes (RFC 9113 4.2, 6.4, 6.5, 6.7, 6.9).
    Case("DATA larger than SETTINGS_MAX_FRAME_SIZE (4.2)",
         lambda p, path: post_open(p, path) + data(1, b"d" * (DEFAULT_FRAME + 1)), FRAME_SIZE),
    Case("HEADERS larger than SETTINGS_MAX_FRAME_SIZE (4.2)",
         lambda p, path: header_frames(1, p.encode(p.fields(path, extra=[("x-big", "b" * 17000)])), size=1 << 20),
         FRAME_SIZE),
    Case("PING of 7 bytes (6.7)", lambda p, path: ping(b"1234567"), FRAME_SIZE),
    Case("SETTINGS of 5 bytes (6.5)", lambda p, path: frame(Kind.SETTINGS, 0, 0, b"\0\x03\0\0\0"), FRAME_SIZE),
    Case("SETTINGS ACK with a payload (6.5)",
         lambda p, path: settings([(Setting.ENABLE_PUSH, 0)], flags=ACK), FRAME_SIZE),
    Case("WINDOW_UPDATE of 3 bytes (6.9)", lambda p, path: frame(Kind.WINDOW_UPDATE, 0, 0, b"\0\0\1"), FRAME_SIZE),
    Case("RST_STREAM of 3 bytes (6.4)",
         lambda p, path: post_open(p, path) + frame(Kind.RST_STREAM, 0, 1, b"\0\0\0"), FRAME_SIZE),
    # Frames on the wrong stream (RFC 9113 5.1, 5.1.1, 6).
    Case("DATA on stream 0 (6.1)", lambda p, path: data(0, b"x"), PROTOCOL),
    Case("HEADERS on an even stream (5.1.1)", lambda p, path: get_head(p, path, stream=2), PROTOCOL),
    # The server keeps the streams that closed last, so an id never opened
    # below one used is told from one it reset (see CLOSED_STREAMS).
    Case("HEADERS on a stream lower than one used (5.1.1)",
         lambda p, path: get_head(p, path + "5", stream=5) + get_head(p, path, stream=3), PROTOCOL),
    Case("PING on a stream (6.7)", lambda p, path: frame(Kind.PING, 0, 1, b"\0" * 8), PROTOCOL),
    Case("SETTINGS on a stream (6.5)", lambda p, path: frame(Kind.SETTINGS, 0, 1), PROTOCOL),
    Case("GOAWAY on a stream (6.8)", lambda p, path: frame(Kind.GOAWAY, 0, 1, b"\0" * 8), PROTOCOL),
    Case("RST_STREAM on an idle stream (6.4)", lambda p, path: rst_stream(1, Code.CANCEL), PROTOCOL),
    Case("DATA on an idle stream (5.1)", lambda p, path: data(1, b"x", end=True), PROTOCOL),
    Case("PUSH_PROMISE from a client (8.4)",
         lambda p, path: post_open(p, path) + frame(Kind.PUSH_PROMISE, END_HEADERS, 1,
                                                    struct.pack(">I", 2) + p.encode(p.fields(path))), PROTOCOL),
    Case("CONTINUATION without HEADERS (6.10)",
         lambda p, path: frame(Kind.CONTINUATION, END_HEADERS, 1, p.encode(p.fields(path))), PROTOCOL),
    Case("a frame between HEADERS and its CONTINUATION (6.10)",
         lambda p, path: (frame(Kind.HEADERS, END_STREAM, 1, p.encode(p.fields(path))) + ping()
                          + frame(Kind.CONTINUATION, END_HEADERS, 1)), PROTOCOL),
    # A stream error by 5.1 (half-closed remote), made a connection error
    # as 5.4.1 allows. The GET itself was whole: the program may see it.
    Case("DATA after END_STREAM (5.1)", lambda p, path: get_head(p, path + "whole") + data(1, b"late"),
         ConnectionEnds(Code.STREAM_CLOSED)),
    # Flow control (RFC 9113 6.9). An increment of 0 on a stream is a
    # stream error by 6.9, made a connection error as 5.4.1 allows.
    Case("WINDOW_UPDATE of 0 on a stream (6.9)", lambda p, path: post_open(p, path) + window_update(1, 0), PROTOCOL),
    Case("WINDOW_UPDATE of 0 on the connection (6.9)", lambda p, path: window_update(0, 0), PROTOCOL),
    Case("stream window past 2^31-1 (6.9.1)",
         lambda p, path: post_open(p, path) + window_update(1, 0x7FFFFFFF), on_stream(Code.FLOW_CONTROL_ERROR)),
    Case("connection window past 2^31-1 (6.9.1)", lambda p, path: window_update(0, 0x7FFFFFFF), FLOW),
    # SETTINGS values (RFC 9113 6.5.2).
    Case("ENABLE_PUSH 2 (6.5.2)", lambda p, path: settings([(Setting.ENABLE_PUSH, 2)]), PROTOCOL),
    Case("INITIAL_WINDOW_SIZE 2^31 (6.5.2)",
         lambda p, path: settings([(Setting.INITIAL_WINDOW_SIZE, 1 << 31)]), FLOW),
    Case("MAX_FRAME_SIZE 16383 (6.5.2)", lambda p, path: settings([(Setting.MAX_FRAME_SIZE, 16383)]), PROTOCOL),
    Case("MAX_FRAME_SIZE 2^24 (6.5.2)", lambda p, path: settings([(Setting.MAX_FRAME_SIZE, 1 << 24)]), PROTOCOL),
    # Malformed requests (RFC 9113 8.1.1, 8.2, 8.3): a stream error each.
    Case("uppercase field name (8.2.1)", with_fields([("X-Upper", "1")]), MALFORMED),
    Case("field value with a line feed (8.2.1)", with_fields([("x-split", "a\nb")]), MALFORMED),
    Case("connection (8.2.2)", with_fields([("connection", "keep-alive")]), MALFORMED),
    Case("keep-alive (8.2.2)", with_fields([("keep-alive", "timeout=5")]), MALFORMED),
    Case("transfer-encoding (8.2.2)", with_fields([("transfer-encoding", "chunked")], "POST"), MALFORMED),
    Case("upgrade (8.2.2)", with_fields([("upgrade", "h2c")]), MALFORMED),
    Case("te other than trailers (8.2.2)", with_fields([("te", "gzip")]), MALFORMED),
    Case("pseudo-header after a regular field (8.3)",
         exact_block(regular_before_path), MALFORMED),
    Case("no :method (8.3.1)", without(":method"), MALFORMED),
    Case("no :path (8.3.1)", without(":path"), MALFORMED),
    Case("no :scheme (8.3.1)", without(":scheme"), MALFORMED),
    Case("no :authority nor host for http (8.3.1)", without(":authority"), MALFORMED),
    Case("empty :path (8.3.1)", exact_block(lambda f: [x if x[0] != ":path" else (":path", "") for x in f]),
         MALFORMED),
    Case(":path twice (8.3.1)", exact_block(lambda f: f + [(":path", dict(f)[":path"])]), MALFORMED),
    Case(":method twice (8.3.1)", exact_block(lambda f: f + [(":method", "GET")]), MALFORMED),
    Case(":status in a request (8.3.2)", exact_block(lambda f: f + [(":status", "200")]), MALFORMED),
    Case("unknown pseudo-header (8.3)", exact_block(lambda f: f + [(":odd", "1")]), MALFORMED),
    Case("content-length 10, 5 bytes sent (8.1.1)", body_of(10, 5), MALFORMED),
    Case("content-length 3, 5 bytes sent (8.1.1)", body_of(3, 5), MALFORMED),
    # HPACK (RFC 7541): a header block that can't be decoded ends the connection.
    Case("index past both tables (7541 2.3.3)", lambda p, path: header_frames(1, b"\x82\x86\xbe"), COMPRESSION),
    Case("index 0 (7541 6.1)", lambda p, path: header_frames(1, b"\x80"), COMPRESSION),
    Case("table size above SETTINGS_HEADER_TABLE_SIZE (7541 6.3)",
         lambda p, path: header_frames(1, b"\x3f\xe2\x1f" + p.encode(p.fields(path))), COMPRESSION),
    Case("table size update after a field (7541 4.2)", lambda p, path: header_frames(1, b"\x82\x20"), COMPRESSION),
    Case("Huffman string padded with zeros (7541 5.2)",
         lambda p, path: header_frames(1, b"\x82\x86\x84\x01\x81\x00"), COMPRESSION),
]

# Header blocks the rules allow: each is served.
ALLOWED = [
    ("te: trailers (8.2.2)", lambda p, path: get_head(p, path, [("te", "trailers")])),
    ("cookies in two fields (8.2.3)", lambda p, path: get_head(p, path, [("cookie", "a=1"), ("cookie", "b=2")])),
    ("a block in HEADERS and CONTINUATION (6.10)",
     lambda p, path: header_frames(1, p.encode(p.fields(path, extra=[("x-long", "l" * 100)])), size=40)),
    ("a table size update of 0 first (7541 4.2)",
     lambda p, path: header_frames(1, b"\x20" + p.encode(p.fields(path)))),
]


class Conformance(H2Case):
    def test_rfc_cases(self):
        for n, case in enumerate(CONFORMANCE):
            with self.subTest(case.name):
                self.run_case(case, "/app/case/%d/" % n)
                self.assert_fresh_client_served("/app/case/%d/fresh" % n)
        self.assert_back_to_start_up()

    def test_allowed_blocks_are_served(self):
        for n, (name, frames) in enumerate(ALLOWED):
            with self.subTest(name):
                p = self.peer()
                path = "/app/allowed/%d" % n
                self.assertTrue(p.send(frames(p, path)))
                self.assertTrue(p.until(lambda: p.answer(1).done()))
                self.assert_greeting(p.answers[1])
                self.server.wait_for(self.line("GET", path))
                self.assertIsNone(p.goaway)
                p.close()
        self.assert_back_to_start_up()


# ---- Frames on closed streams (RFC 9113 5.1, 5.1.1) ------------------------------------
# Each case is what a client sends after its SETTINGS, in steps: bytes, or a
# wait for the server's answer or reset on a stream before the next bytes.
# The server keeps the streams that closed last: a frame after the
# client's RST_STREAM costs that stream (RST_STREAM STREAM_CLOSED, told
# once), one after its END_STREAM the connection (GOAWAY STREAM_CLOSED), an
# id below one used that was never opened the connection (GOAWAY
# PROTOCOL_ERROR); whatever comes after the server's own reset is ignored.
# Each case runs RUNS times, its bytes sent whole or frame by frame, so
# that a frame arriving before or after the server's answer shows.

RUNS = 50


@dataclass(frozen=True)
class AnswerOn:
    stream: int  # wait until the server's answer on it is whole


@dataclass(frozen=True)
class ResetOn:
    stream: int  # wait for the server's RST_STREAM on it


@dataclass(frozen=True)
class ServerReset:
    stream: int  # the server reset it with `code`; what comes after is ignored
    code: int


@dataclass(frozen=True)
class ClosedCase:
    name: str
    steps: Callable  # (peer, path) -> [bytes, AnswerOn or ResetOn, ...]
    outcome: object  # StreamError, ConnectionEnds, Ignored or ServerReset
    ack: bool = True  # the client acknowledges the server's SETTINGS first


def trailers(p, stream):
    """A trailer block that ends the stream (its fields through this connection's encoder)."""
    return header_frames(stream, p.encode([("x-trailer", "t")]))


def frames_of(payload):
    """The frames of `payload`, each on its own."""
    out = []
    while payload:
        end = 9 + int.from_bytes(payload[:3], "big")
        out.append(payload[:end])
        payload = payload[end:]
    return out


def streams_of(payload):
    return [int.from_bytes(f[5:9], "big") & 0x7FFFFFFF for f in frames_of(payload)]


REFUSED_OPEN = list(range(1, 204, 2))  # past the 100 streams a client that hasn't acknowledged may open

CLOSED_STREAMS = [
    ClosedCase("DATA after the client's RST_STREAM",
               lambda p, path: [post_open(p, path), rst_stream(1, Code.CANCEL),
                                data(1, b"late") + data(1, b"later", end=True)],
               StreamError(1, Code.STREAM_CLOSED)),
    ClosedCase("HEADERS after the client's RST_STREAM",
               lambda p, path: [post_open(p, path), rst_stream(1, Code.CANCEL), trailers(p, 1) + data(1, b"later")],
               StreamError(1, Code.STREAM_CLOSED)),
    ClosedCase("WINDOW_UPDATE after the client's RST_STREAM",
               lambda p, path: [post_open(p, path) + rst_stream(1, Code.CANCEL) + window_update(1, 1000)],
               StreamError(1, Code.STREAM_CLOSED)),
    ClosedCase("DATA after END_STREAM, the answer read",
               lambda p, path: [get_head(p, path), AnswerOn(1), data(1, b"late")],
               ConnectionEnds(Code.STREAM_CLOSED)),
    ClosedCase("HEADERS after END_STREAM, the answer read",
               lambda p, path: [get_head(p, path), AnswerOn(1), get_head(p, path + "again")],
               ConnectionEnds(Code.STREAM_CLOSED)),
    ClosedCase("DATA after END_STREAM, before the answer (half-closed)",
               lambda p, path: [get_head(p, path) + data(1, b"late")], ConnectionEnds(Code.STREAM_CLOSED)),
    # Allowed: the window of an answer the client has read.
    ClosedCase("WINDOW_UPDATE after the answer",
               lambda p, path: [get_head(p, path), AnswerOn(1), window_update(1, 1000)], Ignored(1)),
    ClosedCase("HEADERS on an id below one used, never opened (5.1.1)",
               lambda p, path: [get_head(p, path + "5", stream=5), AnswerOn(5), get_head(p, path, stream=3)],
               PROTOCOL),
    ClosedCase("HEADERS on an id below one still open, never opened (5.1.1)",
               lambda p, path: [post_open(p, path + "5", stream=5) + get_head(p, path, stream=3)], PROTOCOL),
    ClosedCase("DATA on an id below one used, never opened (5.1.1)",
               lambda p, path: [get_head(p, path + "5", stream=5), AnswerOn(5), data(3, b"x", end=True)],
               PROTOCOL),
    # The server's own resets.
    ClosedCase("DATA after the server's 404 and RST_STREAM",
               lambda p, path: [post_open(p, "/elsewhere" + path), ResetOn(1),
                                data(1, b"late") + data(1, b"later", end=True)],
               ServerReset(1, Code.NO_ERROR)),
    ClosedCase("trailers after the server's 507 and RST_STREAM",
               lambda p, path: [post_open(p, path, extra=[("content-length", str(1 << 60))]), ResetOn(1),
                                data(1, b"late") + trailers(p, 1)],
               ServerReset(1, Code.NO_ERROR)),
    ClosedCase("DATA after a malformed request's RST_STREAM",
               lambda p, path: [p.request(1, path, "POST", [("X-Upper", "1")], end_stream=False), ResetOn(1),
                                data(1, b"late", end=True)],
               ServerReset(1, Code.PROTOCOL_ERROR)),
    ClosedCase("DATA after REFUSED_STREAM, before the limit was acknowledged",
               lambda p, path: [opened_posts(p, REFUSED_OPEN), ResetOn(201),
                                data(201, b"late", end=True)
                                + b"".join(rst_stream(s, Code.CANCEL) for s in REFUSED_OPEN if s != 201)],
               ServerReset(201, Code.REFUSED_STREAM), ack=False),
]


class ClosedStreams(H2Case):
    def run_closed_case(self, case, path, whole):
        if case.ack:
            p = self.peer()
        else:
            p = Peer(self.socket(), self.authority, self.scheme)
            self.addCleanup(p.close)
            p.start(ack=False)
        steps = case.steps(p, path)
        last = max(n for n, step in enumerate(steps) if isinstance(step, bytes))
        highest, mark = 0, None
        for n, step in enumerate(steps):
            if isinstance(step, AnswerOn):
                self.assertTrue(p.until(lambda: p.answer(step.stream).ended), "closed before the answer")
                self.assertIsNone(p.answers[step.stream].reset)
            elif isinstance(step, ResetOn):
                self.assertTrue(p.until(lambda: p.answer(step.stream).reset is not None), "closed, no RST_STREAM")
            else:
                if n == last:
                    mark = len(p.frames)  # what the server sends from here is its answer to the late frames
                highest = max([highest] + streams_of(step))
                for piece in [step] if whole else frames_of(step):
                    sent = p.send(piece)
                    if n != last:
                        self.assertTrue(sent, "closed before the frames were taken")
        outcome = case.outcome
        if isinstance(outcome, ConnectionEnds):
            p.until_closed()
            self.assertIsNotNone(p.goaway, "closed with no GOAWAY")
            self.assertEqual(code_name(p.goaway.code), code_name(outcome.code))
            self.assertFalse([f.stream for f in p.frames[mark:] if f.kind == Kind.RST_STREAM])
        else:
            stream = outcome.stream
            if isinstance(outcome, StreamError):
                self.assertTrue(p.until(lambda: p.answer(stream).reset is not None), "closed, no RST_STREAM")
            # The connection goes on; the frames after the late ones are served.
            self.served_on(p, highest + 2, path + "after")
            self.assertIsNone(p.goaway)
            late = [(Kind(f.kind).name, code_name(struct.unpack(">I", f.payload)[0]) if f.kind == Kind.RST_STREAM else "")
                    for f in p.frames[mark:] if f.stream == stream]
            if isinstance(outcome, StreamError):
                self.assertEqual(late, [("RST_STREAM", code_name(outcome.code))])  # once, however many came
                self.assertEqual(p.answers[stream].headers, [])
            else:
                self.assertEqual(late, [])
                if isinstance(outcome, ServerReset):
                    self.assertEqual(code_name(p.answers[stream].reset), code_name(outcome.code))
        p.close()

    def test_frames_on_closed_streams(self):
        for n, case in enumerate(CLOSED_STREAMS):
            for run in range(RUNS):
                with self.subTest(case.name, run=run):
                    self.run_closed_case(case, "/app/closed/%d/%d/" % (n, run), whole=run % 2 == 0)
        self.assert_logged('reason="HTTP/2: DATA on a stream after its END_STREAM; GOAWAY STREAM_CLOSED"')
        self.assert_logged('reason="HTTP/2: a frame on a stream after the client\'s RST_STREAM; '
                           'RST_STREAM STREAM_CLOSED"')
        self.assert_logged('reason="HTTP/2: a frame on a stream id below one already used')
        self.assert_fresh_client_served("/app/closed/fresh")
        self.assert_back_to_start_up()

    def test_ignored_data_still_counts_against_the_connection_window(self):
        # Four bodies the server refused at once (404), each sent whole
        # after its reset: 1 MiB, the connection's whole window, ignored.
        p = self.peer()
        mark = len(p.frames)
        ignored = 0
        for s in (1, 3, 5, 7):
            self.assertTrue(p.send(post_open(p, "/elsewhere/window/%d" % s, stream=s)))
            self.assertTrue(p.until(lambda: p.answer(s).reset is not None))
            self.assertEqual(p.answers[s].status(), 404)
            body = b"".join(data(s, b"i" * DEFAULT_FRAME) for _ in range(16))
            self.assertTrue(p.send(body))
            ignored += 16 * DEFAULT_FRAME

        def given_back():
            return sum(struct.unpack(">I", f.payload)[0] for f in p.frames[mark:]
                       if f.kind == Kind.WINDOW_UPDATE and f.stream == 0)
        # The server gives the window back as for bytes it read.
        self.assertTrue(p.until(lambda: given_back() >= ignored, what="the connection's window back"))
        # So a body that needs that window passes.
        body = random.Random(21).randbytes(200 << 10)
        frames = p.request(9, "/app/window/after", "POST", [("content-length", str(len(body)))], end_stream=False)
        frames += b"".join(data(9, body[i:i + DEFAULT_FRAME], end=i + DEFAULT_FRAME >= len(body))
                           for i in range(0, len(body), DEFAULT_FRAME))
        self.assertTrue(p.send(frames))
        self.assertTrue(p.until(lambda: p.answer(9).done()))
        self.assert_echo(p.answers[9], body)
        self.assertIsNone(p.goaway)
        self.assertFalse([f for f in p.frames[mark:] if f.kind == Kind.RST_STREAM and f.stream in (1, 3, 5, 7)
                          and struct.unpack(">I", f.payload)[0] != Code.NO_ERROR])
        p.close()
        self.assert_back_to_start_up()


class ClosedStreamsOverTls(ClosedStreams):
    scheme = "https"


# ---- Over TLS, h2 chosen by ALPN -------------------------------------------------------

class OverTls(H2Case):
    scheme = "https"

    def test_alpn_h2_serves_streams(self):
        body = random.Random(9).randbytes(2 * MIB)
        c = self.client()
        get, post = c.get("/app/tls/get"), c.post("/app/tls/post", body)
        got, echoed = c.finish(get, post, timeout=60)
        self.assert_greeting(got)
        self.assert_echo(echoed, body)
        self.server.wait_for(self.line("GET", "/app/tls/get"))
        self.server.wait_for(self.line("POST", "/app/tls/post"))
        c.goodbye()
        self.assert_back_to_start_up()

    def test_a_host_the_certificate_does_not_name_is_misdirected(self):
        p = self.peer()
        block = p.encode(p.fields("/app/tls/misdirected", authority="elsewhere.test:%d" % self.port))
        self.assertTrue(p.send(header_frames(1, block)))
        self.assertTrue(p.until(lambda: p.answer(1).done()))
        self.assert_engine_answer(p.answers[1], 421, "the connection's certificate does not name the host")
        self.served_on(p, 3, "/app/tls/after-misdirected")
        self.assertNotIn("/app/tls/misdirected", self.server.text())
        self.assert_logged('status=421 reason="the connection\'s certificate does not name the host"')
        p.close()
        self.assert_back_to_start_up()

    def test_errors_and_floods_over_tls(self):
        # A stream error, a connection error and a flood, as on a plain port.
        picked = [c for c in CONFORMANCE if c.name.startswith(("uppercase", "WINDOW_UPDATE of 0 on the connection",
                                                                "index past"))]
        self.assertEqual(len(picked), 3)
        for n, case in enumerate(picked):
            with self.subTest(case.name):
                self.run_case(case, "/app/tls/case/%d/" % n)
                self.assert_fresh_client_served("/app/tls/case/%d/fresh" % n)
        p = self.peer()
        p.send(resets(p, 1000))
        p.until_closed()
        self.assertEqual(code_name(p.goaway.code), "INTERNAL_ERROR")
        self.assert_fresh_client_served("/app/tls/after-flood")
        self.assert_back_to_start_up()


if __name__ == "__main__":
    unittest.main()
