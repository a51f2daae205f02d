// registrations.h — what a queue serves: the URL prefixes registered on it,
// the routing made of them, the listening sockets they need, and the
// certificates of its https ports (tls_config.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "httpapi/codec/url.h"
#include "httpapi/io/clock.h"

namespace httpapi {

struct BindAddress {
  int family = 0;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};    // in_addr in the first 4 for AF_INET
  USHORT port = 0;
  bool optional = false;                    // the IPv6 half of localhost / wildcards
  bool secure = false;                      // https: connections speak TLS
  bool IsWildcard() const noexcept;
  bool SameSocket(const BindAddress& other) const noexcept;  // family, bytes, port
};

struct Listener {
  std::uint64_t token = 0;    // poller token: kListenerTokenBit | serial
  BindAddress address;
  int fd = -1;
  bool paused = false;        // out of descriptors: not polled until one frees up
};
constexpr std::uint64_t kListenerTokenBit = std::uint64_t{1} << 63;

struct Registration {
  std::u16string text;        // exactly as the caller registered it
  UrlPrefix prefix;
};

class TlsPort;

struct Endpoints {
  std::vector<Registration> registrations;
  std::vector<UrlPrefix> prefixes;      // parallel to registrations, for MatchPrefix
  std::vector<UrlPrefix> hostPrefixes;  // the same with path "/": does any host match?
  std::vector<std::unique_ptr<Listener>> listeners;
  std::uint64_t nextListenerSerial = 1;
  bool listenersPaused = false;
  Millis listenersResumeAt = 0;
  std::map<USHORT, std::shared_ptr<TlsPort>> tlsPorts;  // the certificates of each https port
  std::string refusal;                  // why the last registration failed, when more is known than its status
  bool sharePort = false;               // ECHO_REUSE_PORT=1: listeners get SO_REUSEPORT
};

// Routes a cooked target to the registered prefixes: None, or why nobody
// serves it (NoSuchHost: no prefix has the host; NoSuchPath: none the path).
RequestError RouteRequest(const Endpoints& e, const CookedTarget& cooked, USHORT localPort) noexcept;

}  // namespace httpapi
