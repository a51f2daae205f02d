// status.cpp — errno to platform status, and the per-thread last error.
#include <cerrno>

#include "kernel/kernel.h"

namespace {

struct ErrnoStatus {
  int error;
  ServerStatus status;
};

// The one list; add an errno here rather than mapping it at a call site.
constexpr ErrnoStatus kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {ELOOP, ERROR_ACCESS_DENIED},   // a link where a file must be
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    // Past the process's file size limit: the disk may have room to spare.
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EADDRINUSE, ERROR_SHARING_VIOLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
#if EOPNOTSUPP != ENOTSUP
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
#endif
    {ECONNRESET, ERROR_CONNECTION_INVALID},
    {EPIPE, ERROR_CONNECTION_INVALID},
    {ENOTCONN, ERROR_CONNECTION_INVALID},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    // "Not now, come back later": the nearest platform meaning is an
    // operation still pending.
    {EAGAIN, ERROR_IO_PENDING},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, ERROR_IO_PENDING},
#endif
    {EINTR, ERROR_OPERATION_ABORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_GEN_FAILURE},
};

thread_local ServerStatus t_lastError = NO_ERROR;

}  // namespace

ServerStatus StatusFromErrno(int error) noexcept {
  for (const ErrnoStatus& entry : kErrnoTable) {
    if (entry.error == error) return entry.status;
  }
  return ERROR_GEN_FAILURE;
}

ServerStatus GetLastError() noexcept { return t_lastError; }

void SetLastError(ServerStatus status) noexcept { t_lastError = status; }
