// An equation keeps one KernelSlot per want: the want's program, built on
// first need, and what is known about compiling it into a kernel. Every
// acquisition goes through acquire_kernel with the GIL held; the GIL is what
// serialises access to the slots.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zuv/jit/kernel.h"
#include "zuv/jit/options.h"
#include "zuv/rt/compiled.h"
#include "zuv/rt/want.h"

namespace zuv::jit {

using Program = std::shared_ptr<rt::detail::Compiled<double> const>;

struct KernelSlot {
  Program program;                  // empty until first built
  KernelFuture pending;             // the compilation in flight
  Level pending_level = Level::O0;  // the codegen level `pending` was requested with
  std::uint64_t points_seen = 0;    // ADAPT: points evaluated since the slot was reset
  bool decided = false;             // nothing more is to be compiled for this slot
};

// What one acquisition asks for, built from the equation's current options.
struct KernelRequest {
  Options options;
};

// `options` with the one-lane rule: an unstated width with `points` below 8 becomes 1.
KernelRequest kernel_request(Options const& options);

// Builds a want's program into its slot. A reference to the caller's
// callable, which outlives the acquisition; it never allocates.
class ProgramBuilder {
 public:
  template <class F>
  explicit ProgramBuilder(F& build)
      : context_(&build), call_([](void* context, KernelSlot& slot, rt::Want want, KernelRequest const& request) {
          (*static_cast<F*>(context))(slot, want, request);
        }) {}

  void operator()(KernelSlot& slot, rt::Want want, KernelRequest const& request) const {
    call_(context_, slot, want, request);
  }

 private:
  void* context_;
  void (*call_)(void*, KernelSlot&, rt::Want, KernelRequest const&);
};

// The want's current program, built through `build` when the slot has none.
// `points` is how many points the caller is about to evaluate (0 for none).
Program acquire_kernel(KernelSlot& slot, rt::Want want, std::uint64_t points, KernelRequest const& request,
                       ProgramBuilder build);

}  // namespace zuv::jit
