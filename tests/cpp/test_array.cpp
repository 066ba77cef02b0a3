#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "zuv/rt/array.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/simplify.h"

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

// Symbols made in bulk leave what one intern_symbol after the other leaves:
// the same nodes in the same order, the same names, slots and symbol nodes,
// whether the elements sort after every name there, among them or before them.
TEST(Array, BulkSymbolsEqualSymbolsOneByOne) {
  struct Case {
    std::vector<std::string> before;  // scalar symbols made first
    std::uint32_t rows;
    std::uint32_t cols;
  };
  Case const cases[] = {
      {{}, 12, 0},
      {{"a", "b"}, 12, 0},
      {{"z", "b", "u_05x"}, 12, 0},  // u_05x sorts among the elements, z after them
      {{"u_11z"}, 12, 0},
      {{"a", "z"}, 3, 11},
      {{"a"}, 0, 0},
  };
  for (Case const& c : cases) {
    Builder<double> bulk;
    Builder<double> one_by_one;
    for (Builder<double>* arena : {&bulk, &one_by_one}) {
      arena->intern(Node{.op = Op::constant, .value = 2.0});
      for (std::string const& name : c.before) arena->intern_symbol(name);
    }
    SymbolArray const made = symbol_array(bulk, "u", c.rows, c.cols);
    ASSERT_EQ(made.clash, ArrayClash::none);
    std::vector<std::uint32_t> expected;
    for (std::string const& name : element_names("u", c.rows, c.cols)) expected.push_back(one_by_one.intern_symbol(name));
    EXPECT_EQ(made.nodes, expected);
    EXPECT_EQ(bulk.names, one_by_one.names);
    EXPECT_EQ(bulk.symbol_nodes, one_by_one.symbol_nodes);
    ASSERT_EQ(bulk.nodes.size(), one_by_one.nodes.size());
    for (std::size_t i = 0; i < bulk.nodes.size(); ++i) {
      EXPECT_EQ(bulk.nodes[i].op, one_by_one.nodes[i].op);
      EXPECT_EQ(bulk.nodes[i].slot, one_by_one.nodes[i].slot);
    }
    // The arena's index still finds every node once more.
    EXPECT_EQ(bulk.intern(Node{.op = Op::constant, .value = 2.0}), 0u);
    for (std::size_t i = 0; i < bulk.names.size(); ++i) EXPECT_EQ(bulk.intern_symbol(bulk.names[i]), bulk.symbol_nodes[i]);
    EXPECT_EQ(bulk.nodes.size(), one_by_one.nodes.size());
  }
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
      {{}, {{"u_1", 0}}, 3, ArrayClash::element_name, "u_1"},  // an array's name, though it has no elements
      {{"a", "u_2"}, {}, 3, ArrayClash::element_name, "u_2"},
  };
  for (Case const& c : cases) {
    Builder<double> arena;
    for (std::string const& name : c.scalars) arena.intern_symbol(name);
    for (auto const& [name, n] : c.vectors) ASSERT_EQ(symbol_array(arena, name, n, 0).clash, ArrayClash::none);
    std::size_t const nodes = arena.nodes.size();
    std::vector<std::string> const names = arena.names;
    SymbolArray const made = symbol_array(arena, "u", c.n, 0);
    EXPECT_EQ(made.clash, c.clash) << c.culprit;
    EXPECT_EQ(made.culprit, c.culprit);
    EXPECT_EQ(arena.nodes.size(), nodes);
    EXPECT_EQ(arena.names, names);
  }
  // A sealed arena refuses, a clash first, and its names stay where they are.
  Builder<double> sealed;
  sealed.intern_symbol("a");
  sealed.intern_symbol("u_1");
  sealed.seal();
  std::string const* const first = sealed.names.data();
  EXPECT_EQ(symbol_array(sealed, "v", 2, 0).clash, ArrayClash::sealed);
  EXPECT_EQ(symbol_array(sealed, "u", 2, 0).clash, ArrayClash::element_name);
  EXPECT_EQ(sealed.names, (std::vector<std::string>{"a", "u_1"}));
  EXPECT_EQ(sealed.names.data(), first);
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
  std::vector<Term> terms;
  for (std::uint32_t node : x) terms.push_back(Term::at(node));
  Bulk bulk(arena);
  bulk.output(tree(bulk, Op::add, terms));
  std::vector<std::uint32_t> const sum = bulk.run();
  auto operands = [&](std::uint32_t i) { return std::pair{arena.nodes[i].a, arena.nodes[i].b}; };
  EXPECT_EQ(operands(5), std::pair(x[0], x[1]));
  EXPECT_EQ(operands(6), std::pair(x[2], 5u));
  EXPECT_EQ(operands(7), std::pair(x[3], x[4]));
  EXPECT_EQ(operands(8), std::pair(6u, 7u));
  EXPECT_EQ(sum, std::vector<std::uint32_t>{8u});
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

// Two arenas with the same symbols and a few nodes already made, some of
// which the operations below make again.
struct Twins {
  Builder<double> bulk;
  Builder<double> scalar;
  std::vector<std::uint32_t> x;

  explicit Twins(std::uint32_t n) {
    for (Builder<double>* arena : {&bulk, &scalar}) {
      x = symbol_array(*arena, "x", n, 0).nodes;
      make(*arena, Op::mul, x[0], x[0]);
      make(*arena, Op::neg, x[1 % n]);
      arena->intern(Node{.op = Op::constant, .value = 2.0});
      make(*arena, Op::add, x[0], x[n - 1]);
    }
  }
};

// A bulk pass makes what the same operations one after the other make: the
// same nodes with the same indices, also where what it expects while planning
// ahead does not come true (nodes that exist already, rules that give another
// step's node, nodes shared between steps, constants new or not, NaN and the
// signed zeros), in random programs longer than its planning distance.
TEST(Bulk, MakesWhatOperationsOneByOneMake) {
  std::mt19937 rng(11);
  double const numbers[] = {0.0, -0.0, 1.0, 2.0, 0.5, 7.5, std::nan("")};
  Op const unary_ops[] = {Op::neg, Op::neg, Op::sin, Op::exp};
  Op const binary_ops[] = {Op::add, Op::mul, Op::mul, Op::div, Op::pow, Op::lt, Op::max};
  for (int round = 0; round < 300; ++round) {
    Twins twins(6);
    Bulk bulk(twins.bulk);
    std::vector<Term> terms;
    std::vector<Expr> exprs;
    for (std::uint32_t node : twins.x) {
      terms.push_back(Term::at(node));
      exprs.push_back(Expr::at(&twins.scalar, node));
    }
    for (double v : numbers) {
      terms.push_back(Term::of(v));
      exprs.push_back(Expr::number(v));
    }
    // Mostly one of the last few values, as chained operations use them.
    auto pick = [&] {
      std::size_t const n = terms.size();
      return rng() % 3 == 0 ? rng() % n : n - 1 - rng() % std::min<std::size_t>(n, 6);
    };
    std::vector<std::uint32_t> expected;
    int const length = 1 + int(rng() % 400);
    for (int step = 0; step < length; ++step) {
      std::size_t const i = pick(), j = pick(), k = pick();
      switch (rng() % 8) {
        case 0: {
          Op const op = unary_ops[rng() % std::size(unary_ops)];
          terms.push_back(bulk.unary(op, terms[i]));
          exprs.push_back(unary_expr(op, exprs[i]));
          break;
        }
        case 1:
          terms.push_back(bulk.select(terms[i], terms[j], terms[k]));
          exprs.push_back(select_expr(exprs[i], exprs[j], exprs[k]));
          break;
        case 2:
          bulk.output(terms[i]);
          expected.push_back(node_of(twins.scalar, exprs[i]));
          break;
        default: {
          Op const op = binary_ops[rng() % std::size(binary_ops)];
          terms.push_back(bulk.binary(op, terms[i], terms[j]));
          exprs.push_back(binary_expr(op, exprs[i], exprs[j]));
        }
      }
    }
    std::vector<std::uint32_t> const made = bulk.run();
    ASSERT_TRUE(same_nodes(twins.bulk, twins.scalar)) << "round " << round;
    ASSERT_EQ(made, expected) << "round " << round;
  }
}

// Every element-wise operation, over nodes and over numbers that vary per
// element (new, already there, NaN, the signed zeros), makes what the scalar
// operations make element after element.
TEST(Array, ElementwiseMakesWhatScalarLoopsMake) {
  ElementOp const ops[] = {
      {Combine::apply, Op::add},   {Combine::apply, Op::mul},     {Combine::apply, Op::pow},
      {Combine::apply, Op::sin},   {Combine::apply, Op::select},  {Combine::subtract, Op::add},
      {Combine::greater, Op::lt},  {Combine::greater_equal, Op::le}, {Combine::equal, Op::le},
      {Combine::not_equal, Op::le},
  };
  std::uint32_t const n = 80;
  std::vector<double> numbers;
  for (std::uint32_t i = 0; i < n; ++i) {
    double const cycle[] = {2.0, 7.5, std::nan(""), -0.0, 0.0, 1.0, double(i)};
    numbers.push_back(cycle[i % 7]);
  }
  for (ElementOp const e : ops) {
    for (int mix = 0; mix < 3; ++mix) {
      Twins twins(n);
      std::vector<std::uint32_t> reversed(twins.x.rbegin(), twins.x.rend());
      Operand const nodes{twins.x.data(), nullptr, {1}};
      Operand const others{reversed.data(), nullptr, {1}};
      Operand const varying{nullptr, numbers.data(), {1}};
      Operand const operands[3] = {mix == 2 ? varying : nodes, mix == 0 ? others : varying, nodes};
      std::vector<std::uint32_t> const made =
          elementwise(twins.bulk, Extents{n}, std::span(operands, e.arity()), e);
      std::vector<std::uint32_t> expected;
      ExprValues values;
      for (std::uint32_t i = 0; i < n; ++i) {
        Expr x[3];
        for (std::size_t o = 0; o < e.arity(); ++o) {
          x[o] = operands[o].nodes ? Expr::at(&twins.scalar, operands[o].nodes[i]) : Expr::number(operands[o].numbers[i]);
        }
        expected.push_back(node_of(twins.scalar, combine(values, e, x[0], x[1], x[2])));
      }
      EXPECT_TRUE(same_nodes(twins.bulk, twins.scalar)) << int(e.combine) << " " << int(e.op) << " mix " << mix;
      EXPECT_EQ(made, expected) << int(e.combine) << " " << int(e.op) << " mix " << mix;
    }
  }
}

// Trees are one bulk pass: the same nodes as the scalar tree, built left
// first, for sizes around the planning distance, a number among the terms.
TEST(Array, BulkTreesMatchScalarTrees) {
  for (std::size_t n : {1u, 2u, 3u, 9u, 33u, 64u, 65u, 100u, 300u}) {
    Twins twins(static_cast<std::uint32_t>(n));
    std::vector<Term> terms;
    for (std::uint32_t node : twins.x) terms.push_back(Term::at(node));
    terms[n / 2] = Term::of(3.0);
    Bulk bulk(twins.bulk);
    bulk.output(tree(bulk, Op::add, terms));
    std::vector<std::uint32_t> const sum = bulk.run();
    auto scalar_tree = [&](auto&& self, std::size_t begin, std::size_t end) -> Expr {
      if (end - begin == 1) return begin == n / 2 ? Expr::number(3.0) : Expr::at(&twins.scalar, twins.x[begin]);
      std::size_t const half = (end - begin + 1) / 2;
      Expr const left = self(self, begin, begin + half);
      Expr const right = self(self, begin + half, end);
      return binary_expr(Op::add, left, right);
    };
    std::uint32_t const expected = node_of(twins.scalar, scalar_tree(scalar_tree, 0, n));
    EXPECT_TRUE(same_nodes(twins.bulk, twins.scalar)) << n;
    EXPECT_EQ(sum, std::vector<std::uint32_t>{expected}) << n;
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
