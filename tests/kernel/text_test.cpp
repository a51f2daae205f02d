/*
 * Tests the conversions between UTF-8 and UTF-16 with tables of valid text, broken UTF-8 and
 * unpaired surrogates. Valid text must come through unchanged both ways. For broken UTF-8 the
 * strict conversion refuses and the lenient one puts in U+FFFD; the conversion from UTF-16
 * replaces as well and still reports success.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel/text.h"

namespace {

struct ValidCase {
  std::string utf8 = "";
  std::u16string wide = u"";
};

// Most rows sit on the limits of each length: U+0080 and U+07FF for two bytes, U+0800 and U+FFFF
// for three, U+10000 and U+10FFFF for four. U+D7FF and U+E000 enclose the surrogates. The row with
// an inner nul passes its length of 10, because the string would otherwise end at the nul.
const ValidCase kValid[] = {
    {.utf8 = "", .wide = u""},
    {.utf8 = "plain ASCII ~\x7F", .wide = u"plain ASCII ~\x7F"},
    {.utf8 = std::string("nul\0inside", 10), .wide = std::u16string(u"nul\0inside", 10)},
    {.utf8 = "\xC2\x80", .wide = u"\u0080"},
    {.utf8 = "caf\xC3\xA9", .wide = u"caf\u00E9"},
    {.utf8 = "\xDF\xBF", .wide = u"\u07FF"},
    {.utf8 = "\xE0\xA0\x80", .wide = u"\u0800"},
    {.utf8 = "\xE2\x82\xAC", .wide = u"\u20AC"},
    {.utf8 = "\xED\x9F\xBF", .wide = u"\uD7FF"},
    {.utf8 = "\xEE\x80\x80", .wide = u"\uE000"},
    {.utf8 = "\xEF\xBF\xBD", .wide = u"\uFFFD"},
    {.utf8 = "\xEF\xBF\xBF", .wide = u"\uFFFF"},
    {.utf8 = "\xF0\x90\x80\x80", .wide = u"\U00010000"},
    {.utf8 = "\xF0\x9F\x98\x80!", .wide = u"\U0001F600!"},
    {.utf8 = "\xF4\x8F\xBF\xBF", .wide = u"\U0010FFFF"},
};

TEST(Text, ValidUtf8ConvertsBothWays) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.utf8);
    // Old content shows that the result replaces the string and isn't appended. The lenient call
    // below likewise starts with the strict result still in place.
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
  const char* what = "";
  std::string utf8 = "";
  std::u16string lenient = u"";  // each broken piece becomes one U+FFFD
};

// One U+FFFD covers the longest piece that could have begun a valid character, otherwise a single
// byte. E2 82 is such a beginning and gives one; in ED A0 80 the A0 can't follow ED, so each byte
// gives its own. Literals are split before "A" because a hex escape would take it as another
// digit.
const InvalidCase kInvalid[] = {
    {.what = "overlong 2-byte NUL", .utf8 = "\xC0\x80", .lenient = u"\uFFFD\uFFFD"},
    {.what = "overlong 2-byte", .utf8 = "\xC1\xBF", .lenient = u"\uFFFD\uFFFD"},
    {.what = "overlong 3-byte", .utf8 = "\xE0\x80\xAF", .lenient = u"\uFFFD\uFFFD\uFFFD"},
    {.what = "overlong 4-byte", .utf8 = "\xF0\x8F\xBF\xBF", .lenient = u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {.what = "high surrogate", .utf8 = "\xED\xA0\x80", .lenient = u"\uFFFD\uFFFD\uFFFD"},
    {.what = "low surrogate", .utf8 = "a\xED\xBF\xBFz", .lenient = u"a\uFFFD\uFFFD\uFFFDz"},
    {.what = "past U+10FFFF", .utf8 = "\xF4\x90\x80\x80", .lenient = u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {.what = "lead F5", .utf8 = "\xF5\x80\x80\x80", .lenient = u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {.what = "byte FF", .utf8 = "x\xFFy", .lenient = u"x\uFFFDy"},
    {.what = "lone continuation", .utf8 = "\x80", .lenient = u"\uFFFD"},
    {.what = "truncated 2-byte", .utf8 = "ab\xC3", .lenient = u"ab\uFFFD"},
    {.what = "truncated 3-byte", .utf8 = "\xE2\x82", .lenient = u"\uFFFD"},
    {.what = "truncated 4-byte", .utf8 = "a\xF0\x9F\x98", .lenient = u"a\uFFFD"},
    {.what = "broken then ASCII", .utf8 = "\xE2\x82" "A", .lenient = u"\uFFFDA"},
    {.what = "broken then valid", .utf8 = "\xF0\x9F" "\xC3\xA9", .lenient = u"\uFFFD\u00E9"},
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
  // In the last row the first high surrogate has no partner and is replaced alone. The second must
  // still pair with the low one: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the four bytes at the
  // end.
  const struct {
    const char* what = "";
    std::u16string wide = u"";
    std::string utf8 = "";
  } cases[] = {
      {.what = "lone high", .wide = u"a\xD800z", .utf8 = "a\xEF\xBF\xBDz"},
      {.what = "lone low", .wide = u"\xDC00", .utf8 = "\xEF\xBF\xBD"},
      {.what = "high at end", .wide = u"ab\xDBFF", .utf8 = "ab\xEF\xBF\xBD"},
      {.what = "high then ASCII", .wide = u"\xD83D" u"A", .utf8 = "\xEF\xBF\xBD" "A"},
      {.what = "reversed pair", .wide = u"\xDE00\xD83D", .utf8 = "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {.what = "two highs then low", .wide = u"\xD83D\xD83D\xDE00", .utf8 = "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string utf8;
    ASSERT_TRUE(kernel::WideToUtf8(c.wide, utf8));
    EXPECT_EQ(utf8, c.utf8);
  }
}

TEST(Text, WideLengthCountsUnitsToTheTerminator) {
  // Null counts as empty text, so callers needn't test for it first.
  EXPECT_EQ(kernel::WideLength(nullptr), 0u);
  EXPECT_EQ(kernel::WideLength(u""), 0u);
  EXPECT_EQ(kernel::WideLength(u"abc"), 3u);
  // Units, not characters: the emoji is a surrogate pair, so 2 + 1 = 3.
  EXPECT_EQ(kernel::WideLength(u"\U0001F600x"), 3u);
}

}  // namespace
