/*
 * Runs the header's inline rules on the nodes of one arena: operand indices become index and
 * pointer pairs, the rules decide without changing the arena, and `carry_out` alone interns.
 */
#include "zuv/rt/simplify.h"

namespace zuv::rt {

namespace {

// `node` counts only when `found` is none: x * 1 finds x, while x * 0 leaves a constant to intern.
std::uint32_t carry_out(Builder<double>& arena, Plan const& p) { return p.found != none ? p.found : arena.intern(p.node); }

OperandNode operand(Builder<double> const& arena, std::uint32_t i) {
  return OperandNode{i, i == none ? nullptr : &arena.nodes[i]};
}

}  // namespace

std::optional<std::uint32_t> simplify(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b) {
  Plan p;
  if (!detail::simplified(op, operand(arena, a), operand(arena, b), p.found, p.node)) return std::nullopt;
  return carry_out(arena, p);
}

Plan plan(Builder<double> const& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  Plan p;
  p.found = plan(op, operand(arena, a), operand(arena, b), c, p.node);
  return p;
}

std::uint32_t make(Builder<double>& arena, Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return carry_out(arena, plan(arena, op, a, b, c));
}

}  // namespace zuv::rt
