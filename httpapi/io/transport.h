// transport.h — how a connection moves bytes: read, write, send a file range,
// shut its sending side. Everything above this seam sees plain bytes; plain
// sockets are one implementation, and an encrypting one plugs in beside it
// without the codec, the request queue or the send queue knowing.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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
};

// Takes over a connected, non-blocking socket; closes it when destroyed.
// Null when memory runs out (the socket is then closed).
std::unique_ptr<Transport> MakeSocketTransport(int fd) noexcept;

}  // namespace httpapi
