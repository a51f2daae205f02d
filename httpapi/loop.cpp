// loop.cpp — the event loop every waiting call runs: epoll, reading,
// deadlines, and the orderly death of connections.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "httpapi/engine.h"

namespace httpapi {
namespace {

constexpr Millis kListenerPauseMillis = 1000;

void ExpireSendWindow(Queue& q, Connection& c, Millis now) noexcept {
  const Timeouts& t = CurrentTimeouts();
  if (c.out.empty()) {
    c.sendDeadline = 0;
    return;
  }
  // A reader slower than the floor over a whole window is as good as stalled;
  // a merely slow one keeps the window turning over.
  const std::uint64_t floor = kMinSendBytesPerSecond * static_cast<std::uint64_t>(t.sendWindow) / 1000;
  if (c.windowBytes < floor) {
    KillConnection(q, c);
    return;
  }
  c.windowBytes = 0;
  c.sendDeadline = now + t.sendWindow;
  NoteDeadline(q, c.sendDeadline);
}

void ExpireDeadlines(Queue& q, Millis now) {
  if (q.earliestDeadline == 0 || now < q.earliestDeadline) return;
  std::vector<Connection*> due;
  Millis earliest = 0;
  for (auto& [id, conn] : q.connections) {
    Connection& c = *conn;
    if ((c.stateDeadline != 0 && c.stateDeadline <= now) ||
        (c.sendDeadline != 0 && c.sendDeadline <= now)) {
      due.push_back(&c);
      continue;
    }
    for (Millis d : {c.stateDeadline, c.sendDeadline})
      if (d != 0 && (earliest == 0 || d < earliest)) earliest = d;
  }
  q.earliestDeadline = earliest;
  for (Connection* c : due) {
    if (c->stateDeadline != 0 && c->stateDeadline <= now && c->state == ConnState::ReadingHead &&
        !c->out.empty()) {
      // Still sending the last answer: waiting for the next head only starts
      // once it is out, and the send window watches the sending meanwhile.
      c->stateDeadline = now + CurrentTimeouts().idle;
    }
    if (c->stateDeadline != 0 && c->stateDeadline <= now) {
      // A head that takes too long, an idle keep-alive, or the end of a linger.
      KillConnection(q, *c);
      continue;
    }
    if (c->sendDeadline != 0 && c->sendDeadline <= now) ExpireSendWindow(q, *c, now);
    if (c->dead) continue;
    NoteDeadline(q, c->stateDeadline);
    NoteDeadline(q, c->sendDeadline);
  }
}

void HandleConnectionEvent(Queue& q, Connection& c, std::uint32_t events) {
  if (events & EPOLLERR) {
    KillConnection(q, c);
    return;
  }
  if (events & EPOLLOUT) FlushOutput(q, c);
  if (!c.dead && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) ReadInput(q, c);
  if (!c.dead && (events & EPOLLHUP) && !WantsInput(c)) {
    // Both directions are gone and we were not reading: nobody is left to answer.
    KillConnection(q, c);
    return;
  }
  if (!c.dead) AdvanceConnection(q, c);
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
    KillConnection(q, c);
  }
}

}  // namespace

void ServiceQueue(Queue& q, Millis until) {
  const std::size_t readyBefore = q.ready.size();
  FlushCorked(q);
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
    const int n = epoll_wait(q.epfd, q.events.data(), kMaxEventsPerWait, timeout);
    q.eventCount = n < 0 ? 0 : n;  // EINTR: the caller's loop simply looks again
    q.eventNext = 0;
  }
  // One event at a time, in the order epoll gave them; the first request
  // made ready goes to the caller at once, the rest of the batch waits for
  // the next call, which takes it before asking epoll again.
  while (q.eventNext < q.eventCount) {
    HandleEvent(q, q.events[static_cast<std::size_t>(q.eventNext++)]);
    if (q.ready.size() > readyBefore) break;
  }
  now = NowMillis();
  if (q.listenersPaused && now >= q.listenersResumeAt) ResumeListeners(q);
  ExpireDeadlines(q, now);
}

bool WantsInput(const Connection& c) noexcept {
  if (c.peerClosed || c.dead) return false;
  switch (c.state) {
    case ConnState::ReadingHead:
      return InputSize(c) < kMaxRequestHeadBytes;
    case ConnState::Lingering:
      return true;
    case ConnState::Closing:
      return false;
    default:
      return InputSize(c) < kMaxBufferedInputBytes;
  }
}

// One bounded read per event, so a fast sender can't starve the others; level
// triggering brings us back for the rest.
void ReadInput(Queue& q, Connection& c) {
  if (!WantsInput(c)) return;
  const std::size_t limit =
      c.state == ConnState::ReadingHead ? kMaxRequestHeadBytes : kMaxBufferedInputBytes;
  if (c.inPos > 0) {
    c.in.erase(0, c.inPos);
    c.inPos = 0;
  }
  // Every read lands in the queue's one buffer, and a connection keeps only
  // the bytes that came: an idle connection costs no read buffer of its own.
  if (!q.readBuffer) q.readBuffer = std::make_unique<char[]>(kReadChunkBytes);
  const std::size_t room = c.state == ConnState::Lingering
                               ? kReadChunkBytes
                               : std::min(kReadChunkBytes, limit - c.in.size());
  ssize_t n;
  do {
    n = read(c.fd, q.readBuffer.get(), room);
  } while (n < 0 && errno == EINTR);
  c.lastReadFilled = n > 0 && static_cast<std::size_t>(n) == room;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) KillConnection(q, c);
    return;
  }
  if (n == 0) {
    c.peerClosed = true;
    return;
  }
  c.bytesRead += static_cast<std::uint64_t>(n);
  if (c.state == ConnState::Lingering) return;  // dropped unseen
  c.in.append(q.readBuffer.get(), static_cast<std::size_t>(n));
  if (c.awaitingFirstByte && c.state == ConnState::ReadingHead) {
    // A new request has begun: from now on it has the head wait to complete.
    c.awaitingFirstByte = false;
    SetStateDeadline(q, c, NowMillis() + CurrentTimeouts().headerWait);
  }
}

void FlushCorked(Queue& q) {
  if (q.corked.empty()) return;
  std::vector<std::uint64_t> ids;
  ids.swap(q.corked);
  for (std::uint64_t id : ids) {
    auto it = q.connections.find(id);
    if (it == q.connections.end()) continue;
    Connection& c = *it->second;
    if (!c.corked) continue;
    c.corked = false;
    try {
      FlushOutput(q, c);
      if (!c.dead) AdvanceConnection(q, c);
    } catch (const std::exception&) {
      // Out of memory for this one connection: give up on it, not on the others.
      KillConnection(q, c);
    }
  }
  // Keep the list's memory for the next time (nothing corks while we flush).
  if (q.corked.empty()) {
    ids.clear();
    q.corked.swap(ids);
  }
}

void UpdateInterest(Queue& q, Connection& c) noexcept {
  if (c.dead) return;
  std::uint32_t want = 0;
  if (WantsInput(c)) want |= EPOLLIN | EPOLLRDHUP;
  if (!c.out.empty() && !c.corked) want |= EPOLLOUT;
  if (want == c.interest) return;
  epoll_event event{};
  event.events = want;
  event.data.u64 = c.id;
  if (epoll_ctl(q.epfd, EPOLL_CTL_MOD, c.fd, &event) == 0) c.interest = want;
}

void SetStateDeadline(Queue& q, Connection& c, Millis deadline) noexcept {
  c.stateDeadline = deadline;
  NoteDeadline(q, deadline);
}

void NoteDeadline(Queue& q, Millis deadline) noexcept {
  if (deadline != 0 && (q.earliestDeadline == 0 || deadline < q.earliestDeadline))
    q.earliestDeadline = deadline;
}

// The connection stops existing for everyone at once: its id no longer finds
// it, its request id answers 1229. The memory lives on until the next API
// call, because a caller further up the stack may still hold the pointer.
void KillConnection(Queue& q, Connection& c) noexcept {
  if (c.dead) return;
  c.dead = true;
  // Answers held back were given by the caller; they go if the socket takes them.
  if (c.corked) SendHeldBack(c);
  close(c.fd);  // the socket is never duplicated, so this also takes it out of epoll
  c.fd = -1;
  if (c.req.id != HTTP_NULL_ID) q.requests.erase(c.req.id);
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

void SweepGraveyard(Queue& q) noexcept { q.graveyard.clear(); }

// Out of descriptors: accepting again at once would spin on EMFILE. A
// connection closing frees one; the timer covers descriptors freed elsewhere.
void PauseListeners(Queue& q) noexcept {
  for (auto& l : q.listeners) {
    if (l->paused) continue;
    epoll_event event{};
    event.data.u64 = l->token;
    if (epoll_ctl(q.epfd, EPOLL_CTL_MOD, l->fd, &event) == 0) l->paused = true;
  }
  q.listenersPaused = true;
  q.listenersResumeAt = NowMillis() + kListenerPauseMillis;
}

void ResumeListeners(Queue& q) noexcept {
  if (!q.listenersPaused) return;
  q.listenersPaused = false;
  q.listenersResumeAt = 0;
  for (auto& l : q.listeners) {
    if (!l->paused) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = l->token;
    if (epoll_ctl(q.epfd, EPOLL_CTL_MOD, l->fd, &event) == 0) l->paused = false;
  }
}

void ShutdownQueue(Queue& q) noexcept {
  try {
    FlushCorked(q);  // answers already given go out if the socket takes them
  } catch (const std::exception&) {
  }
  while (!q.connections.empty()) KillConnection(q, *q.connections.begin()->second);
  SweepGraveyard(q);
  CloseAllListeners(q);
  q.requests.clear();
  q.ready.clear();
  q.registrations.clear();
  q.prefixes.clear();
  q.hostPrefixes.clear();
  if (q.epfd >= 0) close(q.epfd);
  q.epfd = -1;
  q.eventCount = 0;
  q.eventNext = 0;
  q.shutDown = true;
}

}  // namespace httpapi
