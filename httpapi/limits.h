// limits.h — every limit and timeout the engine applies, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpapi {

constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;   // request line + headers + blank line
constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;      // chunk size line incl. extensions
constexpr std::size_t kMaxTrailerBytes = 16 * 1024;       // trailer section of a chunked body
// Bodies are read ahead, whole, before the caller sees their request: in
// memory up to these bounds, the rest in an unnamed file in the working
// directory's file system.
constexpr std::size_t kMaxBodyMemoryBytes = 256 * 1024;        // one request's body
constexpr std::size_t kMaxBodiesMemoryBytes = 8 * 1024 * 1024; // every body held at once
// A body that would leave less free space than the larger of these on that
// file system is refused with 507, so clients can't fill the disk the
// caller's own files need.
constexpr std::uint64_t kMinFreeDiskBytes = 64u << 20;
constexpr unsigned kMinFreeDiskPercent = 5;
// Everything clients make the engine hold before their requests are ready,
// together: partial heads, TLS records and handshakes, HTTP/2 header blocks
// with their sessions, each counted as what it allocates. Past it the
// connections whose unfinished state has gone longest without a byte are
// dropped.
constexpr std::size_t kMaxPartialHeadsBytes = 32u << 20;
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
// Free memory at the top of the heap is kept this long before it goes back
// to the system: a body buffer given back after every request would
// otherwise cost fresh page faults on the next one.
constexpr int kKeptFreeHeapBytes = 4 << 20;
constexpr int kReservedDescriptors = 32;      // the top of the descriptor table is the caller's:
                                              // the engine keeps no connection or file there
// A file the engine reads whole (the TLS bindings file, a certificate
// chain, a private key): a regular file of at most this size, or refused.
constexpr std::size_t kMaxReadFileBytes = 1 << 20;

// HTTP/2 (a connection that chose "h2" by ALPN, or opened with the preface).
// Its header list is bounded like an HTTP/1.1 head, by kMaxRequestHeadBytes
// counted as SETTINGS_MAX_HEADER_LIST_SIZE counts (name + value + 32 each).
constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;
constexpr std::uint32_t kHttp2StreamWindowBytes = 256 * 1024;      // opened as each body is stored
constexpr std::int32_t kHttp2ConnectionWindowBytes = 1024 * 1024;
constexpr std::uint32_t kHttp2HeaderTableBytes = 4096;             // HPACK, both directions
constexpr std::size_t kHttp2FileBlockBytes = 64 * 1024;            // a file answer is read in these
// Streams the client resets: a token bucket (burst, then per second);
// beyond it the connection ends with GOAWAY (rapid reset).
constexpr std::uint64_t kHttp2ResetBurst = 200;
constexpr std::uint64_t kHttp2ResetsPerSecond = 33;
constexpr std::size_t kHttp2MaxContinuations = 8;                  // CONTINUATION frames per header block
constexpr std::size_t kHttp2MaxQueuedAcks = 1000;                  // SETTINGS and PING ACKs not yet sent
constexpr std::size_t kHttp2MaxSettingsEntries = 32;               // per SETTINGS frame
// The client's streams that closed last, kept per connection so that a
// frame still coming on one gets the answer RFC 9113 5.1 gives (4 bytes
// each, made at the first close); an id older than these counts as one
// never opened.
constexpr std::uint32_t kHttp2ClosedStreamsKept = 256;
// Frames that carry nothing forward (PING, SETTINGS, PRIORITY, DATA that is
// empty or padding alone):
// a token bucket; past it, GOAWAY ENHANCE_YOUR_CALM.
constexpr double kHttp2IdleFrameBurst = 1000;
constexpr double kHttp2IdleFramesPerSecond = 100;

}  // namespace httpapi
