// The TLS transport on its own, over a socket pair. The test is the client:
// OpenSSL over memory BIOs, so the test decides which bytes reach the socket
// and when, and it calls Read, Write and Flush itself, as the engine's loop
// would. The handshake and ALPN, records split at every byte, plaintext both
// ways, the client's clean and cut-off ends, our close_notify, and first
// bytes that are not TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/io/tls_transport.h"
#include "httpapi/io/transport.h"
#include "tls_kit.h"
#include "unit_support.h"

namespace httpapi {
static void PrintTo(IoResult r, std::ostream* os) {
  static const char* const names[] = {"Ok", "WouldBlock", "Closed", "Broken", "FileShort"};
  const auto i = static_cast<std::size_t>(r);
  *os << (i < sizeof names / sizeof names[0] ? names[i] : "IoResult?");
}
}  // namespace httpapi

namespace {

using enginetest::kAlpnH2AndHttp11;
using enginetest::OneContext;
using enginetest::kAlpnHttp11;
using enginetest::TestPki;
using httpapi::IoResult;
using httpapi::Transport;
using unittest::PeerEnd;
using unittest::Pattern;
using unittest::ReadAvailable;
using unittest::SameBytes;
using unittest::SocketPair;

// ---- The transport's view for the poller: these calls only through here ----

// Input already read and decrypted, which the poller can't see.
bool HoldsInput(const Transport& t) { return t.HasPendingInput(); }
// What a connection in its handshake counts against the unfinished requests.
std::size_t HandshakeMemory(const Transport& t) { return t.UnfinishedBytes(); }
// Why the last Broken happened.
std::string Reason(const Transport& t) { return std::string(t.FailureReason()); }

// ---------------------------------------------------------------------------

constexpr std::size_t kRecord = 16 * 1024;    // the largest record's plaintext
constexpr std::size_t kBlock = 64 * 1024;     // one block of a file answer
constexpr std::size_t kReadRoom = 64 * 1024;  // the engine's read buffer
constexpr int kSmallBuffer = 16 * 1024;       // a socket that fills after a few tens of KiB
constexpr int kRounds = 100000;               // bound on every pump loop
const std::string kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";


struct ClientOptions {
  std::string alpn = kAlpnH2AndHttp11;  // in the wire's form; empty: no ALPN at all
  int version = 0;                      // TLS1_2_VERSION or TLS1_3_VERSION; 0: the newest
};

// A TLS client over memory BIOs: what it sends is taken out by the test
// (Take), what the server sent is put in by it (Give).
class MemoryClient {
 public:
  MemoryClient(const std::string& caFile, const ClientOptions& options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.version != 0) {
      SSL_CTX_set_min_proto_version(ctx_, options.version);
      SSL_CTX_set_max_proto_version(ctx_, options.version);
    }
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!options.alpn.empty())
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                              static_cast<unsigned>(options.alpn.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set1_host(ssl_, "localhost");
    fromServer_ = BIO_new(BIO_s_mem());
    toServer_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, fromServer_, toServer_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryClient() {
    SSL_free(ssl_);  // and the BIOs
    SSL_CTX_free(ctx_);
  }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // One step of the handshake; true once it is done.
  bool Step() {
    if (SSL_is_init_finished(ssl_)) return true;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return true;
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) NoteFailure();
    ERR_clear_error();
    return false;
  }
  // The bytes the client has for the server.
  std::string Take() {
    std::string out;
    char buffer[16 * 1024];
    int n;
    while ((n = BIO_read(toServer_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  void Give(std::string_view bytes) {
    if (!bytes.empty()) BIO_write(fromServer_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // `plaintext` as records, ready for the server.
  std::string Seal(std::string_view plaintext) {
    while (!plaintext.empty()) {
      ERR_clear_error();
      const int piece = static_cast<int>(std::min<std::size_t>(plaintext.size(), 1 << 20));
      const int n = SSL_write(ssl_, plaintext.data(), piece);
      if (n <= 0) {
        NoteFailure();
        break;
      }
      plaintext.remove_prefix(static_cast<std::size_t>(n));
    }
    return Take();
  }
  // The plaintext of what the server sent so far.
  std::string Open() {
    std::string out;
    char buffer[16 * 1024];
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) closeNotify_ = true;
      else if (error != SSL_ERROR_WANT_READ) NoteFailure();
      ERR_clear_error();
      return out;
    }
  }
  std::string CloseNotify() {
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    return Take();
  }

  bool done() const { return SSL_is_init_finished(ssl_) == 1; }
  bool closeNotify() const { return closeNotify_; }
  // OpenSSL's reason code for the first failure; 0: none.
  int failure() const { return failure_; }
  int version() const { return SSL_version(ssl_); }
  std::string alpn() const {
    const unsigned char* name = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(ssl_, &name, &size);
    return std::string(reinterpret_cast<const char*>(name), size);
  }

 private:
  void NoteFailure() {
    if (failure_ != 0) return;
    const unsigned long error = ERR_peek_last_error();
    failure_ = error != 0 ? ERR_GET_REASON(error) : -1;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* fromServer_ = nullptr;
  BIO* toServer_ = nullptr;
  bool closeNotify_ = false;
  int failure_ = 0;
};

// A file answer's source: a temporary file, gone when closed.
class TempFile {
 public:
  explicit TempFile(std::string_view bytes) : file_(std::tmpfile()) {
    if (file_ == nullptr) {
      ADD_FAILURE() << "tmpfile: " << errno;
      return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "write: " << errno;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ~TempFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return file_ != nullptr ? fileno(file_) : -1; }

 private:
  std::FILE* file_;
};

bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

class TlsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    pki_->MakeLeaf("server", "localhost");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  TlsTransportTest()
      : source_(std::make_shared<OneContext>(pki_->Path("server.pem"), pki_->Path("server.key"))) {}

  // A fresh connection; `sendBuffer` > 0 makes the transport's socket fill
  // after a few tens of KiB.
  void Open(int sendBuffer = 0) {
    transport_.reset();
    pair_ = std::make_unique<SocketPair>(sendBuffer);
    sockaddr_storage local{};
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(8443);
    transport_ = httpapi::MakeTlsTransport(pair_->engine, source_, local);
    ASSERT_NE(transport_, nullptr);
    last_ = IoResult::WouldBlock;
  }

  Transport& t() { return *transport_; }
  int peer() const { return pair_->peer; }
  std::string ca() const { return pki_->CaFile(); }

  // The client's bytes into the socket, whole (a few KiB at most).
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(peer(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "the socket took no more: " << errno;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // What the transport sent, taken off the socket.
  std::string Received() {
    unittest::Drained d = ReadAvailable(peer());
    peerEnd_ = d.end;
    return d.bytes;
  }

  // One Read as the engine makes it, into a buffer of `capacity`. The
  // engine reads only when the poller says the socket is readable or the
  // transport says it holds input: a Read that finds something otherwise
  // shows input that would wait forever.
  IoResult ReadOnce(std::string* into, std::size_t capacity = kReadRoom) {
    const bool engineWouldRead =
        HoldsInput(t()) || Readable(t().fd()) || (last_ != IoResult::Ok && last_ != IoResult::WouldBlock);
    std::string buffer(capacity, '\0');
    std::size_t got = 12345;
    const IoResult r = t().Read(buffer.data(), capacity, &got);
    if (r == IoResult::Ok) {
      EXPECT_GT(got, 0u) << "Ok moved nothing";
      EXPECT_LE(got, capacity);
    } else {
      EXPECT_EQ(got, 0u) << ::testing::PrintToString(r);
    }
    if (!engineWouldRead) {
      EXPECT_EQ(r, IoResult::WouldBlock) << "the socket was not readable and the transport held no input";
    }
    if (r == IoResult::Ok) into->append(buffer.data(), std::min(got, capacity));
    last_ = r;
    return r;
  }

  // Reads on while Read gives bytes; the result that stopped it.
  IoResult ReadAll(std::string* into, std::size_t capacity = kReadRoom) {
    for (int round = 0; round < kRounds; ++round) {
      const IoResult r = ReadOnce(into, capacity);
      if (r != IoResult::Ok) return r;
    }
    ADD_FAILURE() << "Read never stopped giving bytes";
    return IoResult::Ok;
  }

  // Runs the handshake on from wherever it is, each flight delivered whole,
  // until the client has nothing more to send. The server's last Read.
  IoResult Connect(MemoryClient& c) {
    IoResult r = IoResult::WouldBlock;
    for (int round = 0; round < 8; ++round) {
      const bool done = c.Step();
      const std::string flight = c.Take();
      if (flight.empty()) {
        if (!done) ADD_FAILURE() << "the client waits for a reply that never came";
        return r;
      }
      Send(flight);
      std::string plain;
      r = ReadOnce(&plain);
      EXPECT_EQ(plain, "") << "plaintext during the handshake";
      EXPECT_FALSE(t().WantsWrite()) << "a handshake reply the socket had room for was held";
      c.Give(Received());
      if (r != IoResult::WouldBlock) {
        (void)c.Step();  // takes in the alert, if one came
        return r;
      }
    }
    ADD_FAILURE() << "the handshake never ended";
    return r;
  }

  // What reached the socket, decrypted by the client.
  std::string Deliver(MemoryClient& c) {
    c.Give(Received());
    return c.Open();
  }

  // One small write, taken whole.
  void WriteText(std::string_view text) {
    iovec iov{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
    std::size_t sent = 0;
    EXPECT_EQ(t().Write(&iov, 1, &sent), IoResult::Ok);
    EXPECT_EQ(sent, text.size());
  }

  // Writes `pieces` as the engine does: offers what is left; when the
  // transport holds output, waits for the socket and flushes. The client
  // reads only then (and at the end), so the socket fills as a slow
  // reader's would. What it decrypted is appended to *seen. False: Broken.
  bool WriteAll(MemoryClient& c, const std::vector<std::string>& pieces, std::string* seen, bool* held) {
    std::size_t piece = 0;
    std::size_t at = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (t().WantsWrite()) {
        *held = true;
        seen->append(Deliver(c));
        if (t().Flush() == IoResult::Broken) return false;
        continue;
      }
      if (piece == pieces.size()) {
        seen->append(Deliver(c));
        return true;
      }
      std::vector<iovec> iov;
      for (std::size_t i = piece; i < pieces.size(); ++i) {
        const std::size_t skip = i == piece ? at : 0;
        iov.push_back({.iov_base = const_cast<char*>(pieces[i].data()) + skip, .iov_len = pieces[i].size() - skip});
      }
      std::size_t sent = 0;
      const IoResult r = t().Write(iov.data(), static_cast<int>(iov.size()), &sent);
      if (r == IoResult::Broken) return false;
      if (r != IoResult::Ok) continue;
      EXPECT_GT(sent, 0u) << "Write took nothing from a socket it had just flushed";
      while (sent > 0 && piece < pieces.size()) {
        const std::size_t take = std::min(sent, pieces[piece].size() - at);
        at += take;
        sent -= take;
        if (at == pieces[piece].size()) {
          ++piece;
          at = 0;
        }
      }
    }
    ADD_FAILURE() << "the answer never went out";
    return false;
  }

  // A few bytes each way on an open connection: its state is whole.
  void Exchange(MemoryClient& c) {
    Send(c.Seal("ping"));
    std::string got;
    EXPECT_EQ(ReadAll(&got), IoResult::WouldBlock);
    EXPECT_EQ(got, "ping");
    WriteText("pong");
    EXPECT_EQ(Deliver(c), "pong");
    EXPECT_EQ(c.failure(), 0);
  }

  static TestPki* pki_;
  std::shared_ptr<OneContext> source_;
  std::unique_ptr<SocketPair> pair_;
  std::unique_ptr<Transport> transport_;
  IoResult last_ = IoResult::WouldBlock;
  PeerEnd peerEnd_ = PeerEnd::Open;
};

TestPki* TlsTransportTest::pki_ = nullptr;

// ---- The handshake and ALPN -------------------------------------------------

struct AlpnCase {
  const char* name;
  std::string offer;  // the client's ALPN list; empty: no ALPN at all
  int version;
  std::string want;   // what both sides report after the handshake
  bool refused = false;
  std::string server = "";  // what the transport reports, where it differs from the client
};

TEST_F(TlsTransportTest, HandshakeReportsTheProtocolAlpnChose) {
  const AlpnCase cases[] = {
      {.name = "h2 and http/1.1, TLS 1.3", .offer = kAlpnH2AndHttp11, .version = TLS1_3_VERSION, .want = "h2"},
      {.name = "h2 and http/1.1, TLS 1.2", .offer = kAlpnH2AndHttp11, .version = TLS1_2_VERSION, .want = "h2"},
      {.name = "http/1.1 before h2: h2 is ours to prefer", .offer = std::string("\x08http/1.1\x02h2", 12),
       .version = 0, .want = "h2"},
      {.name = "h2 alone", .offer = std::string("\x02h2", 3), .version = 0, .want = "h2"},
      {.name = "http/1.1 alone, TLS 1.3", .offer = kAlpnHttp11, .version = TLS1_3_VERSION, .want = "http/1.1"},
      {.name = "http/1.1 alone, TLS 1.2", .offer = kAlpnHttp11, .version = TLS1_2_VERSION, .want = "http/1.1"},
      // A client that offers no protocol speaks HTTP/1.1, as clients did before ALPN.
      {.name = "no ALPN, TLS 1.3", .offer = "", .version = TLS1_3_VERSION, .want = "", .server = "http/1.1"},
      {.name = "no ALPN, TLS 1.2", .offer = "", .version = TLS1_2_VERSION, .want = "", .server = "http/1.1"},
      {.name = "only protocols we don't speak, TLS 1.3", .offer = std::string("\x06spdy/3\x03h2c", 11),
       .version = TLS1_3_VERSION, .want = "", .refused = true},
      {.name = "only a protocol we don't speak, TLS 1.2", .offer = std::string("\x02h3", 3),
       .version = TLS1_2_VERSION, .want = "", .refused = true},
  };
  for (const AlpnCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    MemoryClient client(ca(), {.alpn = c.offer, .version = c.version});
    EXPECT_EQ(t().ApplicationProtocol(), "");
    // The ClientHello alone: the server answers it and waits.
    ASSERT_FALSE(client.Step());
    Send(client.Take());
    std::string plain;
    const IoResult first = ReadOnce(&plain);
    client.Give(Received());
    if (c.refused) {
      EXPECT_EQ(first, IoResult::Broken);
      EXPECT_TRUE(StartsWith(Reason(t()), "TLS handshake failed: ")) << Reason(t());
      EXPECT_GT(Reason(t()).size(), std::string_view("TLS handshake failed: ").size()) << "OpenSSL's words follow";
      EXPECT_FALSE(client.Step());
      EXPECT_EQ(client.failure(), SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) << "the client is told why";
      EXPECT_EQ(t().ApplicationProtocol(), "");
      EXPECT_EQ(HandshakeMemory(t()), 0u);
      std::size_t sent = 1;
      iovec iov{.iov_base = const_cast<char*>("x"), .iov_len = 1};
      EXPECT_EQ(t().Write(&iov, 1, &sent), IoResult::Broken);
      EXPECT_EQ(sent, 0u);
      continue;
    }
    EXPECT_EQ(first, IoResult::WouldBlock);
    EXPECT_EQ(t().ApplicationProtocol(), "") << "nothing is reported before the handshake ends";
    EXPECT_GT(HandshakeMemory(t()), 0u) << "a handshake in progress counts with the partial heads";
    EXPECT_EQ(Connect(client), IoResult::WouldBlock);
    ASSERT_TRUE(client.done()) << client.failure();
    EXPECT_EQ(t().ApplicationProtocol(), c.server.empty() ? c.want : c.server);
    EXPECT_EQ(client.alpn(), c.want);
    EXPECT_EQ(HandshakeMemory(t()), 0u);
    if (c.version != 0) {
      EXPECT_EQ(client.version(), c.version);
    }
    Exchange(client);
  }
}

// ---- Records split at every byte --------------------------------------------

enum class Flight {
  ClientHello,
  SecondFlight,            // the client's answer to the server's first flight
  SecondFlightAndRequest,  // TLS 1.3: the client's Finished with its request behind it
  Request,                 // one application record after the handshake
};

struct SplitCase {
  const char* name;
  Flight flight;
  int version;
  bool reply;  // the server answers the flight once it is whole
};

const SplitCase kSplitCases[] = {
    {.name = "ClientHello, TLS 1.3", .flight = Flight::ClientHello, .version = TLS1_3_VERSION, .reply = true},
    {.name = "ClientHello, TLS 1.2", .flight = Flight::ClientHello, .version = TLS1_2_VERSION, .reply = true},
    {.name = "Finished, TLS 1.3 (a ticket follows)", .flight = Flight::SecondFlight, .version = TLS1_3_VERSION,
     .reply = true},
    {.name = "key exchange and Finished, TLS 1.2", .flight = Flight::SecondFlight, .version = TLS1_2_VERSION,
     .reply = true},
    {.name = "Finished and a request, TLS 1.3", .flight = Flight::SecondFlightAndRequest,
     .version = TLS1_3_VERSION, .reply = true},
    {.name = "a request record, TLS 1.3", .flight = Flight::Request, .version = TLS1_3_VERSION, .reply = false},
    {.name = "a request record, TLS 1.2", .flight = Flight::Request, .version = TLS1_2_VERSION, .reply = false},
};

// A flight ready to go: its bytes, the plaintext they carry, and how many
// of them the server needs before it may answer (the handshake's own bytes).
struct Prepared {
  std::string bytes;
  std::string plain;
  std::size_t answerAfter = 0;
};

class TlsSplitTest : public TlsTransportTest {
 protected:
  // A fresh connection brought to where `flight` is the client's next bytes.
  Prepared Reach(MemoryClient& c, Flight flight) {
    replies_.clear();
    Prepared p;
    if (flight == Flight::Request) {
      EXPECT_EQ(Connect(c), IoResult::WouldBlock);
      EXPECT_TRUE(c.done());
      p.plain = kRequest;
      p.bytes = c.Seal(kRequest);
      p.answerAfter = p.bytes.size();
      return p;
    }
    EXPECT_FALSE(c.Step());
    p.bytes = c.Take();
    if (flight != Flight::ClientHello) {
      Send(p.bytes);
      std::string none;
      EXPECT_EQ(ReadOnce(&none), IoResult::WouldBlock);
      c.Give(Received());
      (void)c.Step();
      p.bytes = c.Take();
    }
    p.answerAfter = p.bytes.size();
    if (flight == Flight::SecondFlightAndRequest) {
      EXPECT_TRUE(c.done());
      p.plain = kRequest;
      p.bytes += c.Seal(kRequest);
    }
    return p;
  }

  // `fed` bytes of the flight are in, not all: nothing comes up, and
  // nothing goes back before the handshake's own bytes are whole.
  void ExpectNothingYet(MemoryClient& c, const Prepared& p, std::size_t fed) {
    std::string got;
    EXPECT_EQ(ReadOnce(&got), IoResult::WouldBlock);
    EXPECT_EQ(got, "");
    EXPECT_FALSE(t().WantsWrite());
    const std::string reply = Received();
    if (fed < p.answerAfter) {
      EXPECT_EQ(reply, "") << "the server answered an incomplete flight";
    }
    c.Give(reply);
    replies_ += reply;
  }

  // The flight's last byte is in: exactly its plaintext comes up, the server
  // has answered if it should, and the connection goes on as if the flight
  // had come whole.
  void ExpectWhole(MemoryClient& c, const SplitCase& row, const Prepared& p) {
    std::string got;
    EXPECT_EQ(ReadAll(&got), IoResult::WouldBlock);
    EXPECT_TRUE(SameBytes(got, p.plain));
    const std::string reply = Received();
    c.Give(reply);
    replies_ += reply;
    EXPECT_EQ(!replies_.empty(), row.reply);
    EXPECT_EQ(Connect(c), IoResult::WouldBlock);
    EXPECT_TRUE(c.done()) << c.failure();
    Exchange(c);
  }

  std::string replies_;  // what the server sent while the flight came in
};

TEST_F(TlsSplitTest, AFlightFedOneByteAtATimeComesUpOnlyWhenWhole) {
  for (const SplitCase& row : kSplitCases) {
    SCOPED_TRACE(row.name);
    Open();
    MemoryClient c(ca(), {.version = row.version});
    const Prepared p = Reach(c, row.flight);
    ASSERT_GT(p.bytes.size(), 1u);
    for (std::size_t i = 0; i + 1 < p.bytes.size(); ++i) {
      SCOPED_TRACE("after byte " + std::to_string(i + 1) + " of " + std::to_string(p.bytes.size()));
      Send(p.bytes.substr(i, 1));
      ExpectNothingYet(c, p, i + 1);
      if (HasFailure()) return;
    }
    Send(p.bytes.substr(p.bytes.size() - 1));
    ExpectWhole(c, row, p);
  }
}

TEST_F(TlsSplitTest, AFlightSplitAnywhereComesUpOnlyWhenWhole) {
  for (const SplitCase& row : kSplitCases) {
    SCOPED_TRACE(row.name);
    for (std::size_t k = 1;; ++k) {
      Open();
      MemoryClient c(ca(), {.version = row.version});
      const Prepared p = Reach(c, row.flight);
      if (k >= p.bytes.size()) break;
      SCOPED_TRACE("split after byte " + std::to_string(k) + " of " + std::to_string(p.bytes.size()));
      Send(p.bytes.substr(0, k));
      ExpectNothingYet(c, p, k);
      Send(p.bytes.substr(k));
      ExpectWhole(c, row, p);
      if (HasFailure()) return;
    }
  }
}

// ---- An unfinished record is not input held ---------------------------------

struct UnfinishedCase {
  const char* name;
  bool wholeBefore;  // a whole record comes first, in the same piece
  std::size_t cut;   // bytes of the next record that come; 0: all but its last
  int version = 0;
};

// HoldsInput tells the engine to read again without waiting for the poller.
// An unfinished record can't be decrypted until the socket brings the rest:
// if the transport said it held input then, the engine would read, get
// WouldBlock, and read again at once, for as long as the client keeps the
// record unfinished.
TEST_F(TlsTransportTest, AnUnfinishedRecordIsNotInputHeld) {
  const UnfinishedCase cases[] = {
      {.name = "the first byte of a record", .wholeBefore = false, .cut = 1},
      {.name = "a record's header", .wholeBefore = false, .cut = 5},
      {.name = "a header and one byte", .wholeBefore = false, .cut = 6},
      {.name = "all but the last byte", .wholeBefore = false, .cut = 0},
      {.name = "all but the last byte, TLS 1.2", .wholeBefore = false, .cut = 0, .version = TLS1_2_VERSION},
      {.name = "a whole record and the start of the next", .wholeBefore = true, .cut = 3},
  };
  for (const UnfinishedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    MemoryClient client(ca(), {.version = c.version});
    ASSERT_EQ(Connect(client), IoResult::WouldBlock);
    const std::string first = c.wholeBefore ? client.Seal(kRequest) : "";
    const std::string next = client.Seal("the next request");
    const std::size_t cut = c.cut == 0 ? next.size() - 1 : c.cut;
    Send(first + next.substr(0, cut));
    std::string got;
    EXPECT_EQ(ReadAll(&got), IoResult::WouldBlock);
    EXPECT_EQ(got, c.wholeBefore ? kRequest : "");
    EXPECT_FALSE(HoldsInput(t())) << "only an unfinished record is here, yet the transport says it holds input";
    Send(next.substr(cut));
    got.clear();
    EXPECT_EQ(ReadAll(&got), IoResult::WouldBlock);
    EXPECT_EQ(got, "the next request");
  }
}

// ---- Plaintext both ways ----------------------------------------------------

struct InboundCase {
  const char* name;
  std::size_t size;
  std::size_t capacity;  // the room each Read is given
  int version = 0;
};

TEST_F(TlsTransportTest, WhatTheClientSendsComesUpByteExact) {
  const InboundCase cases[] = {
      {.name = "one byte", .size = 1, .capacity = kReadRoom},
      {.name = "exactly one record", .size = kRecord, .capacity = kReadRoom},
      {.name = "one byte more than a record", .size = kRecord + 1, .capacity = kReadRoom},
      {.name = "a MiB, more than the socket holds", .size = 1 << 20, .capacity = kReadRoom},
      {.name = "a MiB over TLS 1.2", .size = 1 << 20, .capacity = kReadRoom, .version = TLS1_2_VERSION},
      // The rest of a record read already waits in the transport, not in
      // the socket: only HoldsInput tells the engine to read on.
      {.name = "reads smaller than a record", .size = 3 * kRecord + 5, .capacity = 1000},
      // Each Read ends on a record's end, with the next already taken from
      // the socket but not yet decrypted.
      {.name = "reads of exactly one record", .size = 3 * kRecord, .capacity = kRecord},
  };
  for (const InboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    MemoryClient client(ca(), {.version = c.version});
    ASSERT_EQ(Connect(client), IoResult::WouldBlock);
    const std::string sent = Pattern(c.size, static_cast<std::uint32_t>(c.size));
    const std::string wire = client.Seal(sent);
    std::string got;
    std::size_t at = 0;
    for (int round = 0; round < kRounds && at < wire.size(); ++round) {
      const ssize_t n = send(peer(), wire.data() + at, wire.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) at += static_cast<std::size_t>(n);
      ASSERT_EQ(ReadAll(&got, c.capacity), IoResult::WouldBlock);
    }
    EXPECT_EQ(at, wire.size());
    EXPECT_TRUE(SameBytes(got, sent));
    EXPECT_FALSE(HoldsInput(t()));
  }
}

struct OutboundCase {
  const char* name;
  std::vector<std::size_t> pieces;  // the sizes of one answer's pieces
  int sendBuffer = 0;
  bool held = false;                // the socket can't take it at once: it waits in the transport
};

TEST_F(TlsTransportTest, WhatIsWrittenReachesTheClientByteExact) {
  const OutboundCase cases[] = {
      {.name = "one byte", .pieces = {1}},
      {.name = "exactly one record", .pieces = {kRecord}},
      {.name = "one byte more than a record", .pieces = {kRecord + 1}},
      {.name = "a head, a body larger than a record, and a tail", .pieces = {120, 40000, 2}},
      {.name = "many small pieces gathered", .pieces = std::vector<std::size_t>(40, 500)},
      {.name = "more than one Write takes, through a small socket", .pieces = {600000},
       .sendBuffer = kSmallBuffer, .held = true},
      {.name = "small pieces through a small socket", .pieces = std::vector<std::size_t>(300, 999),
       .sendBuffer = kSmallBuffer, .held = true},
  };
  for (const OutboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.sendBuffer);
    MemoryClient client(ca(), {});
    ASSERT_EQ(Connect(client), IoResult::WouldBlock);
    std::vector<std::string> pieces;
    std::string want;
    for (std::size_t size : c.pieces) {
      pieces.push_back(Pattern(size, static_cast<std::uint32_t>(pieces.size() + 7)));
      want += pieces.back();
    }
    std::string seen;
    bool held = false;
    ASSERT_TRUE(WriteAll(client, pieces, &seen, &held)) << Reason(t());
    EXPECT_TRUE(SameBytes(seen, want));
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(client.failure(), 0);
  }
}

struct FileCase {
  const char* name;
  std::size_t fileSize;
  std::uint64_t offset;
  std::uint64_t count;
  std::size_t want;  // bytes of the range the file has
  int sendBuffer = 0;
};

TEST_F(TlsTransportTest, SendFileReachesTheClientByteExact) {
  const FileCase cases[] = {
      {.name = "a whole file of more than one block", .fileSize = 3 * kBlock + 17, .offset = 0,
       .count = 3 * kBlock + 17, .want = 3 * kBlock + 17},
      {.name = "from an offset, one byte more than a block", .fileSize = 200000, .offset = 1000,
       .count = kBlock + 1, .want = kBlock + 1},
      {.name = "more than one call takes", .fileSize = 700000, .offset = 3, .count = 699997, .want = 699997},
      {.name = "through a small socket", .fileSize = 300000, .offset = 0, .count = 300000, .want = 300000,
       .sendBuffer = kSmallBuffer},
      {.name = "the file ends inside the range", .fileSize = kBlock + 10000, .offset = 60000, .count = 80000,
       .want = kBlock + 10000 - 60000},
      {.name = "the range begins at the file's end", .fileSize = 1000, .offset = 1000, .count = 10, .want = 0},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.sendBuffer);
    MemoryClient client(ca(), {});
    ASSERT_EQ(Connect(client), IoResult::WouldBlock);
    const std::string content = Pattern(c.fileSize, static_cast<std::uint32_t>(c.fileSize));
    TempFile file(content);
    std::string seen;
    std::uint64_t done = 0;
    bool fileShort = false;
    bool finished = false;
    for (int round = 0; round < kRounds && !finished; ++round) {
      seen.append(Deliver(client));
      if (t().WantsWrite()) {
        ASSERT_NE(t().Flush(), IoResult::Broken) << Reason(t());
        continue;
      }
      if (done == c.count || fileShort) {
        finished = true;
        continue;
      }
      std::size_t sent = 0;
      const IoResult r = t().SendFile(file.fd(), c.offset + done, c.count - done, &sent);
      ASSERT_NE(r, IoResult::Broken) << Reason(t());
      if (r == IoResult::FileShort) {
        EXPECT_EQ(sent, 0u);
        fileShort = true;
      } else if (r == IoResult::Ok) {
        EXPECT_GT(sent, 0u);
        EXPECT_LE(sent, c.count - done);
        done += sent;
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(done, c.want);
    EXPECT_EQ(fileShort, c.want < c.count);
    EXPECT_TRUE(SameBytes(seen, std::string_view(content).substr(c.offset, c.want)));
    EXPECT_EQ(client.failure(), 0);
  }
}

// ---- How the client ends ----------------------------------------------------

enum class ClientEnd {
  CloseNotifyThenClose,
  CloseNotifyThenShut,     // close_notify, shutdown(SHUT_WR): it still reads
  CloseNotifySocketOpen,   // close_notify alone: the socket shows nothing more
  CloseMidRecord,
  ResetMidRecord,          // closed with our bytes unread: a reset
  CloseBetweenRecords,     // no close_notify, nothing cut
  ShutBetweenRecords,
  ResetBetweenRecords,
};

struct EndCase {
  const char* name;
  std::string before;  // plaintext sent whole before the end
  ClientEnd end;
  IoResult want;
  std::string reason = "";  // FailureReason after Broken
  int version = 0;
};

TEST_F(TlsTransportTest, TheClientsEndComesAfterItsData) {
  const std::string cut = "connection broken mid-record";
  const EndCase cases[] = {
      {.name = "close_notify, then the close", .before = "", .end = ClientEnd::CloseNotifyThenClose,
       .want = IoResult::Closed},
      {.name = "a request, close_notify, then the close", .before = kRequest,
       .end = ClientEnd::CloseNotifyThenClose, .want = IoResult::Closed},
      {.name = "a request, close_notify, then the close, TLS 1.2", .before = kRequest,
       .end = ClientEnd::CloseNotifyThenClose, .want = IoResult::Closed, .version = TLS1_2_VERSION},
      {.name = "a request larger than a record, close_notify, then a half-close", .before = Pattern(kRecord + 9, 3),
       .end = ClientEnd::CloseNotifyThenShut, .want = IoResult::Closed},
      {.name = "a request and close_notify, the socket left open", .before = kRequest,
       .end = ClientEnd::CloseNotifySocketOpen, .want = IoResult::Closed},
      {.name = "closed mid-record", .before = "", .end = ClientEnd::CloseMidRecord, .want = IoResult::Broken,
       .reason = cut},
      {.name = "a request, then closed mid-record", .before = kRequest, .end = ClientEnd::CloseMidRecord,
       .want = IoResult::Broken, .reason = cut},
      {.name = "a request, then closed mid-record, TLS 1.2", .before = kRequest, .end = ClientEnd::CloseMidRecord,
       .want = IoResult::Broken, .reason = cut, .version = TLS1_2_VERSION},
      {.name = "a request, then reset mid-record", .before = kRequest, .end = ClientEnd::ResetMidRecord,
       .want = IoResult::Broken, .reason = cut},
      // A close between records without close_notify cuts nothing the
      // client sent: the client's end, as with close_notify.
      {.name = "a request, then closed without close_notify", .before = kRequest,
       .end = ClientEnd::CloseBetweenRecords, .want = IoResult::Closed},
      {.name = "a request, then closed without close_notify, TLS 1.2", .before = kRequest,
       .end = ClientEnd::CloseBetweenRecords, .want = IoResult::Closed, .version = TLS1_2_VERSION},
      {.name = "a request larger than a record, then closed without close_notify", .before = Pattern(kRecord + 9, 4),
       .end = ClientEnd::CloseBetweenRecords, .want = IoResult::Closed},
      {.name = "a request, then half-closed without close_notify", .before = kRequest,
       .end = ClientEnd::ShutBetweenRecords, .want = IoResult::Closed},
      {.name = "closed without close_notify before any data", .before = "",
       .end = ClientEnd::CloseBetweenRecords, .want = IoResult::Closed},
      {.name = "a request, then reset", .before = kRequest, .end = ClientEnd::ResetBetweenRecords,
       .want = IoResult::Broken, .reason = "connection reset by the client"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    MemoryClient client(ca(), {.version = c.version});
    ASSERT_EQ(Connect(client), IoResult::WouldBlock);
    const bool reset = c.end == ClientEnd::ResetMidRecord || c.end == ClientEnd::ResetBetweenRecords;
    if (reset) WriteText("an answer the client never reads");
    std::string wire = c.before.empty() ? "" : client.Seal(c.before);
    switch (c.end) {
      case ClientEnd::CloseNotifyThenClose:
      case ClientEnd::CloseNotifyThenShut:
      case ClientEnd::CloseNotifySocketOpen:
        wire += client.CloseNotify();
        break;
      case ClientEnd::CloseMidRecord:
      case ClientEnd::ResetMidRecord: {
        const std::string record = client.Seal(Pattern(300, 5));
        wire += record.substr(0, record.size() / 2);
        break;
      }
      default:
        break;
    }
    Send(wire);
    if (c.end == ClientEnd::CloseNotifyThenShut || c.end == ClientEnd::ShutBetweenRecords) {
      shutdown(peer(), SHUT_WR);
    } else if (c.end != ClientEnd::CloseNotifySocketOpen) {
      pair_->ClosePeer();
    }
    std::string got;
    EXPECT_EQ(ReadAll(&got), c.want);
    EXPECT_TRUE(SameBytes(got, c.before)) << "what came before the end comes up first, whole";
    if (c.want == IoResult::Broken) {
      EXPECT_EQ(Reason(t()), c.reason);
    }
    std::string more;
    EXPECT_EQ(ReadOnce(&more), c.want) << "the end stays";
    // Answers still go after the client's close_notify, or its half-close.
    if (c.end == ClientEnd::CloseNotifyThenShut || c.end == ClientEnd::CloseNotifySocketOpen ||
        c.end == ClientEnd::ShutBetweenRecords) {
      WriteText("the answer");
      EXPECT_EQ(Deliver(client), "the answer");
      EXPECT_EQ(client.failure(), 0);
    }
  }
}

// ---- Our end: close_notify after the data -----------------------------------

struct ShutdownCase {
  const char* name;
  std::size_t size;  // the answer written before the end
  int sendBuffer = 0;
  bool held = false;     // still waiting for the socket when the end comes
  bool destroy = false;  // the transport is dropped instead of shut
};

TEST_F(TlsTransportTest, TheClientGetsCloseNotifyAfterTheData) {
  const ShutdownCase cases[] = {
      {.name = "nothing written", .size = 0},
      {.name = "a short answer", .size = 26},
      {.name = "an answer still held when the end comes", .size = 300000, .sendBuffer = kSmallBuffer, .held = true},
      {.name = "a transport dropped without ShutdownWrite", .size = 26, .destroy = true},
  };
  for (const ShutdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.sendBuffer);
    MemoryClient client(ca(), {});
    ASSERT_EQ(Connect(client), IoResult::WouldBlock);
    // Written without waiting for the socket: what Write took is the answer.
    const std::string offered = Pattern(c.size, 11);
    std::size_t taken = 0;
    for (int round = 0; round < kRounds && taken < offered.size() && !t().WantsWrite(); ++round) {
      iovec iov{.iov_base = const_cast<char*>(offered.data()) + taken, .iov_len = offered.size() - taken};
      std::size_t sent = 0;
      ASSERT_EQ(t().Write(&iov, 1, &sent), IoResult::Ok);
      taken += sent;
    }
    EXPECT_EQ(t().WantsWrite(), c.held);
    if (c.destroy) {
      transport_.reset();
    } else {
      t().ShutdownWrite();
    }
    std::string seen;
    for (int round = 0; round < kRounds && transport_ != nullptr && t().WantsWrite(); ++round) {
      seen += Deliver(client);
      ASSERT_NE(peerEnd_, PeerEnd::Eof) << "the socket was shut with records still held";
      ASSERT_NE(t().Flush(), IoResult::Broken);
    }
    seen += Deliver(client);
    EXPECT_TRUE(SameBytes(seen, std::string_view(offered).substr(0, taken)));
    EXPECT_TRUE(client.closeNotify()) << "close_notify came after the data";
    EXPECT_EQ(client.failure(), 0);
    EXPECT_EQ(peerEnd_, PeerEnd::Eof) << "the socket's end follows";
  }
}

// ---- First bytes that are not TLS -------------------------------------------

struct FirstBytesCase {
  const char* name;
  std::string bytes;
  bool thenEnd;                  // the client shuts its side after them
  std::optional<IoResult> want;  // none: only that no plaintext comes up
  std::string reason = "";       // the start of FailureReason, for Broken
  bool silent = false;           // nothing is written back
};

TEST_F(TlsTransportTest, FirstBytesThatAreNotTlsGiveNoPlaintext) {
  const std::string notTls = "not a TLS handshake";
  const FirstBytesCase cases[] = {
      {.name = "zero bytes", .bytes = std::string(4, '\0'), .thenEnd = false, .want = IoResult::Broken,
       .reason = notTls, .silent = true},
      {.name = "a handshake record of major version 2", .bytes = std::string("\x16\x02\x00\x00", 4),
       .thenEnd = false, .want = IoResult::Broken, .reason = notTls, .silent = true},
      {.name = "an SSL 2 hello", .bytes = std::string("\x80\x2e\x01\x03\x01", 5), .thenEnd = false,
       .want = IoResult::Broken, .reason = notTls, .silent = true},
      {.name = "an alert record", .bytes = std::string("\x15\x03\x03\x00\x02\x02\x28", 7), .thenEnd = false,
       .want = IoResult::Broken, .reason = notTls, .silent = true},
      {.name = "lower-case text", .bytes = "get / http/1.1\r\n\r\n", .thenEnd = false, .want = IoResult::Broken,
       .reason = notTls, .silent = true},
      {.name = "a handshake record with nonsense in it", .bytes = std::string("\x16\x03\x01\x00\x05hello", 10),
       .thenEnd = false, .want = IoResult::Broken, .reason = "TLS handshake failed: "},
      {.name = "a handshake record cut short, then the end", .bytes = std::string("\x16\x03\x01\x02\x00\x01\x00", 7),
       .thenEnd = true, .want = IoResult::Broken, .reason = "client gone mid-handshake", .silent = true},
      {.name = "a handshake's first byte, then the end", .bytes = "\x16", .thenEnd = true,
       .want = IoResult::Closed, .silent = true},
      {.name = "nothing, then the end", .bytes = "", .thenEnd = true, .want = IoResult::Closed, .silent = true},
      // Clear text that begins as a request would: the transport says so and
      // writes nothing itself; the engine answers it, in the clear.
      {.name = "plain HTTP", .bytes = kRequest, .thenEnd = false, .want = IoResult::Foreign, .silent = true},
      {.name = "plain HTTP, then the end", .bytes = kRequest, .thenEnd = true, .want = IoResult::Foreign,
       .silent = true},
      {.name = "the HTTP/2 preface in clear", .bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", .thenEnd = false,
       .want = IoResult::Foreign, .silent = true},
      {.name = "one upper-case letter", .bytes = "G", .thenEnd = false, .want = IoResult::Foreign, .silent = true},
  };
  for (const FirstBytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    Send(c.bytes);
    if (c.thenEnd) shutdown(peer(), SHUT_WR);
    std::string got;
    const IoResult r = ReadOnce(&got);
    EXPECT_EQ(got, "");
    if (c.want.has_value()) {
      EXPECT_EQ(r, *c.want);
      if (r == IoResult::Broken) {
        EXPECT_TRUE(StartsWith(Reason(t()), c.reason)) << Reason(t());
      }
    } else {
      EXPECT_NE(r, IoResult::Ok);
    }
    if (r == IoResult::Foreign) {
      // What the client sent was dropped; from now on bytes pass in the
      // clear, so an answer in its own language reaches it.
      EXPECT_EQ(Received(), "") << "the transport answered by itself";
      EXPECT_EQ(ReadOnce(&got), c.thenEnd ? IoResult::Closed : IoResult::WouldBlock);
      EXPECT_EQ(got, "");
      std::size_t sent = 0;
      iovec iov{.iov_base = const_cast<char*>("in the clear"), .iov_len = 12};
      EXPECT_EQ(t().Write(&iov, 1, &sent), IoResult::Ok);
      EXPECT_EQ(sent, 12u);
      EXPECT_EQ(ReadAvailable(peer()).bytes, "in the clear");
      continue;
    }
    EXPECT_EQ(ReadOnce(&got), r) << "the verdict stays";
    EXPECT_EQ(got, "");
    EXPECT_EQ(t().ApplicationProtocol(), "");
    if (c.silent) {
      EXPECT_EQ(Received(), "");
    }
    if (r == IoResult::Broken) {
      std::size_t sent = 1;
      iovec iov{.iov_base = const_cast<char*>("x"), .iov_len = 1};
      EXPECT_EQ(t().Write(&iov, 1, &sent), IoResult::Broken);
      EXPECT_EQ(sent, 0u);
    }
  }
}

}  // namespace
