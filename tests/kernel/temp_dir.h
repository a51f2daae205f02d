// temp_dir.h — a fresh directory per test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/text.h"

using testsupport::Narrow;
using testsupport::Wide;

// A file that can't be opened reads as "", just like an empty one; Exists tells them apart.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// lstat doesn't follow links, so a dangling symbolic link counts as existing.
inline bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kernel-test-XXXXXX").string();
    // mkdtemp writes the chosen letters over the X's, so it needs a modifiable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may have taken rights away from the directory, and without them its entries can't be
    // removed.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string WidePath(const std::string& name) const { return Wide(Path(name)); }

  std::string dir_;
};

// Sets the umask for one test, so a created file's mode is exactly the one
// the kernel asked for.
class UmaskScope {
 public:
  // The umask belongs to the whole process, so other threads creating files are affected too.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};
