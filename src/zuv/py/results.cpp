#include "zuv/py/results.h"

#include <pybind11/stl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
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

namespace {

// `dims`, plus N when `point` is many.
std::vector<pybind::ssize_t> result_shape(Dims const& dims, PointColumns const& point) {
  std::vector<pybind::ssize_t> shape(dims.begin(), dims.end());
  if (point.many) shape.push_back(static_cast<pybind::ssize_t>(point.points));
  return shape;
}

}  // namespace

pybind::array_t<double> result_array(Dims const& dims, PointColumns const& point) {
  return pybind::array_t<double>(result_shape(dims, point));
}

namespace {

// From this size on, NumPy's zeros come from calloc, whose large blocks are
// fresh pages of the system: zeros without a write, mapped only where they are
// first written or read. A dense derivative of many points is mostly cells no
// entry names (Rosenbrock 100's Hessian: 298 of 10,000), and writing their
// zeros into fresh pages, each faulted and zeroed by the system first, was most
// of such a call's time. Below it calloc clears heap memory as a fill would,
// on one thread, where the evaluation's blocks clear the cells on every thread.
constexpr std::size_t calloc_bytes = std::size_t{1} << 17;

// NumPy asks for huge pages over its large arrays, and the first write into
// any 2 MiB of one has the system zero all of it: a mostly unwritten array
// keeps small pages, so only the pages written are ever zeroed (Rosenbrock
// 100's Hessian at 500 points: 4.5 times less CPU time a call).
void small_pages(pybind::array_t<double> const& array) {
  auto const first = reinterpret_cast<std::uintptr_t>(array.data());
  std::uintptr_t const last = first + static_cast<std::size_t>(array.nbytes());
  auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t const begin = (first + page - 1) / page * page, end = last / page * page;
  // Only advice: memory that keeps huge pages holds the same zeros.
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_NOHUGEPAGE);
}

}  // namespace

DenseResult dense_result(Dims const& dims, PointColumns const& point, std::size_t written) {
  std::size_t cells = 1;  // of one point
  for (pybind::ssize_t d : dims) cells *= static_cast<std::size_t>(d);
  // calloc's untouched zeros pay only while few cells are named. Here a first
  // write into a small fresh page costs 2.6 us, and the system zeroes huge
  // pages at 0.35 us per 4 kB: from an eighth of the cells named on, an
  // uncleared array whose other cells the blocks zero costs no more even in
  // fresh memory, and much less in the heap memory glibc hands out again (up
  // to 32 MiB once such a block was freed), which calloc clears on one thread.
  if (cells * point.points * sizeof(double) < calloc_bytes || 8 * written >= cells) {
    return {result_array(dims, point), false};
  }
  auto array =
      pybind::module_::import("numpy").attr("zeros")(result_shape(dims, point)).cast<pybind::array_t<double>>();
  small_pages(array);
  return {std::move(array), true};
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

DenseResult ResultArrays::dense(std::size_t k, Dims const& dims, PointColumns const& point, std::size_t written) {
  return given(k) ? DenseResult{array(k, dims, point), false} : dense_result(dims, point, written);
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
