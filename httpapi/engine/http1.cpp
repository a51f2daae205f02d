// http1.cpp — HTTP/1.x on a connection: from input bytes to a ready
// request, the body out of the input, and the caller's answer into the
// send queue.
#include "httpapi/engine/http1.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/queue.h"

namespace httpapi {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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
bool HeadMayBeComplete(Connection& c) noexcept {
  const std::size_t size = InputSize(c);
  if (size >= kMaxRequestHeadBytes) return true;
  const char* data = InputData(c);
  std::size_t i = c.headScanned > 2 ? c.headScanned - 2 : 0;
  for (; i < size; ++i) {
    if (data[i] != '\n') continue;
    if (i + 1 < size && data[i + 1] == '\n') return true;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return true;
  }
  c.headScanned = size;
  return false;
}

// The routed head becomes the connection's request, ready for the caller.
void TakeHead(Queue& q, Connection& c, const RequestHead& head, const RequestSemantics& semantics,
              const CookedTarget& cooked) {
  auto req = std::make_unique<Http1Request>();
  Request& r = req->request;
  const char* base = InputData(c);
  r.head.assign(base, head.headLength);
  AttachRequest(r, c, c);
  r.method = Rebase(head.method, base, r.head);
  r.rawUrl = Rebase(head.target, base, r.head);
  r.verb = VerbFromMethod(r.method);
  r.version = {1, head.minorVersion};
  if (!BuildFullUrl(cooked, c.secure ? "https" : "http", c.localPort, r.url)) throw std::bad_alloc();
  std::vector<HeaderField> fields = head.fields;  // moved to the request's own copy of the head
  for (HeaderField& f : fields) f = {Rebase(f.name, base, r.head), Rebase(f.value, base, r.head)};
  CollectHeaders(r, fields);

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
  if (r.hasBody) req->body = std::make_unique<BodyStore>(&q.bodyMemory, &q.bodyDiskPromised);
  Consume(c, head.headLength);
  c.headScanned = 0;
  c.req = std::move(req);
  ++c.requests;
}

// The request is routed: a body is read ahead before the caller sees it. A
// client that asked to wait for our word gets it now, unless its body has
// started anyway, and unless the body is refused before it is sent.
void BeginBody(Queue& q, Connection& c) {
  Http1Request& req = *c.req;
  if (req.bodyDone) {
    MakeReady(q, req.request);
    Transition(q, c, ConnState::Ready);
    return;
  }
  const QueueSettings& s = q.settings;
  if (req.semantics.framing == BodyFraming::Length) {
    // What won't fit in memory now must fit on disk: known up front, so
    // refused up front, before the client sends a byte of it.
    const std::uint64_t spilled =
        SpilledPart(req.semantics.contentLength, q.bodyMemory, s.Bodies());
    if (spilled > 0 && !req.body->ReserveRoom(spilled, s.Bodies())) {
      Refuse(q, c, RequestError::InsufficientStorage);
      return;
    }
  }
  Transition(q, c, ConnState::ReadingBody);
  req.rateWindowEnd = NowMillis() + s.sendWindow;
  NoteDeadline(q, req.rateWindowEnd);
  if (req.semantics.expectContinue && req.minorVersion >= 1 && InputSize(c) == 0) {
    Segment word = Segment::Borrow(kContinue);
    (void)SendToClient(q, c, {&word, 1}, false);
  }
}

// The caller's chunks as segments, within what the framing allows. Returns
// the payload bytes taken.
std::uint64_t AppendBodySegments(Http1Request& req, const BodyChunks& body, std::vector<Segment>& out) {
  std::uint64_t payload = 0;
  for (std::size_t i = 0; i < body.lengths.size() && req.framing != ResponseFraming::NoBody; ++i) {
    std::uint64_t length = body.lengths[i];
    if (req.framing == ResponseFraming::Length) {
      // Never past the announced length: the rest is cut, and the
      // connection, now out of step with the caller, closes after.
      if (length > req.responseLeft) {
        length = req.responseLeft;
        req.framingBroken = true;
      }
      req.responseLeft -= length;
    }
    if (length == 0) continue;
    const HTTP_DATA_CHUNK& chunk = body.chunks[i];
    if (chunk.DataChunkType == HttpDataChunkFromMemory) {
      out.push_back(Segment::Borrow(chunk.FromMemory.pBuffer, static_cast<std::size_t>(length)));
    } else {
      out.push_back(Segment::FileRange(GetHandleDescriptor(chunk.FromFileHandle.FileHandle),
                                       chunk.FromFileHandle.ByteRange.StartingOffset, length));
    }
    payload += length;
  }
  return payload;
}

// Sends `head` (when given), then the chunks framed as req.framing says, and
// the end of a chunked body when `last`.
ServerStatus SubmitBody(Queue& q, Connection& c, Http1Request& req, std::string* head,
                        const BodyChunks& body, bool last, std::uint64_t* wireBytes) {
  std::vector<Segment> segments;
  segments.reserve(body.lengths.size() + 4);
  if (head != nullptr) segments.push_back(Segment::Own(std::move(*head)));
  const std::size_t bodyStart = segments.size();
  const std::uint64_t payload = AppendBodySegments(req, body, segments);
  std::string sizeLine;
  if (req.framing == ResponseFraming::Chunked) {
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
  if (last && req.framing == ResponseFraming::Length && req.responseLeft > 0) req.framingBroken = true;
  std::uint64_t total = 0;
  for (const Segment& s : segments) total += s.Bytes();
  *wireBytes = total;
  // The last bytes of an answer while the client's next request is already
  // here: hold them back so a pipelined batch goes out in one write.
  const bool hold = last && KeepAlive(c) && req.bodyDone && InputSize(c) > 0;
  return SendToClient(q, c, segments, hold);
}

}  // namespace

bool ParseNextHead(Queue& q, Connection& c) {
  if (!HeadMayBeComplete(c)) {
    // A half-sent head from a client that has left is nobody's request.
    if (c.peerClosed) KillConnection(q, c, "client left before its head was complete");
    return c.dead();
  }
  RequestHead head;
  RequestError error = ParseRequestHead(std::string_view(InputData(c), InputSize(c)), head);
  if (error == RequestError::Incomplete) {
    // Only empty lines so far: look for the next blank line from here on.
    c.headScanned = InputSize(c);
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
  if (error == RequestError::None) error = RouteRequest(q, cooked, c.localPort);
  if (error != RequestError::None) {
    Refuse(q, c, error);
    return true;
  }
  TakeHead(q, c, head, semantics, cooked);
  BeginBody(q, c);
  return true;
}

void Refuse(Queue& q, Connection& c, RequestError error) {
  LogConnection(c, HttpStatusOf(error), DescribeError(error));
  std::string answer;
  AppendStatusLine(answer, HttpStatusOf(error), {});
  AppendDate(answer);
  answer += "Connection: close\r\nContent-Length: 0\r\n\r\n";
  Consume(c, InputSize(c));
  Transition(q, c, ConnState::Closing);
  Segment segment = Segment::Own(std::move(answer));
  (void)SendToClient(q, c, {&segment, 1}, false);
}

RequestError TakeBody(Connection& c, char* out, std::size_t capacity, std::size_t* produced) noexcept {
  Http1Request& req = *c.req;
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

std::size_t StoreLengthBody(const QueueSettings& s, Http1Request& req, const char* data, std::size_t size) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, req.bodyLeft));
  if (req.stored == NO_ERROR) req.stored = req.body->Append(data, n, req.bodyLeft - n, s.Bodies());
  req.bodyLeft -= n;
  req.bodyDone = req.bodyLeft == 0;
  return n;
}

bool ReadBodyAhead(Queue& q, Connection& c) {
  Http1Request& req = *c.req;
  while (!req.bodyDone && InputSize(c) > 0 && req.stored == NO_ERROR) {
    if (req.semantics.framing == BodyFraming::Length) {
      // A body of known length goes straight from the input to the store.
      Consume(c, StoreLengthBody(q.settings, req, InputData(c), InputSize(c)));
    } else {
      char decoded[kBodyChunkBytes];
      const std::size_t before = InputSize(c);
      std::size_t produced = 0;
      const RequestError error = TakeBody(c, decoded, sizeof decoded, &produced);
      if (error != RequestError::None) {
        Refuse(q, c, error);
        return true;
      }
      req.stored = req.body->Append(decoded, produced, kLengthUnknown, q.settings.Bodies());
      if (produced == 0 && InputSize(c) == before) break;  // the rest of a framing line is to come
    }
  }
  if (req.stored != NO_ERROR) {
    // The disk can't take it, the file passes the process's size limit, or
    // the engine has no memory or descriptor left for it: this request is
    // refused, serving goes on.
    Refuse(q, c, req.stored == ERROR_DISK_FULL        ? RequestError::InsufficientStorage
                 : req.stored == ERROR_FILE_TOO_LARGE ? RequestError::BodyTooLarge
                                                      : RequestError::OutOfMemory);
    return true;
  }
  if (req.bodyDone) {
    req.body->Complete();
    MakeReady(q, req.request);
    Transition(q, c, ConnState::Ready);
    return true;
  }
  if (c.peerClosed) {
    // The client left in the middle of its body: nobody's request.
    KillConnection(q, c, "client left before its body was complete");
    return true;
  }
  return false;
}

bool BodyKeepsRate(Http1Request& req, const QueueSettings& s, Millis now) noexcept {
  const bool slow = req.windowBytes > 0 && req.windowBytes < s.WindowFloor();
  req.windowBytes = 0;
  req.rateWindowEnd = now + s.sendWindow;
  return !slow;
}

// ---- The exchange of one request with the caller -----------------------------

ServerStatus Connection::ReadBody(Queue&, Request&, char* buffer, std::size_t capacity,
                                  std::size_t* produced) {
  // The body is all here: nothing the caller does waits on the client.
  *produced = 0;
  Http1Request& h = *req;
  if (!h.body) return ERROR_HANDLE_EOF;
  const ServerStatus status = h.body->Read(buffer, capacity, produced);
  if (status != NO_ERROR) return status;
  return h.body->AtEnd() ? ERROR_HANDLE_EOF : NO_ERROR;
}

ServerStatus Connection::Respond(Queue& q, Request&, const HTTP_RESPONSE& response, ULONG flags,
                                 const BodyChunks& body, std::uint64_t* wireBytes) {
  Http1Request& h = *req;
  if (ResponseCommitted(h.request)) return ERROR_INVALID_PARAMETER;  // one per request
  if (!h.heldHead.empty()) {
    // Nothing of the first answer has left: this one takes its place.
    h.heldHead.clear();
    h.framing = ResponseFraming::NotStarted;
    h.responseLeft = 0;
    h.closeAsked = false;
    h.framingBroken = false;
  }
  std::string head;
  ServerStatus status = BuildResponseHead(*this, h, response, flags, body.total, head);
  if (status != NO_ERROR) return status;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  if (!last && body.lengths.empty()) {
    *wireBytes = head.size();
    h.heldHead = std::move(head);
    return NO_ERROR;
  }
  status = SubmitBody(q, *this, h, &head, body, last, wireBytes);
  if (status != NO_ERROR) return status;
  if (last) FinishRequest(q, *this);
  return NO_ERROR;
}

ServerStatus Connection::SendMore(Queue& q, Request&, ULONG flags, const BodyChunks& body,
                                  std::uint64_t* wireBytes) {
  Http1Request& h = *req;
  if (h.framing == ResponseFraming::NotStarted) return ERROR_INVALID_PARAMETER;
  if (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) h.closeAsked = true;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  std::string head = std::move(h.heldHead);
  h.heldHead.clear();
  const std::size_t reported = head.size();  // counted when the head was given
  ServerStatus status = SubmitBody(q, *this, h, head.empty() ? nullptr : &head, body, last, wireBytes);
  *wireBytes -= std::min<std::uint64_t>(*wireBytes, reported);
  if (status != NO_ERROR) return status;
  if (last) FinishRequest(q, *this);
  return NO_ERROR;
}

// A client that shut only its sending side after the head still reads its
// answer, as for a head that fitted at once; only a connection that is gone
// (reset, timed out) has nobody left to answer.
bool Connection::StillWanted(Queue&, Request&) { return !dead(); }

bool Connection::ResponseStarted(const Request&) const noexcept {
  return req && req->framing != ResponseFraming::NotStarted;
}

bool Connection::ResponseCommitted(const Request&) const noexcept {
  return req && req->framing != ResponseFraming::NotStarted && req->heldHead.empty();
}

}  // namespace httpapi
