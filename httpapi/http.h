// http.h — the HTTP Server API: records, constants and operations.
//
// A request queue receives the requests for the URL prefixes registered on
// it. Every operation is synchronous and runs on the caller's thread: the
// engine behind them (non-blocking sockets and one epoll instance per queue)
// accepts, reads, parses and flushes connections only inside these calls,
// and starts no thread. Every operation returns a ServerStatus and throws
// nothing. Limits and timeouts are in httpapi/limits.h.
#pragma once

#include <sys/socket.h>

#include "kernel/kernel.h"

// ---- Versions and flags -----------------------------------------------------

struct HTTPAPI_VERSION {
  USHORT HttpApiMajorVersion;
  USHORT HttpApiMinorVersion;
};
inline constexpr HTTPAPI_VERSION HTTPAPI_VERSION_1 = {1, 0};

constexpr ULONG HTTP_INITIALIZE_SERVER = 0x1;           // the only mode supported
constexpr ULONG HTTP_INITIALIZE_CONFIG = 0x2;

constexpr ULONG HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS = 0x1;  // a body follows

constexpr ULONG HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY = 0x1;   // not supported
constexpr ULONG HTTP_RECEIVE_REQUEST_FLAG_FLUSH_BODY = 0x2;  // not supported

constexpr ULONG HTTP_SEND_RESPONSE_FLAG_DISCONNECT = 0x1;    // close after this response
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_MORE_DATA = 0x2;     // body follows in later sends
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA = 0x4;   // accepted, no effect

using HTTP_OPAQUE_ID = ULONGLONG;
using HTTP_REQUEST_ID = HTTP_OPAQUE_ID;
using HTTP_CONNECTION_ID = HTTP_OPAQUE_ID;
using HTTP_RAW_CONNECTION_ID = HTTP_OPAQUE_ID;
using HTTP_URL_CONTEXT = ULONGLONG;
constexpr HTTP_OPAQUE_ID HTTP_NULL_ID = 0;               // "the next new request"

constexpr ULONGLONG HTTP_BYTE_RANGE_TO_EOF = ~ULONGLONG{0};

// ---- Request record ---------------------------------------------------------

struct HTTP_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
};

enum HTTP_VERB {
  HttpVerbUnparsed,
  HttpVerbUnknown,       // a token method not listed here: see pUnknownVerb
  HttpVerbInvalid,
  HttpVerbOPTIONS,
  HttpVerbGET,           // 4
  HttpVerbHEAD,
  HttpVerbPOST,          // 6
  HttpVerbPUT,
  HttpVerbDELETE,
  HttpVerbTRACE,
  HttpVerbCONNECT,
  HttpVerbTRACK,
  HttpVerbMOVE,
  HttpVerbCOPY,
  HttpVerbPROPFIND,
  HttpVerbPROPPATCH,
  HttpVerbMKCOL,
  HttpVerbLOCK,
  HttpVerbUNLOCK,
  HttpVerbSEARCH,
  HttpVerbMaximum
};

enum HTTP_HEADER_ID {
  HttpHeaderCacheControl = 0,
  HttpHeaderConnection = 1,
  HttpHeaderDate = 2,
  HttpHeaderKeepAlive = 3,
  HttpHeaderPragma = 4,
  HttpHeaderTrailer = 5,
  HttpHeaderTransferEncoding = 6,
  HttpHeaderUpgrade = 7,
  HttpHeaderVia = 8,
  HttpHeaderWarning = 9,
  HttpHeaderAllow = 10,
  HttpHeaderContentLength = 11,
  HttpHeaderContentType = 12,
  HttpHeaderContentEncoding = 13,
  HttpHeaderContentLanguage = 14,
  HttpHeaderContentLocation = 15,
  HttpHeaderContentMd5 = 16,
  HttpHeaderContentRange = 17,
  HttpHeaderExpires = 18,
  HttpHeaderLastModified = 19,

  // Request headers.
  HttpHeaderAccept = 20,
  HttpHeaderAcceptCharset = 21,
  HttpHeaderAcceptEncoding = 22,
  HttpHeaderAcceptLanguage = 23,
  HttpHeaderAuthorization = 24,
  HttpHeaderCookie = 25,
  HttpHeaderExpect = 26,
  HttpHeaderFrom = 27,
  HttpHeaderHost = 28,
  HttpHeaderIfMatch = 29,
  HttpHeaderIfModifiedSince = 30,
  HttpHeaderIfNoneMatch = 31,
  HttpHeaderIfRange = 32,
  HttpHeaderIfUnmodifiedSince = 33,
  HttpHeaderMaxForwards = 34,
  HttpHeaderProxyAuthorization = 35,
  HttpHeaderReferer = 36,
  HttpHeaderRange = 37,
  HttpHeaderTe = 38,
  HttpHeaderTranslate = 39,
  HttpHeaderUserAgent = 40,
  HttpHeaderRequestMaximum = 41,

  // Response headers (share the numbers 20 and up with the request ones).
  HttpHeaderAcceptRanges = 20,
  HttpHeaderAge = 21,
  HttpHeaderEtag = 22,
  HttpHeaderLocation = 23,
  HttpHeaderProxyAuthenticate = 24,
  HttpHeaderRetryAfter = 25,
  HttpHeaderServer = 26,
  HttpHeaderSetCookie = 27,
  HttpHeaderVary = 28,
  HttpHeaderWwwAuthenticate = 29,
  HttpHeaderResponseMaximum = 30,

  HttpHeaderMaximum = 41
};

struct HTTP_KNOWN_HEADER {
  USHORT RawValueLength;  // bytes, no terminator
  PCSTR pRawValue;
};

struct HTTP_UNKNOWN_HEADER {
  USHORT NameLength;
  USHORT RawValueLength;
  PCSTR pName;
  PCSTR pRawValue;
};

// Lengths in bytes, terminators excluded; the texts are null-terminated.
struct HTTP_COOKED_URL {
  USHORT FullUrlLength;
  USHORT HostLength;
  USHORT AbsPathLength;
  USHORT QueryStringLength;
  PCWSTR pFullUrl;      // "http://host:port/path?query"
  PCWSTR pHost;         // points into pFullUrl: "host:port..."
  PCWSTR pAbsPath;      // points into pFullUrl: "/path..."
  PCWSTR pQueryString;  // points into pFullUrl: "?query", or null
};

struct HTTP_TRANSPORT_ADDRESS {
  sockaddr* pRemoteAddress;
  sockaddr* pLocalAddress;
};

struct HTTP_REQUEST_HEADERS {
  USHORT UnknownHeaderCount;
  HTTP_UNKNOWN_HEADER* pUnknownHeaders;
  USHORT TrailerCount;                   // always 0
  HTTP_UNKNOWN_HEADER* pTrailers;
  HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderRequestMaximum];
};

struct HTTP_DATA_CHUNK;

struct HTTP_REQUEST {
  ULONG Flags;                           // HTTP_REQUEST_FLAG_*
  HTTP_CONNECTION_ID ConnectionId;
  HTTP_REQUEST_ID RequestId;
  HTTP_URL_CONTEXT UrlContext;
  HTTP_VERSION Version;
  HTTP_VERB Verb;
  USHORT UnknownVerbLength;
  USHORT RawUrlLength;
  PCSTR pUnknownVerb;                    // set for HttpVerbUnknown
  PCSTR pRawUrl;                         // the request target as sent
  HTTP_COOKED_URL CookedUrl;
  HTTP_TRANSPORT_ADDRESS Address;
  HTTP_REQUEST_HEADERS Headers;
  ULONGLONG BytesReceived;               // bytes of the request head
  USHORT EntityChunkCount;               // always 0: bodies come separately
  HTTP_DATA_CHUNK* pEntityChunks;
  HTTP_RAW_CONNECTION_ID RawConnectionId;
  void* pSslInfo;                        // always null
};
using PHTTP_REQUEST = HTTP_REQUEST*;

// ---- Response record --------------------------------------------------------

struct HTTP_BYTE_RANGE {
  ULONGLONG StartingOffset;
  ULONGLONG Length;                      // HTTP_BYTE_RANGE_TO_EOF: to the end
};

enum HTTP_DATA_CHUNK_TYPE {
  HttpDataChunkFromMemory = 0,
  HttpDataChunkFromFileHandle = 1,
  HttpDataChunkFromFragmentCache = 2,    // not supported
  HttpDataChunkMaximum
};

// The members of HTTP_DATA_CHUNK's union; named here because an anonymous
// union may not declare types of its own in standard C++.
struct HTTP_DATA_CHUNK_FROM_MEMORY {
  PVOID pBuffer;
  ULONG BufferLength;
};

struct HTTP_DATA_CHUNK_FROM_FILE_HANDLE {
  HTTP_BYTE_RANGE ByteRange;
  HANDLE FileHandle;                     // a kernel file handle
};

struct HTTP_DATA_CHUNK_FROM_FRAGMENT_CACHE {
  USHORT FragmentNameLength;
  PCWSTR pFragmentName;
};

struct HTTP_DATA_CHUNK {
  HTTP_DATA_CHUNK_TYPE DataChunkType;
  union {
    HTTP_DATA_CHUNK_FROM_MEMORY FromMemory;
    HTTP_DATA_CHUNK_FROM_FILE_HANDLE FromFileHandle;
    HTTP_DATA_CHUNK_FROM_FRAGMENT_CACHE FromFragmentCache;
  };
};
using PHTTP_DATA_CHUNK = HTTP_DATA_CHUNK*;

struct HTTP_RESPONSE_HEADERS {
  USHORT UnknownHeaderCount;
  HTTP_UNKNOWN_HEADER* pUnknownHeaders;
  USHORT TrailerCount;                   // must be 0
  HTTP_UNKNOWN_HEADER* pTrailers;
  HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderResponseMaximum];
};

struct HTTP_RESPONSE {
  ULONG Flags;
  HTTP_VERSION Version;                  // ignored: responses are HTTP/1.1
  USHORT StatusCode;
  USHORT ReasonLength;
  PCSTR pReason;
  HTTP_RESPONSE_HEADERS Headers;
  USHORT EntityChunkCount;
  HTTP_DATA_CHUNK* pEntityChunks;
};
using PHTTP_RESPONSE = HTTP_RESPONSE*;

struct HTTP_CACHE_POLICY;                // not supported: pass null
struct HTTP_LOG_DATA;                    // not supported: pass null

// ---- Operations -------------------------------------------------------------
// Before HttpInitialize every operation returns ERROR_DLL_INIT_FAILED. A
// handle that is not a request queue gives ERROR_INVALID_HANDLE; a non-null
// overlapped, cache policy or log data ERROR_INVALID_PARAMETER.

// Version must be {1, 0} and flags HTTP_INITIALIZE_SERVER, else 87. Also
// ignores SIGPIPE and raises the open-file soft limit to the hard limit.
ServerStatus HttpInitialize(HTTPAPI_VERSION version, ULONG flags, PVOID reserved) noexcept;
// Releases whatever queues remain. 0, or ERROR_DLL_INIT_FAILED if not initialised.
ServerStatus HttpTerminate(ULONG flags, PVOID reserved) noexcept;

// Creates a request queue and registers it as a kernel handle; CloseHandle
// on it closes every listener and connection of the queue.
ServerStatus HttpCreateHttpHandle(PHANDLE requestQueue, ULONG reserved) noexcept;

// Registers "http://host:port/path/". 87 malformed or not http, 50 https,
// 183 already registered, 32 port in use elsewhere, 5 port not permitted;
// on failure nothing of the prefix stays. An IP literal listens on that
// address, "localhost" on 127.0.0.1 and ::1, "+", "*" and other names on
// every address. On one port a wildcard listener serves the specific
// addresses too: it replaces their listeners while it is registered.
ServerStatus HttpAddUrl(HANDLE requestQueue, PCWSTR fullyQualifiedUrl, PVOID reserved) noexcept;
// Takes exactly a registered text. 2 (ERROR_FILE_NOT_FOUND) if it is not one.
// A listener no prefix needs any more is closed.
ServerStatus HttpRemoveUrl(HANDLE requestQueue, PCWSTR fullyQualifiedUrl) noexcept;

// Waits for the next request head (requestId HTTP_NULL_ID) or fetches again
// the request `requestId` that did not fit. 0: an HTTP_REQUEST at the start
// of the buffer and its texts behind it; *bytesReturned = bytes used.
// ERROR_MORE_DATA: the record's RequestId is set and *bytesReturned = bytes
// needed (buffer must hold at least an HTTP_REQUEST for that, else
// ERROR_INSUFFICIENT_BUFFER with the bytes needed; the request then stays
// first in line). ERROR_CONNECTION_INVALID: the connection of `requestId` is
// gone, or the id was never given out or is already answered. Flags must be
// 0 and the buffer aligned for an HTTP_REQUEST. Requests the engine refuses
// (malformed, 400 for a host no prefix serves, 404 for a path none serves)
// are answered by the engine and never show here. A request with a body is
// handed out only once its whole body is stored (in memory, or in an unnamed
// file past the bounds of httpapi/limits.h); meanwhile "Expect:
// 100-continue" is answered, a malformed chunked body is refused with 400,
// one the disk can't take with 507, and a client that goes silent or sends
// slower than the rate floor is dropped. Requests come in the order they
// became ready, whatever order their clients connected in.
ServerStatus HttpReceiveHttpRequest(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                                    ULONG flags, PHTTP_REQUEST requestBuffer,
                                    ULONG requestBufferLength, PULONG bytesReturned,
                                    OVERLAPPED* overlapped) noexcept;

// Up to `entityBufferLength` decoded body bytes. 0: *bytesReturned bytes,
// more may follow; ERROR_HANDLE_EOF: the body has ended (the last bytes may
// come with it). The engine reads every body ahead, whole, before its
// request is handed out (see HttpReceiveHttpRequest), so this never waits
// for the client; ERROR_CONNECTION_INVALID only when the connection is gone.
ServerStatus HttpReceiveRequestEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                                          ULONG flags, PVOID entityBuffer,
                                          ULONG entityBufferLength, PULONG bytesReturned,
                                          OVERLAPPED* overlapped) noexcept;

// Sends the status line, the response's known and unknown headers, Date and
// framing, and the response's chunks. flags 0: the response is complete;
// HTTP_SEND_RESPONSE_FLAG_MORE_DATA: more body follows in
// HttpSendResponseEntityBody. Never blocks on a slow client: what the socket
// does not take is queued and flushed in later calls. ERROR_CONNECTION_INVALID
// if the connection is already gone. Framing: the caller's Content-Length is
// honoured (bytes past it are cut and the connection closes after; fewer
// bytes at the end close it too); a complete response without one gets a
// computed one; MORE_DATA without one is chunked for HTTP/1.1 clients and
// ends with the connection for HTTP/1.0. 1xx, 204 and 304 carry no body (a
// 1xx as the final answer also ends the connection), a HEAD answer keeps
// its Content-Length but no body. 87 for a status outside
// 100-999, CR, LF or NUL in the reason or a header, a Content-Length that is
// not digits, a Transfer-Encoding other than "chunked" or next to a
// Content-Length, unknown headers named Content-Length, Transfer-Encoding or
// Connection, a second response to one request, or a file range past the
// end of its file; 50 for fragment-cache chunks.
ServerStatus HttpSendHttpResponse(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                                  ULONG flags, PHTTP_RESPONSE response,
                                  HTTP_CACHE_POLICY* cachePolicy, PULONG bytesSent,
                                  PVOID reserved1, ULONG reserved2,
                                  OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept;

// Sends more body: memory chunks are copied if they can't go at once; a file
// chunk is sent from the file (ByteRange honoured) and keeps a duplicate
// descriptor, so the caller may close and delete the file on return.
// flags 0 ends the response. 87 before HttpSendHttpResponse started one.
ServerStatus HttpSendResponseEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId,
                                        ULONG flags, USHORT entityChunkCount,
                                        PHTTP_DATA_CHUNK entityChunks, PULONG bytesSent,
                                        PVOID reserved1, ULONG reserved2,
                                        OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept;
