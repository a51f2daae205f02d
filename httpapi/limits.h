// limits.h — every limit and timeout the engine applies, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpapi {

constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;   // request line + headers + blank line
constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;      // chunk size line incl. extensions
constexpr std::size_t kMaxTrailerBytes = 16 * 1024;       // trailer section of a chunked body
constexpr std::uint64_t kMaxDiscardBodyBytes = 1024 * 1024;  // unread body drained before the next request; past it: close
constexpr int kHeaderWaitSeconds = 120;       // from connection or previous response to a complete head
constexpr int kIdleConnectionSeconds = 120;   // keep-alive connection with nothing to do
constexpr int kEntityBodySeconds = 120;       // longest silence while a body is being received
constexpr std::uint64_t kMinSendBytesPerSecond = 150;  // slower readers are disconnected, and so
                                                       // are bodies that arrive slower
constexpr int kSendRateWindowSeconds = 30;    // queued output must move kMinSendBytesPerSecond
                                              // on average over each window of this length
constexpr int kLingerSeconds = 2;             // after our last byte: drop input this long before
                                              // close, so unread input doesn't reset the answer
constexpr int kListenBacklog = 4096;
constexpr int kReservedDescriptors = 32;      // the top of the descriptor table is the caller's:
                                              // the engine keeps no connection or file there

}  // namespace httpapi
