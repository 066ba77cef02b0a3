#include <gtest/gtest.h>

#include <random>
#include <set>

#include "zuv/rt/pending_nodes.h"

namespace zuv::rt {
namespace {

// Passes as the reverse pass makes them: take the highest, add some nodes
// below it (repeats included), until empty; then the next pass on the same
// set after the bound has grown, across the sizes where levels are added.
TEST(PendingNodes, GivesEveryNodeOnceHighestFirstAcrossPassesAndGrowth) {
  std::mt19937_64 rng(7);
  PendingNodes pending;
  EXPECT_TRUE(pending.empty()) << "never fitted";
  for (std::size_t const bound : {1u, 63u, 64u, 65u, 4096u, 4097u, 300000u, 262145u}) {
    pending.fit(bound);
    ASSERT_TRUE(pending.empty());
    std::set<std::uint32_t> expected;
    auto const add = [&](std::uint32_t node) {
      pending.insert(node);
      expected.insert(node);
    };
    add(static_cast<std::uint32_t>(bound - 1));
    if (bound > 2) add(static_cast<std::uint32_t>(bound / 2));
    add(0);
    while (!pending.empty()) {
      ASSERT_FALSE(expected.empty());
      std::uint32_t const top = *expected.rbegin();
      ASSERT_EQ(pending.take_highest(), top) << "bound " << bound;
      expected.erase(top);
      for (int k = 0; k < 3 && top > 0; ++k) add(static_cast<std::uint32_t>(rng() % top));
      if (top > 0) add(top - 1);
    }
    EXPECT_TRUE(expected.empty()) << "bound " << bound;
  }
}

}  // namespace
}  // namespace zuv::rt
