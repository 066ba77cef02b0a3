// Points travel as columns: one array per input or output, one value per point.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace zuv::rt {

// One column per input of a program: its symbols in symbol order, then its seeds.
using InputColumns = std::span<double const* const>;

// The output columns of the value, first-derivative and second-derivative
// blocks, in the order of the program's results; an empty block is an empty span.
using OutputBlocks = std::array<std::span<double* const>, 3>;

// Cells of a dense result that no output column writes: `count` columns of the
// call's points, one after the other from `first`. They are zeroed beside the
// evaluation, block by block, so that the thread writing a block's results
// also clears (and first touches) its share of them.
struct ZeroCells {
  double* first = nullptr;
  std::size_t count = 0;
};
using ZeroRuns = std::span<ZeroCells const>;

}  // namespace zuv::rt
