// Expression values: a bare number, a node of an arena, or a refusal. The
// Python Expression, source text and derivative construction all combine
// expressions through the operations here.
//
// Bare numbers fold at once and touch no arena. A refusal never throws: it
// travels in the result, the left or first operand's winning, until a
// consumer raises it. Operands from two different arenas are refused with
// `no_arena` (their node indices mean nothing to each other).
#pragma once

#include <cstdint>

#include "zuv/rt/builder.h"
#include "zuv/rt/errc.h"
#include "zuv/rt/ops.h"
#include "zuv/rt/simplify.h"

namespace zuv::rt {

// Exactly one of three states: a bare number (no arena), a node of `arena`,
// or a refusal (`failed`, no arena, node none, value 0). `arena` is not
// owned: whoever holds a node expression keeps its arena alive otherwise.
struct Expr {
  Builder<double>* arena = nullptr;
  std::uint32_t node = none;
  double value = 0.0;
  errc error{};
  bool failed = false;

  static Expr number(double value) { return Expr{.value = value}; }
  static Expr at(Builder<double>* arena, std::uint32_t node) { return Expr{.arena = arena, .node = node}; }
  static Expr refusal(errc code) { return Expr{.error = code, .failed = true}; }

  bool is_number() const { return arena == nullptr && !failed; }
};

Expr unary_expr(Op op, Expr x);
Expr binary_expr(Op op, Expr x, Expr y);
Expr select_expr(Expr cond, Expr if_true, Expr if_false);
// x + (-y): there is no subtraction operation.
Expr subtract_expr(Expr x, Expr y);

// The node of `e`, a bare number interned as a `constant`. `e` must not be a refusal.
std::uint32_t node_of(Builder<double>& arena, Expr e);

}  // namespace zuv::rt
