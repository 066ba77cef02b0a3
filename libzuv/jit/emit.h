// LLVM IR for a want's program: the kernel entry(in, v, j, h, n) that runs the
// graph's instructions over n points, `lanes` points at a time as explicit
// <lanes x double> vectors, then the remaining points one at a time. Long
// programs run as a chain of segment functions that hand the values crossing
// from one to the next through a buffer on the kernel's stack; the segments
// are grouped into parts, each emitted into a module of its own so that the
// parts can be optimised and compiled side by side.
//
// Every lane computes exactly what the scalar interpreter computes for its
// point: plain IEEE operations without fast-math flags, fused instructions as
// llvm.fma (never fmuladd, whose fusion is the backend's choice), neg and abs
// on the sign bit, sign/max/min/lt/le/select with fold.h's rules for NaN and
// signed zeros, and the C library's functions called per lane under their own
// names and marked nobuiltin, so no pass replaces them with something that
// rounds differently (pow(x, 2) -> x*x, pow(2, x) -> exp2); the sin and cos of
// one operand come from one call of sincos, whose results are sin's and cos's
// bit for bit. The one exception
// is a vector math library given in `vectors`, whose results may differ from
// the C library's by a few ulps.
#pragma once

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Module.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libzuv/jit/width.h"
#include "zuv/jit/kernel.h"
#include "zuv/rt/graph.h"

namespace zuv::jit {

// The widest lane count a kernel may ask for; wider vectors only make code size explode.
inline constexpr unsigned max_lanes = 64;

// The symbol of a vector variant of C library function `name` taking `lanes`
// lanes, or "" when none can be called on this host.
using VectorVariant = std::function<std::string(std::string_view name, unsigned arity, unsigned lanes)>;

// Throws InternalError for a graph that is not well formed rather than emit
// code that reads what no instruction wrote.
void check_program(rt::Graph<double> const& graph);

struct SegmentPlan;

// The kernel `link` of a checked program, in at most `most_parts` parts whose
// modules link into one kernel. Part 0 holds the entry. `vectors` may be null;
// it and `graph` must outlive this. Parts may be emitted concurrently, each
// into a module of its own context.
class KernelParts {
 public:
  KernelParts(rt::Graph<double> const& graph, std::string link, Width width, VectorVariant const* vectors,
              std::size_t most_parts);

  std::size_t count() const { return parts_; }
  void emit(llvm::Module& module, std::size_t part) const;

 private:
  void emit_padded_tail(llvm::IRBuilder<>& b, llvm::Function& kernel, llvm::Value* first, llvm::Value* carry) const;

  rt::Graph<double> const& graph_;
  std::string link_;
  Width width_;
  VectorVariant const* vectors_;
  std::shared_ptr<SegmentPlan const> plan_;
  std::size_t parts_ = 1;
  bool padded_tail_ = false;
  bool aligned_lanes_ = false;  // lanes start where the first result column is aligned
};

}  // namespace zuv::jit
