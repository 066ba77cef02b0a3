// Equation's evaluating methods: each converts its arguments, points output
// columns into fresh result arrays (sparse derivative blocks straight at
// their cells of the dense arrays) and calls evaluate_want once.
#include <pybind11/numpy.h>

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <vector>

#include "zuv/py/call.h"
#include "zuv/py/equation.h"
#include "zuv/py/error.h"
#include "zuv/py/evaluate_want.h"
#include "zuv/py/points.h"
#include "zuv/py/registration.h"
#include "zuv/py/results.h"
#include "zuv/rt/expand.h"
#include "zuv/rt/hessian.h"
#include "zuv/rt/interpret.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using rt::Want;
using Inputs = boost::container::small_vector<double const*, 32>;

std::size_t arity(PyEquation const& eq) { return eq.symbols.names.size(); }

// x's columns, then the direction's.
Inputs joined(PointColumns const& x, PointColumns const& direction) {
  Inputs inputs(x.columns.begin(), x.columns.end());
  inputs.insert(inputs.end(), direction.columns.begin(), direction.columns.end());
  return inputs;
}

void same_points(PointColumns const& x, PointColumns const& direction) {
  if (x.points != direction.points) throw_error(errc::wrong_direction);
}

pybind::object value(PyEquation& eq, pybind::handle x) {
  PointColumns point;
  convert_point(eq.symbols, x, point);
  ValueResult const values(eq.outputs.size(), point);
  evaluate_want(eq, Want::Value, view(point.columns), point.points, {values.columns(), {}, {}});
  return values.result();
}

// The first-derivative block written straight into the dense [m, n] array.
Columns jacobian_cells(rt::Graph<double> const& graph, PointColumns const& point, pybind::array_t<double>& dense) {
  Columns columns(graph.partial_count, boost::container::default_init);
  rt::place_jacobian(graph.pattern, point.points, values_of(dense), {columns.data(), columns.size()});
  return columns;
}

// The compressed Hessian block written straight into the dense [n, n] array,
// placed by the first output's record, which the Hessian want's program computes.
Columns hessian_cells(PyEquation const& eq, rt::Graph<double> const& graph, PointColumns const& point,
                      pybind::array_t<double>& dense) {
  Columns columns(graph.second_count, boost::container::default_init);
  rt::place_entries(eq.records.hessians->front(), point.points, values_of(dense), {columns.data(), columns.size()});
  return columns;
}

pybind::object gradient(PyEquation& eq, pybind::handle x) {
  PointColumns point;
  convert_point(eq.symbols, x, point);
  jit::Program const program = want_program(eq, Want::Gradient);
  auto dense = result_array(by_output(eq.outputs.size(), {arity(eq)}), point);
  Columns const first = jacobian_cells(*program->graph, point, dense);
  evaluate_want(eq, Want::Gradient, view(point.columns), point.points, {{{}, view(first), {}}});
  return dense;
}

pybind::tuple jacobian(PyEquation& eq, pybind::handle x) {
  PointColumns point;
  convert_point(eq.symbols, x, point);
  jit::Program const program = want_program(eq, Want::Jacobian);
  ValueResult const values(eq.outputs.size(), point);
  auto dense = result_array(by_output(eq.outputs.size(), {arity(eq)}), point);
  Columns const first = jacobian_cells(*program->graph, point, dense);
  evaluate_want(eq, Want::Jacobian, view(point.columns), point.points, {values.columns(), view(first), {}});
  return pybind::make_tuple(values.result(), dense);
}

// One output: the Hessian want's program, its compressed block placed by colour.
pybind::tuple hessian_of_one(PyEquation& eq, PointColumns const& point) {
  std::size_t const n = arity(eq);
  jit::Program const program = want_program(eq, Want::Hessian);
  ValueResult const values(1, point);
  auto gradient = result_array(by_output(1, {n}), point);
  auto dense = result_array(by_output(1, {n, n}), point);
  Columns const first = jacobian_cells(*program->graph, point, gradient);
  Columns const second = hessian_cells(eq, *program->graph, point, dense);
  evaluate_want(eq, Want::Hessian, view(point.columns), point.points, {values.columns(), view(first), view(second)});
  return pybind::make_tuple(values.result(), gradient, dense);
}

// One program over every node of every output's Hessian record, fused
// wherever a multiply feeds an add.
rt::Graph<double> const& hessians_program(PyEquation& eq) {
  if (!eq.hessian_program) {
    std::vector<rt::HessianColoring> const& records = rt::hessians_record(*eq.arena, eq.outputs, eq.records);
    rt::ResultBlocks blocks;
    for (rt::HessianColoring const& record : records) {
      blocks.value.push_back(record.value);
      blocks.value.insert(blocks.value.end(), record.partial.begin(), record.partial.end());
      blocks.value.insert(blocks.value.end(), record.compressed.begin(), record.compressed.end());
      blocks.value.push_back(record.zero);
    }
    eq.hessian_program = rt::make_graph(*eq.arena, std::move(blocks), {}, {}, true);
  }
  return *eq.hessian_program;
}

thread_local std::vector<double> hessian_point;
thread_local std::vector<double> hessian_slots;

// Several outputs at one point: every output's Hessian, read node by node.
pybind::tuple hessian_of_many(PyEquation& eq, PointColumns const& point) {
  if (point.points != 1) throw_error(errc::wrong_column_count);
  std::size_t const n = arity(eq);
  std::size_t const m = eq.outputs.size();
  rt::Graph<double> const& program = hessians_program(eq);
  std::vector<rt::HessianColoring> const& records = *eq.records.hessians;
  auto values = result_array({static_cast<pybind::ssize_t>(m)}, point);
  auto gradients = result_array(by_output(m, {n}), point);
  auto dense = result_array(by_output(m, {n, n}), point);
  // No Python runs from here on, so nothing else in this thread takes the buffers.
  hessian_point.resize(n);
  hessian_slots.resize(program.nodes.size());
  for (std::size_t k = 0; k < n; ++k) hessian_point[k] = point.columns[k][0];
  rt::interpret_one(program, hessian_point.data(), program.instructions, hessian_slots.data());
  std::span<double> const v = values_of(values), g = values_of(gradients), h = values_of(dense);
  for (std::size_t i = 0; i < m; ++i) {
    rt::HessianColoring const& record = records[i];
    v[i] = hessian_slots[eq.outputs[i]];
    for (std::size_t j = 0; j < n; ++j) g[i * n + j] = hessian_slots[record.partial[j]];
    for (std::size_t l = 0; l < n; ++l) {
      for (std::size_t k = 0; k < n; ++k) h[(i * n + l) * n + k] = hessian_slots[rt::hessian_entry(record, l, k)];
    }
  }
  return pybind::make_tuple(values, gradients, dense);
}

pybind::tuple hessian(PyEquation& eq, pybind::handle x) {
  PointColumns point;
  convert_point(eq.symbols, x, point);
  return eq.outputs.size() == 1 ? hessian_of_one(eq, point) : hessian_of_many(eq, point);
}

pybind::tuple jvp(PyEquation& eq, pybind::handle x, pybind::handle v) {
  PointColumns point, direction;
  convert_point(eq.symbols, x, point);
  convert_point(eq.symbols, v, direction);
  same_points(point, direction);
  ValueResult const values(eq.outputs.size(), point);
  ValueResult const product(eq.outputs.size(), point);
  evaluate_want(eq, Want::Jvp, view(joined(point, direction)), point.points, {values.columns(), product.columns(), {}});
  return pybind::make_tuple(values.result(), product.result());
}

pybind::tuple vjp(PyEquation& eq, pybind::handle x, pybind::handle w) {
  PointColumns point, weights;
  convert_point(eq.symbols, x, point);
  convert_rows(w, eq.outputs.size(), weights);
  same_points(point, weights);
  ValueResult const values(eq.outputs.size(), point);
  auto product = result_array({static_cast<pybind::ssize_t>(arity(eq))}, point);
  Columns product_columns;
  point_columns(product.mutable_data(), arity(eq), point.points, product_columns);
  evaluate_want(eq, Want::Vjp, view(joined(point, weights)), point.points, {values.columns(), view(product_columns), {}});
  return pybind::make_tuple(values.result(), product);
}

pybind::tuple hvp(PyEquation& eq, pybind::handle x, pybind::handle v) {
  if (eq.outputs.size() != 1) throw_error(errc::not_univariate);
  std::size_t const n = arity(eq);
  PointColumns point, direction;
  convert_point(eq.symbols, x, point);
  convert_point(eq.symbols, v, direction);
  same_points(point, direction);
  jit::Program const program = want_program(eq, Want::Hvp);
  ValueResult const values(1, point);
  auto gradient = result_array({static_cast<pybind::ssize_t>(n)}, point);
  auto product = result_array({static_cast<pybind::ssize_t>(n)}, point);
  Columns const first = jacobian_cells(*program->graph, point, gradient);
  Columns product_columns;
  point_columns(product.mutable_data(), n, point.points, product_columns);
  evaluate_want(eq, Want::Hvp, view(joined(point, direction)), point.points,
                {values.columns(), view(first), view(product_columns)});
  return pybind::make_tuple(values.result(), gradient, product);
}

}  // namespace

void register_equation_methods(pybind::class_<PyEquation>& cls) {
  cls.def("__call__", &value, pybind::arg("x"))
      .def("evaluate", &value, pybind::arg("x"))
      .def("jacobian", &jacobian, pybind::arg("x"))
      .def("gradient", &gradient, pybind::arg("x"))
      .def("hessian", &hessian, pybind::arg("x"))
      .def("jvp", &jvp, pybind::arg("x"), pybind::arg("v"))
      .def("vjp", &vjp, pybind::arg("x"), pybind::arg("w"))
      .def("hvp", &hvp, pybind::arg("x"), pybind::arg("v"))
      .def("buffer", &make_call, pybind::arg("x"), pybind::kw_only(), pybind::arg("want") = Want::Jacobian,
           pybind::arg("sparse") = false);
}

void register_hessian_colors(pybind::class_<PyEquation>& cls) {
  cls.def_property_readonly("hessian_colors", [](PyEquation& eq) {
    return rt::hessian_colors(rt::hessians_record(*eq.arena, eq.outputs, eq.records).front());
  });
}

}  // namespace zuv::py
