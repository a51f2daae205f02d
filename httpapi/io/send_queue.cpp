// send_queue.cpp — segments to the transport, and what waits meanwhile.
#include "httpapi/io/send_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "httpapi/io/descriptors.h"

namespace httpapi {

Segment Segment::Borrow(const void* bytes, std::size_t size) noexcept {
  Segment s;
  s.kind = Kind::Borrowed;
  s.data = static_cast<const char*>(bytes);
  s.borrowedSize = size;
  return s;
}

Segment Segment::Own(std::string bytes) noexcept {
  Segment s;
  s.kind = Kind::Owned;
  s.owned = std::move(bytes);
  return s;
}

Segment Segment::FileRange(int file, std::uint64_t from, std::uint64_t count) noexcept {
  Segment s;
  s.kind = Kind::File;
  s.fd = file;
  s.offset = from;
  s.length = count;
  return s;
}

Segment::Segment(Segment&& other) noexcept
    : kind(other.kind), ownsFd(other.ownsFd), data(other.data), borrowedSize(other.borrowedSize),
      owned(std::move(other.owned)), fd(other.fd), offset(other.offset), length(other.length),
      done(other.done) {
  other.ownsFd = false;
  other.fd = -1;
}

Segment& Segment::operator=(Segment&& other) noexcept {
  if (this != &other) {
    if (ownsFd && fd >= 0) close(fd);
    kind = other.kind;
    ownsFd = other.ownsFd;
    data = other.data;
    borrowedSize = other.borrowedSize;
    owned = std::move(other.owned);
    fd = other.fd;
    offset = other.offset;
    length = other.length;
    done = other.done;
    other.ownsFd = false;
    other.fd = -1;
  }
  return *this;
}

Segment::~Segment() {
  if (ownsFd && fd >= 0) close(fd);
}

std::string_view Segment::Unsent() const noexcept {
  switch (kind) {
    case Kind::Borrowed:
      return {data + done, borrowedSize - static_cast<std::size_t>(done)};
    case Kind::Owned:
      return std::string_view(owned).substr(static_cast<std::size_t>(done));
    case Kind::File:
      break;
  }
  return {};
}

void AdvancePast(std::span<Segment> segments, std::size_t* index, std::uint64_t sent) noexcept {
  std::size_t i = *index;
  while (i < segments.size()) {
    Segment& s = segments[i];
    const std::uint64_t left = s.Left();
    if (sent < left) {
      s.done += sent;
      break;
    }
    sent -= left;
    s.done = s.Bytes();
    ++i;
  }
  *index = i;
}

IoResult SendSegments(Transport& t, std::span<Segment> segments, std::size_t* index,
                      std::uint64_t budget, std::uint64_t* sent) noexcept {
  *sent = 0;
  while (*index < segments.size() && budget > 0) {
    Segment& s = segments[*index];
    if (s.Left() == 0) {
      ++*index;
      continue;
    }
    std::size_t n = 0;
    std::uint64_t asked = 0;
    IoResult r;
    if (s.kind == Segment::Kind::File) {
      asked = std::min(s.Left(), budget);
      r = t.SendFile(s.fd, s.offset + s.done, asked, &n);
    } else {
      iovec iov[kMaxGather];
      int count = 0;
      for (std::size_t j = *index; j < segments.size() && count < kMaxGather && asked < budget; ++j) {
        if (segments[j].kind == Segment::Kind::File) break;
        std::string_view bytes = segments[j].Unsent();
        if (bytes.empty()) continue;
        iov[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
        asked += bytes.size();
      }
      r = t.Write(iov, count, &n);
    }
    if (r != IoResult::Ok) return r;
    AdvancePast(segments, index, n);
    *sent += n;
    budget -= std::min<std::uint64_t>(budget, n);
    if (n < asked) return IoResult::WouldBlock;  // the transport is full
  }
  return IoResult::Ok;
}

ServerStatus KeepSegment(Segment& s) noexcept {
  const std::uint64_t left = s.Left();
  try {
    if (s.kind == Segment::Kind::Borrowed) {
      s = Segment::Own(std::string(s.Unsent()));
    } else if (s.kind == Segment::Kind::File && !s.ownsFd && left > 0) {
      Segment kept = Segment::FileRange(-1, s.offset + s.done, left);
      kept.fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
      kept.ownsFd = kept.fd >= 0;
      // Out of descriptors, or into the caller's reserve: this connection
      // can't hold the rest of its answer and goes; serving goes on.
      if (kept.fd < 0) return errno == EMFILE || errno == ENFILE ? ERROR_CONNECTION_INVALID : StatusFromErrno(errno);
      if (InCallerReserve(kept.fd)) return ERROR_CONNECTION_INVALID;
      s = std::move(kept);
    }
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return NO_ERROR;
}

ServerStatus SendQueue::Keep(std::span<Segment> rest) noexcept {
  try {
    for (Segment& s : rest) {
      const std::uint64_t left = s.Left();
      if (left == 0) continue;
      Segment* back = segments_.size() > front_ ? &segments_.back() : nullptr;
      if (s.kind != Segment::Kind::File && back != nullptr && back->kind == Segment::Kind::Owned) {
        back->owned += s.Unsent();  // one write later, not two
      } else {
        if (s.kind == Segment::Kind::Owned && s.done > 0) s = Segment::Own(std::string(s.Unsent()));
        const ServerStatus status = KeepSegment(s);
        if (status != NO_ERROR) return status;
        segments_.push_back(std::move(s));
      }
      bytes_ += left;
    }
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return NO_ERROR;
}

void SendQueue::StartWindow(Transport& t, Millis now, Millis window) noexcept {
  rateMark_ = t.BytesDelivered();
  rateDeadline_ = now + window;
}

// Nagle's algorithm holds a small segment back while an earlier small one
// is unacknowledged, which only happens from a connection's second send on:
// so the option costs a call only where it matters.
void SendQueue::Prompt(Transport& t) noexcept {
  if (prompt_) return;
  t.SendPromptly();
  prompt_ = true;
}

void SendQueue::DropSent(std::size_t index) noexcept {
  if (index >= segments_.size()) {
    segments_.clear();
    front_ = 0;
    return;
  }
  front_ = index;
  // Keep the vector short when a long answer is sent a segment at a time.
  if (front_ >= 32) {
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
  }
}

ServerStatus SendQueue::Submit(Transport& t, std::span<Segment> segments, bool hold, Millis now,
                               Millis window) noexcept {
  std::uint64_t total = 0;
  bool fromFile = false;
  for (const Segment& s : segments) {
    total += s.Left();
    fromFile = fromFile || s.kind == Segment::Kind::File;
  }
  hold = hold && !fromFile && (empty() || held_) && bytes_ + total <= kMaxHeldBytes;
  if (hold || held_) {
    // Held answers stay in order: this one joins them, and either waits
    // with them or takes them along now.
    ServerStatus status = Keep(segments);
    if (status != NO_ERROR) return status;
    if (hold) {
      if (rateDeadline_ == 0) StartWindow(t, now, window);
      held_ = true;
      return NO_ERROR;
    }
    return Flush(t, UINT64_MAX, now, window) ? NO_ERROR : ERROR_CONNECTION_INVALID;
  }
  // A file, or more pieces than one write takes, goes in more than one send.
  if (sentBefore_ || fromFile || segments.size() > static_cast<std::size_t>(kMaxGather)) Prompt(t);
  sentBefore_ = true;
  const bool wasEmpty = empty();
  std::size_t index = 0;
  if (wasEmpty) {
    std::uint64_t sent = 0;
    IoResult r = SendSegments(t, segments, &index, UINT64_MAX, &sent);
    if (r == IoResult::Broken || r == IoResult::FileShort) return ERROR_CONNECTION_INVALID;
  }
  ServerStatus status = Keep(segments.subspan(index));
  if (status != NO_ERROR) return status;
  if (wasEmpty && !empty() && rateDeadline_ == 0) StartWindow(t, now, window);
  return NO_ERROR;
}

bool SendQueue::Flush(Transport& t, std::uint64_t budget, Millis now, Millis window) noexcept {
  held_ = false;
  if (empty()) {
    if (!owedBeyond_) rateDeadline_ = 0;
    return true;
  }
  Prompt(t);
  sentBefore_ = true;
  if (rateDeadline_ == 0) StartWindow(t, now, window);
  std::size_t index = front_;
  std::uint64_t sent = 0;
  IoResult r = SendSegments(t, segments_, &index, budget, &sent);
  bytes_ -= sent;
  DropSent(index);
  if (r == IoResult::Broken || r == IoResult::FileShort) return false;
  if (empty() && !owedBeyond_) rateDeadline_ = 0;
  return true;
}

void SendQueue::SendHeldBack(Transport& t) noexcept {
  if (!held_) return;
  // Held answers are memory only: they go as far as the socket takes them
  // now, and no further.
  std::size_t index = front_;
  std::uint64_t sent = 0;
  (void)SendSegments(t, segments_, &index, UINT64_MAX, &sent);
  bytes_ -= sent;
  DropSent(index);
}

void SendQueue::Trim() noexcept {
  if (!empty()) return;
  std::vector<Segment>().swap(segments_);
  front_ = 0;
}

void SendQueue::SetOwedBeyond(bool owed, Transport& t, Millis now, Millis window) noexcept {
  owedBeyond_ = owed;
  if (owed && rateDeadline_ == 0) StartWindow(t, now, window);
  if (!owed && empty()) rateDeadline_ = 0;
}

bool SendQueue::KeepsRate(Transport& t, Millis now, Millis window, std::uint64_t floorBytes) noexcept {
  if (empty() && !owedBeyond_) {
    rateDeadline_ = 0;
    return true;
  }
  const std::uint64_t delivered = std::max(t.BytesDelivered(), rateMark_);
  // A reader slower than the floor over a whole window is as good as
  // stalled; a merely slow one keeps the window turning over.
  if (delivered - rateMark_ < floorBytes) return false;
  rateMark_ = delivered;
  rateDeadline_ = now + window;
  return true;
}

}  // namespace httpapi
