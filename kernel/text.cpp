// text.cpp — UTF-16 <-> UTF-8.
#include <new>

#include "kernel/internal.h"
#include "kernel/text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Reads one code point of UTF-16 at `i`, advancing `i`. An unpaired
// surrogate gives false (and is consumed alone).
bool NextWide(std::u16string_view wide, std::size_t& i, char32_t& codePoint) noexcept {
  const char32_t unit = wide[i++];
  if (IsHighSurrogate(unit) && i < wide.size() && IsLowSurrogate(wide[i])) {
    codePoint = 0x10000 + ((unit - 0xD800) << 10) + (char32_t{wide[i++]} - 0xDC00);
    return true;
  }
  codePoint = unit;
  return !IsHighSurrogate(unit) && !IsLowSurrogate(unit);
}

bool Byte(std::string_view utf8, std::size_t i, unsigned char low, unsigned char high) noexcept {
  if (i >= utf8.size()) return false;
  const auto byte = static_cast<unsigned char>(utf8[i]);
  return byte >= low && byte <= high;
}

// Decodes one UTF-8 sequence at `i`, advancing `i`. On an ill-formed
// sequence it consumes the longest prefix that could have begun a valid one
// (at least one byte) and returns false, so each broken piece is replaced
// exactly once and the byte that broke it is read again as a new start.
// The ranges of the second byte are what exclude overlong forms, surrogates
// and values past U+10FFFF.
bool NextUtf8(std::string_view utf8, std::size_t& i, char32_t& codePoint) noexcept {
  const auto lead = static_cast<unsigned char>(utf8[i++]);
  if (lead < 0x80) {
    codePoint = lead;
    return true;
  }
  std::size_t more = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  char32_t value = lead & (0x3F >> more);
  for (std::size_t k = 0; k < more; ++k) {
    if (!Byte(utf8, i, k == 0 ? low : 0x80, k == 0 ? high : 0xBF)) return false;
    value = (value << 6) | (static_cast<unsigned char>(utf8[i++]) & 0x3F);
  }
  codePoint = value;
  return true;
}

void AppendWide(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
    return;
  }
  codePoint -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

bool Utf8ToWideImpl(std::string_view utf8, std::u16string& out, bool strict) noexcept {
  try {
    out.clear();
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
      char32_t codePoint = 0;
      if (!NextUtf8(utf8, i, codePoint)) {
        if (strict) return false;
        codePoint = kReplacement;
      }
      AppendWide(out, codePoint);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WideToUtf8Impl(std::u16string_view wide, std::string& out, bool strict) noexcept {
  try {
    out.clear();
    out.reserve(wide.size() * 3);
    std::size_t i = 0;
    while (i < wide.size()) {
      char32_t codePoint = 0;
      if (!NextWide(wide, i, codePoint)) {
        if (strict) return false;
        codePoint = kReplacement;
      }
      char bytes[4];
      out.append(bytes, kernel::EncodeUtf8(codePoint, bytes));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

namespace kernel {

std::size_t WideLength(PCWSTR text) noexcept {
  std::size_t length = 0;
  if (text == nullptr) return 0;
  while (text[length] != 0) ++length;
  return length;
}

std::size_t EncodeUtf8(char32_t codePoint, char* out) noexcept {
  auto put = [out](std::size_t at, char32_t bits) { out[at] = static_cast<char>(bits); };
  if (codePoint < 0x80) {
    put(0, codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    put(0, 0xC0 | (codePoint >> 6));
    put(1, 0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    put(0, 0xE0 | (codePoint >> 12));
    put(1, 0x80 | ((codePoint >> 6) & 0x3F));
    put(2, 0x80 | (codePoint & 0x3F));
    return 3;
  }
  put(0, 0xF0 | (codePoint >> 18));
  put(1, 0x80 | ((codePoint >> 12) & 0x3F));
  put(2, 0x80 | ((codePoint >> 6) & 0x3F));
  put(3, 0x80 | (codePoint & 0x3F));
  return 4;
}

bool WideToUtf8(std::u16string_view wide, std::string& out) noexcept {
  return WideToUtf8Impl(wide, out, false);
}

bool WideToUtf8Strict(std::u16string_view wide, std::string& out) noexcept {
  return WideToUtf8Impl(wide, out, true);
}

bool Utf8ToWide(std::string_view utf8, std::u16string& out) noexcept {
  return Utf8ToWideImpl(utf8, out, true);
}

bool Utf8ToWideLenient(std::string_view utf8, std::u16string& out) noexcept {
  return Utf8ToWideImpl(utf8, out, false);
}

bool IsValidUtf8(std::string_view utf8) noexcept {
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t codePoint = 0;
    if (!NextUtf8(utf8, i, codePoint)) return false;
  }
  return true;
}

}  // namespace kernel
