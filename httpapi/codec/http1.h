// http1.h — the HTTP/1 codec: a request's bytes in, what they mean out.
//
// Pure functions over the caller's bytes, with no sockets, clocks or global
// state. Every limit comes from httpapi/limits.h. Everything here is noexcept;
// running out of memory is an answer like any other (OutOfMemory, or false).
//
// A request, in the order the engine reads it:
//
//   1. The head (head.h). ParseRequestHead on everything buffered so far:
//      Incomplete means wait for more bytes (the answer is the same however
//      the bytes were split); None means `head` holds the request line and
//      the fields, as views into the buffer; anything else is the reason to
//      refuse it.
//   2. Its meaning (head.h). AnalyzeRequestHead: framing of the body,
//      keep-alive, Expect: 100-continue, the host.
//   3. The URL (url.h). CookRequestTarget decodes the target against the
//      host into a CookedTarget; MatchPrefix routes it to a registered
//      UrlPrefix (none for the host: NoSuchHost, none for the path:
//      NoSuchPath); BuildFullUrl makes the UTF-16 URL the program sees.
//   4. The body. With BodyFraming::Length, that many bytes; with Chunked, a
//      ChunkedDecoder (chunked.h) fed whatever arrives.
//
// Every refusal is a RequestError (errors.h): HttpStatusOf gives the status
// to answer with before closing, DescribeError the words for the log,
// ReasonPhrase the status line's text. chars.h has the character classes
// and comma-list helpers the engine shares.
#pragma once

#include "httpapi/codec/chars.h"
#include "httpapi/codec/chunked.h"
#include "httpapi/codec/errors.h"
#include "httpapi/codec/head.h"
#include "httpapi/codec/url.h"
