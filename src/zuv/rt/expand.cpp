#include "zuv/rt/expand.h"

#include <algorithm>

namespace zuv::rt {

void expand_jacobian(SparsePattern const& pattern, std::span<double const> raw, std::size_t points,
                     std::span<double> dense) {
  std::ranges::fill(dense, 0.0);
  double const* from = raw.data();
  for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
    double* const to = dense.data() + row * pattern.columns * points;
    for (std::size_t e = pattern.rowptr[row]; e < pattern.rowptr[row + 1]; ++e, from += points) {
      double* const cell = to + static_cast<std::size_t>(pattern.col[e]) * points;
      if (points == 1) {
        *cell = *from;  // the common single point, without a loop per entry
        continue;
      }
      for (std::size_t p = 0; p < points; ++p) cell[p] = from[p];
    }
  }
}

}  // namespace zuv::rt
