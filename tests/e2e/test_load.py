"""Load on the built binary: many connections at once, slow clients beside fast
ones, a client that never reads its echo. Loopback only, bounded in count and time."""

import heapq
import os
import random
import selectors
import socket
import threading
import time
import unittest

import harness
from harness import GET_ANSWER, WAIT, Reader, connect, echo_answer_head, get, post, request

HANG_GUARD = 240.0  # seconds; only a hang comes near it


def parse_get_answer(buf):
    """The length of the complete GET answer at the start of `buf`, or 0 if it is
    not all there yet; raises if what is there is not that answer."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return 0
    whole = end + 4 + len(harness.GREETING)
    if len(buf) < whole:
        return 0
    if not GET_ANSWER.fullmatch(bytes(buf[:whole])):
        raise AssertionError("not the GET answer: %r" % bytes(buf[:whole + 40]))
    return whole


class ManyConnections(unittest.TestCase):
    CONNECTIONS = 2000
    REQUESTS = 3  # keep-alive GETs on each

    def setUp(self):
        # The client and the server (which takes the hard limit) each need a
        # descriptor per connection, plus the server's reserve for its files.
        if harness.raise_open_file_limit(self.CONNECTIONS + 256) < self.CONNECTIONS + 256:
            self.skipTest("the open-file hard limit is below %d" % (self.CONNECTIONS + 256))
        self.server, self.port = harness.start("/")

    def tearDown(self):
        self.server.stop()

    def test_every_connection_open_at_once_gets_all_its_answers(self):
        sel = selectors.DefaultSelector()
        answered = [0] * self.CONNECTIONS
        buffers = [bytearray() for _ in range(self.CONNECTIONS)]
        socks = []
        first_round_done = 0
        waiting = []  # answered once, held open until every connection is
        peak_connections = 0
        deadline = time.monotonic() + HANG_GUARD

        def send_next(i):
            data = get("/load/%d/%d" % (i, answered[i]), host="127.0.0.1:%d" % self.port)
            self.assertEqual(socks[i].send(data), len(data))
            sel.modify(socks[i], selectors.EVENT_READ, i)

        try:
            for i in range(self.CONNECTIONS):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                socks.append(s)
                err = s.connect_ex(("127.0.0.1", self.port))
                self.assertIn(err, (0, 115), os.strerror(err))  # 115: in progress
                sel.register(s, selectors.EVENT_WRITE, i)

            finished = 0
            while finished < self.CONNECTIONS:
                self.assertLess(time.monotonic(), deadline, "load run hung; answered %d of %d"
                                % (sum(answered), self.CONNECTIONS * self.REQUESTS))
                for key, events in sel.select(timeout=1.0):
                    i = key.data
                    s = socks[i]
                    if events & selectors.EVENT_WRITE:
                        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        self.assertEqual(err, 0, "connect %d: %s" % (i, os.strerror(err)))
                        send_next(i)
                        continue
                    data = s.recv(65536)
                    self.assertTrue(data, "connection %d closed after %d answers" % (i, answered[i]))
                    buffers[i] += data
                    whole = parse_get_answer(buffers[i])
                    if not whole:
                        continue
                    # One request at a time per connection: nothing may follow.
                    self.assertEqual(len(buffers[i]), whole, "extra bytes on connection %d" % i)
                    buffers[i].clear()
                    answered[i] += 1
                    if answered[i] == self.REQUESTS:
                        sel.unregister(s)
                        s.close()
                        finished += 1
                    elif answered[i] == 1:
                        # Hold it open: the rest go only when all are connected at once.
                        sel.modify(s, selectors.EVENT_READ, i)
                        waiting.append(i)
                        first_round_done += 1
                        if first_round_done == self.CONNECTIONS:
                            peak_connections = harness.descriptors(self.server.proc.pid)[1]
                            for j in waiting:
                                send_next(j)
                    else:
                        send_next(i)
        finally:
            sel.close()
            for s in socks:
                s.close()

        self.assertEqual(answered, [self.REQUESTS] * self.CONNECTIONS)
        self.assertGreaterEqual(peak_connections, self.CONNECTIONS)
        total = self.CONNECTIONS * self.REQUESTS
        self.assertTrue(harness.wait_until(
            lambda: self.server.text().count("Got a GET request for http://127.0.0.1:%d/load/" % self.port) == total,
            timeout=60), "console shows %d GET lines of %d" % (self.server.text().count("Got a GET"), total))
        out = self.server.text()
        for i in (0, self.CONNECTIONS // 2, self.CONNECTIONS - 1):
            for j in range(self.REQUESTS):
                self.assertEqual(out.count("Got a GET request for http://127.0.0.1:%d/load/%d/%d \n"
                                           % (self.port, i, j)), 1)
        # Every client has gone: the server gives all their descriptors back.
        self.assertTrue(harness.wait_until(
            lambda: harness.descriptors(self.server.proc.pid)[1] == 0, timeout=60),
            "server still holds %d connections" % harness.descriptors(self.server.proc.pid)[1])
        self.assertEqual(request(self.port, "GET", "/after").body, harness.GREETING)


class Tricklers(unittest.TestCase):
    TRICKLERS = 100
    OTHERS = 40

    def setUp(self):
        self.server, self.port = harness.start("/")

    def tearDown(self):
        self.server.stop()

    def test_slow_heads_do_not_hold_up_other_clients(self):
        heads = [get("/trickle/%d" % i, host="127.0.0.1:%d" % self.port) for i in range(self.TRICKLERS)]
        socks = [connect(self.port) for _ in range(self.TRICKLERS)]
        sent = [0] * self.TRICKLERS
        rng = random.Random(11)
        started = threading.Event()   # every trickler has sent its first byte
        release = threading.Event()   # the others are done: the last byte may go
        failure = []

        def trickle():
            try:
                now = time.monotonic()
                due = [(now + rng.uniform(0.0, 0.05), i) for i in range(self.TRICKLERS)]
                heapq.heapify(due)
                held = []
                deadline = now + HANG_GUARD
                while due or held:
                    if time.monotonic() > deadline:
                        raise AssertionError("tricklers hung")
                    if release.is_set() and held:
                        t = time.monotonic()
                        for i in held:
                            heapq.heappush(due, (t, i))
                        held = []
                    if not due:
                        release.wait(0.05)
                        continue
                    when, i = heapq.heappop(due)
                    time.sleep(max(0.0, when - time.monotonic()))
                    socks[i].sendall(heads[i][sent[i]:sent[i] + 1])
                    sent[i] += 1
                    if all(sent):
                        started.set()
                    if sent[i] == len(heads[i]):
                        continue
                    if sent[i] == len(heads[i]) - 1 and not release.is_set():
                        held.append(i)  # the head stays incomplete until released
                        continue
                    heapq.heappush(due, (time.monotonic() + rng.uniform(0.05, 0.2), i))
            except Exception as e:  # reported by the test thread
                failure.append(e)
                started.set()

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            self.assertTrue(started.wait(WAIT))
            self.assertEqual(failure, [])
            # Other clients, fresh and keep-alive, GET and POST, while every
            # trickler is somewhere in its head.
            with connect(self.port) as kept:
                reader = Reader(kept)
                for n in range(self.OTHERS):
                    body = b"other %d " % n * (n + 1)
                    if n % 2:
                        resp = request(self.port, "POST", "/other/%d" % n, body)
                        self.assertEqual((resp.status, resp.body), (200, body))
                    else:
                        resp = request(self.port, "GET", "/other/%d" % n)
                        self.assertEqual((resp.status, resp.body), (200, harness.GREETING))
                    kept.sendall(get("/kept/%d" % n))
                    self.assertEqual(reader.response().body, harness.GREETING)
            # (The console comes through a pipe: an answer may arrive before its line.)
            self.assertTrue(harness.wait_until(
                lambda: self.server.text().count("/other/") == self.OTHERS), self.server.text())
            # All of that was answered with no trickler's head complete and
            # none of them answered or closed.
            self.assertTrue(all(0 < sent[i] < len(heads[i]) for i in range(self.TRICKLERS)), sent)
            self.assertNotIn("/trickle/", self.server.text())
            for s in socks:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    s.recv(1)
                s.setblocking(True)
        finally:
            release.set()
            thread.join(HANG_GUARD)
        self.assertFalse(thread.is_alive())
        self.assertEqual(failure, [])
        # Now that they are complete, every trickler is answered too.
        try:
            for i, s in enumerate(socks):
                resp = Reader(s).response()
                self.assertEqual((resp.status, resp.body), (200, harness.GREETING), i)
        finally:
            for s in socks:
                s.close()
        self.assertTrue(harness.wait_until(
            lambda: self.server.text().count("/trickle/") == self.TRICKLERS), self.server.text())
        out = self.server.text()
        for i in range(self.TRICKLERS):
            self.assertEqual(out.count("Got a GET request for http://127.0.0.1:%d/trickle/%d \n"
                                       % (self.port, i)), 1)


class UnreadEcho(unittest.TestCase):
    SIZE = 48 * 1024 * 1024

    def setUp(self):
        self.server, self.port = harness.start("/")

    def tearDown(self):
        self.server.stop()

    def test_a_large_echo_nobody_reads_does_not_hold_up_others(self):
        big = random.Random(5).randbytes(self.SIZE)
        stalled = connect(self.port, timeout=120)
        try:
            # Default buffers: they hold a small part of the echo. (A tiny
            # SO_RCVBUF set after connecting makes loopback TCP itself crawl.)
            stalled.sendall(post("/big", length=self.SIZE))
            stalled.sendall(big)
            self.server.wait_for("Got a POST request for http://127.0.0.1:%d/big \n" % self.port)
            # The whole body is in; its echo waits on a client that reads nothing.
            # Everyone else is served meanwhile, uploads included.
            rng = random.Random(6)
            for n in range(10):
                self.assertEqual(request(self.port, "GET", "/meanwhile/%d" % n).body, harness.GREETING)
                body = rng.randbytes(rng.choice([1, 5000, 300000]))
                resp = request(self.port, "POST", "/meanwhile/%d" % n, body)
                self.assertEqual((resp.status, resp.body), (200, body))
            self.assertTrue(harness.wait_until(
                lambda: self.server.text().count("/meanwhile/") == 20), self.server.text())
            # The echo was still waiting all along: the server holds the spool
            # file (deleted from the directory) until it is sent.
            self.assertEqual(self.spool_descriptors(), 1)
            # And the stalled client, reading at last, gets its whole echo.
            reader = Reader(stalled)
            while b"\r\n\r\n" not in reader.buf:
                reader._fill()
            head, rest = reader.buf.split(b"\r\n\r\n", 1)
            self.assertTrue(echo_answer_head(self.SIZE).fullmatch(head + b"\r\n\r\n"), head)
            got = bytearray(rest)
            while len(got) < self.SIZE:
                data = stalled.recv(1 << 20)
                self.assertTrue(data, "echo cut short at %d bytes" % len(got))
                got += data
            self.assertEqual(len(got), self.SIZE)
            self.assertTrue(got == big, "echo differs from the body")
        finally:
            stalled.close()
        self.assertTrue(harness.wait_until(lambda: not harness.spool_files(self.server.cwd)))
        self.assertTrue(harness.wait_until(lambda: self.spool_descriptors() == 0))

    def spool_descriptors(self):
        others = harness.descriptors(self.server.proc.pid)[0]
        return sum(1 for target in others if ".TMP" in target)


if __name__ == "__main__":
    unittest.main()
