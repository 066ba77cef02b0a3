// Equation's kernel members: whether the Jacobian runs as a kernel, the
// device's status, waiting for a compilation, and the options record whose
// replacement resets every kernel and cached result.
#include <mutex>
#include <shared_mutex>

#include "zuv/py/equation.h"
#include "zuv/py/error.h"
#include "zuv/py/evaluate_want.h"
#include "zuv/py/gil.h"
#include "zuv/py/registration.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using rt::Want;

bool uses_kernel(PyEquation& eq) { return want_program(eq, Want::Jacobian)->entry() != nullptr; }

pybind::object device_status(PyEquation const& eq) {
  if (eq.options.backend == jit::Backend::DEVICE) throw_error(errc::no_device);
  return pybind::none();
}

bool wait_for_kernel(PyEquation& eq, Want want) {
  want_program(eq, want);
  // A copy: a reset of the slot while the GIL is let go must not free it.
  jit::KernelFuture const pending = eq.kernels[static_cast<std::size_t>(want)].pending;
  if (pending.valid()) {
    WithoutGil const released;
    try {
      pending.wait();
    } catch (...) {
      // Kept in the future: the acquisition below harvests and rethrows it.
    }
  }
  return want_program(eq, want)->entry() != nullptr;
}

void forget(rt::LastValueEntry& entry) {
  entry.input_count = 0;
  entry.output_count = 0;
  entry.slot_count = 0;
  entry.graph.reset();
  entry.valid = false;
}

// An evaluation holds its entry from a miss until it has the GIL back, so a
// busy entry is waited for with the GIL let go, and let go of again before
// the GIL is taken back.
void clear_entry(rt::LastValueEntry& entry) {
  std::unique_lock lock(entry.lock, std::try_to_lock);
  if (lock.owns_lock()) return forget(entry);
  WithoutGil const released;
  lock.lock();
  forget(entry);
  lock.unlock();
}

void set_options(PyEquation& eq, jit::Options const& options) {
  // Equal records may differ in which levels were set from Python; that follows the new one.
  eq.options.codegen.stated = options.codegen.stated;
  if (options == eq.options) return;
  eq.options = options;
  // Dropped futures are never harvested: whatever they deliver is lost.
  for (jit::KernelSlot& slot : eq.kernels) slot = jit::KernelSlot{};
  if (eq.last_value) {
    for (rt::LastValueEntry& entry : eq.last_value->entries) clear_entry(entry);
  }
  if (eq.options.backend != jit::Backend::INTERPRET) want_program(eq, Want::Jacobian);
}

}  // namespace

void register_kernel_state(pybind::class_<PyEquation>& cls) {
  cls.def_property_readonly("uses_kernel", &uses_kernel).def_property_readonly("device_status", &device_status);
}

void register_kernel_control(pybind::class_<PyEquation>& cls) {
  cls.def("wait_for_kernel", &wait_for_kernel, pybind::kw_only(), pybind::arg("want") = Want::Jacobian)
      .def_property(
          "_options", [](PyEquation& eq) -> jit::Options& { return eq.options; }, &set_options,
          pybind::return_value_policy::reference_internal);
}

}  // namespace zuv::py
