// What the engine acts on: framing, keep-alive, Expect and the host.
#include <gtest/gtest.h>

#include <string>

#include "httpapi/codec/head.h"
#include "tests/parse/exact_buffer.h"
#include "tests/parse/print_error.h"

using namespace httpapi;

namespace {

// A head that parses, and what AnalyzeRequestHead must make of it. The defaults describe a plain
// HTTP/1.1 request built from k11: no body, connection kept, no 100 wanted, host "a". A row
// therefore names only what differs from that, or just the error if the head is refused.
struct SemanticsCase {
  const char* name;
  std::string head;  // request line and fields, without the blank line
  RequestError error = RequestError::None;
  BodyFraming framing = BodyFraming::None;  // the rest with None
  // Stays 0 for chunked bodies as well, where the length is not known from the head.
  std::uint64_t length = 0;
  // True suits HTTP/1.1, where a connection persists unless "close" is sent. HTTP/1.0 rows have to
  // set false unless they send keep-alive, and "close" wins over keep-alive in either order.
  bool keepAlive = true;
  // Stays false for an HTTP/1.0 request even if it sends "Expect: 100-continue": the expectation
  // is ignored there and not refused.
  bool expectContinue = false;
  // Taken from the target when that is in absolute form, otherwise from the Host field.
  std::string host = "a";
};

// Must stay above kCases: the table is built from these strings at start-up, and within one source
// file such objects are initialized in the order they are defined.
const std::string k11 = "POST / HTTP/1.1\r\nHost: a\r\n";
// Carries no Host, so rows built on it that succeed have to set host to "".
const std::string k10 = "POST / HTTP/1.0\r\n";
constexpr auto Length = BodyFraming::Length;
constexpr auto Chunked = BodyFraming::Chunked;

// Where a head could fail in more than one way, the row fixes which reason wins: "gzip, chunked ;
// x=1" is refused for the parameter and not for gzip, and "chunked, gzip" for the order. Equal
// Content-Length values count as one, so "5, 5" is 5, while "5, 6" is a conflict and "5," is
// malformed because of its empty element. The largest accepted length is 2^63 - 1; one more is
// refused, though it would still fit in 64 unsigned bits.
const SemanticsCase kCases[] = {
    {.name = "HTTP/1.1 defaults", .head = k11},
    {.name = "HTTP/1.0 defaults, no Host needed", .head = k10, .keepAlive = false, .host = ""},
    {.name = "no Host on HTTP/1.1", .head = "GET / HTTP/1.1\r\n", .error = RequestError::MissingHost},
    {.name = "two Hosts", .head = k11 + "Host: b\r\n", .error = RequestError::DuplicateHost},
    {.name = "two Hosts on HTTP/1.0", .head = k10 + "Host: a\r\nHost: a\r\n",
     .error = RequestError::DuplicateHost},
    {.name = "empty Host on HTTP/1.1", .head = "GET / HTTP/1.1\r\nHost:\r\n",
     .error = RequestError::EmptyHost},
    {.name = "empty Host on HTTP/1.0 is no Host", .head = "GET / HTTP/1.0\r\nHost:\r\n",
     .keepAlive = false, .host = ""},
    {.name = "empty Host beside an absolute-form target",
     .head = "GET http://h/ HTTP/1.1\r\nHost:\r\n", .host = "h"},
    {.name = "absolute-form authority wins", .head = "GET http://Other:81/p HTTP/1.1\r\nHost: a\r\n",
     .host = "Other:81"},
    // The authority wins, but a Host that is no host at all is still a bad
    // request: a proxy in front may have read it differently.
    {.name = "malformed Host beside an absolute-form target",
     .head = "GET http://h/ HTTP/1.1\r\nHost: a b\r\n", .error = RequestError::BadHost},
    {.name = "Host with userinfo beside an absolute-form target",
     .head = "GET http://h/ HTTP/1.1\r\nHost: u@evil\r\n", .error = RequestError::BadHost},
    {.name = "Host with a path beside an absolute-form target",
     .head = "GET http://h/ HTTP/1.1\r\nHost: h/x\r\n", .error = RequestError::BadHost},
    {.name = "Host with a bad port beside an absolute-form target",
     .head = "GET http://h/ HTTP/1.1\r\nHost: h:8x\r\n", .error = RequestError::BadHost},
    {.name = "other valid Host beside an absolute-form target",
     .head = "GET http://h/ HTTP/1.1\r\nHost: [::1]:8080\r\n", .host = "h"},

    {.name = "Content-Length", .head = k11 + "Content-Length: 5\r\n", .framing = Length,
     .length = 5},
    {.name = "Content-Length 0 means no body", .head = k11 + "Content-Length: 0\r\n"},
    {.name = "leading zeros", .head = k11 + "Content-Length: 007\r\n", .framing = Length,
     .length = 7},
    {.name = "identical list", .head = k11 + "Content-Length: 5, 5\r\n", .framing = Length,
     .length = 5},
    {.name = "identical repeated fields", .head = k11 + "Content-Length: 5\r\nContent-Length: 5\r\n",
     .framing = Length, .length = 5},
    {.name = "largest length", .head = k11 + "Content-Length: 9223372036854775807\r\n",
     .framing = Length, .length = 9223372036854775807ull},
    {.name = "differing fields", .head = k11 + "Content-Length: 5\r\nContent-Length: 6\r\n",
     .error = RequestError::ConflictingContentLength},
    {.name = "differing list", .head = k11 + "Content-Length: 5, 6\r\n",
     .error = RequestError::ConflictingContentLength},
    {.name = "negative", .head = k11 + "Content-Length: -5\r\n",
     .error = RequestError::BadContentLength},
    {.name = "plus sign", .head = k11 + "Content-Length: +5\r\n",
     .error = RequestError::BadContentLength},
    {.name = "space inside", .head = k11 + "Content-Length: 5 5\r\n",
     .error = RequestError::BadContentLength},
    {.name = "hex", .head = k11 + "Content-Length: 0x5\r\n", .error = RequestError::BadContentLength},
    {.name = "empty", .head = k11 + "Content-Length:\r\n", .error = RequestError::BadContentLength},
    {.name = "empty list element", .head = k11 + "Content-Length: 5,\r\n",
     .error = RequestError::BadContentLength},
    {.name = "past 2^63 - 1", .head = k11 + "Content-Length: 9223372036854775808\r\n",
     .error = RequestError::BadContentLength},
    {.name = "past 2^64", .head = k11 + "Content-Length: 99999999999999999999999\r\n",
     .error = RequestError::BadContentLength},

    {.name = "chunked", .head = k11 + "Transfer-Encoding: chunked\r\n", .framing = Chunked},
    {.name = "chunked in any case", .head = k11 + "transfer-encoding: ChUnKeD\r\n",
     .framing = Chunked},
    // Only a list that ends in chunked tells where the body ends: anything
    // else is 400, and the connection closes after it.
    {.name = "gzip", .head = k11 + "Transfer-Encoding: gzip\r\n",
     .error = RequestError::ChunkedNotLast},
    {.name = "chunked, gzip", .head = k11 + "Transfer-Encoding: chunked, gzip\r\n",
     .error = RequestError::ChunkedNotLast},
    {.name = "chunked then identity in two fields",
     .head = k11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
     .error = RequestError::ChunkedNotLast},
    {.name = "chunked twice", .head = k11 + "Transfer-Encoding: chunked, chunked\r\n",
     .error = RequestError::ChunkedTwice},
    {.name = "chunked twice in two fields",
     .head = k11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: Chunked\r\n",
     .error = RequestError::ChunkedTwice},
    {.name = "chunked with a parameter", .head = k11 + "Transfer-Encoding: chunked;x=1\r\n",
     .error = RequestError::ChunkedWithParameters},
    {.name = "chunked with a parameter after blanks",
     .head = k11 + "Transfer-Encoding: gzip, chunked ; x=1\r\n",
     .error = RequestError::ChunkedWithParameters},
    {.name = "empty coding", .head = k11 + "Transfer-Encoding:\r\n",
     .error = RequestError::EmptyTransferCoding},
    {.name = "empty element after chunked", .head = k11 + "Transfer-Encoding: chunked,\r\n",
     .error = RequestError::EmptyTransferCoding},
    // Framed by a final chunked, but with a coding we don't decode: 501.
    {.name = "gzip, chunked", .head = k11 + "Transfer-Encoding: gzip, chunked\r\n",
     .error = RequestError::UnsupportedTransferCoding},
    {.name = "gzip then chunked in two fields",
     .head = k11 + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
     .error = RequestError::UnsupportedTransferCoding},
    {.name = "a coding with parameters before chunked",
     .head = k11 + "Transfer-Encoding: gzip;level=1, chunked\r\n",
     .error = RequestError::UnsupportedTransferCoding},
    {.name = "Content-Length with Transfer-Encoding",
     .head = k11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
     .error = RequestError::LengthWithTransferEncoding},
    {.name = "Transfer-Encoding before Content-Length",
     .head = k11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
     .error = RequestError::LengthWithTransferEncoding},
    {.name = "Transfer-Encoding on HTTP/1.0", .head = k10 + "Transfer-Encoding: chunked\r\n",
     .error = RequestError::TransferEncodingOnHttp10},

    {.name = "close", .head = k11 + "Connection: close\r\n", .keepAlive = false},
    {.name = "Close in any case among others", .head = k11 + "Connection: Upgrade, CLOSE\r\n",
     .keepAlive = false},
    {.name = "close beats keep-alive",
     .head = k11 + "Connection: keep-alive\r\nConnection: close\r\n", .keepAlive = false},
    {.name = "close beats a later keep-alive", .head = k10 + "Connection: close, keep-alive\r\n",
     .keepAlive = false, .host = ""},
    {.name = "HTTP/1.0 keep-alive", .head = k10 + "Connection: Keep-Alive\r\n", .host = ""},
    {.name = "unrelated option", .head = k11 + "Connection: upgrade\r\n"},
    {.name = "close as part of a token is not close", .head = k11 + "Connection: closed\r\n"},

    {.name = "100-continue", .head = k11 + "Expect: 100-continue\r\n", .expectContinue = true},
    {.name = "100-Continue in any case", .head = k11 + "Expect: 100-CONTINUE\r\n",
     .expectContinue = true},
    {.name = "other expectation", .head = k11 + "Expect: 200-ok\r\n",
     .error = RequestError::UnsupportedExpectation},
    {.name = "100-continue with another", .head = k11 + "Expect: 100-continue, x\r\n",
     .error = RequestError::UnsupportedExpectation},
    {.name = "HTTP/1.0 never gets 100", .head = k10 + "Expect: 100-continue\r\n",
     .keepAlive = false, .host = ""},
};

// Runs both stages in the order they depend on each other: AnalyzeRequestHead works on the head
// that ParseRequestHead filled in. A failed ASSERT ends the whole test, so the rows after it are
// not tried.
TEST(AnalyzeRequestHead, TableOfHeads) {
  for (const SemanticsCase& c : kCases) {
    // Adds the blank line that the rows leave out; without it each parse would end in Incomplete.
    // The buffer lives to the end of the round, past the last look at head and semantics.
    ExactBuffer buffer(c.head + "\r\n");
    RequestHead head;
    // The error in a row belongs to the second stage. A head that already fails to parse is a
    // mistake in the table and must not pass for the expected refusal.
    ASSERT_EQ(ParseRequestHead(buffer.view(), head), RequestError::None) << c.name;
    // Both flags start as the opposite of the row's answer. Had they started at that answer, a
    // flag left unset would go unnoticed.
    RequestSemantics semantics;
    semantics.keepAlive = !c.keepAlive;  // must be overwritten
    semantics.expectContinue = !c.expectContinue;
    ASSERT_EQ(AnalyzeRequestHead(head, semantics), c.error) << c.name;
    // After a refusal nothing is asked of the semantics, so callers can't count on its contents
    // then.
    if (c.error != RequestError::None) continue;
    EXPECT_EQ(semantics.framing, c.framing) << c.name;
    // Also compared for rows without a body, where it has to be 0.
    EXPECT_EQ(semantics.contentLength, c.length) << c.name;
    EXPECT_EQ(semantics.keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(semantics.expectContinue, c.expectContinue) << c.name;
    // The host is still as the client sent it: "Other:81" keeps its capital and its port.
    // Lower-casing it and dropping the port is left to CookRequestTarget.
    EXPECT_EQ(semantics.host, c.host) << c.name;
  }
}

}  // namespace
