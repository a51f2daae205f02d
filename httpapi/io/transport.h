// transport.h — how a connection moves bytes: read, write, send a file range,
// shut its sending side. Everything above this seam sees plain bytes; plain
// sockets are one implementation, TLS (tls_transport.h) another, and the
// engine treats both alike: what it needs of a transport is below, and what
// only TLS has (records, handshakes, certificates) stays inside TLS.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace httpapi {

enum class IoResult : std::uint8_t {
  Ok,          // some bytes moved (*count > 0)
  WouldBlock,  // nothing now: wait for the poller
  Closed,      // Read only: the peer ended its sending side
  Broken,      // the connection is gone (reset, error); FailureReason says why
  FileShort,   // SendFile only: the file ended before the range did
  // Read only: the peer speaks in the clear to a transport that encrypts
  // (plain HTTP on a TLS port). What it sent is dropped; Write now carries
  // bytes in the clear, so the engine can say so before it closes.
  Foreign,
};

class Transport {
 public:
  virtual ~Transport() = default;

  // The descriptor the poller watches.
  virtual int fd() const noexcept = 0;
  virtual IoResult Read(char* buffer, std::size_t capacity, std::size_t* got) noexcept = 0;
  virtual IoResult Write(const iovec* iov, int count, std::size_t* sent) noexcept = 0;
  // Up to `count` bytes of `file` from `offset`. sendfile has no way to
  // refuse SIGPIPE for one call: the process ignores it (HttpInitialize).
  virtual IoResult SendFile(int file, std::uint64_t offset, std::uint64_t count,
                            std::size_t* sent) noexcept = 0;
  // No more output; the peer sees the end once what was written has gone.
  virtual void ShutdownWrite() noexcept = 0;
  // Small writes go out at once instead of waiting for earlier ones to be
  // acknowledged (TCP_NODELAY).
  virtual void SendPromptly() noexcept = 0;
  // Bytes written so far that the peer has taken: written minus what still
  // sits unacknowledged in the kernel. The send-rate rule counts these, not
  // bytes pushed into a send buffer that may hold megabytes. Exact for TCP;
  // on a local socket the kernel counts the memory charged for unread
  // writes, so a write shows as taken only once it is read whole.
  virtual std::uint64_t BytesDelivered() noexcept = 0;

  // Output the transport made and holds itself (a handshake reply, records
  // the socket had no room for): the poller must wake the engine when the
  // socket has room, and Flush sends it.
  virtual bool WantsWrite() const noexcept = 0;
  virtual IoResult Flush() noexcept = 0;
  // Input the transport has taken from the socket but not handed up yet,
  // which the poller can't report: the engine reads it without waiting.
  virtual bool HasPendingInput() const noexcept = 0;
  // Memory held for state the peer has not finished (a handshake, a record
  // half received), counted in the bound on unfinished requests.
  virtual std::size_t UnfinishedBytes() const noexcept = 0;
  // The application protocol agreed with the peer ("h2", "http/1.1"), or
  // empty while none is agreed: on a transport that agrees none, the first
  // bytes the peer sends tell.
  virtual std::string_view ApplicationProtocol() const noexcept = 0;
  // Whether the peer may take this connection to be with `host` (a lower-
  // case name, or an address, IPv6 in brackets): what a certificate names.
  virtual bool CoversHost(std::string_view host) const noexcept = 0;
  // Why the last Broken happened, when the transport knows more than "the
  // peer reset it" (a failed handshake); empty otherwise.
  virtual std::string_view FailureReason() const noexcept = 0;
};

// Takes over a connected, non-blocking socket; closes it when destroyed.
// Null when memory runs out (the socket is then closed).
std::unique_ptr<Transport> MakeSocketTransport(int fd) noexcept;

}  // namespace httpapi
