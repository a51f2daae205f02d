// The queue's index of requests by id, against a map that can't be wrong:
// random inserts, finds and erases, with ids close together (as the engine
// gives them) and far apart, through growth and wrap-around.
#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "httpapi/engine/request.h"

namespace {

using httpapi::Request;
using httpapi::RequestIndex;

struct IndexCase {
  const char* name;
  std::uint64_t spread;   // ids come from [1, spread]: small means crowded slots
  int live;               // about how many stay live at once
};

TEST(RequestIndexTest, AgreesWithAMapThroughEveryChange) {
  const IndexCase cases[] = {
      {.name = "a few ids reused often", .spread = 40, .live = 10},
      {.name = "consecutive ids, the engine's way", .spread = 5000, .live = 300},
      {.name = "ids far apart", .spread = UINT64_MAX / 2, .live = 1000},
  };
  std::vector<Request> requests(4);
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestIndex index;
    std::unordered_map<std::uint64_t, Request*> want;
    std::uint64_t x = 88172645463325252ull;
    auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
    for (int step = 0; step < 200000; ++step) {
      const std::uint64_t id = 1 + next() % c.spread;
      Request* r = &requests[next() % requests.size()];
      const bool insert = static_cast<int>(want.size()) < c.live ? next() % 3 != 0 : next() % 3 == 0;
      if (insert) {
        index.Insert(id, r);
        want[id] = r;
      } else {
        index.Erase(id);
        want.erase(id);
      }
      ASSERT_EQ(index.size(), want.size()) << "step " << step;
      // A look at the id just changed, and at one that may or may not be there.
      const std::uint64_t other = 1 + next() % c.spread;
      for (std::uint64_t look : {id, other}) {
        const auto it = want.find(look);
        ASSERT_EQ(index.Find(look), it == want.end() ? nullptr : it->second) << "step " << step << " id " << look;
      }
    }
    for (const auto& [id, r] : want) EXPECT_EQ(index.Find(id), r);
    for (const auto& [id, r] : std::unordered_map<std::uint64_t, Request*>(want)) index.Erase(id);
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.Find(1), nullptr);
  }
}

TEST(RequestIndexTest, NoIdAndClearFindNothing) {
  RequestIndex index;
  EXPECT_EQ(index.Find(0), nullptr);
  index.Erase(7);  // nothing there: nothing happens
  Request r;
  index.Insert(7, &r);
  EXPECT_EQ(index.Find(7), &r);
  EXPECT_EQ(index.Find(0), nullptr) << "the null id is never a request";
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.Find(7), nullptr);
}

}  // namespace
