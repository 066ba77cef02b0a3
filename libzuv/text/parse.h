// Source text to records: infix expressions as a Python user writes them.
//
//   comparison := sum [("<" | "<=" | ">" | ">=" | "==" | "!=") sum]
//   sum        := product {("+" | "-") product}
//   product    := unary {("*" | "/") unary}
//   unary      := ("-" | "+") unary | power
//   power      := primary [("**" | "^") unary]
//   primary    := number | name | function "(" comparison {"," comparison} ")"
//               | "(" comparison ")"
//
// So `**` binds tighter than unary minus and is right-associative
// (-x**2 is -(x**2), 2**-x**2 is 2**(-(x**2))). A comparison does not chain:
// `a < b < c` is refused, since an expression has no truth value to chain on.
// Comparisons, equality and subtraction are built from the operations that
// exist, as the Expression operators build them: a > b is lt(b, a), a >= b is
// le(b, a), a == b is mul(le(a, b), le(b, a)), a != b is add(1, neg(a == b)),
// a - b is add(a, neg(b)); unary plus adds nothing.
//
// Numbers: decimal with optional fraction and exponent (1, 1.5, .5, 5., 1e-3,
// 2.5E+7) and the words `inf` and `nan`; every literal must read back with
// std::from_chars (so one that overflows or underflows a double, such as
// 1e999, is refused). A number directly followed by a letter, digit, `_` or
// `.` is refused (2x, 1.2.3).
// Names are [A-Za-z_][A-Za-z0-9_]*. A name is a function only when `(`
// follows it, so `sin` alone is a symbol called sin. The functions are the 29
// math operations by their table names (neg ... erf, add ... min) and
// `select`; lt and le are not functions. `inf` and `nan` are always numbers.
//
// The parser keeps its own stacks and never recurses, so nesting depth is
// bounded by memory only, and it runs in time linear in the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zuv/rt/errc.h"
#include "zuv/rt/ops.h"

namespace zuv::rt::text {

enum class LeafKind : std::uint8_t { none = 0, name = 1, number = 2 };

// One node of the parsed expression. Operands index earlier records; those
// beyond the operation's arity are `none`. A leaf (arity 0: `var` for a name,
// `constant` for a number) selects its text with `leaf` in names or numbers.
struct ParseRecord {
  Op op = Op::constant;
  std::uint32_t a = none;
  std::uint32_t b = none;
  std::uint32_t c = none;
  std::uint32_t leaf = 0;
  LeafKind leaf_kind = LeafKind::none;

  friend bool operator==(ParseRecord const&, ParseRecord const&) = default;
};

// The expression in post-order: every record refers only to records before
// it, and a shared subexpression (an operand of ==) is referred to twice.
// Each distinct name and each distinct literal text appears once.
struct ParsedSource {
  std::vector<ParseRecord> records;
  std::vector<std::string> names;    // in order of first use
  std::vector<std::string> numbers;  // as written, in order of first use
  std::uint64_t root = 0;
};

// bad_syntax, unknown_function (a name before `(` that is no function) or
// wrong_argument_count; the first fault from the left decides.
std::expected<ParsedSource, errc> parse(std::string_view text);

}  // namespace zuv::rt::text
