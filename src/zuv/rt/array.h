// Arrays of expressions built in bulk: symbol vectors and matrices, and the
// loops behind element-wise operations, reductions and products over them.
//
// Every element goes through the same value operations as a scalar
// expression (unary_expr, binary_expr, select_expr), one element after the
// other in C order, so an array-built model and the same model built scalar
// by scalar in that order give the same nodes with the same indices.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/errc.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/simplify.h"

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

  Expr at(Builder<double>* arena, std::ptrdiff_t position) const {
    return nodes ? Expr::at(arena, nodes[position]) : Expr::number(numbers[position]);
  }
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

// Plans leads ahead: resolves bare numbers to their constant nodes (the last
// one of each operand remembered, as most are one number broadcast) and
// prefetches the planned node's bucket.
class Lookahead {
 public:
  Lookahead(Builder<double>& arena, Lead lead) : arena_(arena), lead_(lead) {}
  void operator()(Expr const* args);

 private:
  Builder<double>& arena_;
  Lead lead_;
  std::array<double, 3> numbers_{};
  std::array<std::uint32_t, 3> constants_{none, none, none};
};

// How far ahead loops plan: enough elements to cover a miss's latency.
inline constexpr std::size_t lookahead_distance = 8;

// combine(operands) for every element of `shape`, in C order: the result's
// nodes, or the first refusal. Each element's lead is planned
// `lookahead_distance` elements before it is built.
template <class Combine>
std::expected<std::vector<std::uint32_t>, errc> elementwise(Builder<double>& arena, Extents const& shape,
                                                            std::span<Operand const> operands, Combine&& combine,
                                                            Lead lead = {}) {
  using Args = std::array<Expr, 3>;
  std::vector<std::uint32_t> out;
  auto const count = static_cast<std::size_t>(element_count(shape));
  out.reserve(count);
  // Room made once: an element usually makes a node of its own.
  if (lead.op != Op::constant) arena.reserve(count);
  Lookahead look(arena, lead);
  std::array<Args, lookahead_distance> ring;
  std::size_t next = 0;  // ring position of the oldest element once full
  std::size_t held = 0;
  std::optional<errc> refused;
  auto build = [&](Args const& args) {
    if (refused) return;
    Expr const e = combine(args.data());
    if (e.failed) refused = e.error;
    else out.push_back(node_of(arena, e));
  };
  for_each_element(shape, operands, [&](std::ptrdiff_t const* position) {
    Args args;
    for (std::size_t o = 0; o < operands.size(); ++o) args[o] = operands[o].at(&arena, position[o]);
    if (!refused) look(args.data());
    if (held == ring.size()) build(ring[next]);
    else ++held;
    ring[next] = args;
    next = (next + 1) % ring.size();
  });
  for (std::size_t k = 0; k < held; ++k) build(ring[(next + ring.size() - held + k) % ring.size()]);
  if (refused) return std::unexpected(*refused);
  return out;
}

// --- reductions and products

// The balanced pairwise tree of the binary `op` over `terms` (at least one).
Expr tree(Op op, std::span<Expr const> terms);

// `op`'s tree along `axis` of an operand of `shape`, for every position of
// the other axes in C order; `empty` where the axis has length zero.
std::expected<std::vector<std::uint32_t>, errc> reduce(Builder<double>& arena, Op op, Extents const& shape,
                                                       Operand const& operand, std::size_t axis, Expr empty);

// The matrix product of a (m x k) and b (k x n), each read through two
// strides: for every result element in C order its k products, then their
// sum tree (the constant 0 when k is zero).
struct Matrix {
  Operand operand;  // strides: row, column
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
};
std::expected<std::vector<std::uint32_t>, errc> matmul(Builder<double>& arena, Matrix const& a, Matrix const& b);

}  // namespace zuv::rt
