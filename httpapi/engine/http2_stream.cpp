// http2_stream.cpp — one HTTP/2 stream as a request: what its frames
// brought made into the record, routed and checked against the
// connection's certificate, its body read ahead, the engine's own answers,
// and the caller's answer made into HEADERS and DATA frames. Everything
// here runs after nghttp2_session_mem_recv has returned, never inside a
// callback.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "httpapi/codec/chars.h"
#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2_internal.h"
#include "httpapi/engine/queue.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

using Field = std::pair<std::string, std::string>;

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool ConnectionSpecific(std::string_view lowerName) noexcept {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "te";
}

// nghttp2 copies what it is given, and never writes to it.
nghttp2_nv Nv(std::string_view name, std::string_view value) noexcept {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> NameValues(const std::vector<Field>& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const Field& f : fields) nv.push_back(Nv(f.first, f.second));
  return nv;
}

// The caller's answer as HTTP/2 fields, as the plan says: names in lower
// case, without the fields of an HTTP/1.1 connection.
std::vector<Field> AnswerFields(const ResponsePlan& plan) {
  std::vector<Field> fields;
  fields.reserve(8 + plan.response->Headers.UnknownHeaderCount);
  fields.emplace_back(":status", std::to_string(plan.code));
  ForEachField(*plan.response, [&](std::string_view name, std::string_view value) {
    std::string lower(name);
    for (char& ch : lower) ch = AsciiLower(ch);
    if (!ConnectionSpecific(lower)) fields.emplace_back(std::move(lower), std::string(value));
  });
  if (!plan.dateGiven) fields.emplace_back("date", std::string(DateValue()));
  if (plan.announceLength) fields.emplace_back("content-length", std::to_string(plan.length));
  return fields;
}

// The header block is complete: the stream is routed and becomes ready
// (`endStream`: no body follows) or starts reading its body; or it is refused.
void EndOfHeaders(Queue& q, Connection& c, Http2Stream& st, bool endStream) {
  Http2Session& s = *st.session;
  Request& r = st.request;
  AttachRequest(r, st, c);
  // The record's texts are views into a head of our own making: a request
  // line first (the error log names the request by it), then the fields as
  // they came, Host made from :authority.
  std::string& head = r.head;
  head.reserve(st.method.size() + st.path.size() + st.authority.size() + st.host.size() + st.cookies.size() +
               st.fields.size() + 40);
  head = st.method;
  head += ' ';
  head += st.path;
  head += " HTTP/2\r\n";
  if (st.keptFailed) return RefuseStream(q, c, st, RequestError::OutOfMemory);
  if (st.headTooLarge) return RefuseStream(q, c, st, RequestError::HeadTooLong);
  if (st.badExpectation) return RefuseStream(q, c, st, RequestError::UnsupportedExpectation);
  const std::string& authority = st.authority.empty() ? st.host : st.authority;
  if (authority.empty()) return RefuseStream(q, c, st, RequestError::MissingHost);

  std::vector<HeaderField> fields;
  fields.reserve(st.spans.size() + 2);
  auto addLine = [&](std::string_view name, std::string_view value) {
    const std::size_t at = head.size();
    head.append(name);
    head += ": ";
    head.append(value);
    head += "\r\n";
    return at;
  };
  const std::size_t hostAt = addLine("host", authority);
  const std::size_t cookieAt = st.cookies.empty() ? 0 : addLine("cookie", st.cookies);
  const std::size_t fieldsAt = head.size();
  head += st.fields;
  r.method = std::string_view(head.data(), st.method.size());
  r.rawUrl = std::string_view(head.data() + st.method.size() + 1, st.path.size());
  fields.push_back({std::string_view(head.data() + hostAt, 4), std::string_view(head.data() + hostAt + 6, authority.size())});
  if (!st.cookies.empty())
    fields.push_back({std::string_view(head.data() + cookieAt, 6),
                      std::string_view(head.data() + cookieAt + 8, st.cookies.size())});
  for (const Http2Stream::FieldSpan& f : st.spans)
    fields.push_back({std::string_view(head.data() + fieldsAt + f.name, f.nameLength),
                      std::string_view(head.data() + fieldsAt + f.value, f.valueLength)});
  r.verb = VerbFromMethod(r.method);
  r.version = {2, 0};

  CookedTarget cooked;
  RequestError error = CookRequestTarget(r.rawUrl, authority, cooked);
  // A connection's certificate answers for the hosts it names; a request
  // for another host went to the wrong server. Asked once per host a
  // connection's streams name: the answer can't change, and looking
  // through a certificate costs.
  if (error == RequestError::None) {
    if (!s.hostChecked || cooked.host != s.checkedHost) {
      s.hostCovered = c.transport->CoversHost(cooked.host);
      s.checkedHost = cooked.host;
      s.hostChecked = true;
    }
    if (!s.hostCovered) error = RequestError::MisdirectedRequest;
  }
  if (error == RequestError::None) error = RouteRequest(q.endpoints, cooked, c.localPort);
  if (error != RequestError::None) return RefuseStream(q, c, st, error);
  if (!BuildFullUrl(cooked, c.secure ? "https" : "http", c.localPort, r.url)) throw std::bad_alloc();
  CollectHeaders(r, fields);
  std::vector<Http2Stream::FieldSpan>().swap(st.spans);
  std::string().swap(st.fields);
  std::string().swap(st.cookies);

  r.hasBody = !endStream;
  if (endStream) {
    MakeReady(q.requests, r);
    st.state = StreamState::Ready;
    return;
  }
  for (const HeaderField& f : fields)
    if (f.name == "content-length") st.contentLength = static_cast<std::int64_t>(DecimalValue(f.value));
  const RequestError refused =
      OpenBody(q, r, st.contentLength >= 0 ? static_cast<std::uint64_t>(st.contentLength) : kLengthUnknown);
  if (refused != RequestError::None) return RefuseStream(q, c, st, refused);
  st.state = StreamState::Body;
  if (st.expectContinue) {
    const nghttp2_nv word[] = {Nv(":status", "100")};
    (void)nghttp2_submit_headers(s.ng, NGHTTP2_FLAG_NONE, st.id, nullptr, word, 1, nullptr);
  }
}

// Body bytes that arrived on the stream.
void StoreData(Queue& q, Connection& c, Http2Stream& st, const char* data, std::size_t length) {
  Request& r = st.request;
  if (st.state != StreamState::Body) return;
  r.arrival.Note(length, NowMillis());
  const std::uint64_t have = StoredBodyBytes(r) + length;
  const std::uint64_t left = st.contentLength < 0 ? kLengthUnknown
                             : static_cast<std::uint64_t>(st.contentLength) > have
                                 ? static_cast<std::uint64_t>(st.contentLength) - have
                                 : 0;
  const RequestError error = StoreBody(q, r, data, length, left);
  if (error != RequestError::None) RefuseStream(q, c, st, error);
}

// The body is complete: stored whole, the stream becomes ready.
void EndOfBody(Queue& q, Connection& c, Http2Stream& st) {
  if (st.state != StreamState::Body) return;
  // Its room given to an older body while it came.
  if (const RequestError refusal = BodyRefusal(st.request); refusal != RequestError::None)
    return RefuseStream(q, c, st, refusal);
  CompleteBody(st.request);
  MakeReady(q.requests, st.request);
  st.state = StreamState::Ready;
}

// The caller's bytes the stream still points at can't be kept: they go,
// and so does the stream, which can't keep its word now.
void DropAnswer(Http2Stream& st) noexcept {
  st.pending.clear();
  st.pendingBytes = 0;
  if (st.state != StreamState::Closed)
    (void)nghttp2_submit_rst_stream(st.session->ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
}

// Hands the answer to nghttp2 (its head first, if it hasn't gone yet), lets
// the socket take what it can, and keeps the rest of the caller's bytes.
ServerStatus SubmitAnswerNow(Queue& q, Http2Stream& st, const BodyChunks& body, bool last, bool disconnect,
                             std::uint64_t* wireBytes) {
  Http2Session& s = *st.session;
  Connection& c = *s.connection;
  nghttp2_session* ng = s.ng;
  // Bytes that start to wait: the window's silence is counted from now.
  if (st.pendingBytes == 0) st.lastOutput = NowMillis();
  std::vector<Segment> taken;
  const std::uint64_t payload = TakeAnswerChunks(st.request, body, taken);
  for (Segment& seg : taken) st.pending.push_back(std::move(seg));
  st.pendingBytes += payload;
  *wireBytes += payload;
  if (last) st.lastGiven = true;
  // HEAD, 204, 304: the head ends the stream, so it waits for the caller's
  // last send, and the sends before it succeed as over HTTP/1.1.
  const bool noBody = st.request.answerNoBody;
  if (noBody && !last) return NO_ERROR;
  if (!st.headSubmitted) {
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = ReadAnswer;
    const std::vector<nghttp2_nv> nv = NameValues(st.heldFields);
    if (nghttp2_submit_response(ng, st.id, nv.data(), nv.size(), noBody ? nullptr : &provider) != 0) {
      DropAnswer(st);
      return ERROR_CONNECTION_INVALID;
    }
    st.headSubmitted = true;
    st.lastOutput = NowMillis();
    std::vector<Field>().swap(st.heldFields);
  } else if (st.deferred) {
    st.deferred = false;
    (void)nghttp2_session_resume_data(ng, st.id);
  }
  if (last) {
    st.state = StreamState::Answered;
    ForgetRequest(q.requests, st.request);
    if (disconnect) {
      // The caller wants the connection closed: no new streams, the open ones end.
      (void)nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }
  // The caller's next request is another stream of this connection: the
  // answers wait and leave together, before the engine next waits.
  const Request* next = NextReady(q.requests);
  if (last && next != nullptr && next->connectionId == c.id) {
    HoldOutput(q, c);
  } else {
    PumpHttp2(q, c, s);
  }
  if (c.dead()) return last ? NO_ERROR : ERROR_CONNECTION_INVALID;
  if (st.state != StreamState::Closed) {
    for (Segment& seg : st.pending) {
      const ServerStatus status = KeepSegment(seg);
      if (status != NO_ERROR) {
        DropAnswer(st);
        PumpHttp2(q, c, s);
        return status;
      }
    }
  }
  // Held: the connection moves on when the loop next waits (FlushHeld).
  if (!c.out.held()) AdvanceConnection(q, c);
  return NO_ERROR;
}

}  // namespace

std::string_view StreamRequestLine(Http2Stream& st) noexcept {
  if (st.request.head.empty() && !st.method.empty()) {
    // Not made into a record (yet): the line is made of its pseudo-fields.
    try {
      st.request.head = st.method + ' ' + st.path + " HTTP/2\r\n";
    } catch (const std::exception&) {
      return {};
    }
  }
  return RequestLineOf(st.request);
}

void LogStream(Http2Stream& st, int status, std::string_view reason, std::string_view detail) noexcept {
  if (st.logged) return;
  st.logged = true;
  LogRequest(*st.session->connection, StreamRequestLine(st), status, reason, detail);
}

void ProcessArrivals(Queue& q, Connection& c, Http2Session& s) {
  for (const Http2Arrival& a : s.arrivals) {
    if (c.dead()) break;
    Http2Stream& st = *a.stream;
    if (st.state == StreamState::Closed) continue;  // reset later in the same input
    try {
      switch (a.kind) {
        case Http2Arrival::Kind::HeadersEnd:
          ReleaseHeaderBlock(s, st);
          if (st.state == StreamState::Headers) EndOfHeaders(q, c, st, a.endStream);
          break;
        case Http2Arrival::Kind::Data:
          StoreData(q, c, st, a.data, a.length);
          break;
        case Http2Arrival::Kind::BodyEnd:
          EndOfBody(q, c, st);
          break;
      }
    } catch (const std::exception&) {
      RefuseStream(q, c, st, RequestError::OutOfMemory);
    }
  }
  s.arrivals.clear();
}

void RefuseStream(Queue& q, Connection&, Http2Stream& st, RequestError error) noexcept {
  const int code = HttpStatusOf(error);
  LogStream(st, code, DescribeError(error));
  ForgetRequest(q.requests, st.request);
  st.state = StreamState::Answered;
  DropBody(st.request);
  char status[4] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), 0};
  // The line that says why is the answer's body, borrowed from the table
  // made at build time; an answer to HEAD announces it but ends with its head.
  const std::string_view text = RefusalText(error);
  char length[8];  // the lines are far shorter than 10^8 bytes
  const char* lengthEnd = std::to_chars(length, length + sizeof length, text.size()).ptr;
  const std::string_view lengthText(length, static_cast<std::size_t>(lengthEnd - length));
  const std::string_view date = DateValue();
  const nghttp2_nv answer[] = {Nv(":status", status), Nv("content-type", kRefusalContentType),
                               Nv("content-length", lengthText), Nv("date", date)};
  const bool head = st.method == "HEAD";
  st.pending.clear();
  st.pendingBytes = 0;
  st.lastGiven = true;
  st.headSubmitted = true;
  st.lastOutput = NowMillis();
  nghttp2_session* ng = st.session->ng;
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = ReadAnswer;
  bool submitted = false;
  try {
    if (!head) {
      st.pending.push_back(Segment::Borrow(text));
      st.pendingBytes = text.size();
    }
    submitted = nghttp2_submit_response(ng, st.id, answer, date.empty() ? 3 : 4, head ? nullptr : &provider) == 0;
  } catch (const std::exception&) {
    submitted = false;  // no room to keep the line: no answer
  }
  if (!submitted) {
    st.pending.clear();
    st.pendingBytes = 0;
    (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Once the answer is out, the rest of a body nobody will read may stop
  // (OnFrameSend): a reset queued now would cancel the answer itself.
  st.resetAfterAnswer = true;
}

// ---- The exchange with the caller -------------------------------------------------

ServerStatus Http2Stream::CheckAnswer(const ResponsePlan& plan) const noexcept {
  // An interim answer can't be the last word on an HTTP/2 stream.
  return plan.interim ? ERROR_INVALID_PARAMETER : NO_ERROR;
}

ServerStatus Http2Stream::Answer(Queue& q, Request&, const ResponsePlan* plan, const BodyChunks& body, ULONG flags,
                                 std::uint64_t* wireBytes) {
  *wireBytes = 0;
  if (state != StreamState::Ready || !request.delivered || session->connection->dead())
    return ERROR_CONNECTION_INVALID;
  if (plan != nullptr) {
    pending.clear();
    pendingBytes = 0;
    heldFields = AnswerFields(*plan);
    for (const Field& f : heldFields) *wireBytes += f.first.size() + f.second.size() + 4;
  }
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  // The caller's memory is never left queued behind a failure, whatever
  // throws on the way.
  try {
    return SubmitAnswerNow(q, *this, body, last, (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0, wireBytes);
  } catch (const std::exception&) {
    DropAnswer(*this);
    throw;  // ERROR_NOT_ENOUGH_MEMORY at the boundary
  }
}

bool Http2Stream::StillWanted(Queue&, Request&) {
  return state != StreamState::Closed && !session->connection->dead();
}

}  // namespace httpapi
