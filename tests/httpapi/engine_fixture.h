// engine_fixture.h — a queue with one prefix on a free loopback port, and a
// blocking test client that speaks raw bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builders.h"
#include "httpapi/http.h"
#include "httpapi/httpapi_testing.h"
#include "kernel/kernel.h"
#include "tests/support/text.h"

namespace enginetest {

constexpr int kWaitMs = 10000;  // generous bound for anything a test waits on

using testsupport::Narrow;
using testsupport::Wide;

// Runs `step` (a turn of the engine, and of whatever client the test drives
// itself) until `done` holds, asking before each step; false when `ms`
// passed first.
inline bool PumpUntil(const std::function<bool()>& done, const std::function<void()>& step, int ms = kWaitMs) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    step();
  }
  return true;
}

// A port nobody listens on right now (the kernel's choice for port 0).
inline USHORT PickFreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

struct Response {
  int status = 0;
  std::string head;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Fills `storage` with the IPv4 or IPv6 literal `address` and `port`;
// returns the address length.
inline socklen_t SocketAddress(const char* address, USHORT port, sockaddr_storage* storage) {
  if (std::string_view(address).find(':') != std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, address, &a->sin_addr);
  return sizeof *a;
}

// Blocking socket; every read waits at most kWaitMs.
class Client {
 public:
  explicit Client(USHORT port, const char* address = "127.0.0.1") {
    sockaddr_storage storage{};
    socklen_t length = SocketAddress(address, port, &storage);
    fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  virtual ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = SendSome(bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response (Content-Length, chunked, or until close). nullopt on
  // timeout or a connection that closed before a complete head.
  std::optional<Response> Read(bool headRequest = false) {
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return std::nullopt;
    Response r;
    r.head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    ParseHead(r);
    if (headRequest || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.Has("content-length")) {
      std::size_t n = std::stoul(r.Get("content-length"));
      while (buffered_.size() < n)
        if (!Fill()) return std::nullopt;
      r.body = buffered_.substr(0, n);
      buffered_.erase(0, n);
    } else if (r.Get("transfer-encoding") == "chunked") {
      if (!ReadChunked(r.body)) return std::nullopt;
    } else {
      while (Fill()) {
      }
      r.body = buffered_;
      buffered_.clear();
    }
    return r;
  }

  // True when the server closed the connection (EOF or reset) with nothing
  // more to read; false if bytes came or kWaitMs passed.
  bool WaitClosed() {
    if (!buffered_.empty()) return false;
    char ch;
    ssize_t n = ReceiveSome(&ch, 1);
    if (n > 0) buffered_ += ch;
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Whether the server has sent anything within `ms`, without consuming it.
  bool Readable(int ms) {
    if (!buffered_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  // One try each way on the wire, for a client that made the socket
  // non-blocking and drives it itself: -1 with errno EAGAIN when nothing
  // moves now, 0 at the end of the peer's bytes.
  ssize_t TrySend(const char* data, std::size_t size) { return SendSome(data, size); }
  ssize_t TryReceive(char* data, std::size_t size) { return ReceiveSome(data, size); }

  void SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // An abortive close: the server sees a reset, not an orderly end.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  virtual void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 protected:
  // The bytes on the wire; a TLS client encrypts them.
  virtual ssize_t SendSome(const char* data, std::size_t size) { return send(fd_, data, size, MSG_NOSIGNAL); }
  virtual ssize_t ReceiveSome(char* data, std::size_t size) { return recv(fd_, data, size, 0); }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ReceiveSome(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void ParseHead(Response& r) {
    r.status = std::atoi(r.head.c_str() + 9);
    std::size_t at = r.head.find("\r\n") + 2;
    while (at + 2 < r.head.size()) {
      std::size_t eol = r.head.find("\r\n", at);
      std::string line = r.head.substr(at, eol - at);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      at = eol + 2;
    }
  }

  bool ReadChunked(std::string& body) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffered_.find("\r\n")) == std::string::npos)
        if (!Fill()) return false;
      std::size_t size = std::stoul(buffered_.substr(0, eol), nullptr, 16);
      buffered_.erase(0, eol + 2);
      while (buffered_.size() < size + 2)
        if (!Fill()) return false;
      body += buffered_.substr(0, size);
      buffered_.erase(0, size + 2);
      if (size == 0) return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

// A kernel file handle on a fresh file in the working directory holding
// `content`; closed and deleted at the end unless the test did it first.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    if (GetTempFileNameW(u".", u"eng", 0, name_) == 0) return;
    handle_ = CreateFileW(name_, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    ULONG written = 0;
    if (handle_ != INVALID_HANDLE_VALUE && !content.empty())
      WriteFile(handle_, content.data(), static_cast<ULONG>(content.size()), &written, nullptr);
  }
  ~TempFile() { CloseAndDelete(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  HANDLE handle() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void CloseAndDelete() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(handle_);
    DeleteFileW(name_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  WCHAR name_[MAX_PATH] = {};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Registers `pattern` ("...:%u/...") on `queue` at a free port; 0 when none
// could be had. The text registered is left in `text` when it is given.
inline USHORT AddPrefixOnFreePort(HANDLE queue, const char* pattern, std::string* text = nullptr) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    USHORT port = PickFreePort();
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, pattern, unsigned{port});
    ServerStatus status = HttpAddUrl(queue, Wide(prefix).c_str(), nullptr);
    if (status == NO_ERROR) {
      if (text != nullptr) *text = prefix;
      return port;
    }
    if (status != ERROR_SHARING_VIOLATION) return 0;  // else the port was taken meanwhile: try another
  }
  return 0;
}

// Shortened timeouts for `queue`, so a test sees one expire in a second.
// They last as long as the queue; every test sets them through here.
inline void SetQueueTimeouts(HANDLE queue, const HttpTestTimeouts& timeouts) {
  ASSERT_EQ(SetHttpTimeoutsForTesting(queue, timeouts), NO_ERROR);
}

// What a test wants from a delivered request, copied out of the record.
struct Received {
  ServerStatus status = 0;
  HTTP_REQUEST_ID id = 0;
  HTTP_VERB verb = HttpVerbUnparsed;
  ULONG flags = 0;
  std::string fullUrl, host, absPath, query, rawUrl, unknownVerb;
  USHORT majorVersion = 0, minorVersion = 0;
  std::map<int, std::string> known;
  std::vector<std::pair<std::string, std::string>> unknown;
  ULONG bytes = 0;
};

// What a test wants of one request it serves, and how it answers it
// (EngineTest::Serve).
struct Served {
  std::string path = "";                  // the request's path; "" leaves it unchecked
  std::optional<std::string> body = {};   // the body it brings, read whole; none: not read
  USHORT status = 200;                    // the answer's status
  std::string answer = "";                // and its body
};

// A whole file as text ("" when it can't be read).
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard error, captured while `run` runs: the engine tells an operator
// what went wrong there.
template <typename Run>
std::string CaptureStandardError(Run run) {
  char name[] = "/tmp/echo-stderr-XXXXXX";
  const int file = mkstemp(name);
  const int saved = dup(STDERR_FILENO);
  fflush(stderr);
  dup2(file, STDERR_FILENO);
  run();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::string text = ReadWholeFile(name);
  unlink(name);
  return text;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    initialized_ = true;
    ASSERT_EQ(HttpCreateHttpHandle(&queue_, 0), NO_ERROR);
    port_ = AddPrefixOnFreePort("http://127.0.0.1:%u/");
    ASSERT_NE(port_, 0);
  }

  // Ends what the test has not ended itself (CloseQueue, Terminate).
  void TearDown() override {
    if (queue_ != nullptr) {
      EXPECT_TRUE(CloseHandle(queue_));
    }
    if (initialized_) {
      EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
    }
  }

  // Shortened timeouts for this test's queue.
  void SetTimeouts(const HttpTestTimeouts& timeouts) { SetQueueTimeouts(queue_, timeouts); }

  // Closes the queue as a server does when serving ends.
  bool CloseQueue() {
    bool closed = CloseHandle(queue_);
    queue_ = nullptr;
    return closed;
  }

  // Ends the API, as the server does after closing its queue.
  ServerStatus Terminate() {
    initialized_ = false;
    return HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  }

  USHORT AddPrefixOnFreePort(const char* pattern) { return enginetest::AddPrefixOnFreePort(queue_, pattern); }

  std::u16string Prefix(const char* pattern, USHORT port) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, unsigned{port});
    return Wide(text);
  }

  // Receives the next request into a buffer of `size` bytes.
  Received Receive(ULONG size = 16384, HTTP_REQUEST_ID id = HTTP_NULL_ID) {
    std::vector<std::uint64_t> storage(size / 8 + 1);
    auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
    Received r;
    r.status = HttpReceiveHttpRequest(queue_, id, 0, request, size, &r.bytes, nullptr);
    if (r.status == ERROR_MORE_DATA) r.id = request->RequestId;
    if (r.status != NO_ERROR) return r;
    CopyRecord(*request, r);
    return r;
  }

  static void CopyRecord(const HTTP_REQUEST& q, Received& r) {
    r.id = q.RequestId;
    r.verb = q.Verb;
    r.flags = q.Flags;
    r.majorVersion = q.Version.MajorVersion;
    r.minorVersion = q.Version.MinorVersion;
    const HTTP_COOKED_URL& u = q.CookedUrl;
    r.fullUrl = Narrow({u.pFullUrl, u.FullUrlLength / 2u});
    r.host = Narrow({u.pHost, u.HostLength / 2u});
    r.absPath = Narrow({u.pAbsPath, u.AbsPathLength / 2u});
    if (u.pQueryString != nullptr) r.query = Narrow({u.pQueryString, u.QueryStringLength / 2u});
    r.rawUrl.assign(q.pRawUrl, q.RawUrlLength);
    if (q.pUnknownVerb != nullptr) r.unknownVerb.assign(q.pUnknownVerb, q.UnknownVerbLength);
    for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
      const HTTP_KNOWN_HEADER& h = q.Headers.KnownHeaders[id];
      if (h.pRawValue != nullptr) r.known[id].assign(h.pRawValue, h.RawValueLength);
    }
    for (USHORT i = 0; i < q.Headers.UnknownHeaderCount; ++i) {
      const HTTP_UNKNOWN_HEADER& h = q.Headers.pUnknownHeaders[i];
      r.unknown.emplace_back(std::string(h.pName, h.NameLength), std::string(h.pRawValue, h.RawValueLength));
    }
  }

  // A complete response with a memory body (or none).
  ServerStatus Respond(HTTP_REQUEST_ID id, USHORT code, std::string_view body = {}, ULONG flags = 0,
                       const char* contentLength = nullptr) {
    HTTP_RESPONSE response{};
    response.StatusCode = code;
    response.pReason = "OK";
    response.ReasonLength = 2;
    HTTP_DATA_CHUNK chunk = MemoryChunk(body);
    if (!body.empty()) {
      response.EntityChunkCount = 1;
      response.pEntityChunks = &chunk;
    }
    if (contentLength != nullptr) {
      response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = contentLength;
      response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
          static_cast<USHORT>(std::strlen(contentLength));
    }
    ULONG sent = 0;
    return HttpSendHttpResponse(queue_, id, flags, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
  }

  // Answers 200 with the bytes of a fresh file instead of memory.
  ServerStatus RespondFromFile(HTTP_REQUEST_ID id, const std::string& content) {
    TempFile file(content);
    if (!file.ok()) return ERROR_GEN_FAILURE;
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.pReason = "OK";
    response.ReasonLength = 2;
    HTTP_DATA_CHUNK chunk = FileChunk(file.handle());
    response.EntityChunkCount = 1;
    response.pEntityChunks = &chunk;
    ULONG sent = 0;
    // The file is closed and deleted as soon as the call returns.
    return HttpSendHttpResponse(queue_, id, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
  }

  ServerStatus SendBody(HTTP_REQUEST_ID id, std::string_view body, ULONG flags = 0) {
    HTTP_DATA_CHUNK chunk = MemoryChunk(body);
    return HttpSendResponseEntityBody(queue_, id, flags, 1, &chunk, nullptr, nullptr, 0, nullptr, nullptr);
  }

  // Reads the whole body in pieces of `piece` bytes; the last status (38 on success).
  ServerStatus ReadBody(HTTP_REQUEST_ID id, std::string& body, ULONG piece = 2048,
                        int* calls = nullptr) {
    std::vector<char> buffer(piece);
    for (int n = 0; n < 100000; ++n) {
      ULONG got = 0;
      ServerStatus s = HttpReceiveRequestEntityBody(queue_, id, 0, buffer.data(), piece, &got, nullptr);
      if (calls != nullptr) ++*calls;
      if (s != NO_ERROR && s != ERROR_HANDLE_EOF) return s;
      EXPECT_LE(got, piece);
      body.append(buffer.data(), got);
      if (s == ERROR_HANDLE_EOF) return s;
    }
    return ERROR_GEN_FAILURE;
  }

  // Runs the engine until `done` holds; false after `ms`.
  bool PumpUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    return enginetest::PumpUntil(done, [this] { PumpHttpQueueForTesting(queue_, 5); }, ms);
  }

  // Runs the engine until it holds `count` connections; false after kWaitMs.
  bool PumpUntilConnections(ULONG count) {
    return enginetest::PumpUntil([&] { return HttpConnectionCountForTesting(queue_) == count; },
                                 [this] { PumpHttpQueueForTesting(queue_, 10); });
  }

  // Reads the request's body and checks it is `expected`, byte for byte.
  void ExpectBody(const Received& r, const std::string& expected, ULONG piece = 65536) {
    EXPECT_EQ(r.flags, HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS);
    std::string body;
    EXPECT_EQ(ReadBody(r.id, body, piece), ERROR_HANDLE_EOF);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the body differs from what was sent";
  }

  // Serves the request `r` the test was handed, as `s` says: `r` was
  // delivered (for s.path, with s.body, when they are given); it is answered
  // s.status with s.answer; and `answer`, the client's side, brings back
  // that status and body (nullopt: no answer came in time). A fatal failure
  // ends only this call: callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Serve(const Received& r, const Served& s, const std::function<std::optional<Response>()>& answer) {
    SCOPED_TRACE("serving the request for \"" + r.absPath + "\"");
    ASSERT_EQ(r.status, NO_ERROR);
    if (!s.path.empty()) {
      EXPECT_EQ(r.absPath, s.path);
    }
    if (s.body) ExpectBody(r, *s.body);
    ASSERT_EQ(Respond(r.id, s.status, s.answer), NO_ERROR);
    const std::optional<Response> got = answer();
    ASSERT_TRUE(got.has_value()) << "no answer came back";
    EXPECT_EQ(got->status, s.status);
    EXPECT_EQ(got->body, s.answer);
  }
  // The same, for a client that reads its answer off its own connection.
  void Serve(const Received& r, const Served& s, Client& client) {
    Serve(r, s, [&client] { return client.Read(); });
  }

  // Lets the engine act on the close it has decided for `client` (a request
  // on another connection ends its wait), then tells whether it happened.
  bool ClosedAfterwards(Client& client) {
    Client other(port_);
    EXPECT_TRUE(other.Send(Get("/drive")));
    Received r = Receive();
    EXPECT_EQ(r.status, NO_ERROR);
    bool closed = client.WaitClosed();
    EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
    return closed;
  }

  HANDLE queue_ = nullptr;
  USHORT port_ = 0;
  bool initialized_ = false;
};

}  // namespace enginetest
