/*
 * Tests GetTempFileNameW in both modes: with number 0 it searches for a free number and creates
 * the file, with a given number it only builds the name. The search goes on from where the last
 * one ended, across tests too. A test that must know the next number therefore makes one name
 * first or sets the start. Expected names are built here from prefix, hex digits and ".TMP", and
 * are occupied beforehand to steer the search.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/kernel_testing.h"
#include "temp_dir.h"

namespace {

std::string Hex(UINT number) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", number);
  return text;
}

// Steps through 1 to 0xFFFF and skips 0, which as an argument asks for a search. After(0xFFFE) is
// 0xFFFF, and After(0xFFFF) is 0 + 1 = 1.
UINT After(UINT number) { return number % 0xFFFF + 1; }

// The unique part of `name` when it is exactly `start` + 1 to 4 upper-case
// hex digits + ".TMP"; "" otherwise. (No std::regex: GCC 12 warns inside it
// under the sanitizers, and warnings are errors.)
std::string UniquePart(const std::string& name, const std::string& start) {
  const std::string suffix = ".TMP";
  // The size test guarantees at least one digit and keeps start and suffix from overlapping, so
  // the length given to substr below can't wrap. For start "/Q" the minimum is 2 + 1 + 4 = 7, the
  // size of "/Q1.TMP".
  if (name.size() < start.size() + 1 + suffix.size() || !name.starts_with(start) ||
      !name.ends_with(suffix)) {
    return "";
  }
  const std::string digits = name.substr(start.size(), name.size() - start.size() - suffix.size());
  if (digits.size() > 4) return "";
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return "";
  }
  return digits;
}

class TempNameTest : public TempDirTest {
 protected:
  void TearDown() override {
    ClearKernelFaults();
    TempDirTest::TearDown();
  }
  // Makes a name under the test directory; "" when it failed.
  std::string Make(UINT* number = nullptr, PCWSTR prefix = u"New") {
    WCHAR name[MAX_PATH];
    const UINT got = GetTempFileNameW(Wide(dir_).c_str(), prefix, 0, name);
    if (number != nullptr) *number = got;
    // After a failure the buffer may still be uninitialized, so it is read only on success.
    return got == 0 ? std::string() : Narrow(name);
  }
};

TEST_F(TempNameTest, NameShapeAndEmptyOwnerOnlyFile) {
  // With no mask, the mode on disk is the one the function asked for, so 0600 below is its own
  // choice.
  UmaskScope noMask(0);
  UINT number = 0;
  const std::string name = Make(&number);
  ASSERT_NE(number, 0u);
  EXPECT_LE(number, 0xFFFFu);
  const std::string unique = UniquePart(name, dir_ + "/New");
  ASSERT_FALSE(unique.empty()) << name;
  EXPECT_EQ(unique, Hex(number));
  // The digits aren't padded: 0x1F is written as 1F, not 001F.
  EXPECT_NE(unique[0], '0');
  struct stat info {};
  ASSERT_EQ(::lstat(name.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TempNameTest, EachCallMakesAnotherFile) {
  std::set<std::string> names;
  std::set<UINT> numbers;
  for (int i = 0; i < 50; ++i) {
    UINT number = 0;
    const std::string name = Make(&number);
    ASSERT_FALSE(name.empty());
    names.insert(name);
    numbers.insert(number);
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(numbers.size(), 50u);
  for (const std::string& name : names) EXPECT_TRUE(Exists(name)) << name;
}

TEST_F(TempNameTest, TakenNamesAreSkippedAndLeftAlone) {
  UINT first = 0;
  ASSERT_FALSE(Make(&first).empty());
  // Occupy the next few numbers: regular files, a directory and symbolic
  // links, one of them dangling (exclusive creation must not make its target).
  UINT number = first;
  // The loop leaves `number` at the sixth taken value. If `first` is 0x10, then 0x11 to 0x16 are
  // occupied and the next call must return 0x17.
  std::vector<std::string> taken;
  for (int i = 0; i < 6; ++i) {
    number = After(number);
    taken.push_back(Path("New" + Hex(number) + ".TMP"));
  }
  WriteWhole(taken[0], "mine");
  WriteWhole(taken[1], "mine too");
  ASSERT_EQ(::mkdir(taken[2].c_str(), 0700), 0);
  WriteWhole(Path("victim"), "precious");
  ASSERT_EQ(::symlink(Path("victim").c_str(), taken[3].c_str()), 0);
  ASSERT_EQ(::symlink(Path("planted-target").c_str(), taken[4].c_str()), 0);
  WriteWhole(taken[5], "");

  UINT next = 0;
  const std::string name = Make(&next);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(next, After(number));
  EXPECT_EQ(ReadWhole(taken[0]), "mine");
  EXPECT_EQ(ReadWhole(taken[1]), "mine too");
  EXPECT_EQ(ReadWhole(Path("victim")), "precious");
  EXPECT_FALSE(Exists(Path("planted-target")));
}

// Every number but one taken: the search has to wrap past 0xFFFF (skipping
// 0) to find it; with that one taken too, it gives up.
TEST_F(TempNameTest, SearchWrapsAroundAndGivesUpWhenAllAreTaken) {
  UINT first = 0;
  const std::string firstName = Make(&first);
  ASSERT_FALSE(firstName.empty());
  // Removing the file frees its number again, while the search position stays just behind it.
  ASSERT_EQ(::unlink(firstName.c_str()), 0);
  // The next search starts just after `first`, so `first` itself, left
  // free, is the very last number it reaches.
  const UINT lastReached = first;
  // Creates 65534 files, one for each number but the free one. O_EXCL makes a name that already
  // exists show up as a failure.
  for (UINT number = 1; number <= 0xFFFF; ++number) {
    if (number == lastReached) continue;
    const int fd = ::open(Path("New" + Hex(number) + ".TMP").c_str(),
                          O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << number;
    ::close(fd);
  }
  UINT found = 0;
  EXPECT_EQ(Make(&found), Path("New" + Hex(lastReached) + ".TMP"));
  EXPECT_EQ(found, lastReached);
  WCHAR name[MAX_PATH];
  SetLastError(NO_ERROR);
  // The Make above took the last free name, so the search has to end after a full round instead of
  // going on forever.
  EXPECT_EQ(GetTempFileNameW(Wide(dir_).c_str(), u"New", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(TempNameTest, ThreadsNeverShareAName) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::mutex lock;
  std::set<std::string> names;
  int failures = 0;
  std::vector<std::thread> threads;
  const std::u16string dir = Wide(dir_);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        WCHAR name[MAX_PATH];
        const UINT got = GetTempFileNameW(dir.c_str(), u"New", 0, name);
        // Taken only after the call, so the searches really overlap; locking earlier would run
        // them one by one. The lock protects the set and the failure count.
        std::lock_guard<std::mutex> guard(lock);
        if (got == 0) {
          ++failures;
        } else {
          names.insert(Narrow(name));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(TempNameTest, PrefixIsCutToThreeCharacters) {
  // A leftover "def" would be taken for digits and rejected, because UniquePart accepts only
  // upper-case ones. Shorter prefixes, the empty one included, are used as they are and not
  // padded.
  EXPECT_NE(UniquePart(Make(nullptr, u"Abcdef"), dir_ + "/Abc"), "");
  EXPECT_NE(UniquePart(Make(nullptr, u""), dir_ + "/"), "");
  EXPECT_NE(UniquePart(Make(nullptr, u"Q"), dir_ + "/Q"), "");
}

TEST_F(TempNameTest, RemovedDirectoryFails) {
  const std::u16string gone = Wide(dir_ + "/gone");
  ASSERT_EQ(::mkdir(Path("gone").c_str(), 0700), 0);
  ASSERT_EQ(::rmdir(Path("gone").c_str()), 0);
  // Filled beforehand to show that a failed call leaves the caller's buffer alone.
  WCHAR name[MAX_PATH] = u"untouched";
  SetLastError(NO_ERROR);
  EXPECT_EQ(GetTempFileNameW(gone.c_str(), u"New", 0, name), 0u);
  // StatusFromErrno turns a plain ENOENT into 2, file not found; a missing directory has to be
  // reported as a missing path instead.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(std::u16string(name), u"untouched");
}

TEST_F(TempNameTest, FileInPlaceOfTheDirectoryFails) {
  WriteWhole(Path("plain"), "");
  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(WidePath("plain").c_str(), u"New", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);  // ENOTDIR
}

// With a number given, only the name is made, so the length limit can be
// probed exactly: "<dir>/New" + "ABC" + ".TMP" and a terminator.
TEST_F(TempNameTest, NameMustFitMaxPath) {
  WCHAR name[MAX_PATH];
  const std::size_t fixed = 1 + 3 + 3 + 4 + 1;  // '/', prefix, digits, ".TMP", terminator
  // If MAX_PATH is 260, as on Windows, this is 248 characters, and 248 + 12 fills the buffer
  // exactly. No such directory has to exist, since nothing is created.
  const std::u16string fits(MAX_PATH - fixed, u'd');
  EXPECT_EQ(GetTempFileNameW(fits.c_str(), u"New", 0xABC, name), 0xABCu);
  EXPECT_EQ(kernel::WideLength(name) + 1, MAX_PATH);
  const std::u16string tooLong = fits + u"d";
  SetLastError(NO_ERROR);
  EXPECT_EQ(GetTempFileNameW(tooLong.c_str(), u"New", 0xABC, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  const std::u16string farTooLong(400, u'd');
  EXPECT_EQ(GetTempFileNameW(farTooLong.c_str(), u"New", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// A name this function makes fits MAX_PATH whatever number it gets, or the
// call fails whatever number is next: near the limit the outcome is the
// directory's alone, not the counter's.
TEST_F(TempNameTest, AMadeNameNearMaxPathDependsOnTheDirectoryAlone) {
  // Counts four digits even when the number has fewer. With MAX_PATH at 260 the longest usable
  // directory is 260 - 13 = 247 characters; at 248 a one-digit name would still fit, but the call
  // must fail all the same.
  const std::size_t widest = 1 + 3 + 4 + 4 + 1;  // '/', prefix, 4 digits, ".TMP", terminator
  struct Case {
    const char* name;
    std::size_t dirLength;
    UINT start;     // where the search starts
    bool made;
  } cases[] = {
      {.name = "the widest name fits, from four digits on to one", .dirLength = MAX_PATH - widest,
       .start = 0xFFF8, .made = true},
      {.name = "one character more, from one digit on to two", .dirLength = MAX_PATH - widest + 1, .start = 1,
       .made = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pads the path to exactly dirLength, the 1 being the slash. For a dir_ of 20 characters and a
    // target of 247, that is 226 letters. The test directory's own path must be shorter than the
    // target.
    const std::string dir = dir_ + "/" + std::string(c.dirLength - dir_.size() - 1, c.made ? 'f' : 'l');
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    SetTempNameStartForTesting(c.start);
    // Twenty calls are enough to cross a change of width: from 0xFFF8 at most eight numbers are
    // left before the wrap to 1, and counting from 1, the sixteenth number is 0x10.
    for (int call = 0; call < 20; ++call) {
      WCHAR name[MAX_PATH];
      SetLastError(NO_ERROR);
      const UINT got = GetTempFileNameW(Wide(dir).c_str(), u"New", 0, name);
      EXPECT_EQ(got != 0, c.made) << "call " << call;
      if (!c.made) {
        EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
      }
    }
    // Counted on disk, so a refused call that had already created its file would be noticed.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.made ? 20u : 0u);
  }
}

TEST_F(TempNameTest, GivenNumberMakesTheNameOnly) {
  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameW(Wide(dir_ + "/").c_str(), u"New", 0x1F, name), 0x1Fu);
  EXPECT_EQ(Narrow(name), dir_ + "/New1F.TMP");  // no doubled separator
  EXPECT_FALSE(Exists(Narrow(name)));
  // The result is the number as given, but the name holds 0x12345 & 0xFFFF = 0x2345, so a name
  // can't be rebuilt from the result without the mask.
  EXPECT_EQ(GetTempFileNameW(Wide(dir_).c_str(), u"New", 0x12345, name), 0x12345u);
  EXPECT_EQ(Narrow(name), dir_ + "/New2345.TMP");  // the low 16 bits only
}

TEST_F(TempNameTest, BadArgumentsAndInjectedFailure) {
  WCHAR name[MAX_PATH];
  const std::u16string dir = Wide(dir_);
  EXPECT_EQ(GetTempFileNameW(nullptr, u"New", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), nullptr, 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), u"New", 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // 0xDC01 is a low surrogate without its partner. WideToUtf8 would replace it with U+FFFD, which
  // names another directory, so the path is refused.
  EXPECT_EQ(GetTempFileNameW((dir + u"/\xDC01").c_str(), u"New", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  InjectKernelFault(KernelFault::GetTempFileName, 0, ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetTempFileNameW(dir.c_str(), u"New", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The injected failure must leave no file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // Succeeds without a call to ClearKernelFaults: a fault armed without a count fails one call
  // only.
  EXPECT_NE(GetTempFileNameW(dir.c_str(), u"New", 0, name), 0u);
}

}  // namespace
