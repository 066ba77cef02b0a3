// Everything a graph file carries, in memory: the arena's symbols and nodes,
// the outputs, the derivative records, the options that travel with the
// equation and the retained kernel objects. Decoding fills one; restoration
// rebuilds an equation from one once validate_image has passed it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zuv/jit/options.h"
#include "zuv/jit/retained.h"
#include "zuv/rt/builder.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/hessian.h"
#include "zuv/rt/ops.h"

namespace zuv::io {

struct GraphImage {
  std::vector<std::string> symbols;
  std::vector<rt::Node> nodes;
  std::vector<std::uint32_t> roots;  // the outputs
  rt::JacobianPattern jacobian;      // `zero` none until filled
  std::vector<rt::HessianColoring> hessians;
  rt::HvpRecord hvp;                 // `value` none until filled
  rt::ProductRecord vjp;
  rt::ProductRecord jvp;
  jit::Options options;              // cache_dir and device are never stored
  std::uint32_t model_nodes = 0;     // the arena's node count when the equation was made
  std::vector<jit::RetainedObject> objects;
};

// A Jacobian record that holds nothing: an equation restored with it builds
// the record on first need.
inline bool jacobian_unset(rt::JacobianPattern const& jacobian) {
  return jacobian.value.empty() && jacobian.partial.empty() && jacobian.pattern.rowptr.empty() &&
         jacobian.pattern.col.empty() && jacobian.pattern.columns == 0 && jacobian.zero == rt::none;
}

// The model part of `image`: its symbols, its first model_nodes nodes, roots,
// options, model_nodes and retained objects, with no derivative node and no
// record. What is left of a file that this user cannot vouch for, whose
// derivative nodes and records could say anything the model does not; the
// equation restored from it rebuilds them from the model on need.
GraphImage model_only(GraphImage image);

// The image of an equation, as `save` writes it: its arena (derivative nodes
// included), outputs, options, model_nodes and retained objects, with the
// `jacobian` and `hessians` records built first when the equation has not
// built them yet (which seals the arena). hvp, vjp and jvp stay unset: they
// are rebuilt on need after loading.
GraphImage make_image(rt::Builder<double>& arena, std::span<std::uint32_t const> outputs,
                      rt::DerivativeRecords& records, jit::Options const& options, std::uint32_t model_nodes,
                      std::vector<jit::RetainedObject> objects);

}  // namespace zuv::io
