"""End-to-end tests: clients written elsewhere (curl, http.client, Node's fetch,
ApacheBench, wrk, headless Chromium) talk to the built echo-server on loopback;
over https also openssl s_client, Python's ssl and an sslscan audit, with a
test CA made per test; over HTTP/2 (h2 by ALPN on TLS, h2c by prior knowledge
on a plain port) curl, nghttp, Node's http2 client and Chromium.

Run one group with `python3 test_clients.py <Group>`; the exit status is 77
when a test of the run was skipped (a client tool is missing, or the machine
lacks IPv6 loopback), which ctest reports as a skip, and the reasons are
printed at the end (tests/run_unittest.py).
"""

import dataclasses
import http.client
import json
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def _load_harness():
    sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
    import harness  # noqa: E402  (found through the path just added)
    return harness


harness = _load_harness()

GREETING = harness.GREETING
RUN_LIMIT = 60  # hang guard for one client process
IN_CI = os.environ.get("CI") == "true"


def missing(test, what):
    """A client that isn't there fails the test in CI (which must have installed
    it) and skips it elsewhere."""
    message = "%s is not installed (tests/clients/install-deps installs it)" % what
    if IN_CI:
        test.fail(message)
    test.skipTest(message)


def find_chromium():
    configured = os.environ.get("CHROMIUM")
    if configured:
        return shutil.which(configured)
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return shutil.which("/usr/bin/chromium")


def random_file(directory, size, seed):
    data = random.Random(seed).randbytes(size)
    path = os.path.join(directory, "payload-%d.bin" % size)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def run(args, input=None, **kw):
    """Runs a client to its end (bounded), its output captured; `input` is its stdin."""
    return subprocess.run(args, input=input, stdin=subprocess.DEVNULL if input is None else None,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT, **kw)


class ServerCase(unittest.TestCase):
    """One server per test on a free port, plus a scratch directory for client
    files. `tools` names the commands the group needs; they are looked up
    before the server starts, into self.tool."""

    tools = ()

    def setUp(self):
        self.find_tools()
        self.server, self.port = harness.start("/")
        self.url = "http://127.0.0.1:%d" % self.port
        self.scratch = tempfile.mkdtemp(prefix="echo-clients-")

    def find_tools(self):
        self.tool = {}
        for name in self.tools:
            self.tool[name] = find_chromium() if name == "chromium" else shutil.which(name)
            if self.tool[name] is None:
                missing(self, name)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def assert_console_has(self, method, path):
        label = {"GET": "GET", "POST": "POST"}.get(method, "unknown")
        self.server.wait_for("Got a %s request for %s%s \n" % (label, self.url, path))


# --- curl -------------------------------------------------------------------

class CurlReply:
    def __init__(self, heads, body, info, trace):
        self.heads, self.body, self.info, self.trace = heads, body, info, trace

    def final(self):
        return self.heads[-1]


def parse_heads(raw):
    """Splits curl's --dump-header output into (status, {name: value}) per response head."""
    heads = []
    for block in raw.decode("latin-1").split("\r\n\r\n"):
        if not block:
            continue
        lines = block.split("\r\n")
        m = re.match(r"HTTP/(1\.[01]|2) (\d{3})", lines[0])
        assert m, "bad status line %r" % lines[0]
        fields = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        heads.append((m.group(1), int(m.group(2)), fields))
    return heads


class CurlClient:
    """curl run to its end, with its heads, body, trace and -w figures."""

    def curl(self, *args):
        curl = self.tool["curl"]
        heads = os.path.join(self.scratch, "heads")
        body = os.path.join(self.scratch, "body")
        done = run([curl, "-sS", "-v", "--max-time", "30", "-D", heads, "-o", body,
                    "-w", "%{json}", *args])
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        with open(heads, "rb") as f:
            parsed = parse_heads(f.read())
        with open(body, "rb") as f:
            content = f.read()
        return CurlReply(parsed, content, json.loads(done.stdout),
                         done.stderr.decode("utf-8", "replace"))

    def assert_greeting(self, reply, version="1.1"):
        self.assertEqual(reply.final()[:2], (version, 200))
        fields = reply.final()[2]
        self.assertEqual(fields["content-type"], ["text/html"])
        self.assertEqual(fields["content-length"], ["26"])
        self.assertEqual(reply.body, GREETING)


class Curl(CurlClient, ServerCase):
    tools = ("curl",)

    def test_get_over_http_1_0_and_1_1(self):
        for flag, closes in [("--http1.0", True), ("--http1.1", False)]:
            with self.subTest(flag=flag):
                reply = self.curl(flag, self.url + "/v?q=" + flag)
                self.assert_greeting(reply)
                connection = reply.final()[2].get("connection")
                self.assertEqual(connection, ["close"] if closes else None)
                self.assertEqual("Closing connection" in reply.trace, closes, reply.trace)
                self.assert_console_has("GET", "/v?q=" + flag)

    def test_keep_alive_reuses_one_connection_for_several_urls(self):
        path, data = random_file(self.scratch, 70000, 1)
        curl = self.tool["curl"]
        # Three GETs, then a POST and a GET after --next: all on one connection.
        # Options end at --next: each part repeats the ones it needs.
        common = ["-sS", "-v", "--max-time", "30", "-w", "\n%{num_connects} %{http_code}\n"]
        done = run([curl, *common, self.url + "/a", self.url + "/b", self.url + "/c",
                    "--next", *common, "--data-binary", "@" + path, self.url + "/d",
                    "--next", *common, self.url + "/e"])
        self.assertEqual(done.returncode, 0, done.stderr)
        trace = done.stderr.decode("utf-8", "replace")
        self.assertEqual(trace.count("Re-using existing connection"), 4, trace)
        expected = (GREETING + b"\n1 200\n" + 2 * (GREETING + b"\n0 200\n")
                    + data + b"\n0 200\n" + GREETING + b"\n0 200\n")
        self.assertEqual(done.stdout, expected)
        for method, p in [("GET", "/a"), ("GET", "/b"), ("GET", "/c"), ("POST", "/d"),
                          ("GET", "/e")]:
            self.assert_console_has(method, p)

    def test_http_1_0_keep_alive_when_asked(self):
        curl = self.tool["curl"]
        done = run([curl, "-sS", "-v", "--max-time", "30", "--http1.0",
                    "-H", "Connection: keep-alive", "-w", "\n%{num_connects}\n",
                    self.url + "/old1", self.url + "/old2"])
        self.assertEqual(done.returncode, 0, done.stderr)
        trace = done.stderr.decode("utf-8", "replace")
        self.assertEqual(trace.count("< Connection: keep-alive"), 2, trace)
        self.assertEqual(trace.count("Re-using existing connection"), 1, trace)
        self.assertEqual(done.stdout, GREETING + b"\n1\n" + GREETING + b"\n0\n")

    def test_parallel_transfers_on_several_connections(self):
        done = run([self.tool["curl"], "-sS", "--max-time", "30",
                    "--parallel", "--parallel-immediate", "--parallel-max", "6",
                    "--output-dir", self.scratch, "-o", "par#1",
                    "-w", "%{http_code} %{num_connects}\n", self.url + "/par[0-29]"])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().splitlines()
        self.assertLessEqual(set(lines), {"200 0", "200 1"}, lines)
        self.assertEqual(len(lines), 30)
        # Without waiting to learn whether the first connection could carry
        # several transfers at once, curl opened more than one.
        self.assertGreater(lines.count("200 1"), 1, lines)
        for i in range(30):
            with open(os.path.join(self.scratch, "par%d" % i), "rb") as f:
                self.assertEqual(f.read(), GREETING)
        self.assert_console_has("GET", "/par29")

    def test_uploads_of_other_shapes(self):
        data = random.Random(9).randbytes(300000)
        cases = [
            ("stdin, chunked as it comes", ["-X", "POST", "-T", "-"], data),
            ("trickled at 400 KB/s", ["--limit-rate", "400k", "--data-binary", "@-"], data),
            ("empty form", ["-d", ""], b""),
            ("HTTP/1.0", ["--http1.0", "--data-binary", "@-"], data),
        ]
        for name, args, body in cases:
            with self.subTest(name):
                done = run([self.tool["curl"], "-sS", "--max-time", "30", "-w", "%{http_code}",
                            *args, self.url + "/shape"], input=body)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, body + b"200")

    def test_localhost_and_ipv6_prefixes(self):
        # A second server with a host-name prefix (both loopback addresses) and
        # an IPv6 literal one; curl reaches each over IPv4 and IPv6.
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        six = harness.free_port()
        server, named = harness.start(host="localhost", extra=("http://[::1]:%d/six/" % six,))
        self.addCleanup(server.stop)
        cases = [
            (["-4"], "http://localhost:%d/four" % named),
            (["-6"], "http://localhost:%d/six-named" % named),
            (["-g"], "http://[::1]:%d/six/x" % six),
        ]
        for args, url in cases:
            with self.subTest(url=url, args=args):
                reply = self.curl(*args, url)
                self.assert_greeting(reply)
                server.wait_for("Got a GET request for %s \n" % url)
        # A Host that names no prefix is refused by the server itself.
        self.assertEqual(self.curl("-4", "http://127.0.0.1:%d/by-address" % named).final()[1], 400)
        self.assertNotIn("by-address", server.text())

    def test_chunked_upload_from_a_file(self):
        path, data = random_file(self.scratch, 600000, 2)
        reply = self.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path,
                          self.url + "/chunked")
        self.assertIn("> Transfer-Encoding: chunked", reply.trace)
        version, status, fields = reply.final()
        self.assertEqual(status, 200)
        self.assertEqual(fields["content-length"], [str(len(data))])
        self.assertNotIn("content-type", fields)
        self.assertEqual(reply.body, data)
        self.assert_console_has("POST", "/chunked")

    def test_expect_100_continue(self):
        # Forced on a small body, and the one curl adds by itself to a large body.
        cases = [(["-H", "Expect: 100-continue"], 5000), ([], 3 * 1024 * 1024)]
        for extra, size in cases:
            with self.subTest(size=size):
                path, data = random_file(self.scratch, size, size)
                reply = self.curl(*extra, "--data-binary", "@" + path, self.url + "/expect")
                self.assertIn("> Expect: 100-continue", reply.trace)
                # The interim answer came: curl did not give up waiting for it.
                self.assertEqual([h[1] for h in reply.heads], [100, 200])
                self.assertNotIn("Done waiting for 100-continue", reply.trace)
                self.assertEqual(reply.final()[2]["content-length"], [str(size)])
                self.assertEqual(reply.body, data)

    def test_several_mebibytes_echo_byte_for_byte(self):
        path, data = random_file(self.scratch, 9 * 1024 * 1024 + 17, 3)
        reply = self.curl("-H", "Expect:", "-H", "Content-Type: application/octet-stream",
                          "--data-binary", "@" + path, self.url + "/big")
        version, status, fields = reply.final()
        self.assertEqual(status, 200)
        self.assertEqual(fields["content-length"], [str(len(data))])
        self.assertEqual(reply.info["size_upload"], len(data))
        self.assertEqual(reply.body, data)

    def test_put_and_delete_are_not_implemented(self):
        path, _ = random_file(self.scratch, 1000, 4)
        for args in [["-X", "PUT", "--data-binary", "@" + path], ["-X", "DELETE"]]:
            with self.subTest(method=args[1]):
                reply = self.curl(*args, self.url + "/thing")
                version, status, fields = reply.final()
                self.assertEqual(status, 501)
                self.assertEqual(fields["content-type"], ["text/html"])
                self.assertIn(fields.get("content-length"), (None, ["0"]))
                self.assertEqual(reply.body, b"")
                self.assert_console_has(args[1], "/thing")


# --- Python's http.client ---------------------------------------------------

class Http10Connection(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"


class PythonHttpClient(ServerCase):
    def connection(self, cls=http.client.HTTPConnection):
        conn = cls("127.0.0.1", self.port, timeout=harness.WAIT)
        self.addCleanup(conn.close)
        return conn

    def test_get(self):
        conn = self.connection()
        conn.request("GET", "/py?x=%C3%A9")
        resp = conn.getresponse()
        self.assertEqual((resp.version, resp.status, resp.reason), (11, 200, "OK"))
        self.assertEqual(resp.getheader("Content-Type"), "text/html")
        self.assertEqual(resp.getheader("Content-Length"), "26")
        self.assertEqual(resp.read(), GREETING)
        self.assertFalse(resp.will_close)
        self.assert_console_has("GET", "/py?x=%C3%A9")

    def test_post(self):
        body = random.Random(5).randbytes(200000)
        conn = self.connection()
        conn.request("POST", "/py", body=body, headers={"Content-Type": "application/octet-stream"})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Length"), str(len(body)))
        self.assertIsNone(resp.getheader("Content-Type"))
        self.assertEqual(resp.read(), body)

    def test_streamed_chunked_post(self):
        pieces = [b"first ", b"", random.Random(6).randbytes(70000), b" last"]
        conn = self.connection()
        conn.request("POST", "/stream", body=iter(pieces), encode_chunked=True)
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.read(), b"".join(pieces))

    def test_keep_alive_on_one_connection(self):
        conn = self.connection()
        first = None
        for i in range(5):
            conn.request("GET", "/k%d" % i)
            resp = conn.getresponse()
            self.assertEqual(resp.read(), GREETING)
            body = b"round %d " % i * (i + 1)
            conn.request("POST", "/k%d" % i, body=body)
            resp = conn.getresponse()
            self.assertEqual(resp.read(), body)
            self.assertFalse(resp.will_close)
            # http.client reconnects silently when the server closed: the local
            # address shows whether it is still the same socket.
            here = conn.sock.getsockname()
            first = first or here
            self.assertEqual(here, first)
        resp = None
        conn.request("PUT", "/k", body=b"xyz")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (501, b""))
        conn.request("GET", "/after-put")
        self.assertEqual(conn.getresponse().read(), GREETING)
        self.assertEqual(conn.sock.getsockname(), first)

    def test_http_1_0_style(self):
        cases = [("GET", None, GREETING), ("POST", b"one-shot body", b"one-shot body")]
        for method, body, expected in cases:
            with self.subTest(method=method):
                conn = self.connection(Http10Connection)
                conn.request(method, "/old", body=body)
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.reason), (200, "OK"))
                self.assertEqual(resp.getheader("Connection"), "close")
                self.assertTrue(resp.will_close)
                self.assertEqual(resp.read(), expected)
                self.assertTrue(resp.isclosed())


# --- Node.js fetch and headless Chromium -------------------------------------

class NodeCase(ServerCase):
    tools = ("node",)
    client_env = {}  # more environment for the script

    def node(self, script, *args, env=None, url=None):
        """Runs a script on `url` (the test's server by default) to its end; its output."""
        done = run([self.tool["node"], os.path.join(HERE, script), url or self.url, *args], cwd=HERE,
                   env={**os.environ, **self.client_env, **(env or {})})
        out = done.stdout.decode("utf-8", "replace")
        err = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, "%s failed:\n%s\n%s\nserver console:\n%s"
                         % (script, out, err, self.server.text()))
        return out


class NodeFetch(NodeCase):
    def test_get_binary_post_and_streamed_post(self):
        out = self.node("fetch_client.mjs")
        self.assertEqual(out.split(), ["get:ok", "post:ok", "stream:ok", "keepalive:ok"])
        self.assert_console_has("GET", "/node/get")
        self.assert_console_has("POST", "/node/binary")
        self.assert_console_has("POST", "/node/stream")


class Chromium(NodeCase):
    tools = ("node", "chromium")

    def setUp(self):
        if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
            missing(self, "playwright-core")
        super().setUp()

    protocol = "http/1.1"  # what every request of the page must go by

    def test_greeting_page_then_posts_from_it(self):
        out = self.node("browser_client.mjs", self.tool["chromium"], self.protocol)
        self.assertEqual(out.split(), ["page:ok", "fetch:ok", "binary:ok", "parallel:ok",
                                       "refused:ok", "protocol:ok", "form:ok"])
        self.assert_console_has("GET", "/page")
        self.assert_console_has("POST", "/from-page")
        self.assert_console_has("POST", "/parallel/23")
        self.assert_console_has("POST", "/form")


# --- ApacheBench ------------------------------------------------------------

def ab_fields(text):
    return {m.group(1).strip(): m.group(2).strip()
            for m in re.finditer(r"^([A-Za-z][A-Za-z0-9 -]*):\s+(.*)$", text, re.M)}


class ApacheBench(ServerCase):
    tools = ("ab",)

    def ab(self, *args):
        done = run([self.tool["ab"], "-q", "-s", "20", *args])
        out = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, out + done.stderr.decode("utf-8", "replace"))
        return out, ab_fields(out)

    def test_get_and_post_runs(self):
        # ab speaks HTTP/1.0: -k asks for keep-alive, without it every request
        # has a connection of its own. ab counts an answer whose length differs
        # from the first one's as failed.
        path, data = random_file(self.scratch, 5000, 8)
        post = ["-p", path, "-T", "application/octet-stream"]
        cases = [(["-k"], 2000, 8, [], 26), ([], 500, 8, [], 26),
                 (["-k"], 500, 4, post, len(data)), ([], 300, 4, post, len(data))]
        for keep, count, clients, extra, length in cases:
            with self.subTest(keep=keep, post=bool(extra)):
                out, fields = self.ab(*keep, "-n", str(count), "-c", str(clients), *extra,
                                      self.url + "/ab")
                self.assertEqual(fields["Complete requests"], str(count), out)
                self.assertEqual(fields["Failed requests"], "0", out)
                # ab prints the keep-alive count only when it asked for keep-alive.
                self.assertEqual(fields.get("Keep-Alive requests"),
                                 str(count) if keep else None, out)
                self.assertEqual(fields["Document Length"], "%d bytes" % length, out)
                self.assertEqual(fields["HTML transferred"], "%d bytes" % (count * length), out)
                self.assertNotIn("Non-2xx responses", out)
                self.assertNotIn("Write errors", out)
                if extra:
                    # ab's count covers each request head as well as its body.
                    self.assertGreater(int(fields["Total body sent"]), count * len(data), out)


# --- wrk --------------------------------------------------------------------

class Wrk(ServerCase):
    tools = ("wrk",)

    def test_get_and_post_runs_check_every_response(self):
        # One request per write on kept-alive connections, eight pipelined in
        # each write, and a new connection for every request.
        cases = [([], []), ([], ["pipeline", "8"]), (["-H", "Connection: close"], [])]
        for options, script_args in cases:
            with self.subTest(options=options, script=script_args):
                done = run([self.tool["wrk"], "-d", "2s", "-c", "16", "-t", "2", "--timeout", "10s",
                            *options, "-s", os.path.join(HERE, "check.lua"), self.url + "/wrk",
                            "--", *script_args])
                out = done.stdout.decode("utf-8", "replace")
                err = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, out + err)
                m = re.search(r"^checked (\d+) greetings (\d+) echoes (\d+) errors (\d+)$",
                              out, re.M)
                self.assertIsNotNone(m, out + err)
                checked, greetings, echoes, errors = map(int, m.groups())
                self.assertEqual(errors, 0, out + err)
                self.assertGreater(greetings, 0, out)
                self.assertGreater(echoes, 0, out)
                self.assertEqual(checked, greetings + echoes, out)
                self.assertNotIn("Socket errors", out)
                self.assertNotIn("Non-2xx", out)
                # Every answer wrk counted went through the script's check.
                total = int(re.search(r"^\s*(\d+) requests in", out, re.M).group(1))
                self.assertEqual(total, checked, out)



# --- HTTPS ------------------------------------------------------------------
# A test CA and a server certificate it signed, made per test with the openssl
# command; the server gets them through a bindings file in the scratch
# directory. Without bindings (ECHO_TLS_BINDINGS empty) it serves its
# self-signed default.

SELF_SIGNED_NOTE = "no certificate bound; serving a self-signed one"


class HttpsCase(ServerCase):
    """One https server per test: with `bound`, on the test CA's certificate
    through a bindings file; otherwise on the self-signed default. Its standard
    error goes to a file (self.errors) to tell which certificate it serves."""

    tools = ("openssl",)
    bound = True

    def setUp(self):
        self.find_tools()
        self.scratch = tempfile.mkdtemp(prefix="echo-clients-")
        self.pki = harness.make_test_pki(self.tool["openssl"], self.scratch)
        self.client_env = {"NODE_EXTRA_CA_CERTS": self.pki["ca.pem"]}
        self.server, self.port, self.errors = self.serve(self.bound)
        self.url = "https://127.0.0.1:%d" % self.port

    def serve(self, bound):
        """Starts an https server; returns it, its port and its stderr file."""
        bindings = os.path.join(self.scratch, "tls-bindings")

        def write_bindings(port):
            # Relative paths: the server takes them from the bindings file's directory.
            with open(bindings, "w") as f:
                f.write("# the test CA's certificate\n127.0.0.1:%d  server.pem  server.key\n" % port)

        errors = tempfile.NamedTemporaryFile(dir=self.scratch, prefix="server-", suffix=".err",
                                             delete=False)
        self.addCleanup(errors.close)
        env = {**os.environ, "ECHO_TLS_BINDINGS": bindings if bound else ""}
        server, port = harness.start("/", scheme="https", prepare=write_bindings if bound else None,
                                     env=env, stderr=errors)
        self.addCleanup(server.stop)
        # The note about the self-signed default comes with the registration,
        # before the server listens.
        note = self.server_errors(errors.name)
        self.assertEqual(SELF_SIGNED_NOTE in note, not bound, note)
        return server, port, errors.name

    @staticmethod
    def server_errors(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")


@dataclasses.dataclass(frozen=True)
class Trust:
    name: str
    bound: bool  # the test CA's certificate, or the self-signed default
    args: tuple  # how curl trusts it


class HttpsCurl(CurlClient, HttpsCase):
    tools = ("openssl", "curl")

    def test_get_and_large_post_byte_for_byte(self):
        path, data = random_file(self.scratch, 9 * 1024 * 1024, 11)
        cases = [Trust(name="test CA", bound=True, args=("--cacert", self.pki["ca.pem"])),
                 Trust(name="self-signed default", bound=False, args=("-k",))]
        for case in cases:
            with self.subTest(case.name):
                server, port, _ = (self.server, self.port, None) if case.bound \
                    else self.serve(bound=False)
                url = "https://127.0.0.1:%d" % port
                reply = self.curl(*case.args, "--http1.1", url + "/tls?" + case.name[:4])
                self.assert_greeting(reply)
                self.assertEqual(reply.info["scheme"].lower(), "https")
                self.assertRegex(reply.trace, r"SSL connection using TLSv1\.[23] ")
                self.assertIn("ALPN: server accepted http/1.1", reply.trace)
                server.wait_for("Got a GET request for %s/tls?%s \n" % (url, case.name[:4]))
                reply = self.curl(*case.args, "-H", "Expect:", "--data-binary", "@" + path,
                                  url + "/tls-big")
                version, status, fields = reply.final()
                self.assertEqual(status, 200)
                self.assertEqual(fields["content-length"], [str(len(data))])
                self.assertEqual(reply.info["size_upload"], len(data))
                self.assertEqual(reply.body, data)
                server.wait_for("Got a POST request for %s/tls-big \n" % url)

    def test_trust_is_what_decides(self):
        # curl refuses the self-signed default unless told otherwise, and the
        # test CA vouches for the bound certificate only.
        _, port, _ = self.serve(bound=False)
        cases = [("https://127.0.0.1:%d/" % port, ("--cacert", self.pki["ca.pem"])),
                 ("https://127.0.0.1:%d/" % port, ()),
                 (self.url + "/", ())]
        for url, args in cases:
            with self.subTest(url=url, args=args):
                done = run([self.tool["curl"], "-sS", "--max-time", "30", *args, url])
                # 60: the peer's certificate could not be verified.
                self.assertEqual(done.returncode, 60, done.stderr)
                self.assertEqual(done.stdout, b"")

    def test_plain_http_to_the_tls_port_gets_a_clear_text_400(self):
        reply = self.curl("http://127.0.0.1:%d/plain" % self.port)
        self.assertEqual(reply.final()[1], 400)
        self.assertNotIn("Got a GET request", self.server.text())


@dataclasses.dataclass(frozen=True)
class Handshake:
    name: str
    args: tuple
    offered: str  # pattern in the client's trace: it really offered what it was asked to
    version: str = None  # the protocol agreed, or None: refused
    alert: str = None  # the alert the server refused with


WEAK = "DEFAULT:@SECLEVEL=0"
HANDSHAKES = [
    Handshake(name="TLS 1.0", args=("-tls1", "-cipher", WEAK),
              offered=r"client_version=0x301 \(TLS 1\.0\)", alert="alert protocol version"),
    Handshake(name="TLS 1.1", args=("-tls1_1", "-cipher", WEAK),
              offered=r"client_version=0x302 \(TLS 1\.1\)", alert="alert protocol version"),
    Handshake(name="TLS 1.2, CBC suites only", args=("-tls1_2", "-cipher",
                                                     "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA"),
              offered=r"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", alert="alert handshake failure"),
    Handshake(name="TLS 1.2", args=("-tls1_2",), offered=r"client_version=0x303 \(TLS 1\.2\)",
              version="TLSv1.2"),
    Handshake(name="TLS 1.3", args=("-tls1_3",),
              offered=r"supported_versions\(43\), length=3\s+TLS 1\.3 \(772\)", version="TLSv1.3"),
]


class OpensslClient(HttpsCase):
    def s_client(self, *args, input=b""):
        """Its status and output. It stays on after its input ends (-ign_eof):
        a handshake that works must be followed by a request that closes."""
        done = run([self.tool["openssl"], "s_client", "-connect", "127.0.0.1:%d" % self.port,
                    "-servername", "127.0.0.1", "-trace", "-ign_eof", *args], input=input)
        return done.returncode, done.stdout.decode("utf-8", "replace") \
            + done.stderr.decode("utf-8", "replace")

    def closing_get(self):
        return b"GET /v HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.port

    def test_protocol_versions_and_suites(self):
        for case in HANDSHAKES:
            with self.subTest(case.name):
                request = b"" if case.version is None else self.closing_get()
                rc, out = self.s_client(*case.args, "-alpn", "http/1.1", "-CAfile", self.pki["ca.pem"],
                                        "-verify_return_error", "-verify_ip", "127.0.0.1",
                                        input=request)
                self.assertRegex(out, case.offered)
                if case.version is None:
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(case.alert, out)
                    self.assertIn("Cipher is (NONE)", out)
                    continue
                self.assertEqual(rc, 0, out)
                agreed = re.search(r"^New, (\S+), Cipher is (\S+)$", out, re.M)
                self.assertIsNotNone(agreed, out)
                self.assertEqual(agreed.group(1), case.version)
                self.assertRegex(agreed.group(2), r"GCM|CHACHA20")
                self.assertIn("ALPN protocol: http/1.1", out)
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertIn("HTTP/1.1 200 OK\r\n", out)
                self.assertIn(GREETING.decode(), out)

    def test_alpn_without_a_protocol_of_ours_is_refused(self):
        rc, out = self.s_client("-alpn", "spdy/3,h3", "-CAfile", self.pki["ca.pem"], input=self.closing_get())
        self.assertNotEqual(rc, 0, out)
        self.assertIn("no application protocol", out)
        self.assertIn("Cipher is (NONE)", out)

    def test_alpn_prefers_h2_then_http_1_1(self):
        for offer, chosen in (("h2,http/1.1", "h2"), ("http/1.1,h2", "h2"), ("spdy/3,http/1.1", "http/1.1")):
            with self.subTest(offer):
                rc, out = self.s_client("-alpn", offer, "-CAfile", self.pki["ca.pem"],
                                        input=self.closing_get())
                self.assertEqual(rc, 0, out)
                self.assertIn("ALPN protocol: %s\n" % chosen, out)
                if chosen == "http/1.1":
                    self.assertIn("HTTP/1.1 200 OK\r\n", out)


class HttpsPython(HttpsCase):
    def connection(self):
        context = ssl.create_default_context(cafile=self.pki["ca.pem"])
        context.set_alpn_protocols(["http/1.1"])
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=harness.WAIT,
                                           context=context)
        self.addCleanup(conn.close)
        return conn

    def test_get(self):
        conn = self.connection()
        conn.request("GET", "/py-tls?x=1")
        resp = conn.getresponse()
        self.assertEqual((resp.version, resp.status, resp.reason), (11, 200, "OK"))
        self.assertEqual(resp.getheader("Content-Type"), "text/html")
        self.assertEqual(resp.read(), GREETING)
        self.assertIn(conn.sock.version(), ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(conn.sock.selected_alpn_protocol(), "http/1.1")
        self.assert_console_has("GET", "/py-tls?x=1")

    def test_posts(self):
        # Bodies that span many TLS records, with a length and chunked.
        data = random.Random(12).randbytes(2 * 1024 * 1024 + 5)
        cases = [("with a length", {"body": data}),
                 ("chunked", {"body": iter([data[:70000], b"", data[70000:]]),
                              "encode_chunked": True})]
        for name, args in cases:
            with self.subTest(name):
                conn = self.connection()
                conn.request("POST", "/py-tls", **args)
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("Content-Length"), str(len(data)))
                self.assertEqual(resp.read(), data)

    def test_keep_alive_on_one_connection(self):
        conn = self.connection()
        first = None
        for i in range(6):
            body = b"tls round %d " % i * (1 + 5000 * i)
            conn.request("POST", "/ka%d" % i, body=body)
            resp = conn.getresponse()
            self.assertEqual(resp.read(), body)
            self.assertFalse(resp.will_close)
            conn.request("GET", "/ka%d" % i)
            self.assertEqual(conn.getresponse().read(), GREETING)
            # http.client reconnects silently: the local address tells.
            here = conn.sock.getsockname()
            first = first or here
            self.assertEqual(here, first)
        self.assert_console_has("POST", "/ka5")


class HttpsNodeFetch(NodeFetch, HttpsCase):
    tools = ("openssl", "node")


class HttpsChromium(Chromium, HttpsCase):
    # The browser trusts no test CA: it is told to ignore certificate errors,
    # so it gets the self-signed default. Started without HTTP/2 here.
    tools = ("openssl", "node", "chromium")
    bound = False



# --- HTTP/2 -------------------------------------------------------------------
# h2 over TLS, chosen by ALPN, on the test CA's certificate and on the
# self-signed default; h2c by prior knowledge (the client's preface as the
# first bytes) on a plain port.

@dataclasses.dataclass(frozen=True)
class Endpoint:
    name: str
    url: str  # scheme://127.0.0.1:port, no path
    server: object
    curl: tuple  # curl's flags to reach it over HTTP/2 and trust it

    @property
    def tls(self):
        return self.url.startswith("https:")


TEST_CA, SELF_SIGNED, PRIOR_KNOWLEDGE = "test CA", "self-signed default", "prior knowledge"
BIG_FIELD = "x-big: " + "a" * 17000  # a header list a bit over the 16 KiB limit: 431


class Http2Case(HttpsCase):
    """HttpsCase's server on the test CA's certificate, and on demand one on
    the self-signed default and a plain one, each as an Endpoint."""

    def endpoints(self, *names):
        out = []
        for name in names or (TEST_CA, SELF_SIGNED, PRIOR_KNOWLEDGE):
            if name == TEST_CA:
                out.append(Endpoint(name, self.url, self.server,
                                    ("--http2", "--cacert", self.pki["ca.pem"])))
            elif name == SELF_SIGNED:
                server, port, _ = self.serve(bound=False)
                out.append(Endpoint(name, "https://127.0.0.1:%d" % port, server, ("--http2", "-k")))
            else:
                server, port = harness.start("/")
                self.addCleanup(server.stop)
                out.append(Endpoint(name, "http://127.0.0.1:%d" % port, server,
                                    ("--http2-prior-knowledge",)))
        return out


class Http2Curl(CurlClient, Http2Case):
    tools = ("openssl", "curl")

    def test_get_and_large_post_byte_for_byte(self):
        path, data = random_file(self.scratch, 9 * 1024 * 1024, 21)
        for end in self.endpoints():
            with self.subTest(end.name):
                reply = self.curl(*end.curl, end.url + "/h2?get")
                self.assert_greeting(reply, version="2")
                self.assertEqual(reply.info["http_version"], "2")
                if end.tls:
                    self.assertIn("ALPN: server accepted h2", reply.trace)
                    self.assertRegex(reply.trace, r"SSL connection using TLSv1\.[23] ")
                else:
                    self.assertNotIn("ALPN", reply.trace)
                    self.assertNotIn("Upgrade", reply.trace)
                end.server.wait_for("Got a GET request for %s/h2?get \n" % end.url)
                reply = self.curl(*end.curl, "--data-binary", "@" + path, end.url + "/h2-big")
                version, status, fields = reply.final()
                self.assertEqual((version, status), ("2", 200))
                self.assertEqual(fields["content-length"], [str(len(data))])
                self.assertNotIn("content-type", fields)
                self.assertEqual(reply.info["size_upload"], len(data))
                self.assertEqual(reply.body, data)
                end.server.wait_for("Got a POST request for %s/h2-big \n" % end.url)

    def test_parallel_transfers_share_one_connection(self):
        # -Z without --parallel-immediate: curl waits for the first connection
        # to learn that it multiplexes, then puts every transfer on it as a
        # stream. GETs and, after --next, POSTs run together. Over TLS only:
        # curl 7.88's prior-knowledge connections fail their second stream
        # ("Error in the HTTP2 framing layer") before sending it, against
        # any server; h2c streams in parallel are nghttp's and Node's below.
        path, data = random_file(self.scratch, 300000, 22)
        for end in self.endpoints(TEST_CA, SELF_SIGNED):
            with self.subTest(end.name):
                out = os.path.join(self.scratch, end.name.replace(" ", "-"))
                os.mkdir(out)
                form = "%{http_version} %{num_connects} %{local_port} %{http_code}\n"
                common = ["-sS", "--no-progress-meter", "-v", "--max-time", "30", *end.curl,
                          "--output-dir", out, "-w", form]
                done = run([self.tool["curl"], "-Z", *common, "-o", "get#1",
                            end.url + "/par[0-11]", "--next", *common,
                            "--data-binary", "@" + path, "-o", "post#1", end.url + "/up[0-3]"])
                trace = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 0, trace)
                lines = [line.split() for line in done.stdout.decode().splitlines()]
                self.assertEqual(len(lines), 16, lines)
                # One transfer connected; the other fifteen found it.
                self.assertEqual(sorted(n for _, n, _, _ in lines), ["0"] * 15 + ["1"], lines)
                self.assertEqual({(v, p, c) for v, _, p, c in lines},
                                 {("2", lines[0][2], "200")}, lines)
                self.assertEqual(trace.count("Re-using existing connection #0 "), 15, trace)
                # Sixteen streams on it: client streams are odd, from 1.
                self.assertEqual(sorted(map(int, re.findall(r"Using Stream ID: (\d+) ", trace))),
                                 list(range(1, 32, 2)), trace)
                for i in range(12):
                    with open(os.path.join(out, "get%d" % i), "rb") as f:
                        self.assertEqual(f.read(), GREETING)
                for i in range(4):
                    with open(os.path.join(out, "post%d" % i), "rb") as f:
                        self.assertEqual(f.read(), data)
                end.server.wait_for("Got a GET request for %s/par11 \n" % end.url)
                end.server.wait_for("Got a POST request for %s/up3 \n" % end.url)

    def test_expect_100_continue_and_other_methods(self):
        path, data = random_file(self.scratch, 200000, 23)
        for end in self.endpoints(TEST_CA, PRIOR_KNOWLEDGE):
            with self.subTest(end.name):
                # curl sends no Expect over HTTP/2 by itself; asked, it waits
                # for the interim answer, which comes as a HEADERS of its own.
                reply = self.curl(*end.curl, "-H", "Expect: 100-continue",
                                  "--data-binary", "@" + path, end.url + "/h2-expect")
                self.assertEqual([h[:2] for h in reply.heads], [("2", 100), ("2", 200)])
                self.assertEqual(reply.body, data)
                for args in [["-X", "PUT", "--data-binary", "@" + path], ["-X", "DELETE"]]:
                    reply = self.curl(*end.curl, *args, end.url + "/h2-thing")
                    version, status, fields = reply.final()
                    self.assertEqual((version, status), ("2", 501), args)
                    self.assertEqual(fields["content-type"], ["text/html"])
                    self.assertEqual(reply.body, b"")
                    end.server.wait_for("Got a unknown request for %s/h2-thing \n" % end.url)


    def test_the_servers_own_refusals_arrive_as_answers(self):
        # What the engine refuses itself goes out as a response on the
        # stream; here for GETs, whose HEADERS end the stream. (A refused
        # POST's answer is followed by RST_STREAM(NO_ERROR) to stop its body,
        # which curl 7.88 takes for an error, from any server: that case is
        # nghttp's below.)
        tls, plain = self.endpoints(TEST_CA, PRIOR_KNOWLEDGE)
        cases = [("misdirected", tls, ("-H", "Host: other.test"), 421,
                  b"421 Misdirected Request: the connection's certificate does not name the host\r\n"),
                 ("header list too large", plain, ("-H", BIG_FIELD), 431,
                  b"431 Request Header Fields Too Large: head longer than the limit\r\n")]
        for name, end, args, status, text in cases:
            with self.subTest(name):
                reply = self.curl(*end.curl, *args, end.url + "/refused")
                version, got, fields = reply.final()
                self.assertEqual((version, got), ("2", status), reply.trace)
                # The body says why, and is as long as announced.
                self.assertEqual(fields["content-type"], ["text/plain; charset=utf-8"])
                self.assertEqual(fields["content-length"], [str(len(text))])
                self.assertEqual(reply.body, text)
                # The server goes on: the next request is served.
                self.assert_greeting(self.curl(*end.curl, end.url + "/after"), version="2")
                self.assertNotIn("/refused", end.server.text())


class Nghttp(Http2Case):
    """nghttp (nghttp2's client): -v prints every frame either way; it verifies
    no certificate (it warns), and an http URL means prior knowledge."""

    tools = ("openssl", "nghttp")

    def nghttp(self, *args, input=None):
        done = run([self.tool["nghttp"], "-t", "30", *args], input=input)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr)
        return done.stdout

    def frames(self, *args):
        """The -v trace of a run, the bodies it got left out (-n)."""
        return self.nghttp("-v", "-n", *args).decode("utf-8", "replace")

    def assert_connection_opened(self, end, trace):
        if end.tls:
            self.assertIn("The negotiated protocol: h2\n", trace)
        else:
            self.assertNotIn("negotiated protocol", trace)
            self.assertNotIn("HTTP Upgrade", trace)
        # The server's SETTINGS, as the engine announces them.
        for setting in ("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100",
                        "SETTINGS_INITIAL_WINDOW_SIZE(0x04):262144",
                        "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384",
                        "SETTINGS_ENABLE_PUSH(0x02):0"):
            self.assertIn(setting, trace)
        self.assertNotIn("RST_STREAM", trace)
        self.assertNotIn("recv GOAWAY", trace)

    def test_get(self):
        for end in self.endpoints(TEST_CA, PRIOR_KNOWLEDGE):
            with self.subTest(end.name):
                trace = self.frames(end.url + "/ng?get")
                self.assert_connection_opened(end, trace)
                self.assertRegex(trace, r"send HEADERS frame .*\n.*END_STREAM \| END_HEADERS")
                self.assertIn(":path: /ng?get\n", trace)
                self.assertRegex(trace, r"recv \(stream_id=(\d+)\) :status: 200\n")
                self.assertRegex(trace, r"recv \(stream_id=\d+\) content-type: text/html\n")
                self.assertRegex(trace, r"recv \(stream_id=\d+\) content-length: 26\n")
                self.assertRegex(trace, r"recv DATA frame <length=26, flags=0x01, .*>\n\s+; END_STREAM")
                self.assertEqual(self.nghttp(end.url + "/ng?again"), GREETING)
                end.server.wait_for("Got a GET request for %s/ng?get \n" % end.url)
                end.server.wait_for("Got a GET request for %s/ng?again \n" % end.url)

    def test_post_with_a_data_file(self):
        # More than both the stream's and the connection's windows each way.
        path, data = random_file(self.scratch, 1024 * 1024 + 3, 24)
        for end in self.endpoints(TEST_CA, PRIOR_KNOWLEDGE):
            with self.subTest(end.name):
                trace = self.frames("-d", path, end.url + "/ng-post")
                self.assert_connection_opened(end, trace)
                self.assertIn(":method: POST\n", trace)
                self.assertIn("content-length: %d\n" % len(data), trace)
                self.assertRegex(trace, r"recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=[1-9]")
                self.assertRegex(trace, r"recv \(stream_id=\d+\) content-length: %d\n" % len(data))
                self.assertEqual(self.nghttp("-d", path, end.url + "/ng-post"), data)
                end.server.wait_for("Got a POST request for %s/ng-post \n" % end.url)

    def test_refused_post_gets_its_answer_then_a_reset(self):
        # The engine's answer first, then RST_STREAM(NO_ERROR) so that the
        # client stops sending a body nobody reads; the next stream is served.
        path, data = random_file(self.scratch, 1024 * 1024, 26)
        tls, plain = self.endpoints(TEST_CA, PRIOR_KNOWLEDGE)
        cases = [("misdirected", tls, ("-H", ":authority: other.test"), 421,
                  "421 Misdirected Request: the connection's certificate does not name the host\r\n"),
                 ("header list too large", plain, ("-H", BIG_FIELD), 431,
                  "431 Request Header Fields Too Large: head longer than the limit\r\n")]
        for name, end, args, status, text in cases:
            with self.subTest(name):
                trace = self.frames(*args, "-d", path, end.url + "/refused")
                # HEADERS, the DATA of the line that says why, which ends
                # the stream, then the reset.
                m = re.search(r"recv \(stream_id=(\d+)\) :status: (\d+)\n"
                              r"(?:.*\n)*?.*recv HEADERS frame <length=\d+, flags=0x04, stream_id=\1>\n"
                              r"(?:.*\n)*?.*recv DATA frame <length=(\d+), flags=0x01, stream_id=\1>\n"
                              r"(?:.*\n)*?.*recv RST_STREAM frame <length=4, flags=0x00, stream_id=\1>\n"
                              r"\s+\(error_code=NO_ERROR\(0x00\)\)", trace)
                self.assertIsNotNone(m, trace[-4000:])
                self.assertEqual((int(m.group(2)), int(m.group(3))), (status, len(text)))
                self.assertRegex(trace, r"recv \(stream_id=%s\) content-type: text/plain; charset=utf-8\n"
                                 % m.group(1))
                self.assertRegex(trace, r"recv \(stream_id=%s\) content-length: %d\n" % (m.group(1), len(text)))
                # The body itself (-n left it out of the trace).
                body = self.nghttp(*args, "-d", path, end.url + "/refused")
                self.assertEqual(body, text.encode())
                self.assertNotIn("recv GOAWAY", trace)
                self.assertEqual(self.nghttp("-d", path, end.url + "/after"), data)
                self.assertNotIn("/refused", end.server.text())

    def test_several_streams_on_one_connection(self):
        # nghttp puts every URI of a run on one connection, all at once.
        paths = ["/ng-many/%d" % i for i in range(10)]
        for end in self.endpoints(TEST_CA, PRIOR_KNOWLEDGE):
            with self.subTest(end.name):
                trace = self.frames("-s", *[end.url + p for p in paths])
                self.assertEqual(trace.count("] Connected\n"), 1, trace)
                self.assertEqual(len(re.findall(r"; Open new stream\n", trace)), 10, trace)
                done = re.findall(r"^\s*\d+\s+\+\S+\s+\+\S+\s+\S+\s+(\d{3})\s+(\d+)\s+(\S+)$",
                                  trace, re.M)
                self.assertEqual(sorted(done), sorted(("200", "26", p) for p in paths), trace)
                for p in paths:
                    end.server.wait_for("Got a GET request for %s%s \n" % (end.url, p))


class Http2Node(NodeCase, Http2Case):
    tools = ("openssl", "node")

    def test_get_post_and_concurrent_streams_on_one_session(self):
        for end in self.endpoints(TEST_CA, PRIOR_KNOWLEDGE):
            with self.subTest(end.name):
                out = self.node("h2_client.mjs", self.pki["ca.pem"], url=end.url)
                self.assertEqual(out.split(), ["get:ok", "post:ok", "concurrent:ok", "refused:ok",
                                               "one-session:ok"])
                end.server.wait_for("Got a GET request for %s/h2/get?q=1 \n" % end.url)
                end.server.wait_for("Got a POST request for %s/h2/post \n" % end.url)
                end.server.wait_for("Got a POST request for %s/h2/many/38 \n" % end.url)

    def test_the_test_ca_is_what_node_trusts(self):
        # The same client against the self-signed default: refused before any
        # request goes out.
        end, = self.endpoints(SELF_SIGNED)
        done = run([self.tool["node"], os.path.join(HERE, "h2_client.mjs"), end.url,
                    self.pki["ca.pem"]], cwd=HERE)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"self-signed certificate", done.stderr)
        self.assertEqual(done.stdout, b"")
        self.assertNotIn("Got a", end.server.text())


class Http2Chromium(Chromium, HttpsCase):
    # Over TLS the browser picks h2 by itself (self-signed default, as
    # HttpsChromium), and every request of the page must go by it.
    tools = ("openssl", "node", "chromium")
    bound = False
    protocol = "h2"


# --- sslscan audit -------------------------------------------------------------

OLD_PROTOCOLS = ("SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1")


def sslscan_report(text):
    """({protocol: "enabled" | "disabled"}, [(protocol, cipher)]) from
    `sslscan --no-colour` output."""
    protocols = dict(re.findall(r"^(SSLv[23]|TLSv1\.[0-3])\s+(enabled|disabled)\s*$", text, re.M))
    ciphers = re.findall(r"^(?:Preferred|Accepted)\s+(\S+)\s+\d+ bits\s+(\S+)", text, re.M)
    return protocols, ciphers


def audit_findings(text):
    """What a scan shows wrong: an old protocol not reported disabled, a suite
    without forward secrecy or without AEAD, or a scan that showed nothing."""
    protocols, ciphers = sslscan_report(text)
    findings = ["%s %s" % (p, protocols.get(p, "not reported"))
                for p in OLD_PROTOCOLS if protocols.get(p) != "disabled"]
    if not ciphers:
        findings.append("no accepted cipher suite reported")
    for protocol, cipher in ciphers:
        # TLS 1.3 suites all have both; before it the name tells.
        forward_secret = protocol == "TLSv1.3" or re.match(r"(EC)?DHE-", cipher)
        aead = re.search(r"GCM|CHACHA20|CCM", cipher)
        if not forward_secret:
            findings.append("%s %s: no forward secrecy" % (protocol, cipher))
        if not aead:
            findings.append("%s %s: not AEAD" % (protocol, cipher))
    return findings


class SslScanAudit(HttpsCase):
    tools = ("openssl", "sslscan")

    def scan(self, port):
        done = run([self.tool["sslscan"], "--no-colour", "127.0.0.1:%d" % port])
        out = done.stdout.decode("utf-8", "replace")
        self.assertEqual(done.returncode, 0, out + done.stderr.decode("utf-8", "replace"))
        return out

    def weak_server(self):
        """openssl s_server offering TLS 1.0 with every suite, on its own port."""
        port = harness.free_port()
        proc = subprocess.Popen([self.tool["openssl"], "s_server", "-accept", "127.0.0.1:%d" % port,
                                 "-tls1", "-cipher", WEAK, "-cert", self.pki["server.pem"],
                                 "-key", self.pki["server.key"], "-www", "-quiet"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

        def stop():
            proc.terminate()
            try:
                proc.wait(harness.WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        self.assertTrue(harness.wait_listening(port), "s_server did not listen")
        return port

    def test_weak_server_fails_the_audit_and_the_echo_server_passes(self):
        # First the audit must be able to fail.
        out = self.scan(self.weak_server())
        findings = audit_findings(out)
        self.assertIn("TLSv1.0 enabled", findings, out)
        self.assertTrue(any(f.endswith("not AEAD") for f in findings), out)

        out = self.scan(self.port)
        self.assertEqual(audit_findings(out), [], out)
        protocols, ciphers = sslscan_report(out)
        self.assertEqual((protocols.get("TLSv1.2"), protocols.get("TLSv1.3")),
                         ("enabled", "enabled"), out)
        self.assertEqual({p for p, _ in ciphers}, {"TLSv1.2", "TLSv1.3"}, out)
        self.assertIn("Session renegotiation not supported", out)


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(HERE, ".."))
    import run_unittest  # noqa: E402  (found through the path just added)
    sys.exit(run_unittest.run(sys.argv[1:], sys.modules[__name__]))
