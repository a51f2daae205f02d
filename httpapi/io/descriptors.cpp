// descriptors.cpp — the open-file limit and the caller's reserve below it.
#include "httpapi/io/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "httpapi/limits.h"

namespace httpapi {
namespace {

// The limit as last raised: descriptors well below it can't be in the
// caller's reserve, and need no look at the limit.
std::atomic<rlim_t> g_descriptorLimit{0};

}  // namespace

void RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  g_descriptorLimit.store(limit.rlim_cur, std::memory_order_relaxed);
}

// Descriptors are handed out lowest first, so one this high means the table
// is full below it.
bool InCallerReserve(int fd) noexcept {
  if (fd < 0) return false;
  const rlim_t seen = g_descriptorLimit.load(std::memory_order_relaxed);
  if (seen != RLIM_INFINITY && static_cast<rlim_t>(fd) + 2 * kReservedDescriptors < seen) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t reserve = std::min<rlim_t>(kReservedDescriptors, limit.rlim_cur / 4);
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

}  // namespace httpapi
