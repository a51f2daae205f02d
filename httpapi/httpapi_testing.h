// httpapi_testing.h — test hooks for the engine. The server never calls
// these; they let tests reach timeouts in a second instead of minutes.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

struct HttpTestTimeouts {
  std::int64_t headerWaitMs;   // accept (or previous response) to complete head
  std::int64_t idleMs;         // keep-alive connection with nothing buffered
  std::int64_t entityBodyMs;   // silence while the caller waits for body bytes
  std::int64_t sendWindowMs;   // queued output must move 150 bytes/s over each window
  std::int64_t lingerMs;       // dropping input after the last byte before close
};

// Replaces the engine's timeouts (every value must be positive) until reset.
void SetHttpTimeoutsForTesting(const HttpTestTimeouts& timeouts) noexcept;
// Back to the values of httpapi/limits.h.
void ResetHttpTimeoutsForTesting() noexcept;

// Runs the queue's event loop once: waits up to `timeoutMs` for events,
// handles one batch, expires deadlines. Lets a test make the engine read
// between two sends of a request that it feeds in pieces.
void PumpHttpQueueForTesting(HANDLE requestQueue, int timeoutMs) noexcept;

// Connections the queue holds open right now (0 for a handle that is not a
// queue). Lets a test wait for the engine to drop one.
ULONG HttpConnectionCountForTesting(HANDLE requestQueue) noexcept;
