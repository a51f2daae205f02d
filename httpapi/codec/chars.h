// parse_internal.h — character classes and list helpers shared by the
// request parser, the URL code and the engine. Not part of the API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace httpapi::detail {

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
inline bool IsTokenChar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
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
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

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

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view s) noexcept;

// Percent-decodes a path into `out`. False for a bad escape ("%zz", "%4"),
// invalid UTF-8 after decoding, or a decoded control character (C0, DEL or
// C1): such a path would otherwise end up on the console. May throw
// std::bad_alloc.
bool PercentDecodePath(std::string_view text, std::string& out);

// A Host field value: uri-host [ ":" port ], uri-host an IP literal, an
// IPv4 address or a reg-name without percent escapes. May throw.
bool IsValidHostValue(std::string_view value);

// A dotted IPv4 literal or a bracketed IPv6 literal in the one form
// inet_ntop gives (IPv6 without brackets), so that "[::1]" and
// "[0:0::1]" compare equal. False if `text` is neither. May throw.
bool NormalizeIpLiteral(std::string_view text, std::string& normal);

}  // namespace httpapi::detail
