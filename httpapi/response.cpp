// response.cpp — the status line, headers and framing of a response.
#include <time.h>

#include <cstring>

#include "httpapi/engine.h"
#include "httpapi/codec/chars.h"

namespace httpapi {
namespace {

// Response header ids 20..29; 0..19 are shared with requests.
constexpr std::string_view kResponseOnlyNames[HttpHeaderResponseMaximum - 20] = {
    "Accept-Ranges", "Age", "ETag", "Location", "Proxy-Authenticate",
    "Retry-After", "Server", "Set-Cookie", "Vary", "WWW-Authenticate"};

bool ValidText(PCSTR text, USHORT length) noexcept {
  return length == 0 || (text != nullptr && !HasForbiddenByte(text, length));
}

std::string_view View(const HTTP_KNOWN_HEADER& h) noexcept {
  return h.RawValueLength == 0 ? std::string_view() : std::string_view(h.pRawValue, h.RawValueLength);
}

// Content-Length as 1-19 digits, so it can't overflow 64 bits.
bool ParseLength(std::string_view text, std::uint64_t* value) noexcept {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  *value = v;
  return true;
}

// The caller's texts go on the wire as they are, so nothing in them may end
// a line or smuggle in a header of its own.
ServerStatus ValidateResponse(const HTTP_RESPONSE& r) noexcept {
  if (r.StatusCode < 100 || r.StatusCode > 999) return ERROR_INVALID_PARAMETER;
  if (!ValidText(r.pReason, r.ReasonLength)) return ERROR_INVALID_PARAMETER;
  if (r.Headers.TrailerCount != 0) return ERROR_INVALID_PARAMETER;
  for (const HTTP_KNOWN_HEADER& h : r.Headers.KnownHeaders)
    if (!ValidText(h.pRawValue, h.RawValueLength)) return ERROR_INVALID_PARAMETER;
  if (r.Headers.UnknownHeaderCount > 0 && r.Headers.pUnknownHeaders == nullptr)
    return ERROR_INVALID_PARAMETER;
  for (USHORT i = 0; i < r.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = r.Headers.pUnknownHeaders[i];
    if (h.NameLength == 0 || h.pName == nullptr || !ValidText(h.pRawValue, h.RawValueLength))
      return ERROR_INVALID_PARAMETER;
    std::string_view name(h.pName, h.NameLength);
    for (char ch : name)
      if (!IsTokenChar(ch)) return ERROR_INVALID_PARAMETER;
    // Framing belongs to the known slots, where the engine can check it.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection"))
      return ERROR_INVALID_PARAMETER;
  }
  return NO_ERROR;
}

void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The framing headers the caller gave, already checked.
struct Framing {
  std::string_view lengthText;
  std::uint64_t length = 0;
  std::string_view coding;
};

// How the body is delimited, and the header lines that say so.
void ChooseFraming(Connection& c, int code, ULONG flags, std::uint64_t bodyBytes,
                   const Framing& given, std::string& lines) {
  Request& req = c.req;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  const bool lengthKnown = !given.lengthText.empty() || (last && given.coding.empty());
  const std::uint64_t length = given.lengthText.empty() ? bodyBytes : given.length;
  if (code < 200) {
    // The client reads a 1xx as interim and waits on for the final answer,
    // which would then be the next request's: nothing may follow it.
    req.framing = ResponseFraming::NoBody;
    c.closeAfter = true;
  } else if (code == 204 || code == 304) {
    req.framing = ResponseFraming::NoBody;
  } else if (req.verb == HttpVerbHEAD) {
    // The headers a GET would get, without the body.
    req.framing = ResponseFraming::NoBody;
    if (lengthKnown) AppendLine(lines, "Content-Length", std::to_string(length));
  } else if (lengthKnown) {
    req.framing = ResponseFraming::Length;
    req.responseLeft = length;
    AppendLine(lines, "Content-Length", std::to_string(length));
  } else if (req.parsed.minorVersion >= 1) {
    req.framing = ResponseFraming::Chunked;
    lines += "Transfer-Encoding: chunked\r\n";
  } else {
    // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
    req.framing = ResponseFraming::UntilClose;
    c.closeAfter = true;
  }
}

void DecideConnection(Connection& c, ULONG flags, std::string_view callersConnection) noexcept {
  const Request& req = c.req;
  if (!req.semantics.keepAlive || (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) || PeerHasFinished(c) ||
      ListHasToken(callersConnection, "close"))
    c.closeAfter = true;
  // The client waits for a 100 that never came: it may or may not send the
  // body now, so the connection can't be trusted for another request.
  if (req.semantics.expectContinue && !req.continueSent && !req.bodyDone) c.closeAfter = true;
  // More unread body than the engine drops before the next request: the
  // connection will close after this answer, so the answer says so.
  if (!req.bodyDone && req.semantics.framing == BodyFraming::Length && req.bodyLeft > kMaxDiscardBodyBytes)
    c.closeAfter = true;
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

bool HasForbiddenByte(const char* text, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return true;
  return false;
}

std::string_view ResponseHeaderName(int id) noexcept {
  if (id >= 0 && id < 20) return RequestHeaderName(id);
  if (id >= 20 && id < HttpHeaderResponseMaximum) return kResponseOnlyNames[id - 20];
  return {};
}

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

ServerStatus BuildResponseHead(Connection& c, const HTTP_RESPONSE& response, ULONG flags,
                               std::uint64_t bodyBytes, std::string& head) {
  ServerStatus status = ValidateResponse(response);
  if (status != NO_ERROR) return status;
  const auto& known = response.Headers.KnownHeaders;
  Framing framing;
  framing.lengthText = View(known[HttpHeaderContentLength]);
  framing.coding = View(known[HttpHeaderTransferEncoding]);
  if (!framing.lengthText.empty() && !ParseLength(framing.lengthText, &framing.length))
    return ERROR_INVALID_PARAMETER;
  if (!framing.coding.empty() &&
      (!EqualsIgnoreCase(framing.coding, "chunked") || !framing.lengthText.empty()))
    return ERROR_INVALID_PARAMETER;

  std::string framingLines;
  ChooseFraming(c, response.StatusCode, flags, bodyBytes, framing, framingLines);
  DecideConnection(c, flags, View(known[HttpHeaderConnection]));

  head = "HTTP/1.1 ";
  AppendDecimal(head, response.StatusCode);
  head += ' ';
  head += response.ReasonLength > 0 ? std::string_view(response.pReason, response.ReasonLength)
                                    : ReasonPhrase(response.StatusCode);
  head += "\r\n";
  AppendCallersHeaders(response, head);
  if (known[HttpHeaderDate].RawValueLength == 0) AppendDate(head);
  head += framingLines;
  if (c.closeAfter) {
    head += "Connection: close\r\n";
  } else if (c.req.parsed.minorVersion == 0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return NO_ERROR;
}

}  // namespace httpapi
