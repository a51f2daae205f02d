// semantics.cpp — the few header fields the engine acts on: Host, the body's
// framing, Connection and Expect.
#include <new>

#include "httpapi/codec/chars.h"
#include "httpapi/codec/head.h"
#include "httpapi/codec/internal.h"
#include "httpapi/codec/url.h"

namespace httpapi {
namespace {

using E = RequestError;

// Content-Length = 1*DIGIT, possibly repeated as a list or in several
// fields; all copies must agree, or two parties could frame the body
// differently. Capped at 2^63 - 1 so it fits every signed file offset.
E CollectContentLength(const HeaderField& field, bool* seen, std::uint64_t* length) noexcept {
  ListCursor cursor(field.value);
  std::string_view element;
  while (cursor.Next(element)) {
    if (element.empty()) return E::BadContentLength;
    std::uint64_t value = 0;
    for (char c : element) {
      if (c < '0' || c > '9') return E::BadContentLength;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (INT64_MAX - digit) / 10) return E::BadContentLength;
      value = value * 10 + digit;
    }
    if (*seen && value != *length) return E::ConflictingContentLength;
    *seen = true;
    *length = value;
  }
  return E::None;
}

// Transfer-Encoding lists the codings in the order they were applied, and
// several fields make one list. Only a list that ends in a plain "chunked",
// named once, tells where the body ends.
struct Codings {
  bool seen = false;
  bool empty = false;            // an empty element
  bool chunkedParameters = false;
  int chunkedCount = 0;
  bool lastIsChunked = false;
  bool other = false;            // a coding we don't decode
};

void CollectTransferCodings(const HeaderField& field, Codings& codings) noexcept {
  codings.seen = true;
  ListCursor cursor(field.value);
  std::string_view element;
  while (cursor.Next(element)) {
    codings.lastIsChunked = false;
    if (element.empty()) {
      codings.empty = true;
      continue;
    }
    std::size_t semicolon = element.find(';');
    if (!EqualsIgnoreCase(TrimBlanks(element.substr(0, semicolon)), "chunked")) {
      codings.other = true;
      continue;
    }
    ++codings.chunkedCount;
    codings.lastIsChunked = true;
    if (semicolon != std::string_view::npos) codings.chunkedParameters = true;
  }
}

// A list that can't frame the body is 400 (the connection closes after it);
// one that frames it with "chunked" but asks for a coding we lack besides is
// 501.
E DecideCodings(const Codings& codings) noexcept {
  if (codings.empty) return E::EmptyTransferCoding;
  if (codings.chunkedParameters) return E::ChunkedWithParameters;
  if (codings.chunkedCount > 1) return E::ChunkedTwice;
  if (!codings.lastIsChunked) return E::ChunkedNotLast;
  if (codings.other) return E::UnsupportedTransferCoding;
  return E::None;
}

struct FieldSummary {
  int hostCount = 0;
  std::string_view host;
  bool lengthSeen = false;
  std::uint64_t length = 0;
  Codings codings;
  bool expectContinue = false;
  bool expectOther = false;
  bool close = false;
  bool keepAlive = false;
};

E SummarizeField(const HeaderField& field, FieldSummary& sum) noexcept {
  if (EqualsIgnoreCase(field.name, "host")) {
    ++sum.hostCount;
    sum.host = field.value;
  } else if (EqualsIgnoreCase(field.name, "content-length")) {
    return CollectContentLength(field, &sum.lengthSeen, &sum.length);
  } else if (EqualsIgnoreCase(field.name, "transfer-encoding")) {
    CollectTransferCodings(field, sum.codings);
  } else if (EqualsIgnoreCase(field.name, "connection")) {
    // Connection options are tokens in any case; "close" wins wherever it is.
    if (ListHasToken(field.value, "close")) sum.close = true;
    if (ListHasToken(field.value, "keep-alive")) sum.keepAlive = true;
  } else if (EqualsIgnoreCase(field.name, "expect")) {
    if (EqualsIgnoreCase(field.value, "100-continue")) {
      sum.expectContinue = true;
    } else {
      sum.expectOther = true;
    }
  }
  return E::None;
}

// Decides framing once every field has been seen, in the order RFC 9112
// section 6.3 gives: Transfer-Encoding, then Content-Length.
E DecideFraming(const RequestHead& head, const FieldSummary& sum,
                RequestSemantics& semantics) noexcept {
  if (sum.codings.seen) {
    // Both framings at once is the classic smuggling vector; and HTTP/1.0
    // has no chunked coding, so a 1.0 peer sending it is confused or lying.
    if (sum.lengthSeen) return E::LengthWithTransferEncoding;
    if (head.minorVersion == 0) return E::TransferEncodingOnHttp10;
    E error = DecideCodings(sum.codings);
    if (error != E::None) return error;
    semantics.framing = BodyFraming::Chunked;
    return E::None;
  }
  if (sum.lengthSeen && sum.length > 0) {
    semantics.framing = BodyFraming::Length;
    semantics.contentLength = sum.length;
  }
  return E::None;
}

}  // namespace

RequestError AnalyzeRequestHead(const RequestHead& head, RequestSemantics& semantics) noexcept {
  semantics = RequestSemantics{};
  FieldSummary sum;
  for (const HeaderField& field : head.fields) {
    E error = SummarizeField(field, sum);
    if (error != E::None) return error;
  }
  semantics.keepAlive = !sum.close && (head.minorVersion == 1 || sum.keepAlive);
  if (sum.hostCount > 1) return E::DuplicateHost;
  if (sum.hostCount == 0 && head.minorVersion == 1) return E::MissingHost;
  E error = DecideFraming(head, sum, semantics);
  if (error != E::None) return error;
  if (sum.expectOther) return E::UnsupportedExpectation;
  // An HTTP/1.0 client can't understand 100 Continue; RFC 9110 says ignore it.
  semantics.expectContinue = sum.expectContinue && head.minorVersion == 1;
  std::string_view authority, rest;
  bool absolute = SplitAbsoluteForm(head.target, authority, rest);
  // An empty Host on HTTP/1.1 names no host, and there is no default one.
  if (!absolute && head.minorVersion == 1 && sum.host.empty()) return E::EmptyHost;
  // Beside an absolute-form target the Host is not used, but one that is no
  // host at all is still refused (RFC 9112 section 3.2): a proxy in front may
  // have routed by it. Without the absolute form the cooked URL checks it.
  if (absolute && !sum.host.empty()) {
    bool validHost = false;
    try {
      validHost = detail::IsValidHostValue(sum.host);
    } catch (const std::exception&) {
      return E::OutOfMemory;
    }
    if (!validHost) return E::BadHost;
  }
  semantics.host = absolute ? authority : sum.host;
  return E::None;
}

}  // namespace httpapi
