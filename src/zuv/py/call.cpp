/*
 * Binds an equation to a point array and settles in advance where each result is written, so that
 * evaluating needs only pointers. make_call converts the points, takes the graph of the want's
 * program, and gives each block the want fills an array and its output columns; dense derivative
 * blocks also append to one shared list of zero runs. call passes those columns and runs to
 * evaluate_want, and the properties hand out the same arrays. The points must be converted first,
 * because their count enters every array shape and column position.
 */
#include "zuv/py/call.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "zuv/py/error.h"
#include "zuv/py/evaluate_want.h"
#include "zuv/py/registration.h"
#include "zuv/py/sparse.h"
#include "zuv/py/text.h"
#include "zuv/rt/expand.h"
#include "zuv/rt/hessian.h"
#include "zuv/rt/format.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using rt::Want;

// The cases are expanded from the ZUV_WANTS table, so an entry added there gets its name here too.
// The final return is reached only by a value outside that table.
std::string_view want_name(Want want) {
  switch (want) {
#define ZUV_WANT_NAME(name, value) \
  case Want::name: return #name;
    ZUV_WANTS(ZUV_WANT_NAME)
#undef ZUV_WANT_NAME
  }
  return "?";
}

void allocate(CallBlock& block, Dims const& dims, PointColumns const& point) {
  block.present = true;
  // A single point with no dimensions leaves one number, which the value property reads as a
  // float; many points keep the array even without dimensions.
  block.scalar = dims.empty() && !point.many;
  auto array = result_array(dims, point);
  // The span is taken before the array is moved into the block; moving the handle leaves the
  // buffer where it is, so the span stays good while block.array holds it.
  block.elements = values_of(array);
  block.array = std::move(array);
}

// The block's columns point into a new array of shape `dims`.
void direct(CallBlock& block, Dims const& dims, std::size_t count, PointColumns const& point) {
  allocate(block, dims, point);
  point_columns(block.elements.data(), count, point.points, block.columns);
}

// A derivative block's columns point at their cells of a new dense array of
// shape `dims`; the cells no entry names join the Call's zeros.
void dense_block(CallBlock& block, Dims const& dims, PyEquation const& eq, rt::Graph<double> const& graph,
                 DerivativeBlock which, PointColumns const& point, std::vector<rt::ZeroCells>& zeros) {
  allocate(block, dims, point);
  PlacedCells placed = place_cells(eq, graph, which, point.points, block.elements, false);
  block.columns = std::move(placed.columns);
  zeros.insert(zeros.end(), placed.zeros.begin(), placed.zeros.end());
}

// The Hessian block as the equation's sparse Hessian: one row per entry of its pattern.
void sparse_hessian_block(CallBlock& block, PyEquation& eq, rt::Graph<double> const& graph, PointColumns const& point) {
  rt::SparseHessian const& hessian = sparse_hessian(eq);
  allocate(block, {static_cast<pybind::ssize_t>(hessian.pattern.col.size())}, point);
  // Sized by the graph's second-derivative columns, whereas the array above is sized by the
  // pattern's entries. Unlike dense_block, nothing is added to the Call's zeros.
  block.columns.resize(graph.second_count);
  rt::place_sparse_hessian(hessian, point.points, block.elements.data(), {block.columns.data(), block.columns.size()});
}

void call(PyCall& c) {
  evaluate_want(*c.equation, c.want, view(c.point.columns), c.point.points,
                {view(c.value.columns), view(c.first.columns), view(c.second.columns)}, c.zeros);
}

// A block the want does not fill was never allocated, so reading it raises: value after Gradient,
// or hessian after Jacobian.
pybind::object block_array(CallBlock const& block) {
  if (!block.present) throw_error(errc::wrong_column_count);
  return block.array;
}

pybind::str repr(PyCall const& c) {
  std::size_t const n = c.point.points;
  return python_text(zuv::format("<zuv.Call {} at {} point{}>", want_name(c.want), n, n == 1 ? "" : "s"));
}

}  // namespace

PlacedCells place_cells(PyEquation const& eq, rt::Graph<double> const& graph, DerivativeBlock block,
                        std::size_t points, std::span<double> dense, bool zeroed) {
  bool const second = block == DerivativeBlock::second;
  PlacedCells cells{Columns(second ? graph.second_count : graph.partial_count), {}};
  std::span<double*> const placed{cells.columns.data(), cells.columns.size()};
  // Reads the front Hessian record, so the equation must hold at least one by now.
  if (second) rt::place_entries(eq.records.hessians->front(), points, dense, placed, true);
  else rt::place_jacobian(graph.pattern, points, dense, placed, true);
  // Returning on zero points also keeps the division below from dividing by zero.
  if (zeroed || points == 0) return cells;
  // The runs between the placed cells, ascending. A directional want's
  // columns are left unplaced (null): such a Call never runs.
  std::vector<std::size_t> written;
  written.reserve(placed.size());
  for (double* column : placed) {
    // Each cell spans `points` consecutive doubles, so with 4 points a column starting at offset 8
    // is cell 2.
    if (column != nullptr) written.push_back(static_cast<std::size_t>(column - dense.data()) / points);
  }
  std::ranges::sort(written);
  std::size_t next = 0;
  // Emits the gap from next up to last, if there is one. With 6 cells and cells 1 and 3 written,
  // the runs are cell 0, cell 2, and cells 4 to 5, the last one from the call after the loop.
  auto const unwritten = [&](std::size_t last) {
    if (last > next) cells.zeros.push_back({dense.data() + next * points, last - next});
  };
  for (std::size_t const cell : written) {
    unwritten(cell);
    next = std::max(next, cell + 1);
  }
  unwritten(dense.size() / points);
  return cells;
}

std::unique_ptr<PyCall> make_call(PyEquation& eq, pybind::handle x, Want want, bool sparse) {
  auto c = std::make_unique<PyCall>();
  // Held here rather than by a keep_alive policy, which pybind11 also runs
  // after a failed argument conversion and then crashes.
  c->owner = pybind::cast(&eq, pybind::return_value_policy::reference);
  c->equation = &eq;
  c->want = want;
  std::size_t const n = eq.symbols.names.size();
  std::size_t const m = eq.outputs.size();
  convert_rows(x, n, c->point);
  c->x = c->point.held.front();
  // Dense placement uses only the first output's Hessian record, so several outputs cannot be
  // served.
  if (want == Want::Hessian && m != 1) throw_error(errc::wrong_column_count);
  if (sparse && want != Want::Jacobian && want != Want::Gradient && want != Want::Hessian) {
    throw_error(errc::wrong_column_count);
  }
  rt::Graph<double> const& graph = *want_program(eq, want)->graph;
  if (want != Want::Gradient) direct(c->value, by_output(m, {}), m, c->point);
  if (want == Want::Value) return c;
  // A sparse Hessian want still gets a dense first block; only its second block becomes sparse.
  if (sparse && want != Want::Hessian) {
    direct(c->first, {static_cast<pybind::ssize_t>(graph.partial_count)}, graph.partial_count, c->point);
  } else {
    dense_block(c->first, by_output(m, {n}), eq, graph, DerivativeBlock::first, c->point, c->zeros);
  }
  if (want != Want::Hessian) return c;
  if (sparse) {
    sparse_hessian_block(c->second, eq, graph, c->point);
  } else {
    dense_block(c->second, by_output(m, {n, n}), eq, graph, DerivativeBlock::second, c->point, c->zeros);
  }
  return c;
}

void register_call(pybind::module_& m) {
  pybind::class_<PyCall>(m, "Call")
      .def("__repr__", &repr)
      .def("__call__", &call)
      .def_property_readonly("x", [](PyCall const& c) { return c.x; })
      .def_property_readonly("value",
                             [](PyCall const& c) -> pybind::object {
                               // Fetched first so that a missing block raises before
                               // elements.front() is read. The float is a copy and keeps its
                               // number when the Call runs again, while an array is overwritten.
                               pybind::object array = block_array(c.value);
                               if (!c.value.scalar) return array;
                               return pybind::reinterpret_steal<pybind::object>(
                                   PyFloat_FromDouble(c.value.elements.front()));
                             })
      .def_property_readonly("jacobian", [](PyCall const& c) { return block_array(c.first); })
      .def_property_readonly("hessian", [](PyCall const& c) { return block_array(c.second); });
}

}  // namespace zuv::py
