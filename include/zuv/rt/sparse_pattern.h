// Where the entries of a sparse derivative block sit in the dense matrix:
// compressed rows over the outputs, one column index per entry.
#pragma once

#include <cstdint>
#include <vector>

namespace zuv::rt {

struct SparsePattern {
  std::vector<std::uint64_t> rowptr;  // one more entry than rows, first 0: each row's first entry
  std::vector<std::int32_t> col;      // the column (symbol index) of each entry
  std::uint64_t columns = 0;          // the symbol count; 0 when there is no layout
};

}  // namespace zuv::rt
