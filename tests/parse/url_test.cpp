// URL prefixes as registered, the routing of a request to one, and the
// cooked URL the program prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/codec/url.h"
#include "tests/parse/exact_buffer.h"

using namespace httpapi;

namespace {

struct PrefixCase {
  const char16_t* text;
  ServerStatus status;
  HostKind kind = HostKind::Name;
  std::string host = {};
  USHORT port = 0;
  std::string path = {};
};

const PrefixCase kPrefixes[] = {
    {u"http://+:80/", 0, HostKind::StrongWildcard, "", 80, "/"},
    {u"http://*:8080/app/", 0, HostKind::WeakWildcard, "", 8080, "/app/"},
    {u"http://LocalHost:88/Test", 0, HostKind::Name, "localhost", 88, "/Test/"},
    {u"http://127.0.0.1:88/test", 0, HostKind::IpLiteral, "127.0.0.1", 88, "/test/"},
    {u"HTTP://[::1]:65535/", 0, HostKind::IpLiteral, "::1", 65535, "/"},
    {u"http://[0:0::1]:1/", 0, HostKind::IpLiteral, "::1", 1, "/"},
    {u"hTtP://[2001:DB8::A]:80/x/", 0, HostKind::IpLiteral, "2001:db8::a", 80, "/x/"},
    {u"http://host-1.example_a:80", 0, HostKind::Name, "host-1.example_a", 80, "/"},
    {u"http://h:00080/", 0, HostKind::Name, "h", 80, "/"},
    {u"http://h:80/a%20b/%41", 0, HostKind::Name, "h", 80, "/a b/A/"},
    {u"http://h:80/caf\u00e9/", 0, HostKind::Name, "h", 80, "/caf\xc3\xa9/"},
    {u"http://h:80/\U0001F600", 0, HostKind::Name, "h", 80, "/\xf0\x9f\x98\x80/"},

    {u"https://h:443/", ERROR_NOT_SUPPORTED},
    {u"HTTPS://h:443/", ERROR_NOT_SUPPORTED},
    {u"ftp://h:21/", ERROR_INVALID_PARAMETER},
    {u"h:80/", ERROR_INVALID_PARAMETER},
    {u"//h:80/", ERROR_INVALID_PARAMETER},
    {u"", ERROR_INVALID_PARAMETER},
    {u"http://h/", ERROR_INVALID_PARAMETER},
    {u"http://h", ERROR_INVALID_PARAMETER},
    {u"http://h:/", ERROR_INVALID_PARAMETER},
    {u"http://h:0/", ERROR_INVALID_PARAMETER},
    {u"http://h:65536/", ERROR_INVALID_PARAMETER},
    {u"http://h:123456/", ERROR_INVALID_PARAMETER},
    {u"http://h:abc/", ERROR_INVALID_PARAMETER},
    {u"http://h:-1/", ERROR_INVALID_PARAMETER},
    {u"http://:80/", ERROR_INVALID_PARAMETER},
    {u"http://::1:80/", ERROR_INVALID_PARAMETER},
    {u"http://[::1]/", ERROR_INVALID_PARAMETER},
    {u"http://[::1:80/", ERROR_INVALID_PARAMETER},
    {u"http://[zz]:80/", ERROR_INVALID_PARAMETER},
    {u"http://[127.0.0.1]:80/", ERROR_INVALID_PARAMETER},
    {u"http://a b:80/", ERROR_INVALID_PARAMETER},
    {u"http://u@h:80/", ERROR_INVALID_PARAMETER},
    {u"http://h\u00e9:80/", ERROR_INVALID_PARAMETER},
    {u"http://h:80/a?b/", ERROR_INVALID_PARAMETER},
    {u"http://h:80/a#b/", ERROR_INVALID_PARAMETER},
    {u"http://h:80/%zz/", ERROR_INVALID_PARAMETER},
    {u"http://h:80/%4", ERROR_INVALID_PARAMETER},
    {u"http://h:80/%00/", ERROR_INVALID_PARAMETER},
    {u"http://h:80/%FF/", ERROR_INVALID_PARAMETER},
    {u"http://h:80/a/../", ERROR_INVALID_PARAMETER},
    {u"http://h:80/./", ERROR_INVALID_PARAMETER},
    {u"http://h:80/\xD800/", ERROR_INVALID_PARAMETER},
};

TEST(ParseUrlPrefix, TableOfPrefixes) {
  for (const PrefixCase& c : kPrefixes) {
    std::u16string text(c.text);
    UrlPrefix prefix;
    std::string name(text.begin(), text.end());  // good enough for a failure message
    ASSERT_EQ(ParseUrlPrefix(text, prefix), c.status) << name;
    if (c.status != 0) continue;
    EXPECT_EQ(prefix.kind, c.kind) << name;
    EXPECT_EQ(prefix.host, c.host) << name;
    EXPECT_EQ(prefix.port, c.port) << name;
    EXPECT_EQ(prefix.path, c.path) << name;
  }
}

TEST(ParseUrlPrefix, EmbeddedNulIsRefused) {
  UrlPrefix prefix;
  std::u16string text(u"http://h:80/a\0b/", 16);
  EXPECT_EQ(ParseUrlPrefix(text, prefix), ERROR_INVALID_PARAMETER);
}

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char16_t* text : kRegistered) {
      UrlPrefix prefix;
      ASSERT_EQ(ParseUrlPrefix(text, prefix), 0u);
      prefixes_.push_back(prefix);
    }
  }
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
  std::vector<UrlPrefix> prefixes_;
};

TEST_F(Routing, PrecedenceAndLongestPath) {
  struct Request {
    const char* host;
    USHORT port;
    const char* path;
    int expected;
  };
  const Request requests[] = {
      {"example.com", 80, "/strong/x", 0},          // strong wildcard before a name
      {"127.0.0.1", 80, "/strong/x", 0},            // and before an IP literal
      {"other", 80, "/strong/longer/x", 0},         // and before a longer weak one
      {"example.com", 80, "/test/x", 2},            // longest path within names
      {"example.com", 80, "/test/deeper/more", 7},
      {"example.com", 80, "/test/deeper", 7},       // without the final slash
      {"example.com", 80, "/test", 2},
      {"example.com", 80, "/testing", 1},           // only at segment boundaries
      {"example.com", 80, "/tes", 1},
      {"example.com", 80, "/", 1},
      {"Example.COM", 80, "/TEST/X", 2},            // host and path in any case
      {"127.0.0.1", 80, "/a", 3},
      {"127.000.0.1", 80, "/a", 4},                 // not an IPv4 literal: a name
      {"other.example", 80, "/a", 4},               // weak wildcard last
      {"[::1]", 80, "/ip6/", 5},
      {"[0::1]", 80, "/ip6/x", 5},                  // compared in normal form
      {"[::1]", 80, "/other", 4},
      {"example.com", 81, "/weak81/a", 6},
      {"example.com", 81, "/weak81", 6},
      {"example.com", 81, "/", -1},                 // every prefix has its own port
      {"example.com", 82, "/strong/", -1},
  };
  for (const Request& r : requests) {
    EXPECT_EQ(MatchPrefix(prefixes_, r.host, r.port, r.path), r.expected)
        << r.host << ":" << r.port << r.path;
  }
}

TEST(MatchPrefix, NameBeforeIpBeforeWeakWhenSeveralCouldServe) {
  std::vector<UrlPrefix> prefixes(3);
  ASSERT_EQ(ParseUrlPrefix(u"http://*:80/a/b/c/", prefixes[0]), 0u);
  ASSERT_EQ(ParseUrlPrefix(u"http://10.0.0.1:80/a/b/", prefixes[1]), 0u);
  ASSERT_EQ(ParseUrlPrefix(u"http://+:80/x/", prefixes[2]), 0u);
  EXPECT_EQ(MatchPrefix(prefixes, "10.0.0.1", 80, "/a/b/c/d"), 1);
  EXPECT_EQ(MatchPrefix(prefixes, "name", 80, "/a/b/c/d"), 0);
  EXPECT_EQ(MatchPrefix({}, "name", 80, "/"), -1);
}

struct CookCase {
  const char* target;
  const char* host;
  int status;
  std::string cookedHost = {};
  std::string path = {};
  bool hasQuery = false;
  std::string query = {};
  const char16_t* fullUrl = u"";  // at local port 8080
};

const CookCase kCook[] = {
    {"/", "example.com", 0, "example.com", "/", false, "", u"http://example.com:8080/"},
    {"/a%20b", "Example.COM:9", 0, "example.com", "/a b", false, "", u"http://example.com:8080/a b"},
    {"/caf%C3%A9?x=%C3%A9", "h", 0, "h", "/caf\xc3\xa9", true, "x=%C3%A9",
     u"http://h:8080/caf\u00e9?x=%C3%A9"},
    {"/%e2%82%ac/%F0%9F%98%80", "h", 0, "h", "/\xe2\x82\xac/\xf0\x9f\x98\x80", false, "",
     u"http://h:8080/\u20ac/\U0001F600"},
    {"/a/b/../c", "h", 0, "h", "/a/c", false, "", u"http://h:8080/a/c"},
    {"/a/./b", "h", 0, "h", "/a/b", false, "", u"http://h:8080/a/b"},
    {"/../x", "h", 0, "h", "/x", false, "", u"http://h:8080/x"},
    {"/%2e%2e/x", "h", 0, "h", "/x", false, "", u"http://h:8080/x"},
    {"/a/%2E%2e/%2e%2E/../x", "h", 0, "h", "/x", false, "", u"http://h:8080/x"},
    {"/a/.%2e/b", "h", 0, "h", "/b", false, "", u"http://h:8080/b"},
    {"/a/b/..", "h", 0, "h", "/a/", false, "", u"http://h:8080/a/"},
    {"/a/b/.", "h", 0, "h", "/a/b/", false, "", u"http://h:8080/a/b/"},
    {"/.", "h", 0, "h", "/", false, "", u"http://h:8080/"},
    {"//a//../b", "h", 0, "h", "//a/b", false, "", u"http://h:8080//a/b"},
    {"/a/..%2fb", "h", 0, "h", "/b", false, "", u"http://h:8080/b"},  // decoded first
    {"/p?a=1&b=%zz&c=/../", "h", 0, "h", "/p", true, "a=1&b=%zz&c=/../",
     u"http://h:8080/p?a=1&b=%zz&c=/../"},
    {"/p?", "h", 0, "h", "/p", true, "", u"http://h:8080/p?"},
    {"/p?a?b", "h", 0, "h", "/p", true, "a?b", u"http://h:8080/p?a?b"},
    {"http://Other.Example:81/x?y", "host.example", 0, "other.example", "/x", true, "y",
     u"http://other.example:8080/x?y"},
    {"HTTP://h2", "", 0, "h2", "/", false, "", u"http://h2:8080/"},
    {"http://h2?q", "x", 0, "h2", "/", true, "q", u"http://h2:8080/?q"},
    {"/", "[::1]:8080", 0, "[::1]", "/", false, "", u"http://[::1]:8080/"},
    {"/", "[FE80::1]", 0, "[fe80::1]", "/", false, "", u"http://[fe80::1]:8080/"},
    {"/", "127.0.0.1:", 0, "127.0.0.1", "/", false, "", u"http://127.0.0.1:8080/"},
    {"/%C2%A0%C2%BF", "h", 0, "h", "/\xc2\xa0\xc2\xbf", false, "", u"http://h:8080/\u00a0\u00bf"},

    {"/%C3", "h", 400},
    {"/%FF", "h", 400},
    {"/%C0%AF", "h", 400},
    {"/%ED%A0%80", "h", 400},
    {"/%F4%90%80%80", "h", 400},
    {"/%00", "h", 400},
    {"/%0A", "h", 400},
    {"/%0d", "h", 400},
    {"/%1f", "h", 400},
    {"/%7F", "h", 400},
    // C1 controls: a terminal takes U+009B for CSI just as it takes ESC [.
    {"/%C2%80", "h", 400},
    {"/%C2%9B2J", "h", 400},
    {"/%c2%9f", "h", 400},
    {"/a%C2%85b", "h", 400},
    {"/%zz", "h", 400},
    {"/%4", "h", 400},
    {"/%", "h", 400},
    {"/%4g", "h", 400},
    {"*", "h", 400},
    {"example.com:80", "h", 400},
    {"https://h/", "h", 400},
    {"ftp://h/", "h", 400},
    {"http:///x", "h", 400},
    {"http://u@h/", "h", 400},
    {"/a#frag", "h", 400},
    {"/caf\xc3\xa9", "h", 400},
    {"/a b", "h", 400},
    {"", "h", 400},
    {"/", "", 400},
    {"/", "a b", 400},
    {"/", "[::1", 400},
    {"/", "[zz]", 400},
    {"/", "[::1]x", 400},
    {"/", "h:80x", 400},
    {"/", "h:port", 400},
    {"/", "user@h", 400},
    {"/", "h/x", 400},
    {"/", ":80", 400},
};

TEST(CookRequestTarget, TableOfTargets) {
  for (const CookCase& c : kCook) {
    ExactBuffer target(c.target), host(c.host);
    CookedTarget cooked;
    ASSERT_EQ(CookRequestTarget(target.view(), host.view(), cooked), c.status)
        << c.target << " / " << c.host;
    if (c.status != 0) continue;
    EXPECT_EQ(cooked.host, c.cookedHost) << c.target;
    EXPECT_EQ(cooked.path, c.path) << c.target;
    EXPECT_EQ(cooked.hasQuery, c.hasQuery) << c.target;
    EXPECT_EQ(cooked.query, c.query) << c.target;
    if (*c.fullUrl == 0) continue;
    std::u16string fullUrl;
    ASSERT_TRUE(BuildFullUrl(cooked, 8080, fullUrl)) << c.target;
    EXPECT_TRUE(fullUrl == c.fullUrl) << c.target;
  }
}

// Every caller's text is length-counted: a NUL inside must not cut an IP
// literal short, or "[::1<NUL>junk]" would pass for "[::1]".
TEST(CookRequestTarget, NulInsideAnIpLiteralIsRefused) {
  using namespace std::string_view_literals;
  for (std::string_view host : {"[::1\0junk]"sv, "[::1\0]"sv, "[::1]\0"sv, "127.0.0.1\0x"sv}) {
    CookedTarget cooked;
    EXPECT_EQ(CookRequestTarget("/", host, cooked), 400) << host.size();
  }
  std::vector<UrlPrefix> prefixes(1);
  ASSERT_EQ(ParseUrlPrefix(u"http://[::1]:80/", prefixes[0]), 0u);
  EXPECT_EQ(MatchPrefix(prefixes, "[::1\0junk]"sv, 80, "/"), -1);
}

TEST(BuildFullUrl, PortIsTheOneGiven) {
  CookedTarget cooked;
  ASSERT_EQ(CookRequestTarget("/x", "h:1", cooked), 0);
  for (auto [port, expected] : {std::pair<USHORT, const char16_t*>{1, u"http://h:1/x"},
                                {65535, u"http://h:65535/x"}}) {
    std::u16string fullUrl = u"stale";
    ASSERT_TRUE(BuildFullUrl(cooked, port, fullUrl));
    EXPECT_TRUE(fullUrl == expected);
  }
}

}  // namespace
