// http1.h — HTTP/1.x on a connection: request heads from the input become
// Requests, bodies are decoded out of the input, and the caller's responses
// are framed into the send queue. The codec (httpapi/codec/) does the
// parsing; this is where its results meet a connection.
#pragma once

#include <cstdint>
#include <string>

#include "httpapi/codec/http1.h"
#include "httpapi/engine/body_store.h"
#include "httpapi/engine/settings.h"
#include "httpapi/engine/connection.h"
#include "httpapi/engine/request.h"

namespace httpapi {

enum class ResponseFraming : std::uint8_t {
  NotStarted,  // the caller has not answered yet
  NoBody,      // 1xx, 204, 304, or an answer to HEAD
  Length,      // Content-Length
  Chunked,     // Transfer-Encoding: chunked
  UntilClose,  // HTTP/1.0 without a length: the close ends the body
};

// The request in flight on a connection, with its HTTP/1 framing.
struct Http1Request {
  Request request;                     // what the caller sees
  RequestSemantics semantics;          // framing, keep-alive, Expect
  USHORT minorVersion = 1;

  // The body, as the client sends it, read ahead into `body`.
  std::uint64_t bodyLeft = 0;          // Length framing: bytes still to come
  ChunkedDecoder chunked;
  bool bodyDone = true;
  std::unique_ptr<BodyStore> body;     // none for a request without a body
  ServerStatus stored = NO_ERROR;      // the first failure to store the body
  // A body must arrive at the rate floor too, or a client dripping a byte
  // now and then would hold its memory and descriptor for ever.
  Millis rateWindowEnd = 0;
  std::uint64_t windowBytes = 0;       // arrived in the current window

  // The response, as the caller sends it.
  ResponseFraming framing = ResponseFraming::NotStarted;
  std::uint64_t responseLeft = 0;      // Length framing: bytes the caller still owes
  bool closeAsked = false;             // the caller said so (flag or Connection: close)
  // The head of a response whose body follows in later sends waits here for
  // its first body chunk: a file chunk that fails its last checks (its
  // gathered writes could not be written out) then fails before any byte of
  // the answer has left, and the caller can still answer otherwise.
  std::string heldHead;
  // Out of step with the client: bytes cut past Content-Length or fewer than
  // it, or a 1xx given as the final answer. The connection closes after.
  bool framingBroken = false;
};

// Parses the head at the front of the input; a routed request becomes
// ready, a refused one is answered. True when the connection changed state.
bool ParseNextHead(Queue& q, Connection& c);
// Stores what has come of the body; the whole body makes the request
// ready, a bad chunk or a full disk is refused. True when the connection
// changed state.
bool ReadBodyAhead(Queue& q, Connection& c);
// Stores what of `data` belongs to a Content-Length body; returns how many
// bytes that was (the rest is the next request). Reading can hand bytes
// straight from the socket here, saving a copy through the input.
std::size_t StoreLengthBody(const QueueSettings& s, Http1Request& req, const char* data, std::size_t size);
// A window of the body rate has ended: false when too little came in it
// (but not nothing: pure silence is the body timeout's to judge).
bool BodyKeepsRate(Http1Request& req, const QueueSettings& s, Millis now) noexcept;
// The engine's own answer to a request it refuses; the connection closes after.
void Refuse(Queue& q, Connection& c, RequestError error);
// Decoded body bytes from the input; sets bodyDone at the end.
RequestError TakeBody(Connection& c, char* out, std::size_t capacity, std::size_t* produced) noexcept;

// The status line and headers of the caller's response; fixes the framing.
// `bodyBytes` is what this call's chunks add up to (the computed
// Content-Length of a complete response).
ServerStatus BuildResponseHead(const Connection& c, Http1Request& req, const HTTP_RESPONSE& response,
                               ULONG flags, std::uint64_t bodyBytes, std::string& head);
// "HTTP/1.1 <code> <reason>\r\n"; the reason from the codec's table when empty.
void AppendStatusLine(std::string& out, int code, std::string_view reason);
void AppendDate(std::string& out);
void AppendDecimal(std::string& out, std::uint64_t value);
void AppendHex(std::string& out, std::uint64_t value);

}  // namespace httpapi
