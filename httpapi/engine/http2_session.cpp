// http2_session.cpp — an HTTP/2 session on a connection: nghttp2 and its
// callbacks, frames in, output made as the socket has room, the session's
// deadlines and its end.
//
// The callbacks only record what arrived (on the stream, or as an arrival
// for after the call) and never throw: every one is noexcept and calls
// only what can't throw. What the arrivals mean is worked out in
// http2_stream.cpp once nghttp2_session_mem_recv has returned; the few
// checks that do stay here only end the session or reset one stream.
#include <cstdint>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "httpapi/codec/chars.h"
#include "httpapi/engine/error_log.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/http2_internal.h"
#include "httpapi/engine/queue.h"
#include "httpapi/io/file_read.h"
#include "httpapi/io/heap_bytes.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeadBytes = 9;
// Before the session: past this much kept (SETTINGS and WINDOW_UPDATE
// frames), the session is made and hears it all.
constexpr std::size_t kMaxOpeningBytes = 4096;
constexpr std::uint32_t kFrameBytesFloor = 16384;           // SETTINGS_MAX_FRAME_SIZE's range,
constexpr std::uint32_t kFrameBytesCeiling = (1u << 24) - 1; // and the largest frame before it is set
// The heap's own bookkeeping for a block.
constexpr std::size_t kBlockOverhead = 16;

// ---- What nghttp2 allocates for a session, counted on it ---------------------------
//
// Each block carries its size in a 16-byte prefix (alignment kept), so that
// counting a free or a realloc needs no call into the heap. What a block
// costs is what the heap cuts for it: the request with the prefix and the
// heap's own word, rounded up to 16 bytes, at least 32.

constexpr std::size_t kPrefixBytes = 16;

std::size_t HeapCost(std::size_t size) noexcept {
  return HeapBlockBytes(size + kPrefixBytes) + kBlockOverhead - 8;
}

void* Stamped(void* base, std::size_t size, void* user) noexcept {
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  static_cast<Http2Session*>(user)->ngBytes += HeapCost(size);
  return static_cast<char*>(base) + kPrefixBytes;
}

// The block's base, its size taken off the session's count.
void* Unstamped(void* block, void* user) noexcept {
  void* base = static_cast<char*>(block) - kPrefixBytes;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  auto& n = static_cast<Http2Session*>(user)->ngBytes;
  n -= std::min(n, HeapCost(size));
  return base;
}

void* SessionMalloc(std::size_t size, void* user) {
  if (size > SIZE_MAX - kPrefixBytes) return nullptr;
  return Stamped(std::malloc(size + kPrefixBytes), size, user);
}

void SessionFree(void* block, void* user) {
  if (block != nullptr) std::free(Unstamped(block, user));
}

void* SessionCalloc(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > (SIZE_MAX - kPrefixBytes) / size) return nullptr;
  return Stamped(std::calloc(1, count * size + kPrefixBytes), count * size, user);
}

void* SessionRealloc(void* block, std::size_t size, void* user) {
  if (block == nullptr) return SessionMalloc(size, user);
  if (size == 0) {
    SessionFree(block, user);
    return nullptr;
  }
  if (size > SIZE_MAX - kPrefixBytes) return nullptr;
  void* base = static_cast<char*>(block) - kPrefixBytes;
  void* moved = std::realloc(base, size + kPrefixBytes);
  if (moved == nullptr) return nullptr;  // the old block stays, and its count
  std::size_t old;
  std::memcpy(&old, moved, sizeof old);
  auto& n = static_cast<Http2Session*>(user)->ngBytes;
  n -= std::min(n, HeapCost(old));
  return Stamped(moved, size, user);
}

// What a stream holds while its header block comes: itself, its entry in
// the session's table and what its request holds before its head is
// known (512 bytes, measured: a little less), and what it kept of the block.
std::size_t HeldBytes(const Http2Stream& st) noexcept {
  std::size_t n = sizeof(Http2Stream) + 512 + HeapBytes(st.fields) + HeapBytes(st.method) + HeapBytes(st.path) +
                  HeapBytes(st.authority) + HeapBytes(st.scheme) + HeapBytes(st.host) + HeapBytes(st.cookies);
  if (st.spans.capacity() > 0) n += st.spans.capacity() * sizeof(Http2Stream::FieldSpan) + kBlockOverhead;
  return n;
}

void Hold(Http2Session& s, Http2Stream& st) noexcept {
  const std::size_t now = HeldBytes(st);
  s.kept = s.kept - std::min(s.kept, st.held) + now;
  st.held = now;
}

Http2Session& SessionOf(void* user) noexcept { return *static_cast<Http2Session*>(user); }

Http2Stream* StreamOf(Http2Session& s, std::int32_t id) noexcept {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(s.ng, id));
}

// nghttp2 has the stream, open or half-closed (not an idle one that only a
// PRIORITY frame named, nor one it has closed).
bool StreamIsOpen(const Http2Session& s, std::int32_t id) noexcept {
  nghttp2_stream* st = nghttp2_session_find_stream(s.ng, id);
  if (st == nullptr) return false;
  const nghttp2_stream_proto_state state = nghttp2_stream_get_state(st);
  return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
}


// What a callback keeps must be kept without an exception: false when
// memory ran out.
bool Append(std::string& to, std::string_view text) noexcept {
  try {
    to.append(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Record(Http2Session& s, const Http2Arrival& arrival) noexcept {
  try {
    s.arrivals.push_back(arrival);
    return true;
  } catch (const std::exception&) {
    s.arrivalsLost = true;
    return false;
  }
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

// ---- The callbacks ----------------------------------------------------------------

int OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) noexcept {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Session& s = SessionOf(user);
  std::unique_ptr<Http2Stream> stream(new (std::nothrow) Http2Stream);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // this stream is reset, the rest go on
  stream->session = &s;
  stream->id = frame->hd.stream_id;
  stream->lastInput = NowMillis();
  Http2Stream* raw = stream.get();
  try {
    s.streams[raw->id] = std::move(stream);
  } catch (const std::exception&) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (nghttp2_session_set_stream_user_data(ng, raw->id, raw) != 0) {
    s.streams.erase(raw->id);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  s.everHadStream = true;
  Hold(s, *raw);
  return 0;
}

// A field of the header block, kept on its stream.
int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameBytes, std::size_t nameLength,
             const std::uint8_t* valueBytes, std::size_t valueLength, std::uint8_t, void* user) noexcept {
  Http2Session& s = SessionOf(user);
  Http2Stream* st = StreamOf(s, frame->hd.stream_id);
  if (st == nullptr || st->headerBlockEnded) return 0;  // trailers: not kept
  const std::string_view name(reinterpret_cast<const char*>(nameBytes), nameLength);
  const std::string_view value(reinterpret_cast<const char*>(valueBytes), valueLength);
  // The limit counts as SETTINGS_MAX_HEADER_LIST_SIZE does. Past it the
  // block is still decoded (HPACK's table must stay in step) but not kept,
  // and the stream gets 431; far past it, the stream is reset.
  const std::size_t counted = nameLength + valueLength + 32;
  st->headerBytes += counted;
  s.headerBlockBytes += counted;
  if (st->headerBytes > kMaxRequestHeadBytes) {
    st->headTooLarge = true;
    return st->headerBytes > 4 * kMaxRequestHeadBytes ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
  }
  bool kept = true;
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") kept = Append(st->method, value);
    else if (name == ":path") kept = Append(st->path, value);
    else if (name == ":authority") kept = Append(st->authority, value);
    else if (name == ":scheme") kept = Append(st->scheme, value);
  } else if (name == "cookie") {
    // Cookies may come split into many fields: one value again, as HTTP/1.1 has it.
    kept = (st->cookies.empty() || Append(st->cookies, "; ")) && Append(st->cookies, value);
  } else if (name == "host") {
    kept = Append(st->host, value);  // :authority wins; the record's Host is made from whichever came
  } else {
    if (name == "expect") {
      if (EqualsIgnoreCase(value, "100-continue")) st->expectContinue = true;
      else st->badExpectation = true;
    }
    const auto at = static_cast<std::uint32_t>(st->fields.size());
    kept = Append(st->fields, name) && Append(st->fields, ": ") && Append(st->fields, value) &&
           Append(st->fields, "\r\n");
    if (kept) {
      try {
        st->spans.push_back({at, static_cast<std::uint32_t>(nameLength),
                             at + static_cast<std::uint32_t>(nameLength) + 2, static_cast<std::uint32_t>(valueLength)});
      } catch (const std::exception&) {
        kept = false;
      }
    }
  }
  if (!kept) st->keptFailed = true;  // answered 503 when the block ends
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  Http2Session& s = SessionOf(user);
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  bool idle = false;
  bool recorded = true;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Http2Stream* st = StreamOf(s, frame->hd.stream_id);
      if (st == nullptr) break;
      st->lastInput = NowMillis();
      if (!st->headerBlockEnded) {
        st->headerBlockEnded = true;
        recorded = Record(s, {.kind = Http2Arrival::Kind::HeadersEnd, .endStream = endStream, .stream = st});
      } else if (endStream) {
        recorded = Record(s, {.kind = Http2Arrival::Kind::BodyEnd, .stream = st});  // trailers end the body
      }
      break;
    }
    case NGHTTP2_DATA: {
      Http2Stream* st = StreamOf(s, frame->hd.stream_id);
      // Empty, or padding alone: it carries nothing.
      idle = frame->hd.length <= frame->data.padlen && !endStream;
      if (st != nullptr && endStream) recorded = Record(s, {.kind = Http2Arrival::Kind::BodyEnd, .stream = st});
      break;
    }
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      idle = (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0;
      break;
    case NGHTTP2_PRIORITY:
      idle = true;
      break;
    case NGHTTP2_RST_STREAM:
      // Called before nghttp2 closes the stream: one it still has is the
      // client's to have reset (one already closed stays as it closed).
      if (StreamIsOpen(s, frame->hd.stream_id)) s.closed.Note(frame->hd.stream_id, StreamEnd::PeerReset);
      break;
    default:
      break;
  }
  if (!recorded) return NGHTTP2_ERR_CALLBACK_FAILURE;  // the connection goes: it can't be kept in step
  if (idle && !SpendIdleFrameToken(s)) {
    // Told once: the bucket stays empty for good, so the frames still
    // coming before the close (DATA is still read) cost no more log lines.
    if (s.idleFrameTokens >= 0) {
      LogConnection(*s.connection, 0, "HTTP/2: too many frames that carry nothing; GOAWAY ENHANCE_YOUR_CALM");
      s.idleFrameTokens = -1e9;
      s.endLogged = true;
      s.goingAway = true;
      (void)nghttp2_session_terminate_session(s.ng, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }
  return 0;
}

// Body bytes: a view into the input being fed, stored once the feed returns.
int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data, std::size_t length,
                void* user) noexcept {
  Http2Session& s = SessionOf(user);
  Http2Stream* st = StreamOf(s, streamId);
  if (st == nullptr || length == 0) return 0;
  const bool recorded = Record(s, {.kind = Http2Arrival::Kind::Data, .stream = st,
                                   .data = reinterpret_cast<const char*>(data), .length = length});
  return recorded ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int OnStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* user) noexcept {
  Http2Session& s = SessionOf(user);
  // Closed without a reset either way: the client's END_STREAM came and the
  // answer went (a reset noted just before outranks it).
  s.closed.Note(streamId, StreamEnd::Ended);
  auto it = s.streams.find(streamId);
  if (it == s.streams.end()) return 0;
  Http2Stream& st = *it->second;
  if (st.request.delivered && st.state != StreamState::Answered && errorCode != NGHTTP2_NO_ERROR)
    LogStream(st, 0, "HTTP/2: stream reset before its answer was complete");
  ReleaseHeaderBlock(s, st);
  ForgetRequest(s.queue->requests, st.request);
  st.state = StreamState::Closed;
  // The caller may be inside a call on this stream: it is freed at the next one.
  try {
    s.queue->connections.retired.push_back(std::move(it->second));
  } catch (const std::exception&) {
    (void)it->second.release();  // leaks one stream rather than freeing it under a caller
  }
  s.streams.erase(it);
  if (s.streams.empty()) s.idleSince = NowMillis();
  return 0;
}

// A stream reset for what its client sent has its line in the error log.
// The engine's own resets write theirs where they are made; nghttp2 resets
// a malformed request by itself (RST_STREAM PROTOCOL_ERROR: a body that
// doesn't match its content-length, or a header block found wrong after
// our callbacks had it), and a header list far past the limit is reset
// when our callback gives up on it (INTERNAL_ERROR): those are told here,
// as the reset goes.
void NoteResetSent(Http2Session& s, std::int32_t id, std::uint32_t code) noexcept {
  Http2Stream* st = StreamOf(s, id);
  if (st == nullptr) {
    if (code == NGHTTP2_PROTOCOL_ERROR && id != s.loggedUnknown)
      LogRequest(*s.connection, {}, 0, "HTTP/2: malformed request; stream reset with PROTOCOL_ERROR");
    return;
  }
  if (code == NGHTTP2_PROTOCOL_ERROR) {
    LogStream(*st, 0, st->state == StreamState::Body && st->contentLength >= 0
                          ? "HTTP/2: body does not match its content-length; stream reset with PROTOCOL_ERROR"
                          : "HTTP/2: malformed request; stream reset with PROTOCOL_ERROR");
  } else if (code == NGHTTP2_INTERNAL_ERROR && st->headTooLarge) {
    LogStream(*st, 0, "HTTP/2: header list far past the limit; stream reset");
  }
}

// After the engine's own answer, a client still sending its body is told it
// may stop (RST_STREAM NO_ERROR, RFC 9113 8.1).
int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) noexcept {
  Http2Session& s = SessionOf(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) NoteResetSent(s, frame->hd.stream_id, frame->rst_stream.error_code);
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !s.endLogged) {
    // nghttp2 ended the connection on its own (a rapid reset, a flood, a
    // protocol error): the error log says with which code.
    LogConnection(*s.connection, 0, "HTTP/2: connection ended with GOAWAY ",
                  nghttp2_http2_strerror(frame->goaway.error_code));
    s.endLogged = true;
  }
  if (frame->hd.type == NGHTTP2_GOAWAY) s.goingAway = true;
  // Whatever still comes on a stream the engine reset is ignored (RFC 9113 5.1).
  if (frame->hd.type == NGHTTP2_RST_STREAM) s.closed.Note(frame->hd.stream_id, StreamEnd::OurReset);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Http2Stream* st = StreamOf(s, frame->hd.stream_id);
  if (st != nullptr && st->resetAfterAnswer && nghttp2_session_get_stream_remote_close(ng, st->id) == 0)
    (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) noexcept {
  Http2Session& s = SessionOf(user);
  if (frame->hd.stream_id == 0) return 0;
  // nghttp2 resets the stream (or ends the connection): a stream it refuses
  // before opening it (REFUSED_STREAM) is the engine's reset from now on,
  // though its RST_STREAM is not sent yet.
  s.closed.Note(frame->hd.stream_id, StreamEnd::OurReset);
  // Written to the error log with the words nghttp2 gives it.
  Http2Stream* st = StreamOf(s, frame->hd.stream_id);
  if (st != nullptr) {
    LogStream(*st, 0, "HTTP/2: stream refused: ", nghttp2_strerror(error));
  } else {
    LogRequest(*s.connection, {}, 0, "HTTP/2: stream refused: ", nghttp2_strerror(error));
    s.loggedUnknown = frame->hd.stream_id;
  }
  return 0;
}

}  // namespace

void ReleaseHeaderBlock(Http2Session& s, Http2Stream& st) noexcept {
  s.headerBlockBytes -= std::min(s.headerBlockBytes, st.headerBytes);
  st.headerBytes = 0;
  s.kept -= std::min(s.kept, st.held);
  st.held = 0;
}

ssize_t ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* dataFlags,
                   nghttp2_data_source* source, void*) noexcept {
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, st.pendingBytes));
  if (n == st.pendingBytes) {
    if (!st.lastGiven) {
      // Nothing yet: deferred until the caller sends more.
      if (n == 0) {
        st.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    } else if (st.request.answerLeft > 0) {
      // Fewer bytes than Content-Length promised: the stream ends in a reset.
      if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else {
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  *dataFlags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

namespace {

// A DATA frame of an answer, written into the session's batch straight
// from the caller's memory or the file's block.
int SendAnswerData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead, std::size_t length,
                   nghttp2_data_source* source, void* user) noexcept {
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  std::string* out = static_cast<Http2Session*>(user)->batch;
  if (out == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
  const std::size_t padding = frame->data.padlen;
  // Room for the whole frame first, so nothing below allocates; a batch of
  // large frames gets it once rather than by doubling, one of small answers
  // never needs it.
  constexpr std::size_t kRoom = kHttp2OutputBatchBytes + 16 * 1024 + 9 + 256;
  const std::size_t need = out->size() + 9 + padding + length;
  if (out->capacity() < need) {
    try {
      out->reserve(std::max(need, length >= 4096 ? kRoom : need));
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  const std::size_t mark = out->size();
  out->append(reinterpret_cast<const char*>(frameHead), 9);
  if (padding > 0) out->push_back(static_cast<char>(padding - 1));
  std::size_t left = length;
  while (left > 0 && !st.pending.empty()) {
    Segment& seg = st.pending.front();
    if (seg.kind != Segment::Kind::File) {
      const std::string_view unsent = seg.Unsent().substr(0, left);
      out->append(unsent);
      seg.done += unsent.size();
      left -= unsent.size();
    } else if (seg.Left() > 0) {
      if (st.blockPos == st.blockLen) {
        if (!st.block) st.block.reset(new (std::nothrow) char[kHttp2FileBlockBytes]);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(seg.Left(), kHttp2FileBlockBytes));
        const ssize_t got = st.block ? ReadFileAt(seg.fd, st.block.get(), want, seg.offset + seg.done) : -1;
        if (got <= 0) {
          // The file shrank or can't be read: the stream can't keep its word.
          out->resize(mark);
          LogStream(st, 0, "HTTP/2: file answer could not be read; stream reset");
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        st.blockPos = 0;
        st.blockLen = static_cast<std::size_t>(got);
      }
      const std::size_t k = std::min(st.blockLen - st.blockPos, left);
      out->append(st.block.get() + st.blockPos, k);
      st.blockPos += k;
      seg.done += k;
      left -= k;
    }
    if (seg.Left() == 0) {
      if (seg.kind == Segment::Kind::File) st.blockPos = st.blockLen = 0;
      st.pending.pop_front();
    }
  }
  if (padding > 1) out->append(padding - 1, '\0');
  st.pendingBytes -= length;
  if (length > 0) st.lastOutput = NowMillis();
  if (st.pending.empty() && st.lastGiven) st.block.reset();
  // A batch is full: the socket gets it before more frames are made.
  return out->size() >= kHttp2OutputBatchBytes ? NGHTTP2_ERR_PAUSE : 0;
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
// connection (see Expire), whether any answer is going out, whether any
// stream can still be answered at all, and since when the oldest header
// block has waited while no stream is past its own.
struct StreamsLook {
  Millis deadline = 0;
  bool answering = false;
  bool answerable = false;  // a stream the client, even gone, may still be answered on
  Millis unfinishedSince = 0;
};

StreamsLook LookAtStreams(const Queue& q, const Http2Session& s) noexcept {
  const QueueSettings& set = q.settings;
  StreamsLook look;
  auto take = [&](Millis d) {
    if (d != 0 && (look.deadline == 0 || d < look.deadline)) look.deadline = d;
  };
  bool pastAHead = false;
  for (const auto& [id, st] : s.streams) {
    if (st->state == StreamState::Headers) {
      take(st->lastInput + set.headerWait);
      if (look.unfinishedSince == 0 || st->lastInput < look.unfinishedSince) look.unfinishedSince = st->lastInput;
    } else {
      pastAHead = true;
    }
    // A body that gave its room to an older one is refused at once.
    if (st->state == StreamState::Body)
      take(BodyRefusal(st->request) != RequestError::None ? NowMillis() : st->request.arrival.Deadline(set));
    else if (WaitsOnItsWindow(*st)) take(st->lastOutput + set.sendWindow);
    look.answering = look.answering || st->state == StreamState::Answered;
    look.answerable = look.answerable || st->state == StreamState::Ready || st->state == StreamState::Answered;
  }
  if (pastAHead) look.unfinishedSince = 0;
  if (s.streams.empty()) take(s.idleSince + (s.everHadStream ? set.idle : set.headerWait));
  return look;
}

// Resets a stream the engine gives up on; it never reaches the caller, or
// its further calls fail. The reset may wait for a full socket: the stream
// is done with now, so it is not reset (nor logged) again on every turn.
void GiveUpStream(Http2Session& s, Http2Stream& st, std::string_view why) noexcept {
  LogStream(st, 0, why);
  (void)nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  ReleaseHeaderBlock(s, st);
  ForgetRequest(s.queue->requests, st.request);
  st.state = StreamState::Answered;
  DropBody(st.request);
}

// The session's last frames (a GOAWAY) go now, with the answers held for
// the ones behind them, as far as the socket takes them.
void PumpLastWords(Queue& q, Connection& c, Http2Session& s) {
  if (c.out.held()) FlushConnection(q, c);
  PumpHttp2(q, c, s);
}

}  // namespace

// ---- The session --------------------------------------------------------------------

Http2Session::~Http2Session() {
  if (ng != nullptr) nghttp2_session_del(ng);
}

bool LooksLikeHttp2Preface(std::string_view data, bool* complete) noexcept {
  const std::size_t n = std::min(data.size(), kPreface.size());
  *complete = data.size() >= kPreface.size();
  return n > 0 && data.substr(0, n) == kPreface.substr(0, n);
}

namespace {

const nghttp2_settings_entry kSettings[] = {
    {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
    {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindowBytes},
    {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHttp2HeaderTableBytes},
    {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxRequestHeadBytes},
    {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
};

void PutFrameHead(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  const char head[kFrameHeadBytes] = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, sizeof head);
}

void PutUint32(std::string& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, sizeof bytes);
}

std::uint32_t Uint32At(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The server's preface as nghttp2 would send it: our SETTINGS, and the
// connection window opened to its size.
std::string ServerPreface() {
  std::string out;
  PutFrameHead(out, 6 * std::size(kSettings), NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0);
  for (const nghttp2_settings_entry& e : kSettings) {
    out.push_back(static_cast<char>(e.settings_id >> 8));
    out.push_back(static_cast<char>(e.settings_id));
    PutUint32(out, e.value);
  }
  PutFrameHead(out, 4, NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, 0);
  PutUint32(out, static_cast<std::uint32_t>(kHttp2ConnectionWindowBytes - NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE));
  return out;
}

// Whether the engine answers a SETTINGS frame of the opening itself: every
// entry one nghttp2 would take as it is.
bool PlainSettings(const char* payload, std::size_t length) noexcept {
  if (length % 6 != 0 || length / 6 > kHttp2MaxSettingsEntries) return false;
  for (std::size_t at = 0; at < length; at += 6) {
    const auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[at]) << 8 |
                                               static_cast<unsigned char>(payload[at + 1]));
    const std::uint32_t value = Uint32At(payload + at + 2);
    switch (id) {
      case NGHTTP2_SETTINGS_ENABLE_PUSH:
        if (value > 1) return false;
        break;
      case NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE:
        if (value > NGHTTP2_MAX_WINDOW_SIZE) return false;
        break;
      case NGHTTP2_SETTINGS_MAX_FRAME_SIZE:
        if (value < kFrameBytesFloor || value > kFrameBytesCeiling) return false;
        break;
      case NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL:
      case NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES:
        if (value > 1) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// The session, made now; it hears what the opening kept.
bool MakeSession(Queue& q, Connection& c, Http2Session& s) {
  nghttp2_mem mem{&s, SessionMalloc, SessionFree, SessionCalloc, SessionRealloc};
  if (Callbacks() == nullptr || Options() == nullptr ||
      nghttp2_session_server_new3(&s.ng, Callbacks(), &s, Options(), &mem) != 0) {
    s.ng = nullptr;
    KillConnection(q, c, "HTTP/2: no memory for a session");
    return false;
  }
  if (nghttp2_submit_settings(s.ng, NGHTTP2_FLAG_NONE, kSettings, std::size(kSettings)) != 0 ||
      nghttp2_session_set_local_window_size(s.ng, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindowBytes) != 0) {
    KillConnection(q, c, "HTTP/2: no memory for a session");
    return false;
  }
  // Said already, by the engine: our SETTINGS, the window, the ACKs.
  s.repeatSettings = 1;
  s.repeatWindow = 1;
  s.repeatAcks = s.acksGiven;
  return true;
}

// Output nghttp2 makes when it starts that the engine has sent already.
bool SaidBefore(Http2Session& s, const std::uint8_t* data, std::size_t n) noexcept {
  if (n < kFrameHeadBytes) return false;
  const std::size_t length = std::size_t{data[0]} << 16 | std::size_t{data[1]} << 8 | data[2];
  if (n != kFrameHeadBytes + length) return false;
  const std::uint8_t type = data[3];
  const bool ack = (data[4] & NGHTTP2_FLAG_ACK) != 0;
  const std::uint32_t stream = Uint32At(reinterpret_cast<const char*>(data) + 5) & 0x7fffffffu;
  if (type == NGHTTP2_SETTINGS && ack && s.repeatAcks > 0) {
    --s.repeatAcks;
    return true;
  }
  if (type == NGHTTP2_SETTINGS && !ack && s.repeatSettings > 0) {
    --s.repeatSettings;
    return true;
  }
  if (type == NGHTTP2_WINDOW_UPDATE && stream == 0 && s.repeatWindow > 0) {
    --s.repeatWindow;
    return true;
  }
  return false;
}

}  // namespace

bool StartHttp2(Queue& q, Connection& c) {
  auto session = std::make_unique<Http2Session>();
  Http2Session& s = *session;
  s.queue = &q;
  s.connection = &c;
  s.idleSince = NowMillis();
  s.idleFrameTokens = kHttp2IdleFrameBurst;
  s.idleFrameRefilled = s.idleSince;
  c.protocol = std::move(session);
  SetDeadline(q, c, 0);  // the session's own, from its streams (Advance)
  Segment preface = Segment::Own(ServerPreface());
  if (SendToClient(q, c, {&preface, 1}, false) != NO_ERROR) return false;
  // What came before the choice (the preface, and maybe more) is the session's.
  if (InputSize(c) > 0) {
    std::string early(InputData(c), InputSize(c));
    Consume(c, InputSize(c));
    s.TakeInput(q, c, early.data(), early.size());
  }
  ChargeUnfinished(q, c);
  return !c.dead();
}

// Before the session: the preface, then frames the engine answers itself
// or keeps for nghttp2, until one that needs the session. Frames that carry
// nothing cost their tokens here as they will again when nghttp2 hears
// them, so a flood is stopped as early as it is on a session.
void Http2Session::TakeOpening(Queue& q, Connection& c, const char* data, std::size_t size) {
  opening.append(data, size);
  std::string replies;
  bool needsSession = opening.size() > kMaxOpeningBytes;
  if (openingRead == 0) {
    const std::size_t n = std::min(opening.size(), kPreface.size());
    if (opening.compare(0, n, kPreface.substr(0, n)) != 0) needsSession = true;  // nghttp2 refuses it
    if (opening.size() >= kPreface.size()) openingRead = kPreface.size();
  }
  // Kept frames close up over the PINGs answered: `to` is where the next one goes.
  std::size_t to = openingRead;
  while (!needsSession && openingRead > 0 && opening.size() - openingRead >= kFrameHeadBytes) {
    const char* head = opening.data() + openingRead;
    const auto* b = reinterpret_cast<const unsigned char*>(head);
    const std::size_t length = std::size_t{b[0]} << 16 | std::size_t{b[1]} << 8 | b[2];
    const std::uint8_t type = b[3];
    const bool ack = (b[4] & NGHTTP2_FLAG_ACK) != 0;
    const std::uint32_t stream = Uint32At(head + 5) & 0x7fffffffu;
    const bool first = openingRead == kPreface.size() && acksGiven == 0;
    if (length > kFrameBytesFloor || stream != 0 || (first && (type != NGHTTP2_SETTINGS || ack))) {
      needsSession = true;
      break;
    }
    if (opening.size() - openingRead - kFrameHeadBytes < length) break;  // the rest is to come
    const char* payload = head + kFrameHeadBytes;
    const std::size_t frame = kFrameHeadBytes + length;
    bool keep = true;
    if (type == NGHTTP2_SETTINGS && !ack && PlainSettings(payload, length) && SpendIdleFrameToken(*this)) {
      PutFrameHead(replies, 0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0);
      ++acksGiven;
    } else if (type == NGHTTP2_SETTINGS && ack && length == 0) {
    } else if (type == NGHTTP2_WINDOW_UPDATE && length == 4 && (Uint32At(payload) & 0x7fffffffu) != 0 &&
               openingWindow + (Uint32At(payload) & 0x7fffffffu) <= NGHTTP2_MAX_WINDOW_SIZE) {
      openingWindow += Uint32At(payload) & 0x7fffffffu;
    } else if (type == NGHTTP2_PING && !ack && length == 8 && SpendIdleFrameToken(*this)) {
      // Answered now; nghttp2 never hears it.
      PutFrameHead(replies, 8, NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0);
      replies.append(payload, 8);
      keep = false;
    } else {
      needsSession = true;
      break;
    }
    if (keep) {
      if (to != openingRead) std::memmove(opening.data() + to, head, frame);
      to += frame;
    }
    openingRead += frame;
  }
  if (to != openingRead) {
    opening.erase(to, openingRead - to);
    openingRead = to;
  }
  if (!replies.empty()) {
    Segment segment = Segment::Own(std::move(replies));
    if (SendToClient(q, c, {&segment, 1}, false) != NO_ERROR) return;
  }
  if (!needsSession) {
    // Sized to what it holds: a connection that waits keeps no more.
    if (opening.capacity() > 2 * opening.size() + 64) opening.shrink_to_fit();
    return;
  }
  if (!MakeSession(q, c, *this)) return;
  std::string heard;
  heard.swap(opening);
  TakeInput(q, c, heard.data(), heard.size());
}

namespace {

// Bytes of input to nghttp2, and what its callbacks recorded worked out.
// False once the connection is gone (a connection error ends it here).
bool Feed(Queue& q, Connection& c, Http2Session& s, const char* data, std::size_t size) {
  if (c.dead()) return false;
  if (size == 0) return true;
  s.arrivals.clear();
  s.arrivalsLost = false;
  const ssize_t n = nghttp2_session_mem_recv(s.ng, reinterpret_cast<const std::uint8_t*>(data), size);
  // What arrived before an error still counts (a body stored, a refusal
  // answered) up to the error, as nghttp2 saw it.
  ProcessArrivals(q, c, s);
  if (c.dead()) return false;
  // The bound looks at the streams as they are now: what those still in
  // their header block hold is counted once the input is taken, not at
  // every field, and the connection is unfinished (since its oldest such
  // stream's last input) only while no stream is past its header block.
  Millis since = 0;
  bool pastAHead = false;
  for (const auto& [id, st] : s.streams) {
    if (st->state != StreamState::Headers) {
      pastAHead = true;
      continue;
    }
    Hold(s, *st);
    if (since == 0 || st->lastInput < since) since = st->lastInput;
  }
  s.unfinishedSince = pastAHead ? 0 : since;
  if (n >= 0) return true;
  // A connection error: its GOAWAY (nghttp2's own, or ours where it has
  // none, as for too many CONTINUATION frames) goes if the socket takes it
  // at once.
  const int error = static_cast<int>(n);
  s.endLogged = true;
  s.goingAway = true;
  const bool calm = error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
  (void)nghttp2_session_terminate_session(s.ng, calm ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  PumpLastWords(q, c, s);
  KillConnection(q, c, s.arrivalsLost ? "out of memory for this connection" : "HTTP/2: connection error: ",
                 s.arrivalsLost ? std::string_view() : std::string_view(nghttp2_strerror(error)));
  return false;
}

bool Changing(const Http2Session& s, std::int32_t id) noexcept {
  return std::find(s.changing, s.changing + s.changingCount, id) != s.changing + s.changingCount;
}

// Whether the frame must be judged here, after the frames before it have
// reached nghttp2: a frame that can be an error on a closed stream, on a
// client stream id already used, whose stream nghttp2 may not have when
// the frame reaches it. New ids, stream 0 and even ids are nghttp2's own
// to judge, and so is whatever comes inside a header block.
bool WantsAJudge(const Http2Session& s, const FrameHead& h) noexcept {
  if (s.goingAway || s.inHeaderBlock) return false;
  if (h.type != NGHTTP2_DATA && h.type != NGHTTP2_HEADERS && h.type != NGHTTP2_WINDOW_UPDATE) return false;
  if (h.stream <= 0 || (h.stream & 1) == 0 || h.stream > s.highestStream) return false;
  // The engine reset it: whatever comes on it is ignored, for good.
  if (h.stream == s.ignoring) return false;
  // A full list of changing streams: any frame of these is judged.
  return s.changingCount == std::size(s.changing) || Changing(s, h.stream) || !StreamIsOpen(s, h.stream);
}

// What the frame changes for the frames after it.
void Follow(Http2Session& s, const FrameHead& h) noexcept {
  const bool endStream = (h.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (h.type == NGHTTP2_HEADERS) {
    s.inHeaderBlock = (h.flags & NGHTTP2_FLAG_END_HEADERS) == 0;
    if ((h.stream & 1) != 0) s.highestStream = std::max(s.highestStream, h.stream);
  } else if (h.type == NGHTTP2_CONTINUATION) {
    if ((h.flags & NGHTTP2_FLAG_END_HEADERS) != 0) s.inHeaderBlock = false;
  }
  const bool changes = h.type == NGHTTP2_HEADERS || h.type == NGHTTP2_RST_STREAM ||
                       (h.type == NGHTTP2_DATA && endStream);
  if (changes && h.stream != 0 && !Changing(s, h.stream) && s.changingCount < std::size(s.changing))
    s.changing[s.changingCount++] = h.stream;
}

void EndWith(Queue& q, Connection& c, Http2Session& s, std::uint32_t code, std::string_view why) {
  LogConnection(c, 0, why);
  s.endLogged = true;
  s.goingAway = true;
  (void)nghttp2_session_terminate_session(s.ng, code);
  PumpLastWords(q, c, s);
}

// A frame on a client stream nghttp2 doesn't have (any more), with every
// frame before it fed: RFC 9113 5.1 and 5.1.1.
void Judge(Queue& q, Connection& c, Http2Session& s, const FrameHead& h) {
  if (s.goingAway || StreamIsOpen(s, h.stream)) return;  // nghttp2 judges a stream it has
  const bool window = h.type == NGHTTP2_WINDOW_UPDATE;
  switch (s.closed.Find(h.stream)) {
    case StreamEnd::OurReset:
      // Frames already on their way when the reset went: ignored, their
      // DATA still counted against the connection's window (nghttp2).
      s.ignoring = h.stream;
      return;
    case StreamEnd::PeerReset:
      // A stream error, told once: what comes after the engine's reset is ignored.
      LogConnection(c, 0, "HTTP/2: a frame on a stream after the client's RST_STREAM; RST_STREAM STREAM_CLOSED");
      (void)nghttp2_submit_rst_stream(s.ng, NGHTTP2_FLAG_NONE, h.stream, NGHTTP2_STREAM_CLOSED);
      s.closed.Note(h.stream, StreamEnd::OurReset);
      s.ignoring = h.stream;
      return;
    case StreamEnd::Ended:
      if (window) return;  // the client may still open the window of an answer it has read
      return EndWith(q, c, s, NGHTTP2_STREAM_CLOSED,
                     h.type == NGHTTP2_DATA ? "HTTP/2: DATA on a stream after its END_STREAM; GOAWAY STREAM_CLOSED"
                                            : "HTTP/2: HEADERS on a stream after its END_STREAM; GOAWAY STREAM_CLOSED");
    case StreamEnd::Unknown:
      // Never opened, though a higher id was (or closed too long ago to
      // be told from one). A late WINDOW_UPDATE harms nobody.
      if (window) return;
      return EndWith(q, c, s, NGHTTP2_PROTOCOL_ERROR,
                     "HTTP/2: a frame on a stream id below one already used, never opened or long closed; "
                     "GOAWAY PROTOCOL_ERROR");
  }
}

}  // namespace

void Http2Session::TakeInput(Queue& q, Connection& c, const char* data, std::size_t size) {
  if (c.dead()) return;
  if (ng == nullptr) return TakeOpening(q, c, data, size);
  // Fed to nghttp2 in one piece, cut only before a frame that must be
  // judged after the frames before it.
  std::size_t fed = 0, at = 0;
  FrameHead head;
  bool headKept = false;
  while (walk.Next(data, size, &at, &head, &headKept)) {
    const std::size_t start = headKept ? 0 : at - 9;
    if (WantsAJudge(*this, head)) {
      if (!Feed(q, c, *this, data + fed, start - fed)) return;
      fed = start;
      changingCount = 0;
      Judge(q, c, *this, head);
      if (c.dead()) return;
    }
    if (headKept) {
      // Its first bytes came with the input before: they go first.
      if (!Feed(q, c, *this, walk.Kept(), 9)) return;
      fed = at;
    }
    Follow(*this, head);
  }
  (void)Feed(q, c, *this, data + fed, size - walk.TailKept() - fed);
}

void PumpHttp2(Queue& q, Connection& c, Http2Session& s) {
  if (s.ng == nullptr) return;  // the opening's replies went as they were made
  std::uint64_t budget = kMaxFlushBytesPerTurn;
  // Output is made while the socket has taken all before it.
  while (!c.dead() && c.out.empty() && !c.out.held() && budget > 0) {
    std::string batch;
    while (batch.size() < kHttp2OutputBatchBytes) {
      const std::uint8_t* data = nullptr;
      // DATA frames are written into the batch during the call (SendAnswerData).
      s.batch = &batch;
      const ssize_t n = nghttp2_session_mem_send(s.ng, &data);
      s.batch = nullptr;
      if (n < 0) {
        KillConnection(q, c, "HTTP/2: session failed: ", nghttp2_strerror(static_cast<int>(n)));
        return;
      }
      if (n == 0) break;
      if (s.repeatSettings + s.repeatWindow + s.repeatAcks > 0 && SaidBefore(s, data, static_cast<std::size_t>(n)))
        continue;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) return;
    budget -= std::min<std::uint64_t>(budget, batch.size());
    Segment segment = Segment::Own(std::move(batch));
    if (SendToClient(q, c, {&segment, 1}, false) != NO_ERROR) return;
  }
}

void Http2Session::Advance(Queue& q, Connection& c) {
  if (c.dead()) return;
  PumpHttp2(q, c, *this);
  if (c.dead()) return;
  const StreamsLook look = LookAtStreams(q, *this);
  // Answers the peer's windows hold back fall under the send-rate rule.
  owes = look.answering;
  unfinishedSince = look.unfinishedSince;
  ChargeUnfinished(q, c);
  const bool finished = ng != nullptr && nghttp2_session_want_read(ng) == 0 && nghttp2_session_want_write(ng) == 0;
  // A client that has closed its side can't finish a head or a body: each
  // such stream is one the client left.
  if (finished || (c.peerClosed && !look.answerable)) {
    if (c.peerClosed) {
      for (const auto& [id, st] : streams) {
        if (st->state == StreamState::Headers) LogStream(*st, 0, "HTTP/2: client left before its head was complete");
        if (st->state == StreamState::Body) LogStream(*st, 0, "HTTP/2: client left before its body was complete");
      }
    }
    CloseAfterOutput(q, c);
    return;
  }
  SetDeadline(q, c, look.deadline);
}

void Http2Session::Expire(Queue& q, Connection& c, Millis now) noexcept {
  const QueueSettings& set = q.settings;
  if (streams.empty()) {
    if (idleSince + (everHadStream ? set.idle : set.headerWait) <= now) {
      // GOAWAY, if the socket takes it at once, then the close.
      GoAway(q, c);
      KillConnection(q, c, everHadStream ? "keep-alive connection idle too long" : "HTTP/2: no request in time");
      return;
    }
  } else {
    std::vector<Http2Stream*> silent, slow, stalled, refused;
    try {
      for (const auto& [id, st] : streams) {
        if (st->state == StreamState::Headers && st->lastInput + set.headerWait <= now) silent.push_back(st.get());
        if (st->state == StreamState::Body && BodyRefusal(st->request) != RequestError::None) {
          refused.push_back(st.get());
        } else if (st->state == StreamState::Body) {
          switch (st->request.arrival.Judge(now, set)) {
            case BodyArrival::Verdict::Silent:
              silent.push_back(st.get());
              break;
            case BodyArrival::Verdict::TooSlow:
              slow.push_back(st.get());
              break;
            case BodyArrival::Verdict::Fine:
              break;
          }
        }
        // The send-rate rule per stream: a client that keeps one stream's
        // window shut while its others move would hold that answer (its
        // file, its memory) for as long as the connection lives.
        if (WaitsOnItsWindow(*st) && st->lastOutput + set.sendWindow <= now) {
          stalled.push_back(st.get());
          st->lastOutput = now;  // its reset may wait for a full socket: not made again each turn
        }
      }
    } catch (const std::exception&) {
    }
    for (Http2Stream* st : refused) RefuseStream(q, c, *st, BodyRefusal(st->request));
    for (Http2Stream* st : silent) GiveUpStream(*this, *st, "HTTP/2: request head or body silent too long; stream reset");
    for (Http2Stream* st : slow)
      GiveUpStream(*this, *st, "HTTP/2: request body arriving slower than the rate floor; stream reset");
    for (Http2Stream* st : stalled) {
      LogStream(*st, 0, "HTTP/2: an answer's window stayed shut for a whole send window; stream reset");
      (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
  }
  try {
    Advance(q, c);
    if (!c.dead()) UpdateWatch(q, c);
  } catch (const std::exception&) {
    KillConnection(q, c, "out of memory for this connection");
  }
}

std::size_t Http2Session::InputRoom(const Connection&) const noexcept {
  // Frames are always read, and fed to the session as they come (no input
  // is kept): the session bounds what they cost.
  return kMaxBufferedInputBytes;
}

bool Http2Session::WantsWrite(const Connection&) const noexcept {
  return ng != nullptr && nghttp2_session_want_write(ng) != 0;
}

void Http2Session::GoAway(Queue& q, Connection& c) noexcept {
  if (c.dead()) return;
  goingAway = true;
  try {
    if (ng != nullptr) {
      (void)nghttp2_session_terminate_session(ng, NGHTTP2_NO_ERROR);
      PumpLastWords(q, c, *this);
      return;
    }
    // Before the session, the engine says it: no stream was taken.
    std::string goaway;
    PutFrameHead(goaway, 8, NGHTTP2_GOAWAY, NGHTTP2_FLAG_NONE, 0);
    PutUint32(goaway, 0);
    PutUint32(goaway, NGHTTP2_NO_ERROR);
    Segment segment = Segment::Own(std::move(goaway));
    if (c.out.held()) FlushConnection(q, c);
    (void)SendToClient(q, c, {&segment, 1}, false);
  } catch (const std::exception&) {
  }
}

void Http2Session::Close(Queue& q, Connection&) noexcept {
  for (auto& [id, st] : streams) {
    ForgetRequest(q.requests, st->request);
    st->state = StreamState::Closed;
  }
  headerBlockBytes = 0;
  kept = 0;
}

}  // namespace httpapi
