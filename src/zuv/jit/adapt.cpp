#include "zuv/jit/adapt.h"

#include <algorithm>

#include "zuv/lib/runtime.h"

namespace zuv::jit {

namespace {

// Interpreter CPU seconds per instruction and point, on the machine and at
// the load the build times of build_seconds were measured at: programs of
// 12,000 instructions, all arithmetic or with a quarter library calls (sin,
// exp), one point per call and 10^5 per call. Arithmetic 2.4 ns one point at
// a time, 0.33 ns in lanes of 8; a library call 11 ns and 5.5 ns.
constexpr double scalar_arithmetic = 2.4e-9;
constexpr double scalar_call = 11e-9;
constexpr double batched_arithmetic = 0.33e-9;
constexpr double batched_call = 5.5e-9;

}  // namespace

InterpretCost interpret_cost(rt::Graph<double> const& graph) {
  std::size_t calls = 0;
  for (rt::Instruction const& instruction : graph.instructions)
    if (rt::calls_library(graph, instruction)) ++calls;
  auto const arithmetic = static_cast<double>(graph.instructions.size() - calls);
  auto const called = static_cast<double>(calls);
  return {.scalar = arithmetic * scalar_arithmetic + called * scalar_call,
          .batched = arithmetic * batched_arithmetic + called * batched_call};
}

double interpret_seconds(InterpretCost const& cost, std::uint64_t points) {
  return static_cast<double>(points) * (points < 8 ? cost.scalar : cost.batched);
}

AdaptRequest adapt_request(std::size_t instructions, double interpreted, Codegen const& codegen, bool interim) {
  double const forecast = std::max(interpreted, prompt_seconds);
  Codegen const best = build_levels(instructions, codegen);
  if (build_seconds(instructions, best) <= forecast) return {best, true};
  if (interim) return {};
  // The threshold always asks for a kernel. A kernel gives way only to one of
  // a higher codegen level, so the quickest build goes first only when it is
  // below the level of the one to follow; otherwise the levels asked for go
  // now, as the quickest there is.
  Codegen const quick = quickest_levels(best);
  if (quick.codegen_level < best.codegen_level) return {quick, false};
  return {best, true};
}

}  // namespace zuv::jit
