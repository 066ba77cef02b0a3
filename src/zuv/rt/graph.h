// The immutable program of one want: a snapshot of the arena's nodes with their
// operand edges, the results in three blocks (values, first derivatives, second
// derivatives), the layout records of the derivative blocks, the symbol names,
// the live nodes and the instruction list that evaluates the results.
//
// Instructions, ascending by `target`; each reads only targets of earlier ones:
//   node instruction   a, b, c all `none`: evaluate node `target` by its operation.
//   fused instruction  `target` is an `add` node: slots[c] + slots[a] * slots[b],
//                      or slots[c] - slots[a] * slots[b] when `negate`, rounded once.
// With `contract`, x*y + z, z + x*y and z + -(x*y) become fused instructions; a
// `mul` or `neg` used only inside such patterns gets no instruction of its own.
//
// A graph keeps only the arena nodes its results need, numbered from 0 in
// arena order: every index in the graph (nodes, edges, results, instructions)
// is such a slot, and `origin` maps each back to its arena index, which
// program identities (program_bytes) and DOT text name. So building and
// evaluating a program costs what the program holds, however many nodes other
// wants have added to the arena. The graph holds all that evaluation needs
// (the operands are in `edges`), so evaluating never reads the arena, which
// another want may be growing at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/coloring.h"
#include "zuv/rt/graph_edges.h"
#include "zuv/rt/ops.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// An arena node without its operands.
struct GraphNode {
  Op op = Op::constant;
  std::uint32_t slot = 0;  // symbol index of a `var`, seed index of a `seed`
  double value = 0.0;      // the constant of a `constant` node, else 0.0
};

struct Instruction {
  std::uint32_t target = 0;
  std::uint32_t a = none;  // `none` marks a node instruction
  std::uint32_t b = none;
  std::uint32_t c = none;
  std::uint8_t negate = 0;

  bool fused() const { return a != none; }
};
static_assert(std::is_trivially_copyable_v<Instruction>);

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
  std::uint64_t seed_count = 0;     // one past the largest seed an instruction reads
  std::vector<std::uint32_t> origin;  // per node, its arena index; ascending
  std::uint64_t arena_nodes = 0;      // the arena's node count when the graph was made
  std::vector<Instruction> instructions;

  // Symbols in symbol order, then seeds in seed order.
  std::uint64_t input_count() const { return symbols.size() + seed_count; }
};

// The operands of `node`, in operand order.
inline std::span<std::uint32_t const> operands(GraphEdges const& edges, std::size_t node) {
  auto const [first, last] = boost::adjacent_vertices(static_cast<std::uint32_t>(node), edges);
  return {first, last};
}

// Calls f(slot) for every slot `instruction` reads, operands named twice twice.
template <class F>
void for_each_read(Graph<double> const& graph, Instruction const& instruction, F&& f) {
  if (instruction.fused()) {
    f(instruction.a);
    f(instruction.b);
    f(instruction.c);
    return;
  }
  for (std::size_t operand : operands(graph.edges, instruction.target)) f(operand);
}

// Block `block` (0 values, 1 first derivatives, 2 second derivatives) of `results`.
std::span<std::uint32_t const> result_block(Graph<double> const& graph, std::size_t block);

// Snapshots the nodes of `arena` that `blocks` (arena indices) need into the
// program computing them; `contract` allows fused instructions. Costs what
// those nodes hold, plus a bit per arena node.
Graph<double> make_graph(Builder<double> const& arena, ResultBlocks blocks, ColumnColoring coloring,
                         SparsePattern pattern, bool contract);

// The slot of arena node `node`, which `graph` must keep (a result, or a node one needs).
std::uint32_t slot_of(Graph<double> const& graph, std::uint32_t node);

// The operand relation of `nodes`, numbered as they are.
GraphEdges operand_edges(std::span<Node const> nodes);

// The fused instruction that can evaluate `node`, if it is an `add` of a product
// (or of a negated product) and an addend. Operand 0 is tried as the product first.
std::optional<Instruction> match_fma(Graph<double> const& graph, std::uint32_t node);

}  // namespace zuv::rt
