// An equation keeps one KernelSlot per want: the want's program, built on
// first need, and what is known about compiling it into a kernel. Every
// acquisition goes through acquire_kernel with the GIL held; the GIL is what
// serialises access to the slots.
//
// Backends: INTERPRET and DEVICE never carry a compiler. COMPILE hands a
// program to the compiler when it is built. ADAPT counts the points evaluated
// per want and hands the program over once the count reaches `warm_points`,
// at levels chosen so that the kernel arrives soon (adapt.h): a quick
// interim kernel first where the levels asked for would take longer than the
// interpretation so far, and those levels later. A program may instead adopt a retained
// object when it is built. Compilation runs in the background; its result is
// picked up, without waiting, by the first acquisition that finds it ready.
// A long program is built at lower levels where the options leave them
// unchosen (build_levels); `pending_level` and a kernel's `kernel_level` are
// the codegen level it is actually built at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zuv/jit/adapt.h"
#include "zuv/jit/compiler_instance.h"
#include "zuv/jit/kernel.h"
#include "zuv/jit/options.h"
#include "zuv/jit/retained.h"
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
  // ADAPT: the seconds interpreting those points takes (estimated, whichever
  // engine ran them), and the cost per point, known once the program is.
  double interpreted = 0;
  std::optional<InterpretCost> cost;
  bool interim = false;  // ADAPT: a quicker kernel was requested before the one asked for
};

// What one acquisition asks for, built from the equation's current state.
struct KernelRequest {
  Options options;
  std::span<RetainedObject const> objects;
  Compiler* compiler = nullptr;  // none: interpret
};

// `options` with the one-lane rule (an unstated width with `points` below 8
// becomes 1), the equation's retained objects, and under COMPILE and ADAPT the
// compiler of `compilers`, made on first need. Without `compilers` the request
// carries none.
KernelRequest kernel_request(Options const& options, std::span<RetainedObject const> objects = {},
                             CompilerInstance* compilers = nullptr);

// Makes a want's program into its slot (make_program). A reference to the caller's
// callable, which outlives the acquisition; it never allocates.
class ProgramMaker {
 public:
  template <class F>
  explicit ProgramMaker(F& make)
      : context_(&make), call_([](void* context, KernelSlot& slot, rt::Want want, KernelRequest const& request) {
          (*static_cast<F*>(context))(slot, want, request);
        }) {}

  void operator()(KernelSlot& slot, rt::Want want, KernelRequest const& request) const {
    call_(context_, slot, want, request);
  }

 private:
  void* context_;
  void (*call_)(void*, KernelSlot&, rt::Want, KernelRequest const&);
};

// The want's current program, made through `make` when the slot has none;
// it carries a kernel exactly when one has been installed. `points` is how
// many points the caller is about to evaluate (0 for none). An exception the
// compilation left in its future is rethrown by the acquisition that finds it.
Program acquire_kernel(KernelSlot& slot, rt::Want want, std::uint64_t points, KernelRequest const& request,
                       ProgramMaker make);

// What follows the building of a want's program: adopt a retained object, or
// under COMPILE start the compilation.
void build_program(KernelSlot& slot, rt::Want want, KernelRequest const& request);

// Installs the finished compilation of `pending`, unless it failed or the
// program already carries a kernel of at least its level.
void harvest_kernel(KernelSlot& slot);

}  // namespace zuv::jit
