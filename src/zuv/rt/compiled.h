// A want's program as evaluation receives it: the immutable Graph and, once
// one is installed, the kernel that computes it. Shared as const and never
// changed: installing a kernel makes a new record around the same Graph, so
// an evaluation running without the GIL keeps a consistent program.
#pragma once

#include <memory>
#include <optional>

#include "zuv/jit/kernel.h"
#include "zuv/jit/options.h"
#include "zuv/rt/graph.h"

namespace zuv::rt::detail {

template <class Scalar>
struct Compiled {
  std::shared_ptr<Graph<Scalar> const> graph;
  std::optional<jit::Kernel> kernel;             // none for a freshly built program
  jit::Level kernel_level = jit::Level::O0;  // the codegen level of `kernel`

  // The kernel entry point evaluation calls, or null to interpret.
  jit::KernelEntry entry() const { return kernel ? kernel->entry : nullptr; }
};

}  // namespace zuv::rt::detail
