// What the compiler hands back: a kernel, or why there is none.
#pragma once

#include <string>

#include "zuv/rt/errc.h"

namespace zuv::jit {

struct CompileFailure {
  errc code;
  std::string message;
};

}  // namespace zuv::jit
