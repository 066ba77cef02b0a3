// Node construction on one arena: every operation node enters an arena
// through `make`, which folds constants, applies the rule table, puts the
// operands of commutative operations in order and only then interns.
//
// The rules hold whatever the other operand evaluates to later: x * 0 is 0
// even where x turns out infinite or NaN, x / x is 1 even where x is 0. When
// both operands are constants folding comes first, so IEEE wins there
// (0 * NaN folds to NaN). No pass ever rewrites a graph afterwards.
#pragma once

#include <array>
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

// What `make` would do, touching nothing: return a node it has already
// (`found`), or intern `node`. Bulk loops plan an element ahead to prefetch
// where its node will be looked up.
struct Plan {
  std::uint32_t found = none;
  Node node;
};
Plan plan(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b = none, std::uint32_t c = none);

// The node one step of a bulk loop usually makes first: `op` over the step's
// operands at `operands` (-1 for none); `op` constant when none is known.
// Loops plan it a few steps ahead and prefetch the bucket where it will be
// looked up, which is otherwise a cache miss for every new node.
struct Lead {
  Op op = Op::constant;
  std::array<std::int8_t, 3> operands{-1, -1, -1};
};

}  // namespace zuv::rt
