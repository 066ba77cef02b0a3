/*
 * Gets the program for one want of an equation and runs it over columns of points. The evaluating
 * and inspecting paths share one acquisition step, which hands the want's slot a maker for the
 * program and a request carrying the options and retained objects. Evaluation then checks the
 * columns against the program's graph and goes through the last-value cache or straight to the
 * runtime. Collecting objects for storage closes the loop, since they come from the same slots and
 * retained list.
 */
#include "zuv/py/evaluate_want.h"

#include <algorithm>
#include <memory>

#include "zuv/jit/compiler_instance.h"
#include "zuv/jit/program.h"
#include "zuv/jit/retained.h"
#include "zuv/py/error.h"
#include "zuv/py/gil.h"
#include "zuv/rt/evaluate.h"

namespace zuv::py {

namespace {

jit::Program acquire(PyEquation& eq, rt::Want want, std::size_t points) {
  auto make = [&eq](jit::KernelSlot& slot, rt::Want w, jit::KernelRequest const& request) {
    jit::make_program(*eq.arena, eq.outputs, eq.records, w, request.options.codegen.contract, slot);
  };
  return jit::acquire_kernel(eq.kernels[static_cast<std::size_t>(want)], want, points,
                             jit::kernel_request(eq.options, eq.retained, &jit::compiler_instance()),
                             jit::ProgramMaker(make));
}

}  // namespace

jit::Program want_program(PyEquation& eq, rt::Want want) { return acquire(eq, want, 0); }

// A want that has installed no kernel yet passes on the objects its file gave it,
// unchanged (each carries its own MAC, checked when adopted): loading and saving
// again, as every pickling round trip does, keeps the kernels.
std::vector<jit::RetainedObject> collect_retained(PyEquation const& eq) {
  std::vector<jit::RetainedObject> objects = jit::collect_retained(eq.kernels, eq.options, jit::compiler_instance().get());
  // Taken before the loop appends, so stored objects are compared with installed kernels only.
  // With kernels for wants 0 and 2 and stored objects for 1 and 2, only 1 is added, and the sort
  // below gives 0, 1, 2.
  std::size_t const installed = objects.size();
  for (jit::RetainedObject const& stored : eq.retained) {
    auto const same_want = [&](jit::RetainedObject const& object) { return object.want == stored.want; };
    if (std::none_of(objects.begin(), objects.begin() + installed, same_want)) objects.push_back(stored);
  }
  std::stable_sort(objects.begin(), objects.end(), [](auto const& a, auto const& b) { return a.want < b.want; });
  return objects;
}

jit::Program evaluate_want(PyEquation& eq, rt::Want want, rt::InputColumns inputs, std::size_t points,
                           rt::OutputBlocks const& outputs, rt::ZeroRuns zeros) {
  jit::Program program = acquire(eq, want, points);
  rt::Graph<double> const& graph = *program->graph;
  // The graph states what must fit, so the program is acquired first, and a call refused here may
  // already have built it.
  if (!rt::columns_fit(graph, want, eq.outputs.size(), inputs.size(), outputs)) {
    throw_error(errc::wrong_column_count);
  }
  rt::InputColumns const read = inputs.first(graph.input_count());
  auto const w = static_cast<std::size_t>(want);
  if (points == 1 && eq.remember) {
    if (!eq.last_value) eq.last_value = std::make_unique<rt::LastValue<double>>();
    // The cached path takes no zero runs, so they are cleared here for the single point; the
    // uncached path is given them instead.
    rt::zero_points(zeros, 1, 0, 1);
    rt::evaluate_cached(*program, eq.last_value->entries[w], eq.dependencies[w], read, outputs, python_gil);
  } else {
    rt::evaluate_uncached(*program, read, outputs, zeros, points, python_gil);
  }
  return program;
}

void evaluate_program(rt::detail::Compiled<double> const& program, rt::InputColumns inputs, std::size_t points,
                      rt::OutputBlocks const& outputs) {
  std::size_t const count = program.graph->input_count();
  // Must precede first(count), which requires at least that many columns.
  if (inputs.size() < count) throw_error(errc::wrong_column_count);
  rt::evaluate_uncached(program, inputs.first(count), outputs, {}, points, python_gil);
}

}  // namespace zuv::py
