// prefix.cpp — registered URL prefixes and the routing of a request to one.
#include "httpapi/codec/url.h"

#include <arpa/inet.h>

#include <new>

#include "httpapi/codec/chars.h"
#include "httpapi/codec/internal.h"
#include "kernel/text.h"

namespace httpapi {
namespace {

// A prefix is the operator's text: refuse what could never match instead of
// registering it silently (unpaired surrogates, an embedded NUL).
bool IsCleanWide(std::u16string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == 0) return false;
    // A high surrogate needs a low one right after it. The size test comes first so that text[i +
    // 1] stays in range, and the extra step past the low half keeps it from being taken for an
    // unpaired one.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Upper case is left out because ParsePrefixUtf8 lower-cases the host first. A colon is refused
// too, so an IPv6 address without brackets is not taken for a name.
bool IsHostNameChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Host of a prefix: "+", "*", a bracketed IPv6 literal, an IPv4 literal or a
// name. `text` is already lower-case.
bool ParsePrefixHost(std::string_view text, UrlPrefix& prefix) {
  if (text == "+" || text == "*") {
    prefix.kind = text == "+" ? HostKind::StrongWildcard : HostKind::WeakWildcard;
    prefix.host.clear();
    return true;
  }
  std::string normal;
  if (detail::NormalizeIpLiteral(text, normal)) {
    prefix.kind = HostKind::IpLiteral;
    prefix.host = normal;
    return true;
  }
  if (text.empty() || text.front() == '[') return false;
  for (char c : text) {
    if (!IsHostNameChar(c)) return false;
  }
  prefix.kind = HostKind::Name;
  prefix.host = std::string(text);
  return true;
}

bool ParsePort(std::string_view text, USHORT* port) noexcept {
  // Five digits at most keep the value at 99999 or less, so the sum can't overflow before the
  // range check. Leading zeros count as digits: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<USHORT>(value);
  return true;
}

// The path is compared with decoded request paths, whose dot segments are
// gone, so a prefix path holding one could never match anything.
bool ParsePrefixPath(std::string_view text, std::string& path) {
  if (text.empty()) text = "/";
  if (text.front() != '/' || text.find_first_of("?#") != std::string_view::npos) return false;
  if (detail::PercentDecodePath(text, path) != RequestError::None) return false;
  // PathMatches relies on this closing slash to stop at a segment boundary, and the loop below
  // relies on it to find a slash after every segment.
  if (path.back() != '/') path.push_back('/');
  std::size_t pos = 0;
  // Walks the decoded path from slash to slash. For "/a/../" the segments are "a" and then "..",
  // which refuses the prefix.
  while (pos + 1 < path.size()) {
    std::size_t next = path.find('/', pos + 1);
    std::string_view segment(path.data() + pos + 1, next - pos - 1);
    if (segment == "." || segment == "..") return false;
    pos = next;
  }
  return true;
}

ServerStatus ParsePrefixUtf8(std::string_view url, UrlPrefix& prefix) {
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return ERROR_INVALID_PARAMETER;
  std::string_view scheme = url.substr(0, schemeEnd);
  prefix.secure = EqualsIgnoreCase(scheme, "https");
  if (!prefix.secure && !EqualsIgnoreCase(scheme, "http")) return ERROR_INVALID_PARAMETER;
  std::string_view rest = url.substr(schemeEnd + 3);
  std::size_t pathStart = rest.find('/');
  if (pathStart == std::string_view::npos) pathStart = rest.size();
  std::string_view authority = rest.substr(0, pathStart);
  // The last colon splits off the port, as an IPv6 literal has colons of its own: "[::1]:80" gives
  // "[::1]" and "80". In "[::1]" the last colon has a bracket after it, so there is no port.
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) {
    return ERROR_INVALID_PARAMETER;  // no port
  }
  std::string host(authority.substr(0, colon));
  for (char& c : host) c = AsciiLower(c);
  // The fields are filled in one after another, so a refused prefix may be left half written; use
  // it only after ERROR_SUCCESS.
  if (!ParsePrefixHost(host, prefix) || !ParsePort(authority.substr(colon + 1), &prefix.port) ||
      !ParsePrefixPath(rest.substr(pathStart), prefix.path)) {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

bool HostMatches(const UrlPrefix& prefix, std::string_view name, std::string_view ip) noexcept {
  switch (prefix.kind) {
    case HostKind::StrongWildcard:
    case HostKind::WeakWildcard:
      return true;
    case HostKind::Name:
      return EqualsIgnoreCase(prefix.host, name);
    case HostKind::IpLiteral:
      // Both sides are in the form NormalizeIpLiteral gives, so a plain comparison will do. An
      // empty ip means the request's host is not a literal.
      return !ip.empty() && prefix.host == ip;
  }
  return false;
}

// "/test/" takes "/test", "/test/" and "/test/x" but not "/testing".
bool PathMatches(std::string_view prefixPath, std::string_view path) noexcept {
  if (StartsWithIgnoreCase(path, prefixPath)) return true;
  // Only the closing slash may be missing: "/test" has 5 bytes against the 6 of "/test/", and
  // those 5 must agree.
  return path.size() + 1 == prefixPath.size() &&
         EqualsIgnoreCase(path, prefixPath.substr(0, path.size()));
}

}  // namespace

namespace detail {

namespace {

// A dotted IPv4 address as inet_ntop writes it: four decimal numbers up to
// 255, without leading zeros. Such a text is its own normal form, found
// without a round trip through the resolver's routines (a host name like
// "127.0.0.1" comes with nearly every request).
bool IsCanonicalIpv4(std::string_view text) noexcept {
  int parts = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
    if (i == text.size()) return false;
  }
  return parts == 4;
}

}  // namespace

bool NormalizeIpLiteral(std::string_view text, std::string& normal) {
  if (IsCanonicalIpv4(text)) {
    normal.assign(text);
    return true;
  }
  char buffer[INET6_ADDRSTRLEN + 2] = {};
  unsigned char address[16];
  bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  // inet_pton reads up to a NUL: one inside would let a longer text pass.
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != text.npos) return false;
  text.copy(buffer, text.size());
  int family = bracketed ? AF_INET6 : AF_INET;
  if (inet_pton(family, buffer, address) != 1) return false;
  if (inet_ntop(family, address, buffer, sizeof buffer) == nullptr) return false;
  normal = buffer;
  return true;
}

}  // namespace detail

ServerStatus ParseUrlPrefix(std::u16string_view text, UrlPrefix& prefix) noexcept {
  if (!IsCleanWide(text)) return ERROR_INVALID_PARAMETER;
  try {
    std::string url;
    // Malformed UTF-16 was refused above, so a failure here is reported as lack of memory, not as
    // a bad parameter.
    if (!kernel::WideToUtf8(text, url)) return ERROR_NOT_ENOUGH_MEMORY;
    return ParsePrefixUtf8(url, prefix);
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Returns an index into prefixes, or -1. The host must come without its port, since registered
// hosts are stored without one.
int MatchPrefix(const std::vector<UrlPrefix>& prefixes, std::string_view host, USHORT localPort,
                std::string_view path) noexcept {
  std::string ip;
  try {
    if (!detail::NormalizeIpLiteral(host, ip)) ip.clear();
  } catch (const std::exception&) {
    // Without a normal form only the IpLiteral prefixes drop out; names and wildcards can still
    // match.
    ip.clear();
  }
  const HostKind kinds[] = {HostKind::StrongWildcard, HostKind::Name, HostKind::IpLiteral,
                            HostKind::WeakWildcard};
  for (HostKind kind : kinds) {
    int best = -1;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      const UrlPrefix& prefix = prefixes[i];
      if (prefix.kind != kind || prefix.port != localPort) continue;
      if (!HostMatches(prefix, host, ip) || !PathMatches(prefix.path, path)) continue;
      // Within one kind the longest path wins; on a tie the strict comparison keeps the lower
      // index.
      if (best < 0 || prefix.path.size() > prefixes[static_cast<std::size_t>(best)].path.size()) {
        best = static_cast<int>(i);
      }
    }
    if (best >= 0) return best;
  }
  return -1;
}

bool SplitAbsoluteForm(std::string_view target, std::string_view& authority,
                       std::string_view& rest) noexcept {
  // Either scheme the server speaks: the connection, not the target, says
  // which one the request came by.
  std::size_t schemeLength = 0;
  if (StartsWithIgnoreCase(target, "http://")) {
    schemeLength = 7;
  } else if (StartsWithIgnoreCase(target, "https://")) {
    schemeLength = 8;
  } else {
    return false;
  }
  std::string_view after = target.substr(schemeLength);
  std::size_t end = after.find_first_of("/?");
  if (end == std::string_view::npos) end = after.size();
  authority = after.substr(0, end);
  rest = after.substr(end);
  return true;
}

}  // namespace httpapi
