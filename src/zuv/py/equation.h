// The Python Equation: a record of what an equation owns. Its arena is
// shared with the Expressions of the trace; everything else is its own.
// Symbols, outputs and model_nodes never change once it is built; derivative
// records and programs are built on first need, with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zuv/jit/kernel_slot.h"
#include "zuv/jit/options.h"
#include "zuv/jit/retained.h"
#include "zuv/rt/builder.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/evaluate.h"
#include "zuv/rt/graph.h"
#include "zuv/rt/sparse_hessian.h"
#include "zuv/rt/want.h"

namespace zuv::py {

// The arena's names in symbol order, as bytes, and once first needed as
// interned Python str objects (the tuple's items), which mappings of numbers
// are looked up with. Interning is a dict insertion per name: an equation of
// a million symbols that only ever sees arrays never pays for it. The names
// are the arena's own, not a copy: an equation's arena is sealed, so they
// stay where they are for as long as the equation holds the arena.
struct SymbolTable {
  std::span<std::string const> names;
  mutable std::optional<pybind11::tuple> strings;  // filled by symbol_strings
};

SymbolTable symbol_table(std::span<std::string const> names);
pybind11::tuple const& symbol_strings(SymbolTable const& symbols);

// The Caching base holds the last-value table (made on first need when
// `remember` is set) and one dependency index per want.
struct PyEquation : rt::detail::Caching<PyEquation, double, rt::LastValue<double>> {
  bool remember = false;  // keep the last point's results per want
  std::shared_ptr<rt::Builder<double>> arena;
  SymbolTable symbols;
  std::vector<std::uint32_t> outputs;  // output node indices, in output order
  rt::DerivativeRecords records;
  // Every node the Hessians of all outputs need, for `hessian` on several outputs.
  std::optional<rt::Graph<double>> hessians_program;
  // Sparse Hessians: the pattern over all outputs, and the program of the
  // weighted sum of the outputs' Hessians. Built on first need.
  std::optional<rt::SparseHessian> sparse_hessian;
  jit::Program weighted_hessian;
  jit::Options options;
  std::vector<jit::RetainedObject> retained;  // kernels' object code, from a graph file or for save
  std::uint32_t model_nodes = 0;  // the arena's node count when built; later nodes are derivatives
  bool loaded = false;            // read from a graph file rather than built
  std::array<jit::KernelSlot, rt::want_count> kernels;  // by want
};

}  // namespace zuv::py
