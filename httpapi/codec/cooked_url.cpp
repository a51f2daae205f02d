// cooked_url.cpp — from a request target and Host to the decoded URL the
// program sees: host, path with dot segments removed, query as sent.
#include <new>

#include "httpapi/codec/chars.h"
#include "httpapi/codec/url.h"
#include "kernel/text.h"

namespace httpapi {
namespace {

constexpr int kBadRequest = 400;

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
  for (char& c : host) c = detail::AsciiLower(c);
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

int CookTarget(std::string_view target, std::string_view host, CookedTarget& cooked) {
  for (char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return kBadRequest;
  }
  std::string_view authority, rest;
  if (SplitAbsoluteForm(target, authority, rest)) {
    host = authority;
  } else if (!target.empty() && target.front() == '/') {
    rest = target;
  } else {
    return kBadRequest;  // "*", authority-form, another scheme
  }
  if (!ParseHostValue(host, cooked.host)) return kBadRequest;
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  cooked.hasQuery = question != std::string_view::npos;
  cooked.query.assign(cooked.hasQuery ? rest.substr(question + 1) : std::string_view{});
  if (rawPath.empty()) rawPath = "/";
  std::string decoded;
  if (!detail::PercentDecodePath(rawPath, decoded)) return kBadRequest;
  RemoveDotSegments(decoded, cooked.path);
  return 0;
}

void AppendAscii(std::u16string& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// U+0080-U+009F are controls too: many terminals read U+009B as CSI, so a
// path holding one could drive the console as ESC could. In valid UTF-8 they
// are exactly C2 80 .. C2 9F (C2 is only ever a lead byte).
bool HasC1Control(std::string_view utf8) noexcept {
  for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
    if (static_cast<unsigned char>(utf8[i]) == 0xC2 &&
        static_cast<unsigned char>(utf8[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

bool IsValidHostValue(std::string_view value) {
  std::string host;
  return ParseHostValue(value, host);
}

bool IsValidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    char32_t value, minimum;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, value = c & 0x1Fu, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, value = c & 0x0Fu, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, value = c & 0x07u, minimum = 0x10000;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or past U+10FFFF
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool PercentDecodePath(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return false;
      int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    out.push_back(c);
  }
  return IsValidUtf8(out) && !HasC1Control(out);
}

}  // namespace detail

int CookRequestTarget(std::string_view target, std::string_view host,
                      CookedTarget& cooked) noexcept {
  try {
    return CookTarget(target, host, cooked);
  } catch (const std::exception&) {
    return 503;
  }
}

bool BuildFullUrl(const CookedTarget& cooked, USHORT port, std::u16string& fullUrl) noexcept {
  try {
    std::u16string path, query;
    if (!kernel::Utf8ToWide(cooked.path, path)) return false;
    if (cooked.hasQuery && !kernel::Utf8ToWide(cooked.query, query)) return false;
    fullUrl.clear();
    AppendAscii(fullUrl, "http://");
    AppendAscii(fullUrl, cooked.host);
    fullUrl.push_back(u':');
    AppendAscii(fullUrl, std::to_string(port));
    fullUrl.append(path);
    if (cooked.hasQuery) {
      fullUrl.push_back(u'?');
      fullUrl.append(query);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace httpapi
