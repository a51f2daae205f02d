// head.cpp — the request head: finding its end, the request line and the
// header field lines.
#include "httpapi/codec/head.h"

#include <cstring>
#include <new>

#include "httpapi/codec/chars.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

using E = RequestError;

// The method at the start of a request line: how far its token runs, and
// what is wrong when what follows is not the single SP. A blank there is a
// separator fault, any other byte one no method can hold.
E ScanMethod(std::string_view line, std::size_t* end) noexcept {
  std::size_t i = 0;
  while (i < line.size() && IsTokenChar(line[i])) ++i;
  *end = i;
  if (i < line.size() && line[i] != ' ' && !IsBlank(line[i])) return E::BadMethod;
  if (i == 0 || i == line.size() || line[i] != ' ') return E::BadRequestLine;
  return E::None;
}

// A request line that reached the head limit without ending: a method that
// runs to the limit is no method (400); past it, the target is what makes
// the line too long (414).
E OverlongRequestLine(std::string_view line) noexcept {
  std::size_t end = 0;
  E error = ScanMethod(line, &end);
  if (end == line.size()) return E::MethodTooLong;
  return error != E::None ? error : E::RequestLineTooLong;
}

// Finds the blank line that ends the head. The outcome depends only on the
// bytes up to the first line end that settles it, so it is the same however
// the bytes were split across reads. A bare LF is answered at once: a client
// that ends lines that way would otherwise wait for the timeout.
E ScanHead(std::string_view data, std::size_t start, std::size_t* headEnd) noexcept {
  const std::size_t n = data.size() < kMaxRequestHeadBytes ? data.size() : kMaxRequestHeadBytes;
  std::size_t lineStart = start;
  bool requestLineEnded = false;
  while (lineStart < n) {
    const void* hit = std::memchr(data.data() + lineStart, '\n', n - lineStart);
    if (hit == nullptr) break;
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    if (lf == lineStart || data[lf - 1] != '\r') return E::BareLf;
    if (lf == lineStart + 1 && requestLineEnded) {
      *headEnd = lf + 1;
      return E::None;
    }
    requestLineEnded = true;
    lineStart = lf + 1;
  }
  if (data.size() < kMaxRequestHeadBytes) return E::Incomplete;
  // Empty lines up to the limit count against it like any other head bytes.
  if (requestLineEnded || start >= n) return E::HeadTooLong;
  return OverlongRequestLine(data.substr(start, n - start));
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT. A well-formed version we don't
// speak is 505; anything else ("http", "HTTP/1.10", trailing blanks) 400.
E ParseVersion(std::string_view text, USHORT* minor) noexcept {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return E::BadVersion;
  char major = text[5], minorDigit = text[7];
  if (major < '0' || major > '9' || minorDigit < '0' || minorDigit > '9') return E::BadVersion;
  if (major != '1' || minorDigit > '1') return E::VersionNotSupported;
  *minor = static_cast<USHORT>(minorDigit - '0');
  return E::None;
}

// request-line = method SP request-target SP HTTP-version, exactly one space
// each. The target is visible ASCII only: raw bytes >= 0x80 and controls never
// reach the URL code or the console.
E ParseRequestLine(std::string_view line, RequestHead& head) noexcept {
  std::size_t i = 0;
  E error = ScanMethod(line, &i);
  if (error != E::None) return error;
  head.method = line.substr(0, i);
  std::size_t targetStart = ++i;
  while (i < line.size() && line[i] > 0x20 && line[i] < 0x7f) ++i;
  if (i < line.size() && line[i] != ' ') return E::BadTarget;
  if (i == targetStart || i == line.size()) return E::BadRequestLine;
  head.target = line.substr(targetStart, i - targetStart);
  return ParseVersion(line.substr(i + 1), &head.minorVersion);
}

// field-line = field-name ":" OWS field-value OWS. No blank before the colon
// (a proxy might read the name differently) and no obs-fold; the value may
// hold HTAB, SP, visible ASCII and obs-text, nothing else.
E ParseFieldLine(std::string_view line, HeaderField& field) noexcept {
  if (!line.empty() && IsBlank(line.front())) return E::ObsFold;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return E::FieldWithoutColon;
  std::string_view name = line.substr(0, colon);
  if (!name.empty() && IsBlank(name.back())) return E::SpaceBeforeColon;
  if (!IsToken(name)) return E::BadFieldName;
  std::string_view value = line.substr(colon + 1);
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return E::BadFieldValue;
  }
  field.name = name;
  field.value = TrimBlanks(value);
  return E::None;
}

// Parses the lines of a head whose end has been found; every line ends in
// CRLF (ScanHead made sure of it).
E ParseHeadLines(std::string_view text, RequestHead& head) {
  std::size_t end = text.find("\r\n");
  E error = ParseRequestLine(text.substr(0, end), head);
  if (error != E::None) return error;
  std::size_t pos = end + 2;
  while (pos < text.size()) {
    end = text.find("\r\n", pos);
    if (end == pos) break;  // the blank line
    HeaderField field;
    error = ParseFieldLine(text.substr(pos, end - pos), field);
    if (error != E::None) return error;
    head.fields.push_back(field);
    pos = end + 2;
  }
  return E::None;
}

}  // namespace

RequestError ParseRequestHead(std::string_view data, RequestHead& head) noexcept {
  head.fields.clear();
  // A client may send CRLF after a body; RFC 9112 asks us to skip it.
  std::size_t start = 0;
  while (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n') start += 2;
  std::size_t headEnd = 0;
  E error = ScanHead(data, start, &headEnd);
  if (error != E::None) return error;
  try {
    error = ParseHeadLines(data.substr(start, headEnd - start), head);
  } catch (const std::exception&) {
    error = E::OutOfMemory;
  }
  if (error != E::None) {
    head.fields.clear();
    return error;
  }
  head.headLength = headEnd;
  return E::None;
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

}  // namespace httpapi
