// first_bytes.h — telling a TLS connection from plain HTTP on its first
// bytes: the one thing the engine parses itself before TLS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpapi {

// What the first bytes on a TLS port are. A TLS connection begins with a
// handshake record (0x16, then major version 3); an HTTP request with a
// method, which starts with an upper-case letter.
enum class FirstBytes : std::uint8_t {
  NeedMore,   // too few bytes to tell
  Tls,
  PlainHttp,  // answered with a clear-text 400
  Other,      // closed without a word
};
// Looks at most at the first two bytes; a verdict other than NeedMore never
// changes as more bytes come.
FirstBytes ClassifyFirstBytes(const unsigned char* data, std::size_t size) noexcept;

}  // namespace httpapi
