// fuzz_http2 — frame sequences into the engine's HTTP/2 side, through a
// real loopback connection to a queue that lives across inputs.
//
// Input: one byte that says how the caller answers, whether the target
// sends an empty SETTINGS frame first and whether the bytes arrive in
// pieces, then the bytes that follow the client preface on the wire. Per input: a connection to the queue's plain port,
// the preface, (SETTINGS,) the bytes; the queue serviced a bounded number of
// times, every request that becomes ready received, its body read and
// answered; then the client resets the connection. Checks: the engine never
// crashes (the sanitizers), never waits past the bound, and its bounds hold
// while it works (bodies in memory, partial heads, streams, input and output
// held per connection); once the connection is gone nothing of it is left:
// no connection, request, ready entry, stream or body memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"
#include "httpapi/http.h"
#include "httpapi/httpapi_testing.h"
#include "httpapi/limits.h"
#include "kernel/text.h"

namespace {

using fuzz::Check;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr unsigned char kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
constexpr int kTurns = 24;            // queue services per input while the client is connected
constexpr int kClosingTurns = 2000;   // services allowed for the connection to go after the reset
constexpr std::size_t kSplitBytes = 2048;  // what may arrive in pieces

// The answer styles the first byte picks (its low bits).
enum Answer : unsigned { Small, Empty, MoreData, Disconnect, NoContent, ShortLength, LongLength, Interim };

struct Engine {
  HANDLE queue = nullptr;
  httpapi::Queue* q = nullptr;
  sockaddr_in address{};
  bool ready = false;
};

Engine& TheEngine() {
  static Engine e = [] {
    Engine x;
    if (HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr) != NO_ERROR) return x;
    if (HttpCreateHttpHandle(&x.queue, 0) != NO_ERROR) return x;
    for (int attempt = 0; attempt < 50; ++attempt) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t length = sizeof a;
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
      close(s);
      char prefix[64];
      std::snprintf(prefix, sizeof prefix, "http://127.0.0.1:%u/", unsigned{ntohs(a.sin_port)});
      std::u16string wide;
      kernel::Utf8ToWide(prefix, wide);
      if (HttpAddUrl(x.queue, wide.c_str(), nullptr) == NO_ERROR) {
        x.address = a;
        break;
      }
    }
    if (x.address.sin_port == 0 || httpapi::LookupQueue(x.queue, &x.q) != NO_ERROR) return x;
    // No deadline fires within an input; a connection the engine closes
    // goes at once.
    HttpTestTimeouts t{};
    t.headerWaitMs = t.idleMs = t.entityBodyMs = t.sendWindowMs = 60000;
    t.lingerMs = 1;
    // Small bounds, so inputs reach them.
    t.bodyMemoryBytes = 16 * 1024;
    t.bodiesMemoryBytes = 64 * 1024;
    if (SetHttpTimeoutsForTesting(x.queue, t) != NO_ERROR) return x;
    x.ready = true;
    return x;
  }();
  return e;
}

void SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the engine closed, or the socket is full: the rest is not needed
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Drain(int fd) {
  char sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// The bounds the engine keeps while it works.
void CheckBounds(const Engine& e) {
  const httpapi::Queue& q = *e.q;
  Check(q.budgets.bodyMemory <= q.settings.bodiesMemory);
  Check(q.budgets.unfinishedBytes <= q.settings.unfinished);
  for (const auto& [id, c] : q.connections.live) {
    Check(httpapi::InputSize(*c) <= httpapi::kMaxBufferedInputBytes + httpapi::kReadChunkBytes);
    if (auto* session = dynamic_cast<const httpapi::Http2Session*>(c->protocol.get()))
      Check(session->streams.size() <= httpapi::kHttp2MaxConcurrentStreams + 1);
    // What waits to go out: the engine makes output only as the socket
    // takes it, a batch at a time.
    Check(c->out.bytes() <= httpapi::kMaxFlushBytesPerTurn + 1024 * 1024);
  }
}

void AnswerReady(Engine& e, unsigned style, std::uint64_t* answered) {
  alignas(8) static char record[32 * 1024];
  static char body[8192];
  while (httpapi::NextReady(e.q->requests) != nullptr) {
    auto* request = reinterpret_cast<HTTP_REQUEST*>(record);
    ULONG bytes = 0;
    const ServerStatus s = HttpReceiveHttpRequest(e.queue, HTTP_NULL_ID, 0, request, sizeof record, &bytes, nullptr);
    // A record too large for the buffer is still answered by its id.
    Check(s == NO_ERROR || s == ERROR_MORE_DATA);
    const HTTP_REQUEST_ID id = request->RequestId;
    Check(s != NO_ERROR || request->Version.MajorVersion == 2);
    for (int n = 0; n < 1000; ++n) {
      ULONG got = 0;
      const ServerStatus r = HttpReceiveRequestEntityBody(e.queue, id, 0, body, sizeof body, &got, nullptr);
      Check(got <= sizeof body);
      if (r != NO_ERROR) break;
    }
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    static const char kText[] = "answer body";
    HTTP_DATA_CHUNK chunk{};
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = const_cast<char*>(kText);
    chunk.FromMemory.BufferLength = sizeof kText - 1;
    ULONG flags = 0;
    const char* length = nullptr;
    switch (style) {
      case Small: break;
      case Empty: chunk.FromMemory.BufferLength = 0; break;
      case MoreData: flags = HTTP_SEND_RESPONSE_FLAG_MORE_DATA; break;
      case Disconnect: flags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT; break;
      case NoContent: response.StatusCode = 204; break;
      case ShortLength: length = "3"; break;
      case LongLength: length = "100"; break;
      case Interim: response.StatusCode = 101; break;
    }
    if (length != nullptr) {
      response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = length;
      response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
          static_cast<USHORT>(std::strlen(length));
    }
    if (chunk.FromMemory.BufferLength > 0) {
      response.EntityChunkCount = 1;
      response.pEntityChunks = &chunk;
    }
    ULONG sent = 0;
    const ServerStatus r =
        HttpSendHttpResponse(e.queue, id, flags, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
    if (style == Interim) {
      Check(r != NO_ERROR);
      response.StatusCode = 200;
      HttpSendHttpResponse(e.queue, id, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
    } else if (style == MoreData && r == NO_ERROR) {
      HttpSendResponseEntityBody(e.queue, id, 0, 1, &chunk, nullptr, nullptr, 0, nullptr, nullptr);
    }
    ++*answered;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Engine& e = TheEngine();
  Check(e.ready);
  if (size == 0) return 0;
  const unsigned style = data[0] & 7u;
  const bool rawStart = (data[0] & 0x80u) != 0;  // the bytes bring their own first SETTINGS
  // Bit 6: the first kSplitBytes arrive in pieces of 2^(bits 3-5) bytes,
  // the queue serviced after each, so frames and header blocks come cut.
  const bool split = (data[0] & 0x40u) != 0;
  const std::size_t piece = std::size_t{1} << ((data[0] >> 3) & 7u);
  ++data;
  --size;

  // Each input from the next of 64,516 loopback addresses, the port chosen
  // at connect: the connections the engine closes first wait out TIME_WAIT
  // on its side, and thousands a second would use up one address's ports.
  static std::uint32_t client = 0;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const std::uint32_t n = client++;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (1 + n % 254) << 8 | (1 + n / 254 % 254));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&e.address), sizeof e.address) != 0) {
      close(fd);
      fd = -1;
    }
  }
  Check(fd >= 0);
  std::string wire(kPreface, sizeof kPreface - 1);
  if (!rawStart) wire.append(reinterpret_cast<const char*>(kEmptySettings), sizeof kEmptySettings);
  wire.append(reinterpret_cast<const char*>(data), size);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::uint64_t answered = 0;
  std::size_t at = 0;
  if (split) {
    for (; at < wire.size() && at < kSplitBytes; at += piece) {
      SendAll(fd, wire.data() + at, std::min(piece, wire.size() - at));
      PumpHttpQueueForTesting(e.queue, 0);
      CheckBounds(e);
      AnswerReady(e, style, &answered);
      Drain(fd);
    }
  }
  if (at < wire.size()) SendAll(fd, wire.data() + at, wire.size() - at);

  for (int turn = 0; turn < kTurns; ++turn) {
    PumpHttpQueueForTesting(e.queue, 0);
    CheckBounds(e);
    AnswerReady(e, style, &answered);
    Drain(fd);
  }
  Check(answered <= 64 * 1024);

  // The client goes; so must everything the connection held.
  linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
  int turns = 0;
  while (HttpConnectionCountForTesting(e.queue) != 0 && turns++ < kClosingTurns) {
    PumpHttpQueueForTesting(e.queue, 1);
    AnswerReady(e, style, &answered);
  }
  Check(HttpConnectionCountForTesting(e.queue) == 0);
  PumpHttpQueueForTesting(e.queue, 0);  // frees what closed during the last call
  Check(e.q->budgets.bodyMemory == 0);
  Check(e.q->budgets.bodyDiskPromised == 0);
  Check(e.q->budgets.unfinishedBytes == 0);
  Check(e.q->requests.byId.empty());
  Check(httpapi::NextReady(e.q->requests) == nullptr && e.q->requests.ready.empty());
  Check(e.q->connections.retired.empty());
  return 0;
}
