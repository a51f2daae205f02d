// clock.h — the engine's one clock: CLOCK_MONOTONIC in milliseconds.
//
// A turn of the event loop sets and checks many deadlines; reading the
// clock for each costs more than all the rest of a deadline. So the engine
// reads it when a turn begins (TickClock: at every API call and after
// every wait for events) and NowMillis gives that reading until the next
// tick: late by the engine's own work since, a few milliseconds at most.
// Before the first tick NowMillis reads the clock itself.
#pragma once

#include <time.h>

#include <cstdint>

namespace httpapi {

using Millis = std::int64_t;  // 0 means "no deadline" wherever a deadline is kept

inline Millis ReadClock() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Millis{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

inline thread_local Millis g_clockTick = 0;

inline Millis TickClock() noexcept { return g_clockTick = ReadClock(); }

inline Millis NowMillis() noexcept { return g_clockTick != 0 ? g_clockTick : ReadClock(); }

}  // namespace httpapi
