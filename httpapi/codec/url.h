// url.h — URL prefixes, routing and the cooked URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel.h"

namespace httpapi {

// In routing precedence order.
enum class HostKind { StrongWildcard, Name, IpLiteral, WeakWildcard };

struct UrlPrefix {
  HostKind kind = HostKind::Name;
  std::string host;   // lower-case name, dotted IPv4, or IPv6 without brackets; empty for wildcards
  USHORT port = 0;
  std::string path;   // percent-decoded, always starts and ends with '/'
};

// Parses "http://host:port/path/". host: "+", "*", a name, an IPv4 literal or
// a bracketed IPv6 literal; the port is required (1-65535); a path without a
// final '/' gets one. 0, ERROR_INVALID_PARAMETER (malformed, other scheme)
// or ERROR_NOT_SUPPORTED (https).
ServerStatus ParseUrlPrefix(std::u16string_view text, UrlPrefix& prefix) noexcept;

// The registered prefix a request falls under, or -1: the first HostKind in
// precedence order that has a match, and within it the longest path. Host
// names and IP literals match the request host (case-insensitively); every
// prefix matches only its own port. Paths match at segment boundaries, ASCII
// case-insensitively: "/test/" matches "/test", "/test/" and "/test/x", not
// "/testing".
int MatchPrefix(const std::vector<UrlPrefix>& prefixes, std::string_view host,
                USHORT localPort, std::string_view path) noexcept;

struct CookedTarget {
  std::string host;    // host without port, lower-case; IPv6 with brackets
  std::string path;    // percent-decoded UTF-8, dot segments removed, starts with '/'
  std::string query;   // after '?', as sent
  bool hasQuery = false;
};

// Splits and decodes a request target (origin-form or absolute-form "http://")
// against the Host value (ignored for an absolute-form target, whose authority
// wins). The asterisk-form "*" and the authority-form are 400: no prefix can
// route them. An empty host is 400 too, so for an HTTP/1.0 request without
// Host pass the connection's local address. Returns 0 or 400: bad Host, bad
// target, a bad percent escape, invalid UTF-8 in the decoded path or in the
// query, or a decoded control character (U+0000-U+001F, U+007F-U+009F);
// 503 when memory runs out.
int CookRequestTarget(std::string_view target, std::string_view host, CookedTarget& cooked) noexcept;

// True for an absolute-form target ("http://" in any case): `authority` is
// what follows up to the first '/' or '?', `rest` the remainder (may be empty).
bool SplitAbsoluteForm(std::string_view target, std::string_view& authority,
                       std::string_view& rest) noexcept;

// "http://" host ":" port path ["?" query] as UTF-16. False only when memory
// runs out.
bool BuildFullUrl(const CookedTarget& cooked, USHORT port, std::u16string& fullUrl) noexcept;

}  // namespace httpapi
