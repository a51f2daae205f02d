// tls_transport.cpp — the transport over TLS.
//
// OpenSSL talks to the socket through a BIO of ours: reads come from the
// socket (after the bytes the first-bytes check took), writes land in the
// transport's output string, which goes out with one send per flush. So
// OpenSSL never sees a socket that would block on write, and a record it
// made is never half-written from its point of view.
#include "httpapi/io/tls_transport.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "httpapi/io/file_read.h"
#include "httpapi/io/heap_bytes.h"

namespace httpapi {
namespace {

constexpr std::size_t kRecordBytes = 16 * 1024;      // the largest TLS record's plaintext
constexpr std::size_t kFileBlockBytes = 64 * 1024;   // one pread of a file answer
constexpr std::size_t kMaxBytesPerCall = 256 * 1024; // then the other connections get a turn
constexpr std::size_t kKeptOutputCapacity = 16 * 1024;
// A connection in its handshake holds an SSL object and its handshake
// state: what OpenSSL allocates for one waiting on the client's next flight
// (measured: about 48 KiB for TLS 1.3, 42 KiB for TLS 1.2, with an ECDSA
// certificate), with room above it, counted against the bound on
// unfinished requests so a crowd of clients that never finish their
// handshakes is shed like one that never ends its heads.
constexpr std::size_t kHandshakeMemory = 64 * 1024;
// In our order of preference: HTTP/2 where the client speaks it.
constexpr char kAlpn[] = "\x02h2\x08http/1.1";
// The largest record a peer may send (TLS 1.2's ciphertext bound, which is
// above TLS 1.3's); a header announcing more is handed to OpenSSL at once,
// to be refused, rather than waited for.
constexpr std::size_t kMaxRecordBodyBytes = 16 * 1024 + 2048;
constexpr std::size_t kRecordHeaderBytes = 5;

// Everything ciphertext-side a BIO of ours needs from its transport.
//
// OpenSSL is given whole records only: what arrives of a record's start is
// kept in `rx`, sized to the bytes that came, until the rest is here. So
// OpenSSL never waits on a half record, and with SSL_MODE_RELEASE_BUFFERS
// its large read buffer is given back as soon as a read is consumed: a
// stalled connection holds only what its client sent, never that buffer.
struct Wire {
  int fd = -1;
  unsigned char early[2] = {};   // what the first-bytes check read
  std::size_t earlySize = 0;
  std::string rx;                // received and not yet given to OpenSSL
  std::size_t rxPos = 0;
  std::size_t whole = 0;         // of rx from rxPos: bytes that end on a record's end
  // Where the record stream is, over every byte received.
  unsigned char head[kRecordHeaderBytes] = {};
  std::size_t headHave = 0;
  std::size_t bodyLeft = 0;
  bool ended = false;            // the socket gave its end (or failed)
  int readError = 0;             // errno of the read that failed outright, if one did
  std::string out;               // records waiting for the socket
  std::size_t outPos = 0;
};

// Follows the record stream over `n` more bytes; returns the length of the
// longest run of them, from the first, that ends where a record ends (0:
// no record ends in them).
std::size_t Frame(Wire& w, const unsigned char* data, std::size_t n) noexcept {
  std::size_t at = 0;
  std::size_t boundary = 0;
  while (at < n) {
    if (w.bodyLeft > 0) {
      const std::size_t k = std::min(w.bodyLeft, n - at);
      w.bodyLeft -= k;
      at += k;
    } else {
      w.head[w.headHave++] = data[at++];
      if (w.headHave < kRecordHeaderBytes) continue;
      w.headHave = 0;
      w.bodyLeft = static_cast<std::size_t>(w.head[3]) << 8 | w.head[4];
      // Too long to be a record: OpenSSL gets the header now, to refuse it.
      if (w.bodyLeft > kMaxRecordBodyBytes) w.bodyLeft = 0;
    }
    if (w.bodyLeft == 0 && w.headHave == 0) boundary = at;
  }
  return boundary;
}

// The bytes from rx's mark on are all that's left of it, sized to them.
// A record streamed in pieces keeps its room from one piece to the next.
void KeepRest(Wire& w, const char* rest, std::size_t size) {
  if (size == 0) {
    std::string().swap(w.rx);
  } else if (w.rx.capacity() > 2 * size + 4096) {
    std::string(rest, size).swap(w.rx);
  } else {
    w.rx.assign(rest, size);
  }
  w.rxPos = 0;
}

// Reads the socket into rx (through `scratch`), the end or a failure
// noted. Throws only when memory runs out.
IoResult ReadIntoRx(Wire& w, char* scratch, std::size_t room) {
  ssize_t n;
  do {
    n = read(w.fd, scratch, room);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    w.ended = true;
    return IoResult::Closed;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
    w.ended = true;
    w.readError = errno;
    return IoResult::Broken;
  }
  const std::size_t had = w.rx.size();
  w.rx.append(scratch, static_cast<std::size_t>(n));
  const std::size_t boundary = Frame(w, reinterpret_cast<const unsigned char*>(scratch), static_cast<std::size_t>(n));
  if (boundary > 0) w.whole = had + boundary - w.rxPos;
  return IoResult::Ok;
}

int WireWrite(BIO* bio, const char* data, int size) {
  auto* wire = static_cast<Wire*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    wire->out.append(data, static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    return -1;
  }
  return size;
}

// Whole records from rx to OpenSSL's buffer.
int GiveWhole(Wire& w, char* data, std::size_t room, std::size_t available) noexcept {
  const std::size_t n = std::min(room, available);
  std::memcpy(data, w.rx.data() + w.rxPos, n);
  w.rxPos += n;
  if (w.whole > 0) w.whole -= n;
  if (w.rxPos == w.rx.size()) KeepRest(w, nullptr, 0);
  return static_cast<int>(n);
}

// Whole records to OpenSSL: first those rx holds, then what the socket has,
// read straight into OpenSSL's buffer after rx's start of a record; a last
// record not yet complete goes back to rx.
int WireRead(BIO* bio, char* data, int size) {
  auto& w = *static_cast<Wire*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  const auto room = static_cast<std::size_t>(size);
  // Each round reads more of a record, until one ends, the socket is
  // empty, or its end has come.
  for (;;) {
    if (w.whole > 0) return GiveWhole(w, data, room, w.whole);
    const std::size_t partial = w.rx.size() - w.rxPos;
    if (w.ended) {
      // The peer's end: what it left of a record is OpenSSL's to judge.
      return partial == 0 ? 0 : GiveWhole(w, data, room, partial);
    }
    IoResult r;
    if (room <= partial + kRecordHeaderBytes) {
      // Too little room to finish a record there: rx gathers it instead.
      static thread_local char scratch[4096];
      try {
        r = ReadIntoRx(w, scratch, sizeof scratch);
      } catch (const std::exception&) {
        return -1;
      }
    } else {
      std::memcpy(data, w.rx.data() + w.rxPos, partial);
      ssize_t n;
      do {
        n = read(w.fd, data + partial, room - partial);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        const std::size_t got = partial + static_cast<std::size_t>(n);
        const std::size_t boundary =
            Frame(w, reinterpret_cast<const unsigned char*>(data) + partial, static_cast<std::size_t>(n));
        const std::size_t give = boundary == 0 ? 0 : partial + boundary;
        try {
          KeepRest(w, data + give, got - give);
        } catch (const std::exception&) {
          w.ended = true;
          return -1;
        }
        if (give > 0) return static_cast<int>(give);
        r = IoResult::Ok;
      } else if (n == 0) {
        w.ended = true;
        r = IoResult::Closed;
      } else {
        r = errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Broken;
        if (r == IoResult::Broken) {
          w.ended = true;
          w.readError = errno;
        }
      }
    }
    if (r == IoResult::WouldBlock) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (r == IoResult::Broken) return -1;
  }
}

long WireControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int WireCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* WireMethod() noexcept {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "echo wire");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, WireWrite);
    BIO_meth_set_read(m, WireRead);
    BIO_meth_set_ctrl(m, WireControl);
    BIO_meth_set_create(m, WireCreate);
    return m;
  }();
  return method;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(kAlpn),
                            sizeof kAlpn - 1, in, inLength) != OPENSSL_NPN_NEGOTIATED)
    // A client that names protocols but none of ours can't talk to us at
    // all: it is told so (no_application_protocol), as ALPN asks.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int SelectServerName(SSL* ssl, int*, void*);

// The first OpenSSL error as words, and the queue emptied.
std::string OpenSslReason() {
  char text[256] = "unknown error";
  const unsigned long error = ERR_peek_last_error();
  if (error != 0) {
    const char* reason = ERR_reason_error_string(error);
    if (reason != nullptr) std::snprintf(text, sizeof text, "%s", reason);
  }
  ERR_clear_error();
  return text;
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, std::shared_ptr<TlsContextSource> source, const sockaddr_storage& local) noexcept
      : source_(std::move(source)), local_(local) {
    wire_.fd = fd;
  }
  ~TlsTransport() override {
    // A connection that ends without our close_notify looks cut off to a
    // client doing a clean close: say it, if the socket takes it now.
    if (ssl_ != nullptr && (phase_ == Phase::Open || phase_ == Phase::Ended) && !shutdownPending_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
      (void)FlushOut();
    }
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the BIO too
    if (wire_.fd >= 0) close(wire_.fd);
  }

  // Nothing of a record is held, by OpenSSL or by the wire: every byte the
  // client sent ended on a record's end.
  bool BetweenRecords() const noexcept {
    return SSL_has_pending(ssl_) == 0 && wire_.headHave == 0 && wire_.bodyLeft == 0;
  }

  TlsContextSource& source() noexcept { return *source_; }
  const sockaddr& local() const noexcept { return *reinterpret_cast<const sockaddr*>(&local_); }

  int fd() const noexcept override { return wire_.fd; }

  IoResult Read(char* buffer, std::size_t capacity, std::size_t* got) noexcept override {
    *got = 0;
    if (phase_ == Phase::Foreign) return ReadInClear(buffer, capacity, got);
    if (phase_ == Phase::Classify) {
      const IoResult r = Classify();
      if (r != IoResult::Ok) return r;
    }
    if (phase_ == Phase::Gathering) {
      const IoResult r = Gather(buffer, capacity);
      if (r != IoResult::Ok) return r;
    }
    if (phase_ == Phase::Handshake) {
      const IoResult r = Handshake();
      if (r != IoResult::Ok) return r;
    }
    if (phase_ != Phase::Open) {
      endUnreported_ = false;
      return phase_ == Phase::Ended ? IoResult::Closed : IoResult::Broken;
    }
    // SSL_read gives at most one record (16 KiB): records are read on
    // while they come, so one call fills the room as a plain read would,
    // and what is above sees one large piece instead of one per record.
    // Only a stream goes on: more already read from the socket, or a full
    // record, which has more behind it; a short request stops after its
    // record, without a read of the socket that would find nothing.
    std::size_t total = 0;
    int error = SSL_ERROR_NONE;
    bool more = true;
    while (more && total < capacity) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buffer + total, static_cast<int>(std::min<std::size_t>(capacity - total, INT_MAX)));
      if (n <= 0) {
        error = SSL_get_error(ssl_, n);
        break;
      }
      total += static_cast<std::size_t>(n);
      more = static_cast<std::size_t>(n) == kRecordBytes || SSL_has_pending(ssl_) == 1;
    }
    *got = total;
    // What OpenSSL still holds after it asked for more is only the start of
    // a record: nothing to hand up until the socket brings the rest.
    starved_ = error == SSL_ERROR_WANT_READ;
    IoResult r = IoResult::Ok;
    // Reading can make output: a TLS 1.3 ticket or key update answer.
    if (FlushOut() == IoResult::Broken) {
      r = IoResult::Broken;
    } else if (error == SSL_ERROR_WANT_READ) {
      r = IoResult::WouldBlock;
    } else if (error == SSL_ERROR_ZERO_RETURN) {
      phase_ = Phase::Ended;  // close_notify or EOF: both are the client's end
      r = IoResult::Closed;
    } else if (error == SSL_ERROR_SYSCALL && BetweenRecords() && wire_.readError == ECONNRESET) {
      r = Fail("connection reset by the client");
    } else if (error == SSL_ERROR_SYSCALL && BetweenRecords() && wire_.ended && wire_.readError == 0) {
      // The socket's end between records, without close_notify: nothing
      // the client sent is cut, so it ends as a close_notify would.
      phase_ = Phase::Ended;
      r = IoResult::Closed;
    } else if (error != SSL_ERROR_NONE) {
      // A part of a record is held: the end (or the reset) cut it.
      r = Fail(error == SSL_ERROR_SYSCALL ? "connection broken mid-record" : "TLS record refused: ");
    }
    // What came before an end or a failure is handed up first; the phase
    // keeps the end for the next call, which the poller can't announce (the
    // socket may have nothing more): Pending says it.
    if (total == 0) return r;
    endUnreported_ = r != IoResult::Ok && r != IoResult::WouldBlock;
    return IoResult::Ok;
  }

  IoResult Write(const iovec* iov, int count, std::size_t* sent) noexcept override {
    *sent = 0;
    if (phase_ == Phase::Foreign) return WriteInClear(iov, count, sent);
    if (!CanSend()) return phase_ == Phase::Failed ? IoResult::Broken : IoResult::WouldBlock;
    IoResult r = FlushOut();
    if (r != IoResult::Ok) return r;
    // Small pieces (a head, a short body) gather into one record; large
    // ones are encrypted where they lie.
    std::size_t total = 0;
    for (int i = 0; i < count && total < kMaxBytesPerCall && !WantsWrite(); ++i) {
      const char* data = static_cast<const char*>(iov[i].iov_base);
      std::size_t size = std::min(iov[i].iov_len, kMaxBytesPerCall - total);
      if (size < kRecordBytes && stage_.size() + size <= kRecordBytes) {
        if (!Stage(data, size)) return Fail("out of memory for a record");
        total += size;
        continue;
      }
      if (!EncryptStage()) return IoResult::Broken;
      // In blocks, each sent before the next is made: the output waiting
      // stays one block, whatever the size of the piece.
      while (size > 0 && !WantsWrite()) {
        const std::size_t block = std::min(size, kFileBlockBytes);
        if (!Encrypt(data, block)) return IoResult::Broken;
        data += block;
        size -= block;
        total += block;
        if (FlushOut() == IoResult::Broken) return IoResult::Broken;
      }
    }
    if (!EncryptStage()) return IoResult::Broken;
    if (FlushOut() == IoResult::Broken) return IoResult::Broken;
    *sent = total;
    return IoResult::Ok;
  }

  IoResult SendFile(int file, std::uint64_t offset, std::uint64_t count, std::size_t* sent) noexcept override {
    *sent = 0;
    if (!CanSend()) return phase_ == Phase::Failed || phase_ == Phase::Foreign ? IoResult::Broken : IoResult::WouldBlock;
    IoResult r = FlushOut();
    if (r != IoResult::Ok) return r;
    // One block buffer for every connection: the engine runs on one thread,
    // and a block is encrypted before the next connection's turn.
    static thread_local std::unique_ptr<char[]> block;
    if (!block) block.reset(new (std::nothrow) char[kFileBlockBytes]);
    if (!block) return Fail("out of memory for a file block");
    std::size_t total = 0;
    while (total < count && total < kMaxBytesPerCall && !WantsWrite()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - total, kFileBlockBytes));
      const ssize_t n = ReadFileAt(file, block.get(), want, offset + total);
      if (n < 0) return Fail("file answer could not be read");
      if (n == 0) {
        if (total == 0) return IoResult::FileShort;
        break;
      }
      if (!Encrypt(block.get(), static_cast<std::size_t>(n))) return IoResult::Broken;
      total += static_cast<std::size_t>(n);
      if (FlushOut() == IoResult::Broken) return IoResult::Broken;
    }
    *sent = total;
    return IoResult::Ok;
  }

  void ShutdownWrite() noexcept override {
    if (phase_ == Phase::Open || phase_ == Phase::Ended) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // queues close_notify; the client's we don't wait for
      ERR_clear_error();
    }
    if (phase_ == Phase::Foreign) {
      (void)shutdown(wire_.fd, SHUT_WR);
      return;
    }
    shutdownPending_ = true;
    (void)FlushOut();
  }

  void SendPromptly() noexcept override {
    int on = 1;
    (void)setsockopt(wire_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  std::uint64_t BytesDelivered() noexcept override {
    int unacknowledged = 0;
    if (ioctl(wire_.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return written_;
    const auto pending = static_cast<std::uint64_t>(unacknowledged);
    return pending > written_ ? 0 : written_ - pending;
  }

  bool WantsWrite() const noexcept override { return wire_.outPos < wire_.out.size(); }
  IoResult Flush() noexcept override { return FlushOut(); }
  bool HasPendingInput() const noexcept override {
    return endUnreported_ ||
           (phase_ == Phase::Open && (wire_.whole > 0 || (!starved_ && SSL_has_pending(ssl_) == 1)));
  }
  // Before the first record is whole there is no SSL object, only the bytes
  // that came; in the handshake OpenSSL's state besides; once open, the
  // start of a record.
  std::size_t UnfinishedBytes() const noexcept override {
    switch (phase_) {
      case Phase::Gathering:
      case Phase::Open:
        return HeapBytes(wire_.rx);
      case Phase::Handshake:
        return kHandshakeMemory + HeapBytes(wire_.rx);
      default:
        return 0;
    }
  }
  // What ALPN chose once the handshake is done; a client that offered no
  // protocol speaks HTTP/1.1, as TLS clients did before ALPN.
  std::string_view ApplicationProtocol() const noexcept override {
    if (ssl_ == nullptr || (phase_ != Phase::Open && phase_ != Phase::Ended)) return {};
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &name, &length);
    return name == nullptr || length == 0 ? std::string_view("http/1.1")
                                          : std::string_view(reinterpret_cast<const char*>(name), length);
  }

  bool CoversHost(std::string_view host) const noexcept override {
    X509* certificate = ssl_ != nullptr ? SSL_get_certificate(ssl_) : nullptr;
    if (certificate == nullptr) return false;
    char name[256];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() >= sizeof name) return false;
    std::memcpy(name, host.data(), host.size());
    name[host.size()] = '\0';
    unsigned char address[16];
    const bool isAddress = inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
    const int covered = isAddress ? X509_check_ip_asc(certificate, name, 0)
                                  : X509_check_host(certificate, name, host.size(), 0, nullptr);
    ERR_clear_error();
    return covered == 1;
  }

  std::string_view FailureReason() const noexcept override { return failure_; }

 private:
  // Foreign: the peer spoke in the clear; bytes now pass unencrypted.
  // Gathering: a TLS handshake record is coming; no SSL object until it is whole.
  enum class Phase : std::uint8_t { Classify, Gathering, Handshake, Open, Ended, Failed, Foreign };

  // Answers still go after the client's close_notify: that ends only its
  // sending side, and a read may take it in with the request before them.
  bool CanSend() const noexcept { return phase_ == Phase::Open || phase_ == Phase::Ended; }

  IoResult Fail(const char* what) noexcept {
    phase_ = Phase::Failed;
    try {
      failure_ = what;
      if (!failure_.empty() && failure_.back() == ' ') failure_ += OpenSslReason();
    } catch (const std::exception&) {
    }
    ERR_clear_error();
    return IoResult::Broken;
  }

  // The first bytes decide between TLS, the clear text of a client that
  // meant another port (Foreign: the engine may tell it so) and anything
  // else (closed). They are read, not peeked: bytes left in the socket
  // would keep the poller waking us while too few have come.
  IoResult Classify() noexcept {
    for (;;) {
      FirstBytes kind = ClassifyFirstBytes(wire_.early, wire_.earlySize);
      if (kind == FirstBytes::NeedMore) {
        ssize_t n;
        do {
          n = read(wire_.fd, wire_.early + wire_.earlySize, sizeof wire_.early - wire_.earlySize);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return IoResult::Closed;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Broken;
        wire_.earlySize += static_cast<std::size_t>(n);
        continue;
      }
      if (kind == FirstBytes::PlainHttp) return GoForeign();
      if (kind == FirstBytes::Other) return Fail("not a TLS handshake");
      try {
        wire_.rx.assign(reinterpret_cast<const char*>(wire_.early), wire_.earlySize);
      } catch (const std::exception&) {
        return Fail("out of memory for a handshake");
      }
      const std::size_t boundary = Frame(wire_, wire_.early, wire_.earlySize);
      wire_.whole = boundary;
      phase_ = Phase::Gathering;
      return IoResult::Ok;
    }
  }

  // The first record is kept as it comes, in `scratch` first; the SSL
  // object is made once it is whole.
  IoResult Gather(char* scratch, std::size_t room) noexcept {
    while (wire_.whole == 0) {
      IoResult r;
      try {
        r = ReadIntoRx(wire_, scratch, room);
      } catch (const std::exception&) {
        return Fail("out of memory for a handshake");
      }
      if (r == IoResult::WouldBlock) return r;
      if (r != IoResult::Ok) return Fail("client gone mid-handshake");
    }
    return StartTls();
  }

  // What is already here of the peer's clear text is dropped, so that an
  // answer and the close that follows it aren't turned into a reset.
  IoResult GoForeign() noexcept {
    phase_ = Phase::Foreign;
    char sink[16 * 1024];
    while (read(wire_.fd, sink, sizeof sink) > 0) {
    }
    return IoResult::Foreign;
  }

  IoResult ReadInClear(char* buffer, std::size_t capacity, std::size_t* got) noexcept {
    ssize_t n;
    do {
      n = read(wire_.fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return IoResult::Closed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Broken;
    *got = static_cast<std::size_t>(n);
    return IoResult::Ok;
  }

  IoResult WriteInClear(const iovec* iov, int count, std::size_t* sent) noexcept {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n;
    do {
      n = sendmsg(wire_.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Broken;
    *sent = static_cast<std::size_t>(n);
    written_ += *sent;
    return n == 0 ? IoResult::WouldBlock : IoResult::Ok;
  }

  IoResult StartTls() noexcept {
    ssl_ctx_st* ctx = source_->Select(local(), {});
    if (ctx == nullptr) return Fail("no certificate for this address");
    ssl_ = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the SSL holds its own reference
    BIO* bio = WireMethod() != nullptr ? BIO_new(WireMethod()) : nullptr;
    if (ssl_ == nullptr || bio == nullptr) {
      if (bio != nullptr) BIO_free(bio);
      return Fail("out of memory for a handshake");
    }
    BIO_set_data(bio, &wire_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_accept_state(ssl_);
    phase_ = Phase::Handshake;
    return IoResult::Ok;
  }

  IoResult Handshake() noexcept {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // The reply goes even when the handshake failed: it may be the alert
    // that tells the client why.
    if (FlushOut() == IoResult::Broken) return IoResult::Broken;
    if (r == 1) {
      phase_ = Phase::Open;
      return IoResult::Ok;
    }
    if (error == SSL_ERROR_WANT_READ) return IoResult::WouldBlock;
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      if (ERR_peek_last_error() == 0) return Fail("client gone mid-handshake");
    }
    return Fail("TLS handshake failed: ");
  }

  bool Stage(const char* data, std::size_t size) noexcept {
    try {
      if (stage_.capacity() < kRecordBytes) stage_.reserve(kRecordBytes);
      stage_.append(data, size);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool EncryptStage() noexcept {
    if (stage_.empty()) return true;
    const bool ok = Encrypt(stage_.data(), stage_.size());
    stage_.clear();
    return ok;
  }

  // Our BIO takes every record, so SSL_write takes all or fails.
  bool Encrypt(const char* data, std::size_t size) noexcept {
    while (size > 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX / 2));
      ERR_clear_error();
      const int n = SSL_write(ssl_, data, piece);
      if (n <= 0) {
        Fail("TLS write failed: ");
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  IoResult FlushOut() noexcept {
    while (wire_.outPos < wire_.out.size()) {
      ssize_t n;
      do {
        n = send(wire_.fd, wire_.out.data() + wire_.outPos, wire_.out.size() - wire_.outPos,
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
        if (phase_ != Phase::Failed) Fail("connection broken while sending");
        return IoResult::Broken;
      }
      wire_.outPos += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
    if (wire_.out.capacity() > kKeptOutputCapacity) {
      std::string().swap(wire_.out);
    } else {
      wire_.out.clear();
    }
    wire_.outPos = 0;
    if (shutdownPending_ && !shutdownDone_) {
      shutdownDone_ = true;
      (void)shutdown(wire_.fd, SHUT_WR);
    }
    return IoResult::Ok;
  }

  std::shared_ptr<TlsContextSource> source_;
  sockaddr_storage local_;
  Wire wire_;
  SSL* ssl_ = nullptr;
  Phase phase_ = Phase::Classify;
  std::string stage_;
  std::string failure_;
  bool endUnreported_ = false;  // a read gave data and took in the end (or a failure) behind it
  bool starved_ = false;        // the last read wanted more bytes than the socket had
  bool shutdownPending_ = false;
  bool shutdownDone_ = false;
  std::uint64_t written_ = 0;
};

// The client's name may choose another certificate of the same port.
int SelectServerName(SSL* ssl, int*, void*) {
  auto* t = static_cast<TlsTransport*>(SSL_get_app_data(ssl));
  if (t == nullptr) return SSL_TLSEXT_ERR_OK;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  ssl_ctx_st* ctx = t->source().Select(t->local(), name != nullptr ? name : "");
  if (ctx == nullptr) return SSL_TLSEXT_ERR_OK;
  if (ctx != SSL_get_SSL_CTX(ssl)) (void)SSL_set_SSL_CTX(ssl, ctx);
  SSL_CTX_free(ctx);
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ssl_ctx_st* NewServerContext() noexcept {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // TLS 1.2: ECDHE with an AEAD only. TLS 1.3 suites are all of that kind.
  ok = ok && SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") == 1;
  ok = ok && SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
  // Resumption by tickets only: no session cache grows with the clients.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  ok = ok && SSL_CTX_set_num_tickets(ctx, 1) == 1;
  static const unsigned char kContext[] = "echo-server";
  ok = ok && SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1) == 1;
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, SelectServerName);
  if (!ok) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

std::unique_ptr<Transport> MakeTlsTransport(int fd, std::shared_ptr<TlsContextSource> source,
                                            const sockaddr_storage& local) noexcept {
  auto* t = new (std::nothrow) TlsTransport(fd, std::move(source), local);
  if (t == nullptr) close(fd);
  return std::unique_ptr<Transport>(t);
}

}  // namespace httpapi
