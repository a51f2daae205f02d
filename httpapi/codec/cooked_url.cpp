// cooked_url.cpp — from a request target and Host to the decoded URL the
// program sees: host, path with dot segments removed, query as sent; and
// the full URL made of them.
#include <new>

#include "httpapi/codec/chars.h"
#include "httpapi/codec/internal.h"
#include "httpapi/codec/url.h"
#include "kernel/text.h"

namespace httpapi {
namespace {

using E = RequestError;

// reg-name characters (RFC 3986) without percent escapes: unreserved and
// sub-delims.
bool IsRegNameChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool IsDigits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Host = uri-host [ ":" port ]; uri-host = IP-literal / IPv4address / reg-name.
// The port is dropped: routing and the full URL use the connection's port.
bool ParseHostValue(std::string_view value, std::string& host) {
  std::string_view name;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    name = value.substr(0, close + 1);
    rest = value.substr(close + 1);
    std::string ignored;
    if (!detail::NormalizeIpLiteral(name, ignored)) return false;
  } else {
    std::size_t colon = value.find(':');
    name = value.substr(0, colon == std::string_view::npos ? value.size() : colon);
    rest = value.substr(name.size());
    if (name.empty()) return false;
    for (char c : name) {
      if (!IsRegNameChar(c)) return false;
    }
  }
  if (!rest.empty() && (rest.front() != ':' || !IsDigits(rest.substr(1)))) return false;
  host.assign(name);
  for (char& c : host) c = AsciiLower(c);
  return true;
}

// RFC 3986 section 5.2.4, segment by segment: "." goes, ".." takes the
// previous segment with it but never climbs above the root.
void RemoveDotSegments(std::string_view path, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(pos + 1, next - pos - 1);
    bool last = next == path.size();
    if (segment == "." || segment == "..") {
      if (segment == "..") {
        std::size_t cut = out.rfind('/');
        if (cut != std::string::npos) out.resize(cut);
      }
      if (last) out.push_back('/');
    } else {
      out.push_back('/');
      out.append(segment);
    }
    pos = next;
  }
  if (out.empty()) out.push_back('/');
}

E CookTarget(std::string_view target, std::string_view host, CookedTarget& cooked) {
  for (char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return E::BadTarget;
  }
  std::string_view authority, rest;
  if (SplitAbsoluteForm(target, authority, rest)) {
    host = authority;
  } else if (!target.empty() && target.front() == '/') {
    rest = target;
  } else if (target.empty()) {
    return E::BadTarget;
  } else {
    return E::UnroutableTarget;  // "*", authority-form, another scheme
  }
  if (host.empty()) return E::EmptyHost;
  if (!ParseHostValue(host, cooked.host)) return E::BadHost;
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  cooked.hasQuery = question != std::string_view::npos;
  cooked.query.assign(cooked.hasQuery ? rest.substr(question + 1) : std::string_view{});
  if (rawPath.empty()) rawPath = "/";
  std::string decoded;
  E error = detail::PercentDecodePath(rawPath, decoded);
  if (error != E::None) return error;
  RemoveDotSegments(decoded, cooked.path);
  // Whatever reaches the console passes the same check as the path.
  error = detail::CheckConsoleSafe(cooked.host);
  if (error == E::None) error = detail::CheckConsoleSafe(cooked.query);
  return error;
}

void AppendAscii(std::u16string& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

}  // namespace

namespace detail {

bool IsValidHostValue(std::string_view value) {
  std::string host;
  return ParseHostValue(value, host);
}

// In valid UTF-8 each of these characters has one byte form, and a lead byte
// never appears inside another character, so matching bytes is enough:
//   U+0080-U+009F  C2 80-9F      C1 controls (a terminal takes U+009B for CSI)
//   U+061C         D8 9C         Arabic letter mark
//   U+200E-U+200F  E2 80 8E-8F   left-to-right / right-to-left marks
//   U+2028-U+202E  E2 80 A8-AE   line and paragraph separators, embeddings,
//                                overrides
//   U+2066-U+2069  E2 81 A6-A9   isolates
RequestError CheckConsoleSafe(std::string_view utf8) noexcept {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto at = [&](std::size_t k) -> unsigned char {
      return i + k < utf8.size() ? static_cast<unsigned char>(utf8[i + k]) : 0;
    };
    const unsigned char c = at(0);
    if (c < 0x20 || c == 0x7f || (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F)) {
      return E::ControlCharacter;
    }
    if (c == 0xD8 && at(1) == 0x9C) return E::BidiCharacter;
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x8E && at(2) <= 0x8F) || (at(2) >= 0xA8 && at(2) <= 0xAE))) {
      return E::BidiCharacter;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return E::BidiCharacter;
  }
  return E::None;
}

RequestError PercentDecodePath(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return E::BadPercentEscape;
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return E::BadPercentEscape;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    out.push_back(c);
  }
  // C0 and DEL first: they are single bytes, whatever surrounds them.
  for (char c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return E::ControlCharacter;
  }
  if (!kernel::IsValidUtf8(out)) return E::BadUtf8;
  return CheckConsoleSafe(out);
}

}  // namespace detail

RequestError CookRequestTarget(std::string_view target, std::string_view host,
                               CookedTarget& cooked) noexcept {
  try {
    return CookTarget(target, host, cooked);
  } catch (const std::exception&) {
    return E::OutOfMemory;
  }
}

namespace {

bool IsAscii(std::string_view text) noexcept {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// ASCII into UTF-16 at `at`; returns where it ended.
char16_t* Widen(char16_t* at, std::string_view text) noexcept {
  for (char c : text) *at++ = static_cast<char16_t>(static_cast<unsigned char>(c));
  return at;
}

}  // namespace

bool BuildFullUrl(const CookedTarget& cooked, std::string_view scheme, USHORT port,
                  FullUrl& url) noexcept {
  char digits[8];
  std::size_t portLength = 0;
  for (unsigned value = port;; value /= 10) {
    digits[sizeof digits - 1 - portLength++] = static_cast<char>('0' + value % 10);
    if (value < 10) break;
  }
  const std::string_view portText(digits + sizeof digits - portLength, portLength);
  if (IsAscii(cooked.path) && (!cooked.hasQuery || IsAscii(cooked.query))) {
    // Nearly every URL: one piece of the right size, written in place.
    try {
      std::u16string& text = url.text;
      text.resize(scheme.size() + 3 + cooked.host.size() + 1 + portLength + cooked.path.size() +
                  (cooked.hasQuery ? 1 + cooked.query.size() : 0));
      char16_t* at = Widen(text.data(), scheme);
      at = Widen(at, "://");
      url.hostPos = static_cast<std::size_t>(at - text.data());
      at = Widen(at, cooked.host);
      *at++ = u':';
      at = Widen(at, portText);
      url.pathPos = static_cast<std::size_t>(at - text.data());
      at = Widen(at, cooked.path);
      url.queryPos = std::u16string::npos;
      if (cooked.hasQuery) {
        url.queryPos = static_cast<std::size_t>(at - text.data());
        *at++ = u'?';
        Widen(at, cooked.query);
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  try {
    std::u16string path, query;
    if (!kernel::Utf8ToWide(cooked.path, path)) return false;
    if (cooked.hasQuery && !kernel::Utf8ToWide(cooked.query, query)) return false;
    std::u16string& text = url.text;
    text.clear();
    AppendAscii(text, scheme);
    AppendAscii(text, "://");
    url.hostPos = text.size();
    AppendAscii(text, cooked.host);
    text.push_back(u':');
    AppendAscii(text, portText);
    url.pathPos = text.size();
    text.append(path);
    url.queryPos = std::u16string::npos;
    if (cooked.hasQuery) {
      url.queryPos = text.size();
      text.push_back(u'?');
      text.append(query);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace httpapi
