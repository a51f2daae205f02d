// queue.h — a request queue: its listeners, its connections, its ready
// requests, and the event loop that every waiting API call runs.
//
// Nothing runs outside an API call: every call that waits does so in
// ServiceQueue, which accepts, reads, parses, flushes and expires deadlines
// for every connection of the queue while it waits.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "httpapi/codec/http1.h"
#include "httpapi/engine/connection.h"
#include "httpapi/engine/request.h"
#include "httpapi/engine/settings.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/poller.h"

namespace httpapi {

constexpr std::size_t kReadChunkBytes = 256 * 1024;        // at most one read per turn
constexpr std::size_t kCacheLineBytes = 64;                // the read buffer starts on one
constexpr std::size_t kMaxBufferedInputBytes = 64 * 1024;  // body / pipelined bytes read ahead
constexpr std::size_t kBodyChunkBytes = 16 * 1024;         // a chunked body is decoded in these
// A caller waiting for body bytes reads the socket itself, without asking
// the poller first, while reads keep filling their buffer; after this many
// such reads in a row the other connections get a turn.
constexpr int kMaxDirectBodyReads = 8;
constexpr int kMaxAcceptsPerEvent = 64;                    // then other sockets get a turn
constexpr std::uint64_t kMaxFlushBytesPerTurn = 4u << 20;  // one fast reader can't hog a turn
constexpr int kMaxEventsPerWait = 128;
constexpr Millis kListenerPauseMillis = 1000;              // out of descriptors: retry then

struct BindAddress {
  int family = 0;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};    // in_addr in the first 4 for AF_INET
  USHORT port = 0;
  bool optional = false;                    // the IPv6 half of localhost / wildcards
  bool secure = false;                      // https: connections speak TLS
  bool IsWildcard() const noexcept;
  bool SameSocket(const BindAddress& other) const noexcept;  // family, bytes, port
};

struct Listener {
  std::uint64_t token = 0;    // poller token: kListenerTokenBit | serial
  BindAddress address;
  int fd = -1;
  bool paused = false;        // out of descriptors: not polled until one frees up
};
constexpr std::uint64_t kListenerTokenBit = std::uint64_t{1} << 63;

struct Registration {
  std::u16string text;        // exactly as the caller registered it
  UrlPrefix prefix;
};

class TlsPort;
struct Http2Stream;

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

  std::vector<Registration> registrations;
  std::vector<UrlPrefix> prefixes;      // parallel to registrations, for MatchPrefix
  std::vector<UrlPrefix> hostPrefixes;  // the same with path "/": does any host match?
  std::vector<std::unique_ptr<Listener>> listeners;
  std::uint64_t nextListenerSerial = 1;
  bool listenersPaused = false;
  Millis listenersResumeAt = 0;
  std::map<USHORT, std::shared_ptr<TlsPort>> tlsPorts;  // the certificates of each https port
  std::string refusal;                  // why the last registration failed, when more is known than its status

  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<HTTP_REQUEST_ID, Request*> requests;  // ready or delivered
  std::deque<HTTP_REQUEST_ID> ready;                       // in the order they became ready
  std::vector<std::unique_ptr<Connection>> graveyard;      // freed at the next API call
  std::vector<std::unique_ptr<Http2Stream>> streamGraveyard;  // HTTP/2 streams closed, likewise
  std::vector<std::uint64_t> held;      // connections with answers held back
  std::vector<std::uint64_t> http2Held; // HTTP/2 connections whose answers wait, likewise
  // Secure connections with decrypted input the poller can't see.
  std::vector<std::uint64_t> pendingInput;
  // The last poller batch, handled one event at a time (see ServiceQueue).
  std::array<epoll_event, kMaxEventsPerWait> events{};
  int eventCount = 0;
  int eventNext = 0;
  std::unique_ptr<char[]> readBuffer;   // kReadChunkBytes, from a cache line: every read lands here first
  Millis earliestDeadline = 0;
  Millis lastMemoryReturn = 0;          // free heap memory given back (loop.cpp)
  std::size_t bodyMemory = 0;           // memory held by bodies read ahead (kMaxBodiesMemoryBytes)
  std::uint64_t bodyDiskPromised = 0;   // file room promised to bodies read ahead, not yet written
  std::size_t partialHeadBytes = 0;     // input held by partial heads (kMaxPartialHeadsBytes)
};

// ---- The event loop (loop.cpp) ----------------------------------------------

// Handles the events left from the last batch, or waits until `until` (-1:
// as long as it takes; a time in the past: just a look) for a new batch,
// then expires deadlines. Returns as soon as an event made a request ready,
// so its answer can go out before the rest of the batch is read.
void ServiceQueue(Queue& q, Millis until);
// One bounded read into the connection's input.
void ReadInput(Queue& q, Connection& c);
// Sends the answers held back on every connection that holds some.
void FlushHeld(Queue& q);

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
    auto it = q.connections.find(id);
    if (it == q.connections.end()) continue;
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
// Never 0 and never given out twice in the life of the process, so a stale
// id can only miss, never hit someone else's request or connection.
HTTP_REQUEST_ID NextRequestId() noexcept;
std::uint64_t NextConnectionId() noexcept;

}  // namespace httpapi
