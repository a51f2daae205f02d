// http1.h — HTTP/1.x on a connection: request heads from the input become
// Requests, bodies are decoded out of the input and stored, and the
// caller's answers are written as a status line, header lines and a framed
// body. The codec (httpapi/codec/) does the parsing; this is where its
// results meet a connection. One request at a time:
//
//              chosen
//                │
//                ▼       head complete,         body read ahead        caller
//   ┌──► ReadingHead ──── routed ───► ReadingBody ───── whole ────► Ready ──► Delivered
//   │      ▲    │ no body ─────────────────────────────────────────► ▲          │ last send
//   │ byte │    │ refused (own answer: bad head, bad chunk, disk)    │          ▼
//   │    Idle ◄─┼──── keep-alive, no input ──── answer out ◄──── Sending ◄──────┘
//   │           │                               (or held)
//   └───────────┴──── keep-alive, input ──────────┘
//
//   a refusal, or KeepAlive false after the last send ──► the connection's Closing
//
// Each state has at most one deadline: Idle the idle timeout, ReadingHead
// the head wait, ReadingBody the body's arrival (its silence, and its rate
// once a window: request.h). Output that waits is bounded by the send-rate
// rule instead. A request with a body is made ready only once its whole
// body is stored, so the caller never waits on a client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "httpapi/codec/http1.h"
#include "httpapi/engine/connection.h"
#include "httpapi/engine/protocol.h"
#include "httpapi/engine/request.h"

namespace httpapi {

class Http1Connection;

enum class Http1State : std::uint8_t {
  Idle,         // keep-alive, nothing of the next request yet
  ReadingHead,  // some of a request head has come
  ReadingBody,  // the request is routed; its body is read ahead and stored
  Ready,        // its request waits in the ready list
  Delivered,    // the caller has it
  Sending,      // the caller's answer is complete but still going out
};

enum class ResponseFraming : std::uint8_t {
  NotStarted,  // the caller has not answered yet
  NoBody,      // 1xx, 204, 304, or an answer to HEAD
  Length,      // Content-Length
  Chunked,     // Transfer-Encoding: chunked
  UntilClose,  // HTTP/1.0 without a length: the close ends the body
};

// The request in flight on a connection, with its HTTP/1 framing: the
// exchange of one request with the caller.
struct Http1Request final : Exchange {
  Http1Connection* owner = nullptr;
  Connection* connection = nullptr;
  Request request;                     // what the caller sees
  RequestSemantics semantics;          // framing, keep-alive, Expect
  USHORT minorVersion = 1;

  // The body, as the client sends it, decoded and stored (request.body).
  std::uint64_t bodyLeft = 0;          // Length framing: bytes still to come
  ChunkedDecoder chunked;
  bool bodyDone = true;

  // The answer, as it goes on the wire.
  ResponseFraming framing = ResponseFraming::NotStarted;
  bool closeAsked = false;             // the caller said so (flag or Connection: close)
  // Out of step with the client: bytes cut past Content-Length or fewer than
  // it, or a 1xx given as the final answer. The connection closes after.
  bool framingBroken = false;

  ServerStatus Answer(Queue& q, Request& r, const ResponsePlan* plan, const BodyChunks& body, ULONG flags,
                      std::uint64_t* wireBytes) override;
  bool StillWanted(Queue& q, Request& r) override;
  // Back into the few kept for the next requests, as good as new but for
  // the room its texts had (NewHttp1Request).
  bool Recycle() noexcept override;
};

// A request record for the next head: one kept from an earlier request if
// there is one, else a new one.
std::unique_ptr<Http1Request> NewHttp1Request();

class Http1Connection final : public Protocol {
 public:
  Http1State state = Http1State::ReadingHead;
  std::unique_ptr<Http1Request> req;   // the request in flight; none while idle
  std::uint32_t requests = 0;          // requests begun on it
  std::size_t headScanned = 0;         // input bytes known not to end a head yet
  Millis headSince = 0;                // when its head began: the oldest go first

  void TakeInput(Queue& q, Connection& c, const char* data, std::size_t size) override;
  void Advance(Queue& q, Connection& c) override;
  void Expire(Queue& q, Connection& c, Millis now) noexcept override;
  std::size_t InputRoom(const Connection& c) const noexcept override;
  bool WantsWrite(const Connection&) const noexcept override { return false; }
  bool OwesOutput() const noexcept override { return false; }
  void GoAway(Queue&, Connection&) noexcept override {}
  void Close(Queue& q, Connection& c) noexcept override;
  std::size_t UnfinishedBytes(const Connection& c) const noexcept override;
  Millis UnfinishedSince() const noexcept override;
  bool BetweenRequests() const noexcept override { return state == Http1State::Idle; }
  const Request* CurrentRequest(const Connection&) const noexcept override {
    return req ? &req->request : nullptr;
  }
};

// The connection speaks HTTP/1 from now on; its input so far is the first
// head's. Its head wait runs on from the connection's start.
bool StartHttp1(Queue& q, Connection& c);
// Enters `next` with its deadline (Idle also gives back the buffers).
void Enter(Queue& q, Connection& c, Http1Connection& h, Http1State next) noexcept;
// The one place that decides whether the connection may serve another
// request after the current one.
bool KeepAlive(const Connection& c, const Http1Connection& h) noexcept;
// The caller's last send is queued: on to the next request, or to the close.
void FinishRequest(Queue& q, Connection& c, Http1Connection& h);
// The engine's own answer to a request it refuses; the connection closes after.
void Refuse(Queue& q, Connection& c, Http1Connection& h, RequestError error);
// Decoded body bytes from the input; sets bodyDone at the end.
RequestError TakeBody(Connection& c, Http1Request& req, char* out, std::size_t capacity,
                      std::size_t* produced) noexcept;

// The status line and header lines of the caller's answer, as `plan` says,
// with HTTP/1's framing; fixes req.framing.
void WriteResponseHead(const Connection& c, const Http1Connection& h, Http1Request& req, const ResponsePlan& plan,
                       std::string& head);
// "HTTP/1.1 <code> <reason>\r\n"; the reason from the codec's table when empty.
void AppendStatusLine(std::string& out, int code, std::string_view reason);
// "Date: <IMF-fixdate>\r\n", and the date alone.
void AppendDate(std::string& out);
std::string_view DateValue() noexcept;
void AppendDecimal(std::string& out, std::uint64_t value);
void AppendHex(std::string& out, std::uint64_t value);

}  // namespace httpapi
