// Graph files from Python. Everything read from a file is decoded, checked
// against its digest and validated before an equation is built from it, and
// its derivative records are used only from a file this user wrote.
#include "zuv/py/persistence.h"

#include <pybind11/stl/filesystem.h>

#include "zuv/io/graph_file.h"
#include "zuv/io/restore.h"
#include "zuv/py/equation.h"
#include "zuv/py/equation_factory.h"
#include "zuv/py/error.h"
#include "zuv/py/evaluate_want.h"
#include "zuv/py/gil.h"
#include "zuv/py/registration.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

// Reading, decoding and checking a file touch no Python object, so other
// threads run meanwhile: a slow disk holds up only the caller.
std::expected<io::ValidatedImage, errc> open_file(std::filesystem::path const& path) {
  WithoutGil const released;
  return io::open_graph_file(path);
}

// Builds the jacobian and hessians records first, so the file carries them,
// and takes along the object code of the kernels installed so far. Only the
// image is built under the GIL; encoding and writing run without it.
std::expected<void, errc> save_equation(PyEquation& eq, std::filesystem::path const& path) {
  io::GraphImage const image =
      io::make_image(*eq.arena, eq.outputs, eq.records, eq.options, eq.model_nodes, collect_retained(eq));
  WithoutGil const released;
  return io::write_graph_file(image, path);
}

pybind::object load(std::filesystem::path const& path, bool remember) {
  return assemble_equation(io::restore_parts(value_or_throw(open_file(path))), remember, true);
}

void verify(PyEquation const& eq, std::filesystem::path const& path) {
  io::ValidatedImage const image = value_or_throw(open_file(path));
  if (!io::describes(image.image(), eq.arena->names, eq.arena->nodes, eq.model_nodes, eq.outputs))
    throw_error(errc::archive_mismatch);
}

}  // namespace

pybind::object finish_equation(std::shared_ptr<rt::Builder<double>> arena, std::vector<std::uint32_t> outputs,
                               CachePath const& cache, bool remember) {
  if (!cache) return make_equation(std::move(arena), std::move(outputs), remember);
  // A file this user cannot vouch for is rewritten, so that the next use
  // finds its records and kernels sealed.
  if (auto reused = open_file(*cache); reused && reused->authentic()) {
    auto const node_count = static_cast<std::uint32_t>(arena->nodes.size());
    if (io::describes(reused->image(), arena->names, arena->nodes, node_count, outputs))
      return assemble_equation(io::restore_parts(std::move(*reused)), remember, true);
  }
  pybind::object eq = make_equation(std::move(arena), std::move(outputs), remember);
  (void)save_equation(eq.cast<PyEquation&>(), *cache);
  return eq;
}

void register_load(pybind::module_& m) {
  m.def("load", &load, pybind::arg("path"), pybind::kw_only(), pybind::arg("remember") = false);
}

void register_persistence(pybind::class_<PyEquation>& cls) {
  cls.def(
         "save",
         [](PyEquation& eq, std::filesystem::path const& path) { value_or_throw(save_equation(eq, path)); },
         pybind::arg("path"))
      .def("verify", &verify, pybind::arg("path"));
}

}  // namespace zuv::py
