#include "zuv/rt/simplify.h"

#include <array>
#include <utility>

#include "zuv/rt/fold.h"

namespace zuv::rt {

namespace {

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
constexpr std::array<Rule, 15> rules{{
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

constexpr std::array<Group, op_count> groups = [] {
  std::array<Group, op_count> out{};
  for (std::size_t i = rules.size(); i-- > 0;) {
    Group& g = out[static_cast<std::size_t>(rules[i].op)];
    if (g.end == 0) g.end = static_cast<std::uint8_t>(i + 1);
    g.begin = static_cast<std::uint8_t>(i);
  }
  return out;
}();

Plan constant(double value) { return Plan{.node = Node{.op = Op::constant, .value = value}}; }
Plan existing(std::uint32_t node) { return Plan{.found = node, .node = {}}; }

std::uint32_t carry_out(Builder<double>& arena, Plan const& p) { return p.found != none ? p.found : arena.intern(p.node); }

// Compared as doubles: -0 is the constant 0, a NaN is never the constant of anything.
bool is_constant(OperandNode x, double v) { return x.node && x.node->op == Op::constant && x.node->value == v; }

bool is_op(OperandNode x, Op op) { return x.node && x.node->op == op; }

bool holds(When when, OperandNode a, OperandNode b) {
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

Plan result(Then then, OperandNode a, OperandNode b) {
  switch (then) {
    case Then::zero: return constant(0.0);
    case Then::one: return constant(1.0);
    case Then::a: return existing(a.index);
    case Then::b: return existing(b.index);
    case Then::a_of_a: return existing(a.node->a);
    case Then::a_of_b: return existing(b.node->a);
    case Then::square_of_a: return plan(Op::mul, a, a, none);
  }
  return existing(none);
}

bool commutative(Op op) {
  return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

// Folding, then the rule table, as in `simplify`.
std::optional<Plan> simplified(Op op, OperandNode a, OperandNode b) {
  if (is_op(a, Op::constant)) {
    double const x = a.node->value;
    if (arity(op) == 1) return constant(fold_unary(op, x));
    if (is_op(b, Op::constant)) return constant(fold_binary(op, x, b.node->value));
  }
  Group const g = groups[static_cast<std::size_t>(op)];
  for (std::size_t i = g.begin; i < g.end; ++i) {
    if (holds(rules[i].when, a, b)) return result(rules[i].then, a, b);
  }
  return std::nullopt;
}

OperandNode operand(Builder<double> const& arena, std::uint32_t i) {
  return OperandNode{i, i == none ? nullptr : &arena.nodes[i]};
}

}  // namespace

std::optional<std::uint32_t> simplify(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b) {
  if (auto const p = simplified(op, operand(arena, a), operand(arena, b))) return carry_out(arena, *p);
  return std::nullopt;
}

Plan plan(Op op, OperandNode a, OperandNode b, std::uint32_t c) {
  if (c != none) {
    if (b.index == c) return existing(b.index);
    if (is_op(a, Op::constant)) return existing(a.node->value == 0.0 ? c : b.index);  // NaN counts as true
    return Plan{.node = Node{.op = op, .a = a.index, .b = b.index, .c = c}};
  }
  if (auto const p = simplified(op, a, b)) return *p;
  std::uint32_t x = a.index;
  std::uint32_t y = b.index;
  if (commutative(op) && y != none && y < x) std::swap(x, y);
  return Plan{.node = Node{.op = op, .a = x, .b = y}};
}

Plan plan(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return plan(op, operand(arena, a), operand(arena, b), c);
}

std::uint32_t make(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return carry_out(arena, plan(arena, op, a, b, c));
}

}  // namespace zuv::rt
