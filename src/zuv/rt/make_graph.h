// Making a want's program (graph.h) from the arena, and reading its result blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/coloring.h"
#include "zuv/rt/graph.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// The nodes a want computes, in three blocks.
struct ResultBlocks {
  std::vector<std::uint32_t> value;
  std::vector<std::uint32_t> partial;  // first derivatives
  std::vector<std::uint32_t> second;   // second derivatives
};

// Block `block` (0 values, 1 first derivatives, 2 second derivatives) of `results`.
std::span<std::uint32_t const> result_block(Graph<double> const& graph, std::size_t block);

// Snapshots `arena` into the program computing `blocks`; `contract` allows fused instructions.
Graph<double> make_graph(Builder<double> const& arena, ResultBlocks blocks, ColumnColoring coloring,
                         SparsePattern pattern, bool contract);

// The fused instruction that can evaluate `node`, if it is an `add` of a product
// (or of a negated product) and an addend. Operand 0 is tried as the product first.
std::optional<Instruction> match_fma(Graph<double> const& graph, std::uint32_t node);

}  // namespace zuv::rt
