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

// The rules of each operation: one run of the table, found without a scan.
struct Group {
  std::uint8_t begin = 0;
  std::uint8_t end = 0;
};
constexpr std::array<Group, op_count> groups = [] {
  std::array<Group, op_count> g{};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    Group& group = g[static_cast<std::size_t>(rules[i].op)];
    if (group.begin == group.end) group.begin = static_cast<std::uint8_t>(i);
    group.end = static_cast<std::uint8_t>(i + 1);
  }
  return g;
}();
static_assert([] {
  for (std::size_t op = 0; op < op_count; ++op) {
    for (std::size_t i = groups[op].begin; i < groups[op].end; ++i) {
      if (static_cast<std::size_t>(rules[i].op) != op) return false;
    }
  }
  return true;
}(), "the rules of one operation stand together");

Plan constant(double value) { return Plan{.node = Node{.op = Op::constant, .value = value}}; }
Plan existing(std::uint32_t node) { return Plan{.found = node, .node = {}}; }

std::uint32_t carry_out(Builder<double>& arena, Plan const& p) { return p.found != none ? p.found : arena.intern(p.node); }

Ref ref(Builder<double> const& arena, std::uint32_t i) { return Ref{i, i == none ? nullptr : &arena.nodes[i]}; }

// Compared as doubles: -0 is the constant 0, a NaN is never the constant of anything.
bool is_constant(Ref r, double v) { return r.node != nullptr && r.node->op == Op::constant && r.node->value == v; }

bool is_op(Ref r, Op op) { return r.node != nullptr && r.node->op == op; }

bool holds(When when, Ref a, Ref b) {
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

Plan result(Then then, Ref a, Ref b) {
  switch (then) {
    case Then::zero: return constant(0.0);
    case Then::one: return constant(1.0);
    case Then::a: return existing(a.index);
    case Then::b: return existing(b.index);
    case Then::a_of_a: return existing(a.node->a);
    case Then::a_of_b: return existing(b.node->a);
    case Then::square_of_a: return plan(Op::mul, a, a);
  }
  return existing(none);
}

bool commutative(Op op) {
  return op == Op::add || op == Op::mul || op == Op::hypot || op == Op::max || op == Op::min;
}

// Folding, then the rule table, as in `simplify`.
std::optional<Plan> simplified(Op op, Ref a, Ref b) {
  if (is_op(a, Op::constant)) {
    double const x = a.node->value;
    if (arity(op) == 1) return constant(fold_unary(op, x));
    if (is_op(b, Op::constant)) return constant(fold_binary(op, x, b.node->value));
  }
  Group const group = groups[static_cast<std::size_t>(op)];
  for (std::size_t i = group.begin; i < group.end; ++i) {
    if (holds(rules[i].when, a, b)) return result(rules[i].then, a, b);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> simplify(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b) {
  if (auto const p = simplified(op, ref(arena, a), ref(arena, b))) return carry_out(arena, *p);
  return std::nullopt;
}

Plan plan(Op op, Ref a, Ref b, Ref c) {
  if (c.index != none) {
    if (b.index == c.index) return existing(b.index);
    if (is_op(a, Op::constant)) return existing(a.node->value == 0.0 ? c.index : b.index);  // NaN counts as true
    return Plan{.node = Node{.op = op, .a = a.index, .b = b.index, .c = c.index}};
  }
  if (auto const p = simplified(op, a, b)) return *p;
  if (commutative(op) && b.index != none && b.index < a.index) std::swap(a, b);
  return Plan{.node = Node{.op = op, .a = a.index, .b = b.index}};
}

Plan plan(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return plan(op, ref(arena, a), ref(arena, b), ref(arena, c));
}

std::uint32_t make(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return carry_out(arena, plan(arena, op, a, b, c));
}

}  // namespace zuv::rt
