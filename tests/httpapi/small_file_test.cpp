// The bounded reader of the files the engine reads whole (bindings file,
// certificates, keys): what it takes and what it refuses, and that nothing
// it refuses can hold it up (a FIFO that blocked would hang the test until
// its timeout) or make it read past its bound.
#include "httpapi/io/small_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using httpapi::FileBytes;
using httpapi::ReadSmallFile;
using httpapi::SmallFileResult;

class SmallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "echo-small-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& name : made_) unlink(name.c_str());
    rmdir((dir_ + "/dir").c_str());
    rmdir(dir_.c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    made_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(SmallFileTest, TakesRegularFilesUpToTheBoundAndRefusesEverythingElse) {
  constexpr std::size_t kLimit = 64;
  const std::string exact(kLimit, 'x');
  const std::string content("line one\nline two\n\0binary\xff", 26);  // a NUL and a high byte too
  const std::string regular = Write("regular", content, 0640);
  Write("empty", "");
  Write("exact", exact);
  Write("over", exact + "y");
  const std::string sparse = Write("sparse", "");
  ASSERT_EQ(truncate(sparse.c_str(), 1LL << 30), 0);  // a 1 GiB hole: nothing to read, far too large
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // nobody ever writes to it
  made_.push_back(Path("fifo"));

  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    SmallFileResult result;
    int error;              // the errno it reports
    std::string bytes;      // what it read, when Ok
  } cases[] = {
      {"a regular file", regular, kLimit, SmallFileResult::Ok, 0, content},
      {"an empty file", Path("empty"), kLimit, SmallFileResult::Ok, 0, ""},
      {"exactly the bound", Path("exact"), kLimit, SmallFileResult::Ok, 0, exact},
      {"one byte past the bound", Path("over"), kLimit, SmallFileResult::TooLarge, 0, ""},
      {"a sparse file of 1 GiB", sparse, 1 << 20, SmallFileResult::TooLarge, 0, ""},
      {"a directory", Path("dir"), kLimit, SmallFileResult::NotRegular, 0, ""},
      {"a FIFO without a writer", Path("fifo"), kLimit, SmallFileResult::NotRegular, 0, ""},
      {"/dev/zero", "/dev/zero", kLimit, SmallFileResult::NotRegular, 0, ""},
      {"/dev/null", "/dev/null", kLimit, SmallFileResult::NotRegular, 0, ""},
      {"no such file", Path("absent"), kLimit, SmallFileResult::Missing, ENOENT, ""},
      {"a file as a folder", regular + "/x", kLimit, SmallFileResult::Missing, ENOTDIR, ""},
      // Files that say they are empty and are not: read as they come, to
      // the bound and no further.
      {"a /proc file within the bound", "/proc/self/stat", 1 << 20, SmallFileResult::Ok, 0, ""},
      {"a /proc file past the bound", "/proc/self/maps", 10, SmallFileResult::TooLarge, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBytes bytes;
    int error = -1;
    mode_t mode = 0;
    EXPECT_EQ(ReadSmallFile(c.path.c_str(), c.limit, &bytes, &error, &mode), c.result);
    EXPECT_EQ(error, c.error);
    if (c.result == SmallFileResult::Ok && c.path.rfind("/proc/", 0) == 0) {
      EXPECT_GT(bytes.size(), 0u);
      EXPECT_LE(bytes.size(), c.limit);
      EXPECT_EQ(bytes.view().rfind(std::to_string(getpid()) + " (", 0), 0u) << bytes.view();
    } else if (c.result == SmallFileResult::Ok) {
      EXPECT_EQ(bytes.view(), c.bytes);
    } else {
      EXPECT_EQ(bytes.size(), 0u);
      EXPECT_EQ(bytes.data(), nullptr);
    }
  }
  // The mode is the file's own, for the warning about keys others can read.
  FileBytes bytes;
  int error = 0;
  mode_t mode = 0;
  ASSERT_EQ(ReadSmallFile(regular.c_str(), kLimit, &bytes, &error, &mode), SmallFileResult::Ok);
  EXPECT_TRUE(S_ISREG(mode));
  EXPECT_EQ(mode & 07777, 0640u);
}

TEST_F(SmallFileTest, ANewReadReplacesTheBytesAndClearForgetsThem) {
  const std::string first = Write("first", "the first file's bytes");
  const std::string second = Write("second", "second");
  FileBytes bytes;
  int error = 0;
  ASSERT_EQ(ReadSmallFile(first.c_str(), 1024, &bytes, &error), SmallFileResult::Ok);
  EXPECT_EQ(bytes.view(), "the first file's bytes");
  ASSERT_EQ(ReadSmallFile(second.c_str(), 1024, &bytes, &error), SmallFileResult::Ok);
  EXPECT_EQ(bytes.view(), "second");
  // A refused read leaves nothing of what was there before.
  EXPECT_EQ(ReadSmallFile(dir_.c_str(), 1024, &bytes, &error), SmallFileResult::NotRegular);
  EXPECT_EQ(bytes.size(), 0u);
  ASSERT_EQ(ReadSmallFile(second.c_str(), 1024, &bytes, &error), SmallFileResult::Ok);
  FileBytes moved(std::move(bytes));
  EXPECT_EQ(moved.view(), "second");
  EXPECT_EQ(bytes.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  moved.Clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.data(), nullptr);
}

}  // namespace
