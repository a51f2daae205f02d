// small_file.cpp — a file read whole, without blocking, up to a bound.
#include "httpapi/io/small_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace httpapi {
namespace {

// Wipes and frees a buffer of `capacity` bytes.
void Wipe(std::unique_ptr<char[]>& data, std::size_t capacity) noexcept {
  if (data) OPENSSL_cleanse(data.get(), capacity);
  data.reset();
}

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void FileBytes::Clear() noexcept {
  Wipe(data_, capacity_);
  size_ = capacity_ = 0;
}

SmallFileResult ReadSmallFile(const char* path, std::size_t limit, FileBytes* out, int* error,
                              mode_t* mode) noexcept {
  out->Clear();
  *error = 0;
  // O_NONBLOCK: opening a FIFO waits for a writer otherwise. O_NOCTTY: a
  // terminal named here must not become the server's.
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    return *error == ENOENT || *error == ENOTDIR ? SmallFileResult::Missing : SmallFileResult::Unreadable;
  }
  const Descriptor file(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return SmallFileResult::Unreadable;
  }
  if (mode != nullptr) *mode = st.st_mode;
  if (!S_ISREG(st.st_mode)) return SmallFileResult::NotRegular;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return SmallFileResult::TooLarge;
  // One byte more than the file holds, to see its end in the same read; a
  // file that grows meanwhile (or says 0, as /proc does) gets more room, up
  // to one byte past the bound, which tells it is too large.
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::unique_ptr<char[]> data(new (std::nothrow) char[capacity]);
  if (!data) return SmallFileResult::NoMemory;
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      if (capacity > limit) {
        Wipe(data, capacity);
        return SmallFileResult::TooLarge;
      }
      const std::size_t grown = std::min(capacity > limit / 2 ? limit + 1 : capacity * 2, limit + 1);
      std::unique_ptr<char[]> larger(new (std::nothrow) char[grown]);
      if (!larger) {
        Wipe(data, capacity);
        return SmallFileResult::NoMemory;
      }
      std::memcpy(larger.get(), data.get(), size);
      Wipe(data, capacity);
      data = std::move(larger);
      capacity = grown;
    }
    const ssize_t n = read(fd, data.get() + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      Wipe(data, capacity);
      return SmallFileResult::Unreadable;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  out->data_ = std::move(data);
  out->size_ = size;
  out->capacity_ = capacity;
  return SmallFileResult::Ok;
}

}  // namespace httpapi
