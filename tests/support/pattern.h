// pattern.h — the byte pattern every C++ test (kernel, engine, unit) sends,
// writes and compares, so a piece lost, doubled or moved shows.
// Included as "tests/support/pattern.h" (the source root is on every
// target's include path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// `size` lower-case letters from a 64-bit linear congruential generator
// started by `seed`. They differ from any shifted copy of themselves and
// from another seed's, so a piece sent or written twice, dropped or out of
// place fails a byte-exact comparison; and they are text, never a CR, LF or
// NUL, so they can stand in a request or an answer that a test also frames
// or prints. The same size and seed give the same bytes on every run.
inline std::string Pattern(std::size_t size, std::uint64_t seed = 0) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  for (char& ch : out) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    ch = static_cast<char>('a' + (x >> 33) % 26);
  }
  return out;
}

}  // namespace testsupport
