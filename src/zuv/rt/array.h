// Arrays of expressions built in bulk: symbol vectors and matrices, and the
// loops behind element-wise operations, reductions and products over them.
//
// Every element goes through the same value operations as a scalar
// expression (unary_expr, binary_expr, select_expr), one element after the
// other in C order, so an array-built model and the same model built scalar
// by scalar in that order give the same nodes with the same indices. Each
// operation over an array is one bulk pass (bulk.h).
//
// Element names of a symbol array: the base name, then per axis an
// underscore and the index zero-padded to the digits of the axis's largest
// index (u_07 for element 7 of 12; A_02_13 in a 3 x 20 matrix). Names then
// sort in index order, row-major, and read as plain names in source text.
//
// Sums, products, minima and maxima over many terms are balanced pairwise
// trees: terms [0, h) and [h, n) with h = (n + 1) / 2, each half built the
// same way, the left half first, then the node joining them. A tree is
// log2(n) deep, so a change of one input re-evaluates log2(n) of its nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/bulk.h"
#include "zuv/rt/expr.h"

namespace zuv::rt {

using Extents = std::vector<std::ptrdiff_t>;

// --- symbol arrays

// The names of a vector (`cols` zero) or matrix, in index order.
std::vector<std::string> element_names(std::string_view name, std::uint32_t rows, std::uint32_t cols);

enum class ArrayClash : std::uint8_t {
  none,
  scalar_name,   // the base name is a scalar symbol
  element_name,  // an element's name is already taken (`culprit`)
  other_shape,   // an array of that name exists with another shape
  sealed,        // the arena takes no new names
};

struct SymbolArray {
  std::vector<std::uint32_t> nodes;  // the var nodes in index order
  ArrayClash clash = ArrayClash::none;
  std::string culprit;  // the clashing name
};

// The symbols of array `name`: made when new (in one merge with the existing
// names), found again when asked for with the same shape, and nothing but a
// clash when any of its names is taken otherwise.
SymbolArray symbol_array(Builder<double>& arena, std::string_view name, std::uint32_t rows, std::uint32_t cols);

// Whether `name` is the base name of an array of symbols in `arena`.
bool is_array_name(Builder<double> const& arena, std::string_view name);

// The symbols of array `name` among the sorted `names` (an equation's, also
// one read from a file or text): their positions in index order and the
// shape. Nothing unless exactly one complete vector or matrix of element
// names of that base name is there.
struct ArrayLayout {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;  // zero for a vector
  std::vector<std::size_t> positions;
};
std::optional<ArrayLayout> array_layout(std::span<std::string const> names, std::string_view name);

// --- element-wise loops

// One operand read through strides over the result's shape (zero along
// broadcast axes): node indices of the arena, or bare numbers.
struct Operand {
  std::uint32_t const* nodes = nullptr;
  double const* numbers = nullptr;
  Extents strides;

  Term at(std::ptrdiff_t position) const { return nodes ? Term::at(nodes[position]) : Term::of(numbers[position]); }
};

// NumPy's broadcast: shapes aligned at their last axis, the lengths of each
// axis equal or 1. Nothing when they do not fit.
std::optional<Extents> broadcast_shape(std::span<Extents const> shapes);

// The strides that read a view of `shape` and `strides` as the broadcast shape `to`.
Extents broadcast_strides(Extents const& shape, Extents const& strides, Extents const& to);

// Strides of a C-ordered array of `shape`.
Extents c_strides(Extents const& shape);

std::ptrdiff_t element_count(Extents const& shape);

// `e` without its entry at `axis`, and with `value` inserted before `axis`.
Extents without_axis(Extents const& e, std::size_t axis);
Extents with_axis(Extents const& e, std::size_t axis, std::ptrdiff_t value);

// visit(positions) for every element of `shape` in C order, with
// positions[k] the element of operand k.
template <class Visit>
void for_each_element(Extents const& shape, std::span<Operand const> operands, Visit&& visit) {
  std::size_t const d = shape.size();
  std::size_t const k = operands.size();
  Extents position(k, 0);
  if (element_count(shape) == 0) return;
  if (d == 0) return visit(position.data());
  Extents index(d, 0);
  std::ptrdiff_t const inner = shape[d - 1];
  for (;;) {
    for (std::ptrdiff_t i = 0; i < inner; ++i) {
      visit(position.data());
      for (std::size_t o = 0; o < k; ++o) position[o] += operands[o].strides[d - 1];
    }
    for (std::size_t o = 0; o < k; ++o) position[o] -= inner * operands[o].strides[d - 1];
    std::size_t axis = d - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      for (std::size_t o = 0; o < k; ++o) position[o] += operands[o].strides[axis];
      if (++index[axis] < shape[axis]) break;
      for (std::size_t o = 0; o < k; ++o) position[o] -= shape[axis] * operands[o].strides[axis];
      index[axis] = 0;
    }
  }
}

// What one element of an element-wise operation builds from its operands:
// `op` applied as unary_expr, binary_expr or select_expr apply it, or one of
// the Expression operators that are built from several operations.
enum class Combine : std::uint8_t {
  apply,
  subtract,       // x + (-y)
  greater,        // y < x
  greater_equal,  // y <= x
  equal,          // (x <= y) * (y <= x)
  not_equal,      // 1 + -(x == y)
};

struct ElementOp {
  Combine combine = Combine::apply;
  Op op = Op::add;  // for `apply`

  std::uint8_t arity() const { return combine == Combine::apply ? rt::arity(op) : 2; }
};

// Expression values as `combine` builds with them, one operation at a time.
struct ExprValues {
  Expr unary(Op op, Expr x) const { return unary_expr(op, x); }
  Expr binary(Op op, Expr x, Expr y) const { return binary_expr(op, x, y); }
  Expr select(Expr c, Expr t, Expr f) const { return select_expr(c, t, f); }
  Expr number(double value) const { return Expr::number(value); }
};

// The element `e` builds from its operands x, y, z (as many as it takes)
// with `values`: ExprValues, or a Bulk writing the same operations down. Each
// operation is its own statement, so the order of the nodes is fixed.
template <class Values, class V>
V combine(Values& values, ElementOp e, V x, V y = {}, V z = {}) {
  auto const equal = [&](V l, V r) {
    V const forward = values.binary(Op::le, l, r);
    V const backward = values.binary(Op::le, r, l);
    return values.binary(Op::mul, forward, backward);
  };
  switch (e.combine) {
    case Combine::apply:
      if (rt::arity(e.op) == 1) return values.unary(e.op, x);
      if (rt::arity(e.op) == 3) return values.select(x, y, z);
      return values.binary(e.op, x, y);
    case Combine::subtract: {
      V const negated = values.unary(Op::neg, y);
      return values.binary(Op::add, x, negated);
    }
    case Combine::greater: return values.binary(Op::lt, y, x);
    case Combine::greater_equal: return values.binary(Op::le, y, x);
    case Combine::equal: return equal(x, y);
    case Combine::not_equal: {
      V const same = equal(x, y);
      V const negated = values.unary(Op::neg, same);
      return values.binary(Op::add, values.number(1.0), negated);
    }
  }
  return x;
}

// `e` over the operands for every element of `shape`, in C order: the
// result's nodes.
std::vector<std::uint32_t> elementwise(Builder<double>& arena, Extents const& shape, std::span<Operand const> operands,
                                       ElementOp e);

// --- reductions and products

// The balanced pairwise tree of the binary `op` over `terms` (at least one),
// written down in `bulk`.
Term tree(Bulk& bulk, Op op, std::span<Term const> terms);

// `op`'s tree along `axis` of an operand of `shape`, for every position of
// the other axes in C order; the constant `empty` where the axis has length zero.
std::vector<std::uint32_t> reduce(Builder<double>& arena, Op op, Extents const& shape, Operand const& operand,
                                  std::size_t axis, double empty);

// The matrix product of a (m x k) and b (k x n), each read through two
// strides: for every result element in C order its k products, then their
// sum tree (the constant 0 when k is zero).
struct Matrix {
  Operand operand;  // strides: row, column
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
};
std::vector<std::uint32_t> matmul(Builder<double>& arena, Matrix const& a, Matrix const& b);

}  // namespace zuv::rt
