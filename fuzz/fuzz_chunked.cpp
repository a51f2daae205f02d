// fuzz_chunked.cpp — a chunked request body through ChunkedDecoder, fed as
// the engine feeds it: whatever has arrived, into whatever room the caller
// gave, the unconsumed rest offered again with the next arrival.
//
// Invariants: however the input is split and whatever the room, the decoded
// bytes, the end or the error (the same reason) and the bytes consumed are
// the same, and the same as a plain reading of the whole input by the
// grammar, extensions included; a call never hands
// out more than it took in, never stalls, and a decoder that is done has
// consumed exactly the chunked message, not a byte of what follows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "httpapi/codec/chunked.h"
#include "httpapi/limits.h"

using namespace httpapi;
using fuzz::Check;
using E = RequestError;

namespace {

constexpr std::size_t kEveryPointBytes = 300;

struct Outcome {
  E error = E::None;
  bool done = false;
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

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsTchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

// Visible ASCII, SP, HTAB and obs-text: what a trailer line and a
// quoted-pair may hold.
bool IsLineByte(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// qdtext: a line byte but '"' and '\'.
bool IsQdtext(char c) { return IsLineByte(c) && c != '"' && c != '\\'; }

// How a size line ends: at its CR, for want of bytes, or at a bad byte.
struct Line {
  enum Kind { Ended, More, Bad } kind;
  std::size_t pos;  // the CR, or the bad byte
  E error = E::None;
};

// chunk-size *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] ) CR
// read by descent from `start`, with at most kMaxChunkLineBytes bytes, the
// CR included. A LF before the CR is a bad line end wherever it stands.
Line ReadSizeLine(std::string_view in, std::size_t start, std::uint64_t* size) {
  const std::size_t n = in.size();
  const std::size_t end = std::min(n, start + kMaxChunkLineBytes);
  std::size_t p = start;
  auto bad = [&](E error) { return Line{Line::Bad, p, error}; };
  // Nothing more to read at p: the input ended, or the limit did.
  auto out = [&] {
    return end == n ? Line{Line::More, p} : Line{Line::Bad, p, E::ChunkLineTooLong};
  };
  auto stopsHere = [&] { return p == end || in[p] == '\n'; };
  auto stop = [&] { return p == end ? out() : bad(E::BadChunkLineEnd); };
  auto skipBlanks = [&] {
    bool any = false;
    while (p < end && IsBlank(in[p])) ++p, any = true;
    return any;
  };

  bool digits = false;
  *size = 0;
  for (; p < end && Hex(in[p]) >= 0; ++p) {
    if (*size >= (std::uint64_t{1} << 59)) return bad(E::ChunkSizeTooLarge);
    *size = *size * 16 + static_cast<std::uint64_t>(Hex(in[p]));
    digits = true;
  }
  if (stopsHere()) return stop();
  if (!digits) return bad(E::BadChunkSize);
  for (bool first = true;; first = false) {
    if (in[p] == '\r') return Line{Line::Ended, p};
    const bool blanks = skipBlanks();
    if (stopsHere()) return stop();
    if (in[p] != ';') return bad(first && !blanks ? E::BadChunkSize : E::BadChunkExtension);
    ++p;
    skipBlanks();
    if (stopsHere()) return stop();
    if (!IsTchar(in[p])) return bad(E::BadChunkExtension);
    while (p < end && IsTchar(in[p])) ++p;
    if (stopsHere()) return stop();
    const bool blanksAfterName = skipBlanks();
    if (stopsHere()) return stop();
    if (in[p] != '=') {
      // Blanks after a name lead only to "=" or ";".
      if (blanksAfterName && in[p] != ';') return bad(E::BadChunkExtension);
      continue;
    }
    ++p;
    skipBlanks();
    if (stopsHere()) return stop();
    if (IsTchar(in[p])) {
      while (p < end && IsTchar(in[p])) ++p;
    } else if (in[p] == '"') {
      for (++p;; ++p) {
        if (stopsHere()) return stop();
        if (in[p] == '"') break;
        if (in[p] == '\\') {
          ++p;
          if (stopsHere()) return stop();
          if (!IsLineByte(in[p])) return bad(E::BadChunkExtension);
        } else if (!IsQdtext(in[p])) {
          return bad(E::BadChunkExtension);
        }
      }
      ++p;
    } else {
      return bad(E::BadChunkExtension);
    }
    if (stopsHere()) return stop();
  }
}

// The whole input read by the grammar, line by line: size lines as above,
// then chunk-data CRLF, and after the last chunk *( trailer-line CRLF ) CRLF,
// the trailers (their CRLFs and the last one included) at most
// kMaxTrailerBytes. A bad byte stops the reading where it stands.
Outcome Reference(std::string_view in) {
  Outcome o;
  const std::size_t n = in.size();
  std::size_t p = 0;
  auto more = [&] {
    o.consumed = n;
    return o;
  };
  auto bad = [&](std::size_t at, E error) {
    o.error = error;
    o.consumed = at;
    return o;
  };
  for (;;) {
    std::uint64_t size = 0;
    Line line = ReadSizeLine(in, p, &size);
    if (line.kind == Line::More) return more();
    if (line.kind == Line::Bad) return bad(line.pos, line.error);
    p = line.pos + 1;  // the CR
    if (p == n) return more();
    if (in[p] != '\n') return bad(p, E::BadChunkLineEnd);
    ++p;
    if (size == 0) break;
    if (n - p < size) {
      o.body.append(in.substr(p));
      return more();
    }
    o.body.append(in.substr(p, static_cast<std::size_t>(size)));
    p += static_cast<std::size_t>(size);
    if (p == n) return more();
    if (in[p] != '\r') return bad(p, E::BadChunkDataEnd);
    if (++p == n) return more();
    if (in[p] != '\n') return bad(p, E::BadChunkDataEnd);
    ++p;
  }
  const std::size_t trailerStart = p;
  for (;;) {
    bool empty = true;
    for (; p < n && in[p] != '\r'; ++p) {
      if (p - trailerStart >= kMaxTrailerBytes) return bad(p, E::TrailerTooLong);
      if (empty && IsBlank(in[p])) return bad(p, E::BadTrailer);
      if (!IsLineByte(in[p])) return bad(p, E::BadTrailer);
      empty = false;
    }
    if (p == n) return more();
    if (p - trailerStart >= kMaxTrailerBytes) return bad(p, E::TrailerTooLong);
    if (++p == n) return more();
    if (p - trailerStart >= kMaxTrailerBytes) return bad(p, E::TrailerTooLong);
    if (in[p] != '\n') return bad(p, E::BadTrailer);
    ++p;
    if (empty) {
      o.done = true;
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
      o.error = decoder.Decode(in.data() + pos, offered, out.data(), capacity, &used, &made);
      o.done = decoder.done();
      Check(used <= offered && made <= capacity && made <= used);
      Check(!(o.done && o.error != E::None));
      o.body.append(out.data(), made);
      pos += used;
      if (o.done || o.error != E::None) {
        // An ended decoder stays ended and takes nothing more.
        E again = decoder.Decode(in.data() + pos, in.size() - pos, out.data(), capacity,
                                 &used, &made);
        Check(again == o.error && decoder.done() == o.done && used == 0 && made == 0);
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
