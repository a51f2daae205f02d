"""Several servers on one port (ECHO_REUSE_PORT=1): each registers, the
kernel spreads new connections across them, and each stays whole: its own
console lines, its own spool files in a shared working directory."""

import os
import random
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness

WAIT = harness.WAIT
SHARING = dict(os.environ, ECHO_REUSE_PORT="1")
GET_LINE = re.compile(r"^Got a GET request for (\S+) $", re.M)
POST_LINE = re.compile(r"^Got a POST request for (\S+) $", re.M)


def started(prefix, cwd, env):
    """A server on `prefix`, once it has said it listens."""
    server = harness.Server([prefix], cwd=cwd, env=env, stderr=subprocess.PIPE)
    server.wait_for("listening for requests on the following url: %s\n" % prefix)
    return server


def run_to_end(prefix, env):
    """Runs a server that is expected to fail registering: its status, console and standard error."""
    cwd = tempfile.mkdtemp(prefix="echo-e2e-")
    try:
        proc = subprocess.run([harness.BINARY, prefix], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=WAIT)
    finally:
        shutil.rmtree(cwd, ignore_errors=True)
    return proc.returncode, proc.stdout, proc.stderr


class Group:
    """`count` servers on one port, each in its own directory unless `cwd` is given."""

    def __init__(self, count, cwd=None):
        self.servers = []
        for _ in range(5):
            self.port = harness.free_port()
            self.prefix = "http://127.0.0.1:%d/" % self.port
            try:
                for _ in range(count):
                    self.servers.append(started(self.prefix, cwd, SHARING))
                if harness.wait_listening(self.port):
                    return
            except AssertionError:
                # The port picked was taken by somebody else meanwhile: try another.
                self.stop()
        raise AssertionError("no port could be shared")

    def stop(self):
        for s in self.servers:
            s.stop()
            s.proc.stderr.close()
        self.servers = []


class PortSharing(unittest.TestCase):
    def test_servers_on_one_port_all_serve_and_each_prints_its_own_lines(self):
        for count in (2, 3):
            with self.subTest(servers=count):
                group = Group(count)
                try:
                    requests = 120 * count
                    for _ in range(requests):
                        answer = harness.request(group.port, "GET")
                        self.assertEqual((answer.status, answer.body), (200, harness.GREETING))
                    # A server's lines reach its console by the time it next
                    # waits for input, so shortly after the last answer.
                    counts = lambda: [len(GET_LINE.findall(s.text())) for s in group.servers]
                    harness.wait_until(lambda: sum(counts()) >= requests)
                    counts = counts()
                    self.assertEqual(sum(counts), requests, counts)
                    # 120 connections per server, each landing on one of them
                    # by the hash of its port: none is left out.
                    self.assertTrue(all(c > 0 for c in counts), counts)
                    for s in group.servers:
                        self.assertEqual(set(GET_LINE.findall(s.text())), {group.prefix})
                finally:
                    group.stop()

    def test_without_the_setting_a_port_in_use_is_refused(self):
        # (setting of the server holding the port, setting of the second)
        cases = [(SHARING, dict(os.environ)), (dict(os.environ), SHARING),
                 (dict(os.environ, ECHO_REUSE_PORT="0"), dict(os.environ, ECHO_REUSE_PORT="0"))]
        for first, second in cases:
            with self.subTest(first=first.get("ECHO_REUSE_PORT"), second=second.get("ECHO_REUSE_PORT")):
                holder, port = harness.start(env=first, stderr=subprocess.PIPE)
                try:
                    rc, out, err = run_to_end("http://127.0.0.1:%d/" % port, second)
                    self.assertEqual(rc, 32, out + err)
                    self.assertTrue(out.endswith("HttpAddUrl failed with 32 \n" + harness.CLEANUP), out)
                    self.assertIn("port %d is in use" % port, err)
                    # The holder goes on serving.
                    self.assertEqual(harness.request(port, "GET").body, harness.GREETING)
                finally:
                    holder.stop()
                    holder.proc.stderr.close()

    def test_a_value_other_than_0_or_1_is_refused(self):
        for value in ("yes", "true", "2", " 1", "on"):
            with self.subTest(value=value):
                prefix = "http://127.0.0.1:%d/" % harness.free_port()
                rc, out, err = run_to_end(prefix, dict(os.environ, ECHO_REUSE_PORT=value))
                self.assertEqual(rc, 87, out + err)
                self.assertTrue(out.endswith("HttpAddUrl failed with 87 \n" + harness.CLEANUP), out)
                self.assertEqual(err, "echo-server: %s: ECHO_REUSE_PORT must be 1 (share the port with "
                                      "this user's other servers) or 0\n" % prefix)


class SharedDirectory(unittest.TestCase):
    """Servers sharing one working directory: their spool files never collide,
    their error-log lines to one file stay whole."""

    SERVERS = 8
    CONNECTIONS = 64
    POSTS_PER_CONNECTION = 2000 // 8 if not harness.sanitized_build() else 60

    def test_every_echo_is_intact(self):
        directory = tempfile.mkdtemp(prefix="echo-e2e-shared-")
        group = Group(self.SERVERS, cwd=directory)
        failures, lock = [], threading.Lock()

        def client(seed):
            rng = random.Random(seed)
            try:
                with harness.connect(group.port) as s:
                    reader = harness.Reader(s)
                    for n in range(self.POSTS_PER_CONNECTION):
                        body = (b"%d/%d:" % (seed, n)) + rng.randbytes(rng.randrange(1, 16384))
                        s.sendall(harness.post("/", body, host="127.0.0.1:%d" % group.port))
                        answer = reader.response()
                        if answer.status != 200 or answer.body != body:
                            raise AssertionError("echo %d of connection %d: status %d, %d bytes back of %d"
                                                 % (n, seed, answer.status, len(answer.body), len(body)))
            except (AssertionError, OSError, EOFError) as e:
                with lock:
                    failures.append("connection %d: %s" % (seed, e))

        try:
            threads = [threading.Thread(target=client, args=(i,)) for i in range(self.CONNECTIONS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            self.assertEqual(failures, [])
            posts = self.CONNECTIONS * self.POSTS_PER_CONNECTION
            counts = lambda: [len(POST_LINE.findall(s.text())) for s in group.servers]
            harness.wait_until(lambda: sum(counts()) >= posts)
            counts = counts()
            self.assertEqual(sum(counts), posts, counts)
            self.assertGreater(sum(1 for c in counts if c > 0), 1, counts)
            # Every spool file was removed by the server that made it.
            harness.wait_until(lambda: harness.spool_files(directory) == [])
            self.assertEqual(harness.spool_files(directory), [])
        finally:
            group.stop()
            shutil.rmtree(directory, ignore_errors=True)

    def test_error_log_lines_from_every_server_stay_whole(self):
        directory = tempfile.mkdtemp(prefix="echo-e2e-shared-")
        log = os.path.join(directory, "errors.log")
        env = dict(SHARING, ECHO_ERROR_LOG=log)
        servers, requests = [], 1600
        try:
            for _ in range(5):
                port = harness.free_port()
                try:
                    for _ in range(4):
                        servers.append(started("http://127.0.0.1:%d/in/" % port, directory, env))
                    break
                except AssertionError:
                    for s in servers:
                        s.stop()
                    servers = []
            self.assertEqual(len(servers), 4)

            def client(first):
                # Each a 404 the engine answers and logs, its path naming it.
                for n in range(first, requests, 16):
                    pad = "p" * (n % 200)
                    answer = harness.request(port, "GET", "/out/%d/%s" % (n, pad), headers=("Connection: close",))
                    if answer.status != 404:
                        raise AssertionError("request %d: %d" % (n, answer.status))

            threads = [threading.Thread(target=client, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
            # Any whole line of the log's form; the 404s name their request.
            whole = re.compile(r'^\S+Z client=127\.0\.0\.1:\d+ local=127\.0\.0\.1:%d '
                               r'request=(-|"[^"]*") status=(\d+|-) reason="[^"]+"$' % port)
            refused = re.compile(r'request="GET /out/(\d+)/(p*) HTTP/1\.1" status=404 ')

            def logged():
                with open(log) as f:
                    return f.read().split("\n")

            harness.wait_until(lambda: sum(1 for t in logged() if refused.search(t)) >= requests)
            lines = logged()
            self.assertEqual(lines[-1], "")
            seen = []
            for text in lines[:-1]:
                self.assertRegex(text, whole)
                m = refused.search(text)
                if m:
                    self.assertEqual(len(m.group(2)), int(m.group(1)) % 200, text)
                    seen.append(int(m.group(1)))
            self.assertEqual(sorted(seen), list(range(requests)))
        finally:
            for s in servers:
                s.stop()
                s.proc.stderr.close()
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
