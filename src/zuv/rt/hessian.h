// Compressed Hessians. For each output: the structural sparsity pattern of its
// Hessian, a column colouring of that pattern (columns of one colour share no
// row), and per colour the gradient of the sum of the output's first partials
// over the colour's symbols. Each component of that gradient is exactly one
// Hessian entry, so one reverse pass per colour replaces one per symbol.
//
// Reading the dense Hessian back: for every colour c and row k with
// scatter[c*n + k] != -1, entry (k, scatter[c*n + k]) is the value of node
// compressed[cell[c*n + k]]; every other entry is zero. Both triangles are
// filled, each from its own entry.
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/coloring.h"
#include "zuv/rt/ops.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

struct ReverseScratch;  // derivatives.h

// Two kinds. Distance-2 (`coloring` filled): entries in `cell` order, read
// by colour and row. Star-coloured (`rows` filled, `coloring` empty), where
// that needs at most half the largest row count, the distance-2 bound:
// entries in compressed-row order, each read directly from one colour's
// product, so the record grows with the entries rather than colours x n. A
// dense row then costs a few colours, not n. An entry read from the
// transposed side is the other triangle's derivative, equal up to rounding.
// An equation with one star-coloured output keeps all its records in that
// form (one_form in sparse_hessian.h).
struct HessianColoring {
  std::uint32_t value = none;             // the output
  std::vector<std::uint32_t> partial;     // its gradient, one node per symbol
  std::vector<std::uint32_t> compressed;  // one node per structural non-zero
  ColumnColoring coloring;
  std::uint32_t zero = none;  // the constant 0.0
  SparsePattern rows;         // star-coloured: the entries, both triangles
  StarColoring star;

  bool starred() const { return !rows.rowptr.empty(); }
};

// One column per symbol: the rows k, ascending, whose entry (k, j) may be
// non-zero. Symmetric. Lists, so that its size follows the number of
// entries rather than n squared.
using HessianPattern = std::vector<std::vector<std::uint32_t>>;

// The structural pattern of `output`'s Hessian. A conservative superset: every
// operation other than add, neg, select, lt and le is taken to couple all the
// symbols it depends on, also below a comparison.
// Of several outputs: the union of their patterns. The cost follows the
// outputs' cone; `scratch` is left as it was found.
HessianPattern hessian_pattern(Builder<double> const& arena, std::uint32_t output);
HessianPattern hessian_pattern(Builder<double> const& arena, std::span<std::uint32_t const> outputs,
                               ReverseScratch& scratch);

// A symmetric pattern's columns as compressed rows.
SparsePattern pattern_rows(HessianPattern const& pattern);

// Pattern, colouring and one reverse pass per colour. Seals the arena.
HessianColoring hessian_coloring(Builder<double>& arena, std::uint32_t output);
HessianColoring hessian_coloring(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch);

// The same, given the output's gradient as reverse_gradient gives it, one
// node per symbol (from the Jacobian record's row, which a second pass would
// only find again in the arena's index).
HessianColoring hessian_coloring(Builder<double>& arena, std::uint32_t output, std::vector<std::uint32_t> partial,
                                 ReverseScratch& scratch);

// Output columns for every compressed entry at its cell of the dense [n, n]
// array of `points` points, which is zeroed first unless `zeroed` says it holds zeros.
void place_entries(HessianColoring const& hessian, std::size_t points, std::span<double> dense,
                   std::span<double*> columns, bool zeroed = false);

// C, the number of colours; 0 without symbols.
std::size_t hessian_colors(HessianColoring const& hessian);

// The node of entry (row, column) of the dense Hessian: a compressed entry, or `zero`.
std::uint32_t hessian_entry(HessianColoring const& hessian, std::size_t row, std::size_t column);

}  // namespace zuv::rt
