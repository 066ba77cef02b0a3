// Symbolic derivatives: every derivative is an ordinary node of the equation's
// arena, built with the value operations of expr.h, so it is folded,
// simplified, ordered and interned like a user's expression.
//
//   reverse accumulation   gradients, Jacobians, vector-Jacobian and
//                          Hessian-vector products (one pass per output)
//   forward accumulation   Jacobian-vector products, `seed` nodes as tangents
//   Hessians               gradients of seeded sums, compressed by colour (hessian.h)
//
// Directions and weights enter as `seed` nodes: seed k is the node `seed` with
// `slot` k, an input placed after the symbols. Seeds are numbered by symbol for
// Jvp and Hvp and by output for Vjp.
//
// The operations are applied in a fixed order (operands left to right, inner
// before outer), so that building a derivative twice, or in another process,
// yields the same nodes with the same indices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zuv/rt/builder.h"
#include "zuv/rt/coloring.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/hessian.h"
#include "zuv/rt/make_graph.h"
#include "zuv/rt/ops.h"
#include "zuv/rt/pending_nodes.h"
#include "zuv/rt/sparse_pattern.h"
#include "zuv/rt/want.h"

namespace zuv::rt {

// The Jacobian of all outputs, sparse: only structurally non-zero partials.
struct JacobianPattern {
  std::vector<std::uint32_t> value;    // the outputs
  std::vector<std::uint32_t> partial;  // output by output, symbols ascending within an output
  SparsePattern pattern;               // a row per output, the symbol of each partial
  std::uint32_t zero = none;           // the constant 0.0
};

// The first output's gradient and its Hessian times the direction (seeds by symbol).
struct HvpRecord {
  std::uint32_t value = none;
  std::vector<std::uint32_t> partial;  // one node per symbol
  std::vector<std::uint32_t> product;  // one node per symbol
};

// vjp: weights by output, one product node per symbol; jvp: direction by symbol,
// one product node per output.
struct ProductRecord {
  std::vector<std::uint32_t> value;  // the outputs
  std::vector<std::uint32_t> product;
};

// An equation's derivative records: each empty until first needed, then never changed.
//
// Each record is built as if it were the arena's first: with `model_nodes`
// set, in an arena of its own holding only the model (and the jacobian record
// first, for hessians and hvp, as a want needing both builds them), whose new
// nodes are then added to the equation's arena in their order and with their
// operand order. Node numbering decides the order of commutative operands and
// so which products are fused into multiply-adds; this way a want's results
// never depend on which wants were built before it. Where the equation's arena
// holds just the model and then the jacobian record, hessians and hvp are
// built in it directly: an arena of their own would hold the same nodes.
struct DerivativeRecords {
  std::uint32_t model_nodes = none;  // none: build in the arena as it is
  std::uint32_t jacobian_end = none;  // the arena's size when the jacobian record was built right after the model
  std::optional<JacobianPattern> jacobian;
  std::optional<std::vector<HessianColoring>> hessians;  // one per output
  std::optional<HvpRecord> hvp;
  std::optional<ProductRecord> vjp;
  std::optional<ProductRecord> jvp;
};

// What make_graph takes for one want, copied out of the records.
struct ProgramBlocks {
  ResultBlocks blocks;      // values, first derivatives, second derivatives
  ColumnColoring coloring;  // the Hessian want's only
  SparsePattern pattern;    // Jacobian-shaped wants only
};

struct ReverseGradient {
  std::uint32_t output = none;
  std::vector<std::uint32_t> partial;  // one node per symbol; the constant 0.0 where none
};

// Working storage of reverse passes, kept from one pass to the next so that a
// pass costs what its output's cone holds rather than the arena's size: a
// table over the arena's nodes, none where untouched, which every pass leaves
// as it found it by resetting the entries it touched.
struct ReverseScratch {
  std::vector<std::uint32_t> table;    // per arena node
  PendingNodes pending;                // the nodes given an adjoint and not yet visited; empty between passes
  std::vector<std::uint32_t> touched;  // every node given an adjoint, in visiting order (descending)
};

// Makes room for `nodes` arena nodes in the scratch table, none where new.
inline void fit_table(ReverseScratch& scratch, std::size_t nodes) {
  if (scratch.table.size() < nodes) scratch.table.resize(nodes, none);
}

// One symbol's partial: the symbol index and the node.
struct SparsePartial {
  std::uint32_t symbol = 0;
  std::uint32_t node = none;
};

// The gradient of one output by reverse accumulation. Seals the arena. Only
// nodes that existed when the pass began are visited.
ReverseGradient reverse_gradient(Builder<double>& arena, std::uint32_t output);
ReverseGradient reverse_gradient(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch);

// The same pass, giving only the structurally non-zero partials (not the
// constant 0.0), symbols ascending: its cost follows the output's cone, not
// the symbol count.
std::vector<SparsePartial> sparse_gradient(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch);

// adj times the derivative of unary `op` at its operand x; y is the node itself.
Expr unary_partial(Op op, Expr adj, Expr x, Expr y);

// adj times the partials of binary `op` by its first and by its second operand.
std::pair<Expr, Expr> binary_partials(Op op, Expr adj, Expr a, Expr b);

// Adds `contribution` to table[index]; a constant zero contribution is dropped.
void accumulate_adjoint(Builder<double>& arena, std::span<std::uint32_t> table, std::uint32_t index,
                        Expr contribution);

// The outputs and every node they depend on, ascending, at a cost that
// follows the cone's size: taken highest first from the pending set, which an
// operand enters once however many users it has, so no sort is needed.
// `scratch.table` is left as it was found.
std::vector<std::uint32_t> cone_nodes(Builder<double> const& arena, std::span<std::uint32_t const> outputs,
                                      ReverseScratch& scratch);

// One reverse pass per output; seals the arena.
JacobianPattern build_pattern(Builder<double>& arena, std::span<std::uint32_t const> outputs);

// The sum over i of seed(i) * nodes[i]; the bare number 0.0 without nodes. Seals the arena.
Expr seed_dot(Builder<double>& arena, std::span<std::uint32_t const> nodes);

// The tangent of every output along the direction seed(0..symbols-1). Seals the arena.
std::vector<std::uint32_t> forward_tangents(Builder<double>& arena, std::span<std::uint32_t const> outputs);

// The equation's `jacobian` record, built on first need.
JacobianPattern const& jacobian_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                                       DerivativeRecords& records);

// The equation's `hessians` record, one per output, built on first need (also
// when a graph file brought a list that does not cover the outputs).
std::vector<HessianColoring> const& hessians_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                                                    DerivativeRecords& records);

// The three result blocks and the layout of `want`'s program, building the
// records it needs on first need. For Hessian and Hvp, the second block
// describes the first output only.
ProgramBlocks build_blocks(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                           DerivativeRecords& records, Want want);

}  // namespace zuv::rt
