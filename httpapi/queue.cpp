// queue.cpp — bringing the API up and down, and the request queue's life as a
// kernel handle.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "httpapi/engine.h"
#include "httpapi/httpapi_testing.h"

namespace httpapi {
namespace {

int g_initCount = 0;                 // HttpInitialize calls not yet matched by HttpTerminate
std::vector<Queue*> g_queues;        // every queue not yet closed
HTTP_REQUEST_ID g_lastRequestId = 0;
std::uint64_t g_lastConnectionId = 0;

constexpr Timeouts kDefaultTimeouts = {
    Millis{kHeaderWaitSeconds} * 1000, Millis{kIdleConnectionSeconds} * 1000,
    Millis{kEntityBodySeconds} * 1000, Millis{kSendRateWindowSeconds} * 1000,
    Millis{kLingerSeconds} * 1000};
Timeouts g_timeouts = kDefaultTimeouts;

// The open-file limit as last raised: descriptors well below it can't be
// in the caller's reserve, and need no look at the limit.
std::atomic<rlim_t> g_descriptorLimit{0};

// Descriptors are the limit on connections; the hard limit is ours to take.
void RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  g_descriptorLimit.store(limit.rlim_cur, std::memory_order_relaxed);
}

}  // namespace

// Descriptors are handed out lowest first, so one this high means the table
// is full below it. However many clients come, the caller keeps room for
// its own files (a POST's spool file) and its serving goes on.
bool InCallerReserve(int fd) noexcept {
  if (fd < 0) return false;
  const rlim_t seen = g_descriptorLimit.load(std::memory_order_relaxed);
  if (seen != RLIM_INFINITY && static_cast<rlim_t>(fd) + 2 * kReservedDescriptors < seen) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t reserve = std::min<rlim_t>(kReservedDescriptors, limit.rlim_cur / 4);
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

namespace {

// The kernel handle table calls this exactly once, from CloseHandle.
void CloseQueue(void* object) noexcept {
  auto* q = static_cast<Queue*>(object);
  ShutdownQueue(*q);
  std::erase(g_queues, q);
  delete q;
}

}  // namespace

Millis NowMillis() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Millis{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

const Timeouts& CurrentTimeouts() noexcept { return g_timeouts; }

bool ApiInitialized() noexcept { return g_initCount > 0; }

// Ids are never 0 and never given out twice in the life of the process, so a
// stale id can only miss, never hit someone else's request.
HTTP_REQUEST_ID NextRequestId() noexcept { return ++g_lastRequestId; }
std::uint64_t NextConnectionId() noexcept { return ++g_lastConnectionId; }

ServerStatus LookupQueue(HANDLE handle, Queue** queue) noexcept {
  if (!ApiInitialized()) return ERROR_DLL_INIT_FAILED;
  auto* q = static_cast<Queue*>(LookupKernelObject(handle, CloseQueue));
  if (q == nullptr || q->shutDown) return ERROR_INVALID_HANDLE;
  SweepGraveyard(*q);
  *queue = q;
  return NO_ERROR;
}

}  // namespace httpapi

using namespace httpapi;

void SetHttpTimeoutsForTesting(const HttpTestTimeouts& t) noexcept {
  if (t.headerWaitMs <= 0 || t.idleMs <= 0 || t.entityBodyMs <= 0 || t.sendWindowMs <= 0 ||
      t.lingerMs <= 0)
    return;
  g_timeouts = {t.headerWaitMs, t.idleMs, t.entityBodyMs, t.sendWindowMs, t.lingerMs};
}

void ResetHttpTimeoutsForTesting() noexcept { g_timeouts = kDefaultTimeouts; }

void PumpHttpQueueForTesting(HANDLE requestQueue, int timeoutMs) noexcept {
  Queue* q = nullptr;
  if (LookupQueue(requestQueue, &q) != NO_ERROR) return;
  try {
    ServiceQueue(*q, NowMillis() + timeoutMs);
  } catch (const std::exception&) {
  }
}

ULONG HttpConnectionCountForTesting(HANDLE requestQueue) noexcept {
  Queue* q = nullptr;
  if (LookupQueue(requestQueue, &q) != NO_ERROR) return 0;
  return static_cast<ULONG>(q->connections.size());
}

ServerStatus HttpInitialize(HTTPAPI_VERSION version, ULONG flags, PVOID reserved) noexcept {
  if (version.HttpApiMajorVersion != 1 || version.HttpApiMinorVersion != 0 ||
      flags != HTTP_INITIALIZE_SERVER || reserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  // A client that resets mid-response must cost us an EPIPE, not the process.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  ++g_initCount;
  return NO_ERROR;
}

ServerStatus HttpTerminate(ULONG flags, PVOID reserved) noexcept {
  if (flags != HTTP_INITIALIZE_SERVER || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (g_initCount == 0) return ERROR_DLL_INIT_FAILED;
  if (--g_initCount > 0) return NO_ERROR;
  // The queue objects stay registered as empty shells until CloseHandle, so a
  // handle value is never freed behind its owner's back and given to a file.
  for (Queue* q : g_queues) ShutdownQueue(*q);
  return NO_ERROR;
}

ServerStatus HttpCreateHttpHandle(PHANDLE requestQueue, ULONG reserved) noexcept {
  if (!ApiInitialized()) return ERROR_DLL_INIT_FAILED;
  if (requestQueue == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  Queue* q = new (std::nothrow) Queue;
  if (q == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  ServerStatus status = NO_ERROR;
  q->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (q->epfd < 0) {
    status = StatusFromErrno(errno);
  } else {
    try {
      g_queues.push_back(q);
    } catch (const std::exception&) {
      status = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (status == NO_ERROR) {
    q->handle = RegisterKernelObject(q, CloseQueue);
    if (q->handle == nullptr) {
      status = GetLastError() != NO_ERROR ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
      std::erase(g_queues, q);
    }
  }
  if (status != NO_ERROR) {
    if (q->epfd >= 0) close(q->epfd);
    delete q;
    return status;
  }
  *requestQueue = q->handle;
  return NO_ERROR;
}
