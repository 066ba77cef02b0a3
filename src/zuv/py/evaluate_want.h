// The one way every Equation method and every Call computes: acquire the
// want's program, check the columns, evaluate with the GIL released only
// around the computation, through the last-value cache for single points of
// an equation that remembers.
#pragma once

#include <cstddef>
#include <vector>

#include "zuv/jit/kernel_slot.h"
#include "zuv/jit/retained.h"
#include "zuv/py/equation.h"
#include "zuv/rt/columns.h"
#include "zuv/rt/want.h"

namespace zuv::py {

// The want's current program, built on first need; evaluates nothing.
jit::Program want_program(PyEquation& eq, rt::Want want);

// The kernels' object code to store with the equation, at most one per want.
// Makes the process-wide compiler if nothing has yet.
std::vector<jit::RetainedObject> collect_retained(PyEquation const& eq);

// `points` points of `inputs` (the symbols, then the direction or weights)
// into `outputs`, and the same points of `zeros` zeroed; hands back the
// program that computed them. Refuses wrong_column_count before computing anything.
jit::Program evaluate_want(PyEquation& eq, rt::Want want, rt::InputColumns inputs, std::size_t points,
                           rt::OutputBlocks const& outputs, rt::ZeroRuns zeros = {});

// `points` points of `inputs` through a program the equation holds beside its
// want slots, uncached; `inputs` may supply more columns than it reads.
// Refuses wrong_column_count when they are fewer.
void evaluate_program(rt::detail::Compiled<double> const& program, rt::InputColumns inputs, std::size_t points,
                      rt::OutputBlocks const& outputs);

}  // namespace zuv::py
