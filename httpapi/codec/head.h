// head.h — the request head: its lines, and the fields the engine acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "httpapi/codec/errors.h"
#include "httpapi/http.h"

namespace httpapi {

struct HeaderField {
  std::string_view name;   // as sent
  std::string_view value;  // leading and trailing blanks removed
};

struct RequestHead {
  std::string_view method;     // a token
  std::string_view target;     // the request target as sent
  USHORT minorVersion = 1;     // HTTP/1.<minorVersion>: 0 or 1
  std::vector<HeaderField> fields;  // in arrival order
  std::size_t headLength = 0;  // bytes through the blank line (leading empty lines included)
};

// Parses the head at the start of `data`.
//   None:       complete; `head` holds views into `data`.
//   Incomplete: the head is not all there yet: no blank line and no bare
//               LF so far, and data is shorter than kMaxRequestHeadBytes.
//               Its lines are read only once the head is all there.
//   otherwise:  the reason to refuse it (see errors.h). A bare LF ends the
//               scan at once; a head past kMaxRequestHeadBytes is
//               MethodTooLong, RequestLineTooLong or HeadTooLong by where
//               the limit falls.
// Empty lines before the request line are skipped. The answer depends only
// on the bytes up to the one that settles it, so it is the same however the
// input was split across reads.
RequestError ParseRequestHead(std::string_view data, RequestHead& head) noexcept;

enum class BodyFraming { None, Length, Chunked };

struct RequestSemantics {
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;    // with BodyFraming::Length (0 means None)
  bool keepAlive = true;              // HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive"
  bool expectContinue = false;        // Expect: 100-continue
  std::string_view host;              // Host value, or the authority of an absolute-form target
};

// Framing and the headers the engine acts on: Host, Content-Length,
// Transfer-Encoding (all its fields read as one list), Connection, Expect.
// None, or the reason to refuse the request (then close the connection: its
// framing can't be trusted).
RequestError AnalyzeRequestHead(const RequestHead& head, RequestSemantics& semantics) noexcept;

// The verb of a method token; HttpVerbUnknown for any other token.
HTTP_VERB VerbFromMethod(std::string_view method) noexcept;

}  // namespace httpapi
