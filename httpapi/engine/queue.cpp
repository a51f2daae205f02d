// queue.cpp — what the engine keeps process-wide: whether the API is up,
// the queues, and the ids it hands out.
#include <algorithm>
#include <vector>

#include "httpapi/engine/queue.h"
#include "httpapi/engine/queues.h"

namespace httpapi {
namespace {

int g_initCount = 0;                 // HttpInitialize calls not yet matched by HttpTerminate
std::vector<Queue*> g_queues;        // every queue not yet closed
HTTP_REQUEST_ID g_lastRequestId = 0;
std::uint64_t g_lastConnectionId = 0;

// The kernel handle table calls this exactly once, from CloseHandle.
void CloseQueue(void* object) noexcept {
  EndOutputTurn();
  auto* q = static_cast<Queue*>(object);
  ShutdownQueue(*q);
  std::erase(g_queues, q);
  delete q;
}

}  // namespace

Queue::Queue() = default;
Queue::~Queue() = default;

bool ApiInitialized() noexcept { return g_initCount > 0; }
void NoteInitialized() noexcept { ++g_initCount; }

bool NoteTerminated() noexcept {
  if (--g_initCount > 0) return false;
  // The queue objects stay registered as empty shells until CloseHandle, so a
  // handle value is never freed behind its owner's back and given to a file.
  for (Queue* q : g_queues) ShutdownQueue(*q);
  return true;
}

HTTP_REQUEST_ID NextRequestId() noexcept { return ++g_lastRequestId; }
std::uint64_t NextConnectionId() noexcept { return ++g_lastConnectionId; }

ServerStatus CreateQueue(HANDLE* handle) noexcept {
  Queue* q = new (std::nothrow) Queue;
  if (q == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  ServerStatus status = q->poller.Open();
  if (status == NO_ERROR) {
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
    delete q;
    return status;
  }
  *handle = q->handle;
  return NO_ERROR;
}

ServerStatus LookupQueue(HANDLE handle, Queue** queue) noexcept {
  (void)TickClock();  // every call begins a turn of its own
  if (!ApiInitialized()) return ERROR_DLL_INIT_FAILED;
  auto* q = static_cast<Queue*>(LookupKernelObject(handle, CloseQueue));
  if (q == nullptr || q->shutDown) return ERROR_INVALID_HANDLE;
  SweepGraveyard(*q);
  *queue = q;
  return NO_ERROR;
}

}  // namespace httpapi
