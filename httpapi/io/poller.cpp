// poller.cpp — epoll, and nothing else.
#include "httpapi/io/poller.h"

#include <unistd.h>

#include <cerrno>

namespace httpapi {

// Wraps one epoll descriptor: once Open succeeds, descriptors are registered with a token, and
// Wait returns that token in data.u64 to tell the caller whose event it is.
ServerStatus Poller::Open() noexcept {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  return epfd_ < 0 ? StatusFromErrno(errno) : NO_ERROR;
}

void Poller::Close() noexcept {
  if (epfd_ >= 0) close(epfd_);
  // Back to -1, so a later Close, such as the destructor's, doesn't close a reused number.
  epfd_ = -1;
}

bool Poller::Add(int fd, std::uint64_t token, std::uint32_t events) noexcept {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Poller::Modify(int fd, std::uint64_t token, std::uint32_t events) noexcept {
  // EPOLL_CTL_MOD replaces the token as well as the mask, so both are filled in again.
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void Poller::Remove(int fd) noexcept { (void)epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

int Poller::Wait(epoll_event* events, int max, int timeoutMs) noexcept {
  const int n = epoll_wait(epfd_, events, max, timeoutMs);
  // A failed wait reads as no events, so the result can bound a loop over `events`.
  return n < 0 ? 0 : n;
}

}  // namespace httpapi
