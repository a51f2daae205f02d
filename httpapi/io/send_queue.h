// send_queue.h — a connection's output: what goes to the transport at once,
// what waits for room, and the answers held back to leave together.
//
// One segment type carries every piece of output: the caller's memory
// (borrowed: copied only if it has to wait), bytes the engine owns, or a
// range of a file (the caller's descriptor, duplicated only if it has to
// wait, so the caller may close and delete its file at once). Segments are
// consumed front to back by one routine, AdvancePast.
//
// Holding back ("corking"): answers to pipelined requests may wait, up to
// kMaxHeldBytes, while the next requests are already here, and then go out
// together in one write (Flush, or the next Submit that doesn't hold).
//
// The send-rate rule: while output waits, the peer must take at least a
// floor of bytes in every window; what counts is what it has taken
// (Transport::BytesDelivered), not what was pushed into the kernel. Output
// the connection owes beyond the queue (answers the peer's flow control
// holds back) counts as waiting too (SetOwedBeyond): one rule for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/io/clock.h"
#include "httpapi/io/transport.h"
#include "kernel/kernel.h"

namespace httpapi {

constexpr std::uint64_t kMaxHeldBytes = 16 * 1024;  // answers held back per connection
constexpr int kMaxGather = 64;                      // iovecs per write

struct Segment {
  enum class Kind : std::uint8_t { Borrowed, Owned, File };

  static Segment Borrow(const void* data, std::size_t size) noexcept;
  static Segment Borrow(std::string_view bytes) noexcept { return Borrow(bytes.data(), bytes.size()); }
  static Segment Own(std::string bytes) noexcept;
  // `fd` stays the caller's unless the segment has to wait in a queue.
  static Segment FileRange(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

  Segment() = default;
  Segment(Segment&& other) noexcept;
  Segment& operator=(Segment&& other) noexcept;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment();

  std::uint64_t Bytes() const noexcept { return kind == Kind::File ? length : size(); }
  std::uint64_t Left() const noexcept { return Bytes() - done; }
  // Memory kinds: the bytes not sent yet.
  std::string_view Unsent() const noexcept;

  Kind kind = Kind::Borrowed;
  bool ownsFd = false;
  const char* data = nullptr;   // Borrowed
  std::size_t borrowedSize = 0;
  std::string owned;            // Owned
  int fd = -1;                  // File
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t done = 0;       // bytes of this segment already sent

 private:
  std::size_t size() const noexcept { return kind == Kind::Owned ? owned.size() : borrowedSize; }
};

// Makes `s` independent of the caller's call: the unsent part of borrowed
// memory is copied, the caller's descriptor duplicated (never into the
// caller's reserve). 0; ERROR_CONNECTION_INVALID when no descriptor is
// left; another status when it could not be duplicated or memory ran out.
ServerStatus KeepSegment(Segment& s) noexcept;

// Moves `*index` past `sent` bytes of `segments` from there on: wholly sent
// segments are passed, a partly sent one keeps its place.
void AdvancePast(std::span<Segment> segments, std::size_t* index, std::uint64_t sent) noexcept;

// Writes segments from `*index` while the transport takes them, up to about
// `budget` bytes. Ok: all sent or the budget spent; WouldBlock: the
// transport is full; Broken or FileShort: the connection can't go on.
IoResult SendSegments(Transport& t, std::span<Segment> segments, std::size_t* index,
                      std::uint64_t budget, std::uint64_t* sent) noexcept;

class SendQueue {
 public:
  // Sends `segments` behind whatever waits. With nothing waiting they go
  // straight to the transport; the rest is kept. `hold`: more answers are
  // expected right behind, so memory-only output may wait (see above).
  // 0; ERROR_CONNECTION_INVALID when the connection broke or can't keep a
  // file (no descriptor left outside the caller's reserve); another status
  // when a descriptor could not be duplicated. After a failure the
  // connection must go: part of an answer may be out.
  ServerStatus Submit(Transport& t, std::span<Segment> segments, bool hold, Millis now,
                      Millis window) noexcept;
  // Sends what waits, about `budget` bytes at most. False: the connection broke.
  bool Flush(Transport& t, std::uint64_t budget, Millis now, Millis window) noexcept;
  // More answers are right behind, not made yet: what comes waits with
  // them, as a `hold` does, until Flush.
  void Hold() noexcept { held_ = true; }
  // One last try for answers held back, on a connection about to close.
  void SendHeldBack(Transport& t) noexcept;

  bool empty() const noexcept { return bytes_ == 0; }
  bool held() const noexcept { return held_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  // Gives back the memory of an empty queue (an idle connection keeps none).
  void Trim() noexcept;
  // Room kept for segments, in segments: shows what Trim gave back.
  std::size_t segmentCapacity() const noexcept { return segments_.capacity(); }

  // Whether output is owed beyond what the queue holds; the window runs
  // while either waits.
  void SetOwedBeyond(bool owed, Transport& t, Millis now, Millis window) noexcept;
  bool owedBeyond() const noexcept { return owedBeyond_; }
  // The end of the current send-rate window, or 0 while nothing waits.
  Millis rateDeadline() const noexcept { return rateDeadline_; }
  // At the end of a window: false when the peer took fewer than
  // `floorBytes` of it; otherwise the next window starts.
  bool KeepsRate(Transport& t, Millis now, Millis window, std::uint64_t floorBytes) noexcept;

 private:
  ServerStatus Keep(std::span<Segment> rest) noexcept;
  void StartWindow(Transport& t, Millis now, Millis window) noexcept;
  void Prompt(Transport& t) noexcept;
  void DropSent(std::size_t index) noexcept;

  std::vector<Segment> segments_;
  std::size_t front_ = 0;          // segments before it are sent
  std::uint64_t bytes_ = 0;        // bytes still waiting
  bool held_ = false;
  bool sentBefore_ = false;        // some output already went to the transport
  bool prompt_ = false;            // Transport::SendPromptly done
  bool owedBeyond_ = false;        // output waits beyond the queue (SetOwedBeyond)
  Millis rateDeadline_ = 0;
  std::uint64_t rateMark_ = 0;     // BytesDelivered at the window's start
};

}  // namespace httpapi
