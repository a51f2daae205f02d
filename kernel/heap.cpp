// heap.cpp — the process heap, over malloc.
#include <cstdlib>
#include <cstring>

#include "kernel/internal.h"

namespace {

// Any fixed non-null value will do; the handle table never gives out one
// this large, so the heap can't be mistaken for a file.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(std::uintptr_t{0x48454150});
constexpr ULONG HEAP_ZERO_MEMORY = 0x8;

}  // namespace

HANDLE GetProcessHeap() noexcept { return kProcessHeap; }

PVOID HeapAlloc(HANDLE heap, ULONG flags, std::size_t bytes) noexcept {
  if (heap != kProcessHeap) return kernel::Fail<PVOID>(ERROR_INVALID_HANDLE, nullptr);
  if ((flags & ~HEAP_ZERO_MEMORY) != 0) {
    return kernel::Fail<PVOID>(ERROR_INVALID_PARAMETER, nullptr);
  }
  ServerStatus injected = NO_ERROR;
  if (kernel::FaultFires(KernelFault::HeapAlloc, &injected)) {
    return kernel::Fail<PVOID>(injected, nullptr);
  }
  // malloc(0) may return null; one byte keeps every block unique and non-null.
  const std::size_t size = bytes == 0 ? 1 : bytes;
  void* block = (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) return kernel::Fail<PVOID>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  return block;
}

BOOL HeapFree(HANDLE heap, ULONG flags, PVOID block) noexcept {
  if (heap != kProcessHeap) return kernel::Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (flags != 0) return kernel::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  std::free(block);
  return TRUE;
}
