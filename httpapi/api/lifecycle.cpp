// lifecycle.cpp — bringing the API up and down, creating queues, and the
// test hooks.
#include <malloc.h>
#include <signal.h>

#include "httpapi/api/boundary.h"
#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queues.h"
#include "httpapi/httpapi_testing.h"
#include "httpapi/io/descriptors.h"

using namespace httpapi;

// Accepts only version 1.0 with exactly the server flag and a null reserved pointer; any other
// call is refused before a signal disposition or other process-wide state changes.
ServerStatus HttpInitialize(HTTPAPI_VERSION version, ULONG flags, PVOID reserved) noexcept {
  if (version.HttpApiMajorVersion != 1 || version.HttpApiMinorVersion != 0 ||
      flags != HTTP_INITIALIZE_SERVER || reserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  // A client that resets mid-response must cost us an EPIPE, not the process,
  // and a body past the file size limit an EFBIG, not the process either.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  RaiseDescriptorLimit();
  (void)mallopt(M_TRIM_THRESHOLD, kKeptFreeHeapBytes);
  OpenErrorLog();
  NoteInitialized();
  return NO_ERROR;
}

ServerStatus HttpTerminate(ULONG flags, PVOID reserved) noexcept {
  // Comes ahead of the checks, so the output turn ends even when the call is then refused.
  EndOutputTurn();
  if (flags != HTTP_INITIALIZE_SERVER || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (!ApiInitialized()) return ERROR_DLL_INIT_FAILED;
  // The log closes only when NoteTerminated returns true; otherwise it stays open and the call
  // still succeeds.
  if (NoteTerminated()) CloseErrorLog();
  return NO_ERROR;
}

ServerStatus HttpCreateHttpHandle(PHANDLE requestQueue, ULONG reserved) noexcept {
  // Checked first, so a null requestQueue before HttpInitialize gives ERROR_DLL_INIT_FAILED, not
  // ERROR_INVALID_PARAMETER.
  if (!ApiInitialized()) return ERROR_DLL_INIT_FAILED;
  if (requestQueue == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  return CreateQueue(requestQueue);
}

ServerStatus SetHttpTimeoutsForTesting(HANDLE requestQueue, const HttpTestTimeouts& t) noexcept {
  // All five times must be positive: if one is not, AtQueue never runs the body, so no setting
  // changes, not even the valid ones.
  const bool valid = t.headerWaitMs > 0 && t.idleMs > 0 && t.entityBodyMs > 0 && t.sendWindowMs > 0 &&
                     t.lingerMs > 0;
  return AtQueue(requestQueue, valid, [&](Queue& q) {
    QueueSettings& s = q.settings;
    s.headerWait = t.headerWaitMs;
    s.idle = t.idleMs;
    s.entityBody = t.entityBodyMs;
    s.sendWindow = t.sendWindowMs;
    s.linger = t.lingerMs;
    // From here down zero means "keep the current value", so a test can set only the limits it
    // cares about.
    if (t.minBytesPerSecond != 0) s.minBytesPerSecond = t.minBytesPerSecond;
    if (t.bodyMemoryBytes != 0) s.bodyMemory = static_cast<std::size_t>(t.bodyMemoryBytes);
    if (t.bodiesMemoryBytes != 0) s.bodiesMemory = static_cast<std::size_t>(t.bodiesMemoryBytes);
    if (t.diskMarginBytes != 0) s.diskMargin = t.diskMarginBytes;
    if (t.partialHeadsBytes != 0) s.unfinished = static_cast<std::size_t>(t.partialHeadsBytes);
    return NO_ERROR;
  });
}

void PumpHttpQueueForTesting(HANDLE requestQueue, int timeoutMs) noexcept {
  (void)AtQueue(requestQueue, true, [&](Queue& q) {
    // ServiceQueue gets a deadline on the NowMillis clock, not a duration: a timeoutMs of 50 at
    // clock reading 1000 passes 1050.
    ServiceQueue(q, NowMillis() + timeoutMs);
    return NO_ERROR;
  });
}

ULONG HttpConnectionCountForTesting(HANDLE requestQueue) noexcept {
  // Stays 0 when AtQueue refuses the handle, so a bad handle and a queue without connections look
  // the same to the caller.
  ULONG count = 0;
  (void)AtQueue(requestQueue, true, [&](Queue& q) {
    count = static_cast<ULONG>(q.connections.live.size());
    return NO_ERROR;
  });
  return count;
}

HttpTestHttp2Memory Http2MemoryForTesting(HANDLE requestQueue) noexcept {
  HttpTestHttp2Memory memory;
  (void)AtQueue(requestQueue, true, [&](Queue& q) {
    for (const auto& [id, c] : q.connections.live) {
      // The cast gives null for a connection whose protocol is absent or of another type; such
      // connections add nothing to the totals.
      const auto* session = dynamic_cast<const Http2Session*>(c->protocol.get());
      if (session == nullptr) continue;
      ++memory.sessions;
      memory.nghttp2Bytes += session->ngBytes;
      memory.closedStreamBytes += session->closed.HeapBytes();
    }
    return NO_ERROR;
  });
  return memory;
}
