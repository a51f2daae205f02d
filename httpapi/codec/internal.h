// internal.h — what the codec's files share beyond its API: percent-decoding
// and the checks of a host. Not part of the API.
#pragma once

#include <string>
#include <string_view>

#include "httpapi/codec/errors.h"

namespace httpapi::detail {

// Percent-decodes a path into `out`: None, BadPercentEscape ("%zz", "%4"),
// ControlCharacter (a decoded C0, DEL or C1), BadUtf8, or BidiCharacter
// (see CookRequestTarget): such a path would otherwise end up on the
// console. May throw std::bad_alloc.
RequestError PercentDecodePath(std::string_view text, std::string& out);

// What a console can't be trusted to print as it is, in valid UTF-8: None,
// ControlCharacter or BidiCharacter.
RequestError CheckConsoleSafe(std::string_view utf8) noexcept;

// A Host field value: uri-host [ ":" port ], uri-host an IP literal, an
// IPv4 address or a reg-name without percent escapes. May throw.
bool IsValidHostValue(std::string_view value);

// A dotted IPv4 literal or a bracketed IPv6 literal in the one form
// inet_ntop gives (IPv6 without brackets), so that "[::1]" and
// "[0:0::1]" compare equal. False if `text` is neither. May throw.
bool NormalizeIpLiteral(std::string_view text, std::string& normal);

}  // namespace httpapi::detail
