#include "zuv/rt/interpret_batch.h"
#include "zuv/rt/make_graph.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zuv/rt/clones.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/op_dispatch.h"
#include "zuv/rt/thread_buffer.h"

namespace zuv::rt {

namespace {

constexpr std::size_t width = 8;

// One value per lane; a node's lanes fill one cache line.
struct alignas(64) Lanes {
  double v[width];
};

thread_local std::vector<Lanes> lane_inputs;
thread_local std::vector<Lanes> lane_slots;

// The operands are copied out first: the target may not alias them, and the
// copies let every elementwise loop become vector instructions.
template <class F>
[[gnu::always_inline]] inline void lanewise(Lanes& t, Lanes const& x_in, F f) {
  Lanes const x = x_in;
  for (std::size_t j = 0; j < width; ++j) t.v[j] = f(x.v[j]);
}

template <class F>
[[gnu::always_inline]] inline void lanewise(Lanes& t, Lanes const& x_in, Lanes const& y_in, F f) {
  Lanes const x = x_in, y = y_in;
  for (std::size_t j = 0; j < width; ++j) t.v[j] = f(x.v[j], y.v[j]);
}

template <class F>
[[gnu::always_inline]] inline void lanewise(Lanes& t, Lanes const& x_in, Lanes const& y_in, Lanes const& z_in,
                                            F f) {
  Lanes const x = x_in, y = y_in, z = z_in;
  for (std::size_t j = 0; j < width; ++j) t.v[j] = f(x.v[j], y.v[j], z.v[j]);
}

// Built twice and chosen when the library loads: where AVX2 and FMA exist, the
// lanes go 4 at a time and a fused instruction is one vector FMA. The values are
// the same either way: every arithmetic instruction is correctly rounded, and
// the C library functions are called per lane in both.
ZUV_FMA_CLONES void run_block(Graph<double> const& graph, Lanes const* inputs, Lanes* slots) {
  Lanes const* const seeds = inputs + graph.symbols.size();
  for (Instruction const& instruction : graph.instructions) {
    Lanes& t = slots[instruction.target];
    if (instruction.fused()) {
      // One std::fma per lane; c - a*b negates a first, by its sign bit, as interpret_one does.
      Lanes a = slots[instruction.a];
      if (instruction.negate) lanewise(a, a, [](double x) { return -x; });
      lanewise(t, a, slots[instruction.b], slots[instruction.c],
               [](double x, double y, double z) { return std::fma(x, y, z); });
      continue;
    }
    GraphNode const& node = graph.nodes[instruction.target];
    std::size_t const* const operand = operands(graph.edges, instruction.target).data();
    dispatch_op(node.op, Overloaded{
        [&](ConstantLeaf) { std::fill_n(t.v, width, node.value); },
        [&](SymbolLeaf) { t = inputs[node.slot]; },
        [&](SeedLeaf) { t = seeds[node.slot]; },
        [&]<class F>(Unary<F> const& op) { lanewise(t, slots[operand[0]], op.f); },
        [&]<class F>(Binary<F> const& op) { lanewise(t, slots[operand[0]], slots[operand[1]], op.f); },
        [&]<class F>(Ternary<F> const& op) {
          lanewise(t, slots[operand[0]], slots[operand[1]], slots[operand[2]], op.f);
        },
    });
  }
}

// Lanes past the last valid point repeat it, so padded lanes compute ordinary values.
void gather(InputColumns inputs, std::size_t start, std::size_t valid, Lanes* lanes) {
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    double const* const column = inputs[k] + start;
    std::copy_n(column, valid, lanes[k].v);
    std::fill(lanes[k].v + valid, lanes[k].v + width, column[valid - 1]);
  }
}

void scatter(Graph<double> const& graph, Lanes const* slots, OutputBlocks const& outputs, std::size_t start,
             std::size_t valid) {
  for (std::size_t b = 0; b < outputs.size(); ++b) {
    auto const nodes = result_block(graph, b);
    std::size_t const count = std::min(nodes.size(), outputs[b].size());
    for (std::size_t i = 0; i < count; ++i) std::copy_n(slots[nodes[i]].v, valid, outputs[b][i] + start);
  }
}

}  // namespace

void interpret_batch(Graph<double> const& graph, InputColumns inputs, OutputBlocks const& outputs,
                     std::size_t count) {
  if (count < width) {
    for (std::size_t j = 0; j < count; ++j) interpret_point(graph, inputs, outputs, j);
    return;
  }
  Lanes* const lanes = grown(lane_inputs, inputs.size());
  Lanes* const slots = grown(lane_slots, graph.nodes.size());
  for (std::size_t start = 0; start < count; start += width) {
    std::size_t const valid = std::min(count - start, width);
    gather(inputs, start, valid, lanes);
    run_block(graph, lanes, slots);
    scatter(graph, slots, outputs, start, valid);
  }
}

}  // namespace zuv::rt
