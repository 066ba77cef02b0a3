// Equation's own members: its repr and the properties that describe it.
#include "zuv/py/equation.h"

#include "zuv/py/registration.h"
#include "zuv/py/text.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

// The Python strings start out unset and are built by symbol_strings on first use.
SymbolTable symbol_table(std::span<std::string const> names) { return SymbolTable{names, std::nullopt}; }

// Builds the tuple once and caches it in the table, so the returned reference lasts only as long
// as the table keeps it. It creates Python objects, so the caller must hold the GIL.
pybind::tuple const& symbol_strings(SymbolTable const& symbols) {
  if (symbols.strings) return *symbols.strings;
  std::span<std::string const> const names = symbols.names;
  pybind::tuple strings(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // release gives up the wrapper's reference, interning may swap the pointer for an equal string
    // already interned, and PyTuple_SET_ITEM then takes the reference over. Hence no decref here.
    PyObject* text = python_text(names[i]).release().ptr();
    PyUnicode_InternInPlace(&text);
    PyTuple_SET_ITEM(strings.ptr(), static_cast<Py_ssize_t>(i), text);
  }
  return *(symbols.strings = std::move(strings));
}

namespace {

// Symbols x and y with one output read as <zuv.Equation (x, y) -> 1 output>; zero outputs take the
// plural.
pybind::str repr(PyEquation const& eq) {
  std::span<std::string const> const names = eq.symbols.names;
  std::string symbols;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) symbols += ", ";
    symbols += names[i];
  }
  std::size_t const m = eq.outputs.size();
  return python_text(zuv::format("<zuv.Equation ({}) -> {} output{}>", symbols, m, m == 1 ? "" : "s"));
}

}  // namespace

void register_equation_class(pybind::module_& m) {
  pybind::class_<PyEquation> cls(m, "Equation", pybind::dynamic_attr());
  cls.def("__repr__", &repr);
  register_equation_methods(cls);
  register_inspection(cls);
  register_persistence(cls);
  // The symbols property copies the cached tuple into a new list on each read, so a caller
  // changing that list leaves the cache intact.
  cls.def_property_readonly("loaded", [](PyEquation const& eq) { return eq.loaded; })
      .def_property_readonly("symbols", [](PyEquation const& eq) { return pybind::list(symbol_strings(eq.symbols)); })
      .def_property_readonly("arity", [](PyEquation const& eq) { return eq.symbols.names.size(); })
      .def_property_readonly("outputs", [](PyEquation const& eq) { return eq.outputs.size(); });
  register_kernel_state(cls);
  register_hessian_colors(cls);
  register_kernel_control(cls);
  register_sparse(cls);
  // Read back by copies and pickles, which must not lose it.
  cls.def_property_readonly("remember", [](PyEquation const& eq) { return eq.remember; });
  register_evaluate_into(cls);
}

}  // namespace zuv::py
