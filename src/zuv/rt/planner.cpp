/*
 * Forecasts nodes by running plan over guesses instead of built values. An element's inputs become
 * guesses; each step folds bare numbers or turns its operands into references to plan with, and
 * its own guess feeds later steps. Expected indices are the arena's size plus a running count of
 * planned nodes, so that count must be lowered through built as elements are made, or later
 * indices drift.
 */
#include "zuv/rt/planner.h"

#include <bit>
#include <cmath>

#include "zuv/rt/fold.h"

namespace zuv::rt {

namespace {

// Comparing bits keeps 0.0 and -0.0 apart as constants, which == would merge.
bool same_bits(double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); }

}  // namespace

std::uint32_t carry_out(Builder<double>& arena, Forecast const& forecast) {
  return forecast.plan.found != none ? forecast.plan.found : arena.intern(forecast.plan.node, forecast.hash);
}

// A fresh node's index may have been made since it was planned: then the
// arena's node stands there, the planned one if the forecast held.
Ref Planner::ref(Guess const& g) const {
  if (g.node == none) return Ref{};
  if (g.node < arena_.nodes.size()) return Ref{g.node, &arena_.nodes[g.node]};
  // Slots are reused: once index 167 takes slot 39 from index 103, asking for 103 gives a null
  // node pointer.
  std::size_t const at = g.node % ring;
  return Ref{g.node, indices_[at] == g.node ? &nodes_[at] : nullptr};
}

Guess Planner::fresh(Node const& node, std::uint64_t hash) {
  // With 100 nodes built and 3 pending, the next index is 103.
  auto const index = static_cast<std::uint32_t>(arena_.nodes.size() + pending_);
  ++pending_;
  nodes_[index % ring] = node;
  indices_[index % ring] = index;
  arena_.prefetch(hash);
  return Guess{Guess::Kind::fresh, 0.0, index};
}

Ref Planner::constant(double value, std::size_t operand, bool& exact) {
  Node const node{.op = Op::constant, .value = value};
  // Every NaN literal is a node of its own.
  if (std::isnan(value)) {
    exact = false;
    return ref(fresh(node, node_hash(node)));
  }
  Guess& known = constants_[operand];
  if (known.kind != Guess::Kind::unknown && same_bits(known.value, value)) {
    // A constant planned earlier counts as existing only once the arena holds those very bits at
    // its index; until then it keeps the plan inexact.
    if (known.kind == Guess::Kind::fresh && known.node < arena_.nodes.size()) {
      Node const& made = arena_.nodes[known.node];
      if (made.op == Op::constant && same_bits(made.value, value)) known.kind = Guess::Kind::node;
    }
  } else {
    // The flag is read before it is updated: for 2, 3, 4 in one position, 2 and 3 are looked up
    // and 4 is taken as new.
    std::uint32_t const found = varying_[operand] ? none : arena_.find(node);
    varying_[operand] = known.kind != Guess::Kind::unknown;
    known = found != none ? Guess{Guess::Kind::node, value, found} : fresh(node, node_hash(node));
    known.value = value;
  }
  if (known.kind != Guess::Kind::node) exact = false;
  return ref(known);
}

Forecast Planner::step(Op op, Guess a, Guess b, Guess c) {
  std::uint32_t const before = pending_;
  Forecast f = forecast(op, a, b, c);
  // The difference includes constants: x + 2 with an unseen 2 can count two.
  f.fresh = pending_ - before;
  return f;
}

Forecast Planner::forecast(Op op, Guess a, Guess b, Guess c) {
  std::array<Guess, 3> const g{a, b, c};
  std::size_t const n = arity(op);
  bool numbers = true;
  for (std::size_t k = 0; k < n; ++k) {
    // An unknown operand ends the step before any index is claimed, and the unknown guess spreads
    // to later steps using it.
    if (g[k].kind == Guess::Kind::unknown) return Forecast{};
    numbers = numbers && g[k].kind == Guess::Kind::number;
  }
  if (numbers) {
    double const value = n == 1   ? fold_unary(op, g[0].value)
                         : n == 2 ? fold_binary(op, g[0].value, g[1].value)
                                  : semantics::select(g[0].value, g[1].value, g[2].value);
    Forecast f;
    f.guess = Guess{Guess::Kind::number, value, none};
    return f;
  }
  // Constants in the order the value operations make them: select's last first.
  bool exact = true;
  std::array<Ref, 3> r{};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t const k = n == 3 ? 2 - i : i;
    if (g[k].kind == Guess::Kind::number) {
      r[k] = constant(g[k].value, k, exact);
    } else {
      exact = exact && g[k].kind == Guess::Kind::node;
      r[k] = ref(g[k]);
    }
  }
  Forecast f;
  f.exact = exact;
  f.plan = plan(op, r[0], r[1], r[2]);
  if (f.plan.found != none) {
    // Simplification may give back an operand that is itself only planned, so an index at or past
    // the arena's size stays fresh.
    bool const made = f.plan.found < arena_.nodes.size();
    f.guess = Guess{made ? Guess::Kind::node : Guess::Kind::fresh, 0.0, f.plan.found};
    return f;
  }
  f.hash = node_hash(f.plan.node);
  f.guess = fresh(f.plan.node, f.hash);
  return f;
}

Forecast Planner::element(Steps const& steps, Expr const* inputs) {
  std::uint32_t fresh = 0;
  std::array<Guess, 3 + std::tuple_size_v<decltype(steps.steps)>> values;
  // Three inputs are read whatever the steps use; step s then stores its result at 3 + s, where
  // later operands find it.
  for (std::size_t k = 0; k < 3; ++k) values[k] = Guess::of(inputs[k], &arena_);
  Forecast first;
  for (std::size_t s = 0; s < steps.count; ++s) {
    Step const& step = steps.steps[s];
    std::array<Guess, 3> operands;
    for (std::size_t k = 0; k < 3; ++k) {
      if (step.operands[k] >= 0) operands[k] = values[std::size_t(step.operands[k])];
    }
    Forecast const f = this->step(step.op, operands[0], operands[1], operands[2]);
    values[3 + s] = f.guess;
    fresh += f.fresh;
    if (s == 0) first = f;
  }
  first.fresh = fresh;
  return first;
}

}  // namespace zuv::rt
