// The scalar interpreter: a want's program evaluated at one point. It is the
// reference for every other way of evaluating (batched, incremental, compiled):
// each operation means what fold.h says, and a fused instruction is one std::fma.
//
// Only the Graph is read, never the arena, so evaluation may run without the
// GIL while other code appends nodes to the arena.
#pragma once

#include <cstddef>
#include <span>

#include "zuv/rt/columns.h"
#include "zuv/rt/graph.h"

namespace zuv::rt {

// Runs `instructions` (the graph's list or a part of it, in order) at `point`,
// which holds graph.input_count() values, writing slots[target] of each.
// `slots` has room for graph.nodes.size() values; entries no instruction writes keep theirs.
void interpret_one(Graph<double> const& graph, double const* point, std::span<Instruction const> instructions,
                   double* slots);

// Evaluates point `index` of `inputs` (one column per input) and writes that
// point of every output column. Uses this thread's buffers; allocates only while they grow.
void interpret_point(Graph<double> const& graph, InputColumns inputs, OutputBlocks const& outputs,
                     std::size_t index);

}  // namespace zuv::rt
