#include "zuv/py/results.h"

#include <vector>

namespace pybind = pybind11;

namespace zuv::py {

Dims by_output(std::size_t m, std::initializer_list<std::size_t> rest) {
  Dims dims;
  if (m != 1) dims.push_back(static_cast<pybind::ssize_t>(m));
  for (std::size_t d : rest) dims.push_back(static_cast<pybind::ssize_t>(d));
  return dims;
}

pybind::array_t<double> result_array(Dims const& dims, PointColumns const& point) {
  std::vector<pybind::ssize_t> shape(dims.begin(), dims.end());
  if (point.many) shape.push_back(static_cast<pybind::ssize_t>(point.points));
  return pybind::array_t<double>(std::move(shape));
}

void point_columns(double* data, std::size_t count, std::size_t points, Columns& columns) {
  std::size_t const first = columns.size();
  // As convert_rows fills input columns: no zeroing, and a pointer that steps by addition.
  columns.resize(first + count, boost::container::default_init);
  double** const column = columns.data() + first;
  for (std::size_t i = 0; i < count; ++i, data += points) column[i] = data;
}

std::span<double> values_of(pybind::array_t<double>& array) {
  return {array.mutable_data(), static_cast<std::size_t>(array.size())};
}

ValueResult::ValueResult(std::size_t m, PointColumns const& point) {
  if (m == 1 && !point.many) {
    columns_.push_back(&scalar_);
    return;
  }
  pybind::array_t<double> array = result_array(by_output(m, {}), point);
  point_columns(array.mutable_data(), m, point.points, columns_);
  array_ = std::move(array);
}

pybind::object ValueResult::result() const {
  return array_ ? array_ : pybind::reinterpret_steal<pybind::object>(PyFloat_FromDouble(scalar_));
}

}  // namespace zuv::py
