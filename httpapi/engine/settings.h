// settings.h — what a request queue enforces: its timeouts and rates. Each
// queue has its own copy, made from httpapi/limits.h when it is created.
#pragma once

#include <cstdint>

#include "httpapi/engine/budgets.h"
#include "httpapi/io/clock.h"
#include "httpapi/limits.h"

namespace httpapi {

struct QueueSettings {
  Millis headerWait = Millis{kHeaderWaitSeconds} * 1000;   // to a complete head
  Millis idle = Millis{kIdleConnectionSeconds} * 1000;     // keep-alive with nothing to do
  Millis entityBody = Millis{kEntityBodySeconds} * 1000;   // silence while a body comes
  Millis sendWindow = Millis{kSendRateWindowSeconds} * 1000;
  Millis linger = Millis{kLingerSeconds} * 1000;           // dropping input before close
  std::uint64_t minBytesPerSecond = kMinSendBytesPerSecond;  // sending and receiving bodies
  std::size_t bodyMemory = kMaxBodyMemoryBytes;       // one body read ahead, in memory
  std::size_t bodiesMemory = kMaxBodiesMemoryBytes;   // all bodies in memory together
  std::uint64_t diskMargin = 0;                       // free space a spill leaves; 0: the default rule
  std::size_t unfinished = kMaxPartialHeadsBytes;     // all requests not yet complete, together

  // What a body read ahead may hold in memory, and the disk's margin.
  BodyLimits Bodies() const noexcept { return {bodyMemory, bodiesMemory, diskMargin}; }

  // Bytes a window must move to keep up the rate.
  std::uint64_t WindowFloor() const noexcept {
    return minBytesPerSecond * static_cast<std::uint64_t>(sendWindow) / 1000;
  }
};

}  // namespace httpapi
