// kernel_testing.h — fault injection for tests. Production code never calls
// these; with no fault armed each check costs one load and compare.
#pragma once

#include "kernel/kernel.h"

enum class KernelFault {
  HeapAlloc,        // HeapAlloc returns null, last error = status
  GetTempFileName,  // GetTempFileNameW returns 0 (after creating nothing)
  CreateFile,       // CreateFileW returns INVALID_HANDLE_VALUE
  WriteFile,        // WriteFile fails, writing nothing
  ShortWrite,       // WriteFile writes half the bytes, then fails (a full disk)
};

// Arms `fault`: the calls of that operation after the next `skip` ones fail
// with `status`, `count` times in all (0 = every call from then on).
void InjectKernelFault(KernelFault fault, ULONG skip, ServerStatus status,
                       ULONG count = 1) noexcept;
void ClearKernelFaults() noexcept;
