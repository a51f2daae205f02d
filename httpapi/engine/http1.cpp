// http1.cpp — HTTP/1.x on a connection: from input bytes to a ready
// request, its body out of the input into its store, and the caller's
// answer into the send queue.
#include "httpapi/engine/http1.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/queue.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What an idle connection may keep of its input buffer: room for one small
// request, so thousands of idle connections cost little and the next short
// request needs no allocation.
constexpr std::size_t kKeptIdleInputCapacity = 128;
// To a client that spoke plain HTTP to an https:// port, in the clear.
// Its body says why, as the engine's other answers do, and what to use.
constexpr char kPlainHttpAnswer[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 64\r\n"
    "Connection: close\r\n"
    "\r\n"
    "400 Bad Request: plain HTTP on a TLS port; use an https:// URL\r\n";
// The body is what Content-Length says.
static_assert(std::string_view(kPlainHttpAnswer).size() - std::string_view(kPlainHttpAnswer).find("\r\n\r\n") - 4 == 64);

std::string LocalAddressText(const Connection& c) {
  char text[INET6_ADDRSTRLEN + 2] = "";
  if (c.local.any.sa_family == AF_INET6) {
    text[0] = '[';
    inet_ntop(AF_INET6, &c.local.v6.sin6_addr, text + 1, INET6_ADDRSTRLEN);
    std::strcat(text, "]");
  } else {
    inet_ntop(AF_INET, &c.local.v4.sin_addr, text, sizeof text);
  }
  return text;
}

// Room for the head of the engine's own answer: status line, Date,
// Connection, Content-Type, Content-Length.
constexpr std::size_t kRefusalHeadBytes = 192;

// Whether the request being refused is a HEAD, whose answer has no body:
// the record says once its head is taken; before that, the method its
// request line begins with (past the empty lines a client may send first),
// however the rest of the head turned out.
bool RefusesHead(const Connection& c, const Http1Connection& h) noexcept {
  if (h.req) return h.req->request.verb == HttpVerbHEAD;
  std::string_view input(InputData(c), InputSize(c));
  while (input.starts_with("\r\n")) input.remove_prefix(2);
  return input.starts_with("HEAD ");
}

// The parser's views point into the input, which moves on; the request
// keeps its own copy of the head and views into that.
std::string_view Rebase(std::string_view view, const char* from, const std::string& to) noexcept {
  if (view.data() == nullptr || view.empty()) return {};
  auto offset = static_cast<std::size_t>(view.data() - from);
  if (offset > to.size() || view.size() > to.size() - offset) return {};
  return {to.data() + offset, view.size()};
}

// A cheap look for the blank line (CRLF or a bare LF, which the parser then
// refuses) in the bytes not yet looked at, so a client that sends its head a
// byte at a time costs one scan of it, not one parse per byte.
bool HeadMayBeComplete(const Connection& c, Http1Connection& h) noexcept {
  const std::size_t size = InputSize(c);
  if (size >= kMaxRequestHeadBytes) return true;
  const char* data = InputData(c);
  std::size_t i = h.headScanned > 2 ? h.headScanned - 2 : 0;
  for (; i < size; ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < size && data[i + 1] == '\n') return true;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return true;
  }
  h.headScanned = size;
  return false;
}

// The request's exchange outlives it until the next API call: the caller
// may still be inside a call on it.
void RetireRequest(Queue& q, Http1Connection& h) noexcept {
  if (!h.req) return;
  DropBody(h.req->request);  // its file and memory go now
  try {
    q.connections.retired.push_back(std::move(h.req));
  } catch (const std::exception&) {
    h.req.reset();
  }
}

// The next request may begin: at once if its bytes are here, else after
// the keep-alive wait.
void BeginNextRequest(Queue& q, Connection& c, Http1Connection& h) noexcept {
  RetireRequest(q, h);
  h.headScanned = 0;
  Enter(q, c, h, InputSize(c) == 0 ? Http1State::Idle : Http1State::ReadingHead);
}

// The answer is queued: one request at a time, so the next head waits until
// the answer is out, or at least held back on purpose, which is bounded.
void AfterAnswer(Queue& q, Connection& c, Http1Connection& h) noexcept {
  if (!c.out.empty() && !c.out.held()) {
    RetireRequest(q, h);
    Enter(q, c, h, Http1State::Sending);
  } else {
    BeginNextRequest(q, c, h);
  }
}

// Records of requests done with, kept for the next ones: a keep-alive
// client's requests then cost no allocation of their record or its texts.
// A few, whatever the number of connections.
constexpr std::size_t kKeptRequests = 64;
thread_local std::vector<std::unique_ptr<Http1Request>> g_keptRequests;

// The routed head becomes the connection's request.
void TakeHead(Connection& c, Http1Connection& h, RequestHead& head, const RequestSemantics& semantics,
              const CookedTarget& cooked) {
  auto req = NewHttp1Request();
  req->owner = &h;
  req->connection = &c;
  Request& r = req->request;
  const char* base = InputData(c);
  r.head.assign(base, head.headLength);
  AttachRequest(r, *req, c);
  r.method = Rebase(head.method, base, r.head);
  r.rawUrl = Rebase(head.target, base, r.head);
  r.verb = VerbFromMethod(r.method);
  r.version = {1, head.minorVersion};
  if (!BuildFullUrl(cooked, c.secure ? "https" : "http", c.localPort, r.url)) throw std::bad_alloc();
  // The fields move to the request's own copy of the head.
  for (HeaderField& f : head.fields) f = {Rebase(f.name, base, r.head), Rebase(f.value, base, r.head)};
  CollectHeaders(r, head.fields);

  req->semantics = semantics;
  req->semantics.host = {};  // it pointed into the input; the cooked URL has it
  req->minorVersion = head.minorVersion;
  switch (semantics.framing) {
    case BodyFraming::None:
      req->bodyDone = true;
      break;
    case BodyFraming::Length:
      req->bodyLeft = semantics.contentLength;
      req->bodyDone = semantics.contentLength == 0;
      break;
    case BodyFraming::Chunked:
      req->bodyDone = false;
      break;
  }
  r.hasBody = !req->bodyDone;
  Consume(c, head.headLength);
  h.headScanned = 0;
  h.req = std::move(req);
  ++h.requests;
}

// The request is routed: a body is read ahead before the caller sees it. A
// client that asked to wait for our word gets it now, unless its body has
// started anyway, and unless the body is refused before it is sent.
void BeginBody(Queue& q, Connection& c, Http1Connection& h) {
  Http1Request& req = *h.req;
  if (req.bodyDone) {
    MakeReady(q.requests, req.request);
    Enter(q, c, h, Http1State::Ready);
    return;
  }
  const bool known = req.semantics.framing == BodyFraming::Length;
  const RequestError error = OpenBody(q, req.request, known ? req.semantics.contentLength : kLengthUnknown);
  if (error != RequestError::None) {
    Refuse(q, c, h, error);
    return;
  }
  Enter(q, c, h, Http1State::ReadingBody);
  if (req.semantics.expectContinue && req.minorVersion >= 1 && InputSize(c) == 0) {
    Segment word = Segment::Borrow(kContinue);
    (void)SendToClient(q, c, {&word, 1}, false);
  }
}

bool ParseNextHead(Queue& q, Connection& c, Http1Connection& h) {
  if (!HeadMayBeComplete(c, h)) {
    // A half-sent head from a client that has left is nobody's request.
    if (c.peerClosed) KillConnection(q, c, "client left before its head was complete");
    return c.dead();
  }
  // One head parsed at a time: its fields' room is kept from one to the next.
  static thread_local RequestHead head;
  RequestError error = ParseRequestHead(std::string_view(InputData(c), InputSize(c)), head);
  if (error == RequestError::Incomplete) {
    // Only empty lines so far: look for the next blank line from here on.
    h.headScanned = InputSize(c);
    if (c.peerClosed) KillConnection(q, c, "client left before its head was complete");
    return c.dead();
  }
  RequestSemantics semantics;
  if (error == RequestError::None) error = AnalyzeRequestHead(head, semantics);
  CookedTarget cooked;
  std::string local;
  if (error == RequestError::None && semantics.host.empty()) {
    // HTTP/1.0 may leave the host out: the address it reached stands in.
    local = LocalAddressText(c);
    semantics.host = local;
  }
  if (error == RequestError::None) error = CookRequestTarget(head.target, semantics.host, cooked);
  if (error == RequestError::None) error = RouteRequest(q.endpoints, cooked, c.localPort);
  if (error != RequestError::None) {
    Refuse(q, c, h, error);
    return true;
  }
  TakeHead(c, h, head, semantics, cooked);
  BeginBody(q, c, h);
  return true;
}

// Stores what of `data` belongs to a Content-Length body; returns how many
// bytes that was (the rest is the next request's).
std::size_t StoreLengthBody(Queue& q, Http1Request& req, const char* data, std::size_t size) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, req.bodyLeft));
  (void)StoreBody(q, req.request, data, n, req.bodyLeft - n);
  req.bodyLeft -= n;
  req.bodyDone = req.bodyLeft == 0;
  return n;
}

// Stores what has come of the body; the whole body makes the request
// ready, a bad chunk or a store failure is refused. True when the
// connection changed state.
bool ReadBodyAhead(Queue& q, Connection& c, Http1Connection& h) {
  Http1Request& req = *h.req;
  Request& r = req.request;
  while (!req.bodyDone && InputSize(c) > 0 && r.stored == NO_ERROR) {
    if (req.semantics.framing == BodyFraming::Length) {
      // A body of known length goes straight from the input to the store.
      Consume(c, StoreLengthBody(q, req, InputData(c), InputSize(c)));
    } else {
      char decoded[kBodyChunkBytes];
      const std::size_t before = InputSize(c);
      std::size_t produced = 0;
      const RequestError error = TakeBody(c, req, decoded, sizeof decoded, &produced);
      if (error != RequestError::None) {
        Refuse(q, c, h, error);
        return true;
      }
      (void)StoreBody(q, r, decoded, produced, kLengthUnknown);
      if (produced == 0 && InputSize(c) == before) break;  // the rest of a framing line is to come
    }
  }
  // A failure to store the body, or its room given to an older body.
  if (const RequestError refusal = BodyRefusal(r); refusal != RequestError::None) {
    // This request is refused; serving goes on.
    Refuse(q, c, h, refusal);
    return true;
  }
  if (req.bodyDone) {
    CompleteBody(r);
    MakeReady(q.requests, r);
    Enter(q, c, h, Http1State::Ready);
    return true;
  }
  if (c.peerClosed) {
    // The client left in the middle of its body: nobody's request.
    KillConnection(q, c, "client left before its body was complete");
    return true;
  }
  return false;
}

}  // namespace

bool StartHttp1(Queue& q, Connection& c) {
  auto h = std::make_unique<Http1Connection>();
  h->state = Http1State::ReadingHead;
  h->headSince = c.openedAt;  // the head wait set at the start runs on
  c.protocol = std::move(h);
  ChargeUnfinished(q, c);
  return true;
}

void Enter(Queue& q, Connection& c, Http1Connection& h, Http1State next) noexcept {
  const QueueSettings& s = q.settings;
  h.state = next;
  Millis deadline = 0;
  switch (next) {
    case Http1State::Idle:
      deadline = NowMillis() + s.idle;
      // An idle connection holds no buffers but room for one small request.
      TrimInput(c, kKeptIdleInputCapacity);
      c.out.Trim();
      break;
    case Http1State::ReadingHead:
      h.headSince = NowMillis();
      deadline = h.headSince + s.headerWait;
      break;
    case Http1State::ReadingBody:
      deadline = h.req->request.arrival.Deadline(s);
      break;
    case Http1State::Ready:
    case Http1State::Delivered:
    case Http1State::Sending:
      break;  // the caller or the send-rate rule bounds these
  }
  SetDeadline(q, c, deadline);
  ChargeUnfinished(q, c);
}

bool KeepAlive(const Connection& c, const Http1Connection& h) noexcept {
  const Http1Request* req = h.req.get();
  if (req == nullptr || !req->semantics.keepAlive || req->closeAsked || req->framingBroken) return false;
  // A body not read whole (the engine refused it) leaves the connection
  // nowhere to find the next request.
  if (!req->bodyDone || PeerHasFinished(c)) return false;
  // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
  return req->framing != ResponseFraming::UntilClose;
}

void FinishRequest(Queue& q, Connection& c, Http1Connection& h) {
  ForgetRequest(q.requests, h.req->request);
  if (!KeepAlive(c, h)) {
    // A client that asked to close sends nothing after a request without a
    // body (RFC 9112 9.6): with nothing of it left unread, the close needs
    // no linger. After a body some clients still send a CRLF (RFC 9112 9.3),
    // and a connection the server closes on may have anything still coming:
    // those linger.
    const Http1Request& req = *h.req;
    const bool clientsLast = !req.semantics.keepAlive && !req.closeAsked && !req.framingBroken &&
                             req.semantics.framing == BodyFraming::None;
    CloseAfterOutput(q, c, !(clientsLast && InputSize(c) == 0));
  } else {
    AfterAnswer(q, c, h);
  }
  AdvanceConnection(q, c);
}

void Refuse(Queue& q, Connection& c, Http1Connection& h, RequestError error) {
  const int code = HttpStatusOf(error);
  LogConnection(c, code, DescribeError(error));
  const bool head = RefusesHead(c, h);
  if (h.req) DropBody(h.req->request);
  // The head and the line that says why, in one piece; an answer to HEAD
  // announces the line but leaves it out.
  const std::string_view text = RefusalText(error);
  std::string answer;
  answer.reserve(kRefusalHeadBytes + text.size());
  AppendStatusLine(answer, code, {});
  AppendDate(answer);
  answer += "Connection: close\r\nContent-Type: ";
  answer += kRefusalContentType;
  answer += "\r\nContent-Length: ";
  AppendDecimal(answer, text.size());
  answer += "\r\n\r\n";
  if (!head) answer += text;
  Consume(c, InputSize(c));
  CloseAfterOutput(q, c);
  Segment segment = Segment::Own(std::move(answer));
  (void)SendToClient(q, c, {&segment, 1}, false);
}

void AnswerInClear(Queue& q, Connection& c) {
  LogConnection(c, 400, "plain HTTP on a TLS port");
  Consume(c, InputSize(c));
  CloseAfterOutput(q, c);
  Segment segment = Segment::Borrow(std::string_view(kPlainHttpAnswer, sizeof kPlainHttpAnswer - 1));
  (void)SendToClient(q, c, {&segment, 1}, false);
}

RequestError TakeBody(Connection& c, Http1Request& req, char* out, std::size_t capacity,
                      std::size_t* produced) noexcept {
  *produced = 0;
  if (req.bodyDone) return RequestError::None;
  if (req.semantics.framing == BodyFraming::Length) {
    std::size_t n = std::min(InputSize(c), capacity);
    if (n > req.bodyLeft) n = static_cast<std::size_t>(req.bodyLeft);
    if (n > 0) std::memcpy(out, InputData(c), n);
    Consume(c, n);
    req.bodyLeft -= n;
    req.bodyDone = req.bodyLeft == 0;
    *produced = n;
    return RequestError::None;
  }
  std::size_t consumed = 0;
  RequestError error = req.chunked.Decode(InputData(c), InputSize(c), out, capacity, &consumed, produced);
  Consume(c, consumed);
  if (error == RequestError::None) req.bodyDone = req.chunked.done();
  return error;
}

std::unique_ptr<Http1Request> NewHttp1Request() {
  if (g_keptRequests.empty()) return std::make_unique<Http1Request>();
  std::unique_ptr<Http1Request> req = std::move(g_keptRequests.back());
  g_keptRequests.pop_back();
  return req;
}

bool Http1Request::Recycle() noexcept {
  if (g_keptRequests.size() >= kKeptRequests) return false;
  try {
    if (g_keptRequests.capacity() == 0) g_keptRequests.reserve(kKeptRequests);
  } catch (const std::exception&) {
    return false;
  }
  // As new, but the texts keep their room.
  std::string head = std::move(request.head);
  std::u16string url = std::move(request.url.text);
  std::vector<HeaderField> unknown = std::move(request.unknown);
  this->~Http1Request();
  new (this) Http1Request();
  head.clear();
  url.clear();
  unknown.clear();
  request.head = std::move(head);
  request.url.text = std::move(url);
  request.unknown = std::move(unknown);
  g_keptRequests.emplace_back(this);
  return true;
}

// ---- The protocol's side of the connection --------------------------------------

void Http1Connection::TakeInput(Queue& q, Connection& c, const char* data, std::size_t size) {
  if (state == Http1State::ReadingBody && req) {
    // The body's silence starts again; its rate is judged once a window.
    Request& r = req->request;
    r.arrival.Note(size, NowMillis());
    SetDeadline(q, c, r.arrival.Deadline(q.settings));
    if (req->semantics.framing == BodyFraming::Length && InputSize(c) == 0) {
      // Straight from the read to the store, saving a copy through the input.
      const std::size_t taken = StoreLengthBody(q, *req, data, size);
      KeepInput(c, data + taken, size - taken);
      return;
    }
  }
  KeepInput(c, data, size);
}

void Http1Connection::Advance(Queue& q, Connection& c) {
  bool changed = true;
  while (changed && c.state == ConnState::Open) {
    changed = false;
    switch (state) {
      case Http1State::Idle:
      case Http1State::ReadingHead:
        if (InputSize(c) == 0) {
          if (c.peerClosed) KillConnection(q, c);
          break;
        }
        // A new request has begun: from now on it has the head wait to complete.
        if (state == Http1State::Idle) Enter(q, c, *this, Http1State::ReadingHead);
        changed = ParseNextHead(q, c, *this);
        break;
      case Http1State::Sending:
        if (c.out.empty() || c.out.held()) {
          BeginNextRequest(q, c, *this);
          changed = true;
        }
        break;
      case Http1State::ReadingBody:
        changed = ReadBodyAhead(q, c, *this);
        break;
      case Http1State::Ready:
      case Http1State::Delivered:
        break;  // the caller drives these
    }
  }
}

void Http1Connection::Expire(Queue& q, Connection& c, Millis now) noexcept {
  switch (state) {
    case Http1State::Idle:
      KillConnection(q, c, "keep-alive connection idle too long");
      return;
    case Http1State::ReadingHead:
      KillConnection(q, c, "request head not complete in time");
      return;
    case Http1State::ReadingBody: {
      // The body gave its room to an older one (the deadline was brought
      // forward for this): it is refused now, not when its client next sends.
      if (const RequestError refusal = BodyRefusal(req->request); refusal != RequestError::None) {
        try {
          Refuse(q, c, *this, refusal);
          AdvanceConnection(q, c);
        } catch (const std::exception&) {
          KillConnection(q, c, "out of memory for this connection");
        }
        return;
      }
      BodyArrival& arrival = req->request.arrival;
      switch (arrival.Judge(now, q.settings)) {
        case BodyArrival::Verdict::Silent:
          KillConnection(q, c, "request body silent too long");
          return;
        case BodyArrival::Verdict::TooSlow:
          KillConnection(q, c, "request body arriving slower than the rate floor");
          return;
        case BodyArrival::Verdict::Fine:
          SetDeadline(q, c, arrival.Deadline(q.settings));
          return;
      }
      return;
    }
    case Http1State::Ready:
    case Http1State::Delivered:
    case Http1State::Sending:
      SetDeadline(q, c, 0);
      return;
  }
}

std::size_t Http1Connection::InputRoom(const Connection& c) const noexcept {
  const std::size_t have = InputSize(c);
  switch (state) {
    case Http1State::Idle:
    case Http1State::ReadingHead:
    case Http1State::Sending:
      return have < kMaxRequestHeadBytes ? kMaxRequestHeadBytes - have : 0;
    case Http1State::ReadingBody:
      // A body of known length is read in large pieces straight to its store.
      if (have == 0 && req && req->semantics.framing == BodyFraming::Length) return kReadChunkBytes;
      break;
    case Http1State::Ready:
    case Http1State::Delivered:
      break;
  }
  return have < kMaxBufferedInputBytes ? kMaxBufferedInputBytes - have : 0;
}

void Http1Connection::Close(Queue& q, Connection&) noexcept {
  if (req) ForgetRequest(q.requests, req->request);
}

std::size_t Http1Connection::UnfinishedBytes(const Connection& c) const noexcept {
  return state == Http1State::Idle || state == Http1State::ReadingHead ? c.in.capacity() : 0;
}

Millis Http1Connection::UnfinishedSince() const noexcept {
  return state == Http1State::ReadingHead ? headSince : 0;
}

// ---- The exchange of one request with the caller -----------------------------

ServerStatus Http1Request::Answer(Queue& q, Request& r, const ResponsePlan* plan, const BodyChunks& body,
                                  ULONG flags, std::uint64_t* wireBytes) {
  Connection& c = *connection;
  Http1Connection& h = *owner;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  if (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) closeAsked = true;
  // One answer made at a time: the room for its segments is kept.
  static thread_local std::vector<Segment> segments;
  segments.clear();
  // The head is written where the last one was, and goes from there; the
  // send queue copies what of it has to wait.
  static thread_local std::string head;
  if (plan != nullptr) {
    if (plan->closeAsked) closeAsked = true;
    WriteResponseHead(c, h, *this, *plan, head);
    segments.push_back(Segment::Borrow(head));
  }
  const std::size_t bodyStart = segments.size();
  const std::uint64_t payload = TakeAnswerChunks(r, body, segments);
  // Cut past Content-Length: the connection, now out of step with the
  // caller, closes after.
  if (r.answerCut) framingBroken = true;
  std::string sizeLine;
  if (framing == ResponseFraming::Chunked) {
    // One chunk per call, around everything this call brings.
    if (payload > 0) {
      AppendHex(sizeLine, payload);
      sizeLine += "\r\n";
      segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(bodyStart), Segment::Borrow(sizeLine));
      segments.push_back(Segment::Borrow("\r\n", 2));
    }
    if (last) segments.push_back(Segment::Borrow("0\r\n\r\n", 5));
  }
  // Fewer bytes than announced: the client can't find the next response.
  if (last && r.answerLeft > 0) framingBroken = true;
  std::uint64_t total = 0;
  for (const Segment& s : segments) total += s.Bytes();
  *wireBytes = total;
  // The last bytes of an answer while the client's next request is already
  // here: hold them back so a pipelined batch goes out in one write.
  const bool hold = last && KeepAlive(c, h) && bodyDone && InputSize(c) > 0;
  const ServerStatus status = SendToClient(q, c, segments, hold);
  if (status != NO_ERROR) return status;
  if (last) FinishRequest(q, c, h);
  return NO_ERROR;
}

// A client that shut only its sending side after the head still reads its
// answer, as for a head that fitted at once; only a connection that is gone
// (reset, timed out) has nobody left to answer.
bool Http1Request::StillWanted(Queue&, Request&) { return !connection->dead(); }

}  // namespace httpapi
