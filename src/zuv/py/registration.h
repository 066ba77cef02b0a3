// What each concept registers with the module. The module body in module.cpp
// calls these in the one order Python sees.
#pragma once

#include <pybind11/pybind11.h>

namespace zuv::py {

struct PyEquation;

void register_error(pybind11::module_& m);           // Error, its translator, errc
void register_expression(pybind11::module_& m);      // Expression, conversions from float and int
void register_equation(pybind11::module_& m);        // equation, its overloads in order
void register_load(pybind11::module_& m);            // load
void register_var(pybind11::module_& m);             // var
void register_math_functions(pybind11::module_& m);  // one function per unary and binary operation
void register_select(pybind11::module_& m);          // select
void register_option_enums(pybind11::module_& m);    // Backend, VecLib, Level
void register_want(pybind11::module_& m);            // Want
void register_call(pybind11::module_& m);            // Call
void register_options(pybind11::module_& m);         // _Options
void register_equation_class(pybind11::module_& m);  // Equation
void register_arrays(pybind11::module_& m);          // vector, matrix, ExpressionArray, array overloads
void register_threads(pybind11::module_& m);         // set_threads, get_threads; reads ZUV_THREADS

// Parts of Equation, each called at its place in the class's order.
void register_equation_methods(pybind11::class_<PyEquation>& cls);  // __call__ to buffer
void register_inspection(pybind11::class_<PyEquation>& cls);         // to_dot, nodes
void register_persistence(pybind11::class_<PyEquation>& cls);        // save, verify
void register_kernel_state(pybind11::class_<PyEquation>& cls);      // uses_kernel, device_status
void register_hessian_colors(pybind11::class_<PyEquation>& cls);    // hessian_colors
void register_kernel_control(pybind11::class_<PyEquation>& cls);    // wait_for_kernel, _options
void register_sparse(pybind11::class_<PyEquation>& cls);            // sparsity, sparse
void register_evaluate_into(pybind11::class_<PyEquation>& cls);     // evaluate_into

}  // namespace zuv::py
