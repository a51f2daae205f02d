// loop.cpp — the event loop every waiting call runs: the poller, deadlines,
// held-back answers, input the transports hold, and the graveyard.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "httpapi/engine/queue.h"

namespace httpapi {
namespace {

// A walk over every connection, each time the earliest deadline the queue
// knows of has passed: O(connections) per expiry. The earliest is kept
// early, never late (a deadline moved later leaves it where it was), so a
// walk may find nothing due and only learn the next earliest; deadlines are
// seconds apart for each connection, so walks stay rare beside the events.
void ExpireDeadlines(Queue& q, Millis now) {
  if (q.loop.earliestDeadline == 0 || now < q.loop.earliestDeadline) return;
  std::vector<Connection*> due;
  Millis earliest = 0;
  for (auto& [id, conn] : q.connections.live) {
    const Millis next = NextDeadline(*conn);
    if (next == 0) continue;
    if (next <= now) {
      due.push_back(conn.get());
    } else if (earliest == 0 || next < earliest) {
      earliest = next;
    }
  }
  q.loop.earliestDeadline = earliest;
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
  if (!q.requests.ready.empty() || q.budgets.bodyMemory != 0 || now - q.loop.lastMemoryReturn < 1000) return;
  q.loop.lastMemoryReturn = now;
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
    // Both directions are gone and we were not reading. What the
    // connection was doing ends as its protocol says: after a complete
    // answer that is the normal end, with no line; a request the client
    // left unfinished gets its own words. An answer still owed or still
    // going out has nobody left to take it.
    AdvanceConnection(q, c);
    if (!c.dead()) {
      KillConnection(q, c, c.state == ConnState::Lingering ? std::string_view()
                                                           : std::string_view("client gone before its answer was out"));
    }
    return;
  }
  if (!c.dead()) AdvanceConnection(q, c);
}

void HandleEvent(Queue& q, const epoll_event& event) {
  const std::uint64_t token = event.data.u64;
  if (token & kListenerTokenBit) {
    for (auto& l : q.endpoints.listeners)
      if (l->token == token) {
        AcceptConnections(q, *l);
        break;
      }
    return;
  }
  auto it = q.connections.live.find(token);
  if (it == q.connections.live.end()) return;  // died earlier in this batch
  Connection& c = *it->second;
  try {
    HandleConnectionEvent(q, c, event.events);
  } catch (const std::exception&) {
    // Out of memory for this one connection: give up on it, not on the queue.
    KillConnection(q, c, "out of memory for this connection");
  }
}

// Connections whose transport holds input already taken from the socket:
// read as if the poller had said so.
void ReadPendingInput(Queue& q) {
  ForEachListed(q, q.connections.pendingInput, [&](Connection& c) {
    c.pendingQueued = false;
    ReadInput(q, c);
    if (!c.dead()) AdvanceConnection(q, c);
  });
}

}  // namespace

char* ReadBuffer(Queue& q) {
  // It starts on a cache line: the kernel copies into a misaligned buffer
  // of this size at half speed.
  if (!q.loop.readBuffer) q.loop.readBuffer = std::make_unique<char[]>(kReadChunkBytes + kCacheLineBytes);
  return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(q.loop.readBuffer.get()) + kCacheLineBytes - 1) &
                                 ~std::uintptr_t{kCacheLineBytes - 1});
}

void ServiceQueue(Queue& q, Millis until) {
  const std::size_t readyBefore = q.requests.ready.size();
  // Answers held back for the ones right behind them go now, before the
  // loop waits.
  FlushHeld(q);
  if (!q.connections.pendingInput.empty()) ReadPendingInput(q);
  // A connection freed of its held-back answers may have parsed its next
  // request: then there is something to hand out, and no reason to wait.
  if (q.requests.ready.size() > readyBefore) until = 0;
  Millis now = NowMillis();
  LoopState& loop = q.loop;
  if (loop.eventNext >= loop.eventCount) {
    int timeout = -1;
    Millis wake = until;
    if (loop.earliestDeadline != 0 && (wake < 0 || loop.earliestDeadline < wake)) wake = loop.earliestDeadline;
    if (q.endpoints.listenersPaused && (wake < 0 || q.endpoints.listenersResumeAt < wake))
      wake = q.endpoints.listenersResumeAt;
    if (wake >= 0) timeout = static_cast<int>(std::clamp<Millis>(wake - now, 0, 60 * 60 * 1000));
    if (!q.connections.pendingInput.empty()) timeout = 0;  // more to read without waiting
    if (timeout != 0) GiveBackFreeMemory(q, now);
    // What the turn that ends here gathered (the console's lines) goes out
    // before the wait; the next turn begins with the events it brings.
    EndOutputTurn();
    loop.eventCount = q.poller.Wait(loop.events.data(), kMaxEventsPerWait, timeout);
    loop.eventNext = 0;
    (void)TickClock();
    OpenOutputTurn();
  }
  // One event at a time, in the order the poller gave them; the first
  // request made ready goes to the caller at once, the rest of the batch
  // waits for the next call, which takes it before asking the poller again.
  while (loop.eventNext < loop.eventCount) {
    HandleEvent(q, loop.events[static_cast<std::size_t>(loop.eventNext++)]);
    if (q.requests.ready.size() > readyBefore) break;
  }
  now = NowMillis();
  if (q.endpoints.listenersPaused && now >= q.endpoints.listenersResumeAt) ResumeListeners(q);
  ExpireDeadlines(q, now);
}

void NoteDeadline(Queue& q, Millis deadline) noexcept {
  if (deadline != 0 && (q.loop.earliestDeadline == 0 || deadline < q.loop.earliestDeadline))
    q.loop.earliestDeadline = deadline;
}

void SweepGraveyard(Queue& q) noexcept {
  for (std::unique_ptr<Exchange>& exchange : q.connections.retired)
    if (exchange && exchange->Recycle()) (void)exchange.release();
  q.connections.retired.clear();
  q.connections.graveyard.clear();
}

void ShutdownQueue(Queue& q) noexcept {
  try {
    FlushHeld(q);  // answers already given go out if the socket takes them
  } catch (const std::exception&) {
  }
  // A GOAWAY that fails kills its connection: walk a copy of the table.
  std::vector<Connection*> all;
  try {
    for (auto& [id, conn] : q.connections.live) all.push_back(conn.get());
  } catch (const std::exception&) {
  }
  for (Connection* c : all)
    if (!c->dead() && c->state == ConnState::Open && c->protocol) c->protocol->GoAway(q, *c);
  while (!q.connections.live.empty()) KillConnection(q, *q.connections.live.begin()->second);
  SweepGraveyard(q);
  CloseAllListeners(q);
  q.requests.byId.clear();
  q.requests.ready.clear();
  q.endpoints.registrations.clear();
  q.endpoints.prefixes.clear();
  q.endpoints.hostPrefixes.clear();
  q.poller.Close();
  q.loop.eventCount = 0;
  q.loop.eventNext = 0;
  q.shutDown = true;
}

}  // namespace httpapi
