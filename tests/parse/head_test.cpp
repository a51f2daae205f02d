// Request heads: the table of raw heads, and every one of them fed split at
// each byte boundary.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpapi/codec/head.h"
#include "httpapi/limits.h"
#include "tests/parse/exact_buffer.h"
#include "tests/parse/print_error.h"

using namespace httpapi;
using namespace std::string_literals;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One raw input and the answer ParseRequestHead owes for it. Both table tests below run over the
// same rows: one parses the whole input and compares the fields given here, the other cuts the
// input at each length and compares with the parse of the whole. A row with an error leaves the
// remaining members at their defaults, because they are not looked at then.
struct HeadCase {
  const char* name;
  std::string input;
  RequestError error = RequestError::None;
  std::string method = {};   // with None
  std::string target = {};
  // The digit after "HTTP/1.", so an HTTP/1.0 row has to set it to 0.
  int minor = 1;
  // Compared in order and byte for byte, so repeated names stay separate entries and "hOsT" must
  // keep its spelling.
  Fields fields = {};
  std::size_t headLength = 0;  // 0: the whole input
};

// Completes a head where a row is about something else. The parser itself does not ask for a Host:
// several HTTP/1.1 rows succeed without one, and its absence is refused later, by
// AnalyzeRequestHead.
const std::string kHost = "Host: a\r\n";

// Rows with a NUL inside need the s suffix. Without it the literal would end at the NUL, and "X:
// a" would run on into "Host: a" and form a well-formed head instead of a bad one. Rows with bytes
// after the head give headLength by hand: 17 for the request line, 9 for Host, 19 for
// Content-Length and 2 for the blank line make 47, and the pipelined GET is 16 + 9 + 2 = 27.
std::vector<HeadCase> HeadCases() {
  return {
      {.name = "simple GET", .input = "GET / HTTP/1.1\r\n" + kHost + "\r\n", .method = "GET",
       .target = "/", .fields = {{"Host", "a"}}},
      {.name = "HTTP/1.0 without fields", .input = "GET /x HTTP/1.0\r\n\r\n", .method = "GET",
       .target = "/x", .minor = 0},
      {.name = "leading empty lines skipped",
       .input = "\r\n\r\nPOST /p HTTP/1.1\r\n" + kHost + "\r\n", .method = "POST", .target = "/p",
       .fields = {{"Host", "a"}}},
      {.name = "unknown token method", .input = "M-SEARCH!~ /q?x=1 HTTP/1.1\r\n" + kHost + "\r\n",
       .method = "M-SEARCH!~", .target = "/q?x=1", .fields = {{"Host", "a"}}},
      {.name = "value blanks trimmed, inner kept",
       .input = "GET / HTTP/1.1\r\nX-A: \t a b \t\r\nX-B:\r\n\r\n", .method = "GET", .target = "/",
       .fields = {{"X-A", "a b"}, {"X-B", ""}}},
      {.name = "HTAB and obs-text in a value", .input = "GET / HTTP/1.1\r\nX:a\tcaf\xc3\xa9\r\n\r\n",
       .method = "GET", .target = "/", .fields = {{"X", "a\tcaf\xc3\xa9"}}},
      {.name = "colon inside a value", .input = "GET / HTTP/1.1\r\nX: a:b\r\n\r\n", .method = "GET",
       .target = "/", .fields = {{"X", "a:b"}}},
      {.name = "fields in arrival order, names as sent",
       .input = "GET / HTTP/1.1\r\nhOsT: a\r\nX-1: one\r\nX-1: two\r\n\r\n", .method = "GET",
       .target = "/", .fields = {{"hOsT", "a"}, {"X-1", "one"}, {"X-1", "two"}}},
      {.name = "absolute-form target", .input = "GET http://h:1/p?q HTTP/1.1\r\n" + kHost + "\r\n",
       .method = "GET", .target = "http://h:1/p?q", .fields = {{"Host", "a"}}},
      {.name = "asterisk target parses", .input = "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n",
       .method = "OPTIONS", .target = "*", .fields = {{"Host", "a"}}},
      {.name = "body bytes after the head are not the head",
       .input = "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc", .method = "POST",
       .target = "/", .fields = {{"Host", "a"}, {"Content-Length", "3"}}, .headLength = 47},
      {.name = "next request pipelined",
       .input = "GET / HTTP/1.1\r\n" + kHost + "\r\nGET / HTTP/1.1\r\n", .method = "GET",
       .target = "/", .fields = {{"Host", "a"}}, .headLength = 27},

      {.name = "no blank line yet", .input = "GET / HTTP/1.1\r\n" + kHost,
       .error = RequestError::Incomplete},
      {.name = "blank line half there", .input = "GET / HTTP/1.1\r\n" + kHost + "\r",
       .error = RequestError::Incomplete},
      {.name = "only empty lines", .input = "\r\n\r\n\r\n", .error = RequestError::Incomplete},
      {.name = "nothing", .input = "", .error = RequestError::Incomplete},

      {.name = "bare LF ends the lines", .input = "GET / HTTP/1.1\nHost: a\n\n",
       .error = RequestError::BareLf},
      {.name = "bare LF in a field", .input = "GET / HTTP/1.1\r\nHost: a\n\r\n",
       .error = RequestError::BareLf},
      {.name = "bare LF before the request", .input = "\nGET / HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BareLf},
      {.name = "CR inside a value",
       .input = "GET / HTTP/1.1\r\nX: a\rInjected: 1\r\n" + kHost + "\r\n",
       .error = RequestError::BadFieldValue},
      {.name = "NUL inside a value", .input = "GET / HTTP/1.1\r\nX: a\0b\r\n"s + kHost + "\r\n",
       .error = RequestError::BadFieldValue},
      {.name = "DEL inside a value", .input = "GET / HTTP/1.1\r\nX: a\x7f\r\n" + kHost + "\r\n",
       .error = RequestError::BadFieldValue},
      {.name = "other control in a value", .input = "GET / HTTP/1.1\r\nX: \x01\r\n" + kHost + "\r\n",
       .error = RequestError::BadFieldValue},
      {.name = "obs-fold with a space", .input = "GET / HTTP/1.1\r\nX: a\r\n b\r\n" + kHost + "\r\n",
       .error = RequestError::ObsFold},
      {.name = "obs-fold with a tab", .input = "GET / HTTP/1.1\r\n" + kHost + "\tb\r\n\r\n",
       .error = RequestError::ObsFold},
      {.name = "space before the colon", .input = "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
       .error = RequestError::SpaceBeforeColon},
      {.name = "tab before the colon", .input = "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n",
       .error = RequestError::SpaceBeforeColon},
      {.name = "non-token field name", .input = "GET / HTTP/1.1\r\nHo(st: a\r\n\r\n",
       .error = RequestError::BadFieldName},
      {.name = "space inside a field name", .input = "GET / HTTP/1.1\r\nX Y: a\r\n\r\n",
       .error = RequestError::BadFieldName},
      {.name = "empty field name", .input = "GET / HTTP/1.1\r\n: a\r\n\r\n",
       .error = RequestError::BadFieldName},
      {.name = "field without colon", .input = "GET / HTTP/1.1\r\nHost a\r\n\r\n",
       .error = RequestError::FieldWithoutColon},
      {.name = "field name with obs-text", .input = "GET / HTTP/1.1\r\nX\xc3\xa9: a\r\n\r\n",
       .error = RequestError::BadFieldName},
      {.name = "HTTP/2.0", .input = "GET / HTTP/2.0\r\n" + kHost + "\r\n",
       .error = RequestError::VersionNotSupported},
      {.name = "HTTP/1.2", .input = "GET / HTTP/1.2\r\n" + kHost + "\r\n",
       .error = RequestError::VersionNotSupported},
      {.name = "HTTP/0.9", .input = "GET / HTTP/0.9\r\n\r\n",
       .error = RequestError::VersionNotSupported},
      {.name = "version with trailing blank", .input = "GET / HTTP/1.1 \r\n" + kHost + "\r\n",
       .error = RequestError::BadVersion},
      {.name = "lower-case version", .input = "GET / http/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadVersion},
      {.name = "version without minor", .input = "GET / HTTP/1\r\n" + kHost + "\r\n",
       .error = RequestError::BadVersion},
      {.name = "two-digit minor", .input = "GET / HTTP/1.10\r\n" + kHost + "\r\n",
       .error = RequestError::BadVersion},
      {.name = "two-digit major", .input = "GET / HTTP/11.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadVersion},
      {.name = "no version", .input = "GET /\r\n" + kHost + "\r\n",
       .error = RequestError::BadRequestLine},
      {.name = "method alone", .input = "GET\r\n" + kHost + "\r\n",
       .error = RequestError::BadRequestLine},
      {.name = "two spaces after method", .input = "GET  / HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadRequestLine},
      {.name = "tab as separator", .input = "GET\t/ HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadRequestLine},
      {.name = "space before method", .input = " GET / HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadRequestLine},
      {.name = "non-token method", .input = "GE(T / HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadMethod},
      {.name = "raw UTF-8 in target", .input = "GET /caf\xc3\xa9 HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadTarget},
      {.name = "control in target", .input = "GET /a\x01 HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadTarget},
      {.name = "tab inside target", .input = "GET /a\tb HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadTarget},
      {.name = "NUL in request line", .input = "GET /\0 HTTP/1.1\r\n"s + kHost + "\r\n",
       .error = RequestError::BadTarget},
      {.name = "CR inside request line", .input = "GET /\r HTTP/1.1\r\n" + kHost + "\r\n",
       .error = RequestError::BadTarget},
      {.name = "empty request line after skip", .input = "\r\n \r\n\r\n",
       .error = RequestError::BadRequestLine},
  };
}

// Compares one parse result with its row. A failed ASSERT returns from this helper only, so the
// calling loop still goes on to the next row.
void ExpectCase(const HeadCase& c, std::string_view input, RequestError error,
                const RequestHead& head) {
  // Checked first, because the rest of the head means nothing if the outcome is already a
  // different one.
  ASSERT_EQ(error, c.error) << c.name;
  if (error != RequestError::None) {
    // A refused or incomplete head must not hand out the fields read before the fault. In
    // "obs-fold with a tab" the Host line is good and the line after it is not, and the list still
    // has to be empty.
    EXPECT_TRUE(head.fields.empty()) << c.name;
    return;
  }
  EXPECT_EQ(head.method, c.method) << c.name;
  EXPECT_EQ(head.target, c.target) << c.name;
  EXPECT_EQ(head.minorVersion, c.minor) << c.name;
  // A row that leaves headLength at 0 expects the head to take up the whole input.
  EXPECT_EQ(head.headLength, c.headLength ? c.headLength : input.size()) << c.name;
  // Has to be an ASSERT: the loop below indexes head.fields by the row's count and would run past
  // the end of a shorter list.
  ASSERT_EQ(head.fields.size(), c.fields.size()) << c.name;
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    EXPECT_EQ(head.fields[i].name, c.fields[i].first) << c.name;
    EXPECT_EQ(head.fields[i].value, c.fields[i].second) << c.name;
  }
}

// Each row gets a new RequestHead, so nothing carries over from the row before. Reuse of one head
// is tested separately in HeadLimits.
TEST(ParseRequestHead, TableOfHeads) {
  for (const HeadCase& c : HeadCases()) {
    // Declared inside the loop and alive until ExpectCase has returned, so the comparison is sound
    // even if the head refers to the input's bytes.
    ExactBuffer buffer(c.input);
    RequestHead head;
    RequestError error = ParseRequestHead(buffer.view(), head);
    ExpectCase(c, buffer.view(), error, head);
  }
}

// The engine re-parses the whole buffer each time more bytes arrive: every
// prefix must be Incomplete until the deciding byte, and from there on the
// answer must be the one for the whole input.
TEST(ParseRequestHead, SameResultAtEverySplit) {
  for (const HeadCase& c : HeadCases()) {
    ExactBuffer whole(c.input);
    RequestHead reference;
    // The answer for the whole input is what the prefixes are measured against. For a row that
    // ends in Incomplete, no prefix may come to a decision at all.
    RequestError final = ParseRequestHead(whole.view(), reference);
    bool decided = false;
    // Starts with the empty prefix and includes the full length, so the last round parses the
    // complete input again.
    for (std::size_t length = 0; length <= c.input.size(); ++length) {
      // A new block of just this length. A view into c.input would leave the following bytes
      // readable, and a parser that looked beyond the prefix would go unnoticed.
      ExactBuffer prefix(std::string_view(c.input).substr(0, length));
      RequestHead head;
      RequestError error = ParseRequestHead(prefix.view(), head);
      if (error == RequestError::Incomplete) {
        // Once some prefix has been decided, a longer one may not go back to waiting.
        ASSERT_FALSE(decided) << c.name << ": Incomplete again after " << length << " bytes";
        continue;
      }
      decided = true;
      // A refusal may come before the input is complete, but it must be the same refusal the whole
      // input gets.
      ASSERT_EQ(error, final) << c.name << " after " << length << " bytes";
      // Bytes that arrive after the head must not change it. The pipelined row is 43 bytes long
      // and complete from byte 27 on, so the prefixes of 27 to 43 bytes all have to report a
      // headLength of 27.
      if (error == RequestError::None) {
        EXPECT_EQ(head.headLength, reference.headLength) << c.name;
        EXPECT_EQ(head.fields.size(), reference.fields.size()) << c.name;
        EXPECT_EQ(head.target, reference.target) << c.name;
      }
    }
  }
}

// Builds a valid head of exactly total bytes by padding the value of X. The start takes 28 bytes
// and the closing "\r\n\r\n" takes 4, so total must be at least 32: below that the unsigned
// subtraction wraps round to a huge filler size.
std::string HeadOfLength(std::size_t total) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  std::string filler(total - start.size() - 4, 'v');
  return start + filler + "\r\n\r\n";
}

// Parses into one head_ that lives as long as the test, so a second Parse in the same test also
// shows whether old contents are cleared.
class HeadLimits : public ::testing::Test {
 protected:
  // The buffer is freed on return while head_ stays. The tests that follow therefore read only
  // numbers and sizes from head_, not the text of a field.
  RequestError Parse(const std::string& text) {
    ExactBuffer buffer(text);
    return ParseRequestHead(buffer.view(), head_);
  }
  RequestHead head_;
};

// The limit is inclusive: a head whose final LF is byte number kMaxRequestHeadBytes is still
// accepted.
TEST_F(HeadLimits, HeadOfExactlyTheLimitIsComplete) {
  std::string text = HeadOfLength(kMaxRequestHeadBytes);
  ASSERT_EQ(Parse(text), RequestError::None);
  EXPECT_EQ(head_.headLength, kMaxRequestHeadBytes);
  // The 32 bytes are what HeadOfLength puts around the filler, 28 before it and 4 after.
  EXPECT_EQ(head_.fields.back().value.size(), kMaxRequestHeadBytes - 32);
}

TEST_F(HeadLimits, OneByteOverTheLimitIs431) {
  std::string text = HeadOfLength(kMaxRequestHeadBytes + 1);
  // One byte below the limit the parser still has to wait, since a head could be completed by the
  // next byte.
  EXPECT_EQ(Parse(text.substr(0, kMaxRequestHeadBytes - 1)), RequestError::Incomplete);
  EXPECT_EQ(Parse(text), RequestError::HeadTooLong);
  // These bytes hold all of the head but its last LF. With the limit used up and no blank line
  // complete, no further byte can make the head fit, so the answer is a refusal and not
  // Incomplete.
  EXPECT_EQ(Parse(text.substr(0, kMaxRequestHeadBytes)), RequestError::HeadTooLong);
}

// Here no single line is long; it is their sum that passes the limit. The head is properly ended
// by a blank line, but far beyond the limit, and that must not rescue it.
TEST_F(HeadLimits, ManySmallFieldsOverTheLimitAre431) {
  std::string text = "GET / HTTP/1.1\r\n";
  while (text.size() < 2 * kMaxRequestHeadBytes) text += "X: 1\r\n";
  EXPECT_EQ(Parse(text + "\r\n"), RequestError::HeadTooLong);
}

// A first line that has not ended by the limit: what the limit cuts decides
// the answer. Each input is checked one byte short of the limit (still
// waiting), at the limit, and whole (the bytes past the limit change nothing).
TEST_F(HeadLimits, FirstLineThatOutrunsTheLimit) {
  const std::size_t limit = kMaxRequestHeadBytes;
  const std::string rest = " / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Two bytes more than the limit at least, so that the "GET" appended in the last row starts
  // beyond it and the parser sees nothing but line ends up to there.
  std::string emptyLines;
  while (emptyLines.size() < limit + 2) emptyLines += "\r\n";
  // Which error a row gets depends on how far the first line came. With the method still running
  // at the limit it is MethodTooLong. One byte less and the space after the method is the last
  // byte within the limit, so the method is complete and the line is what is too long. A fault
  // already visible in the line, such as the "(" in "GE(T" or a leading blank, is named in place
  // of the length.
  const struct {
    const char* name;
    std::string input;
    RequestError error;
  } cases[] = {
      {.name = "endless target", .input = "GET /" + std::string(limit, 'a') + " HTTP/1.1\r\n",
       .error = RequestError::RequestLineTooLong},
      {.name = "method fills the limit", .input = std::string(limit, 'M') + rest,
       .error = RequestError::MethodTooLong},
      {.name = "method after empty lines fills the limit",
       .input = "\r\n\r\n" + std::string(limit, 'M') + rest, .error = RequestError::MethodTooLong},
      {.name = "method ends on the last byte before the limit",
       .input = std::string(limit - 1, 'M') + rest, .error = RequestError::RequestLineTooLong},
      {.name = "endless line after a bad method byte", .input = "GE(T" + std::string(limit, 'a'),
       .error = RequestError::BadMethod},
      {.name = "endless line after a leading blank", .input = " GET /" + std::string(limit, 'a'),
       .error = RequestError::BadRequestLine},
      {.name = "nothing but empty lines", .input = emptyLines + "GET" + rest,
       .error = RequestError::HeadTooLong},
  };
  for (const auto& c : cases) {
    // This holds for the faulty lines too: the "(" in "GE(T" is not reported until the line ends
    // or the limit is reached.
    EXPECT_EQ(Parse(c.input.substr(0, limit - 1)), RequestError::Incomplete) << c.name;
    EXPECT_EQ(Parse(c.input.substr(0, limit)), c.error) << c.name;
    EXPECT_EQ(Parse(c.input), c.error) << c.name;
  }
}

// The second head has no fields and another version, so whatever is left from the first one shows
// up as A and B or as a minor version of 1.
TEST_F(HeadLimits, ReusedHeadIsCleared) {
  ASSERT_EQ(Parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n"), RequestError::None);
  ASSERT_EQ(Parse("GET / HTTP/1.0\r\n\r\n"), RequestError::None);
  EXPECT_TRUE(head_.fields.empty());
  EXPECT_EQ(head_.minorVersion, 0);
}

// The whole method has to match: "GE" and "GETX" are as unknown as "get". An unknown method is
// still a valid token, so it yields HttpVerbUnknown here and no parse error.
TEST(VerbFromMethod, KnownMethodsAreCaseSensitive) {
  const std::pair<const char*, HTTP_VERB> cases[] = {
      {"GET", HttpVerbGET},         {"POST", HttpVerbPOST},       {"HEAD", HttpVerbHEAD},
      {"OPTIONS", HttpVerbOPTIONS}, {"PUT", HttpVerbPUT},         {"DELETE", HttpVerbDELETE},
      {"TRACE", HttpVerbTRACE},     {"CONNECT", HttpVerbCONNECT}, {"SEARCH", HttpVerbSEARCH},
      {"PROPPATCH", HttpVerbPROPPATCH}, {"get", HttpVerbUnknown}, {"BREW", HttpVerbUnknown},
      {"GETX", HttpVerbUnknown},    {"GE", HttpVerbUnknown},
  };
  for (const auto& [method, verb] : cases) EXPECT_EQ(VerbFromMethod(method), verb) << method;
}

}  // namespace
