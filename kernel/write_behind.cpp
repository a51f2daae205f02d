// write_behind.cpp — small writes to a file gathered into one.
//
// A POST body reaches its file in pieces of a couple of kilobytes; written
// one by one, each piece costs a system call and a partial page of the page
// cache, which is most of what spooling a body costs. So a file handle
// gathers writes smaller than its buffer and writes them out together.
//
// A gathered write must not fail later than the WriteFile that took it, or
// its caller would believe bytes are on file that never got there. So a
// handle gathers only while failure is out of reach. Past the first
// kReserveFromBytes of a file it made or emptied (and that nobody else may
// write meanwhile), the handle allocates the file's blocks ahead of its
// writes at the end of the file (fallocate, the file's size unchanged): a buffer that lands
// in blocks already allocated can't run out of room, nor past a disk quota,
// which fallocate charges. Allocating ahead also spares the file system the
// block-by-block bookkeeping of a delayed allocation, which is most of what
// writing a large file costs on ext4. Each step is as large as the file so
// far (at most kReserveMaxStepBytes), so a small file reserves little, and
// the room left unused past the end goes back when the handle closes.
//
// Where no room is allocated ahead (the start of a file, a file system
// without fallocate, a disk too full to reserve a step), a buffer is
// gathered only while the file system has ample room beyond it
// (kWriteBehindFreeMargin); in every case the file stays below the
// process's file size limit, and the oldest gathered byte is younger than
// kWriteBehindMaxAge, after which the next write flushes. Near a full disk,
// at the size limit, or where free space can't be read, the handle writes
// each piece straight through, and the WriteFile that finds no room fails as
// an unbuffered write would. What remains, before the first step only, is
// another process using up the whole margin within those milliseconds, or a
// disk quota, which free space doesn't show: then the gathered bytes fail
// where they are written out, and GetHandleDescriptor or CloseHandle report it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kernel/internal.h"

namespace kernel {

struct WriteBehind {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;     // of data: kWriteBehindBytes, then the large size
  std::size_t size = 0;
  bool writeThrough = false;    // gathering gave up for this handle
  std::uint64_t sizeLimit = 0;  // RLIMIT_FSIZE when the buffer was made
  std::int64_t startedMs = 0;   // when the first gathered byte came
  // Blocks allocated ahead: [reservedFrom, reservedTo) has room on disk.
  std::uint64_t reservedFrom = 0;
  std::uint64_t reservedTo = 0;
  std::uint64_t triedTo = 0;    // the furthest any allocation reached, failed ones too
  bool canReserve = false;      // the handle may (and the file system can) allocate ahead
};

namespace {

std::atomic<std::uint64_t> g_freeMargin{kWriteBehindFreeMargin};

std::int64_t NowMs() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ServerStatus WriteAll(int fd, const char* data, std::size_t bytes, std::size_t& done) noexcept {
  while (done < bytes) {
    const ssize_t n = ::write(fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StatusFromErrno(errno);
    if (n == 0) return ERROR_WRITE_FAULT;
    done += static_cast<std::size_t>(n);
  }
  return NO_ERROR;
}

namespace {

// Frees what was allocated past the file's end, if any allocation reached
// beyond it (up to `triedTo`): truncating to the size the file has frees the
// blocks beyond it, and the bytes stay as they are.
void GiveBackRoomPastEnd(int fd, std::uint64_t triedTo) noexcept {
  struct stat info {};
  if (triedTo == 0 || ::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) >= triedTo) return;
  while (::ftruncate(fd, info.st_size) != 0 && errno == EINTR) {
  }
}

// Whether the buffer that starts at `at` lands in blocks allocated ahead,
// allocating the next step when the file is far enough along and the buffer
// starts at its end. Only a handle whose open made or emptied the file, and
// whose share mode lets nobody else write it, allocates ahead: no one else's
// bytes or room can then be cut off at its end.
bool InReservedRoom(int fd, WriteBehind& pending, std::uint64_t at) noexcept {
  const std::uint64_t end = at + pending.capacity;
  if (at >= pending.reservedFrom && end <= pending.reservedTo) return true;
  if (!pending.canReserve || at < kReserveFromBytes || end > pending.sizeLimit) return false;
  // Only at the end of the file: holes inside it stay holes.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || at < static_cast<std::uint64_t>(info.st_size)) return false;
  // A buffer that starts inside the room extends it; anywhere else (the
  // handle moved), a new room starts where the buffer does.
  const bool extends = at >= pending.reservedFrom && at <= pending.reservedTo;
  const std::uint64_t from = extends ? pending.reservedTo : at;
  const std::uint64_t step = std::min(std::max<std::uint64_t>(at, pending.capacity), kReserveMaxStepBytes);
  const std::uint64_t to = std::min(std::max(from + step, end), pending.sizeLimit);
  pending.triedTo = std::max(pending.triedTo, to);
  int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from));
  ServerStatus injected = NO_ERROR;
  if (reserved == 0 && FaultFires(KernelFault::ReserveRoom, &injected)) {
    reserved = -1;  // as a disk that ran out part of the way through the step
    errno = ENOSPC;
  }
  if (reserved != 0) {
    // No fallocate here, or no room for the step: this handle reserves no
    // more, and gives back at once what a failed step may have taken, so
    // that a nearly full disk isn't filled up by room nobody writes.
    pending.canReserve = false;
    if (errno != EOPNOTSUPP && errno != ENOSYS) GiveBackRoomPastEnd(fd, pending.triedTo);
    pending.reservedFrom = pending.reservedTo = pending.triedTo = 0;
    return false;
  }
  if (!extends) pending.reservedFrom = from;
  pending.reservedTo = to;
  return true;
}

// A file that has grown large gathers into the large buffer (an empty
// buffer only; without memory for it, the small one goes on).
void GrowBuffer(WriteBehind& pending) noexcept {
  if (pending.capacity >= kWriteBehindLargeBytes) return;
  std::unique_ptr<char[]> large(new (std::nothrow) char[kWriteBehindLargeBytes]);
  if (!large) return;
  pending.data = std::move(large);
  pending.capacity = kWriteBehindLargeBytes;
}

// Whether a buffer starting at `at` may be gathered where no room is
// allocated for it: the file can't reach the size limit with it, and the
// file system has the margin free beyond it.
bool SafeToGather(int fd, std::uint64_t at, std::size_t buffer, std::uint64_t sizeLimit) noexcept {
  if (at + buffer > sizeLimit) return false;
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return false;
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const std::uint64_t margin = g_freeMargin.load(std::memory_order_relaxed);
  if (unit == 0) return false;
  if (info.f_bavail > UINT64_MAX / unit) return true;
  return static_cast<std::uint64_t>(info.f_bavail) * unit >= margin + buffer;
}

}  // namespace

ServerStatus FlushWriteBehind(int fd, WriteBehind* pending) noexcept {
  if (pending == nullptr || pending->size == 0) return NO_ERROR;
  std::size_t done = 0;
  const ServerStatus status = WriteAll(fd, pending->data.get(), pending->size, done);
  pending->size = 0;
  // After a failure the file no longer holds what the writes before said;
  // nothing more is gathered on top of that.
  if (status != NO_ERROR) pending->writeThrough = true;
  return status;
}

ServerStatus ReleaseWriteBehind(int fd, WriteBehind* pending) noexcept {
  const ServerStatus status = FlushWriteBehind(fd, pending);
  if (pending != nullptr) GiveBackRoomPastEnd(fd, pending->triedTo);
  delete pending;
  return status;
}

ServerStatus WriteGathered(HANDLE file, int fd, WriteBehind* pending, bool mayReserve,
                           const char* data, std::size_t bytes, std::size_t& done) noexcept {
  done = 0;
  if (bytes == 0) return NO_ERROR;
  if (pending == nullptr && bytes < kWriteBehindBytes) {
    // First small write on this handle: give it a buffer, if memory allows.
    auto* fresh = new (std::nothrow) WriteBehind;
    if (fresh != nullptr) {
      fresh->data.reset(new (std::nothrow) char[kWriteBehindBytes]);
      fresh->capacity = kWriteBehindBytes;
      fresh->canReserve = mayReserve;
      // Only a regular file open for writing gathers: a device or pipe takes
      // its writes one by one, and a read-only handle must refuse each at once.
      struct stat info {};
      const int mode = ::fcntl(fd, F_GETFL);
      fresh->writeThrough = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || mode < 0 ||
                            (mode & O_ACCMODE) == O_RDONLY;
      rlimit limit{};
      fresh->sizeLimit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<std::uint64_t>(limit.rlim_cur)
                             : UINT64_MAX;
      if (!fresh->data || !AttachWriteBehind(file, fresh)) {
        delete fresh;
      } else {
        pending = fresh;
      }
    }
  }
  if (pending == nullptr || pending->writeThrough) return WriteAll(fd, data, bytes, done);
  if (pending->size + bytes > pending->capacity ||
      (pending->size > 0 && NowMs() - pending->startedMs > kWriteBehindMaxAgeMs)) {
    const ServerStatus status = FlushWriteBehind(fd, pending);
    if (status != NO_ERROR) return status;
  }
  if (pending->size == 0) {
    // Looked at afresh for every buffer: the disk may fill up meanwhile.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && static_cast<std::uint64_t>(at) >= kReserveFromBytes) GrowBuffer(*pending);
    if (bytes >= pending->capacity) return WriteAll(fd, data, bytes, done);
    if (at < 0 || (!InReservedRoom(fd, *pending, static_cast<std::uint64_t>(at)) &&
                   !SafeToGather(fd, static_cast<std::uint64_t>(at), pending->capacity, pending->sizeLimit))) {
      return WriteAll(fd, data, bytes, done);
    }
    pending->startedMs = NowMs();
  }
  std::memcpy(pending->data.get() + pending->size, data, bytes);
  pending->size += bytes;
  if (pending->size == pending->capacity) {
    const ServerStatus status = FlushWriteBehind(fd, pending);
    if (status != NO_ERROR) return status;
  }
  done = bytes;
  return NO_ERROR;
}

}  // namespace kernel

void SetWriteBehindMarginForTesting(std::uint64_t bytes) noexcept {
  kernel::g_freeMargin.store(bytes, std::memory_order_relaxed);
}
