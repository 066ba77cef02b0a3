/*
 * Tests sparse second derivatives of expression graphs: which cells can be nonzero, how columns
 * share colours, and which arena node holds each entry. Most tests intern symbols into an arena,
 * combine them into an output node, and pass that to the colouring or record functions. Numeric
 * tests evaluate the arena only afterwards, because the colouring stores indices of nodes in that
 * arena, and then compare entries with derivatives worked out by hand. Patterns are also compared
 * with a slow, direct implementation of the same rules on random graphs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "node_values.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/expand.h"
#include "zuv/rt/hessian.h"

namespace zuv::rt {
namespace {

// The dense Hessian (points last) of evaluated compressed entries, read out
// through the cells place_hessian assigns them.
void expand_hessian(HessianColoring const& h, std::span<double const> compressed, std::size_t points,
                    std::span<double> dense) {
  // Holds one destination pointer per compressed entry. The loop below writes only these entries,
  // so the zeros the tests expect everywhere else in dense must come from place_hessian.
  std::vector<double*> cells(h.compressed.size());
  place_hessian(h.coloring, h.partial.size(), points, dense, cells);
  for (std::size_t e = 0; e < cells.size(); ++e) {
    // Entry e owns the consecutive values from e * points on, one per point, and its cell in dense
    // is consecutive too, so one copy moves them all.
    std::copy_n(compressed.begin() + static_cast<std::ptrdiff_t>(e * points), points, cells[e]);
  }
}

using testing::node_values;
using Bits = boost::dynamic_bitset<>;
using Cells = std::set<std::pair<std::size_t, std::size_t>>;

Expr call(Op op, Expr p) { return unary_expr(op, p); }
Expr call(Op op, Expr p, Expr q) { return binary_expr(op, p, q); }
Expr operator+(Expr p, Expr q) { return binary_expr(Op::add, p, q); }
Expr operator*(Expr p, Expr q) { return binary_expr(Op::mul, p, q); }
Expr operator*(double p, Expr q) { return Expr::number(p) * q; }

// Symbols named so that their order is their creation order.
std::vector<Expr> symbols(Builder<double>& arena, std::size_t n) {
  std::vector<Expr> x;
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    // Zero padding makes text order agree with numeric order: without it x10 would sort before x2.
    // The tests rely on this when they use i as the row and column of x[i].
    std::snprintf(name, sizeof name, "x%06zu", i);
    x.push_back(Expr::at(&arena, arena.intern_symbol(name)));
  }
  return x;
}

Cells cells(HessianPattern const& pattern) {
  Cells set;
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    // The outer index is the column and the listed values are rows, hence the pair (k, j).
    for (std::uint32_t const k : pattern[j]) set.emplace(k, j);
  }
  return set;
}

// The pattern by the plain rules: an n-bit set for every node of the cone.
HessianPattern plain_pattern(Builder<double> const& arena, std::uint32_t output) {
  std::size_t const n = arena.names.size();
  std::vector<Bits> pattern(n, Bits(n));
  // Marks every pair from u and v in both orders, which keeps the pattern symmetric. Passing the
  // same set twice fills its whole square, diagonal included.
  auto const couple = [&](Bits const& u, Bits const& v) {
    for (std::size_t j = u.find_first(); j != Bits::npos; j = u.find_next(j)) {
      for (std::size_t k = v.find_first(); k != Bits::npos; k = v.find_next(k)) {
        pattern[j].set(k);
        pattern[k].set(j);
      }
    }
  };
  std::vector<bool> cone(output + 1);
  cone[output] = true;
  // Operands have lower indices than the nodes that use them, so going down from the output means
  // a node's mark is final when it is reached. Nodes outside the cone must not add couplings,
  // since the output does not depend on them.
  for (std::size_t i = output + 1; i-- > 0;) {
    if (!cone[i]) continue;
    Node const& node = arena.nodes[i];
    if (arity(node.op) > 0) cone[node.a] = true;
    if (arity(node.op) > 1) cone[node.b] = true;
    if (arity(node.op) > 2) cone[node.c] = true;
  }
  // d[i] is the set of symbol slots through which node i has a derivative. The ascending loop
  // fills the operands' sets before they are read.
  std::vector<Bits> d(output + 1, Bits(n));
  for (std::size_t i = 0; i <= output; ++i) {
    if (!cone[i]) continue;
    Node const& node = arena.nodes[i];
    switch (arity(node.op)) {
      case 0:
        if (node.op == Op::var) d[i].set(node.slot);
        break;
      case 1:
        d[i] = d[node.a];
        // Negation is linear and adds no second derivative; every other unary operation is taken
        // as curved in all symbols of its operand.
        if (node.op != Op::neg) couple(d[node.a], d[node.a]);
        break;
      // The condition, node.a, is left out because it only picks a branch. The couplings inside
      // both branches were already recorded at their own nodes.
      case 3: d[i] = d[node.b] | d[node.c]; break;
      default:
        // A comparison is piecewise constant, so its set stays empty and nothing above it depends
        // on its operands through it.
        if (node.op == Op::lt || node.op == Op::le) break;
        d[i] = d[node.a] | d[node.b];
        // A product couples across its factors only: x*y gives (0,1) and (1,0) but no diagonal,
        // while x*x gives (0,0) because both sets are {0}.
        if (node.op == Op::mul || node.op == Op::div) couple(d[node.a], d[node.b]);
        // A quotient is also curved in its denominator, so x/y gains (1,1) but not (0,0).
        if (node.op == Op::div) couple(d[node.b], d[node.b]);
        // Any remaining binary operation, such as hypot, is assumed curved in everything it
        // depends on.
        if (node.op != Op::add && node.op != Op::mul && node.op != Op::div) couple(d[i], d[i]);
        break;
    }
  }
  HessianPattern lists(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Rows come out in ascending order, so the lists can be compared directly with those of
    // hessian_pattern.
    for (std::size_t k = pattern[j].find_first(); k != Bits::npos; k = pattern[j].find_next(k)) {
      lists[j].push_back(static_cast<std::uint32_t>(k));
    }
  }
  return lists;
}

struct PatternCase {
  std::string name;
  std::function<Expr(Expr, Expr)> f;
  Cells expected;  // (row, column), x = 0, y = 1
};

TEST(Hessian, PatternsOfSmallModels) {
  std::vector<PatternCase> const table{
      {"x*y", [](Expr x, Expr y) { return x * y; }, {{0, 1}, {1, 0}}},
      {"x*x", [](Expr x, Expr) { return x * x; }, {{0, 0}}},
      {"sin(x)+y", [](Expr x, Expr y) { return call(Op::sin, x) + y; }, {{0, 0}}},
      {"-(x*y)", [](Expr x, Expr y) { return call(Op::neg, x * y); }, {{0, 1}, {1, 0}}},
      {"linear", [](Expr x, Expr y) { return 2.0 * x + subtract_expr(y, x); }, {}},
      {"select", [](Expr x, Expr y) { return select_expr(call(Op::lt, x, y), x * x, y); }, {{0, 0}}},
      {"x/y", [](Expr x, Expr y) { return binary_expr(Op::div, x, y); }, {{0, 1}, {1, 0}, {1, 1}}},
      {"hypot", [](Expr x, Expr y) { return call(Op::hypot, x, y); }, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
  };
  for (PatternCase const& c : table) {
    // A fresh arena for each case keeps x at slot 0 and y at slot 1, and leaves no nodes from
    // earlier cases.
    Builder<double> arena;
    std::vector<Expr> const x = symbols(arena, 2);
    std::uint32_t const f = node_of(arena, c.f(x[0], x[1]));
    EXPECT_EQ(cells(hessian_pattern(arena, f)), c.expected) << c.name;
    HessianColoring const h = hessian_coloring(arena, f);
    // Both triangles count: x*y has two compressed entries, not one.
    EXPECT_EQ(h.compressed.size(), c.expected.size()) << c.name;
  }
}

// The dependency sets change representation as they grow; whatever they
// are, the pattern must be the plain rules' on random graphs with shared parts.
TEST(Hessian, PatternEqualsThePlainRulesOnRandomGraphs) {
  std::vector<Op> operations;
  for (std::size_t op = 0; op < op_count; ++op) {
    if (arity(Op(op)) > 0) operations.push_back(Op(op));
  }
  for (std::size_t n : {3, 12, 70, 300}) {
    for (unsigned seed = 0; seed < 12; ++seed) {
      // Each n is below 1000, so every pair of size and seed gets its own generator seed, for
      // example 2070 for n 70 and seed 2.
      std::mt19937 random(seed * 1000 + unsigned(n));
      Builder<double> arena;
      std::vector<Expr> pool = symbols(arena, n);
      pool.push_back(Expr::number(2.0));
      pool.push_back(Expr::number(0.5));
      auto const pick = [&] {
        // Mostly recent expressions, for depth; sometimes any, for sharing.
        std::size_t const size = pool.size();
        std::size_t const back = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(size - 1, 8))(random);
        return random() % 4 == 0 ? pool[random() % size] : pool[size - 1 - back];
      };
      for (std::size_t step = 0; step < 4 * n; ++step) {
        Op const op = operations[random() % operations.size()];
        // Drawing a and b in separate statements fixes the order of the random draws, which C++
        // leaves open between function arguments. A failing seed therefore builds the same graph
        // again.
        Expr const a = pick();
        Expr const b = pick();
        Expr const e = arity(op) == 1 ? unary_expr(op, a) : arity(op) == 2 ? binary_expr(op, a, b) : select_expr(a, b, pick());
        // Results that fold to a number are dropped, so the pool does not fill up with constants.
        if (!e.is_number()) pool.push_back(e);
      }
      Expr sum = Expr::number(0.0);
      // The pool starts with n + 2 entries, at least 5 for n = 3, so this index cannot wrap below
      // zero.
      for (std::size_t i = pool.size() - 5; i < pool.size(); ++i) sum = sum + pool[i];
      std::uint32_t const output = node_of(arena, sum);
      HessianPattern const pattern = hessian_pattern(arena, output);
      ASSERT_EQ(pattern, plain_pattern(arena, output)) << "n " << n << " seed " << seed;
    }
  }
}

TEST(Hessian, DenseProductHessian) {
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, 2);
  HessianColoring const h = hessian_coloring(arena, node_of(arena, x[0] * x[1]));
  std::vector<double> const values = node_values(arena, std::vector{3.0, 5.0});
  std::vector<double> compressed;
  for (std::uint32_t node : h.compressed) compressed.push_back(values[node]);
  // The -1 filler shows that cells outside the pattern are really overwritten with 0.
  std::vector<double> dense(4, -1.0);
  expand_hessian(h, compressed, 1, dense);
  EXPECT_EQ(dense, (std::vector{0.0, 1.0, 1.0, 0.0}));
}

TEST(Hessian, LinearOutputHasNoEntries) {
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, 3);
  HessianColoring const h = hessian_coloring(arena, node_of(arena, 2.0 * x[0] + x[1] + call(Op::neg, x[2])));
  EXPECT_TRUE(h.compressed.empty());
  std::vector<double> dense(9, -1.0);
  expand_hessian(h, {}, 1, dense);
  EXPECT_EQ(dense, std::vector<double>(9, 0.0));
  // A cell outside the pattern answers with the shared zero node, so callers need no separate test
  // for absence.
  EXPECT_EQ(hessian_entry(h, 1, 2), h.zero);
}

TEST(Hessian, NoSymbolsNoColours) {
  Builder<double> arena;
  std::vector<std::uint32_t> const outputs{arena.intern(Node{.op = Op::constant, .value = 2.0})};
  DerivativeRecords records;
  HessianColoring const& h = hessians_record(arena, outputs, records).front();
  EXPECT_EQ(hessian_colors(h), 0u);
  EXPECT_TRUE(h.compressed.empty() && h.partial.empty());
  EXPECT_TRUE(arena.sealed);
}

// Points last: entry (row, column) of point p at (row * n + column) * points + p.
TEST(Hessian, ExpandsSeveralPoints) {
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, 2);
  // The second derivatives of x*y + x*x*x are 6x at (0,0), 1 at both mixed cells and 0 at (1,1).
  // With x = 1 and x = 3, the first cell holds 6 and 18.
  HessianColoring const h = hessian_coloring(arena, node_of(arena, x[0] * x[1] + x[0] * x[0] * x[0]));
  std::vector<std::vector<double>> const points{{1.0, 2.0}, {3.0, 5.0}};
  std::vector<double> compressed(h.compressed.size() * 2);
  for (std::size_t p = 0; p < 2; ++p) {
    std::vector<double> const values = node_values(arena, points[p]);
    for (std::size_t e = 0; e < h.compressed.size(); ++e) compressed[e * 2 + p] = values[h.compressed[e]];
  }
  std::vector<double> dense(8);
  expand_hessian(h, compressed, 2, dense);
  EXPECT_EQ(dense, (std::vector{6.0, 18.0, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0}));
}

// A chain coupling each symbol with its neighbour: a tridiagonal pattern, as
// many colours as its fullest row, and the exact entries.
TEST(Hessian, TridiagonalChainTakesThreeColours) {
  std::size_t const n = 200;
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, n);
  Expr f = Expr::number(0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) f = f + x[i] * x[i] * x[i + 1];
  std::uint32_t const output = node_of(arena, f);
  HessianColoring const h = hessian_coloring(arena, output);
  EXPECT_EQ(hessian_colors(h), 3u);

  std::vector<double> point(n);
  // The values are small integers from -2 to 4, so the arithmetic is exact and can be compared
  // with equality.
  for (std::size_t i = 0; i < n; ++i) point[i] = double(i % 7) - 2.0;
  std::vector<double> const values = node_values(arena, point);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < n; ++k) {
      double expected = 0.0;
      // The last symbol appears only linearly, in the final term, so its diagonal cell is zero and
      // lies outside the pattern.
      if (j == k && j + 1 < n) expected = 2.0 * point[j + 1];
      if (k == j + 1) expected = 2.0 * point[j];
      if (j == k + 1) expected = 2.0 * point[k];
      EXPECT_EQ(values[hessian_entry(h, j, k)], expected) << j << ", " << k;
    }
  }
  std::size_t nnz = 0;
  for (std::vector<std::uint32_t> const& column : hessian_pattern(arena, output)) nnz += column.size();
  EXPECT_EQ(h.compressed.size(), nnz);
  // There are n - 1 diagonal cells and two off-diagonals of n - 1 each: 199 + 398 = 597. Cells
  // that merely evaluate to zero at this point still count.
  EXPECT_EQ(nnz, (n - 1) + 2 * (n - 1));
}

// A function of the sum of all symbols: every pair interacts, so every
// column needs a colour of its own.
TEST(Hessian, FullPatternOfALongSum) {
  std::size_t const n = 100;
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, n);
  Expr s = Expr::number(0.0);
  for (Expr const& xi : x) s = s + xi;
  HessianColoring const h = hessian_coloring(arena, node_of(arena, call(Op::exp, s)));
  EXPECT_EQ(hessian_colors(h), n);
  EXPECT_EQ(h.compressed.size(), n * n);
  std::vector<double> const values = node_values(arena, std::vector<double>(n, 0.0));
  // Every second derivative of exp(s) is exp(s) itself, which is 1 when all symbols are 0.
  for (std::uint32_t node : h.compressed) EXPECT_EQ(values[node], 1.0);
}

TEST(Hessian, RecordsAreBuiltOnceForEveryOutput) {
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, 2);
  std::vector<std::uint32_t> const outputs{node_of(arena, x[0] * x[1]), node_of(arena, call(Op::sin, x[0]))};
  DerivativeRecords records;
  std::vector<HessianColoring> const& built = hessians_record(arena, outputs, records);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1].value, outputs[1]);
  std::size_t const nodes = arena.nodes.size();
  // The second call must return the vector already held in records, not an equal copy, and add no
  // nodes to the arena.
  EXPECT_EQ(&hessians_record(arena, outputs, records), &built);
  EXPECT_EQ(arena.nodes.size(), nodes);

  // A graph file may bring no records at all: they are built as for a fresh equation.
  DerivativeRecords restored;
  // Leaves the list present but empty, which must not pass for finished records while there are
  // two outputs.
  restored.hessians.emplace();
  EXPECT_EQ(hessians_record(arena, outputs, restored).size(), 2u);
  EXPECT_EQ(arena.nodes.size(), nodes);  // the same nodes again, interned
}

// One star-coloured output puts every record of the equation in that form:
// the same colours and the same node at every entry, in tables that follow
// the entries. Without one, the distance-2 records stay as they are.
TEST(Hessian, AStarColouredOutputPutsEveryRecordInItsForm) {
  std::size_t const n = 40;
  Builder<double> arena;
  std::vector<Expr> const x = symbols(arena, n);
  Expr arrow = Expr::number(0.0);
  Expr band = Expr::number(0.0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Each term couples x[i] with the last symbol, so the last row is full. Colouring where no two
    // columns of one colour share a row would need all 40 colours; the star form needs 2.
    Expr const inner = x[i] * x[i] + x[n - 1] * x[n - 1];
    arrow = arrow + inner * inner;
    band = band + call(Op::sin, x[i] * x[i + 1]);
  }
  std::vector<std::uint32_t> const outputs{node_of(arena, band), node_of(arena, arrow), node_of(arena, x[0] * x[1])};
  DerivativeRecords records;
  std::vector<HessianColoring> const& built = hessians_record(arena, outputs, records);
  ASSERT_TRUE(built[1].starred());
  EXPECT_EQ(hessian_colors(built[1]), 2u);
  std::size_t const nodes = arena.nodes.size();
  for (std::size_t i : {0u, 2u}) {
    // Built alone from its own gradient pass: the very nodes the records hold.
    HessianColoring const alone = hessian_coloring(arena, outputs[i]);
    EXPECT_EQ(arena.nodes.size(), nodes);
    ASSERT_FALSE(alone.starred());
    HessianColoring const& record = built[i];
    ASSERT_TRUE(record.starred()) << i;
    EXPECT_TRUE(record.coloring.scatter.empty() && record.coloring.cell.empty());
    EXPECT_EQ(hessian_colors(record), hessian_colors(alone));
    EXPECT_TRUE(std::ranges::equal(record.star.color, alone.coloring.color));
    EXPECT_EQ(record.compressed.size(), alone.compressed.size());
    EXPECT_EQ(record.rows.col.size(), record.compressed.size());
    // In a distance-2 colouring, columns of one colour never share a row, so each entry can be
    // read from its own place and none has to come from its mirror cell.
    EXPECT_TRUE(std::ranges::all_of(record.star.transposed, [](std::uint8_t t) { return t == 0; }));
    for (std::size_t r = 0; r < n; ++r) {
      // Going over all n * n cells also checks that both forms agree on the zero node outside the
      // pattern.
      for (std::size_t c = 0; c < n; ++c) ASSERT_EQ(hessian_entry(record, r, c), hessian_entry(alone, r, c)) << i;
    }
  }

  // A new record object is needed here, since the filled one would hand back the star-coloured
  // vector it already holds.
  DerivativeRecords plain;
  std::vector<std::uint32_t> const distance2{outputs[0], outputs[2]};
  for (HessianColoring const& record : hessians_record(arena, distance2, plain)) EXPECT_FALSE(record.starred());
}

}  // namespace
}  // namespace zuv::rt
