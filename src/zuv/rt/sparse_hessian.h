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

// A distance-2 record in the star-coloured form: the same colours and the
// same entry nodes, in compressed rows, each read from its own row of its
// column's colour (a distance-2 colouring is a star colouring whose stars are
// single entries). Its size follows the entries, not colours x n, and every
// result it gives is the same to the bit. Records already in that form and
// records without symbols are left as they are.
void to_star_form(HessianColoring& hessian);

// An equation's records in one form: where any is star-coloured, all are, so
// that none of them grows with colours x n and one stored form holds them.
// Records of equations with no star-coloured output are left as they are.
void one_form(std::vector<HessianColoring>& hessians);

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
