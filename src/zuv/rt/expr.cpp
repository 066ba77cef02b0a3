/*
 * Combines expressions, folding when every operand is a bare number and otherwise making a node in
 * the operands' arena. binary_expr and select_expr test for refusals first, then for numbers, then
 * for a common arena; only then are numbers interned, so what they refuse leaves the arenas
 * untouched.
 */
#include "zuv/rt/expr.h"

#include <initializer_list>

#include "zuv/rt/fold.h"

namespace zuv::rt {

namespace {

// The arena of the first node operand; `mixed` when another node operand
// lives elsewhere.
struct SharedArena {
  Builder<double>* arena = nullptr;
  bool mixed = false;
};

SharedArena shared_arena(std::initializer_list<Expr const*> operands) {
  SharedArena shared;
  for (Expr const* e : operands) {
    if (e->arena == nullptr) continue;
    if (shared.arena == nullptr) shared.arena = e->arena;
    if (e->arena != shared.arena) shared.mixed = true;
  }
  return shared;
}

}  // namespace

// A node's index is returned as it stands, so the caller must have checked that it belongs to
// `arena`.
std::uint32_t node_of(Builder<double>& arena, Expr e) { return e.arena ? e.node : intern_constant(arena, e.value); }

Expr unary_expr(Op op, Expr x) {
  if (x.failed) return Expr::refusal(x.error);
  if (x.arena) return Expr::at(x.arena, make(*x.arena, op, x.node));
  return Expr::number(fold_unary(op, x.value));
}

Expr binary_expr(Op op, Expr x, Expr y) {
  if (x.failed) return Expr::refusal(x.error);
  if (y.failed) return Expr::refusal(y.error);
  if (x.is_number() && y.is_number()) return Expr::number(fold_binary(op, x.value, y.value));
  // At least one operand is a node by now, so `arena` is not null below.
  auto const [arena, mixed] = shared_arena({&x, &y});
  if (mixed) return Expr::refusal(errc::no_arena);
  std::uint32_t const a = node_of(*arena, x);
  std::uint32_t const b = node_of(*arena, y);
  return Expr::at(arena, make(*arena, op, a, b));
}

Expr select_expr(Expr cond, Expr if_true, Expr if_false) {
  for (Expr const* e : {&cond, &if_true, &if_false}) {
    if (e->failed) return Expr::refusal(e->error);
  }
  if (cond.is_number() && if_true.is_number() && if_false.is_number()) {
    return Expr::number(semantics::select(cond.value, if_true.value, if_false.value));
  }
  auto const [arena, mixed] = shared_arena({&cond, &if_true, &if_false});
  if (mixed) return Expr::refusal(errc::no_arena);
  // Separate statements fix the order in which constants are interned; as arguments of one call,
  // that order would be unspecified.
  std::uint32_t const c = node_of(*arena, if_false);
  std::uint32_t const b = node_of(*arena, if_true);
  std::uint32_t const a = node_of(*arena, cond);
  return Expr::at(arena, make(*arena, Op::select, a, b, c));
}

// A refused y passes through the negation, and x's refusal still wins. Numbers fold twice: 5 and 3
// give 5 + (-3) = 2.
Expr subtract_expr(Expr x, Expr y) { return binary_expr(Op::add, x, unary_expr(Op::neg, y)); }

}  // namespace zuv::rt
