// The batched interpreter: a want's program over many points, 8 at a time.
// Each instruction runs on 8 lanes of consecutive points before the next one;
// every lane computes exactly what interpret_one computes for its point.
#pragma once

#include <cstddef>

#include "zuv/rt/columns.h"
#include "zuv/rt/graph.h"

namespace zuv::rt {

// Evaluates points [0, count) of `inputs` (graph.input_count() columns) into
// `outputs`; output i of a block is written when the block's span has a column i.
// Fewer than 8 points go one by one through interpret_point. Uses this thread's
// buffers; allocates only while they grow.
void interpret_batch(Graph<double> const& graph, InputColumns inputs, OutputBlocks const& outputs,
                     std::size_t count);

}  // namespace zuv::rt
