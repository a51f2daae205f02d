// url.h — URL prefixes, routing, the cooked URL and the full URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/codec/errors.h"
#include "kernel/kernel.h"

namespace httpapi {

// In routing precedence order.
enum class HostKind { StrongWildcard, Name, IpLiteral, WeakWildcard };

struct UrlPrefix {
  HostKind kind = HostKind::Name;
  std::string host;   // lower-case name, dotted IPv4, or IPv6 without brackets; empty for wildcards
  USHORT port = 0;
  std::string path;   // percent-decoded, always starts and ends with '/'
  bool secure = false;  // https: served over TLS
};

// Parses "http://host:port/path/" or "https://...". host: "+", "*", a name, an IPv4 literal or
// a bracketed IPv6 literal; the port is required (1-65535); a path without a
// final '/' gets one. 0, ERROR_INVALID_PARAMETER (malformed, other scheme,
// or a path no cooked request path could match: a dot segment, or what
// CookRequestTarget refuses in a path).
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

// Splits and decodes a request target (origin-form or absolute-form "http://" or "https://")
// against the Host value (ignored for an absolute-form target, whose authority
// wins). None, or why no URL can be made of it:
//   UnroutableTarget  the asterisk-form "*", the authority-form, another scheme
//   BadTarget         a byte outside visible ASCII, or a fragment
//   EmptyHost         no host: for an HTTP/1.0 request without Host pass the
//                     connection's local address
//   BadHost           a Host (or authority) that is no uri-host [":" port]
//   BadPercentEscape  "%zz", "%4"
//   ControlCharacter  a decoded C0 control, DEL or C1 control
//   BadUtf8           the decoded path is not UTF-8
//   BidiCharacter     a decoded U+061C, U+200E-U+200F, U+2028-U+202E or
//                     U+2066-U+2069: the console would reorder or split the
//                     line it is printed on
//   OutOfMemory
// The host and the query are printable ASCII by construction; they are held
// to the same rules all the same.
RequestError CookRequestTarget(std::string_view target, std::string_view host,
                               CookedTarget& cooked) noexcept;

// True for an absolute-form target ("http://" or "https://" in any case): `authority` is
// what follows up to the first '/' or '?', `rest` the remainder (may be empty).
bool SplitAbsoluteForm(std::string_view target, std::string_view& authority,
                       std::string_view& rest) noexcept;

// The URL the program sees, as UTF-16, with where its parts start.
struct FullUrl {
  std::u16string text;                           // "http://host:port/path?query"
  std::size_t hostPos = 0;                       // WCHARs: where the host starts (after "://")
  std::size_t pathPos = 0;                       // where "/path" starts
  std::size_t queryPos = std::u16string::npos;   // where "?query" starts, or npos
};

// scheme "://" host ":" port path ["?" query]. False only when memory runs
// out.
bool BuildFullUrl(const CookedTarget& cooked, std::string_view scheme, USHORT port,
                  FullUrl& url) noexcept;

}  // namespace httpapi
