// queue.h — a request queue, made of what it is: what it serves (its
// registrations, listeners and https ports), its connections, its requests
// (the ready list), the budgets its bodies and unfinished requests draw on,
// and the event loop that every waiting API call runs.
//
// Nothing runs outside an API call: every call that waits does so in
// ServiceQueue, which accepts, reads, parses, flushes and expires deadlines
// for every connection of the queue while it waits.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "httpapi/engine/budgets.h"
#include "httpapi/engine/connection.h"
#include "httpapi/engine/registrations.h"
#include "httpapi/engine/request.h"
#include "httpapi/engine/settings.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/poller.h"

namespace httpapi {

constexpr std::size_t kReadChunkBytes = 256 * 1024;        // at most one read per turn
constexpr std::size_t kCacheLineBytes = 64;                // the read buffer starts on one
constexpr std::size_t kMaxBufferedInputBytes = 64 * 1024;  // body / pipelined bytes read ahead
constexpr std::size_t kBodyChunkBytes = 16 * 1024;         // a chunked body is decoded in these
constexpr int kMaxAcceptsPerEvent = 64;                    // then other sockets get a turn
constexpr std::uint64_t kMaxFlushBytesPerTurn = 4u << 20;  // one fast reader can't hog a turn
constexpr int kMaxEventsPerWait = 128;
constexpr Millis kListenerPauseMillis = 1000;              // out of descriptors: retry then

// What the event loop keeps between turns.
struct LoopState {
  // The last poller batch, handled one event at a time (see ServiceQueue).
  std::array<epoll_event, kMaxEventsPerWait> events{};
  int eventCount = 0;
  int eventNext = 0;
  std::unique_ptr<char[]> readBuffer;   // kReadChunkBytes, from a cache line: every read lands here first
  Millis earliestDeadline = 0;          // of every connection; may be early, never late
  Millis lastMemoryReturn = 0;          // free heap memory given back (loop.cpp)
};

struct Queue {
  Queue();
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Poller poller;
  HANDLE handle = nullptr;
  bool shutDown = false;                // HttpTerminate released it; only CloseHandle remains
  bool descriptorsChecked = false;      // the open-file limit was looked at once
  QueueSettings settings;

  Endpoints endpoints;
  ConnectionTable connections;
  RequestTable requests;
  Budgets budgets;
  LoopState loop;
};

// ---- The event loop (loop.cpp) ----------------------------------------------

// Handles the events left from the last batch, or waits until `until` (-1:
// as long as it takes; a time in the past: just a look) for a new batch,
// then expires deadlines. Returns as soon as an event made a request ready,
// so its answer can go out before the rest of the batch is read.
void ServiceQueue(Queue& q, Millis until);
// The queue's one read buffer, where every read lands first.
char* ReadBuffer(Queue& q);

// Runs `step` on each live connection listed in `list` (ids), which is
// emptied first, so a step may list its connection again; a connection
// that runs out of memory in its step is given up, the others go on. The
// list keeps its memory for the next time when nothing was listed again.
template <typename Step>
void ForEachListed(Queue& q, std::vector<std::uint64_t>& list, Step step) {
  if (list.empty()) return;
  std::vector<std::uint64_t> ids;
  ids.swap(list);
  for (std::uint64_t id : ids) {
    auto it = q.connections.live.find(id);
    if (it == q.connections.live.end()) continue;
    Connection& c = *it->second;
    try {
      step(c);
    } catch (const std::exception&) {
      KillConnection(q, c, "out of memory for this connection");
    }
  }
  if (list.empty()) {
    ids.clear();
    list.swap(ids);
  }
}
void NoteDeadline(Queue& q, Millis deadline) noexcept;
void SweepGraveyard(Queue& q) noexcept;
// Closes every connection and listener; the queue stays an empty shell.
void ShutdownQueue(Queue& q) noexcept;

// ---- Listeners (listeners.cpp) ----------------------------------------------

// Registers a parsed prefix and opens what listeners it needs; on failure
// nothing of it stays.
ServerStatus AddRegistration(Queue& q, std::u16string text, const UrlPrefix& prefix);
// 2 when `text` is not registered.
ServerStatus RemoveRegistration(Queue& q, std::u16string_view text);
// Accepts a bounded number of waiting connections; returns how many.
int AcceptConnections(Queue& q, Listener& l);
void PauseListeners(Queue& q) noexcept;
void ResumeListeners(Queue& q) noexcept;
void CloseAllListeners(Queue& q) noexcept;

// ---- Process-wide (queue.cpp) -----------------------------------------------

bool ApiInitialized() noexcept;
// The queue behind `handle`: 0, ERROR_DLL_INIT_FAILED or ERROR_INVALID_HANDLE.
ServerStatus LookupQueue(HANDLE handle, Queue** queue) noexcept;

}  // namespace httpapi
