// small_file.h — a file the engine reads whole: the bindings file, a
// certificate chain, a private key.
//
// Opened without blocking (a FIFO with no writer opens at once), taken only
// when fstat calls it a regular file, and read up to a bound, so that a
// FIFO, a device such as /dev/zero or a huge sparse file named where one of
// these belongs can neither hold up the server nor fill its memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace httpapi {

enum class SmallFileResult : std::uint8_t {
  Ok,
  Missing,      // no such file (ENOENT, ENOTDIR)
  Unreadable,   // open or read failed otherwise (permissions, I/O): see the errno
  NotRegular,   // a directory, a FIFO, a device, a socket
  TooLarge,     // more than the bound
  NoMemory,
};

class FileBytes;

// Reads the regular file at `path`, at most `limit` bytes, into `*out`.
// `*error` is the errno of a Missing or Unreadable result (else 0); `*mode`,
// when not null, gets the file's st_mode once it is open.
SmallFileResult ReadSmallFile(const char* path, std::size_t limit, FileBytes* out, int* error,
                              mode_t* mode = nullptr) noexcept;

// The bytes of a file read whole; wiped when they go (a key's bytes must
// not linger in freed memory).
class FileBytes {
 public:
  FileBytes() noexcept = default;
  FileBytes(FileBytes&& other) noexcept { *this = std::move(other); }
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { Clear(); }

  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  // Wipes and frees the bytes now.
  void Clear() noexcept;

 private:
  friend SmallFileResult ReadSmallFile(const char*, std::size_t, FileBytes*, int*, mode_t*) noexcept;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace httpapi
