// Dense derivative arrays written by the program itself. Every entry of a
// sparse derivative block has a cell of its own in the dense array, so the
// block's output columns can point straight at those cells: the program
// writes the dense result, and only the cells no entry names are zeroed here.
// Dense arrays have the points dimension last: cell c of N points starts at
// element c * N.
#pragma once

#include <cstddef>
#include <span>

#include "zuv/rt/coloring.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// First derivatives: entry e of the row `row` lands at cell (row, col[e]) of
// the [rows, pattern.columns] array. `columns` receives one pointer per entry.
// `zeroed`: the array holds zeros already, and no cell is written.
void place_jacobian(SparsePattern const& pattern, std::size_t points, std::span<double> dense,
                    std::span<double*> columns, bool zeroed = false);

// A compressed Hessian of n symbols: entry cell[c*n + k] lands at cell
// (k, scatter[c*n + k]) of the [n, n] array. `columns` receives one pointer
// per entry, in entry order. `zeroed` as for place_jacobian.
void place_hessian(ColumnColoring const& coloring, std::size_t n, std::size_t points, std::span<double> dense,
                   std::span<double*> columns, bool zeroed = false);

}  // namespace zuv::rt
