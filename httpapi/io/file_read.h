// file_read.h — one read of a file at an offset, as every file the engine
// reads back (bodies stored ahead, file answers) is read.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace httpapi {

// pread of up to `size` bytes at `offset`, again after a signal: the bytes
// read (0 at the end of the file), or -1 with errno set.
inline ssize_t ReadFileAt(int fd, void* out, std::size_t size, std::uint64_t offset) noexcept {
  ssize_t n;
  do {
    n = pread(fd, out, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace httpapi
