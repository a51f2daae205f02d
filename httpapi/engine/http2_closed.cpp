// http2_closed.cpp — the record of the client's streams that closed last,
// and the walk from frame header to frame header (http2_closed.h).
#include "httpapi/engine/http2_closed.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "httpapi/limits.h"

namespace httpapi {
namespace {

// Remembers how recently closed client streams ended, and finds the frame headers in input cut at
// any point. The session's TakeInput drives the walk over each piece of input. For a frame on a
// stream nghttp2 no longer has open, Judge asks Find how it ended. Notes come mostly from
// nghttp2's callbacks, so earlier frames must be fed before Find is asked.
constexpr std::uint32_t kKept = kHttp2ClosedStreamsKept;
static_assert(kKept > kHttp2MaxConcurrentStreams, "every stream open at once fits in the record when it closes");

// An entry: the id without its low bit (client ids are odd), then how it
// closed in the two bits below. 0 is never an entry.
std::uint32_t KeyOf(std::int32_t id) noexcept { return static_cast<std::uint32_t>(id) >> 1; }

}  // namespace

void ClosedStreams::Note(std::int32_t id, StreamEnd how) noexcept {
  if (id <= 0 || (id & 1) == 0 || how == StreamEnd::Unknown) return;
  if (!ring_) {
    ring_.reset(new (std::nothrow) std::uint32_t[kKept]());
    if (!ring_) return;  // without memory, the stream is as if forgotten
  }
  // Stream 5 with PeerReset gives 2 << 2 | 2 = 10; stream 1 has key 0, but its nonzero end keeps
  // the entry from being 0.
  const std::uint32_t entry = KeyOf(id) << 2 | static_cast<std::uint32_t>(how);
  if (held_ > 0) {
    // Adding kKept before the subtraction keeps the unsigned index from wrapping when next_ is 0.
    std::uint32_t& last = ring_[(next_ + kKept - 1) % kKept];
    // Merging matters because a reset is noted just before the close callback notes Ended. An
    // older entry for the same id stays, hidden by Find's newest-first search.
    if (last >> 2 == KeyOf(id)) {
      if ((last & 3) < static_cast<std::uint32_t>(how)) last = entry;
      return;
    }
  }
  ring_[next_] = entry;
  next_ = (next_ + 1) % kKept;
  held_ = std::min(held_ + 1, kKept);
}

StreamEnd ClosedStreams::Find(std::int32_t id) const noexcept {
  if (!ring_ || id <= 0 || (id & 1) == 0) return StreamEnd::Unknown;
  for (std::uint32_t k = 1; k <= held_; ++k) {
    const std::uint32_t entry = ring_[(next_ + kKept - k) % kKept];
    if (entry >> 2 == KeyOf(id)) return static_cast<StreamEnd>(entry & 3);
  }
  return StreamEnd::Unknown;
}

std::size_t ClosedStreams::HeapBytes() const noexcept { return ring_ ? kKept * sizeof(std::uint32_t) : 0; }

bool FrameWalk::Next(const char* data, std::size_t size, std::size_t* at, FrameHead* head, bool* kept) noexcept {
  std::size_t i = *at;
  tailKept_ = 0;
  while (i < size) {
    if (prefaceLeft_ > 0) {
      const std::size_t n = std::min(prefaceLeft_, size - i);
      prefaceLeft_ -= n;
      i += n;
      continue;
    }
    if (payloadLeft_ > 0) {
      const std::size_t n = std::min<std::size_t>(payloadLeft_, size - i);
      payloadLeft_ -= static_cast<std::uint32_t>(n);
      i += n;
      continue;
    }
    const char* bytes = data + i;
    *kept = keptBytes_ > 0 || size - i < 9;
    if (*kept) {
      const std::size_t n = std::min(9 - keptBytes_, size - i);
      std::memcpy(kept_ + keptBytes_, data + i, n);
      keptBytes_ += n;
      i += n;
      if (keptBytes_ < 9) {
        // Counts this input's bytes alone: a header arriving as 3, 2 and 4 bytes gives 3, then 2,
        // then is whole with *at at 4.
        tailKept_ = n;
        break;
      }
      keptBytes_ = 0;
      bytes = kept_;
    } else {
      i += 9;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    head->length = static_cast<std::uint32_t>(b[0]) << 16 | static_cast<std::uint32_t>(b[1]) << 8 | b[2];
    head->type = b[3];
    head->flags = b[4];
    // The top bit is reserved, so it is masked off and the id can't turn negative.
    head->stream = static_cast<std::int32_t>((static_cast<std::uint32_t>(b[5]) << 24 |
                                              static_cast<std::uint32_t>(b[6]) << 16 |
                                              static_cast<std::uint32_t>(b[7]) << 8 | b[8]) &
                                             0x7FFFFFFFu);
    // The payload is skipped by the next call, so the caller sees the header first.
    payloadLeft_ = head->length;
    *at = i;
    return true;
  }
  *at = i;
  return false;
}

}  // namespace httpapi
