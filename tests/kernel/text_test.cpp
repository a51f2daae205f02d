#include <gtest/gtest.h>

#include <string>

#include "kernel/text.h"

namespace {

struct ValidCase {
  std::string utf8;
  std::u16string wide;
};

const ValidCase kValid[] = {
    {"", u""},
    {"plain ASCII ~\x7F", u"plain ASCII ~\x7F"},
    {std::string("nul\0inside", 10), std::u16string(u"nul\0inside", 10)},
    {"\xC2\x80", u"\u0080"},
    {"caf\xC3\xA9", u"caf\u00E9"},
    {"\xDF\xBF", u"\u07FF"},
    {"\xE0\xA0\x80", u"\u0800"},
    {"\xE2\x82\xAC", u"\u20AC"},
    {"\xED\x9F\xBF", u"\uD7FF"},
    {"\xEE\x80\x80", u"\uE000"},
    {"\xEF\xBF\xBD", u"\uFFFD"},
    {"\xEF\xBF\xBF", u"\uFFFF"},
    {"\xF0\x90\x80\x80", u"\U00010000"},
    {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
    {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
};

TEST(Text, ValidUtf8ConvertsBothWays) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.utf8);
    std::u16string wide = u"stale";
    ASSERT_TRUE(kernel::Utf8ToWide(c.utf8, wide));
    EXPECT_EQ(wide, c.wide);
    EXPECT_TRUE(kernel::IsValidUtf8(c.utf8));
    ASSERT_TRUE(kernel::Utf8ToWideLenient(c.utf8, wide));
    EXPECT_EQ(wide, c.wide);
    std::string utf8 = "stale";
    ASSERT_TRUE(kernel::WideToUtf8(c.wide, utf8));
    EXPECT_EQ(utf8, c.utf8);
  }
}

struct InvalidCase {
  const char* what;
  std::string utf8;
  std::u16string lenient;  // each broken piece becomes one U+FFFD
};

const InvalidCase kInvalid[] = {
    {"overlong 2-byte NUL", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"overlong 2-byte", "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"overlong 3-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"high surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"low surrogate", "a\xED\xBF\xBFz", u"a\uFFFD\uFFFD\uFFFDz"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"byte FF", "x\xFFy", u"x\uFFFDy"},
    {"lone continuation", "\x80", u"\uFFFD"},
    {"truncated 2-byte", "ab\xC3", u"ab\uFFFD"},
    {"truncated 3-byte", "\xE2\x82", u"\uFFFD"},
    {"truncated 4-byte", "a\xF0\x9F\x98", u"a\uFFFD"},
    {"broken then ASCII", "\xE2\x82" "A", u"\uFFFDA"},
    {"broken then valid", "\xF0\x9F" "\xC3\xA9", u"\uFFFD\u00E9"},
};

TEST(Text, InvalidUtf8IsRefusedStrictlyAndReplacedLeniently) {
  for (const InvalidCase& c : kInvalid) {
    SCOPED_TRACE(c.what);
    std::u16string wide;
    EXPECT_FALSE(kernel::Utf8ToWide(c.utf8, wide));
    EXPECT_FALSE(kernel::IsValidUtf8(c.utf8));
    ASSERT_TRUE(kernel::Utf8ToWideLenient(c.utf8, wide));
    EXPECT_EQ(wide, c.lenient);
  }
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
  const struct {
    const char* what;
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {"lone high", u"a\xD800z", "a\xEF\xBF\xBDz"},
      {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
      {"high at end", u"ab\xDBFF", "ab\xEF\xBF\xBD"},
      {"high then ASCII", u"\xD83D" u"A", "\xEF\xBF\xBD" "A"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string utf8;
    ASSERT_TRUE(kernel::WideToUtf8(c.wide, utf8));
    EXPECT_EQ(utf8, c.utf8);
  }
}

TEST(Text, WideLengthCountsUnitsToTheTerminator) {
  EXPECT_EQ(kernel::WideLength(nullptr), 0u);
  EXPECT_EQ(kernel::WideLength(u""), 0u);
  EXPECT_EQ(kernel::WideLength(u"abc"), 3u);
  EXPECT_EQ(kernel::WideLength(u"\U0001F600x"), 3u);
}

}  // namespace
