// fuzz_check.h — what the fuzz targets share: the trap on a broken
// invariant, and the checks every cooked URL must pass, whichever target
// made it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpapi/codec/url.h"

namespace fuzz {

// A broken invariant stops the run where libFuzzer (or the replay) sees it.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Percent-encodes every byte but unreserved ones and '/', so the text cooks
// back to exactly `path` (which has no dot segment left to remove).
inline std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// UTF-16 without an unpaired surrogate.
inline bool IsValidWide(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// The characters that make a console reorder or split the line they are
// printed on: U+061C, U+200E-U+200F, U+2028-U+202E, U+2066-U+2069.
inline bool IsBidiOrSeparator(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// UTF-16 that a console can print as it is: no control character (C0, DEL,
// C1), no bidirectional or line separator character and no unpaired
// surrogate.
inline bool IsPrintableWide(std::u16string_view text) {
  for (char16_t c : text)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || IsBidiOrSeparator(c)) return false;
  return IsValidWide(text);
}

// No "." or ".." segment anywhere: the path can't climb out of a prefix.
inline bool HasDotSegment(std::string_view path) {
  std::string ends = std::string(path) + "/";
  return ends.find("/./") != std::string::npos || ends.find("/../") != std::string::npos;
}

// Everything a successfully cooked target must satisfy: a rooted path free
// of controls and dot segments, a full URL the console can print, and a
// path that cooks back to itself.
inline void CheckCooked(const httpapi::CookedTarget& cooked) {
  Check(!cooked.path.empty() && cooked.path.front() == '/');
  Check(!HasDotSegment(cooked.path));
  Check(cooked.hasQuery || cooked.query.empty());
  Check(!cooked.host.empty());
  for (char c : cooked.host) Check(!(c >= 'A' && c <= 'Z'));
  httpapi::FullUrl url;
  Check(httpapi::BuildFullUrl(cooked, "http", 8080, url));
  Check(IsPrintableWide(url.text));
  std::u16string_view prefix = u"http://";
  Check(url.text.compare(0, prefix.size(), prefix) == 0 && url.hostPos == prefix.size());
  // The positions cut the text into host:port, path and ?query.
  Check(url.pathPos > url.hostPos + cooked.host.size() && url.pathPos < url.text.size());
  Check(url.text[url.pathPos] == u'/' && url.text[url.pathPos - 1] != u'/');
  Check(url.text[url.hostPos + cooked.host.size()] == u':');
  if (cooked.hasQuery) {
    Check(url.queryPos > url.pathPos && url.queryPos < url.text.size());
    Check(url.text[url.queryPos] == u'?');
    Check(url.text.size() - url.queryPos == cooked.query.size() + 1);
  } else {
    Check(url.queryPos == std::u16string::npos);
  }

  // Cooking is idempotent: the path, encoded again, decodes to itself, and
  // the cooked host is a valid Host value naming the same host.
  httpapi::CookedTarget again;
  Check(httpapi::CookRequestTarget(EncodePath(cooked.path), cooked.host, again) ==
        httpapi::RequestError::None);
  Check(again.path == cooked.path && again.host == cooked.host && !again.hasQuery);
  // Plain ASCII without escapes cooks to itself as sent.
  if (cooked.path.find_first_of("%?#") == std::string::npos) {
    bool ascii = true;
    for (char c : cooked.path) ascii = ascii && c > 0x20 && c < 0x7f;
    if (ascii) {
      Check(httpapi::CookRequestTarget(cooked.path, cooked.host, again) ==
            httpapi::RequestError::None);
      Check(again.path == cooked.path);
    }
  }
}

}  // namespace fuzz
