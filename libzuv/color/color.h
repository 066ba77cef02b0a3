// Column colourings of a Hessian's sparsity pattern, so that one product of
// the Hessian with the 0/1 indicator of each colour recovers every entry.
//
// Distance-2 colouring (`color_columns`): two columns conflict when they share
// a row, so each entry of a colour's product is exactly one entry of the
// Hessian. Greedy in smallest-last order: repeatedly set aside a column with
// the fewest conflicts among those left, then colour in the reverse order,
// each column taking the smallest colour its coloured neighbours leave free.
// The count is then at most one more than the conflict graph's degeneracy; on
// banded patterns, in any column order, that is the lower bound, the largest
// number of non-zeros in a row. Where smallest-last stays above that bound, a
// saturation order (next the column whose neighbours show the most distinct
// colours) is tried too, at the conflict lists' size times log n, and kept
// only if it needs fewer colours: a pattern where it gains nothing keeps its
// colouring exactly.
// Building the conflict lists costs the sum of the squared row counts: one
// dense row makes every column its own colour, at n squared.
//
// Star colouring (`star_color`), for symmetric patterns: a proper colouring
// of the pattern's graph (columns j != k adjacent when (k, j) is an entry) in
// which every two-coloured path on four columns is barred, so every
// two-coloured piece is a star. An entry (k, j) is then read directly: from
// row k of colour color[j]'s product when j is the only column of that colour
// in row k, otherwise (k is a star's centre) from row j of colour color[k]'s.
// Greedy in smallest-last order by degree; each step looks at a column's
// neighbours and the colours around them, never their neighbours' lists, so
// the cost follows the entries, not n squared: an arrowhead takes 2 colours.
// Where that stays above the largest row count, a distance-2 colouring of the
// pattern with its diagonal (a star colouring whose stars are single entries)
// is tried as well if its conflict lists are cheap, and kept if it needs
// fewer colours: on a 5-point grid the greedy star colouring takes 6, the
// distance-2 one 5. Adjacent columns never share a colour, so where the
// diagonal is absent `color_columns` can need fewer (x*y: one colour, not two).
#pragma once

#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <vector>

#include "zuv/rt/coloring.h"

namespace zuv::rt {

// pattern[j] holds the rows of column j; n = pattern.size() columns and rows,
// bits at n or beyond are ignored. Every column gets a colour (an empty one
// colour 0); colours are numbered from 0 without gaps. `scatter` and `cell`
// are filled as ColumnColoring says, `cell` numbering the entries colour by
// colour, row by row. No columns give empty vectors.
ColumnColoring color_columns(std::vector<boost::dynamic_bitset<>> const& pattern);

// The same colouring of a pattern given as lists: columns[j] holds the rows
// of column j, each once, in any order; rows at n or beyond are ignored. Its
// cost follows the number of entries, where the bit sets cost n bits a column.
ColumnColoring color_columns(std::vector<std::vector<std::uint32_t>> const& columns);

// The distance-2 colouring's lower bound, the largest number of entries in a
// row (0 without columns), at the cost of the entries: a caller whose star
// colouring is already below it need not build the conflict lists.
std::size_t largest_row_count(std::vector<std::vector<std::uint32_t>> const& columns);

// A star colouring of the pattern given as for color_columns. An entry given
// in one triangle only counts in both. Every column gets a colour, numbered
// from 0 without gaps; `transposed` follows the given entries (rows below n)
// in compressed-row order. For an entry (k, j) with transposed 0, column j is
// the only column of colour color[j] with an entry in row k; with 1, column k
// is the only column of colour color[k] with an entry in row j. A diagonal
// entry always has 0. Costs the entries and, for each column, the colours
// around its neighbours.
StarColoring star_color(std::vector<std::vector<std::uint32_t>> const& columns);

}  // namespace zuv::rt
