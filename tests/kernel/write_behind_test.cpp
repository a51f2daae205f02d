// Gathered writes: whatever the sizes of the pieces, the file ends up with
// exactly the bytes written, every other use of the handle sees them, and a
// write that can't fit still fails in the WriteFile call that makes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/internal.h"
#include "kernel/kernel.h"
#include "kernel/kernel_testing.h"
#include "temp_dir.h"
#include "tests/support/pattern.h"

namespace {

// Distinct bytes, so a piece written twice, lost or out of place shows.
using testsupport::Pattern;

class WriteBehindTest : public TempDirTest {
 protected:
  HANDLE Open(const std::string& name) {
    return CreateFileW(WidePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  // Writes `sizes` as consecutive pieces; returns what the file must hold.
  static std::string WritePieces(HANDLE file, const std::vector<std::size_t>& sizes) {
    std::string all;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string piece = Pattern(sizes[i], all.size());
      ULONG written = 0;
      EXPECT_EQ(WriteFile(file, piece.data(), static_cast<ULONG>(piece.size()), &written, nullptr), TRUE)
          << "piece " << i;
      EXPECT_EQ(written, piece.size()) << "piece " << i;
      all += piece;
    }
    return all;
  }
};

struct PiecesCase {
  const char* name = "";
  std::vector<std::size_t> sizes = {};
};

std::vector<std::size_t> Repeat(std::size_t size, std::size_t count) {
  return std::vector<std::size_t>(count, size);
}

constexpr std::size_t kBuffer = kernel::kWriteBehindBytes;

const PiecesCase kPieces[] = {
    {.name = "one small piece", .sizes = {10}},
    {.name = "body-sized pieces across several buffers", .sizes = Repeat(2048, 3 * kBuffer / 2048 + 17)},
    {.name = "exactly one buffer", .sizes = Repeat(2048, kBuffer / 2048)},
    {.name = "a piece that doesn't fit what is left", .sizes = {kBuffer - 536, 1000, 3}},
    {.name = "one byte short of a buffer, then more", .sizes = {kBuffer - 1, 1, 1, kBuffer - 1}},
    {.name = "a big piece between small ones", .sizes = {100, 3 * kBuffer + 3, 100, 7}},
    {.name = "a piece of exactly the buffer size", .sizes = {5, kBuffer, 5}},
    {.name = "empty pieces in between", .sizes = {0, 300, 0, 0, 4000}},
    // Past kReserveFromBytes the handle gathers into its large buffer.
    {.name = "body-sized pieces on into the large buffer",
     .sizes = Repeat(2048, (kernel::kReserveFromBytes + 3 * kernel::kWriteBehindLargeBytes) / 2048 + 5)},
    {.name = "pieces the small buffer passes, the large one gathers",
     .sizes = {kernel::kReserveFromBytes - 100, 100, kBuffer, 7, kernel::kWriteBehindLargeBytes - 8, 1,
               kernel::kWriteBehindLargeBytes, 3}},
};

TEST_F(WriteBehindTest, FileHoldsExactlyWhatWasWritten) {
  for (const PiecesCase& c : kPieces) {
    SCOPED_TRACE(c.name);
    HANDLE file = Open("pieces");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string expected = WritePieces(file, c.sizes);
    EXPECT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(ReadWhole(Path("pieces")), expected);
  }
}

TEST_F(WriteBehindTest, AnEmptyWriteNeedsNoBuffer) {
  HANDLE file = Open("empty");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ULONG written = 7;
  EXPECT_EQ(WriteFile(file, nullptr, 0, &written, nullptr), TRUE);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(WriteFile(file, "x", 1, &written, nullptr), TRUE);
  EXPECT_EQ(WriteFile(file, nullptr, 0, &written, nullptr), TRUE);
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(ReadWhole(Path("empty")), "x");
}

TEST_F(WriteBehindTest, TheDescriptorShowsEveryByteWrittenSoFar) {
  for (const PiecesCase& c : kPieces) {
    SCOPED_TRACE(c.name);
    HANDLE file = Open("seen");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string expected = WritePieces(file, c.sizes);
    // What the HTTP layer does with a file it sends: fstat, then read by offset.
    const int fd = GetHandleDescriptor(file);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), expected.size());
    std::string back(expected.size(), '\0');
    EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, expected);
    // Writing on after that goes on at the end.
    const std::string more = WritePieces(file, {2048, 2048});
    EXPECT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(ReadWhole(Path("seen")), expected + more);
  }
}

TEST_F(WriteBehindTest, ReadingGoesOnAfterTheWrites) {
  WriteWhole(Path("mixed"), std::string(10000, 'o'));
  HANDLE file = CreateFileW(WidePath("mixed").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ULONG written = 0;
  ASSERT_EQ(WriteFile(file, "new", 3, &written, nullptr), TRUE);
  // The old bytes after the three overwritten ones, not a stale position.
  char back[5] = {};
  ULONG got = 0;
  ASSERT_EQ(ReadFile(file, back, sizeof back, &got, nullptr), TRUE);
  EXPECT_EQ(got, sizeof back);
  EXPECT_EQ(std::string(back, got), "ooooo");
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(ReadWhole(Path("mixed")).substr(0, 9), "newoooooo");
}

// On file: the size the file system itself reports, past any gathering.
std::uint64_t SizeOnFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

TEST_F(WriteBehindTest, NearAFullDiskEveryWriteReachesTheFileAtOnce) {
  // As if the file system had less free space than the margin asks for.
  SetWriteBehindMarginForTesting(UINT64_MAX / 2);
  HANDLE file = Open("tight");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::string piece = Pattern(2048, 0);
  ULONG written = 0;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    ASSERT_EQ(WriteFile(file, piece.data(), 2048, &written, nullptr), TRUE);
    EXPECT_EQ(SizeOnFile(Path("tight")), 2048 * i) << "a write that could fail must fail in place";
  }
  SetWriteBehindMarginForTesting(64u << 20);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

TEST_F(WriteBehindTest, GatheredBytesDoNotWaitLong) {
  HANDLE file = Open("aged");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ULONG written = 0;
  ASSERT_EQ(WriteFile(file, "first", 5, &written, nullptr), TRUE);
  ::usleep(200 * 1000);
  // The next write comes late: what waited goes to the file with it.
  ASSERT_EQ(WriteFile(file, "second", 6, &written, nullptr), TRUE);
  EXPECT_GE(SizeOnFile(Path("aged")), 5u);
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(ReadWhole(Path("aged")), "firstsecond");
}

// Room allocated ahead: a file past its first MiB gets its blocks before
// the writes that fill them, and what is left of them goes back at close.
class RoomAheadTest : public WriteBehindTest {
 protected:
  void SetUp() override {
    WriteBehindTest::SetUp();
    // Only where the file system allocates without writing.
    const int fd = ::open(Path("probe").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    const bool allocates = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    ::close(fd);
    if (!allocates) GTEST_SKIP() << "the file system of " << dir_ << " has no fallocate";
  }
  void TearDown() override {
    ClearKernelFaults();
    SetWriteBehindMarginForTesting(64u << 20);
    WriteBehindTest::TearDown();
  }
  // What the file system holds for the file, room ahead included.
  std::uint64_t Allocated(const std::string& name) const {
    struct stat info {};
    return ::stat(Path(name).c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
  }
  // At most the file's own blocks, with a little for the file system's
  // bookkeeping: no room left past the end.
  static std::uint64_t Tight(std::uint64_t size) { return (size + 4095) / 4096 * 4096 + 64 * 1024; }
};

TEST_F(RoomAheadTest, ALargeFileHasRoomAheadWhileWrittenAndNoneAfterItCloses) {
  HANDLE file = Open("large");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string expected = WritePieces(file, Repeat(2048, (5u << 20) / 2048));
  EXPECT_GE(Allocated("large"), expected.size() + (1u << 20)) << "room ahead of a 5 MiB file";
  expected += WritePieces(file, Repeat(1234, 900));
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_LE(Allocated("large"), Tight(expected.size()));
  EXPECT_EQ(ReadWhole(Path("large")), expected);
}

TEST_F(RoomAheadTest, WritesInRoomAheadAreGatheredEvenNearAFullDisk) {
  HANDLE file = Open("roomy");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string expected = WritePieces(file, Repeat(2048, kernel::kReserveFromBytes / 2048));
  ASSERT_EQ(SizeOnFile(Path("roomy")), kernel::kReserveFromBytes);
  // The next buffer lands in room allocated for it, so a full disk can't
  // fail it later: it is gathered though free space looks short.
  SetWriteBehindMarginForTesting(UINT64_MAX / 2);
  expected += WritePieces(file, Repeat(2048, 10));
  EXPECT_EQ(SizeOnFile(Path("roomy")), kernel::kReserveFromBytes) << "the ten pieces wait in the buffer";
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(ReadWhole(Path("roomy")), expected);
  EXPECT_LE(Allocated("roomy"), Tight(expected.size()));
}

TEST_F(RoomAheadTest, RoomThatCantBeHadIsGivenBackAndWritesGoStraightThrough) {
  SetWriteBehindMarginForTesting(UINT64_MAX / 2);
  // The step's blocks are taken, then the disk is full part of the way.
  InjectKernelFault(KernelFault::ReserveRoom, 0, ERROR_DISK_FULL);
  HANDLE file = Open("tight");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string expected = WritePieces(file, Repeat(2048, kernel::kReserveFromBytes / 2048));
  const std::string piece = Pattern(2048, expected.size());
  ULONG written = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(WriteFile(file, piece.data(), 2048, &written, nullptr), TRUE);
    expected += piece;
    EXPECT_EQ(SizeOnFile(Path("tight")), expected.size()) << "a write that could fail must fail in place";
  }
  EXPECT_LE(Allocated("tight"), Tight(expected.size())) << "what the failed step took is back";
  // No further step is tried for this handle, even with the disk roomy again.
  SetWriteBehindMarginForTesting(64u << 20);
  expected += WritePieces(file, Repeat(2048, (2u << 20) / 2048));
  EXPECT_LE(Allocated("tight"), Tight(expected.size()) + kernel::kWriteBehindLargeBytes);
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(ReadWhole(Path("tight")), expected);
}

TEST_F(RoomAheadTest, EveryGatheredByteHasItsRoomNearAFullDisk) {
  HANDLE file = Open("covered");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string expected = WritePieces(file, Repeat(2048, kernel::kReserveFromBytes / 2048));
  SetWriteBehindMarginForTesting(UINT64_MAX / 2);
  // Pieces that don't divide a buffer: buffers start anywhere in a room,
  // and one that would run past it must get the next step first.
  const std::string piece = Pattern(3000, 7);
  ULONG written = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(WriteFile(file, piece.data(), 3000, &written, nullptr), TRUE);
    expected += piece;
    ASSERT_GE(Allocated("covered"), expected.size() / 4096 * 4096) << "after piece " << i;
  }
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(ReadWhole(Path("covered")), expected);
}

TEST_F(RoomAheadTest, AnotherHandleOnTheFileLeavesTheRoomAlone) {
  HANDLE owner = Open("shared");
  ASSERT_NE(owner, INVALID_HANDLE_VALUE);
  // Its first MiB on file, then 100 KiB gathered in room allocated ahead.
  std::string expected = WritePieces(owner, Repeat(2048, kernel::kReserveFromBytes / 2048 + 50));
  // A second handle opens the file as it is, goes to the end of what is on
  // file, writes there and closes.
  HANDLE other = CreateFileW(WidePath("shared").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  std::string skipped(SizeOnFile(Path("shared")), '\0');
  ULONG got = 0;
  ASSERT_EQ(ReadFile(other, skipped.data(), static_cast<ULONG>(skipped.size()), &got, nullptr), TRUE);
  ASSERT_EQ(got, skipped.size());
  (void)WritePieces(other, Repeat(2048, 2));
  EXPECT_EQ(CloseHandle(other), TRUE);
  // The owner's gathered bytes still have their room.
  EXPECT_GE(Allocated("shared"), expected.size() / 4096 * 4096);
  EXPECT_EQ(CloseHandle(owner), TRUE);
}

TEST_F(RoomAheadTest, HolesInsideAFileStayHoles) {
  constexpr std::uint64_t kSparse = 64u << 20;
  struct Case {
    const char* name = "";
    bool ownFile = false;  // made by this handle, then extended through its descriptor
  };
  const Case cases[] = {
      {.name = "a sparse file opened as it is", .ownFile = false},
      {.name = "the handle's own file made sparse past its writes", .ownFile = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE file = INVALID_HANDLE_VALUE;
    std::uint64_t before = 0;  // bytes on file before the writes in the hole
    if (c.ownFile) {
      file = Open("sparse");
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      before = WritePieces(file, Repeat(2048, kernel::kReserveFromBytes / 2048)).size();
      const int fd = GetHandleDescriptor(file);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, kSparse), 0);
    } else {
      const int fd = ::open(Path("sparse").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, kSparse), 0);
      ::close(fd);
      file = CreateFileW(WidePath("sparse").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      // Into the hole, past where room would be allocated.
      std::string hole(2 * kernel::kReserveFromBytes, '\0');
      ULONG got = 0;
      ASSERT_EQ(ReadFile(file, hole.data(), static_cast<ULONG>(hole.size()), &got, nullptr), TRUE);
      ASSERT_EQ(got, hole.size());
    }
    (void)WritePieces(file, Repeat(2048, 5 * kernel::kWriteBehindLargeBytes / 2048));
    EXPECT_EQ(CloseHandle(file), TRUE);
    EXPECT_EQ(SizeOnFile(Path("sparse")), kSparse);
    EXPECT_LE(Allocated("sparse"), Tight(before + 5 * kernel::kWriteBehindLargeBytes));
  }
}

// The file size limit: the write that crosses it must fail itself, as a
// file too large (223), with what fitted counted, and every write before it
// must have been real.
class FileSizeLimitTest : public WriteBehindTest {
 protected:
  void SetUp() override {
    WriteBehindTest::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);  // then the write fails with EFBIG
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
    WriteBehindTest::TearDown();
  }
  bool Limit(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

TEST_F(FileSizeLimitTest, TheWriteThatCrossesTheLimitFails) {
  struct Case {
    const char* name = "";
    rlim_t limit = 0;
  };
  const Case cases[] = {
      {.name = "inside the first buffer", .limit = 5000},
      {.name = "inside a later buffer", .limit = kBuffer + 10000},
      {.name = "on a buffer boundary", .limit = 2 * kBuffer},
      {.name = "inside a large buffer", .limit = kernel::kReserveFromBytes + 100000},
      // Past the point where room is allocated ahead: no step may reach
      // beyond the limit either.
      {.name = "past the first room allocated ahead",
       .limit = kernel::kReserveFromBytes + kernel::kWriteBehindLargeBytes + 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE file = Open("limited");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < c.limit) GTEST_SKIP() << "hard limit too low";
    ASSERT_TRUE(Limit(c.limit));
    const std::string piece = Pattern(2048, 0);
    std::size_t total = 0;
    int failedAt = -1;
    ULONG written = 0;
    for (int i = 0; i < 2000 && failedAt < 0; ++i) {
      if (WriteFile(file, piece.data(), 2048, &written, nullptr) == TRUE) {
        ASSERT_EQ(written, 2048u);
        total += 2048;
      } else {
        failedAt = i;
      }
    }
    EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE) << "the limit, not a full disk";
    EXPECT_EQ(failedAt, static_cast<int>(c.limit / 2048)) << "the first write past the limit";
    EXPECT_EQ(written, c.limit % 2048) << "what fitted of it";
    CloseHandle(file);
    ASSERT_TRUE(Limit(saved_.rlim_cur));
    EXPECT_EQ(ReadWhole(Path("limited")).size(), total + written);
  }
}

TEST_F(FileSizeLimitTest, WritesBelowTheLimitAllLand) {
  HANDLE file = Open("below");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Limit(100000));
  // 48 pieces: 98,304 bytes, in the same buffer as the limit.
  const std::string expected = WritePieces(file, Repeat(2048, 48));
  EXPECT_EQ(CloseHandle(file), TRUE);
  ASSERT_TRUE(Limit(saved_.rlim_cur));
  EXPECT_EQ(ReadWhole(Path("below")), expected);
}

}  // namespace
