// error_log.cpp — one line per event, never waiting for the log.
#include "httpapi/engine/error_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "httpapi/engine/connection.h"
#include "httpapi/engine/request.h"

namespace httpapi {
namespace {

constexpr std::size_t kMaxLoggedRequestLine = 256;  // longer lines are cut, marked "..."

int g_fd = -1;
bool g_ownFd = false;         // opened here (not standard error)
bool g_regular = false;       // a regular file: writes don't wait on a reader
unsigned long long g_dropped = 0;

void AppendAddress(std::string& out, const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
    out += text;
  } else if (address != nullptr && address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
    out += '[';
    out += text;
    out += ']';
  } else {
    out += '?';
  }
  out += ':';
  out += std::to_string(port);
}

// Client bytes go into the log only as printable ASCII.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const bool cut = text.size() > kMaxLoggedRequestLine;
  if (cut) text = text.substr(0, kMaxLoggedRequestLine);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  if (cut) out += "...";
  out += '"';
}

void AppendTime(std::string& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_nsec / 1000000 % 1000));
  out += text;
}

// Whole or not at all: a line the log can't take now is counted instead.
bool WriteWhole(const std::string& line) noexcept {
  if (!g_regular) {
    pollfd p{g_fd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  }
  ssize_t n;
  do {
    n = write(g_fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

void Emit(const sockaddr* remote, const sockaddr* local, std::string_view requestLine, int status,
          std::string_view reason, std::string_view detail = {}) noexcept {
  if (g_fd < 0) return;
  try {
    std::string line;
    line.reserve(160 + requestLine.size());
    if (g_dropped > 0) {
      // First the news of what was lost, so the gap is visible where it is.
      std::string note;
      AppendTime(note);
      note += " error log: " + std::to_string(g_dropped) + " lines dropped\n";
      if (!WriteWhole(note)) {
        ++g_dropped;
        return;
      }
      g_dropped = 0;
    }
    AppendTime(line);
    line += " client=";
    AppendAddress(line, remote);
    line += " local=";
    AppendAddress(line, local);
    line += " request=";
    if (requestLine.empty()) {
      line += '-';
    } else {
      AppendQuoted(line, requestLine);
    }
    line += " status=";
    line += status == 0 ? std::string("-") : std::to_string(status);
    line += " reason=";
    if (detail.empty()) {
      AppendQuoted(line, reason);
    } else {
      std::string words(reason);
      words += detail;
      AppendQuoted(line, words);
    }
    line += '\n';
    if (!WriteWhole(line)) ++g_dropped;
  } catch (const std::exception&) {
    ++g_dropped;
  }
}

// The request line of what the connection is on: its protocol's request,
// or the first line of input not yet made one (a head that was refused).
std::string_view ConnectionRequestLine(const Connection& c) noexcept {
  const Request* r = c.protocol ? c.protocol->CurrentRequest(c) : nullptr;
  if (r != nullptr) return RequestLineOf(*r);
  const std::string_view line = FirstLineOf(std::string_view(InputData(c), InputSize(c)));
  return line.substr(0, std::min(line.size(), kMaxLoggedRequestLine + 1));
}

}  // namespace

void OpenErrorLog() noexcept {
  if (g_fd >= 0) return;
  const char* target = std::getenv("ECHO_ERROR_LOG");
  if (target == nullptr || *target == '\0') return;
  if (std::strcmp(target, "-") == 0) {
    g_fd = STDERR_FILENO;
    g_ownFd = false;
  } else {
    // O_NONBLOCK: a FIFO nobody reads must not hold up serving either.
    g_fd = open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
    if (g_fd < 0) {
      // ENXIO: a FIFO that no process has open for reading, which a
      // blocking open would wait on for ever.
      const int error = errno;
      std::fprintf(stderr, "echo-server: error log %s: %s; logging off\n", target,
                   error == ENXIO ? "a FIFO with no reader" : std::strerror(error));
      return;
    }
    g_ownFd = true;
  }
  struct stat info{};
  g_regular = fstat(g_fd, &info) == 0 && S_ISREG(info.st_mode);
}

void CloseErrorLog() noexcept {
  if (g_fd < 0) return;
  if (g_dropped > 0)
    std::fprintf(stderr, "echo-server: error log: %llu lines dropped\n", g_dropped);
  if (g_ownFd) close(g_fd);
  g_fd = -1;
  g_dropped = 0;
}

bool ErrorLogOpen() noexcept { return g_fd >= 0; }

void LogConnection(const Connection& c, int status, std::string_view reason, std::string_view detail) noexcept {
  if (g_fd < 0) return;
  Emit(&c.remote.any, &c.local.any, ConnectionRequestLine(c), status, reason, detail);
}

void LogRequest(const Connection& c, std::string_view requestLine, int status, std::string_view reason,
                std::string_view detail) noexcept {
  if (g_fd < 0) return;
  Emit(&c.remote.any, &c.local.any, requestLine, status, reason, detail);
}

void LogAddresses(const sockaddr* remote, const sockaddr* local, std::string_view reason) noexcept {
  Emit(remote, local, {}, 0, reason);
}

}  // namespace httpapi
