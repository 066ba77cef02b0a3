// Points travel as columns: one array per input or output, one value per point.
#pragma once

#include <array>
#include <span>

namespace zuv::rt {

// One column per input of a program: its symbols in symbol order, then its seeds.
using InputColumns = std::span<double const* const>;

// The output columns of the value, first-derivative and second-derivative
// blocks, in the order of the program's results; an empty block is an empty span.
using OutputBlocks = std::array<std::span<double* const>, 3>;

}  // namespace zuv::rt
