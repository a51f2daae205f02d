// console.h — formatted wide output on standard output.
#pragma once

#include <cstddef>

#include "kernel/kernel.h"

// How many bytes of messages the console keeps while standard output takes
// none: 1 MiB, some 20,000 request lines. The rest of a message the output
// has begun to take is kept past it, so no line is cut short.
inline constexpr std::size_t kConsoleKeptBytes = std::size_t{1} << 20;

// Formats `format` and writes the result to standard output as UTF-8.
// Conversions:
//   %ws, %s   a wide text (PCWSTR; null prints "(null)")
//   %lu       ULONG, unsigned decimal
//   %llu      ULONGLONG, unsigned decimal
//   %%        a percent sign
// Anything else after '%' is copied as it stands.
//
// Never waits for the output. A message goes out in one write when the
// output takes it at once (a file, or a pipe, terminal or socket with room);
// otherwise what it did not take is kept, after any messages kept before it,
// and a writer thread of the console hands the kept messages to the output in
// order as it takes them. While kConsoleKeptBytes are kept, further messages
// are dropped and counted; once everything kept has gone out, the count goes
// to standard error as one line, "echo-server: console output was blocked:
// N messages dropped". At exit (returning from main, or exit()) kept messages
// get up to 3 s to go out; what did not, with any count not yet reported, is
// reported the same way.
//
// Returns 0 when the message went out or is kept; ERROR_INSUFFICIENT_BUFFER
// when it was dropped; ERROR_INVALID_PARAMETER for a null format; otherwise
// the output's failure (a closed descriptor, a reader that went away: SIGPIPE
// never kills the process). The inherited descriptor's file status flags are
// never changed: the shell that started the server shares them.
ServerStatus ConsolePrint(PCWSTR format, ...) noexcept;

// Test hook: where the console writes (standard output, 1, by default).
// Messages still kept for the previous descriptor, and their count of
// dropped ones, are discarded. Returns the previous descriptor.
int SetConsoleDescriptor(int fd) noexcept;
