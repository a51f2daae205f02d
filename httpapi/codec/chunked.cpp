// chunked.cpp — the chunked transfer coding (RFC 9112 section 7.1), decoded
// one byte of framing at a time so that any split of the input works.
#include "httpapi/codec/chunked.h"

#include <cstring>

#include "httpapi/codec/chars.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

using E = RequestError;

// Trailers are discarded, but a control byte in them (a lone CR above all)
// could make another parser see a different line end.
bool IsLineByte(char ch) noexcept {
  // Through unsigned char, bytes from 0x80 up compare as large values and pass; as a signed char
  // they would be negative and fail the range test.
  unsigned char c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
bool IsQuotedText(char ch) noexcept {
  // Leaves out the quote (0x22) and the backslash (0x5c), which end the string or start an escape.
  unsigned char c = static_cast<unsigned char>(ch);
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

// quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
bool IsQuotablePairByte(char ch) noexcept {
  // Unlike plain quoted text, this lets the quote and the backslash through, as escaping them is
  // the purpose of the pair.
  unsigned char c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

}  // namespace

RequestError ChunkedDecoder::SizeLine(char c) noexcept {
  // Counts every byte of the line up to and including its CR, leading zeros and dropped extensions
  // too, so none of them can stretch a line without limit.
  if (++lineBytes_ > kMaxChunkLineBytes) return E::ChunkLineTooLong;
  if (c == '\n') return E::BadChunkLineEnd;
  // CR is settled before the state switch because it means the same in every state: the line ends
  // here or is malformed. "5;a" may end, but "5;", "5;a=" and "5 " may not.
  if (c == '\r') {
    switch (state_) {
      case State::Size:
        if (!sawDigit_) return E::BadChunkSize;
        break;
      case State::ExtName:
      case State::ExtToken:
      case State::ExtAfterValue:
        break;
      default:
        // A ";" with no name, "=" with no value, an open quoted string, or
        // blanks that no ";" follows.
        return E::BadChunkExtension;
    }
    state_ = State::SizeLf;
    return E::None;
  }
  const bool blank = IsBlank(c), token = IsTokenChar(c);
  // Staying in the same state is the default, which is how blanks are skipped and names or values
  // run on. On an error state_ is left alone and Decode marks the failure.
  State next = state_;
  switch (state_) {
    case State::Size: {
      int digit = HexValue(c);
      if (digit >= 0) {
        // Leading zeros are harmless; a value reaching 2^63 is refused.
        if ((remaining_ >> 59) != 0) return E::ChunkSizeTooLarge;
        // The test above looks at the value before the shift: from 2^59 on, four more bits would
        // reach 2^63. So 7fffffffffffffff is accepted, and 8000000000000000 is refused at its
        // sixteenth digit.
        remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
        sawDigit_ = true;
        return E::None;
      }
      // Without a digit even ";" or a blank is a bad size, and so is a stray letter after digits,
      // as in "5g".
      if (!sawDigit_ || (c != ';' && !blank)) return E::BadChunkSize;
      next = c == ';' ? State::ExtBeforeName : State::SizeBlank;
      break;
    }
    case State::SizeBlank:
    case State::ExtValueBlank:
      if (c == ';') next = State::ExtBeforeName;
      else if (!blank) return E::BadChunkExtension;
      break;
    case State::ExtBeforeName:
      if (token) next = State::ExtName;
      else if (!blank) return E::BadChunkExtension;
      break;
    // Both states share the branches for "=", ";" and blanks, but once a blank has followed the
    // name another token byte is refused: "a =b" is fine, "a b" isn't.
    case State::ExtName:
    case State::ExtNameBlank:
      if (c == '=') next = State::ExtBeforeValue;
      else if (c == ';') next = State::ExtBeforeName;
      else if (blank) next = State::ExtNameBlank;
      else if (!token || state_ == State::ExtNameBlank) return E::BadChunkExtension;
      break;
    case State::ExtBeforeValue:
      if (token) next = State::ExtToken;
      else if (c == '"') next = State::ExtQuoted;
      else if (!blank) return E::BadChunkExtension;
      break;
    case State::ExtToken:
      if (c == ';') next = State::ExtBeforeName;
      else if (blank) next = State::ExtValueBlank;
      else if (!token) return E::BadChunkExtension;
      break;
    case State::ExtQuoted:
      if (c == '"') next = State::ExtAfterValue;
      else if (c == '\\') next = State::ExtQuotedPair;
      else if (!IsQuotedText(c)) return E::BadChunkExtension;
      break;
    case State::ExtQuotedPair:
      if (!IsQuotablePairByte(c)) return E::BadChunkExtension;
      next = State::ExtQuoted;
      break;
    // The closing quote must be followed by a separator, so text glued to it, as in "x"y, is
    // refused.
    case State::ExtAfterValue:
      if (c == ';') next = State::ExtBeforeName;
      else if (blank) next = State::ExtValueBlank;
      else return E::BadChunkExtension;
      break;
    default:
      return E::BadChunkExtension;
  }
  state_ = next;
  return E::None;
}

// Dispatches on the state and takes exactly one byte, keeping everything it has to remember in
// members; that is why input may be split between any two bytes.
RequestError ChunkedDecoder::Step(char c) noexcept {
  switch (state_) {
    case State::Size:
    case State::SizeBlank:
    case State::ExtBeforeName:
    case State::ExtName:
    case State::ExtNameBlank:
    case State::ExtBeforeValue:
    case State::ExtToken:
    case State::ExtQuoted:
    case State::ExtQuotedPair:
    case State::ExtAfterValue:
    case State::ExtValueBlank:
      return SizeLine(c);
    case State::SizeLf:
      if (c != '\n') return E::BadChunkLineEnd;
      // A size of zero marks the last chunk, so no data or data CRLF follows it and the trailers
      // start at once. This also means Data is never entered with nothing remaining.
      state_ = remaining_ == 0 ? State::Trailer : State::Data;
      trailerLineEmpty_ = true;
      return E::None;
    case State::DataCr:
      if (c != '\r') return E::BadChunkDataEnd;
      state_ = State::DataLf;
      return E::None;
    case State::DataLf:
      if (c != '\n') return E::BadChunkDataEnd;
      // The line count and digit flag start afresh for the next chunk; remaining_ needs no reset,
      // since Data is left only when it has reached zero.
      state_ = State::Size;
      lineBytes_ = 0;
      sawDigit_ = false;
      return E::None;
    case State::Trailer:
      // The total runs over all trailer lines, CR and LF included, and isn't reset between them.
      if (++trailerBytes_ > kMaxTrailerBytes) return E::TrailerTooLong;
      if (c == '\r') {
        state_ = State::TrailerLf;
        return E::None;
      }
      // A trailer line starting with a blank would be an obs-fold.
      if (trailerLineEmpty_ && IsBlank(c)) return E::BadTrailer;
      trailerLineEmpty_ = false;
      return IsLineByte(c) ? E::None : E::BadTrailer;
    case State::TrailerLf:
      if (++trailerBytes_ > kMaxTrailerBytes) return E::TrailerTooLong;
      if (c != '\n') return E::BadTrailer;
      // An empty line ends the body. After "0" CRLF, an immediate CRLF finishes; after "X: 1" CRLF
      // the flag is set again and another line is expected.
      state_ = trailerLineEmpty_ ? State::Finished : State::Trailer;
      trailerLineEmpty_ = true;
      return E::None;
    case State::Data:
    case State::Finished:
    case State::Failed:
      break;
  }
  return E::BadChunkSize;  // not reached: Decode handles these states itself
}

RequestError ChunkedDecoder::Decode(const char* in, std::size_t inLength, char* out,
                                    std::size_t outCapacity, std::size_t* consumed,
                                    std::size_t* produced) noexcept {
  std::size_t used = 0, written = 0;
  // Bytes after the final CRLF are left unread. A call on a finished or failed decoder consumes
  // and produces nothing.
  while (used < inLength && state_ != State::Finished && state_ != State::Failed) {
    if (state_ == State::Data) {
      // Stops only when there is chunk data and no room for it. Framing needs no output space, so
      // with a capacity of 3 a body of one 3-byte chunk can still be read through to its end in a
      // single call.
      if (written == outCapacity) break;
      std::size_t n = inLength - used;
      if (n > outCapacity - written) n = outCapacity - written;
      // The copy is the smallest of input left, output room and chunk remainder. The cast can't
      // lose bits, because remaining_ is below n here.
      if (n > remaining_) n = static_cast<std::size_t>(remaining_);
      std::memcpy(out + written, in + used, n);
      used += n;
      written += n;
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }
    RequestError error = Step(in[used]);
    if (error != E::None) {
      // The offending byte isn't counted as consumed, and the saved error is what later calls
      // return.
      state_ = State::Failed;
      error_ = error;
      break;
    }
    ++used;
  }
  *consumed = used;
  *produced = written;
  return state_ == State::Failed ? error_ : E::None;
}

}  // namespace httpapi
