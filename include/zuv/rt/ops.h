// The 35 operations of the expression graph and the node record.
//
// ZUV_OPERATIONS is the one list of operations: the enum, the table of names,
// symbols and arities and the lookups of its other columns are generated from
// it. A new operation is one row here and a case in each switch over Op: no
// such switch has a default, so the compiler names every rule (value,
// derivative, kernel code, text) that the new operation still lacks.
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

// X(name, symbol, arity, commutative, hessian, library, callable, numpy):
//   commutative  operand order does not matter, so operands are kept in index order
//   hessian      how the second derivatives couple the operands' symbols (Coupling)
//   library      the kernels call the C library function of this name
//   callable     Python and the text call the operation by its name
//   numpy        NumPy's ufunc that arrays and expressions take as the operation, or ""
#define ZUV_OPERATIONS(X) \
  X(constant, "const",  0, false, linear,   false, false, "")           \
  X(var,      "var",    0, false, linear,   false, false, "")           \
  X(seed,     "seed",   0, false, linear,   false, false, "")           \
  X(neg,      "-",      1, false, linear,   false, true,  "negative")   \
  X(abs,      "abs",    1, false, whole,    false, true,  "absolute")   \
  X(sign,     "sign",   1, false, whole,    false, true,  "sign")       \
  X(sin,      "sin",    1, false, whole,    true,  true,  "sin")        \
  X(cos,      "cos",    1, false, whole,    true,  true,  "cos")        \
  X(exp,      "exp",    1, false, whole,    true,  true,  "exp")        \
  X(tan,      "tan",    1, false, whole,    true,  true,  "tan")        \
  X(log,      "log",    1, false, whole,    true,  true,  "log")        \
  X(log10,    "log10",  1, false, whole,    true,  true,  "log10")      \
  X(sqrt,     "sqrt",   1, false, whole,    false, true,  "sqrt")       \
  X(cbrt,     "cbrt",   1, false, whole,    true,  true,  "cbrt")       \
  X(asin,     "asin",   1, false, whole,    true,  true,  "arcsin")     \
  X(acos,     "acos",   1, false, whole,    true,  true,  "arccos")     \
  X(atan,     "atan",   1, false, whole,    true,  true,  "arctan")     \
  X(sinh,     "sinh",   1, false, whole,    true,  true,  "sinh")       \
  X(cosh,     "cosh",   1, false, whole,    true,  true,  "cosh")       \
  X(tanh,     "tanh",   1, false, whole,    true,  true,  "tanh")       \
  X(asinh,    "asinh",  1, false, whole,    true,  true,  "arcsinh")    \
  X(acosh,    "acosh",  1, false, whole,    true,  true,  "arccosh")    \
  X(atanh,    "atanh",  1, false, whole,    true,  true,  "arctanh")    \
  X(erf,      "erf",    1, false, whole,    true,  true,  "erf")        \
  X(add,      "+",      2, true,  linear,   false, true,  "add")        \
  X(mul,      "*",      2, true,  product,  false, true,  "multiply")   \
  X(div,      "/",      2, false, quotient, false, true,  "divide")     \
  X(pow,      "pow",    2, false, whole,    true,  true,  "power")      \
  X(atan2,    "atan2",  2, false, whole,    true,  true,  "arctan2")    \
  X(hypot,    "hypot",  2, true,  whole,    true,  true,  "hypot")      \
  X(max,      "max",    2, true,  whole,    false, true,  "maximum")    \
  X(min,      "min",    2, true,  whole,    false, true,  "minimum")    \
  X(lt,       "<",      2, false, flat,     false, false, "less")       \
  X(le,       "<=",     2, false, flat,     false, false, "less_equal") \
  X(select,   "select", 3, false, linear,   false, true,  "")

namespace zuv::rt {

enum class Op : std::uint8_t {
#define ZUV_OP_ENUMERATOR(name, ...) name,
  ZUV_OPERATIONS(ZUV_OP_ENUMERATOR)
#undef ZUV_OP_ENUMERATOR
};

struct OpInfo {
  std::string_view name;
  std::string_view symbol;
  std::uint8_t arity;
};

inline constexpr std::array op_table{
#define ZUV_OP_ROW(name, symbol, arity, ...) OpInfo{#name, symbol, arity},
    ZUV_OPERATIONS(ZUV_OP_ROW)
#undef ZUV_OP_ROW
};

inline constexpr std::size_t op_count = op_table.size();
static_assert(op_count == 35);

constexpr OpInfo const& info(Op op) { return op_table[static_cast<std::size_t>(op)]; }
constexpr std::uint8_t arity(Op op) { return info(op).arity; }

// How a node's second derivatives couple the symbols its operands depend on.
enum class Coupling : std::uint8_t {
  linear,    // not at all
  flat,      // not at all, and no symbol reaches the node: piecewise constant
  product,   // a's with b's
  quotient,  // a's with b's, and b's with b's
  whole,     // every symbol of the operands with every other
};

namespace detail {

inline constexpr std::array<bool, op_count> commutative_column{
#define ZUV_OP_COMMUTATIVE(name, symbol, arity, commutative, ...) commutative,
    ZUV_OPERATIONS(ZUV_OP_COMMUTATIVE)
#undef ZUV_OP_COMMUTATIVE
};

inline constexpr std::array<Coupling, op_count> coupling_column{
#define ZUV_OP_COUPLING(name, symbol, arity, commutative, hessian, ...) Coupling::hessian,
    ZUV_OPERATIONS(ZUV_OP_COUPLING)
#undef ZUV_OP_COUPLING
};

inline constexpr std::array<bool, op_count> library_column{
#define ZUV_OP_LIBRARY(name, symbol, arity, commutative, hessian, library, ...) library,
    ZUV_OPERATIONS(ZUV_OP_LIBRARY)
#undef ZUV_OP_LIBRARY
};

inline constexpr std::array<bool, op_count> callable_column{
#define ZUV_OP_CALLABLE(name, symbol, arity, commutative, hessian, library, callable, ...) callable,
    ZUV_OPERATIONS(ZUV_OP_CALLABLE)
#undef ZUV_OP_CALLABLE
};

inline constexpr std::array<std::string_view, op_count> numpy_column{
#define ZUV_OP_NUMPY(name, symbol, arity, commutative, hessian, library, callable, numpy) numpy,
    ZUV_OPERATIONS(ZUV_OP_NUMPY)
#undef ZUV_OP_NUMPY
};

}  // namespace detail

constexpr bool commutative(Op op) { return detail::commutative_column[static_cast<std::size_t>(op)]; }
// Operand order matters: the DOT output labels such a node's edges.
constexpr bool ordered(Op op) { return arity(op) >= 2 && !commutative(op); }
constexpr Coupling coupling(Op op) { return detail::coupling_column[static_cast<std::size_t>(op)]; }
// Whether the kernels compute `op` by calling the C library function named as it is.
constexpr bool calls_library(Op op) { return detail::library_column[static_cast<std::size_t>(op)]; }
constexpr bool callable(Op op) { return detail::callable_column[static_cast<std::size_t>(op)]; }
constexpr std::string_view numpy_name(Op op) { return detail::numpy_column[static_cast<std::size_t>(op)]; }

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
