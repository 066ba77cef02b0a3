// The process-wide LLVM ORC JIT that turns a want's program into a kernel for
// this host. Failures come back as values, never as exceptions.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "zuv/jit/kernel.h"

namespace zuv::jit {

class Compiler {
 public:
  // Brings up the native target and the JIT; jit_target when the host has none.
  static std::expected<Compiler, CompileFailure> create();

  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;
  ~Compiler();

  // Target triple, CPU name, CPU features and LLVM version: the same text in
  // every process on one host.
  std::string_view host_identity() const;

 private:
  struct State;
  explicit Compiler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zuv::jit
