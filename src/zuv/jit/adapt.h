// Which levels ADAPT asks for, and whether a better kernel is to follow.
//
// A want asks for its kernel when its count reaches `warm_points`, always.
// What it asks for then is chosen so that the kernel arrives before the
// interpretation it replaces would have finished, where that can be: the
// interpretation to come is forecast from what the want has already
// interpreted (a want evaluated for some time is expected to go on for as
// long again). So the engine keeps, per want, the interpreters' CPU time on
// its points (estimated from the program's instructions and the
// interpreters' measured speed per instruction and point) and compares it
// with the CPU time a build takes at each level (build_seconds, measured
// alike). When the levels the options ask for (with a long program's
// unchosen levels lowered, build_levels) cannot be built in that time, and
// levels nobody chose can be lowered further, the quickest build goes first
// as an interim kernel, and the levels asked for follow once the want has
// interpreted as long as their build takes. Builds that take no longer than
// prompt_seconds always fit: a short program's kernel arrives while the
// caller is still between calls.
//
// Which engine answers never changes a result: kernels and interpreters agree
// bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zuv/jit/options.h"
#include "zuv/rt/graph.h"

namespace zuv::jit {

// Seconds the interpreters take per point of one program: one point at a
// time (calls of fewer than 8 points) and in lanes of 8.
struct InterpretCost {
  double scalar = 0;
  double batched = 0;
};

InterpretCost interpret_cost(rt::Graph<double> const& graph);

// Seconds to interpret `points` points in one call.
double interpret_seconds(InterpretCost const& cost, std::uint64_t points);

inline constexpr double prompt_seconds = 0.05;

// What a want past its `warm_points` asks for now: a build at `levels`, or
// nothing yet (only after an interim kernel). `final` when no better kernel
// is to follow.
struct AdaptRequest {
  std::optional<Codegen> levels;
  bool final = false;
};

// `interpreted`: the interpreters' seconds on the want so far; `interim`:
// whether the quickest build was requested already (so the threshold has
// been answered).
AdaptRequest adapt_request(std::size_t instructions, double interpreted, Codegen const& codegen, bool interim);

}  // namespace zuv::jit
