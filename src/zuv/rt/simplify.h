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
#include <utility>

#include "zuv/rt/builder.h"
#include "zuv/rt/fold.h"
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
// `plan` over such operands: the existing node make would return, or none
// with the node it would intern written to `node`.
inline std::uint32_t plan(Op op, OperandNode a, OperandNode b, std::uint32_t c, Node& node);

// The rule table and the planning step, here to be inlined in bulk loops.
namespace detail {

enum class When : std::uint8_t {
  a_is_0,
  b_is_0,
  a_is_1,
  b_is_1,
  b_is_2,
  a_is_b,
  a_is_quotient_by_b,  // node a is a div whose divisor is b
  b_is_quotient_by_a,  // node b is a div whose divisor is a
  a_is_neg,
};

enum class Then : std::uint8_t {
  zero,         // the constant 0.0
  one,          // the constant 1.0
  a,
  b,
  a_of_a,       // the first operand of node a
  a_of_b,       // the first operand of node b
  square_of_a,  // make(mul, a, a)
};

struct Rule {
  Op op;
  When when;
  Then then;
};

// Scanned in order; the first rule of the operation's group that holds decides.
inline constexpr std::array<Rule, 15> rules{{
    {Op::mul, When::a_is_0, Then::zero},  // 1: even where b is later inf or NaN
    {Op::mul, When::b_is_0, Then::zero},  // 2
    {Op::mul, When::a_is_1, Then::b},     // 3
    {Op::mul, When::b_is_1, Then::a},     // 4
    {Op::mul, When::a_is_quotient_by_b, Then::a_of_a},  // 5: (x / y) * y is x, even where y is later 0
    {Op::mul, When::b_is_quotient_by_a, Then::a_of_b},  // 6: y * (x / y), the same
    {Op::add, When::a_is_0, Then::b},     // 7
    {Op::add, When::b_is_0, Then::a},     // 8
    {Op::div, When::a_is_b, Then::one},   // 9: even where x is later 0
    {Op::div, When::a_is_0, Then::zero},  // 10: even where b is later 0
    {Op::div, When::b_is_1, Then::a},     // 11
    {Op::pow, When::b_is_0, Then::one},   // 12
    {Op::pow, When::b_is_1, Then::a},     // 13
    {Op::pow, When::b_is_2, Then::square_of_a},  // 14: x * x is exact and cheap, and its derivative needs no pow
    {Op::neg, When::a_is_neg, Then::a_of_a},     // 15
}};

// Each operation's rules stand together in the table: where its group
// starts and ends, so that a node scans only its own.
struct Group {
  std::uint8_t begin = 0;
  std::uint8_t end = 0;
};

inline constexpr std::array<Group, op_count> groups = [] {
  std::array<Group, op_count> out{};
  for (std::size_t i = rules.size(); i-- > 0;) {
    Group& g = out[static_cast<std::size_t>(rules[i].op)];
    if (g.end == 0) g.end = static_cast<std::uint8_t>(i + 1);
    g.begin = static_cast<std::uint8_t>(i);
  }
  return out;
}();

// What a rule asks of the operands before anything else: one of them of
// some operation (`ops`, a bit per Op), or the two the same node.
struct Needs {
  std::uint64_t ops = 0;
  bool same = false;
};
static_assert(op_count <= 64);

constexpr std::uint64_t bit(Op op) { return std::uint64_t{1} << static_cast<unsigned>(op); }

constexpr Needs needs(When when) {
  switch (when) {
    case When::a_is_0:
    case When::b_is_0:
    case When::a_is_1:
    case When::b_is_1:
    case When::b_is_2: return {bit(Op::constant)};
    case When::a_is_b: return {0, true};
    case When::a_is_quotient_by_b:
    case When::b_is_quotient_by_a: return {bit(Op::div)};
    case When::a_is_neg: return {bit(Op::neg)};
  }
  return {};
}

// Per operation, what any rule of its group asks: where the operands offer
// none of it, no rule holds and the scan is skipped.
inline constexpr std::array<Needs, op_count> group_needs = [] {
  std::array<Needs, op_count> out{};
  for (Rule const& r : rules) {
    Needs& n = out[static_cast<std::size_t>(r.op)];
    n.ops |= needs(r.when).ops;
    n.same = n.same || needs(r.when).same;
  }
  return out;
}();

inline bool offers(OperandNode x, std::uint64_t ops) { return x.node && (ops & bit(x.node->op)) != 0; }

// Outcomes write the node to intern into `node` and give none, or give the
// existing node.
inline std::uint32_t constant(double value, Node& node) {
  node = constant_node(value);
  return none;
}

// Compared as doubles: -0 is the constant 0, a NaN is never the constant of anything.
inline bool is_constant(OperandNode x, double v) { return x.node && x.node->op == Op::constant && x.node->value == v; }

inline bool is_op(OperandNode x, Op op) { return x.node && x.node->op == op; }

inline bool holds(When when, OperandNode a, OperandNode b) {
  switch (when) {
    case When::a_is_0: return is_constant(a, 0.0);
    case When::b_is_0: return is_constant(b, 0.0);
    case When::a_is_1: return is_constant(a, 1.0);
    case When::b_is_1: return is_constant(b, 1.0);
    case When::b_is_2: return is_constant(b, 2.0);
    case When::a_is_b: return a.index == b.index;
    case When::a_is_quotient_by_b: return is_op(a, Op::div) && a.node->b == b.index;
    case When::b_is_quotient_by_a: return is_op(b, Op::div) && b.node->b == a.index;
    case When::a_is_neg: return is_op(a, Op::neg);
  }
  return false;
}

inline std::uint32_t result(Then then, OperandNode a, OperandNode b, Node& node) {
  switch (then) {
    case Then::zero: return constant(0.0, node);
    case Then::one: return constant(1.0, node);
    case Then::a: return a.index;
    case Then::b: return b.index;
    case Then::a_of_a: return a.node->a;
    case Then::a_of_b: return b.node->a;
    case Then::square_of_a: return plan(Op::mul, a, a, none, node);
  }
  return none;
}

// Folding, then the rule table, as in `simplify`: whether either decides,
// with the outcome in `found` and `node`.
inline bool simplified(Op op, OperandNode a, OperandNode b, std::uint32_t& found, Node& node) {
  if (is_op(a, Op::constant)) {
    double const x = a.node->value;
    if (arity(op) == 1) return (found = constant(fold_unary(op, x), node)), true;
    if (is_op(b, Op::constant)) return (found = constant(fold_binary(op, x, b.node->value), node)), true;
  }
  Needs const w = group_needs[static_cast<std::size_t>(op)];
  if (!offers(a, w.ops) && !offers(b, w.ops) && !(w.same && a.index == b.index)) return false;
  Group const g = groups[static_cast<std::size_t>(op)];
  for (std::size_t i = g.begin; i < g.end; ++i) {
    if (holds(rules[i].when, a, b)) return (found = result(rules[i].then, a, b, node)), true;
  }
  return false;
}

}  // namespace detail

inline std::uint32_t plan(Op op, OperandNode a, OperandNode b, std::uint32_t c, Node& node) {
  if (c != none) {
    if (b.index == c) return b.index;
    if (detail::is_op(a, Op::constant)) return a.node->value == 0.0 ? c : b.index;  // NaN counts as true
    node = Node{.op = op, .a = a.index, .b = b.index, .c = c};
    return none;
  }
  std::uint32_t found = none;
  if (detail::simplified(op, a, b, found, node)) return found;
  std::uint32_t x = a.index;
  std::uint32_t y = b.index;
  if (commutative(op) && y != none && y < x) std::swap(x, y);
  node = Node{.op = op, .a = x, .b = y};
  return none;
}

}  // namespace zuv::rt
