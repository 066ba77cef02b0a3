/*
 * Makes the shared compiler under a once flag, so concurrent callers wait for one attempt and
 * share its outcome.
 */
#include "zuv/jit/compiler_instance.h"

namespace zuv::jit {

Compiler* CompilerInstance::get() {
  std::call_once(once_, [this] {
    if (auto made = create_()) compiler_.emplace(std::move(*made));
  });
  return compiler_ ? &*compiler_ : nullptr;
}

CompilerInstance& compiler_instance() {
  static CompilerInstance instance(&Compiler::create);
  return instance;
}

}  // namespace zuv::jit
