#include "zuv/py/points.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/py/error.h"
#include "zuv/rt/array.h"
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
  pybind::tuple const& strings = symbol_strings(symbols);
  point.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* const value = PyDict_GetItemWithError(dict, PyTuple_GET_ITEM(strings.ptr(), i));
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

// A key as the bytes names are kept in: its UTF-8, with the surrogates that
// stand for undecodable bytes of a name turned back into those bytes.
std::string key_bytes(PyObject* key) {
  Py_ssize_t size = 0;
  if (char const* text = PyUnicode_AsUTF8AndSize(key, &size)) return std::string(text, std::size_t(size));
  PyErr_Clear();
  auto const bytes = pybind::reinterpret_steal<pybind::object>(PyUnicode_AsEncodedString(key, "utf-8", "surrogateescape"));
  if (!bytes) throw pybind::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), std::size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

// A dict entry, held: a conversion may run Python code that changes the dict.
using Entry = std::pair<pybind::object, pybind::object>;

// One symbol's values: one number, or `length` numbers of as many points.
struct Source {
  double const* data = nullptr;
  bool many = false;
  std::size_t length = 1;
};

// Keys that are no symbol name each fill a whole array of symbols (vector or
// matrix) by its base name: a value of the array's shape for one point, with
// one more axis for many. Any other key is an unknown symbol.
void fill_arrays(SymbolTable const& symbols, std::span<Entry const> entries, std::vector<Source>& sources,
                 PointColumns& point) {
  for (auto const& [key, value] : entries) {
    if (!PyUnicode_Check(key.ptr())) throw_error(errc::unknown_symbol);
    std::optional<rt::ArrayLayout> const layout = rt::array_layout(symbols.names, key_bytes(key.ptr()));
    if (!layout) throw_error(errc::unknown_symbol);
    Doubles array = as_doubles(value);
    std::size_t const dims = layout->cols == 0 ? 1 : 2;
    bool const many = std::size_t(array.ndim()) == dims + 1;
    if (!many && std::size_t(array.ndim()) != dims) throw_error(errc::wrong_arity);
    if (std::size_t(array.shape(0)) != layout->rows || (dims == 2 && std::size_t(array.shape(1)) != layout->cols)) {
      throw_error(errc::wrong_arity);
    }
    std::size_t const length = many ? std::size_t(array.shape(dims)) : 1;
    for (std::size_t k = 0; k < layout->positions.size(); ++k) {
      Source& source = sources[layout->positions[k]];
      if (source.data != nullptr) throw_error(errc::wrong_arity);  // also given by its own name
      source = Source{array.data() + k * length, many, length};
    }
    point.held.push_back(std::move(array));
  }
}

// Every present value converted, those of symbol names in symbol order, then
// those of array names in the dict's order; unknown names, missing names and
// lengths checked. Keys find their names by binary search: looking every name
// up in the dict would need the names as Python strings, a million of them
// for a point {"u": array} of a vector of a million symbols.
void arrays_by_name(SymbolTable const& symbols, PyObject* dict, PointColumns& point) {
  std::size_t const n = symbols.names.size();
  std::vector<pybind::object> named(n);
  std::vector<Entry> others;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t at = 0; PyDict_Next(dict, &at, &key, &value);) {
    if (PyUnicode_Check(key)) {
      auto const found = std::ranges::equal_range(symbols.names, key_bytes(key));
      if (!found.empty()) {
        named[std::size_t(found.begin() - symbols.names.begin())] = pybind::reinterpret_borrow<pybind::object>(value);
        continue;
      }
    }
    others.emplace_back(pybind::reinterpret_borrow<pybind::object>(key), pybind::reinterpret_borrow<pybind::object>(value));
  }
  std::vector<Source> sources(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!named[i]) continue;
    Doubles array = as_doubles(named[i]);
    if (array.ndim() > 1) throw_error(errc::wrong_arity);
    bool const many = array.ndim() == 1;
    sources[i] = Source{array.data(), many, many ? std::size_t(array.shape(0)) : 1};
    point.held.push_back(std::move(array));
  }
  if (!others.empty()) fill_arrays(symbols, others, sources, point);
  if (std::ranges::any_of(sources, [](Source const& s) { return s.data == nullptr; })) throw_error(errc::wrong_arity);

  for (Source const& source : sources) {
    if (!source.many) continue;
    if (point.many && source.length != point.points) throw_error(errc::wrong_arity);
    point.many = true;
    point.points = source.length;
  }
  std::size_t scalars = 0;
  for (Source const& source : sources) scalars += source.many ? 0 : 1;
  // Sized once, before any column points into it.
  if (point.many) point.broadcast.resize(scalars * point.points);
  double* repeat = point.broadcast.data();
  for (Source const& source : sources) {
    double const* data = source.data;
    if (point.many && !source.many) {
      std::fill_n(repeat, point.points, *data);
      data = repeat;
      repeat += point.points;
    }
    point.columns.push_back(data);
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
