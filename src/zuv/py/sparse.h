// What the sparse members of Equation share with Call.
#pragma once

#include <pybind11/pybind11.h>

#include "zuv/py/equation.h"
#include "zuv/py/points.h"
#include "zuv/py/results.h"
#include "zuv/rt/sparse_hessian.h"
#include "zuv/rt/want.h"

namespace zuv::py {

// The equation's Hessian pattern and the first output's place in it, built on first need.
rt::SparseHessian const& sparse_hessian(PyEquation& eq);

// Equation.sparse at a converted point, with `weights` (one row per output)
// or null, into `results`.
pybind11::tuple sparse_results(PyEquation& eq, PointColumns const& point, rt::Want want, PointColumns const* weights,
                               ResultArrays& results);

}  // namespace zuv::py
