// http1_response.cpp — the caller's answer as an HTTP/1.x head: the status
// line, the caller's fields, and the framing lines. The plan (request.h)
// has decided what the answer is; this writes it.
#include <time.h>

#include <cstdio>

#include "httpapi/engine/http1.h"

namespace httpapi {
namespace {

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// "Date: <IMF-fixdate>\r\n", formatted once per second at most, and by
// hand: the locale must not get to translate day and month names.
std::string_view DateLine() noexcept {
  static char cached[96] = "";
  static std::size_t length = 0;
  static time_t cachedSecond = -1;
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now, &t);
    const int n = std::snprintf(cached, sizeof cached, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900,
                                t.tm_hour, t.tm_min, t.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {cached, length};
}

}  // namespace

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[20];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(digits + n, sizeof digits - n);
}

void AppendHex(std::string& out, std::uint64_t value) {
  char digits[16];
  std::size_t n = sizeof digits;
  do {
    digits[--n] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value != 0);
  out.append(digits + n, sizeof digits - n);
}

void AppendStatusLine(std::string& out, int code, std::string_view reason) {
  out += "HTTP/1.1 ";
  AppendDecimal(out, static_cast<std::uint64_t>(code));
  out += ' ';
  out += reason.empty() ? ReasonPhrase(code) : reason;
  out += "\r\n";
}

void AppendDate(std::string& out) { out += DateLine(); }

std::string_view DateValue() noexcept {
  constexpr std::string_view kName = "Date: ";
  const std::string_view line = DateLine();
  if (line.size() < kName.size() + 2) return {};
  return line.substr(kName.size(), line.size() - kName.size() - 2);
}

void WriteResponseHead(const Connection& c, const Http1Connection& h, Http1Request& req, const ResponsePlan& plan,
                       std::string& head) {
  // How the body is delimited.
  if (plan.interim) {
    // Nothing may follow a 1xx given as the answer: the client would take it
    // for the final answer to this request.
    req.framing = ResponseFraming::NoBody;
    req.framingBroken = true;
  } else if (plan.noBody) {
    req.framing = ResponseFraming::NoBody;
  } else if (plan.length >= 0) {
    req.framing = ResponseFraming::Length;
  } else if (req.minorVersion >= 1) {
    req.framing = ResponseFraming::Chunked;
  } else {
    req.framing = ResponseFraming::UntilClose;
  }
  const HTTP_RESPONSE& response = *plan.response;
  head.clear();
  head.reserve(256);  // one allocation at most, for the common head
  AppendStatusLine(head, plan.code,
                   response.ReasonLength > 0 ? std::string_view(response.pReason, response.ReasonLength)
                                             : std::string_view());
  ForEachField(response, [&](std::string_view name, std::string_view value) { AppendLine(head, name, value); });
  if (!plan.dateGiven) AppendDate(head);
  if (plan.announceLength) {
    head += "Content-Length: ";
    AppendDecimal(head, static_cast<std::uint64_t>(plan.length));
    head += "\r\n";
  }
  if (req.framing == ResponseFraming::Chunked) head += "Transfer-Encoding: chunked\r\n";
  if (!KeepAlive(c, h)) {
    head += "Connection: close\r\n";
  } else if (req.minorVersion == 0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
}

}  // namespace httpapi
