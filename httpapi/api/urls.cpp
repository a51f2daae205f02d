// urls.cpp — registering and removing URL prefixes. A prefix refused says
// why on standard error, in words; standard output is the caller's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "httpapi/api/boundary.h"
#include "httpapi/io/descriptors.h"
#include "kernel/text.h"

using namespace httpapi;

namespace {

// The port digits of "scheme://host:port/...", for a prefix that failed to
// parse: whether they name a number outside 1-65535.
bool PortOutOfRange(std::string_view url) noexcept {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.find(']', colon) != std::string_view::npos) return false;
  const std::string_view digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 18) return !digits.empty();
  unsigned long long value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value == 0 || value > 65535;
}

// `known`: the engine's own words (a TLS binding's file and what is wrong
// with it), which win over those a status gives.
void SayWhyRefused(std::u16string_view text, const UrlPrefix& prefix, ServerStatus status,
                   std::string_view known) noexcept {
  std::string url;
  if (!kernel::WideToUtf8(text, url)) return;
  std::string why;
  try {
    if (!known.empty()) status = NO_ERROR;
    switch (status) {
      case NO_ERROR:
        why = known;
        break;
      case ERROR_INVALID_PARAMETER:
        why = PortOutOfRange(url) ? "the port is out of range (1-65535)"
                                  : "not a URL prefix (expected http[s]://host:port/path/, host a name, an IP "
                                    "address, [IPv6], + or *)";
        break;
      case ERROR_ALREADY_EXISTS:
        why = "given twice";
        break;
      case ERROR_SHARING_VIOLATION:
        why = "port " + std::to_string(prefix.port) + " is in use by another program";
        break;
      case ERROR_ACCESS_DENIED:
        why = "port " + std::to_string(prefix.port) +
              " is not permitted: ports below 1024 need root or the CAP_NET_BIND_SERVICE capability";
        break;
      default:
        why = "status " + std::to_string(status);
        break;
    }
  } catch (const std::exception&) {
    return;
  }
  // Client bytes never get here, only the operator's own text: but a
  // control character in it would still disturb the terminal.
  for (char& ch : url)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  std::fprintf(stderr, "echo-server: %s: %s\n", url.c_str(), why.c_str());
}

// With the open-file limit this low, every client would land in the
// caller's reserve and be turned away: the operator should know at once.
void WarnIfNoRoomForClients(Queue& q) noexcept {
  if (q.descriptorsChecked) return;
  q.descriptorsChecked = true;
  const int probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const bool room = probe >= 0 && !InCallerReserve(probe);
  if (probe >= 0) close(probe);
  if (!room)
    std::fprintf(stderr,
                 "echo-server: warning: the open-file limit leaves no descriptor for a client; "
                 "raise it (ulimit -n) or no request can be served\n");
}

}  // namespace

ServerStatus HttpAddUrl(HANDLE requestQueue, PCWSTR fullyQualifiedUrl, PVOID reserved) noexcept {
  EndOutputTurn();  // not serving: what a turn gathered goes out before anything this says
  return AtQueue(requestQueue, fullyQualifiedUrl != nullptr && reserved == nullptr, [&](Queue& q) {
    std::u16string text(fullyQualifiedUrl, kernel::WideLength(fullyQualifiedUrl));
    UrlPrefix prefix;
    ServerStatus status = ParseUrlPrefix(text, prefix);
    if (status == NO_ERROR) status = AddRegistration(q, text, prefix);
    if (status != NO_ERROR) {
      SayWhyRefused(text, prefix, status, q.endpoints.refusal);
      return status;
    }
    WarnIfNoRoomForClients(q);
    return NO_ERROR;
  });
}

ServerStatus HttpRemoveUrl(HANDLE requestQueue, PCWSTR fullyQualifiedUrl) noexcept {
  EndOutputTurn();
  return AtQueue(requestQueue, fullyQualifiedUrl != nullptr, [&](Queue& q) {
    return RemoveRegistration(q, std::u16string_view(fullyQualifiedUrl, kernel::WideLength(fullyQualifiedUrl)));
  });
}
