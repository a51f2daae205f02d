// http2_closed.h — what an HTTP/2 session remembers of the client's
// streams it no longer has, and where frames begin in the client's bytes.
//
// nghttp2 forgets a stream once it closes (the session is made with
// nghttp2_option_set_no_closed_streams, which keeps its memory flat), and
// drops whatever comes on it later. RFC 9113 5.1 wants more: a frame after
// the client's own RST_STREAM is a stream error, one after its END_STREAM a
// connection error, and one after the engine's RST_STREAM is ignored; by
// 5.1.1 a stream id below one already used that was never opened is a
// connection error. The session keeps a small record of the streams that
// closed last, and looks at each frame header before nghttp2 does (see
// Http2Session::TakeInput).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace httpapi {

// How a client's stream closed, as far as the frames still coming on it go;
// later ones outrank earlier ones.
enum class StreamEnd : std::uint8_t {
  Unknown = 0,  // never opened, or closed too long ago to be remembered
  Ended,        // the client's END_STREAM came, and the answer went
  PeerReset,    // the client's RST_STREAM
  OurReset,     // the engine's RST_STREAM (refused, cancelled, cut short)
};

// The kHttp2ClosedStreamsKept streams that closed last: a ring of 4-byte
// entries, made at the first close, looked up newest first.
class ClosedStreams {
 public:
  // A client stream (odd id) closed, or how it closed is now known better:
  // a note for the stream noted last merges with it, the higher end kept.
  void Note(std::int32_t id, StreamEnd how) noexcept;
  // How stream `id` closed; Unknown when it is not in the record.
  StreamEnd Find(std::int32_t id) const noexcept;
  // What the record holds on the heap.
  std::size_t HeapBytes() const noexcept;

 private:
  std::unique_ptr<std::uint32_t[]> ring_;
  std::uint32_t next_ = 0;  // where the next note goes
  std::uint32_t held_ = 0;  // entries in use, up to the ring's size
};

// One frame's 9-byte header (RFC 9113 4.1).
struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
};

// Walks the client's bytes (after the preface) from frame header to frame
// header, whatever pieces they come in: a header split between two reads is
// kept here until it is whole, so that the frame can be judged before any
// of it reaches nghttp2.
class FrameWalk {
 public:
  // The next whole header in data[*at, size), *at moved just past it:
  // false when there is none (the rest is payload, or the start of a header,
  // then kept: TailKept() bytes at the end of data, not to be fed yet).
  // With *kept, the header began in the input before: none of it has
  // reached nghttp2, its 9 bytes are in Kept() (until the next call), and
  // *at is where it ends in data.
  bool Next(const char* data, std::size_t size, std::size_t* at, FrameHead* head, bool* kept) noexcept;
  const char* Kept() const noexcept { return kept_; }
  std::size_t TailKept() const noexcept { return tailKept_; }

 private:
  std::size_t prefaceLeft_ = 24;  // the client preface comes first, as the session's first bytes
  std::uint32_t payloadLeft_ = 0;
  char kept_[9] = {};
  std::size_t keptBytes_ = 0;
  std::size_t tailKept_ = 0;
};

}  // namespace httpapi
