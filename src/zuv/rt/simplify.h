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

// An operand as planning sees it: its index and its node, which may be one
// that a bulk loop has planned but not made yet, at the index it expects it
// to get. Index `none`: absent.
struct Ref {
  std::uint32_t index = none;
  Node const* node = nullptr;
};
// `plan` over operands given by reference: the same rules, reading nothing
// but the referenced nodes.
Plan plan(Op op, Ref a, Ref b = {}, Ref c = {});

// The nodes one element of a bulk loop makes, in order, for planning ahead:
// each an operation over the element's inputs (0 to 2) or over the results
// of earlier steps (3 onwards); -1 for none. Only a forecast: the element is
// built by the value operations all the same, and a forecast that turns out
// wrong costs a cache miss, never a different node.
struct Step {
  Op op = Op::constant;
  std::array<std::int8_t, 3> operands{-1, -1, -1};
};
struct Steps {
  std::array<Step, 4> steps{};
  std::uint8_t count = 0;
};
inline constexpr std::int8_t step_result = 3;  // operand 3 + s: the result of step s

}  // namespace zuv::rt
