// What the runtime library reads of a want's program: its nodes without their
// operands, the operand edges, the instructions and the results in three
// blocks. It borrows them from the program (Graph, which stays with the module
// because it is made from the arena), so it is valid while that program is.
//
// Instructions, ascending by `target`; each reads only targets of earlier ones:
//   node instruction   a, b, c all `none`: evaluate node `target` by its operation.
//   fused instruction  `target` is an `add` node: slots[c] + slots[a] * slots[b],
//                      or slots[c] - slots[a] * slots[b] when `negate`, rounded once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "zuv/rt/graph_edges.h"
#include "zuv/rt/ops.h"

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

struct ProgramView {
  std::span<GraphNode const> nodes;
  GraphEdges const& edges;
  std::span<std::uint32_t const> results;  // the three blocks, one after the other
  std::uint64_t value_count = 0;
  std::uint64_t partial_count = 0;
  std::uint64_t second_count = 0;
  std::uint64_t symbol_count = 0;
  std::uint64_t seed_count = 0;  // one past the largest seed an instruction reads
  std::span<Instruction const> instructions;

  // Symbols in symbol order, then seeds in seed order.
  std::uint64_t input_count() const { return symbol_count + seed_count; }
};

// The operands of `node`, in operand order.
inline std::span<std::size_t const> operands(GraphEdges const& edges, std::size_t node) {
  auto const [first, last] = boost::adjacent_vertices(node, edges);
  return {first, last};
}

// Calls f(slot) for every slot `instruction` reads, operands named twice twice;
// `program` is a Graph or a ProgramView.
template <class Program, class F>
void for_each_read(Program const& program, Instruction const& instruction, F&& f) {
  if (instruction.fused()) {
    f(instruction.a);
    f(instruction.b);
    f(instruction.c);
    return;
  }
  for (std::size_t operand : operands(program.edges, instruction.target)) f(operand);
}

}  // namespace zuv::rt
