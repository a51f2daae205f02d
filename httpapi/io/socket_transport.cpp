// socket_transport.cpp — the transport over a plain socket.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "httpapi/io/transport.h"

namespace httpapi {
namespace {

// Caps one call at 1 GiB: a 3 GiB range needs at least three calls, the caller moving the offset
// on by what was sent.
constexpr std::uint64_t kMaxSendfileBytes = 1u << 30;  // per sendfile call

IoResult Failure(int error) noexcept {
  return error == EAGAIN || error == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Broken;
}

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd) noexcept : fd_(fd) {}
  ~SocketTransport() override {
    // Nothing duplicates the socket, so closing it also takes it out of epoll.
    if (fd_ >= 0) close(fd_);
  }

  int fd() const noexcept override { return fd_; }

  IoResult Read(char* buffer, std::size_t capacity, std::size_t* got) noexcept override {
    *got = 0;
    ssize_t n;
    do {
      // read has no per-call flag like MSG_DONTWAIT, so WouldBlock depends on the descriptor
      // itself being non-blocking.
      n = read(fd_, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failure(errno);
    // A capacity of 0 would also end here, so the buffer needs room for at least one byte.
    if (n == 0) return IoResult::Closed;
    *got = static_cast<std::size_t>(n);
    return IoResult::Ok;
  }

  IoResult Write(const iovec* iov, int count, std::size_t* sent) noexcept override {
    *sent = 0;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, hence Broken, where SIGPIPE would
      // by default end the process.
      n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failure(errno);
    *sent = static_cast<std::size_t>(n);
    written_ += *sent;
    return n == 0 ? IoResult::WouldBlock : IoResult::Ok;
  }

  IoResult SendFile(int file, std::uint64_t offset, std::uint64_t count,
                    std::size_t* sent) noexcept override {
    *sent = 0;
    off_t at = static_cast<off_t>(offset);
    ssize_t n;
    do {
      // With an explicit position, sendfile leaves the file's own offset alone, so descriptors
      // sharing it don't disturb each other.
      n = sendfile(fd_, file, &at, static_cast<std::size_t>(std::min(count, kMaxSendfileBytes)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failure(errno);
    if (n == 0) return IoResult::FileShort;  // the file shrank under us
    *sent = static_cast<std::size_t>(n);
    written_ += *sent;
    return IoResult::Ok;
  }

  void ShutdownWrite() noexcept override { (void)shutdown(fd_, SHUT_WR); }

  void SendPromptly() noexcept override {
    int on = 1;
    (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  std::uint64_t BytesDelivered() noexcept override {
    // SIOCOUTQ: for TCP the bytes not yet acknowledged; for a local socket
    // the memory charged for writes the peer has not read whole.
    int unacknowledged = 0;
    // Without a usable queue size, all that was written counts as delivered.
    if (ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return written_;
    const auto pending = static_cast<std::uint64_t>(unacknowledged);
    // 5000 written with 1200 pending gives 3800. Charged memory can exceed the bytes written, and
    // the unsigned subtraction would then wrap to a huge count.
    return pending > written_ ? 0 : written_ - pending;
  }

  // A plain socket holds nothing of its own, agrees no protocol and vouches
  // for no name: whatever Host the client names is the client's business.
  bool WantsWrite() const noexcept override { return false; }
  IoResult Flush() noexcept override { return IoResult::Ok; }
  bool HasPendingInput() const noexcept override { return false; }
  std::size_t UnfinishedBytes() const noexcept override { return 0; }
  std::string_view ApplicationProtocol() const noexcept override { return {}; }
  bool CoversHost(std::string_view) const noexcept override { return true; }
  std::string_view FailureReason() const noexcept override { return {}; }

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeSocketTransport(int fd) noexcept {
  auto* t = new (std::nothrow) SocketTransport(fd);
  // The descriptor is taken over even on failure: it is closed and null returned, so the caller
  // must not close it again.
  if (t == nullptr) close(fd);
  return std::unique_ptr<Transport>(t);
}

}  // namespace httpapi
