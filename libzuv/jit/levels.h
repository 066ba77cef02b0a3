// The optimisation levels a kernel is built at, and how long building it
// takes on this machine: what the compiler does to a long program, and what
// the ADAPT policy weighs against interpreting.
#pragma once

#include <cstddef>

#include "zuv/jit/options.h"

namespace zuv::jit {

// Whether the user chose the level: set from Python, or different from its
// default (a record read from a file or a pickle keeps values, not who set them).
bool opt_level_stated(Codegen const& codegen);
bool codegen_level_stated(Codegen const& codegen);

// `codegen` with the levels a program of `instructions` instructions is built
// at: a long program's levels nobody chose are O0, chosen ones stay.
Codegen build_levels(std::size_t instructions, Codegen codegen);

// `codegen` with every level nobody chose at O0: the quickest build the
// user's choices allow.
Codegen quickest_levels(Codegen codegen);

// CPU seconds from request to usable kernel for a program of `instructions`
// instructions built at `codegen`'s levels and lanes, as measured here.
double build_seconds(std::size_t instructions, Codegen const& codegen);

}  // namespace zuv::jit
