// The module entry. PYBIND11_MODULE gives the multi-phase definition: the
// version check against the interpreter we were built for, a create slot that
// reuses a module already made in this interpreter, an exec slot running the
// body below once, and the slot refusing sub-interpreters. No free-threading
// slot: a free-threaded interpreter keeps its GIL for us.
//
// Interpreters before 3.12 ignore that slot, and pybind11's set-up then
// deadlocks in a sub-interpreter; so the entry PYBIND11_MODULE makes is
// renamed and reached through one that refuses sub-interpreters first.
#include "zuv/lib/runtime.h"
#include "zuv/py/gil.h"
#include "zuv/py/registration.h"

namespace py = pybind11;

#define PyInit__zuv zuv_pybind11_init
PYBIND11_MODULE(_zuv, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "zuv's runtime expression graph, LLVM JIT and OpenCL device";
  m.attr("__version__") = "1.3.1";
  m.attr("has_jit") = true;
  m.attr("has_opencl") = false;

  zuv::py::register_error(m);
  zuv::py::register_expression(m);
  zuv::py::register_equation(m);
  zuv::py::register_load(m);
  zuv::py::register_var(m);
  zuv::py::register_math_functions(m);
  zuv::py::register_select(m);
  zuv::py::register_option_enums(m);
  zuv::py::register_want(m);
  zuv::py::register_call(m);

  zuv::py::register_options(m);
  zuv::py::register_equation_class(m);

  zuv::py::register_arrays(m);
  zuv::py::register_threads(m);

  // The interpreter finalises before the C library's exit runs any destructor;
  // compilations still in hand must end first, and the thread that exits may
  // not be the one that imported us.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    zuv::py::WithoutGil const released;
    zuv::jit::close_exit_gate();
  }));
}

#undef PyInit__zuv

extern "C" PYBIND11_EXPORT PyObject* PyInit__zuv() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "module _zuv does not support loading in subinterpreters");
    return nullptr;
  }
  return zuv_pybind11_init();
}
