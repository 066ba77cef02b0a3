#include "zuv/rt/fold.h"

namespace zuv::rt {

double fold_unary(Op op, double x) {
  switch (op) {
    case Op::neg: return -x;
    case Op::abs: return std::fabs(x);
    case Op::sign: return semantics::sign(x);
    case Op::sin: return std::sin(x);
    case Op::cos: return std::cos(x);
    case Op::exp: return std::exp(x);
    case Op::tan: return std::tan(x);
    case Op::log: return std::log(x);
    case Op::log10: return std::log10(x);
    case Op::sqrt: return std::sqrt(x);
    case Op::cbrt: return std::cbrt(x);
    case Op::asin: return std::asin(x);
    case Op::acos: return std::acos(x);
    case Op::atan: return std::atan(x);
    case Op::sinh: return std::sinh(x);
    case Op::cosh: return std::cosh(x);
    case Op::tanh: return std::tanh(x);
    case Op::asinh: return std::asinh(x);
    case Op::acosh: return std::acosh(x);
    case Op::atanh: return std::atanh(x);
    case Op::erf: return std::erf(x);
    default: return 0.0;
  }
}

double fold_binary(Op op, double x, double y) {
  switch (op) {
    case Op::add: return x + y;
    case Op::mul: return x * y;
    case Op::div: return x / y;
    case Op::pow: return std::pow(x, y);
    case Op::atan2: return std::atan2(x, y);
    case Op::hypot: return std::hypot(x, y);
    case Op::max: return semantics::max(x, y);
    case Op::min: return semantics::min(x, y);
    case Op::lt: return semantics::lt(x, y);
    case Op::le: return semantics::le(x, y);
    default: return 0.0;
  }
}

}  // namespace zuv::rt
