// fuzz_chunked.cpp — a chunked request body through ChunkedDecoder, fed as
// the engine feeds it: whatever has arrived, into whatever room the caller
// gave, the unconsumed rest offered again with the next arrival.
//
// Invariants: however the input is split and whatever the room, the decoded
// bytes, the final result and the bytes consumed are the same, and the same
// as a plain reading of the whole input by the grammar; a call never hands
// out more than it took in, never stalls, and a decoder that is done has
// consumed exactly the chunked message, not a byte of what follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "httpapi/limits.h"
#include "httpapi/codec/head.h"

using namespace httpapi;
using fuzz::Check;
using Result = ChunkedDecoder::Result;

namespace {

constexpr std::size_t kEveryPointBytes = 300;

struct Outcome {
  Result result = Result::More;
  std::string body;
  std::size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLineByte(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// The whole input read by the grammar, line by line:
//   chunk-size [ *(SP / HTAB) ";" ext-bytes ] CRLF  chunk-data CRLF ...
//   "0"... CRLF  *( trailer-line CRLF )  CRLF
// with a size below 2^63, a size line (CR included) of at most
// kMaxChunkLineBytes, and trailers (their CRLFs and the last one included)
// of at most kMaxTrailerBytes. Invalid stops at the offending byte.
Outcome Reference(std::string_view in) {
  Outcome o;
  const std::size_t n = in.size();
  std::size_t p = 0;
  auto more = [&] {
    o.result = Result::More;
    o.consumed = n;
    return o;
  };
  auto bad = [&](std::size_t at) {
    o.result = Result::Invalid;
    o.consumed = at;
    return o;
  };
  for (;;) {
    const std::size_t lineStart = p;
    auto lineFull = [&] { return p - lineStart >= kMaxChunkLineBytes; };
    std::uint64_t size = 0;
    bool digits = false;
    for (; p < n; ++p) {
      if (lineFull()) return bad(p);
      int digit = Hex(in[p]);
      if (digit < 0) break;
      if (size >= (std::uint64_t{1} << 59)) return bad(p);
      size = size * 16 + static_cast<std::uint64_t>(digit);
      digits = true;
    }
    if (p == n) return more();
    if (!digits) return bad(p);
    if (in[p] != '\r') {
      bool semicolon = false;
      for (; p < n && in[p] != '\r'; ++p) {
        if (lineFull()) return bad(p);
        if (semicolon) {
          if (!IsLineByte(in[p])) return bad(p);
        } else if (in[p] == ';') {
          semicolon = true;
        } else if (in[p] != ' ' && in[p] != '\t') {
          return bad(p);
        }
      }
      if (p == n) return more();
      if (lineFull() || !semicolon) return bad(p);
    }
    ++p;  // CR
    if (p == n) return more();
    if (in[p] != '\n') return bad(p);
    ++p;
    if (size == 0) break;
    if (n - p < size) {
      o.body.append(in.substr(p));
      return more();
    }
    o.body.append(in.substr(p, static_cast<std::size_t>(size)));
    p += static_cast<std::size_t>(size);
    if (p == n) return more();
    if (in[p] != '\r') return bad(p);
    if (++p == n) return more();
    if (in[p] != '\n') return bad(p);
    ++p;
  }
  const std::size_t trailerStart = p;
  for (;;) {
    bool empty = true;
    for (; p < n && in[p] != '\r'; ++p) {
      if (p - trailerStart >= kMaxTrailerBytes) return bad(p);
      if (empty && (in[p] == ' ' || in[p] == '\t')) return bad(p);
      if (!IsLineByte(in[p])) return bad(p);
      empty = false;
    }
    if (p == n) return more();
    if (p - trailerStart >= kMaxTrailerBytes) return bad(p);
    if (++p == n) return more();
    if (p - trailerStart >= kMaxTrailerBytes || in[p] != '\n') return bad(p);
    ++p;
    if (empty) {
      o.result = Result::Done;
      o.consumed = p;
      return o;
    }
  }
}

// A small generator the fuzzer seeds, for arrival sizes and room.
struct Picks {
  std::uint32_t state;
  std::size_t Next(std::size_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % below;
  }
};

// Feeds `in` to one decoder in arrivals ending at `ends` (the last one is
// the input's size), offering room of `room(step)` bytes per call.
template <typename Room>
Outcome Feed(std::string_view in, const std::vector<std::size_t>& ends, Room room) {
  ChunkedDecoder decoder;
  Outcome o;
  std::vector<char> out;
  std::size_t pos = 0, step = 0;
  for (std::size_t arrived : ends) {
    for (;;) {
      const std::size_t offered = arrived - pos;
      const std::size_t capacity = room(step++);
      out.assign(capacity, '\0');
      std::size_t used = 12345, made = 12345;
      o.result = decoder.Decode(in.data() + pos, offered, out.data(), capacity, &used, &made);
      Check(used <= offered && made <= capacity && made <= used);
      Check(decoder.done() == (o.result == Result::Done));
      o.body.append(out.data(), made);
      pos += used;
      if (o.result != Result::More) {
        // An ended decoder stays ended and takes nothing more.
        Result again = decoder.Decode(in.data() + pos, in.size() - pos, out.data(), capacity,
                                      &used, &made);
        Check(again == o.result && used == 0 && made == 0);
        o.consumed = pos;
        return o;
      }
      if (used == 0 && made == 0) {
        Check(offered == 0 || capacity == 0);  // no stall
        break;
      }
      if (pos == arrived) break;
    }
  }
  o.consumed = pos;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  const Outcome expected = Reference(in);
  Check(expected.body.size() <= expected.consumed);
  auto plenty = [size](std::size_t) { return size + 1; };

  // All at once, then a byte at a time into a byte of room.
  Check(Feed(in, {size}, plenty) == expected);
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i <= size; ++i) each.push_back(i);
  Check(Feed(in, each, [](std::size_t) { return std::size_t{1}; }) == expected);

  // Split in two at every point of a short input.
  if (size <= kEveryPointBytes) {
    for (std::size_t cut = 0; cut < size; ++cut) {
      Check(Feed(in, {cut, size}, plenty) == expected);
    }
  }

  // Arrivals and room the fuzzer picks, from the input's bytes.
  std::uint32_t seed = 2166136261u;
  for (std::uint8_t b : in) seed = (seed ^ b) * 16777619u;
  for (int round = 0; round < 4; ++round) {
    Picks picks{seed + static_cast<std::uint32_t>(round)};
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < size) {
      at += 1 + picks.Next(round == 0 ? 3 : 64);
      ends.push_back(at < size ? at : size);
    }
    if (ends.empty()) ends.push_back(0);
    Picks rooms{seed ^ 0x5bd1e995u};
    Check(Feed(in, ends, [&rooms](std::size_t) { return 1 + rooms.Next(9); }) == expected);
  }
  return 0;
}
