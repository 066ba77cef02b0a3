// Python points as input columns: one pointer per symbol (or per row) to that
// input's N consecutive values. Arrays are borrowed when they already are
// C-contiguous doubles; small single points need no allocation at all.
#pragma once

#include <pybind11/pybind11.h>

#include <boost/container/small_vector.hpp>
#include <cstddef>

#include "zuv/py/equation.h"

namespace zuv::py {

// The columns point into `values`, `broadcast` or the arrays in `held`, so a
// PointColumns stays where it was filled.
struct PointColumns {
  boost::container::small_vector<double const*, 16> columns;
  boost::container::small_vector<double, 16> values;  // a mapping of numbers
  boost::container::small_vector<pybind11::object, 2> held;
  boost::container::small_vector<double, 16> broadcast;  // scalars repeated N times
  std::size_t points = 1;
  bool many = false;  // the argument had a points dimension: results get one too

  PointColumns() = default;
  PointColumns(PointColumns const&) = delete;
  PointColumns& operator=(PointColumns const&) = delete;
};

// `x` against the symbols: a dict by symbol name, whose values are numbers or
// arrays of up to one dimension (broadcast together), or anything NumPy turns
// into doubles of shape (n) or (n, N). Refuses wrong_arity and unknown_symbol;
// NumPy's own conversion errors propagate.
void convert_point(SymbolTable const& symbols, pybind11::handle x, PointColumns& point);

// `x` as doubles of shape (rows) or (rows, N); the array is held[0]. Refuses wrong_arity.
void convert_rows(pybind11::handle x, std::size_t rows, PointColumns& point);

}  // namespace zuv::py
