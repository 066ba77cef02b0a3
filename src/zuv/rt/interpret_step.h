// One instruction of the scalar interpreter, inlined into every loop that runs
// instructions one point at a time (the whole list, or only the dirty ones), so
// that each loop compiled for a wider target gets its fused instructions as one
// hardware FMA instead of a call into the C library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zuv/rt/graph.h"
#include "zuv/rt/op_dispatch.h"

namespace zuv::rt {

// slots[instruction.target] at `point` (graph.input_count() values).
[[gnu::always_inline]] inline void interpret_step(Graph<double> const& graph, double const* point,
                                                  Instruction const& instruction, double* slots) {
  std::uint32_t const t = instruction.target;
  if (instruction.fused()) {
    double const a = slots[instruction.a];
    // c - a*b is fma(-a, b, c): negating a factor is exact.
    slots[t] = std::fma(instruction.negate ? -a : a, slots[instruction.b], slots[instruction.c]);
    return;
  }
  GraphNode const& node = graph.nodes[t];
  std::size_t const* const operand = operands(graph.edges, t).data();
  dispatch_op(node.op, Overloaded{
      [&](ConstantLeaf) { slots[t] = node.value; },
      [&](SymbolLeaf) { slots[t] = point[node.slot]; },
      [&](SeedLeaf) { slots[t] = point[graph.symbols.size() + node.slot]; },
      [&]<class F>(Unary<F> const& op) { slots[t] = op.f(slots[operand[0]]); },
      [&]<class F>(Binary<F> const& op) { slots[t] = op.f(slots[operand[0]], slots[operand[1]]); },
      [&]<class F>(Ternary<F> const& op) {
        slots[t] = op.f(slots[operand[0]], slots[operand[1]], slots[operand[2]]);
      },
  });
}

}  // namespace zuv::rt
