// heap_bytes.h — what a block costs as the heap cuts it, for the charges of
// state clients make the engine hold (the bound on unfinished requests).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace httpapi {

// The heap's block for a request of `n` bytes: the request and one word of
// bookkeeping, rounded up to 16 bytes, at least 32.
constexpr std::size_t HeapBlockBytes(std::size_t n) noexcept {
  return std::max<std::size_t>((n + 8 + 15) / 16 * 16, 32);
}

// What a string holds on the heap: nothing while it fits in the string
// itself, else its block.
inline std::size_t HeapBytes(const std::string& s) noexcept {
  return s.capacity() > 15 ? HeapBlockBytes(s.capacity() + 1) : 0;
}

}  // namespace httpapi
