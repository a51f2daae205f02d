// http2.h — HTTP/2 on a connection: every stream is one request to the
// caller, with the same record as over HTTP/1.1.
//
// A connection speaks HTTP/2 when TLS chose "h2" by ALPN, or when a plain
// connection opens with the client preface ("prior knowledge"). nghttp2
// does the framing, HPACK, stream states and flow control; this is where
// its streams meet the request queue:
//
//   HEADERS ──► Headers ──── end of headers, routed ──► Body ── END_STREAM ──► Ready
//                  │ refused: the engine answers on the stream       (stored)    │
//                  ▼                                                             ▼
//               Answered ◄──── the caller's last send ◄──────────── (delivered)
//                  │ last DATA out (or RST_STREAM from either side)
//                  ▼
//               Closed: its request id answers 1229; freed at the next API call
//
// A stream's body is read ahead and stored like an HTTP/1.1 body (memory,
// then an unnamed file), and it joins the ready list only once stored
// whole. Its flow-control window opens as the bytes are stored, so a body of
// any size passes in bounded memory. Answers become HEADERS and DATA
// frames; file chunks are read in large blocks and cut into frames as the
// peer's windows allow. Output is made only when the socket has room, so
// what a connection holds in memory is its streams' records and a block of
// each answer in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpapi/engine/body_store.h"
#include "httpapi/engine/connection.h"
#include "httpapi/engine/request.h"
#include "httpapi/io/send_queue.h"

struct nghttp2_session;

namespace httpapi {

struct Http2Session;

enum class StreamState : std::uint8_t {
  Headers,    // its header block is coming
  Body,       // routed; its body is read ahead
  Ready,      // in the ready list, then the caller's (request.delivered)
  Answered,   // the answer is given (by the caller or the engine) and goes out
  Closed,     // gone from the connection
};

struct Http2Stream final : Exchange {
  Http2Session* session = nullptr;
  std::int32_t id = 0;
  StreamState state = StreamState::Headers;
  Request request;

  // The header block as it comes: "name: value\r\n" lines in request.head,
  // their places here until the block ends.
  struct FieldSpan {
    std::uint32_t name, nameLength, value, valueLength;
  };
  std::vector<FieldSpan> spans;
  std::size_t headerBytes = 0;           // as the limit counts them (RFC 9113 6.5.2)
  std::string fields;                    // the regular fields, "name: value\r\n" each
  std::string method, path, authority, scheme, host, cookies;
  bool headTooLarge = false;
  bool expectContinue = false;
  bool badExpectation = false;
  std::int64_t contentLength = -1;

  std::unique_ptr<BodyStore> body;
  ServerStatus stored = NO_ERROR;
  Millis lastInput = 0;                  // the body's silence is counted from here
  Millis lastOutput = 0;                 // the answer's last DATA bytes, or its head

  // The answer.
  bool responseStarted = false;          // the caller gave its head
  bool headSubmitted = false;            // HEADERS is with nghttp2
  bool lastGiven = false;                // the body's end is known
  bool noBody = false;                   // HEAD, 204, 304
  std::int64_t responseLeft = -1;        // bytes Content-Length still allows; -1: no length
  std::vector<std::pair<std::string, std::string>> heldFields;  // the head, until it goes to nghttp2
  std::deque<Segment> pending;           // body bytes not yet framed
  std::uint64_t pendingBytes = 0;
  std::unique_ptr<char[]> block;         // a file chunk, read in large blocks
  std::size_t blockPos = 0, blockLen = 0;
  bool deferred = false;                 // nghttp2 waits for us to say there is more
  bool resetAfterAnswer = false;         // the engine refused it: the client may stop its body

  // Exchange.
  ServerStatus ReadBody(Queue& q, Request& r, char* out, std::size_t capacity,
                        std::size_t* produced) override;
  ServerStatus Respond(Queue& q, Request& r, const HTTP_RESPONSE& response, ULONG flags,
                       const BodyChunks& body, std::uint64_t* wireBytes) override;
  ServerStatus SendMore(Queue& q, Request& r, ULONG flags, const BodyChunks& body,
                        std::uint64_t* wireBytes) override;
  bool StillWanted(Queue& q, Request& r) override;
  bool ResponseStarted(const Request& r) const noexcept override;
  bool ResponseCommitted(const Request& r) const noexcept override;
};

struct Http2Session {
  Queue* queue = nullptr;
  Connection* connection = nullptr;
  nghttp2_session* ng = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams;
  // Frames that make no progress (PING, SETTINGS, PRIORITY, empty DATA):
  // a token bucket, so a client can't keep us busy with them.
  double idleFrameTokens = 0;
  Millis idleFrameRefilled = 0;
  bool everHadStream = false;
  std::string* batch = nullptr;          // the output being made (PumpHttp2)
  std::string checkedHost;               // the last host the certificate was asked about
  bool hostChecked = false;
  bool hostCovered = false;              // and whether it names it
  bool endLogged = false;                // why the session ends is in the error log
  bool outputHeld = false;               // answers wait for the ones right behind (HoldHttp2Output)
  Millis idleSince = 0;                  // when the last stream closed (or the session began)
  // The send-rate rule for answers that wait on the peer's windows.
  Millis stallWindowEnd = 0;
  std::uint64_t stallMark = 0;

  ~Http2Session();
};

// True when `data` (what came first on a plain connection) is, or may
// still become, the HTTP/2 client preface; *complete when all of it is here.
bool LooksLikeHttp2Preface(std::string_view data, bool* complete) noexcept;
// The connection speaks HTTP/2 from now on; its input so far is the
// session's. False when the session could not be made (it is then killed).
bool StartHttp2(Queue& q, Connection& c);
// Input for the session; answers and window updates go out as the socket
// allows. Kills the connection on a protocol error (after its GOAWAY).
void FeedHttp2(Queue& q, Connection& c, const char* data, std::size_t size);
// Makes output while the socket has room, ends a finished session, and
// sets the connection's deadline.
void AdvanceHttp2(Queue& q, Connection& c);
// A deadline of the connection has passed: an idle session, a stream whose
// head or body went silent, or a peer whose windows stay shut.
void ExpireHttp2(Queue& q, Connection& c, Millis now) noexcept;
// The queue is closing: the client is told (GOAWAY) if the socket takes it.
void GoAwayHttp2(Queue& q, Connection& c) noexcept;
// The connection is going: every stream's request id finds nothing now.
void EndHttp2(Queue& q, Connection& c) noexcept;
// Answers made while the next ready request is another stream of the same
// connection wait, and go out together when the engine next waits
// (FlushHttp2), as pipelined HTTP/1.1 answers do.
void HoldHttp2Output(Queue& q, Connection& c);
void FlushHttp2(Queue& q);
// Output waits in nghttp2 for the socket (not what the peer's windows hold).
bool Http2WantsWrite(const Connection& c) noexcept;
// Frees streams that closed since the last API call.
void SweepStreams(Queue& q) noexcept;

}  // namespace httpapi
