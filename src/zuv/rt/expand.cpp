#include "zuv/rt/expand.h"

#include <algorithm>
#include <vector>

namespace zuv::rt {

namespace {

// Which cells an entry will write; the rest are zeroed once, here.
thread_local std::vector<char> covered;

void zero_uncovered(std::span<double> dense, std::size_t points) {
  for (std::size_t cell = 0; cell < covered.size(); ++cell) {
    if (!covered[cell]) std::fill_n(dense.begin() + static_cast<std::ptrdiff_t>(cell * points), points, 0.0);
  }
}

}  // namespace

void place_jacobian(SparsePattern const& pattern, std::size_t points, std::span<double> dense,
                    std::span<double*> columns) {
  covered.assign(points == 0 ? 0 : dense.size() / points, 0);
  for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
    for (std::size_t e = pattern.rowptr[row]; e < pattern.rowptr[row + 1]; ++e) {
      std::size_t const cell = row * pattern.columns + static_cast<std::size_t>(pattern.col[e]);
      covered[cell] = 1;
      columns[e] = dense.data() + cell * points;
    }
  }
  zero_uncovered(dense, points);
}

void place_hessian(ColumnColoring const& coloring, std::size_t n, std::size_t points, std::span<double> dense,
                   std::span<double*> columns) {
  covered.assign(points == 0 ? 0 : dense.size() / points, 0);
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    if (coloring.scatter[p] == -1) continue;
    std::size_t const cell = (p % n) * n + static_cast<std::size_t>(coloring.scatter[p]);
    covered[cell] = 1;
    columns[static_cast<std::size_t>(coloring.cell[p])] = dense.data() + cell * points;
  }
  zero_uncovered(dense, points);
}

}  // namespace zuv::rt
