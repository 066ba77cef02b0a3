/*
 * Sizes the bitmap levels bottom up until one word remains: a bound of 5000 gives 79, 2 and 1
 * words, zero gives one.
 */
#include "zuv/rt/pending_nodes.h"

#include <algorithm>

namespace zuv::rt {

void PendingNodes::fit(std::size_t bound) {
  if (bound <= bound_ && !levels_.empty()) return;
  bound_ = bound;
  std::size_t words = bound;
  std::size_t level = 0;
  do {
    words = std::max<std::size_t>(1, (words + 63) / 64);
    if (levels_.size() == level) levels_.emplace_back();
    levels_[level++].resize(words, 0);
  } while (words > 1);
  levels_.resize(level);
}

}  // namespace zuv::rt
