// How many points a kernel computes at once, and in vector registers of how
// many bits, when the request leaves it to the compiler.
#pragma once

#include <cstddef>

namespace zuv::rt {
template <class Scalar>
struct Graph;
}  // namespace zuv::rt

namespace zuv::jit {

struct Width {
  unsigned lanes = 1;
  unsigned register_bits = 64;

  friend bool operator==(Width, Width) = default;
};

// What the width rule reads of a program: its length, its C library calls,
// and the longest chain of calls one point must make one after another.
struct CallProfile {
  std::size_t instructions = 0;
  std::size_t calls = 0;
  std::size_t depth = 0;
};

CallProfile call_profile(rt::Graph<double> const& graph);

// The width for a program whose lanes call the C library one lane at a time
// (no vector math library), on a host whose widest vector holds `native_lanes` doubles.
Width content_width(CallProfile const& profile, unsigned native_lanes);

}  // namespace zuv::jit
