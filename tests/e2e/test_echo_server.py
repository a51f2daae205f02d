"""End-to-end tests: the built echo-server binary on loopback."""

import os
import random
import re
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import (CLEANUP, GREETING, WAIT, DirectoryWatch, Reader, connect, exchange, get, post, raw,
                     request, spool_files, wait_until)


class CommandLine(unittest.TestCase):
    def run_server(self, args, timeout=WAIT, bindings=None):
        """Runs to the end; `bindings` is the TLS bindings file's text (none by default)."""
        with tempfile.TemporaryDirectory() as cwd:
            env = dict(os.environ, ECHO_TLS_BINDINGS="")
            if bindings is not None:
                env["ECHO_TLS_BINDINGS"] = os.path.join(cwd, "tls-bindings")
                with open(env["ECHO_TLS_BINDINGS"], "w") as f:
                    f.write(bindings)
            done = subprocess.run([harness.BINARY, *args], cwd=cwd, stdin=subprocess.DEVNULL, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        self.last_stderr = done.stderr.decode("utf-8", "replace")
        return done.returncode, done.stdout.decode("utf-8")

    def test_no_arguments_prints_usage_and_exits_255(self):
        rc, out = self.run_server([])
        self.assertEqual(rc, 255)
        self.assertEqual(out,
                         "%s: <Url1> [Url2] ... \n"
                         "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
                         "besides you must run CMD.exe as administrator \n" % harness.BINARY)

    def test_malformed_second_prefix_stops_start_up(self):
        port = harness.free_port()
        good = "http://127.0.0.1:%d/" % port
        rc, out = self.run_server([good, "http://127.0.0.1/no-port/"])
        self.assertEqual(rc, 87)
        self.assertRegex(out, r"^HttpInitialize Success\nCreate a Request Queue, Handle = \d+ ")
        self.assertTrue(out.endswith(
            "listening for requests on the following url: %s\n"
            "listening for requests on the following url: http://127.0.0.1/no-port/\n"
            "HttpAddUrl failed with 87 \n" % good + CLEANUP), out)

    def test_port_held_by_another_process(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        try:
            prefix = "http://127.0.0.1:%d/" % holder.getsockname()[1]
            rc, out = self.run_server([prefix])
        finally:
            holder.close()
        self.assertEqual(rc, 32)
        self.assertTrue(out.endswith("HttpAddUrl failed with 32 \n" + CLEANUP), out)

    def test_https_without_a_certificate_fails_when_the_default_is_off(self):
        prefix = "https://127.0.0.1:%d/" % harness.free_port()
        rc, out = self.run_server([prefix], bindings="# production\nself-signed off\n")
        self.assertEqual(rc, 50)
        self.assertTrue(out.endswith("HttpAddUrl failed with 50 \n" + CLEANUP), out)
        self.assertRegex(self.last_stderr, r"echo-server: %s: no certificate is bound to port \d+ in "
                                           r"\S+tls-bindings, and the self-signed default is off\n" % prefix)


class StartUp(unittest.TestCase):
    def test_start_up_lines_byte_for_byte(self):
        server, port = harness.start("/test/")
        try:
            out = server.text()
            self.assertRegex(out, r"^HttpInitialize Success\nCreate a Request Queue, Handle = \d+ "
                                  r"listening for requests on the following url: "
                                  r"http://127\.0\.0\.1:%d/test/\n$" % port)
        finally:
            server.stop()

    def test_usage_example_form_without_final_slash_registers(self):
        server, port = harness.start("/test")
        try:
            self.assertEqual(request(port, "GET", "/test").body, GREETING)
            self.assertEqual(request(port, "GET", "/test/x").body, GREETING)
            self.assertEqual(request(port, "GET", "/testing").status, 404)
        finally:
            server.stop()

    def test_two_prefixes_are_both_served(self):
        port2 = harness.free_port()
        second = "http://127.0.0.1:%d/b/" % port2
        server, port = harness.start("/a/", extra=(second,))
        try:
            self.assertTrue(harness.wait_listening(port2))
            self.assertEqual(request(port, "GET", "/a/x").body, GREETING)
            self.assertEqual(request(port2, "GET", "/b/y").body, GREETING)
            server.wait_for("Got a GET request for http://127.0.0.1:%d/a/x \n" % port)
            server.wait_for("Got a GET request for http://127.0.0.1:%d/b/y \n" % port2)
        finally:
            server.stop()


class Serving(unittest.TestCase):
    def setUp(self):
        self.server, self.port = harness.start("/")

    def tearDown(self):
        self.server.stop()

    def test_get_answers_the_greeting(self):
        resp = request(self.port, "GET", "/hello?x=1")
        self.assertEqual((resp.status, resp.reason), (200, "OK"))
        self.assertEqual(resp.header("Content-Type"), "text/html")
        self.assertEqual(resp.body, GREETING)
        self.server.wait_for("Got a GET request for http://127.0.0.1:%d/hello?x=1 \n" % self.port)

    def test_get_with_curl(self):
        out = subprocess.run(["curl", "-s", "-i", "--max-time", "10",
                              "http://127.0.0.1:%d/" % self.port],
                             stdout=subprocess.PIPE, check=True).stdout
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out)
        self.assertTrue(out.endswith(b"\r\n\r\n" + GREETING), out)

    def test_other_methods_get_501(self):
        for method in ["PUT", "DELETE", "OPTIONS", "HEAD", "PATCH", "BREW"]:
            with self.subTest(method=method):
                with connect(self.port) as s:
                    s.sendall(raw(method, "/m"))
                    reader = Reader(s)
                    resp = reader.response(head_only=True)
                    self.assertEqual((resp.status, resp.reason), (501, "Not Implemented"))
                    self.assertEqual(resp.header("Content-Type"), "text/html")
                    self.assertIn(resp.header("Content-Length"), (None, "0"))
                    # Nothing follows the head: the next response on this
                    # connection starts right away.
                    s.sendall(get("/"))
                    self.assertEqual(reader.response().body, GREETING)
                self.server.wait_for("Got a unknown request for http://127.0.0.1:%d/m \n" % self.port)

    def test_post_echoes_bodies_of_every_size(self):
        rng = random.Random(7)
        for size in [1, 2047, 2048, 2049, 3 * 2048 + 5, 5 * 1024 * 1024 + 3]:
            with self.subTest(size=size):
                body = rng.randbytes(size)
                resp = request(self.port, "POST", "/echo", body)
                self.assertEqual((resp.status, resp.reason), (200, "OK"))
                self.assertEqual(resp.header("Content-Length"), str(size))
                self.assertIsNone(resp.header("Content-Type"))
                self.assertEqual(resp.body, body)
        self.assertTrue(wait_until(lambda: not spool_files(self.server.cwd)))

    def test_post_without_body_answers_empty_200(self):
        resp = exchange(self.port, post("/e"))  # no Content-Length, no body
        self.assertEqual((resp.status, resp.reason, resp.body), (200, "OK", b""))
        self.assertIsNone(resp.header("Content-Type"))
        self.server.wait_for("Got a POST request for http://127.0.0.1:%d/e \n" % self.port)
        self.assertEqual(spool_files(self.server.cwd), [])

    def test_post_chunked_upload(self):
        pieces = [b"hello ", b"chunked ", os.urandom(5000), b"world"]
        resp = exchange(self.port, post("/c", pieces=pieces))
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, b"".join(pieces))
        self.assertEqual(resp.header("Content-Length"), str(len(b"".join(pieces))))

    def test_post_with_curl_chunked_file(self):
        data = os.urandom(300000)
        path = os.path.join(self.server.cwd, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-H", "Transfer-Encoding: chunked",
                              "--data-binary", "@" + path, "http://127.0.0.1:%d/up" % self.port],
                             stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(out, data)

    def test_temporary_file_appears_only_after_the_whole_body(self):
        # The engine reads a body ahead, whole, before the program sees its
        # request: while the upload is under way the program serves others
        # and has no spool file; it makes one once the body is complete, and
        # deletes it once the echo is handed over.
        body = os.urandom(100000)
        watch = DirectoryWatch(self.server.cwd)
        try:
            with connect(self.port) as s:
                s.sendall(post("/slow", length=len(body)))
                s.sendall(body[:1000])
                self.assertEqual(request(self.port, "GET", "/meanwhile").body, GREETING)
                self.server.wait_for("Got a GET request for http://127.0.0.1:%d/meanwhile \n" % self.port)
                self.assertNotIn("/slow", self.server.text())
                self.assertEqual(watch.events(), [])
                s.sendall(body[1000:])
                resp = Reader(s).response()
            self.assertEqual(resp.body, body)
            self.assertTrue(wait_until(lambda: len(watch.events()) == 2), watch.events())
            (made, name), removed = watch.events()
            self.assertEqual((made, removed), ("made", ("removed", name)))
            self.assertRegex(name, r"^New[0-9A-F]{1,4}\.TMP$")
            self.assertEqual(spool_files(self.server.cwd), [])
        finally:
            watch.close()

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        with connect(self.port) as s:
            reader = Reader(s)
            for i in range(3):
                s.sendall(get("/k"))
                self.assertEqual(reader.response().body, GREETING)
                s.sendall(post("/k", b"ab%d" % i))
                self.assertEqual(reader.response().body, b"ab%d" % i)

    def test_pipelined_requests_are_answered_in_order(self):
        burst = get("/1") + post("/2", b"body") + raw("PUT", "/3", b"xx") + get("/4", ["Connection: close"])
        with connect(self.port) as s:
            s.sendall(burst)
            reader = Reader(s)
            got = [reader.response() for _ in range(4)]
            self.assertTrue(reader.closed())
        self.assertEqual([r.status for r in got], [200, 200, 501, 200])
        self.assertEqual([r.body for r in got], [GREETING, b"body", b"", GREETING])
        self.server.wait_for("Got a GET request for http://127.0.0.1:%d/4 \n" % self.port)

    def test_http_1_0_is_answered_and_closed(self):
        with connect(self.port) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reader = Reader(s)
            resp = reader.response()
            self.assertEqual(resp.body, GREETING)
            self.assertTrue(reader.closed())

    def test_large_request_head_is_served(self):
        # Headers larger than the request buffer the loop starts with.
        headers = ["X-Filler-%d: %s" % (i, "v" * 100) for i in range(40)]
        resp = request(self.port, "GET", "/big", headers=headers)
        self.assertEqual(resp.body, GREETING)
        self.assertEqual(request(self.port, "GET", "/after").body, GREETING)
        out = self.server.wait_for("Got a GET request for http://127.0.0.1:%d/after \n" % self.port)
        self.assertEqual(out.count("Got a GET request for http://127.0.0.1:%d/big \n" % self.port), 1)

    def test_malformed_requests_are_refused_and_serving_goes_on(self):
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", 400),                      # no Host
            (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
            (b"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
            (b"GET /%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 431),
            (b"GET /nowhere HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 400),
        ]
        for data, status in cases:
            with self.subTest(request=data[:40]):
                self.assertEqual(exchange(self.port, data).status, status)
        self.assertEqual(request(self.port, "GET", "/").body, GREETING)
        self.assertNotIn("unknown", self.server.text())

    def test_client_leaving_mid_upload_does_not_stop_the_server(self):
        # A body is read whole before the program sees its request, so a
        # client that leaves mid-upload (closing, or ending only its sending
        # side) is dropped by the engine: the program never hears of it, no
        # console line, no spool file, and nothing is sent to that client.
        for how in ["close", "shutdown"]:
            with self.subTest(how):
                watch = DirectoryWatch(self.server.cwd)
                path = "/gone/" + how
                try:
                    s = connect(self.port)
                    s.sendall(post(path, length=100000))
                    s.sendall(b"x" * 5000)
                    self.assertTrue(wait_until(lambda: harness.descriptors(self.server.proc.pid)[1] == 1))
                    if how == "close":
                        s.close()
                    else:
                        s.shutdown(socket.SHUT_WR)
                        # Closed without a byte of answer.
                        self.assertTrue(Reader(s).closed())
                        s.close()
                    self.assertTrue(wait_until(lambda: harness.descriptors(self.server.proc.pid)[1] == 0))
                    self.assertEqual(request(self.port, "GET", "/still").body, GREETING)
                    still = "Got a GET request for http://127.0.0.1:%d/still \n" % self.port
                    out = self.server.wait_for(still)
                    self.assertNotIn(path, out)
                    self.assertNotIn("failed", out)
                    self.assertEqual(watch.events(), [])
                finally:
                    watch.close()
        self.assertNotIn("HttpTerminate", self.server.text())

    def test_a_stalled_reader_does_not_hold_up_others(self):
        big = os.urandom(8 * 1024 * 1024)
        stalled = connect(self.port)
        try:
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.sendall(post("/big", length=len(big)))
            stalled.sendall(big)
            # The stalled client reads nothing; another client is still served.
            self.server.wait_for("Got a POST request for http://127.0.0.1:%d/big \n" % self.port)
            self.assertEqual(request(self.port, "GET", "/other").body, GREETING)
        finally:
            stalled.close()


class ServingEnds(unittest.TestCase):
    def test_a_failed_spool_ends_serving_with_its_status(self):
        cwd = tempfile.mkdtemp(prefix="echo-e2e-gone-")
        server, port = harness.start(cwd=cwd)
        try:
            os.rmdir(cwd)  # the working directory is gone: no temporary file can be made
            with connect(port) as s:
                # What needs no file is still answered, on the same connection.
                reader = Reader(s)
                s.sendall(get("/first"))
                self.assertEqual(reader.response().body, GREETING)
                s.sendall(post("/empty"))
                self.assertEqual(reader.response().body, b"")
                s.sendall(post("/", b"hello"))
                # Serving ended on a failure: the exit status says which.
                self.assertEqual(server.wait_exit(), 3)
            out = server.text()
            # The kernel layer reports a directory that is gone as a path not found (3).
            self.assertRegex(out, r"Got a POST request for http://127\.0\.0\.1:%d/empty \n"
                                  r"Got a POST request for http://127\.0\.0\.1:%d/ \n"
                                  r"GetTempFileName failed with 3 \n" % (port, port) + re.escape(CLEANUP) + "$")
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
