#include "zuv/rt/interpret.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zuv/rt/op_dispatch.h"

namespace zuv::rt {

void interpret_one(Graph<double> const& graph, double const* point, std::span<Instruction const> instructions,
                   double* slots) {
  double const* const seeds = point + graph.symbols.size();
  for (Instruction const& instruction : instructions) {
    std::uint32_t const t = instruction.target;
    if (instruction.fused()) {
      double const a = slots[instruction.a];
      // c - a*b is fma(-a, b, c): negating a factor is exact.
      slots[t] = std::fma(instruction.negate ? -a : a, slots[instruction.b], slots[instruction.c]);
      continue;
    }
    GraphNode const& node = graph.nodes[t];
    std::size_t const* const operand = operands(graph.edges, t).data();
    dispatch_op(node.op, Overloaded{
        [&](ConstantLeaf) { slots[t] = node.value; },
        [&](SymbolLeaf) { slots[t] = point[node.slot]; },
        [&](SeedLeaf) { slots[t] = seeds[node.slot]; },
        [&]<class F>(Unary<F> const& op) { slots[t] = op.f(slots[operand[0]]); },
        [&]<class F>(Binary<F> const& op) { slots[t] = op.f(slots[operand[0]], slots[operand[1]]); },
        [&]<class F>(Ternary<F> const& op) {
          slots[t] = op.f(slots[operand[0]], slots[operand[1]], slots[operand[2]]);
        },
    });
  }
}

namespace {

thread_local std::vector<double> point_buffer;
thread_local std::vector<double> slot_buffer;

void grow(std::vector<double>& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

}  // namespace

void interpret_point(Graph<double> const& graph, InputColumns inputs, OutputBlocks const& outputs,
                     std::size_t index) {
  grow(point_buffer, inputs.size());
  grow(slot_buffer, graph.nodes.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) point_buffer[k] = inputs[k][index];
  interpret_one(graph, point_buffer.data(), graph.instructions, slot_buffer.data());
  for (std::size_t b = 0; b < outputs.size(); ++b) {
    auto const nodes = result_block(graph, b);
    std::size_t const count = std::min(nodes.size(), outputs[b].size());
    for (std::size_t i = 0; i < count; ++i) outputs[b][i][index] = slot_buffer[nodes[i]];
  }
}

}  // namespace zuv::rt
