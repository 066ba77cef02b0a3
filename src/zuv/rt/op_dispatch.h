// One switch over the operations for code that applies an operation to many
// values (the interpreters): dispatch_op(op, visit) calls visit with a tag for
// a leaf, or with the operation's meaning as a callable on doubles. Each case is
// instantiated with its own callable, so the switch leads straight to code
// specialised for that operation. The meanings are fold.h's: the same C library
// functions and the same semantics:: rules, so results agree with folding.
#pragma once

#include <cmath>

#include "zuv/rt/fold.h"
#include "zuv/rt/ops.h"

namespace zuv::rt {

struct ConstantLeaf {};
struct SymbolLeaf {};
struct SeedLeaf {};
template <class F>
struct Unary {
  F f;
};
template <class F>
struct Binary {
  F f;
};
template <class F>
struct Ternary {
  F f;
};

// Lambdas joined into one overload set, to visit every tag.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

template <class Visit>
[[gnu::always_inline]] inline void dispatch_op(Op op, Visit&& visit) {
#define ZUV_UNARY(name, expr) \
  case Op::name: return visit(Unary{[](double x) { return expr; }});
#define ZUV_BINARY(name, expr) \
  case Op::name: return visit(Binary{[](double x, double y) { return expr; }});
  switch (op) {
    case Op::constant: return visit(ConstantLeaf{});
    case Op::var: return visit(SymbolLeaf{});
    case Op::seed: return visit(SeedLeaf{});
    ZUV_UNARY(neg, -x)
    ZUV_UNARY(abs, std::fabs(x))
    ZUV_UNARY(sign, semantics::sign(x))
    ZUV_UNARY(sin, std::sin(x))
    ZUV_UNARY(cos, std::cos(x))
    ZUV_UNARY(exp, std::exp(x))
    ZUV_UNARY(tan, std::tan(x))
    ZUV_UNARY(log, std::log(x))
    ZUV_UNARY(log10, std::log10(x))
    ZUV_UNARY(sqrt, std::sqrt(x))
    ZUV_UNARY(cbrt, std::cbrt(x))
    ZUV_UNARY(asin, std::asin(x))
    ZUV_UNARY(acos, std::acos(x))
    ZUV_UNARY(atan, std::atan(x))
    ZUV_UNARY(sinh, std::sinh(x))
    ZUV_UNARY(cosh, std::cosh(x))
    ZUV_UNARY(tanh, std::tanh(x))
    ZUV_UNARY(asinh, std::asinh(x))
    ZUV_UNARY(acosh, std::acosh(x))
    ZUV_UNARY(atanh, std::atanh(x))
    ZUV_UNARY(erf, std::erf(x))
    ZUV_BINARY(add, x + y)
    ZUV_BINARY(mul, x * y)
    ZUV_BINARY(div, x / y)
    ZUV_BINARY(pow, std::pow(x, y))
    ZUV_BINARY(atan2, std::atan2(x, y))
    ZUV_BINARY(hypot, std::hypot(x, y))
    ZUV_BINARY(max, semantics::max(x, y))
    ZUV_BINARY(min, semantics::min(x, y))
    ZUV_BINARY(lt, semantics::lt(x, y))
    ZUV_BINARY(le, semantics::le(x, y))
    case Op::select:
      return visit(Ternary{[](double x, double y, double z) { return semantics::select(x, y, z); }});
  }
#undef ZUV_UNARY
#undef ZUV_BINARY
}

}  // namespace zuv::rt
