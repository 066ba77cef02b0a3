// Hessians as users receive them sparse: compressed rows over the symbols,
// both triangles, columns ascending within a row. The pattern of an equation
// is the union over its outputs, found from the model's structure in one pass
// over the outputs' cone, without a record per output; the entries of one
// output's record, or of a weighted sum's, sit at their places in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zuv/rt/hessian.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// One output's entries in compressed rows: `entry[t]` is the index in
// `compressed` of the t-th entry.
struct HessianRows {
  SparsePattern pattern;
  std::vector<std::uint32_t> entry;
};

HessianRows hessian_rows(HessianColoring const& hessian);

// For every entry of `within`, the index in `compressed` of the same entry
// of `rows`, or none where `rows` has none. Entries of `rows` outside
// `within` have no place and are left out.
std::vector<std::uint32_t> entries_within(SparsePattern const& within, HessianRows const& rows);

// An equation's Hessian pattern and, for an equation of one output, the
// index in its record's `compressed` of each entry (empty otherwise).
struct SparseHessian {
  SparsePattern pattern;
  std::vector<std::uint32_t> first;
};

// One output: the pattern its record was coloured on, every entry in place.
SparseHessian sparse_hessian(HessianColoring const& hessian);

// Output columns for the first output's compressed entries: entry first[t]
// at element t * points of `data`.
void place_sparse_hessian(SparseHessian const& hessian, std::size_t points, double* data, std::span<double*> columns);

}  // namespace zuv::rt
