// The process-wide LLVM ORC JIT that turns a want's program into a kernel for
// this host. Failures come back as values, never as exceptions.
//
// Compilations run in the background on the library's one worker thread, in
// the order requested, each spreading the parts of a long program over every
// usable core; waiting for one the worker has not started runs it in the
// waiting thread. With `veclib` NONE a kernel returns exactly what the
// scalar interpreter returns, bit for bit (NaNs agree as NaNs; their payload
// is the hardware's choice). `veclib` LIBMVEC calls glibc's vector functions
// where libmvec.so.1 has one for the lane width and the host runs it, and may
// then differ from the C library by a few ulps; AUTO means LIBMVEC when
// libmvec.so.1 loads, NONE otherwise. `cache_dir`, `points` and `hot_points`
// are not read here; `contract` was applied when the program was built.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "libzuv/jit/levels.h"
#include "libzuv/jit/width.h"
#include "zuv/jit/kernel.h"
#include "zuv/jit/options.h"
#include "zuv/rt/graph.h"
#include "zuv/rt/want.h"

namespace zuv::jit {

struct Engine;

// What a retained kernel is saved with besides its program and code: the
// want it computes and the code-generation settings it was made under.
struct KernelLabel {
  rt::Want want = rt::Want::Value;
  Codegen codegen;
};

class Compiler {
 public:
  // Brings up the native target and the JIT; jit_target when the host has none.
  static std::expected<Compiler, CompileFailure> create();

  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;
  ~Compiler();

  // Queues the compilation of `graph` and returns at once; its parts are built
  // side by side on every usable core. Lanes: see width(); levels:
  // build_levels, which the kernel's `codegen` records. With `retain_object`
  // the kernel keeps its object code.
  KernelFuture compile_async(std::shared_ptr<rt::Graph<double> const> graph, Options options);

  // The lanes a kernel of `graph` under `options` runs, and the bits of its
  // registers: the stated width (1 to 64) in the host's widest registers; not
  // stated, with a vector math library, the host's widest vector of doubles;
  // else what the program's content asks for (content_width).
  Width width(rt::Graph<double> const& graph, Options const& options) const;

  // The symbol text under which a kernel's code is saved: its link name (the
  // kernel's `symbol`, without a MAC it may carry) and a MAC under this user's
  // secret over this host, the link name, `label`, `program` and `code`. The
  // bare link name when no secret can be kept. Only code this process
  // compiled from `program`, or adopted for it under `label`, may be sealed.
  std::string seal(std::span<std::byte const> code, std::string_view symbol, rt::Graph<double> const& program,
                   KernelLabel const& label) const;

  // Links object code retained earlier as the kernel of `program`, if its
  // symbol's MAC authenticates it under this user's secret for this host,
  // `label` and `program`; jit_object otherwise.
  std::expected<Kernel, CompileFailure> adopt(std::span<std::byte const> code, std::string_view symbol,
                                              rt::Graph<double> const& program, KernelLabel const& label);

  // Target triple, CPU name, CPU features and LLVM version: the same text in
  // every process on one host.
  std::string_view host_identity() const;

  // The lane count used when a request states none.
  unsigned native_lanes() const;

  // How many kernels' code is linked in the process right now.
  std::size_t resident_kernels() const;

  // How many symbol names the JIT holds right now; those of dropped kernels
  // are let go, so this stays bounded however many kernels come and go.
  std::size_t symbol_names() const;

 private:
  explicit Compiler(Engine* engine);
  Engine* engine_;
};

// The shape of the kernel that computes `graph`.
KernelShape kernel_shape(rt::Graph<double> const& graph);

}  // namespace zuv::jit
