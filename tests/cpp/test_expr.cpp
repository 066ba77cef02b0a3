/*
 * Checks the simplifications that make applies before it interns a node, and the Expr layer that
 * lets bare numbers, arena nodes and refusals meet in one operation. The first tests call make on
 * node indices and compare the index returned and the number of nodes afterwards; that works
 * because equal nodes share one index. The later tests go through unary_expr, binary_expr,
 * subtract_expr and select_expr, which first settle what kind of operands they have. The Arena
 * fixture starts each of its tests with the same five nodes in a fixed order, and the expectations
 * on operand order lean on it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zuv/rt/expr.h"

namespace zuv::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Arena : ::testing::Test {
  // Members initialise in declaration order, so arena has to stand first, and x, y, zero, one and
  // two become nodes 0 to 4. Tests of operand order rely on these indices.
  Builder<double> arena;
  std::uint32_t x = arena.intern_symbol("x");
  std::uint32_t y = arena.intern_symbol("y");
  std::uint32_t zero = constant(0.0);
  std::uint32_t one = constant(1.0);
  std::uint32_t two = constant(2.0);

  std::uint32_t constant(double v) { return arena.intern(Node{.op = Op::constant, .value = v}); }
  Node const& node(std::uint32_t i) const { return arena.nodes[i]; }
  Expr at(std::uint32_t i) { return Expr::at(&arena, i); }
};

TEST_F(Arena, EachRule) {
  // Operands are interned before the loop takes its node counts, so a growth seen there can come
  // only from the make under test.
  std::uint32_t const quotient = make(arena, Op::div, x, y);
  std::uint32_t const negated = make(arena, Op::neg, x);
  std::uint32_t const minus_zero = constant(-0.0);
  struct Case {
    int rule;
    Op op;
    std::uint32_t a, b, expected;
  };
  // A zero of either sign matches: x * -0.0 gives the node of 0.0, and -0.0 + x gives x.
  Case const cases[] = {
      {1, Op::mul, zero, x, zero},          {2, Op::mul, x, zero, zero},
      {2, Op::mul, x, minus_zero, zero},    {3, Op::mul, one, x, x},
      {4, Op::mul, x, one, x},              {5, Op::mul, quotient, y, x},
      {6, Op::mul, y, quotient, x},         {7, Op::add, zero, x, x},
      {7, Op::add, minus_zero, x, x},       {8, Op::add, x, zero, x},
      {9, Op::div, x, x, one},              {10, Op::div, zero, x, zero},
      {11, Op::div, x, one, x},             {12, Op::pow, x, zero, one},
      {13, Op::pow, x, one, x},             {15, Op::neg, negated, none, x},
  };
  for (Case const& c : cases) {
    auto const nodes = arena.nodes.size();
    EXPECT_EQ(make(arena, c.op, c.a, c.b), c.expected) << "rule " << c.rule;
    EXPECT_EQ(arena.nodes.size(), nodes) << "rule " << c.rule;
  }
}

TEST_F(Arena, SquareBecomesProduct) {
  std::uint32_t const square = make(arena, Op::pow, x, two);
  EXPECT_EQ(node(square).op, Op::mul);
  EXPECT_EQ(node(square).a, x);
  EXPECT_EQ(node(square).b, x);
  // Only a constant exponent 2 is squared; a base of 2 stays a power.
  std::uint32_t const power = make(arena, Op::pow, two, x);
  EXPECT_EQ(node(power).op, Op::pow);
  EXPECT_EQ(node(power).a, two);
}

TEST_F(Arena, FirstRuleInScanOrderWins) {
  // Rule 1 (0 * b is 0) and rule 6 (y * (x / y) is x) both hold.
  std::uint32_t const by_zero = make(arena, Op::div, x, zero);
  // The quotient must survive as a div, or the product below would no longer match both rules.
  // Were rule 6 tried first, 0 * (x / 0) would give x instead of zero.
  ASSERT_EQ(node(by_zero).op, Op::div);
  EXPECT_EQ(make(arena, Op::mul, zero, by_zero), zero);
}

TEST_F(Arena, RulesNeedExactConstants) {
  std::uint32_t const not_a_number = constant(nan);
  // NaN equals neither 0 nor 1, so no rule for mul applies. In the same way 1e-300 is tiny but not
  // zero, and its sum with x is kept.
  std::uint32_t const product = make(arena, Op::mul, not_a_number, x);
  EXPECT_EQ(node(product).op, Op::mul);
  EXPECT_EQ(node(make(arena, Op::add, x, constant(1e-300))).op, Op::add);
  // x - x stays a sum: the rules never look through a negation of the other operand.
  std::uint32_t const difference = make(arena, Op::add, x, make(arena, Op::neg, x));
  EXPECT_EQ(node(difference).op, Op::add);
}

TEST_F(Arena, FoldingComesFirst) {
  // Two constants are evaluated before the rules are looked at: 0 * NaN gives NaN, where rule 1
  // would have returned zero.
  std::uint32_t const folded = make(arena, Op::mul, zero, constant(nan));
  EXPECT_EQ(node(folded).op, Op::constant);
  EXPECT_TRUE(std::isnan(node(folded).value));
  // A folded result is interned like any constant, so sin(0), 1 < 2 and 1 + 1 land on the nodes
  // zero, one and two that the fixture made; a true comparison is 1.0.
  EXPECT_EQ(make(arena, Op::sin, zero), zero);
  EXPECT_EQ(make(arena, Op::lt, one, two), one);
  EXPECT_EQ(make(arena, Op::add, one, one), two);
  std::uint32_t const minus_two = make(arena, Op::neg, two);
  EXPECT_EQ(node(minus_two).value, -2.0);
  // A constant beside a non-constant does not fold.
  EXPECT_EQ(node(make(arena, Op::atan2, two, x)).op, Op::atan2);
}

TEST_F(Arena, CommutativeOperandsInOrder) {
  for (Op op : {Op::add, Op::mul, Op::hypot, Op::max, Op::min}) {
    // x has the smaller index, so both calls end in the node (x, y).
    std::uint32_t const forward = make(arena, op, x, y);
    EXPECT_EQ(make(arena, op, y, x), forward) << info(op).name;
    EXPECT_EQ(node(forward).a, x);
    EXPECT_EQ(node(forward).b, y);
  }
  // Here the operands may not be exchanged: y stays on the left although its index is the larger
  // one, and the two orders are two nodes.
  for (Op op : {Op::div, Op::pow, Op::atan2, Op::lt, Op::le}) {
    std::uint32_t const backward = make(arena, op, y, x);
    EXPECT_NE(make(arena, op, x, y), backward) << info(op).name;
    EXPECT_EQ(node(backward).a, y);
  }
}

TEST(Make, SumOfSevenAndThree) {
  Builder<double> arena;
  // The symbols a to h take nodes 0 to 7, which makes 7 and 3 valid operands below.
  for (int i = 0; i < 8; ++i) arena.intern_symbol(std::string(1, static_cast<char>('a' + i)));
  std::uint32_t const sum = make(arena, Op::add, 7, 3);
  EXPECT_EQ(make(arena, Op::add, 3, 7), sum);
  EXPECT_EQ(arena.nodes[sum].a, 3u);
  EXPECT_EQ(arena.nodes[sum].b, 7u);
}

TEST_F(Arena, SelectShortcuts) {
  std::uint32_t const cond = make(arena, Op::lt, x, y);
  auto nodes = arena.nodes.size();
  EXPECT_EQ(make(arena, Op::select, cond, x, x), x);
  EXPECT_EQ(arena.nodes.size(), nodes);
  // A constant condition picks its branch at once. Only a zero of either sign counts as false, so
  // NaN and 2 both choose x.
  EXPECT_EQ(make(arena, Op::select, constant(nan), x, y), x);
  EXPECT_EQ(make(arena, Op::select, constant(-0.0), x, y), y);
  EXPECT_EQ(make(arena, Op::select, zero, x, y), y);
  EXPECT_EQ(make(arena, Op::select, two, x, y), x);
  // The count is taken afresh because the calls above interned constants of their own for the
  // condition.
  nodes = arena.nodes.size();
  std::uint32_t const chosen = make(arena, Op::select, cond, y, x);
  EXPECT_EQ(arena.nodes.size(), nodes + 1);
  // The branches keep their places.
  EXPECT_EQ(node(chosen).b, y);
  EXPECT_EQ(node(chosen).c, x);
}

// plan says what make does without touching the arena: the node make
// returns when it is an existing one, or else the node make interns. One
// case per kind of outcome: a rule's operand, a folded or rule-made constant,
// the square, canonical order, select's shortcuts and a new select.
TEST_F(Arena, PlanIsMakeWithoutInterning) {
  std::uint32_t const quotient = make(arena, Op::div, x, y);
  std::uint32_t const cond = make(arena, Op::lt, x, y);
  struct Case {
    Op op;
    std::uint32_t a, b, c;
  };
  Case const cases[] = {
      {Op::mul, one, x, none},  {Op::mul, quotient, y, none}, {Op::add, y, zero, none},   {Op::mul, zero, x, none},
      {Op::div, x, x, none},    {Op::add, two, two, none},    {Op::sin, two, none, none}, {Op::neg, one, none, none},
      {Op::pow, x, two, none},  {Op::pow, y, two, none},      {Op::mul, y, x, none},      {Op::atan2, y, x, none},
      {Op::cos, x, none, none}, {Op::select, cond, x, x},     {Op::select, zero, x, y},   {Op::select, cond, y, x},
  };
  for (Case const& c : cases) {
    std::size_t const before = arena.nodes.size();
    // plan has to run before make: once make has interned the node, plan would find it and the
    // branch for new nodes would go untested.
    Plan const p = plan(arena, c.op, c.a, c.b, c.c);
    EXPECT_EQ(arena.nodes.size(), before) << info(c.op).name;
    std::uint32_t const made = make(arena, c.op, c.a, c.b, c.c);
    // For y * x nothing exists yet, so found is none and p.node is already the ordered product (x,
    // y) that make then stores.
    if (p.found != none) {
      EXPECT_EQ(made, p.found) << info(c.op).name;
    } else {
      EXPECT_TRUE(same_node(arena.nodes[made], p.node)) << info(c.op).name;
      EXPECT_EQ(arena.find(p.node), made);
    }
  }
}

TEST(ExprValues, BareNumbersFold) {
  struct Case {
    Expr got;
    double expected;
  };
  // No operand belongs to an arena, so there is nowhere to intern a node, and each result is again
  // a bare number.
  Case const cases[] = {
      {binary_expr(Op::lt, Expr::number(1.0), Expr::number(2.0)), 1.0},
      {binary_expr(Op::add, Expr::number(1.0), Expr::number(2.0)), 3.0},
      {unary_expr(Op::sin, Expr::number(0.0)), 0.0},
      {subtract_expr(Expr::number(1.0), Expr::number(3.0)), -2.0},
      {select_expr(Expr::number(0.0), Expr::number(1.0), Expr::number(2.0)), 2.0},
      {select_expr(Expr::number(-0.0), Expr::number(1.0), Expr::number(2.0)), 2.0},
      {select_expr(Expr::number(nan), Expr::number(1.0), Expr::number(2.0)), 1.0},
  };
  for (Case const& c : cases) {
    EXPECT_TRUE(c.got.is_number());
    EXPECT_EQ(c.got.value, c.expected);
  }
  // NaN differs from itself, so this case cannot sit in the table. max passes the NaN on, unlike
  // std::fmax, which would return 1.0.
  EXPECT_TRUE(std::isnan(binary_expr(Op::max, Expr::number(1.0), Expr::number(nan)).value));
}

TEST_F(Arena, BareNumberBesideANode) {
  auto const nodes = arena.nodes.size();
  // The bare number joins the arena of the other operand, and rule 8 then returns x itself.
  Expr const sum = binary_expr(Op::add, at(x), Expr::number(0.0));
  EXPECT_EQ(sum.arena, &arena);
  EXPECT_EQ(sum.node, x);
  EXPECT_EQ(arena.nodes.size(), nodes);  // the constant 0 already existed

  Expr const scaled = binary_expr(Op::mul, Expr::number(5.0), at(y));
  EXPECT_EQ(node(scaled.node).op, Op::mul);
  // The new constant has the larger index, so it moves to the right.
  EXPECT_EQ(node(scaled.node).a, y);
  EXPECT_EQ(node(node(scaled.node).b).value, 5.0);

  // Constants of select are interned if_false first, then if_true.
  Expr const chosen = select_expr(at(x), Expr::number(7.0), Expr::number(8.0));
  // Place b holds if_true and c holds if_false, so 8.0 has the smaller index although it is the
  // last argument.
  EXPECT_LT(node(chosen.node).c, node(chosen.node).b);
  EXPECT_EQ(node(node(chosen.node).b).value, 7.0);
}

TEST(ExprValues, BareZeroLeavesItsConstantBehind) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  // The number is interned before rule 7 drops it, so the arena ends with two nodes although the
  // result needs just x.
  Expr const sum = binary_expr(Op::add, Expr::number(0.0), Expr::at(&arena, x));
  EXPECT_EQ(sum.node, x);
  ASSERT_EQ(arena.nodes.size(), 2u);
  EXPECT_EQ(arena.nodes[1].op, Op::constant);
}

TEST_F(Arena, RefusalsTravel) {
  Expr const sealed = Expr::refusal(errc::sealed_arena);
  Expr const other = Expr::refusal(errc::no_graph);
  // The first refused operand in argument order gives the error, whatever nodes or numbers stand
  // beside it.
  EXPECT_EQ(unary_expr(Op::exp, sealed).error, errc::sealed_arena);
  EXPECT_EQ(binary_expr(Op::add, sealed, other).error, errc::sealed_arena);
  EXPECT_EQ(binary_expr(Op::add, at(x), other).error, errc::no_graph);
  EXPECT_EQ(subtract_expr(Expr::number(1.0), other).error, errc::no_graph);
  EXPECT_EQ(select_expr(at(x), other, sealed).error, errc::no_graph);
  // A refusal also wins over folding: the condition 1.0 would choose 2.0, yet the refused branch
  // that is not chosen still fails the whole expression.
  Expr const refused = select_expr(Expr::number(1.0), Expr::number(2.0), sealed);
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.arena, nullptr);
  EXPECT_EQ(refused.node, none);
  EXPECT_EQ(refused.value, 0.0);
}

// Node 0 of one arena is not node 0 of another: combining them is refused
// and neither arena gains a node.
TEST(ExprValues, TwoArenasNeverMix) {
  Builder<double> first;
  Builder<double> second;
  Expr const x = Expr::at(&first, first.intern_symbol("x"));
  Expr const y = Expr::at(&second, second.intern_symbol("y"));
  // In the second row the inner product is refused and the division passes that on. In the last
  // row a constant condition does not help, as the branches come from different arenas.
  Expr const results[] = {
      binary_expr(Op::add, x, y),
      binary_expr(Op::div, Expr::number(2.0), binary_expr(Op::mul, y, x)),
      select_expr(x, Expr::number(1.0), y),
      select_expr(Expr::number(1.0), y, x),
  };
  for (Expr const& e : results) {
    EXPECT_TRUE(e.failed);
    EXPECT_EQ(e.error, errc::no_arena);
  }
  // The bare 1.0 and 2.0 have left no constants behind either, so the operands' arenas are
  // compared before a number is interned.
  EXPECT_EQ(first.nodes.size(), 1u);
  EXPECT_EQ(second.nodes.size(), 1u);
}

}  // namespace
}  // namespace zuv::rt
