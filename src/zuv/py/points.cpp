#include "zuv/py/points.h"

#include <pybind11/numpy.h>

#include <string_view>

#include "zuv/py/error.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using Doubles = pybind::array_t<double, pybind::array::c_style | pybind::array::forcecast>;

// NumPy's forced cast reads None as NaN and parses text as numbers: such
// points are refused before the cast, None as float(None) is (TypeError), text
// as a string that is no number is (ValueError). Other objects (a Fraction, a
// Decimal) are cast as their float conversion says.
void refuse_non_numbers(pybind::array const& source) {
  auto const text = [](std::string_view kind) {
    throw pybind::value_error(zuv::format("a point holds numbers, not {}", kind));
  };
  char const kind = source.dtype().kind();
  if (kind == 'U') text("str");
  if (kind == 'S') text("bytes");
  if (kind != 'O') return;
  for (pybind::handle item : source.attr("flat")) {
    if (item.is_none()) throw pybind::type_error("a point holds numbers, not None");
    if (PyUnicode_Check(item.ptr())) text("str");
    if (PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr())) text("bytes");
  }
}

// The object itself when it already is C-contiguous doubles, else a converted copy.
Doubles as_doubles(pybind::handle x) {
  // An object NumPy cannot make an array of reaches the cast, which raises NumPy's error.
  pybind::array const source = pybind::array::ensure(x);
  if (!source) return Doubles(pybind::reinterpret_borrow<pybind::object>(x));
  refuse_non_numbers(source);
  return Doubles(source);
}

// A dict of exactly the symbols, every value a float or an int that fits a
// double: no array conversion. False, with nothing raised, when it is not one.
bool numbers_by_name(SymbolTable const& symbols, PyObject* dict, PointColumns& point) {
  std::size_t const n = symbols.names.size();
  if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != n) return false;
  point.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* const value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(symbols.strings.ptr(), i));
    if (value == nullptr) {
      if (PyErr_Occurred()) throw pybind::error_already_set();
      return false;
    }
    if (PyFloat_Check(value)) {
      point.values[i] = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_Check(value)) {
      double const number = PyLong_AsDouble(value);
      if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      point.values[i] = number;
    } else {
      return false;
    }
  }
  for (double const& value : point.values) point.columns.push_back(&value);
  return true;
}

// Every present value converted; unknown names, missing names and lengths checked.
void arrays_by_name(SymbolTable const& symbols, PyObject* dict, PointColumns& point) {
  std::size_t const n = symbols.names.size();
  std::size_t found = 0;
  boost::container::small_vector<Doubles, 16> arrays;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* const value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(symbols.strings.ptr(), i));
    if (value == nullptr) {
      if (PyErr_Occurred()) throw pybind::error_already_set();
      continue;
    }
    Doubles array = as_doubles(value);
    if (array.ndim() > 1) throw_error(errc::wrong_arity);
    arrays.push_back(std::move(array));
    ++found;
  }
  if (found != static_cast<std::size_t>(PyDict_GET_SIZE(dict))) throw_error(errc::unknown_symbol);
  if (found != n) throw_error(errc::wrong_arity);

  for (Doubles const& array : arrays) {
    if (array.ndim() != 1) continue;
    auto const length = static_cast<std::size_t>(array.shape(0));
    if (point.many && length != point.points) throw_error(errc::wrong_arity);
    point.many = true;
    point.points = length;
  }
  std::size_t scalars = 0;
  for (Doubles const& array : arrays) scalars += array.ndim() == 0 ? 1 : 0;
  // Sized once, before any column points into it.
  if (point.many) point.broadcast.resize(scalars * point.points);
  double* repeat = point.broadcast.data();
  for (Doubles& array : arrays) {
    double const* data = array.data();
    if (point.many && array.ndim() == 0) {
      std::fill_n(repeat, point.points, *data);
      data = repeat;
      repeat += point.points;
    }
    point.columns.push_back(data);
    point.held.push_back(std::move(array));
  }
}

}  // namespace

void convert_rows(pybind::handle x, std::size_t rows, PointColumns& point) {
  Doubles array = as_doubles(x);
  bool const one = array.ndim() == 1;
  if (!(one || array.ndim() == 2) || static_cast<std::size_t>(array.shape(0)) != rows) {
    throw_error(errc::wrong_arity);
  }
  point.many = !one;
  point.points = one ? 1 : static_cast<std::size_t>(array.shape(1));
  std::size_t const stride = one ? 1 : point.points;
  // Every column is written below, so none is zeroed first; the pointer steps
  // by addition, which vectorises where a product of 64-bit integers would not.
  point.columns.resize(rows, boost::container::default_init);
  double const** const columns = point.columns.data();
  double const* row = array.data();
  for (std::size_t i = 0; i < rows; ++i, row += stride) columns[i] = row;
  point.held.push_back(std::move(array));
}

void convert_point(SymbolTable const& symbols, pybind::handle x, PointColumns& point) {
  if (!PyDict_Check(x.ptr())) return convert_rows(x, symbols.names.size(), point);
  if (numbers_by_name(symbols, x.ptr(), point)) return;
  point.values.clear();
  arrays_by_name(symbols, x.ptr(), point);
}

}  // namespace zuv::py
