// Planning the nodes of a bulk loop ahead of making them.
//
// A loop that makes millions of nodes looks each one up in the arena's index
// at a random place, and on a large arena every such lookup misses the cache.
// The planner works out, a few elements ahead, which node each step of an
// element will look up and prefetches its place, so that the lookup finds it
// in the cache when the element is built.
//
// Later steps of an element use the results of earlier ones, which do not
// exist yet when they are planned: the planner expects every node it plans,
// unless simplification finds it, to be new, and gives it the index it would
// get if all planned nodes before it were new too. Such a forecast goes wrong
// where a node exists already (a shared subexpression); the next elements
// planned start from the arena's real size again. A wrong forecast costs a
// cache miss, never a different node: elements are built by the value
// operations all the same, except where a plan is exact (see Forecast).
#pragma once

#include <array>
#include <cstdint>

#include "zuv/rt/builder.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/simplify.h"

namespace zuv::rt {

// What a value of a bulk loop is expected to be once built: a bare number, a
// node that exists, a node not made yet at the index it is expected to get
// (`fresh`), or nothing known (a refusal, a node of another arena).
struct Guess {
  enum class Kind : std::uint8_t { unknown, number, node, fresh };
  Kind kind = Kind::unknown;
  double value = 0.0;
  std::uint32_t node = none;

  static Guess of(Expr const& e, Builder<double> const* arena) {
    if (e.failed || (e.arena && e.arena != arena)) return Guess{};
    if (e.arena) return Guess{Kind::node, 0.0, e.node};
    return Guess{Kind::number, e.value, none};
  }
};

// One planned step. `exact` when every operand was a node that exists (a
// number's constant among them), so that `plan` is what make will do then:
// plans depend on nothing but the operand nodes, which never change.
struct Forecast {
  Guess guess;
  bool exact = false;
  Plan plan;
  std::uint64_t hash = 0;    // node_hash(plan.node) when plan.found is none
  std::uint32_t fresh = 0;  // nodes planned as new, constants among them
};

// The node `forecast` plans, made: the same index make would give.
std::uint32_t carry_out(Builder<double>& arena, Forecast const& forecast);

// How many elements ahead loops plan: enough to cover a miss's latency.
inline constexpr std::size_t planning_distance = 8;

class Planner {
 public:
  explicit Planner(Builder<double>& arena) : arena_(arena) {}

  // `op` over the guessed operands (absent ones unknown), as the value
  // operations would build it; prefetches where a new node will be looked up.
  Forecast step(Op op, Guess a, Guess b = {}, Guess c = {});
  // The steps of one element over its inputs, in order: the first one's
  // forecast, with `fresh` counting the new nodes of all of them.
  Forecast element(Steps const& steps, Expr const* inputs);
  // What was planned with `fresh` new nodes has been built.
  void built(std::uint32_t fresh) { pending_ -= fresh; }

 private:
  Forecast forecast(Op op, Guess a, Guess b, Guess c);
  Ref ref(Guess const& g) const;
  Ref constant(double value, std::size_t operand, bool& exact);
  Guess fresh(Node const& node, std::uint64_t hash);

  Builder<double>& arena_;
  std::uint32_t pending_ = 0;  // planned as new, not built yet
  // The nodes planned as new, by their expected index modulo the ring's size.
  static constexpr std::size_t ring = 64;
  std::array<Node, ring> nodes_{};
  std::array<std::uint32_t, ring> indices_{};
  // Per operand position, the last number and its constant (`value` the
  // number): most numbers are one broadcast. Only a position's first number
  // is looked up; where numbers vary each lookup would miss the cache, and
  // their constants are taken as new.
  std::array<Guess, 3> constants_{};
  std::array<bool, 3> varying_{};
};

}  // namespace zuv::rt
