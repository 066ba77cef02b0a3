// Dense first derivatives from a program's sparse first-derivative block.
#pragma once

#include <cstddef>
#include <span>

#include "zuv/rt/sparse_pattern.h"

namespace zuv::rt {

// raw[e * points + p] is entry e at point p; dense[(row * columns + column) *
// points + p] receives it, where entry e sits in `row` at column col[e].
// Entries the pattern does not name are zero.
void expand_jacobian(SparsePattern const& pattern, std::span<double const> raw, std::size_t points,
                     std::span<double> dense);

}  // namespace zuv::rt
