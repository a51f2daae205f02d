// chunked.cpp — the chunked transfer coding (RFC 9112 section 7.1), decoded
// one byte of framing at a time so that any split of the input works.
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-ext    = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
#include <cstring>

#include "httpapi/limits.h"
#include "httpapi/codec/head.h"
#include "httpapi/codec/chars.h"

namespace httpapi {
namespace {

// Extensions and trailers are discarded, but a control byte in them (a lone
// CR above all) could make another parser see a different line end.
bool IsLineByte(char ch) noexcept {
  unsigned char c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

}  // namespace

bool ChunkedDecoder::Step(char c) noexcept {
  switch (state_) {
    case State::Size: {
      if (++lineBytes_ > kMaxChunkLineBytes) return false;
      int digit = detail::HexValue(c);
      if (digit >= 0) {
        // Leading zeros are harmless; a value reaching 2^63 is refused.
        if ((remaining_ >> 59) != 0) return false;
        remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
        sawDigit_ = true;
        return true;
      }
      if (!sawDigit_) return false;
      if (c == '\r') {
        state_ = State::SizeLf;
        return true;
      }
      if (c != ';' && !detail::IsBlank(c)) return false;
      sawSemicolon_ = c == ';';
      state_ = State::Extension;
      return true;
    }
    case State::Extension:
      if (++lineBytes_ > kMaxChunkLineBytes) return false;
      if (c == '\r') {
        if (!sawSemicolon_) return false;  // blanks after the size, then nothing
        state_ = State::SizeLf;
        return true;
      }
      if (!sawSemicolon_) {
        if (c == ';') sawSemicolon_ = true;
        return c == ';' || detail::IsBlank(c);
      }
      return IsLineByte(c);
    case State::SizeLf:
      if (c != '\n') return false;
      state_ = remaining_ == 0 ? State::Trailer : State::Data;
      trailerLineEmpty_ = true;
      return true;
    case State::DataCr:
      if (c != '\r') return false;
      state_ = State::DataLf;
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      state_ = State::Size;
      lineBytes_ = 0;
      sawDigit_ = false;
      sawSemicolon_ = false;
      return true;
    case State::Trailer:
      if (++trailerBytes_ > kMaxTrailerBytes) return false;
      if (c == '\r') {
        state_ = State::TrailerLf;
        return true;
      }
      // A trailer line starting with a blank would be an obs-fold.
      if (trailerLineEmpty_ && detail::IsBlank(c)) return false;
      trailerLineEmpty_ = false;
      return IsLineByte(c);
    case State::TrailerLf:
      if (++trailerBytes_ > kMaxTrailerBytes || c != '\n') return false;
      state_ = trailerLineEmpty_ ? State::Finished : State::Trailer;
      trailerLineEmpty_ = true;
      return true;
    case State::Data:
    case State::Finished:
    case State::Failed:
      break;
  }
  return false;
}

ChunkedDecoder::Result ChunkedDecoder::Decode(const char* in, std::size_t inLength, char* out,
                                              std::size_t outCapacity, std::size_t* consumed,
                                              std::size_t* produced) noexcept {
  std::size_t used = 0, written = 0;
  while (used < inLength && state_ != State::Finished && state_ != State::Failed) {
    if (state_ == State::Data) {
      if (written == outCapacity) break;
      std::size_t n = inLength - used;
      if (n > outCapacity - written) n = outCapacity - written;
      if (n > remaining_) n = static_cast<std::size_t>(remaining_);
      std::memcpy(out + written, in + used, n);
      used += n;
      written += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }
    if (!Step(in[used])) {
      state_ = State::Failed;
      break;
    }
    ++used;
  }
  *consumed = used;
  *produced = written;
  if (state_ == State::Failed) return Result::Invalid;
  return state_ == State::Finished ? Result::Done : Result::More;
}

}  // namespace httpapi
