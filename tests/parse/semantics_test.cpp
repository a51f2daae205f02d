// What the engine acts on: framing, keep-alive, Expect and the host.
#include <gtest/gtest.h>

#include <string>

#include "httpapi/codec/head.h"
#include "tests/parse/exact_buffer.h"

using namespace httpapi;

namespace {

struct SemanticsCase {
  const char* name;
  std::string head;  // request line and fields, without the blank line
  int status;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t length = 0;
  bool keepAlive = true;
  bool expectContinue = false;
  std::string host = "a";
};

const std::string k11 = "POST / HTTP/1.1\r\nHost: a\r\n";
const std::string k10 = "POST / HTTP/1.0\r\n";
constexpr auto None = BodyFraming::None;
constexpr auto Length = BodyFraming::Length;
constexpr auto Chunked = BodyFraming::Chunked;

const SemanticsCase kCases[] = {
    {"HTTP/1.1 defaults", k11, 0, None, 0, true},
    {"HTTP/1.0 defaults, no Host needed", k10, 0, None, 0, false, false, ""},
    {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n", 400},
    {"two Hosts", k11 + "Host: b\r\n", 400},
    {"empty Host on HTTP/1.1", "GET / HTTP/1.1\r\nHost:\r\n", 400},
    {"empty Host on HTTP/1.0 is no Host", "GET / HTTP/1.0\r\nHost:\r\n", 0, None, 0, false,
     false, ""},
    {"empty Host beside an absolute-form target", "GET http://h/ HTTP/1.1\r\nHost:\r\n", 0,
     None, 0, true, false, "h"},
    {"absolute-form authority wins", "GET http://Other:81/p HTTP/1.1\r\nHost: a\r\n", 0, None, 0,
     true, false, "Other:81"},
    // The authority wins, but a Host that is no host at all is still a bad
    // request: a proxy in front may have read it differently.
    {"malformed Host beside an absolute-form target", "GET http://h/ HTTP/1.1\r\nHost: a b\r\n",
     400},
    {"Host with userinfo beside an absolute-form target",
     "GET http://h/ HTTP/1.1\r\nHost: u@evil\r\n", 400},
    {"Host with a path beside an absolute-form target",
     "GET http://h/ HTTP/1.1\r\nHost: h/x\r\n", 400},
    {"Host with a bad port beside an absolute-form target",
     "GET http://h/ HTTP/1.1\r\nHost: h:8x\r\n", 400},
    {"other valid Host beside an absolute-form target",
     "GET http://h/ HTTP/1.1\r\nHost: [::1]:8080\r\n", 0, None, 0, true, false, "h"},

    {"Content-Length", k11 + "Content-Length: 5\r\n", 0, Length, 5},
    {"Content-Length 0 means no body", k11 + "Content-Length: 0\r\n", 0, None, 0},
    {"leading zeros", k11 + "Content-Length: 007\r\n", 0, Length, 7},
    {"identical list", k11 + "Content-Length: 5, 5\r\n", 0, Length, 5},
    {"identical repeated fields", k11 + "Content-Length: 5\r\nContent-Length: 5\r\n", 0, Length,
     5},
    {"largest length", k11 + "Content-Length: 9223372036854775807\r\n", 0, Length,
     9223372036854775807ull},
    {"differing fields", k11 + "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
    {"differing list", k11 + "Content-Length: 5, 6\r\n", 400},
    {"negative", k11 + "Content-Length: -5\r\n", 400},
    {"plus sign", k11 + "Content-Length: +5\r\n", 400},
    {"space inside", k11 + "Content-Length: 5 5\r\n", 400},
    {"hex", k11 + "Content-Length: 0x5\r\n", 400},
    {"empty", k11 + "Content-Length:\r\n", 400},
    {"empty list element", k11 + "Content-Length: 5,\r\n", 400},
    {"past 2^63 - 1", k11 + "Content-Length: 9223372036854775808\r\n", 400},
    {"past 2^64", k11 + "Content-Length: 99999999999999999999999\r\n", 400},

    {"chunked", k11 + "Transfer-Encoding: chunked\r\n", 0, Chunked},
    {"chunked in any case", k11 + "transfer-encoding: ChUnKeD\r\n", 0, Chunked},
    {"gzip", k11 + "Transfer-Encoding: gzip\r\n", 501},
    {"chunked, gzip", k11 + "Transfer-Encoding: chunked, gzip\r\n", 501},
    {"gzip, chunked", k11 + "Transfer-Encoding: gzip, chunked\r\n", 501},
    {"gzip then chunked in two fields",
     k11 + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
    {"chunked twice", k11 + "Transfer-Encoding: chunked, chunked\r\n", 400},
    {"chunked with a parameter", k11 + "Transfer-Encoding: chunked;x=1\r\n", 501},
    {"empty coding", k11 + "Transfer-Encoding:\r\n", 400},
    {"Content-Length with Transfer-Encoding",
     k11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
    {"Transfer-Encoding before Content-Length",
     k11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
    {"Transfer-Encoding on HTTP/1.0", k10 + "Transfer-Encoding: chunked\r\n", 400},

    {"close", k11 + "Connection: close\r\n", 0, None, 0, false},
    {"Close in any case among others", k11 + "Connection: Upgrade, CLOSE\r\n", 0, None, 0, false},
    {"close beats keep-alive", k11 + "Connection: keep-alive\r\nConnection: close\r\n", 0, None,
     0, false},
    {"close beats a later keep-alive", k10 + "Connection: close, keep-alive\r\n", 0, None, 0,
     false, false, ""},
    {"HTTP/1.0 keep-alive", k10 + "Connection: Keep-Alive\r\n", 0, None, 0, true, false, ""},
    {"unrelated option", k11 + "Connection: upgrade\r\n", 0, None, 0, true},
    {"close as part of a token is not close", k11 + "Connection: closed\r\n", 0, None, 0, true},

    {"100-continue", k11 + "Expect: 100-continue\r\n", 0, None, 0, true, true},
    {"100-Continue in any case", k11 + "Expect: 100-CONTINUE\r\n", 0, None, 0, true, true},
    {"other expectation", k11 + "Expect: 200-ok\r\n", 417},
    {"100-continue with another", k11 + "Expect: 100-continue, x\r\n", 417},
    {"HTTP/1.0 never gets 100", k10 + "Expect: 100-continue\r\n", 0, None, 0, false, false, ""},
};

TEST(AnalyzeRequestHead, TableOfHeads) {
  for (const SemanticsCase& c : kCases) {
    ExactBuffer buffer(c.head + "\r\n");
    RequestHead head;
    int parseStatus = 0;
    ASSERT_EQ(ParseRequestHead(buffer.view(), head, &parseStatus), ParseResult::Complete)
        << c.name << " " << parseStatus;
    RequestSemantics semantics;
    semantics.keepAlive = !c.keepAlive;  // must be overwritten
    semantics.expectContinue = !c.expectContinue;
    ASSERT_EQ(AnalyzeRequestHead(head, semantics), c.status) << c.name;
    if (c.status != 0) continue;
    EXPECT_EQ(semantics.framing, c.framing) << c.name;
    EXPECT_EQ(semantics.contentLength, c.length) << c.name;
    EXPECT_EQ(semantics.keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(semantics.expectContinue, c.expectContinue) << c.name;
    EXPECT_EQ(semantics.host, c.host) << c.name;
  }
}

}  // namespace
