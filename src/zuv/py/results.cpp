#include "zuv/py/results.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "zuv/rt/format.h"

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

namespace {

std::string type_name(pybind::handle object) { return pybind::str(pybind::type::handle_of(object).attr("__name__")); }

}  // namespace

ResultArrays::ResultArrays(pybind::handle out, std::size_t count) {
  if (!PyTuple_Check(out.ptr())) {
    if (count != 1) throw pybind::type_error(zuv::format("out is a tuple of {} arrays, not {}", count, type_name(out)));
    bare_ = true;
    out_.push_back(pybind::reinterpret_borrow<pybind::object>(out));
    return;
  }
  auto const items = pybind::reinterpret_borrow<pybind::tuple>(out);
  if (items.size() != count) {
    throw pybind::value_error(zuv::format("out is a tuple of {} arrays here, not of {}", count, items.size()));
  }
  for (pybind::handle item : items) out_.push_back(pybind::reinterpret_borrow<pybind::object>(item));
}

std::string ResultArrays::name_of(std::size_t k) const { return bare_ ? "out" : zuv::format("out[{}]", k); }

void ResultArrays::reads(PointColumns const& point, char const* name) {
  for (pybind::handle held : point.held) {
    auto const array = pybind::reinterpret_borrow<pybind::array>(held);
    auto const* const first = static_cast<char const*>(array.data());
    taken_.push_back({first, first + array.nbytes(), name});
  }
}

pybind::array_t<double> ResultArrays::array(std::size_t k, Dims const& dims, PointColumns const& point) {
  if (!given(k)) return result_array(dims, point);
  pybind::handle const object = out_[k];
  std::string const name = name_of(k);
  if (!pybind::isinstance<pybind::array>(object)) {
    throw pybind::type_error(zuv::format("{} is a NumPy array of float64, not {}", name, type_name(object)));
  }
  auto array = pybind::reinterpret_borrow<pybind::array>(object);
  if (!array.dtype().equal(pybind::dtype::of<double>())) {
    throw pybind::type_error(
        zuv::format("{} holds {}, not float64", name, std::string(pybind::str(array.dtype()))));
  }
  std::vector<pybind::ssize_t> shape(dims.begin(), dims.end());
  if (point.many) shape.push_back(static_cast<pybind::ssize_t>(point.points));
  if (!std::ranges::equal(shape, std::span(array.shape(), static_cast<std::size_t>(array.ndim())))) {
    pybind::tuple wanted(shape.size());
    for (std::size_t d = 0; d < shape.size(); ++d) wanted[d] = pybind::int_(shape[d]);
    throw pybind::value_error(zuv::format("{} has shape {}, the result {}", name,
                                          std::string(pybind::repr(array.attr("shape"))),
                                          std::string(pybind::repr(wanted))));
  }
  if ((array.flags() & pybind::array::c_style) == 0) throw pybind::value_error(name + " is not C-contiguous");
  if ((array.flags() & pybind::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) {
    throw pybind::value_error(name + " is not aligned");
  }
  if (!array.writeable()) throw pybind::value_error(name + " is read-only");
  auto const* const first = static_cast<char const*>(array.data());
  char const* const last = first + array.nbytes();
  for (Extent const& other : taken_) {
    if (first < other.last && other.first < last) {
      throw pybind::value_error(zuv::format("{} shares memory with {}", name, other.name));
    }
  }
  taken_.push_back({first, last, name});
  return pybind::reinterpret_borrow<pybind::array_t<double>>(object);
}

pybind::object ResultArrays::returned(pybind::tuple results) const {
  return bare_ ? pybind::object(results[0]) : pybind::object(std::move(results));
}

ValueResult::ValueResult(std::size_t m, PointColumns const& point, ResultArrays& results, std::size_t k) {
  if (m == 1 && !point.many && !results.given(k)) {
    columns_.push_back(&scalar_);
    return;
  }
  pybind::array_t<double> array = results.array(k, by_output(m, {}), point);
  point_columns(array.mutable_data(), m, point.points, columns_);
  array_ = std::move(array);
}

pybind::object ValueResult::result() const {
  return array_ ? array_ : pybind::reinterpret_steal<pybind::object>(PyFloat_FromDouble(scalar_));
}

}  // namespace zuv::py
