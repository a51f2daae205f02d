#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "kernel/kernel.h"

namespace {

struct ErrnoCase {
  int error;
  ServerStatus status;
};

TEST(StatusFromErrno, MapsEachKnownErrno) {
  const ErrnoCase cases[] = {
      {ENOENT, 2},     {ENOTDIR, 3},      {EMFILE, 4},       {ENFILE, 4},
      {EACCES, 5},     {EPERM, 5},        {EROFS, 5},        {EISDIR, 5},
      {ELOOP, 5},      {EBADF, 6},        {ENOMEM, 8},       {EEXIST, 80},
      {EINVAL, 87},    {ENOSPC, 112},     {EDQUOT, 112},     {ENAMETOOLONG, 206},
      {EADDRINUSE, 32}, {ENOTSUP, 50},    {EOPNOTSUPP, 50},  {ECONNRESET, 1229},
      {EPIPE, 1229},   {ENOTCONN, 1229},  {ETIMEDOUT, 1460}, {EAGAIN, 997},
      {ENOTEMPTY, 145},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(StatusFromErrno(c.error), c.status) << "errno " << c.error;
  }
}

TEST(StatusFromErrno, UnknownErrnoIsAFailureNeverSuccess) {
  for (int error : {0, -1, 9999, EDOM, ECHILD}) {
    EXPECT_EQ(StatusFromErrno(error), ERROR_GEN_FAILURE) << "errno " << error;
  }
}

TEST(LastError, BelongsToTheThreadThatSetIt) {
  SetLastError(ERROR_DISK_FULL);
  ServerStatus seenByOther = 12345;
  ServerStatus setByOther = 0;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
    setByOther = GetLastError();
  });
  other.join();
  EXPECT_EQ(seenByOther, NO_ERROR);
  EXPECT_EQ(setByOther, ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

}  // namespace
