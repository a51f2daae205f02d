// The body store on its own: the memory it charges, the room on disk it
// promises and gives back, what it refuses near the disk's margin, and the
// file it frees as the body is read back. What spills goes to a small file
// system of the test's own (a tmpfs in a mount namespace of this process),
// so the free space the store checks moves with the test alone.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/engine/body_store.h"
#include "unit_support.h"

namespace {

using httpapi::BodyLimits;
using httpapi::BodyStore;
using httpapi::kLengthUnknown;
using httpapi::SpilledPart;
using unittest::Pattern;
using unittest::SameBytes;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kPage = 4096;            // a tmpfs block
constexpr std::uint64_t kReadAhead = 64 * kKiB;  // what a reader may have taken from the file ahead of it
constexpr std::size_t kSmallMemory = 4096;       // one body's memory where the file is what is tested
constexpr std::size_t kAllMemory = 1u << 20;

std::uint64_t RoundUp(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Appends `body` in pieces of `piece` bytes, each telling what is still to
// come when the length is known. Stops at the first failure.
ServerStatus AppendInPieces(BodyStore& store, std::string_view body, std::size_t piece, bool known,
                            const BodyLimits& limits) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    const std::uint64_t left = body.size() - at - n;
    const ServerStatus status = store.Append(body.data() + at, n, known ? left : kLengthUnknown, limits);
    if (status != NO_ERROR) return status;
  }
  return NO_ERROR;
}

// Reads the body back `capacity` bytes at a time into a buffer of exactly
// that size, so a read past it shows under the sanitizers.
std::string ReadBack(BodyStore& store, std::size_t capacity) {
  std::string out;
  std::vector<char> buffer(capacity);
  for (std::uint64_t reads = 0; reads <= store.size(); ++reads) {  // each read brings a byte at least
    std::size_t got = capacity + 1;
    const ServerStatus status = store.Read(buffer.data(), capacity, &got);
    if (status != NO_ERROR || got > capacity) {
      ADD_FAILURE() << "read at " << out.size() << ": status " << status << ", " << got << " bytes";
      return out;
    }
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  EXPECT_TRUE(store.AtEnd());
  std::size_t got = 1;
  EXPECT_EQ(store.Read(buffer.data(), capacity, &got), NO_ERROR);
  EXPECT_EQ(got, 0u) << "a read past the end brought bytes";
  return out;
}

// ---- SpilledPart ------------------------------------------------------------

TEST(SpilledPartTest, IsWhatNeitherTheBodysNorTheSharedBoundTakes) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::size_t inUse;  // held by other bodies
    std::uint64_t want;
  };
  // One body 4096 bytes, all bodies 65536.
  const Case cases[] = {
      {.name = "empty", .length = 0, .inUse = 65536, .want = 0},
      {.name = "within its bound", .length = 1000, .inUse = 0, .want = 0},
      {.name = "exactly its bound", .length = 4096, .inUse = 0, .want = 0},
      {.name = "a byte past its bound", .length = 4097, .inUse = 0, .want = 1},
      {.name = "others leave less than its bound", .length = 10000, .inUse = 62000, .want = 10000 - 3536},
      {.name = "others hold all", .length = 10000, .inUse = 65536, .want = 10000},
      {.name = "others hold more than all", .length = 10000, .inUse = 70000, .want = 10000},
      {.name = "the largest length", .length = INT64_MAX, .inUse = 0, .want = INT64_MAX - 4096},
  };
  const BodyLimits limits{.bodyMemory = 4096, .bodiesMemory = 65536, .diskMargin = 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpilledPart(c.length, c.inUse, limits), c.want);
  }
}

// ---- On a file system of the test's own -------------------------------------

class BodyStoreDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount lives in a namespace of this process alone, so nothing of
    // it outlasts the process. That needs the right to mount and a process
    // with no other thread.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here for a file system of the test's own: " << std::strerror(errno);
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    char dir[] = "/tmp/body-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Pages are taken only as they are written: the size is a bound.
    if (mount("tmpfs", dir, "tmpfs", 0, "size=64m") != 0) {
      rmdir(dir);
      dir_.clear();
      GTEST_SKIP() << "can't mount a small file system: " << std::strerror(errno);
    }
    ASSERT_EQ(chdir(dir), 0);
  }
  void TearDown() override {
    if (filler_ >= 0) close(filler_);
    if (dir_.empty()) return;
    EXPECT_EQ(memory_, 0u) << "body memory still counted once every store is gone";
    EXPECT_EQ(promised_, 0u) << "file room still promised once every store is gone";
    EXPECT_EQ(chdir(home_), 0);
    EXPECT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(rmdir(dir_.c_str()), 0);
  }

  // A store that joins the line of bodies coming in as its newest.
  std::unique_ptr<BodyStore> NewStore(std::uint64_t owner = 0) { return std::make_unique<BodyStore>(&budgets_, owner); }

  static struct statvfs Disk() {
    struct statvfs fs {};
    EXPECT_EQ(statvfs(".", &fs), 0);
    return fs;
  }
  static std::uint64_t FreeBytes() {
    const struct statvfs fs = Disk();
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  }
  static std::uint64_t UsedBytes() {
    const struct statvfs fs = Disk();
    return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
  }

  // Limits whose margin leaves bodies `room` bytes of what is free now.
  static BodyLimits Leaving(std::uint64_t room, std::size_t bodyMemory = kSmallMemory,
                            std::size_t bodiesMemory = kAllMemory) {
    const std::uint64_t free = FreeBytes();
    EXPECT_GT(free, room) << "the file system is too small for the test";
    return {.bodyMemory = bodyMemory, .bodiesMemory = bodiesMemory, .diskMargin = free > room ? free - room : 1};
  }

  // Takes real blocks until only `room` bytes are free, for writes no
  // margin governs; held until the next call or the end of the test.
  void LeaveFree(std::uint64_t room) {
    if (filler_ >= 0) close(filler_);
    filler_ = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(filler_, 0) << std::strerror(errno);
    const std::uint64_t free = FreeBytes();
    ASSERT_GT(free, room);
    ASSERT_EQ(fallocate(filler_, 0, 0, static_cast<off_t>(free - room)), 0) << std::strerror(errno);
    ASSERT_EQ(FreeBytes(), room);
  }

  httpapi::Budgets budgets_;
  std::size_t& memory_ = budgets_.bodyMemory;           // the queue's count of body memory
  std::uint64_t& promised_ = budgets_.bodyDiskPromised;  // its count of file room promised and not yet written
  int filler_ = -1;
  char home_[4096] = {};
  std::string dir_;
};

// ---- Memory -----------------------------------------------------------------

TEST_F(BodyStoreDiskTest, ReadsBackTheBytesAppendedInOrder) {
  struct Case {
    const char* name;
    std::size_t bodyMemory;
    std::size_t size;
    std::size_t piece;
    bool known;
    std::size_t readSize;
  };
  const Case cases[] = {
      {.name = "in memory, a byte a read", .bodyMemory = 4096, .size = 3000, .piece = 1000, .known = true,
       .readSize = 1},
      {.name = "in memory, growing", .bodyMemory = 65536, .size = 50000, .piece = 333, .known = false,
       .readSize = 4093},
      {.name = "memory then file, odd reads", .bodyMemory = 1000, .size = 300001, .piece = 4093, .known = true,
       .readSize = 7},
      {.name = "reads straddling memory and file", .bodyMemory = 10000, .size = 200000, .piece = 65536,
       .known = false, .readSize = 9999},
      {.name = "growing, reads larger than the store reads its file", .bodyMemory = 1000,
       .size = 3 * kMiB + 17, .piece = 100003, .known = false, .readSize = 65537},
      {.name = "one piece past several MiB, reads of a MiB and more", .bodyMemory = 4096, .size = 5 * kMiB + 1,
       .piece = 5 * kMiB + 1, .known = true, .readSize = kMiB + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size, static_cast<std::uint32_t>(c.size));
    const BodyLimits limits = Leaving(32 * kMiB, c.bodyMemory);
    auto store = NewStore();
    ASSERT_EQ(AppendInPieces(*store, body, c.piece, c.known, limits), NO_ERROR);
    store->Complete();
    EXPECT_EQ(store->size(), body.size());
    EXPECT_EQ(store->spilled(), c.size > c.bodyMemory);
    EXPECT_FALSE(store->AtEnd());
    EXPECT_TRUE(SameBytes(ReadBack(*store, c.readSize), body));
  }
}

// One body holds no more memory than its own bound and what the others
// leave of the shared one; memory fills to that bound, the rest (and only
// the rest) goes to the file.
TEST_F(BodyStoreDiskTest, OneBodyHoldsNoMoreMemoryThanItsBounds) {
  struct Case {
    const char* name;
    std::size_t bodyMemory;
    std::size_t bodiesMemory;
    std::size_t others;  // body memory other bodies hold
    std::size_t size;
    std::size_t piece;
    bool known;
    std::size_t wantInMemory;
  };
  const Case cases[] = {
      {.name = "within its bound", .bodyMemory = 65536, .bodiesMemory = 1u << 20, .others = 0, .size = 50000,
       .piece = 50000, .known = true, .wantInMemory = 50000},
      {.name = "a known length past its bound", .bodyMemory = 65536, .bodiesMemory = 1u << 20, .others = 0,
       .size = 200000, .piece = 200000, .known = true, .wantInMemory = 65536},
      {.name = "a growing body past its bound", .bodyMemory = 65536, .bodiesMemory = 1u << 20, .others = 0,
       .size = 200000, .piece = 3000, .known = false, .wantInMemory = 65536},
      {.name = "others leave less than its bound, known", .bodyMemory = 65536, .bodiesMemory = 100000,
       .others = 60000, .size = 200000, .piece = 7000, .known = true, .wantInMemory = 40000},
      {.name = "others leave less than its bound, growing", .bodyMemory = 65536, .bodiesMemory = 100000,
       .others = 60000, .size = 200000, .piece = 7000, .known = false, .wantInMemory = 40000},
      {.name = "others hold all", .bodyMemory = 65536, .bodiesMemory = 100000, .others = 100000, .size = 50000,
       .piece = 5000, .known = false, .wantInMemory = 0},
      {.name = "others hold more than all", .bodyMemory = 65536, .bodiesMemory = 100000, .others = 150000,
       .size = 50000, .piece = 5000, .known = true, .wantInMemory = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size, 3);
    const BodyLimits limits = Leaving(32 * kMiB, c.bodyMemory, c.bodiesMemory);
    const std::size_t bound = std::min(c.bodyMemory, c.bodiesMemory > c.others ? c.bodiesMemory - c.others : 0);
    const std::uint64_t usedBefore = UsedBytes();
    memory_ = c.others;
    auto store = NewStore();
    for (std::size_t at = 0; at < body.size(); at += c.piece) {
      const std::size_t n = std::min(c.piece, body.size() - at);
      ASSERT_EQ(store->Append(body.data() + at, n, c.known ? body.size() - at - n : kLengthUnknown, limits),
                NO_ERROR);
      ASSERT_LE(memory_ - c.others, bound) << "after " << at + n << " bytes";
    }
    EXPECT_GE(memory_ - c.others, c.wantInMemory) << "memory charged is less than the body keeps there";
    EXPECT_EQ(store->spilled(), c.wantInMemory < c.size);
    EXPECT_EQ(UsedBytes() - usedBefore, RoundUp(c.size - c.wantInMemory)) << "what went to the file";
    store->Complete();
    EXPECT_TRUE(SameBytes(ReadBack(*store, 4093), body));
    store.reset();
    EXPECT_EQ(memory_, c.others) << "the store gives back all it was charged, and only that";
    memory_ = 0;
  }
}

TEST_F(BodyStoreDiskTest, AllBodiesTogetherHoldNoMoreMemoryThanTheSharedBound) {
  constexpr std::size_t kOne = 65536;
  constexpr std::size_t kAll = 100000;
  const BodyLimits limits = Leaving(32 * kMiB, kOne, kAll);
  const std::string a = Pattern(kOne, 1), b = Pattern(kOne, 2), c = Pattern(kOne, 3), d = Pattern(kOne, 4);
  const std::uint64_t usedBefore = UsedBytes();

  auto first = NewStore();
  ASSERT_EQ(AppendInPieces(*first, a, 5000, true, limits), NO_ERROR);
  EXPECT_EQ(memory_, kOne);
  EXPECT_FALSE(first->spilled());
  auto second = NewStore();  // grows into what the first leaves
  ASSERT_EQ(AppendInPieces(*second, b, 5000, false, limits), NO_ERROR);
  EXPECT_EQ(memory_, kAll);
  EXPECT_TRUE(second->spilled());
  auto third = NewStore();  // finds nothing left
  ASSERT_EQ(AppendInPieces(*third, c, 5000, true, limits), NO_ERROR);
  EXPECT_EQ(memory_, kAll);
  EXPECT_TRUE(third->spilled());
  EXPECT_EQ(UsedBytes() - usedBefore, RoundUp(kOne - (kAll - kOne)) + RoundUp(kOne));

  // The first one's memory goes with it, and a new body gets it.
  first.reset();
  EXPECT_EQ(memory_, kAll - kOne);
  auto fourth = NewStore();
  ASSERT_EQ(AppendInPieces(*fourth, d, 5000, true, limits), NO_ERROR);
  EXPECT_FALSE(fourth->spilled());
  EXPECT_EQ(memory_, kAll);

  for (BodyStore* store : {second.get(), third.get(), fourth.get()}) store->Complete();
  EXPECT_TRUE(SameBytes(ReadBack(*second, 3001), b));
  EXPECT_TRUE(SameBytes(ReadBack(*third, 3001), c));
  EXPECT_TRUE(SameBytes(ReadBack(*fourth, 3001), d));
  second.reset();
  third.reset();
  fourth.reset();
  EXPECT_EQ(memory_, 0u);
}

// ---- Room promised and given back -------------------------------------------

// The room a body was promised shrinks as its bytes land on file, what is
// left goes with Complete(), and another body's promise is left alone.
TEST_F(BodyStoreDiskTest, APromiseShrinksAsTheBodyLandsAndTheRestGoesWithComplete) {
  struct Case {
    const char* name;
    std::uint64_t reserve;  // up front; 0: none
    std::size_t size;       // of which kSmallMemory stays in memory
    std::size_t piece;
  };
  const Case cases[] = {
      {.name = "reserved what spills", .reserve = kMiB, .size = kMiB + kSmallMemory, .piece = 65536},
      {.name = "reserved more than spills", .reserve = 2 * kMiB, .size = kMiB + kSmallMemory, .piece = 100000},
      {.name = "nothing reserved: the first spill promises the rest", .reserve = 0, .size = kMiB + kSmallMemory,
       .piece = 65536},
  };
  constexpr std::uint64_t kOthers = 3 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Pattern(c.size, 5);
    const std::uint64_t spills = c.size - kSmallMemory;
    const BodyLimits limits = Leaving(16 * kMiB);
    auto other = NewStore();
    ASSERT_TRUE(other->ReserveRoom(kOthers, limits));
    ASSERT_EQ(promised_, kOthers);

    auto store = NewStore();
    if (c.reserve > 0) {
      ASSERT_TRUE(store->ReserveRoom(c.reserve, limits));
    }
    EXPECT_EQ(promised_, kOthers + c.reserve);
    for (std::size_t at = 0; at < body.size(); at += c.piece) {
      const std::size_t n = std::min(c.piece, body.size() - at);
      ASSERT_EQ(store->Append(body.data() + at, n, body.size() - at - n, limits), NO_ERROR);
      const std::uint64_t onFile = at + n > kSmallMemory ? at + n - kSmallMemory : 0;
      const std::uint64_t promise = onFile == 0 ? c.reserve : std::max(c.reserve, spills) - onFile;
      ASSERT_EQ(promised_, kOthers + promise) << "after " << at + n << " bytes, " << onFile << " on file";
    }
    store->Complete();
    EXPECT_EQ(promised_, kOthers) << "Complete() lets the rest go";
    store->Complete();
    EXPECT_EQ(promised_, kOthers) << "twice";
    EXPECT_EQ(memory_, kSmallMemory) << "a complete body keeps its memory until it goes";
    EXPECT_TRUE(SameBytes(ReadBack(*store, 65536), body));
    store.reset();
    EXPECT_EQ(memory_, 0u);
    EXPECT_EQ(promised_, kOthers);
    other.reset();
    EXPECT_EQ(promised_, 0u) << "a body that never wrote gives back its whole promise";
  }
}

// A body whose client left half-way is dropped: its memory, its promise and
// its file go; another body's stay.
TEST_F(BodyStoreDiskTest, ABodyDroppedHalfWayGivesBackItsMemoryPromiseAndFile) {
  struct Case {
    const char* name;
    bool known;
  };
  for (const Case& c : {Case{.name = "known length", .known = true}, Case{.name = "growing", .known = false}}) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(32 * kMiB);
    auto other = NewStore();
    ASSERT_EQ(other->Append(Pattern(1000, 1).data(), 1000, 0, limits), NO_ERROR);
    ASSERT_TRUE(other->ReserveRoom(kMiB, limits));
    const std::size_t otherMemory = memory_;
    ASSERT_GT(otherMemory, 0u);
    ASSERT_EQ(promised_, kMiB);
    const std::uint64_t usedBefore = UsedBytes();

    const std::string half = Pattern(2 * kMiB, 9);
    auto store = NewStore();
    for (std::size_t at = 0; at < half.size(); at += 65536) {
      const std::uint64_t left = 4 * kMiB - at - 65536;
      ASSERT_EQ(store->Append(half.data() + at, 65536, c.known ? left : kLengthUnknown, limits), NO_ERROR);
    }
    ASSERT_TRUE(store->spilled());
    EXPECT_GT(memory_, otherMemory);
    EXPECT_GT(promised_, kMiB) << "the rest of the body is promised room";
    EXPECT_GT(UsedBytes(), usedBefore);
    store.reset();
    EXPECT_EQ(memory_, otherMemory);
    EXPECT_EQ(promised_, kMiB);
    EXPECT_EQ(UsedBytes(), usedBefore) << "the file went with its store";
    other.reset();
  }
}

// Two bodies that each fit what is free but not together: the second is
// refused, the first completes, and its room is free again once it goes.
TEST_F(BodyStoreDiskTest, BodiesComingTogetherCantShareTheSameRoom) {
  const BodyLimits limits = Leaving(10 * kMiB);
  const std::string body = Pattern(6 * kMiB + kSmallMemory, 11);

  auto first = NewStore();
  ASSERT_TRUE(first->ReserveRoom(6 * kMiB, limits));
  auto second = NewStore();
  EXPECT_FALSE(second->ReserveRoom(6 * kMiB, limits)) << "the first body was promised that room";
  EXPECT_EQ(promised_, 6 * kMiB);
  EXPECT_TRUE(second->ReserveRoom(4 * kMiB, limits)) << "what the first leaves";
  second.reset();
  EXPECT_EQ(promised_, 6 * kMiB);
  // The same refusal when the length comes with the first piece.
  const std::uint64_t usedBefore = UsedBytes();
  auto late = NewStore();
  EXPECT_EQ(late->Append(body.data(), 65536, body.size() - 65536, limits), ERROR_DISK_FULL);
  EXPECT_EQ(UsedBytes(), usedBefore) << "a refused body wrote";
  EXPECT_EQ(promised_, 6 * kMiB);
  late.reset();

  ASSERT_EQ(AppendInPieces(*first, body, 65536, true, limits), NO_ERROR);
  EXPECT_EQ(promised_, 0u);
  first->Complete();

  // While the first body's file holds its room, that room is taken.
  auto third = NewStore();
  EXPECT_FALSE(third->ReserveRoom(6 * kMiB, limits));
  EXPECT_TRUE(third->ReserveRoom(4 * kMiB, limits));
  third->Complete();
  EXPECT_TRUE(SameBytes(ReadBack(*first, 65536), body));
  first.reset();
  EXPECT_TRUE(third->ReserveRoom(6 * kMiB, limits)) << "the first body's room is free again";
  third->Complete();
}

// ---- First come, first served -----------------------------------------------

// Where room is short for what a body needs, it is taken in this order and
// no further than it must: the room growing bodies hold ahead of what they
// wrote; then the newest growing bodies behind it; then the newest bodies
// of known length behind it. Bodies older than it keep what they wrote and
// what a known length was promised; where all of that would not make room,
// nothing is taken.
TEST_F(BodyStoreDiskTest, ShortOfRoomABodyTakesRoomFromStepsAheadThenFromTheNewestBodies) {
  enum class Fate { Keeps, LosesItsStep, GivesWay };
  struct Other {
    bool growing;
    std::uint64_t promise;  // reserved for it
    std::uint64_t written;  // of that, on file
    Fate want;
  };
  struct Case {
    const char* name;
    std::vector<Other> older = {};  // in the line before the asking body, oldest first
    std::vector<Other> newer = {};  // behind it, oldest first
    std::uint64_t ask;
    bool want;
  };
  constexpr std::uint64_t kRoom = 8 * kMiB;
  constexpr Fate kKeeps = Fate::Keeps, kLoses = Fate::LosesItsStep, kGives = Fate::GivesWay;
  const Case cases[] = {
      {.name = "room enough: nothing is taken",
       .newer = {{.growing = true, .promise = kMiB, .written = 0, .want = kKeeps}},
       .ask = 6 * kMiB, .want = true},
      {.name = "steps ahead go first, an older body's too",
       .older = {{.growing = true, .promise = 3 * kMiB, .written = kMiB, .want = kLoses}},
       .newer = {{.growing = true, .promise = 3 * kMiB, .written = kMiB, .want = kLoses}},
       .ask = 5 * kMiB, .want = true},
      {.name = "then the newest growing body, and no more",
       .newer = {{.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kKeeps},
                 {.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kKeeps},
                 {.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kGives}},
       .ask = 4 * kMiB, .want = true},
      {.name = "a growing body before a newer known length",
       .newer = {{.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kGives},
                 {.growing = false, .promise = 2 * kMiB, .written = kMiB, .want = kKeeps}},
       .ask = 5 * kMiB, .want = true},
      {.name = "known lengths last, newest first",
       .newer = {{.growing = false, .promise = 2 * kMiB, .written = 0, .want = kKeeps},
                 {.growing = false, .promise = 2 * kMiB, .written = 0, .want = kGives},
                 {.growing = true, .promise = kMiB, .written = kMiB, .want = kGives}},
       .ask = 5 * kMiB, .want = true},
      {.name = "a growing body with nothing on file loses only its step",
       .newer = {{.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kGives},
                 {.growing = true, .promise = 2 * kMiB, .written = 0, .want = kLoses}},
       .ask = 8 * kMiB, .want = true},
      {.name = "all of it would not make room: nothing is taken",
       .newer = {{.growing = true, .promise = 2 * kMiB, .written = kMiB, .want = kKeeps},
                 {.growing = false, .promise = 2 * kMiB, .written = 0, .want = kKeeps}},
       .ask = kRoom + 1, .want = false},
      {.name = "older bodies keep their files and promised lengths",
       .older = {{.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kKeeps},
                 {.growing = false, .promise = 2 * kMiB, .written = 0, .want = kKeeps}},
       .ask = 5 * kMiB, .want = false},
      {.name = "only those behind it give way",
       .older = {{.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kKeeps}},
       .newer = {{.growing = true, .promise = 2 * kMiB, .written = 2 * kMiB, .want = kGives}},
       .ask = 5 * kMiB, .want = true},
  };
  const std::string bytes = Pattern(4 * kMiB, 37);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(kRoom);
    const std::uint64_t usedBefore = UsedBytes();
    std::vector<std::unique_ptr<BodyStore>> stores;
    std::vector<const Other*> others;
    std::vector<std::uint64_t> owners;
    std::uint64_t owner = 0;
    // The next body in the line: growing or not, with its promise and what
    // of it is on file.
    const auto add = [&](const Other& o) {
      stores.push_back(NewStore(++owner));
      others.push_back(&o);
      owners.push_back(owner);
      BodyStore& store = *stores.back();
      // Its memory first: the length told, or not, from the first piece on.
      ASSERT_EQ(store.Append(bytes.data(), kSmallMemory, o.growing ? kLengthUnknown : o.promise, limits), NO_ERROR);
      if (o.promise > 0) {
        ASSERT_TRUE(store.ReserveRoom(o.promise, limits));
      }
      ASSERT_EQ(store.Append(bytes.data(), o.written, o.growing ? kLengthUnknown : o.promise - o.written, limits),
                NO_ERROR);
    };
    for (const Other& o : c.older) ASSERT_NO_FATAL_FAILURE(add(o));
    auto asker = NewStore(++owner);
    for (const Other& o : c.newer) ASSERT_NO_FATAL_FAILURE(add(o));

    const std::uint64_t promisedBefore = promised_;
    EXPECT_EQ(asker->ReserveRoom(c.ask, limits), c.want);
    EXPECT_FALSE(asker->refused());
    std::vector<std::uint64_t> wantTold;  // in the order they gave way
    std::uint64_t keptPromises = 0;
    std::uint64_t keptOnFile = 0;
    std::size_t gaveWay = 0;
    for (const bool growing : {true, false}) {
      for (std::size_t i = stores.size(); i-- > 0;) {
        const Other& o = *others[i];
        if (o.growing != growing) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(stores[i]->refused(), o.want == kGives);
        if (o.want == kGives) {
          wantTold.push_back(owners[i]);
          ++gaveWay;
          EXPECT_EQ(stores[i]->Append(bytes.data(), 1, kLengthUnknown, limits), ERROR_DISK_FULL)
              << "a body that gave way stores no more";
          continue;
        }
        keptOnFile += RoundUp(o.written);
        if (o.want == kKeeps) keptPromises += o.promise - o.written;
      }
    }
    EXPECT_EQ(promised_, keptPromises + (c.want ? c.ask : 0));
    if (!c.want) {
      EXPECT_EQ(promised_, promisedBefore) << "a refused ask changed the promises";
    }
    EXPECT_EQ(UsedBytes() - usedBefore, keptOnFile) << "the files of the bodies that gave way are gone";
    EXPECT_EQ(memory_, kSmallMemory * (stores.size() - gaveWay)) << "and their memory";
    std::vector<std::uint64_t> told;
    for (std::uint64_t who = 0; httpapi::TakeRefusedOwner(budgets_, &who);) told.push_back(who);
    EXPECT_EQ(told, wantTold);
    asker.reset();
    stores.clear();
    EXPECT_EQ(promised_, 0u);
  }
}

// Bodies coming in together, a piece of each in turn, where the room fits
// some but not all: the oldest are stored whole, in the order their heads
// completed, chunked or with a length; the newer ones give way to them, or
// are refused as they grow once nothing behind them is left to give way. A
// body already stored whole keeps its room, and a known length past all the
// room is refused at once.
TEST_F(BodyStoreDiskTest, BodiesComingTogetherAreStoredFirstComeFirstServed) {
  enum class Outcome { Stored, GaveWay, Refused };
  struct Body {
    bool known;
    std::size_t size;
    Outcome want;
  };
  struct Case {
    const char* name;
    std::uint64_t room;
    std::vector<Body> bodies;  // in the order their heads completed
  };
  constexpr std::size_t kSix = 6 * kMiB;
  const Case cases[] = {
      {.name = "four growing bodies, room for one",
       .room = 10 * kMiB,
       .bodies = {{.known = false, .size = kSix, .want = Outcome::Stored},
                  {.known = false, .size = kSix, .want = Outcome::GaveWay},
                  {.known = false, .size = kSix, .want = Outcome::GaveWay},
                  {.known = false, .size = kSix, .want = Outcome::GaveWay}}},
      {.name = "four growing bodies, room for two",
       .room = 13 * kMiB,
       .bodies = {{.known = false, .size = kSix, .want = Outcome::Stored},
                  {.known = false, .size = kSix, .want = Outcome::Stored},
                  {.known = false, .size = kSix, .want = Outcome::GaveWay},
                  {.known = false, .size = kSix, .want = Outcome::GaveWay}}},
      {.name = "a known length before growing bodies",
       .room = 10 * kMiB,
       .bodies = {{.known = true, .size = kSix, .want = Outcome::Stored},
                  {.known = false, .size = kSix, .want = Outcome::Refused},
                  {.known = false, .size = kSix, .want = Outcome::GaveWay}}},
      {.name = "a known length behind an older growing body gives way to it",
       .room = 16 * kMiB,
       .bodies = {{.known = false, .size = 10 * kMiB, .want = Outcome::Stored},
                  {.known = true, .size = 10 * kMiB, .want = Outcome::GaveWay}}},
      {.name = "a body stored whole keeps its room, even from an older one",
       .room = 12 * kMiB,
       .bodies = {{.known = false, .size = 10 * kMiB, .want = Outcome::Refused},
                  {.known = true, .size = 4 * kMiB, .want = Outcome::Stored}}},
      {.name = "a known length past all the room is refused as its head completes",
       .room = 10 * kMiB,
       .bodies = {{.known = true, .size = 12 * kMiB, .want = Outcome::Refused},
                  {.known = false, .size = 2 * kMiB, .want = Outcome::Stored}}},
  };
  constexpr std::size_t kPiece = 65536;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(c.room);
    const std::uint64_t usedBefore = UsedBytes();
    const std::size_t n = c.bodies.size();
    std::vector<std::string> bodies;
    std::vector<std::unique_ptr<BodyStore>> stores;
    std::vector<std::size_t> at(n, 0);
    std::vector<ServerStatus> status(n, NO_ERROR);
    std::vector<bool> gaveWay(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      bodies.push_back(Pattern(c.bodies[i].size, static_cast<std::uint32_t>(41 + i)));
      stores.emplace_back();
    }
    // A piece of each in turn, as from clients sending at once, each head
    // completing just before its first piece; a body refused is dropped
    // there and then, as its connection is.
    for (std::size_t round = 0; round <= c.room / kPiece + n; ++round) {
      bool more = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (round == 0) {
          stores[i] = NewStore(i + 1);
          // A known length is checked whole as its head completes.
          const std::uint64_t spilled = c.bodies[i].known ? SpilledPart(bodies[i].size(), memory_, limits) : 0;
          if (spilled > 0 && !stores[i]->ReserveRoom(spilled, limits)) {
            status[i] = ERROR_DISK_FULL;
            stores[i].reset();
          }
        }
        if (status[i] != NO_ERROR || at[i] == bodies[i].size()) continue;
        const std::size_t size = std::min(kPiece, bodies[i].size() - at[i]);
        const std::uint64_t left = bodies[i].size() - at[i] - size;
        status[i] = stores[i]->Append(bodies[i].data() + at[i], size, c.bodies[i].known ? left : kLengthUnknown, limits);
        at[i] += size;
        if (status[i] != NO_ERROR) {
          stores[i].reset();
        } else if (at[i] == bodies[i].size()) {
          stores[i]->Complete();
        } else {
          more = true;
        }
        // Those that gave way to it are told, and dropped.
        for (std::uint64_t who = 0; httpapi::TakeRefusedOwner(budgets_, &who);) {
          ASSERT_TRUE(who >= 1 && who <= n && stores[who - 1] && stores[who - 1]->refused()) << who;
          EXPECT_GT(who, i + 1) << "an older body gave way to a newer one";
          gaveWay[who - 1] = true;
          status[who - 1] = ERROR_DISK_FULL;
          stores[who - 1].reset();
        }
      }
      if (!more) break;
    }
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const Outcome got = status[i] == NO_ERROR ? Outcome::Stored : gaveWay[i] ? Outcome::GaveWay : Outcome::Refused;
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.bodies[i].want))
          << "0 stored, 1 gave way, 2 refused; status " << status[i] << " after " << at[i] << " bytes";
      if (status[i] == NO_ERROR) {
        ASSERT_EQ(at[i], bodies[i].size());
        EXPECT_TRUE(SameBytes(ReadBack(*stores[i], 65536), bodies[i]));
      } else {
        EXPECT_EQ(status[i], ERROR_DISK_FULL);
      }
    }
    EXPECT_EQ(promised_, 0u) << "room stays promised once every body is stored or refused";
    stores.clear();
    EXPECT_EQ(UsedBytes(), usedBefore);
  }
}

// ---- The disk's margin ------------------------------------------------------

TEST_F(BodyStoreDiskTest, ReserveRoomKeepsTheMarginAndWhatOthersWerePromised) {
  struct Case {
    const char* name;
    std::uint64_t others;  // promised to another body first
    std::uint64_t ask;
    bool want;
  };
  constexpr std::uint64_t kRoom = 3 * kMiB;
  const Case cases[] = {
      {.name = "less than the room", .others = 0, .ask = kRoom - 1, .want = true},
      {.name = "all the room", .others = 0, .ask = kRoom, .want = true},
      {.name = "a byte past the room", .others = 0, .ask = kRoom + 1, .want = false},
      {.name = "what others leave", .others = kMiB, .ask = kRoom - kMiB, .want = true},
      {.name = "a byte past what others leave", .others = kMiB, .ask = kRoom - kMiB + 1, .want = false},
      {.name = "past any disk", .others = 0, .ask = UINT64_MAX, .want = false},
      {.name = "past any disk once others are counted", .others = kMiB, .ask = UINT64_MAX - kMiB + 1,
       .want = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(kRoom);
    auto other = NewStore();
    if (c.others > 0) {
      ASSERT_TRUE(other->ReserveRoom(c.others, limits));
    }
    auto store = NewStore();
    EXPECT_EQ(store->ReserveRoom(c.ask, limits), c.want);
    EXPECT_EQ(promised_, c.others + (c.want ? c.ask : 0));
    store.reset();
    EXPECT_EQ(promised_, c.others);
  }
}

// A known length is checked whole at its first spill: a body whose rest
// would take the margin is refused before a byte of it is written.
TEST_F(BodyStoreDiskTest, AKnownLengthThatWouldTakeTheMarginIsRefusedUpFront) {
  struct Case {
    const char* name;
    std::uint64_t room;
    std::uint64_t expected;  // after a first piece of 65536 bytes, kSmallMemory of it in memory
    ServerStatus want;
  };
  constexpr std::uint64_t kFirstSpill = 65536 - kSmallMemory;
  const Case cases[] = {
      {.name = "the rest fits exactly", .room = 2 * kMiB, .expected = 2 * kMiB - kFirstSpill, .want = NO_ERROR},
      {.name = "a byte past", .room = 2 * kMiB, .expected = 2 * kMiB - kFirstSpill + 1, .want = ERROR_DISK_FULL},
      {.name = "the first piece alone past", .room = kFirstSpill - 1, .expected = 0, .want = ERROR_DISK_FULL},
      {.name = "the largest length", .room = 2 * kMiB, .expected = INT64_MAX, .want = ERROR_DISK_FULL},
  };
  const std::string piece = Pattern(65536, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(c.room);
    const std::uint64_t usedBefore = UsedBytes();
    auto store = NewStore();
    EXPECT_EQ(store->Append(piece.data(), piece.size(), c.expected, limits), c.want);
    if (c.want == NO_ERROR) {
      EXPECT_EQ(promised_, c.expected) << "the rest of the body is promised";
    } else {
      EXPECT_EQ(UsedBytes(), usedBefore) << "a refused body wrote";
      EXPECT_EQ(promised_, 0u) << "a refused body holds a promise";
    }
  }
}

// A length whose room was promised up front, when other bodies then take
// the memory it was to use: what spills past the promise is checked again.
TEST_F(BodyStoreDiskTest, MoreSpillingThanPromisedIsCheckedAgain) {
  struct Case {
    const char* name;
    std::uint64_t room;
    ServerStatus want;
  };
  constexpr std::size_t kOne = 65536;
  constexpr std::size_t kSize = kMiB;
  const Case cases[] = {
      {.name = "room for the whole body", .room = kSize, .want = NO_ERROR},
      {.name = "room for what was promised alone", .room = kSize - kOne, .want = ERROR_DISK_FULL},
  };
  const std::string body = Pattern(kSize, 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(c.room, kOne, kOne);
    auto store = NewStore();
    const std::uint64_t spills = SpilledPart(kSize, memory_, limits);
    ASSERT_EQ(spills, kSize - kOne);
    ASSERT_TRUE(store->ReserveRoom(spills, limits));
    auto hog = NewStore();  // takes all bodies' memory before the first body's bytes come
    ASSERT_EQ(hog->Append(body.data(), kOne, 0, limits), NO_ERROR);
    ASSERT_EQ(memory_, kOne);
    const std::uint64_t usedBefore = UsedBytes();
    ServerStatus status = NO_ERROR;
    for (std::size_t at = 0; at < body.size() && status == NO_ERROR; at += 65536) {
      const std::uint64_t usedThen = UsedBytes();
      status = store->Append(body.data() + at, 65536, body.size() - at - 65536, limits);
      if (status != NO_ERROR) {
        EXPECT_EQ(UsedBytes(), usedThen) << "the refused piece at " << at << " was written";
      }
    }
    EXPECT_EQ(status, c.want);
    EXPECT_LE(UsedBytes() - usedBefore, c.room) << "the body took the margin";
    if (c.want == NO_ERROR) {
      EXPECT_EQ(promised_, 0u);
      store->Complete();
      EXPECT_TRUE(SameBytes(ReadBack(*store, 65536), body));
    }
  }
}

// A growing body is checked as it grows: it takes the room left piece by
// piece, whether more or less than a checking step is free, and the piece
// that would take the margin is refused before it is written.
TEST_F(BodyStoreDiskTest, AGrowingBodyIsRefusedWhereItWouldTakeTheMargin) {
  struct Case {
    const char* name;
    std::uint64_t room;
    std::uint64_t others;  // promised to another body first
    std::size_t wantPieces;
  };
  constexpr std::size_t kPiece = 65536;
  const Case cases[] = {
      {.name = "less than one piece free", .room = 1000, .others = 0, .wantPieces = 0},
      {.name = "exactly one piece", .room = kPiece, .others = 0, .wantPieces = 1},
      {.name = "less than a step free", .room = 3 * kMiB, .others = 0, .wantPieces = 48},
      {.name = "room not a whole number of pieces", .room = 3 * kMiB + 1000, .others = 0, .wantPieces = 48},
      {.name = "more than a step free", .room = 12 * kMiB, .others = 0, .wantPieces = 192},
      {.name = "what another body's promise leaves", .room = 4 * kMiB, .others = kMiB, .wantPieces = 48},
  };
  const std::string piece = Pattern(kPiece, 19);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyLimits limits = Leaving(c.room);
    auto other = NewStore();
    if (c.others > 0) {
      ASSERT_TRUE(other->ReserveRoom(c.others, limits));
    }
    auto store = NewStore();
    ASSERT_EQ(store->Append(piece.data(), kSmallMemory, kLengthUnknown, limits), NO_ERROR);  // fills memory
    for (std::size_t n = 0; n < c.wantPieces; ++n)
      ASSERT_EQ(store->Append(piece.data(), kPiece, kLengthUnknown, limits), NO_ERROR) << "piece " << n;
    const std::uint64_t usedBefore = UsedBytes();
    EXPECT_EQ(store->Append(piece.data(), kPiece, kLengthUnknown, limits), ERROR_DISK_FULL);
    EXPECT_EQ(UsedBytes(), usedBefore) << "the refused piece was written";
    store.reset();
    EXPECT_EQ(promised_, c.others);
  }
}

// diskMargin 0: the larger of 64 MiB and 5 % of the file system, each on a
// file system of its own size (nothing is written, so none takes memory).
TEST_F(BodyStoreDiskTest, TheDefaultMarginIsTheLargerOf64MiBAnd5Percent) {
  struct Case {
    const char* name;
    const char* size;
    bool fits;  // a 64 KiB piece
  };
  const Case cases[] = {
      {.name = "smaller than the 64 MiB floor", .size = "size=32m", .fits = false},
      {.name = "the 64 MiB floor above 5 %", .size = "size=1g", .fits = true},
      {.name = "5 % above the 64 MiB floor", .size = "size=4g", .fits = true},
  };
  const BodyLimits limits{.bodyMemory = kSmallMemory, .bodiesMemory = kAllMemory, .diskMargin = 0};
  const std::string piece = Pattern(65536, 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir("disk", 0700), 0);
    ASSERT_EQ(mount("tmpfs", "disk", "tmpfs", 0, c.size), 0) << std::strerror(errno);
    ASSERT_EQ(chdir("disk"), 0);
    const struct statvfs fs = Disk();
    const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    const std::uint64_t free = FreeBytes();
    const std::uint64_t margin = std::max<std::uint64_t>(64 * kMiB, total * 5 / 100);
    {
      auto store = NewStore();
      if (free > margin) {
        EXPECT_TRUE(store->ReserveRoom(free - margin - kPage, limits));
        store->Complete();
        EXPECT_FALSE(store->ReserveRoom(free - margin + kPage, limits));
      } else {
        EXPECT_FALSE(store->ReserveRoom(1, limits));
      }
      EXPECT_EQ(store->Append(piece.data(), piece.size(), 0, limits), c.fits ? NO_ERROR : ERROR_DISK_FULL);
    }
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(umount2("disk", MNT_DETACH), 0);
    ASSERT_EQ(rmdir("disk"), 0);
  }
}

// ---- A known length told from a growing body --------------------------------

// A known length's last piece (expected 0) is checked for what it brings,
// not for a growing body's step ahead: it holds no room past its end and
// fits where less than a step is free. A growing body holds room ahead
// while room is plenty, and takes it piece by piece near the margin.
TEST_F(BodyStoreDiskTest, AKnownLengthsLastPieceIsNotTakenForAGrowingBody) {
  struct Case {
    const char* name;
    std::uint64_t room;
    std::vector<std::size_t> pieces;
    bool known;
    bool wantAhead;  // room promised past what was written
  };
  const Case cases[] = {
      {.name = "known, one piece", .room = 20 * kMiB, .pieces = {100000}, .known = true, .wantAhead = false},
      {.name = "known, spill in the last piece", .room = 20 * kMiB, .pieces = {50000, 50000}, .known = true,
       .wantAhead = false},
      {.name = "known, less than a step free", .room = 2 * kMiB, .pieces = {50000, 1500000}, .known = true,
       .wantAhead = false},
      {.name = "growing, one piece", .room = 20 * kMiB, .pieces = {100000}, .known = false, .wantAhead = true},
      {.name = "growing, spill in the last piece", .room = 20 * kMiB, .pieces = {50000, 50000}, .known = false,
       .wantAhead = true},
      {.name = "growing, less than a step free", .room = 2 * kMiB, .pieces = {50000, 1500000}, .known = false,
       .wantAhead = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t size = 0;
    for (std::size_t p : c.pieces) size += p;
    const std::string body = Pattern(size, 29);
    const BodyLimits limits = Leaving(c.room, 65536);
    auto store = NewStore();
    std::size_t at = 0;
    for (std::size_t p : c.pieces) {
      const std::uint64_t left = size - at - p;
      ASSERT_EQ(store->Append(body.data() + at, p, c.known ? left : kLengthUnknown, limits), NO_ERROR)
          << "at " << at;
      at += p;
    }
    ASSERT_TRUE(store->spilled());
    EXPECT_EQ(promised_ > 0, c.wantAhead) << promised_ << " bytes promised";
    // Another body that needs all that is left gets it: room held ahead
    // is held only while nobody needs it.
    const std::uint64_t left = FreeBytes() - limits.diskMargin;
    auto other = NewStore();
    EXPECT_TRUE(other->ReserveRoom(left, limits));
    EXPECT_EQ(promised_, left) << "the room held ahead was not given back";
    EXPECT_FALSE(store->refused());
    other.reset();
    store->Complete();
    EXPECT_EQ(promised_, 0u);
    EXPECT_TRUE(NewStore()->ReserveRoom(left, limits)) << "all that is left, once the body is complete";
    EXPECT_EQ(promised_, 0u);
    EXPECT_TRUE(SameBytes(ReadBack(*store, 65536), body));
  }
}

// ---- Holes behind the reader ------------------------------------------------

// As the body is read back, the file behind the reader is freed in steps of
// a MiB: the caller's copy of it, on the same file system, needs little more
// than one body's space.
TEST_F(BodyStoreDiskTest, ReadingBackFreesTheFileBehindTheReader) {
  const std::string body = Pattern(16 * kMiB, 31);
  const std::uint64_t fileLength = body.size() - kSmallMemory;
  const BodyLimits limits{.bodyMemory = kSmallMemory, .bodiesMemory = kAllMemory, .diskMargin = 1};
  for (const std::size_t readSize : {std::size_t{65536}, std::size_t{100003}}) {
    SCOPED_TRACE(readSize);
    // Room for the body and its copy only if the body gives its room back.
    ASSERT_NO_FATAL_FAILURE(LeaveFree(body.size() + 2 * kMiB));
    const std::uint64_t usedBefore = UsedBytes();
    auto store = NewStore();
    ASSERT_EQ(AppendInPieces(*store, body, 256 * 1024, true, limits), NO_ERROR);
    store->Complete();
    ASSERT_EQ(UsedBytes() - usedBefore, fileLength);

    const int copy = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(copy, 0) << std::strerror(errno);
    std::string back;
    std::vector<char> buffer(readSize);
    std::size_t got = 0;
    for (std::size_t reads = 0; reads <= body.size(); ++reads) {
      ASSERT_EQ(store->Read(buffer.data(), readSize, &got), NO_ERROR);
      if (got == 0) break;
      ASSERT_EQ(write(copy, buffer.data(), got), static_cast<ssize_t>(got))
          << "the copy found no room at " << back.size() << ": " << std::strerror(errno);
      back.append(buffer.data(), got);
      const std::uint64_t readFromFile = back.size() > kSmallMemory ? back.size() - kSmallMemory : 0;
      const std::uint64_t held = UsedBytes() - usedBefore - RoundUp(back.size());
      ASSERT_LE(held, RoundUp(fileLength - readFromFile) + kMiB + kReadAhead)
          << "the store holds " << held << " bytes of file with " << readFromFile << " read back";
    }
    close(copy);
    EXPECT_TRUE(store->AtEnd());
    EXPECT_TRUE(SameBytes(back, body));
    store.reset();
    EXPECT_EQ(UsedBytes(), usedBefore);
  }
}

}  // namespace
