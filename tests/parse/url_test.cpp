// URL prefixes as registered, the routing of a request to one, and the
// cooked URL the program prints.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "httpapi/codec/internal.h"
#include "httpapi/codec/url.h"
#include "tests/parse/exact_buffer.h"
#include "tests/parse/print_error.h"
#include "tests/support/text.h"

using namespace httpapi;

namespace {

// One row of kPrefixes: a prefix as registered, the status its parse must give and, on success,
// the parts it must yield. A refused row names just text and status; the defaults fill the rest
// and TableOfPrefixes doesn't read them.
struct PrefixCase {
  const char16_t* text;
  ServerStatus status;
  HostKind kind = HostKind::Name;
  // The normal form, not the text as written: "LocalHost" becomes "localhost", and "[0:0::1]"
  // becomes "::1" with its brackets gone. It is empty for the two wildcards, where kind alone
  // tells them apart.
  std::string host = {};
  // Sixteen bits, so 65535 is the largest port a row can expect; the rows with 0, 65536 and 123456
  // must be refused, not wrapped or cut. Leading zeros don't count: "00080" is 80.
  USHORT port = 0;
  // The decoded path as UTF-8, with a slash added at the end when the text has none: "/a%20b/%41"
  // becomes "/a b/A/". Letter case stays as registered, unlike the host's.
  std::string path = {};
  // True for an https prefix in any letter case; the port has no say in it.
  bool secure = false;
};

// Accepted prefixes come first, then the refused ones. A literal such as "\x8d" "b" is written in
// two pieces because a hex escape takes all the hex digits after it, and the b would become part
// of the escape.
const PrefixCase kPrefixes[] = {
    {.text = u"http://+:80/", .status = 0, .kind = HostKind::StrongWildcard,
     .host = "", .port = 80, .path = "/"},
    {.text = u"http://*:8080/app/", .status = 0, .kind = HostKind::WeakWildcard,
     .host = "", .port = 8080, .path = "/app/"},
    {.text = u"http://LocalHost:88/Test", .status = 0, .kind = HostKind::Name,
     .host = "localhost", .port = 88, .path = "/Test/"},
    {.text = u"http://127.0.0.1:88/test", .status = 0, .kind = HostKind::IpLiteral,
     .host = "127.0.0.1", .port = 88, .path = "/test/"},
    {.text = u"HTTP://[::1]:65535/", .status = 0, .kind = HostKind::IpLiteral,
     .host = "::1", .port = 65535, .path = "/"},
    {.text = u"http://[0:0::1]:1/", .status = 0, .kind = HostKind::IpLiteral,
     .host = "::1", .port = 1, .path = "/"},
    {.text = u"hTtP://[2001:DB8::A]:80/x/", .status = 0, .kind = HostKind::IpLiteral,
     .host = "2001:db8::a", .port = 80, .path = "/x/"},
    {.text = u"http://host-1.example_a:80", .status = 0, .kind = HostKind::Name,
     .host = "host-1.example_a", .port = 80, .path = "/"},
    {.text = u"http://h:00080/", .status = 0, .kind = HostKind::Name,
     .host = "h", .port = 80, .path = "/"},
    {.text = u"http://h:80/a%20b/%41", .status = 0, .kind = HostKind::Name,
     .host = "h", .port = 80, .path = "/a b/A/"},
    {.text = u"http://h:80/caf\u00e9/", .status = 0, .kind = HostKind::Name,
     .host = "h", .port = 80, .path = "/caf\xc3\xa9/"},
    {.text = u"http://h:80/\U0001F600", .status = 0, .kind = HostKind::Name,
     .host = "h", .port = 80, .path = "/\xf0\x9f\x98\x80/"},
    {.text = u"http://h:80/a\u200db/", .status = 0, .kind = HostKind::Name,
     .host = "h", .port = 80, .path = "/a\xe2\x80\x8d" "b/"},

    {.text = u"https://h:443/", .status = 0, .kind = HostKind::Name,
     .host = "h", .port = 443, .path = "/", .secure = true},
    {.text = u"HTTPS://[::1]:8443/x", .status = 0, .kind = HostKind::IpLiteral,
     .host = "::1", .port = 8443, .path = "/x/", .secure = true},
    {.text = u"https://h/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"httpss://h:443/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"ftp://h:21/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"h:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"//h:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:0/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:65536/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:123456/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:abc/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:-1/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://::1:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://[::1]/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://[::1:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://[zz]:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://[127.0.0.1]:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://a b:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://u@h:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h\u00e9:80/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/a?b/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/a#b/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/%zz/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/%4", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/%00/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/%FF/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/a/../", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/./", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/\xD800/", .status = ERROR_INVALID_PARAMETER},
    // A path no request could have once decoded: it would never match.
    {.text = u"http://h:80/%E2%80%AE/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/a\u2066b/", .status = ERROR_INVALID_PARAMETER},
    {.text = u"http://h:80/%C2%9B/", .status = ERROR_INVALID_PARAMETER},
};

// Parses each row into a new UrlPrefix, so no part can be left over from the row before, and
// compares the parts when the parse should succeed.
TEST(ParseUrlPrefix, TableOfPrefixes) {
  for (const PrefixCase& c : kPrefixes) {
    // Built from a pointer, so the text ends at its first NUL. A row can't carry an embedded NUL,
    // which is why EmbeddedNulIsRefused stands apart from the table.
    std::u16string text(c.text);
    UrlPrefix prefix;
    std::string name(text.begin(), text.end());  // good enough for a failure message
    // Fatal on purpose: after a wrong status the parts mean nothing. It also ends the loop, so
    // rows after the first wrong status are not tried in that run.
    ASSERT_EQ(ParseUrlPrefix(text, prefix), c.status) << name;
    // A refused prefix has no parts to compare; what the parser leaves in prefix then is not
    // checked.
    if (c.status != 0) continue;
    EXPECT_EQ(prefix.kind, c.kind) << name;
    EXPECT_EQ(prefix.host, c.host) << name;
    EXPECT_EQ(prefix.port, c.port) << name;
    EXPECT_EQ(prefix.path, c.path) << name;
    EXPECT_EQ(prefix.secure, c.secure) << name;
  }
}

TEST(ParseUrlPrefix, EmbeddedNulIsRefused) {
  UrlPrefix prefix;
  std::u16string text(u"http://h:80/a\0b/", 16);
  EXPECT_EQ(ParseUrlPrefix(text, prefix), ERROR_INVALID_PARAMETER);
}

// Registers one fixed set of prefixes for the routing table. MatchPrefix answers with a position
// in prefixes_, so the order of kRegistered is part of what the tests expect.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char16_t* text : kRegistered) {
      UrlPrefix prefix;
      // A failure here leaves SetUp before the push, and gtest then skips the test body. Going on
      // would shift the later positions and make the expected numbers point at other prefixes.
      ASSERT_EQ(ParseUrlPrefix(text, prefix), 0u);
      prefixes_.push_back(prefix);
    }
  }
  // The numbers on the right are what the rows of PrecedenceAndLongestPath expect. Add new
  // prefixes at the end, or renumber those rows; a new one on port 80 or 81 may also win requests
  // that now go elsewhere.
  static constexpr const char16_t* kRegistered[] = {
      u"http://+:80/strong/",                 // 0
      u"http://example.com:80/",              // 1
      u"http://example.com:80/test/",         // 2
      u"http://127.0.0.1:80/",                // 3
      u"http://*:80/",                        // 4
      u"http://[::1]:80/ip6/",                // 5
      u"http://*:81/weak81/",                 // 6
      u"http://example.com:80/test/deeper/",  // 7
      u"http://127.0.0.1:80/strong/",         // 8
      u"http://*:80/strong/longer/",          // 9
  };
  // Filled in the order of kRegistered and rebuilt for each test, since gtest makes a new fixture
  // object every time.
  std::vector<UrlPrefix> prefixes_;
};

TEST_F(Routing, PrecedenceAndLongestPath) {
  // One request and the prefix that must serve it. An IPv6 host keeps its brackets, as in a Host
  // header, though the prefix it is compared with holds the address without them.
  struct Request {
    const char* host;
    USHORT port;
    const char* path;
    // Position in kRegistered, or -1 when no prefix on that port covers the path.
    int expected;
  };
  // The kind of host is decided before path length: "/strong/longer/x" goes to 0, though prefix 9
  // has the longer path. Within a kind the longest path wins, and a request may lack the last
  // slash: "/test/deeper" still reaches 7, while "/testing" falls back to 1 because "/test/" ends
  // at a segment.
  const Request requests[] = {
      // The strong wildcard comes before a name, an IP literal and a longer
      // weak one.
      {.host = "example.com", .port = 80, .path = "/strong/x", .expected = 0},
      {.host = "127.0.0.1", .port = 80, .path = "/strong/x", .expected = 0},
      {.host = "other", .port = 80, .path = "/strong/longer/x", .expected = 0},
      // Longest path within names, at segment boundaries only.
      {.host = "example.com", .port = 80, .path = "/test/x", .expected = 2},
      {.host = "example.com", .port = 80, .path = "/test/deeper/more", .expected = 7},
      {.host = "example.com", .port = 80, .path = "/test/deeper", .expected = 7},
      {.host = "example.com", .port = 80, .path = "/test", .expected = 2},
      {.host = "example.com", .port = 80, .path = "/testing", .expected = 1},
      {.host = "example.com", .port = 80, .path = "/tes", .expected = 1},
      {.host = "example.com", .port = 80, .path = "/", .expected = 1},
      {.host = "Example.COM", .port = 80, .path = "/TEST/X", .expected = 2},  // any case
      {.host = "127.0.0.1", .port = 80, .path = "/a", .expected = 3},
      {.host = "127.000.0.1", .port = 80, .path = "/a", .expected = 4},  // a name, not an IPv4
      {.host = "other.example", .port = 80, .path = "/a", .expected = 4},  // weak wildcard last
      {.host = "[::1]", .port = 80, .path = "/ip6/", .expected = 5},
      {.host = "[0::1]", .port = 80, .path = "/ip6/x", .expected = 5},  // compared in normal form
      {.host = "[::1]", .port = 80, .path = "/other", .expected = 4},
      {.host = "example.com", .port = 81, .path = "/weak81/a", .expected = 6},
      {.host = "example.com", .port = 81, .path = "/weak81", .expected = 6},
      // Every prefix has its own port.
      {.host = "example.com", .port = 81, .path = "/", .expected = -1},
      {.host = "example.com", .port = 82, .path = "/strong/", .expected = -1},
  };
  for (const Request& r : requests) {
    // Not fatal, so one run shows every row that routes wrongly, with its host, port and path.
    EXPECT_EQ(MatchPrefix(prefixes_, r.host, r.port, r.path), r.expected)
        << r.host << ":" << r.port << r.path;
  }
}

TEST(MatchPrefix, NameBeforeIpBeforeWeakWhenSeveralCouldServe) {
  std::vector<UrlPrefix> prefixes(3);
  ASSERT_EQ(ParseUrlPrefix(u"http://*:80/a/b/c/", prefixes[0]), 0u);
  ASSERT_EQ(ParseUrlPrefix(u"http://10.0.0.1:80/a/b/", prefixes[1]), 0u);
  // The strong wildcard comes first in precedence, but its path "/x/" doesn't cover "/a/b/c/d". It
  // must drop out and leave the request to the other kinds, not end the search.
  ASSERT_EQ(ParseUrlPrefix(u"http://+:80/x/", prefixes[2]), 0u);
  EXPECT_EQ(MatchPrefix(prefixes, "10.0.0.1", 80, "/a/b/c/d"), 1);
  // With a host that is no registered address, the IP prefix can't serve and the weak wildcard at
  // 0 takes the request.
  EXPECT_EQ(MatchPrefix(prefixes, "name", 80, "/a/b/c/d"), 0);
  // An empty list is valid input and matches nothing.
  EXPECT_EQ(MatchPrefix({}, "name", 80, "/"), -1);
}

// One row of kCook: a request target and Host value, then either the error they must give or the
// cooked parts and the full URL built from them. Error rows leave the remaining fields at their
// defaults, which the test doesn't read.
struct CookCase {
  const char* target;
  const char* host;
  RequestError error = RequestError::None;
  // Lower-case and without the port, but an IPv6 address keeps its brackets here, unlike
  // PrefixCase::host: "[FE80::1]" becomes "[fe80::1]". When the target is an absolute URL, its
  // host is used and the Host value is not.
  std::string cookedHost = {};  // the rest with None
  // UTF-8 after percent-decoding and removal of dot segments, in that order: "/a/..%2fb" decodes
  // to "/a/../b" and ends as "/b". An empty segment counts as one to remove, so "//a//../b" gives
  // "//a/b".
  std::string path = {};
  // Keeps "/p?" apart from "/p": both have an empty query, but the first must still show its
  // question mark in the full URL.
  bool hasQuery = false;
  // The bytes after the first question mark, untouched: "%zz" and "/../" are errors or get removed
  // in a path, but pass through here. A second question mark belongs to the query.
  std::string query = {};
  const char16_t* fullUrl = u"";  // at local port 8080
};

// Where a target has two faults the row fixes which one is reported: "/%C3%00" is broken UTF-8 and
// also holds a NUL, and must give ControlCharacter.
const CookCase kCook[] = {
    {.target = "/", .host = "example.com", .cookedHost = "example.com", .path = "/",
     .fullUrl = u"http://example.com:8080/"},
    {.target = "/a%20b", .host = "Example.COM:9", .cookedHost = "example.com", .path = "/a b",
     .fullUrl = u"http://example.com:8080/a b"},
    {.target = "/caf%C3%A9?x=%C3%A9", .host = "h", .cookedHost = "h", .path = "/caf\xc3\xa9",
     .hasQuery = true, .query = "x=%C3%A9", .fullUrl = u"http://h:8080/caf\u00e9?x=%C3%A9"},
    {.target = "/%e2%82%ac/%F0%9F%98%80", .host = "h", .cookedHost = "h",
     .path = "/\xe2\x82\xac/\xf0\x9f\x98\x80", .fullUrl = u"http://h:8080/\u20ac/\U0001F600"},
    {.target = "/a/b/../c", .host = "h", .cookedHost = "h", .path = "/a/c",
     .fullUrl = u"http://h:8080/a/c"},
    {.target = "/a/./b", .host = "h", .cookedHost = "h", .path = "/a/b",
     .fullUrl = u"http://h:8080/a/b"},
    {.target = "/../x", .host = "h", .cookedHost = "h", .path = "/x", .fullUrl = u"http://h:8080/x"},
    {.target = "/%2e%2e/x", .host = "h", .cookedHost = "h", .path = "/x",
     .fullUrl = u"http://h:8080/x"},
    {.target = "/a/%2E%2e/%2e%2E/../x", .host = "h", .cookedHost = "h", .path = "/x",
     .fullUrl = u"http://h:8080/x"},
    {.target = "/a/.%2e/b", .host = "h", .cookedHost = "h", .path = "/b",
     .fullUrl = u"http://h:8080/b"},
    {.target = "/a/b/..", .host = "h", .cookedHost = "h", .path = "/a/", .fullUrl = u"http://h:8080/a/"},
    {.target = "/a/b/.", .host = "h", .cookedHost = "h", .path = "/a/b/",
     .fullUrl = u"http://h:8080/a/b/"},
    {.target = "/.", .host = "h", .cookedHost = "h", .path = "/", .fullUrl = u"http://h:8080/"},
    {.target = "//a//../b", .host = "h", .cookedHost = "h", .path = "//a/b",
     .fullUrl = u"http://h:8080//a/b"},
    {.target = "/a/..%2fb", .host = "h", .cookedHost = "h", .path = "/b",  // decoded first
     .fullUrl = u"http://h:8080/b"},
    {.target = "/p?a=1&b=%zz&c=/../", .host = "h", .cookedHost = "h", .path = "/p", .hasQuery = true,
     .query = "a=1&b=%zz&c=/../", .fullUrl = u"http://h:8080/p?a=1&b=%zz&c=/../"},
    {.target = "/p?", .host = "h", .cookedHost = "h", .path = "/p", .hasQuery = true, .query = "",
     .fullUrl = u"http://h:8080/p?"},
    {.target = "/p?a?b", .host = "h", .cookedHost = "h", .path = "/p", .hasQuery = true,
     .query = "a?b", .fullUrl = u"http://h:8080/p?a?b"},
    {.target = "http://Other.Example:81/x?y", .host = "host.example", .cookedHost = "other.example",
     .path = "/x", .hasQuery = true, .query = "y", .fullUrl = u"http://other.example:8080/x?y"},
    {.target = "HTTP://h2", .host = "", .cookedHost = "h2", .path = "/", .fullUrl = u"http://h2:8080/"},
    // The target's scheme doesn't decide the full URL's: the connection does.
    {.target = "https://H3/s", .host = "x", .cookedHost = "h3", .path = "/s", .fullUrl = u"http://h3:8080/s"},
    {.target = "http://h2?q", .host = "x", .cookedHost = "h2", .path = "/", .hasQuery = true,
     .query = "q", .fullUrl = u"http://h2:8080/?q"},
    {.target = "/", .host = "[::1]:8080", .cookedHost = "[::1]", .path = "/",
     .fullUrl = u"http://[::1]:8080/"},
    {.target = "/", .host = "[FE80::1]", .cookedHost = "[fe80::1]", .path = "/",
     .fullUrl = u"http://[fe80::1]:8080/"},
    {.target = "/", .host = "127.0.0.1:", .cookedHost = "127.0.0.1", .path = "/",
     .fullUrl = u"http://127.0.0.1:8080/"},
    {.target = "/%C2%A0%C2%BF", .host = "h", .cookedHost = "h", .path = "/\xc2\xa0\xc2\xbf",
     .fullUrl = u"http://h:8080/\u00a0\u00bf"},
    // Next to the characters that reorder or split a console line, and
    // printed as they are: U+061B, U+061D, U+200D, U+2027, U+202F, U+2065,
    // U+206A.
    {.target = "/%D8%9B%D8%9D", .host = "h", .cookedHost = "h", .path = "/\xd8\x9b\xd8\x9d",
     .fullUrl = u"http://h:8080/\u061b\u061d"},
    {.target = "/a%E2%80%8Db", .host = "h", .cookedHost = "h", .path = "/a\xe2\x80\x8d" "b",
     .fullUrl = u"http://h:8080/a\u200db"},
    {.target = "/%E2%80%A7%E2%80%AF", .host = "h", .cookedHost = "h",
     .path = "/\xe2\x80\xa7\xe2\x80\xaf", .fullUrl = u"http://h:8080/\u2027\u202f"},
    {.target = "/%E2%81%A5%E2%81%AA", .host = "h", .cookedHost = "h",
     .path = "/\xe2\x81\xa5\xe2\x81\xaa", .fullUrl = u"http://h:8080/\u2065\u206a"},
    // The query is passed on as sent: an escape in it is ASCII on the console.
    {.target = "/p?%E2%80%AE", .host = "h", .cookedHost = "h", .path = "/p", .hasQuery = true,
     .query = "%E2%80%AE", .fullUrl = u"http://h:8080/p?%E2%80%AE"},

    {.target = "/%C3", .host = "h", .error = RequestError::BadUtf8},
    {.target = "/%FF", .host = "h", .error = RequestError::BadUtf8},
    {.target = "/%C0%AF", .host = "h", .error = RequestError::BadUtf8},
    {.target = "/%ED%A0%80", .host = "h", .error = RequestError::BadUtf8},
    {.target = "/%F4%90%80%80", .host = "h", .error = RequestError::BadUtf8},
    {.target = "/%00", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%0A", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%0d", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%1f", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%7F", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%C3%00", .host = "h", .error = RequestError::ControlCharacter},
    // C1 controls: a terminal takes U+009B for CSI just as it takes ESC [.
    {.target = "/%C2%80", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%C2%9B2J", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/%c2%9f", .host = "h", .error = RequestError::ControlCharacter},
    {.target = "/a%C2%85b", .host = "h", .error = RequestError::ControlCharacter},
    // Characters that reorder or split the console line: each end of each
    // range, and one inside.
    {.target = "/%D8%9C", .host = "h", .error = RequestError::BidiCharacter},        // U+061C
    {.target = "/%E2%80%8E", .host = "h", .error = RequestError::BidiCharacter},     // U+200E
    {.target = "/a%E2%80%8Fb", .host = "h", .error = RequestError::BidiCharacter},   // U+200F
    {.target = "/%E2%80%A8", .host = "h", .error = RequestError::BidiCharacter},     // U+2028
    {.target = "/x/%E2%80%A9", .host = "h", .error = RequestError::BidiCharacter},   // U+2029
    {.target = "/%E2%80%AA", .host = "h", .error = RequestError::BidiCharacter},     // U+202A
    {.target = "/%e2%80%ab", .host = "h", .error = RequestError::BidiCharacter},     // U+202B
    {.target = "/%E2%80%AE.txt", .host = "h", .error = RequestError::BidiCharacter}, // U+202E
    {.target = "/%E2%81%A6", .host = "h", .error = RequestError::BidiCharacter},     // U+2066
    {.target = "/%E2%81%A9", .host = "h", .error = RequestError::BidiCharacter},     // U+2069
    {.target = "/a/..%2F%E2%80%AE", .host = "h", .error = RequestError::BidiCharacter},
    {.target = "/%zz", .host = "h", .error = RequestError::BadPercentEscape},
    {.target = "/%4", .host = "h", .error = RequestError::BadPercentEscape},
    {.target = "/%", .host = "h", .error = RequestError::BadPercentEscape},
    {.target = "/%4g", .host = "h", .error = RequestError::BadPercentEscape},
    {.target = "*", .host = "h", .error = RequestError::UnroutableTarget},
    {.target = "example.com:80", .host = "h", .error = RequestError::UnroutableTarget},
    {.target = "ftp://h/", .host = "h", .error = RequestError::UnroutableTarget},
    {.target = "http:///x", .host = "h", .error = RequestError::EmptyHost},
    {.target = "http://u@h/", .host = "h", .error = RequestError::BadHost},
    {.target = "/a#frag", .host = "h", .error = RequestError::BadTarget},
    {.target = "/caf\xc3\xa9", .host = "h", .error = RequestError::BadTarget},
    {.target = "/p?\xe2\x80\xae", .host = "h", .error = RequestError::BadTarget},
    {.target = "/a b", .host = "h", .error = RequestError::BadTarget},
    {.target = "", .host = "h", .error = RequestError::BadTarget},
    {.target = "/", .host = "", .error = RequestError::EmptyHost},
    {.target = "/", .host = "a b", .error = RequestError::BadHost},
    {.target = "/", .host = "h\xe2\x80\xae", .error = RequestError::BadHost},
    {.target = "/", .host = "[::1", .error = RequestError::BadHost},
    {.target = "/", .host = "[zz]", .error = RequestError::BadHost},
    {.target = "/", .host = "[::1]x", .error = RequestError::BadHost},
    {.target = "/", .host = "h:80x", .error = RequestError::BadHost},
    {.target = "/", .host = "h:port", .error = RequestError::BadHost},
    {.target = "/", .host = "user@h", .error = RequestError::BadHost},
    {.target = "/", .host = "h/x", .error = RequestError::BadHost},
    {.target = "/", .host = ":80", .error = RequestError::BadHost},
};

using testsupport::Wide;

// Takes each row through both steps: CookRequestTarget splits and decodes the target, then
// BuildFullUrl joins the cooked parts again and notes where each begins.
TEST(CookRequestTarget, TableOfTargets) {
  for (const CookCase& c : kCook) {
    ExactBuffer target(c.target), host(c.host);
    CookedTarget cooked;
    ASSERT_EQ(CookRequestTarget(target.view(), host.view(), cooked), c.error)
        << c.target << " / " << c.host;
    // After an error there is nothing to build a URL from; the contents of cooked are not checked.
    if (c.error != RequestError::None) continue;
    EXPECT_EQ(cooked.host, c.cookedHost) << c.target;
    EXPECT_EQ(cooked.path, c.path) << c.target;
    EXPECT_EQ(cooked.hasQuery, c.hasQuery) << c.target;
    EXPECT_EQ(cooked.query, c.query) << c.target;
    FullUrl url;
    ASSERT_TRUE(BuildFullUrl(cooked, "http", 8080, url)) << c.target;
    EXPECT_TRUE(url.text == c.fullUrl) << c.target;
    // The parts the record points at: host with port, path, "?query".
    EXPECT_EQ(url.hostPos, 7u) << c.target;
    // Must come before the read of url.text[url.pathPos] below. A position equal to the size is
    // still allowed for that read, because a string's operator[] yields the closing NUL there.
    ASSERT_LE(url.pathPos, url.text.size()) << c.target;
    // The distance between the two positions is the length of the host with its port: for "h:8080"
    // the path begins at 7 + 6 = 13.
    EXPECT_TRUE(url.text.substr(url.hostPos, url.pathPos - url.hostPos) ==
                Wide(c.cookedHost + ":8080"))
        << c.target;
    EXPECT_EQ(url.text[url.pathPos], u'/') << c.target;
    if (c.hasQuery) {
      // Strictly less, because even an empty query has its question mark in the text. Fatal, since
      // substr throws when the position lies past the end.
      ASSERT_LT(url.queryPos, url.text.size()) << c.target;
      // The query part starts at the question mark, not after it, so "/p?" yields "?".
      EXPECT_TRUE(url.text.substr(url.queryPos) == u"?" + Wide(c.query)) << c.target;
    } else {
      // Without a query the position is npos, not the end of the text.
      EXPECT_EQ(url.queryPos, std::u16string::npos) << c.target;
    }
  }
}

// Every caller's text is length-counted: a NUL inside must not cut an IP
// literal short, or "[::1<NUL>junk]" would pass for "[::1]".
TEST(CookRequestTarget, NulInsideAnIpLiteralIsRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each literal; from a plain pointer the text would end
  // at the NUL. The NUL stands inside the brackets, right before the closing one, after it, and
  // after an IPv4 address.
  for (std::string_view host : {"[::1\0junk]"sv, "[::1\0]"sv, "[::1]\0"sv, "127.0.0.1\0x"sv}) {
    CookedTarget cooked;
    // Prints the length, as the host itself holds a NUL.
    EXPECT_EQ(CookRequestTarget("/", host, cooked), RequestError::BadHost) << host.size();
  }
  std::vector<UrlPrefix> prefixes(1);
  ASSERT_EQ(ParseUrlPrefix(u"http://[::1]:80/", prefixes[0]), 0u);
  // Calls MatchPrefix directly, with no cooking step before it to refuse the host. The one
  // registered prefix is "[::1]", so a host cut at the NUL would give 0 here.
  EXPECT_EQ(MatchPrefix(prefixes, "[::1\0junk]"sv, 80, "/"), -1);
}

// Builds several URLs from one cooked target, to show that scheme and port come from the arguments
// alone, and that a FullUrl used before is fully overwritten.
TEST(BuildFullUrl, PortAndSchemeAreTheOnesGiven) {
  CookedTarget cooked;
  // The port 1 in the Host value is not kept in cooked: the cases below put 65535 and 443 in its
  // place.
  ASSERT_EQ(CookRequestTarget("/x?q", "h:1", cooked), RequestError::None);
  const struct {
    const char* scheme;
    USHORT port;
    const char16_t* text;
    std::size_t hostPos, pathPos, queryPos;
  } cases[] = {
      {.scheme = "http", .port = 1, .text = u"http://h:1/x?q", .hostPos = 7, .pathPos = 10,
       .queryPos = 12},
      {.scheme = "http", .port = 65535, .text = u"http://h:65535/x?q", .hostPos = 7, .pathPos = 14,
       .queryPos = 16},
      {.scheme = "https", .port = 443, .text = u"https://h:443/x?q", .hostPos = 8, .pathPos = 13,
       .queryPos = 15},
  };
  for (const auto& c : cases) {
    // Starts from values that no case expects, so a field BuildFullUrl failed to set would show.
    FullUrl url{.text = u"stale", .hostPos = 99, .pathPos = 99, .queryPos = 99};
    ASSERT_TRUE(BuildFullUrl(cooked, c.scheme, c.port, url));
    EXPECT_TRUE(url.text == c.text) << c.scheme << c.port;
    EXPECT_EQ(url.hostPos, c.hostPos) << c.scheme << c.port;
    EXPECT_EQ(url.pathPos, c.pathPos) << c.scheme << c.port;
    EXPECT_EQ(url.queryPos, c.queryPos) << c.scheme << c.port;
  }
  // Without a query the stale position goes too.
  ASSERT_EQ(CookRequestTarget("/x", "h", cooked), RequestError::None);
  // The cooked target was used before with a query, and this URL starts with a query position.
  // Both must lose it: a 3 left here would point a reader into the scheme.
  FullUrl url{.text = u"stale", .queryPos = 3};
  ASSERT_TRUE(BuildFullUrl(cooked, "http", 80, url));
  EXPECT_TRUE(url.text == u"http://h:80/x");
  EXPECT_EQ(url.queryPos, std::u16string::npos);
}

}  // namespace

namespace {

// ---- IP literals: their one normal form ----------------------------------------

// What the resolver's own routines make of a text: its normal form, or
// nothing when it is no address of the family.
std::string ResolverNormal(const std::string& text, int family) {
  // Room for an IPv6 address, the larger of the two families; an IPv4 one fills the first 4 bytes.
  unsigned char address[16];
  // INET6_ADDRSTRLEN counts the closing NUL and is also enough for a dotted IPv4 text.
  char out[INET6_ADDRSTRLEN] = {};
  // inet_pton returns 1 for success, 0 for a text that is no address and -1 for an unknown family,
  // so a plain test for zero would let -1 through. It reads up to the first NUL, so the text must
  // not contain one.
  if (inet_pton(family, text.c_str(), address) != 1) return "";
  if (inet_ntop(family, address, out, sizeof out) == nullptr) return "";
  return out;
}

// Dotted IPv4 texts take a shortcut past inet_pton and inet_ntop when they
// are already in normal form: the answer must be the same either way.
TEST(NormalizeIpLiteral, Ipv4AgreesWithTheResolverEveryWay) {
  // No expected answers are listed: check asks the resolver for them. The texts cover the ends of
  // the octet range, leading zeros, too few or too many parts, misplaced dots, signs, spaces and
  // the empty text.
  const char* const table[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.10", "1.2.3.4",
      "256.1.1.1", "1.2.3.256", "01.2.3.4", "1.2.3.04", "00.0.0.0", "1.2.3", "1.2.3.4.5",
      "1..2.3", ".1.2.3", "1.2.3.4.", "", "1234.1.1.1", "1.2.3.4 ", "1.2.3.a", "0x1.2.3.4",
      "999.999.999.999", "1.2.3.-4", "+1.2.3.4"};
  // Compares both answers: whether the text is an address at all and, if so, its normal form. An
  // empty want can only mean a refusal, because a converted address always has text.
  auto check = [](const std::string& text) {
    std::string normal;
    const bool isAddress = detail::NormalizeIpLiteral(text, normal);
    const std::string want = ResolverNormal(text, AF_INET);
    EXPECT_EQ(isAddress, !want.empty()) << "\"" << text << "\"";
    if (isAddress) {
      EXPECT_EQ(normal, want) << "\"" << text << "\"";
    }
  };
  for (const char* text : table) check(text);
  // Every short text of digits and dots, and some longer ones made the same way.
  const std::string alphabet = "0129.";
  for (int length = 1; length <= 8; ++length) {
    // A counter in base 5 with one index into alphabet per character, the first one turning
    // fastest.
    std::vector<std::size_t> at(static_cast<std::size_t>(length), 0);
    for (;;) {
      std::string text;
      for (std::size_t i : at) text += alphabet[i];
      check(text);
      // Adds one with carry: at {4, 0}, the text ".0", the first index wraps to 0 and the second
      // becomes 1, which gives "01".
      std::size_t k = 0;
      while (k < at.size() && ++at[k] == alphabet.size()) at[k++] = 0;
      // The carry ran off the end, so all indexes are back at 0 and this length is done.
      if (k == at.size()) break;
    }
  }
  // A fixed start, so each run checks the same 20000 texts and a failure can be repeated. The
  // arithmetic wraps at 32 bits, which is well defined for unsigned values.
  std::uint32_t x = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // The top two bits give 0 to 3, so a text has 3 to 6 parts, and four is the one right count.
    const int parts = 3 + static_cast<int>((x = x * 1103515245u + 12345u) >> 30);
    for (int p = 0; p < parts; ++p) {
      if (p > 0) text += '.';
      x = x * 1103515245u + 12345u;
      // Values run from 0 to 299, so some parts lie just past the limit of 255.
      text += std::to_string((x >> 8) % 300);
      // About one part in sixteen gets a zero before its last digit: "7" becomes "07", a leading
      // zero, and "25" becomes "205". The text is never empty here, as a number was just added, so
      // size() - 1 can't wrap.
      if (((x >> 20) & 15) == 0) text.insert(text.size() - 1, "0");
    }
    check(text);
  }
}

}  // namespace
