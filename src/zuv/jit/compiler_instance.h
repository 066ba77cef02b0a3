// The process-wide compiler: made on first need, once, and kept until the
// process exits. A compiler that cannot be made is remembered as absent, so
// every equation interprets and nothing is raised.
#pragma once

#include <expected>
#include <mutex>
#include <optional>

#include "zuv/lib/runtime.h"

namespace zuv::jit {

class CompilerInstance {
 public:
  using Create = std::expected<Compiler, CompileFailure> (*)();

  explicit CompilerInstance(Create create) : create_(create) {}

  // The compiler, or null when it could not be made. The first call makes it,
  // safely against concurrent first calls; a failure is kept, never retried.
  Compiler* get();

 private:
  Create create_;
  std::once_flag once_;
  std::optional<Compiler> compiler_;
};

// The one every equation shares, made through Compiler::create.
CompilerInstance& compiler_instance();

}  // namespace zuv::jit
