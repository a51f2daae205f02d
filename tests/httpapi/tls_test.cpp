// https:// prefixes: TLS through the transport, certificates from the
// bindings file chosen by address and SNI, the self-signed default, the
// statuses of bad bindings, and what a TLS port does with bad input.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "engine_fixture.h"
#include "tls_kit.h"

namespace enginetest {
namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

class TlsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pki_.MakeLeaf("site", "localhost");
    pki_.MakeLeaf("a", "a.test");
    pki_.MakeLeaf("b", "b.test");
  }
  void TearDown() override {
    unsetenv("ECHO_TLS_BINDINGS");
    EngineTest::TearDown();
  }

  // Writes the bindings file ("PORT" stands for the port, "DIR/" for the
  // certificates' folder) and registers https://127.0.0.1:port/ on a free
  // port. What the engine said on standard error is left in said_.
  ServerStatus AddTls(const std::string& bindings, const char* host = "127.0.0.1") {
    tlsPort_ = PickFreePort();
    pki_.Write("bindings",
               Replace(Replace(bindings, "PORT", std::to_string(tlsPort_)), "DIR/", pki_.Path("")));
    setenv("ECHO_TLS_BINDINGS", pki_.Path("bindings").c_str(), 1);
    ServerStatus status = NO_ERROR;
    said_ = CaptureStandardError([&] {
      status = HttpAddUrl(queue_, Prefix((std::string("https://") + host + ":%u/").c_str(), tlsPort_).c_str(),
                          nullptr);
    });
    return status;
  }

  std::function<void()> Pump() {
    return [this] { PumpHttpQueueForTesting(queue_, 1); };
  }

  TlsOptions Trusting(const std::string& name = "localhost") const {
    return {.serverName = name, .caFile = pki_.CaFile()};
  }

  // Receives one request, answers `body`; the request as received.
  Received Answer(std::string_view body = "ok") {
    Received r = Receive();
    EXPECT_EQ(r.status, NO_ERROR);
    if (r.status == NO_ERROR) {
      EXPECT_EQ(Respond(r.id, 200, body), NO_ERROR);
    }
    return r;
  }

  TestPki pki_;
  USHORT tlsPort_ = 0;
  std::string said_;
};

TEST_F(TlsTest, BoundCertificateServesKeepAliveAndPipelinedRequests) {
  ASSERT_EQ(AddTls("*:PORT DIR/site.pem DIR/site.key\n"), NO_ERROR) << said_;
  TlsClient client(tlsPort_, Pump(), Trusting());
  ASSERT_TRUE(client.handshaken()) << client.failure();
  EXPECT_TRUE(client.Verified());
  EXPECT_EQ(client.Alpn(), "http/1.1");
  EXPECT_GE(client.Version(), TLS1_2_VERSION);

  ASSERT_TRUE(client.Send(Get("/one")));
  Received first = Answer("first");
  EXPECT_EQ(first.fullUrl, "https://127.0.0.1:" + std::to_string(tlsPort_) + "/one");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "first");

  // Pipelined: both heads in one record, answered in order on one connection.
  ASSERT_TRUE(client.Send(Get("/two") + Get("/three")));
  EXPECT_EQ(Answer("2").absPath, "/two");
  EXPECT_EQ(Answer("3").absPath, "/three");
  for (const char* body : {"2", "3"}) {
    answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_EQ(HttpConnectionCountForTesting(queue_), 1u);
}

// Several MiB up (by length, chunked, after 100-continue) and back from a
// file: what crosses 64 KiB blocks and many records arrives whole.
TEST_F(TlsTest, LargeUploadsComeWholeAndFileAnswersGoBackWhole) {
  ASSERT_EQ(AddTls("*:PORT DIR/site.pem DIR/site.key\n"), NO_ERROR) << said_;
  const std::string body = BinaryPattern(5 * 1024 * 1024 + 77);
  struct Case {
    const char* name;
    std::string head;
    std::string wire;
    bool expectContinue;
  } cases[] = {
      {.name = "length", .head = PostHead("/up", body.size()), .wire = body, .expectContinue = false},
      {.name = "chunked", .head = ChunkedHead("/up"), .wire = ChunkedBody(body, {.piece = 100000}),
       .expectContinue = false},
      {.name = "continue", .head = PostHead("/up", body.size(), "Expect: 100-continue\r\n"), .wire = body,
       .expectContinue = true},
  };
  TlsClient client(tlsPort_, Pump(), Trusting());
  ASSERT_TRUE(client.handshaken()) << client.failure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client writes while the engine runs in Receive.
    bool continued = false;
    bool uploaded = false;
    std::thread upload([&] {
      if (!client.Send(c.head)) return;
      if (c.expectContinue) {
        auto word = client.Read();
        continued = word && word->status == 100;
      }
      uploaded = client.Send(c.wire);
    });
    Received r = Receive();
    upload.join();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_TRUE(uploaded);
    EXPECT_EQ(continued, c.expectContinue);
    std::string got;
    ASSERT_EQ(ReadBody(r.id, got, 65536), ERROR_HANDLE_EOF);
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    // The file goes out as the client reads: the engine runs meanwhile.
    std::optional<Response> echoed;
    std::atomic<bool> done = false;
    std::thread reader([&] {
      echoed = client.Read();
      done = true;
    });
    EXPECT_EQ(RespondFromFile(r.id, got), NO_ERROR);
    for (int i = 0; i < 2000 && !done; ++i) PumpHttpQueueForTesting(queue_, 5);
    reader.join();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body.size(), body.size());
    EXPECT_TRUE(echoed->body == body);
  }
}

// A read takes every record that has come: here a body of several records,
// the next request's head and the client's close_notify, all at once. Each
// request gets its own bytes, in order, and the end comes after them.
TEST_F(TlsTest, RecordsReadTogetherKeepTheirRequestsAndTheEnd) {
  ASSERT_EQ(AddTls("*:PORT DIR/site.pem DIR/site.key\n"), NO_ERROR) << said_;
  TlsClient client(tlsPort_, Pump(), Trusting());
  ASSERT_TRUE(client.handshaken()) << client.failure();
  const std::string body = BinaryPattern(3 * 16384 + 1000);
  ASSERT_TRUE(client.Send(PostHead("/up", body.size()) + body + Get("/next")));
  ASSERT_TRUE(client.CloseNotify());
  Received up = Receive();
  ASSERT_EQ(up.status, NO_ERROR);
  EXPECT_EQ(up.absPath, "/up");
  std::string got;
  ASSERT_EQ(ReadBody(up.id, got, 65536), ERROR_HANDLE_EOF);
  EXPECT_TRUE(got == body) << "got " << got.size() << " of " << body.size() << " bytes";
  ASSERT_EQ(Respond(up.id, 200, "stored"), NO_ERROR);
  Received next = Receive();
  ASSERT_EQ(next.status, NO_ERROR);
  EXPECT_EQ(next.absPath, "/next");
  ASSERT_EQ(Respond(next.id, 200, "next"), NO_ERROR);
  PumpHttpQueueForTesting(queue_, 0);
  for (const char* want : {"stored", "next"}) {
    auto answer = client.Read();
    ASSERT_TRUE(answer) << want;
    EXPECT_EQ(answer->body, want);
  }
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(TlsTest, SniChoosesTheBindingAndOtherNamesGetTheDefault) {
  ASSERT_EQ(AddTls("*:PORT a.test DIR/a.pem DIR/a.key\n"
                   "127.0.0.1:PORT B.Test DIR/b.pem DIR/b.key\n"
                   "[::1]:PORT c.test DIR/site.pem DIR/site.key\n"),
            NO_ERROR)
      << said_;
  // No binding without a name: the self-signed default serves the rest, and says so.
  EXPECT_NE(said_.find("self-signed"), std::string::npos) << said_;
  EXPECT_NE(said_.find("SHA-256 "), std::string::npos) << said_;
  struct Case {
    std::string sni;
    std::string name;   // the certificate's common name
    bool trusted;
  } cases[] = {
      {.sni = "a.test", .name = "a.test", .trusted = true},
      {.sni = "b.test", .name = "b.test", .trusted = true},     // names match without case
      {.sni = "c.test", .name = "127.0.0.1", .trusted = false},  // bound to another address
      {.sni = "", .name = "127.0.0.1", .trusted = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    TlsClient client(tlsPort_, Pump(), {.serverName = c.sni, .caFile = c.trusted ? pki_.CaFile() : ""});
    ASSERT_TRUE(client.handshaken()) << client.failure();
    EXPECT_EQ(client.PeerName(), c.name);
    if (c.trusted) {
      EXPECT_TRUE(client.Verified());
    }
    ASSERT_TRUE(client.Send(Get("/sni")));
    Answer();
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(TlsTest, NoBindingServesASelfSignedCertificateForTheHost) {
  ASSERT_EQ(AddTls("# nothing bound\n", "localhost"), NO_ERROR) << said_;
  EXPECT_NE(said_.find("for localhost, 127.0.0.1, ::1 (SHA-256 "), std::string::npos) << said_;
  TlsClient client(tlsPort_, Pump(), {.serverName = "localhost"});
  ASSERT_TRUE(client.handshaken()) << client.failure();
  EXPECT_EQ(client.PeerName(), "localhost");
  ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Received r = Answer();
  EXPECT_EQ(r.fullUrl, "https://localhost:" + std::to_string(tlsPort_) + "/x");
  ASSERT_TRUE(client.Read());
}

// The self-signed default is made, and said, only where some connection of
// the port would find no binding without a host name; with the default
// off, a prefix is refused only when no binding is for any of its addresses.
TEST_F(TlsTest, TheDefaultServesOnlyWhatNoBindingDoes) {
  struct Case {
    const char* name;
    const char* host;       // of the https prefix
    std::string bindings;
    bool madeDefault;       // the self-signed line was said
    std::string peer;       // what a client on 127.0.0.1 without SNI is given
  } cases[] = {
      {.name = "the prefix's address bound", .host = "127.0.0.1",
       .bindings = "127.0.0.1:PORT DIR/site.pem DIR/site.key\n", .madeDefault = false, .peer = "localhost"},
      {.name = "any address bound", .host = "127.0.0.1", .bindings = "*:PORT DIR/site.pem DIR/site.key\n",
       .madeDefault = false, .peer = "localhost"},
      {.name = "one of localhost's two addresses bound", .host = "localhost",
       .bindings = "127.0.0.1:PORT DIR/site.pem DIR/site.key\n", .madeDefault = true, .peer = "localhost"},
      {.name = "only another address bound", .host = "127.0.0.1",
       .bindings = "[::1]:PORT DIR/site.pem DIR/site.key\n", .madeDefault = true, .peer = "127.0.0.1"},
      {.name = "only a name bound", .host = "127.0.0.1", .bindings = "127.0.0.1:PORT a.test DIR/a.pem DIR/a.key\n",
       .madeDefault = true, .peer = "127.0.0.1"},
      {.name = "default off, a name bound on the address", .host = "127.0.0.1",
       .bindings = "self-signed off\n127.0.0.1:PORT a.test DIR/a.pem DIR/a.key\n", .madeDefault = false,
       .peer = "a.test"},
      {.name = "default off, a wildcard prefix, one address bound", .host = "+",
       .bindings = "self-signed off\n127.0.0.1:PORT DIR/site.pem DIR/site.key\n", .madeDefault = false,
       .peer = "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AddTls(c.bindings, c.host), NO_ERROR) << said_;
    EXPECT_EQ(said_.find("self-signed") != std::string::npos, c.madeDefault) << said_;
    TlsClient client(tlsPort_, Pump(), {.serverName = ""});
    ASSERT_TRUE(client.handshaken()) << client.failure();
    EXPECT_EQ(client.PeerName(), c.peer);
  }
}

TEST_F(TlsTest, BadBindingsFailRegistrationNamingTheFile) {
  pki_.Write("garbage.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string bindings;
    ServerStatus status;
    std::string words;
  } cases[] = {
      {.name = "missing certificate", .bindings = "*:PORT DIR/none.pem DIR/site.key\n",
       .status = ERROR_FILE_NOT_FOUND, .words = "certificate " + pki_.Path("none.pem") + ": no such file"},
      {.name = "missing key", .bindings = "*:PORT DIR/site.pem DIR/none.key\n", .status = ERROR_FILE_NOT_FOUND,
       .words = "key " + pki_.Path("none.key") + ": no such file"},
      {.name = "not PEM", .bindings = "*:PORT DIR/garbage.pem DIR/site.key\n", .status = 13,
       .words = "certificate " + pki_.Path("garbage.pem") + ": not a PEM certificate chain"},
      {.name = "mismatched", .bindings = "*:PORT DIR/site.pem DIR/a.key\n", .status = 13,
       .words = "key " + pki_.Path("a.key") + ": "},
      {.name = "bad line", .bindings = "# ok\n*:PORT only-one-file\n", .status = 13,
       .words = "bindings file " + pki_.Path("bindings") + " line 2: expected"},
      {.name = "default off", .bindings = "self-signed off\n", .status = ERROR_NOT_SUPPORTED,
       .words = "no certificate is bound to port PORT in " + pki_.Path("bindings") +
                ", and the self-signed default is off"},
      // A binding for another address serves none of this prefix's clients.
      {.name = "default off, only another address bound",
       .bindings = "self-signed off\n[::1]:PORT DIR/site.pem DIR/site.key\n", .status = ERROR_NOT_SUPPORTED,
       .words = "no certificate is bound to port PORT on 127.0.0.1 in " + pki_.Path("bindings") +
                ", and the self-signed default is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddTls(c.bindings), c.status);
    const std::string words = Replace(c.words, "PORT", std::to_string(tlsPort_));
    EXPECT_NE(said_.find("echo-server: https://127.0.0.1:" + std::to_string(tlsPort_) + "/: " + words),
              std::string::npos)
        << said_;
    EXPECT_EQ(said_.find('\n'), said_.size() - 1) << "one line: " << said_;
    EXPECT_EQ(said_.find("PRIVATE KEY"), std::string::npos);
    // Nothing of the refused prefix listens.
    Client probe(tlsPort_);
    EXPECT_FALSE(probe.connected());
  }
  // A bindings file the variable names must exist, and be a file.
  struct Named {
    std::string path;
    ServerStatus status;
    std::string words;
  } named[] = {
      {.path = pki_.Path("absent"), .status = ERROR_FILE_NOT_FOUND, .words = ": no such file"},
      {.path = pki_.Path(""), .status = ERROR_ACCESS_DENIED, .words = ": not a regular file"},
  };
  for (const Named& n : named) {
    SCOPED_TRACE(n.path);
    setenv("ECHO_TLS_BINDINGS", n.path.c_str(), 1);
    ServerStatus status = NO_ERROR;
    const std::string said = CaptureStandardError([&] {
      status = HttpAddUrl(queue_, Prefix("https://127.0.0.1:%u/", PickFreePort()).c_str(), nullptr);
    });
    EXPECT_EQ(status, n.status);
    EXPECT_NE(said.find("bindings file " + n.path + " (ECHO_TLS_BINDINGS)" + n.words), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
  }
}

TEST_F(TlsTest, AKeyOthersCanReadIsWarnedAbout) {
  const struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0644, true}, {0640, true}, {0604, true}, {0620, false}, {0600, false}, {0400, false}};
  for (const auto& c : cases) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(pki_.Path("site.key").c_str(), c.mode), 0);
    ASSERT_EQ(AddTls("*:PORT DIR/site.pem DIR/site.key\n"), NO_ERROR) << said_;
    const std::string warning =
        "warning: key " + pki_.Path("site.key") + " is readable by other users (mode " + mode + ")";
    EXPECT_EQ(said_.find(warning) != std::string::npos, c.warned) << said_;
    EXPECT_EQ(said_.find("warning") != std::string::npos, c.warned) << said_;
  }
  chmod(pki_.Path("site.key").c_str(), 0600);
}

TEST_F(TlsTest, ARenewedCertificateServesNewConnectionsWithoutARestart) {
  ASSERT_EQ(AddTls("*:PORT DIR/site.pem DIR/site.key\n"), NO_ERROR) << said_;
  {
    TlsClient before(tlsPort_, Pump(), Trusting());
    ASSERT_TRUE(before.handshaken()) << before.failure();
    EXPECT_EQ(before.PeerName(), "localhost");
  }
  // A renewal replaces both files; the engine looks again at most once a second.
  pki_.MakeLeaf("site", "renewed.test");
  std::string name;
  for (int i = 0; i < 40 && name != "renewed.test"; ++i) {
    usleep(100 * 1000);
    TlsClient after(tlsPort_, Pump(), {.serverName = "localhost"});
    ASSERT_TRUE(after.handshaken()) << after.failure();
    name = after.PeerName();
  }
  EXPECT_EQ(name, "renewed.test");
}

TEST_F(TlsTest, HttpAndHttpsCantShareAPort) {
  ASSERT_EQ(AddTls("", "127.0.0.1"), NO_ERROR) << said_;
  struct Case {
    std::u16string prefix;
    std::string words;
  } cases[] = {
      {.prefix = Prefix("http://127.0.0.1:%u/plain/", tlsPort_), .words = "already serves https:// prefixes"},
      {.prefix = Prefix("https://+:%u/", port_), .words = "already serves http:// prefixes"},
  };
  for (const Case& c : cases) {
    ServerStatus status = NO_ERROR;
    const std::string said = CaptureStandardError([&] { status = HttpAddUrl(queue_, c.prefix.c_str(), nullptr); });
    EXPECT_EQ(status, ERROR_ALREADY_EXISTS);
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
  }
  // Another path on the TLS port is fine.
  EXPECT_EQ(HttpAddUrl(queue_, Prefix("https://127.0.0.1:%u/more/", tlsPort_).c_str(), nullptr), NO_ERROR);
}

// Bad input on a TLS port costs only its own connection: each case is
// followed by a TLS client that is served, and no connection stays.
TEST_F(TlsTest, BadInputLosesOnlyItsOwnConnection) {
  SetTimeouts({.headerWaitMs = 500, .idleMs = 5000, .entityBodyMs = 5000, .sendWindowMs = 5000, .lingerMs = 200});
  ASSERT_EQ(AddTls(""), NO_ERROR) << said_;
  // A ClientHello's first bytes, then nothing: the head wait ends it.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    std::string bytes;
    int answer;   // the status of a clear-text answer; 0: closed without one
  } cases[] = {
      {.name = "plain HTTP", .bytes = Get("/plain"), .answer = 400},
      {.name = "garbage", .bytes = std::string("\x00\xff garbage\r\n\r\n", 13), .answer = 0},
      {.name = "SSLv2-style hello", .bytes = std::string("\x80\x2e\x01\x03\x01", 5), .answer = 0},
      {.name = "record not a handshake", .bytes = std::string("\x16\x03\x03\x00\x05hello", 10), .answer = 0},
      {.name = "oversized record", .bytes = std::string("\x16\x03\x01\xff\xff", 5) + std::string(70000, 'x'),
       .answer = 0},
      {.name = "stalled mid-handshake", .bytes = halfHello, .answer = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client bad(tlsPort_);
    ASSERT_TRUE(bad.Send(c.bytes));
    bool closed = false;
    std::atomic<bool> watched = false;
    std::thread watch([&] {
      if (c.answer != 0) {
        auto answer = bad.Read();
        closed = answer && answer->status == c.answer && answer->Get("connection") == "close";
      } else {
        // At most an alert comes before the close.
        char sink[64];
        ssize_t n;
        std::size_t got = 0;
        while ((n = recv(bad.fd(), sink, sizeof sink, 0)) > 0) got += static_cast<std::size_t>(n);
        closed = got <= 7 && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
      }
      watched = true;
    });
    for (int i = 0; i < 300 && !watched; ++i) PumpHttpQueueForTesting(queue_, 10);
    for (int i = 0; i < 100 && HttpConnectionCountForTesting(queue_) != 0; ++i) PumpHttpQueueForTesting(queue_, 10);
    watch.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(HttpConnectionCountForTesting(queue_), 0u);
    TlsClient good(tlsPort_, Pump(), {.serverName = "localhost"});
    ASSERT_TRUE(good.handshaken()) << good.failure();
    ASSERT_TRUE(good.Send(Get("/after")));
    Answer();
    ASSERT_TRUE(good.Read());
  }
}

// A client that leaves mid-record or with an alert: the others go on.
TEST_F(TlsTest, AClientLeavingMidRecordLosesOnlyItself) {
  ASSERT_EQ(AddTls(""), NO_ERROR) << said_;
  TlsClient stays(tlsPort_, Pump(), {.serverName = "localhost"});
  ASSERT_TRUE(stays.handshaken()) << stays.failure();
  {
    TlsClient leaves(tlsPort_, Pump(), {.serverName = "localhost"});
    ASSERT_TRUE(leaves.handshaken()) << leaves.failure();
    // Half a record's header, then a reset.
    ASSERT_EQ(send(leaves.fd(), "\x17\x03\x03\x40", 4, MSG_NOSIGNAL), 4);
    leaves.Reset();
  }
  ASSERT_TRUE(stays.Send(Get("/still")));
  EXPECT_EQ(Answer().absPath, "/still");
  ASSERT_TRUE(stays.Read());
  EXPECT_TRUE(PumpUntilConnections(1));
}

}  // namespace
}  // namespace enginetest
