// Node construction on one arena: every operation node enters an arena
// through `make`, which folds constants, applies the rule table, puts the
// operands of commutative operations in order and only then interns.
//
// The rules hold whatever the other operand evaluates to later: x * 0 is 0
// even where x turns out infinite or NaN, x / x is 1 even where x is 0. When
// both operands are constants folding comes first, so IEEE wins there
// (0 * NaN folds to NaN). No pass ever rewrites a graph afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "zuv/rt/builder.h"
#include "zuv/rt/ops.h"

namespace zuv::rt {

// Folding, then the first rule of `op`'s group that holds; nothing when none
// does. `b` is `none` for a unary operation.
std::optional<std::uint32_t> simplify(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b);

// The node for `op` over the operand nodes, simplified; absent operands are
// `none`. With `c` present the operation is select (a the condition).
std::uint32_t make(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b = none, std::uint32_t c = none);

}  // namespace zuv::rt
