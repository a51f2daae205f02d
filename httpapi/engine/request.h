// request.h — a request as the caller sees it, whatever protocol brought
// it, and the protocol's side of it (Exchange).
//
// The request queue knows requests only through these two: a protocol
// makes a Request ready (MakeReady), the API hands it to the caller, and
// the caller's body reads and responses go back to the protocol through
// its Exchange. HTTP/1 is one such protocol (http1.h).
#pragma once

#include <sys/socket.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/codec/http1.h"
#include "httpapi/http.h"

namespace httpapi {

struct Queue;
struct Request;

// The caller's body chunks, checked and measured (file chunks by fstat).
struct BodyChunks {
  const HTTP_DATA_CHUNK* chunks = nullptr;
  std::vector<std::uint64_t> lengths;   // one per chunk
  std::uint64_t total = 0;
};

class Exchange {
 public:
  // Up to `capacity` decoded body bytes. 0: *produced bytes, more may
  // follow; ERROR_HANDLE_EOF: the body has ended (the last bytes may come
  // with it); ERROR_CONNECTION_INVALID: the request can't go on.
  virtual ServerStatus ReadBody(Queue& q, Request& r, char* out, std::size_t capacity,
                                std::size_t* produced) = 0;
  // The response's head and the chunks it brings; `flags` as the API's.
  // *wireBytes: what went out or was queued.
  virtual ServerStatus Respond(Queue& q, Request& r, const HTTP_RESPONSE& response, ULONG flags,
                               const BodyChunks& body, std::uint64_t* wireBytes) = 0;
  // More of the response body; flags without MORE_DATA end it.
  virtual ServerStatus SendMore(Queue& q, Request& r, ULONG flags, const BodyChunks& body,
                                std::uint64_t* wireBytes) = 0;
  // Before the caller fetches the record again: false when nobody is left
  // to answer (the exchange is then closed).
  virtual bool StillWanted(Queue& q, Request& r) = 0;
  // Whether the caller has begun its response (given its head).
  virtual bool ResponseStarted(const Request& r) const noexcept = 0;
  // Whether any of the response has gone out: a new head can't replace it.
  virtual bool ResponseCommitted(const Request& r) const noexcept = 0;

 protected:
  ~Exchange() = default;
};

struct Request {
  HTTP_REQUEST_ID id = HTTP_NULL_ID;    // given when it becomes ready
  Exchange* exchange = nullptr;
  bool delivered = false;               // the caller has it
  HTTP_CONNECTION_ID connectionId = 0;
  const sockaddr* remote = nullptr;     // the connection's addresses, for the record
  const sockaddr* local = nullptr;
  socklen_t remoteLength = 0;
  socklen_t localLength = 0;

  // The record's texts are views into `head` (the request head as sent)
  // or, for a known header sent more than once, into `joined`.
  std::string head;
  HTTP_VERB verb = HttpVerbUnknown;
  std::string_view method;
  std::string_view rawUrl;
  HTTP_VERSION version{1, 1};
  FullUrl url;
  std::array<std::string_view, HttpHeaderRequestMaximum> known{};
  std::bitset<HttpHeaderRequestMaximum> hasKnown;
  std::vector<HeaderField> unknown;
  std::vector<std::string> joined;
  bool hasBody = false;                 // HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS
};

// Fills the record's header facts from the parsed fields (views into
// r.head). May throw std::bad_alloc.
void CollectHeaders(Request& r, const std::vector<HeaderField>& fields);

// Bytes the record of `r` needs; writes it only when they fit.
std::size_t WriteRecord(const Request& r, void* buffer, std::size_t capacity) noexcept;

// The API's name for a request header id (0..40), and a response header id (0..29).
std::string_view RequestHeaderName(int id) noexcept;
std::string_view ResponseHeaderName(int id) noexcept;

// ---- The queue's requests (requests.cpp) -----------------------------------

// Gives `r` its id and puts it at the end of the ready list.
void MakeReady(Queue& q, Request& r);
// The oldest ready request, or null.
Request* NextReady(Queue& q) noexcept;
// Hands `r` (the first in line) to the caller.
void Deliver(Queue& q, Request& r) noexcept;
// A delivered request by id; null when it is unknown, answered or gone.
Request* FindDelivered(Queue& q, HTTP_REQUEST_ID id) noexcept;
// The request is answered or its exchange gone: its id finds nothing now.
void ForgetRequest(Queue& q, Request& r) noexcept;

}  // namespace httpapi
