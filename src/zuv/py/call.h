// A Call: an evaluation bound once to an equation, a want and a point array,
// with its result arrays made up front. Calling it evaluates the want at the
// array's current contents and overwrites the same result arrays in place:
// no conversion and no allocation per call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "zuv/py/equation.h"
#include "zuv/py/points.h"
#include "zuv/py/results.h"
#include "zuv/rt/columns.h"
#include "zuv/rt/want.h"

namespace zuv::py {

// One block's output columns and the array they point into: one after the
// other (the value block) or at their cells of a dense array (derivative blocks).
struct CallBlock {
  bool present = false;
  Columns columns;
  pybind11::object array;
  std::span<double> elements;  // the array's
  bool scalar = false;         // no dimensions: read as a float
};

// Lives where it was made: the point's columns point into x.
struct PyCall {
  pybind11::object owner;          // the Python Equation, kept alive here
  PyEquation* equation = nullptr;  // owner's
  rt::Want want = rt::Want::Jacobian;
  pybind11::object x;  // the bound array
  PointColumns point;
  CallBlock value;
  CallBlock first;   // the first-derivative block, placed by the pattern
  CallBlock second;  // the Hessian block, placed by colour
  // The derivative blocks' cells no column writes: zeroed at every call,
  // since the caller may have written into the arrays.
  std::vector<rt::ZeroCells> zeros;
};

// The derivative blocks of a want's program.
enum class DerivativeBlock { first, second };

// A derivative block's output columns and the runs of cells none of them writes.
struct PlacedCells {
  Columns columns;
  std::vector<rt::ZeroCells> zeros;
};

// Output columns for `graph`'s first-derivative block, or for its compressed
// Hessian block placed by the first output's Hessian record, pointed at their
// cells of `dense`, a dense array of `points` points; a column no entry names
// stays null. Writes nothing: the cells no entry names are left for the
// evaluation to zero, and listed unless `zeroed` says they hold zeros already.
PlacedCells place_cells(PyEquation const& eq, rt::Graph<double> const& graph, DerivativeBlock block,
                        std::size_t points, std::span<double> dense, bool zeroed);

// Equation.buffer: binds x (doubles of shape (n) or (n, N)) and `want`.
// Refuses wrong_arity, and wrong_column_count for a Hessian of several outputs.
// With `sparse`, the Jacobian (Jacobian, Gradient) or the Hessian is the
// array of its structural non-zeros in the pattern's order, as Equation.sparse
// gives it; wrong_column_count for a want that has none.
std::unique_ptr<PyCall> make_call(PyEquation& eq, pybind11::handle x, rt::Want want, bool sparse);

}  // namespace zuv::py
