// connection.h — one client connection and its life as a state machine.
//
//            accept
//              │
//              ▼       head complete,         body read ahead        caller
//   ┌──► ReadingHead ──── routed ───► ReadingBody ───── whole ────► Ready ──► Delivered
//   │      ▲    │ no body ─────────────────────────────────────────► ▲          │ last send
//   │ byte │    │ refused (own answer: bad head, bad chunk, disk)    │          ▼
//   │    Idle ◄─┼──── keep-alive, no input ──── answer out ◄──── Sending ◄──────┘
//   │           │                               (or held)
//   └───────────┴──── keep-alive, input ──────────┘
//
//   any ── close decided (KeepAlive false, refusal) ──► Closing ── output out ──► Lingering
//   any ── reset, timeout, too slow, head bound ──────────────────► Dead ◄── EOF or linger
//
//   ReadingHead ── ALPN "h2", or the client preface first ──► Http2 ── session over ──► Closing
//
// Each state has at most one deadline, set by Transition: Idle the idle
// timeout, ReadingHead the head wait, ReadingBody the body's silence (and
// the body rate, checked once a window), Lingering the linger. Output that
// waits (Sending, Closing, or any state with queued bytes) is bounded by the
// send-rate rule instead. A request with a body joins the ready list only
// once its whole body is stored, so the caller never waits on a client.
// Dead connections stay in the queue's graveyard until the next API call,
// since a caller further up the stack may still hold a pointer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "httpapi/engine/request.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/send_queue.h"
#include "httpapi/io/transport.h"

namespace httpapi {

struct Listener;
struct Http1Request;
struct Http2Session;

enum class ConnState : std::uint8_t {
  Idle,         // keep-alive, nothing of the next request yet
  ReadingHead,  // some of a request head has come
  ReadingBody,  // the request is routed; its body is read ahead and stored
  Ready,        // its request waits in the ready list
  Delivered,    // the caller has the request
  Sending,      // the caller's answer is complete but still going out
  Closing,      // the last output goes out, then the write side is shut
  Lingering,    // write side shut: input is dropped until EOF or the linger
  Http2,        // speaks HTTP/2: each stream has its own state (http2.h)
  Dead,         // closed; freed at the next API call
};

// An address as accepted: big enough for IPv6, a tenth of sockaddr_storage.
union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

struct Connection final : Exchange {
  std::uint64_t id = 0;                 // poller token and ConnectionId; never reused
  std::unique_ptr<Transport> transport;
  SocketAddress remote{};
  SocketAddress local{};
  socklen_t remoteLength = 0;
  socklen_t localLength = 0;
  USHORT localPort = 0;
  bool secure = false;                  // over TLS: the transport has more to say (transport.h)
  bool pendingQueued = false;           // in the queue's pendingInput

  ConnState state = ConnState::ReadingHead;
  Millis deadline = 0;                  // the state's, see above
  std::uint32_t interest = 0;           // poller events registered

  // Input: bytes read; those before inPos are consumed.
  std::string in;
  std::size_t inPos = 0;
  std::uint64_t bytesRead = 0;          // ever read: tells a waiting caller input came
  std::size_t headScanned = 0;          // input bytes known not to end a head yet
  std::size_t headCharge = 0;           // what its partial head counts in the queue's bound
  Millis headSince = 0;                 // when its head began: the oldest go first
  bool peerClosed = false;              // the peer ended its sending side
  bool lastReadFilled = false;          // the last read took all the room it had
  int directReads = 0;                  // body reads in a row without the poller

  std::uint32_t requests = 0;           // requests begun on it (HTTP/1)
  std::unique_ptr<Http1Request> req;    // the request in flight; none while idle
  std::unique_ptr<Http2Session> h2;     // in state Http2
  SendQueue out;

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool dead() const noexcept { return state == ConnState::Dead; }

  // Exchange (http1.cpp).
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

// A request that came by `c`: its exchange and the connection's facts for the record.
void AttachRequest(Request& r, Exchange& exchange, const Connection& c) noexcept;
// Routes a cooked target to the queue's prefixes: None, or why nobody
// serves it (NoSuchHost: no prefix has the host; NoSuchPath: none the path).
RequestError RouteRequest(const Queue& q, const CookedTarget& cooked, USHORT localPort) noexcept;

// ---- Input ------------------------------------------------------------------

inline std::size_t InputSize(const Connection& c) noexcept { return c.in.size() - c.inPos; }
inline const char* InputData(const Connection& c) noexcept { return c.in.data() + c.inPos; }
// Consuming moves a mark; reading compacts. Emptied input gives its memory back.
void Consume(Connection& c, std::size_t n) noexcept;
// The client has stopped sending and nothing it sent is left to handle. A
// client that only shut its write side still reads: requests it pipelined
// before its end are answered, and the connection closes after the last.
inline bool PeerHasFinished(const Connection& c) noexcept { return c.peerClosed && InputSize(c) == 0; }

// ---- The state machine (connection.cpp) -------------------------------------

// Takes over an accepted socket. False (the socket is closed) on failure.
bool AdoptConnection(Queue& q, const Listener& l, int fd, const sockaddr_storage& remote,
                     socklen_t remoteLength);
// Enters `next` with its deadline.
void Transition(Queue& q, Connection& c, ConnState next) noexcept;
// Moves the connection through every change its buffers allow now, then
// brings its poller interest up to date.
void AdvanceConnection(Queue& q, Connection& c);
// The caller's last send is queued: on to the next request, or to the close.
void FinishRequest(Queue& q, Connection& c);
// The one place that decides whether the connection may serve another
// request after the current one.
bool KeepAlive(const Connection& c) noexcept;
// Closed for everyone at once: its id finds nothing, its request id answers
// 1229. The memory lives on until SweepGraveyard. A `reason` goes to the
// error log; a close that is the normal end of a connection has none.
void KillConnection(Queue& q, Connection& c, std::string_view reason = {}) noexcept;
// A deadline of `c` has passed (its state's or the send-rate window's).
void ExpireConnection(Queue& q, Connection& c, Millis now) noexcept;
// The earliest of the connection's deadlines, or 0.
Millis NextDeadline(const Connection& c) noexcept;
// Counts the connection's partial head in the queue's bound (nothing
// outside the head states).
void ChargeHead(Queue& q, Connection& c) noexcept;
// Past the bound on partial heads, the oldest incomplete heads are dropped.
void ShedHeads(Queue& q) noexcept;
// Input bytes the connection would read now.
bool WantsInput(const Connection& c) noexcept;
// Poller interest from the state and the send queue.
void UpdateInterest(Queue& q, Connection& c) noexcept;
// Sends what waits; kills the connection when it broke.
void FlushConnection(Queue& q, Connection& c);
// Queues `segments` for the client; kills the connection when it can't.
// `hold`: may wait for the answers right behind (see SendQueue).
ServerStatus SendToClient(Queue& q, Connection& c, std::span<Segment> segments, bool hold);

}  // namespace httpapi
