#include "zuv/rt/expand.h"

#include <algorithm>

namespace zuv::rt {

void expand_jacobian(SparsePattern const& pattern, std::span<double const> raw, std::size_t points,
                     std::span<double> dense) {
  std::ranges::fill(dense, 0.0);
  for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
    for (std::size_t e = pattern.rowptr[row]; e < pattern.rowptr[row + 1]; ++e) {
      auto const column = static_cast<std::size_t>(pattern.col[e]);
      std::ranges::copy(raw.subspan(e * points, points), dense.begin() + static_cast<std::ptrdiff_t>(
                                                                             (row * pattern.columns + column) * points));
    }
  }
}

}  // namespace zuv::rt
