// files.cpp — opening, writing, reading and deleting files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kernel/internal.h"

namespace {

ServerStatus NarrowName(PCWSTR fileName, std::string& out) noexcept {
  if (fileName == nullptr) return ERROR_INVALID_PARAMETER;
  return kernel::NarrowFileName(std::u16string_view(fileName, kernel::WideLength(fileName)), out);
}

// open(2) flags for an access mask and disposition, or a status.
ServerStatus OpenFlags(ULONG access, ULONG disposition, int& flags) noexcept {
  if ((access & ~(GENERIC_READ | GENERIC_WRITE)) != 0) return ERROR_INVALID_PARAMETER;
  const bool reads = (access & GENERIC_READ) != 0;
  const bool writes = (access & GENERIC_WRITE) != 0;
  flags = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  // Truncating through a read-only descriptor is undefined on Linux.
  if ((flags & O_TRUNC) != 0 && !writes) return ERROR_INVALID_PARAMETER;
  // Non-blocking only for the open itself: a FIFO planted at the name would
  // otherwise block here until some writer or reader came along.
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  return NO_ERROR;
}

int OpenRetrying(const std::string& name, int flags) noexcept {
  int fd = -1;
  do {
    fd = ::open(name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Only a regular file may be used: a FIFO, device or directory at the name
// is refused. Then the descriptor goes back to blocking mode (`flags` are
// the ones it was opened with) and, if asked, the file is emptied.
//
// Truncation is done here rather than by O_TRUNC, and only when the file
// holds data: an O_TRUNC open of a file, even an empty one, makes ext4 start
// writing the file's data to disk when it is closed, which costs a spooled
// body a disk write it never needed (the file is deleted right after).
ServerStatus CheckRegular(int fd, int flags, bool truncate) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return StatusFromErrno(errno);
  if (truncate && info.st_size != 0 && ::ftruncate(fd, 0) != 0) return StatusFromErrno(errno);
  return NO_ERROR;
}

}  // namespace

namespace kernel {

ServerStatus NarrowFileName(std::u16string_view wide, std::string& out) noexcept {
  if (WideToUtf8Strict(wide, out)) return NO_ERROR;
  // The strict form fails for a bad name or for memory; tell them apart.
  std::string probe;
  return WideToUtf8(wide, probe) ? ERROR_INVALID_NAME : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace kernel

HANDLE CreateFileW(PCWSTR fileName, ULONG desiredAccess, ULONG shareMode,
                   SECURITY_ATTRIBUTES* security, ULONG creationDisposition,
                   ULONG /*flagsAndAttributes*/, HANDLE templateFile) noexcept {
  if (security != nullptr || templateFile != nullptr) {
    return kernel::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  int flags = 0;
  ServerStatus status = OpenFlags(desiredAccess, creationDisposition, flags);
  if (status != NO_ERROR) return kernel::Fail(status, INVALID_HANDLE_VALUE);
  std::string name;
  status = NarrowName(fileName, name);
  if (status != NO_ERROR) return kernel::Fail(status, INVALID_HANDLE_VALUE);
  if (kernel::FaultFires(KernelFault::CreateFile, &status)) {
    return kernel::Fail(status, INVALID_HANDLE_VALUE);
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  const int fd = OpenRetrying(name, flags);
  if (fd < 0) {
    // ENXIO: a FIFO with no reader, opened for writing without blocking.
    return kernel::Fail(errno == ENXIO ? ERROR_ACCESS_DENIED : StatusFromErrno(errno),
                        INVALID_HANDLE_VALUE);
  }
  status = CheckRegular(fd, flags, truncate);
  if (status != NO_ERROR) {
    ::close(fd);
    return kernel::Fail(status, INVALID_HANDLE_VALUE);
  }
  // A file this open made or emptied, which others may not write meanwhile,
  // is this handle's alone to lay out: its room may be allocated ahead.
  const bool mayReserve = (truncate || (flags & O_EXCL) != 0) && (shareMode & FILE_SHARE_WRITE) == 0;
  HANDLE handle = kernel::InsertDescriptor(fd, mayReserve);
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  SetLastError(NO_ERROR);
  return handle;
}

BOOL WriteFile(HANDLE file, const void* buffer, ULONG bytes, ULONG* written,
               OVERLAPPED* overlapped) noexcept {
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
    return kernel::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
  int fd = -1;
  kernel::WriteBehind* pending = nullptr;
  bool mayReserve = false;
  if (!kernel::LookupFile(file, &fd, &pending, &mayReserve)) return kernel::Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  ServerStatus status = NO_ERROR;
  if (kernel::FaultFires(KernelFault::WriteFile, &status)) {
    return kernel::Fail<BOOL>(status, FALSE);
  }
  std::size_t done = 0;
  const auto* data = static_cast<const char*>(buffer);
  ServerStatus shortWrite = NO_ERROR;
  if (kernel::FaultFires(KernelFault::ShortWrite, &shortWrite)) {
    // The file system took only half: what was gathered goes first.
    status = kernel::FlushWriteBehind(fd, pending);
    if (status == NO_ERROR) status = kernel::WriteAll(fd, data, bytes / 2, done);
    if (status == NO_ERROR) status = shortWrite;
  } else {
    status = kernel::WriteGathered(file, fd, pending, mayReserve, data, bytes, done);
  }
  if (written != nullptr) *written = static_cast<ULONG>(done);
  if (status != NO_ERROR) return kernel::Fail<BOOL>(status, FALSE);
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, ULONG bytes, ULONG* read,
              OVERLAPPED* overlapped) noexcept {
  if (read != nullptr) *read = 0;
  if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
    return kernel::Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  }
  int fd = -1;
  kernel::WriteBehind* pending = nullptr;
  if (!kernel::LookupFile(file, &fd, &pending)) return kernel::Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  // Reading goes on from where the writes end, so they must be on file.
  const ServerStatus status = kernel::FlushWriteBehind(fd, pending);
  if (status != NO_ERROR) return kernel::Fail<BOOL>(status, FALSE);
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return kernel::Fail<BOOL>(StatusFromErrno(errno), FALSE);
  if (read != nullptr) *read = static_cast<ULONG>(n);
  return TRUE;
}

BOOL DeleteFileW(PCWSTR fileName) noexcept {
  std::string name;
  const ServerStatus status = NarrowName(fileName, name);
  if (status != NO_ERROR) return kernel::Fail<BOOL>(status, FALSE);
  if (::unlink(name.c_str()) != 0) return kernel::Fail<BOOL>(StatusFromErrno(errno), FALSE);
  return TRUE;
}
