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
#include "zuv/py/sparse.h"
#include "zuv/rt/hessian.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/make_graph.h"
#include "zuv/rt/thread_buffer.h"

namespace pybind = pybind11;

namespace zuv::py {

namespace {

using rt::Want;
using Inputs = boost::container::small_vector<double const*, 32>;

// Number of symbols, which is the number of columns x must have and the length of one gradient
// row.
std::size_t arity(PyEquation const& eq) { return eq.symbols.names.size(); }

// x's columns, then the direction's.
Inputs joined(PointColumns const& x, PointColumns const& direction) {
  // Copies column pointers, not numbers, so both PointColumns must outlive the result. The order
  // is fixed by the programs: with 3 symbols, inputs 0 to 2 are x and 3 to 5 the direction. Up to
  // 32 columns in total need no heap allocation.
  Inputs inputs(x.columns.begin(), x.columns.end());
  inputs.insert(inputs.end(), direction.columns.begin(), direction.columns.end());
  return inputs;
}

// Must run before the two sets of columns are joined: evaluate_want is given one point count, x's,
// and applies it to the direction's columns too. So 5 points need 5 directions; a single direction
// is not repeated over them.
void same_points(PointColumns const& x, PointColumns const& direction) {
  if (x.points != direction.points) throw_error(errc::wrong_direction);
}

// Each want's results from converted points; `results` says where they go.

pybind::tuple values_of_want(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  // Result 0 is the only one here. It still comes back as a tuple of one, so that evaluate_into
  // can treat every want alike; the method value unwraps it.
  ValueResult const values(eq.outputs.size(), point, results, 0);
  evaluate_want(eq, Want::Value, view(point.columns), point.points, {values.columns(), {}, {}});
  return pybind::make_tuple(values.result());
}

// A derivative block written straight into `dense`.
PlacedCells cells(PyEquation const& eq, jit::Program const& program, DerivativeBlock block, PointColumns const& point,
                  DenseResult& dense) {
  // The returned columns point into the memory of `dense`, which must therefore stay alive until
  // evaluate_want has run. The zeros that come with them have to be passed to that call as well.
  return place_cells(eq, *program->graph, block, point.points, values_of(dense.array), dense.zeroed);
}

// Gives the gradient alone: the value block is left empty, and the gradient is result 0, not
// result 1 as in the wants that also return values.
pybind::tuple gradient_of(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  // Fetched before the result array because its graph's partial_count is an argument of
  // results.dense. Holding the program by value keeps that graph alive through the evaluation,
  // even if set_options empties the kernel slots meanwhile.
  jit::Program const program = want_program(eq, Want::Gradient);
  DenseResult dense = results.dense(0, by_output(eq.outputs.size(), {arity(eq)}), point, program->graph->partial_count);
  PlacedCells const first = cells(eq, program, DerivativeBlock::first, point, dense);
  evaluate_want(eq, Want::Gradient, view(point.columns), point.points, {{{}, view(first.columns), {}}}, first.zeros);
  return pybind::make_tuple(dense.array);
}

// Values and Jacobian come from one evaluation. The values go to result 0 and the derivative cells
// to result 1, the order in which evaluate_into's `out` lists them.
pybind::tuple jacobian_of(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  jit::Program const program = want_program(eq, Want::Jacobian);
  ValueResult const values(eq.outputs.size(), point, results, 0);
  DenseResult dense = results.dense(1, by_output(eq.outputs.size(), {arity(eq)}), point, program->graph->partial_count);
  PlacedCells const first = cells(eq, program, DerivativeBlock::first, point, dense);
  evaluate_want(eq, Want::Jacobian, view(point.columns), point.points, {values.columns(), view(first.columns), {}},
                first.zeros);
  return pybind::make_tuple(values.result(), dense.array);
}

// One output: the Hessian want's program, its compressed block placed by colour.
pybind::tuple hessian_of_one(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  std::size_t const n = arity(eq);
  jit::Program const program = want_program(eq, Want::Hessian);
  ValueResult const values(1, point, results, 0);
  // The gradient is sized by partial_count and the Hessian below by second_count, since each block
  // of the graph has its own number of entries.
  DenseResult gradient = results.dense(1, by_output(1, {n}), point, program->graph->partial_count);
  DenseResult dense = results.dense(2, by_output(1, {n, n}), point, program->graph->second_count);
  PlacedCells const first = cells(eq, program, DerivativeBlock::first, point, gradient);
  PlacedCells second = cells(eq, program, DerivativeBlock::second, point, dense);
  // evaluate_want takes a single list of zeros, so the gradient's are appended to the Hessian's.
  // Passing only one of the two lists would leave the other array's zeros out of the call.
  second.zeros.insert(second.zeros.end(), first.zeros.begin(), first.zeros.end());
  evaluate_want(eq, Want::Hessian, view(point.columns), point.points,
                {values.columns(), view(first.columns), view(second.columns)}, second.zeros);
  return pybind::make_tuple(values.result(), gradient.array, dense.array);
}

// One program over every node of every output's Hessian record, fused
// wherever a multiply feeds an add.
rt::Graph<double> const& hessians_program(PyEquation& eq) {
  // Built once and kept: the outputs never change after construction, so the program cannot go
  // stale. Later calls skip both the derivative records and make_graph.
  if (!eq.hessians_program) {
    std::vector<rt::HessianColoring> const& records = rt::hessians_record(*eq.arena, eq.outputs, eq.records);
    rt::ResultBlocks blocks;
    // Each record adds its value, its partials, its compressed entries and its zero node, in that
    // order. All go into the value block merely to make the program compute them; hessian_of_many
    // finds results by node index, not by their position in this block.
    for (rt::HessianColoring const& record : records) {
      blocks.value.push_back(record.value);
      blocks.value.insert(blocks.value.end(), record.partial.begin(), record.partial.end());
      blocks.value.insert(blocks.value.end(), record.compressed.begin(), record.compressed.end());
      blocks.value.push_back(record.zero);
    }
    eq.hessians_program = rt::make_graph(*eq.arena, std::move(blocks), {}, {}, true);
  }
  return *eq.hessians_program;
}

// Scratch reused from call to call, one pair per thread, so repeated Hessians need not allocate.
// The contents mean something only inside a single run of hessian_of_many.
thread_local std::vector<double> hessian_point;
thread_local std::vector<double> hessian_slots;

// Several outputs at one point: every output's Hessian, read node by node.
pybind::tuple hessian_of_many(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  // This path interprets a single point, so a batch is refused here, before any program is built.
  // With one output, hessian_of_one accepts many points.
  if (point.points != 1) throw_error(errc::wrong_column_count);
  std::size_t const n = arity(eq);
  std::size_t const m = eq.outputs.size();
  rt::Graph<double> const& program = hessians_program(eq);
  // Relies on the hessians_program call above, whose first run goes through hessians_record;
  // swapping the two lines could dereference records that do not exist yet.
  std::vector<rt::HessianColoring> const& records = *eq.records.hessians;
  auto values = results.array(0, {static_cast<pybind::ssize_t>(m)}, point);
  auto gradients = results.array(1, by_output(m, {n}), point);
  auto dense = results.array(2, by_output(m, {n, n}), point);
  // No Python runs from here on, so nothing else in this thread takes the buffers.
  double* const inputs = rt::grown(hessian_point, n);
  // One slot per node of the program, not per result, because every intermediate is stored and the
  // loops below read slots by node index.
  double* const slots = rt::grown(hessian_slots, program.nodes.size());
  // Gathers the point into consecutive numbers: each column holds one symbol's values, and with
  // one point only its element 0 exists.
  for (std::size_t k = 0; k < n; ++k) inputs[k] = point.columns[k][0];
  rt::interpret_one(program, inputs, program.instructions, slots);
  std::span<double> const v = values_of(values), g = values_of(gradients), h = values_of(dense);
  // Slots are addressed with the arena's own node indices, as found in eq.outputs and the records.
  // The arrays are filled in row order: with n = 3, output 1's partial by symbol 2 lands at g[1 *
  // 3 + 2] = g[5].
  for (std::size_t i = 0; i < m; ++i) {
    rt::HessianColoring const& record = records[i];
    v[i] = slots[eq.outputs[i]];
    for (std::size_t j = 0; j < n; ++j) g[i * n + j] = slots[record.partial[j]];
    // Every cell is written, structural zeros included, so the array needs no clearing first. The
    // compressed record is looked up per pair: with n = 3, output 1, row 2, column 0 goes to h[(1
    // * 3 + 2) * 3 + 0] = h[15].
    for (std::size_t l = 0; l < n; ++l) {
      for (std::size_t k = 0; k < n; ++k) h[(i * n + l) * n + k] = slots[rt::hessian_entry(record, l, k)];
    }
  }
  return pybind::make_tuple(values, gradients, dense);
}

pybind::tuple hessian_of(PyEquation& eq, PointColumns const& point, ResultArrays& results) {
  // The choice depends on the number of outputs alone: one output goes through evaluate_want,
  // several through the interpreter with the fused program.
  return eq.outputs.size() == 1 ? hessian_of_one(eq, point, results) : hessian_of_many(eq, point, results);
}

// The product has the shape of the values, one number per output and point, and is written through
// the first derivative block.
pybind::tuple jvp_of(PyEquation& eq, PointColumns const& point, PointColumns const& direction,
                     ResultArrays& results) {
  same_points(point, direction);
  ValueResult const values(eq.outputs.size(), point, results, 0);
  ValueResult const product(eq.outputs.size(), point, results, 1);
  // The joined pointer list is a temporary; it lives until the end of this full expression, which
  // covers the whole evaluation.
  evaluate_want(eq, Want::Jvp, view(joined(point, direction)), point.points, {values.columns(), product.columns(), {}});
  return pybind::make_tuple(values.result(), product.result());
}

// Weights have a column per output, while the product has a row per symbol. With 3 symbols and 2
// outputs the program gets 5 input columns and fills 3 product columns.
pybind::tuple vjp_of(PyEquation& eq, PointColumns const& point, PointColumns const& weights, ResultArrays& results) {
  same_points(point, weights);
  ValueResult const values(eq.outputs.size(), point, results, 0);
  auto product = results.array(1, {static_cast<pybind::ssize_t>(arity(eq))}, point);
  Columns product_columns;
  // Splits the product array into one column per symbol, so the evaluation writes straight into
  // the array that is returned and nothing is copied afterwards.
  point_columns(product.mutable_data(), arity(eq), point.points, product_columns);
  evaluate_want(eq, Want::Vjp, view(joined(point, weights)), point.points, {values.columns(), view(product_columns), {}});
  return pybind::make_tuple(values.result(), product);
}

// The only directed want that fills all three blocks: value, gradient, and the product in the
// place of second derivatives.
pybind::tuple hvp_of(PyEquation& eq, PointColumns const& point, PointColumns const& direction,
                     ResultArrays& results) {
  // Checked here as well as in hvp, because evaluate_into calls this function directly.
  if (eq.outputs.size() != 1) throw_error(errc::not_univariate);
  std::size_t const n = arity(eq);
  same_points(point, direction);
  jit::Program const program = want_program(eq, Want::Hvp);
  ValueResult const values(1, point, results, 0);
  DenseResult gradient = results.dense(1, {static_cast<pybind::ssize_t>(n)}, point, program->graph->partial_count);
  auto product = results.array(2, {static_cast<pybind::ssize_t>(n)}, point);
  PlacedCells const first = cells(eq, program, DerivativeBlock::first, point, gradient);
  Columns product_columns;
  point_columns(product.mutable_data(), n, point.points, product_columns);
  evaluate_want(eq, Want::Hvp, view(joined(point, direction)), point.points,
                {values.columns(), view(first.columns), view(product_columns)}, first.zeros);
  return pybind::make_tuple(values.result(), gradient.array, product);
}

// The methods: new result arrays, shaped as the want's rule says.

template <auto compute>
auto at_point(PyEquation& eq, pybind::handle x) {
  // Owns or refers to the converted columns for the whole computation, so it has to stay in scope
  // until compute returns.
  PointColumns point;
  convert_point(eq.symbols, x, point);
  ResultArrays results;
  return compute(eq, point, results);
}

// For a direction that has one entry per symbol. Both arguments go through the same conversion, so
// v may take the same forms as x; x is converted first, and its errors are therefore reported
// first.
template <auto compute>
pybind::tuple along(PyEquation& eq, pybind::handle x, pybind::handle v) {
  PointColumns point, direction;
  convert_point(eq.symbols, x, point);
  convert_point(eq.symbols, v, direction);
  ResultArrays results;
  return compute(eq, point, direction, results);
}

// Takes the single array out of the tuple that values_of_want returns.
pybind::object value(PyEquation& eq, pybind::handle x) { return at_point<values_of_want>(eq, x)[0]; }

pybind::object gradient(PyEquation& eq, pybind::handle x) { return at_point<gradient_of>(eq, x)[0]; }

// Refuses a model of several outputs before it looks at the points.
pybind::tuple hvp(PyEquation& eq, pybind::handle x, pybind::handle v) {
  if (eq.outputs.size() != 1) throw_error(errc::not_univariate);
  return along<hvp_of>(eq, x, v);
}

// Cannot use `along`, because w is indexed by output rather than by symbol: convert_rows is told
// the number of outputs and needs no symbol names.
pybind::tuple vjp(PyEquation& eq, pybind::handle x, pybind::handle w) {
  PointColumns point, weights;
  convert_point(eq.symbols, x, point);
  convert_rows(w, eq.outputs.size(), weights);
  ResultArrays results;
  return vjp_of(eq, point, weights, results);
}

// Equation.evaluate_into: the want's results written into `out`.
pybind::object evaluate_into(PyEquation& eq, pybind::handle x, pybind::handle out, Want want, pybind::handle v,
                             pybind::handle w, bool sparse) {
  // No want is both directed and weighted, which lets one variable, `direction`, carry either v or
  // w further down.
  bool const directed = want == Want::Jvp || want == Want::Hvp;
  bool const weighted = want == Want::Vjp || (sparse && want == Want::Hessian);
  // Equal in exactly the two wrong cases: a directed want without v (true, true) and an undirected
  // want with v (false, false).
  if (directed == v.is_none()) {
    throw pybind::type_error(directed ? "this want needs v, the direction" : "v is a direction, which this want takes none of");
  }
  if (want == Want::Vjp && w.is_none()) throw pybind::type_error("this want needs w, the weights");
  // For a sparse Hessian w is permitted but not required, so only Vjp insists on it above; every
  // other want refuses it here.
  if (!weighted && !w.is_none()) throw pybind::type_error("w is weights, which this want takes none of");
  if (sparse && want != Want::Jacobian && want != Want::Hessian) throw_error(errc::wrong_column_count);
  PointColumns point, direction;
  convert_point(eq.symbols, x, point);
  if (directed) convert_point(eq.symbols, v, direction);
  if (!w.is_none()) convert_rows(w, eq.outputs.size(), direction);
  // The number of arrays `out` must hold. Value and Gradient have 1, Hessian and Hvp have 3, and
  // Jacobian, Jvp and Vjp have 2; sparse does not change the count.
  std::size_t const count = want == Want::Value || want == Want::Gradient ? 1
                            : want == Want::Hessian || want == Want::Hvp  ? 3
                                                                          : 2;
  ResultArrays results(out, count);
  // The inputs are registered before any result array is asked for, so that an array of `out`
  // sharing memory with x, v or w can be refused before it is written. The names serve to tell the
  // caller which input it was.
  results.reads(point, "x");
  results.reads(direction, directed ? "v" : "w");
  // A null weights pointer asks for the plain sparse Hessian, which sparse_results grants only to
  // a model of one output.
  if (sparse) return results.returned(sparse_results(eq, point, want, w.is_none() ? nullptr : &direction, results));
  switch (want) {
    case Want::Value: return results.returned(values_of_want(eq, point, results));
    case Want::Gradient: return results.returned(gradient_of(eq, point, results));
    case Want::Jacobian: return results.returned(jacobian_of(eq, point, results));
    case Want::Hessian: return results.returned(hessian_of(eq, point, results));
    case Want::Jvp: return results.returned(jvp_of(eq, point, direction, results));
    case Want::Vjp: return results.returned(vjp_of(eq, point, direction, results));
    case Want::Hvp: return results.returned(hvp_of(eq, point, direction, results));
  }
  // Reached only by a want that matches no case above.
  throw_error(errc::wrong_column_count);
}

}  // namespace

void register_equation_methods(pybind::class_<PyEquation>& cls) {
  // Calling the equation and calling evaluate are the same function. The methods that return
  // several results are bound directly as tuples; gradient and value unwrap theirs.
  cls.def("__call__", &value, pybind::arg("x"))
      .def("evaluate", &value, pybind::arg("x"))
      .def("jacobian", &at_point<jacobian_of>, pybind::arg("x"))
      .def("gradient", &gradient, pybind::arg("x"))
      .def("hessian", &at_point<hessian_of>, pybind::arg("x"))
      .def("jvp", &along<jvp_of>, pybind::arg("x"), pybind::arg("v"))
      .def("vjp", &vjp, pybind::arg("x"), pybind::arg("w"))
      .def("hvp", &hvp, pybind::arg("x"), pybind::arg("v"))
      .def("buffer", &make_call, pybind::arg("x"), pybind::kw_only(), pybind::arg("want") = Want::Jacobian,
           pybind::arg("sparse") = false);
}

void register_evaluate_into(pybind::class_<PyEquation>& cls) {
  // The want defaults to Value here, whereas buffer defaults to Jacobian. Everything after out is
  // keyword-only.
  cls.def("evaluate_into", &evaluate_into, pybind::arg("x"), pybind::arg("out"), pybind::kw_only(),
          pybind::arg("want") = Want::Value, pybind::arg("v") = pybind::none(), pybind::arg("w") = pybind::none(),
          pybind::arg("sparse") = false,
          "Evaluates `want` at x into the arrays of `out` and returns out.\n\n"
          "out holds the results the want's method returns, in their order and shapes: VALUE (value,), "
          "GRADIENT (gradient,), JACOBIAN (value, jacobian), HESSIAN (value, gradient, hessian), "
          "JVP (value, product), VJP (value, product), HVP (value, gradient, product); with sparse, "
          "JACOBIAN (value, data) and HESSIAN (value, gradient, data), as Equation.sparse returns them. "
          "A want of one result also takes its array bare. The value of one output at one point is an "
          "array of shape ().\n\n"
          "v is the direction of JVP and HVP; w the weights of VJP and of a sparse HESSIAN of several "
          "outputs.\n\n"
          "Each array is written in place, never copied: a NumPy array of float64 of the result's shape, "
          "C-contiguous, aligned, writeable, sharing no memory with x, v, w or the other arrays; anything "
          "else raises TypeError or ValueError saying why. None in out asks for a new array, returned in "
          "its place. Values are those of the want's method, bit for bit.");
}

void register_hessian_colors(pybind::class_<PyEquation>& cls) {
  // Reports the colouring of the first output's Hessian only. Reading the property can be costly
  // the first time, since hessians_record builds the records of all outputs on first need and
  // keeps them in eq.records.
  cls.def_property_readonly("hessian_colors", [](PyEquation& eq) {
    return rt::hessian_colors(rt::hessians_record(*eq.arena, eq.outputs, eq.records).front());
  });
}

}  // namespace zuv::py
