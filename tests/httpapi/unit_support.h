// unit_support.h — what the engine's unit tests share: a socket pair whose
// one end the engine drives and whose other end the test reads as the
// client, byte patterns that show reordering, and a file in memory.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/pattern.h"

namespace unittest {

// Bytes that differ from any shifted copy of themselves, so a segment sent
// twice, dropped or out of place fails a byte-exact comparison
// (tests/support/pattern.h).
using testsupport::Pattern;

// Byte-exact comparison that reports where two long byte strings part,
// instead of printing megabytes.
inline ::testing::AssertionResult SameBytes(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << at;
}

// How the peer's side looked when it had read everything there was.
enum class PeerEnd { Open, Eof, Reset };

struct Drained {
  std::string bytes;
  PeerEnd end = PeerEnd::Open;
};

// Reads what the peer end has now, without waiting.
inline Drained ReadAvailable(int fd) {
  Drained d;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      d.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) d.end = PeerEnd::Eof;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) d.end = PeerEnd::Reset;
    return d;
  }
}

// A connected, non-blocking AF_UNIX stream pair. `engine` goes to the code
// under test (which then owns it); `peer` is the client's end.
struct SocketPair {
  int engine = -1;
  int peer = -1;

  // `sendBuffer` > 0 makes the engine's side fill up after a few KiB, so
  // output has to wait without the test writing megabytes.
  explicit SocketPair(int sendBuffer = 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << errno;
      return;
    }
    engine = fds[0];
    peer = fds[1];
    if (sendBuffer > 0) (void)setsockopt(engine, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
  ~SocketPair() { ClosePeer(); }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
};

// A file with `bytes` in it, in memory: sendfile reads it like a disk file.
inline int MemoryFile(std::string_view bytes) {
  const int fd = memfd_create("unit-test", MFD_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "memfd_create: " << errno;
    return -1;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "write: " << errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace unittest
