// parse.cpp — the request head: finding its end, the request line, the
// header fields, and the few fields the engine acts on.
#include "httpapi/codec/head.h"

#include <cstring>
#include <new>

#include "httpapi/limits.h"
#include "httpapi/codec/chars.h"
#include "httpapi/codec/url.h"

namespace httpapi {
namespace {

using detail::EqualsIgnoreCase;
using detail::IsBlank;
using detail::IsTokenChar;

constexpr int kBadRequest = 400;

enum class HeadScan { Found, Incomplete, BareLf, LineTooLong, HeadTooLong };

// Finds the blank line that ends the head. The outcome depends only on the
// bytes up to the first line end that settles it, so it is the same however
// the bytes were split across reads. A bare LF is answered at once: a client
// that ends lines that way would otherwise wait for the timeout.
HeadScan ScanHead(std::string_view data, std::size_t start, std::size_t* headEnd) noexcept {
  const std::size_t n = data.size() < kMaxRequestHeadBytes ? data.size() : kMaxRequestHeadBytes;
  std::size_t lineStart = start;
  bool requestLineEnded = false;
  while (lineStart < n) {
    const void* hit = std::memchr(data.data() + lineStart, '\n', n - lineStart);
    if (hit == nullptr) break;
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    if (lf == lineStart || data[lf - 1] != '\r') return HeadScan::BareLf;
    if (lf == lineStart + 1 && requestLineEnded) {
      *headEnd = lf + 1;
      return HeadScan::Found;
    }
    requestLineEnded = true;
    lineStart = lf + 1;
  }
  if (data.size() < kMaxRequestHeadBytes) return HeadScan::Incomplete;
  return requestLineEnded ? HeadScan::HeadTooLong : HeadScan::LineTooLong;
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT. 0 and the minor version, or the
// answer: 505 for a well-formed version we don't speak, 400 for anything else
// (lower-case "http", "HTTP/1.10", trailing blanks).
int ParseVersion(std::string_view text, USHORT* minor) noexcept {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return kBadRequest;
  char major = text[5], minorDigit = text[7];
  if (major < '0' || major > '9' || minorDigit < '0' || minorDigit > '9') return kBadRequest;
  if (major != '1' || minorDigit > '1') return 505;
  *minor = static_cast<USHORT>(minorDigit - '0');
  return 0;
}

// request-line = method SP request-target SP HTTP-version, exactly one space
// each. The target is visible ASCII only: raw bytes >= 0x80 and controls never
// reach the URL code or the console.
int ParseRequestLine(std::string_view line, RequestHead& head) noexcept {
  std::size_t i = 0;
  while (i < line.size() && IsTokenChar(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') return kBadRequest;
  head.method = line.substr(0, i);
  std::size_t targetStart = ++i;
  while (i < line.size() && line[i] > 0x20 && line[i] < 0x7f) ++i;
  if (i == targetStart || i == line.size() || line[i] != ' ') return kBadRequest;
  head.target = line.substr(targetStart, i - targetStart);
  return ParseVersion(line.substr(i + 1), &head.minorVersion);
}

// field-line = field-name ":" OWS field-value OWS. No blank before the colon
// (a proxy might read the name differently) and no obs-fold; the value may
// hold HTAB, SP, visible ASCII and obs-text, nothing else.
int ParseFieldLine(std::string_view line, HeaderField& field) noexcept {
  std::size_t i = 0;
  while (i < line.size() && IsTokenChar(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return kBadRequest;
  field.name = line.substr(0, i);
  std::string_view value = line.substr(i + 1);
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return kBadRequest;
  }
  field.value = detail::TrimBlanks(value);
  return 0;
}

// Parses the lines of a head whose end has been found; every line ends in
// CRLF (ScanHead made sure of it).
int ParseHeadLines(std::string_view text, RequestHead& head) {
  std::size_t end = text.find("\r\n");
  int status = ParseRequestLine(text.substr(0, end), head);
  if (status != 0) return status;
  std::size_t pos = end + 2;
  while (pos < text.size()) {
    end = text.find("\r\n", pos);
    if (end == pos) break;  // the blank line
    HeaderField field;
    status = ParseFieldLine(text.substr(pos, end - pos), field);
    if (status != 0) return status;
    head.fields.push_back(field);
    pos = end + 2;
  }
  return 0;
}

// Content-Length = 1*DIGIT, possibly repeated as a list or in several
// fields; all copies must agree, or two parties could frame the body
// differently. Capped at 2^63 - 1 so it fits every signed file offset.
int CollectContentLength(const HeaderField& field, bool* seen, std::uint64_t* length) noexcept {
  detail::ListCursor cursor(field.value);
  std::string_view element;
  while (cursor.Next(element)) {
    if (element.empty()) return kBadRequest;
    std::uint64_t value = 0;
    for (char c : element) {
      if (c < '0' || c > '9') return kBadRequest;
      if (value > (INT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return kBadRequest;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (*seen && value != *length) return kBadRequest;
    *seen = true;
    *length = value;
  }
  return 0;
}

// Transfer-Encoding lists codings in the order applied; we decode only
// chunked, and it must come last (and once), or the body has no end.
int CollectTransferCodings(const HeaderField& field, bool* chunkedLast) noexcept {
  detail::ListCursor cursor(field.value);
  std::string_view coding;
  while (cursor.Next(coding)) {
    if (coding.empty()) return kBadRequest;
    if (!EqualsIgnoreCase(coding, "chunked")) return 501;  // also anything after chunked
    if (*chunkedLast) return kBadRequest;  // chunked must not be applied twice
    *chunkedLast = true;
  }
  return 0;
}

// Connection options are tokens in any case; "close" wins wherever it is.
void CollectConnectionOptions(const HeaderField& field, bool* close, bool* keepAlive) noexcept {
  detail::ListCursor cursor(field.value);
  std::string_view option;
  while (cursor.Next(option)) {
    if (EqualsIgnoreCase(option, "close")) *close = true;
    if (EqualsIgnoreCase(option, "keep-alive")) *keepAlive = true;
  }
}

struct FieldSummary {
  int hostCount = 0;
  std::string_view host;
  bool lengthSeen = false;
  std::uint64_t length = 0;
  bool codingSeen = false;
  bool chunkedLast = false;
  bool expectContinue = false;
  bool expectOther = false;
  bool close = false;
  bool keepAlive = false;
};

int SummarizeField(const HeaderField& field, FieldSummary& sum) noexcept {
  if (EqualsIgnoreCase(field.name, "host")) {
    ++sum.hostCount;
    sum.host = field.value;
  } else if (EqualsIgnoreCase(field.name, "content-length")) {
    return CollectContentLength(field, &sum.lengthSeen, &sum.length);
  } else if (EqualsIgnoreCase(field.name, "transfer-encoding")) {
    sum.codingSeen = true;
    return CollectTransferCodings(field, &sum.chunkedLast);
  } else if (EqualsIgnoreCase(field.name, "connection")) {
    CollectConnectionOptions(field, &sum.close, &sum.keepAlive);
  } else if (EqualsIgnoreCase(field.name, "expect")) {
    if (EqualsIgnoreCase(field.value, "100-continue")) {
      sum.expectContinue = true;
    } else {
      sum.expectOther = true;
    }
  }
  return 0;
}

// Decides framing once every field has been seen, in the order RFC 9112
// section 6.3 gives: Transfer-Encoding, then Content-Length.
int DecideFraming(const RequestHead& head, const FieldSummary& sum,
                  RequestSemantics& semantics) noexcept {
  if (sum.codingSeen) {
    // Both framings at once is the classic smuggling vector; and HTTP/1.0
    // has no chunked coding, so a 1.0 peer sending it is confused or lying.
    if (sum.lengthSeen || head.minorVersion == 0) return kBadRequest;
    if (!sum.chunkedLast) return kBadRequest;
    semantics.framing = BodyFraming::Chunked;
    return 0;
  }
  if (sum.lengthSeen && sum.length > 0) {
    semantics.framing = BodyFraming::Length;
    semantics.contentLength = sum.length;
  }
  return 0;
}

}  // namespace

ParseResult ParseRequestHead(std::string_view data, RequestHead& head, int* httpStatus) noexcept {
  *httpStatus = 0;
  head.fields.clear();
  // A client may send CRLF after a body; RFC 9112 asks us to skip it.
  std::size_t start = 0;
  while (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') start += 2;
  std::size_t headEnd = 0;
  switch (ScanHead(data, start, &headEnd)) {
    case HeadScan::Found: break;
    case HeadScan::Incomplete: return ParseResult::Incomplete;
    case HeadScan::BareLf: *httpStatus = kBadRequest; return ParseResult::Invalid;
    case HeadScan::LineTooLong: *httpStatus = 414; return ParseResult::Invalid;
    case HeadScan::HeadTooLong: *httpStatus = 431; return ParseResult::Invalid;
  }
  int status = 0;
  try {
    status = ParseHeadLines(data.substr(start, headEnd - start), head);
  } catch (const std::exception&) {
    status = 503;
  }
  if (status != 0) {
    *httpStatus = status;
    head.fields.clear();
    return ParseResult::Invalid;
  }
  head.headLength = headEnd;
  return ParseResult::Complete;
}

HTTP_VERB VerbFromMethod(std::string_view method) noexcept {
  // Methods are case-sensitive: "get" is some other, unknown method.
  static constexpr struct {
    std::string_view name;
    HTTP_VERB verb;
  } kVerbs[] = {
      {"OPTIONS", HttpVerbOPTIONS}, {"GET", HttpVerbGET},           {"HEAD", HttpVerbHEAD},
      {"POST", HttpVerbPOST},       {"PUT", HttpVerbPUT},           {"DELETE", HttpVerbDELETE},
      {"TRACE", HttpVerbTRACE},     {"CONNECT", HttpVerbCONNECT},   {"TRACK", HttpVerbTRACK},
      {"MOVE", HttpVerbMOVE},       {"COPY", HttpVerbCOPY},         {"PROPFIND", HttpVerbPROPFIND},
      {"PROPPATCH", HttpVerbPROPPATCH}, {"MKCOL", HttpVerbMKCOL},   {"LOCK", HttpVerbLOCK},
      {"UNLOCK", HttpVerbUNLOCK},   {"SEARCH", HttpVerbSEARCH},
  };
  for (const auto& entry : kVerbs) {
    if (entry.name == method) return entry.verb;
  }
  return HttpVerbUnknown;
}

int AnalyzeRequestHead(const RequestHead& head, RequestSemantics& semantics) noexcept {
  semantics = RequestSemantics{};
  FieldSummary sum;
  for (const HeaderField& field : head.fields) {
    int status = SummarizeField(field, sum);
    if (status != 0) return status;
  }
  semantics.keepAlive = !sum.close && (head.minorVersion == 1 || sum.keepAlive);
  if (sum.hostCount > 1 || (sum.hostCount == 0 && head.minorVersion == 1)) return kBadRequest;
  int status = DecideFraming(head, sum, semantics);
  if (status != 0) return status;
  if (sum.expectOther) return 417;
  // An HTTP/1.0 client can't understand 100 Continue; RFC 9110 says ignore it.
  semantics.expectContinue = sum.expectContinue && head.minorVersion == 1;
  std::string_view authority, rest;
  bool absolute = SplitAbsoluteForm(head.target, authority, rest);
  // An empty Host on HTTP/1.1 names no host, and there is no default one.
  if (!absolute && head.minorVersion == 1 && sum.host.empty()) return kBadRequest;
  // Beside an absolute-form target the Host is not used, but one that is no
  // host at all is still refused (RFC 9112 section 3.2): a proxy in front may
  // have routed by it. Without the absolute form the cooked URL checks it.
  if (absolute && !sum.host.empty()) {
    bool validHost = false;
    try {
      validHost = detail::IsValidHostValue(sum.host);
    } catch (const std::exception&) {
      return 503;
    }
    if (!validHost) return kBadRequest;
  }
  semantics.host = absolute ? authority : sum.host;
  return 0;
}

}  // namespace httpapi
