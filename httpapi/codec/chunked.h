// chunked.h — the chunked transfer coding of a request body, decoded
// incrementally from whatever bytes have arrived.
#pragma once

#include <cstddef>
#include <cstdint>

#include "httpapi/codec/errors.h"

namespace httpapi {

// Feed it the bytes as they come, split anywhere: the decoded body, the end
// and any error are the same for every split. It allocates nothing.
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-ext    = *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] )
//
// Extensions and trailers are checked and dropped. A size line is at most
// kMaxChunkLineBytes, the trailers at most kMaxTrailerBytes; a size of 2^63
// or more is refused.
class ChunkedDecoder {
 public:
  // Consumes from `in` and writes at most `outCapacity` body bytes to `out`;
  // *consumed / *produced get the counts. None while all is well: done()
  // tells whether the last chunk and the trailers have been read, and then
  // *consumed ends right after them (what follows is the next request). Or
  // the chunked error that stopped it; the decoder keeps answering it.
  RequestError Decode(const char* in, std::size_t inLength, char* out, std::size_t outCapacity,
                      std::size_t* consumed, std::size_t* produced) noexcept;
  bool done() const noexcept { return state_ == State::Finished; }

 private:
  enum class State : std::uint8_t {
    Size,            // hex digits
    SizeBlank,       // BWS after the size, before a ";"
    ExtBeforeName,   // after ";", BWS then the name
    ExtName,
    ExtNameBlank,    // BWS after the name, before "=" or ";"
    ExtBeforeValue,  // after "=", BWS then the value
    ExtToken,
    ExtQuoted,
    ExtQuotedPair,   // after a backslash in a quoted string
    ExtAfterValue,   // right after a value: ";" or CR, or BWS
    ExtValueBlank,   // BWS after a value, before a ";"
    SizeLf,
    Data,
    DataCr,
    DataLf,
    Trailer,
    TrailerLf,
    Finished,
    Failed,
  };
  RequestError Step(char c) noexcept;      // one framing byte (anything but chunk data)
  RequestError SizeLine(char c) noexcept;  // one byte of a size line before its CR
  State state_ = State::Size;
  RequestError error_ = RequestError::None;  // with Failed
  std::uint64_t remaining_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  bool sawDigit_ = false;
  bool trailerLineEmpty_ = true;
};

}  // namespace httpapi
