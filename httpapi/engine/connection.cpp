// connection.cpp — a connection's states, the moves between them, and its
// death. What HTTP/1 does in each state is in http1.cpp.
#include "httpapi/engine/connection.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <new>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"
#include "httpapi/engine/tls_config.h"
#include "httpapi/io/tls_transport.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

// An input buffer this big, emptied, is given back rather than kept.
constexpr std::size_t kKeptInputCapacity = 4 * 1024;
// What an idle connection may keep of it.
constexpr std::size_t kKeptIdleInputCapacity = 128;

USHORT PortOf(const SocketAddress& address) noexcept {
  if (address.any.sa_family == AF_INET) return ntohs(address.v4.sin_port);
  if (address.any.sa_family == AF_INET6) return ntohs(address.v6.sin6_port);
  return 0;
}

// The next request may begin: at once if its bytes are here, else after
// the keep-alive wait. The last request's memory goes now.
void BeginNextRequest(Queue& q, Connection& c) noexcept {
  c.req.reset();
  c.headScanned = 0;
  Transition(q, c, InputSize(c) == 0 ? ConnState::Idle : ConnState::ReadingHead);
}

// The answer is queued: one request at a time, so the next head waits until
// the answer is out, or at least held back on purpose, which is bounded.
void AfterAnswer(Queue& q, Connection& c) noexcept {
  if (!c.out.empty() && !c.out.held()) {
    c.req.reset();
    Transition(q, c, ConnState::Sending);
  } else {
    BeginNextRequest(q, c);
  }
}

// Our last byte is out: stop sending, but keep reading a little, because
// closing with unread input makes the kernel reset the connection, and a
// reset can destroy the answer before the client has read it.
void StartLingering(Queue& q, Connection& c) noexcept {
  c.transport->ShutdownWrite();
  Consume(c, InputSize(c));
  Transition(q, c, ConnState::Lingering);
}

// Plain or TLS, as the listener's prefixes are. A TLS transport chooses its
// certificate by the address the connection arrived on. Null (the socket
// closed) on failure.
std::unique_ptr<Transport> MakeTransport(const Queue& q, const Listener& l, int fd) noexcept {
  if (!l.address.secure) return MakeSocketTransport(fd);
  std::shared_ptr<TlsContextSource> source = TlsSourceFor(q, l.address.port);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (!source || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    close(fd);
    return nullptr;
  }
  return MakeTlsTransport(fd, std::move(source), local);
}

// HTTP/2 from the start: TLS chose it by ALPN, or a plain connection opens
// with the client preface (prior knowledge). Only a connection's first
// bytes can choose it.
enum class Http2Choice : std::uint8_t { No, Yes, NeedMore };
Http2Choice ChoosesHttp2(const Connection& c) noexcept {
  if (c.secure) return c.transport->ApplicationProtocol() == "h2" ? Http2Choice::Yes : Http2Choice::No;
  bool complete = false;
  if (InputSize(c) == 0 || !LooksLikeHttp2Preface(std::string_view(InputData(c), InputSize(c)), &complete))
    return Http2Choice::No;
  return complete ? Http2Choice::Yes : Http2Choice::NeedMore;
}

}  // namespace

Connection::Connection() = default;
Connection::~Connection() = default;

void AttachRequest(Request& r, Exchange& exchange, const Connection& c) noexcept {
  r.exchange = &exchange;
  r.connectionId = c.id;
  r.remote = &c.remote.any;
  r.remoteLength = c.remoteLength;
  r.local = &c.local.any;
  r.localLength = c.localLength;
}

RequestError RouteRequest(const Queue& q, const CookedTarget& cooked, USHORT localPort) noexcept {
  if (MatchPrefix(q.prefixes, cooked.host, localPort, cooked.path) >= 0) return RequestError::None;
  // Nobody serves this host at all: 400; someone does, but not this path: 404.
  const bool hostKnown = MatchPrefix(q.hostPrefixes, cooked.host, localPort, "/") >= 0;
  return hostKnown ? RequestError::NoSuchPath : RequestError::NoSuchHost;
}

void Consume(Connection& c, std::size_t n) noexcept {
  c.inPos += n;
  if (c.inPos < c.in.size()) return;
  if (c.in.capacity() > kKeptInputCapacity) {
    std::string().swap(c.in);
  } else {
    c.in.clear();
  }
  c.inPos = 0;
}

bool AdoptConnection(Queue& q, const Listener& l, int fd, const sockaddr_storage& remote,
                     socklen_t remoteLength) {
  auto transport = MakeTransport(q, l, fd);
  if (!transport) return false;
  try {
    auto conn = std::make_unique<Connection>();
    Connection& c = *conn;
    c.id = NextConnectionId();
    std::memcpy(&c.remote, &remote, std::min<std::size_t>(remoteLength, sizeof c.remote));
    c.remoteLength = std::min<socklen_t>(remoteLength, sizeof c.remote);
    if (l.address.family == AF_INET && !l.address.IsWildcard()) {
      // A listener on one IPv4 address: that is where the connection arrived.
      c.local.v4.sin_family = AF_INET;
      c.local.v4.sin_port = htons(l.address.port);
      std::memcpy(&c.local.v4.sin_addr, l.address.bytes.data(), sizeof c.local.v4.sin_addr);
      c.localLength = sizeof(sockaddr_in);
    } else {
      c.localLength = sizeof c.local;
      if (getsockname(fd, &c.local.any, &c.localLength) != 0) return false;
    }
    c.localPort = PortOf(c.local);
    c.secure = l.address.secure;
    auto [it, inserted] = q.connections.emplace(c.id, std::move(conn));
    if (!inserted || !q.poller.Add(fd, c.id, kPollRead)) {
      if (inserted) q.connections.erase(it);
      return false;
    }
    c.transport = std::move(transport);
    c.interest = kPollRead;
    Transition(q, c, ConnState::ReadingHead);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Transition(Queue& q, Connection& c, ConnState next) noexcept {
  const QueueSettings& s = q.settings;
  c.state = next;
  Millis wait = 0;
  switch (next) {
    case ConnState::Idle:
      wait = s.idle;
      // An idle connection holds no buffers, but for room for one small
      // request: thousands of them cost little, and the next short request
      // needs no allocation.
      if (c.in.capacity() > kKeptIdleInputCapacity) std::string().swap(c.in);
      c.in.clear();
      c.inPos = 0;
      c.out.Trim();
      break;
    case ConnState::ReadingHead:
      wait = s.headerWait;
      c.headSince = NowMillis();
      break;
    case ConnState::ReadingBody:
      wait = s.entityBody;
      break;
    case ConnState::Lingering:
      wait = s.linger;
      break;
    case ConnState::Ready:
    case ConnState::Delivered:
    case ConnState::Sending:
    case ConnState::Closing:
    case ConnState::Http2:  // the session sets its own (AdvanceHttp2)
    case ConnState::Dead:
      break;  // the caller, the send-rate rule or nobody bounds these
  }
  c.deadline = wait == 0 ? 0 : NowMillis() + wait;
  NoteDeadline(q, c.deadline);
  ChargeHead(q, c);
}

void ChargeHead(Queue& q, Connection& c) noexcept {
  const bool head = c.state == ConnState::Idle || c.state == ConnState::ReadingHead;
  std::size_t charge = head ? c.in.capacity() : 0;
  if (head && c.secure && c.transport) charge += c.transport->HeldMemory();
  q.partialHeadBytes = q.partialHeadBytes - c.headCharge + charge;
  c.headCharge = charge;
}

void ShedHeads(Queue& q) noexcept {
  if (q.partialHeadBytes <= q.settings.partialHeads) return;
  // Past the bound: the oldest incomplete heads go until a quarter of it is
  // free again, so a crowd of clients that never finish their heads can't
  // grow the engine's memory, and new clients still get in.
  std::vector<Connection*> heads;
  try {
    for (auto& [id, conn] : q.connections)
      if (conn->state == ConnState::ReadingHead && conn->headCharge > 0) heads.push_back(conn.get());
  } catch (const std::exception&) {
  }
  std::sort(heads.begin(), heads.end(),
            [](const Connection* a, const Connection* b) { return a->headSince < b->headSince; });
  for (Connection* old : heads) {
    if (q.partialHeadBytes <= q.settings.partialHeads / 4 * 3) break;
    KillConnection(q, *old, "too many partial heads at once: the oldest is dropped");
  }
}

bool KeepAlive(const Connection& c) noexcept {
  const Http1Request* req = c.req.get();
  if (req == nullptr || !req->semantics.keepAlive || req->closeAsked || req->framingBroken)
    return false;
  // A body not read whole (the engine refused it) leaves the connection
  // nowhere to find the next request.
  if (!req->bodyDone || PeerHasFinished(c)) return false;
  // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
  return req->framing != ResponseFraming::UntilClose;
}

void FinishRequest(Queue& q, Connection& c) {
  Http1Request& req = *c.req;
  ForgetRequest(q, req.request);
  if (!KeepAlive(c)) {
    Transition(q, c, ConnState::Closing);
  } else {
    AfterAnswer(q, c);
  }
  AdvanceConnection(q, c);
}

void AdvanceConnection(Queue& q, Connection& c) {
  bool changed = true;
  while (changed && !c.dead()) {
    changed = false;
    switch (c.state) {
      case ConnState::Idle:
      case ConnState::ReadingHead:
        if (c.requests == 0) {
          const Http2Choice choice = ChoosesHttp2(c);
          if (choice == Http2Choice::Yes) {
            changed = StartHttp2(q, c);
            break;
          }
          if (choice == Http2Choice::NeedMore) {
            if (c.peerClosed) KillConnection(q, c, "client left before its preface was complete");
            break;
          }
        }
        if (InputSize(c) == 0) {
          if (c.peerClosed) KillConnection(q, c);
          break;
        }
        // A new request has begun: from now on it has the head wait to complete.
        if (c.state == ConnState::Idle) Transition(q, c, ConnState::ReadingHead);
        changed = ParseNextHead(q, c);
        break;
      case ConnState::Sending:
        if (c.out.empty() || c.out.held()) {
          BeginNextRequest(q, c);
          changed = true;
        }
        break;
      case ConnState::ReadingBody:
        changed = ReadBodyAhead(q, c);
        break;
      case ConnState::Closing:
        if (c.out.empty()) {
          StartLingering(q, c);
          changed = true;
        }
        break;
      case ConnState::Lingering:
        Consume(c, InputSize(c));
        if (c.peerClosed) KillConnection(q, c);
        break;
      case ConnState::Http2:
        AdvanceHttp2(q, c);
        changed = c.state != ConnState::Http2;
        break;
      case ConnState::Ready:
      case ConnState::Delivered:
      case ConnState::Dead:
        break;  // the caller drives these, or nothing does
    }
  }
  UpdateInterest(q, c);
}

void KillConnection(Queue& q, Connection& c, std::string_view reason) noexcept {
  if (c.dead()) return;
  if (!reason.empty()) LogConnection(c, 0, reason);
  // Answers held back were given by the caller; they go if the socket takes them.
  if (c.transport) c.out.SendHeldBack(*c.transport);
  c.state = ConnState::Dead;
  c.deadline = 0;
  ChargeHead(q, c);
  c.transport.reset();  // closes the socket, which also takes it out of the poller
  if (c.req) ForgetRequest(q, c.req->request);
  EndHttp2(q, c);
  auto it = q.connections.find(c.id);
  if (it != q.connections.end()) {
    try {
      q.graveyard.push_back(std::move(it->second));
    } catch (const std::exception&) {
      // Leaks this one record rather than freeing it under a caller's feet.
      (void)it->second.release();
    }
    q.connections.erase(it);
  }
  ResumeListeners(q);
}

Millis NextDeadline(const Connection& c) noexcept {
  Millis next = 0;
  const Millis bodyRate = c.state == ConnState::ReadingBody && c.req ? c.req->rateWindowEnd : 0;
  for (Millis d : {c.deadline, c.out.rateDeadline(), bodyRate})
    if (d != 0 && (next == 0 || d < next)) next = d;
  return next;
}

void ExpireConnection(Queue& q, Connection& c, Millis now) noexcept {
  const QueueSettings& s = q.settings;
  if (c.state == ConnState::Http2) {
    const Millis rate = c.out.rateDeadline();
    if (rate != 0 && rate <= now && !c.out.KeepsRate(*c.transport, now, s.sendWindow, s.WindowFloor())) {
      KillConnection(q, c, "client reading slower than the rate floor");
      return;
    }
    if (c.deadline != 0 && c.deadline <= now) ExpireHttp2(q, c, now);
    return;
  }
  // A head that takes too long, an idle keep-alive, a body gone silent, or
  // the end of a linger.
  if (c.deadline != 0 && c.deadline <= now) {
    switch (c.state) {
      case ConnState::Idle:
        KillConnection(q, c, "keep-alive connection idle too long");
        break;
      case ConnState::ReadingHead:
        KillConnection(q, c, "request head not complete in time");
        break;
      case ConnState::ReadingBody:
        KillConnection(q, c, "request body silent too long");
        break;
      default:
        KillConnection(q, c);  // the end of a linger: the normal close
        break;
    }
    return;
  }
  if (c.state == ConnState::ReadingBody && c.req && c.req->rateWindowEnd <= now &&
      !BodyKeepsRate(*c.req, s, now)) {
    KillConnection(q, c, "request body arriving slower than the rate floor");
    return;
  }
  const Millis rate = c.out.rateDeadline();
  if (rate != 0 && rate <= now && !c.out.KeepsRate(*c.transport, now, s.sendWindow, s.WindowFloor()))
    KillConnection(q, c, "client reading slower than the rate floor");
}

bool WantsInput(const Connection& c) noexcept {
  if (c.peerClosed || c.dead()) return false;
  switch (c.state) {
    case ConnState::Idle:
    case ConnState::ReadingHead:
    case ConnState::Sending:
      return InputSize(c) < kMaxRequestHeadBytes;
    case ConnState::Lingering:
    case ConnState::Http2:  // frames are always read: the session bounds what they cost
      return true;
    case ConnState::Closing:
    case ConnState::Dead:
      return false;
    case ConnState::ReadingBody:
    case ConnState::Ready:
    case ConnState::Delivered:
      break;
  }
  return InputSize(c) < kMaxBufferedInputBytes;
}

void UpdateInterest(Queue& q, Connection& c) noexcept {
  if (c.dead()) return;
  std::uint32_t want = 0;
  if (WantsInput(c)) want |= kPollRead;
  if (!c.out.empty() && !c.out.held()) want |= kPollWrite;
  if (c.state == ConnState::Http2 && c.out.empty() && Http2WantsWrite(c)) want |= kPollWrite;
  if (c.secure) {
    if (c.transport->WantsWrite()) want |= kPollWrite;
    // Input decrypted already never wakes the poller: the loop reads it.
    if ((want & kPollRead) && !c.pendingQueued && c.transport->Pending()) {
      try {
        q.pendingInput.push_back(c.id);
        c.pendingQueued = true;
      } catch (const std::exception&) {
      }
    }
  }
  if (want == c.interest) return;
  if (q.poller.Modify(c.transport->fd(), c.id, want)) c.interest = want;
}

void FlushConnection(Queue& q, Connection& c) {
  if (c.dead()) return;
  if (c.secure && c.transport->Flush() == IoResult::Broken) {
    KillConnection(q, c, "connection broken while sending");
    return;
  }
  if (!c.out.Flush(*c.transport, kMaxFlushBytesPerTurn, NowMillis(), q.settings.sendWindow)) {
    KillConnection(q, c, "connection broken while sending");
    return;
  }
  NoteDeadline(q, c.out.rateDeadline());
  UpdateInterest(q, c);
}

ServerStatus SendToClient(Queue& q, Connection& c, std::span<Segment> segments, bool hold) {
  if (c.dead()) return ERROR_CONNECTION_INVALID;
  const bool wasHeld = c.out.held();
  ServerStatus status = c.out.Submit(*c.transport, segments, hold, NowMillis(), q.settings.sendWindow);
  if (status != NO_ERROR) {
    // Part of the answer may be out already; the rest can't follow.
    KillConnection(q, c, status == ERROR_CONNECTION_INVALID ? "connection broken while sending, or no descriptor left for a file answer" : "answer could not be queued");
    return status;
  }
  if (c.out.held() && !wasHeld) q.held.push_back(c.id);
  NoteDeadline(q, c.out.rateDeadline());
  UpdateInterest(q, c);
  return NO_ERROR;
}

}  // namespace httpapi
