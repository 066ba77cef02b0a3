#include "zuv/py/gil.h"

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

namespace zuv::py {

namespace {

void* let_go() { return PyEval_SaveThread(); }

// A thread that asks for the GIL back while the interpreter finalizes is
// ended by the interpreter with pthread_exit, whose unwinding would run our
// destructors without the GIL (freeing Python objects) and end in terminate
// at the first noexcept frame. Such a thread is parked instead, for the
// moments until the process is gone.
void take_gil_back(void* state) {
  try {
    PyEval_RestoreThread(static_cast<PyThreadState*>(state));
  } catch (abi::__forced_unwind const&) {
    for (;;) ::pause();
  }
}

}  // namespace

rt::GilRelease const python_gil{&let_go, &take_gil_back};

WithoutGil::WithoutGil() : state_(let_go()) {}

WithoutGil::~WithoutGil() { take_gil_back(state_); }

}  // namespace zuv::py
