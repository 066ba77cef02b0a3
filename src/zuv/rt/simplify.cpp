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

Plan constant(double value) { return Plan{.node = Node{.op = Op::constant, .value = value}}; }
Plan existing(std::uint32_t node) { return Plan{.found = node, .node = {}}; }

std::uint32_t carry_out(Builder<double>& arena, Plan const& p) { return p.found != none ? p.found : arena.intern(p.node); }

// Compared as doubles: -0 is the constant 0, a NaN is never the constant of anything.
bool is_constant(Builder<double> const& arena, std::uint32_t i, double v) {
  return i != none && arena.nodes[i].op == Op::constant && arena.nodes[i].value == v;
}

bool is_op(Builder<double> const& arena, std::uint32_t i, Op op) { return i != none && arena.nodes[i].op == op; }

bool holds(Builder<double> const& arena, When when, std::uint32_t a, std::uint32_t b) {
  switch (when) {
    case When::a_is_0: return is_constant(arena, a, 0.0);
    case When::b_is_0: return is_constant(arena, b, 0.0);
    case When::a_is_1: return is_constant(arena, a, 1.0);
    case When::b_is_1: return is_constant(arena, b, 1.0);
    case When::b_is_2: return is_constant(arena, b, 2.0);
    case When::a_is_b: return a == b;
    case When::a_is_quotient_by_b: return is_op(arena, a, Op::div) && arena.nodes[a].b == b;
    case When::b_is_quotient_by_a: return is_op(arena, b, Op::div) && arena.nodes[b].b == a;
    case When::a_is_neg: return is_op(arena, a, Op::neg);
  }
  return false;
}

Plan result(Builder<double> const& arena, Then then, std::uint32_t a, std::uint32_t b) {
  switch (then) {
    case Then::zero: return constant(0.0);
    case Then::one: return constant(1.0);
    case Then::a: return existing(a);
    case Then::b: return existing(b);
    case Then::a_of_a: return existing(arena.nodes[a].a);
    case Then::a_of_b: return existing(arena.nodes[b].a);
    case Then::square_of_a: return plan(arena, Op::mul, a, a);
  }
  return existing(none);
}

bool commutative(Op op) {
  return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

// Folding, then the rule table, as in `simplify`.
std::optional<Plan> simplified(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b) {
  if (is_op(arena, a, Op::constant)) {
    double const x = arena.nodes[a].value;
    if (arity(op) == 1) return constant(fold_unary(op, x));
    if (is_op(arena, b, Op::constant)) return constant(fold_binary(op, x, arena.nodes[b].value));
  }
  for (Rule const& rule : rules) {
    if (rule.op == op && holds(arena, rule.when, a, b)) return result(arena, rule.then, a, b);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> simplify(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b) {
  if (auto const p = simplified(arena, op, a, b)) return carry_out(arena, *p);
  return std::nullopt;
}

Plan plan(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (c != none) {
    if (b == c) return existing(b);
    if (is_op(arena, a, Op::constant)) return existing(arena.nodes[a].value == 0.0 ? c : b);  // NaN counts as true
    return Plan{.node = Node{.op = op, .a = a, .b = b, .c = c}};
  }
  if (auto const p = simplified(arena, op, a, b)) return *p;
  if (commutative(op) && b != none && b < a) std::swap(a, b);
  return Plan{.node = Node{.op = op, .a = a, .b = b}};
}

std::uint32_t make(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return carry_out(arena, plan(arena, op, a, b, c));
}

}  // namespace zuv::rt
