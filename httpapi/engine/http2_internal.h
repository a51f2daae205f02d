// http2_internal.h — what the session (http2_session.cpp: nghttp2, its
// callbacks, the session's life) and the streams (http2_stream.cpp: what
// arrived made into requests, and the caller's answers) share.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpapi/codec/errors.h"
#include "httpapi/engine/http2.h"

namespace httpapi {

// What one turn of output serializes before the socket is asked again.
constexpr std::size_t kHttp2OutputBatchBytes = 64 * 1024;

// What the callbacks of the last mem_recv recorded, worked out in order:
// streams routed and made requests, bodies stored, refusals answered.
void ProcessArrivals(Queue& q, Connection& c, Http2Session& s);
// The engine's own answer on the stream, written to the error log.
void RefuseStream(Queue& q, Connection& c, Http2Stream& st, RequestError error) noexcept;
// The stream's request line for the error log ("GET /x HTTP/2"); empty
// before its :method is known.
std::string_view StreamRequestLine(Http2Stream& st) noexcept;
// The stream's line in the error log, named by its request line; a
// stream gets one line at most.
void LogStream(Http2Stream& st, int status, std::string_view reason, std::string_view detail = {}) noexcept;
// An answer's data provider: how much of its body the next DATA frame
// carries, as the peer's windows allow (the bytes go in SendAnswerData).
ssize_t ReadAnswer(nghttp2_session* ng, std::int32_t streamId, std::uint8_t* buffer, std::size_t length,
                   std::uint32_t* dataFlags, nghttp2_data_source* source, void* user) noexcept;
// The stream's header block no longer counts as unfinished.
void ReleaseHeaderBlock(Http2Session& s, Http2Stream& st) noexcept;
// Makes output while the socket takes it all, up to a turn's budget; none
// while the connection's output is held for the answers right behind
// (HoldOutput): they are made together when the loop next waits.
void PumpHttp2(Queue& q, Connection& c, Http2Session& s);

}  // namespace httpapi
