// The Python Expression: an expression value plus the arena it lives in, kept
// alive for as long as the Python object lives.
#pragma once

#include <memory>
#include <string_view>

#include "zuv/rt/builder.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/simplify.h"

namespace zuv::py {

// Immutable from Python: every operation makes a new one. A node's arena is
// always the one `keep_alive` holds. A number made in Python keeps none.
struct PyExpression {
  rt::Expr expr;
  std::shared_ptr<rt::Builder<double>> keep_alive;
};

// What Expression's binary operator `name` ("__add__", "__eq__", ...) builds
// from its mathematical left and right operands, for arrays to build the same
// per element, and the node it makes first; `build` null for another name.
using ExprOperator = rt::Expr (*)(rt::Expr l, rt::Expr r);
struct ExpressionOperator {
  ExprOperator build = nullptr;
  rt::Lead lead;
};
ExpressionOperator expression_operator(std::string_view name);

}  // namespace zuv::py
