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

// What `make` would do, touching nothing: return a node it has already
// (`found`), or intern `node`.
struct Plan {
  std::uint32_t found = none;
  Node node;
};
Plan plan(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b = none, std::uint32_t c = none);

// An operand's index and the node it stands for. Only the nodes of the
// first two operands are ever read, so bulk loops can plan a node over
// operands that are themselves only planned, not made yet.
struct OperandNode {
  std::uint32_t index = none;
  Node const* node = nullptr;  // null when `index` is none
};
Plan plan(Op op, OperandNode a, OperandNode b, std::uint32_t c);

}  // namespace zuv::rt
