// errors.h — why a request is refused: one value per reason, the status it
// is answered with, a few words for the error log, the reason phrases, and
// the text the engine's answer carries.
#pragma once

#include <cstdint>
#include <string_view>

namespace httpapi {

// X(name, status, description): the one list the enum, the statuses and the
// descriptions are generated from. Status 0: not a refusal.
#define HTTPAPI_REQUEST_ERRORS(X)                                                            \
  X(None, 0, "no error")                                                                     \
  X(Incomplete, 0, "not all there yet")                                                      \
  X(OutOfMemory, 503, "memory ran out")                                                      \
  /* The head as a whole. */                                                                 \
  X(BareLf, 400, "bare LF in the head")                                                      \
  X(MethodTooLong, 400, "method longer than the head limit")                                 \
  X(RequestLineTooLong, 414, "request line longer than the head limit")                      \
  X(HeadTooLong, 431, "head longer than the limit")                                          \
  /* The request line. */                                                                    \
  X(BadRequestLine, 400, "request line is not method SP target SP version")                  \
  X(BadMethod, 400, "method is not a token")                                                 \
  X(BadTarget, 400, "request target holds a byte outside visible ASCII")                     \
  X(BadVersion, 400, "malformed HTTP version")                                               \
  X(VersionNotSupported, 505, "HTTP version other than 1.0 and 1.1")                         \
  /* Header fields. */                                                                       \
  X(FieldWithoutColon, 400, "header line without a colon")                                   \
  X(BadFieldName, 400, "field name is not a token")                                          \
  X(SpaceBeforeColon, 400, "space before colon")                                             \
  X(ObsFold, 400, "folded header line")                                                      \
  X(BadFieldValue, 400, "control character in a field value")                                \
  /* The fields the engine acts on. */                                                       \
  X(MissingHost, 400, "no Host on HTTP/1.1")                                                 \
  X(EmptyHost, 400, "empty Host")                                                            \
  X(DuplicateHost, 400, "more than one Host")                                                \
  X(BadHost, 400, "malformed Host")                                                          \
  X(BadContentLength, 400, "malformed Content-Length")                                       \
  X(ConflictingContentLength, 400, "Content-Length values differ")                           \
  X(LengthWithTransferEncoding, 400, "Content-Length beside Transfer-Encoding")              \
  X(TransferEncodingOnHttp10, 400, "Transfer-Encoding on HTTP/1.0")                          \
  X(EmptyTransferCoding, 400, "empty transfer coding")                                       \
  X(ChunkedWithParameters, 400, "chunked with parameters")                                   \
  X(ChunkedTwice, 400, "chunked named more than once")                                       \
  X(ChunkedNotLast, 400, "transfer codings do not end in chunked")                           \
  X(UnsupportedTransferCoding, 501, "transfer coding other than chunked")                    \
  X(UnsupportedExpectation, 417, "expectation other than 100-continue")                      \
  /* The cooked URL. */                                                                      \
  X(UnroutableTarget, 400, "asterisk-form, authority-form or another scheme")                \
  X(BadPercentEscape, 400, "bad percent escape in the path")                                 \
  X(BadUtf8, 400, "decoded path is not UTF-8")                                               \
  X(ControlCharacter, 400, "control character in the URL")                                   \
  X(BidiCharacter, 400, "bidirectional or line separator character in the URL")              \
  X(NoSuchHost, 400, "no prefix serves the host")                                            \
  X(NoSuchPath, 404, "no prefix serves the path")                                            \
  X(MisdirectedRequest, 421, "the connection's certificate does not name the host")          \
  /* The chunked body. */                                                                    \
  X(BadChunkSize, 400, "chunk size is not hex digits")                                       \
  X(ChunkSizeTooLarge, 400, "chunk size of 2^63 or more")                                    \
  X(BadChunkExtension, 400, "malformed chunk extension")                                     \
  X(BadChunkLineEnd, 400, "chunk size line not ended by CRLF")                               \
  X(ChunkLineTooLong, 400, "chunk size line longer than the limit")                          \
  X(BadChunkDataEnd, 400, "chunk data not followed by CRLF")                                 \
  X(BadTrailer, 400, "malformed trailer line")                                               \
  X(TrailerTooLong, 400, "trailers longer than the limit")                                   \
  /* Refusals the engine makes about the request as a whole. */                              \
  X(BodyTooLarge, 413, "body larger than allowed")                                           \
  X(InsufficientStorage, 507, "no room to store the body")

enum class RequestError : std::uint8_t {
#define HTTPAPI_ERROR_ENUM(name, status, description) name,
  HTTPAPI_REQUEST_ERRORS(HTTPAPI_ERROR_ENUM)
#undef HTTPAPI_ERROR_ENUM
};

// Every value, in the list's order (for tables and tests).
inline constexpr RequestError kAllRequestErrors[] = {
#define HTTPAPI_ERROR_VALUE(name, status, description) RequestError::name,
    HTTPAPI_REQUEST_ERRORS(HTTPAPI_ERROR_VALUE)
#undef HTTPAPI_ERROR_VALUE
};

// The status a refusal is answered with; 0 for None and Incomplete.
int HttpStatusOf(RequestError error) noexcept;

// A few words for the error log ("bare LF in the head").
std::string_view DescribeError(RequestError error) noexcept;

// The enumerator's own name ("BareLf"), for test output and logs.
std::string_view ErrorName(RequestError error) noexcept;

// The standard reason phrase of a status code; empty for a code it doesn't
// know.
std::string_view ReasonPhrase(int statusCode) noexcept;

// The body of the engine's own answer to a refusal, one line that says why:
// "<status> <reason phrase>: <what DescribeError says>\r\n"
// ("400 Bad Request: bare LF in the head\r\n"). Made once, when the program
// is built; empty for None and Incomplete.
std::string_view RefusalText(RequestError error) noexcept;

// The Content-Type of those bodies.
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

}  // namespace httpapi
