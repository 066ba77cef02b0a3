// What a bound call or an evaluation asks of an equation's program. Every
// per-want table has one entry per enumerator, indexed by its value.
#pragma once

#include <cstdint>

// X(enumerator, value). Python sees the names upper-cased.
#define ZUV_WANTS(X) \
  X(Value, 0) X(Jacobian, 1) X(Hessian, 2) X(Hvp, 3) X(Vjp, 4) X(Jvp, 5) X(Gradient, 6)

namespace zuv::rt {

enum class Want : std::uint8_t {
#define ZUV_WANT_ENUMERATOR(name, value) name = value,
  ZUV_WANTS(ZUV_WANT_ENUMERATOR)
#undef ZUV_WANT_ENUMERATOR
};

inline constexpr std::size_t want_count = 7;

}  // namespace zuv::rt
