"""Bodies read ahead: the engine takes every request body whole before the
program sees its request, so no client's upload holds up anyone else.
Loopback only; every loop is bounded in count and time."""

import os
import random
import re
import socket
import unittest
from dataclasses import dataclass

import harness
from harness import (CONTINUE, GET_ANSWER, GREETING, MIB, WAIT, DirectoryWatch, Reader, connect,
                     echo_answer_head, get, post, raw, request, wait_until)

# Long bodies are this pattern over and over: its odd length keeps any
# misplaced piece from matching by chance, and no body needs to be in memory.
PATTERN = random.Random(21).randbytes(MIB + 7)
_TWICE = PATTERN + PATTERN


def pattern(offset, size):
    """The long body's `size` bytes from `offset` (at most a pattern's length)."""
    start = offset % len(PATTERN)
    return _TWICE[start:start + size]


def send_pattern(sock, offset, end):
    """Sends the long body's bytes from `offset` up to `end`."""
    while offset < end:
        piece = pattern(offset, min(MIB, end - offset))
        sock.sendall(piece)
        offset += len(piece)


def read_pattern_echo(test, sock, size):
    """Reads an echo of `size` bytes of the long body and checks it byte for byte."""
    reader = Reader(sock)
    head = reader.head_bytes()
    test.assertTrue(echo_answer_head(size).fullmatch(head), head)
    got, data = 0, reader.buf
    while True:
        if data:
            test.assertLessEqual(got + len(data), size, "echo longer than the body")
            test.assertTrue(data == pattern(got, len(data)), "echo differs at or after byte %d" % got)
            got += len(data)
        if got == size:
            return
        data = sock.recv(MIB)
        test.assertTrue(data, "echo cut short at %d of %d bytes" % (got, size))


def whole_answer(sock, reader):
    """The next answer on `sock`, head and body, as it came (Content-Length framing)."""
    head = reader.head_bytes()
    length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head).group(1))
    while len(reader.buf) < length:
        reader._fill()
    body, reader.buf = reader.buf[:length], reader.buf[length:]
    return head + body


def nothing_to_read(sock):
    """True while `sock` is open and nothing has come on it; doesn't wait."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        sock.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    finally:
        sock.settimeout(timeout)
    return False  # bytes, or the end


def room_beyond_margin(directory):
    """Free space past the margin the engine keeps on a file system: the
    larger of 64 MiB and 5 % of it."""
    fs = os.statvfs(directory)
    return fs.f_bavail * fs.f_frsize - max(64 * MIB, fs.f_blocks * fs.f_frsize // 20)


class Fixture(unittest.TestCase):
    def setUp(self):
        self.server, self.port = harness.start("/")
        pid = self.server.proc.pid
        self.assertTrue(wait_until(lambda: harness.descriptors(pid)[1] == 0))
        self.baseline = harness.descriptors(pid)[0]

    def tearDown(self):
        self.server.stop()

    def line(self, method, path):
        return "Got a %s request for http://127.0.0.1:%d%s \n" % (method, self.port, path)

    def connections(self):
        return harness.descriptors(self.server.proc.pid)[1]

    def settled(self):
        """Every descriptor back to the start-up set: no connection, spool
        file or unnamed file of the engine's left."""
        return wait_until(lambda: harness.descriptors(self.server.proc.pid) == (self.baseline, 0))

    def served_meanwhile(self, path):
        """A GET on another connection, answered exactly, and its console line."""
        with connect(self.port) as s:
            s.sendall(get(path))
            answer = whole_answer(s, Reader(s))
        self.assertTrue(GET_ANSWER.fullmatch(answer), answer)
        self.server.wait_for(self.line("GET", path))


@dataclass(frozen=True)
class Slow:
    name: str
    chunked: bool
    size: int  # of the whole body, once finished


class SlowUploads(Fixture):
    SLOW = [
        Slow(name="chunked, not finished", chunked=True, size=3 * MIB),
        Slow(name="Content-Length: 999999999, a trickle", chunked=False, size=999999999),
    ]
    TRICKLE = 100  # bytes of the slow body before each other request

    def test_a_slow_upload_holds_up_nobody(self):
        rng = random.Random(22)
        for slow in self.SLOW:
            with self.subTest(slow.name):
                kind = "chunked" if slow.chunked else "length"
                path = "/slow/" + kind
                if room_beyond_margin(self.server.cwd) < 2 * slow.size:
                    # The engine's copy and the program's are on this disk at once.
                    self.skipTest("no room for two copies of %d bytes beside the free-space margin"
                                  % slow.size)
                s = connect(self.port, timeout=120)
                try:
                    if slow.chunked:
                        s.sendall(post(path, headers=["Transfer-Encoding: chunked"]))
                    else:
                        s.sendall(post(path, length=slow.size))
                    sent = 0

                    def trickle(size):
                        nonlocal sent
                        piece = pattern(sent, size)
                        s.sendall(b"%x\r\n%s\r\n" % (size, piece) if slow.chunked else piece)
                        sent += size

                    # Every other client is answered, exactly, while the slow
                    # body is still coming: GETs, and POSTs in memory and
                    # past the memory bound.
                    others = []
                    for n in range(8):
                        trickle(self.TRICKLE)
                        self.served_meanwhile("/meanwhile/%s/get/%d" % (kind, n))
                        trickle(self.TRICKLE)
                        body = rng.randbytes([1, 5000, 300000, 2 * MIB][n % 4])
                        with connect(self.port) as o:
                            o.sendall(post("/meanwhile/%s/post/%d" % (kind, n), body))
                            answer = whole_answer(o, Reader(o))
                        head = answer[:len(answer) - len(body)]
                        self.assertTrue(echo_answer_head(len(body)).fullmatch(head), head)
                        self.assertTrue(answer.endswith(body), "echo differs from the body")
                        others += [self.line("GET", "/meanwhile/%s/get/%d" % (kind, n)),
                                   self.line("POST", "/meanwhile/%s/post/%d" % (kind, n))]
                    out = self.server.wait_for(others[-1])
                    # The slow one is still uploading: unseen by the program,
                    # and its client has had no answer.
                    self.assertNotIn(path + " ", out)
                    self.assertTrue(nothing_to_read(s))
                    # Finished, it is echoed byte for byte, after all the others.
                    if slow.chunked:
                        while sent < slow.size:
                            trickle(min(64 * 1024, slow.size - sent))
                        s.sendall(b"0\r\n\r\n")
                    else:
                        send_pattern(s, sent, slow.size)
                    read_pattern_echo(self, s, slow.size)
                finally:
                    s.close()
                out = self.server.wait_for(self.line("POST", path))
                for line in others:
                    self.assertLess(out.index(line), out.index(self.line("POST", path)))
        self.assertTrue(self.settled())
        self.assertEqual(os.listdir(self.server.cwd), [])

    def test_silent_bodies_hold_up_no_later_request(self):
        # Heads whose bodies never come (yet). Handed to the program before
        # their bodies, each would hold it for the body timeout (120 s); read
        # ahead, they keep nobody waiting. The bound below is only a
        # generous pass/fail line between the two.
        heads = []
        try:
            for n in range(6):
                s = connect(self.port)
                if n % 2 == 0:
                    s.sendall(post("/silent/%d" % n, length=5))
                else:
                    s.sendall(post("/silent/%d" % n, headers=["Transfer-Encoding: chunked"]))
                heads.append(s)
            self.assertTrue(wait_until(lambda: self.connections() == len(heads)))
            for n in range(3):
                with connect(self.port, timeout=5) as s:
                    s.sendall(get("/later/%d" % n))
                    answer = whole_answer(s, Reader(s))
                self.assertTrue(GET_ANSWER.fullmatch(answer), answer)
                self.server.wait_for(self.line("GET", "/later/%d" % n))
            self.assertNotIn("/silent/", self.server.text())
            # Their bodies, last head first: each is served once it is whole.
            for n in reversed(range(len(heads))):
                s = heads[n]
                body = b"s%04d" % n
                s.sendall(body if n % 2 == 0 else b"5\r\n%s\r\n0\r\n\r\n" % body)
                resp = Reader(s).response()
                self.assertEqual((resp.status, resp.body), (200, body))
        finally:
            for s in heads:
                s.close()
        out = self.server.wait_for(self.line("POST", "/silent/0"))
        order = [out.index(self.line("POST", "/silent/%d" % n)) for n in reversed(range(len(heads)))]
        self.assertEqual(order, sorted(order))


@dataclass(frozen=True)
class Expectation:
    name: str
    gets_continue: bool
    chunked: bool = False
    with_body: bool = False   # the body's first bytes come with the head
    version: str = "1.1"


class Continue(Fixture):
    """Expect: 100-continue is answered when the engine starts reading the
    body, unless the body has started already; the program sees the request
    only once the body is whole."""
    CASES = [
        Expectation(name="Content-Length, the head alone", gets_continue=True),
        Expectation(name="chunked, the head alone", gets_continue=True, chunked=True),
        Expectation(name="the body under way with the head", gets_continue=False, with_body=True),
        Expectation(name="HTTP/1.0", gets_continue=False, version="1.0"),
    ]

    def test_continue_comes_before_the_body_and_the_request_after_it(self):
        body = random.Random(23).randbytes(70000)
        for n, case in enumerate(self.CASES):
            with self.subTest(case.name):
                path = "/continue/%d" % n
                framing = "Transfer-Encoding: chunked" if case.chunked else "Content-Length: %d" % len(body)
                wire = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) if case.chunked else body
                head = ("POST %s HTTP/%s\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n%s\r\n\r\n"
                        % (path, case.version, framing)).encode()
                with connect(self.port) as s:
                    reader = Reader(s)
                    early = 10 if case.with_body else 0
                    s.sendall(head + wire[:early])
                    if case.gets_continue:
                        self.assertEqual(reader.head_bytes(), CONTINUE)
                    # No line for it while its body has not come.
                    self.served_meanwhile(path + "/meanwhile")
                    self.assertNotIn(path + " ", self.server.text())
                    s.sendall(wire[early:])
                    answer = reader.head_bytes()
                    # The word comes once at most, before the answer.
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                    reader.buf = answer + reader.buf
                    self.assertEqual(reader.response().body, body)
                self.server.wait_for(self.line("POST", path))


class LargeBodies(Fixture):
    SIZE = 32 * MIB

    def test_a_body_past_the_memory_bounds_is_echoed_and_leaves_nothing(self):
        watch = DirectoryWatch(self.server.cwd)
        try:
            with connect(self.port, timeout=120) as s:
                s.sendall(post("/large", length=self.SIZE))
                send_pattern(s, 0, self.SIZE // 2)
                # Half in: past the memory bound the rest goes to a file of
                # the engine's that has no name in the directory.
                self.assertTrue(wait_until(lambda: harness.engine_files(self.server)),
                                harness.descriptors(self.server.proc.pid))
                self.assertEqual(os.listdir(self.server.cwd), [])
                self.assertNotIn("/large", self.server.text())
                send_pattern(s, self.SIZE // 2, self.SIZE)
                read_pattern_echo(self, s, self.SIZE)
            self.assertTrue(self.settled(), harness.descriptors(self.server.proc.pid))
            self.assertEqual(os.listdir(self.server.cwd), [])
            events = watch.events()
        finally:
            watch.close()
        # The only name the echo made was the program's own spool file, gone
        # after. (Where unnamed files can't be made, the engine's file has a
        # name for an instant, gone before the program starts on the body.)
        spool = [i for i, (what, name) in enumerate(events)
                 if what == "made" and re.fullmatch(r"New[0-9A-F]{1,4}\.TMP", name)]
        self.assertEqual(len(spool), 1, events)
        made = events[spool[0]][1]
        self.assertIn(("removed", made), events[spool[0]:])
        for i, (what, name) in enumerate(events):
            if what == "made" and name != made:
                self.assertIn(("removed", name), events[i:spool[0]], events)
        self.server.wait_for(self.line("POST", "/large"))

    def test_bodies_together_past_the_bound_for_all(self):
        # Each of these fits one body's memory bound (256 KiB), but together
        # they pass the bound for all bodies (8 MiB): the engine puts the
        # latecomers in files. Every one is echoed exactly.
        size, count = 256 * 1024, 40
        rng = random.Random(24)
        bodies = [rng.randbytes(size) for _ in range(count)]
        clients = []
        try:
            for n, body in enumerate(bodies):
                s = connect(self.port)
                s.sendall(post("/together/%d" % n, length=size) + body[:-1000])
                clients.append(s)
            self.assertTrue(wait_until(lambda: harness.engine_files(self.server)),
                            harness.descriptors(self.server.proc.pid))
            self.assertNotIn("/together/", self.server.text())
            for s, body in zip(clients, bodies):
                s.sendall(body[-1000:])
                resp = Reader(s).response()
                self.assertEqual(resp.status, 200)
                self.assertTrue(resp.body == body, "echo differs from the body")
        finally:
            for s in clients:
                s.close()
        self.assertTrue(self.settled(), harness.descriptors(self.server.proc.pid))
        self.assertTrue(wait_until(lambda: self.server.text().count("/together/") == count),
                        self.server.text())


@dataclass(frozen=True)
class Broken:
    name: str
    body: bytes  # what follows a chunked head


class Refusals(Fixture):
    """A malformed chunked body is the engine's to refuse (400, close); the
    program never sees the request."""
    SPILLED = (b"8000\r\n" + b"a" * 0x8000 + b"\r\n") * 16  # 512 KiB: past one body's memory bound
    CASES = [
        Broken(name="size not hex", body=b"zz\r\nhello\r\n0\r\n\r\n"),
        Broken(name="data longer than its size", body=b"5\r\nhello world\r\n0\r\n\r\n"),
        Broken(name="size line ended by a bare LF", body=b"5\nhello\r\n0\r\n\r\n"),
        Broken(name="size of 2^64", body=b"10000000000000000\r\n"),
        Broken(name="malformed extension", body=b"5;=x\r\nhello\r\n0\r\n\r\n"),
        Broken(name="folded trailer", body=b"5\r\nhello\r\n0\r\n folded\r\n\r\n"),
        Broken(name="broken after bytes held in a file", body=SPILLED + b"x\r\n"),
        Broken(name="broken before a long rest", body=b"q\r\n" + b"r" * (2 * MIB)),
    ]

    def test_a_malformed_chunked_body_gets_400_from_the_engine(self):
        for n, case in enumerate(self.CASES):
            with self.subTest(case.name):
                with connect(self.port) as s:
                    try:
                        s.sendall(post("/broken/%d" % n, headers=["Transfer-Encoding: chunked"]) + case.body)
                    except OSError:
                        pass  # refused and closed before the last bytes
                    reader = Reader(s)
                    resp = reader.response()
                    self.assertEqual((resp.status, resp.reason), (400, "Bad Request"))
                    self.assertEqual(resp.header("Connection"), "close")
                    self.assertTrue(reader.closed())
                self.served_meanwhile("/after/%d" % n)
                self.assertTrue(self.settled(), harness.descriptors(self.server.proc.pid))
        self.assertNotIn("/broken/", self.server.text())


@dataclass(frozen=True)
class Unread:
    name: str
    size: int
    chunked: bool = False


class UnreadBodies(Fixture):
    """A body the program doesn't read is dropped with its request after the
    answer; the connection stays open whatever the body's size."""
    CASES = [
        Unread(name="in memory", size=100 * 1024),
        Unread(name="in a file", size=3 * MIB),
        Unread(name="chunked, in a file", size=3 * MIB, chunked=True),
    ]

    def test_the_connection_outlives_an_unread_body(self):
        rng = random.Random(25)
        with connect(self.port) as s:
            reader = Reader(s)
            for n, case in enumerate(self.CASES):
                with self.subTest(case.name):
                    body = rng.randbytes(case.size)
                    pieces = [body[i:i + 65536] for i in range(0, case.size, 65536)] if case.chunked else None
                    put = raw("PUT", "/unread/%d" % n, None if case.chunked else body, pieces=pieces)
                    # The next request rides behind it in the same send.
                    s.sendall(put + get("/next/%d" % n))
                    resp = reader.response()
                    self.assertEqual((resp.status, resp.body), (501, b""))
                    self.assertIsNone(resp.header("Connection"))
                    self.assertEqual(reader.response().body, GREETING)
            s.sendall(post("/last", b"still open"))
            self.assertEqual(reader.response().body, b"still open")
        self.assertTrue(self.settled(), harness.descriptors(self.server.proc.pid))
        out = self.server.wait_for(self.line("POST", "/last"))
        for n in range(len(self.CASES)):
            self.assertIn(self.line("unknown", "/unread/%d" % n) + self.line("GET", "/next/%d" % n), out)


if __name__ == "__main__":
    unittest.main()
