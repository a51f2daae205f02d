// body_store.h — a request body read ahead: in memory up to a bound, the
// rest in an unnamed file, read back by the caller in order.
//
// The file is made with O_TMPFILE (no name, so nothing can be left behind)
// or, where the file system lacks it, created and unlinked at once, in the
// working directory's file system: the caller's own copy of the body goes
// there too. As the caller reads the file, the part already read is freed
// (FALLOC_FL_PUNCH_HOLE where the file system has it), so the two copies
// together need little more than one body's space. Room on disk is checked
// before it is written, counting the room already promised to the bodies
// still coming in, so that bodies arriving together can't each take the
// margin the others were checked against.
//
// Bodies are admitted in the order their heads completed (the queue's line
// of bodies coming in). A growing body (chunked, or HTTP/2 without a
// length) is promised room a step ahead of what it writes while that room
// is free. When a body needs room for what it writes now and the room is
// short, those steps ahead are taken back first; then the newest bodies
// behind it give it theirs, growing ones first: their promises and files
// go, and they are refused (507) as a body the disk can't take. So the
// oldest body that fits alone is stored, whatever the bodies behind it
// do. A body that would not fit even with all of that taken takes nothing
// and is refused itself; a known length is checked whole as its head
// completes, so one that doesn't fit is refused before it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "httpapi/engine/budgets.h"
#include "kernel/kernel.h"

namespace httpapi {

// Whether the working directory's file system can take `more` bytes and
// still keep its margin of free space.
bool DiskHasRoom(std::uint64_t more, std::uint64_t diskMargin) noexcept;

// What of a body of `length` bytes would go to a file, with `inUse` bytes
// of body memory already held by others.
std::uint64_t SpilledPart(std::uint64_t length, std::size_t inUse, const BodyLimits& limits) noexcept;

class BodyStore;
struct DiskSpace;

// The owner of the oldest body refused to make room for an older one whose
// owner is not yet told; it is told now, and the body leaves that line.
// False when there is none.
bool TakeRefusedOwner(Budgets& budgets, std::uint64_t* owner) noexcept;

class BodyStore {
 public:
  // `budgets` are the queue's: its count of body memory, of file bytes
  // promised to bodies and not yet written, and its lines of bodies, which
  // this store keeps up to date. The store joins the line of bodies coming
  // in as its newest. `owner` names whom to tell when the body is refused
  // to make room for an older one (TakeRefusedOwner).
  explicit BodyStore(Budgets* budgets, std::uint64_t owner = 0) noexcept;
  ~BodyStore();
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;

  // Whether `bytes` more of the body, past what is on file, can go to the
  // file with the margin kept and what others were promised counted; if so
  // they are promised to this body (before any byte: the room a known
  // length needs, checked up front). Where the room is short, it is made
  // from others' room if it can be (MakeRoom).
  bool ReserveRoom(std::uint64_t bytes, const BodyLimits& limits) noexcept;
  // Appends decoded body bytes. `expected`: bytes still to come after
  // these, or kLengthUnknown (a growing body), so room can be reserved or
  // refused up front. 0; ERROR_DISK_FULL when the file system has no room
  // left beyond its margin, or the body gave its room to an older one;
  // another status when the file can't be made or written.
  ServerStatus Append(const char* data, std::size_t size, std::uint64_t expected,
                      const BodyLimits& limits) noexcept;
  // The whole body is stored: room promised and not used is let go, and it
  // leaves the line of bodies coming in.
  void Complete() noexcept;
  // The body gave its room to an older one: it holds nothing now, and can
  // only be refused.
  bool refused() const noexcept { return refused_; }
  std::uint64_t owner() const noexcept { return owner_; }
  // Up to `capacity` bytes from where the last read ended; *got 0 at the end.
  ServerStatus Read(char* out, std::size_t capacity, std::size_t* got) noexcept;

  std::uint64_t size() const noexcept { return memorySize_ + fileBytes_; }
  bool AtEnd() const noexcept { return readPos_ == size(); }
  bool spilled() const noexcept { return fd_ >= 0; }

 private:
  friend bool TakeRefusedOwner(Budgets& budgets, std::uint64_t* owner) noexcept;

  ServerStatus Spill(const char* data, std::size_t size, std::uint64_t expected,
                     const BodyLimits& limits) noexcept;
  void Grow(std::size_t capacity) noexcept;
  void Promise(std::uint64_t bytes) noexcept;  // this body's promise, from here on
  // ReserveRoom; `takeFromOthers`: where room is short, it is made
  // (MakeRoom). Without, only what is free is taken (a step ahead).
  bool Reserve(std::uint64_t bytes, const BodyLimits& limits, bool takeFromOthers) noexcept;
  // Room for `need` bytes (this body's and all that others were promised)
  // on `disk`, taken in this order and no further than it must: the room
  // growing bodies hold ahead of what they wrote (they check again at
  // their next piece); then the newer growing bodies with a file, newest
  // first; then the newer bodies of known length, newest first. Those taken
  // from give way (GiveWay). False, with nothing taken, when all of that
  // would not make room.
  bool MakeRoom(const DiskSpace& disk, std::uint64_t need) noexcept;
  // Its promise, file and memory go, and it moves to the line of refused ones.
  void GiveWay() noexcept;
  void Join(BodyLine& line) noexcept;   // as its newest
  void Leave() noexcept;                // whichever line it is in

  Budgets* budgets_;
  std::uint64_t owner_;
  BodyLine* line_ = nullptr;      // the line it is in, if any
  BodyStore* older_ = nullptr;    // its neighbours there
  BodyStore* newer_ = nullptr;
  bool growing_ = false;          // its length is not known
  bool refused_ = false;
  std::uint64_t promisedLeft_ = 0; // what this body counts in bodyDiskPromised
  std::size_t charged_ = 0;       // what this body counts in bodyMemory
  // Memory is grown by hand: a string's reserve may double past the bound.
  std::unique_ptr<char[]> memory_;
  std::size_t memorySize_ = 0;
  std::size_t memoryCapacity_ = 0;
  int fd_ = -1;
  std::uint64_t fileBytes_ = 0;
  std::uint64_t checkedTo_ = 0;   // file bytes the last room check covered
  std::uint64_t readPos_ = 0;     // over memory, then the file
  std::uint64_t punchedTo_ = 0;   // file bytes already given back
  bool canPunch_ = true;
  std::unique_ptr<char[]> block_; // the file is read back in large blocks
  std::size_t blockPos_ = 0;
  std::size_t blockLen_ = 0;
};

}  // namespace httpapi
