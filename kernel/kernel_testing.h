// kernel_testing.h — fault injection for tests. Production code never calls
// these; with no fault armed each check costs one load and compare.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

enum class KernelFault {
  HeapAlloc,        // HeapAlloc returns null, last error = status
  GetTempFileName,  // GetTempFileNameW returns 0 (after creating nothing)
  CreateFile,       // CreateFileW returns INVALID_HANDLE_VALUE
  WriteFile,        // WriteFile fails, writing nothing
  ShortWrite,       // WriteFile writes half the bytes, then fails (a full disk)
  ReserveRoom,      // allocating a file's room ahead takes its blocks, then fails
};

// Arms `fault`: the calls of that operation after the next `skip` ones fail
// with `status`, `count` times in all (0 = every call from then on).
void InjectKernelFault(KernelFault fault, ULONG skip, ServerStatus status,
                       ULONG count = 1) noexcept;
void ClearKernelFaults() noexcept;

// The free space a file system must have beyond a write-behind buffer for
// writes to be gathered where no room is allocated ahead (64 MiB); a huge
// value makes every such write go straight to the file system, as near a
// full disk.
void SetWriteBehindMarginForTesting(std::uint64_t bytes) noexcept;

// Where GetTempFileNameW's next search for a free number starts (1-0xFFFF).
void SetTempNameStartForTesting(UINT number) noexcept;
