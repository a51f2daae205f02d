// budgets.h — what every connection and body of a queue draws on together:
// memory for bodies read ahead, room on disk promised to bodies still
// coming in, and memory held by requests the clients have not finished.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpapi {

// A body's length when it is not known (chunked, HTTP/2 without
// content-length).
constexpr std::uint64_t kLengthUnknown = UINT64_MAX;

// What bodies read ahead may take (the queue's settings).
struct BodyLimits {
  std::size_t bodyMemory;       // one body in memory
  std::size_t bodiesMemory;     // all bodies in memory together
  std::uint64_t diskMargin;     // free space a spill must leave; 0: the default rule
};

class BodyStore;

// Bodies in a line, oldest first, linked through the stores themselves.
struct BodyLine {
  BodyStore* oldest = nullptr;
  BodyStore* newest = nullptr;
};

struct Budgets {
  std::size_t bodyMemory = 0;          // held by bodies read ahead (BodyLimits::bodiesMemory)
  std::uint64_t bodyDiskPromised = 0;  // file room promised to bodies, not yet written
  std::size_t unfinishedBytes = 0;     // held for requests not yet complete (QueueSettings::unfinished)
  // Bodies still coming in, in the order their heads completed: when room
  // on disk runs short, an older body comes before the newer growing ones,
  // which give it their room (BodyStore::ReserveRoom).
  BodyLine bodiesComing;
  // Bodies that gave their room to an older one, whose owners are yet to
  // be told.
  BodyLine bodiesRefused;
};

}  // namespace httpapi
