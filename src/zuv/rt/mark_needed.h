// Marking what a set of nodes needs, over any node array whose operands lie
// below their users (an arena's nodes, a graph's, a file's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuv::rt {

// Marks every node some marked node needs: `needs(node, mark)` is called for
// each marked node, highest first, and calls `mark` on what that node needs.
// One descending pass suffices because operands precede their users.
template <class Needs>
void mark_needed(std::vector<bool>& marked, Needs needs) {
  for (std::size_t i = marked.size(); i-- > 0;) {
    if (marked[i]) needs(static_cast<std::uint32_t>(i), [&](std::size_t m) { marked[m] = true; });
  }
}

}  // namespace zuv::rt
