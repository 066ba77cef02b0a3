// Hessians as users receive them sparse: compressed rows over the symbols,
// both triangles, columns ascending within a row. The pattern of an equation
// is the union over its outputs; each output's entries sit at their places in
// it, so one array of values serves one output or a weighted sum of all.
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

// The union of the outputs' patterns.
SparsePattern union_pattern(std::span<HessianColoring const> hessians, std::size_t n);

// For every entry of `within`, the index in `compressed` of the same entry
// of `rows`, or none where `rows` has none. `rows.pattern` must be part of `within`.
std::vector<std::uint32_t> entries_within(SparsePattern const& within, HessianRows const& rows);

// An equation's Hessian pattern (the union over its outputs) and, for each of
// its entries, the first output's entry (its index in `compressed`) or none.
struct SparseHessian {
  SparsePattern pattern;
  std::vector<std::uint32_t> first;
};

SparseHessian sparse_hessian(std::span<HessianColoring const> hessians, std::size_t n);

// Output columns for the first output's compressed entries: entry first[t]
// at element t * points of `data`.
void place_sparse_hessian(SparseHessian const& hessian, std::size_t points, double* data, std::span<double*> columns);

}  // namespace zuv::rt
