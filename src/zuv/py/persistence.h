// Equations and graph files: save, load, verify and the cache argument.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "zuv/rt/builder.h"

namespace zuv::py {

// None, or the str, bytes or os.PathLike naming a graph file.
using CachePath = std::optional<std::filesystem::path>;

// The end of every form of `equation`: without a cache path, make_equation;
// with one, the equation of that file when it describes this arena and these
// outputs, else a new equation, written to the path (a failed write is ignored).
pybind11::object finish_equation(std::shared_ptr<rt::Builder<double>> arena, std::vector<std::uint32_t> outputs,
                                 CachePath const& cache, bool remember);

}  // namespace zuv::py
