// httpapi_testing.h — test hooks for the engine. The server never calls
// these; they let tests reach timeouts in a second instead of minutes.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct HttpTestTimeouts {
  std::int64_t headerWaitMs = 0;   // accept (or previous response) to complete head
  std::int64_t idleMs = 0;         // keep-alive connection with nothing buffered
  std::int64_t entityBodyMs = 0;   // silence while a body is read ahead
  std::int64_t sendWindowMs = 0;   // answers and bodies must move the rate floor over each window
  std::int64_t lingerMs = 0;       // dropping input after the last byte before close
  std::uint64_t minBytesPerSecond = 0;  // the rate floor; 0 keeps the queue's
  // Bounds; 0 keeps the queue's (at first httpapi/limits.h's).
  std::uint64_t bodyMemoryBytes = 0;    // one body read ahead in memory
  std::uint64_t bodiesMemoryBytes = 0;  // all bodies in memory together
  std::uint64_t diskMarginBytes = 0;    // free space a spilled body must leave
  std::uint64_t partialHeadsBytes = 0;  // all unfinished requests together: partial heads,
                                        // TLS records and handshakes, HTTP/2 header blocks
                                        // and their sessions
};

// Replaces the timeouts and bounds of one queue (every time must be
// positive, else ERROR_INVALID_PARAMETER); they last as long as the queue.
ServerStatus SetHttpTimeoutsForTesting(HANDLE requestQueue, const HttpTestTimeouts& timeouts) noexcept;

// Runs the queue's event loop once: waits up to `timeoutMs` for events,
// handles one batch, expires deadlines. Lets a test make the engine read
// between two sends of a request that it feeds in pieces.
void PumpHttpQueueForTesting(HANDLE requestQueue, int timeoutMs) noexcept;

// Connections the queue holds open right now (0 for a handle that is not a
// queue). Lets a test wait for the engine to drop one.
ULONG HttpConnectionCountForTesting(HANDLE requestQueue) noexcept;

// What the queue's HTTP/2 sessions hold right now, all together: nghttp2's
// own heap, counted by the allocator the engine gives each session, and
// the records of the streams that closed last.
struct HttpTestHttp2Memory {
  std::uint64_t sessions = 0;
  std::uint64_t nghttp2Bytes = 0;
  std::uint64_t closedStreamBytes = 0;
};
HttpTestHttp2Memory Http2MemoryForTesting(HANDLE requestQueue) noexcept;
