// listeners.cpp — URL prefix registration and the listening sockets behind it.
//
// The listening sockets are derived from the registered prefixes: every
// prefix names the addresses it needs, and ReconcileListeners opens what is
// missing and closes what nobody needs. On one port a wildcard address wins:
// 0.0.0.0:p already receives the connections for 127.0.0.1:p, and the kernel
// would refuse both at once, so a specific listener is replaced (after
// accepting its backlog) when a wildcard prefix arrives on its port, and
// comes back when the last wildcard prefix leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/queue.h"
#include "httpapi/engine/tls_config.h"
#include "httpapi/io/descriptors.h"

namespace httpapi {

ServerStatus ReconcileListeners(Queue& q);

namespace {

constexpr char kPortSharingVariable[] = "ECHO_REUSE_PORT";

// ECHO_REUSE_PORT: unset, empty or 0 is off, 1 on; anything else is
// refused rather than guessed at.
ServerStatus ReadPortSharing(bool* share, std::string& why) {
  const char* value = std::getenv(kPortSharingVariable);
  const std::string_view v = value != nullptr ? value : "";
  if (v.empty() || v == "0") {
    *share = false;
    return NO_ERROR;
  }
  if (v == "1") {
    *share = true;
    return NO_ERROR;
  }
  why = std::string(kPortSharingVariable) + " must be 1 (share the port with this user's other servers) or 0";
  return ERROR_INVALID_PARAMETER;
}

void AppendPrefixSockets(const UrlPrefix& p, std::vector<BindAddress>& out);

BindAddress MakeAddress(int family, const void* bytes, USHORT port, bool optional) {
  BindAddress a;
  a.family = family;
  std::memcpy(a.bytes.data(), bytes, family == AF_INET ? 4 : 16);
  a.port = port;
  a.optional = optional;
  return a;
}

void AppendPrefixAddresses(const UrlPrefix& p, std::vector<BindAddress>& out) {
  const std::size_t first = out.size();
  AppendPrefixSockets(p, out);
  for (std::size_t i = first; i < out.size(); ++i) out[i].secure = p.secure;
}

void AppendPrefixSockets(const UrlPrefix& p, std::vector<BindAddress>& out) {
  in_addr v4{};
  in6_addr v6{};
  if (p.kind == HostKind::IpLiteral) {
    if (inet_pton(AF_INET, p.host.c_str(), &v4) == 1) {
      out.push_back(MakeAddress(AF_INET, &v4, p.port, false));
    } else if (inet_pton(AF_INET6, p.host.c_str(), &v6) == 1) {
      out.push_back(MakeAddress(AF_INET6, &v6, p.port, false));
    }
    return;
  }
  if (p.kind == HostKind::Name && p.host == "localhost") {
    v4.s_addr = htonl(INADDR_LOOPBACK);
    out.push_back(MakeAddress(AF_INET, &v4, p.port, false));
    out.push_back(MakeAddress(AF_INET6, &in6addr_loopback, p.port, true));
    return;
  }
  // Wildcards and other names: the Host header decides, so listen everywhere.
  v4.s_addr = htonl(INADDR_ANY);
  out.push_back(MakeAddress(AF_INET, &v4, p.port, false));
  out.push_back(MakeAddress(AF_INET6, &in6addr_any, p.port, true));
}

std::vector<BindAddress> DesiredAddresses(const Queue& q) {
  std::vector<BindAddress> all;
  for (const Registration& r : q.endpoints.registrations) AppendPrefixAddresses(r.prefix, all);
  std::vector<BindAddress> desired;
  for (const BindAddress& a : all) {
    auto same = std::find_if(desired.begin(), desired.end(),
                             [&](const BindAddress& d) { return d.SameSocket(a); });
    if (same != desired.end()) {
      same->optional = same->optional && a.optional;
      same->secure = same->secure || a.secure;
      continue;
    }
    desired.push_back(a);
  }
  // A specific address under a wildcard of its family and port is served by it.
  std::erase_if(desired, [&](const BindAddress& d) {
    if (d.IsWildcard()) return false;
    return std::any_of(desired.begin(), desired.end(), [&](const BindAddress& w) {
      return w.IsWildcard() && w.family == d.family && w.port == d.port;
    });
  });
  return desired;
}

socklen_t FillSockaddr(const BindAddress& a, sockaddr_storage& storage) noexcept {
  std::memset(&storage, 0, sizeof storage);
  if (a.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    std::memcpy(&sin->sin_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  std::memcpy(&sin6->sin6_addr, a.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

ServerStatus StatusFromBindErrno(int error) noexcept {
  if (error == EADDRINUSE) return ERROR_SHARING_VIOLATION;
  if (error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
  return StatusFromErrno(error);
}

// 0 and *fd, or the errno of the step that failed.
int OpenListeningSocket(const BindAddress& a, bool sharePort, int* fd) noexcept {
  int s = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  int on = 1;
  // SO_REUSEADDR lets a restart bind while old connections sit in TIME_WAIT.
  // SO_REUSEPORT only when the operator asks for it (ECHO_REUSE_PORT=1): it
  // lets servers of the same user share the port, the kernel spreading new
  // connections across them; without it a port in use stays an error.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sharePort && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    int error = errno;
    close(s);
    return error;
  }
  if (a.family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage storage;
  socklen_t length = FillSockaddr(a, storage);
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(s, kListenBacklog) != 0) {
    int error = errno;
    close(s);
    return error;
  }
  *fd = s;
  return 0;
}

ServerStatus OpenListener(Queue& q, const BindAddress& a) {
  auto l = std::make_unique<Listener>();
  int error = OpenListeningSocket(a, q.endpoints.sharePort, &l->fd);
  if (error != 0) {
    bool unavailable = error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
    return a.optional && unavailable ? NO_ERROR : StatusFromBindErrno(error);
  }
  l->address = a;
  l->token = kListenerTokenBit | q.endpoints.nextListenerSerial++;
  l->paused = q.endpoints.listenersPaused;
  if (!q.poller.Add(l->fd, l->token, q.endpoints.listenersPaused ? 0u : kPollListen)) {
    ServerStatus status = StatusFromErrno(errno);
    close(l->fd);
    return status;
  }
  try {
    q.endpoints.listeners.push_back(std::move(l));
  } catch (const std::exception&) {
    q.poller.Remove(l->fd);
    close(l->fd);
    throw;
  }
  return NO_ERROR;
}

// Connections already in the backlog were promised service: take them in
// before the socket goes.
void RetireListener(Queue& q, Listener& l) noexcept {
  try {
    while (!l.paused && AcceptConnections(q, l) > 0) {
    }
  } catch (const std::exception&) {
  }
  q.poller.Remove(l.fd);
  close(l.fd);
  l.fd = -1;
}

bool SamePrefix(const UrlPrefix& a, const UrlPrefix& b) noexcept {
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
  return a.kind == b.kind && a.host == b.host && a.port == b.port &&
         std::equal(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

void RebuildRouting(Queue& q) {
  q.endpoints.prefixes.clear();
  q.endpoints.hostPrefixes.clear();
  for (const Registration& r : q.endpoints.registrations) {
    q.endpoints.prefixes.push_back(r.prefix);
    q.endpoints.hostPrefixes.push_back(r.prefix);
    q.endpoints.hostPrefixes.back().path.assign(1, '/');
  }
}

}  // namespace

RequestError RouteRequest(const Endpoints& e, const CookedTarget& cooked, USHORT localPort) noexcept {
  if (MatchPrefix(e.prefixes, cooked.host, localPort, cooked.path) >= 0) return RequestError::None;
  // Nobody serves this host at all: 400; someone does, but not this path: 404.
  const bool hostKnown = MatchPrefix(e.hostPrefixes, cooked.host, localPort, "/") >= 0;
  return hostKnown ? RequestError::NoSuchPath : RequestError::NoSuchHost;
}

bool BindAddress::IsWildcard() const noexcept {
  std::size_t n = family == AF_INET ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](unsigned char b) { return b == 0; });
}

bool BindAddress::SameSocket(const BindAddress& other) const noexcept {
  return family == other.family && port == other.port && bytes == other.bytes;
}

ServerStatus ReconcileListeners(Queue& q) {
  std::vector<BindAddress> desired = DesiredAddresses(q);
  // Close first: a wildcard can only bind once the specific sockets it
  // replaces are gone.
  for (auto& l : q.endpoints.listeners) {
    bool keep = std::any_of(desired.begin(), desired.end(),
                            [&](const BindAddress& d) { return d.SameSocket(l->address); });
    if (!keep) RetireListener(q, *l);
  }
  std::erase_if(q.endpoints.listeners, [](const std::unique_ptr<Listener>& l) { return l->fd < 0; });
  for (const BindAddress& d : desired) {
    bool have = std::any_of(q.endpoints.listeners.begin(), q.endpoints.listeners.end(),
                            [&](const std::unique_ptr<Listener>& l) { return l->address.SameSocket(d); });
    if (have) continue;
    ServerStatus status = OpenListener(q, d);
    if (status != NO_ERROR) return status;
  }
  return NO_ERROR;
}

int AcceptConnections(Queue& q, Listener& l) {
  int accepted = 0;
  for (int i = 0; i < kMaxAcceptsPerEvent; ++i) {
    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        PauseListeners(q);
      break;
    }
    if (InCallerReserve(fd)) {
      // Full but for the caller's reserve: this client is turned away, the
      // rest wait in the backlog until a connection closes.
      if (ErrorLogOpen()) {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        (void)getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
        LogAddresses(reinterpret_cast<sockaddr*>(&remote), reinterpret_cast<sockaddr*>(&local),
                     "no descriptor left outside the caller's reserve: client turned away");
      }
      close(fd);
      PauseListeners(q);
      break;
    }
    (void)AdoptConnection(q, l, fd, remote, remoteLength);  // closes the socket when it fails
    ++accepted;
  }
  return accepted;
}

void CloseAllListeners(Queue& q) noexcept {
  for (auto& l : q.endpoints.listeners) {
    if (l->fd < 0) continue;
    q.poller.Remove(l->fd);
    close(l->fd);
    l->fd = -1;
  }
  q.endpoints.listeners.clear();
}

ServerStatus AddRegistration(Queue& q, std::u16string text, const UrlPrefix& prefix) {
  q.endpoints.refusal.clear();
  if (ServerStatus setting = ReadPortSharing(&q.endpoints.sharePort, q.endpoints.refusal); setting != NO_ERROR)
    return setting;
  for (const Registration& r : q.endpoints.registrations)
    if (SamePrefix(r.prefix, prefix) && r.prefix.secure == prefix.secure) return ERROR_ALREADY_EXISTS;
  std::shared_ptr<TlsPort> tls;
  ServerStatus prepared = PrepareTlsPort(q.endpoints, prefix, &tls, q.endpoints.refusal);
  if (prepared != NO_ERROR) return prepared;
  q.endpoints.registrations.push_back({std::move(text), prefix});
  ServerStatus status = NO_ERROR;
  try {
    RebuildRouting(q);
    status = ReconcileListeners(q);
  } catch (const std::exception&) {
    status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (status == ERROR_SHARING_VIOLATION && q.endpoints.sharePort)
    q.endpoints.refusal = "port " + std::to_string(prefix.port) +
                          " is in use by a program that doesn't share it (with " + kPortSharingVariable +
                          "=1 only servers of the same user that all set it share a port)";
  if (status != NO_ERROR) {
    // Back to exactly the listeners we had: nothing of this prefix stays.
    q.endpoints.registrations.pop_back();
    RebuildRouting(q);
    (void)ReconcileListeners(q);
  } else if (tls) {
    // Connections already open keep the certificates they were given.
    AnnounceTlsPort(*tls);
    q.endpoints.tlsPorts[prefix.port] = std::move(tls);
  }
  return status;
}

ServerStatus RemoveRegistration(Queue& q, std::u16string_view text) {
  auto it = std::find_if(q.endpoints.registrations.begin(), q.endpoints.registrations.end(),
                         [&](const Registration& r) { return r.text == text; });
  if (it == q.endpoints.registrations.end()) return ERROR_FILE_NOT_FOUND;
  const USHORT port = it->prefix.port;
  q.endpoints.registrations.erase(it);
  if (std::none_of(q.endpoints.registrations.begin(), q.endpoints.registrations.end(),
                   [&](const Registration& r) { return r.prefix.secure && r.prefix.port == port; }))
    q.endpoints.tlsPorts.erase(port);
  RebuildRouting(q);
  // A specific listener coming back after its wildcard left can only fail
  // if someone else took the port meanwhile; the removal itself stands.
  (void)ReconcileListeners(q);
  return NO_ERROR;
}

// Out of descriptors: accepting again at once would spin on EMFILE. A
// connection closing frees one; the timer covers descriptors freed elsewhere.
void PauseListeners(Queue& q) noexcept {
  for (auto& l : q.endpoints.listeners) {
    if (l->paused) continue;
    if (q.poller.Modify(l->fd, l->token, 0)) l->paused = true;
  }
  q.endpoints.listenersPaused = true;
  q.endpoints.listenersResumeAt = NowMillis() + kListenerPauseMillis;
}

void ResumeListeners(Queue& q) noexcept {
  if (!q.endpoints.listenersPaused) return;
  q.endpoints.listenersPaused = false;
  q.endpoints.listenersResumeAt = 0;
  for (auto& l : q.endpoints.listeners) {
    if (!l->paused) continue;
    if (q.poller.Modify(l->fd, l->token, kPollListen)) l->paused = false;
  }
}

}  // namespace httpapi
