// chars.h — character classes and comma lists, as the codec and the engine
// read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace httpapi {

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
inline bool IsTokenChar(char ch) noexcept {
  if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  switch (ch) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

inline bool IsToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// SP / HTAB: what OWS and BWS are made of.
inline bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

inline char AsciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

inline std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a run of decimal digits the caller has checked (a
// Content-Length), capped at 2^63 - 1 so it fits every signed offset.
inline std::uint64_t DecimalValue(std::string_view digits) noexcept {
  constexpr std::uint64_t kMax = 0x7fffffffffffffffu;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > 9) break;
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// Hex digit value, or -1.
inline int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks a comma-separated field value (#element): Next() yields each element
// with its blanks trimmed, including empty ones, so callers can reject them.
class ListCursor {
 public:
  explicit ListCursor(std::string_view value) noexcept : rest_(value) {}
  bool Next(std::string_view& element) noexcept {
    if (finished_) return false;
    std::size_t comma = rest_.find(',');
    if (comma == std::string_view::npos) {
      element = TrimBlanks(rest_);
      finished_ = true;
    } else {
      element = TrimBlanks(rest_.substr(0, comma));
      rest_.remove_prefix(comma + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool finished_ = false;
};

// A comma list holds `token` as one of its elements, in any case
// ("Upgrade, CLOSE" holds "close"; "closed" does not).
inline bool ListHasToken(std::string_view list, std::string_view token) noexcept {
  ListCursor cursor(list);
  std::string_view element;
  while (cursor.Next(element)) {
    if (EqualsIgnoreCase(element, token)) return true;
  }
  return false;
}

}  // namespace httpapi
