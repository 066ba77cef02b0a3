// The immutable program of one want: a snapshot of the arena's nodes with their
// operand edges, the results in three blocks (values, first derivatives, second
// derivatives), the layout records of the derivative blocks, the symbol names,
// the live nodes and the instruction list that evaluates the results. Both the
// module, which makes it from an arena (make_graph.h), and the runtime
// library, which compiles it, read it.
//
// Instructions, ascending by `target`; each reads only targets of earlier ones:
//   node instruction   a, b, c all `none`: evaluate node `target` by its operation.
//   fused instruction  `target` is an `add` node: slots[c] + slots[a] * slots[b],
//                      or slots[c] - slots[a] * slots[b] when `negate`, rounded once.
// With `contract`, x*y + z, z + x*y and z + -(x*y) become fused instructions; a
// `mul` or `neg` used only inside such patterns gets no instruction of its own.
//
// Node indices are the arena's. The graph holds all that evaluation needs (the
// operands are in `edges`), so evaluating never reads the arena, which another
// want may be growing at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "zuv/rt/coloring.h"
#include "zuv/rt/graph_edges.h"
#include "zuv/rt/ops.h"
#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// An arena node without its operands.
struct GraphNode {
  Op op = Op::constant;
  double value = 0.0;      // the constant of a `constant` node, else 0.0
  std::uint32_t slot = 0;  // symbol index of a `var`, seed index of a `seed`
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

// The operands of `node`, in operand order.
inline std::span<std::size_t const> operands(GraphEdges const& edges, std::size_t node) {
  auto const [first, last] = boost::adjacent_vertices(node, edges);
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

// Whether `instruction` calls the C library: fused instructions never do.
inline bool calls_library(Graph<double> const& graph, Instruction const& instruction) {
  return !instruction.fused() && calls_library(graph.nodes[instruction.target].op);
}

}  // namespace zuv::rt
