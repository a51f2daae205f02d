// internal.h — what the kernel's own files share and no other layer sees.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "kernel/kernel.h"
#include "kernel/kernel_testing.h"
#include "kernel/text.h"

namespace kernel {

// Sets the last error and hands back `result`, so a failing path is one line.
template <typename T>
inline T Fail(ServerStatus status, T result) noexcept {
  SetLastError(status);
  return result;
}

// UTF-16 -> UTF-8 for file names: unlike WideToUtf8, an unpaired surrogate
// is refused (false), because two different wide names must never reach the
// same file. Also false when memory runs out.
bool WideToUtf8Strict(std::u16string_view wide, std::string& out) noexcept;

// A wide file name in the form open(2) takes: NO_ERROR, ERROR_INVALID_NAME
// (an unpaired surrogate) or ERROR_NOT_ENOUGH_MEMORY.
ServerStatus NarrowFileName(std::u16string_view wide, std::string& out) noexcept;

// Puts an open descriptor into the handle table. On failure the descriptor
// is closed, null is returned and the last error is set.
HANDLE InsertDescriptor(int fd) noexcept;

// Fault injection: true when the armed fault fires for this call; *status
// then holds the status to fail with. One relaxed load when nothing is armed.
extern std::atomic<bool> g_anyFaultArmed;
bool FaultFiresSlow(KernelFault fault, ServerStatus* status) noexcept;
inline bool FaultFires(KernelFault fault, ServerStatus* status) noexcept {
  if (!g_anyFaultArmed.load(std::memory_order_relaxed)) return false;
  return FaultFiresSlow(fault, status);
}

}  // namespace kernel
