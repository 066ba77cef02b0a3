// What the sparse members of Equation share with Call.
#pragma once

#include "zuv/py/equation.h"
#include "zuv/rt/sparse_hessian.h"

namespace zuv::py {

// The equation's Hessian pattern and the first output's place in it, built on first need.
rt::SparseHessian const& sparse_hessian(PyEquation& eq);

}  // namespace zuv::py
