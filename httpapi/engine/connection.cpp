// connection.cpp — a connection's life, whatever it speaks: adopted, read,
// advanced, flushed, expired, closed and killed. What it speaks is its
// protocol's (http1.cpp, http2_session.cpp).
#include "httpapi/engine/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/queue.h"
#include "httpapi/engine/tls_config.h"
#include "httpapi/io/tls_transport.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

// An input buffer this big, emptied, is given back rather than kept.
constexpr std::size_t kKeptInputCapacity = 4 * 1024;

USHORT PortOf(const SocketAddress& address) noexcept {
  if (address.any.sa_family == AF_INET) return ntohs(address.v4.sin_port);
  if (address.any.sa_family == AF_INET6) return ntohs(address.v6.sin6_port);
  return 0;
}

// Our last byte is out: stop sending, but keep reading a little, because
// closing with unread input makes the kernel reset the connection, and a
// reset can destroy the answer before the client has read it.
void StartLingering(Queue& q, Connection& c) noexcept {
  c.transport->ShutdownWrite();
  Consume(c, InputSize(c));
  c.state = ConnState::Lingering;
  SetDeadline(q, c, NowMillis() + q.settings.linger);
  ChargeUnfinished(q, c);
}

// Plain or TLS, as the listener's prefixes are. A TLS transport chooses its
// certificate by the address the connection arrived on. Null (the socket
// closed) on failure.
std::unique_ptr<Transport> MakeTransport(const Queue& q, const Listener& l, int fd) noexcept {
  if (!l.address.secure) return MakeSocketTransport(fd);
  std::shared_ptr<TlsContextSource> source = TlsSourceFor(q.endpoints, l.address.port);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (!source || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    close(fd);
    return nullptr;
  }
  return MakeTlsTransport(fd, std::move(source), local);
}

// Whether only the transport's bytes are unfinished: a keep-alive connection
// between requests whose next one has begun inside the transport.
bool NextRequestBegun(const Connection& c) noexcept {
  return c.protocol && c.protocol->UnfinishedSince() == 0 && c.protocol->BetweenRequests() &&
         c.transport && c.transport->UnfinishedBytes() > 0;
}

// Since when what the connection holds unfinished made no progress; 0:
// nothing the bound may shed.
Millis UnfinishedSince(const Connection& c) noexcept {
  if (c.state != ConnState::Open) return 0;
  if (!c.protocol) return c.openedAt;
  if (NextRequestBegun(c)) return c.progressAt;
  return c.protocol->UnfinishedSince();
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

void KeepInput(Connection& c, const char* data, std::size_t size) { c.in.append(data, size); }

void TrimInput(Connection& c, std::size_t keep) noexcept {
  if (InputSize(c) != 0) return;
  if (c.in.capacity() > keep) std::string().swap(c.in);
  c.in.clear();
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
    auto [it, inserted] = q.connections.live.emplace(c.id, std::move(conn));
    if (!inserted || !q.poller.Add(fd, c.id, kPollRead)) {
      if (inserted) q.connections.live.erase(it);
      return false;
    }
    c.transport = std::move(transport);
    c.interest = kPollRead;
    // Its first bytes (or its handshake) and its first head have the head
    // wait, from now.
    c.openedAt = NowMillis();
    c.progressAt = c.openedAt;
    SetDeadline(q, c, c.openedAt + q.settings.headerWait);
    ChargeUnfinished(q, c);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WantsInput(const Connection& c) noexcept {
  if (c.peerClosed) return false;
  switch (c.state) {
    case ConnState::Open:
      if (!c.protocol) return InputSize(c) < kMaxRequestHeadBytes;
      return c.protocol->InputRoom(c) > 0;
    case ConnState::Lingering:
      return true;
    case ConnState::Closing:
    case ConnState::Dead:
      break;
  }
  return false;
}

// One bounded read per event, so a fast sender can't starve the others; the
// poller's level triggering brings us back for the rest.
void ReadInput(Queue& q, Connection& c) {
  if (!WantsInput(c)) return;
  std::size_t room = kReadChunkBytes;
  if (c.state == ConnState::Open) {
    room = c.protocol ? c.protocol->InputRoom(c) : kMaxRequestHeadBytes - InputSize(c);
    room = std::min(room, kReadChunkBytes);
  }
  if (c.inPos > 0) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
  }
  // Every read lands in the queue's one buffer, and a connection keeps only
  // the bytes that came: an idle connection costs no read buffer of its own.
  char* const buffer = ReadBuffer(q);
  std::size_t n = 0;
  const IoResult r = c.transport->Read(buffer, room, &n);
  switch (r) {
    case IoResult::Ok:
      break;
    case IoResult::WouldBlock:
      // A handshake may have moved on, or a record grown, inside the transport.
      if (UnfinishedBytes(c) != c.charged) c.progressAt = NowMillis();
      ChargeUnfinished(q, c);
      ShedUnfinished(q);
      return;
    case IoResult::Foreign:
      AnswerInClear(q, c);
      return;
    case IoResult::Closed:
      c.peerClosed = true;
      return;
    case IoResult::Broken:
    case IoResult::FileShort: {
      const std::string_view why = c.transport->FailureReason();
      if (!why.empty()) {
        // The transport's own words: a failed handshake, a broken record.
        LogConnection(c, 0, why);
        KillConnection(q, c);
      } else {
        KillConnection(q, c, "connection reset by the client");
      }
      return;
    }
  }
  c.bytesRead += n;
  c.progressAt = NowMillis();
  if (c.state == ConnState::Lingering) return;  // dropped unseen
  if (c.protocol) {
    c.protocol->TakeInput(q, c, buffer, n);
  } else {
    KeepInput(c, buffer, n);
  }
  if (c.dead()) return;
  ChargeUnfinished(q, c);
  ShedUnfinished(q);
}

void AdvanceConnection(Queue& q, Connection& c) {
  for (;;) {
    const ConnState before = c.state;
    const Protocol* speaking = c.protocol.get();
    switch (c.state) {
      case ConnState::Open:
        if (c.protocol || ChooseProtocol(q, c)) {
          if (c.state == ConnState::Open && c.protocol) c.protocol->Advance(q, c);
        }
        break;
      case ConnState::Closing:
        if (!c.out.empty()) break;
        if (!c.linger && InputSize(c) == 0) {
          KillConnection(q, c);  // the normal end: the client sends nothing more
          return;
        }
        StartLingering(q, c);
        break;
      case ConnState::Lingering:
        Consume(c, InputSize(c));
        if (c.peerClosed) KillConnection(q, c);
        break;
      case ConnState::Dead:
        break;
    }
    if (c.dead()) return;
    if (c.state == before && c.protocol.get() == speaking) break;
  }
  UpdateWatch(q, c);
}

void SetDeadline(Queue& q, Connection& c, Millis deadline) noexcept {
  c.deadline = deadline;
  NoteDeadline(q, deadline);
}

void CloseAfterOutput(Queue& q, Connection& c, bool linger) noexcept {
  if (c.dead()) return;
  c.linger = linger;
  c.state = ConnState::Closing;
  SetDeadline(q, c, 0);  // the send-rate rule bounds it
  ChargeUnfinished(q, c);
}

void KillConnection(Queue& q, Connection& c, std::string_view reason, std::string_view detail) noexcept {
  if (c.dead()) return;
  if (!reason.empty()) LogConnection(c, 0, reason, detail);
  // Answers held back were given by the caller; they go if the socket takes them.
  if (c.transport) c.out.SendHeldBack(*c.transport);
  c.state = ConnState::Dead;
  c.deadline = 0;
  ChargeUnfinished(q, c);
  if (c.protocol) c.protocol->Close(q, c);
  c.transport.reset();  // closes the socket, which also takes it out of the poller
  auto it = q.connections.live.find(c.id);
  if (it != q.connections.live.end()) {
    try {
      q.connections.graveyard.push_back(std::move(it->second));
    } catch (const std::exception&) {
      // Leaks this one record rather than freeing it under a caller's feet.
      (void)it->second.release();
    }
    q.connections.live.erase(it);
  }
  ResumeListeners(q);
}

Millis NextDeadline(const Connection& c) noexcept {
  Millis next = 0;
  for (Millis d : {c.deadline, c.out.rateDeadline()})
    if (d != 0 && (next == 0 || d < next)) next = d;
  return next;
}

void ExpireConnection(Queue& q, Connection& c, Millis now) noexcept {
  const QueueSettings& s = q.settings;
  if (c.deadline != 0 && c.deadline <= now) {
    if (c.state == ConnState::Lingering) {
      KillConnection(q, c);  // the end of a linger: the normal close
      return;
    }
    if (c.state == ConnState::Open) {
      if (c.protocol) {
        c.protocol->Expire(q, c, now);
      } else {
        KillConnection(q, c, "request head not complete in time");
      }
      if (c.dead()) return;
    }
  }
  const Millis rate = c.out.rateDeadline();
  if (rate != 0 && rate <= now && !c.out.KeepsRate(*c.transport, now, s.sendWindow, s.WindowFloor()))
    KillConnection(q, c, "client reading slower than the rate floor");
}

std::size_t UnfinishedBytes(const Connection& c) noexcept {
  // Only what the bound may shed counts: a request ready, handed over or
  // being answered, a body being read (which has bounds of its own) and an
  // idle connection cost it nothing.
  if (c.state != ConnState::Open || !c.transport || UnfinishedSince(c) == 0) return 0;
  if (NextRequestBegun(c)) return c.transport->UnfinishedBytes();
  const std::size_t own = c.protocol ? c.protocol->UnfinishedBytes(c) : c.in.capacity();
  return own + c.transport->UnfinishedBytes();
}

void ChargeUnfinished(Queue& q, Connection& c) noexcept {
  const std::size_t charge = UnfinishedBytes(c);
  q.budgets.unfinishedBytes = q.budgets.unfinishedBytes - c.charged + charge;
  c.charged = charge;
}

void ShedUnfinished(Queue& q) noexcept {
  if (q.budgets.unfinishedBytes <= q.settings.unfinished) return;
  // Past the bound: the connections whose unfinished requests made no
  // progress (no byte came) for longest go until a quarter of it is free
  // again, so a crowd of clients that never finish can't grow the engine's
  // memory, and new clients still get in.
  std::vector<Connection*> stalled;
  try {
    for (auto& [id, conn] : q.connections.live)
      if (conn->charged > 0 && UnfinishedSince(*conn) != 0) stalled.push_back(conn.get());
  } catch (const std::exception&) {
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const Connection* a, const Connection* b) { return a->progressAt < b->progressAt; });
  for (Connection* old : stalled) {
    if (q.budgets.unfinishedBytes <= q.settings.unfinished / 4 * 3) break;
    KillConnection(q, *old, "too many unfinished requests at once: the one stalled longest is dropped");
  }
}

void UpdateWatch(Queue& q, Connection& c) noexcept {
  if (c.dead()) return;
  const bool speaking = c.state == ConnState::Open && c.protocol;
  // One send-rate rule: output waiting in the queue, or owed beyond it.
  const bool owed = speaking && c.protocol->OwesOutput();
  if (owed != c.out.owedBeyond()) c.out.SetOwedBeyond(owed, *c.transport, NowMillis(), q.settings.sendWindow);
  NoteDeadline(q, c.out.rateDeadline());

  std::uint32_t want = 0;
  if (WantsInput(c)) want |= kPollRead;
  if (!c.out.empty() && !c.out.held()) want |= kPollWrite;
  if (c.out.empty() && speaking && c.protocol->WantsWrite(c)) want |= kPollWrite;
  if (c.transport->WantsWrite()) want |= kPollWrite;
  // Input the transport took already never wakes the poller: the loop reads it.
  if ((want & kPollRead) && !c.pendingQueued && c.transport->HasPendingInput()) {
    try {
      q.connections.pendingInput.push_back(c.id);
      c.pendingQueued = true;
    } catch (const std::exception&) {
    }
  }
  if (want == c.interest) return;
  if (q.poller.Modify(c.transport->fd(), c.id, want)) c.interest = want;
}

void FlushConnection(Queue& q, Connection& c) {
  if (c.dead()) return;
  if (c.transport->Flush() == IoResult::Broken ||
      !c.out.Flush(*c.transport, kMaxFlushBytesPerTurn, NowMillis(), q.settings.sendWindow)) {
    KillConnection(q, c, "connection broken while sending");
    return;
  }
  UpdateWatch(q, c);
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
  if (c.out.held() && !wasHeld) q.connections.held.push_back(c.id);
  UpdateWatch(q, c);
  return NO_ERROR;
}

void HoldOutput(Queue& q, Connection& c) {
  if (c.dead() || c.out.held()) return;
  q.connections.held.push_back(c.id);
  c.out.Hold();
}

void FlushHeld(Queue& q) {
  ForEachListed(q, q.connections.held, [&](Connection& c) {
    if (!c.out.held()) return;
    FlushConnection(q, c);
    if (!c.dead()) AdvanceConnection(q, c);
  });
}

}  // namespace httpapi
