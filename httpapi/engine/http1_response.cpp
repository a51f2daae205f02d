// http1_response.cpp — the status line, headers and framing of an HTTP/1.x
// response. The caller's texts were checked at the API boundary.
#include <time.h>

#include <cstdio>

#include "httpapi/engine/http1.h"

namespace httpapi {
namespace {

std::string_view View(const HTTP_KNOWN_HEADER& h) noexcept {
  return h.RawValueLength == 0 ? std::string_view() : std::string_view(h.pRawValue, h.RawValueLength);
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// How the body is delimited, and the header lines that say so.
void ChooseFraming(Http1Request& req, int code, ULONG flags, std::uint64_t bodyBytes,
                   std::string_view lengthText, std::uint64_t givenLength, bool chunkedGiven,
                   std::string& lines) {
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  const bool lengthKnown = !lengthText.empty() || (last && !chunkedGiven);
  const std::uint64_t length = lengthText.empty() ? bodyBytes : givenLength;
  if (code < 200) {
    // The client reads a 1xx as interim and waits on for the final answer,
    // which would then be the next request's: nothing may follow it.
    req.framing = ResponseFraming::NoBody;
    req.framingBroken = true;
  } else if (code == 204 || code == 304) {
    req.framing = ResponseFraming::NoBody;
  } else if (req.request.verb == HttpVerbHEAD) {
    // The headers a GET would get, without the body.
    req.framing = ResponseFraming::NoBody;
    if (lengthKnown) {
      lines += "Content-Length: ";
      AppendDecimal(lines, length);
      lines += "\r\n";
    }
  } else if (lengthKnown) {
    req.framing = ResponseFraming::Length;
    req.responseLeft = length;
    lines += "Content-Length: ";
    AppendDecimal(lines, length);
    lines += "\r\n";
  } else if (req.minorVersion >= 1) {
    req.framing = ResponseFraming::Chunked;
    lines += "Transfer-Encoding: chunked\r\n";
  } else {
    req.framing = ResponseFraming::UntilClose;
  }
}

// The known headers except those the engine writes itself, then the unknown ones.
void AppendCallersHeaders(const HTTP_RESPONSE& response, std::string& head) {
  const auto& known = response.Headers.KnownHeaders;
  for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
    if (id == HttpHeaderConnection || id == HttpHeaderTransferEncoding || id == HttpHeaderContentLength)
      continue;
    if (known[id].RawValueLength > 0) AppendLine(head, ResponseHeaderName(id), View(known[id]));
  }
  for (USHORT i = 0; i < response.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = response.Headers.pUnknownHeaders[i];
    AppendLine(head, std::string_view(h.pName, h.NameLength),
               h.RawValueLength == 0 ? std::string_view() : std::string_view(h.pRawValue, h.RawValueLength));
  }
}

}  // namespace

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void AppendHex(std::string& out, std::uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void AppendStatusLine(std::string& out, int code, std::string_view reason) {
  out += "HTTP/1.1 ";
  AppendDecimal(out, static_cast<std::uint64_t>(code));
  out += ' ';
  out += reason.empty() ? ReasonPhrase(code) : reason;
  out += "\r\n";
}

// IMF-fixdate, formatted once per second at most, and by hand: the locale
// must not get to translate day and month names.
void AppendDate(std::string& out) {
  static char cached[96] = "";
  static time_t cachedSecond = -1;
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now, &t);
    std::snprintf(cached, sizeof cached, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                  kDays[t.tm_wday % 7], t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    cachedSecond = now;
  }
  out += cached;
}

ServerStatus BuildResponseHead(const Connection& c, Http1Request& req, const HTTP_RESPONSE& response,
                               ULONG flags, std::uint64_t bodyBytes, std::string& head) {
  const auto& known = response.Headers.KnownHeaders;
  const std::string_view lengthText = View(known[HttpHeaderContentLength]);
  std::uint64_t givenLength = 0;
  for (char ch : lengthText) givenLength = givenLength * 10 + static_cast<std::uint64_t>(ch - '0');
  const bool chunkedGiven = !View(known[HttpHeaderTransferEncoding]).empty();

  std::string framingLines;
  ChooseFraming(req, response.StatusCode, flags, bodyBytes, lengthText, givenLength, chunkedGiven,
                framingLines);
  if ((flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) || ListHasToken(View(known[HttpHeaderConnection]), "close"))
    req.closeAsked = true;

  head.clear();
  AppendStatusLine(head, response.StatusCode,
                   response.ReasonLength > 0 ? std::string_view(response.pReason, response.ReasonLength)
                                             : std::string_view());
  AppendCallersHeaders(response, head);
  if (known[HttpHeaderDate].RawValueLength == 0) AppendDate(head);
  head += framingLines;
  if (!KeepAlive(c)) {
    head += "Connection: close\r\n";
  } else if (req.minorVersion == 0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return NO_ERROR;
}

}  // namespace httpapi
