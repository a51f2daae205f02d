// engine.h — the records and procedures shared by the engine's files. Not
// part of the API: callers include httpapi/http.h only.
//
// One request queue owns one epoll instance, its listening sockets and its
// connections. Nothing runs outside an API call: every call that waits does
// so in ServiceQueue, which accepts, reads, parses, flushes and expires
// timeouts for every connection of the queue while it waits.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "httpapi/codec/http1.h"
#include "httpapi/http.h"
#include "httpapi/limits.h"

namespace httpapi {

// ---- Clock and timeouts -----------------------------------------------------

using Millis = std::int64_t;   // CLOCK_MONOTONIC milliseconds; 0 means "no deadline"
Millis NowMillis() noexcept;

struct Timeouts {
  Millis headerWait;   // to a complete head
  Millis idle;         // keep-alive connection with nothing buffered
  Millis entityBody;   // silence while the caller waits for body bytes
  Millis sendWindow;   // queued output must move kMinSendBytesPerSecond per window
  Millis linger;       // reading and dropping after our last byte before close
};
const Timeouts& CurrentTimeouts() noexcept;

constexpr std::size_t kReadChunkBytes = 64 * 1024;         // at most one read() per turn
constexpr std::size_t kMaxBufferedInputBytes = 64 * 1024;  // body / pipelined bytes read ahead
constexpr std::size_t kDiscardChunkBytes = 16 * 1024;      // an unread body is dropped in these
// An idle connection keeps at most this much input buffer; a bigger one,
// left by a large head or a burst of pipelined requests, is given back.
constexpr std::size_t kKeptInputCapacity = 4 * 1024;
// Answers to pipelined requests are held back (corked) while more requests
// are already waiting in the input, up to this many bytes a connection, and
// go out together in one send before the engine next waits for events.
constexpr std::uint64_t kMaxCorkedBytes = 16 * 1024;
// A caller waiting for body bytes reads the socket itself, without asking
// epoll first, while reads keep filling their buffer; after this many such
// reads in a row the other connections get a turn.
constexpr int kMaxDirectBodyReads = 8;
constexpr int kMaxAcceptsPerEvent = 64;                    // then other sockets get a turn
constexpr std::size_t kMaxFlushBytesPerTurn = 4u << 20;    // one fast reader can't hog a turn
constexpr int kMaxEventsPerWait = 128;

// ---- Listeners and prefixes -------------------------------------------------

struct BindAddress {
  int family = 0;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};    // in_addr in the first 4 for AF_INET
  USHORT port = 0;
  bool optional = false;                    // the IPv6 half of localhost / wildcards
  bool IsWildcard() const noexcept;
  bool SameSocket(const BindAddress& other) const noexcept;  // family, bytes, port
};

struct Listener {
  std::uint64_t token = 0;    // epoll data: kListenerTokenBit | serial
  BindAddress address;
  int fd = -1;
  bool paused = false;        // out of descriptors: not polled until one frees up
};
constexpr std::uint64_t kListenerTokenBit = std::uint64_t{1} << 63;

struct Registration {
  std::u16string text;        // exactly as the caller registered it
  UrlPrefix prefix;
};

// ---- Connections ------------------------------------------------------------

// One piece of queued output: bytes we own, or a range of a file we hold our
// own descriptor for (the caller may close and delete its file at once).
struct OutChunk {
  std::string bytes;
  std::size_t sent = 0;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
  OutChunk() = default;
  OutChunk(OutChunk&& other) noexcept;
  OutChunk& operator=(OutChunk&& other) noexcept;
  OutChunk(const OutChunk&) = delete;
  OutChunk& operator=(const OutChunk&) = delete;
  ~OutChunk();
};

enum class ConnState {
  ReadingHead,  // waiting for a complete request head
  Ready,        // head parsed, waiting in the queue's ready list
  Delivered,    // the caller owns the request
  Discarding,   // response done, dropping the body nobody read
  Closing,      // flushing the last output before close
  Lingering,    // write side shut, dropping input until EOF or the linger bound
};

enum class ResponseFraming { NotStarted, NoBody, Length, Chunked, UntilClose };

struct Request {
  HTTP_REQUEST_ID id = HTTP_NULL_ID;   // given when delivered
  std::string head;                    // the head bytes; `parsed` views into it
  RequestHead parsed;
  RequestSemantics semantics;
  HTTP_VERB verb = HttpVerbUnknown;
  FullUrl fullUrl;
  std::array<std::string, HttpHeaderRequestMaximum> known;  // repeated ones joined
  std::array<bool, HttpHeaderRequestMaximum> hasKnown{};
  std::vector<std::uint32_t> unknown;  // indices into parsed.fields

  // Body, as the client sends it.
  std::uint64_t bodyLeft = 0;          // Length framing: bytes still to come
  ChunkedDecoder chunked;
  bool bodyDone = true;
  bool bodyAsked = false;              // the caller asked for body bytes
  bool continueSent = false;
  std::uint64_t discarded = 0;
  // Time the caller spent waiting for body bytes, and what came meanwhile:
  // the body must arrive at the send-rate floor too, or a client dripping a
  // byte now and then would hold the single caller forever.
  Millis bodyWaited = 0;
  std::uint64_t bodyWaitBytes = 0;

  // Response, as the caller sends it.
  ResponseFraming framing = ResponseFraming::NotStarted;
  std::uint64_t responseLeft = 0;      // Length framing: bytes the caller still owes
};

struct Connection {
  std::uint64_t id = 0;                // epoll data and ConnectionId; never reused
  int fd = -1;
  sockaddr_storage remote{};
  sockaddr_storage local{};
  socklen_t remoteLength = 0;
  socklen_t localLength = 0;
  USHORT localPort = 0;

  ConnState state = ConnState::ReadingHead;
  std::string in;                      // bytes read; those before inPos are consumed
  std::size_t inPos = 0;
  std::uint64_t bytesRead = 0;         // ever read: tells a waiting caller input came
  std::size_t headScanned = 0;         // input bytes known not to end a head yet
  Request req;
  std::deque<OutChunk> out;
  std::uint64_t outBytes = 0;          // bytes still queued in `out`

  bool peerClosed = false;             // read returned EOF
  bool closeAfter = false;             // close once the current response is out
  bool dead = false;                   // closed; waiting in the graveyard
  bool awaitingFirstByte = false;      // keep-alive idle, not yet a new head
  bool corked = false;                 // `out` holds answers waiting for FlushCorked
  bool sentBefore = false;             // some output already went to the socket
  bool noDelay = false;                // TCP_NODELAY is set
  bool lastReadFilled = false;         // the last read took all the room it had
  int directReads = 0;                 // body reads in a row without epoll
  std::uint32_t interest = 0;          // epoll events registered

  Millis stateDeadline = 0;            // head wait, idle or linger
  Millis sendDeadline = 0;             // end of the current send-rate window
  std::uint64_t windowBytes = 0;       // sent during the current window
};

// ---- Queue ------------------------------------------------------------------

struct Queue {
  int epfd = -1;
  bool shutDown = false;               // HttpTerminate released it; only CloseHandle remains
  HANDLE handle = nullptr;

  std::vector<Registration> registrations;
  std::vector<UrlPrefix> prefixes;      // parallel to registrations, for MatchPrefix
  std::vector<UrlPrefix> hostPrefixes;  // the same with path "/": does any host match?
  std::vector<std::unique_ptr<Listener>> listeners;
  std::uint64_t nextListenerSerial = 1;
  bool listenersPaused = false;
  Millis listenersResumeAt = 0;         // paused for lack of descriptors: try again then

  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<HTTP_REQUEST_ID, Connection*> requests;  // delivered, not finished
  std::deque<std::uint64_t> ready;      // connection ids with a parsed head, in order
  std::vector<std::unique_ptr<Connection>> graveyard;  // freed at the next API call
  std::vector<std::uint64_t> corked;    // connection ids with answers held back
  // The last epoll batch, handled one event at a time (see ServiceQueue).
  std::array<epoll_event, kMaxEventsPerWait> events{};
  int eventCount = 0;
  int eventNext = 0;
  std::unique_ptr<char[]> readBuffer;   // kReadChunkBytes: every read() lands here first
  Millis earliestDeadline = 0;
};

// queue.cpp
// The queue behind `handle`: 0, ERROR_DLL_INIT_FAILED or ERROR_INVALID_HANDLE.
ServerStatus LookupQueue(HANDLE handle, Queue** queue) noexcept;
bool ApiInitialized() noexcept;
HTTP_REQUEST_ID NextRequestId() noexcept;
std::uint64_t NextConnectionId() noexcept;
// True when `fd`, just made by the engine, lies in the caller's reserve at
// the top of the descriptor table (see kReservedDescriptors).
bool InCallerReserve(int fd) noexcept;

// loop.cpp
// Handles the events left from the last batch, or waits until `until` (-1:
// as long as it takes; a time in the past: just a look) for a new batch,
// then expires deadlines. Returns as soon as an event made a request ready,
// so its answer can go out before the rest of the batch is read.
void ServiceQueue(Queue& q, Millis until);
void KillConnection(Queue& q, Connection& c) noexcept;
void UpdateInterest(Queue& q, Connection& c) noexcept;
void SetStateDeadline(Queue& q, Connection& c, Millis deadline) noexcept;
void NoteDeadline(Queue& q, Millis deadline) noexcept;
void SweepGraveyard(Queue& q) noexcept;
void ShutdownQueue(Queue& q) noexcept;
void ResumeListeners(Queue& q) noexcept;
void PauseListeners(Queue& q) noexcept;
void ReadInput(Queue& q, Connection& c);
// Sends the answers held back on every corked connection.
void FlushCorked(Queue& q);

// listeners.cpp
ServerStatus ReconcileListeners(Queue& q);
// Accepts a bounded number of waiting connections; returns how many.
int AcceptConnections(Queue& q, Listener& l);
void CloseAllListeners(Queue& q) noexcept;

// connection.cpp
// Takes over an accepted socket. False (the caller closes fd) on failure.
bool AdoptConnection(Queue& q, const Listener& l, int fd, const sockaddr_storage& remote,
                     socklen_t remoteLength);
// Moves the connection through every state change its buffers allow now.
void AdvanceConnection(Queue& q, Connection& c);
// The engine's own answer to a request it refuses; the connection closes after.
void AnswerAndClose(Queue& q, Connection& c, int httpStatus);
// The caller's last send is queued: discard the body, go on or close.
void FinishRequest(Queue& q, Connection& c);
// Decoded body bytes from c.in into out; sets req.bodyDone. False: bad chunked syntax.
bool TakeBody(Connection& c, char* out, std::size_t capacity, std::size_t* produced) noexcept;
// Input bytes the connection may still read ahead.
bool WantsInput(const Connection& c) noexcept;

// The unconsumed input. Consuming moves a mark; ReadInput compacts.
inline std::size_t InputSize(const Connection& c) noexcept { return c.in.size() - c.inPos; }
inline const char* InputData(const Connection& c) noexcept { return c.in.data() + c.inPos; }
inline void Consume(Connection& c, std::size_t n) noexcept {
  c.inPos += n;
  if (c.inPos == c.in.size()) {
    if (c.in.capacity() > kKeptInputCapacity) {
      std::string().swap(c.in);
    } else {
      c.in.clear();
    }
    c.inPos = 0;
  }
}

// The client has stopped sending and nothing it sent is left to handle. A
// client that only shut its write side still reads: requests it pipelined
// before its end are answered, and the connection closes after the last.
inline bool PeerHasFinished(const Connection& c) noexcept { return c.peerClosed && InputSize(c) == 0; }

// record.cpp
void PrepareRequest(Request& req);
std::string_view RequestHeaderName(int id) noexcept;  // ids 0..40
// Bytes the record of `c`'s request needs; writes it only when they fit.
std::size_t WriteRecord(const Connection& c, void* buffer, std::size_t capacity) noexcept;

// response.cpp
void AppendDate(std::string& out);
void AppendDecimal(std::string& out, std::uint64_t value);
void AppendHex(std::string& out, std::uint64_t value);
// Status line and headers for the caller's response; also fixes req.framing,
// req.responseLeft and c.closeAfter. `bodyBytes` is what the chunks of this
// call add up to (used for a computed Content-Length when `last`).
ServerStatus BuildResponseHead(Connection& c, const HTTP_RESPONSE& response, ULONG flags,
                               std::uint64_t bodyBytes, std::string& head);
bool HasForbiddenByte(const char* text, std::size_t length) noexcept;
std::string_view ResponseHeaderName(int id) noexcept;

// send.cpp
void FlushOutput(Queue& q, Connection& c);
// One non-blocking send of the answers a corked connection holds (all in
// memory), for a connection about to be closed.
void SendHeldBack(Connection& c) noexcept;
void QueueOwnedBytes(Queue& q, Connection& c, std::string bytes);
// Validates `chunks` and gives each one's length (file chunks by fstat).
ServerStatus MeasureChunks(const HTTP_DATA_CHUNK* chunks, USHORT count,
                           std::vector<std::uint64_t>& lengths, std::uint64_t* total);
// Sends `head`, then the chunks framed as req.framing says (and the end of a
// chunked body when `last`); queues what the socket does not take at once.
// *wireBytes gets the bytes that went out or were queued. 1229 when the
// connection broke (it is dead then).
ServerStatus SubmitOutput(Queue& q, Connection& c, std::string head, const HTTP_DATA_CHUNK* chunks,
                          const std::vector<std::uint64_t>& lengths, bool last,
                          std::uint64_t* wireBytes);
Connection* FindRequest(Queue& q, HTTP_REQUEST_ID id) noexcept;

}  // namespace httpapi
