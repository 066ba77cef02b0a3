// Column colouring of a sparsity pattern, for compressed Hessians: columns of
// one colour share no row, so one product per colour recovers every entry.
//
// Greedy distance-2 colouring (two columns conflict when they share a row) in
// smallest-last order: repeatedly set aside a column with the fewest
// conflicts among those left, then colour in the reverse order, each column
// taking the smallest colour its coloured neighbours leave free. A column
// then meets at most as many coloured neighbours as it had when it was set
// aside, so the colour count is at most one more than the pattern's
// degeneracy; on banded patterns, in any column order, that is the lower
// bound, the largest number of non-zeros in a row.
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

}  // namespace zuv::rt
