// http2_internal.h — what the session (http2.cpp) and the streams'
// exchange (http2_stream.cpp) share.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string_view>

#include "httpapi/codec/errors.h"
#include "httpapi/engine/http2.h"

namespace httpapi {

// A regular field of the header block being received.
void AppendField(Http2Stream& st, std::string_view name, std::string_view value);
// The header block is complete: the stream is routed and becomes ready
// (`endStream`: no body follows) or starts reading its body; or it is refused.
void EndOfHeaders(Queue& q, Connection& c, Http2Stream& st, bool endStream);
// The body is complete: stored whole, the stream becomes ready.
void EndOfBody(Queue& q, Connection& c, Http2Stream& st);
// The engine's own answer on the stream, written to the error log.
void RefuseStream(Queue& q, Connection& c, Http2Stream& st, RequestError error) noexcept;
// What one turn of output serializes before the socket is asked again.
constexpr std::size_t kHttp2OutputBatchBytes = 64 * 1024;

// A DATA frame of an answer, written into the session's batch.
int SendAnswerData(nghttp2_session* ng, nghttp2_frame* frame, const std::uint8_t* frameHead, std::size_t length,
                   nghttp2_data_source* source, void* user);
// Makes output while the socket takes it all, up to a turn's budget.
void PumpHttp2(Queue& q, Connection& c);

}  // namespace httpapi
