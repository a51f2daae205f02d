// server_test.cpp — console capture and a per-test working directory.
#include "tests/doubles/server_test.h"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "console/console.h"
#include "kernel/kernel_testing.h"

// Gives each test an empty script, an in-memory console and a private current directory, then
// undoes all three. SetUp swaps in the console descriptor and changes directory, remembering the
// old values; TearDown uses them to put the process back, since both are process-wide. Standard
// error is swapped only when a test calls CaptureStandardError.
void ServerTest::SetUp() {
  httpapi_double::Reset();
  ClearKernelFaults();
  consoleFd_ = memfd_create("console", MFD_CLOEXEC);
  ASSERT_GE(consoleFd_, 0);
  previousConsole_ = SetConsoleDescriptor(consoleFd_);

  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
  startDir_ = here;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/echo-unit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  workDir_ = pattern;
  ASSERT_EQ(chdir(workDir_.c_str()), 0);
}

// Also runs after a SetUp that stopped halfway, so each step checks for -1 or an empty path first.
// Output is pointed back before its memory file is closed.
void ServerTest::TearDown() {
  ClearKernelFaults();
  httpapi_double::Reset();
  if (savedError_ >= 0) {
    dup2(savedError_, STDERR_FILENO);
    close(savedError_);
  }
  if (errorFd_ >= 0) close(errorFd_);
  if (previousConsole_ >= 0) SetConsoleDescriptor(previousConsole_);
  if (consoleFd_ >= 0) close(consoleFd_);
  if (!startDir_.empty()) {
    EXPECT_EQ(chdir(startDir_.c_str()), 0);
  }
  if (workDir_.empty()) return;
  // rmdir accepts only an empty directory, so leftover files go first.
  for (const std::string& name : WorkDirFilesIn(workDir_)) {
    unlink((workDir_ + "/" + name).c_str());
  }
  rmdir(workDir_.c_str());
}

std::string ServerTest::ReadAll(int fd) {
  std::string bytes;
  char piece[4096];
  off_t at = 0;
  for (;;) {
    // Reading at an explicit offset leaves the shared file position alone, so the program's next
    // write still lands at the end.
    ssize_t got = pread(fd, piece, sizeof(piece), at);
    if (got <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

std::string ServerTest::Console() const { return ReadAll(consoleFd_); }

void ServerTest::CaptureStandardError() {
  ASSERT_LT(savedError_, 0) << "captured twice";
  errorFd_ = memfd_create("stderr", MFD_CLOEXEC);
  ASSERT_GE(errorFd_, 0);
  savedError_ = dup(STDERR_FILENO);
  ASSERT_GE(savedError_, 0);
  ASSERT_EQ(dup2(errorFd_, STDERR_FILENO), STDERR_FILENO);
}

std::string ServerTest::StandardError() const {
  // Read uncaptured, it would always look empty.
  if (savedError_ < 0) {
    ADD_FAILURE() << "standard error is not captured";
    return std::string();
  }
  return ReadAll(errorFd_);
}

std::vector<std::string> ServerTest::WorkDirFilesIn(const std::string& dirName) {
  std::vector<std::string> names;
  DIR* dir = opendir(dirName.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::vector<std::string> ServerTest::WorkDirFiles() const { return WorkDirFilesIn(workDir_); }

void ServerTest::RemoveWorkDir() { ASSERT_EQ(rmdir(workDir_.c_str()), 0); }

// The count includes the descriptor opendir itself uses, so compare two counts rather than relying
// on one.
std::size_t ServerTest::OpenDescriptorCount() { return WorkDirFilesIn("/proc/self/fd").size(); }
