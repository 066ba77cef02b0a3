// The value of every node of an arena at one point, by a plain walk over the
// nodes with the reference folding functions: independent of graphs and
// instructions, so derivative nodes can be checked on their own.
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/fold.h"

namespace zuv::rt::testing {

// `inputs` holds the symbols in symbol order, then the seeds; a seed it does
// not supply (the arena may hold seeds of other wants) reads as NaN.
inline std::vector<double> node_values(Builder<double> const& arena, std::span<double const> inputs) {
  std::size_t const symbols = arena.names.size();
  auto const input = [&](std::size_t k) { return k < inputs.size() ? inputs[k] : std::nan(""); };
  std::vector<double> v(arena.nodes.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    Node const& n = arena.nodes[i];
    switch (arity(n.op)) {
      case 0:
        v[i] = n.op == Op::constant ? n.value : n.op == Op::var ? input(n.slot) : input(symbols + n.slot);
        break;
      case 1: v[i] = fold_unary(n.op, v[n.a]); break;
      case 2: v[i] = fold_binary(n.op, v[n.a], v[n.b]); break;
      default: v[i] = semantics::select(v[n.a], v[n.b], v[n.c]); break;
    }
  }
  return v;
}

}  // namespace zuv::rt::testing
