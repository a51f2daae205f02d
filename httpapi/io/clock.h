// clock.h — the engine's one clock: CLOCK_MONOTONIC in milliseconds.
#pragma once

#include <time.h>

#include <cstdint>

namespace httpapi {

using Millis = std::int64_t;  // 0 means "no deadline" wherever a deadline is kept

inline Millis NowMillis() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Millis{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace httpapi
