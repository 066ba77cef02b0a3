// Column colourings of a symmetric sparsity pattern: one product per colour
// recovers every entry.
#pragma once

#include <cstdint>
#include <vector>

namespace zuv::rt {

// Columns of one colour share no row. n columns, C colours (C = scatter.size() / n).
struct ColumnColoring {
  std::vector<std::uint64_t> color;    // n entries: the colour of each column
  std::vector<std::int64_t> scatter;   // C*n: at c*n+k, the column of colour c holding row k, or -1
  std::vector<std::int64_t> cell;      // C*n: at c*n+k, that entry's index among the non-zeros, or -1

  friend bool operator==(ColumnColoring const&, ColumnColoring const&) = default;
};

// A star colouring: every entry (k, j) is read directly from one colour's
// product, from row k of colour color[j]'s, or, where `transposed` says so,
// from row j of colour color[k]'s. Its size follows the entries, not C x n.
struct StarColoring {
  std::vector<std::uint32_t> color;      // n: the colour of each column
  std::uint32_t colors = 0;              // C
  std::vector<std::uint8_t> transposed;  // nnz, entries in compressed-row order (row k, its columns j ascending,
                                         // both triangles and the diagonal as present in the pattern)

  friend bool operator==(StarColoring const&, StarColoring const&) = default;
};

}  // namespace zuv::rt
