// The error table: every refusal has a status the engine can answer with, a
// reason phrase for its status line and words of its own for the log.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "httpapi/codec/chars.h"
#include "httpapi/codec/errors.h"
#include "tests/parse/print_error.h"

using namespace httpapi;

namespace {

// Holds the lookups that turn a RequestError into a status, a reason phrase, log words and an
// answer body to one another. Two tests walk kAllRequestErrors for rules that span the list, while
// the others pin single values in tables of cases. The body is rebuilt from the other lookups, so
// a change in one that the body misses shows up. The tests share no state and can run in any
// order.
TEST(RequestErrors, EveryRefusalHasAStatusAPhraseAndItsOwnWords) {
  // The sets keep views, not copies, so the text behind each lookup has to stay alive through the
  // loop.
  std::set<std::string_view> descriptions, names;
  for (RequestError error : kAllRequestErrors) {
    SCOPED_TRACE(std::string(ErrorName(error)));
    EXPECT_FALSE(ErrorName(error).empty());
    EXPECT_TRUE(names.insert(ErrorName(error)).second) << "name used twice";
    // These two are no refusals and have status 0, which the range check below would reject.
    if (error == RequestError::None || error == RequestError::Incomplete) {
      EXPECT_EQ(HttpStatusOf(error), 0);
      continue;
    }
    const int status = HttpStatusOf(error);
    EXPECT_GE(status, 400);
    EXPECT_LE(status, 599);
    // Unknown codes give an empty phrase, so a refusal given a status the phrase table lacks fails
    // here.
    EXPECT_FALSE(ReasonPhrase(status).empty()) << status;
    EXPECT_FALSE(DescribeError(error).empty());
    EXPECT_TRUE(descriptions.insert(DescribeError(error)).second)
        << "a log could not tell it from another: " << DescribeError(error);
  }
}

// Pins exact numbers, since the loop above accepts anything from 400 to 599. RequestLineTooLong is
// 414, for example, while MethodTooLong stays at 400.
TEST(RequestErrors, RefusalsThatAreNot400) {
  const struct {
    RequestError error;
    int status;
  } cases[] = {
      {.error = RequestError::OutOfMemory, .status = 503},
      {.error = RequestError::MethodTooLong, .status = 400},
      {.error = RequestError::RequestLineTooLong, .status = 414},
      {.error = RequestError::HeadTooLong, .status = 431},
      {.error = RequestError::VersionNotSupported, .status = 505},
      {.error = RequestError::ChunkedNotLast, .status = 400},
      {.error = RequestError::UnsupportedTransferCoding, .status = 501},
      {.error = RequestError::UnsupportedExpectation, .status = 417},
      {.error = RequestError::NoSuchHost, .status = 400},
      {.error = RequestError::NoSuchPath, .status = 404},
      {.error = RequestError::BodyTooLarge, .status = 413},
      {.error = RequestError::InsufficientStorage, .status = 507},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpStatusOf(c.error), c.status) << ErrorName(c.error);
}

TEST(RequestErrors, ValueOutsideTheListIsNoRefusal) {
  // An enum class can hold a number that no enumerator names, so the lookups need an answer for
  // it: 0 or empty text.
  const auto stray = static_cast<RequestError>(250);
  EXPECT_EQ(HttpStatusOf(stray), 0);
  EXPECT_TRUE(DescribeError(stray).empty());
  EXPECT_TRUE(ErrorName(stray).empty());
}

// An unlisted code gives an empty phrase even inside a known class: 299 doesn't borrow the words
// of 200.
TEST(ReasonPhrase, KnownCodesAndOthers) {
  const struct {
    int code;
    std::string_view phrase;
  } cases[] = {
      {.code = 100, .phrase = "Continue"},
      {.code = 200, .phrase = "OK"},
      {.code = 404, .phrase = "Not Found"},
      {.code = 413, .phrase = "Content Too Large"},
      {.code = 421, .phrase = "Misdirected Request"},
      {.code = 431, .phrase = "Request Header Fields Too Large"},
      {.code = 505, .phrase = "HTTP Version Not Supported"},
      {.code = 507, .phrase = "Insufficient Storage"},
      {.code = 0, .phrase = ""},
      {.code = 299, .phrase = ""},
      {.code = 999, .phrase = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.code), c.phrase) << c.code;
}

// The body of the engine's answer to each refusal: one line, its status,
// the status line's phrase and the words the error log gives, nothing a
// client's terminal or a header could take for more.
TEST(RefusalText, EachRefusalSaysItsStatusPhraseAndReason) {
  for (RequestError error : kAllRequestErrors) {
    SCOPED_TRACE(std::string(ErrorName(error)));
    const std::string_view text = RefusalText(error);
    const int status = HttpStatusOf(error);
    if (status == 0) {
      EXPECT_TRUE(text.empty()) << text;
      continue;
    }
    // OutOfMemory, for one, gives "503 Service Unavailable: memory ran out" and a CRLF.
    const std::string expected = std::to_string(status) + " " + std::string(ReasonPhrase(status)) + ": " +
                                 std::string(DescribeError(error)) + "\r\n";
    EXPECT_EQ(text, expected);
    // Stops the test on a shorter text, because the unsigned size() - 2 below would wrap around.
    ASSERT_GE(text.size(), 2u);
    // Leaves out the closing CRLF, then allows 0x20 to 0x7e. Bytes from 0x80 up fail whether char
    // is signed or not.
    for (char ch : text.substr(0, text.size() - 2)) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << int(ch);
  }
}

// Spells the bodies out, because the comparison above still passes when a description and its body
// change together.
TEST(RefusalText, SomeAsTheClientReadsThemAndNoneOutsideTheList) {
  const struct {
    RequestError error;
    std::string_view text;
  } cases[] = {
      {.error = RequestError::OutOfMemory, .text = "503 Service Unavailable: memory ran out\r\n"},
      {.error = RequestError::BareLf, .text = "400 Bad Request: bare LF in the head\r\n"},
      {.error = RequestError::NoSuchHost, .text = "400 Bad Request: no prefix serves the host\r\n"},
      {.error = RequestError::InsufficientStorage, .text = "507 Insufficient Storage: no room to store the body\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalText(c.error), c.text) << ErrorName(c.error);
  EXPECT_TRUE(RefusalText(static_cast<RequestError>(250)).empty());
}

// A token has to match a whole element: spaces and tabs around it and empty elements don't count,
// but "closed" and "clo se" are other words.
TEST(ListHasToken, ElementsInAnyCaseOnly) {
  const struct {
    std::string_view list;
    bool has;
  } cases[] = {
      {.list = "close", .has = true},
      {.list = "Upgrade, CLOSE", .has = true},
      {.list = " \tclose\t ", .has = true},
      {.list = ",,close,", .has = true},
      {.list = "keep-alive,close", .has = true},
      {.list = "closed", .has = false},
      {.list = "clo se", .has = false},
      {.list = "close-ish, x", .has = false},
      {.list = "", .has = false},
  };
  // The token asked for stays in lower case; only the list's case varies.
  for (const auto& c : cases) EXPECT_EQ(ListHasToken(c.list, "close"), c.has) << c.list;
}

}  // namespace
