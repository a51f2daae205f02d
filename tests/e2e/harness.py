"""Starts the built echo-server on loopback and talks to it with raw sockets."""

import ctypes
import ctypes.util
import glob
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("ECHO_SERVER", "echo-server")
WAIT = 15.0  # generous bound for anything the server must do


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PipeReader:
    """What a child writes to one of its pipes, read by a thread of its own
    once start() is called. Before that the pipe is left unread, so the child
    can be made to find it full; read_until() reads on the caller's thread."""

    def __init__(self, pipe):
        self.pipe, self.data, self.ended = pipe, b"", False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def started(self):
        return self.thread.ident is not None

    def _read(self):
        while True:
            piece = os.read(self.pipe.fileno(), 65536)
            with self.cond:
                if not piece:
                    self.ended = True
                    self.cond.notify_all()
                    return
                self.data += piece
                self.cond.notify_all()

    def read_until(self, needle):
        """Reads on this thread, before start(), until `needle` (bytes) has come."""
        assert not self.started(), "the pipe's thread reads it already"
        while needle not in self.data:
            piece = os.read(self.pipe.fileno(), 65536)
            if not piece:
                raise AssertionError("output ended before %r: %r" % (needle, self.data))
            self.data += piece

    def text(self):
        with self.cond:
            return self.data.decode("utf-8")

    def wait_for(self, predicate, what, timeout=WAIT):
        """Waits until predicate(the bytes read so far) holds; returns them as
        text. Fails, saying `what` was awaited, once `timeout` has passed or the
        pipe has ended without it."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.data):
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError("%s never came (%s); %d bytes read, ending:\n%s"
                                         % (what, "the output ended" if self.ended else "timed out",
                                            len(self.data),
                                            self.data[-4096:].decode("utf-8", "replace")))
                self.cond.wait(min(left, 0.2))
            return self.data.decode("utf-8")

    def join(self, timeout=WAIT):
        self.thread.join(timeout)


class Server:
    """One server process in a fresh working directory, its console captured."""

    def __init__(self, prefixes, cwd=None, wrapper=(), env=None, stderr=None):
        """`wrapper`: a command the binary runs under (valgrind, a shell ...)."""
        self.own_dir = cwd is None
        self.cwd = cwd or tempfile.mkdtemp(prefix="echo-e2e-")
        self.proc = subprocess.Popen([*wrapper, BINARY, *prefixes], cwd=self.cwd, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=stderr)
        self.console = PipeReader(self.proc.stdout).start()

    def text(self):
        return self.console.text()

    def wait_for(self, needle, timeout=WAIT):
        """Waits until the console holds `needle` (bytes or str); returns the output."""
        if isinstance(needle, str):
            needle = needle.encode("utf-8")
        return self.console.wait_for(lambda data: needle in data, "%r on the console" % needle, timeout)

    def wait_exit(self, timeout=WAIT):
        rc = self.proc.wait(timeout)
        self.console.join(timeout)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.console.join(WAIT)
        self.proc.stdout.close()
        if self.own_dir:
            shutil.rmtree(self.cwd, ignore_errors=True)


def start(path="/", extra=(), host="127.0.0.1", scheme="http", prepare=None, **options):
    """A server on a free port with prefix <scheme>://<host>:PORT<path> (and the
    `extra` prefixes after it); waits until it listens, and tries another port
    if the one picked was taken. `prepare(port)` runs before each start, for
    what must name the port first (a TLS bindings file). `options` go to Server
    (cwd, wrapper, env, stderr; timeout: how long to wait for it to listen)."""
    timeout = options.pop("timeout", WAIT)
    for _ in range(5):
        port = free_port()
        if prepare:
            prepare(port)
        prefix = "%s://%s:%d%s" % (scheme, host, port, path)
        server = Server([prefix, *extra], **options)
        try:
            server.wait_for("listening for requests on the following url: %s\n" % (extra[-1] if extra else prefix),
                            timeout)
            # The last registration is followed by nothing until the first request:
            # a short connect loop tells us the listener is up.
            if wait_listening(port, timeout) and server.proc.poll() is None \
                    and "HttpAddUrl failed" not in server.text():
                return server, port
        except AssertionError:
            pass
        out = server.text()
        server.stop()
        if "HttpAddUrl failed with 32" not in out:
            raise AssertionError("server did not start:\n" + out)
    raise AssertionError("no free port found")


def wait_listening(port, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def connect(port, timeout=WAIT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None


class Reader:
    """Reads HTTP/1.1 responses off one connection (Content-Length or close framing)."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def head_bytes(self):
        """The next head as it came, blank line included, interim (1xx) ones too."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.1 (\d{3}) (.*)$", lines[0])
        assert m, "bad status line %r" % lines[0]
        headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
        resp = Response(int(m.group(1)), m.group(2), headers, b"")
        if resp.status == 100:
            return self.response(head_only)
        if head_only:
            return resp
        length = resp.header("Content-Length")
        if length is not None:
            n = int(length)
            while len(self.buf) < n:
                self._fill()
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        elif resp.header("Transfer-Encoding") == "chunked":
            resp.body = self._chunked()
        else:
            try:
                while True:
                    self._fill()
            except EOFError:
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def _chunked(self):
        body = b""
        while True:
            while b"\r\n" not in self.buf:
                self._fill()
            line, self.buf = self.buf.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            while len(self.buf) < size + 2:
                self._fill()
            body, self.buf = body + self.buf[:size], self.buf[size + 2:]
            if size == 0:
                return body

    def closed(self):
        """True when the peer has closed the connection (after any buffered bytes)."""
        try:
            self._fill()
            return False
        except (EOFError, ConnectionResetError):
            return True


# ---- Requests as bytes ---------------------------------------------------------
# Tests whose point is an odd shape (a cut-off head, bad framing, a broken
# chunk) write those bytes out; every ordinary request is built here.

def raw(method, path, body=None, length=None, pieces=None, headers=(), host="127.0.0.1"):
    """The bytes of one HTTP/1.1 request: request line, Host, `headers` (lines
    without their CRLF), then the body.

    With `pieces` the body goes in chunked coding, one chunk per non-empty
    piece, and `body` must be None. Otherwise `body` follows a Content-Length
    header: of `length` when given (a head for a body sent later, in parts,
    cut short or never; `body` is then what follows the head), else of the
    body's own length; with neither there is no length header at all."""
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, host)
    head += "".join(h + "\r\n" for h in headers)
    if pieces is not None:
        assert body is None and length is None, "a chunked body comes from its pieces"
        # An empty chunk would end the body there.
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p)
        return (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks + b"0\r\n\r\n"
    if length is None and body is not None:
        length = len(body)
    if length is not None:
        head += "Content-Length: %d\r\n" % length
    return (head + "\r\n").encode() + (body or b"")


def get(path, headers=(), host="127.0.0.1"):
    return raw("GET", path, headers=headers, host=host)


def post(path, body=None, length=None, pieces=None, headers=(), host="127.0.0.1"):
    """A POST; see raw() for `body`, `length` and `pieces`."""
    return raw("POST", path, body, length, pieces, headers, host)


def exchange(port, data):
    """Sends `data` on a new connection and reads one response."""
    with connect(port) as s:
        s.sendall(data)
        return Reader(s).response()


def request(port, method, path="/", body=None, headers=()):
    """One request on a new connection, Host naming the port; its response."""
    return exchange(port, raw(method, path, body, headers=headers, host="127.0.0.1:%d" % port))


# ---- Faults and load --------------------------------------------------------

GREETING = b"Hey! You hit the server \r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
MIB = 1 << 20
CLEANUP = "HttpRemoveUrl for all added URLs...\nHttpTerminate\n"
DATE = rb"Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n"
# The whole answer to a GET, byte for byte but for the date.
GET_ANSWER = re.compile(rb"HTTP/1\.1 200 OK\r\nContent-Type: text/html\r\n" + DATE +
                        rb"Content-Length: 26\r\n\r\n" + re.escape(GREETING))


# The engine's own answers (the server never sees their requests) carry
# one line that says why: "<status> <reason phrase>: <the error log's reason>".
ENGINE_PHRASES = {400: "Bad Request", 404: "Not Found", 413: "Content Too Large", 414: "URI Too Long",
                  417: "Expectation Failed", 421: "Misdirected Request", 431: "Request Header Fields Too Large",
                  501: "Not Implemented", 503: "Service Unavailable", 505: "HTTP Version Not Supported",
                  507: "Insufficient Storage"}
ENGINE_CONTENT_TYPE = "text/plain; charset=utf-8"


def engine_text(status, why):
    """The body of the engine's answer with `status`, for the error log's reason `why`."""
    return b"%d %s: %s\r\n" % (status, ENGINE_PHRASES[status].encode(), why.encode())


def echo_answer_head(length):
    """The head of the answer to a POST of `length` bytes, as a pattern."""
    return re.compile(rb"HTTP/1\.1 200 OK\r\n" + DATE + rb"Content-Length: %d\r\n\r\n" % length)


def sanitized_build():
    """True when the binary under test was built with the sanitizers (CMake says so)."""
    return os.environ.get("ECHO_SANITIZE", "").upper() in ("1", "ON", "TRUE", "YES")


def spool_files(directory):
    return glob.glob(os.path.join(directory, "New*.TMP"))


def unnamed_files(server):
    """Files the server holds open in its working directory that have no name
    there (any more): the engine's spill files, and a spool file whose echo is
    still being sent."""
    prefix = os.path.realpath(server.cwd) + "/"
    return [t for t in descriptors(server.proc.pid)[0]
            if t.startswith(prefix) and t.endswith(" (deleted)")]


def engine_files(server):
    """The unnamed files of the engine's (bodies read ahead past memory), held
    open by the server; the program's own spool files are not among them."""
    return [t for t in unnamed_files(server)
            if not re.match(r"New[0-9A-F]+\.TMP \(deleted\)$", os.path.basename(t))]


class ErrorLog:
    """For a test case whose server writes its error log (ECHO_ERROR_LOG) to
    self.error_log: what it holds, and waiting for a reason to show."""

    def logged(self):
        try:
            with open(self.error_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def assert_logged(self, reason):
        self.assertTrue(wait_until(lambda: reason in self.logged()),
                        "no %r in the error log:\n%s" % (reason, self.logged()))


class WatchedServer:
    """For a test case whose server is self.server: its descriptors against
    those it had once started, and what a sanitizer wrote to its standard
    error (saved in a file)."""

    def descriptors(self):
        return descriptors(self.server.proc.pid)

    def note_start_up(self):
        # The connect loop that saw the listener is gone once no connection is left.
        self.assertTrue(wait_until(lambda: self.descriptors()[1] == 0))
        self.start_up = self.descriptors()

    def assert_back_to_start_up(self):
        self.assertTrue(wait_until(lambda: self.descriptors() == self.start_up),
                        "descriptors %r, after start-up %r" % (self.descriptors(), self.start_up))

    def watched_scratch(self, prefix):
        """A scratch directory for the test (removed at its end) as
        self.scratch, self.error_log in it, and a file there for the server's
        standard error, checked for sanitizer reports once the server has
        stopped: that file, and an environment logging to self.error_log with
        no bindings file."""
        self.scratch = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.error_log = os.path.join(self.scratch, "errors.log")
        errors = open(os.path.join(self.scratch, "stderr"), "wb")
        self.addCleanup(errors.close)
        # Cleanups run last first: this one after the server has stopped.
        self.addCleanup(self.assert_no_sanitizer_report, errors.name)
        return errors, {**os.environ, "ECHO_TLS_BINDINGS": "", "ECHO_ERROR_LOG": self.error_log}

    def assert_no_sanitizer_report(self, path):
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            self.assertNotIn(mark, text)


class DirectoryWatch:
    """Every name made or removed in one directory, in order, through inotify:
    a file that lives only for an instant is seen all the same."""
    _CREATE, _DELETE, _MOVED_FROM, _MOVED_TO = 0x100, 0x200, 0x40, 0x80
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)

    def __init__(self, directory):
        self.fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = self._CREATE | self._DELETE | self._MOVED_FROM | self._MOVED_TO
        if self._libc.inotify_add_watch(self.fd, os.fsencode(directory), mask) < 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "inotify_add_watch", directory)
        self.seen = []  # ("made" | "removed", name)

    def events(self):
        """Everything seen so far, as (what, name) pairs."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return list(self.seen)
            at = 0
            while at + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode("utf-8", "replace")
                at += 16 + length
                if mask & (self._CREATE | self._MOVED_TO):
                    self.seen.append(("made", name))
                elif mask & (self._DELETE | self._MOVED_FROM):
                    self.seen.append(("removed", name))

    def made(self):
        return [name for what, name in self.events() if what == "made"]

    def close(self):
        os.close(self.fd)


def wait_until(predicate, timeout=WAIT, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def raise_open_file_limit(wanted):
    """Raises this process's soft RLIMIT_NOFILE to `wanted` (or the hard limit); returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft == resource.RLIM_INFINITY or soft >= target:
        return soft
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


def reset(sock):
    """Closes `sock` with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def descriptors(pid):
    """(targets of every descriptor that is not a connection, number of connection sockets)."""
    listening = _listening_inodes()
    others, connections = [], 0
    directory = "/proc/%d/fd" % pid
    for name in os.listdir(directory):
        try:
            target = os.readlink(os.path.join(directory, name))
        except OSError:
            continue  # closed meanwhile
        m = re.match(r"socket:\[(\d+)\]$", target)
        if m and m.group(1) not in listening:
            connections += 1
        else:
            others.append(target)
    return sorted(others), connections


def private_tmpfs_refusal(options, directory=None):
    """Why a tmpfs mounted with `options` in a mount namespace of its own
    (over `directory`, else over a scratch folder) can't be had here, or None
    when it can: one is mounted and unmounted to see. A test that needs one
    skips with the reason."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    if directory is None:
        with tempfile.TemporaryDirectory(prefix="echo-e2e-probe-") as scratch:
            return private_tmpfs_refusal(options, scratch)
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            'mount -t tmpfs -o "$1" tmpfs "$2" && umount "$2"', "sh",
                            options, directory],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    if probe.returncode != 0:
        return ("cannot mount a tmpfs in a private mount namespace: %s"
                % probe.stderr.decode(errors="replace").strip())
    return None


def start_wrapped(wrapper, path="/", **options):
    """Like start(), with the binary run under `wrapper`."""
    return start(path, wrapper=wrapper, **options)


def client_hello():
    """The first flight of a real TLS client (its ClientHello), taken through
    memory BIOs."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert hello[:2] == b"\x16\x03" and len(hello) > 100, hello[:16]
    return hello


# A test CA and a server certificate it signed, for TLS tests: made per
# test with the openssl command, so no key is ever committed.
def make_test_pki(openssl, directory):
    """Writes ca.pem, server.pem and server.key (P-256, for 127.0.0.1 and
    localhost) into `directory`; returns their paths by name."""
    path = {name: os.path.join(directory, name)
            for name in ("ca.pem", "ca.key", "server.pem", "server.key", "server.csr", "ext")}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(path["ext"], "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
    steps = [
        [openssl, "req", "-x509", *ec, "-keyout", path["ca.key"], "-out", path["ca.pem"],
         "-subj", "/CN=echo-server test CA", "-days", "2",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        [openssl, "req", *ec, "-keyout", path["server.key"], "-out", path["server.csr"],
         "-subj", "/CN=127.0.0.1"],
        [openssl, "x509", "-req", "-in", path["server.csr"], "-CA", path["ca.pem"],
         "-CAkey", path["ca.key"], "-set_serial", str(random.getrandbits(63)), "-days", "2",
         "-extfile", path["ext"], "-out", path["server.pem"]],
    ]
    for step in steps:
        done = subprocess.run(step, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    # The server warns about a key others can read.
    os.chmod(path["server.key"], 0o600)
    return path
