// The Python ExpressionArray: a NumPy-like strided view of node indices of
// one arena. Slices, transposes and contiguous reshapes are views sharing the
// buffer; every operation that builds nodes is one call into the loops of
// rt/array.h. An array has at least one axis: what would be 0-d is an
// Expression.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zuv/rt/array.h"
#include "zuv/rt/builder.h"

namespace zuv::py {

struct PyExpressionArray {
  std::shared_ptr<rt::Builder<double>> arena;
  std::shared_ptr<std::vector<std::uint32_t> const> data;
  std::ptrdiff_t offset = 0;  // element (0, ..., 0) in `data`
  rt::Extents shape;
  rt::Extents strides;  // in elements, negative for reversed views
};

// Raises ValueError when `name` is the base name of an array of symbols,
// which a scalar symbol may not take.
void refuse_array_name(rt::Builder<double> const& arena, std::string_view name);

// The output nodes of an ExpressionArray or a NumPy array a model returned,
// alone or in its list of outputs (flattened in C order); nothing for any
// other value.
std::optional<std::vector<std::uint32_t>> array_outputs(pybind11::handle value, rt::Builder<double>& arena);

}  // namespace zuv::py
