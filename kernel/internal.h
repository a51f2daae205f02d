// internal.h — what the kernel's own files share and no other layer sees.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
// is closed, null is returned and the last error is set. `mayReserve`: the
// open created or emptied the file and its share mode lets nobody else
// write it, so room may be allocated ahead of the handle's writes and cut
// back to the file's size when it closes.
HANDLE InsertDescriptor(int fd, bool mayReserve = false) noexcept;

// ---- Files and their write-behind buffers (handles.cpp, write_behind.cpp) ---

// Writes smaller than the buffer are gathered per file handle (write_behind.cpp
// tells why and how a gathered write still fails where it should); a file
// that grows past kReserveFromBytes gathers into the larger buffer.
constexpr std::size_t kWriteBehindBytes = 64 * 1024;
constexpr std::size_t kWriteBehindLargeBytes = 256 * 1024;
constexpr std::uint64_t kWriteBehindFreeMargin = 64u << 20;  // free beyond a buffer
constexpr std::int64_t kWriteBehindMaxAgeMs = 100;
// A file that a handle has gathered this far into gets its blocks allocated
// ahead of the writes (and the larger buffer), in steps as large as the file so far, up to the
// largest step; what is left of that room goes back when the handle closes.
constexpr std::uint64_t kReserveFromBytes = 1u << 20;
constexpr std::uint64_t kReserveMaxStepBytes = 64u << 20;
struct WriteBehind;

// The descriptor of a file handle and its write-behind buffer (null while it
// has none), and whether it may reserve room (InsertDescriptor). False for
// anything but a file handle. Nothing is flushed.
bool LookupFile(HANDLE handle, int* fd, WriteBehind** pending, bool* mayReserve = nullptr) noexcept;
// Gives a file handle its buffer; false (the caller keeps it) if the handle
// is gone or has one.
bool AttachWriteBehind(HANDLE handle, WriteBehind* pending) noexcept;

// Writes all of `bytes` to fd; `done` counts what went out, also on failure.
ServerStatus WriteAll(int fd, const char* data, std::size_t bytes, std::size_t& done) noexcept;
// WriteFile's work: gathers `bytes` or writes them; `done` is what the
// caller may count as written.
ServerStatus WriteGathered(HANDLE file, int fd, WriteBehind* pending, bool mayReserve,
                           const char* data, std::size_t bytes, std::size_t& done) noexcept;
// Writes out what is gathered (any null or empty buffer: nothing to do).
ServerStatus FlushWriteBehind(int fd, WriteBehind* pending) noexcept;
// Flushes, then frees the buffer; the status of the flush.
ServerStatus ReleaseWriteBehind(int fd, WriteBehind* pending) noexcept;

// Fault injection: true when the armed fault fires for this call; *status
// then holds the status to fail with. One relaxed load when nothing is armed.
extern std::atomic<bool> g_anyFaultArmed;
bool FaultFiresSlow(KernelFault fault, ServerStatus* status) noexcept;
inline bool FaultFires(KernelFault fault, ServerStatus* status) noexcept {
  if (!g_anyFaultArmed.load(std::memory_order_relaxed)) return false;
  return FaultFiresSlow(fault, status);
}

}  // namespace kernel
