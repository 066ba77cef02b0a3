/*
 * Turns a sparse derivative layout into one pointer per entry into a dense array, so results
 * written through them land in place. Zeroing comes before those writes: place_hessian clears the
 * whole array, entry cells included.
 */
#include "zuv/rt/expand.h"

#include <algorithm>

namespace zuv::rt {

void place_jacobian(SparsePattern const& pattern, std::size_t points, std::span<double> dense,
                    std::span<double*> columns, bool zeroed) {
  // Within a row the entries' columns ascend, so the cells between them are
  // the row's zeros: each is written once, in runs.
  auto const zero = [&](std::size_t first, std::size_t last) {
    if (!zeroed) std::fill(dense.begin() + static_cast<std::ptrdiff_t>(first * points),
              dense.begin() + static_cast<std::ptrdiff_t>(last * points), 0.0);
  };
  // `row + 1 <` also keeps an empty `rowptr` from wrapping round. In row 0 of 4 columns with
  // entries at 1 and 3, cells 0 and 2 are zeroed and the closing run is empty.
  for (std::size_t row = 0; row + 1 < pattern.rowptr.size(); ++row) {
    std::size_t next = row * pattern.columns;
    for (std::size_t e = pattern.rowptr[row]; e < pattern.rowptr[row + 1]; ++e) {
      std::size_t const cell = row * pattern.columns + static_cast<std::size_t>(pattern.col[e]);
      zero(next, cell);
      columns[e] = dense.data() + cell * points;
      next = cell + 1;
    }
    zero(next, (row + 1) * pattern.columns);
  }
}

void place_hessian(ColumnColoring const& coloring, std::size_t n, std::size_t points, std::span<double> dense,
                   std::span<double*> columns, bool zeroed) {
  if (!zeroed) std::ranges::fill(dense, 0.0);
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    // -1 marks a position without an entry.
    if (coloring.scatter[p] == -1) continue;
    // With n = 3, p = 5 and scatter 0, the cell is 2 * 3 + 0 = 6.
    std::size_t const cell = (p % n) * n + static_cast<std::size_t>(coloring.scatter[p]);
    columns[static_cast<std::size_t>(coloring.cell[p])] = dense.data() + cell * points;
  }
}

}  // namespace zuv::rt
