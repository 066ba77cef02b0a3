// The module's thread count: how many threads one many-point call may use,
// its caller's included. The environment variable ZUV_THREADS sets it at
// import; set_threads changes it; otherwise it is the process's usable cores.
#include <cstdlib>
#include <string>

#include "zuv/py/registration.h"
#include "zuv/rt/format.h"
#include "zuv/rt/parallel.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

void set_threads(pybind::handle count) {
  if (PyBool_Check(count.ptr()) || !PyLong_Check(count.ptr())) {
    throw pybind::type_error(zuv::format("the thread count is an int, not {}", pybind::type::of(count).attr("__name__").cast<std::string>()));
  }
  int overflow = 0;
  long long const n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  if (overflow != 0 || n < 1 || static_cast<unsigned long long>(n) > rt::max_threads) {
    throw pybind::value_error(
        zuv::format("the thread count is from 1 to {}, not {}", rt::max_threads, pybind::repr(count).cast<std::string>()));
  }
  rt::set_thread_count(static_cast<std::size_t>(n));
}

// ZUV_THREADS, when set and not empty.
void read_environment() {
  char const* const text = std::getenv("ZUV_THREADS");
  if (text == nullptr || *text == '\0') return;
  auto const count = rt::parse_thread_count(text);
  if (!count) {
    throw pybind::value_error(
        zuv::format("ZUV_THREADS is a whole number of threads from 1 to {}, not '{}'", rt::max_threads, text));
  }
  rt::set_thread_count(*count);
}

}  // namespace

void register_threads(pybind::module_& m) {
  read_environment();
  m.def("set_threads", &set_threads, pybind::arg("n"),
        "Sets how many threads one many-point evaluation may use, its caller's included: from 1 (no worker "
        "threads) to 1024. The default is ZUV_THREADS from the environment at import, else the cores this "
        "process may run on. Results are the same, bit for bit, whatever the count.");
  m.def("get_threads", [] { return rt::thread_count(); },
        "How many threads one many-point evaluation may use, its caller's included.");
}

}  // namespace zuv::py
