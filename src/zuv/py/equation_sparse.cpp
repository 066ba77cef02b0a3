// Equation's sparse members: the patterns of the Jacobian and of the Hessian
// in compressed rows, and the structural non-zeros in that order, written by
// the program straight into one array of shape (nnz) or (nnz, N). No dense
// matrix is made on the way; the values are the dense methods' to the bit.
#include <pybind11/numpy.h>

#include <cstdint>
#include <span>
#include <utility>

#include "zuv/py/call.h"
#include "zuv/py/equation.h"
#include "zuv/py/error.h"
#include "zuv/py/evaluate_want.h"
#include "zuv/py/points.h"
#include "zuv/py/registration.h"
#include "zuv/py/results.h"
#include "zuv/py/sparse.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/make_graph.h"
#include "zuv/rt/sparse_hessian.h"

namespace pybind = pybind11;

namespace zuv::py {

// Several outputs: the union from the structure alone, never a record per
// output, whose colouring tables would grow with outputs times symbols.
rt::SparseHessian const& sparse_hessian(PyEquation& eq) {
  if (!eq.sparse_hessian) {
    rt::Builder<double>& arena = *eq.arena;
    if (eq.outputs.size() == 1) {
      eq.sparse_hessian = rt::sparse_hessian(rt::hessians_record(arena, eq.outputs, eq.records).front());
    } else {
      arena.seal();
      rt::ReverseScratch scratch;
      eq.sparse_hessian = rt::SparseHessian{rt::pattern_rows(rt::hessian_pattern(arena, eq.outputs, scratch)), {}};
    }
  }
  return *eq.sparse_hessian;
}

namespace {

using rt::Want;
using Inputs = boost::container::small_vector<double const*, 32>;

// Jacobian and Hessian have patterns; other wants have no sparse block.
rt::SparsePattern const& sparse_pattern(PyEquation& eq, Want want) {
  if (want == Want::Jacobian) return rt::jacobian_record(*eq.arena, eq.outputs, eq.records).pattern;
  if (want == Want::Hessian) return sparse_hessian(eq).pattern;
  throw_error(errc::wrong_column_count);
}

template <class T>
pybind::array_t<std::int64_t> int64_array(std::vector<T> const& values) {
  pybind::array_t<std::int64_t> array(static_cast<pybind::ssize_t>(values.size()));
  std::int64_t* out = array.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<std::int64_t>(values[i]);
  return array;
}

pybind::tuple sparsity(PyEquation& eq, Want want) {
  rt::SparsePattern const& pattern = sparse_pattern(eq, want);
  return pybind::make_tuple(int64_array(pattern.rowptr), int64_array(pattern.col));
}

// Result k, the non-zeros' array, (nnz) or (nnz, N), and its columns one after the other.
pybind::array_t<double> data_array(ResultArrays& results, std::size_t k, std::size_t nnz, PointColumns const& point,
                                   Columns& columns) {
  auto data = results.array(k, {static_cast<pybind::ssize_t>(nnz)}, point);
  point_columns(data.mutable_data(), nnz, point.points, columns);
  return data;
}

pybind::tuple sparse_jacobian(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  jit::Program const program = want_program(eq, Want::Jacobian);
  ValueResult const values(eq.outputs.size(), point, results, 0);
  Columns first;
  auto data = data_array(results, 1, program->graph->partial_count, point, first);
  evaluate_want(eq, Want::Jacobian, view(point.columns), point.points, {values.columns(), view(first), {}});
  return pybind::make_tuple(values.result(), data);
}

// One output: the Hessian want's program, its entries moved to their places in the pattern.
pybind::tuple sparse_hessian_of_one(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  std::size_t const n = eq.symbols.names.size();
  jit::Program const program = want_program(eq, Want::Hessian);
  rt::Graph<double> const& graph = *program->graph;
  rt::SparseHessian const& hessian = sparse_hessian(eq);
  ValueResult const values(1, point, results, 0);
  DenseResult gradient = results.dense(1, {static_cast<pybind::ssize_t>(n)}, point, graph.partial_count);
  auto data = results.array(2, {static_cast<pybind::ssize_t>(hessian.pattern.col.size())}, point);
  PlacedCells const first =
      place_cells(eq, graph, DerivativeBlock::first, point.points, values_of(gradient.array), gradient.zeroed);
  Columns second(graph.second_count, boost::container::default_init);
  rt::place_sparse_hessian(hessian, point.points, data.mutable_data(), {second.data(), second.size()});
  evaluate_want(eq, Want::Hessian, view(point.columns), point.points,
                {values.columns(), view(first.columns), view(second)}, first.zeros);
  return pybind::make_tuple(values.result(), gradient.array, data);
}

// The Hessian of L = sum_i w_i f_i, the weights as seeds numbered by output (as
// Vjp numbers them), coloured on its own pattern, which is the union of the
// outputs'. Its value block is the outputs, its first block L's gradient, its
// second L's entries in the union pattern's order (the constant 0.0 where L
// has none). An interpreted program of the equation's own, outside the want slots.
jit::Program const& weighted_hessian(PyEquation& eq) {
  if (!eq.weighted_hessian) {
    rt::SparseHessian const& hessian = sparse_hessian(eq);
    rt::Builder<double>& arena = *eq.arena;
    std::uint32_t const sum = rt::node_of(arena, rt::seed_dot(arena, eq.outputs));
    rt::HessianColoring const record = rt::hessian_coloring(arena, sum);
    std::vector<std::uint32_t> const entries = rt::entries_within(hessian.pattern, rt::hessian_rows(record));
    rt::ResultBlocks blocks;
    blocks.value = eq.outputs;
    blocks.partial = record.partial;
    blocks.second.reserve(entries.size());
    for (std::uint32_t const e : entries) blocks.second.push_back(e == rt::none ? record.zero : record.compressed[e]);
    auto compiled = std::make_shared<rt::detail::Compiled<double>>();
    compiled->graph = std::make_shared<rt::Graph<double> const>(
        rt::make_graph(arena, std::move(blocks), {}, {}, eq.options.codegen.contract));
    eq.weighted_hessian = std::move(compiled);
  }
  return eq.weighted_hessian;
}

pybind::tuple sparse_weighted_hessian(PyEquation& eq, PointColumns const& point, PointColumns const& weights,
                                      ResultArrays& results) {
  std::size_t const n = eq.symbols.names.size();
  std::size_t const m = eq.outputs.size();
  if (weights.points != point.points) throw_error(errc::wrong_direction);
  jit::Program const& program = weighted_hessian(eq);
  ValueResult const values(m, point, results, 0);
  Columns first, second;
  auto gradient = data_array(results, 1, n, point, first);
  auto data = data_array(results, 2, program->graph->second_count, point, second);
  Inputs inputs(point.columns.begin(), point.columns.end());
  inputs.insert(inputs.end(), weights.columns.begin(), weights.columns.end());
  evaluate_program(*program, view(inputs), point.points, {values.columns(), view(first), view(second)});
  return pybind::make_tuple(values.result(), gradient, data);
}

pybind::tuple sparse(PyEquation& eq, pybind::handle x, Want want, pybind::handle weights) {
  if (want != Want::Jacobian && want != Want::Hessian) throw_error(errc::wrong_column_count);
  PointColumns point, rows;
  convert_point(eq.symbols, x, point);
  bool const weighted = want == Want::Hessian && !weights.is_none();
  if (weighted) convert_rows(weights, eq.outputs.size(), rows);
  ResultArrays results;
  return sparse_results(eq, point, want, weighted ? &rows : nullptr, results);
}

}  // namespace

pybind::tuple sparse_results(PyEquation& eq, PointColumns const& point, Want want, PointColumns const* weights,
                             ResultArrays& results) {
  if (want == Want::Jacobian) return sparse_jacobian(eq, point, results);
  if (weights != nullptr) return sparse_weighted_hessian(eq, point, *weights, results);
  if (eq.outputs.size() != 1) throw_error(errc::wrong_column_count);
  return sparse_hessian_of_one(eq, point, results);
}

void register_sparse(pybind::class_<PyEquation>& cls) {
  cls.def("sparsity", &sparsity, pybind::kw_only(), pybind::arg("want") = Want::Jacobian)
      .def("sparse", &sparse, pybind::arg("x"), pybind::kw_only(), pybind::arg("want") = Want::Jacobian,
           pybind::arg("weights") = pybind::none());
}

}  // namespace zuv::py
