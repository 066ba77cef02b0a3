/*
 * Checks the symbolic derivative builders by evaluating the nodes they add to an arena and
 * comparing the numbers with two separate sources: nested dual numbers run over the model's own
 * nodes, and central differences. A model is built from interned symbols, then its derivatives are
 * added to the same arena, and then one evaluation gives values for both. Symbols have to be
 * interned before any derivative is built, because that seals the arena, and product seeds are
 * read as inputs placed after the symbols. The parameterised suite takes its models from a
 * handwritten list and from the operation table. The later tests pin down structure, ties, zeros,
 * NaN, sealing and the exact order in which nodes are interned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "node_values.h"
#include "random_graph.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/expand.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/fold.h"
#include "zuv/rt/hessian.h"

namespace zuv::rt {
namespace {

using testing::node_values;
using Matrix = std::vector<std::vector<double>>;

// ---- An independent reference: forward mode with (nested) dual numbers over
// the model's own nodes, with textbook derivative rules.

template <class T>
struct Dual {
  using Inner = T;
  // v is the value and d the derivative along one seeded direction. Both start at zero, at every
  // level when T is itself a Dual.
  T v{};
  T d{};
};

// Declared ahead of the template because a plain double brings no namespace to search, so the
// template's inner call finds this overload only if it is already visible.
double primal(double x) { return x; }
// Peels one level per call, so a Dual<Dual<double>> ends at x.v.v. Branches and comparisons are
// decided on this plain number, never on a derivative.
template <class T>
double primal(Dual<T> const& x) { return primal(x.v); }

// Turns a constant into any nesting depth with zero derivatives throughout:
// lift<Dual<Dual<double>>>(2.0) is {{2, 0}, {0, 0}}.
template <class S>
S lift(double c) {
  if constexpr (std::is_same_v<S, double>) {
    return c;
  } else {
    // The derivative part is lifted too, because at depth two it is a Dual and not a double.
    return S{lift<typename S::Inner>(c), lift<typename S::Inner>(0.0)};
  }
}

template <class T> Dual<T> operator+(Dual<T> a, Dual<T> b) { return {a.v + b.v, a.d + b.d}; }
template <class T> Dual<T> operator-(Dual<T> a, Dual<T> b) { return {a.v - b.v, a.d - b.d}; }
// The same rule gives second derivatives when T is a Dual. For x * x at x = 3 with both levels
// seeded, {{3, 1}, {1, 0}} squared is {{9, 6}, {6, 2}}, and the last number is the second
// derivative.
template <class T> Dual<T> operator*(Dual<T> a, Dual<T> b) { return {a.v * b.v, a.v * b.d + a.d * b.v}; }
template <class T> Dual<T> operator/(Dual<T> a, Dual<T> b) { return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)}; }

// The recursion ends here: plain values come from the library's own folding, while the slopes
// below are worked out independently of its derivative rules.
double unary(Op op, double x) { return fold_unary(op, x); }
double binary(Op op, double x, double y) { return fold_binary(op, x, y); }

// Chain rule for one operand. The slope is computed in T, not in double, so for nested duals it
// carries its own derivative and the result's d.d is a true second derivative.
template <class T>
Dual<T> unary(Op op, Dual<T> x) {
  T const u = x.v;
  // Kept because the exp, sqrt and cbrt slopes are written in terms of the result itself.
  T const v = unary(op, u);
  T const one = lift<T>(1.0);
  T slope{};
  switch (op) {
    case Op::neg: slope = lift<T>(-1.0); break;
    // The slope is a lifted constant, so the second derivative of abs is zero. At exactly 0 this
    // picks 1.
    case Op::abs: slope = lift<T>(primal(u) < 0 ? -1.0 : 1.0); break;
    case Op::sign: slope = lift<T>(0.0); break;
    case Op::sin: slope = unary(Op::cos, u); break;
    case Op::cos: slope = lift<T>(0.0) - unary(Op::sin, u); break;
    case Op::exp: slope = v; break;
    case Op::tan: slope = one / (unary(Op::cos, u) * unary(Op::cos, u)); break;
    case Op::log: slope = one / u; break;
    case Op::log10: slope = one / (u * lift<T>(std::log(10.0))); break;
    case Op::sqrt: slope = lift<T>(0.5) / v; break;
    // v / (3u) equals the usual u^(-2/3) / 3 and also holds for negative u. With u = 8 and v = 2
    // it gives 2 / 24 = 1 / 12. At u = 0 it is 0 / 0.
    case Op::cbrt: slope = v / (lift<T>(3.0) * u); break;
    case Op::asin: slope = one / unary(Op::sqrt, one - u * u); break;
    case Op::acos: slope = lift<T>(-1.0) / unary(Op::sqrt, one - u * u); break;
    case Op::atan: slope = one / (one + u * u); break;
    case Op::sinh: slope = unary(Op::cosh, u); break;
    case Op::cosh: slope = unary(Op::sinh, u); break;
    case Op::tanh: slope = one / (unary(Op::cosh, u) * unary(Op::cosh, u)); break;
    case Op::asinh: slope = one / unary(Op::sqrt, u * u + one); break;
    case Op::acosh: slope = one / unary(Op::sqrt, u * u - one); break;
    case Op::atanh: slope = one / (one - u * u); break;
    case Op::erf: slope = lift<T>(2.0 / std::sqrt(std::numbers::pi)) * unary(Op::exp, lift<T>(0.0) - u * u); break;
    // The remaining operations are listed without a default, so a compiler that checks switches
    // can point here when a new one is added. Reaching this records a failure and goes on with
    // slope zero.
    case Op::constant: case Op::var: case Op::seed: case Op::add: case Op::mul: case Op::div: case Op::pow:
    case Op::atan2: case Op::hypot: case Op::max: case Op::min: case Op::lt: case Op::le: case Op::select:
      ADD_FAILURE() << "not unary";
      break;
  }
  return {v, slope * x.d};
}

// Rules for two operands, again written in T so that they nest. Results of comparisons are
// constants with zero derivatives at every level.
template <class T>
Dual<T> binary(Op op, Dual<T> x, Dual<T> y) {
  using S = Dual<T>;
  switch (op) {
    case Op::add: return x + y;
    case Op::mul: return x * y;
    case Op::div: return x / y;
    case Op::pow: {
      T const p = binary(Op::pow, x.v, y.v);
      // Partial by the base, y * x^(y - 1). The exponent is reduced in T, so its own derivative
      // survives into the second order.
      T const dx = y.v * binary(Op::pow, x.v, y.v - lift<T>(1.0));
      // The logarithm is taken even when the exponent is constant, and a NaN times a zero y.d is
      // still NaN. The base must therefore be positive for this reference to be usable.
      return {p, dx * x.d + p * unary(Op::log, x.v) * y.d};
    }
    case Op::atan2: {
      T const r2 = x.v * x.v + y.v * y.v;
      // x is the first argument, the numerator of the angle, which fixes the signs: y dx - x dy
      // over the squared radius. Both operands zero would divide by zero.
      return {binary(Op::atan2, x.v, y.v), (y.v * x.d - x.v * y.d) / r2};
    }
    case Op::hypot: {
      T const h = binary(Op::hypot, x.v, y.v);
      // Divides by the result, so the two operands must not both be zero.
      return {h, (x.v * x.d + y.v * y.d) / h};
    }
    // The winning operand is returned whole, so its derivatives at all levels come with it.
    case Op::max: return primal(x) > primal(y) ? x : y;  // the models keep away from ties
    case Op::min: return primal(x) < primal(y) ? x : y;
    case Op::lt: return lift<S>(primal(x) < primal(y) ? 1.0 : 0.0);
    case Op::le: return lift<S>(primal(x) <= primal(y) ? 1.0 : 0.0);
    case Op::constant: case Op::var: case Op::seed: case Op::neg: case Op::abs: case Op::sign: case Op::sin:
    case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10: case Op::sqrt: case Op::cbrt:
    case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh: case Op::tanh: case Op::asinh:
    case Op::acosh: case Op::atanh: case Op::erf: case Op::select: break;
  }
  ADD_FAILURE() << "not binary";
  return x;
}

// The model's nodes (the first `count`) evaluated with `symbols` as inputs.
template <class S>
std::vector<S> dual_values(Builder<double> const& arena, std::size_t count, std::vector<S> const& symbols) {
  std::vector<S> v(count);
  // Walks upwards by index and reads operands straight from v, which relies on every operand
  // having a lower index than the node that uses it.
  for (std::size_t i = 0; i < count; ++i) {
    Node const& n = arena.nodes[i];
    switch (arity(n.op)) {
      // A variable reads its input by slot, not by node index. Other leaves contribute their
      // stored value with zero derivatives.
      case 0: v[i] = n.op == Op::var ? symbols[n.slot] : lift<S>(n.value); break;
      case 1: v[i] = unary(n.op, v[n.a]); break;
      case 2: v[i] = binary(n.op, v[n.a], v[n.b]); break;
      // A NaN condition takes the first branch, like any nonzero one. The branch is copied with
      // its derivatives, and the condition contributes none.
      default: v[i] = primal(v[n.a]) != 0.0 || std::isnan(primal(v[n.a])) ? v[n.b] : v[n.c]; break;
    }
  }
  return v;
}

// One forward sweep per symbol: sweep k seeds symbol k with 1 and the others with 0, so the
// derivative parts of the outputs form column k. count keeps the sweep on the model's nodes when
// derivative nodes have already been appended.
Matrix reference_jacobian(Builder<double> const& arena, std::size_t count, std::vector<std::uint32_t> const& outputs,
                          std::vector<double> const& x) {
  Matrix jacobian(outputs.size(), std::vector<double>(x.size()));
  for (std::size_t k = 0; k < x.size(); ++k) {
    std::vector<Dual<double>> symbols;
    for (std::size_t j = 0; j < x.size(); ++j) symbols.push_back({x[j], j == k ? 1.0 : 0.0});
    auto const v = dual_values(arena, count, symbols);
    for (std::size_t i = 0; i < outputs.size(); ++i) jacobian[i][k] = v[outputs[i]].d;
  }
  return jacobian;
}

// One sweep per pair of symbols. Both triangles are computed separately, so symmetry is not built
// into the reference.
Matrix reference_hessian(Builder<double> const& arena, std::size_t count, std::uint32_t output,
                         std::vector<double> const& x) {
  std::size_t const n = x.size();
  Matrix hessian(n, std::vector<double>(n));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t l = 0; l < n; ++l) {
      std::vector<Dual<Dual<double>>> symbols;
      // Symbol l is seeded at the inner level and symbol j at the outer one. The mixed part starts
      // at zero and picks up the second derivative by j and l as the nodes are evaluated.
      for (std::size_t s = 0; s < n; ++s) symbols.push_back({{x[s], s == l ? 1.0 : 0.0}, {s == j ? 1.0 : 0.0, 0.0}});
      hessian[j][l] = dual_values(arena, count, symbols)[output].d.d;
    }
  }
  return hessian;
}

// Central differences of node `node` by every symbol.
std::vector<double> difference_quotients(Builder<double> const& arena, std::uint32_t node, std::vector<double> x) {
  std::vector<double> slope(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The step grows with the input but never drops below 1e-6: 0.3 is moved by 1e-6 and 100 by
    // 1e-4.
    double const h = 1e-6 * std::max(1.0, std::abs(x[k]));
    double const at = x[k];
    x[k] = at + h;
    double const up = node_values(arena, x)[node];
    x[k] = at - h;
    double const down = node_values(arena, x)[node];
    // Puts the symbol back exactly, so the next quotient varies one input only. Adding and
    // subtracting h could leave a rounding error behind.
    x[k] = at;
    slope[k] = (up - down) / (2 * h);
  }
  return slope;
}

// The allowance is absolute near zero and relative for large values: with expected 100 and
// tolerance 1e-6 it is 1.01e-4. A NaN on either side fails, because the comparison is then false.
void expect_close(double actual, double expected, double tolerance, std::string const& what,
                  char const* reference = "") {
  EXPECT_LE(std::abs(actual - expected), tolerance * (1.0 + std::abs(expected)))
      << what << reference << ": " << actual << " against " << expected;
}

// "name[i][j]...", for failure messages.
std::string entry(char const* name, std::initializer_list<std::size_t> indices) {
  // entry("H", {0, 2, 1}) gives "H[0][2][1]".
  std::ostringstream text;
  text << name;
  for (std::size_t i : indices) text << '[' << i << ']';
  return text.str();
}

// Lays out the inputs as the product nodes read them: first the symbols, then the seeds. Three
// symbols with the direction below make six inputs, and seed 0 is input 3.
std::vector<double> with_seeds(std::vector<double> x, std::vector<double> const& seeds) {
  x.insert(x.end(), seeds.begin(), seeds.end());
  return x;
}

// ---- Models of x, y, z at points away from kinks and domain edges: every
// operation in a shape written by hand, and (below) alone as the table lists it. Each equation has a second output, so products and
// records over several outputs are exercised too.

using Model = std::function<Expr(Expr, Expr, Expr)>;

struct ModelCase {
  std::string name;
  Model f;
};

// Found by the test framework when it prints a parameter, so a failing case shows its name and not
// the raw bytes of the object.
void PrintTo(ModelCase const& c, std::ostream* out) { *out << c.name; }

// These operators build expressions and compute no numbers, so the models below read as formulas
// while going through the same constructors as any other expression.
Expr operator+(Expr p, Expr q) { return binary_expr(Op::add, p, q); }
Expr operator-(Expr p, Expr q) { return subtract_expr(p, q); }
Expr operator*(Expr p, Expr q) { return binary_expr(Op::mul, p, q); }
Expr operator/(Expr p, Expr q) { return binary_expr(Op::div, p, q); }
Expr operator*(double p, Expr q) { return Expr::number(p) * q; }
Expr operator+(double p, Expr q) { return Expr::number(p) + q; }
Expr operator-(Expr p, double q) { return p - Expr::number(q); }
Expr call(Op op, Expr p) { return unary_expr(op, p); }
Expr call(Op op, Expr p, Expr q) { return binary_expr(op, p, q); }

// The shapes suit both test points: acosh gets 1.5 + xyz, about 1.59 and 1.62, so it stays above
// 1, and the base of pow is positive. The cbrt argument is about -0.115 at the first point and
// 0.32 at the second, so both signs are covered.
std::vector<ModelCase> const& models() {
  static std::vector<ModelCase> const table{
      {"neg", [](Expr x, Expr y, Expr z) { return call(Op::neg, x * y * z); }},
      {"abs", [](Expr x, Expr y, Expr z) { return call(Op::abs, x * y - z); }},
      {"sign", [](Expr x, Expr y, Expr z) { return call(Op::sign, x - y) * x * z; }},
      {"sin", [](Expr x, Expr y, Expr z) { return call(Op::sin, x * z) * y; }},
      {"cos", [](Expr x, Expr y, Expr z) { return call(Op::cos, x + y * z); }},
      {"exp", [](Expr x, Expr y, Expr z) { return call(Op::exp, x * y - z); }},
      {"tan", [](Expr x, Expr y, Expr z) { return call(Op::tan, x * y + z); }},
      {"log", [](Expr x, Expr y, Expr z) { return call(Op::log, x * y + z); }},
      {"log10", [](Expr x, Expr y, Expr z) { return call(Op::log10, x + y * z); }},
      {"sqrt", [](Expr x, Expr y, Expr z) { return call(Op::sqrt, x * y + z); }},
      {"cbrt", [](Expr x, Expr y, Expr z) { return call(Op::cbrt, x - y * z - 0.1); }},
      {"asin", [](Expr x, Expr y, Expr z) { return call(Op::asin, x * y + 0.1 * z); }},
      {"acos", [](Expr x, Expr y, Expr z) { return call(Op::acos, x - y * z); }},
      {"atan", [](Expr x, Expr y, Expr z) { return call(Op::atan, x * y * z + x); }},
      {"sinh", [](Expr x, Expr y, Expr z) { return call(Op::sinh, x * y - z); }},
      {"cosh", [](Expr x, Expr y, Expr z) { return call(Op::cosh, x * z + y); }},
      {"tanh", [](Expr x, Expr y, Expr z) { return call(Op::tanh, x - y * z); }},
      {"asinh", [](Expr x, Expr y, Expr z) { return call(Op::asinh, x * y - z); }},
      {"acosh", [](Expr x, Expr y, Expr z) { return call(Op::acosh, 1.5 + x * y * z); }},
      {"atanh", [](Expr x, Expr y, Expr z) { return call(Op::atanh, x * y - 0.5 * z); }},
      {"erf", [](Expr x, Expr y, Expr z) { return call(Op::erf, x * y - z); }},
      {"add", [](Expr x, Expr y, Expr z) { return x + y + z * z; }},
      {"mul", [](Expr x, Expr y, Expr z) { return x * y * z; }},
      {"div", [](Expr x, Expr y, Expr z) { return x / (y + z * z); }},
      {"pow", [](Expr x, Expr y, Expr z) { return call(Op::pow, x + z, y); }},
      {"pow_constant_exponent", [](Expr x, Expr y, Expr) { return call(Op::pow, x * y, Expr::number(3.5)); }},
      {"pow_constant_base", [](Expr x, Expr y, Expr z) { return call(Op::pow, Expr::number(2.0), x * y + z); }},
      {"atan2", [](Expr x, Expr y, Expr z) { return call(Op::atan2, x, y * z); }},
      {"hypot", [](Expr x, Expr y, Expr z) { return call(Op::hypot, x * y, z); }},
      {"max", [](Expr x, Expr y, Expr z) { return call(Op::max, x, y * z) * y; }},
      {"min", [](Expr x, Expr y, Expr z) { return call(Op::min, x * z, y) * x; }},
      {"lt_select", [](Expr x, Expr y, Expr z) {
         return select_expr(call(Op::lt, x, y), x * x * z, call(Op::sin, y) * z);
       }},
      {"le_select", [](Expr x, Expr y, Expr z) {
         return select_expr(call(Op::le, y, z), y * y * x, call(Op::cos, x) * z);
       }},
      {"shared", [](Expr x, Expr y, Expr) {
         Expr const e = call(Op::exp, x * y);
         return e * e + call(Op::log, e);
       }},
  };
  return table;
}

// The two points fall on different sides of the branching models. x < y holds only at the first
// and y <= z only at the second, while max(x, y * z) picks y * z (0.315 against 0.3) and then x
// (0.62 against 0.2).
std::vector<std::vector<double>> const points{{0.3, 0.7, 0.45}, {0.62, 0.25, 0.8}};
// One entry per symbol, used as the seeds of the Jvp and Hvp. Sizes and signs differ, so swapped
// entries change the result.
std::vector<double> const direction{0.5, -1.25, 2.0};
// One entry per output, used as the seeds of the Vjp.
std::vector<double> const weights{1.5, -0.75};

// Whether the reference's value, gradient and Hessian of `f` are finite at every point.
bool finite_at_points(Model const& f) {
  // A private arena for the trial, so a rejected operand list leaves nothing behind in the arena
  // of a real test.
  Builder<double> arena;
  Expr const x = Expr::at(&arena, arena.intern_symbol("x"));
  Expr const y = Expr::at(&arena, arena.intern_symbol("y"));
  Expr const z = Expr::at(&arena, arena.intern_symbol("z"));
  std::uint32_t const output = node_of(arena, f(x, y, z));
  std::size_t const count = arena.nodes.size();
  auto const finite = [](Matrix const& matrix) {
    return std::ranges::all_of(matrix, [](auto const& row) { return std::ranges::all_of(row, [](double v) { return std::isfinite(v); }); });
  };
  // Needs a finite value and finite first and second derivatives at both points. A value alone
  // would not do: sqrt at 0 is finite while its slope is not.
  return std::ranges::all_of(points, [&](std::vector<double> const& point) {
    return std::isfinite(node_values(arena, point)[output]) &&
           finite(reference_jacobian(arena, count, {output}, point)) &&
           finite(reference_hessian(arena, count, output, point));
  });
}

// Every operation of the table alone, on the first of these operand lists
// in whose domain it is at every point: a new operation is tested here as
// soon as the reference knows its derivative.
std::vector<ModelCase> const& table_models() {
  using Operands = std::array<Expr, 3> (*)(Expr, Expr, Expr);
  // The order matters, since the first list that fits is used. log rejects the first, whose
  // leading operand is -0.015 at the first point, and takes the second with 0.66. acosh rejects
  // both and takes the third with about 1.59.
  static constexpr std::array<Operands, 3> candidates{
      [](Expr x, Expr y, Expr z) { return std::array{x * y - 0.5 * z, x + z, x - y}; },
      [](Expr x, Expr y, Expr z) { return std::array{x * y + z, y * z, x * y * z}; },
      [](Expr x, Expr y, Expr z) { return std::array{1.5 + x * y * z, x * z + y, y * z * z}; },
  };
  static std::vector<ModelCase> const table = [] {
    std::vector<ModelCase> cases;
    for (std::size_t i = 0; i < op_count; ++i) {
      auto const op = static_cast<Op>(i);
      // Leaves such as constants and variables have no derivative rule to exercise.
      if (arity(op) == 0) continue;
      for (Operands const operands : candidates) {
        // op and operands are captured by value because the model is stored in the table and
        // called long after this loop has ended.
        Model const f = [op, operands](Expr x, Expr y, Expr z) {
          std::array<Expr, 3> const o = operands(x, y, z);
          return arity(op) == 1 ? call(op, o[0]) : arity(op) == 2 ? call(op, o[0], o[1]) : select_expr(o[0], o[1], o[2]);
        };
        // An operation that no list suits simply gets no case here. The count in the next test is
        // what brings that to light.
        if (!finite_at_points(f)) continue;
        cases.push_back({std::string(info(op).name), f});
        break;
      }
    }
    return cases;
  }();
  return table;
}

// Guards against silent gaps: each operation with operands must have found a list with finite
// derivatives, so the table's row count and the number of models must match.
TEST(TableModels, EveryOperationWithOperandsHasOne) {
  std::size_t const with_operands = std::ranges::count_if(op_table, [](OpInfo const& row) { return row.arity > 0; });
  EXPECT_EQ(table_models().size(), with_operands);
}

class EveryOperation : public ::testing::TestWithParam<ModelCase> {};

// Every want's derivative against the dual-number reference and against
// central differences; Hessians symmetric; products equal to the products of
// the reference matrices.
TEST_P(EveryOperation, DerivativesAgreeWithReferences) {
  Builder<double> arena;
  Expr const x = Expr::at(&arena, arena.intern_symbol("x"));
  Expr const y = Expr::at(&arena, arena.intern_symbol("y"));
  Expr const z = Expr::at(&arena, arena.intern_symbol("z"));
  Expr const f = GetParam().f(x, y, z);
  Expr const g = x * y * z + call(Op::sin, y);
  ASSERT_FALSE(f.failed);
  std::vector<std::uint32_t> const outputs{node_of(arena, f), node_of(arena, g)};
  // Taken before any derivative is built. The reference sweeps stop at this index and so never see
  // the nodes under test.
  std::size_t const model_count = arena.nodes.size();
  std::size_t const n = 3;
  std::size_t const m = outputs.size();

  DerivativeRecords records;
  std::array<ProgramBlocks, want_count> program;
  // All wants share one arena and one set of records, and all are built before the first
  // evaluation, so each node index they return is covered by the values computed below.
  for (std::size_t w = 0; w < want_count; ++w) program[w] = build_blocks(arena, outputs, records, Want(w));
  ProgramBlocks const& jacobian = program[std::size_t(Want::Jacobian)];
  ProgramBlocks const& gradient = program[std::size_t(Want::Gradient)];
  // Equal as node indices and not just as numbers: both wants point to the same nodes.
  EXPECT_EQ(gradient.blocks.partial, jacobian.blocks.partial);
  EXPECT_TRUE(gradient.blocks.value.empty());

  for (std::vector<double> const& point : points) {
    SCOPED_TRACE(::testing::Message() << "at " << point[0] << ", " << point[1] << ", " << point[2]);
    Matrix const J = reference_jacobian(arena, model_count, outputs, point);

    std::vector<double> const at_v = node_values(arena, with_seeds(point, direction));
    // Spreads the sparse rows into a full matrix. Entries the pattern leaves out stay 0, so a row
    // that misses a real dependency disagrees with the reference.
    std::vector<double> dense(m * n, 0.0);
    SparsePattern const& pattern = jacobian.pattern;
    for (std::size_t i = 0; i < m; ++i) {
      // The entries of row i lie from rowptr[i] up to, but not including, rowptr[i + 1], and e
      // indexes col and partial alike.
      for (std::size_t e = pattern.rowptr[i]; e < pattern.rowptr[i + 1]; ++e) {
        dense[i * n + std::size_t(pattern.col[e])] = at_v[jacobian.blocks.partial[e]];
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      std::vector<double> const fd = difference_quotients(arena, outputs[i], point);
      for (std::size_t k = 0; k < n; ++k) {
        std::string const what = entry("J", {i, k});
        expect_close(dense[i * n + k], J[i][k], 1e-12, what, " against dual numbers");
        // Much looser than the dual-number check, because a difference quotient loses digits by
        // subtracting two nearly equal values.
        expect_close(dense[i * n + k], fd[k], 1e-6, what, " against differences");
      }
    }

    for (std::size_t i = 0; i < m; ++i) {
      HessianColoring const& record = records.hessians->at(i);
      Matrix const H = reference_hessian(arena, model_count, outputs[i], point);
      std::vector<double> compressed;
      for (std::uint32_t node : record.compressed) compressed.push_back(at_v[node]);
      // Starts as NaN, so a cell that is neither filled by place_hessian nor written through its
      // pointers fails the comparisons below.
      std::vector<double> full(n * n, std::nan(""));
      std::vector<double*> cells(compressed.size());
      // Hands back in cells the place in full for each compressed value, so this call has to come
      // before the loop that writes through those pointers.
      place_hessian(record.coloring, n, 1, full, cells);
      for (std::size_t e = 0; e < compressed.size(); ++e) *cells[e] = compressed[e];
      for (std::size_t j = 0; j < n; ++j) {
        // Differentiates the symbolic gradient node numerically, which ties row j of the Hessian
        // to the first derivative it was built from.
        std::vector<double> const fd = difference_quotients(arena, record.partial[j], point);
        for (std::size_t k = 0; k < n; ++k) {
          std::string const what = entry("H", {i, j, k});
          expect_close(full[j * n + k], H[j][k], 1e-11, what, " against dual numbers");
          expect_close(full[j * n + k], fd[k], 1e-6, what, " against differences of the gradient");
          expect_close(full[j * n + k], full[k * n + j], 1e-12, what, " symmetric");
          // Exact equality is right here: both sides read the same evaluation, so the entry lookup
          // must lead to the very value that was placed in the cell.
          EXPECT_EQ(at_v[hessian_entry(record, j, k)], full[j * n + k]) << what;
        }
      }
      // The Hvp record belongs to the first output alone, so it is compared once, with that
      // output's H.
      if (i != 0) continue;
      HvpRecord const& hvp = *records.hvp;
      for (std::size_t j = 0; j < n; ++j) {
        double hv = 0.0;
        for (std::size_t k = 0; k < n; ++k) hv += H[j][k] * direction[k];
        expect_close(at_v[hvp.product[j]], hv, 1e-11, entry("Hvp", {j}));
        expect_close(at_v[hvp.partial[j]], J[0][j], 1e-12, "Hvp gradient");
      }
    }

    for (std::size_t i = 0; i < m; ++i) {
      double jv = 0.0;
      for (std::size_t k = 0; k < n; ++k) jv += J[i][k] * direction[k];
      expect_close(at_v[records.jvp->product[i]], jv, 1e-11, entry("Jvp", {i}));
    }

    // A second evaluation is needed because the seeds of each product are numbered from 0: the
    // inputs that held the direction now hold the weights, one per output.
    std::vector<double> const at_w = node_values(arena, with_seeds(point, weights));
    for (std::size_t k = 0; k < n; ++k) {
      double wj = 0.0;
      for (std::size_t i = 0; i < m; ++i) wj += weights[i] * J[i][k];
      expect_close(at_w[records.vjp->product[k]], wj, 1e-11, entry("Vjp", {k}));
    }
  }
}

// Test names may hold only letters, digits and underscores and must be unique within a suite,
// which is why the models are named that way.
INSTANTIATE_TEST_SUITE_P(Derivatives, EveryOperation, ::testing::ValuesIn(models()),
                         [](::testing::TestParamInfo<ModelCase> const& info) { return info.param.name; });
// A separate prefix, since this table repeats names such as "sin" from the handwritten list.
INSTANTIATE_TEST_SUITE_P(Table, EveryOperation, ::testing::ValuesIn(table_models()),
                         [](::testing::TestParamInfo<ModelCase> const& info) { return info.param.name; });

// ---- Structure and the edge cases of the rules.

struct Fixture {
  // Must stay the first member: x, y and z are initialised after it and intern into it, which also
  // fixes their order in points and pattern columns.
  Builder<double> arena;
  Expr x = Expr::at(&arena, arena.intern_symbol("x"));
  Expr y = Expr::at(&arena, arena.intern_symbol("y"));
  Expr z = Expr::at(&arena, arena.intern_symbol("z"));

  std::uint32_t node(Expr e) { return node_of(arena, e); }
  // The dense gradient of `output` at `point`.
  std::vector<double> gradient_at(std::uint32_t output, std::vector<double> const& point) {
    // Builds the gradient before evaluating, because the values have to reach the nodes this call
    // adds. The order of the two lines cannot be swapped.
    std::vector<std::uint32_t> const partial = reverse_gradient(arena, output).partial;
    std::vector<double> const values = node_values(arena, point);
    std::vector<double> result;
    for (std::uint32_t p : partial) result.push_back(values[p]);
    return result;
  }
};

TEST(Derivatives, ProductRowHoldsBothFactors) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const y = arena.intern_symbol("y");
  std::uint32_t const f = node_of(arena, Expr::at(&arena, x) * Expr::at(&arena, y));
  JacobianPattern const jacobian = build_pattern(arena, std::vector{f});
  EXPECT_EQ(jacobian.value, std::vector{f});
  // The partials are the operand nodes themselves: d(xy)/dx is the existing node y, with no
  // multiplication by 1 left around it.
  EXPECT_EQ(jacobian.partial, (std::vector{y, x}));
  EXPECT_EQ(jacobian.pattern.col, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(jacobian.pattern.rowptr, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(jacobian.pattern.columns, 2u);
  // The pattern names a zero node even though no entry of this row needs one.
  EXPECT_EQ(arena.nodes[jacobian.zero].op, Op::constant);
  EXPECT_EQ(arena.nodes[jacobian.zero].value, 0.0);
}

// Rows only name the symbols an output depends on; a constant output, a sign,
// and comparisons have empty rows; select passes on to its branches only.
TEST(Derivatives, RowsNameOnlyStructuralNonZeros) {
  Fixture t;
  std::vector<std::uint32_t> const outputs{
      t.node(t.x * t.z),
      t.node(Expr::number(3.0) + Expr::number(0.0) * t.y),
      t.node(call(Op::sign, t.y)),
      t.node(call(Op::lt, t.x, t.y)),
      t.node(call(Op::le, t.x, t.y)),
      t.node(select_expr(call(Op::lt, t.x, t.y), t.x * t.x, t.z)),
  };
  JacobianPattern const jacobian = build_pattern(t.arena, outputs);
  // Only the product and the select have entries, two each. The last row therefore begins at entry
  // 2, which makes partial[2] and partial[3] the select's partials by x and z.
  EXPECT_EQ(jacobian.pattern.rowptr, (std::vector<std::uint64_t>{0, 2, 2, 2, 2, 2, 4}));
  EXPECT_EQ(jacobian.pattern.col, (std::vector<std::int32_t>{0, 2, 0, 2}));
  std::vector<double> const values = node_values(t.arena, std::vector{2.0, 3.0, 5.0});
  EXPECT_EQ(values[jacobian.partial[2]], 4.0);  // x < y: d(x*x)/dx
  EXPECT_EQ(values[jacobian.partial[3]], 0.0);
  // With x = 4 the condition is false, so z passes through with slope 1 and x gets 0. The pattern
  // stays the same whichever branch is taken.
  std::vector<double> const other = node_values(t.arena, std::vector{4.0, 3.0, 5.0});
  EXPECT_EQ(other[jacobian.partial[2]], 0.0);
  EXPECT_EQ(other[jacobian.partial[3]], 1.0);
}

TEST(Derivatives, AbsDifferentiatesToSign) {
  Fixture t;
  std::uint32_t const f = t.node(call(Op::abs, t.x));
  std::uint32_t const dx = reverse_gradient(t.arena, f).partial[0];
  // Checked on the node and not by value, so an extra factor around the sign would be noticed.
  EXPECT_EQ(t.arena.nodes[dx].op, Op::sign);
  EXPECT_EQ(t.arena.nodes[dx].a, t.x.node);
}

TEST(Derivatives, PowGuardsAtZero) {
  Fixture t;
  std::uint32_t const f = t.node(call(Op::pow, t.x, t.y));
  struct Case {
    double x, y, dx, dy;
  };
  double const inf = std::numeric_limits<double>::infinity();
  // 0^y jumps from 1 to 0 at y = 0, so -inf is the partial by y there.
  for (Case const c : {Case{0.0, 0.0, 0.0, -inf}, Case{0.0, 2.0, 0.0, 0.0}, Case{2.0, 3.0, 12.0, 8.0 * std::log(2.0)}}) {
    // Without guards the plain rules give NaN at base 0: y * x^(y - 1) is 0 times infinity at (0,
    // 0), and x^y * log(x) is 0 times -infinity at (0, 2). At (2, 3) they give 3 * 4 = 12 and 8 ln
    // 2.
    std::vector<double> const g = t.gradient_at(f, {c.x, c.y, 0.0});
    EXPECT_EQ(g[0], c.dx) << c.x << " ** " << c.y;
    EXPECT_DOUBLE_EQ(g[1], c.dy) << c.x << " ** " << c.y;
  }
}

TEST(Derivatives, TiesSplitTheAdjoint) {
  Fixture t;
  for (Op const op : {Op::max, Op::min}) {
    std::uint32_t const f = t.node(call(op, t.x, t.y));
    // Each operand gets half at a tie. The dual-number reference gives everything to the second
    // one instead, so ties are tested here and not in the suite above.
    EXPECT_EQ(t.gradient_at(f, {1.5, 1.5, 0.0}), (std::vector{0.5, 0.5, 0.0})) << info(op).name;
    EXPECT_EQ(t.gradient_at(f, {2.5, 1.5, 0.0}), (std::vector{op == Op::max ? 1.0 : 0.0, op == Op::max ? 0.0 : 1.0, 0.0}));
  }
}

// A NaN adjoint is no zero: it reaches the symbols.
TEST(Derivatives, NanAdjointIsPassedOn) {
  Fixture t;
  // A reverse pass may stop at an adjoint of zero, and NaN does not compare equal to zero. The
  // derivative here is cos(1) times NaN.
  std::uint32_t const f = t.node(call(Op::sin, t.x) * Expr::number(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(t.gradient_at(f, {1.0, 0.0, 0.0})[0]));
}

TEST(Derivatives, GradientProgramIsTheJacobianWithoutValues) {
  Fixture t;
  std::vector<std::uint32_t> const outputs{t.node(t.x * t.y + call(Op::exp, t.z)), t.node(t.y * t.z)};
  DerivativeRecords records;
  ProgramBlocks const gradient = build_blocks(t.arena, outputs, records, Want::Gradient);
  // Counted after the first want, so a node added by the second one would show up in the
  // comparison.
  std::size_t const nodes = t.arena.nodes.size();
  ProgramBlocks const jacobian = build_blocks(t.arena, outputs, records, Want::Jacobian);
  EXPECT_EQ(t.arena.nodes.size(), nodes);  // the record serves both
  EXPECT_TRUE(gradient.blocks.value.empty());
  EXPECT_EQ(jacobian.blocks.value, outputs);
  EXPECT_EQ(gradient.blocks.partial, jacobian.blocks.partial);
  EXPECT_EQ(gradient.pattern.rowptr, jacobian.pattern.rowptr);
  EXPECT_EQ(gradient.pattern.col, jacobian.pattern.col);
  EXPECT_TRUE(gradient.blocks.second.empty());
  EXPECT_TRUE(gradient.coloring.color.empty());
}

// What each want's blocks and layout are made of.
TEST(Derivatives, BlocksPerWant) {
  Fixture t;
  std::vector<std::uint32_t> const outputs{t.node(t.x * t.y * t.z), t.node(call(Op::sin, t.x))};
  DerivativeRecords records;
  // Value has to be asked for first, since the check that the arena is still open would fail after
  // any of the others.
  ProgramBlocks const value = build_blocks(t.arena, outputs, records, Want::Value);
  EXPECT_FALSE(t.arena.sealed);  // no record, no seal
  EXPECT_EQ(value.blocks.value, outputs);
  EXPECT_TRUE(value.blocks.partial.empty() && value.blocks.second.empty() && value.pattern.rowptr.empty());

  ProgramBlocks const hessian = build_blocks(t.arena, outputs, records, Want::Hessian);
  EXPECT_TRUE(t.arena.sealed);
  EXPECT_EQ(hessian.blocks.partial, records.jacobian->partial);
  // The block holds the first output's Hessian, although the records keep one for each output.
  EXPECT_EQ(hessian.blocks.second, records.hessians->front().compressed);
  EXPECT_EQ(hessian.coloring.scatter, records.hessians->front().coloring.scatter);
  EXPECT_EQ(records.hessians->size(), 2u);

  ProgramBlocks const hvp = build_blocks(t.arena, outputs, records, Want::Hvp);
  EXPECT_EQ(records.hvp->value, outputs[0]);
  EXPECT_EQ(hvp.blocks.second, records.hvp->product);
  EXPECT_EQ(hvp.pattern.col, records.jacobian->pattern.col);

  for (Want const want : {Want::Vjp, Want::Jvp}) {
    ProgramBlocks const product = build_blocks(t.arena, outputs, records, want);
    EXPECT_EQ(product.blocks.value, outputs);
    EXPECT_TRUE(product.pattern.rowptr.empty() && product.blocks.second.empty());
  }
  EXPECT_EQ(records.vjp->product.size(), 3u);  // one per symbol
  EXPECT_EQ(records.jvp->product.size(), 2u);  // one per output

  std::size_t const nodes = t.arena.nodes.size();
  // Going through every want again must find all the records ready and add no node.
  for (std::size_t w = 0; w < want_count; ++w) build_blocks(t.arena, outputs, records, Want(w));
  EXPECT_EQ(t.arena.nodes.size(), nodes);  // built once
}

TEST(Derivatives, JvpOfOneSymbolScalesTheDerivative) {
  Builder<double> arena;
  Expr const x = Expr::at(&arena, arena.intern_symbol("x"));
  std::uint32_t const f = node_of(arena, call(Op::sin, x) * x);
  std::vector<std::uint32_t> const product = forward_tangents(arena, std::vector{f});
  double const at = 0.8;
  double const v = -2.5;
  // With a single symbol the inputs are x and then seed 0, so v lands in the second place.
  std::vector<double> const values = node_values(arena, std::vector{at, v});
  EXPECT_DOUBLE_EQ(values[product[0]], (std::cos(at) * at + std::sin(at)) * v);
}

// Seeds are inputs after the symbols, numbered from 0; no nodes, no sum.
TEST(Derivatives, SeedDot) {
  Fixture t;
  EXPECT_TRUE(seed_dot(t.arena, {}).is_number());
  EXPECT_EQ(seed_dot(t.arena, {}).value, 0.0);
  std::vector<std::uint32_t> const nodes{t.node(t.x * t.y), t.z.node};
  std::uint32_t const s = node_of(t.arena, seed_dot(t.arena, nodes));
  // The first three inputs are x, y and z, and 7 and 11 are the seeds: 7 * 6 + 11 * 5 = 97.
  std::vector<double> const values = node_values(t.arena, std::vector{2.0, 3.0, 5.0, 7.0, 11.0});
  EXPECT_EQ(values[s], 7.0 * 6.0 + 11.0 * 5.0);
}

TEST(Derivatives, EveryRecordSealsTheArena) {
  for (Want const want : {Want::Jacobian, Want::Hessian, Want::Hvp, Want::Vjp, Want::Jvp, Want::Gradient}) {
    Fixture t;
    DerivativeRecords records;
    build_blocks(t.arena, std::vector{t.node(t.x * t.y)}, records, want);
    // Once sealed, a new name is refused with none while a known one still resolves. Seeds are
    // inputs after the symbols, so a symbol added later would shift them.
    EXPECT_EQ(t.arena.intern_symbol("w"), none) << int(want);
    EXPECT_EQ(t.arena.intern_symbol("y"), t.y.node);
  }
}

// The plain reverse pass: an adjoint table over every node, every node
// visited from the top. The cone-only passes must intern the same nodes in
// the same order, so that node indices, and files, do not depend on which was used.
ReverseGradient plain_reverse_gradient(Builder<double>& arena, std::uint32_t output) {
  arena.seal();
  // Fixed before the pass, because each adjoint step can append nodes. Only the nodes that existed
  // at the start have a place in the adjoint table.
  std::size_t const n = arena.nodes.size();
  std::vector<std::uint32_t> adjoint(n, none);
  adjoint[output] = node_of(arena, Expr::number(1.0));
  auto const at = [&arena](std::uint32_t node) { return Expr::at(&arena, node); };
  // Goes downwards so that all users of a node have added their share before its adjoint is passed
  // on.
  for (std::size_t i = n; i-- > 0;) {
    std::uint32_t const adj = adjoint[i];
    // Skips nodes the output does not depend on and those whose adjoint is the constant 0. A NaN
    // constant fails the test for 0 and is carried on.
    if (adj == none || (arena.nodes[adj].op == Op::constant && arena.nodes[adj].value == 0.0)) continue;
    // A copy and not a reference: building expressions may grow arena.nodes and move its elements.
    Node const node = arena.nodes[i];
    auto const index = static_cast<std::uint32_t>(i);
    if (arity(node.op) == 1) {
      accumulate_adjoint(arena, adjoint, node.a, unary_partial(node.op, at(adj), at(node.a), at(index)));
    } else if (arity(node.op) == 2) {
      auto const [ga, gb] = binary_partials(node.op, at(adj), at(node.a), at(node.b));
      // First a, then b. Swapping the two could intern nodes in a different order and break the
      // comparison of the two arenas.
      accumulate_adjoint(arena, adjoint, node.a, ga);
      accumulate_adjoint(arena, adjoint, node.b, gb);
    } else if (arity(node.op) == 3) {
      // Each branch gets the adjoint only where it is chosen and 0 elsewhere. The condition
      // receives nothing.
      accumulate_adjoint(arena, adjoint, node.b, select_expr(at(node.a), at(adj), Expr::number(0.0)));
      accumulate_adjoint(arena, adjoint, node.c, select_expr(at(node.a), Expr::number(0.0), at(adj)));
    }
  }
  ReverseGradient gradient{.output = output, .partial = std::vector<std::uint32_t>(arena.names.size(), none)};
  for (std::size_t i = 0; i < n; ++i) {
    if (arena.nodes[i].op == Op::var) gradient.partial[arena.nodes[i].slot] = adjoint[i];
  }
  // Interned after the whole pass, and its position counts because node order is compared. Symbols
  // that were never reached then share it.
  std::uint32_t const zero = node_of(arena, Expr::number(0.0));
  for (std::uint32_t& g : gradient.partial) g = g == none ? zero : g;
  return gradient;
}

// Passes in a row over random programs, one scratch reused as the builders
// reuse it, gradients of gradients included: same nodes, same partials.
TEST(Derivatives, ConePassesMakeTheNodesOfAPassOverEveryNode) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::mt19937_64 rng(seed);
    testing::RandomProgram plain = testing::random_program(rng, 1 + seed % 7, seed % 3, 30 + seed * 4);
    // Seeding again makes both arenas start from the same program, so node indices can be compared
    // directly from here on.
    rng.seed(seed);
    testing::RandomProgram cone = testing::random_program(rng, 1 + seed % 7, seed % 3, 30 + seed * 4);
    ReverseScratch scratch;
    std::size_t const top = plain.arena.nodes.size();
    for (std::size_t k = 0; k < 8; ++k) {
      // Steps down from the last node by seven and wraps around: seed 0 gives top - 1, top - 8 and
      // so on. top is the original count, so the output is a node of the program and not of an
      // earlier gradient.
      auto const output = static_cast<std::uint32_t>(top - 1 - (k * 7 + seed) % top);
      ReverseGradient const expected = plain_reverse_gradient(plain.arena, output);
      ReverseGradient const dense = reverse_gradient(cone.arena, output, scratch);
      ASSERT_EQ(dense.partial, expected.partial) << "seed " << seed;
      // The sum of the partials, as a Hessian's colour pass takes it.
      Expr s = Expr::number(0.0);
      for (std::uint32_t const g : expected.partial) s = s + Expr::at(&plain.arena, g);
      Expr t = Expr::number(0.0);
      for (std::uint32_t const g : dense.partial) t = t + Expr::at(&cone.arena, g);
      // The gradient of a sum of partials runs over nodes made by earlier passes, which tests the
      // reused scratch on a graph that has grown since.
      ASSERT_EQ(plain_reverse_gradient(plain.arena, node_of(plain.arena, s)).partial,
                reverse_gradient(cone.arena, node_of(cone.arena, t), scratch).partial);
      // Again (a NaN constant is interned anew each time): the sparse form.
      std::vector<std::uint32_t> const again = plain_reverse_gradient(plain.arena, output).partial;
      std::vector<SparsePartial> const sparse = sparse_gradient(cone.arena, output, scratch);
      // Starts with the zero node for every symbol, so one missing from the sparse form must be
      // one whose dense partial is that same node.
      std::vector<std::uint32_t> from_sparse(again.size(), node_of(cone.arena, Expr::number(0.0)));
      for (SparsePartial const p : sparse) from_sparse[p.symbol] = p.node;
      ASSERT_EQ(from_sparse, again);
      ASSERT_TRUE(std::ranges::is_sorted(sparse, {}, &SparsePartial::symbol));
      ASSERT_EQ(plain.arena.nodes.size(), cone.arena.nodes.size()) << "seed " << seed;
    }
    // Values are compared by their bits: a NaN then matches itself, and 0.0 is told apart from
    // -0.0, which an ordinary comparison would get wrong in both cases.
    auto const identical = [](Node const& p, Node const& q) {
      return p.op == q.op && p.a == q.a && p.b == q.b && p.c == q.c && p.slot == q.slot &&
             std::bit_cast<std::uint64_t>(p.value) == std::bit_cast<std::uint64_t>(q.value);
    };
    ASSERT_TRUE(std::ranges::equal(plain.arena.nodes, cone.arena.nodes, identical)) << "seed " << seed;
    // Each pass has to leave the shared table all none, since an entry left behind would look like
    // an adjoint to the next pass.
    ASSERT_TRUE(std::ranges::all_of(scratch.table, [](std::uint32_t a) { return a == none; }));
  }
}

// The two constants are the doubles nearest ln 10 and 2/sqrt(pi).
TEST(Derivatives, RuleConstantsAreExact) {
  Builder<double> arena;
  Expr const x = Expr::at(&arena, arena.intern_symbol("x"));
  reverse_gradient(arena, node_of(arena, call(Op::log10, x)));
  reverse_gradient(arena, node_of(arena, call(Op::erf, x)));
  // Bits are collected so that a neighbouring double does not count as a match. The log10 rule has
  // to leave ln 10 itself in the arena, not its reciprocal.
  std::vector<std::uint64_t> bits;
  for (Node const& node : arena.nodes) {
    if (node.op == Op::constant) bits.push_back(std::bit_cast<std::uint64_t>(node.value));
  }
  EXPECT_NE(std::ranges::find(bits, 0x40026BB1BBB55516u), bits.end());
  EXPECT_NE(std::ranges::find(bits, 0x3FF20DD750429B6Du), bits.end());
}

}  // namespace
}  // namespace zuv::rt
