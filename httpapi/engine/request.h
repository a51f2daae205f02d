// request.h — a request as the caller sees it, whatever protocol brought
// it, and the protocol's side of it (Exchange).
//
// The request queue knows requests only through these: a protocol makes a
// Request ready (MakeReady) once its body is stored whole, the API hands it
// to the caller, body reads come from the store, and the caller's answer is
// planned once at the API (PlanResponse) and handed to the protocol through
// its Exchange, which writes it as an HTTP/1 head (http1.h) or as HTTP/2
// frames (http2.h). The rules about a request that every protocol shares
// live here, once:
//
//   - its body is read ahead and stored (request_body.cpp): in memory within
//     the queue's budgets, the rest in an unnamed file, room on disk checked
//     up front for a known length and as a growing body grows; a failure to
//     store it becomes the refusal it means (507, 413, 503);
//   - its body must keep arriving (BodyArrival): silence is bounded, and so
//     is a rate below the floor;
//   - the caller's answer (ResponsePlan): its status, its length or none,
//     the cases that carry no body, its fields; a head whose body follows
//     waits for its first chunk (HeldResponse), and a body is cut at the
//     length the head announced (TakeAnswerChunks);
//   - the error log names it by its request line (RequestLineOf).
#pragma once

#include <sys/socket.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "httpapi/codec/http1.h"
#include "httpapi/engine/budgets.h"
#include "httpapi/http.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/send_queue.h"

namespace httpapi {

class BodyStore;
struct Queue;
struct QueueSettings;
struct Request;

// The caller's body chunks, checked and measured (file chunks by fstat).
struct BodyChunks {
  BodyChunks() = default;
  BodyChunks(const BodyChunks&) = delete;
  BodyChunks& operator=(const BodyChunks&) = delete;

  const HTTP_DATA_CHUNK* chunks = nullptr;
  std::span<const std::uint64_t> lengths;  // one per chunk
  std::uint64_t total = 0;
  // Where the lengths are: a few in place (an answer has one or two), more
  // on the heap.
  std::array<std::uint64_t, 4> few{};
  std::vector<std::uint64_t> many;
};

// A known header's value (empty when the caller left the slot empty).
inline std::string_view KnownValue(const HTTP_KNOWN_HEADER& h) noexcept {
  return h.RawValueLength == 0 ? std::string_view() : std::string_view(h.pRawValue, h.RawValueLength);
}

// ---- The caller's answer ------------------------------------------------------

// What the caller's answer asks for, decided once whatever protocol carries
// it. The protocol writes it: as a status line and header lines with its
// own framing, or as HPACK fields.
struct ResponsePlan {
  const HTTP_RESPONSE* response = nullptr;  // its status, reason and fields
  int code = 0;
  bool interim = false;        // 1xx: the client waits on for a final answer
  bool noBody = false;         // 1xx, 204, 304, or an answer to HEAD: no body follows
  std::int64_t length = -1;    // the body's length when known: given, or the whole of a last call
  bool announceLength = false; // a Content-Length goes with the head (never for 1xx, 204, 304)
  bool closeAsked = false;     // the flag DISCONNECT, or Connection: close
  bool dateGiven = false;      // the caller's own Date
};

// `flags` are the call's (MORE_DATA: the body follows in later calls);
// `callBytes` what its chunks add up to.
ResponsePlan PlanResponse(const Request& r, const HTTP_RESPONSE& response, ULONG flags,
                          std::uint64_t callBytes) noexcept;

// The caller's fields except those the engine writes itself (Content-Length,
// Transfer-Encoding, Connection): known ones in id order, then the others,
// each as (name as the API spells it, value).
template <typename Visit>
void ForEachField(const HTTP_RESPONSE& response, Visit&& visit);

// A head whose body follows in later calls waits at the API for its first
// chunk: a file chunk that fails its last checks then fails before any byte
// of the answer has left, and the caller can still answer otherwise. The
// caller's memory is its own after the call: this is a copy.
struct HeldResponse {
  ResponsePlan plan;                        // plan.response points at `response`
  HTTP_RESPONSE response{};
  std::vector<HTTP_UNKNOWN_HEADER> unknown;
  std::string text;                         // every text the copy points into
};
std::unique_ptr<HeldResponse> HoldResponse(const ResponsePlan& plan);  // may throw std::bad_alloc

// ---- The body's arrival ----------------------------------------------------

// A body must keep coming: silence is bounded (entityBody), and so is a
// rate below the floor over each window (sendWindow, minBytesPerSecond), or
// a client dripping a byte now and then would hold its memory and
// descriptor for ever. A window with no byte at all is the silence's to
// judge, not the rate's.
struct BodyArrival {
  enum class Verdict : std::uint8_t { Fine, Silent, TooSlow };

  Millis lastInput = 0;
  Millis windowEnd = 0;
  std::uint64_t windowBytes = 0;

  void Start(Millis now, const QueueSettings& s) noexcept;
  void Note(std::uint64_t bytes, Millis now) noexcept;
  // When it must next be judged.
  Millis Deadline(const QueueSettings& s) const noexcept;
  // At `now`; a window that ended is judged and the next one begins.
  Verdict Judge(Millis now, const QueueSettings& s) noexcept;
};

// ---- The protocol's side ----------------------------------------------------

class Exchange {
 public:
  virtual ~Exchange() = default;
  // The next part of the caller's answer: `plan` on the first call (its
  // head goes with this call's chunks), null after; `flags` the call's
  // (MORE_DATA: more follows; DISCONNECT). *wireBytes: what went out or was
  // queued. The request may be gone when this returns with the last part.
  virtual ServerStatus Answer(Queue& q, Request& r, const ResponsePlan* plan, const BodyChunks& body,
                              ULONG flags, std::uint64_t* wireBytes) = 0;
  // Before the caller fetches the record again: false when nobody is left
  // to answer (the exchange is then closed).
  virtual bool StillWanted(Queue& q, Request& r) = 0;
  // Whether the protocol can carry the answer `plan` describes at all
  // (HTTP/2 has no final 1xx): NO_ERROR, or the status to fail the call with.
  virtual ServerStatus CheckAnswer(const ResponsePlan&) const noexcept { return NO_ERROR; }
  // The exchange is done with, and no call is inside it any more: it may
  // keep its memory for a request to come. True when it did (it then owns
  // itself); false: the caller frees it.
  virtual bool Recycle() noexcept { return false; }
};

struct Request {
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  HTTP_REQUEST_ID id = HTTP_NULL_ID;    // given when it becomes ready
  Exchange* exchange = nullptr;
  bool delivered = false;               // the caller has it
  HTTP_CONNECTION_ID connectionId = 0;
  const sockaddr* remote = nullptr;     // the connection's addresses, for the record
  const sockaddr* local = nullptr;
  socklen_t remoteLength = 0;
  socklen_t localLength = 0;

  // The record's texts are views into `head` (the request head as sent; for
  // HTTP/2 one made of its fields, with a request line) or, for a known
  // header sent more than once, into `joined`.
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

  // The body, read ahead.
  std::unique_ptr<BodyStore> body;      // none without a body
  ServerStatus stored = NO_ERROR;       // the first failure to store it
  BodyArrival arrival;

  // The answer, as far as the caller has given it.
  bool answerStarted = false;           // its head is given
  bool answerCommitted = false;         // its head went to the protocol: no other can replace it
  std::unique_ptr<HeldResponse> heldHead;
  bool answerNoBody = false;
  std::int64_t answerLeft = -1;         // what the announced length still allows; -1: no bound
  bool answerCut = false;               // bytes past the announced length were dropped
};

// Fills the record's header facts from the parsed fields (views into
// r.head). May throw std::bad_alloc.
void CollectHeaders(Request& r, const std::vector<HeaderField>& fields);

// Bytes the record of `r` needs; writes it only when they fit.
std::size_t WriteRecord(const Request& r, void* buffer, std::size_t capacity) noexcept;

// The API's name for a request header id (0..40), and a response header id (0..29).
std::string_view RequestHeaderName(int id) noexcept;
std::string_view ResponseHeaderName(int id) noexcept;

// The request line of a head: its first line, empty lines before it
// skipped ("GET /x HTTP/1.1"; "GET /x HTTP/2" for HTTP/2).
std::string_view FirstLineOf(std::string_view head) noexcept;
inline std::string_view RequestLineOf(const Request& r) noexcept { return FirstLineOf(r.head); }

// ---- The body, read ahead (request_body.cpp) ---------------------------------

// A body of `length` bytes (or kLengthUnknown) is coming: its store is made,
// and room on disk for what won't fit in memory is promised up front.
// None, or the refusal (InsufficientStorage).
RequestError OpenBody(Queue& q, Request& r, std::uint64_t length);
// Decoded body bytes: stored. `left` is what is still to come after them
// (kLengthUnknown when not known). None, or the refusal a failure to store
// them means: 507 for a full disk, 413 past the file size limit, 503 when
// memory or descriptors ran out.
RequestError StoreBody(Queue& q, Request& r, const char* data, std::size_t size, std::uint64_t left) noexcept;
// The refusal the store's first failure means; None while it stores fine.
RequestError BodyRefusal(const Request& r) noexcept;
// The whole body is stored: room promised and not used is let go.
void CompleteBody(Request& r) noexcept;
// A body nobody will read (refused, reset): its memory and room go now.
void DropBody(Request& r) noexcept;
// Bytes stored so far.
std::uint64_t StoredBodyBytes(const Request& r) noexcept;
// Up to `capacity` stored bytes for the caller. 0: *produced bytes, more
// follow; ERROR_HANDLE_EOF: the body has ended (the last bytes may come with
// it).
ServerStatus ReadBody(Request& r, char* out, std::size_t capacity, std::size_t* produced) noexcept;

// ---- The answer's body ----------------------------------------------------------

// The plan's first call fixes what the body may carry.
void StartAnswer(Request& r, const ResponsePlan& plan) noexcept;
// The caller's chunks as segments, cut at the announced length (the cut is
// noted in answerCut). Returns the payload bytes taken.
std::uint64_t TakeAnswerChunks(Request& r, const BodyChunks& body, std::vector<Segment>& out);

// ---- The queue's requests (requests.cpp) -----------------------------------

// Requests by id: open addressing with linear probing, no allocation per
// request (the table only grows, doubling, while more are live than ever
// before). Ids are never 0, so 0 marks an empty slot.
class RequestIndex {
 public:
  // May throw std::bad_alloc when it grows; nothing changes then.
  void Insert(HTTP_REQUEST_ID id, Request* r);
  Request* Find(HTTP_REQUEST_ID id) const noexcept;
  void Erase(HTTP_REQUEST_ID id) noexcept;
  void clear() noexcept;
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t count(HTTP_REQUEST_ID id) const noexcept { return Find(id) != nullptr ? 1 : 0; }

 private:
  struct Slot {
    HTTP_REQUEST_ID id = HTTP_NULL_ID;
    Request* request = nullptr;
  };
  std::size_t Home(HTTP_REQUEST_ID id) const noexcept;
  std::vector<Slot> slots_;  // a power of two, or none yet
  std::size_t size_ = 0;
};

struct RequestTable {
  RequestIndex byId;                   // ready or delivered
  std::deque<HTTP_REQUEST_ID> ready;   // in the order they became ready
};

// Never 0 and never given out twice in the life of the process, so a stale
// id can only miss, never hit someone else's request (queue.cpp).
HTTP_REQUEST_ID NextRequestId() noexcept;
// Gives `r` its id and puts it at the end of the ready list.
void MakeReady(RequestTable& t, Request& r);
// The oldest ready request, or null.
Request* NextReady(RequestTable& t) noexcept;
// Hands `r` (the first in line) to the caller.
void Deliver(RequestTable& t, Request& r) noexcept;
// A delivered request by id; null when it is unknown, answered or gone.
Request* FindDelivered(RequestTable& t, HTTP_REQUEST_ID id) noexcept;
// The request is answered or its exchange gone: its id finds nothing now.
void ForgetRequest(RequestTable& t, Request& r) noexcept;

// ---- Templates -------------------------------------------------------------------

template <typename Visit>
void ForEachField(const HTTP_RESPONSE& response, Visit&& visit) {
  const auto& known = response.Headers.KnownHeaders;
  for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
    if (id == HttpHeaderConnection || id == HttpHeaderTransferEncoding || id == HttpHeaderContentLength)
      continue;
    if (known[id].RawValueLength > 0) visit(ResponseHeaderName(id), KnownValue(known[id]));
  }
  for (USHORT i = 0; i < response.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = response.Headers.pUnknownHeaders[i];
    visit(std::string_view(h.pName, h.NameLength),
          h.RawValueLength == 0 ? std::string_view() : std::string_view(h.pRawValue, h.RawValueLength));
  }
}

}  // namespace httpapi
