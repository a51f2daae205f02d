// The chunked decoder: decoded bytes whatever the split of the input and
// however little room the output has; and the inputs it must refuse, each
// for its own reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/codec/chunked.h"
#include "httpapi/limits.h"
#include "tests/parse/exact_buffer.h"
#include "tests/parse/print_error.h"

using namespace httpapi;

namespace {

// What one run of Feed came to. The defaults are also the answer for input with no bytes: no
// error, not done, nothing decoded. A body cut short looks similar, with error None and done
// false, so a test has to check both fields to know that a body was complete.
struct Outcome {
  RequestError error = RequestError::None;
  bool done = false;
  std::string body;
  // Sum of the used counts over all calls, so it is an offset into the input and can be compared
  // between runs that split the same input differently.
  std::size_t consumed = 0;  // of the whole input
};

// Feeds `input` in the pieces given by `cuts` (offsets where a new read
// begins), each piece in an exactly-sized buffer, with an output of
// `capacity` bytes, calling again while a piece has bytes left.
Outcome Feed(const std::string& input, const std::vector<std::size_t>& cuts, std::size_t capacity) {
  // One decoder serves all pieces: whatever it was in the middle of when a piece ran out, a size
  // line, data or a CRLF, has to carry over to the next call.
  ChunkedDecoder decoder;
  Outcome outcome;
  std::vector<char> out(capacity);
  std::size_t begin = 0;
  // N cuts make N + 1 pieces, the last one running to the end of the input: five bytes with cuts
  // {2} give [0, 2) and [2, 5). Cuts must be in ascending order and within the input, or end -
  // begin would wrap around.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : input.size();
    ExactBuffer piece(std::string_view(input).substr(begin, end - begin));
    std::size_t offset = 0;
    // An empty piece, from a cut at 0 or at the input's size, skips this loop, so Decode is not
    // called with zero bytes from here.
    while (offset < end - begin) {
      std::size_t used = 0, made = 0;
      // Only the bytes not yet used are offered again, while the output starts afresh on each
      // call. With a capacity of 1 the five bytes of "hello" therefore need at least five calls.
      outcome.error = decoder.Decode(piece.data() + offset, end - begin - offset, out.data(),
                                     capacity, &used, &made);
      outcome.done = decoder.done();
      EXPECT_LE(made, capacity);
      outcome.body.append(out.data(), made);
      offset += used;
      // Counted before the return below, so the bytes used by the call that fails or finishes are
      // included. The tests that check where decoding stopped depend on that.
      outcome.consumed += used;
      // Being done ends the run even when the piece has bytes left; they stay out of consumed,
      // which is how a test sees that they were not taken.
      if (outcome.error != RequestError::None || outcome.done) return outcome;
      // Using bytes without making any is normal, as in a size line. A call that does neither
      // would be repeated with the same arguments forever, so it is reported as a failure instead
      // of hanging the test.
      if (used == 0 && made == 0) {
        ADD_FAILURE() << "no progress at offset " << outcome.consumed;
        return outcome;
      }
    }
    begin = end;
  }
  // The input ran out before an error or the end of the body, so the outcome still says None and
  // not done.
  return outcome;
}

struct GoodBody {
  const char* name;
  std::string input;
  std::string body;
  std::size_t end = 0;  // where the chunked body ends; 0: the whole input
};

// Chunk data is taken by count, not by looking for a CRLF: size 4 followed by two CRLFs yields
// those four bytes as the body. The leading zeros make a size of more than sixteen digits whose
// value is still 3, so the number of digits alone must not refuse it. In the last case the body
// ends at 3 + 3 + 3 + 2 = 11, and the request line after it is not consumed.
const GoodBody kGood[] = {
    {.name = "single chunk", .input = "5\r\nhello\r\n0\r\n\r\n", .body = "hello"},
    {.name = "many chunks", .input = "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", .body = "abcdef"},
    {.name = "zero-length body", .input = "0\r\n\r\n", .body = ""},
    {.name = "upper-case hex", .input = "A\r\n0123456789\r\n0\r\n\r\n", .body = "0123456789"},
    {.name = "lower-case hex", .input = "b\r\n0123456789a\r\n0\r\n\r\n", .body = "0123456789a"},
    {.name = "leading zeros", .input = "0000000000000000000003\r\nxyz\r\n000\r\n\r\n", .body = "xyz"},
    {.name = "extensions", .input = "5;name=value;flag\r\nhello\r\n0;last=\"a b\"\r\n\r\n",
     .body = "hello"},
    {.name = "blanks before an extension", .input = "2 \t;x = y\r\nhi\r\n0\r\n\r\n", .body = "hi"},
    {.name = "blanks around every separator",
     .input = "3 ; a = b ; c\t;\td=\"q\"\r\nabc\r\n0\r\n\r\n", .body = "abc"},
    {.name = "every tchar in a name and a token value",
     .input = "1;!#$%&'*+-.^_`|~09azAZ=!#$%&'*+-.^_`|~09azAZ\r\nz\r\n0\r\n\r\n", .body = "z"},
    {.name = "quoted-pairs, specials and obs-text in a quoted value",
     .input = "1;q=\"a\\\"b\\\\c\\\t\xc3\xa9 \t!#[];=,\"\r\nz\r\n0\r\n\r\n", .body = "z"},
    {.name = "empty quoted value", .input = "1;e=\"\";f\r\nz\r\n0\r\n\r\n", .body = "z"},
    {.name = "trailers", .input = "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY: a\tb\r\n\r\n", .body = "hi"},
    {.name = "CRLF bytes inside data", .input = "4\r\n\r\n\r\n\r\n0\r\n\r\n", .body = "\r\n\r\n"},
    {.name = "bytes after the end are left", .input = "1\r\nz\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
     .body = "z", .end = 11},
};

TEST(ChunkedDecoder, DecodesWholeInput) {
  for (const GoodBody& c : kGood) {
    // No cuts means one piece, and 64 bytes of room exceed the longest body in the table, eleven
    // bytes, so neither input nor output interrupts the decoder here.
    Outcome outcome = Feed(c.input, {}, 64);
    EXPECT_EQ(outcome.error, RequestError::None) << c.name;
    EXPECT_TRUE(outcome.done) << c.name;
    EXPECT_EQ(outcome.body, c.body) << c.name;
    EXPECT_EQ(outcome.consumed, c.end ? c.end : c.input.size()) << c.name;
  }
}

TEST(ChunkedDecoder, SameBodyAtEverySplitAndWithOneByteOfRoom) {
  for (const GoodBody& c : kGood) {
    // Room for one byte makes the decoder stop in the middle of chunk data and resume there; room
    // for 64 leaves the cut as the only interruption.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{64}}) {
      for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
        Outcome outcome = Feed(c.input, {cut}, capacity);
        // Fatal, unlike the checks on body and consumed: once a cut ends in an error or an
        // unfinished body, the remaining cuts are not tried.
        ASSERT_EQ(outcome.error, RequestError::None) << c.name << " cut " << cut;
        ASSERT_TRUE(outcome.done) << c.name << " cut " << cut;
        EXPECT_EQ(outcome.body, c.body) << c.name << " cut " << cut;
        EXPECT_EQ(outcome.consumed, c.end ? c.end : c.input.size()) << c.name << " cut " << cut;
      }
    }
  }
}

TEST(ChunkedDecoder, ByteByByte) {
  for (const GoodBody& c : kGood) {
    std::vector<std::size_t> cuts;
    // Cuts at 1 to size - 1 make each piece a single byte: five bytes get cuts 1, 2, 3, 4. A CR
    // and its LF, or two digits of a size, then never arrive in the same call.
    for (std::size_t i = 1; i < c.input.size(); ++i) cuts.push_back(i);
    Outcome outcome = Feed(c.input, cuts, 1);
    EXPECT_EQ(outcome.error, RequestError::None) << c.name;
    EXPECT_TRUE(outcome.done) << c.name;
    EXPECT_EQ(outcome.body, c.body) << c.name;
  }
}

// Calls the decoder directly, because Feed returns as soon as the body is done and could not make
// the second call.
TEST(ChunkedDecoder, StaysDoneAndTakesNothingMore) {
  ChunkedDecoder decoder;
  const std::string input = "0\r\n\r\n";
  char out[4];
  std::size_t used = 0, made = 0;
  ASSERT_EQ(decoder.Decode(input.data(), input.size(), out, sizeof out, &used, &made),
            RequestError::None);
  EXPECT_TRUE(decoder.done());
  // A well-formed size line, so a decoder that began a new body would use its bytes. The first
  // call left used at 5, so the zero expected below has to be written by this call.
  EXPECT_EQ(decoder.Decode("1\r\n", 3, out, sizeof out, &used, &made), RequestError::None);
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(made, 0u);
}

TEST(ChunkedDecoder, LargestSizeIsAcceptedAndWaitsForData) {
  ChunkedDecoder decoder;
  // The size is 2^63 - 1; one more is the "2^63" case that must be refused. Sixteen digits, a CRLF
  // and three data bytes are all used, and since the chunk is far from complete the decoder is
  // neither done nor in error.
  const std::string input = "7fffffffffffffff\r\nabc";
  char out[8];
  std::size_t used = 0, made = 0;
  EXPECT_EQ(decoder.Decode(input.data(), input.size(), out, sizeof out, &used, &made),
            RequestError::None);
  EXPECT_FALSE(decoder.done());
  EXPECT_EQ(used, input.size());
  EXPECT_EQ(std::string(out, made), "abc");
}

// The size line may be as long as the limit, CR included, and no longer.
TEST(ChunkedDecoder, SizeLineAtTheLimitIsFineAndOneByteMoreIsNot) {
  // Two bytes for "1;", the limit less 3 for the name and one for the CR add up to exactly the
  // limit. The LF is not counted.
  const std::string atLimit = "1;" + std::string(kMaxChunkLineBytes - 3, 'e') + "\r\nz\r\n0\r\n\r\n";
  // Cut 0 feeds everything at once. The other two end the first read just before the CR and
  // between the CR and its LF, so the line's length must be remembered across reads.
  for (std::size_t cut : {std::size_t{0}, kMaxChunkLineBytes - 1, kMaxChunkLineBytes}) {
    Outcome outcome = Feed(atLimit, {cut}, 8);
    EXPECT_EQ(outcome.error, RequestError::None) << "cut " << cut;
    EXPECT_TRUE(outcome.done) << "cut " << cut;
    EXPECT_EQ(outcome.body, "z") << "cut " << cut;
  }
  // One more 'e' fills the limit before the CR, which becomes the byte too many. It is refused
  // without being counted as used, hence consumed equals the limit.
  const std::string overLimit = "1;" + std::string(kMaxChunkLineBytes - 2, 'e') + "\r\nz\r\n0\r\n\r\n";
  Outcome outcome = Feed(overLimit, {}, 8);
  EXPECT_EQ(outcome.error, RequestError::ChunkLineTooLong);
  EXPECT_EQ(outcome.consumed, kMaxChunkLineBytes);  // stopped at the CR past the limit
}

struct BadBody {
  const char* name;
  std::string input;
  RequestError error;
};

// The error names the rule broken at the place where decoding stops. A lone CR in an extension is
// a bad line end, but a CR after a backslash inside quotes is a bad extension. Zeros count towards
// the length of the line though they add nothing to the size, so a long run of them is too long a
// line, not too large a size. The NUL case gives its length, 3 + 3 + 1 + 2 + 2 = 11, because a
// plain literal would end at the NUL.
const BadBody kBad[] = {
    {.name = "no CRLF after data", .input = "5\r\nhelloX\r\n0\r\n\r\n",
     .error = RequestError::BadChunkDataEnd},
    {.name = "another byte in place of CR after data", .input = "5\r\nhelloX\n0\r\n\r\n",
     .error = RequestError::BadChunkDataEnd},
    {.name = "CR without LF after data", .input = "5\r\nhello\rX0\r\n\r\n",
     .error = RequestError::BadChunkDataEnd},
    {.name = "bare LF after data", .input = "5\r\nhello\n0\r\n\r\n",
     .error = RequestError::BadChunkDataEnd},
    {.name = "bare LF after size", .input = "5\nhello\r\n0\r\n\r\n",
     .error = RequestError::BadChunkLineEnd},
    {.name = "bare LF after an extension", .input = "5;a=b\nhello\r\n0\r\n\r\n",
     .error = RequestError::BadChunkLineEnd},
    {.name = "lone CR in extension", .input = "5;a\rb\r\nhello\r\n",
     .error = RequestError::BadChunkLineEnd},
    {.name = "bare LF ending the trailers", .input = "0\r\n\n", .error = RequestError::BadTrailer},
    {.name = "non-hex size", .input = "g\r\n", .error = RequestError::BadChunkSize},
    {.name = "non-hex byte after the digits", .input = "5x\r\nhello\r\n",
     .error = RequestError::BadChunkSize},
    {.name = "size with sign", .input = "+5\r\nhello\r\n", .error = RequestError::BadChunkSize},
    {.name = "empty size", .input = "\r\nhello\r\n", .error = RequestError::BadChunkSize},
    {.name = "extension without size", .input = ";x\r\n", .error = RequestError::BadChunkSize},
    {.name = "blank after size, no extension", .input = "5 \r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "junk after size", .input = "5 x\r\nhello\r\n", .error = RequestError::BadChunkExtension},
    {.name = "control byte in extension", .input = "5;a\x01\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "bare semicolon", .input = "5;\r\nhello\r\n0\r\n\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "two semicolons", .input = "5;;a\r\nhello\r\n0\r\n\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "semicolon after an extension, then nothing", .input = "5;a=b;\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "name with a byte outside tchar", .input = "5;bad[=x\r\nhello\r\n0\r\n\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "name with obs-text", .input = "5;caf\xc3\xa9\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "blank inside a name", .input = "5;a b\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "value without a name", .input = "5;=v\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "equals sign without a value", .input = "5;a=\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "token value with a byte outside tchar", .input = "5;a=b[c\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "second equals sign", .input = "5;a=b=c\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "blanks after a name, then nothing", .input = "5;a \r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "blanks after a value, then nothing", .input = "5;a=b \r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "unterminated quoted value", .input = "5;a=\"open\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "control byte in a quoted value", .input = "5;a=\"x\x01\"\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "DEL in a quoted value", .input = "5;a=\"\x7f\"\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "quoted-pair of a control byte", .input = "5;a=\"\\\x01\"\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "quoted-pair of CR", .input = "5;a=\"\\\r\"\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "bytes right after a quoted value", .input = "5;a=\"x\"y\r\nhello\r\n",
     .error = RequestError::BadChunkExtension},
    {.name = "2^63", .input = "8000000000000000\r\n", .error = RequestError::ChunkSizeTooLarge},
    {.name = "2^64", .input = "10000000000000000\r\n", .error = RequestError::ChunkSizeTooLarge},
    {.name = "seventeen significant digits", .input = "fffffffffffffffff\r\n",
     .error = RequestError::ChunkSizeTooLarge},
    {.name = "oversized extension",
     .input = "1;" + std::string(kMaxChunkLineBytes, 'e') + "\r\nz\r\n0\r\n\r\n",
     .error = RequestError::ChunkLineTooLong},
    {.name = "oversized run of zeros", .input = std::string(kMaxChunkLineBytes + 1, '0') + "\r\n\r\n",
     .error = RequestError::ChunkLineTooLong},
    {.name = "oversized trailers", .input = "0\r\n" + std::string(kMaxTrailerBytes, 't') + "\r\n\r\n",
     .error = RequestError::TrailerTooLong},
    {.name = "trailer obs-fold", .input = "0\r\nX: a\r\n b\r\n\r\n", .error = RequestError::BadTrailer},
    {.name = "lone CR in a trailer", .input = "0\r\nX: a\rb\r\n\r\n", .error = RequestError::BadTrailer},
    {.name = "NUL in a trailer", .input = std::string("0\r\nX: \0\r\n\r\n", 11),
     .error = RequestError::BadTrailer},
};

TEST(ChunkedDecoder, RefusesBadFramingAtEverySplit) {
  for (const BadBody& c : kBad) {
    // The unsplit run is the reference: the split runs below must stop at the same byte as well as
    // with the same error, even with one byte of room instead of 64.
    Outcome whole = Feed(c.input, {}, 64);
    EXPECT_EQ(whole.error, c.error) << c.name;
    EXPECT_FALSE(whole.done) << c.name;
    // Inputs under 64 bytes are cut at each offset, as size / 64 is 0 and the step 1. Longer ones
    // get about 64 cuts: 6400 bytes give a step of 101. That keeps the oversized cases quick.
    for (std::size_t cut = 0; cut <= c.input.size(); cut += 1 + c.input.size() / 64) {
      Outcome outcome = Feed(c.input, {cut}, 1);
      EXPECT_EQ(outcome.error, c.error) << c.name << " cut " << cut;
      EXPECT_EQ(outcome.consumed, whole.consumed) << c.name << " cut " << cut;
    }
  }
}

TEST(ChunkedDecoder, TrailersJustUnderTheLimitAreFine) {
  // Each line is 3 + 100 + 2 = 105 bytes. The loop adds lines while one more and the closing CRLF
  // still fit, so the trailers with that CRLF end at most 104 bytes below the limit and never
  // above it.
  std::string line = "X: " + std::string(100, 'v') + "\r\n";
  std::string trailers;
  while (trailers.size() + line.size() + 2 <= kMaxTrailerBytes) trailers += line;
  Outcome outcome = Feed("0\r\n" + trailers + "\r\n", {}, 8);
  EXPECT_EQ(outcome.error, RequestError::None);
  EXPECT_TRUE(outcome.done);
}

TEST(ChunkedDecoder, KeepsAnsweringItsError) {
  ChunkedDecoder decoder;
  char out[4];
  std::size_t used = 0, made = 0;
  ASSERT_EQ(decoder.Decode("x", 1, out, sizeof out, &used, &made), RequestError::BadChunkSize);
  // A complete, valid body on its own, so the old error can only come from what the decoder
  // remembers. After a failure a decoder can't be used for another body.
  EXPECT_EQ(decoder.Decode("0\r\n\r\n", 5, out, sizeof out, &used, &made),
            RequestError::BadChunkSize);
  EXPECT_EQ(used, 0u);
  EXPECT_FALSE(decoder.done());
}

}  // namespace
