// connection.h — one client connection, whatever it speaks: its transport,
// its input, its send queue, its deadline and what the poller watches for
// it. What it speaks is its Protocol (protocol.h), chosen once.
//
//   accept ──► Open ─────── close decided ─────► Closing ── output out ──► Lingering
//                │  (no protocol until the first       (the protocol's      │ EOF or
//                │   bytes or ALPN choose one)          last answer)        │ the linger
//                │                                         │ the client said │
//                │                                         │ it was done     │
//                └──── reset, timeout, too slow, shed ─────┴─────────────────┴──► Dead
//
// Open: the protocol drives it; before it is chosen the connection waits
// for its first bytes within the head wait. Closing: the last output goes
// out, then the write side is shut. Lingering: input is dropped until the
// client's end or the linger, so unread input can't turn the answer into a
// reset. Dead connections stay in the queue's graveyard until the next API
// call, since a caller further up the stack may still hold a pointer.
//
// Deadlines: one per connection (`deadline`), set by its protocol while
// Open (or the head wait before one is chosen, the linger while
// Lingering), plus the send-rate window of its send queue, which runs
// while output waits in the queue or the protocol owes answers the
// client's flow control holds back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "httpapi/engine/protocol.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/send_queue.h"
#include "httpapi/io/transport.h"

namespace httpapi {

class Exchange;
struct Listener;
struct Queue;
struct Request;

enum class ConnState : std::uint8_t {
  Open,       // its protocol (or, before it is chosen, the first bytes) drives it
  Closing,    // the last output goes out, then the write side is shut
  Lingering,  // write side shut: input is dropped until EOF or the linger
  Dead,       // closed; freed at the next API call
};

// An address as accepted: big enough for IPv6, a tenth of sockaddr_storage.
union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

struct Connection {
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id = 0;                 // poller token and ConnectionId; never reused
  std::unique_ptr<Transport> transport;
  SocketAddress remote{};
  SocketAddress local{};
  socklen_t remoteLength = 0;
  socklen_t localLength = 0;
  USHORT localPort = 0;
  bool secure = false;                  // came by an https:// port: its URLs say so

  ConnState state = ConnState::Open;
  std::unique_ptr<Protocol> protocol;   // null until chosen
  Millis openedAt = 0;
  Millis deadline = 0;                  // see above; 0: none
  std::uint32_t interest = 0;           // poller events registered
  bool pendingQueued = false;           // in the table's pendingInput

  // Input: bytes read and kept for the protocol; those before inPos are consumed.
  std::string in;
  std::size_t inPos = 0;
  std::uint64_t bytesRead = 0;          // ever read: tells a waiting caller input came
  bool peerClosed = false;              // the peer ended its sending side

  std::size_t charged = 0;              // what it counts in the queue's unfinished bytes
  Millis progressAt = 0;                // when its client last sent a byte
  bool linger = true;                   // Closing ends in Lingering (CloseAfterOutput)
  SendQueue out;

  bool dead() const noexcept { return state == ConnState::Dead; }
};

// Every connection of a queue.
struct ConnectionTable {
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> live;
  // Freed at the next API call: closed connections, and the exchanges of
  // requests that ended, which a caller may still be inside a call on.
  std::vector<std::unique_ptr<Connection>> graveyard;
  std::vector<std::unique_ptr<Exchange>> retired;
  // With answers held back until the loop next waits (SendToClient's `hold`).
  std::vector<std::uint64_t> held;
  // With input the transport took and the poller can't see.
  std::vector<std::uint64_t> pendingInput;
};

// Never 0 and never given out twice in the life of the process (queue.cpp).
std::uint64_t NextConnectionId() noexcept;

// A request that came by `c`: its exchange and the connection's facts for the record.
void AttachRequest(Request& r, Exchange& exchange, const Connection& c) noexcept;

// ---- Input ------------------------------------------------------------------

inline std::size_t InputSize(const Connection& c) noexcept { return c.in.size() - c.inPos; }
inline const char* InputData(const Connection& c) noexcept { return c.in.data() + c.inPos; }
// Consuming moves a mark; reading compacts. Emptied input gives its memory back.
void Consume(Connection& c, std::size_t n) noexcept;
// Keeps `size` more input bytes after those held.
void KeepInput(Connection& c, const char* data, std::size_t size);
// Gives back what the input holds beyond `keep` bytes of room, once emptied.
void TrimInput(Connection& c, std::size_t keep) noexcept;
// The client has stopped sending and nothing it sent is left to handle. A
// client that only shut its write side still reads: requests it pipelined
// before its end are answered, and the connection closes after the last.
inline bool PeerHasFinished(const Connection& c) noexcept { return c.peerClosed && InputSize(c) == 0; }

// ---- Its life (connection.cpp) -----------------------------------------------

// Takes over an accepted socket. False (the socket is closed) on failure.
bool AdoptConnection(Queue& q, const Listener& l, int fd, const sockaddr_storage& remote,
                     socklen_t remoteLength);
// Whether it reads now (what the poller should watch for).
bool WantsInput(const Connection& c) noexcept;
// One bounded read, handed to the protocol (kept until one is chosen).
void ReadInput(Queue& q, Connection& c);
// Moves the connection through every change its buffers allow now, then
// brings what the poller watches and the send-rate window up to date.
void AdvanceConnection(Queue& q, Connection& c);
// The connection's deadline (0: none), noted in the queue's earliest.
void SetDeadline(Queue& q, Connection& c, Millis deadline) noexcept;
// No more requests: the output goes, then the close (Closing). With
// `linger`, the write side is shut first and input is read and dropped for
// a while (Lingering), so input the client sent after its last request
// can't turn the answer into a reset; without, the close comes as soon as
// the output is out (for a client that said it sends nothing more).
void CloseAfterOutput(Queue& q, Connection& c, bool linger = true) noexcept;
// Closed for everyone at once: its id finds nothing, its requests' ids
// answer 1229. The memory lives on until the graveyard is swept. A `reason`
// (and its `detail`) goes to the error log; a close that is the normal end
// of a connection has none.
void KillConnection(Queue& q, Connection& c, std::string_view reason = {}, std::string_view detail = {}) noexcept;
// A deadline of `c` has passed (its own or the send-rate window's).
void ExpireConnection(Queue& q, Connection& c, Millis now) noexcept;
// The earliest of the connection's deadlines, or 0.
Millis NextDeadline(const Connection& c) noexcept;
// What the connection holds for requests its client has not finished
// (its transport's and its protocol's, or its first bytes), counted in the
// queue's bound; past the bound, those that made no progress longest go.
std::size_t UnfinishedBytes(const Connection& c) noexcept;
void ChargeUnfinished(Queue& q, Connection& c) noexcept;
void ShedUnfinished(Queue& q) noexcept;
// Poller interest and the send-rate window, from the protocol and the send queue.
void UpdateWatch(Queue& q, Connection& c) noexcept;
// Sends what waits; kills the connection when it broke.
void FlushConnection(Queue& q, Connection& c);
// Queues `segments` for the client; kills the connection when it can't.
// `hold`: more answers are right behind, so memory output may wait until
// the loop next waits (see SendQueue), and go out with them in one write.
ServerStatus SendToClient(Queue& q, Connection& c, std::span<Segment> segments, bool hold);
// The protocol has answers right behind the ones it made, to be made
// together when the loop next waits (HTTP/2 streams one after another).
void HoldOutput(Queue& q, Connection& c);
// Sends the answers held back on every connection that holds some.
void FlushHeld(Queue& q);

}  // namespace httpapi
