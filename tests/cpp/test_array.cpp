#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "zuv/rt/array.h"

namespace zuv::rt {
namespace {

TEST(Array, ElementNamesArePaddedToSortInIndexOrder) {
  EXPECT_EQ(element_names("u", 3, 0), (std::vector<std::string>{"u_0", "u_1", "u_2"}));
  std::vector<std::string> const names = element_names("u", 12, 0);
  EXPECT_EQ(names.front(), "u_00");
  EXPECT_EQ(names.back(), "u_11");
  EXPECT_EQ(element_names("A", 2, 11)[12], "A_1_01");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// One merge leaves what one intern_symbol after the other leaves: the same
// nodes in the same order, the same names, slots and symbol nodes.
TEST(Array, BulkSymbolsEqualSymbolsOneByOne) {
  Builder<double> bulk;
  Builder<double> one_by_one;
  for (Builder<double>* arena : {&bulk, &one_by_one}) {
    arena->intern_symbol("z");
    arena->intern(Node{.op = Op::constant, .value = 2.0});
    arena->intern_symbol("b");
    arena->intern_symbol("u_05x");  // sorts among the elements
  }
  SymbolArray const made = symbol_array(bulk, "u", 12, 0);
  ASSERT_EQ(made.clash, ArrayClash::none);
  for (std::string const& name : element_names("u", 12, 0)) one_by_one.intern_symbol(name);
  EXPECT_EQ(bulk.names, one_by_one.names);
  EXPECT_EQ(bulk.symbol_nodes, one_by_one.symbol_nodes);
  ASSERT_EQ(bulk.nodes.size(), one_by_one.nodes.size());
  for (std::size_t i = 0; i < bulk.nodes.size(); ++i) {
    EXPECT_EQ(bulk.nodes[i].op, one_by_one.nodes[i].op);
    EXPECT_EQ(bulk.nodes[i].slot, one_by_one.nodes[i].slot);
  }
  EXPECT_EQ(made.nodes.front(), bulk.symbol_nodes[1]);  // u_00 after b
  // The arena's index still finds every node once more.
  EXPECT_EQ(bulk.intern(Node{.op = Op::constant, .value = 2.0}), 1u);
}

TEST(Array, ClashesAreRefusedAndChangeNothing) {
  struct Case {
    std::vector<std::string> scalars;
    std::vector<std::pair<std::string, std::uint32_t>> vectors;
    std::uint32_t n;
    ArrayClash clash;
    std::string culprit;
  };
  Case const cases[] = {
      {{"u"}, {}, 3, ArrayClash::scalar_name, "u"},
      {{"u_1"}, {}, 3, ArrayClash::element_name, "u_1"},
      {{}, {{"u_1", 2}}, 3, ArrayClash::element_name, "u_1"},
      {{}, {{"u", 3}}, 4, ArrayClash::other_shape, "u"},
      {{}, {{"u", 3}}, 3, ArrayClash::none, ""},
  };
  for (Case const& c : cases) {
    Builder<double> arena;
    for (std::string const& name : c.scalars) arena.intern_symbol(name);
    for (auto const& [name, n] : c.vectors) ASSERT_EQ(symbol_array(arena, name, n, 0).clash, ArrayClash::none);
    std::size_t const nodes = arena.nodes.size();
    SymbolArray const made = symbol_array(arena, "u", c.n, 0);
    EXPECT_EQ(made.clash, c.clash) << c.culprit;
    EXPECT_EQ(made.culprit, c.culprit);
    EXPECT_EQ(arena.nodes.size(), nodes);
  }
  Builder<double> sealed;
  sealed.seal();
  EXPECT_EQ(symbol_array(sealed, "u", 2, 0).clash, ArrayClash::sealed);
}

TEST(Array, LayoutsAreFoundFromNamesAlone) {
  std::vector<std::string> names = element_names("u", 11, 0);
  for (std::string const& name : element_names("A", 2, 3)) names.push_back(name);
  for (char const* name : {"u", "u_x", "u_5_", "u_0_", "v_0", "v_2", "w_0", "w_1", "w_0_0", "w_00"}) names.push_back(name);
  std::sort(names.begin(), names.end());
  auto const u = array_layout(names, "u");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->rows, 11u);
  EXPECT_EQ(u->cols, 0u);
  for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(names[u->positions[k]], element_names("u", 11, 0)[k]);
  auto const a = array_layout(names, "A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rows, 2u);
  EXPECT_EQ(a->cols, 3u);
  EXPECT_FALSE(array_layout(names, "v"));  // v_1 missing
  EXPECT_FALSE(array_layout(names, "w"));  // two complete readings: w_0, w_1 and the 1 x 1 matrix w_0_0
  EXPECT_FALSE(array_layout(names, "x"));
  // A name of the same padded form that is no element leaves the reading incomplete.
  names.push_back("u_99");
  std::sort(names.begin(), names.end());
  EXPECT_FALSE(array_layout(names, "u"));
}

// ((a + b) + c) + (d + e): halves of ceil(n / 2) and the rest, the left one
// built first; each sum's operands in canonical (index) order.
TEST(Array, TreesAreBalancedLeftFirst) {
  Builder<double> arena;
  std::vector<std::uint32_t> const x = symbol_array(arena, "x", 5, 0).nodes;
  std::vector<Expr> terms;
  for (std::uint32_t node : x) terms.push_back(Expr::at(&arena, node));
  Expr const sum = tree(Op::add, terms);
  auto operands = [&](std::uint32_t i) { return std::pair{arena.nodes[i].a, arena.nodes[i].b}; };
  EXPECT_EQ(operands(5), std::pair(x[0], x[1]));
  EXPECT_EQ(operands(6), std::pair(x[2], 5u));
  EXPECT_EQ(operands(7), std::pair(x[3], x[4]));
  EXPECT_EQ(operands(8), std::pair(6u, 7u));
  EXPECT_EQ(sum.node, 8u);
  EXPECT_EQ(arena.nodes.size(), 9u);
}

bool same_nodes(Builder<double> const& x, Builder<double> const& y) {
  if (x.nodes.size() != y.nodes.size()) return false;
  for (std::size_t i = 0; i < x.nodes.size(); ++i) {
    Node const& p = x.nodes[i];
    Node const& q = y.nodes[i];
    bool const same_value = std::bit_cast<std::uint64_t>(p.value) == std::bit_cast<std::uint64_t>(q.value);
    if (p.op != q.op || p.a != q.a || p.b != q.b || p.c != q.c || p.slot != q.slot || !same_value) return false;
  }
  return true;
}

// Loops plan each element's first node ahead of building it; planning must
// never make a node, so a loop leaves exactly what one scalar operation after
// the other leaves, also where its lead is not what the element makes first,
// where a number is new to the arena, varies per element or is NaN, and where
// an element is refused midway.
TEST(Array, PlanningAheadMakesNoNode) {
  struct Case {
    char const* what;
    Lead lead;
    Expr (*combine)(Expr const* e);
  };
  Case const cases[] = {
      {"x * y", Lead{Op::mul, {0, 1, -1}}, [](Expr const* e) { return binary_expr(Op::mul, e[0], e[1]); }},
      {"y - x", Lead{Op::neg, {0, -1, -1}}, [](Expr const* e) { return subtract_expr(e[1], e[0]); }},
      {"x ** 2", Lead{Op::pow, {0, 1, -1}}, [](Expr const* e) { return binary_expr(Op::pow, e[0], Expr::number(2.0)); }},
      {"select", Lead{Op::select, {0, 1, 0}}, [](Expr const* e) { return select_expr(e[0], e[1], e[0]); }},
      {"wrong lead", Lead{Op::div, {1, 0, -1}}, [](Expr const* e) { return unary_expr(Op::sin, binary_expr(Op::add, e[0], e[1])); }},
      {"refused", Lead{Op::add, {0, 1, -1}}, [](Expr const* e) {
         return e[1].is_number() && e[1].value > 30.0 ? Expr::refusal(errc::no_arena) : binary_expr(Op::add, e[0], e[1]);
       }},
  };
  std::vector<double> numbers;
  for (int i = 0; i < 40; ++i) numbers.push_back(i % 7 == 3 ? std::nan("") : i < 20 ? 7.5 : double(i));
  for (Case const& c : cases) {
    Builder<double> bulk;
    Builder<double> scalar;
    std::vector<std::uint32_t> const x = symbol_array(bulk, "x", 40, 0).nodes;
    symbol_array(scalar, "x", 40, 0);
    Operand const operands[2] = {Operand{x.data(), nullptr, {1}}, Operand{nullptr, numbers.data(), {1}}};
    auto const made = elementwise(bulk, Extents{40}, operands, c.combine, c.lead);
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < 40; ++i) {
      Expr const e[2] = {Expr::at(&scalar, x[i]), Expr::number(numbers[i])};
      Expr const r = c.combine(e);
      if (r.failed) break;
      expected.push_back(node_of(scalar, r));
    }
    EXPECT_TRUE(same_nodes(bulk, scalar)) << c.what;
    if (made) EXPECT_EQ(*made, expected) << c.what;
    else EXPECT_EQ(expected.size(), 32u) << c.what;
  }
}

// Trees and products plan their pairs ahead: the same nodes as the scalar
// tree, built left first, for sizes around the planning distance.
TEST(Array, TreesPlannedAheadMatchScalarTrees) {
  for (std::size_t n : {1u, 2u, 3u, 9u, 16u, 17u, 33u, 100u}) {
    Builder<double> bulk;
    Builder<double> scalar;
    std::vector<std::uint32_t> const x = symbol_array(bulk, "x", std::uint32_t(n), 0).nodes;
    symbol_array(scalar, "x", std::uint32_t(n), 0);
    std::vector<Expr> terms;
    for (std::uint32_t node : x) terms.push_back(Expr::at(&bulk, node));
    terms[n / 2] = Expr::number(3.0);
    Expr const sum = tree(Op::add, terms);
    auto scalar_tree = [&](auto&& self, std::size_t begin, std::size_t end) -> Expr {
      if (end - begin == 1) return begin == n / 2 ? Expr::number(3.0) : Expr::at(&scalar, x[begin]);
      std::size_t const half = (end - begin + 1) / 2;
      Expr const left = self(self, begin, begin + half);
      Expr const right = self(self, begin + half, end);
      return binary_expr(Op::add, left, right);
    };
    Expr const expected = scalar_tree(scalar_tree, 0, n);
    EXPECT_TRUE(same_nodes(bulk, scalar)) << n;
    EXPECT_EQ(sum.node, expected.node) << n;
  }
}

TEST(Array, BroadcastShapes) {
  std::vector<Extents> fits = {{4, 1, 2}, {3, 1}};
  EXPECT_EQ(broadcast_shape(fits), (Extents{4, 3, 2}));
  std::vector<Extents> clash = {{3}, {4}};
  EXPECT_FALSE(broadcast_shape(clash));
  std::vector<Extents> scalar = {{}, {2, 0}};
  EXPECT_EQ(broadcast_shape(scalar), (Extents{2, 0}));
}

}  // namespace
}  // namespace zuv::rt
