// The HTTP/2 session's record of the client's streams that closed last,
// and its walk from frame header to frame header over input in pieces.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "httpapi/engine/http2_closed.h"
#include "httpapi/limits.h"

namespace {

using httpapi::ClosedStreams;
using httpapi::FrameHead;
using httpapi::FrameWalk;
using httpapi::StreamEnd;

constexpr std::int32_t kKept = static_cast<std::int32_t>(httpapi::kHttp2ClosedStreamsKept);

TEST(ClosedStreamsTest, TellsHowEachStreamClosedAndNothingOfOthers) {
  ClosedStreams record;
  EXPECT_EQ(record.HeapBytes(), 0u);  // nothing until a stream closes
  EXPECT_EQ(record.Find(1), StreamEnd::Unknown);
  record.Note(1, StreamEnd::Ended);
  record.Note(3, StreamEnd::PeerReset);
  record.Note(5, StreamEnd::OurReset);
  record.Note(0x7FFFFFFF, StreamEnd::PeerReset);  // the highest id there is
  record.Note(8, StreamEnd::Ended);               // not a client's: not kept
  const struct {
    std::int32_t id;
    StreamEnd how;
  } cases[] = {{1, StreamEnd::Ended},     {3, StreamEnd::PeerReset}, {5, StreamEnd::OurReset},
               {0x7FFFFFFF, StreamEnd::PeerReset}, {7, StreamEnd::Unknown}, {8, StreamEnd::Unknown},
               {0, StreamEnd::Unknown},   {-1, StreamEnd::Unknown},  {0x7FFFFFFD, StreamEnd::Unknown}};
  for (const auto& c : cases) EXPECT_EQ(record.Find(c.id), c.how) << c.id;
  EXPECT_EQ(record.HeapBytes(), httpapi::kHttp2ClosedStreamsKept * sizeof(std::uint32_t));
}

TEST(ClosedStreamsTest, AResetOutranksTheCloseThatFollowsIt) {
  ClosedStreams record;
  // The client's RST_STREAM is noted first, then nghttp2 closes the stream.
  record.Note(9, StreamEnd::PeerReset);
  record.Note(9, StreamEnd::Ended);
  EXPECT_EQ(record.Find(9), StreamEnd::PeerReset);
  // The engine's reset of it, then: what comes after is ignored.
  record.Note(9, StreamEnd::OurReset);
  record.Note(9, StreamEnd::Ended);
  EXPECT_EQ(record.Find(9), StreamEnd::OurReset);
  // The engine resets a stream long closed: the newest note wins.
  record.Note(11, StreamEnd::Ended);
  record.Note(13, StreamEnd::Ended);
  record.Note(11, StreamEnd::OurReset);
  EXPECT_EQ(record.Find(11), StreamEnd::OurReset);
  // Four entries so far (merged notes take one): kKept - 4 more fill the
  // ring, and the next one forgets stream 9.
  for (std::int32_t k = 0; k < kKept - 4; ++k) record.Note(1001 + 2 * k, StreamEnd::Ended);
  EXPECT_EQ(record.Find(9), StreamEnd::OurReset);
  record.Note(99999, StreamEnd::Ended);
  EXPECT_EQ(record.Find(9), StreamEnd::Unknown);
  EXPECT_EQ(record.Find(13), StreamEnd::Ended);
}

TEST(ClosedStreamsTest, KeepsTheLastOnesThroughAHundredThousandCloses) {
  ClosedStreams record;
  const std::size_t bytes = [&] {
    record.Note(1, StreamEnd::Ended);
    return record.HeapBytes();
  }();
  std::int32_t id = 1;
  for (int k = 1; k < 100000; ++k) {
    id += 2;
    record.Note(id, k % 3 == 0 ? StreamEnd::OurReset : k % 3 == 1 ? StreamEnd::PeerReset : StreamEnd::Ended);
  }
  EXPECT_EQ(record.HeapBytes(), bytes);
  // The newest kKept are known, each as it closed; the one before is forgotten.
  for (std::int32_t back = 0; back < kKept; ++back) {
    const int k = 99999 - back;
    const StreamEnd how = k % 3 == 0 ? StreamEnd::OurReset : k % 3 == 1 ? StreamEnd::PeerReset : StreamEnd::Ended;
    ASSERT_EQ(record.Find(id - 2 * back), how) << back;
  }
  EXPECT_EQ(record.Find(id - 2 * kKept), StreamEnd::Unknown);
  EXPECT_EQ(record.Find(1), StreamEnd::Unknown);
}

std::string Frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::size_t length) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(length >> shift & 0xFF));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(static_cast<std::uint32_t>(stream) >> shift & 0xFF));
  // A payload that looks like frame headers, so a walk that loses its place shows.
  for (std::size_t i = 0; i < length; ++i) f.push_back(static_cast<char>(i % 9 == 3 ? 1 : 0));
  return f;
}

// The input as the session walks it, in the pieces given: every header it
// finds, and what it would have fed nghttp2 before each one. The bytes fed
// before a header must be exactly the bytes before it in the input.
struct Walked {
  std::vector<FrameHead> heads;
  std::vector<std::size_t> fedBefore;
  std::string fed;
};

Walked Walk(const std::vector<std::string_view>& pieces) {
  FrameWalk walk;
  Walked w;
  for (std::string_view in : pieces) {
    std::size_t fed = 0, at = 0;
    FrameHead head;
    bool kept = false;
    while (walk.Next(in.data(), in.size(), &at, &head, &kept)) {
      const std::size_t start = kept ? 0 : at - 9;
      w.fed.append(in.substr(fed, start - fed));
      fed = start;
      w.heads.push_back(head);
      w.fedBefore.push_back(w.fed.size());
      if (kept) {
        w.fed.append(walk.Kept(), 9);
        fed = at;
      }
    }
    w.fed.append(in.substr(fed, in.size() - walk.TailKept() - fed));
  }
  return w;
}

TEST(FrameWalkTest, FindsEveryHeaderWhateverPiecesTheInputComesIn) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const struct {
    std::uint8_t type, flags;
    std::int32_t stream;
    std::size_t length;
  } frames[] = {{4, 0, 0, 12}, {1, 5, 1, 30}, {0, 0, 3, 0}, {3, 0, 0x7FFFFFFF, 4}, {0, 1, 5, 200}, {8, 0, 0, 4}};
  std::string input = preface;
  std::vector<std::size_t> offsets;
  for (const auto& f : frames) {
    offsets.push_back(input.size());
    input += Frame(f.type, f.flags, f.stream, f.length);
  }
  input[input.size() - 9 - 4 + 5] = static_cast<char>(0x80);  // the reserved bit of the last one's id is not its id
  auto check = [&](const Walked& w, const std::string& how) {
    ASSERT_EQ(w.heads.size(), std::size(frames)) << how;
    for (std::size_t n = 0; n < std::size(frames); ++n) {
      EXPECT_EQ(w.heads[n].type, frames[n].type) << how << " frame " << n;
      EXPECT_EQ(w.heads[n].flags, frames[n].flags) << how << " frame " << n;
      EXPECT_EQ(w.heads[n].stream, frames[n].stream) << how << " frame " << n;
      EXPECT_EQ(w.heads[n].length, frames[n].length) << how << " frame " << n;
      EXPECT_EQ(w.fedBefore[n], offsets[n]) << how << " frame " << n;
    }
    EXPECT_EQ(w.fed, input) << how;
  };
  check(Walk({input}), "whole");
  // Cut once anywhere: in the preface, in a header, in a payload.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    const std::string_view all(input);
    check(Walk({all.substr(0, cut), all.substr(cut)}), "cut at " + std::to_string(cut));
  }
  // A byte at a time: a header spread over nine inputs.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(std::string_view(input).substr(i, 1));
  check(Walk(bytes), "a byte at a time");
}

}  // namespace
