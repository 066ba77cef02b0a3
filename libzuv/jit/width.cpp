#include "libzuv/jit/width.h"

#include <algorithm>
#include <vector>

#include "zuv/rt/graph.h"

namespace zuv::jit {

namespace {

// Thresholds measured on a 2-core AVX-512 Xeon (bench/kernel_width.py: CPU
// time per point of independent chains of sin calls, each call followed by
// two arithmetic instructions and `k` more, at 1, 2, 4 and 8 lanes):
// - Beside any 512-bit code each lane's call costs more (1.07x to 1.5x the
//   same 8 lanes in 256-bit registers, in every case with calls): while 512-bit
//   instructions run the core lowers its clock and gives up a vector port, and
//   the library's scalar code runs in that state. So lanes that call the
//   library use 256-bit registers.
// - One lane is as fast as 8 (0.96x to 1.09x) only when a point has at least
//   6 independent calls in flight and calls are at least a sixth of its
//   instructions; with a chain of calls (1 or 2 in flight: 8 lanes take 0.46x
//   to 0.64x the time of one) or more arithmetic (a twelfth: 0.80x to 0.86x),
//   8 lanes win. 2 and 4 lanes were never ahead of both.
// - Without calls, the widest registers (arithmetic models did not get faster
//   in narrower ones). Where 8 lanes trailed (Robertson's value over 10^5
//   points a call: 3.3 ns per point against 2.3 to 2.4 in 1, 2 or 4 lanes),
//   the columns sat 16 bytes past a cache line, so every 512-bit load and
//   store straddled two lines; with lanes starting where the first result
//   column is aligned (emit.cpp) 8 lanes take 2.1 to 2.4 ns at every offset,
//   and on the benchmark of record's call-free rows (Robertson, Rosenbrock 20
//   and 100, kinetics: value, Jacobian, Hessian) no fixed width beat them by
//   more than the spread of the passes (CPU time, load 8 to 13).
// On a 2-core AMD EPYC with 256-bit registers only (same benchmark, one
// thread, two runs at load 7.6 to 8.6) one lane never led by more than the
// spread of the passes: 8 lanes in 256-bit registers took 0.84x to 0.91x the
// time of one lane on the transcendental value (60 to 67 ns per point against
// 71 to 74) and 0.88x on its Jacobian (71 to 75 against 81 to 85), 0.97x to
// 1.03x on the programs of 6 to 16 independent calls, and 4 lanes as much.
// So one lane only on hosts with wider registers, where it was measured.
// Without calls the native 4 lanes held their place (Robertson's Jacobian 4.2
// to 4.6 ns against 4.6 to 4.8 in 8 lanes).
constexpr std::size_t one_lane_parallel_calls = 6;
constexpr std::size_t one_lane_call_share = 6;  // calls >= instructions / 6
constexpr unsigned calling_register_bits = 256;

}  // namespace

CallProfile call_profile(rt::Graph<double> const& graph) {
  CallProfile profile{.instructions = graph.instructions.size()};
  std::vector<std::size_t> depth(graph.nodes.size(), 0);
  for (rt::Instruction const& instruction : graph.instructions) {
    std::size_t reached = 0;
    rt::for_each_read(graph, instruction, [&](std::size_t slot) {
      if (slot < depth.size()) reached = std::max(reached, depth[slot]);
    });
    if (rt::calls_library(graph, instruction)) {
      ++profile.calls;
      ++reached;
    }
    if (instruction.target < depth.size()) depth[instruction.target] = reached;
    profile.depth = std::max(profile.depth, reached);
  }
  return profile;
}

Width content_width(CallProfile const& profile, unsigned native_lanes) {
  Width const native{native_lanes, 64 * native_lanes};
  if (profile.calls == 0) return native;
  bool const parallel = profile.calls >= one_lane_parallel_calls * profile.depth;
  bool const dominant = profile.calls * one_lane_call_share >= profile.instructions;
  if (native.register_bits > calling_register_bits && parallel && dominant) return {1, 64};
  unsigned const bits = std::min(native.register_bits, calling_register_bits);
  return {2 * bits / 64, bits};
}

}  // namespace zuv::jit
