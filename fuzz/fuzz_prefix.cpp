// fuzz_prefix.cpp — URL prefixes as the operator gives them: ParseUrlPrefix,
// then MatchPrefix with requests for the prefix's own host and path.
//
// The input is the prefix text in UTF-8, or, when it is not valid UTF-8,
// UTF-16LE code units (so unpaired surrogates reach the parser too).
// Invariants: a prefix that parses, written back in its canonical text
// (lower-case host, port without leading zeros, path percent-encoded or as
// plain UTF-16), parses to the same prefix; a request for its own host,
// port and path, as the engine cooks it, routes to it, and only at its port
// and its path's segment boundaries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "httpapi/codec/url.h"
#include "kernel/text.h"

using namespace httpapi;
using fuzz::Check;

namespace {

constexpr std::size_t kMaxPrefixBytes = 4096;

bool operator==(const UrlPrefix& a, const UrlPrefix& b) {
  return a.kind == b.kind && a.host == b.host && a.port == b.port && a.path == b.path;
}

std::string HostText(const UrlPrefix& prefix) {
  switch (prefix.kind) {
    case HostKind::StrongWildcard: return "+";
    case HostKind::WeakWildcard: return "*";
    case HostKind::IpLiteral:
      return prefix.host.find(':') != std::string::npos ? "[" + prefix.host + "]" : prefix.host;
    case HostKind::Name: return prefix.host;
  }
  return {};
}

// The path with only what the prefix syntax needs escaped.
std::string LightlyEncoded(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += fuzz::EncodePath(std::string_view(&c, 1));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void CheckReparses(const UrlPrefix& prefix, const std::string& text) {
  std::u16string wide;
  Check(kernel::Utf8ToWide(text, wide));
  UrlPrefix again;
  Check(ParseUrlPrefix(wide, again) == 0);
  Check(again == prefix);
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A request for `path` at `host`, cooked as the engine cooks it, routed.
int Route(const std::vector<UrlPrefix>& prefixes, const std::string& host, USHORT port,
          std::string_view path) {
  CookedTarget cooked;
  Check(CookRequestTarget(fuzz::EncodePath(path), host, cooked) == RequestError::None);
  int direct = MatchPrefix(prefixes, cooked.host, port, cooked.path);
  Check(direct == MatchPrefix(prefixes, host, port, path));
  return direct;
}

void CheckRouting(const UrlPrefix& prefix) {
  std::vector<UrlPrefix> prefixes{prefix};
  std::vector<std::string> hosts;
  if (prefix.kind == HostKind::Name || prefix.kind == HostKind::IpLiteral) {
    hosts.push_back(HostText(prefix));
    hosts.push_back(Upper(HostText(prefix)));
  } else {
    hosts = {"any.example", "127.0.0.1", "[::1]"};
  }
  const std::string& path = prefix.path;
  const USHORT port = prefix.port;
  const USHORT otherPort = static_cast<USHORT>(port == 65535 ? 1 : port + 1);
  for (const std::string& host : hosts) {
    Check(Route(prefixes, host, port, path) == 0);
    Check(Route(prefixes, host, port, path + "x/y") == 0);
    Check(Route(prefixes, host, port, Upper(path)) == 0);
    Check(MatchPrefix(prefixes, host, otherPort, path) == -1);
    if (path.size() > 1) {
      std::string_view bare(path.data(), path.size() - 1);
      Check(Route(prefixes, host, port, bare) == 0);  // "/test" for "/test/"
      // "/testx" is another segment, not under "/test/".
      Check(Route(prefixes, host, port, std::string(bare) + "x") == -1);
    }
    // The longer of two prefixes wins below it, the shorter elsewhere.
    UrlPrefix deeper = prefix;
    deeper.path += "sub/";
    std::vector<UrlPrefix> both{prefix, deeper};
    Check(Route(both, host, port, path + "sub/z") == 1);
    Check(Route(both, host, port, path + "z") == 0);
  }
  if (prefix.kind == HostKind::Name) {
    Check(MatchPrefix(prefixes, "other-" + prefix.host, port, path) == -1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > kMaxPrefixBytes) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::u16string text;
  if (!kernel::Utf8ToWide(data, text)) {
    text.clear();
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    }
  }
  UrlPrefix prefix;
  ServerStatus status = ParseUrlPrefix(text, prefix);
  Check(status == 0 || status == ERROR_INVALID_PARAMETER || status == ERROR_NOT_SUPPORTED);
  if (status != 0) return 0;

  Check(prefix.port != 0);
  Check(prefix.path.size() >= 1 && prefix.path.front() == '/' && prefix.path.back() == '/');
  Check(!fuzz::HasDotSegment(prefix.path));
  Check((prefix.kind == HostKind::StrongWildcard || prefix.kind == HostKind::WeakWildcard) ==
        prefix.host.empty());
  for (char c : prefix.host) Check(!(c >= 'A' && c <= 'Z'));
  std::u16string widePath;
  Check(kernel::Utf8ToWide(prefix.path, widePath) && fuzz::IsPrintableWide(widePath));

  const std::string authority = "http://" + HostText(prefix) + ":" + std::to_string(prefix.port);
  CheckReparses(prefix, authority + fuzz::EncodePath(prefix.path));
  CheckReparses(prefix, authority + LightlyEncoded(prefix.path));
  CheckReparses(prefix, Upper(authority) + fuzz::EncodePath(prefix.path));
  CheckRouting(prefix);
  return 0;
}
