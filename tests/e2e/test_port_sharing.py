"""Several servers on one port (ECHO_REUSE_PORT=1): each registers, the
kernel spreads new connections across them, and each stays whole: its own
console lines, its own spool files in a shared working directory. With
ECHO_TLS_TICKET_KEYS they share session-ticket keys, so a session one made
resumes on another."""

import os
import socket
import ssl
import stat
import random
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness

WAIT = harness.WAIT
SHARING = dict(os.environ, ECHO_REUSE_PORT="1")
GET_LINE = re.compile(r"^Got a GET request for (\S+) $", re.M)
POST_LINE = re.compile(r"^Got a POST request for (\S+) $", re.M)


def listens_on(pid, port):
    """Whether process `pid` holds a socket listening on `port`."""
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    listening.add("socket:[%s]" % fields[9])
    directory = "/proc/%d/fd" % pid
    for name in os.listdir(directory):
        try:
            if os.readlink(os.path.join(directory, name)) in listening:
                return True
        except OSError:
            pass
    return False


def started(prefix, cwd, env):
    """A server on `prefix`, once it listens there itself: the port answering
    is not enough, since a server of another test may have taken it."""
    server = harness.Server([prefix], cwd=cwd, env=env, stderr=subprocess.PIPE)
    try:
        server.wait_for("listening for requests on the following url: %s\n" % prefix)
        port = int(prefix.rsplit(":", 1)[1].split("/")[0])
        harness.wait_until(lambda: server.proc.poll() is not None or listens_on(server.proc.pid, port))
        if server.proc.poll() is not None or not listens_on(server.proc.pid, port):
            raise AssertionError("the server does not listen on %s:\n%s" % (prefix, server.text()))
    except (AssertionError, OSError):
        server.stop()
        server.proc.stderr.close()
        raise AssertionError("the server did not start on %s" % prefix)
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


class TicketKeys(unittest.TestCase):
    """Session tickets across two servers sharing an https port."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="echo-e2e-tickets-")
        self.pki = harness.make_test_pki(shutil.which("openssl") or "openssl", self.scratch)
        self.keys = os.path.join(self.scratch, "ticket-keys")
        self.write_keys(os.urandom(80))
        self.servers = []
        # One client context: a session resumes only through the context it came from.
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.load_verify_locations(self.pki["ca.pem"])
        self.context.set_alpn_protocols(["http/1.1"])

    def tearDown(self):
        for s in self.servers:
            s.stop()
            s.proc.stderr.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def write_keys(self, data, mode=0o600):
        # A new file renamed over the old, as an operator's rotation would.
        fresh = self.keys + ".new"
        with open(fresh, "wb") as f:
            f.write(data)
        os.chmod(fresh, mode)
        os.replace(fresh, self.keys)

    def env(self, port, keys=True):
        bindings = os.path.join(self.scratch, "tls-bindings")
        with open(bindings, "w") as f:
            f.write("*:%d %s %s\n" % (port, self.pki["server.pem"], self.pki["server.key"]))
        env = dict(SHARING, ECHO_TLS_BINDINGS=bindings)
        if keys:
            env["ECHO_TLS_TICKET_KEYS"] = self.keys
        return env

    def serve(self, count, keys=True):
        for _ in range(5):
            port = harness.free_port()
            prefix = "https://127.0.0.1:%d/" % port
            try:
                for i in range(count):
                    cwd = os.path.join(self.scratch, "%d-%d" % (port, i))
                    os.mkdir(cwd)
                    self.servers.append(started(prefix, cwd, self.env(port, keys)))
                self.port = port
                if harness.wait_listening(port):
                    return
            except AssertionError:
                for s in self.servers:
                    s.stop()
                    s.proc.stderr.close()
                self.servers = []
        raise AssertionError("no port could be shared")

    def get(self, session=None):
        """One GET on a new TLS connection: (which server served it, its
        session, whether it was resumed)."""
        context = self.context
        before = [len(GET_LINE.findall(s.text())) for s in self.servers]
        with context.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=WAIT),
                                 server_hostname="127.0.0.1", session=session) as tls:
            tls.sendall(harness.get("/", headers=("Connection: close",), host="127.0.0.1:%d" % self.port))
            answer = harness.Reader(tls).response()
            self.assertEqual((answer.status, answer.body), (200, harness.GREETING))
            # A TLS 1.3 ticket comes after the handshake, read with the answer.
            got, reused = tls.session, tls.session_reused
        served = []
        harness.wait_until(lambda: served.extend(
            i for i, s in enumerate(self.servers) if len(GET_LINE.findall(s.text())) > before[i]) or served)
        self.assertEqual(len(served), 1, served)
        return served[0], got, reused

    def on_each(self, session, tries=64):
        """Resumes `session` until both servers have served: {server: resumed}."""
        seen = {}
        for _ in range(tries):
            who, _, reused = self.get(session)
            seen.setdefault(who, reused)
            if len(seen) == 2:
                break
        self.assertEqual(len(seen), 2, "one server served every connection")
        return seen

    def test_a_session_resumes_on_the_other_server_with_the_key_file_and_only_there_without(self):
        for keys, expected in ((True, {0: True, 1: True}), (False, None)):
            with self.subTest(keys=keys):
                self.serve(2, keys)
                first, session, _ = self.get()
                seen = self.on_each(session)
                if expected is None:
                    # Each server's own keys: only the one that made the ticket resumes it.
                    expected = {first: True, 1 - first: False}
                self.assertEqual(seen, expected)
                self.tearDown()
                self.setUp()

    def test_rotation_keeps_older_tickets_and_a_key_taken_out_ends_them(self):
        self.serve(1)
        old_key = open(self.keys, "rb").read()
        _, by_old, _ = self.get()
        # A new key first: tickets of the old one still resume.
        new_key = os.urandom(80)
        self.write_keys(new_key + old_key)
        # The file is looked at once a second at most, at a handshake: after
        # that second, one handshake has the server read it.
        time.sleep(1.2)
        self.assertTrue(self.get(by_old)[2])
        _, by_new, _ = self.get()
        # The old key gone: its tickets make full handshakes; the new key's resume.
        self.write_keys(new_key)
        self.assertTrue(harness.wait_until(lambda: not self.get(by_old)[2], step=0.3))
        self.assertTrue(self.get(by_new)[2])

    def test_a_key_file_that_cant_be_used(self):
        fifo = os.path.join(self.scratch, "fifo")
        os.mkfifo(fifo)
        sparse = os.path.join(self.scratch, "sparse")
        with open(sparse, "wb") as f:
            f.truncate(8 << 20)
        cases = [  # (path, status, words)
            (os.path.join(self.scratch, "absent"), 2, "no such file"),
            (fifo, 5, "not a regular file"),
            (self.scratch, 5, "not a regular file"),
            ("/dev/zero", 5, "not a regular file"),
            (sparse, 13, "larger than 1 MiB"),
        ]
        for length in (0, 79, 81, 159):
            short = os.path.join(self.scratch, "keys-%d" % length)
            with open(short, "wb") as f:
                f.write(os.urandom(length))
            os.chmod(short, 0o600)
            cases.append((short, 13, "%d bytes, not one or more keys of 80 bytes each" % length))
        for path, status, words in cases:
            with self.subTest(path=os.path.basename(path), status=status):
                port = harness.free_port()
                prefix = "https://127.0.0.1:%d/" % port
                rc, out, err = run_to_end(prefix, dict(self.env(port), ECHO_TLS_TICKET_KEYS=path))
                self.assertEqual(rc, status, out + err)
                self.assertTrue(out.endswith("HttpAddUrl failed with %d \n" % status + harness.CLEANUP), out)
                self.assertEqual(err, "echo-server: %s: ticket keys %s (ECHO_TLS_TICKET_KEYS): %s\n"
                                      % (prefix, path, words))

    def test_a_key_file_others_can_read_is_warned_about_and_never_shown(self):
        key = os.urandom(80)
        self.write_keys(key, mode=0o644)
        self.serve(1)
        server = self.servers[0]
        self.get()
        server.stop()
        err = server.proc.stderr.read().decode("utf-8", "replace")
        self.assertIn("echo-server: warning: ticket keys %s are readable by other users (mode 0644): "
                      "chmod 600 them\n" % self.keys, err)
        for shown in (key.hex(), key.hex().upper(), key[:16].hex()):
            self.assertNotIn(shown, err)
        self.assertNotIn(key[:16], server.console.data)

    def test_a_bad_new_file_leaves_the_keys_in_use_and_is_said_once(self):
        self.serve(1)
        _, session, _ = self.get()
        self.write_keys(os.urandom(40))
        server = self.servers[0]
        # Handshakes look at the file once a second at most: past that second
        # each of these has seen it, and the keys loaded before go on resuming.
        time.sleep(1.2)
        for _ in range(3):
            self.assertTrue(self.get(session)[2])
            time.sleep(0.5)
        server.stop()
        err = server.proc.stderr.read().decode("utf-8", "replace")
        self.assertEqual(err.count("ticket keys %s (ECHO_TLS_TICKET_KEYS): 40 bytes, not one or more keys "
                                   "of 80 bytes each; the ticket keys loaded before stay in use\n" % self.keys),
                         1, err)


if __name__ == "__main__":
    unittest.main()
