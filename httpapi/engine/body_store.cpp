// body_store.cpp — bodies in memory and in unnamed files.
#include "httpapi/engine/body_store.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "httpapi/io/descriptors.h"
#include "httpapi/io/file_read.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;          // the file is read back in these
constexpr std::uint64_t kPunchStepBytes = 1u << 20;         // freed behind the reader in these
constexpr std::uint64_t kRoomCheckStepBytes = 8u << 20;     // a growing body is checked this often

int OpenUnnamedFile() noexcept {
  int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // No O_TMPFILE here: a name for an instant, then none.
  char name[] = "./.echo-body-XXXXXX";
  fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) unlink(name);
  return fd;
}

}  // namespace

// The working directory's file system as a room check sees it.
struct DiskSpace {
  bool known = false;  // false: can't tell, and the write itself will say
  std::uint64_t free = 0;
  std::uint64_t margin = 0;

  // Whether `more` bytes fit beside the margin once `freed` bytes of files
  // are given back.
  bool Fits(std::uint64_t more, std::uint64_t freed = 0) const noexcept {
    if (!known) return true;
    const std::uint64_t room = free + freed;
    return room >= margin && room - margin >= more;
  }
};

namespace {

DiskSpace LookAtDisk(std::uint64_t diskMargin) noexcept {
  struct statvfs fs{};
  if (statvfs(".", &fs) != 0) return {};
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * unit;
  return {.known = true,
          .free = static_cast<std::uint64_t>(fs.f_bavail) * unit,
          .margin = diskMargin != 0 ? diskMargin
                                    : std::max<std::uint64_t>(kMinFreeDiskBytes, total / 100 * kMinFreeDiskPercent)};
}

}  // namespace

bool DiskHasRoom(std::uint64_t more, std::uint64_t diskMargin) noexcept { return LookAtDisk(diskMargin).Fits(more); }

std::uint64_t SpilledPart(std::uint64_t length, std::size_t inUse, const BodyLimits& limits) noexcept {
  const std::size_t free = limits.bodiesMemory > inUse ? limits.bodiesMemory - inUse : 0;
  const std::uint64_t inMemory = std::min<std::uint64_t>(limits.bodyMemory, free);
  return length > inMemory ? length - inMemory : 0;
}

bool TakeRefusedOwner(Budgets& budgets, std::uint64_t* owner) noexcept {
  BodyStore* body = budgets.bodiesRefused.oldest;
  if (body == nullptr) return false;
  *owner = body->owner_;
  body->Leave();
  return true;
}

BodyStore::BodyStore(Budgets* budgets, std::uint64_t owner) noexcept : budgets_(budgets), owner_(owner) {
  Join(budgets_->bodiesComing);
}

BodyStore::~BodyStore() {
  if (fd_ >= 0) close(fd_);
  budgets_->bodyMemory -= charged_;
  Complete();
  Leave();
}

void BodyStore::Join(BodyLine& line) noexcept {
  line_ = &line;
  older_ = line.newest;
  newer_ = nullptr;
  (older_ != nullptr ? older_->newer_ : line.oldest) = this;
  line.newest = this;
}

void BodyStore::Leave() noexcept {
  if (line_ == nullptr) return;
  (older_ != nullptr ? older_->newer_ : line_->oldest) = newer_;
  (newer_ != nullptr ? newer_->older_ : line_->newest) = older_;
  line_ = nullptr;
  older_ = newer_ = nullptr;
}

void BodyStore::Promise(std::uint64_t bytes) noexcept {
  budgets_->bodyDiskPromised = budgets_->bodyDiskPromised - promisedLeft_ + bytes;
  promisedLeft_ = bytes;
}

void BodyStore::Complete() noexcept {
  Promise(0);
  if (line_ == &budgets_->bodiesComing) Leave();
}

bool BodyStore::ReserveRoom(std::uint64_t bytes, const BodyLimits& limits) noexcept {
  return Reserve(bytes, limits, true);
}

void BodyStore::GiveWay() noexcept {
  Promise(0);
  if (fd_ >= 0) close(fd_);  // its blocks go with it
  fd_ = -1;
  fileBytes_ = checkedTo_ = 0;
  memory_.reset();
  budgets_->bodyMemory -= charged_;
  charged_ = memorySize_ = memoryCapacity_ = 0;
  readPos_ = 0;
  refused_ = true;
  Leave();
  Join(budgets_->bodiesRefused);
}

bool BodyStore::MakeRoom(const DiskSpace& disk, std::uint64_t need) noexcept {
  BodyLine& line = budgets_->bodiesComing;
  // What would come back: promises, and files given back.
  std::uint64_t given = 0;
  std::uint64_t freed = 0;
  for (BodyStore* b = line.oldest; b != nullptr; b = b->newer_)
    if (b != this && b->growing_) given += b->promisedLeft_;
  bool fits = disk.Fits(need - given);
  // The oldest of the newer bodies that would give way, growing ones first.
  BodyStore* lastGrowing = nullptr;
  BodyStore* lastKnown = nullptr;
  for (const bool growing : {true, false}) {
    for (BodyStore* b = line.newest; b != this && !fits; b = b->older_) {
      if (b->growing_ != growing || (b->fileBytes_ == 0 && (growing || b->promisedLeft_ == 0))) continue;
      if (!growing) given += b->promisedLeft_;
      freed += b->fileBytes_;
      (growing ? lastGrowing : lastKnown) = b;
      fits = disk.Fits(need - given, freed);
    }
  }
  if (!fits) return false;
  for (BodyStore* b = line.oldest; b != nullptr; b = b->newer_) {
    if (b == this || !b->growing_) continue;
    b->Promise(0);  // checked again at its next piece
    b->checkedTo_ = b->fileBytes_;
  }
  for (const bool growing : {true, false}) {
    BodyStore* const last = growing ? lastGrowing : lastKnown;
    for (BodyStore* b = line.newest; last != nullptr && b != nullptr;) {
      BodyStore* const older = b->older_;
      if (b->growing_ == growing && (b->fileBytes_ > 0 || b->promisedLeft_ > 0)) b->GiveWay();
      if (b == last) break;
      b = older;
    }
  }
  return true;
}

bool BodyStore::Reserve(std::uint64_t bytes, const BodyLimits& limits, bool takeFromOthers) noexcept {
  if (refused_) return false;
  const std::uint64_t others = budgets_->bodyDiskPromised - promisedLeft_;
  if (bytes > UINT64_MAX - others) return false;
  const DiskSpace disk = LookAtDisk(limits.diskMargin);
  if (!disk.Fits(bytes + others) &&
      (!takeFromOthers || line_ != &budgets_->bodiesComing || !MakeRoom(disk, bytes + others)))
    return false;
  checkedTo_ = fileBytes_ + bytes;
  Promise(bytes);
  return true;
}

void BodyStore::Grow(std::size_t capacity) noexcept {
  std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
  if (!bigger) return;  // no more memory: the rest goes to the file
  if (memorySize_ > 0) std::memcpy(bigger.get(), memory_.get(), memorySize_);
  memory_ = std::move(bigger);
  budgets_->bodyMemory = budgets_->bodyMemory - charged_ + capacity;
  charged_ = capacity;
  memoryCapacity_ = capacity;
}

ServerStatus BodyStore::Append(const char* data, std::size_t size, std::uint64_t expected,
                               const BodyLimits& limits) noexcept {
  if (refused_) return ERROR_DISK_FULL;
  if (expected == kLengthUnknown) growing_ = true;
  if (size == 0) return NO_ERROR;
  if (fd_ < 0) {
    const std::uint64_t more = expected == kLengthUnknown ? 0 : expected;
    // Memory first, within this body's bound and what all bodies may hold.
    const std::size_t others = budgets_->bodyMemory - charged_;
    const std::size_t allowed = limits.bodiesMemory > others ? limits.bodiesMemory - others : 0;
    const std::size_t bound = std::min(limits.bodyMemory, std::max(allowed, memoryCapacity_));
    const std::uint64_t wanted = std::min<std::uint64_t>(bound, memorySize_ + size + more);
    if (wanted > memoryCapacity_) {
      // A body of known length gets its room at once; a growing one doubles.
      const std::size_t next = expected != kLengthUnknown ? static_cast<std::size_t>(wanted)
                                             : std::min(bound, std::max<std::size_t>(wanted, 2 * memoryCapacity_));
      Grow(next);
    }
    const std::size_t fits = std::min(size, memoryCapacity_ - memorySize_);
    if (fits > 0) std::memcpy(memory_.get() + memorySize_, data, fits);
    memorySize_ += fits;
    data += fits;
    size -= fits;
    if (size == 0) return NO_ERROR;
  }
  return Spill(data, size, expected, limits);
}

ServerStatus BodyStore::Spill(const char* data, std::size_t size, std::uint64_t expected,
                              const BodyLimits& limits) noexcept {
  if (fd_ < 0) {
    fd_ = OpenUnnamedFile();
    if (fd_ < 0) return errno == EMFILE || errno == ENFILE ? ERROR_NOT_ENOUGH_MEMORY : StatusFromErrno(errno);
    if (InCallerReserve(fd_)) return ERROR_NOT_ENOUGH_MEMORY;  // the caller's descriptors come first
  }
  // A body of known length was checked whole before it was read (again if
  // more of it spills than was checked); one that grows is checked every
  // few MiB ahead of what it will write next, near the margin piece by piece.
  if (fileBytes_ + size > checkedTo_) {
    const bool known = expected != kLengthUnknown;
    // A step ahead is taken only where it is free; what this piece needs
    // now comes before the room promised to newer growing bodies.
    const std::uint64_t step = known ? size + expected : std::max<std::uint64_t>(size, kRoomCheckStepBytes);
    if (!Reserve(step, limits, known || step == size) && (known || step == size || !Reserve(size, limits, true)))
      return ERROR_DISK_FULL;
  }
  while (size > 0) {
    const ssize_t n = pwrite(fd_, data, size, static_cast<off_t>(fileBytes_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : StatusFromErrno(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    fileBytes_ += static_cast<std::uint64_t>(n);
    // What is on file needs no promise any more.
    Promise(checkedTo_ > fileBytes_ ? checkedTo_ - fileBytes_ : 0);
  }
  return NO_ERROR;
}

ServerStatus BodyStore::Read(char* out, std::size_t capacity, std::size_t* got) noexcept {
  *got = 0;
  if (refused_) return ERROR_DISK_FULL;
  if (readPos_ < memorySize_) {
    const std::size_t n = std::min<std::uint64_t>(capacity, memorySize_ - readPos_);
    std::memcpy(out, memory_.get() + readPos_, n);
    readPos_ += n;
    *got = n;
    return NO_ERROR;
  }
  if (AtEnd()) return NO_ERROR;
  if (blockPos_ == blockLen_) {
    if (!block_) {
      block_.reset(new (std::nothrow) char[kReadBlockBytes]);
      if (!block_) return ERROR_NOT_ENOUGH_MEMORY;
    }
    const std::uint64_t at = readPos_ - memorySize_;
    // What is behind the reader is no longer needed.
    if (canPunch_ && at >= punchedTo_ + kPunchStepBytes) {
      const std::uint64_t to = at / kPunchStepBytes * kPunchStepBytes;
      if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punchedTo_),
                    static_cast<off_t>(to - punchedTo_)) == 0) {
        punchedTo_ = to;
      } else {
        canPunch_ = false;
      }
    }
    const ssize_t n =
        ReadFileAt(fd_, block_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockBytes, fileBytes_ - at)), at);
    if (n < 0) return StatusFromErrno(errno);
    if (n == 0) return ERROR_HANDLE_EOF;  // the file lost bytes it had
    blockPos_ = 0;
    blockLen_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(capacity, blockLen_ - blockPos_);
  std::memcpy(out, block_.get() + blockPos_, n);
  blockPos_ += n;
  readPos_ += n;
  *got = n;
  return NO_ERROR;
}

}  // namespace httpapi
