// Symbol names as Python text. A name is bytes (var also takes bytes), so
// bytes that are not UTF-8 come back through surrogate escapes, as file
// names do, rather than failing a repr or a `symbols` read.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace zuv::py {

inline pybind11::str python_text(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace zuv::py
