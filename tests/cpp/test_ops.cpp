/*
 * Pins down the operation table, the constant folding of unary, binary and select operations, and
 * the formatting of error codes. Folded values go through expect_bits, which compares
 * representations, because most cases here are about signed zeros and NaN, where == is too weak.
 * The tests share only these helpers and constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zuv/rt/errc.h"
#include "zuv/rt/fold.h"
#include "zuv/rt/ops.h"

namespace zuv::rt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Same bits, so -0 differs from +0 and every NaN equals a NaN of the same payload.
void expect_bits(double expected, double actual) {
  // Any NaN satisfies an expected NaN, whatever its sign and payload, so the sign of a NaN result
  // needs its own signbit check.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(expected), std::bit_cast<std::uint64_t>(actual))
        << "expected " << expected << " got " << actual;
  }
}

TEST(OpTable, RowsAndSymbols) {
  EXPECT_EQ(op_table[0].name, "constant");
  EXPECT_EQ(op_table[0].symbol, "const");
  EXPECT_EQ(info(Op::neg).symbol, "-");
  EXPECT_EQ(info(Op::select).arity, 3);
  EXPECT_EQ(static_cast<int>(Op::select), 34);
  // Only these names may have a symbol that differs from the name; a new row with its own sign
  // must be added here.
  std::string_view const operators[] = {"neg", "add", "mul", "div", "lt", "le", "constant"};
  for (auto const& row : op_table) {
    bool has_sign = std::find(std::begin(operators), std::end(operators), row.name) != std::end(operators);
    if (!has_sign) {
      EXPECT_EQ(row.symbol, row.name);
    }
  }
}

TEST(Semantics, SignedZerosAndNaN) {
  struct Case {
    Op op;
    double a, b, expected;
  };
  // Both argument orders appear for zeros and NaN, since a plain a < b ? b : a would return a
  // different zero or drop the NaN depending on the order.
  Case const cases[] = {
      {Op::max, 0.0, -0.0, 0.0},   {Op::max, -0.0, 0.0, 0.0},   {Op::max, -0.0, -0.0, -0.0},
      {Op::min, 0.0, -0.0, -0.0},  {Op::min, -0.0, 0.0, -0.0},  {Op::min, 0.0, 0.0, 0.0},
      {Op::max, 1.0, nan, nan},    {Op::max, nan, 1.0, nan},    {Op::min, nan, -inf, nan},
      {Op::max, 2.0, 3.0, 3.0},    {Op::min, 2.0, 3.0, 2.0},    {Op::max, -inf, inf, inf},
      {Op::lt, nan, 1.0, 0.0},     {Op::lt, 1.0, nan, 0.0},     {Op::le, nan, nan, 0.0},
      {Op::lt, 1.0, 2.0, 1.0},     {Op::le, 2.0, 2.0, 1.0},     {Op::lt, -0.0, 0.0, 0.0},
      {Op::le, -0.0, 0.0, 1.0},    {Op::pow, 0.0, -1.0, inf},   {Op::div, 1.0, -0.0, -inf},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(info(c.op).name);
    expect_bits(c.expected, fold_binary(c.op, c.a, c.b));
  }
}

TEST(Semantics, UnaryBySignBit) {
  expect_bits(0.0, fold_unary(Op::sign, -0.0));
  expect_bits(0.0, fold_unary(Op::sign, 0.0));
  expect_bits(-1.0, fold_unary(Op::sign, -inf));
  expect_bits(nan, fold_unary(Op::sign, nan));
  expect_bits(-0.0, fold_unary(Op::neg, 0.0));
  expect_bits(0.0, fold_unary(Op::abs, -0.0));
  EXPECT_TRUE(std::signbit(fold_unary(Op::neg, nan)));
  EXPECT_FALSE(std::signbit(fold_unary(Op::abs, -nan)));
}

TEST(Semantics, SelectTreatsNaNAsTrue) {
  expect_bits(2.0, semantics::select(nan, 2.0, 3.0));
  expect_bits(3.0, semantics::select(-0.0, 2.0, 3.0));
  expect_bits(3.0, semantics::select(0.0, 2.0, 3.0));
  // However small, a nonzero condition selects the second argument.
  expect_bits(2.0, semantics::select(-1e-300, 2.0, 3.0));
}

TEST(Semantics, NonMembersFoldToZero) {
  // An operation of the wrong arity folds to +0 instead of failing.
  expect_bits(0.0, fold_unary(Op::add, 1.0));
  expect_bits(0.0, fold_binary(Op::sin, 1.0, 2.0));
  expect_bits(0.0, fold_binary(Op::select, 1.0, 2.0));
}

TEST(ErrorFormat, SpecificationAndUnknownCode) {
  EXPECT_EQ(zuv::format("{}", error{errc::unknown_symbol}), "no symbol of that name");
  std::string const right = zuv::format("{:>60}", error{errc::no_graph});
  EXPECT_EQ(right.size(), 60u);
  EXPECT_EQ(right.substr(60 - message(errc::no_graph).size()), message(errc::no_graph));
  EXPECT_EQ(right.front(), ' ');
  // Precision 5 cuts the message to "the f", then width 8 adds three stars on the right.
  EXPECT_EQ(zuv::format("{:*<8.5}", error{errc::archive_io}), "the f***");
  EXPECT_EQ(zuv::format("{}", error{static_cast<errc>(26)}), "?");
}

}  // namespace
}  // namespace zuv::rt
