// The refusal as a C++ exception inside the module. It is thrown once, where
// a refusal reaches code that answers Python, and translated into _zuv.Error.
#pragma once

#include <stdexcept>

#include "zuv/rt/errc.h"

namespace zuv::py {

class PyError : public std::runtime_error, public zuv::error {
 public:
  explicit PyError(errc code);
};

// Every call site that refuses goes through here.
[[noreturn]] void throw_error(errc code);

// Throws the refusal of an expected value, or hands back its value.
template <class Expected>
decltype(auto) value_or_throw(Expected&& result) {
  if (!result) throw_error(result.error());
  return *std::forward<Expected>(result);
}

}  // namespace zuv::py
