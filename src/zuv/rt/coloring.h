// A column colouring of a symmetric sparsity pattern: columns of one colour
// share no row, so one product per colour recovers every entry.
#pragma once

#include <cstdint>
#include <vector>

namespace zuv::rt {

// n columns, C colours (C = scatter.size() / n).
struct ColumnColoring {
  std::vector<std::uint64_t> color;    // n entries: the colour of each column
  std::vector<std::int64_t> scatter;   // C*n: at c*n+k, the column of colour c holding row k, or -1
  std::vector<std::int64_t> cell;      // C*n: at c*n+k, that entry's index among the non-zeros, or -1

  friend bool operator==(ColumnColoring const&, ColumnColoring const&) = default;
};

}  // namespace zuv::rt
