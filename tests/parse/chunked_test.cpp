// The chunked decoder: decoded bytes whatever the split of the input and
// however little room the output has; and the inputs it must refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/limits.h"
#include "httpapi/codec/head.h"
#include "tests/parse/exact_buffer.h"

using namespace httpapi;

namespace {

struct Outcome {
  ChunkedDecoder::Result result = ChunkedDecoder::Result::More;
  std::string body;
  std::size_t consumed = 0;  // of the whole input
};

// Feeds `input` in the pieces given by `cuts` (offsets where a new read
// begins), each piece in an exactly-sized buffer, with an output of
// `capacity` bytes, calling again while a piece has bytes left.
Outcome Feed(const std::string& input, const std::vector<std::size_t>& cuts, std::size_t capacity) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::vector<char> out(capacity);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : input.size();
    ExactBuffer piece(std::string_view(input).substr(begin, end - begin));
    std::size_t offset = 0;
    while (offset < end - begin) {
      std::size_t used = 0, made = 0;
      outcome.result = decoder.Decode(piece.data() + offset, end - begin - offset, out.data(),
                                      capacity, &used, &made);
      EXPECT_LE(made, capacity);
      outcome.body.append(out.data(), made);
      offset += used;
      outcome.consumed += used;
      if (outcome.result != ChunkedDecoder::Result::More) return outcome;
      if (used == 0 && made == 0) {
        ADD_FAILURE() << "no progress at offset " << outcome.consumed;
        return outcome;
      }
    }
    begin = end;
  }
  return outcome;
}

struct GoodBody {
  const char* name;
  std::string input;
  std::string body;
  std::size_t end = 0;  // where the chunked body ends; 0: the whole input
};

const GoodBody kGood[] = {
    {"single chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
    {"many chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", "abcdef"},
    {"zero-length body", "0\r\n\r\n", ""},
    {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
    {"lower-case hex", "b\r\n0123456789a\r\n0\r\n\r\n", "0123456789a"},
    {"leading zeros", "0000000000000000000003\r\nxyz\r\n000\r\n\r\n", "xyz"},
    {"extensions", "5;name=value;flag\r\nhello\r\n0;last=\"a b\"\r\n\r\n", "hello"},
    {"blanks before an extension", "2 \t;x = y\r\nhi\r\n0\r\n\r\n", "hi"},
    {"trailers", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY: a\tb\r\n\r\n", "hi"},
    {"CRLF bytes inside data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    {"bytes after the end are left", "1\r\nz\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "z", 11},
};

TEST(ChunkedDecoder, DecodesWholeInput) {
  for (const GoodBody& c : kGood) {
    Outcome outcome = Feed(c.input, {}, 64);
    EXPECT_EQ(outcome.result, ChunkedDecoder::Result::Done) << c.name;
    EXPECT_EQ(outcome.body, c.body) << c.name;
    EXPECT_EQ(outcome.consumed, c.end ? c.end : c.input.size()) << c.name;
  }
}

TEST(ChunkedDecoder, SameBodyAtEverySplitAndWithOneByteOfRoom) {
  for (const GoodBody& c : kGood) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{64}}) {
      for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
        Outcome outcome = Feed(c.input, {cut}, capacity);
        ASSERT_EQ(outcome.result, ChunkedDecoder::Result::Done) << c.name << " cut " << cut;
        EXPECT_EQ(outcome.body, c.body) << c.name << " cut " << cut;
        EXPECT_EQ(outcome.consumed, c.end ? c.end : c.input.size()) << c.name << " cut " << cut;
      }
    }
  }
}

TEST(ChunkedDecoder, ByteByByte) {
  for (const GoodBody& c : kGood) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < c.input.size(); ++i) cuts.push_back(i);
    Outcome outcome = Feed(c.input, cuts, 1);
    EXPECT_EQ(outcome.result, ChunkedDecoder::Result::Done) << c.name;
    EXPECT_EQ(outcome.body, c.body) << c.name;
  }
}

TEST(ChunkedDecoder, StaysDoneAndTakesNothingMore) {
  ChunkedDecoder decoder;
  const std::string input = "0\r\n\r\n";
  char out[4];
  std::size_t used = 0, made = 0;
  ASSERT_EQ(decoder.Decode(input.data(), input.size(), out, sizeof out, &used, &made),
            ChunkedDecoder::Result::Done);
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(decoder.Decode("1\r\n", 3, out, sizeof out, &used, &made),
            ChunkedDecoder::Result::Done);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(made, 0u);
}

TEST(ChunkedDecoder, LargestSizeIsAcceptedAndWaitsForData) {
  ChunkedDecoder decoder;
  const std::string input = "7fffffffffffffff\r\nabc";
  char out[8];
  std::size_t used = 0, made = 0;
  EXPECT_EQ(decoder.Decode(input.data(), input.size(), out, sizeof out, &used, &made),
            ChunkedDecoder::Result::More);
  EXPECT_EQ(used, input.size());
  EXPECT_EQ(std::string(out, made), "abc");
}

struct BadBody {
  const char* name;
  std::string input;
};

const BadBody kBad[] = {
    {"no CRLF after data", "5\r\nhelloX\r\n0\r\n\r\n"},
    {"another byte in place of CR after data", "5\r\nhelloX\n0\r\n\r\n"},
    {"CR without LF after data", "5\r\nhello\rX0\r\n\r\n"},
    {"bare LF after data", "5\r\nhello\n0\r\n\r\n"},
    {"bare LF after size", "5\nhello\r\n0\r\n\r\n"},
    {"bare LF ending the trailers", "0\r\n\n"},
    {"non-hex size", "g\r\n"},
    {"size with sign", "+5\r\nhello\r\n"},
    {"empty size", "\r\nhello\r\n"},
    {"extension without size", ";x\r\n"},
    {"blank after size, no extension", "5 \r\nhello\r\n"},
    {"junk after size", "5 x\r\nhello\r\n"},
    {"control byte in extension", "5;a\x01\r\nhello\r\n"},
    {"lone CR in extension", "5;a\rb\r\nhello\r\n"},
    {"2^63", "8000000000000000\r\n"},
    {"2^64", "10000000000000000\r\n"},
    {"seventeen significant digits", "fffffffffffffffff\r\n"},
    {"oversized extension", "1;" + std::string(kMaxChunkLineBytes, 'e') + "\r\nz\r\n0\r\n\r\n"},
    {"oversized run of zeros", std::string(kMaxChunkLineBytes + 1, '0') + "\r\n\r\n"},
    {"oversized trailers", "0\r\n" + std::string(kMaxTrailerBytes, 't') + "\r\n\r\n"},
    {"trailer obs-fold", "0\r\nX: a\r\n b\r\n\r\n"},
    {"lone CR in a trailer", "0\r\nX: a\rb\r\n\r\n"},
    {"NUL in a trailer", std::string("0\r\nX: \0\r\n\r\n", 11)},
};

TEST(ChunkedDecoder, RefusesBadFramingAtEverySplit) {
  for (const BadBody& c : kBad) {
    EXPECT_EQ(Feed(c.input, {}, 64).result, ChunkedDecoder::Result::Invalid) << c.name;
    for (std::size_t cut = 0; cut <= c.input.size(); cut += 1 + c.input.size() / 64) {
      Outcome outcome = Feed(c.input, {cut}, 1);
      EXPECT_EQ(outcome.result, ChunkedDecoder::Result::Invalid) << c.name << " cut " << cut;
    }
  }
}

TEST(ChunkedDecoder, TrailersJustUnderTheLimitAreFine) {
  std::string line = "X: " + std::string(100, 'v') + "\r\n";
  std::string trailers;
  while (trailers.size() + line.size() + 2 <= kMaxTrailerBytes) trailers += line;
  Outcome outcome = Feed("0\r\n" + trailers + "\r\n", {}, 8);
  EXPECT_EQ(outcome.result, ChunkedDecoder::Result::Done);
}

TEST(ChunkedDecoder, StaysInvalid) {
  ChunkedDecoder decoder;
  char out[4];
  std::size_t used = 0, made = 0;
  ASSERT_EQ(decoder.Decode("x", 1, out, sizeof out, &used, &made), ChunkedDecoder::Result::Invalid);
  EXPECT_EQ(decoder.Decode("0\r\n\r\n", 5, out, sizeof out, &used, &made),
            ChunkedDecoder::Result::Invalid);
  EXPECT_FALSE(decoder.done());
}

}  // namespace
