// The immutable program of one want: a snapshot of the arena's nodes with their
// operand edges, the results in three blocks (values, first derivatives, second
// derivatives), the layout records of the derivative blocks, the symbol names,
// the live nodes and the instruction list that evaluates the results.
//
// Instructions: see program_view.h. With `contract`, x*y + z, z + x*y and z + -(x*y) become fused instructions; a
// `mul` or `neg` used only inside such patterns gets no instruction of its own.
//
// Node indices are the arena's. The graph holds all that evaluation needs (the
// operands are in `edges`), so evaluating never reads the arena, which another
// want may be growing at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/coloring.h"
#include "zuv/rt/graph_edges.h"
#include "zuv/rt/ops.h"
#include "zuv/rt/program_view.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// The nodes a want computes, in three blocks.
struct ResultBlocks {
  std::vector<std::uint32_t> value;
  std::vector<std::uint32_t> partial;  // first derivatives
  std::vector<std::uint32_t> second;   // second derivatives
};

template <class Scalar>
struct Graph {
  std::vector<GraphNode> nodes;
  GraphEdges edges;
  std::vector<std::uint32_t> results;  // the three blocks, one after the other
  std::uint64_t value_count = 0;
  std::uint64_t partial_count = 0;
  std::uint64_t second_count = 0;
  ColumnColoring coloring;  // the Hessian want's only
  SparsePattern pattern;    // the first-derivative block's layout, for Jacobian-shaped wants
  std::vector<std::string> symbols;
  std::uint64_t seed_count = 0;  // one past the largest seed an instruction reads
  std::vector<bool> live;        // feeds a result, or is one
  std::vector<std::uint32_t> live_order;
  std::vector<Instruction> instructions;

  // Symbols in symbol order, then seeds in seed order.
  std::uint64_t input_count() const { return symbols.size() + seed_count; }
};

// Block `block` (0 values, 1 first derivatives, 2 second derivatives) of `results`.
std::span<std::uint32_t const> result_block(Graph<double> const& graph, std::size_t block);

// Snapshots `arena` into the program computing `blocks`; `contract` allows fused instructions.
Graph<double> make_graph(Builder<double> const& arena, ResultBlocks blocks, ColumnColoring coloring,
                         SparsePattern pattern, bool contract);

// The fused instruction that can evaluate `node`, if it is an `add` of a product
// (or of a negated product) and an addend. Operand 0 is tried as the product first.
std::optional<Instruction> match_fma(Graph<double> const& graph, std::uint32_t node);

// What the runtime library reads of `graph`, valid while `graph` is.
inline ProgramView program_view(Graph<double> const& graph) {
  return {.nodes = graph.nodes,
          .edges = graph.edges,
          .results = graph.results,
          .value_count = graph.value_count,
          .partial_count = graph.partial_count,
          .second_count = graph.second_count,
          .symbol_count = graph.symbols.size(),
          .seed_count = graph.seed_count,
          .instructions = graph.instructions};
}

// The same, keeping `graph` alive while the view is; null for null.
inline std::shared_ptr<ProgramView const> shared_view(std::shared_ptr<Graph<double> const> graph) {
  if (!graph) return nullptr;
  struct Held {
    std::shared_ptr<Graph<double> const> graph;
    ProgramView view;
  };
  auto held = std::make_shared<Held const>(graph, program_view(*graph));
  return {held, &held->view};
}

}  // namespace zuv::rt
