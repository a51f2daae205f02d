/*
 * Tests how failures are reported: the mapping from errno to status codes, and the last-error
 * value kept for each thread. The mapping is compared with literal numbers, so a changed constant
 * in the kernel header can't change both sides unnoticed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "kernel/kernel.h"

namespace {

struct ErrnoCase {
  int error = 0;
  ServerStatus status = NO_ERROR;
};

TEST(StatusFromErrno, MapsEachKnownErrno) {
  // Several errno values share a status, as EMFILE and ENFILE share 4, so the mapping can't be
  // reversed. ENOTSUP and EOPNOTSUPP are the same number on Linux but may differ elsewhere, hence
  // both rows.
  const ErrnoCase cases[] = {
      {.error = ENOENT, .status = 2},
      {.error = ENOTDIR, .status = 3},
      {.error = EMFILE, .status = 4},
      {.error = ENFILE, .status = 4},
      {.error = EACCES, .status = 5},
      {.error = EPERM, .status = 5},
      {.error = EROFS, .status = 5},
      {.error = EISDIR, .status = 5},
      {.error = ELOOP, .status = 5},
      {.error = EBADF, .status = 6},
      {.error = ENOMEM, .status = 8},
      {.error = EEXIST, .status = 80},
      {.error = EINVAL, .status = 87},
      {.error = ENOSPC, .status = 112},
      {.error = EDQUOT, .status = 112},
      {.error = EFBIG, .status = 223},
      {.error = ENAMETOOLONG, .status = 206},
      {.error = EADDRINUSE, .status = 32},
      {.error = ENOTSUP, .status = 50},
      {.error = EOPNOTSUPP, .status = 50},
      {.error = ECONNRESET, .status = 1229},
      {.error = EPIPE, .status = 1229},
      {.error = ENOTCONN, .status = 1229},
      {.error = ETIMEDOUT, .status = 1460},
      {.error = EAGAIN, .status = 997},
      {.error = ENOTEMPTY, .status = 145},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(StatusFromErrno(c.error), c.status) << "errno " << c.error;
  }
}

TEST(StatusFromErrno, UnknownErrnoIsAFailureNeverSuccess) {
  // Even 0 gives a failure, because a caller that asks has already seen a call fail. EDOM and
  // ECHILD are real errno values that get the general status.
  for (int error : {0, -1, 9999, EDOM, ECHILD}) {
    EXPECT_EQ(StatusFromErrno(error), ERROR_GEN_FAILURE) << "errno " << error;
  }
}

TEST(LastError, BelongsToTheThreadThatSetIt) {
  SetLastError(ERROR_DISK_FULL);
  // Starts at a value other than NO_ERROR, so the check below can pass only if the thread wrote
  // it.
  ServerStatus seenByOther = 12345;
  ServerStatus setByOther = 0;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    setByOther = GetLastError();
  });
  // The join makes the thread's writes visible here and keeps the reads below from racing with
  // them.
  other.join();
  EXPECT_EQ(seenByOther, NO_ERROR);
  EXPECT_EQ(setByOther, ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

}  // namespace
