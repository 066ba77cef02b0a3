// The 35 operations of the expression graph and the node record.
//
// ZUV_OPERATIONS is the one list of operations: the enum, the table of names,
// symbols and arities, the Python math functions and the interpreters are all
// generated from it, so a new operation is one line here.
//
// Meaning of each operation (a, b, c are the operands):
//   constant  the node's own value          var     symbol number `slot` of the point
//   seed      entry `slot` of the seed block that follows the symbols in a program's inputs
//   neg, abs  by the sign bit               sign    1 if a > 0, -1 if a < 0, else a - a
//   sin ... erf, pow, atan2, hypot         the C library's functions on doubles
//   max, min  NaN-propagating, -0 below +0 (see fold.h)
//   lt, le    1.0 or 0.0, 0.0 whenever a NaN takes part
//   select    b if a is nonzero or NaN, c if a is +0 or -0
// There is no subtraction, equality or greater-than: those are built from
// add, neg, mul, lt and le.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

// X(name, symbol, arity)
#define ZUV_OPERATIONS(X) \
  X(constant, "const", 0)  \
  X(var, "var", 0)         \
  X(seed, "seed", 0)       \
  X(neg, "-", 1)           \
  X(abs, "abs", 1)         \
  X(sign, "sign", 1)       \
  X(sin, "sin", 1)         \
  X(cos, "cos", 1)         \
  X(exp, "exp", 1)         \
  X(tan, "tan", 1)         \
  X(log, "log", 1)         \
  X(log10, "log10", 1)     \
  X(sqrt, "sqrt", 1)       \
  X(cbrt, "cbrt", 1)       \
  X(asin, "asin", 1)       \
  X(acos, "acos", 1)       \
  X(atan, "atan", 1)       \
  X(sinh, "sinh", 1)       \
  X(cosh, "cosh", 1)       \
  X(tanh, "tanh", 1)       \
  X(asinh, "asinh", 1)     \
  X(acosh, "acosh", 1)     \
  X(atanh, "atanh", 1)     \
  X(erf, "erf", 1)         \
  X(add, "+", 2)           \
  X(mul, "*", 2)           \
  X(div, "/", 2)           \
  X(pow, "pow", 2)         \
  X(atan2, "atan2", 2)     \
  X(hypot, "hypot", 2)     \
  X(max, "max", 2)         \
  X(min, "min", 2)         \
  X(lt, "<", 2)            \
  X(le, "<=", 2)           \
  X(select, "select", 3)

namespace zuv::rt {

enum class Op : std::uint8_t {
#define ZUV_OP_ENUMERATOR(name, symbol, arity) name,
  ZUV_OPERATIONS(ZUV_OP_ENUMERATOR)
#undef ZUV_OP_ENUMERATOR
};

struct OpInfo {
  std::string_view name;
  std::string_view symbol;
  std::uint8_t arity;
};

inline constexpr std::array op_table{
#define ZUV_OP_ROW(name, symbol, arity) OpInfo{#name, symbol, arity},
    ZUV_OPERATIONS(ZUV_OP_ROW)
#undef ZUV_OP_ROW
};

inline constexpr std::size_t op_count = op_table.size();
static_assert(op_count == 35);

constexpr OpInfo const& info(Op op) { return op_table[static_cast<std::size_t>(op)]; }
constexpr std::uint8_t arity(Op op) { return info(op).arity; }

// All ones: an absent operand, or "no node".
inline constexpr std::uint32_t none = 0xFFFFFFFFu;

// One node of an arena or a graph. Two records describing the same node are
// equal field by field: unused operands hold `none`, unused value and slot zero.
struct Node {
  Op op = Op::constant;
  std::uint32_t a = none;
  std::uint32_t b = none;
  std::uint32_t c = none;
  double value = 0.0;
  std::uint32_t slot = 0;
};
static_assert(std::is_trivially_copyable_v<Node>);

}  // namespace zuv::rt
