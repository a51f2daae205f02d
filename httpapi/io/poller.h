// poller.h — the queue's one epoll instance. Every epoll call of the engine
// is made here, so the rest of the engine speaks of interest, not of epoll.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "kernel/kernel.h"

namespace httpapi {

constexpr std::uint32_t kPollRead = EPOLLIN | EPOLLRDHUP;  // input, or the peer's end of it
constexpr std::uint32_t kPollWrite = EPOLLOUT;             // room to send
constexpr std::uint32_t kPollListen = EPOLLIN;             // a connection to accept

class Poller {
 public:
  Poller() = default;
  ~Poller() { Close(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // 0, or the status of epoll_create1.
  ServerStatus Open() noexcept;
  void Close() noexcept;
  bool open() const noexcept { return epfd_ >= 0; }

  // `token` comes back with every event of `fd`. False when epoll refused.
  bool Add(int fd, std::uint64_t token, std::uint32_t events) noexcept;
  bool Modify(int fd, std::uint64_t token, std::uint32_t events) noexcept;
  // Needed only for descriptors that outlive their registration: closing a
  // descriptor nobody duplicated takes it out of epoll by itself.
  void Remove(int fd) noexcept;
  // Events into `events` (at most `max`), waiting up to `timeoutMs` (-1: no
  // bound). 0 on timeout or EINTR: the caller looks again.
  int Wait(epoll_event* events, int max, int timeoutMs) noexcept;

 private:
  int epfd_ = -1;
};

}  // namespace httpapi
