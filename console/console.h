// console.h — formatted wide output on standard output.
#pragma once

#include "kernel/kernel.h"

// Formats `format` and writes the result to standard output as UTF-8 in one
// write (retrying partial writes and EINTR). Conversions:
//   %ws, %s   a wide text (PCWSTR; null prints "(null)")
//   %lu       ULONG, unsigned decimal
//   %llu      ULONGLONG, unsigned decimal
//   %%        a percent sign
// Anything else after '%' is copied as it stands. A closed or broken
// standard output is ignored (SIGPIPE never kills the process). Returns 0 or
// the failure's status.
ServerStatus ConsolePrint(PCWSTR format, ...) noexcept;

// Test hook: where the console writes (standard output, 1, by default).
// Returns the previous descriptor.
int SetConsoleDescriptor(int fd) noexcept;
