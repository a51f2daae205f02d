// server_test.h — the fixture every unit test of the program's own code
// uses: a fresh scripted API, the console captured in memory and a fresh
// working directory, so temporary files can be seen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/doubles/httpapi_double.h"

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Everything the program printed so far, as the bytes it wrote.
  std::string Console() const;
  // From now until the test ends, standard error (descriptor 2) goes to
  // memory, where StandardError() reads it. Only tests that look at it
  // capture it, so a sanitizer's report still reaches the terminal.
  void CaptureStandardError();
  std::string StandardError() const;
  // Names in the working directory (it may have been removed: then none).
  std::vector<std::string> WorkDirFiles() const;
  // Descriptors the process has open now.
  static std::size_t OpenDescriptorCount();
  // Removes the working directory under the test's feet.
  void RemoveWorkDir();

  httpapi_double::Script& script() { return httpapi_double::script(); }

 private:
  static std::vector<std::string> WorkDirFilesIn(const std::string& dirName);
  static std::string ReadAll(int fd);

  int consoleFd_ = -1;
  int previousConsole_ = -1;
  int errorFd_ = -1;
  int savedError_ = -1;
  std::string startDir_;
  std::string workDir_;
};
