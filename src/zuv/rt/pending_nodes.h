// A set of node indices that hands them out highest first, as passes from
// the outputs towards the symbols visit them (operands always lie below
// their node).
//
// A bit per node and, level on level, a bit per non-empty word of the level
// below, up to a level of one word. Adding a node and taking out the highest
// cost a few word operations each (one per level, log64 of the arena's size),
// where a binary heap of the nodes waiting costs a cache miss per level of
// its own depth. Taking out leaves the bits as they were before the node was
// added, so a set emptied by its pass is ready for the next one, and a pass
// over a small cone of a large arena costs what the cone holds.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuv::rt {

class PendingNodes {
 public:
  // Room for the nodes below `bound`. Only while empty.
  void fit(std::size_t bound);
  // Adds `node` (below the bound); adding it twice keeps it once.
  void insert(std::uint32_t node) {
    std::size_t i = node;
    for (std::vector<std::uint64_t>& level : levels_) {
      std::uint64_t& word = level[i / 64];
      bool const had_any = word != 0;
      word |= std::uint64_t{1} << (i % 64);
      if (had_any) return;
      i /= 64;
    }
  }

  bool empty() const { return levels_.empty() || levels_.back()[0] == 0; }

  // Removes the highest node and gives it. Only while not empty.
  std::uint32_t take_highest() {
    std::size_t i = 0;
    for (std::size_t l = levels_.size(); l-- > 0;) {
      i = i * 64 + 63 - static_cast<std::size_t>(std::countl_zero(levels_[l][i]));
    }
    auto const node = static_cast<std::uint32_t>(i);
    for (std::vector<std::uint64_t>& level : levels_) {
      std::uint64_t& word = level[i / 64];
      word &= ~(std::uint64_t{1} << (i % 64));
      if (word != 0) break;
      i /= 64;
    }
    return node;
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;  // [0]: a bit per node; the last: one word
  std::size_t bound_ = 0;
};

}  // namespace zuv::rt
