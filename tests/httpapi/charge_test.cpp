// What a connection is charged against the bound on unfinished requests,
// against what the heap really hands out for it. Each state a stalled
// client can leave a connection in is reached over a socket pair, and the
// heap's own count of bytes in use (glibc's, or the sanitizer's allocator's)
// is read before and after: what the state made the engine, OpenSSL and
// nghttp2 allocate must not exceed its charge. The test binary runs with
// glibc's per-thread cache off, so a block freed is a block no longer
// counted.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/engine/connection.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"
#include "httpapi/io/tls_transport.h"
#include "httpapi/io/transport.h"
#include "tls_kit.h"
#include "unit_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ECHO_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, clang through __has_feature above. A
// compiler offering both defines the same macro twice with the same value, which the preprocessor
// accepts.
#define ECHO_TEST_ASAN 1
#endif
#ifdef ECHO_TEST_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using httpapi::Connection;
using httpapi::IoResult;
using httpapi::Transport;
using unittest::SocketPair;
using enginetest::OneContext;

constexpr std::size_t kKiB = 1024;

// Bytes the heap has handed out and not had back.
std::size_t HeapInUse() {
#ifdef ECHO_TEST_ASAN
  // The sanitizer replaces malloc with its own allocator, so glibc's figures would not see the
  // blocks the tests measure.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  // uordblks counts blocks in use inside the arenas. Blocks big enough for glibc to map on their
  // own appear only in hblkhd, so without the second term a large buffer would go unseen.
  return m.uordblks + m.hblkhd;
#endif
}

// Growth since an earlier HeapInUse reading. The step measured may free more than it allocates;
// the result is then 0, where a plain unsigned subtraction would wrap to a huge number and fail
// the comparison with the charge.
std::size_t Grown(std::size_t before) {
  const std::size_t now = HeapInUse();
  return now > before ? now - before : 0;
}

// ---- TLS: the transport alone, the test its client ---------------------------------


// A client over memory BIOs: its flights are taken out whole, the server's
// put in whole.
class Client {
 public:
  // Setting the lowest and the highest version alike forces exactly one TLS version, which the
  // per-version cases depend on. SSL_set_bio hands both BIOs to ssl_, so the destructor frees only
  // the SSL and the context; in_ and out_ are borrowed pointers from then on.
  explicit Client(int version) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // The destructor frees raw pointers, so a copy would free the same SSL and context twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next flight, once the server's last one is in.
  std::string Step(std::string_view fromServer) {
    // Empty input is the first call: the handshake then starts by itself and Take returns the
    // ClientHello.
    if (!fromServer.empty()) BIO_write(in_, fromServer.data(), static_cast<int>(fromServer.size()));
    (void)SSL_do_handshake(ssl_);
    // The handshake call usually stops for want of input, and its result is ignored. OpenSSL's
    // error queue belongs to the thread, which the server's transport shares here, so an entry
    // left behind could be taken for an error of the transport's.
    ERR_clear_error();
    return Take();
  }
  // Needs a finished handshake. The memory BIO grows as needed, so the whole plaintext is sealed
  // at once, and the bytes come back instead of being sent: the caller can then cut the record
  // where it likes.
  std::string Seal(std::string_view plaintext) {
    (void)SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    return Take();
  }
  bool done() const { return SSL_is_init_finished(ssl_) == 1; }

 private:
  // Drains out_. BIO_read gives zero or less once the BIO is empty, which ends the loop; nothing
  // to send therefore comes back as an empty string, the sign the handshake loops stop on.
  std::string Take() {
    std::string bytes;
    char buffer[16 * 1024];
    int n;
    while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

class TlsChargeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite, before any fixture is constructed. The constructor's initializer
    // reads the certificate and key paths through pki_, so this can't move into SetUp.
    pki_ = new enginetest::TestPki;
    pki_->MakeLeaf("server", "localhost");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  TlsChargeTest() : source_(std::make_shared<OneContext>(pki_->Path("server.pem"), pki_->Path("server.key"))) {}

  // Gives the test a fresh connection. The old transport goes first because it works on the old
  // pair's descriptor, which must not be replaced beneath it.
  void Open() {
    transport_.reset();
    pair_ = std::make_unique<SocketPair>();
    sockaddr_storage local{};
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    transport_ = httpapi::MakeTlsTransport(pair_->engine, source_, local);
    ASSERT_NE(transport_, nullptr);
  }
  // Expects the socket to take everything in one call. MSG_NOSIGNAL turns a closed engine side
  // into a failed assertion instead of a SIGPIPE that would end the test binary.
  void Send(std::string_view bytes) {
    ASSERT_EQ(send(pair_->peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  IoResult Read() {
    std::size_t got = 0;
    return transport_->Read(buffer_.data(), buffer_.size(), &got);
  }
  std::string Received() { return unittest::ReadAvailable(pair_->peer).bytes; }
  // A whole handshake with `client`, as the engine would read it.
  void Handshake(Client& client) {
    std::string flight = client.Step({});
    // Each round carries one client flight over and brings the server's reply back, until the
    // client has nothing more to say. A TLS 1.3 handshake without a retry takes two: the
    // ClientHello, then the client's Finished, after which Step returns nothing. The cap of 8
    // keeps a broken handshake from looping forever; done() then fails the test.
    for (int round = 0; round < 8 && !flight.empty(); ++round) {
      Send(flight);
      (void)Read();
      flight = client.Step(Received());
    }
    ASSERT_TRUE(client.done());
  }

  static enginetest::TestPki* pki_;
  std::shared_ptr<OneContext> source_;
  std::unique_ptr<SocketPair> pair_;
  // Declared after pair_, so it is destroyed first, the same order Open keeps.
  std::unique_ptr<Transport> transport_;
  // Allocated with the fixture, ahead of every heap reading, so its 64 KiB never show up as
  // growth.
  std::string buffer_ = std::string(64 * 1024, '\0');  // the engine's read buffer: the caller's
};
enginetest::TestPki* TlsChargeTest::pki_ = nullptr;

// One point at which the client falls silent. RecordHeader and HalfHello stop inside the first
// record, WholeHello stops after the server has answered, and RecordStart finishes the handshake
// and then stops inside an application record.
struct TlsState {
  const char* name;
  int version;
  enum { RecordHeader, HalfHello, WholeHello, RecordStart } kind;
};

// Each case first prepares everything the client will send, then reads the heap, then makes a
// single Send and Read. Only what the transport allocates for those bytes, and still holds
// afterwards, lies between the two heap readings.
TEST_F(TlsChargeTest, EachStalledStateIsChargedAtLeastWhatItAllocates) {
  const TlsState states[] = {
      {.name = "a record header only", .version = TLS1_3_VERSION, .kind = TlsState::RecordHeader},
      {.name = "half a ClientHello", .version = TLS1_3_VERSION, .kind = TlsState::HalfHello},
      {.name = "a ClientHello answered, the client's Finished awaited (TLS 1.3)", .version = TLS1_3_VERSION,
       .kind = TlsState::WholeHello},
      {.name = "a ClientHello answered, the client's next flight awaited (TLS 1.2)", .version = TLS1_2_VERSION,
       .kind = TlsState::WholeHello},
      {.name = "open, the start of a record (TLS 1.3)", .version = TLS1_3_VERSION, .kind = TlsState::RecordStart},
      {.name = "open, the start of a record (TLS 1.2)", .version = TLS1_2_VERSION, .kind = TlsState::RecordStart},
  };
  {
    // Whatever OpenSSL makes once for every connection is made here first.
    Open();
    Client warm(TLS1_3_VERSION);
    Handshake(warm);
  }
  for (const TlsState& state : states) {
    SCOPED_TRACE(state.name);
    Open();
    Client client(state.version);
    std::string hello = client.Step({});
    // Half of such a hello is at least 50 bytes, well past the 5-byte record header, so the first
    // two cases really stop at different points.
    ASSERT_GT(hello.size(), 100u);
    std::string send;
    std::size_t before = 0;
    switch (state.kind) {
      case TlsState::RecordHeader:
        // A TLS record header is 5 bytes: type, version and length. The server knows how much is
        // coming but has none of it.
        send = hello.substr(0, 5);
        break;
      case TlsState::HalfHello:
        send = hello.substr(0, hello.size() / 2);
        break;
      case TlsState::WholeHello:
        send = hello;
        break;
      case TlsState::RecordStart: {
        std::string flight = hello;
        for (int round = 0; round < 8 && !flight.empty(); ++round) {
          Send(flight);
          // The handshake moves forward inside Read, yet there is no application data to hand out,
          // so every round must end in WouldBlock.
          ASSERT_EQ(Read(), IoResult::WouldBlock);
          flight = client.Step(Received());
        }
        ASSERT_TRUE(client.done());
        // The handshake's charge has to be gone by now; otherwise it would hide a record start
        // that is charged too little below.
        ASSERT_EQ(transport_->UnfinishedBytes(), 0u) << "an open connection with nothing half-sent";
        // 4000 bytes fit in one record. With its last 100 bytes held back it can't be
        // authenticated or decrypted, so the transport has to keep nearly 4000 bytes and report
        // WouldBlock.
        const std::string record = client.Seal(std::string(4000, 'r'));
        send = record.substr(0, record.size() - 100);
        break;
      }
    }
    // Must stay after the switch: the client's hello, its sealed record and the string to send are
    // on the same heap and would otherwise count as the server's.
    before = HeapInUse();
    Send(send);
    ASSERT_EQ(Read(), IoResult::WouldBlock);
    const std::size_t real = Grown(before);
    const std::size_t charge = transport_->UnfinishedBytes();
    EXPECT_LE(real, charge) << "allocated " << real << " bytes, charged " << charge;
    // For the partial records, what is held must follow what was received: 5 bytes of header allow
    // at most 5 + 2048 = 2053. A whole ClientHello is left out because answering it builds
    // handshake state that has no relation to its size.
    if (state.kind != TlsState::WholeHello) {
      // OpenSSL's read buffer is never held for a record still coming.
      EXPECT_LE(real, send.size() + 2 * kKiB) << "held for " << send.size() << " bytes received";
    }
  }
}

// ---- HTTP/2: a plain connection of a queue, the test its client ----------------

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const std::size_t n = payload.size();
  // An HTTP/2 frame header is 9 bytes: a 24-bit length, type, flags and a 32-bit stream id, high
  // byte first. Each cast keeps the low 8 bits, so a payload of 1000 gives 00 03 e8. The payload
  // must stay below 2^24 bytes.
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + std::string(payload);
}

// A field literal, its name new, not indexed (RFC 7541 6.2.2); lengths below 2^14.
std::string Literal(std::string_view name, std::string_view value) {
  // The zero byte marks the field as a literal with a new name. The lengths that follow leave
  // their top bit clear, which says the text is not Huffman coded.
  std::string out(1, '\0');
  for (std::string_view s : {name, value}) {
    if (s.size() < 127) {
      out += static_cast<char>(s.size());
    } else {
      // HPACK's integer with a 7-bit prefix: 127 says that more follows, then the remainder goes
      // out 7 bits at a time, low bits first, the top bit set on all but the last byte. For 1000
      // the remainder is 873, giving 127, 233, 6. Exactly 127 gives 127, 0, which is why the short
      // form stops at 126.
      std::size_t rest = s.size() - 127;
      out += static_cast<char>(127);
      while (rest >= 128) {
        out += static_cast<char>(rest % 128 + 128);
        rest /= 128;
      }
      out += static_cast<char>(rest);
    }
    out += s;
  }
  return out;
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Calls the engine's own steps on a queue directly, with no event loop, so a test decides exactly
// when a connection reads and advances and can read the heap in between.
class Http2ChargeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(q_.poller.Open(), NO_ERROR); }

  Connection* Adopt() {
    pairs_.push_back(std::make_unique<SocketPair>());
    SocketPair& pair = *pairs_.back();
    httpapi::Listener listener;
    listener.address.family = AF_INET;
    listener.address.bytes = {127, 0, 0, 1};
    listener.address.port = 8080;
    sockaddr_storage remote{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!httpapi::AdoptConnection(q_, listener, pair.engine, remote, sizeof(sockaddr_in))) return nullptr;
    // AdoptConnection reports only success or failure, so the new connection is found by its
    // descriptor. Connections that have no transport are passed over.
    for (auto& [id, conn] : q_.connections.live)
      if (conn->transport && conn->transport->fd() == pair.engine) return conn.get();
    return nullptr;
  }
  // The client end of the connection adopted last. Send and Turn go through it, so a test has to
  // finish driving one connection before it adopts the next.
  int peer() const { return pairs_.back()->peer; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(send(peer(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // One read and what follows it, as the loop makes them; the client reads what came.
  void Turn(Connection& c) {
    httpapi::ReadInput(q_, c);
    // Reading may already have killed the connection, and a dead one must not be advanced.
    if (!c.dead()) httpapi::AdvanceConnection(q_, c);
    (void)unittest::ReadAvailable(peer());
  }

  // Every pair is kept until the test ends, so earlier connections keep their sockets. Declared
  // before q_, the pairs also outlive the queue and the connections in it.
  std::vector<std::unique_ptr<SocketPair>> pairs_;
  httpapi::Queue q_;
};

TEST_F(Http2ChargeTest, AConnectionThatOpensAndWaitsCostsLittleAndIsNotCharged) {
  // One connection first, for what the queue makes once (its read buffer's
  // neighbours, nghttp2's shared tables).
  const std::string opening = std::string(kPreface) + Frame(4, 0, 0, {}) + Frame(8, 0, 0, std::string("\0\x0f\0\x01", 4));
  Connection* warm = Adopt();
  ASSERT_NE(warm, nullptr);
  Send(opening);
  Turn(*warm);
  // Read before Adopt, so the connection's own record and transport count too, along with the
  // small SocketPair object the test adds.
  const std::size_t before = HeapInUse();
  Connection* c = Adopt();
  ASSERT_NE(c, nullptr);
  Send(opening);
  Turn(*c);
  ASSERT_FALSE(c->dead());
  ASSERT_NE(c->protocol, nullptr);
  // The cast relies on the preface having made this an HTTP/2 connection. A null ng means the
  // nghttp2 session, which would not be needed for an idle client, has not been made.
  EXPECT_EQ(static_cast<httpapi::Http2Session&>(*c->protocol).ng, nullptr) << "a session made before it is needed";
  EXPECT_EQ(c->charged, 0u) << "no stream open: an idle connection";
  const std::size_t real = Grown(before);
  EXPECT_LE(real, 2 * kKiB) << "the whole connection: its record, transport, protocol and what it kept";
}

// A header block that never ends: it is cut into continuations + 1 frames, none of them carrying
// END_HEADERS.
struct BlockCase {
  const char* name;
  std::size_t fields;      // of 1000 bytes each
  int continuations;       // CONTINUATION frames the block goes on in, none its last
};

TEST_F(Http2ChargeTest, UnfinishedHeaderBlocksAreChargedAtLeastWhatTheyAllocate) {
  const BlockCase cases[] = {
      {.name = "a HEADERS of a few fields", .fields = 2, .continuations = 0},
      {.name = "a HEADERS of about 14 KiB", .fields = 14, .continuations = 0},
      {.name = "a HEADERS and three CONTINUATIONs, about 14 KiB", .fields = 14, .continuations = 3},
  };
  const std::string opening = std::string(kPreface) + Frame(4, 0, 0, {});
  {
    Connection* warm = Adopt();
    ASSERT_NE(warm, nullptr);
    // Flags 5 are END_STREAM and END_HEADERS together: a complete request, so that whatever
    // nghttp2 and the queue make once is made here. It adds nothing to the unfinished sum, which
    // the rows below compare with their own connection's charge alone.
    Send(opening + Frame(1, 5, 1, std::string("\x82\x86\x84", 3) + Literal(":authority", "a")));
    Turn(*warm);
  }
  for (const BlockCase& row : cases) {
    SCOPED_TRACE(row.name);
    Connection* c = Adopt();
    ASSERT_NE(c, nullptr);
    Send(opening);
    Turn(*c);
    std::string block = std::string("\x82\x86\x84", 3) + Literal(":authority", "127.0.0.1");
    // A field takes 1013 bytes while its number has one digit: the marker, 1 + 8 for the name, 3 +
    // 1000 for the value. Fourteen of them and the opening fields come to 14211 bytes, below
    // HTTP/2's default frame limit of 16384, so even the single HEADERS is a legal frame.
    for (std::size_t n = 0; n < row.fields; ++n)
      block += Literal("x-fill-" + std::to_string(n), std::string(1000, static_cast<char>('a' + n % 26)));
    // In pieces cut anywhere (inside a field too), none with END_HEADERS.
    const std::size_t piece = block.size() / static_cast<std::size_t>(row.continuations + 1) + 1;
    // The piece size is rounded up so that no byte is lost. 14211 bytes in four frames give a
    // piece of 3553: three of that size and a last one of 3552.
    std::string headers = Frame(1, 1, 1, block.substr(0, piece));  // END_STREAM
    for (int k = 1; k <= row.continuations; ++k)
      headers += Frame(9, 0, 1, block.substr(static_cast<std::size_t>(k) * piece, piece));
    // Taken after the opening has been handled, so the growth is what the unfinished block alone
    // costs, including any session made for it.
    const std::size_t before = HeapInUse();
    Send(headers);
    Turn(*c);
    ASSERT_FALSE(c->dead());
    const std::size_t real = Grown(before);
    EXPECT_GT(c->charged, 0u);
    // The charge stored on the connection must match a fresh count; a stale one would leave the
    // queue's sum wrong.
    EXPECT_EQ(c->charged, httpapi::UnfinishedBytes(*c));
    EXPECT_LE(real, c->charged) << "allocated " << real << " bytes, charged " << c->charged;
    EXPECT_EQ(q_.budgets.unfinishedBytes, c->charged) << "the queue's sum is this connection's alone";
    // Killed before the next row, so that the sum starts from zero for each.
    httpapi::KillConnection(q_, *c);
    EXPECT_EQ(q_.budgets.unfinishedBytes, 0u) << "a connection gone takes its charge with it";
  }
}

}  // namespace

// ---- HTTP/2: the session made late, nothing said twice ---------------------------

struct ServerFrames {
  int settings = 0, settingsAcks = 0, windowUpdates = 0, goaways = 0;
  std::uint32_t goawayCode = 0;
  std::vector<std::string> pingAcks;  // their payloads
};

// Counts the frames in everything the server sent. For SETTINGS and PING, bit 0 of the flags means
// ACK. Fewer than 9 bytes left can't hold a header and end the loop.
ServerFrames ParseFrames(const std::string& bytes) {
  ServerFrames f;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Three bytes, high one first. A PING has 00 00 08, so its payload is 8 bytes and the next
    // frame starts 17 further on.
    const std::size_t length = std::size_t{b[0]} << 16 | std::size_t{b[1]} << 8 | b[2];
    const bool ack = (b[4] & 1) != 0;
    const std::string payload = bytes.substr(at + 9, length);
    switch (b[3]) {
      case 4:
        (ack ? f.settingsAcks : f.settings)++;
        break;
      case 8:
        // Only updates for stream 0, the connection's own window, are counted. The mask drops the
        // reserved top bit of the stream id.
        if ((b[5] & 0x7f) == 0 && b[6] == 0 && b[7] == 0 && b[8] == 0) f.windowUpdates++;
        break;
      case 6:
        if (ack) f.pingAcks.push_back(payload);
        break;
      case 7:
        f.goaways++;
        // A GOAWAY payload starts with the last stream id in 4 bytes; the error code is in the
        // next 4. A shorter payload leaves the code at 0.
        if (payload.size() >= 8)
          f.goawayCode = static_cast<std::uint32_t>(static_cast<unsigned char>(payload[4])) << 24 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(payload[5])) << 16 |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(payload[6])) << 8 |
                         static_cast<unsigned char>(payload[7]);
        break;
      default:
        break;
    }
    at += 9 + length;
  }
  return f;
}

struct OpeningCase {
  const char* name;
  std::vector<std::string> writes;   // what the client sends, each write read before the next
  bool wantSession;                  // nghttp2's session made by the end
  int wantAcks;                      // SETTINGS ACKs the server sends in all
  std::vector<std::string> wantPings;
  std::uint32_t wantGoaway;          // its code, or ~0u for no GOAWAY
};

// The engine answers the opening frames itself and makes the nghttp2 session later, and that
// session has to take over without repeating what was already said. So the counts are taken over
// all bytes received on the connection, not per write.
TEST_F(Http2ChargeTest, TheSessionIsMadeAtTheFirstFrameThatNeedsItAndNothingIsSaidTwice) {
  const std::string preface = std::string(kPreface) + Frame(4, 0, 0, {});
  const std::string get = Frame(1, 5, 1, std::string("\x82\x86\x84", 3) + Literal(":authority", "a"));
  const std::string ack = Frame(4, 1, 0, {});
  // The lengths are given because the payloads contain zero bytes. This increment is 983041; added
  // to the initial window of 65535 it makes 1048576, exactly 1 MiB.
  const std::string window = Frame(8, 0, 0, std::string("\0\x0f\0\x01", 4));
  // A setting is a 16-bit id and a 32-bit value. ENABLE_PUSH may only be 0 or 1, so 2 is a
  // protocol error, and the GOAWAY is expected to carry code 1.
  const std::string push2 = Frame(4, 0, 0, std::string("\0\x02\0\0\0\x02", 6));  // ENABLE_PUSH 2
  // Zero can't stand for "no GOAWAY", since it is itself a valid code, NO_ERROR.
  constexpr std::uint32_t kNone = ~0u;
  const OpeningCase cases[] = {
      {.name = "preface and SETTINGS: no session", .writes = {preface}, .wantSession = false, .wantAcks = 1,
       .wantPings = {}, .wantGoaway = kNone},
      {.name = "PINGs answered without a session", .writes = {preface, Frame(6, 0, 0, "12345678") + Frame(6, 0, 0, "abcdefgh")},
       .wantSession = false, .wantAcks = 1, .wantPings = {"12345678", "abcdefgh"}, .wantGoaway = kNone},
      {.name = "then the client's ACK and a GET: the session, no second SETTINGS",
       .writes = {preface, Frame(6, 0, 0, "12345678"), ack + window, get}, .wantSession = true, .wantAcks = 1,
       .wantPings = {"12345678"}, .wantGoaway = kNone},
      {.name = "all in one write", .writes = {preface + window + ack + get}, .wantSession = true, .wantAcks = 1,
       .wantPings = {}, .wantGoaway = kNone},
      {.name = "two SETTINGS, two ACKs, then a GET", .writes = {preface + Frame(4, 0, 0, {}), get},
       .wantSession = true, .wantAcks = 2, .wantPings = {}, .wantGoaway = kNone},
      {.name = "a SETTINGS the engine can't take: nghttp2 judges it", .writes = {std::string(kPreface) + push2},
       .wantSession = true, .wantAcks = 0, .wantPings = {}, .wantGoaway = 1},
      {.name = "a connection window past 2^31-1: nghttp2 judges it",
       .writes = {preface, Frame(8, 0, 0, std::string("\x7f\xff\xff\xff", 4))}, .wantSession = true, .wantAcks = 1,
       .wantPings = {}, .wantGoaway = 3},
  };
  for (const OpeningCase& row : cases) {
    SCOPED_TRACE(row.name);
    Connection* c = Adopt();
    ASSERT_NE(c, nullptr);
    std::string received;
    for (const std::string& bytes : row.writes) {
      Send(bytes);
      httpapi::ReadInput(q_, *c);
      if (!c->dead()) httpapi::AdvanceConnection(q_, *c);
      // These are Turn's steps, spelled out because the server's bytes are wanted here. Output
      // still held back is flushed first, or it would be missing from the counts.
      if (!c->dead()) httpapi::FlushHeld(q_);
      // Read even from a dead connection: a GOAWAY sent just before the end is still in the
      // client's socket.
      received += unittest::ReadAvailable(peer()).bytes;
    }
    const ServerFrames f = ParseFrames(received);
    EXPECT_EQ(f.settings, 1) << "the server's SETTINGS, once";
    EXPECT_EQ(f.windowUpdates, 1) << "the connection window opened once";
    EXPECT_EQ(f.settingsAcks, row.wantAcks);
    EXPECT_EQ(f.pingAcks, row.wantPings);
    if (row.wantGoaway == kNone) {
      EXPECT_EQ(f.goaways, 0);
      ASSERT_FALSE(c->dead());
    } else {
      EXPECT_EQ(f.goaways, 1);
      EXPECT_EQ(f.goawayCode, row.wantGoaway);
    }
    // After a GOAWAY the connection may already be gone, and its protocol with it, so the session
    // is checked only while both are there.
    if (!c->dead() && c->protocol) {
      const auto& s = static_cast<const httpapi::Http2Session&>(*c->protocol);
      EXPECT_EQ(s.ng != nullptr, row.wantSession);
    }
    if (!c->dead()) httpapi::KillConnection(q_, *c);
  }
}

// ---- Between requests: what the transport holds of the next one -----------------

// The socket's transport, holding besides `held` bytes of the client's next
// request (as TLS holds a record's start).
class HoldingTransport final : public Transport {
 public:
  // Takes over the real transport and passes every call through to it; only UnfinishedBytes
  // differs. This puts a connection in the state of a half-received TLS record without any TLS.
  HoldingTransport(std::unique_ptr<Transport> inner, std::size_t held) : inner_(std::move(inner)), held_(held) {}
  int fd() const noexcept override { return inner_->fd(); }
  IoResult Read(char* b, std::size_t n, std::size_t* got) noexcept override { return inner_->Read(b, n, got); }
  IoResult Write(const iovec* iov, int n, std::size_t* sent) noexcept override { return inner_->Write(iov, n, sent); }
  IoResult SendFile(int f, std::uint64_t o, std::uint64_t n, std::size_t* sent) noexcept override {
    return inner_->SendFile(f, o, n, sent);
  }
  void ShutdownWrite() noexcept override { inner_->ShutdownWrite(); }
  void SendPromptly() noexcept override { inner_->SendPromptly(); }
  std::uint64_t BytesDelivered() noexcept override { return inner_->BytesDelivered(); }
  bool WantsWrite() const noexcept override { return inner_->WantsWrite(); }
  IoResult Flush() noexcept override { return inner_->Flush(); }
  bool HasPendingInput() const noexcept override { return inner_->HasPendingInput(); }
  std::size_t UnfinishedBytes() const noexcept override { return held_ + inner_->UnfinishedBytes(); }
  std::string_view ApplicationProtocol() const noexcept override { return inner_->ApplicationProtocol(); }
  bool CoversHost(std::string_view host) const noexcept override { return inner_->CoversHost(host); }
  std::string_view FailureReason() const noexcept override { return inner_->FailureReason(); }

 private:
  std::unique_ptr<Transport> inner_;
  std::size_t held_;
};

struct RestCase {
  const char* name;
  bool http2;           // an HTTP/2 connection with no stream; else HTTP/1 between requests
  std::size_t held;     // what its transport holds of the next bytes
  bool wantCharged;     // counted, and shed past the bound
};

TEST_F(Http2ChargeTest, BetweenRequestsOnlyTheTransportsStartOfTheNextCounts) {
  const RestCase cases[] = {
      {.name = "HTTP/1 between requests, nothing held", .http2 = false, .held = 0, .wantCharged = false},
      {.name = "HTTP/1 between requests, a record's start held", .http2 = false, .held = 5000, .wantCharged = true},
      {.name = "HTTP/2, no stream open, a record's start held: an idle connection", .http2 = true, .held = 5000,
       .wantCharged = false},
  };
  for (const RestCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Restored for each row, because the previous one lowered the bound to 1 and the new
    // connection would otherwise start under it.
    q_.settings.unfinished = httpapi::kMaxPartialHeadsBytes;
    Connection* c = Adopt();
    ASSERT_NE(c, nullptr);
    if (row.http2) {
      Send(std::string(kPreface) + Frame(4, 0, 0, {}));
      Turn(*c);
      ASSERT_NE(dynamic_cast<httpapi::Http2Session*>(c->protocol.get()), nullptr);
    } else {
      // Puts the connection between two requests directly, without having to serve a first one.
      ASSERT_TRUE(httpapi::StartHttp1(q_, *c));
      auto& h = static_cast<httpapi::Http1Connection&>(*c->protocol);
      httpapi::Enter(q_, *c, h, httpapi::Http1State::Idle);
    }
    // Wrapped only after the protocol is set up, so the setup runs on the plain socket. The charge
    // is then recounted by hand, since no input arrives to cause it: 5000 for HTTP/1 with a
    // record's start, 0 for the HTTP/2 connection holding the same.
    c->transport = std::make_unique<HoldingTransport>(std::move(c->transport), row.held);
    httpapi::ChargeUnfinished(q_, *c);
    EXPECT_EQ(c->charged, row.wantCharged ? row.held : 0u);
    // Past a bound this small, the bound sheds whatever it counts.
    q_.settings.unfinished = 1;
    // Only the HTTP/1 connection charged 5000 is over the bound of 1 and must die. The two charged
    // 0 must survive, even the one whose transport holds 5000 bytes.
    httpapi::ShedUnfinished(q_);
    EXPECT_EQ(c->dead(), row.wantCharged);
    if (!c->dead()) httpapi::KillConnection(q_, *c);
    // Whether it was shed or killed here, the connection must have taken its charge out of the
    // sum.
    EXPECT_EQ(q_.budgets.unfinishedBytes, 0u);
  }
}
