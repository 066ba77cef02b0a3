// The Python Expression: an expression value plus the arena it lives in, kept
// alive for as long as the Python object lives.
#pragma once

#include <memory>

#include "zuv/rt/builder.h"
#include "zuv/rt/expr.h"

namespace zuv::py {

// Immutable from Python: every operation makes a new one. A node's arena is
// always the one `keep_alive` holds. A number made in Python keeps none.
struct PyExpression {
  rt::Expr expr;
  std::shared_ptr<rt::Builder<double>> keep_alive;
};

}  // namespace zuv::py
