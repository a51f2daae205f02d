// The send queue on its own, over a socket pair: what goes out at once,
// what waits and in which order, what is held back, and how a broken peer,
// a shrinking file and a stalled reader show. Time is a number passed in.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "httpapi/io/send_queue.h"
#include "httpapi/io/transport.h"
#include "unit_support.h"

namespace {

using httpapi::AdvancePast;
using httpapi::kMaxGather;
using httpapi::kMaxHeldBytes;
using httpapi::MakeSocketTransport;
using httpapi::Millis;
using httpapi::Segment;
using httpapi::SendQueue;
using httpapi::Transport;
using unittest::Drained;
using unittest::MemoryFile;
using unittest::Pattern;
using unittest::PeerEnd;
using unittest::ReadAvailable;
using unittest::SameBytes;
using unittest::SocketPair;

// A send buffer that fills after some tens of KiB (the kernel doubles it).
constexpr int kSmallBuffer = 16 * 1024;
// Comfortably more than a small buffer takes in one write.
constexpr std::size_t kBig = 256 * 1024;

// ---- AdvancePast ------------------------------------------------------------

struct AdvanceCase {
  const char* name;
  // One segment is built for each entry, and an entry of 0 makes an empty one.
  std::vector<std::uint64_t> sizes;
  int fileAt = -1;                        // this segment is a file range of its size
  std::size_t from = 0;                   // index before the call
  // If it isn't empty it needs an entry for each of `sizes`, because the loop indexes both with
  // the same number.
  std::vector<std::uint64_t> doneBefore = {};  // per segment; empty: nothing done
  std::uint64_t sent = 0;
  // Equal to the number of segments when everything has been sent.
  std::size_t wantIndex = 0;
  std::vector<std::uint64_t> wantDone;
};

// This is bookkeeping only: nothing is written, so no socket is needed. The index has to stop at
// the first segment with bytes left, and empty segments must never hold it up, or a queue would
// keep trying to send nothing.
TEST(AdvancePastTest, MovesOverWhatWasSent) {
  const AdvanceCase cases[] = {
      {.name = "nothing sent", .sizes = {4, 6}, .sent = 0, .wantIndex = 0, .wantDone = {0, 0}},
      {.name = "part of the first keeps its place", .sizes = {4, 6}, .sent = 3, .wantIndex = 0,
       .wantDone = {3, 0}},
      {.name = "exactly the first", .sizes = {4, 6}, .sent = 4, .wantIndex = 1, .wantDone = {4, 0}},
      {.name = "into the second", .sizes = {4, 6}, .sent = 7, .wantIndex = 1, .wantDone = {4, 3}},
      {.name = "everything", .sizes = {4, 6}, .sent = 10, .wantIndex = 2, .wantDone = {4, 6}},
      {.name = "empty segments at a boundary are passed", .sizes = {4, 0, 0, 6}, .sent = 4,
       .wantIndex = 3, .wantDone = {4, 0, 0, 0}},
      {.name = "an empty segment in front is passed with nothing sent", .sizes = {0, 5}, .sent = 0,
       .wantIndex = 1, .wantDone = {0, 0}},
      {.name = "trailing empty segment after the last byte", .sizes = {3, 0}, .sent = 3,
       .wantIndex = 2, .wantDone = {3, 0}},
      {.name = "from a partly sent segment further on", .sizes = {4, 6, 3}, .from = 1,
       .doneBefore = {4, 2, 0}, .sent = 5, .wantIndex = 2, .wantDone = {4, 6, 1}},
      {.name = "a file range counts its length", .sizes = {2, 100, 5}, .fileAt = 1, .sent = 50,
       .wantIndex = 1, .wantDone = {2, 48, 0}},
      {.name = "past a file range", .sizes = {2, 100, 5}, .fileAt = 1, .sent = 104, .wantIndex = 2,
       .wantDone = {2, 100, 2}},
  };
  // With sizes 4 and 6 and 7 bytes sent, the first segment takes 4 and the second the other 3, so
  // the index is 1. Starting at index 1 with 2 of 6 bytes done, 5 more finish that segment with 4
  // and leave 1 for the third.
  for (const AdvanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The index is cast to int because `fileAt` may be -1; compared as unsigned, that would
      // become a huge number.
      if (static_cast<int>(i) == c.fileAt) {
        // The descriptor can be -1 because the file is never read. The offset of 1000 shows that
        // `done` counts from the start of the range and not of the file: 50 bytes sent over a
        // first segment of 2 leave 48 here.
        segments.push_back(Segment::FileRange(-1, 1000, c.sizes[i]));
      } else {
        segments.push_back(Segment::Own(std::string(c.sizes[i], 'x')));
      }
      if (!c.doneBefore.empty()) segments.back().done = c.doneBefore[i];
    }
    std::size_t index = c.from;
    AdvancePast(segments, &index, c.sent);
    EXPECT_EQ(index, c.wantIndex);
    std::vector<std::uint64_t> done;
    // All the segments are compared, so a change to one that lies before the starting index or
    // after the last byte sent would show too.
    for (const Segment& s : segments) done.push_back(s.done);
    EXPECT_EQ(done, c.wantDone);
  }
}

// ---- The queue over a socket pair --------------------------------------------

class SendQueueTest : public ::testing::Test {
 protected:
  // All the calls in a test use the same window length, so a deadline is the time of the window's
  // start plus 100.
  static constexpr Millis kWindow = 100;

  // sendfile has no MSG_NOSIGNAL: a file range sent to a closed peer raises
  // SIGPIPE. The API's initialization ignores it for the process; these
  // tests run without the API, so they do the same.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // `sendBuffer` > 0: a socket that is full after a few tens of KiB.
  void Open(int sendBuffer) {
    pair_ = std::make_unique<SocketPair>(sendBuffer);
    transport_ = MakeSocketTransport(pair_->engine);
    ASSERT_NE(transport_, nullptr);
  }

  Transport& t() { return *transport_; }
  int peer() const { return pair_->peer; }

  // Uses the test's own clock: a test moves time on by setting `now_`, and nothing here depends on
  // how long the machine takes.
  ServerStatus Submit(std::span<Segment> segments, bool hold = false) {
    return out_.Submit(t(), segments, hold, now_, kWindow);
  }

  // Flushes and reads as the peer until nothing waits. False: a flush
  // reported the connection broken (what arrived until then is in *got).
  bool Drain(std::string* got) {
    // The limit on rounds turns a queue that makes no progress into a failed test instead of one
    // that hangs.
    for (int round = 0; round < 100000; ++round) {
      const bool ok = out_.Flush(t(), UINT64_MAX, now_, kWindow);
      // Reading comes before the check of `ok` for two reasons: it makes room for the next flush,
      // and it saves the bytes that arrived before a break. It also comes before the check for an
      // empty queue, so that the last bytes flushed are in *got as well.
      got->append(ReadAvailable(peer()).bytes);
      if (!ok) return false;
      if (out_.empty()) return true;
    }
    ADD_FAILURE() << "the output never drained";
    return false;
  }

  // Declared ahead of the transport so that it is destroyed after it: the transport works on this
  // pair's engine end.
  std::unique_ptr<SocketPair> pair_;
  std::unique_ptr<Transport> transport_;
  SendQueue out_;
  // Starts above zero because a rateDeadline() of 0 means that no window is running.
  Millis now_ = 1000;
};

struct RoomCase {
  const char* name;
  std::size_t pieces;  // memory pieces of distinct bytes (one of them empty)
  bool withFile;       // a file range among them
};

TEST_F(SendQueueTest, SubmitWithRoomSendsAtOnceAndKeepsNothing) {
  // 3 * kMaxGather + 5 pieces can't go out in three writes, so Submit has to go on writing after a
  // full gather instead of keeping the remainder.
  const RoomCase cases[] = {
      {.name = "memory and a file range", .pieces = 4, .withFile = true},
      {.name = "more pieces than one write takes", .pieces = 3 * kMaxGather + 5, .withFile = false},
      {.name = "many pieces around a file range", .pieces = 2 * kMaxGather, .withFile = true},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(0);
    // Each case starts with a new queue, so its zero capacity can't be hidden by memory kept from
    // the case before.
    out_ = SendQueue();
    const std::string file = Pattern(20000, 99);
    const int fd = c.withFile ? MemoryFile(file) : -1;
    std::vector<std::string> storage;
    // Each piece has its own length and its own pattern, so a swapped, missing or repeated piece
    // changes the result. The piece at index 1 is empty and must not stop the ones behind it.
    for (std::size_t i = 0; i < c.pieces; ++i) storage.push_back(i == 1 ? "" : Pattern(37 + i, static_cast<std::uint32_t>(i)));
    std::vector<Segment> segments;
    std::string want;
    // All the strings are in `storage` before the first one is borrowed. Growing the vector later
    // could move them and leave the borrowed segments pointing at old memory.
    for (std::size_t i = 0; i < c.pieces; ++i) {
      // The file range goes in ahead of the middle piece. With 4 pieces the order is 0, 1, file,
      // 2, 3, so memory has to be written on both sides of it.
      if (c.withFile && i == c.pieces / 2) {
        segments.push_back(Segment::FileRange(fd, 10, 5000));
        want += file.substr(10, 5000);
      }
      segments.push_back(i % 2 == 0 ? Segment::Borrow(storage[i]) : Segment::Own(storage[i]));
      want += storage[i];
    }
    ASSERT_EQ(Submit(segments), NO_ERROR);
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(out_.bytes(), 0u);
    EXPECT_EQ(out_.segmentCapacity(), 0u) << "nothing was kept, so nothing was allocated";
    EXPECT_EQ(out_.rateDeadline(), 0) << "nothing waits: no send-rate window";
    EXPECT_TRUE(SameBytes(ReadAvailable(peer()).bytes, want));
    if (fd >= 0) close(fd);
  }
}

struct FullCase {
  const char* name;
  bool prefilled;  // something else filled the socket: nothing of this Submit fits
};

TEST_F(SendQueueTest, SubmitIntoAFullSocketKeepsACopyOfExactlyTheUnsentRest) {
  const FullCase cases[] = {
      {.name = "the socket takes part of it", .prefilled = false},
      {.name = "the socket is full already", .prefilled = true},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(kSmallBuffer);
    out_ = SendQueue();
    std::string filler;
    if (c.prefilled) {
      const std::string chunk = Pattern(4096, 3);
      while (write(pair_->engine, chunk.data(), chunk.size()) > 0) filler += chunk;
      // The loop must have ended because the socket was full, and not for some other error. It
      // also shows that the engine's end doesn't block.
      ASSERT_EQ(errno, EAGAIN);
    }
    // The first piece may go out in part, the second has to wait whole.
    auto partly = std::make_unique<std::string>(Pattern(kBig, 1));
    auto whole = std::make_unique<std::string>(Pattern(5000, 2));
    const std::string original = *partly + *whole;
    Segment segments[] = {Segment::Borrow(*partly), Segment::Borrow(*whole)};
    // NO_ERROR means that the bytes were sent or taken over by the queue, not that they have all
    // left.
    ASSERT_EQ(Submit(segments), NO_ERROR);
    const Drained first = ReadAvailable(peer());
    ASSERT_GE(first.bytes.size(), filler.size());
    // The filler went in first and is read first, so whatever was read beyond it came from this
    // Submit.
    const std::size_t sent = first.bytes.size() - filler.size();
    if (c.prefilled) {
      EXPECT_EQ(sent, 0u) << "a full socket took more";
    } else {
      ASSERT_GT(sent, 0u) << "the socket had room for some";
    }
    // Guards the setup: the socket has to stop within the first piece, so that one piece is kept
    // in part and the other whole.
    ASSERT_LT(sent, partly->size()) << "the socket was meant to fill";
    // Only the unsent rest is counted. If 40000 bytes of the first piece had gone out, the queue
    // would hold the other 262144 + 5000 - 40000 = 227144.
    EXPECT_EQ(out_.bytes(), original.size() - sent);
    EXPECT_EQ(out_.rateDeadline(), now_ + kWindow);
    // The caller's memory is the caller's again once Submit returns.
    std::fill(partly->begin(), partly->end(), 'X');
    std::fill(whole->begin(), whole->end(), 'Y');
    // The bytes were overwritten before they are freed: a queue that had kept pointers would send
    // X and Y, and the freed memory would show in a memory checker.
    partly.reset();
    whole.reset();
    std::string rest;
    ASSERT_TRUE(Drain(&rest));
    EXPECT_TRUE(SameBytes(first.bytes + rest, filler + original));
  }
}

struct KeptFileCase {
  const char* name;
  std::size_t headBytes;  // memory in front of the file range
  std::uint64_t offset;
  std::uint64_t length;
};

TEST_F(SendQueueTest, AKeptFileRangeOutlivesTheCallersDescriptor) {
  // In the first case the memory in front fills the socket and the whole range waits. In the
  // second the range itself fills it, so the queue has to go on from the middle of the file with
  // the right offset.
  const KeptFileCase cases[] = {
      {.name = "waiting behind memory", .headBytes = kBig, .offset = 1000, .length = 100000},
      {.name = "partly sent already", .headBytes = 0, .offset = 0, .length = 300000},
  };
  for (const KeptFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(kSmallBuffer);
    out_ = SendQueue();
    const std::string file = Pattern(400000, 5);
    int fd = MemoryFile(file);
    ASSERT_GE(fd, 0);
    const std::string head = Pattern(c.headBytes, 6);
    // Something behind the range shows that the range ends at the right byte and that what follows
    // keeps its place.
    const std::string tail = "-the end-";
    std::vector<Segment> segments;
    if (!head.empty()) segments.push_back(Segment::Borrow(head));
    segments.push_back(Segment::FileRange(fd, c.offset, c.length));
    segments.push_back(Segment::Borrow(tail));
    ASSERT_EQ(Submit(segments), NO_ERROR);
    std::string got = ReadAvailable(peer()).bytes;
    // Guards the setup: had everything been sent at once, closing the descriptor below would prove
    // nothing.
    ASSERT_FALSE(out_.empty()) << "the socket was meant to fill";
    ASSERT_GT(got.size(), 0u);
    // The caller may close (and delete) its file as soon as Submit returns.
    close(fd);
    ASSERT_TRUE(Drain(&got));
    EXPECT_TRUE(SameBytes(got, head + file.substr(c.offset, c.length) + tail));
  }
}

TEST_F(SendQueueTest, FlushSendsWhatWaitsInOrderAcrossMemoryAndFiles) {
  Open(kSmallBuffer);
  const std::string fileA = Pattern(60000, 11);
  const std::string fileB = Pattern(50000, 12);
  const int fdA = MemoryFile(fileA);
  const int fdB = MemoryFile(fileB);
  ASSERT_GE(fdA, 0);
  ASSERT_GE(fdB, 0);
  // Larger than the socket takes, so this piece keeps the queue from being empty and the later
  // submissions line up behind it.
  const std::string first = Pattern(kBig, 13);
  const std::string small1 = "small one";
  const std::string small2 = "small two";
  const std::string owned = Pattern(3000, 14);
  const std::string last = Pattern(70000, 15);
  std::string want;
  std::uint64_t total = 0;
  // Adds up what is unsent in each segment before the call. The sum is checked against `want`
  // later, which catches a mistake in the test's own list before the queue is blamed for it.
  auto submit = [&](std::vector<Segment> segments) {
    for (const Segment& s : segments) total += s.Left();
    ASSERT_EQ(Submit(segments), NO_ERROR);
  };
  {
    std::vector<Segment> s;
    s.push_back(Segment::Own(first));
    submit(std::move(s));
  }
  ASSERT_FALSE(out_.empty());
  {
    std::vector<Segment> s;
    s.push_back(Segment::FileRange(fdA, 0, fileA.size()));
    submit(std::move(s));
  }
  {
    std::vector<Segment> s;
    s.push_back(Segment::Borrow(small1));
    // An empty segment between two small ones must neither stop the flush nor separate them in the
    // output.
    s.push_back(Segment::Borrow(""));
    s.push_back(Segment::Borrow(small2));
    submit(std::move(s));
  }
  {
    std::vector<Segment> s;
    s.push_back(Segment::Own(owned));
    submit(std::move(s));
  }
  {
    std::vector<Segment> s;
    s.push_back(Segment::FileRange(fdB, 123, 40000));
    s.push_back(Segment::Borrow(last));
    submit(std::move(s));
  }
  // Both files are closed while their ranges are still queued, so the queue can't rely on the
  // test's descriptors.
  close(fdA);
  close(fdB);
  want = first + fileA + small1 + small2 + owned + fileB.substr(123, 40000) + last;
  ASSERT_EQ(total, want.size());
  std::string got = ReadAvailable(peer()).bytes;
  // What the peer has received and what the queue still counts must add up to everything
  // submitted.
  EXPECT_EQ(out_.bytes(), want.size() - got.size());
  ASSERT_TRUE(Drain(&got));
  EXPECT_TRUE(SameBytes(got, want));
  EXPECT_EQ(out_.rateDeadline(), 0);
}

TEST_F(SendQueueTest, ALongQueueOfFileRangesDrainsInOrder) {
  Open(kSmallBuffer);
  const std::string file = Pattern(200000, 16);
  const int fd = MemoryFile(file);
  ASSERT_GE(fd, 0);
  // Fills the socket first, so that the answers submitted in the loop pile up instead of going
  // straight out.
  const std::string first = Pattern(kBig, 17);
  std::string want = first;
  {
    Segment s[] = {Segment::Borrow(first)};
    ASSERT_EQ(Submit(s), NO_ERROR);
  }
  ASSERT_FALSE(out_.empty());
  // Each answer a file range and a little memory: the queue grows to a
  // hundred segments and is sent off its front a few at a time.
  for (std::uint64_t i = 0; i < 50; ++i) {
    std::string note = "[";  // built in steps: GCC 12's -Wrestrict misreads "[" + s + "]" at -O2
    note += std::to_string(i);
    note += ']';
    // The ranges start 3001 bytes apart and are at most 2549 long, so they don't overlap and a
    // range taken from the wrong place shows. The last one ends at 49 * 3001 + 2549 = 149598, well
    // inside the 200000 bytes of the file.
    Segment s[] = {Segment::FileRange(fd, i * 3001, 2500 + i), Segment::Borrow(note)};
    // `note` is destroyed at the end of each round while its bytes are still waiting, so the queue
    // has to have made its own copy.
    ASSERT_EQ(Submit(s), NO_ERROR);
    want += file.substr(i * 3001, 2500 + i) + note;
  }
  close(fd);
  std::string got;
  ASSERT_TRUE(Drain(&got));
  EXPECT_TRUE(SameBytes(got, want));
}

// ---- Holding answers back -----------------------------------------------------

struct ReleaseCase {
  const char* name;
  bool bySubmit;  // a Submit that doesn't hold; otherwise Flush
};

TEST_F(SendQueueTest, HeldAnswersWaitUntilReleasedAndKeepTheirOrder) {
  const ReleaseCase cases[] = {
      {.name = "released by Flush", .bySubmit = false},
      {.name = "released by a Submit that doesn't hold", .bySubmit = true},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(0);
    out_ = SendQueue();
    const std::string a = Pattern(3000, 21);
    const std::string b = Pattern(4000, 22);
    const std::string third = Pattern(5000, 23);
    Segment sa[] = {Segment::Borrow(a)};
    Segment sb[] = {Segment::Borrow(b)};
    // The socket has room for both answers, so only the hold keeps them back.
    ASSERT_EQ(Submit(sa, true), NO_ERROR);
    ASSERT_EQ(Submit(sb, true), NO_ERROR);
    EXPECT_TRUE(out_.held());
    EXPECT_EQ(out_.bytes(), a.size() + b.size());
    EXPECT_EQ(ReadAvailable(peer()).bytes, "") << "held answers went out early";
    std::string want = a + b;
    // The third answer is submitted without a hold. It must not overtake the held ones: 3000, 4000
    // and then 5000 bytes go out in that order.
    if (c.bySubmit) {
      Segment sc[] = {Segment::Borrow(third)};
      ASSERT_EQ(Submit(sc), NO_ERROR);
      want += third;
    } else {
      ASSERT_TRUE(out_.Flush(t(), UINT64_MAX, now_, kWindow));
    }
    EXPECT_FALSE(out_.held());
    EXPECT_TRUE(out_.empty());
    // Held answers must not leave a send-rate window behind once they have gone out.
    EXPECT_EQ(out_.rateDeadline(), 0);
    EXPECT_TRUE(SameBytes(ReadAvailable(peer()).bytes, want));
  }
}

struct HoldCase {
  const char* name;
  // Output that is waiting for room differs from held output: it would go out now if the socket
  // took it.
  std::size_t waiting = 0;     // an earlier answer still waiting for room, not held
  std::size_t heldBefore = 0;  // answers already held back
  std::size_t bytes = 0;       // this answer's memory
  bool withFile = false;       // and a file range behind it
  bool wantHeld = false;
};

TEST_F(SendQueueTest, HoldIsRefusedPastTheLimitOrWithAFile) {
  // With kMaxHeldBytes - 1000 held, another 1000 bytes reach the limit exactly and are still held,
  // while 1001 go one past it. A hold that is refused releases the earlier answers as well,
  // because they come first in the stream.
  const HoldCase cases[] = {
      {.name = "a small answer is held", .bytes = 1000, .wantHeld = true},
      {.name = "held ones up to exactly the limit", .heldBefore = kMaxHeldBytes - 1000, .bytes = 1000,
       .wantHeld = true},
      {.name = "one answer past the limit goes out", .bytes = kMaxHeldBytes + 1, .wantHeld = false},
      {.name = "joining held ones past the limit takes them along", .heldBefore = kMaxHeldBytes - 1000,
       .bytes = 1001, .wantHeld = false},
      {.name = "a file range goes out", .bytes = 100, .withFile = true, .wantHeld = false},
      {.name = "a file range joining held ones takes them along", .heldBefore = 1000, .bytes = 100,
       .withFile = true, .wantHeld = false},
      {.name = "behind output that waits for room", .waiting = 10000, .bytes = 100, .wantHeld = false},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Waiting output is kept small, under the hold limit: only the order of
    // answers forbids holding behind it. The kernel's least send buffer
    // makes it wait.
    Open(c.waiting > 0 ? 1 : 0);
    out_ = SendQueue();
    const std::string file = Pattern(8000, 31);
    const int fd = c.withFile ? MemoryFile(file) : -1;
    const std::string waiting = Pattern(c.waiting, 32);
    const std::string before = Pattern(c.heldBefore, 33);
    const std::string answer = Pattern(c.bytes, 34);
    if (!waiting.empty()) {
      Segment s[] = {Segment::Borrow(waiting)};
      ASSERT_EQ(Submit(s), NO_ERROR);
      // The smallest send buffer can't take the 10000 bytes at once. If it could, the case would
      // test an empty queue instead.
      ASSERT_FALSE(out_.empty());
    }
    if (!before.empty()) {
      Segment s[] = {Segment::Borrow(before)};
      ASSERT_EQ(Submit(s, true), NO_ERROR);
      ASSERT_TRUE(out_.held());
    }
    std::vector<Segment> segments;
    segments.push_back(Segment::Borrow(answer));
    if (c.withFile) segments.push_back(Segment::FileRange(fd, 0, file.size()));
    // A refused hold is not an error: the answer is accepted and sent in the normal way, and
    // held() tells which of the two happened.
    ASSERT_EQ(Submit(segments, true), NO_ERROR);
    if (fd >= 0) close(fd);
    const std::string want = waiting + before + answer + (c.withFile ? file : "");
    EXPECT_EQ(out_.held(), c.wantHeld);
    std::string got = ReadAvailable(peer()).bytes;
    if (c.wantHeld) {
      EXPECT_EQ(got, "");
      // Nothing has been sent, so the count covers the earlier held answers and this one in full.
      EXPECT_EQ(out_.bytes(), before.size() + answer.size());
    } else if (c.waiting == 0) {
      EXPECT_TRUE(out_.empty()) << "the socket had room for all of it";
    }
    // Whatever was decided about holding, the bytes have to come out complete and in the order
    // they were submitted.
    ASSERT_TRUE(Drain(&got));
    EXPECT_TRUE(SameBytes(got, want));
  }
}

struct HeldBackCase {
  const char* name;
  int sendBuffer;
  bool wantAll;  // the socket has room for everything held
};

TEST_F(SendQueueTest, SendHeldBackMakesOneBestEffortWrite) {
  const HeldBackCase cases[] = {
      {.name = "room for all of it", .sendBuffer = 0, .wantAll = true},
      {.name = "room for part of it", .sendBuffer = 1, .wantAll = false},  // the kernel's least
  };
  for (const HeldBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.sendBuffer);
    out_ = SendQueue();
    std::string want;
    // Four answers of a quarter of the limit each never go past it, so none of them releases the
    // others and all are held when the write is made.
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::string answer = Pattern(kMaxHeldBytes / 4, 40 + i);
      Segment s[] = {Segment::Borrow(answer)};
      ASSERT_EQ(Submit(s, true), NO_ERROR);
      want += answer;
    }
    ASSERT_TRUE(out_.held());
    // The test judges this call only by what reaches the peer, and it doesn't flush afterwards, so
    // the bytes read next come from this call alone.
    out_.SendHeldBack(t());
    const std::string got = ReadAvailable(peer()).bytes;
    if (c.wantAll) {
      EXPECT_TRUE(SameBytes(got, want));
    } else {
      ASSERT_GT(got.size(), 0u);
      ASSERT_LT(got.size(), want.size()) << "this socket was meant to take only part";
      // A short write may cut the answers anywhere, but what did arrive has to be their beginning,
      // without gaps.
      EXPECT_TRUE(SameBytes(got, want.substr(0, got.size()))) << "not a prefix of the held answers";
    }
  }
}

// ---- Failures -------------------------------------------------------------------

enum class Before { Nothing, Waiting, Held };
// What the test does once the peer is gone. A file range has its own entry because it goes out by
// sendfile and not by a memory write.
enum class Then { Submit, SubmitFile, Flush };

struct BrokenCase {
  const char* name;
  Before before;
  Then then;
};

TEST_F(SendQueueTest, ABrokenPeerFailsSubmitAndFlush) {
  const BrokenCase cases[] = {
      {.name = "memory to a closed peer", .before = Before::Nothing, .then = Then::Submit},
      {.name = "a file range to a closed peer", .before = Before::Nothing, .then = Then::SubmitFile},
      {.name = "waiting output flushed to a closed peer", .before = Before::Waiting, .then = Then::Flush},
      {.name = "held answers flushed to a closed peer", .before = Before::Held, .then = Then::Flush},
      {.name = "held answers taken along by a submit", .before = Before::Held, .then = Then::Submit},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(kSmallBuffer);
    out_ = SendQueue();
    // Output only waits if it is more than the small buffer takes, hence kBig. For a held answer
    // 2000 bytes are enough, since the hold keeps them back whatever room there is.
    const std::string bytes = Pattern(c.before == Before::Waiting ? kBig : 2000, 51);
    if (c.before != Before::Nothing) {
      Segment s[] = {Segment::Borrow(bytes)};
      // One call sets up both states: with a hold the bytes are held, without it they wait for
      // room. Either way the queue must not be empty when the peer closes.
      ASSERT_EQ(Submit(s, c.before == Before::Held), NO_ERROR);
      ASSERT_FALSE(out_.empty());
    }
    pair_->ClosePeer();
    const std::string file = Pattern(5000, 52);
    const int fd = MemoryFile(file);
    switch (c.then) {
      case Then::Submit: {
        // In the last case 2000 bytes are already held, and this Submit sends them along with its
        // own. The failure of the older bytes has to show in the status of the new call.
        Segment s[] = {Segment::Borrow(bytes)};
        EXPECT_EQ(Submit(s), ERROR_CONNECTION_INVALID);
        break;
      }
      case Then::SubmitFile: {
        Segment s[] = {Segment::FileRange(fd, 0, file.size())};
        EXPECT_EQ(Submit(s), ERROR_CONNECTION_INVALID);
        break;
      }
      case Then::Flush:
        // Flush reports a broken connection by returning false, where Submit has a status for it.
        EXPECT_FALSE(out_.Flush(t(), UINT64_MAX, now_, kWindow));
        break;
    }
    if (fd >= 0) close(fd);
  }
}

struct ShortFileCase {
  const char* name;
  bool shrinksWhileWaiting;  // otherwise it is shorter than its range from the start
};

TEST_F(SendQueueTest, AFileThatEndsBeforeItsRangeFailsTheConnection) {
  const ShortFileCase cases[] = {
      {.name = "shrank while it waited", .shrinksWhileWaiting = true},
      {.name = "shorter than its range from the start", .shrinksWhileWaiting = false},
  };
  for (const ShortFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The small buffer makes the range wait, which leaves time to cut the file. With the default
    // buffer the missing end is met within Submit itself.
    Open(c.shrinksWhileWaiting ? kSmallBuffer : 0);
    out_ = SendQueue();
    const std::string file = Pattern(100000, 61);
    // In the second case the file has 1000 bytes while the range claims 100000.
    const int fd = MemoryFile(c.shrinksWhileWaiting ? std::string_view(file) : std::string_view(file).substr(0, 1000));
    ASSERT_GE(fd, 0);
    const std::string head = c.shrinksWhileWaiting ? Pattern(kBig, 62) : "";
    std::vector<Segment> segments;
    if (!head.empty()) segments.push_back(Segment::Borrow(head));
    segments.push_back(Segment::FileRange(fd, 0, file.size()));
    const auto status = Submit(segments);
    if (c.shrinksWhileWaiting) {
      ASSERT_EQ(status, NO_ERROR);
      ASSERT_FALSE(out_.empty());
      // The memory in front has filled the socket, so no byte of the file has been sent yet. After
      // the cut both cases have the same 1000 bytes to give.
      ASSERT_EQ(ftruncate(fd, 1000), 0);
    }
    close(fd);
    std::string got = ReadAvailable(peer()).bytes;
    // The failure may come from Submit or from a later flush, and either one counts. Drain runs
    // only if Submit succeeded, and it adds what still arrives to `got`.
    const bool failed = status != NO_ERROR || !Drain(&got);
    EXPECT_TRUE(failed) << "the missing end of the file went unnoticed";
    // Whatever the file still had went out, and nothing else.
    EXPECT_TRUE(SameBytes(got, head + file.substr(0, 1000)));
  }
}

// ---- Memory --------------------------------------------------------------------------

TEST_F(SendQueueTest, TrimGivesBackMemoryOnlyWhenEmpty) {
  Open(kSmallBuffer);
  const std::string answer = Pattern(kBig, 71);
  Segment s[] = {Segment::Borrow(answer)};
  ASSERT_EQ(Submit(s), NO_ERROR);
  ASSERT_FALSE(out_.empty());
  const std::uint64_t waiting = out_.bytes();
  const std::size_t capacity = out_.segmentCapacity();
  ASSERT_GT(capacity, 0u);
  // The queue still owns unsent bytes here, so Trim must leave both the bytes and the capacity
  // alone.
  out_.Trim();
  EXPECT_EQ(out_.bytes(), waiting) << "Trim dropped output that waits";
  EXPECT_EQ(out_.segmentCapacity(), capacity);
  std::string got;
  ASSERT_TRUE(Drain(&got));
  EXPECT_TRUE(SameBytes(got, answer));
  out_.Trim();
  // Only now, with everything sent, does Trim give the memory back.
  EXPECT_EQ(out_.segmentCapacity(), 0u);
  // A trimmed queue serves on as before.
  Segment again[] = {Segment::Borrow(answer)};
  ASSERT_EQ(Submit(again), NO_ERROR);
  got.clear();
  ASSERT_TRUE(Drain(&got));
  EXPECT_TRUE(SameBytes(got, answer));
}

// ---- The send-rate rule -----------------------------------------------------------

struct RateCase {
  const char* name;
  bool peerReads;          // in the second window the peer takes all it can
  // With 0 the floor is exactly what the peer took, with 1 it is one byte more. The amount depends
  // on the kernel's buffers, so the floor is set from the measured count and not from a fixed
  // number.
  std::uint64_t floorOver;  // the floor is what it took plus this
  bool wantKept;
};

TEST_F(SendQueueTest, KeepsRateJudgesWhatThePeerTookInTheWindow) {
  const RateCase cases[] = {
      {.name = "a peer that reads nothing", .peerReads = false, .floorOver = 1, .wantKept = false},
      {.name = "a peer that reads exactly the floor", .peerReads = true, .floorOver = 0, .wantKept = true},
      {.name = "a peer one byte short of the floor", .peerReads = true, .floorOver = 1, .wantKept = false},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(kSmallBuffer);
    out_ = SendQueue();
    // The case before left the clock at 1150, and the deadlines below are counted from 1000.
    now_ = 1000;
    // 1 MiB is far more than the socket takes in the two fills of this test, so output is still
    // waiting at each check.
    const std::string answer = Pattern(4 * kBig, 81);
    Segment s[] = {Segment::Borrow(answer)};
    ASSERT_EQ(Submit(s), NO_ERROR);
    ASSERT_FALSE(out_.empty());
    EXPECT_EQ(out_.rateDeadline(), 1000 + kWindow);
    // First window: the peer takes everything sent, so the next window
    // starts from an exact count.
    ASSERT_GT(ReadAvailable(peer()).bytes.size(), 0u);
    // A floor of one byte passes easily, since the peer has just emptied the socket. Passing
    // starts the next window at 1100, with its deadline at 1200.
    ASSERT_TRUE(out_.KeepsRate(t(), 1100, kWindow, 1));
    EXPECT_EQ(out_.rateDeadline(), 1100 + kWindow);
    now_ = 1150;
    // Fills the socket again, so that the peer has something to take, or to leave, in the second
    // window.
    ASSERT_TRUE(out_.Flush(t(), UINT64_MAX, now_, kWindow));
    ASSERT_FALSE(out_.empty());
    EXPECT_EQ(out_.rateDeadline(), 1100 + kWindow) << "a flush within a window must not restart it";
    // The count is 0 for the peer that doesn't read. For the others it is exactly what they took
    // since the window began.
    const std::uint64_t took = c.peerReads ? ReadAvailable(peer()).bytes.size() : 0;
    if (c.peerReads) {
      ASSERT_GT(took, 0u);
    }
    // If the peer took 20000 bytes, a floor of 20000 keeps the connection and 20001 doesn't. The
    // peer that took nothing fails even a floor of 1.
    EXPECT_EQ(out_.KeepsRate(t(), 1200, kWindow, took + c.floorOver), c.wantKept);
    if (c.wantKept) {
      EXPECT_EQ(out_.rateDeadline(), 1200 + kWindow);
    }
  }
}

TEST_F(SendQueueTest, TheRateWindowRunsOnlyWhileOutputWaits) {
  Open(kSmallBuffer);
  // 500 bytes fit into the socket at once, so the queue stays empty and no window starts.
  const std::string small = Pattern(500, 91);
  Segment s1[] = {Segment::Borrow(small)};
  ASSERT_EQ(Submit(s1), NO_ERROR);
  ASSERT_TRUE(out_.empty());
  EXPECT_EQ(out_.rateDeadline(), 0);
  // The time is ten windows later and the floor can't be met by any peer, so only the empty queue
  // can make this true.
  EXPECT_TRUE(out_.KeepsRate(t(), now_ + 10 * kWindow, kWindow, UINT64_MAX)) << "nothing waits to be judged";
  EXPECT_EQ(out_.rateDeadline(), 0);
  const std::string big = Pattern(kBig, 92);
  Segment s2[] = {Segment::Borrow(big)};
  ASSERT_EQ(Submit(s2), NO_ERROR);
  ASSERT_FALSE(out_.empty());
  // The window starts with the first output that has to wait: 1000 + 100 gives 1100.
  EXPECT_EQ(out_.rateDeadline(), now_ + kWindow);
  std::string got;
  ASSERT_TRUE(Drain(&got));
  EXPECT_EQ(out_.rateDeadline(), 0) << "the window stayed on after the output went";
  // The small answer was never read before, so it arrives in front of the big one.
  EXPECT_TRUE(SameBytes(got, small + big));
}

}  // namespace
