"""What the operator sees of the built binary: --help and --version, the exit
status once serving has ended, and uploads that don't fit (a file size
limit, a full disk) refused to their client alone while serving goes on.
Loopback only, bounded in count and time."""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import CLEANUP, GREETING, WAIT, Reader, connect, post, request

SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

USAGE = ("%s: <Url1> [Url2] ... \n"
         "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
         "besides you must run CMD.exe as administrator \n")


def project_version():
    """The version CMake's project() declares, as the build passes it on."""
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*\w+\s+VERSION\s+(\d+\.\d+\.\d+)", f.read())
    assert m, "no VERSION in the top CMakeLists.txt's project()"
    return m.group(1)


def ipv6_loopback():
    """Whether ::1 can be listened on here."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class StartScript(unittest.TestCase):
    """packaging/start, run with the build replaced by the built binary (a
    stand-in cmake, install-deps that has nothing to install) and its port
    8080 replaced by a free one, so the test can't meet another server."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="echo-start-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        self.port = harness.free_port()
        os.makedirs(os.path.join(self.tree, "packaging"))
        os.makedirs(os.path.join(self.tree, "build-release"))
        os.makedirs(os.path.join(self.tree, "bin"))
        with open(os.path.join(SOURCE_ROOT, "packaging", "start")) as f:
            script = f.read()
        self.assertIn(":8080/", script)
        with open(os.path.join(self.tree, "packaging", "start"), "w") as f:
            f.write(script.replace(":8080/", ":%d/" % self.port))
        shutil.copy(os.path.join(SOURCE_ROOT, "packaging", "jobs.sh"), os.path.join(self.tree, "packaging"))
        for stub in ("packaging/install-deps", "bin/cmake"):
            path = os.path.join(self.tree, stub)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        open(os.path.join(self.tree, "build-release", "CMakeCache.txt"), "w").close()
        os.symlink(os.path.abspath(harness.BINARY), os.path.join(self.tree, "build-release", "echo-server"))

    def start(self, *args, env=()):
        environment = dict(os.environ, PATH=os.path.join(self.tree, "bin") + os.pathsep + os.environ["PATH"])
        environment.pop("JOBS", None)
        environment.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
        environment.update(env)
        proc = subprocess.Popen(["bash", os.path.join(self.tree, "packaging", "start"), *args], cwd=self.tree,
                                env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()
        proc.stderr.close()

    def test_without_prefixes_it_answers_what_a_person_types_for_loopback(self):
        proc = self.start()
        console = harness.PipeReader(proc.stdout).start()
        hosts = ["localhost", "127.0.0.1"] + (["[::1]"] if ipv6_loopback() else [])
        for host in hosts:
            console.wait_for(lambda data, h=host: ("url: http://%s:%d/\n" % (h, self.port)).encode() in data,
                             "%s registered" % host, WAIT)
        for host in hosts:
            with self.subTest(host):
                url = "http://%s:%d/hello" % (host, self.port)
                done = subprocess.run(["curl", "-sS", "-g", "--max-time", str(WAIT), url],
                                      capture_output=True, timeout=WAIT + 5)
                self.assertEqual(done.stdout, GREETING, done.stderr)
                console.wait_for(lambda data, u=url: ("Got a GET request for %s \n" % u).encode() in data,
                                 "the GET of %s" % url, WAIT)
        # The URLs to open went to standard error, before the server started;
        # standard output is the server's alone.
        proc.send_signal(signal.SIGTERM)
        proc.wait(WAIT)
        said = proc.stderr.read().decode()
        self.assertEqual(said, "echo-server: open\n" + "".join(
            "  http://%s:%d/\n" % (h, self.port) for h in hosts))
        console.join(WAIT)
        self.assertTrue(console.text().startswith("HttpInitialize Success\n"), console.text()[:200])

    def test_prefixes_given_replace_the_default(self):
        proc = self.start("http://127.0.0.1:%d/only/" % self.port)
        console = harness.PipeReader(proc.stdout).start()
        console.wait_for(lambda data: b"url: http://127.0.0.1:%d/only/\n" % self.port in data, "registered", WAIT)
        for url, status in (("http://127.0.0.1:%d/only/x" % self.port, "200"),
                            ("http://localhost:%d/only/x" % self.port, "400")):
            with self.subTest(url):
                done = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                       str(WAIT), url], capture_output=True, timeout=WAIT + 5)
                self.assertEqual(done.stdout.decode(), status, done.stderr)
        self.assertNotIn("localhost", console.text())

    def test_a_jobs_value_that_is_no_count_is_refused_before_anything_runs(self):
        for name, value in (("JOBS", "0"), ("JOBS", "many"), ("CMAKE_BUILD_PARALLEL_LEVEL", "-3")):
            with self.subTest(name=name, value=value):
                proc = self.start(env={name: value})
                self.assertEqual(proc.wait(WAIT), 2)
                self.assertIn("must be a positive whole number, not '%s'" % value, proc.stderr.read().decode())
                self.assertEqual(proc.stdout.read(), b"")


class Options(unittest.TestCase):
    def run_binary(self, args):
        """Runs the binary on `args` while another socket holds the port of a
        prefix given with them; returns (status, stdout, stderr, files left)."""
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        prefix = "http://127.0.0.1:%d/" % holder.getsockname()[1]
        try:
            with tempfile.TemporaryDirectory() as cwd:
                done = subprocess.run([harness.BINARY, *[prefix if a == "PREFIX" else a for a in args]],
                                      cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=WAIT)
                left = os.listdir(cwd)
        finally:
            holder.close()
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8"), left

    def test_help_and_version_exit_0_before_any_port_is_touched(self):
        version = "echo-server %s\n" % project_version()
        usage = USAGE % harness.BINARY
        # A prefix whose port is held: had the server tried to listen, it would
        # have said "HttpAddUrl failed with 32" and exited 32.
        cases = [
            (["--help"], usage),
            (["-h"], usage),
            (["--version"], version),
            (["PREFIX", "--help"], usage),
            (["--version", "PREFIX"], version),
            (["-h", "--version"], usage),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                rc, out, err, left = self.run_binary(args)
                self.assertEqual(rc, 0, out + err)
                self.assertEqual(out, expected)
                self.assertEqual(err, "")
                self.assertEqual(left, [])

    def test_an_argument_that_is_no_option_is_still_a_prefix(self):
        rc, out, _, _ = self.run_binary(["--verbose"])
        self.assertEqual(rc, 87)
        self.assertIn("listening for requests on the following url: --verbose\n"
                      "HttpAddUrl failed with 87 \n", out)


class ServingEnds(unittest.TestCase):
    def test_the_exit_status_is_the_failure_that_ended_serving(self):
        cwd = tempfile.mkdtemp(prefix="echo-e2e-gone-")
        with tempfile.TemporaryFile() as err:
            server, port = harness.start(cwd=cwd, stderr=err)
            try:
                os.rmdir(cwd)  # no temporary file can be made any more
                self.assertEqual(request(port, "GET", "/before").body, GREETING)
                with connect(port) as s:
                    s.sendall(post("/", b"hello"))
                    # GetTempFileName fails with 3 (the path is gone): no single
                    # request's fault, so serving ends, and says so in its status.
                    self.assertEqual(server.wait_exit(), 3)
                self.assertTrue(server.text().endswith(
                    "Got a POST request for http://127.0.0.1:%d/ \n"
                    "GetTempFileName failed with 3 \n" % port + CLEANUP), server.text())
                # Standard output told it all; standard error has nothing to add.
                err.seek(0)
                self.assertEqual(err.read(), b"")
            finally:
                server.stop()


def refused(t, port, path, body):
    """POSTs `body`; returns the answer, after checking that it was no echo
    and closed the connection, as it said it would."""
    with connect(port) as s:
        s.sendall(post(path, body))
        reader = Reader(s)
        resp = reader.response()
        t.assertNotEqual(resp.status, 200, "the body was echoed: nothing stopped it")
        t.assertEqual(resp.header("Connection"), "close")
        t.assertTrue(reader.closed(), "the refusal left the connection open")
    return resp


def still_serving(t, server, port, label):
    """A GET and a small POST are served as ever, and no spool file is left."""
    t.assertIsNone(server.proc.poll(), "the server has gone:\n" + server.text())
    t.assertEqual(request(port, "GET", "/after-" + label).body, GREETING)
    small = os.urandom(8 * 1024)
    resp = request(port, "POST", "/small-" + label, small)
    t.assertEqual((resp.status, resp.body), (200, small))


class FileSizeLimit(unittest.TestCase):
    """The server runs under a file size limit (as `ulimit -f` sets one)."""

    # (limit, body size, answer, console lines the refused POST leaves)
    CASES = [
        # The engine keeps a body above 256 KiB in memory only up to that, and
        # spills the rest to its own unnamed file before the server sees the
        # request. At 1 MiB that file crosses the limit first: the engine's
        # write fails with EFBIG, which the kernel layer reports as 223, file
        # too large, and the engine refuses the body with 413 as the server
        # would. The server never hears of the request.
        (1 << 20, 2 << 20, (413, "Content Too Large"), ""),
        # A 200 KiB body stays in the engine's memory; the server's own spool
        # file crosses a 64 KiB limit: WriteFile fails with 223, and that
        # client alone gets 413.
        (64 << 10, 200 << 10, (413, "Content Too Large"),
         "Got a POST request for http://127.0.0.1:{port}/big \nWriteFile failed with 223 \n"),
    ]

    def start_limited(self, limit):
        # Set in the child just before the server starts. Python ignores
        # SIGXFSZ and exec would pass that on: back to the default (killing),
        # as under a shell's `ulimit -f`, so only the server's own handling
        # keeps it alive.
        wrapper = [sys.executable, "-c",
                   "import os, resource, signal, sys\n"
                   "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
                   "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), hard))\n"
                   "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                   "os.execvp(sys.argv[2], sys.argv[2:])\n",
                   str(limit)]
        return harness.start_wrapped(wrapper)

    def test_a_body_past_the_limit_is_refused_and_serving_goes_on(self):
        hard = resource_hard_limit()
        for limit, size, answer, lines in self.CASES:
            with self.subTest(limit=limit, body=size):
                if hard is not None and hard < limit:
                    self.skipTest("the hard file size limit is below %d" % limit)
                server, port = self.start_limited(limit)
                try:
                    before = len(server.text())
                    resp = refused(self, port, "/big", os.urandom(size))
                    self.assertEqual((resp.status, resp.reason, resp.body), (*answer, b""))
                    still_serving(self, server, port, "limit")
                    # The last echo's file goes once its answer is sent.
                    self.assertTrue(harness.wait_until(lambda: not harness.spool_files(server.cwd)),
                                    harness.spool_files(server.cwd))
                    expected = (lines.format(port=port) +
                                "Got a GET request for http://127.0.0.1:%d/after-limit \n"
                                "Got a POST request for http://127.0.0.1:%d/small-limit \n" % (port, port))
                    # Console lines may trail the answers through the pipe.
                    server.wait_for(expected.splitlines()[-1])
                    self.assertEqual(server.text()[before:], expected)
                finally:
                    server.stop()


def resource_hard_limit():
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    return None if hard == resource.RLIM_INFINITY else hard


class FullDisk(unittest.TestCase):
    """The server's working directory is a tmpfs too small for one body."""
    DISK = "size=64k"
    BODY = 200 * 1024  # kept in the engine's memory (at most 256 KiB), more than the disk holds

    def setUp(self):
        refusal = harness.private_tmpfs_refusal(self.DISK)
        if refusal:
            self.skipTest(refusal)

    def test_a_body_the_disk_cannot_hold_is_refused_and_serving_goes_on(self):
        # The tmpfs is mounted over the server's working directory in a mount
        # namespace of its own; exec keeps the pid, so /proc/PID/cwd shows it.
        script = 'mount -t tmpfs -o "$1" tmpfs "$PWD" && cd "$PWD" || exit 97\nshift\nexec "$@"\n'
        server, port = harness.start_wrapped(["unshare", "-m", "sh", "-c", script, "sh", self.DISK])
        try:
            disk = "/proc/%d/cwd" % server.proc.pid
            self.assertEqual(os.listdir(disk), [])
            resp = refused(self, port, "/full", os.urandom(self.BODY))
            self.assertEqual((resp.status, resp.reason, resp.body), (507, "Insufficient Storage", b""))
            # Deleted before the refusal was sent, so it is gone by now.
            self.assertEqual(os.listdir(disk), [], "the refused body's file was left")
            # The room it took is free again: a small body fits.
            still_serving(self, server, port, "full")
            self.assertTrue(harness.wait_until(lambda: not os.listdir(disk)), os.listdir(disk))
            server.wait_for("Got a POST request for http://127.0.0.1:%d/small-full \n" % port)
            self.assertTrue(server.text().endswith(
                "Got a POST request for http://127.0.0.1:%d/full \n"
                "WriteFile failed with 112 \n"
                "Got a GET request for http://127.0.0.1:%d/after-full \n"
                "Got a POST request for http://127.0.0.1:%d/small-full \n" % (port, port, port)),
                server.text())
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
