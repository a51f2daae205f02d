// Request heads: the table of raw heads, and every one of them fed split at
// each byte boundary.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpapi/limits.h"
#include "httpapi/codec/head.h"
#include "tests/parse/exact_buffer.h"

using namespace httpapi;
using namespace std::string_literals;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HeadCase {
  const char* name;
  std::string input;
  ParseResult result;
  int status = 0;            // with Invalid
  std::string method = {};   // with Complete
  std::string target = {};
  int minor = 1;
  Fields fields = {};
  std::size_t headLength = 0;  // 0: the whole input
};

const std::string kHost = "Host: a\r\n";

std::vector<HeadCase> HeadCases() {
  return {
      {"simple GET", "GET / HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Complete, 0, "GET", "/",
       1, {{"Host", "a"}}},
      {"HTTP/1.0 without fields", "GET /x HTTP/1.0\r\n\r\n", ParseResult::Complete, 0, "GET",
       "/x", 0, {}},
      {"leading empty lines skipped", "\r\n\r\nPOST /p HTTP/1.1\r\n" + kHost + "\r\n",
       ParseResult::Complete, 0, "POST", "/p", 1, {{"Host", "a"}}},
      {"unknown token method", "M-SEARCH!~ /q?x=1 HTTP/1.1\r\n" + kHost + "\r\n",
       ParseResult::Complete, 0, "M-SEARCH!~", "/q?x=1", 1, {{"Host", "a"}}},
      {"value blanks trimmed, inner kept", "GET / HTTP/1.1\r\nX-A: \t a b \t\r\nX-B:\r\n\r\n",
       ParseResult::Complete, 0, "GET", "/", 1, {{"X-A", "a b"}, {"X-B", ""}}},
      {"HTAB and obs-text in a value", "GET / HTTP/1.1\r\nX:a\tcaf\xc3\xa9\r\n\r\n",
       ParseResult::Complete, 0, "GET", "/", 1, {{"X", "a\tcaf\xc3\xa9"}}},
      {"fields in arrival order, names as sent",
       "GET / HTTP/1.1\r\nhOsT: a\r\nX-1: one\r\nX-1: two\r\n\r\n", ParseResult::Complete, 0,
       "GET", "/", 1, {{"hOsT", "a"}, {"X-1", "one"}, {"X-1", "two"}}},
      {"absolute-form target", "GET http://h:1/p?q HTTP/1.1\r\n" + kHost + "\r\n",
       ParseResult::Complete, 0, "GET", "http://h:1/p?q", 1, {{"Host", "a"}}},
      {"asterisk target parses", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n",
       ParseResult::Complete, 0, "OPTIONS", "*", 1, {{"Host", "a"}}},
      {"body bytes after the head are not the head",
       "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\n\r\nabc", ParseResult::Complete, 0,
       "POST", "/", 1, {{"Host", "a"}, {"Content-Length", "3"}}, 47},
      {"next request pipelined", "GET / HTTP/1.1\r\n" + kHost + "\r\nGET / HTTP/1.1\r\n",
       ParseResult::Complete, 0, "GET", "/", 1, {{"Host", "a"}}, 27},

      {"no blank line yet", "GET / HTTP/1.1\r\n" + kHost, ParseResult::Incomplete},
      {"blank line half there", "GET / HTTP/1.1\r\n" + kHost + "\r", ParseResult::Incomplete},
      {"only empty lines", "\r\n\r\n\r\n", ParseResult::Incomplete},
      {"nothing", "", ParseResult::Incomplete},

      {"bare LF ends the lines", "GET / HTTP/1.1\nHost: a\n\n", ParseResult::Invalid, 400},
      {"bare LF in a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", ParseResult::Invalid, 400},
      {"bare LF before the request", "\nGET / HTTP/1.1\r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"CR inside a value", "GET / HTTP/1.1\r\nX: a\rInjected: 1\r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"NUL inside a value", "GET / HTTP/1.1\r\nX: a\0b\r\n"s + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"DEL inside a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"other control in a value", "GET / HTTP/1.1\r\nX: \x01\r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"obs-fold with a space", "GET / HTTP/1.1\r\nX: a\r\n b\r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\n" + kHost + "\tb\r\n\r\n",
       ParseResult::Invalid, 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseResult::Invalid, 400},
      {"non-token field name", "GET / HTTP/1.1\r\nHo(st: a\r\n\r\n", ParseResult::Invalid, 400},
      {"space inside a field name", "GET / HTTP/1.1\r\nX Y: a\r\n\r\n", ParseResult::Invalid, 400},
      {"empty field name", "GET / HTTP/1.1\r\n: a\r\n\r\n", ParseResult::Invalid, 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", ParseResult::Invalid, 400},
      {"field name with obs-text", "GET / HTTP/1.1\r\nX\xc3\xa9: a\r\n\r\n",
       ParseResult::Invalid, 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + kHost + "\r\n", ParseResult::Invalid, 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n" + kHost + "\r\n", ParseResult::Invalid, 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", ParseResult::Invalid, 505},
      {"version with trailing blank", "GET / HTTP/1.1 \r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"lower-case version", "GET / http/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"version without minor", "GET / HTTP/1\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"two-digit minor", "GET / HTTP/1.10\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"two-digit major", "GET / HTTP/11.1\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"no version", "GET /\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"two spaces after method", "GET  / HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid,
       400},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"space before method", " GET / HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"non-token method", "GE(T / HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid, 400},
      {"raw UTF-8 in target", "GET /caf\xc3\xa9 HTTP/1.1\r\n" + kHost + "\r\n",
       ParseResult::Invalid, 400},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid,
       400},
      {"NUL in request line", "GET /\0 HTTP/1.1\r\n"s + kHost + "\r\n", ParseResult::Invalid, 400},
      {"CR inside request line", "GET /\r HTTP/1.1\r\n" + kHost + "\r\n", ParseResult::Invalid,
       400},
      {"empty request line after skip", "\r\n \r\n\r\n", ParseResult::Invalid, 400},
  };
}

void ExpectCase(const HeadCase& c, std::string_view input, ParseResult result,
                const RequestHead& head, int status) {
  ASSERT_EQ(result, c.result) << c.name;
  if (result == ParseResult::Invalid) {
    EXPECT_EQ(status, c.status) << c.name;
    return;
  }
  if (result != ParseResult::Complete) return;
  EXPECT_EQ(head.method, c.method) << c.name;
  EXPECT_EQ(head.target, c.target) << c.name;
  EXPECT_EQ(head.minorVersion, c.minor) << c.name;
  EXPECT_EQ(head.headLength, c.headLength ? c.headLength : input.size()) << c.name;
  ASSERT_EQ(head.fields.size(), c.fields.size()) << c.name;
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    EXPECT_EQ(head.fields[i].name, c.fields[i].first) << c.name;
    EXPECT_EQ(head.fields[i].value, c.fields[i].second) << c.name;
  }
}

TEST(ParseRequestHead, TableOfHeads) {
  for (const HeadCase& c : HeadCases()) {
    ExactBuffer buffer(c.input);
    RequestHead head;
    int status = -1;
    ParseResult result = ParseRequestHead(buffer.view(), head, &status);
    ExpectCase(c, buffer.view(), result, head, status);
  }
}

// The engine re-parses the whole buffer each time more bytes arrive: every
// prefix must be Incomplete until the deciding byte, and from there on the
// result must be the one for the whole input.
TEST(ParseRequestHead, SameResultAtEverySplit) {
  for (const HeadCase& c : HeadCases()) {
    ExactBuffer whole(c.input);
    RequestHead reference;
    int referenceStatus = 0;
    ParseResult final = ParseRequestHead(whole.view(), reference, &referenceStatus);
    bool decided = false;
    for (std::size_t length = 0; length <= c.input.size(); ++length) {
      ExactBuffer prefix(std::string_view(c.input).substr(0, length));
      RequestHead head;
      int status = 0;
      ParseResult result = ParseRequestHead(prefix.view(), head, &status);
      if (result == ParseResult::Incomplete) {
        ASSERT_FALSE(decided) << c.name << ": Incomplete again after " << length << " bytes";
        continue;
      }
      decided = true;
      ASSERT_EQ(result, final) << c.name << " after " << length << " bytes";
      EXPECT_EQ(status, referenceStatus) << c.name << " after " << length << " bytes";
      if (result == ParseResult::Complete) {
        EXPECT_EQ(head.headLength, reference.headLength) << c.name;
        EXPECT_EQ(head.fields.size(), reference.fields.size()) << c.name;
        EXPECT_EQ(head.target, reference.target) << c.name;
      }
    }
  }
}

std::string HeadOfLength(std::size_t total) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  std::string filler(total - start.size() - 4, 'v');
  return start + filler + "\r\n\r\n";
}

class HeadLimits : public ::testing::Test {
 protected:
  ParseResult Parse(const std::string& text) {
    ExactBuffer buffer(text);
    return ParseRequestHead(buffer.view(), head_, &status_);
  }
  RequestHead head_;
  int status_ = 0;
};

TEST_F(HeadLimits, HeadOfExactlyTheLimitIsComplete) {
  std::string text = HeadOfLength(kMaxRequestHeadBytes);
  ASSERT_EQ(Parse(text), ParseResult::Complete);
  EXPECT_EQ(head_.headLength, kMaxRequestHeadBytes);
  EXPECT_EQ(head_.fields.back().value.size(), kMaxRequestHeadBytes - 32);
}

TEST_F(HeadLimits, OneByteOverTheLimitIs431) {
  std::string text = HeadOfLength(kMaxRequestHeadBytes + 1);
  EXPECT_EQ(Parse(text.substr(0, kMaxRequestHeadBytes - 1)), ParseResult::Incomplete);
  ASSERT_EQ(Parse(text), ParseResult::Invalid);
  EXPECT_EQ(status_, 431);
  ASSERT_EQ(Parse(text.substr(0, kMaxRequestHeadBytes)), ParseResult::Invalid);
  EXPECT_EQ(status_, 431);
}

TEST_F(HeadLimits, ManySmallFieldsOverTheLimitAre431) {
  std::string text = "GET / HTTP/1.1\r\n";
  while (text.size() < 2 * kMaxRequestHeadBytes) text += "X: 1\r\n";
  ASSERT_EQ(Parse(text + "\r\n"), ParseResult::Invalid);
  EXPECT_EQ(status_, 431);
}

TEST_F(HeadLimits, EndlessRequestLineIs414) {
  std::string text = "GET /" + std::string(kMaxRequestHeadBytes, 'a');
  EXPECT_EQ(Parse(text.substr(0, kMaxRequestHeadBytes - 1)), ParseResult::Incomplete);
  ASSERT_EQ(Parse(text), ParseResult::Invalid);
  EXPECT_EQ(status_, 414);
  ASSERT_EQ(Parse(text + " HTTP/1.1\r\nHost: a\r\n\r\n"), ParseResult::Invalid);
  EXPECT_EQ(status_, 414);
}

TEST_F(HeadLimits, ReusedHeadIsCleared) {
  ASSERT_EQ(Parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n"), ParseResult::Complete);
  ASSERT_EQ(Parse("GET / HTTP/1.0\r\n\r\n"), ParseResult::Complete);
  EXPECT_TRUE(head_.fields.empty());
  EXPECT_EQ(head_.minorVersion, 0);
}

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
