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
#include <string>
#include <vector>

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

// A dense derivative result and whether it holds zeros already; where it does
// not, the cells no output column writes are zeroed beside the evaluation.
struct DenseResult {
  pybind11::array_t<double> array;
  bool zeroed = false;
};

// A new dense result of which the evaluation writes `written` cells (of the
// product of `dims`) at every point.
DenseResult dense_result(Dims const& dims, PointColumns const& point, std::size_t written);

// `count` columns of `points` values each, one after the other from `data`.
void point_columns(double* data, std::size_t count, std::size_t points, Columns& columns);

// Where a method's result arrays come from: new ones, or those the caller
// gives (`out=`). A given array is written as it is, never copied, so it must
// be what a new one would be: a NumPy array of doubles in native byte order,
// of the result's shape, C-contiguous, aligned and writeable, sharing no
// memory with the point or the other results. Anything else is refused with
// the reason: TypeError for what is no array of doubles, ValueError otherwise.
class ResultArrays {
 public:
  ResultArrays() = default;  // every result a new array
  // `out` for `count` results: a tuple of that many arrays, or one array when
  // count is 1; None in the tuple asks for a new array.
  ResultArrays(pybind11::handle out, std::size_t count);

  // The arrays of `point` are read while the results are written: a given
  // array may not overlap them. `name` says which argument they came from.
  void reads(PointColumns const& point, char const* name);

  bool given(std::size_t k) const { return k < out_.size() && !out_[k].is_none(); }

  // Result k of shape `dims`, plus N when `point` is many.
  pybind11::array_t<double> array(std::size_t k, Dims const& dims, PointColumns const& point);
  // The same, a new one made by dense_result; a given one holds what it held.
  DenseResult dense(std::size_t k, Dims const& dims, PointColumns const& point, std::size_t written);

  // What evaluate_into hands back: the results, or the one array when out was one.
  pybind11::object returned(pybind11::tuple results) const;

 private:
  struct Extent {
    char const* first;
    char const* last;
    std::string name;
  };

  std::string name_of(std::size_t k) const;

  boost::container::small_vector<pybind11::object, 3> out_;  // empty: every result new
  bool bare_ = false;                                          // out was one array, not a tuple
  std::vector<Extent> taken_;                                  // the memory read or written so far
};

// The value result: a float for one output at one point (a double here),
// an array otherwise. Stays where it was made: its columns point into it.
class ValueResult {
 public:
  // Result k of `results`; a float only when that is a new one.
  ValueResult(std::size_t m, PointColumns const& point, ResultArrays& results, std::size_t k);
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
