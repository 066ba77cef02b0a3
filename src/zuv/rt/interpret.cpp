#include "zuv/rt/interpret.h"
#include "zuv/rt/make_graph.h"

#include <algorithm>
#include <vector>

#include "zuv/rt/clones.h"
#include "zuv/rt/interpret_step.h"
#include "zuv/rt/thread_buffer.h"

namespace zuv::rt {

// Built twice and chosen when the library loads: where AVX2 and FMA exist, a
// fused instruction is one hardware FMA rather than a call into the C library.
// Both are correctly rounded, so the values are the same either way.
ZUV_FMA_CLONES void interpret_one(Graph<double> const& graph, double const* point,
                                  std::span<Instruction const> instructions, double* slots) {
  for (Instruction const& instruction : instructions) interpret_step(graph, point, instruction, slots);
}

namespace {

thread_local std::vector<double> point_buffer;
thread_local std::vector<double> slot_buffer;

}  // namespace

void interpret_point(Graph<double> const& graph, InputColumns inputs, OutputBlocks const& outputs,
                     std::size_t index) {
  double* const point = grown(point_buffer, inputs.size());
  double* const slots = grown(slot_buffer, graph.nodes.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) point[k] = inputs[k][index];
  interpret_one(graph, point, graph.instructions, slots);
  for (std::size_t b = 0; b < outputs.size(); ++b) {
    auto const nodes = result_block(graph, b);
    std::size_t const count = std::min(nodes.size(), outputs[b].size());
    for (std::size_t i = 0; i < count; ++i) outputs[b][i][index] = slots[nodes[i]];
  }
}

}  // namespace zuv::rt
