// Result arrays and the output columns that point into them. Results have
// the points dimension last, so output column i of N points starts at
// element i * N. A leading output dimension of 1 is dropped; N is appended
// when the point had a points dimension.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "zuv/py/points.h"

namespace zuv::py {

using Dims = boost::container::small_vector<pybind11::ssize_t, 4>;
using Columns = boost::container::small_vector<double*, 32>;

// A small vector's elements as a span (its iterators are not contiguous ones to std::span).
template <class T, std::size_t N>
std::span<T const> view(boost::container::small_vector<T, N> const& v) {
  return {v.data(), v.size()};
}

// `rest` after the output dimension m, which is dropped when m is 1.
Dims by_output(std::size_t m, std::initializer_list<std::size_t> rest);

// A new C-contiguous array of doubles of shape `dims`, plus N when `point` is many.
pybind11::array_t<double> result_array(Dims const& dims, PointColumns const& point);

// `count` columns of `points` values each, one after the other from `data`.
void point_columns(double* data, std::size_t count, std::size_t points, Columns& columns);

// The value result: a float for one output at one point (a double here),
// an array otherwise. Stays where it was made: its columns point into it.
class ValueResult {
 public:
  ValueResult(std::size_t m, PointColumns const& point);
  ValueResult(ValueResult const&) = delete;
  ValueResult& operator=(ValueResult const&) = delete;

  std::span<double* const> columns() const { return view(columns_); }
  pybind11::object result() const;

 private:
  double scalar_ = 0.0;
  pybind11::object array_;  // none for the scalar
  Columns columns_;
};

// The data of an array made by result_array, as a span.
std::span<double> values_of(pybind11::array_t<double>& array);

}  // namespace zuv::py
