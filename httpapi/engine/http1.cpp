// http1.cpp — HTTP/1.x on a connection: from input bytes to a ready
// request, the body out of the input, and the caller's answer into the
// send queue.
#include "httpapi/engine/http1.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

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
  r.exchange = &c;
  r.connectionId = c.id;
  r.remote = &c.remote.any;
  r.remoteLength = c.remoteLength;
  r.local = &c.local.any;
  r.localLength = c.localLength;
  r.method = Rebase(head.method, base, r.head);
  r.rawUrl = Rebase(head.target, base, r.head);
  r.verb = VerbFromMethod(r.method);
  r.version = {1, head.minorVersion};
  if (!BuildFullUrl(cooked, "http", c.localPort, r.url)) throw std::bad_alloc();
  std::vector<HeaderField> fields;
  fields.reserve(head.fields.size());
  for (const HeaderField& f : head.fields)
    fields.push_back({Rebase(f.name, base, r.head), Rebase(f.value, base, r.head)});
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
  Consume(c, head.headLength);
  c.headScanned = 0;
  c.req = std::move(req);
  MakeReady(q, c.req->request);
}

// A client that announced "Expect: 100-continue" waits for our word before
// it sends the body; the word goes out when the caller first wants the body,
// unless the body has started anyway or the answer is already on its way.
void SendContinueIfAwaited(Queue& q, Connection& c, Http1Request& req) {
  if (req.bodyAsked) return;
  req.bodyAsked = true;
  if (!req.semantics.expectContinue || req.minorVersion == 0 ||
      req.framing != ResponseFraming::NotStarted || InputSize(c) > 0)
    return;
  req.continueSent = true;
  Segment word = Segment::Borrow(kContinue);
  (void)SendToClient(q, c, {&word, 1}, false);
}

// Counts one wait for body bytes; true once a whole window of waiting
// brought some bytes, but fewer than the floor asks for. A window of pure
// silence is the body timeout's to judge, with its own, longer bound.
bool BodyTooSlow(Http1Request& req, const QueueSettings& s, Millis waited, std::uint64_t arrived) noexcept {
  req.bodyWaited += waited;
  req.bodyWaitBytes += arrived;
  if (req.bodyWaited < s.sendWindow) return false;
  if (req.bodyWaitBytes > 0 && req.bodyWaitBytes < s.WindowFloor()) return true;
  req.bodyWaited = 0;
  req.bodyWaitBytes = 0;
  return false;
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
    if (c.peerClosed) KillConnection(q, c);
    return c.dead();
  }
  RequestHead head;
  RequestError error = ParseRequestHead(std::string_view(InputData(c), InputSize(c)), head);
  if (error == RequestError::Incomplete) {
    // Only empty lines so far: look for the next blank line from here on.
    c.headScanned = InputSize(c);
    if (c.peerClosed) KillConnection(q, c);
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
  if (error == RequestError::None && MatchPrefix(q.prefixes, cooked.host, c.localPort, cooked.path) < 0) {
    // Nobody serves this host at all: 400; someone does, but not this path: 404.
    const bool hostKnown = MatchPrefix(q.hostPrefixes, cooked.host, c.localPort, "/") >= 0;
    error = hostKnown ? RequestError::NoSuchPath : RequestError::NoSuchHost;
  }
  if (error != RequestError::None) {
    Refuse(q, c, error);
    return true;
  }
  TakeHead(q, c, head, semantics, cooked);
  Transition(q, c, ConnState::Ready);
  return true;
}

void Refuse(Queue& q, Connection& c, RequestError error) {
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

bool DiscardBody(Queue& q, Connection& c) {
  Http1Request& req = *c.req;
  char scratch[kDiscardChunkBytes];
  while (!req.bodyDone && InputSize(c) > 0) {
    const std::size_t before = InputSize(c);
    std::size_t produced = 0;
    if (TakeBody(c, scratch, sizeof scratch, &produced) != RequestError::None ||
        (req.discarded += produced) > kMaxDiscardBodyBytes) {
      Transition(q, c, ConnState::Closing);
      return true;
    }
    if (InputSize(c) == before && produced == 0) break;
  }
  if (req.bodyDone) return true;
  if (c.peerClosed) {
    // The body can't be completed any more, but the answer may still be on
    // its way out: let it go first.
    Transition(q, c, ConnState::Closing);
    return true;
  }
  return false;
}

// ---- The exchange of one request with the caller -----------------------------

ServerStatus Connection::ReadBody(Queue& q, Request&, char* buffer, std::size_t capacity,
                                  std::size_t* produced) {
  Connection& c = *this;
  Http1Request& h = *c.req;
  const QueueSettings& s = q.settings;
  *produced = 0;
  if (h.bodyDone) return ERROR_HANDLE_EOF;
  SendContinueIfAwaited(q, c, h);
  Millis lastInput = NowMillis();
  for (;;) {
    if (c.dead()) return ERROR_CONNECTION_INVALID;
    std::size_t got = 0;
    if (TakeBody(c, buffer, capacity, &got) != RequestError::None) {
      // Bad chunked syntax: the caller owns the request, so a 400 is moot.
      KillConnection(q, c);
      return ERROR_CONNECTION_INVALID;
    }
    if (got == capacity && !h.bodyDone) {
      std::size_t none = 0;
      (void)TakeBody(c, buffer + got, 0, &none);  // a chunked end already here
    }
    UpdateInterest(q, c);
    if (got > 0 || h.bodyDone) {
      *produced = got;
      return h.bodyDone ? ERROR_HANDLE_EOF : NO_ERROR;
    }
    const Millis silenceEnd = lastInput + s.entityBody;
    if (c.peerClosed || NowMillis() >= silenceEnd) {
      KillConnection(q, c);
      return ERROR_CONNECTION_INVALID;
    }
    const std::uint64_t before = c.bytesRead;
    if (c.lastReadFilled && c.directReads < kMaxDirectBodyReads) {
      // The last read filled its buffer: more is most likely waiting in the
      // socket already, and asking the poller first would only cost a call.
      ++c.directReads;
      ReadInput(q, c);
      if (c.dead()) return ERROR_CONNECTION_INVALID;
      if (c.bytesRead != before) {
        lastInput = NowMillis();
        continue;
      }
    }
    c.directReads = 0;
    const Millis waitStart = NowMillis();
    ServiceQueue(q, std::min(silenceEnd, waitStart + s.sendWindow));
    if (c.dead()) return ERROR_CONNECTION_INVALID;
    SweepGraveyard(q);
    if (c.bytesRead != before) lastInput = NowMillis();
    if (BodyTooSlow(h, s, NowMillis() - waitStart, c.bytesRead - before)) {
      KillConnection(q, c);
      return ERROR_CONNECTION_INVALID;
    }
  }
}

ServerStatus Connection::Respond(Queue& q, Request&, const HTTP_RESPONSE& response, ULONG flags,
                                 const BodyChunks& body, std::uint64_t* wireBytes) {
  Http1Request& h = *req;
  if (h.framing != ResponseFraming::NotStarted) return ERROR_INVALID_PARAMETER;  // one per request
  std::string head;
  ServerStatus status = BuildResponseHead(*this, h, response, flags, body.total, head);
  if (status != NO_ERROR) return status;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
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
  ServerStatus status = SubmitBody(q, *this, h, nullptr, body, last, wireBytes);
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

}  // namespace httpapi
