// transport.h — how a connection moves bytes: read, write, send a file range,
// shut its sending side. Everything above this seam sees plain bytes; plain
// sockets are one implementation, and an encrypting one plugs in beside it
// without the codec, the request queue or the send queue knowing.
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
  Broken,      // the connection is gone (reset, error)
  FileShort,   // SendFile only: the file ended before the range did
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

  // What only an encrypting transport has; a plain socket keeps the
  // defaults, and the engine asks only connections that are secure.
  //
  // Bytes already taken by Write that still wait to go out (records, a
  // handshake reply): the poller must wake us when the socket has room.
  virtual bool WantsWrite() const noexcept { return false; }
  // Sends what WantsWrite waits for.
  virtual IoResult Flush() noexcept { return IoResult::Ok; }
  // Input already read from the socket and decrypted, which the poller
  // can't report: the engine reads it without waiting.
  virtual bool Pending() const noexcept { return false; }
  // Memory a connection holds before its first request can begin (a
  // handshake in progress), counted with the partial heads.
  virtual std::size_t HeldMemory() const noexcept { return 0; }
  // The protocol ALPN chose ("h2", "http/1.1"), empty when none was.
  virtual std::string_view ApplicationProtocol() const noexcept { return {}; }
  // Whether the certificate this connection presented names `host` (a
  // lower-case name, or an address, IPv6 in brackets).
  virtual bool CoversHost(std::string_view) const noexcept { return true; }
  // Why the last Broken happened, when the transport knows better than
  // "reset": a failed handshake, plain HTTP on a TLS port. `status` is
  // the answer already sent (0: none).
  virtual std::string_view FailureReason(int* status) const noexcept {
    *status = 0;
    return {};
  }
};

// Takes over a connected, non-blocking socket; closes it when destroyed.
// Null when memory runs out (the socket is then closed).
std::unique_ptr<Transport> MakeSocketTransport(int fd) noexcept;

}  // namespace httpapi
