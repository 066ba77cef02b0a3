// Building an Equation: every form of `equation` ends in make_equation over
// an arena and the output node indices that collect_outputs finds; `load`
// and the cache argument assemble one from a file's parts the same way.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zuv/io/restore.h"
#include "zuv/rt/builder.h"

namespace zuv::py {

// The output node indices of a model's result in `arena`: a list or tuple
// gives one output per item, anything else one output. Numbers become
// constants of `arena`. Refuses no_graph for no outputs or an output of
// another arena, no_arena for an output that carries a refusal.
std::vector<std::uint32_t> collect_outputs(pybind11::handle value, rt::Builder<double>& arena);

// A new Python Equation that owns `parts`; `loaded` when they come from a file.
pybind11::object assemble_equation(io::RestoredEquation parts, bool remember, bool loaded);

// A new Python Equation over `arena` and `outputs`, with default options:
// every node of the arena is the model's.
pybind11::object make_equation(std::shared_ptr<rt::Builder<double>> arena, std::vector<std::uint32_t> outputs,
                               bool remember);

}  // namespace zuv::py
