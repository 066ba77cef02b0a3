#include "zuv/py/error.h"

#include <pybind11/native_enum.h>

#include <string>

#include "zuv/py/registration.h"
#include "zuv/rt/internal_error.h"

namespace pybind = pybind11;

namespace zuv::py {

PyError::PyError(errc code) : std::runtime_error(zuv::format("{}", zuv::error{code})), zuv::error{code} {}

void throw_error(errc code) { throw PyError(code); }

namespace {

PYBIND11_CONSTINIT pybind::gil_safe_call_once_and_store<pybind::object> error_class;

// A PyError becomes exactly one _zuv.Error carrying its message and code; an
// InternalError, a fault of zuv's own, a SystemError, which no handler of
// zuv.Error (a RuntimeError) catches; anything else goes on to the next translator.
void translate(std::exception_ptr pending) {
  try {
    if (pending) std::rethrow_exception(pending);
  } catch (PyError const& e) {
    pybind::object const& type = error_class.get_stored();
    pybind::object instance = type(pybind::str(e.what()));
    instance.attr("code") = pybind::cast(e.code);
    pybind::set_error(type, instance);
  } catch (InternalError const& e) {
    pybind::set_error(PyExc_SystemError, e.what());
  }
}

}  // namespace

void register_error(pybind::module_& m) {
  error_class.call_once_and_store_result(
      [&] { return pybind::object(pybind::exception<PyError>(m, "Error", PyExc_RuntimeError)); });
  pybind::register_exception_translator(translate);

  pybind::native_enum<errc> codes(m, "errc", "enum.IntEnum", "Why zuv refused; Error.code carries one.");
  for (std::size_t i = 0; i < errc_count; ++i) {
    auto const& row = refusal_table[i];
    codes.value(std::string(row.name).c_str(), static_cast<errc>(i), std::string(row.message).c_str());
  }
  codes.finalize();
}

}  // namespace zuv::py
