// loop.cpp — the event loop every waiting call runs: the poller, reading,
// deadlines, held-back answers, and the graveyard.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"

namespace httpapi {
namespace {

void ExpireDeadlines(Queue& q, Millis now) {
  if (q.earliestDeadline == 0 || now < q.earliestDeadline) return;
  std::vector<Connection*> due;
  Millis earliest = 0;
  for (auto& [id, conn] : q.connections) {
    const Millis next = NextDeadline(*conn);
    if (next == 0) continue;
    if (next <= now) {
      due.push_back(conn.get());
    } else if (earliest == 0 || next < earliest) {
      earliest = next;
    }
  }
  q.earliestDeadline = earliest;
  for (Connection* c : due) {
    ExpireConnection(q, *c, now);
    if (!c->dead()) NoteDeadline(q, NextDeadline(*c));
  }
}

// Memory a crowd of clients left free (their bodies, streams and buffers)
// goes back to the system when the queue is about to wait with no request
// or body in hand, at most once a second: the heap keeps its free top only
// up to kKeptFreeHeapBytes by itself, and never the free pages between the
// blocks still in use.
void GiveBackFreeMemory(Queue& q, Millis now) noexcept {
  if (!q.ready.empty() || q.bodyMemory != 0 || now - q.lastMemoryReturn < 1000) return;
  q.lastMemoryReturn = now;
  (void)malloc_trim(0);
}

void HandleConnectionEvent(Queue& q, Connection& c, std::uint32_t events) {
  if (events & EPOLLERR) {
    KillConnection(q, c, "connection reset or broken");
    return;
  }
  if (events & EPOLLOUT) FlushConnection(q, c);
  if (!c.dead() && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) ReadInput(q, c);
  if (!c.dead() && (events & EPOLLHUP) && !WantsInput(c)) {
    // Both directions are gone and we were not reading: nobody is left to answer.
    KillConnection(q, c, "client gone");
    return;
  }
  if (!c.dead()) AdvanceConnection(q, c);
}

void HandleEvent(Queue& q, const epoll_event& event) {
  const std::uint64_t token = event.data.u64;
  if (token & kListenerTokenBit) {
    for (auto& l : q.listeners)
      if (l->token == token) {
        AcceptConnections(q, *l);
        break;
      }
    return;
  }
  auto it = q.connections.find(token);
  if (it == q.connections.end()) return;  // died earlier in this batch
  Connection& c = *it->second;
  try {
    HandleConnectionEvent(q, c, event.events);
  } catch (const std::exception&) {
    // Out of memory for this one connection: give up on it, not on the queue.
    KillConnection(q, c, "out of memory for this connection");
  }
}

// Secure connections whose transport holds decrypted input: read as if the
// poller had said so.
void ReadPendingInput(Queue& q) {
  std::vector<std::uint64_t> ids;
  ids.swap(q.pendingInput);
  for (std::uint64_t id : ids) {
    auto it = q.connections.find(id);
    if (it == q.connections.end()) continue;
    Connection& c = *it->second;
    c.pendingQueued = false;
    try {
      ReadInput(q, c);
      if (!c.dead()) AdvanceConnection(q, c);
    } catch (const std::exception&) {
      KillConnection(q, c, "out of memory for this connection");
    }
  }
}

}  // namespace

void ServiceQueue(Queue& q, Millis until) {
  const std::size_t readyBefore = q.ready.size();
  FlushHeld(q);
  FlushHttp2(q);
  if (!q.pendingInput.empty()) ReadPendingInput(q);
  // A connection freed of its held-back answers may have parsed its next
  // request: then there is something to hand out, and no reason to wait.
  if (q.ready.size() > readyBefore) until = 0;
  Millis now = NowMillis();
  if (q.eventNext >= q.eventCount) {
    int timeout = -1;
    Millis wake = until;
    if (q.earliestDeadline != 0 && (wake < 0 || q.earliestDeadline < wake)) wake = q.earliestDeadline;
    if (q.listenersPaused && (wake < 0 || q.listenersResumeAt < wake)) wake = q.listenersResumeAt;
    if (wake >= 0) timeout = static_cast<int>(std::clamp<Millis>(wake - now, 0, 60 * 60 * 1000));
    if (!q.pendingInput.empty()) timeout = 0;  // more to read without waiting
    if (timeout != 0) GiveBackFreeMemory(q, now);
    q.eventCount = q.poller.Wait(q.events.data(), kMaxEventsPerWait, timeout);
    q.eventNext = 0;
  }
  // One event at a time, in the order the poller gave them; the first
  // request made ready goes to the caller at once, the rest of the batch
  // waits for the next call, which takes it before asking the poller again.
  while (q.eventNext < q.eventCount) {
    HandleEvent(q, q.events[static_cast<std::size_t>(q.eventNext++)]);
    if (q.ready.size() > readyBefore) break;
  }
  now = NowMillis();
  if (q.listenersPaused && now >= q.listenersResumeAt) ResumeListeners(q);
  ExpireDeadlines(q, now);
}

// One bounded read per event, so a fast sender can't starve the others; the
// poller's level triggering brings us back for the rest.
void ReadInput(Queue& q, Connection& c) {
  if (!WantsInput(c)) return;
  const bool lingering = c.state == ConnState::Lingering;
  const std::size_t limit = c.state == ConnState::Idle || c.state == ConnState::ReadingHead ||
                                    c.state == ConnState::Sending
                                ? kMaxRequestHeadBytes
                                : kMaxBufferedInputBytes;
  if (c.inPos > 0) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
  }
  // Every read lands in the queue's one buffer, and a connection keeps only
  // the bytes that came: an idle connection costs no read buffer of its own.
  // It starts on a cache line: the kernel copies into a misaligned buffer
  // of this size at half speed.
  if (!q.readBuffer) q.readBuffer = std::make_unique<char[]>(kReadChunkBytes + kCacheLineBytes);
  char* const buffer = reinterpret_cast<char*>(
      (reinterpret_cast<std::uintptr_t>(q.readBuffer.get()) + kCacheLineBytes - 1) & ~std::uintptr_t{kCacheLineBytes - 1});
  const bool straightToBody = c.state == ConnState::ReadingBody && c.req &&
                              c.req->semantics.framing == BodyFraming::Length && c.in.empty();
  const std::size_t room =
      lingering || straightToBody ? kReadChunkBytes : std::min(kReadChunkBytes, limit - c.in.size());
  std::size_t n = 0;
  const IoResult r = c.transport->Read(buffer, room, &n);
  c.lastReadFilled = r == IoResult::Ok && n == room;
  if (c.secure && n == 0) ChargeHead(q, c);  // a handshake may have ended
  if (r == IoResult::WouldBlock) return;
  if (r == IoResult::Broken) {
    int status = 0;
    const std::string_view why = c.secure ? c.transport->FailureReason(&status) : std::string_view();
    if (!why.empty()) {
      // The transport's own words: a failed handshake, plain HTTP on a TLS port.
      LogConnection(c, status, why);
      KillConnection(q, c);
    } else {
      KillConnection(q, c, "connection reset by the client");
    }
    return;
  }
  if (r == IoResult::Closed) {
    c.peerClosed = true;
    return;
  }
  c.bytesRead += n;
  if (lingering) return;  // dropped unseen
  if (c.state == ConnState::Http2) {
    FeedHttp2(q, c, buffer, n);
    return;
  }
  if (c.state == ConnState::ReadingBody && c.req) {
    // The body's silence starts again; its rate is judged once a window.
    c.deadline = NowMillis() + q.settings.entityBody;
    c.req->windowBytes += n;
    if (c.req->semantics.framing == BodyFraming::Length && InputSize(c) == 0) {
      const std::size_t taken = StoreLengthBody(q.settings, *c.req, buffer, n);
      c.in.append(buffer + taken, n - taken);
      return;
    }
    c.in.append(buffer, n);
  } else {
    c.in.append(buffer, n);
    ChargeHead(q, c);
    ShedHeads(q);
  }
}

void FlushHeld(Queue& q) {
  ForEachListed(q, q.held, [&](Connection& c) {
    if (!c.out.held()) return;
    FlushConnection(q, c);
    if (!c.dead()) AdvanceConnection(q, c);
  });
}

void NoteDeadline(Queue& q, Millis deadline) noexcept {
  if (deadline != 0 && (q.earliestDeadline == 0 || deadline < q.earliestDeadline))
    q.earliestDeadline = deadline;
}

void SweepGraveyard(Queue& q) noexcept {
  SweepStreams(q);
  q.graveyard.clear();
}

void ShutdownQueue(Queue& q) noexcept {
  try {
    FlushHeld(q);  // answers already given go out if the socket takes them
    FlushHttp2(q);
  } catch (const std::exception&) {
  }
  // A GOAWAY that fails kills its connection: walk a copy of the table.
  std::vector<Connection*> all;
  try {
    for (auto& [id, conn] : q.connections)
      if (conn->h2) all.push_back(conn.get());
  } catch (const std::exception&) {
  }
  for (Connection* c : all) GoAwayHttp2(q, *c);
  while (!q.connections.empty()) KillConnection(q, *q.connections.begin()->second);
  SweepGraveyard(q);
  CloseAllListeners(q);
  q.requests.clear();
  q.ready.clear();
  q.registrations.clear();
  q.prefixes.clear();
  q.hostPrefixes.clear();
  q.poller.Close();
  q.eventCount = 0;
  q.eventNext = 0;
  q.shutDown = true;
}

}  // namespace httpapi
