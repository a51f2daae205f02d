"""Files the engine reads (the TLS bindings file, certificates and keys, the
error log's target) named as an attacker would name them: a FIFO nobody
writes to, /dev/zero, a sparse file of 1 GiB, a directory. Start-up ends with
the status and one line on standard error saying which, a certificate that
turns into one of them while serving leaves the previous one in use (said
once), and an error log that can't be opened at once turns logging off.
Nothing may hang: each wait is bounded by the harness's timeouts. Loopback
only; every loop bounded in count and time."""

import os
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

import harness
from harness import CLEANUP, GET_ANSWER, WAIT, connect


def need_openssl(test):
    openssl = shutil.which("openssl")
    if openssl is None:
        if os.environ.get("CI") == "true":
            test.fail("the openssl command is missing")
        test.skipTest("the openssl command is missing")
    return openssl


# ---- What a path is turned into ------------------------------------------------
# Each makes `path` (which may exist, as a regular file) into the fault,
# with one step where it can (a rename), as someone replacing a file would.

def make_fifo(path):
    temporary = path + ".new"
    os.mkfifo(temporary)
    os.replace(temporary, path)


def make_dev_zero(path):
    temporary = path + ".new"
    os.symlink("/dev/zero", temporary)
    os.replace(temporary, path)


def make_sparse(path):
    temporary = path + ".new"
    with open(temporary, "wb") as f:
        f.truncate(1 << 30)  # 1 GiB, none of it on disk
    os.replace(temporary, path)


def make_directory(path):
    # A directory can't be renamed over a file: the file goes first.
    if os.path.lexists(path):
        os.remove(path)
    os.mkdir(path)


# Touching a FIFO or a directory (its time changes) makes no new version of
# it: still not a certificate, not worth saying again.

def write_to_fifo(path):
    # O_RDWR: a FIFO opened so needs no other reader, and never blocks here.
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        os.write(fd, b"-----BEGIN CERTIFICATE-----\n")
    finally:
        os.close(fd)


def add_to_directory(path):
    with open(os.path.join(path, "renewal.tmp"), "w") as f:
        f.write("x")


NOT_REGULAR = "not a regular file"
TOO_LARGE = "larger than 1 MiB"
# (name, how it is made, status at registration, the words on standard error,
# a touch after it is made, or None)
FAULTS = [
    ("FIFO", make_fifo, 5, NOT_REGULAR, write_to_fifo),
    ("/dev/zero", make_dev_zero, 5, NOT_REGULAR, None),
    ("sparse 1 GiB", make_sparse, 13, TOO_LARGE, None),
    ("directory", make_directory, 5, NOT_REGULAR, add_to_directory),
]


def make_chain_pki(openssl, directory):
    """A root CA, an intermediate it signed, and a leaf for 127.0.0.1 the
    intermediate signed, in `directory`: root.pem, and the files a binding
    may name (chain.pem: leaf then intermediate; leaf.key; combined.pem: the
    key and the chain in one file; crlf.pem: the chain with CRLF line ends;
    broken.pem: the leaf, then a certificate that doesn't parse; locked.key:
    the key under a passphrase)."""
    path = lambda name: os.path.join(directory, name)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(path("ca.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    with open(path("leaf.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["req", "-x509", *ec, "-keyout", path("root.key"), "-out", path("root.pem"), "-subj", "/CN=test root",
         "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", *ec, "-keyout", path("mid.key"), "-out", path("mid.csr"), "-subj", "/CN=test intermediate"],
        ["x509", "-req", "-in", path("mid.csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
         "-set_serial", "2", "-days", "2", "-extfile", path("ca.ext"), "-out", path("mid.pem")],
        ["req", *ec, "-keyout", path("leaf.key"), "-out", path("leaf.csr"), "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", path("leaf.csr"), "-CA", path("mid.pem"), "-CAkey", path("mid.key"),
         "-set_serial", "3", "-days", "2", "-extfile", path("leaf.ext"), "-out", path("leaf.pem")],
        ["pkey", "-in", path("leaf.key"), "-aes256", "-passout", "pass:secret", "-out", path("locked.key")],
    ]
    for step in steps:
        done = subprocess.run([openssl, *step], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    read = lambda name: open(path(name), "rb").read()
    chain = read("leaf.pem") + read("mid.pem")
    files = {
        "chain.pem": chain,
        "combined.pem": read("leaf.key") + chain,
        "crlf.pem": chain.replace(b"\n", b"\r\n"),
        "broken.pem": read("leaf.pem") + b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
    }
    for name, data in files.items():
        with open(path(name), "wb") as f:
            f.write(data)
    for name in ("leaf.key", "combined.pem", "locked.key"):
        os.chmod(path(name), 0o600)
    return path


class Certificates(unittest.TestCase):
    """Chains and keys are read by the engine and handed to OpenSSL from
    memory: what a binding may name serves as before (the intermediate goes
    to the client, which trusts only the root; a key and its chain in one
    file; CRLF line ends), and what it may not is refused as before."""

    def setUp(self):
        self.openssl = need_openssl(self)
        self.scratch = tempfile.mkdtemp(prefix="echo-files-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.path = make_chain_pki(self.openssl, self.scratch)
        self.bindings = self.path("tls-bindings")
        self.env = dict(os.environ, ECHO_TLS_BINDINGS=self.bindings)

    def bind(self, port, cert, key):
        with open(self.bindings, "w") as f:
            f.write("127.0.0.1:%d  %s  %s\n" % (port, cert, key))

    def test_chains_served_from_memory(self):
        context = ssl.create_default_context(cafile=self.path("root.pem"))
        context.set_alpn_protocols(["http/1.1"])
        for cert, key in [("chain.pem", "leaf.key"), ("combined.pem", "combined.pem"), ("crlf.pem", "leaf.key")]:
            with self.subTest(cert=cert, key=key):
                errors = open(self.path("stderr-" + cert), "wb")
                self.addCleanup(errors.close)
                server, port = harness.start("/", scheme="https", env=self.env, stderr=errors,
                                             prepare=lambda p: self.bind(p, cert, key))
                self.addCleanup(server.stop)
                with context.wrap_socket(connect(port), server_hostname="127.0.0.1") as s:
                    self.assertEqual(s.getpeercert()["subject"], ((("commonName", "127.0.0.1"),),))
                    s.sendall(b"GET /chain HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
                    data = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(harness.GREETING), data)
                server.stop()
                with open(errors.name, "rb") as f:
                    self.assertEqual(f.read(), b"")

    def test_what_is_not_a_chain_or_an_unencrypted_key_is_refused(self):
        cases = [
            ("broken.pem", "leaf.key", "certificate %s: not a PEM certificate chain (ASN1 lib)" % self.path("broken.pem")),
            ("leaf.key", "leaf.key", "certificate %s: not a PEM certificate chain (PEM lib)" % self.path("leaf.key")),
            ("chain.pem", "locked.key", "key %s: not an unencrypted PEM private key, or not the key of %s"
             % (self.path("locked.key"), self.path("chain.pem"))),
            ("chain.pem", "mid.key", "key %s: not an unencrypted PEM private key, or not the key of %s"
             % (self.path("mid.key"), self.path("chain.pem"))),
        ]
        for cert, key, words in cases:
            with self.subTest(cert=cert, key=key):
                port = harness.free_port()
                self.bind(port, cert, key)
                https = "https://127.0.0.1:%d/" % port
                # No standard input to be prompted on, and bounded besides.
                done = subprocess.run([harness.BINARY, https], cwd=self.scratch, env=self.env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
                self.assertEqual(done.returncode, 13)
                self.assertEqual(done.stderr.decode(), "echo-server: %s: %s (bindings file %s line 1)\n"
                                 % (https, words, self.bindings))


class Registration(unittest.TestCase):
    """An https prefix whose bindings file, certificate or key is one of the
    faults fails with its status and one line naming the file, at once; the
    http prefix registered before it doesn't keep the server waiting."""

    def setUp(self):
        self.openssl = need_openssl(self)

    def test_each_fault_as_each_file_fails_registration_at_once(self):
        for role in ("bindings file", "certificate", "key"):
            for name, make, status, words, _ in FAULTS:
                with self.subTest(role=role, fault=name):
                    self.check_refused(role, make, status, words)

    def check_refused(self, role, make, status, words):
        scratch = tempfile.mkdtemp(prefix="echo-files-")
        self.addCleanup(shutil.rmtree, scratch, True)
        pki = harness.make_test_pki(self.openssl, scratch)
        plain, secure = harness.free_port(), harness.free_port()
        bindings = os.path.join(scratch, "tls-bindings")
        with open(bindings, "w") as f:
            f.write("127.0.0.1:%d  server.pem  server.key\n" % secure)
        faulty = {"bindings file": bindings, "certificate": pki["server.pem"], "key": pki["server.key"]}[role]
        make(faulty)
        https = "https://127.0.0.1:%d/" % secure
        env = dict(os.environ, ECHO_TLS_BINDINGS=bindings)
        # Bounded: a server that blocks on the file fails here, by timeout.
        done = subprocess.run([harness.BINARY, "http://127.0.0.1:%d/" % plain, https], cwd=scratch, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        out, err = done.stdout.decode(), done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, status, err)
        self.assertTrue(out.endswith("listening for requests on the following url: %s\n"
                                     "HttpAddUrl failed with %d \n" % (https, status) + CLEANUP), out)
        if role == "bindings file":
            line = "bindings file %s (ECHO_TLS_BINDINGS): %s" % (faulty, words)
        else:
            line = "%s %s: %s (bindings file %s line 1)" % (role, faulty, words, bindings)
        self.assertEqual(err, "echo-server: %s: %s\n" % (https, line))


class Reload(unittest.TestCase):
    """A bound certificate or key replaced on disk by one of the faults while
    serving: the server goes on with the certificate it had, says so once on
    standard error however many connections look again (and however its
    time changes), and fresh TLS clients are served."""

    def setUp(self):
        self.openssl = need_openssl(self)

    def test_each_fault_replacing_a_bound_file_keeps_the_certificate_in_use(self):
        for role in ("certificate", "key"):
            for name, make, _, words, touch in FAULTS:
                with self.subTest(role=role, fault=name):
                    self.check_kept(role, make, words, touch)

    def check_kept(self, role, make, words, touch):
        scratch = tempfile.mkdtemp(prefix="echo-files-")
        self.addCleanup(shutil.rmtree, scratch, True)
        pki = harness.make_test_pki(self.openssl, scratch)
        bindings = os.path.join(scratch, "tls-bindings")

        def write_bindings(port):
            with open(bindings, "w") as f:
                f.write("127.0.0.1:%d  server.pem  server.key\n" % port)

        errors_path = os.path.join(scratch, "stderr")
        errors = open(errors_path, "wb")
        self.addCleanup(errors.close)
        env = dict(os.environ, ECHO_TLS_BINDINGS=bindings)
        server, port = harness.start("/", scheme="https", env=env, stderr=errors, prepare=write_bindings)
        self.addCleanup(server.stop)
        context = ssl.create_default_context(cafile=pki["ca.pem"])
        context.set_alpn_protocols(["http/1.1"])

        def served(path):
            """A fresh verified TLS client's GET; the certificate it was shown."""
            with context.wrap_socket(connect(port), server_hostname="127.0.0.1") as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port))
                data = b""
                while not GET_ANSWER.fullmatch(data) and len(data) < 4096:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "closed after %r" % data)
                    data += chunk
                self.assertTrue(GET_ANSWER.fullmatch(data), data)
                return s.getpeercert(binary_form=True)

        def said():
            with open(errors_path, "rb") as f:
                return f.read().decode("utf-8", "replace")

        certificate = served("/before")
        faulty = pki["server.pem"] if role == "certificate" else pki["server.key"]
        make(faulty)
        line = ("echo-server: %s %s: %s; the certificate loaded before stays in use\n" % (role, faulty, words))
        # The engine looks again at most once a second, when a connection comes.
        tries = 0
        while line not in said():
            tries += 1
            self.assertLess(tries, 100, "never said: %r" % said())
            self.assertEqual(served("/waiting"), certificate)
            time.sleep(0.1)
        # More connections, over more than a second: each may look again,
        # none says it again.
        if touch:
            touch(faulty)
        for i in range(4):
            self.assertEqual(served("/after-%d" % i), certificate)
            time.sleep(0.4)
        self.assertEqual(said(), line)
        server.wait_for("Got a GET request for https://127.0.0.1:%d/after-3 \n" % port)
        self.assertIsNone(server.proc.poll())


class ErrorLogTarget(unittest.TestCase):
    """ECHO_ERROR_LOG naming what can't take lines at once: logging is off,
    one line on standard error says why, and the server serves. A FIFO with a
    reader is a log like any other."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="echo-files-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def serve(self, target):
        """A server logging to `target`, asked a request the engine refuses
        itself (what the log gets) and a GET; what it said on standard error."""
        errors_path = os.path.join(tempfile.mkdtemp(dir=self.scratch), "stderr")
        errors = open(errors_path, "wb")
        self.addCleanup(errors.close)
        env = dict(os.environ, ECHO_ERROR_LOG=target, ECHO_TLS_BINDINGS="")
        server, port = harness.start("/", env=env, stderr=errors)
        self.addCleanup(server.stop)
        refused = harness.exchange(port, b"GET /bare-lf HTTP/1.1\nHost: 127.0.0.1\n\n")
        self.assertEqual(refused.status, 400)
        answer = harness.request(port, "GET", "/after")
        self.assertEqual((answer.status, answer.body), (200, harness.GREETING))
        server.wait_for("Got a GET request for http://127.0.0.1:%d/after \n" % port)
        self.assertIsNone(server.proc.poll())
        with open(errors_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_targets_that_cant_be_opened_at_once_turn_logging_off(self):
        fifo = os.path.join(self.scratch, "errors.fifo")
        os.mkfifo(fifo)  # nobody ever opens it for reading
        cases = [
            ("a FIFO with no reader", fifo, "a FIFO with no reader"),
            ("a directory", self.scratch, "Is a directory"),
        ]
        for name, target, words in cases:
            with self.subTest(target=name):
                self.assertEqual(self.serve(target), "echo-server: error log %s: %s; logging off\n" % (target, words))

    def test_a_fifo_with_a_reader_gets_the_lines(self):
        fifo = os.path.join(self.scratch, "errors.fifo")
        os.mkfifo(fifo)
        # Opened for reading without waiting for a writer: the reader is
        # there before the server opens its end.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.assertEqual(self.serve(fifo), "")
        lines = []

        def logged():
            try:
                lines.append(os.read(reader, 65536))
            except BlockingIOError:
                pass
            return b'reason="bare LF in the head"' in b"".join(lines)

        self.assertTrue(harness.wait_until(logged), lines)
