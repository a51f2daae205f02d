// text.h — UTF-16 <-> UTF-8 conversion for the platform layers.
#pragma once

#include <string>
#include <string_view>

#include "kernel/kernel.h"

namespace kernel {

// Length of a null-terminated wide text, in WCHARs.
std::size_t WideLength(PCWSTR text) noexcept;

// Writes the UTF-8 form of one code point (at most U+10FFFF; callers give
// U+FFFD for anything they could not decode) into out, which has room for 4
// bytes. Returns the number of bytes written.
std::size_t EncodeUtf8(char32_t codePoint, char* out) noexcept;

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD. False only when
// memory runs out.
bool WideToUtf8(std::u16string_view wide, std::string& out) noexcept;

// UTF-8 -> UTF-16. Strict: false on any invalid sequence (overlong forms,
// surrogates, values past U+10FFFF, truncated sequences) or when memory runs
// out; out then holds no useful value.
bool Utf8ToWide(std::string_view utf8, std::u16string& out) noexcept;

// True exactly when Utf8ToWide would accept `utf8`: the same decoder, without
// the conversion (so it never allocates).
bool IsValidUtf8(std::string_view utf8) noexcept;

// UTF-8 -> UTF-16, lenient: each invalid sequence becomes U+FFFD. False only
// when memory runs out.
bool Utf8ToWideLenient(std::string_view utf8, std::u16string& out) noexcept;

}  // namespace kernel
