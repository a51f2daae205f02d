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
// nghttp2's callbacks (http2_session.cpp) only record on the stream what
// arrived: its fields, the end of its header block, its DATA, the end of
// its body. What that means (routing, the certificate's names, the record,
// the body's store and its room on disk, the engine's own answers) is
// worked out once nghttp2_session_mem_recv has returned (http2_stream.cpp).
//
// A stream's body is read ahead and stored like an HTTP/1.1 body
// (request.h), and it joins the ready list only once stored whole. Its
// flow-control window opens as the bytes are stored, so a body of any size
// passes in bounded memory. Answers become HEADERS and DATA frames; file
// chunks are read in large blocks and cut into frames as the peer's
// windows allow. Output is made only when the socket has room, so what a
// connection holds in memory is its streams' records and a block of each
// answer in flight.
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

#include "httpapi/engine/connection.h"
#include "httpapi/engine/http2_closed.h"
#include "httpapi/engine/protocol.h"
#include "httpapi/engine/request.h"
#include "httpapi/io/send_queue.h"

struct nghttp2_session;

namespace httpapi {

class Http2Session;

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

  // The header block as it comes: "name: value\r\n" lines in `fields`,
  // their places in `spans`, until the block ends.
  struct FieldSpan {
    std::uint32_t name, nameLength, value, valueLength;
  };
  std::vector<FieldSpan> spans;
  std::size_t headerBytes = 0;           // as the limit counts them (RFC 9113 6.5.2)
  bool headerBlockEnded = false;         // its HEADERS (and CONTINUATION) are all in
  std::string fields;                    // the regular fields, "name: value\r\n" each
  std::string method, path, authority, scheme, host, cookies;
  bool headTooLarge = false;
  bool expectContinue = false;
  bool badExpectation = false;
  bool keptFailed = false;               // memory ran out while the block was kept
  std::int64_t contentLength = -1;
  std::size_t held = 0;                  // its memory while its header block comes (Http2Session::kept)
  Millis lastInput = 0;                  // its header block's: silence is counted from here
  Millis lastOutput = 0;                 // the answer's last DATA bytes, or its head

  // The answer.
  bool headSubmitted = false;            // HEADERS is with nghttp2
  bool lastGiven = false;                // the body's end is known
  std::vector<std::pair<std::string, std::string>> heldFields;  // the head, until it goes to nghttp2
  std::deque<Segment> pending;           // body bytes not yet framed
  std::uint64_t pendingBytes = 0;
  std::unique_ptr<char[]> block;         // a file chunk, read in large blocks
  std::size_t blockPos = 0, blockLen = 0;
  bool deferred = false;                 // nghttp2 waits for us to say there is more
  bool resetAfterAnswer = false;         // the engine refused it: the client may stop its body
  bool logged = false;                   // the error log has its line (LogStream)

  ServerStatus Answer(Queue& q, Request& r, const ResponsePlan* plan, const BodyChunks& body, ULONG flags,
                      std::uint64_t* wireBytes) override;
  bool StillWanted(Queue& q, Request& r) override;
  ServerStatus CheckAnswer(const ResponsePlan& plan) const noexcept override;
};

// What a callback saw during one nghttp2_session_mem_recv, in order: the
// meaning is worked out after it returns.
struct Http2Arrival {
  enum class Kind : std::uint8_t {
    HeadersEnd,  // the header block is complete (`endStream`: no body follows)
    Data,        // body bytes, a view into the input just fed
    BodyEnd,     // END_STREAM on DATA, or trailers
  };
  Kind kind;
  bool endStream = false;
  Http2Stream* stream = nullptr;
  const char* data = nullptr;
  std::size_t length = 0;
};

// A session is made lazily: until the client sends its first frame that
// needs one (HEADERS, mostly), the engine itself has said its SETTINGS,
// acknowledges the client's and answers its PINGs, and keeps what nghttp2
// must hear later (the preface, SETTINGS, WINDOW_UPDATE), sized to the
// bytes that came. Then nghttp2 hears all of it, and what it would say again
// is not sent twice. So a connection that opens and waits costs little more
// than an idle HTTP/1.1 one.
class Http2Session final : public Protocol {
 public:
  ~Http2Session() override;

  Queue* queue = nullptr;
  Connection* connection = nullptr;
  nghttp2_session* ng = nullptr;          // null until the first frame that needs it
  std::string opening;                    // until then: what nghttp2 must hear
  std::size_t openingRead = 0;            // of `opening`, the frames already looked at
  std::uint32_t acksGiven = 0;            // the client's SETTINGS acknowledged before the session
  std::uint64_t openingWindow = 65535;    // the connection's send window the kept WINDOW_UPDATEs make
  // What nghttp2 says again when it starts, already said: not sent twice.
  std::uint32_t repeatSettings = 0, repeatWindow = 0, repeatAcks = 0;
  std::size_t ngBytes = 0;                // what nghttp2 has allocated for this session
  std::size_t kept = 0;                   // the streams' memory while their header blocks come
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams;
  std::vector<Http2Arrival> arrivals;     // recorded during the last mem_recv
  bool arrivalsLost = false;              // memory ran out recording one
  // Frames that make no progress (PING, SETTINGS, PRIORITY, empty DATA):
  // a token bucket, so a client can't keep us busy with them.
  double idleFrameTokens = 0;
  Millis idleFrameRefilled = 0;
  bool everHadStream = false;
  std::string* batch = nullptr;           // the output being made (PumpHttp2)
  std::string checkedHost;                // the last host the certificate was asked about
  bool hostChecked = false;
  bool hostCovered = false;               // and whether it names it
  bool endLogged = false;                 // why the session ends is in the error log
  std::int32_t loggedUnknown = 0;         // a stream with no record of ours, its line written
  Millis idleSince = 0;                   // when the last stream closed (or the session began)
  std::size_t headerBlockBytes = 0;       // of the header blocks still coming, as the limit counts
  bool owes = false;                      // an answer waits on the client's windows
  Millis unfinishedSince = 0;             // the oldest header block, while no stream is past one
  // Frames on streams nghttp2 no longer has are judged before it sees them
  // (http2_closed.h): the input is walked from frame header to frame header.
  ClosedStreams closed;                   // the client's streams that closed last, and how
  FrameWalk walk;
  std::int32_t highestStream = 0;         // the highest id a HEADERS has named
  bool inHeaderBlock = false;             // a HEADERS without END_HEADERS: CONTINUATION comes next
  bool goingAway = false;                 // a GOAWAY is on its way: nothing more is judged
  std::int32_t ignoring = 0;              // the last stream whose frames were found to be ignored
  // Streams a frame not yet fed may close or open (END_STREAM, RST_STREAM,
  // a new HEADERS): a later frame on one is judged after the frames before it.
  std::int32_t changing[8] = {};
  std::size_t changingCount = 0;

  void TakeInput(Queue& q, Connection& c, const char* data, std::size_t size) override;
  void TakeOpening(Queue& q, Connection& c, const char* data, std::size_t size);
  void Advance(Queue& q, Connection& c) override;
  void Expire(Queue& q, Connection& c, Millis now) noexcept override;
  std::size_t InputRoom(const Connection& c) const noexcept override;
  bool WantsWrite(const Connection& c) const noexcept override;
  bool OwesOutput() const noexcept override { return owes; }
  void GoAway(Queue& q, Connection& c) noexcept override;
  void Close(Queue& q, Connection& c) noexcept override;
  // While no stream is past its header block: everything nghttp2 holds and
  // what the streams kept of their blocks. Otherwise nothing the bound sheds.
  std::size_t UnfinishedBytes(const Connection&) const noexcept override {
    if (unfinishedSince == 0) return 0;
    // The session's own tables as they have grown, a heap block's bookkeeping each.
    return ngBytes + kept + arrivals.capacity() * sizeof(Http2Arrival) + streams.bucket_count() * sizeof(void*) + 32;
  }
  Millis UnfinishedSince() const noexcept override { return unfinishedSince; }
  const Request* CurrentRequest(const Connection&) const noexcept override { return nullptr; }
};

// True when `data` (what came first on a plain connection) is, or may
// still become, the HTTP/2 client preface; *complete when all of it is here.
bool LooksLikeHttp2Preface(std::string_view data, bool* complete) noexcept;
// The connection speaks HTTP/2 from now on; its input so far is the
// session's. False when the session could not be made (it is then killed).
bool StartHttp2(Queue& q, Connection& c);

}  // namespace httpapi
