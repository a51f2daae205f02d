"""Faults on the built binary: clients that reset, a full disk, a mixed run
checked for leaks. Loopback only, bounded in count and time."""

import os
import random
import re
import select
import shutil
import socket
import tempfile
import unittest
from dataclasses import dataclass
from typing import Optional, Tuple

import harness
from harness import CLEANUP, CONTINUE, GREETING, MIB, WAIT, Reader, connect, get, post, raw, request


def wait_for_engine_file(t):
    """Waits until the engine holds a body past its memory bound in an unnamed file."""
    t.assertTrue(harness.wait_until(lambda: harness.engine_files(t.server)),
                 "no unnamed file; descriptors %r" % (harness.descriptors(t.server.proc.pid),))


# Each fault is a procedure(test) that ends with its client reset. A body is
# read ahead, whole, before the program sees its request, so a reset in the
# middle of one is the engine's alone to clean up: the program never hears of
# that request.
def reset_in_head(t):
    s = connect(t.port)
    s.sendall(b"GET /reset/head HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: so")
    # The server has taken the connection before it goes.
    t.assertTrue(harness.wait_until(lambda: harness.descriptors(t.server.proc.pid)[1] == 1))
    harness.reset(s)


def reset_in_length_body(t):
    # Past the memory bound: the rest of the body is in an unnamed file.
    s = connect(t.port)
    s.sendall(post("/reset/body", length=4 * MIB))
    s.sendall(os.urandom(MIB))
    wait_for_engine_file(t)
    harness.reset(s)


def reset_in_chunked_body(t):
    # Still within the memory bound. One whole chunk, then one that stops a
    # hundred bytes in.
    s = connect(t.port)
    s.sendall(post("/reset/chunked", headers=["Transfer-Encoding: chunked"])
              + b"1000\r\n" + b"c" * 4096 + b"\r\n4000\r\n" + b"d" * 100)
    t.assertTrue(harness.wait_until(lambda: harness.descriptors(t.server.proc.pid)[1] == 1))
    harness.reset(s)


def reset_in_spilled_chunked_body(t):
    # Chunks past the memory bound, then one cut short.
    s = connect(t.port)
    s.sendall(post("/reset/spilled", headers=["Transfer-Encoding: chunked"])
              + (b"2000\r\n" + b"s" * 0x2000 + b"\r\n") * 64 + b"4000\r\n" + b"t" * 100)
    wait_for_engine_file(t)
    harness.reset(s)


def reset_in_response(t):
    body = random.Random(3).randbytes(24 * 1024 * 1024)
    s = connect(t.port, timeout=60)
    s.sendall(post("/reset/response", length=len(body)))
    s.sendall(body)
    # The echo has begun: its head and the first bytes are here. The rest
    # waits in the server, which holds the spool file open for it.
    reader = Reader(s)
    while len(reader.buf) < 100000:
        reader._fill()
    head = reader.buf.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
    t.assertTrue(harness.echo_answer_head(len(body)).fullmatch(head), head)
    t.assertTrue(reader.buf[len(head):] == body[:len(reader.buf) - len(head)])
    t.assertTrue(any(".TMP" in d for d in harness.descriptors(t.server.proc.pid)[0]))
    harness.reset(s)


def reset_beside_a_slower_upload(t):
    # Nothing waits behind a body still arriving: this client's requests are
    # answered at once while another's upload is under way, and it resets
    # after its answers. The slower upload, finished, is echoed after them.
    busy = connect(t.port)
    busy.sendall(post("/reset/busy", b"bu", length=6))
    s = connect(t.port)
    s.sendall(get("/reset/first") + post("/reset/second", b"q"))
    reader = Reader(s)
    t.assertEqual([reader.response().body for _ in range(2)], [GREETING, b"q"])
    t.assertTrue(harness.wait_until(lambda: harness.descriptors(t.server.proc.pid)[1] == 2))
    harness.reset(s)
    t.assertTrue(harness.wait_until(lambda: harness.descriptors(t.server.proc.pid)[1] == 1))
    busy.sendall(b"sy!!")
    resp = Reader(busy).response()
    t.assertEqual((resp.status, resp.body), (200, b"busy!!"))
    busy.close()


def reset_after_an_unread_body(t):
    # Answered 501 once its body (past the memory bound) is in; the body
    # nobody read is dropped with its request and the connection stays open
    # for the next one. The client goes after that.
    s = connect(t.port)
    s.sendall(raw("PUT", "/reset/drain", b"p" * (3 * MIB)))
    reader = Reader(s)
    resp = reader.response()
    t.assertEqual(resp.status, 501)
    t.assertIsNone(resp.header("Connection"))
    s.sendall(get("/reset/next"))
    t.assertEqual(reader.response().body, GREETING)
    harness.reset(s)


class Resets(unittest.TestCase):
    # (name, fault, the requests the console shows for it). A request whose
    # body never came whole shows nothing, whatever had arrived.
    CASES = [
        ("during the head", reset_in_head, ""),
        ("in a Content-Length body", reset_in_length_body, ""),
        ("in a chunked body", reset_in_chunked_body, ""),
        ("in a chunked body past the memory bound", reset_in_spilled_chunked_body, ""),
        ("while the echo is sent", reset_in_response, "POST response\n"),
        ("beside a slower upload", reset_beside_a_slower_upload, "GET first\nPOST second\nPOST busy\n"),
        ("after its unread body was dropped", reset_after_an_unread_body, "unknown drain\nGET next\n"),
    ]

    def setUp(self):
        self.server, self.port = harness.start("/")
        pid = self.server.proc.pid
        self.assertTrue(harness.wait_until(lambda: harness.descriptors(pid)[1] == 0))
        self.baseline = harness.descriptors(pid)[0]

    def tearDown(self):
        self.server.stop()

    def settled(self):
        return harness.descriptors(self.server.proc.pid) == (self.baseline, 0)

    def test_a_reset_client_leaves_nothing_behind(self):
        for name, fault, console in self.CASES:
            with self.subTest(name):
                before = len(self.server.text())
                fault(self)
                # Serving goes on, and the server gives back every descriptor
                # and file the client had: connection, spool file, and the
                # engine's unnamed file for a body past its memory bound.
                self.assertEqual(request(self.port, "GET", "/after").body, GREETING)
                self.assertTrue(harness.wait_until(self.settled),
                                "descriptors %r, at start %r" % (harness.descriptors(self.server.proc.pid),
                                                                 self.baseline))
                self.assertEqual(harness.spool_files(self.server.cwd), [])
                # The console shows the requests that were served; a head or
                # a body that never completed shows nothing, not even a
                # failure.
                after = "Got a GET request for http://127.0.0.1:%d/after \n" % self.port
                self.assertTrue(harness.wait_until(lambda: after in self.server.text()[before:]))
                added = self.server.text()[before:]
                expected = ""
                for line in console.splitlines():
                    method, path = line.split()
                    expected += "Got a %s request for http://127.0.0.1:%d/reset/%s \n" % (
                        method, self.port, path)
                expected += "Got a GET request for http://127.0.0.1:%d/after \n" % self.port
                self.assertEqual(added, expected)


@dataclass(frozen=True)
class Upload:
    path: str
    size: int
    chunked: bool = False
    # Its head alone, with Expect: 100-continue; the body only after the word.
    expect: bool = False
    # 200: echoed by the program; 507: refused, by the engine (which the
    # program never hears of) or by the program itself when its own spool
    # file finds no room; None: serving ends on it, unanswered.
    answer: Optional[int] = 200
    # What the program prints for it beside its request line: "" for one the
    # engine refused (no line at all) or one it echoed.
    failure: str = ""


@dataclass(frozen=True)
class SmallDisk:
    name: str
    options: str                # of the tmpfs the server works in
    uploads: Tuple[Upload, ...]
    failure: str = ""           # the line serving ends with after the last upload; "": it goes on
    exit_status: int = 0        # when serving ends: the status that ended it


class ServingEnds(unittest.TestCase):
    """A small disk. The engine keeps a body in memory up to 256 KiB and
    spills the rest to its own unnamed file only while that leaves the larger
    of 64 MiB and 5 % of the file system free; below that it refuses the body
    with 507 and serving goes on. So on a tmpfs smaller than 64 MiB every
    spill is refused, and only bodies of at most 256 KiB reach the program;
    serving ends only when the program's own spool file can't be made or
    written."""
    SMALL_DISKS = [
        SmallDisk(name="spills refused, bodies in memory served", options="size=256k", uploads=(
            Upload(path="/fits", size=100 * 1024),                      # in memory; its spool file fits
            Upload(path="/long", size=MIB, expect=True, answer=507),    # refused on its Content-Length
            Upload(path="/chunked", size=MIB, chunked=True, answer=507),  # refused once it would spill
            Upload(path="/after", size=100 * 1024),
        )),
        # In memory, more than the disk: the program's own WriteFile fails,
        # that client alone gets 507, and serving goes on.
        SmallDisk(name="the program's spool file finds no room", options="size=64k", uploads=(
            Upload(path="/memory", size=200 * 1024, answer=507, failure="WriteFile failed with 112 \n"),
            Upload(path="/then", size=1000),
        )),
        SmallDisk(name="no room for the program's file", options="size=256k,nr_inodes=1", uploads=(
            Upload(path="/noinode", size=1000, answer=None),
        ), failure="GetTempFileName failed with 112 \n", exit_status=112),
        # 80 MiB is past the margin: 16 MiB of room for spills.
        SmallDisk(name="above the margin", options="size=80m", uploads=(
            Upload(path="/room", size=8 * MIB, expect=True),            # spills, and fits with the margin
            Upload(path="/over", size=24 * MIB, expect=True, answer=507),  # would cut into the margin
            Upload(path="/growing", size=24 * MIB, chunked=True, answer=507),  # does so as it grows
            Upload(path="/small", size=1000),
        )),
    ]

    def test_a_full_disk_refuses_the_body_or_ends_serving(self):
        for disk in self.SMALL_DISKS:
            with self.subTest(disk.name):
                root = tempfile.mkdtemp(prefix="echo-e2e-disk-")
                spool = os.path.join(root, "spool")
                os.mkdir(spool)
                try:
                    refusal = harness.private_tmpfs_refusal(disk.options, spool)
                    if refusal:
                        self.skipTest(refusal)
                    self.run_on_small_disk(root, spool, disk)
                finally:
                    shutil.rmtree(root, ignore_errors=True)

    def run_on_small_disk(self, root, spool, disk):
        # The server works in a tmpfs seen only by itself; what is left in it
        # when the server has gone is listed outside.
        script = ('mount -t tmpfs -o "$1" tmpfs "$2" && cd "$2" || exit 97\n'
                  'shift 2\n'
                  'trap \'kill -TERM $pid 2>/dev/null\' TERM\n'
                  '"$@" & pid=$!\n'
                  'wait $pid; rc=$?\n'
                  'while kill -0 $pid 2>/dev/null; do wait $pid; rc=$?; done\n'
                  'ls -A > ../left-behind\n'
                  'exit $rc\n')
        server, port = harness.start_wrapped(["unshare", "-m", "sh", "-c", script, "sh", disk.options, spool],
                                             cwd=root)
        rng = random.Random(11)
        try:
            expected = ""
            for up in disk.uploads:
                body = rng.randbytes(up.size)
                line = "Got a POST request for http://127.0.0.1:%d%s \n" % (port, up.path)
                with self.subTest(up.path), connect(port, timeout=60) as s:
                    reader = Reader(s)
                    if up.expect:
                        s.sendall(post(up.path, length=up.size, headers=["Expect: 100-continue"]))
                        first = reader.head_bytes()
                        if up.answer == 507:
                            # Refused before any body: no 100 Continue first.
                            self.assertTrue(first.startswith(b"HTTP/1.1 507 "), first)
                            reader.buf = first + reader.buf
                        else:
                            self.assertEqual(first, CONTINUE)
                            s.sendall(body)
                    else:
                        data = post(up.path, pieces=[body[i:i + 65536] for i in range(0, up.size, 65536)]) \
                            if up.chunked else post(up.path, body)
                        try:
                            s.sendall(data)
                        except OSError:
                            if up.answer == 200:
                                raise  # a refusal may close before the last bytes; an echo may not
                    if up.answer is None:
                        self.assertEqual(server.wait_exit(), disk.exit_status)
                        answer = b""
                        try:
                            answer = s.recv(65536)
                        except OSError:
                            pass
                        self.assertEqual(answer, b"", "a failed upload got an answer")
                        expected += line
                        continue
                    resp = reader.response()
                    self.assertEqual(resp.status, up.answer)
                    if up.answer == 200:
                        self.assertTrue(resp.body == body, "echo differs from the body")
                        expected += line
                    else:
                        self.assertEqual(resp.reason, "Insufficient Storage")
                        self.assertEqual(resp.header("Connection"), "close")
                        self.assertTrue(reader.closed())
                        if up.failure:
                            expected += line + up.failure
            if disk.failure:
                expected += disk.failure + CLEANUP
            else:
                # Serving went on through every refusal.
                self.assertEqual(request(port, "GET", "/last").body, GREETING)
                expected += "Got a GET request for http://127.0.0.1:%d/last \n" % port
                server.wait_for(expected)
            self.assertTrue(server.text().endswith(expected), server.text())
        finally:
            server.stop()
        with open(os.path.join(root, "left-behind")) as f:
            self.assertEqual(f.read(), "", "files left in the server's directory")


def drive_mixed_run(t, server, port):
    """Every kind of request and fault once, then the working directory goes
    and a POST ends serving. Returns the console."""
    rng = random.Random(9)
    t.assertEqual(request(port, "GET", "/mixed/get").body, GREETING)
    body = rng.randbytes(10000)
    t.assertEqual(request(port, "POST", "/mixed/length", body).body, body)
    chunks = [rng.randbytes(n) for n in (1, 3000, 70000)]
    t.assertEqual(harness.exchange(port, post("/mixed/chunked", pieces=chunks)).body, b"".join(chunks))
    t.assertEqual(request(port, "PUT", "/mixed/put", b"xyz").status, 501)
    t.assertEqual(harness.exchange(port, b"GET /\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 400)
    with connect(port) as s:
        s.sendall(get("/mixed/p1") + post("/mixed/p2", b"body") + raw("DELETE", "/mixed/p3")
                  + post("/mixed/p4", b"ok", headers=["Expect: 100-continue"])
                  + get("/mixed/p5", ["Connection: close"]))
        reader = Reader(s)
        got = [reader.response() for _ in range(5)]
        t.assertTrue(reader.closed())
    t.assertEqual([(r.status, r.body) for r in got],
                  [(200, GREETING), (200, b"body"), (501, b""), (200, b"ok"), (200, GREETING)])
    # The engine's own paths: the word to go on, a body past the memory
    # bound nobody reads, a broken chunk, a reset in a body it had spilled.
    with connect(port) as s:
        s.sendall(post("/mixed/continue", length=3, headers=["Expect: 100-continue"]))
        reader = Reader(s)
        t.assertEqual(reader.head_bytes(), CONTINUE)
        s.sendall(b"abc")
        t.assertEqual(reader.response().body, b"abc")
        s.sendall(raw("PUT", "/mixed/unread", rng.randbytes(2 * MIB)) + get("/mixed/kept"))
        t.assertEqual([reader.response().status for _ in range(2)], [501, 200])
    t.assertEqual(harness.exchange(port, post("/mixed/broken", headers=["Transfer-Encoding: chunked"])
                                   + b"5\r\nhello\r\nzz\r\n").status, 400)
    s = connect(port)
    s.sendall(post("/mixed/reset", b"r" * (512 * 1024), length=MIB))
    t.assertTrue(harness.wait_until(lambda: harness.engine_files(server)))
    harness.reset(s)
    t.assertTrue(harness.wait_until(lambda: not harness.engine_files(server)))
    s = connect(port)
    s.sendall(b"GET /mixed/half HTTP/1.1\r\nHo")
    harness.reset(s)
    t.assertEqual(request(port, "GET", "/mixed/last").body, GREETING)
    # Serving ends with an echo still waiting for its reader and a head
    # half sent: the shut-down gives back what they hold.
    stalled = connect(port, timeout=120)
    big = rng.randbytes(8 * 1024 * 1024)
    stalled.sendall(post("/mixed/stalled", big))
    # The program takes it once the engine has the whole body.
    server.wait_for("/mixed/stalled \n", timeout=120)
    half = connect(port)
    half.sendall(b"GET /mixed/never HTTP/1.1\r\nHost: 127.")
    t.assertEqual(request(port, "GET", "/mixed/after-stalled").body, GREETING)
    t.assertTrue(harness.wait_until(lambda: not harness.spool_files(server.cwd)))
    os.rmdir(server.cwd)
    with stalled, half, connect(port) as s:
        s.sendall(post("/mixed/end", b"end"))
        t.assertEqual(server.wait_exit(timeout=120), 3)  # the status that ended serving
    out = server.text()
    t.assertTrue(out.endswith("Got a POST request for http://127.0.0.1:%d/mixed/end \n"
                              "GetTempFileName failed with 3 \n" % port + CLEANUP), out)
    for path in ("get", "length", "chunked", "p2", "p4", "continue", "unread", "kept", "last", "stalled"):
        t.assertIn("/mixed/%s \n" % path, out)
    # What the engine refused or dropped mid-body, the program never saw.
    for path in ("broken", "reset"):
        t.assertNotIn("/mixed/%s \n" % path, out)
    return out


class OutOfDescriptors(unittest.TestCase):
    """Clients can fill the server's descriptor table; its own files must still open."""
    LIMIT = 64

    def setUp(self):
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit is not installed")
        self.server, self.port = harness.start_wrapped(["prlimit", "--nofile=%d:%d" % (self.LIMIT, self.LIMIT)])
        self.held = []

    def tearDown(self):
        for s in self.held:
            s.close()
        self.server.stop()

    def fill_with_connections(self):
        # One keep-alive connection after another, each served, until the
        # server turns one away: its table is full.
        for _ in range(self.LIMIT):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.settimeout(WAIT)
            s.connect(("127.0.0.1", self.port))
            s.sendall(get("/fill"))
            try:
                resp = Reader(s).response()
            except (EOFError, ConnectionResetError):
                s.close()
                return
            self.assertEqual(resp.body, GREETING)
            self.held.append(s)
        self.fail("the server took more connections than it has descriptors")

    def connections(self):
        return harness.descriptors(self.server.proc.pid)[1]

    def refused_and_gone(self, s):
        """Whether `s` got the engine's 503; if so, closes it and waits until
        the server has let its connection go."""
        try:
            start = s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except OSError:
            return False
        if not start.startswith(b"HTTP/1.1 503 "):
            return False
        resp = Reader(s).response()
        self.assertEqual(resp.header("Connection"), "close")
        before = self.connections()
        s.close()
        self.assertTrue(harness.wait_until(lambda: self.connections() < before))
        return True

    def test_full_table_leaves_room_for_the_spool_file_and_serving_goes_on(self):
        self.fill_with_connections()
        self.assertGreater(len(self.held), self.LIMIT // 2)
        first = Reader(self.held[0])
        body = os.urandom(100000)
        self.held[0].sendall(post("/full-table", body))
        self.assertEqual(first.response().body, body)
        # A body past the engine's memory bound needs a file of the engine's,
        # and the engine takes no descriptor from the program's reserve: with
        # the table full, that request is refused and its client closed,
        # unseen by the program.
        refused = self.held.pop(1)
        refused.sendall(post("/too-big", os.urandom(MIB)))
        self.assertTrue(self.refused_and_gone(refused))
        # Echoes nobody reads each want a descriptor for the rest of their
        # file, and their bodies one for the engine's file; when there is
        # none to spare, that client goes (refused, or dropped mid-echo), not
        # the server.
        big = os.urandom(6 * MIB)
        stalled = self.held[1:21]
        reached = 0
        for n, s in enumerate(stalled):
            line = "/stalled/%d \n" % n
            s.sendall(post("/stalled/%d" % n, big))
            self.assertTrue(harness.wait_until(
                lambda: line in self.server.text() or self.refused_and_gone(s)))
            reached += line in self.server.text()
            self.held[0].sendall(get("/between/%d" % n))
            self.assertEqual(first.response().body, GREETING)
        # A refusal gave its descriptor back, so the next body had one.
        self.assertGreater(reached, 0)
        self.held[0].sendall(post("/last", body))
        self.assertEqual(first.response().body, body)
        out = self.server.wait_for("/last \n")
        self.assertNotIn("HttpTerminate", out)
        self.assertNotIn("/too-big", out)
        failures = [line for line in out.splitlines() if not line.startswith(("Got a ", "HttpInitialize", "Create a"))]
        self.assertEqual(set(failures) - {"HttpSendResponseEntityBody failed 1229"}, set(), out)
        # Once the clients have gone, new ones are served again, bodies past
        # the memory bound included.
        for s in self.held:
            s.close()
        self.held = []
        self.assertTrue(harness.wait_until(lambda: self.connections() == 0))
        self.assertEqual(request(self.port, "GET", "/again").body, GREETING)
        self.assertEqual(request(self.port, "POST", "/big-again", big).body, big)
        self.assertEqual(harness.spool_files(self.server.cwd), [])


class NoLeak(unittest.TestCase):
    def mixed_run(self, wrapper, log, start_timeout):
        cwd = tempfile.mkdtemp(prefix="echo-e2e-mixed-")
        try:
            with open(log, "wb") as err:
                server, port = harness.start_wrapped(wrapper, cwd=cwd, stderr=err, timeout=start_timeout)
                try:
                    drive_mixed_run(self, server, port)
                finally:
                    server.stop()
        finally:
            shutil.rmtree(cwd, ignore_errors=True)
        with open(log, errors="replace") as f:
            return f.read()

    def test_mixed_run_ends_with_a_normal_exit(self):
        # A normal exit is what lets the sanitizer build's leak check run.
        with tempfile.TemporaryDirectory() as logs:
            errors = self.mixed_run([], os.path.join(logs, "stderr"), WAIT)
        self.assertNotIn("Sanitizer", errors)
        self.assertNotIn("runtime error", errors)

    def test_mixed_run_under_valgrind(self):
        if harness.sanitized_build():
            self.skipTest("valgrind does not run sanitized binaries; LeakSanitizer checks this build")
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")
        with tempfile.TemporaryDirectory() as logs:
            log = os.path.join(logs, "valgrind")
            self.mixed_run(["valgrind", "--tool=memcheck", "--leak-check=full",
                            "--errors-for-leak-kinds=definite,indirect",
                            "--show-leak-kinds=definite,indirect", "--error-exitcode=99",
                            "--track-fds=yes", "--log-file=" + log], os.path.join(logs, "stderr"), 120)
            with open(log, errors="replace") as f:
                report = f.read()
        # The exit status was already the status that ended serving (valgrind
        # would have made it 99 for an error); the report says why.
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors from 0 contexts")
        self.assertNotRegex(report, r"(definitely|indirectly) lost: [1-9]")
        # At exit the server holds only what it was started with: every
        # socket, spool file and the epoll instance have been closed.
        lines = [re.sub(r"^==\d+==\s*", "", line) for line in report.splitlines()]
        opened = [i for i, line in enumerate(lines) if re.match(r"Open .*descriptor \d+", line)]
        self.assertTrue(opened, report)  # the log file itself, at least
        for i in opened:
            self.assertIn("<inherited from parent>", lines[i + 1], report)


if __name__ == "__main__":
    unittest.main()


class BodiesAtOnce(unittest.TestCase):
    """Near a full disk, bodies coming in at once that each fit alone but not
    all together: the engine admits them first come, first served, in the
    order their heads completed, so the oldest are stored and echoed whole
    and the newer ones are refused with 507 (the program never hears of
    them), chunked or with a length. The server works in a 70 MiB tmpfs of
    its own: 6 MiB above the 64 MiB margin, less than a growing body's step
    ahead, so every chunked body grows a piece at a time. Each head waits
    for its 100 Continue, so the heads complete in order. The newer bodies
    send a head start, which the server takes in; then the oldest is sent
    whole, needing more room than is left, so the newest give it theirs; it
    is echoed, and its room is free again for the rest of the others, sent
    a piece of each in turn, where the older comes first again."""
    DISK = "size=70m"
    PIECE = 65536
    CASES = [
        ("four chunked", 3 * MIB // 2, (
            Upload(path="/first", size=4 * MIB, chunked=True),
            Upload(path="/second", size=4 * MIB, chunked=True),
            Upload(path="/third", size=4 * MIB, chunked=True, answer=507),
            Upload(path="/fourth", size=4 * MIB, chunked=True, answer=507),
        )),
        ("a length before chunked ones", MIB, (
            Upload(path="/length", size=4 * MIB),
            Upload(path="/chunked", size=4 * MIB, chunked=True),
            Upload(path="/later", size=4 * MIB, chunked=True, answer=507),
        )),
    ]

    def test_the_oldest_body_is_stored_and_the_newest_refused(self):
        root = tempfile.mkdtemp(prefix="echo-e2e-order-")
        spool = os.path.join(root, "spool")
        os.mkdir(spool)
        try:
            refusal = harness.private_tmpfs_refusal(self.DISK, spool)
            if refusal:
                self.skipTest(refusal)
            script = 'mount -t tmpfs -o "$1" tmpfs "$2" && cd "$2" || exit 97\nshift 2\nexec "$@"\n'
            server, port = harness.start_wrapped(["unshare", "-m", "sh", "-c", script, "sh", self.DISK, spool],
                                                 cwd=root)
            try:
                for name, head_start, uploads in self.CASES:
                    with self.subTest(name):
                        self.run_at_once(server, port, head_start, uploads)
            finally:
                server.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def pieces(self, up, body):
        """What goes on the wire for the body: (body bytes it carries, bytes)."""
        for at in range(0, len(body), self.PIECE):
            piece = body[at:at + self.PIECE]
            yield len(piece), (b"%x\r\n%s\r\n" % (len(piece), piece) if up.chunked else piece)
        if up.chunked:
            yield 0, b"0\r\n\r\n"

    @staticmethod
    def taken_in(port):
        """Every byte sent to `port` on loopback has been read by the server."""
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                tx, rx = (int(n, 16) for n in fields[4].split(":"))
                if int(fields[1].split(":")[1], 16) == port and rx:
                    return False
                if int(fields[2].split(":")[1], 16) == port and tx:
                    return False
        return True

    def run_at_once(self, server, port, head_start, uploads):
        rng = random.Random(len(uploads))
        bodies = [rng.randbytes(up.size) for up in uploads]
        sockets, readers, feeds = [], [], []
        sent = [0] * len(uploads)
        live = list(range(len(uploads)))

        def send_next(i):
            """The next piece of upload i; False once it is all sent, or its
            client has its answer (a refusal) and sends no more."""
            if select.select([sockets[i]], [], [], 0)[0]:
                return False
            carried, piece = next(feeds[i], (0, None))
            if piece is None:
                return False
            try:
                sockets[i].sendall(piece)
            except OSError:
                self.assertEqual(uploads[i].answer, 507, "an upload to be stored could not be sent")
                return False
            sent[i] += carried
            return True

        try:
            for up, body in zip(uploads, bodies):
                s = connect(port, timeout=60)
                sockets.append(s)
                readers.append(Reader(s))
                headers = ["Expect: 100-continue"] + (["Transfer-Encoding: chunked"] if up.chunked else [])
                s.sendall(post(up.path, length=None if up.chunked else up.size, headers=headers))
                self.assertEqual(readers[-1].head_bytes(), CONTINUE, up.path)
                feeds.append(self.pieces(up, body))
            rounds = max(up.size for up in uploads) // self.PIECE + 2
            # The newer ones' head start, taken in by the server.
            for i in range(1, len(uploads)):
                for _ in range(rounds):
                    if sent[i] >= head_start or not send_next(i):
                        break
            self.assertTrue(harness.wait_until(lambda: self.taken_in(port)), "the head starts were not taken in")
            # The oldest, whole, and its echo.
            for _ in range(rounds):
                if not send_next(0):
                    break
            self.assertEqual(sent[0], uploads[0].size)
            live.remove(0)
            resp = readers[0].response()
            self.assertEqual(resp.status, 200, uploads[0].path)
            self.assertTrue(resp.body == bodies[0], "echo differs from the body")
            # A piece of each of the rest in turn.
            for _ in range(rounds):
                for i in list(live):
                    if not send_next(i):
                        live.remove(i)
            self.assertEqual(live, [], "bodies still unsent")
            for up, body, reader in list(zip(uploads, bodies, readers))[1:]:
                with self.subTest(up.path):
                    resp = reader.response()
                    self.assertEqual(resp.status, up.answer)
                    if up.answer == 200:
                        self.assertTrue(resp.body == body, "echo differs from the body")
                    else:
                        self.assertEqual(resp.reason, "Insufficient Storage")
                        self.assertEqual(resp.header("Connection"), "close")
                        self.assertTrue(reader.closed())
        finally:
            for s in sockets:
                s.close()
        # The program heard of the stored ones alone.
        server.wait_for("".join("Got a POST request for http://127.0.0.1:%d%s \n" % (port, up.path)
                                for up in uploads if up.answer == 200))
        for up in uploads:
            line = "Got a POST request for http://127.0.0.1:%d%s \n" % (port, up.path)
            self.assertEqual(server.text().count(line), 1 if up.answer == 200 else 0, up.path)
