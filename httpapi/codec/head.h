// parse.h — HTTP/1.1 request parsing (RFC 9112), as pure functions over the
// caller's bytes: nothing is allocated past the output records and no state
// is kept between calls except in a ChunkedDecoder the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

enum class ParseResult { Complete, Incomplete, Invalid };

// Parses the head at the start of `data`. Complete: `head` holds views into
// `data`. Incomplete: the head is not all there yet (data is shorter than
// kMaxRequestHeadBytes). Invalid: *httpStatus is the answer to give before
// closing: 400 malformed, 414 request line longer than the head limit,
// 431 head longer than the limit, 505 version other than HTTP/1.0 or 1.1,
// 503 memory ran out. A bare LF ends the scan at once with 400.
// Empty lines before the request line are skipped.
ParseResult ParseRequestHead(std::string_view data, RequestHead& head, int* httpStatus) noexcept;

enum class BodyFraming { None, Length, Chunked };

struct RequestSemantics {
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;    // with BodyFraming::Length (0 means None)
  bool keepAlive = true;              // HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive"
  bool expectContinue = false;        // Expect: 100-continue
  std::string_view host;              // Host value, or the authority of an absolute-form target
};

// Framing and the headers the engine acts on. Returns 0 or the answer to
// give before closing: 400 (no or empty Host on HTTP/1.1, several Hosts, a
// malformed Host beside an absolute-form target, bad or conflicting
// Content-Length, Content-Length with Transfer-Encoding, Transfer-Encoding on
// HTTP/1.0, "chunked" given twice), 501 (a transfer coding other than a final
// "chunked"), 417 (an Expect other than 100-continue), 503 (memory ran out).
int AnalyzeRequestHead(const RequestHead& head, RequestSemantics& semantics) noexcept;

// The verb of a method token; HttpVerbUnknown for any other token.
HTTP_VERB VerbFromMethod(std::string_view method) noexcept;

// Decodes a chunked body incrementally: feed it whatever bytes have arrived.
class ChunkedDecoder {
 public:
  enum class Result { More, Done, Invalid };
  // Consumes from `in` and writes at most `outCapacity` body bytes to `out`.
  // *consumed / *produced get the counts. Done: the last chunk and the
  // trailers have been read; *consumed ends right after them. Invalid: bad
  // syntax, a size past 2^63, or a chunk line / trailer over its limit.
  Result Decode(const char* in, std::size_t inLength, char* out, std::size_t outCapacity,
                std::size_t* consumed, std::size_t* produced) noexcept;
  bool done() const noexcept { return state_ == State::Finished; }

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Finished,
                     Failed };
  bool Step(char c) noexcept;  // one framing byte (anything but chunk data)
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  bool sawDigit_ = false;
  bool trailerLineEmpty_ = true;
  bool sawSemicolon_ = false;   // in the extension part of a size line
};

}  // namespace httpapi
