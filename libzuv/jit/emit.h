// LLVM IR for a want's program: the kernel entry(in, v, j, h, n) that runs the
// graph's instructions over n points, `lanes` points at a time as explicit
// <lanes x double> vectors, then the remaining points one at a time. Long
// programs run as a chain of segment functions that hand the values crossing
// from one to the next through a buffer on the kernel's stack.
//
// Every lane computes exactly what the scalar interpreter computes for its
// point: plain IEEE operations without fast-math flags, fused instructions as
// llvm.fma (never fmuladd, whose fusion is the backend's choice), neg and abs
// on the sign bit, sign/max/min/lt/le/select with fold.h's rules for NaN and
// signed zeros, and the C library's functions called per lane under their own
// names and marked nobuiltin, so no pass replaces them with something that
// rounds differently (pow(x, 2) -> x*x, pow(2, x) -> exp2). The one exception
// is a vector math library given in `vectors`, whose results may differ from
// the C library's by a few ulps.
#pragma once

#include <llvm/IR/Module.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zuv/jit/kernel.h"
#include "zuv/rt/graph.h"

namespace zuv::jit {

// The widest lane count a kernel may ask for; wider vectors only make code size explode.
inline constexpr unsigned max_lanes = 64;

// The symbol of a vector variant of C library function `name` taking `lanes`
// lanes, or "" when none can be called on this host.
using VectorVariant = std::function<std::string(std::string_view name, unsigned arity, unsigned lanes)>;

// Adds the kernel function `link` to `module`; `vectors` may be null. Refuses
// a graph that is not well formed (jit_module) rather than emit wrong code.
std::expected<void, CompileFailure> emit_kernel(llvm::Module& module, rt::Graph<double> const& graph,
                                                std::string const& link, unsigned lanes,
                                                VectorVariant const* vectors);

}  // namespace zuv::jit
