// The Python Equation: a record of what an equation owns. Its arena is
// shared with the Expressions of the trace; everything else is its own.
// Symbols, outputs and model_nodes never change once it is built.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuv/jit/options.h"
#include "zuv/rt/builder.h"

namespace zuv::py {

// The arena's names in symbol order, as bytes and as interned Python str
// objects (the tuple's items), which point mappings are looked up with.
struct SymbolTable {
  std::vector<std::string> names;
  pybind11::tuple strings;
};

SymbolTable symbol_table(std::vector<std::string> const& names);

struct PyEquation {
  bool remember = false;  // keep the last point's results per want
  std::shared_ptr<rt::Builder<double>> arena;
  SymbolTable symbols;
  std::vector<std::uint32_t> outputs;  // output node indices, in output order
  jit::Options options;
  std::uint32_t model_nodes = 0;  // the arena's node count when built; later nodes are derivatives
  bool loaded = false;            // read from a graph file rather than built
};

}  // namespace zuv::py
