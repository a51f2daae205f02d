// handles.cpp — the one table of open descriptors and registered objects.
//
// A handle is its slot index plus one, so values stay small (the driver
// prints them), are never null and never INVALID_HANDLE_VALUE. The lowest
// free slot is given out first, like descriptors.
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "kernel/internal.h"

namespace {

enum class SlotKind { Free, File, Object };

struct Slot {
  SlotKind kind = SlotKind::Free;
  int fd = -1;
  void* object = nullptr;
  KernelObjectClose close = nullptr;
  kernel::WriteBehind* pending = nullptr;  // a file's gathered writes, owned
  bool mayReserve = false;                 // room may be allocated ahead (internal.h)
};

std::mutex g_tableLock;
std::vector<Slot> g_slots;

HANDLE HandleFromIndex(std::size_t index) noexcept {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(index) + 1);
}

// The slot behind a handle, or null. Caller holds the lock.
Slot* FindSlot(HANDLE handle) noexcept {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value > g_slots.size()) return nullptr;
  Slot& slot = g_slots[value - 1];
  return slot.kind == SlotKind::Free ? nullptr : &slot;
}

// Stores `filled` in the lowest free slot. Caller holds the lock.
HANDLE InsertSlot(const Slot& filled) noexcept {
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].kind == SlotKind::Free) {
      g_slots[i] = filled;
      return HandleFromIndex(i);
    }
  }
  try {
    g_slots.push_back(filled);
  } catch (const std::exception&) {
    return nullptr;
  }
  return HandleFromIndex(g_slots.size() - 1);
}

}  // namespace

namespace kernel {

HANDLE InsertDescriptor(int fd, bool mayReserve) noexcept {
  HANDLE handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_tableLock);
    handle = InsertSlot(Slot{SlotKind::File, fd, nullptr, nullptr, nullptr, mayReserve});
  }
  if (handle == nullptr) {
    ::close(fd);
    return Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  }
  return handle;
}

bool LookupFile(HANDLE handle, int* fd, WriteBehind** pending, bool* mayReserve) noexcept {
  std::lock_guard<std::mutex> guard(g_tableLock);
  const Slot* slot = FindSlot(handle);
  if (slot == nullptr || slot->kind != SlotKind::File) return false;
  *fd = slot->fd;
  *pending = slot->pending;
  if (mayReserve != nullptr) *mayReserve = slot->mayReserve;
  return true;
}

bool AttachWriteBehind(HANDLE handle, WriteBehind* pending) noexcept {
  std::lock_guard<std::mutex> guard(g_tableLock);
  Slot* slot = FindSlot(handle);
  if (slot == nullptr || slot->kind != SlotKind::File || slot->pending != nullptr) return false;
  slot->pending = pending;
  return true;
}

}  // namespace kernel

HANDLE RegisterKernelObject(void* object, KernelObjectClose close) noexcept {
  if (object == nullptr || close == nullptr) {
    return kernel::Fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  }
  std::lock_guard<std::mutex> guard(g_tableLock);
  HANDLE handle = InsertSlot(Slot{SlotKind::Object, -1, object, close});
  if (handle == nullptr) return kernel::Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  return handle;
}

void* LookupKernelObject(HANDLE handle, KernelObjectClose close) noexcept {
  std::lock_guard<std::mutex> guard(g_tableLock);
  const Slot* slot = FindSlot(handle);
  if (slot == nullptr || slot->kind != SlotKind::Object || slot->close != close) {
    return nullptr;
  }
  return slot->object;
}

int GetHandleDescriptor(HANDLE handle) noexcept {
  int fd = -1;
  kernel::WriteBehind* pending = nullptr;
  if (!kernel::LookupFile(handle, &fd, &pending)) return -1;
  // Whoever uses the descriptor itself must find every byte written so far.
  const ServerStatus status = kernel::FlushWriteBehind(fd, pending);
  if (status != NO_ERROR) return kernel::Fail(status, -1);
  return fd;
}

BOOL CloseHandle(HANDLE handle) noexcept {
  Slot taken;
  {
    std::lock_guard<std::mutex> guard(g_tableLock);
    Slot* slot = FindSlot(handle);
    if (slot == nullptr) return kernel::Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    taken = *slot;
    *slot = Slot{};
  }
  // Outside the lock: an object's close routine may close handles of its own.
  if (taken.kind == SlotKind::Object) {
    taken.close(taken.object);
    return TRUE;
  }
  // Gathered writes go to the file first; if they can't, the close still
  // happens and reports their failure.
  const ServerStatus flushed = kernel::ReleaseWriteBehind(taken.fd, taken.pending);
  // Not retried on EINTR: on Linux the descriptor is released even then, and
  // a second close could hit a descriptor another thread has just opened.
  if (::close(taken.fd) != 0 && errno != EINTR) {
    return kernel::Fail<BOOL>(StatusFromErrno(errno), FALSE);
  }
  if (flushed != NO_ERROR) return kernel::Fail<BOOL>(flushed, FALSE);
  return TRUE;
}
