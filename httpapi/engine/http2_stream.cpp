// http2_stream.cpp — one HTTP/2 stream as a request: its header block made
// into the record, its body read ahead, and the caller's answer made into
// HEADERS and DATA frames.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2_internal.h"
#include "httpapi/engine/queue.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

using Field = std::pair<std::string, std::string>;

std::string_view View(const HTTP_KNOWN_HEADER& h) noexcept {
  return h.RawValueLength == 0 ? std::string_view() : std::string_view(h.pRawValue, h.RawValueLength);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool ConnectionSpecific(std::string_view lowerName) noexcept {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "te";
}

std::string DateValue() {
  std::string line;
  AppendDate(line);  // "Date: <value>\r\n"
  const std::size_t colon = line.find(':');
  return line.substr(colon + 2, line.size() - colon - 4);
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

// How much of the answer's body the next DATA frame carries, as the peer's
// windows allow; the bytes themselves go out in SendAnswerData, straight
// from the caller's memory or the file's block into the output. Nothing
// yet: deferred until the caller sends more.
ssize_t ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* dataFlags,
                   nghttp2_data_source* source, void*) {
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, st.pendingBytes));
  if (n == st.pendingBytes) {
    if (!st.lastGiven) {
      if (n == 0) {
        st.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    } else if (st.responseLeft > 0) {
      // Fewer bytes than Content-Length promised: the stream ends in a reset.
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

// The caller's response head as HTTP/2 fields; fixes how the body ends.
std::vector<Field> AnswerFields(Http2Stream& st, const HTTP_RESPONSE& response, ULONG flags,
                                std::uint64_t bodyBytes) {
  const auto& known = response.Headers.KnownHeaders;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  std::vector<Field> fields;
  fields.reserve(8 + response.Headers.UnknownHeaderCount);
  fields.emplace_back(":status", std::to_string(response.StatusCode));
  for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
    if (known[id].RawValueLength == 0 || id == HttpHeaderContentLength) continue;
    std::string name = Lower(ResponseHeaderName(id));
    if (ConnectionSpecific(name)) continue;
    fields.emplace_back(std::move(name), std::string(View(known[id])));
  }
  for (USHORT i = 0; i < response.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = response.Headers.pUnknownHeaders[i];
    std::string name = Lower(std::string_view(h.pName, h.NameLength));
    if (ConnectionSpecific(name)) continue;
    fields.emplace_back(std::move(name), h.RawValueLength == 0 ? std::string() : std::string(h.pRawValue, h.RawValueLength));
  }
  if (known[HttpHeaderDate].RawValueLength == 0) fields.emplace_back("date", DateValue());
  const std::string_view lengthText = View(known[HttpHeaderContentLength]);
  std::int64_t length = -1;
  if (!lengthText.empty()) {
    std::uint64_t given = 0;
    for (char ch : lengthText) given = given * 10 + static_cast<std::uint64_t>(ch - '0');
    length = static_cast<std::int64_t>(std::min<std::uint64_t>(given, INT64_MAX));
  } else if (last) {
    length = static_cast<std::int64_t>(bodyBytes);
  }
  const int code = response.StatusCode;
  st.noBody = code == 204 || code == 304 || st.request.verb == HttpVerbHEAD;
  if (length >= 0 && code != 204 && code != 304) fields.emplace_back("content-length", std::to_string(length));
  st.responseLeft = st.noBody ? -1 : length;
  return fields;
}

// The caller's chunks join the answer's body, never past Content-Length.
std::uint64_t TakeChunks(Http2Stream& st, const BodyChunks& body) {
  std::uint64_t taken = 0;
  if (st.noBody) return 0;
  for (std::size_t i = 0; i < body.lengths.size(); ++i) {
    std::uint64_t length = body.lengths[i];
    if (st.responseLeft >= 0) {
      length = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(st.responseLeft));
      st.responseLeft -= static_cast<std::int64_t>(length);
    }
    if (length == 0) continue;
    const HTTP_DATA_CHUNK& chunk = body.chunks[i];
    if (chunk.DataChunkType == HttpDataChunkFromMemory) {
      st.pending.push_back(Segment::Borrow(chunk.FromMemory.pBuffer, static_cast<std::size_t>(length)));
    } else {
      st.pending.push_back(Segment::FileRange(GetHandleDescriptor(chunk.FromFileHandle.FileHandle),
                                              chunk.FromFileHandle.ByteRange.StartingOffset, length));
    }
    st.pendingBytes += length;
    taken += length;
  }
  return taken;
}

}  // namespace

int SendAnswerData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead, std::size_t length,
                   nghttp2_data_source* source, void* user) {
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  std::string* out = static_cast<Http2Session*>(user)->batch;
  if (out == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
  const std::size_t mark = out->size();
  try {
    // A batch of large frames gets its room once rather than by doubling;
    // one of small answers never needs it.
    constexpr std::size_t kRoom = kHttp2OutputBatchBytes + 16 * 1024 + 9;
    if (length >= 4096 && out->capacity() < kRoom) out->reserve(kRoom);
    out->append(reinterpret_cast<const char*>(frameHead), 9);
    const std::size_t padding = frame->data.padlen;
    if (padding > 0) out->push_back(static_cast<char>(padding - 1));
    std::size_t need = length;
    while (need > 0 && !st.pending.empty()) {
      Segment& seg = st.pending.front();
      if (seg.kind != Segment::Kind::File) {
        const std::string_view unsent = seg.Unsent().substr(0, need);
        out->append(unsent);
        seg.done += unsent.size();
        need -= unsent.size();
      } else if (seg.Left() > 0) {
        if (st.blockPos == st.blockLen) {
          if (!st.block) st.block.reset(new char[kHttp2FileBlockBytes]);
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(seg.Left(), kHttp2FileBlockBytes));
          ssize_t got;
          do {
            got = pread(seg.fd, st.block.get(), want, static_cast<off_t>(seg.offset + seg.done));
          } while (got < 0 && errno == EINTR);
          if (got <= 0) {
            // The file shrank or can't be read: the stream can't keep its word.
            out->resize(mark);
            LogConnection(*st.session->connection, 0, "HTTP/2: file answer could not be read; stream reset");
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
          }
          st.blockPos = 0;
          st.blockLen = static_cast<std::size_t>(got);
        }
        const std::size_t k = std::min(st.blockLen - st.blockPos, need);
        out->append(st.block.get() + st.blockPos, k);
        st.blockPos += k;
        seg.done += k;
        need -= k;
      }
      if (seg.Left() == 0) {
        if (seg.kind == Segment::Kind::File) st.blockPos = st.blockLen = 0;
        st.pending.pop_front();
      }
    }
    if (padding > 1) out->append(padding - 1, '\0');
  } catch (const std::exception&) {
    out->resize(mark);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  st.pendingBytes -= length;
  if (length > 0) st.lastOutput = NowMillis();
  if (st.pending.empty() && st.lastGiven) st.block.reset();
  // A batch is full: the socket gets it before more frames are made.
  return out->size() >= kHttp2OutputBatchBytes ? NGHTTP2_ERR_PAUSE : 0;
}

// ---- From frames to a request ---------------------------------------------------

void AppendField(Http2Stream& st, std::string_view name, std::string_view value) {
  const auto at = static_cast<std::uint32_t>(st.fields.size());
  st.fields.append(name);
  st.fields += ": ";
  st.fields.append(value);
  st.fields += "\r\n";
  st.spans.push_back({at, static_cast<std::uint32_t>(name.size()),
                      at + static_cast<std::uint32_t>(name.size()) + 2, static_cast<std::uint32_t>(value.size())});
}

void EndOfHeaders(Queue& q, Connection& c, Http2Stream& st, bool endStream) {
  Request& r = st.request;
  AttachRequest(r, st, c);
  if (st.headTooLarge) return RefuseStream(q, c, st, RequestError::HeadTooLong);
  if (st.badExpectation) return RefuseStream(q, c, st, RequestError::UnsupportedExpectation);
  const std::string& authority = st.authority.empty() ? st.host : st.authority;
  if (authority.empty()) return RefuseStream(q, c, st, RequestError::MissingHost);

  // The record's texts are views into a head of our own making: a request
  // line, then the fields as they came, Host made from :authority.
  std::string& head = r.head;
  head.reserve(st.method.size() + st.path.size() + authority.size() + st.cookies.size() + st.fields.size() + 40);
  head = st.method;
  head += ' ';
  head += st.path;
  head += " HTTP/2\r\n";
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
  for (const Http2Stream::FieldSpan& s : st.spans)
    fields.push_back({std::string_view(head.data() + fieldsAt + s.name, s.nameLength),
                      std::string_view(head.data() + fieldsAt + s.value, s.valueLength)});
  r.verb = VerbFromMethod(r.method);
  r.version = {2, 0};

  CookedTarget cooked;
  RequestError error = CookRequestTarget(r.rawUrl, authority, cooked);
  // A connection's certificate answers for the hosts it names; a request
  // for another host went to the wrong server.
  if (error == RequestError::None && c.secure) {
    // Asked once per host a connection's streams name: the answer can't
    // change, and looking through the certificate costs.
    Http2Session& s = *st.session;
    if (!s.hostChecked || cooked.host != s.checkedHost) {
      s.hostCovered = c.transport->CoversHost(cooked.host);
      s.checkedHost = cooked.host;
      s.hostChecked = true;
    }
    if (!s.hostCovered) error = RequestError::MisdirectedRequest;
  }
  if (error == RequestError::None) error = RouteRequest(q, cooked, c.localPort);
  if (error != RequestError::None) return RefuseStream(q, c, st, error);
  if (!BuildFullUrl(cooked, c.secure ? "https" : "http", c.localPort, r.url)) throw std::bad_alloc();
  CollectHeaders(r, fields);
  std::vector<Http2Stream::FieldSpan>().swap(st.spans);
  std::string().swap(st.fields);
  std::string().swap(st.cookies);

  r.hasBody = !endStream;
  if (endStream) {
    MakeReady(q, r);
    st.state = StreamState::Ready;
    return;
  }
  for (const HeaderField& f : fields) {
    if (f.name != "content-length") continue;
    std::uint64_t length = 0;
    for (char ch : f.value) length = length * 10 + static_cast<std::uint64_t>(ch - '0');
    st.contentLength = static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX));
  }
  const QueueSettings& s = q.settings;
  auto body = std::make_unique<BodyStore>(&q.bodyMemory, &q.bodyDiskPromised);
  if (st.contentLength > 0) {
    const std::uint64_t spilled = SpilledPart(static_cast<std::uint64_t>(st.contentLength), q.bodyMemory, s.Bodies());
    if (spilled > 0 && !body->ReserveRoom(spilled, s.Bodies())) return RefuseStream(q, c, st, RequestError::InsufficientStorage);
  }
  st.body = std::move(body);
  st.state = StreamState::Body;
  if (st.expectContinue) {
    const nghttp2_nv word[] = {Nv(":status", "100")};
    (void)nghttp2_submit_headers(st.session->ng, NGHTTP2_FLAG_NONE, st.id, nullptr, word, 1, nullptr);
  }
}

void EndOfBody(Queue& q, Connection&, Http2Stream& st) {
  if (st.state != StreamState::Body || st.stored != NO_ERROR) return;
  st.body->Complete();
  MakeReady(q, st.request);
  st.state = StreamState::Ready;
}

void RefuseStream(Queue& q, Connection& c, Http2Stream& st, RequestError error) noexcept {
  const int code = HttpStatusOf(error);
  LogConnection(c, code, DescribeError(error));
  ForgetRequest(q, st.request);
  st.state = StreamState::Answered;
  st.body.reset();
  char status[4] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), 0};
  std::string date;
  try {
    date = DateValue();
  } catch (const std::exception&) {
  }
  const nghttp2_nv answer[] = {Nv(":status", status), Nv("content-length", "0"), Nv("date", date)};
  nghttp2_session* ng = st.session->ng;
  if (nghttp2_submit_response(ng, st.id, answer, date.empty() ? 2 : 3, nullptr) != 0) {
    (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Once the answer is out, the rest of a body nobody will read may stop
  // (OnFrameSend): a reset queued now would cancel the answer itself.
  st.resetAfterAnswer = true;
}

// ---- The exchange with the caller -------------------------------------------------

ServerStatus Http2Stream::ReadBody(Queue&, Request&, char* out, std::size_t capacity, std::size_t* produced) {
  *produced = 0;
  if (!body) return ERROR_HANDLE_EOF;
  const ServerStatus status = body->Read(out, capacity, produced);
  if (status != NO_ERROR) return status;
  return body->AtEnd() ? ERROR_HANDLE_EOF : NO_ERROR;
}

namespace {

// Hands the answer to nghttp2 (its head first, if it hasn't gone yet), lets
// the socket take what it can, and keeps the rest of the caller's bytes.
// The caller's bytes the stream still points at can't be kept: they go,
// and so does the stream, which can't keep its word now.
void DropAnswer(Http2Stream& st) noexcept {
  st.pending.clear();
  st.pendingBytes = 0;
  if (st.state != StreamState::Closed)
    (void)nghttp2_submit_rst_stream(st.session->ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
}

ServerStatus SubmitAnswerNow(Queue& q, Http2Stream& st, const BodyChunks& body, bool last, bool disconnect,
                             std::uint64_t* wireBytes) {
  Connection& c = *st.session->connection;
  nghttp2_session* ng = st.session->ng;
  // Bytes that start to wait: the window's silence is counted from now.
  if (st.pendingBytes == 0) st.lastOutput = NowMillis();
  *wireBytes += TakeChunks(st, body);
  if (last) st.lastGiven = true;
  // HEAD, 204, 304: the head ends the stream, so it waits for the caller's
  // last send, and the sends before it succeed as over HTTP/1.1.
  if (st.noBody && !last) return NO_ERROR;
  if (!st.headSubmitted) {
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = ReadAnswer;
    const std::vector<nghttp2_nv> nv = NameValues(st.heldFields);
    if (nghttp2_submit_response(ng, st.id, nv.data(), nv.size(), st.noBody ? nullptr : &provider) != 0) {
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
    ForgetRequest(q, st.request);
    if (disconnect) {
      // The caller wants the connection closed: no new streams, the open ones end.
      (void)nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
    }
  }
  // The caller's next request is another stream of this connection: the
  // answers wait and leave together, before the engine next waits.
  Request* next = NextReady(q);
  if (last && next != nullptr && next->connectionId == c.id) {
    HoldHttp2Output(q, c);
  } else {
    PumpHttp2(q, c);
  }
  if (c.dead()) return last ? NO_ERROR : ERROR_CONNECTION_INVALID;
  if (st.state != StreamState::Closed) {
    for (Segment& seg : st.pending) {
      const ServerStatus status = KeepSegment(seg);
      if (status != NO_ERROR) {
        DropAnswer(st);
        PumpHttp2(q, c);
        return status;
      }
    }
  }
  if (!c.h2->outputHeld) AdvanceConnection(q, c);
  return NO_ERROR;
}

// Hands the answer on; the caller's memory is never left queued behind a
// failure, whatever throws on the way.
ServerStatus SubmitAnswer(Queue& q, Http2Stream& st, const BodyChunks& body, bool last, bool disconnect,
                          std::uint64_t* wireBytes) {
  try {
    return SubmitAnswerNow(q, st, body, last, disconnect, wireBytes);
  } catch (const std::exception&) {
    DropAnswer(st);
    throw;  // ERROR_NOT_ENOUGH_MEMORY at the boundary
  }
}

}  // namespace

ServerStatus Http2Stream::Respond(Queue& q, Request&, const HTTP_RESPONSE& response, ULONG flags,
                                  const BodyChunks& chunks, std::uint64_t* wireBytes) {
  *wireBytes = 0;
  if (state != StreamState::Ready || !request.delivered || session->connection->dead())
    return ERROR_CONNECTION_INVALID;
  // An interim answer can't be the last word on an HTTP/2 stream.
  if (response.StatusCode < 200) return ERROR_INVALID_PARAMETER;
  pending.clear();
  pendingBytes = 0;
  heldFields = AnswerFields(*this, response, flags, chunks.total);
  responseStarted = true;
  for (const Field& f : heldFields) *wireBytes += f.first.size() + f.second.size() + 4;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  // A head whose body follows waits for its first chunk, as over HTTP/1.1:
  // a file chunk that then fails leaves the caller free to answer otherwise.
  if (!last && chunks.lengths.empty()) return NO_ERROR;
  return SubmitAnswer(q, *this, chunks, last, (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0, wireBytes);
}

ServerStatus Http2Stream::SendMore(Queue& q, Request&, ULONG flags, const BodyChunks& chunks,
                                   std::uint64_t* wireBytes) {
  *wireBytes = 0;
  if (state != StreamState::Ready || !request.delivered || session->connection->dead())
    return ERROR_CONNECTION_INVALID;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  return SubmitAnswer(q, *this, chunks, last, (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0, wireBytes);
}

bool Http2Stream::StillWanted(Queue&, Request&) {
  return state != StreamState::Closed && !session->connection->dead();
}

bool Http2Stream::ResponseStarted(const Request&) const noexcept { return responseStarted; }

bool Http2Stream::ResponseCommitted(const Request&) const noexcept { return headSubmitted; }

}  // namespace httpapi
