// The reference meaning of every operation on doubles. Constant folding and
// both interpreters call these, so a graph means the same wherever it runs.
// The file is built with -ffp-contract=off: nothing here may be fused.
#pragma once

#include <cmath>

#include "zuv/rt/ops.h"

namespace zuv::rt::semantics {

inline double sign(double a) { return a > 0.0 ? 1.0 : a < 0.0 ? -1.0 : a - a; }

inline double max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return (a - b) * 0.0;
  if (a != b) return a > b ? a : b;
  return a != 0.0 ? a : a + b;  // +0 unless both are -0
}

inline double min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return (a - b) * 0.0;
  if (a != b) return a < b ? a : b;
  return a != 0.0 ? a : -((-a) - b);  // -0 unless both are +0
}

inline double lt(double a, double b) { return a < b ? 1.0 : 0.0; }
inline double le(double a, double b) { return a <= b ? 1.0 : 0.0; }

// NaN counts as true: only the two zeros choose the second branch.
inline double select(double cond, double if_true, double if_false) {
  return cond == 0.0 ? if_false : if_true;
}

}  // namespace zuv::rt::semantics

namespace zuv::rt {

// The value of a unary operation; 0.0 for an operation that is not unary.
double fold_unary(Op op, double x);
// The value of a binary operation; 0.0 for an operation that is not binary.
double fold_binary(Op op, double x, double y);

}  // namespace zuv::rt
