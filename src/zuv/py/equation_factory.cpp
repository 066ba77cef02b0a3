// The module function `equation`: its overloads, tried in registration order,
// and the construction they share.
#include "zuv/py/equation_factory.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>

#include "zuv/py/array.h"
#include "zuv/py/equation.h"
#include "zuv/py/equation_text.h"
#include "zuv/py/error.h"
#include "zuv/py/expression.h"
#include "zuv/py/persistence.h"
#include "zuv/py/registration.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

// The collections of source texts `equation` takes: lists, tuples, sets,
// generators, dict views, map and zip objects, and any other sequence that is
// not callable. Everything else (a callable that is also iterable, a dict) is
// a model.
struct SourceCollection {
  pybind::object items;
};

namespace {

bool is_source_collection(PyObject* o) {
  if (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o) || PyGen_Check(o)) return true;
  if (PyDictKeys_Check(o) || PyDictValues_Check(o) || PyDictItems_Check(o)) return true;
  if (Py_IS_TYPE(o, &PyMap_Type) || Py_IS_TYPE(o, &PyZip_Type)) return true;
  return PySequence_Check(o) && !PyCallable_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o) &&
         !PyByteArray_Check(o);
}

}  // namespace

}  // namespace zuv::py

namespace pybind11::detail {

template <>
struct type_caster<zuv::py::SourceCollection> {
  PYBIND11_TYPE_CASTER(zuv::py::SourceCollection, const_name("Iterable[str]"));

  bool load(handle source, bool) {
    if (!zuv::py::is_source_collection(source.ptr())) return false;
    value.items = reinterpret_borrow<object>(source);
    return true;
  }
};

}  // namespace pybind11::detail

namespace zuv::py {

namespace {

[[noreturn]] void refuse_output(pybind::handle item) {
  throw pybind::type_error(
      zuv::format("a model returns an Expression, a float or an int, or a list or tuple of them; got {}",
                  pybind::str(pybind::type::handle_of(item).attr("__name__")).cast<std::string>()));
}

// None loads as a null instance, whose cast throws reference_cast_error, which
// pybind11 would take for "try the next overload".
PyExpression output_expression(pybind::handle item) {
  try {
    return pybind::cast<PyExpression>(item);
  } catch (pybind::cast_error const&) {
    refuse_output(item);
  } catch (pybind::reference_cast_error const&) {
    refuse_output(item);
  }
}

}  // namespace

std::vector<std::uint32_t> collect_outputs(pybind::handle value, rt::Builder<double>& arena) {
  if (auto flat = array_outputs(value, arena)) {
    if (flat->empty()) throw_error(errc::no_graph);
    return *std::move(flat);
  }
  // A snapshot: converting an item must not see the list change under it.
  pybind::tuple const items = PyTuple_Check(value.ptr())  ? pybind::reinterpret_borrow<pybind::tuple>(value)
                              : PyList_Check(value.ptr()) ? pybind::tuple(pybind::reinterpret_borrow<pybind::list>(value))
                                                          : pybind::make_tuple(value);
  if (items.empty()) throw_error(errc::no_graph);
  std::vector<std::uint32_t> outputs;
  outputs.reserve(items.size());
  for (pybind::handle item : items) {
    // An Expression is no array: the usual item skips the array checks,
    // which import NumPy's module each time.
    if (auto flat = pybind::isinstance<PyExpression>(item) ? std::nullopt : array_outputs(item, arena)) {
      outputs.insert(outputs.end(), flat->begin(), flat->end());
      continue;
    }
    auto const output = output_expression(item);
    if (output.expr.failed) throw_error(errc::no_arena);
    if (output.keep_alive && output.keep_alive.get() != &arena) throw_error(errc::no_graph);
    outputs.push_back(rt::node_of(arena, output.expr));
  }
  return outputs;
}

pybind::object assemble_equation(io::RestoredEquation parts, bool remember, bool loaded) {
  // Built in place: the record is not meant to be moved once Python holds it.
  auto eq = std::make_unique<PyEquation>();
  eq->remember = remember;
  parts.arena->seal();
  eq->symbols = symbol_table(parts.arena->names);
  eq->outputs = std::move(parts.outputs);
  eq->records = std::move(parts.records);
  eq->options = std::move(parts.options);
  eq->retained = std::move(parts.objects);
  eq->model_nodes = parts.model_nodes;
  eq->records.model_nodes = parts.model_nodes;
  eq->loaded = loaded;
  eq->arena = std::move(parts.arena);
  return pybind::cast(std::move(eq));
}

pybind::object make_equation(std::shared_ptr<rt::Builder<double>> arena, std::vector<std::uint32_t> outputs,
                             bool remember) {
  io::RestoredEquation parts;
  parts.model_nodes = static_cast<std::uint32_t>(arena->nodes.size());
  parts.arena = std::move(arena);
  parts.outputs = std::move(outputs);
  return assemble_equation(std::move(parts), remember, false);
}

namespace {

// The model runs with a fresh arena current; whatever was current before is
// current again afterwards, also when the model raises, so traces nest.
pybind::object equation_from_model(pybind::object const& model, CachePath const& cache, bool remember) {
  auto arena = std::make_shared<rt::Builder<double>>();
  pybind::object returned;
  {
    rt::CurrentArenaScope const trace(arena);
    returned = model();
  }
  std::vector<std::uint32_t> outputs = collect_outputs(returned, *arena);
  pybind::object eq = finish_equation(std::move(arena), std::move(outputs), cache, remember);
  for (char const* name : {"__name__", "__qualname__", "__doc__", "__module__"}) {
    PyObject* attribute = PyObject_GetAttrString(model.ptr(), name);
    if (attribute == nullptr) {
      PyErr_Clear();
      continue;
    }
    eq.attr(name) = pybind::reinterpret_steal<pybind::object>(attribute);
  }
  return eq;
}

}  // namespace

void register_equation(pybind::module_& m) {
  // One text; str, bytes and bytearray all arrive here.
  m.def(
      "equation",
      [](std::string const& source, CachePath const& cache, bool remember) {
        return equation_from_sources(std::span(&source, 1), cache, remember);
      },
      pybind::arg("source"), pybind::kw_only(), pybind::arg("cache") = pybind::none(), pybind::arg("remember") = false);
  m.def(
      "equation",
      [](SourceCollection const& source, CachePath const& cache, bool remember) {
        return equation_from_sources(source_texts(source.items), cache, remember);
      },
      pybind::arg("source"), pybind::kw_only(), pybind::arg("cache") = pybind::none(), pybind::arg("remember") = false);
  m.def(
      "equation",
      [](pybind::object const& model, CachePath const& cache, bool remember) {
        return equation_from_model(model, cache, remember);
      },
      pybind::arg("model"), pybind::kw_only(), pybind::arg("cache") = pybind::none(), pybind::arg("remember") = false);
}

}  // namespace zuv::py
