/*
 * Tests two start-up helpers: one converts the argument vector to UTF-16 in a single heap block,
 * the other reopens closed standard descriptors on /dev/null. The second test really closes
 * descriptors, so it runs in a forked child that reports by exit status: 0 for success, 10 to 15
 * for the check that failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kernel/kernel.h"
#include "kernel/kernel_testing.h"

namespace {

TEST(ConvertArgumentsToWide, OneBlockWithPointersAndTexts) {
  char arg0[] = "echo_server";
  char arg1[] = "http://127.0.0.1:8080/";
  // The accented letter takes two bytes but one UTF-16 unit, the emoji four bytes and two units,
  // so byte counts and unit counts differ.
  char arg2[] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  // 0xFF occurs in no valid UTF-8. The argument is kept with U+FFFD in its place; the call doesn't
  // fail.
  char arg3[] = "bad\xFFtail";
  char arg4[] = "";
  char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
  PWSTR* wide = nullptr;
  ASSERT_EQ(ConvertArgumentsToWide(5, argv, &wide), NO_ERROR);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide[0]), u"echo_server");
  EXPECT_EQ(std::u16string(wide[1]), u"http://127.0.0.1:8080/");
  EXPECT_EQ(std::u16string(wide[2]), u"caf\u00E9 \U0001F600");
  EXPECT_EQ(std::u16string(wide[3]), u"bad\uFFFDtail");
  EXPECT_EQ(std::u16string(wide[4]), u"");
  EXPECT_EQ(wide[5], nullptr);
  // Pointers and texts share the block, so this one call frees them all and no wide[i] may be used
  // afterwards.
  EXPECT_EQ(HeapFree(GetProcessHeap(), 0, wide), TRUE);
}

TEST(ConvertArgumentsToWide, NoArgumentsGiveJustTheTerminator) {
  char* argv[] = {nullptr};
  PWSTR* wide = nullptr;
  ASSERT_EQ(ConvertArgumentsToWide(0, argv, &wide), NO_ERROR);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide[0], nullptr);
  HeapFree(GetProcessHeap(), 0, wide);
}

TEST(ConvertArgumentsToWide, FailedAllocationIsReported) {
  char arg0[] = "echo_server";
  char* argv[] = {arg0, nullptr};
  PWSTR* wide = reinterpret_cast<PWSTR*>(argv);  // must be overwritten
  InjectKernelFault(KernelFault::HeapAlloc, 0, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ConvertArgumentsToWide(1, argv, &wide), ERROR_NOT_ENOUGH_MEMORY);
  // These tests have no fixture to disarm the fault for them.
  ClearKernelFaults();
  EXPECT_EQ(wide, nullptr);
}

// In a child, so the test runner's own descriptors are never touched.
TEST(ReserveStandardDescriptors, ReopensClosedOnesOnDevNull) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct stat null {};
    if (::stat("/dev/null", &null) != 0) ::_exit(10);
    // dup takes the lowest free number. The same number must come back after the call, or a
    // descriptor was left open.
    const int lowestFree = ::dup(1);
    ::close(lowestFree);
    ::close(0);
    ::close(2);
    ReserveStandardDescriptors();
    for (int fd : {0, 2}) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) ::_exit(11);
      // Compares device numbers, which identify /dev/null whatever path it was opened by.
      if (info.st_rdev != null.st_rdev || !S_ISCHR(info.st_mode)) ::_exit(12);
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) ::_exit(13);
    }
    // An open descriptor is left as it was, and nothing stray stays open.
    struct stat out {};
    if (::fstat(1, &out) != 0) ::_exit(14);
    const int nowLowest = ::dup(1);
    if (nowLowest != lowestFree) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
