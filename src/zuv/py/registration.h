// What each concept registers with the module. The module body in module.cpp
// calls these in the one order Python sees.
#pragma once

#include <pybind11/pybind11.h>

namespace zuv::py {

void register_error(pybind11::module_& m);         // Error, its translator, errc
void register_option_enums(pybind11::module_& m);  // Backend, VecLib, Level
void register_want(pybind11::module_& m);          // Want
void register_options(pybind11::module_& m);       // _Options

}  // namespace zuv::py
