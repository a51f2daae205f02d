// http2.cpp — an HTTP/2 session on a connection: frames in, streams made
// into requests, output made as the socket has room. The caller's side of a
// stream (its body and its answer) is in http2_stream.cpp.
#include "httpapi/engine/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http2_internal.h"
#include "httpapi/engine/queue.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Http2Session& SessionOf(void* user) noexcept { return *static_cast<Http2Session*>(user); }

Http2Stream* StreamOf(Http2Session& s, std::int32_t id) noexcept {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(s.ng, id));
}

// A frame that moves nothing forward costs a token; a client out of tokens
// is told to calm down and goes.
bool SpendIdleFrameToken(Http2Session& s) noexcept {
  const Millis now = NowMillis();
  const double refill = static_cast<double>(now - s.idleFrameRefilled) / 1000.0 * kHttp2IdleFramesPerSecond;
  s.idleFrameTokens = std::min<double>(kHttp2IdleFrameBurst, s.idleFrameTokens + refill);
  s.idleFrameRefilled = now;
  if (s.idleFrameTokens < 1) return false;
  s.idleFrameTokens -= 1;
  return true;
}

// ---- The header block --------------------------------------------------------

int OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Session& s = SessionOf(user);
  try {
    auto stream = std::make_unique<Http2Stream>();
    stream->session = &s;
    stream->id = frame->hd.stream_id;
    stream->lastInput = NowMillis();
    Http2Stream* raw = stream.get();
    s.streams[raw->id] = std::move(stream);
    if (nghttp2_session_set_stream_user_data(ng, raw->id, raw) != 0) {
      s.streams.erase(raw->id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // this stream is reset, the rest go on
  }
  s.everHadStream = true;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameBytes, std::size_t nameLength,
             const std::uint8_t* valueBytes, std::size_t valueLength, std::uint8_t, void* user) {
  Http2Session& s = SessionOf(user);
  Http2Stream* st = StreamOf(s, frame->hd.stream_id);
  if (st == nullptr || st->state != StreamState::Headers) return 0;  // trailers: not kept
  const std::string_view name(reinterpret_cast<const char*>(nameBytes), nameLength);
  const std::string_view value(reinterpret_cast<const char*>(valueBytes), valueLength);
  // The limit counts as SETTINGS_MAX_HEADER_LIST_SIZE does. Past it the
  // block is still decoded (HPACK's table must stay in step) but not kept,
  // and the stream gets 431; far past it, the stream is reset.
  st->headerBytes += nameLength + valueLength + 32;
  if (st->headerBytes > kMaxRequestHeadBytes) {
    st->headTooLarge = true;
    return st->headerBytes > 4 * kMaxRequestHeadBytes ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
  }
  try {
    if (!name.empty() && name[0] == ':') {
      if (name == ":method") st->method = value;
      else if (name == ":path") st->path = value;
      else if (name == ":authority") st->authority = value;
      else if (name == ":scheme") st->scheme = value;
      return 0;
    }
    if (name == "cookie") {
      // Cookies may come split into many fields: one value again, as HTTP/1.1 has it.
      if (!st->cookies.empty()) st->cookies += "; ";
      st->cookies += value;
      return 0;
    }
    if (name == "host") {
      st->host = value;
      return 0;  // :authority wins; the record's Host is made from whichever came
    }
    if (name == "expect") {
      if (EqualsIgnoreCase(value, "100-continue")) st->expectContinue = true;
      else st->badExpectation = true;
    }
    AppendField(*st, name, value);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

// ---- Frames ------------------------------------------------------------------------

int OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  Http2Session& s = SessionOf(user);
  Queue& q = *s.queue;
  Connection& c = *s.connection;
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  bool idle = false;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Http2Stream* st = StreamOf(s, frame->hd.stream_id);
      if (st == nullptr) break;
      st->lastInput = NowMillis();
      try {
        if (st->state == StreamState::Headers) EndOfHeaders(q, c, *st, endStream);
        else if (endStream) EndOfBody(q, c, *st);  // trailers end the body
      } catch (const std::exception&) {
        RefuseStream(q, c, *st, RequestError::OutOfMemory);
      }
      break;
    }
    case NGHTTP2_DATA: {
      Http2Stream* st = StreamOf(s, frame->hd.stream_id);
      // Empty, or padding alone: it carries nothing.
      idle = frame->hd.length <= frame->data.padlen && !endStream;
      if (st != nullptr && endStream) {
        try {
          EndOfBody(q, c, *st);
        } catch (const std::exception&) {
          RefuseStream(q, c, *st, RequestError::OutOfMemory);
        }
      }
      break;
    }
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      idle = (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
      idle = true;
      break;
    default:
      break;
  }
  if (idle && !SpendIdleFrameToken(s)) {
    // Told once: the bucket stays empty for good, so the frames still
    // coming before the close (DATA is still read) cost no more log lines.
    if (s.idleFrameTokens >= 0) {
      LogConnection(c, 0, "HTTP/2: too many frames that carry nothing; GOAWAY ENHANCE_YOUR_CALM");
      s.endLogged = true;
      (void)nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    s.idleFrameTokens = -std::numeric_limits<double>::infinity();
  }
  return 0;
}

int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                std::size_t length, void* user) {
  Http2Session& s = SessionOf(user);
  Http2Stream* st = StreamOf(s, streamId);
  // A body the engine refused is dropped; its window still opens.
  if (st == nullptr || st->state != StreamState::Body || st->stored != NO_ERROR) return 0;
  st->lastInput = NowMillis();
  const std::uint64_t have = st->body->size() + length;
  const std::uint64_t expected =
      st->contentLength >= 0 && static_cast<std::uint64_t>(st->contentLength) > have
          ? static_cast<std::uint64_t>(st->contentLength) - have
          : st->contentLength >= 0 ? 0 : kLengthUnknown;
  st->stored = st->body->Append(reinterpret_cast<const char*>(data), length, expected, s.queue->settings.Bodies());
  if (st->stored != NO_ERROR) {
    RefuseStream(*s.queue, *s.connection, *st,
                 st->stored == ERROR_DISK_FULL        ? RequestError::InsufficientStorage
                 : st->stored == ERROR_FILE_TOO_LARGE ? RequestError::BodyTooLarge
                                                      : RequestError::OutOfMemory);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* user) {
  Http2Session& s = SessionOf(user);
  auto it = s.streams.find(streamId);
  if (it == s.streams.end()) return 0;
  Http2Stream& st = *it->second;
  if (st.request.delivered && st.state != StreamState::Answered && errorCode != NGHTTP2_NO_ERROR)
    LogConnection(*s.connection, 0, "HTTP/2: stream reset before its answer was complete");
  ForgetRequest(*s.queue, st.request);
  st.state = StreamState::Closed;
  // The caller may be inside a call on this stream: it is freed at the next one.
  try {
    s.queue->streamGraveyard.push_back(std::move(it->second));
  } catch (const std::exception&) {
    (void)it->second.release();  // leaks one stream rather than freeing it under a caller
  }
  s.streams.erase(it);
  if (s.streams.empty()) s.idleSince = NowMillis();
  return 0;
}

// After the engine's own answer, a client still sending its body is told it
// may stop (RST_STREAM NO_ERROR, RFC 9113 8.1).
int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  Http2Session& s = SessionOf(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !s.endLogged) {
    // nghttp2 ended the connection on its own (a rapid reset, a flood, a
    // protocol error): the error log says with which code.
    // A callback must not throw: the words are made where memory running out is caught.
    try {
      std::string why = "HTTP/2: connection ended with GOAWAY ";
      why += nghttp2_http2_strerror(frame->goaway.error_code);
      LogConnection(*s.connection, 0, why);
    } catch (const std::exception&) {
    }
    s.endLogged = true;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Http2Stream* st = StreamOf(s, frame->hd.stream_id);
  if (st != nullptr && st->resetAfterAnswer && nghttp2_session_get_stream_remote_close(ng, st->id) == 0)
    (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
  Http2Session& s = SessionOf(user);
  if (frame->hd.stream_id != 0) {
    // Written to the error log with the words nghttp2 gives it.
    try {
      std::string why = "HTTP/2: stream refused: ";
      why += nghttp2_strerror(error);
      LogConnection(*s.connection, 0, why);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

nghttp2_session_callbacks* Callbacks() noexcept {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return static_cast<nghttp2_session_callbacks*>(nullptr);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, OnInvalidFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    nghttp2_session_callbacks_set_send_data_callback(cb, SendAnswerData);
    return cb;
  }();
  return callbacks;
}

nghttp2_option* Options() noexcept {
  static nghttp2_option* const options = [] {
    nghttp2_option* o = nullptr;
    if (nghttp2_option_new(&o) != 0) return static_cast<nghttp2_option*>(nullptr);
    nghttp2_option_set_max_deflate_dynamic_table_size(o, kHttp2HeaderTableBytes);
    nghttp2_option_set_stream_reset_rate_limit(o, kHttp2ResetBurst, kHttp2ResetsPerSecond);
    nghttp2_option_set_max_continuations(o, kHttp2MaxContinuations);
    nghttp2_option_set_max_outbound_ack(o, kHttp2MaxQueuedAcks);
    nghttp2_option_set_max_settings(o, kHttp2MaxSettingsEntries);
    nghttp2_option_set_no_closed_streams(o, 1);
    return o;
  }();
  return options;
}

// An answer with bytes left that nghttp2 holds back: the client's window
// for the stream (or the connection) is shut. Whether the caller has given
// its last send or is still giving it.
bool WaitsOnItsWindow(const Http2Stream& st) noexcept {
  return (st.state == StreamState::Answered || st.state == StreamState::Ready) && st.pendingBytes > 0;
}

// One walk over the streams: the earliest deadline they give the
// connection (see ExpireHttp2), whether any answer is going out, and
// whether any stream can still be answered at all.
struct StreamsLook {
  Millis deadline = 0;
  bool answering = false;
  bool answerable = false;  // a stream the client, even gone, may still be answered on
};

StreamsLook LookAtStreams(const Queue& q, const Http2Session& s) noexcept {
  const QueueSettings& set = q.settings;
  StreamsLook look;
  auto take = [&](Millis d) {
    if (d != 0 && (look.deadline == 0 || d < look.deadline)) look.deadline = d;
  };
  for (const auto& [id, st] : s.streams) {
    if (st->state == StreamState::Headers) take(st->lastInput + set.headerWait);
    else if (st->state == StreamState::Body) take(st->lastInput + set.entityBody);
    else if (WaitsOnItsWindow(*st)) take(st->lastOutput + set.sendWindow);
    look.answering = look.answering || st->state == StreamState::Answered;
    look.answerable = look.answerable || st->state == StreamState::Ready || st->state == StreamState::Answered;
  }
  if (s.streams.empty()) take(s.idleSince + (s.everHadStream ? set.idle : set.headerWait));
  return look;
}

}  // namespace

Http2Session::~Http2Session() {
  if (ng != nullptr) nghttp2_session_del(ng);
}

bool LooksLikeHttp2Preface(std::string_view data, bool* complete) noexcept {
  const std::size_t n = std::min(data.size(), kPreface.size());
  *complete = data.size() >= kPreface.size();
  return n > 0 && data.substr(0, n) == kPreface.substr(0, n);
}

bool StartHttp2(Queue& q, Connection& c) {
  auto session = std::make_unique<Http2Session>();
  Http2Session& s = *session;
  s.queue = &q;
  s.connection = &c;
  s.idleSince = NowMillis();
  s.idleFrameTokens = kHttp2IdleFrameBurst;
  s.idleFrameRefilled = s.idleSince;
  if (Callbacks() == nullptr || Options() == nullptr ||
      nghttp2_session_server_new2(&s.ng, Callbacks(), &s, Options()) != 0) {
    KillConnection(q, c, "HTTP/2: no memory for a session");
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindowBytes},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHttp2HeaderTableBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxRequestHeadBytes},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(s.ng, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindowBytes) != 0) {
    KillConnection(q, c, "HTTP/2: no memory for a session");
    return false;
  }
  c.h2 = std::move(session);
  Transition(q, c, ConnState::Http2);
  // What came before the switch (the preface, and maybe more) is the session's.
  if (InputSize(c) > 0) {
    std::string early(InputData(c), InputSize(c));
    Consume(c, InputSize(c));
    FeedHttp2(q, c, early.data(), early.size());
  }
  return !c.dead();
}

void FeedHttp2(Queue& q, Connection& c, const char* data, std::size_t size) {
  if (c.dead() || !c.h2) return;
  const ssize_t n = nghttp2_session_mem_recv(c.h2->ng, reinterpret_cast<const std::uint8_t*>(data), size);
  if (n < 0) {
    // A connection error: its GOAWAY (nghttp2's own, or ours where it has
    // none, as for too many CONTINUATION frames) goes if the socket takes
    // it at once.
    const int error = static_cast<int>(n);
    std::string why = "HTTP/2: connection error: ";
    why += nghttp2_strerror(error);
    c.h2->endLogged = true;
    const bool calm = error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
    (void)nghttp2_session_terminate_session(c.h2->ng, calm ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    PumpHttp2(q, c);
    KillConnection(q, c, why);
  }
}

void PumpHttp2(Queue& q, Connection& c) {
  if (c.h2 && c.h2->outputHeld) return;  // FlushHttp2 will
  std::uint64_t budget = kMaxFlushBytesPerTurn;
  while (!c.dead() && c.h2 && c.out.empty() && budget > 0) {
    std::string batch;
    while (batch.size() < kHttp2OutputBatchBytes) {
      const std::uint8_t* data = nullptr;
      // DATA frames are written into the batch during the call (SendAnswerData).
      c.h2->batch = &batch;
      const ssize_t n = nghttp2_session_mem_send(c.h2->ng, &data);
      c.h2->batch = nullptr;
      if (n < 0) {
        std::string why = "HTTP/2: session failed: ";
        why += nghttp2_strerror(static_cast<int>(n));
        KillConnection(q, c, why);
        return;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) return;
    budget -= std::min<std::uint64_t>(budget, batch.size());
    Segment segment = Segment::Own(std::move(batch));
    if (SendToClient(q, c, {&segment, 1}, false) != NO_ERROR) return;
  }
}

void AdvanceHttp2(Queue& q, Connection& c) {
  if (c.dead() || !c.h2) return;
  Http2Session& s = *c.h2;
  PumpHttp2(q, c);
  if (c.dead()) return;
  const StreamsLook look = LookAtStreams(q, s);
  // The send-rate rule for answers the peer's windows hold back: a window
  // runs while any answer waits.
  if (look.answering && s.stallWindowEnd == 0) {
    s.stallWindowEnd = NowMillis() + q.settings.sendWindow;
    s.stallMark = c.transport->BytesDelivered();
  } else if (!look.answering) {
    s.stallWindowEnd = 0;
  }
  const bool finished = nghttp2_session_want_read(s.ng) == 0 && nghttp2_session_want_write(s.ng) == 0;
  // A client that has closed its side can't finish a head or a body.
  if (finished || (c.peerClosed && !look.answerable)) {
    Transition(q, c, ConnState::Closing);
    return;
  }
  c.deadline = look.deadline;
  if (look.answering && (c.deadline == 0 || s.stallWindowEnd < c.deadline)) c.deadline = s.stallWindowEnd;
  NoteDeadline(q, c.deadline);
}

void ExpireHttp2(Queue& q, Connection& c, Millis now) noexcept {
  Http2Session& s = *c.h2;
  const QueueSettings& set = q.settings;
  if (s.stallWindowEnd != 0 && s.stallWindowEnd <= now) {
    const std::uint64_t delivered = c.transport->BytesDelivered();
    if (delivered - s.stallMark < set.WindowFloor()) {
      KillConnection(q, c, "HTTP/2: client taking its answers slower than the rate floor");
      return;
    }
    s.stallMark = delivered;
    s.stallWindowEnd = now + set.sendWindow;
  }
  if (s.streams.empty()) {
    if (s.idleSince + (s.everHadStream ? set.idle : set.headerWait) <= now) {
      // GOAWAY, if the socket takes it at once, then the close.
      (void)nghttp2_session_terminate_session(s.ng, NGHTTP2_NO_ERROR);
      try {
        PumpHttp2(q, c);
      } catch (const std::exception&) {
      }
      KillConnection(q, c, s.everHadStream ? "keep-alive connection idle too long"
                                           : "HTTP/2: no request in time");
      return;
    }
  } else {
    std::vector<std::int32_t> silent, stalled;
    try {
      for (const auto& [id, st] : s.streams) {
        if ((st->state == StreamState::Headers && st->lastInput + set.headerWait <= now) ||
            (st->state == StreamState::Body && st->lastInput + set.entityBody <= now))
          silent.push_back(id);
        // The send-rate rule per stream: a client that keeps one stream's
        // window shut while its others move would hold that answer (its
        // file, its memory) for as long as the connection lives.
        if (WaitsOnItsWindow(*st) && st->lastOutput + set.sendWindow <= now) {
          stalled.push_back(id);
          st->lastOutput = now;  // its reset may wait for a full socket: not made again each turn
        }
      }
    } catch (const std::exception&) {
    }
    for (std::int32_t id : silent) {
      LogConnection(c, 0, "HTTP/2: request head or body silent too long; stream reset");
      (void)nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      // The reset may wait for a full socket: the stream is done with, so
      // it is not reset (nor logged) again on every turn until it leaves.
      const auto it = s.streams.find(id);
      if (it == s.streams.end()) continue;
      it->second->state = StreamState::Answered;
      it->second->body.reset();
    }
    for (std::int32_t id : stalled) {
      LogConnection(c, 0, "HTTP/2: an answer's window stayed shut for a whole send window; stream reset");
      (void)nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  try {
    AdvanceHttp2(q, c);
    if (!c.dead()) UpdateInterest(q, c);
  } catch (const std::exception&) {
    KillConnection(q, c, "out of memory for this connection");
  }
}

void GoAwayHttp2(Queue& q, Connection& c) noexcept {
  if (!c.h2 || c.dead()) return;
  c.h2->outputHeld = false;
  (void)nghttp2_session_terminate_session(c.h2->ng, NGHTTP2_NO_ERROR);
  try {
    PumpHttp2(q, c);
  } catch (const std::exception&) {
  }
}

void EndHttp2(Queue& q, Connection& c) noexcept {
  if (!c.h2) return;
  for (auto& [id, st] : c.h2->streams) {
    ForgetRequest(q, st->request);
    st->state = StreamState::Closed;
  }
}

void HoldHttp2Output(Queue& q, Connection& c) {
  if (c.h2->outputHeld) return;
  q.http2Held.push_back(c.id);
  c.h2->outputHeld = true;
}

void FlushHttp2(Queue& q) {
  ForEachListed(q, q.http2Held, [&](Connection& c) {
    if (!c.h2) return;
    c.h2->outputHeld = false;
    AdvanceConnection(q, c);
  });
}

bool Http2WantsWrite(const Connection& c) noexcept {
  return c.h2 && c.h2->ng != nullptr && nghttp2_session_want_write(c.h2->ng) != 0;
}

void SweepStreams(Queue& q) noexcept { q.streamGraveyard.clear(); }

}  // namespace httpapi
