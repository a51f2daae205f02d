"""The console never holds serving up: the server's standard output is a pipe
the test leaves unread while it sends requests, then reads. Loopback only,
bounded in count and time."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import CLEANUP, GREETING, WAIT, Reader, connect, get, post

PADDING = "p" * 1000  # makes each console line about 1 KB
DROPPED = re.compile(r"echo-server: console output was blocked: (\d+) messages? dropped\n")


class UnreadOutput(unittest.TestCase):
    def start_server(self, cwd):
        """A server whose stdout is read only up to its start-up lines; its
        stderr is read throughout."""
        for _ in range(5):
            port = harness.free_port()
            proc = subprocess.Popen([harness.BINARY, "http://127.0.0.1:%d/" % port], cwd=cwd,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            out, err = harness.PipeReader(proc.stdout), harness.PipeReader(proc.stderr)
            err.start()
            out.read_until(b"listening for requests on the following url: ")
            out.read_until(b"\n")
            if b"HttpAddUrl failed with 32" in out.data:
                out.start()
                proc.wait(WAIT)
                out.join(WAIT)
                proc.stdout.close()
                proc.stderr.close()
                continue
            self.addCleanup(self.stop, proc, out)
            self.assertTrue(harness.wait_listening(port))
            return proc, out, err, port
        raise AssertionError("no free port found")

    def stop(self, proc, out):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(WAIT)
        if not out.started():
            out.start()  # drains the pipe so its end can be closed
        out.join(WAIT)
        proc.stdout.close()
        proc.stderr.close()

    def line(self, port, i):
        return "Got a GET request for http://127.0.0.1:%d/console/%04d/%s \n" % (port, i, PADDING)

    def send_gets(self, port, count):
        """`count` keep-alive GETs, each to be answered within WAIT."""
        with connect(port) as s:
            reader = Reader(s)
            for i in range(count):
                s.sendall(get("/console/%04d/%s" % (i, PADDING)))
                resp = reader.response()
                self.assertEqual((resp.status, resp.body), (200, GREETING), i)

    def test_requests_are_answered_while_nobody_reads_and_the_kept_lines_come_in_order(self):
        cwd = tempfile.mkdtemp(prefix="echo-e2e-console-")
        self.addCleanup(shutil.rmtree, cwd, True)
        proc, out, err, port = self.start_server(cwd)
        start_up = len(out.data)

        # 2 MB of console lines: past the pipe and past what is kept. Any
        # answer that waits for the console times the request out.
        requests = 2000
        self.send_gets(port, requests)

        # The reader comes back: what was kept arrives, then the count.
        out.start()
        errors = err.wait_for(lambda data: DROPPED.search(data.decode("utf-8")),
                              "the count of dropped messages")
        dropped = int(DROPPED.search(errors).group(1))
        after = "Got a GET request for http://127.0.0.1:%d/console/after \n" % port
        with connect(port) as s:
            s.sendall(get("/console/after"))
            self.assertEqual(Reader(s).response().body, GREETING)
        text = out.wait_for(lambda data: data.endswith(after.encode()), repr(after))[start_up:]

        lines = text.splitlines(keepends=True)
        self.assertEqual(lines[-1], after)
        previous = -1
        for got in lines[:-1]:
            m = re.match(r"Got a GET request for http://127\.0\.0\.1:\d+/console/(\d{4})/", got)
            self.assertIsNotNone(m, got[:80])
            i = int(m.group(1))
            self.assertGreater(i, previous, "lines out of order")
            self.assertEqual(got, self.line(port, i))
            previous = i
        self.assertGreater(dropped, 0)
        self.assertEqual(len(lines) - 1 + dropped, requests)
        self.assertEqual(DROPPED.sub("", errors), "")

    def test_kept_lines_and_the_shutdown_lines_arrive_when_serving_ends(self):
        cwd = tempfile.mkdtemp(prefix="echo-e2e-console-")
        proc, out, err, port = self.start_server(cwd)
        start_up = len(out.data)

        # 300 KB: more than the pipe holds, less than is kept.
        requests = 300
        self.send_gets(port, requests)
        os.rmdir(cwd)  # the next upload finds no directory for its file: serving ends
        with connect(port) as s:
            s.sendall(post("/", b"hello"))
            # The exit waits for the console; the reader comes within that wait.
            time.sleep(0.5)
            out.start()
            self.assertEqual(proc.wait(WAIT), 3)  # the status that ended serving
        out.join(WAIT)
        expected = "".join(self.line(port, i) for i in range(requests))
        expected += ("Got a POST request for http://127.0.0.1:%d/ \n" % port +
                     "GetTempFileName failed with 3 \n" + CLEANUP)
        self.assertTrue(out.data.decode("utf-8")[start_up:] == expected,
                        "console ends with %r" % out.data[-300:])
        err.join(WAIT)
        self.assertEqual(err.data, b"")


if __name__ == "__main__":
    unittest.main()
