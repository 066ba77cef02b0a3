#include "zuv/rt/derivatives.h"

#include <algorithm>

#include "zuv/rt/sparse_hessian.h"

namespace zuv::rt {

namespace {

// Where a call has two arguments that both build nodes, they are evaluated
// into locals first: C++ leaves argument order open, and the order of
// interning decides node indices.
Expr num(double v) { return Expr::number(v); }
Expr add(Expr p, Expr q) { return binary_expr(Op::add, p, q); }
Expr mul(Expr p, Expr q) { return binary_expr(Op::mul, p, q); }
Expr div(Expr p, Expr q) { return binary_expr(Op::div, p, q); }
Expr sub(Expr p, Expr q) { return subtract_expr(p, q); }
Expr apply(Op op, Expr p) { return unary_expr(op, p); }

// 1 when u is a zero, 0 otherwise (also for NaN).
Expr zero_test(Expr u) {
  Expr const below = binary_expr(Op::le, u, num(0.0));
  Expr const above = binary_expr(Op::le, num(0.0), u);
  return mul(below, above);
}

Expr one_over(Expr p) { return div(num(1.0), p); }

// (1 - x) * (1 + x)
Expr one_minus_square(Expr x) {
  Expr const lo = sub(num(1.0), x);
  Expr const hi = add(num(1.0), x);
  return mul(lo, hi);
}

bool is_zero_constant(Builder<double> const& arena, std::uint32_t node) {
  Node const& n = arena.nodes[node];
  return n.op == Op::constant && n.value == 0.0;
}

std::uint32_t intern_seed(Builder<double>& arena, std::uint32_t k) {
  return arena.intern(Node{.op = Op::seed, .slot = k});
}

}  // namespace

Expr unary_partial(Op op, Expr adj, Expr x, Expr y) {
  constexpr double ln10 = 2.302585092994046;
  constexpr double two_over_sqrt_pi = 1.1283791670955126;
  switch (op) {
    case Op::neg: return apply(Op::neg, adj);
    case Op::abs: return mul(adj, apply(Op::sign, x));
    case Op::sign: return num(0.0);
    case Op::sin: return mul(adj, apply(Op::cos, x));
    case Op::cos: return mul(adj, apply(Op::neg, apply(Op::sin, x)));
    case Op::exp: return mul(adj, y);
    case Op::tan: return mul(adj, add(num(1.0), mul(y, y)));
    case Op::log: return mul(adj, one_over(x));
    case Op::log10: return mul(adj, one_over(mul(x, num(ln10))));
    case Op::sqrt: return mul(adj, one_over(mul(num(2.0), y)));
    case Op::cbrt: return mul(adj, one_over(mul(mul(num(3.0), y), y)));
    case Op::asin: return mul(adj, one_over(apply(Op::sqrt, one_minus_square(x))));
    case Op::acos: return mul(adj, div(num(-1.0), apply(Op::sqrt, one_minus_square(x))));
    case Op::atan: return mul(adj, one_over(add(num(1.0), mul(x, x))));
    case Op::sinh: return mul(adj, apply(Op::cosh, x));
    case Op::cosh: return mul(adj, apply(Op::sinh, x));
    case Op::tanh: return mul(adj, sub(num(1.0), mul(y, y)));
    case Op::asinh: return mul(adj, one_over(apply(Op::sqrt, add(mul(x, x), num(1.0)))));
    case Op::acosh: {
      Expr const lo = apply(Op::sqrt, sub(x, num(1.0)));
      Expr const hi = apply(Op::sqrt, add(x, num(1.0)));
      return mul(adj, one_over(mul(lo, hi)));
    }
    case Op::atanh: return mul(adj, one_over(one_minus_square(x)));
    case Op::erf: return mul(adj, mul(num(two_over_sqrt_pi), apply(Op::exp, apply(Op::neg, mul(x, x)))));
    case Op::constant: case Op::var: case Op::seed: case Op::add: case Op::mul: case Op::div: case Op::pow:
    case Op::atan2: case Op::hypot: case Op::max: case Op::min: case Op::lt: case Op::le: case Op::select:
      break;  // not unary
  }
  return num(0.0);
}

std::pair<Expr, Expr> binary_partials(Op op, Expr adj, Expr a, Expr b) {
  switch (op) {
    case Op::add: return {adj, adj};
    case Op::mul: {
      Expr const ga = mul(adj, b);
      return {ga, mul(a, adj)};
    }
    case Op::div: {
      Expr const ga = div(adj, b);
      Expr const minus = apply(Op::neg, adj);
      Expr const quotient = div(a, b);
      return {ga, div(mul(minus, quotient), b)};
    }
    // The guards give 0 where the plain formulas give NaN: 0^0 to a, and 0^b
    // with a zero result to b.
    case Op::pow: {
      Expr const za = zero_test(a);
      Expr const zb = zero_test(b);
      Expr const guard_a = mul(za, zb);
      Expr const scaled_a = mul(adj, b);
      Expr const ga = select_expr(guard_a, num(0.0), mul(scaled_a, binary_expr(Op::pow, a, add(b, num(-1.0)))));
      Expr const p = binary_expr(Op::pow, a, b);
      Expr const za2 = zero_test(a);
      Expr const zp = zero_test(p);
      Expr const guard_b = mul(za2, zp);
      Expr const scaled_b = mul(adj, p);
      return {ga, select_expr(guard_b, num(0.0), mul(scaled_b, apply(Op::log, a)))};
    }
    case Op::atan2: {
      Expr const h = binary_expr(Op::hypot, b, a);
      Expr const ga = div(mul(adj, div(b, h)), h);
      Expr const minus = apply(Op::neg, adj);
      Expr const quotient = div(a, h);
      return {ga, div(mul(minus, quotient), h)};
    }
    case Op::hypot: {
      Expr const h = binary_expr(Op::hypot, a, b);
      Expr const ga = mul(adj, div(a, h));
      return {ga, mul(adj, div(b, h))};
    }
    // A tie sends half the adjoint to each operand.
    case Op::max:
    case Op::min: {
      Expr const s = apply(Op::sign, add(a, apply(Op::neg, b)));
      auto const up = [&] { return mul(adj, div(add(num(1.0), s), num(2.0))); };
      auto const down = [&] { return mul(adj, div(add(num(1.0), apply(Op::neg, s)), num(2.0))); };
      Expr const ga = op == Op::max ? up() : down();
      return {ga, op == Op::max ? down() : up()};
    }
    case Op::lt:
    case Op::le: break;  // piecewise constant
    case Op::constant: case Op::var: case Op::seed: case Op::neg: case Op::abs: case Op::sign: case Op::sin:
    case Op::cos: case Op::exp: case Op::tan: case Op::log: case Op::log10: case Op::sqrt: case Op::cbrt:
    case Op::asin: case Op::acos: case Op::atan: case Op::sinh: case Op::cosh: case Op::tanh: case Op::asinh:
    case Op::acosh: case Op::atanh: case Op::erf: case Op::select:
      break;  // not binary
  }
  return {num(0.0), num(0.0)};
}

void accumulate_adjoint(Builder<double>& arena, std::span<std::uint32_t> table, std::uint32_t index,
                        Expr contribution) {
  std::uint32_t const g = node_of(arena, contribution);
  if (is_zero_constant(arena, g)) return;
  if (table[index] == none) {
    table[index] = g;
    return;
  }
  table[index] = node_of(arena, add(Expr::at(&arena, table[index]), Expr::at(&arena, g)));
}

namespace {

// Reverse accumulation from `output`, leaving every adjoint in scratch.table
// and the nodes that hold one in scratch.touched. The nodes that hold an
// adjoint are visited from the highest index down, exactly the order of a
// walk over every node of the arena that skips those without one, so the
// same nodes are interned in the same order; nodes outside the cone are never
// looked at. Contributions only go to operands, which lie below their node,
// so a node's adjoint is complete when it is taken out.
void reverse_pass(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch) {
  arena.seal();
  fit_table(scratch, arena.nodes.size());
  std::span<std::uint32_t> const table(scratch.table);
  PendingNodes& pending = scratch.pending;
  pending.fit(arena.nodes.size());
  scratch.touched.clear();
  auto const reached = [&](std::uint32_t index, auto&& contribute) {
    bool const fresh = table[index] == none;
    contribute();
    if (fresh && table[index] != none) pending.insert(index);
  };
  auto const give = [&](std::uint32_t index, Expr contribution) {
    reached(index, [&] { accumulate_adjoint(arena, table, index, contribution); });
  };
  reached(output, [&] { table[output] = intern_constant(arena, 1.0); });
  // The table may be shorter than the arena grows: nodes made during the pass are never visited.
  auto const at = [&arena](std::uint32_t node) { return Expr::at(&arena, node); };
  while (!pending.empty()) {
    std::uint32_t const i = pending.take_highest();
    scratch.touched.push_back(i);
    std::uint32_t const adj = table[i];
    // A NaN adjoint is not a zero: it must still reach the operands.
    if (is_zero_constant(arena, adj)) continue;
    Node const node = arena.nodes[i];  // a copy: interning may move the nodes
    switch (arity(node.op)) {
      case 1: give(node.a, unary_partial(node.op, at(adj), at(node.a), at(i))); break;
      case 2: {
        auto const [ga, gb] = binary_partials(node.op, at(adj), at(node.a), at(node.b));
        give(node.a, ga);
        give(node.b, gb);
        break;
      }
      case 3:  // select: the condition gets nothing
        give(node.b, select_expr(at(node.a), at(adj), num(0.0)));
        give(node.c, select_expr(at(node.a), num(0.0), at(adj)));
        break;
      default: break;
    }
  }
}

void reset(ReverseScratch& scratch) {
  for (std::uint32_t const i : scratch.touched) scratch.table[i] = none;
  scratch.touched.clear();
}

}  // namespace

ReverseGradient reverse_gradient(Builder<double>& arena, std::uint32_t output) {
  ReverseScratch scratch;
  return reverse_gradient(arena, output, scratch);
}

ReverseGradient reverse_gradient(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch) {
  reverse_pass(arena, output, scratch);
  ReverseGradient gradient{.output = output, .partial = std::vector<std::uint32_t>(arena.names.size(), none)};
  for (std::uint32_t const i : scratch.touched) {
    if (arena.nodes[i].op == Op::var) gradient.partial[arena.nodes[i].slot] = scratch.table[i];
  }
  reset(scratch);
  std::uint32_t const zero = intern_constant(arena, 0.0);
  for (std::uint32_t& g : gradient.partial) {
    if (g == none) g = zero;
  }
  return gradient;
}

std::vector<SparsePartial> sparse_gradient(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch) {
  reverse_pass(arena, output, scratch);
  std::vector<SparsePartial> partials;
  for (std::uint32_t const i : scratch.touched) {
    Node const& node = arena.nodes[i];
    std::uint32_t const g = scratch.table[i];
    if (node.op == Op::var && !is_zero_constant(arena, g)) partials.push_back({node.slot, g});
  }
  reset(scratch);
  // As the dense pass does, so that both leave the arena alike.
  intern_constant(arena, 0.0);
  std::ranges::sort(partials, {}, &SparsePartial::symbol);
  return partials;
}

JacobianPattern build_pattern(Builder<double>& arena, std::span<std::uint32_t const> outputs) {
  arena.seal();
  JacobianPattern jacobian;
  jacobian.value.assign(outputs.begin(), outputs.end());
  jacobian.pattern.rowptr.push_back(0);
  jacobian.pattern.columns = arena.names.size();
  jacobian.zero = intern_constant(arena, 0.0);
  ReverseScratch scratch;
  for (std::uint32_t const output : outputs) {
    for (SparsePartial const p : sparse_gradient(arena, output, scratch)) {
      jacobian.partial.push_back(p.node);
      jacobian.pattern.col.push_back(static_cast<std::int32_t>(p.symbol));
    }
    jacobian.pattern.rowptr.push_back(jacobian.partial.size());
  }
  return jacobian;
}

Expr seed_dot(Builder<double>& arena, std::span<std::uint32_t const> nodes) {
  arena.seal();
  Expr acc = num(0.0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Expr const seed = Expr::at(&arena, intern_seed(arena, static_cast<std::uint32_t>(i)));
    acc = add(acc, mul(seed, Expr::at(&arena, nodes[i])));
  }
  return acc;
}

std::vector<std::uint32_t> cone_nodes(Builder<double> const& arena, std::span<std::uint32_t const> outputs,
                                      ReverseScratch& scratch) {
  PendingNodes& pending = scratch.pending;
  pending.fit(arena.nodes.size());
  for (std::uint32_t const output : outputs) pending.insert(output);
  std::vector<std::uint32_t> cone;
  while (!pending.empty()) {
    std::uint32_t const i = pending.take_highest();
    cone.push_back(i);
    Node const& node = arena.nodes[i];
    std::uint8_t const operands = arity(node.op);
    if (operands > 0) pending.insert(node.a);
    if (operands > 1) pending.insert(node.b);
    if (operands > 2) pending.insert(node.c);
  }
  std::ranges::reverse(cone);
  return cone;
}

std::vector<std::uint32_t> forward_tangents(Builder<double>& arena, std::span<std::uint32_t const> outputs) {
  arena.seal();
  std::vector<std::uint32_t> seeds(arena.names.size());
  for (std::size_t k = 0; k < seeds.size(); ++k) seeds[k] = intern_seed(arena, static_cast<std::uint32_t>(k));

  ReverseScratch scratch;
  std::vector<std::uint32_t> const cone = cone_nodes(arena, outputs, scratch);
  std::vector<std::uint32_t> tangent(arena.nodes.size(), none);
  auto const at = [&arena](std::uint32_t node) { return Expr::at(&arena, node); };
  for (std::uint32_t const j : cone) {
    Node const node = arena.nodes[j];  // a copy: interning may move the nodes
    Expr t;
    switch (arity(node.op)) {
      case 0:
        t = node.op == Op::var ? at(seeds[node.slot]) : at(intern_constant(arena, 0.0));
        break;
      case 1:
        t = mul(unary_partial(node.op, num(1.0), at(node.a), at(j)), at(tangent[node.a]));
        break;
      case 2: {
        auto const [da, db] = binary_partials(node.op, num(1.0), at(node.a), at(node.b));
        Expr const ta = mul(da, at(tangent[node.a]));
        Expr const tb = mul(db, at(tangent[node.b]));
        t = add(ta, tb);
        break;
      }
      default: t = select_expr(at(node.a), at(tangent[node.b]), at(tangent[node.c])); break;
    }
    tangent[j] = node_of(arena, t);
  }

  std::vector<std::uint32_t> result;
  result.reserve(outputs.size());
  for (std::uint32_t const output : outputs) result.push_back(tangent[output]);
  return result;
}

namespace {

bool covers(std::optional<std::vector<HessianColoring>> const& hessians, std::span<std::uint32_t const> outputs) {
  return hessians && hessians->size() == outputs.size();
}

// The builders of the records, each in whatever arena it is given, building
// the jacobian record first where the record needs it.
void build_jacobian(Builder<double>& arena, std::span<std::uint32_t const> outputs, DerivativeRecords& records) {
  if (records.jacobian) return;
  // A gradient makes about as many nodes as the model it walks.
  arena.reserve_nodes(arena.nodes.size());
  bool const after_model = arena.nodes.size() == records.model_nodes;
  records.jacobian = build_pattern(arena, outputs);
  if (after_model) records.jacobian_end = static_cast<std::uint32_t>(arena.nodes.size());
}

void build_hessians(Builder<double>& arena, std::span<std::uint32_t const> outputs, DerivativeRecords& records) {
  // The gradient and a pass per colour, two colours being common, each about
  // the model's size: room for them all at once, before the array is large.
  if (!covers(records.hessians, outputs)) arena.reserve_nodes(3 * arena.nodes.size());
  build_jacobian(arena, outputs, records);
  if (covers(records.hessians, outputs)) return;
  std::vector<HessianColoring> built;
  built.reserve(outputs.size());
  ReverseScratch scratch;
  // Each output's gradient is its Jacobian row, the same pass's nodes.
  JacobianPattern const& jacobian = *records.jacobian;
  std::uint32_t const zero = intern_constant(arena, 0.0);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::vector<std::uint32_t> partial(arena.names.size(), zero);
    for (std::uint64_t e = jacobian.pattern.rowptr[i]; e < jacobian.pattern.rowptr[i + 1]; ++e) {
      partial[static_cast<std::size_t>(jacobian.pattern.col[e])] = jacobian.partial[e];
    }
    built.push_back(hessian_coloring(arena, outputs[i], std::move(partial), scratch));
  }
  one_form(built);
  records.hessians = std::move(built);
}

void build_hvp(Builder<double>& arena, std::span<std::uint32_t const> outputs, DerivativeRecords& records) {
  build_jacobian(arena, outputs, records);
  if (records.hvp) return;
  ReverseGradient g = reverse_gradient(arena, outputs.front());
  std::uint32_t const s = node_of(arena, seed_dot(arena, g.partial));
  std::vector<std::uint32_t> product = reverse_gradient(arena, s).partial;
  records.hvp = HvpRecord{.value = g.output, .partial = std::move(g.partial), .product = std::move(product)};
}

void build_vjp(Builder<double>& arena, std::span<std::uint32_t const> outputs, DerivativeRecords& records) {
  if (records.vjp) return;
  std::uint32_t const s = node_of(arena, seed_dot(arena, outputs));
  records.vjp = ProductRecord{.value = {outputs.begin(), outputs.end()}, .product = reverse_gradient(arena, s).partial};
}

void build_jvp(Builder<double>& arena, std::span<std::uint32_t const> outputs, DerivativeRecords& records) {
  if (records.jvp) return;
  records.jvp = ProductRecord{.value = {outputs.begin(), outputs.end()}, .product = forward_tangents(arena, outputs)};
}

// A sealed arena holding the first `model_nodes` nodes of `arena`, at the same indices.
Builder<double> model_only(Builder<double> const& arena, std::uint32_t model_nodes) {
  Builder<double> model;
  model.names = arena.names;
  model.symbol_nodes = arena.symbol_nodes;
  model.seal();
  model.nodes.reserve(model_nodes);
  for (std::uint32_t i = 0; i < model_nodes; ++i) model.intern(arena.nodes[i]);
  return model;
}

// Adds the nodes `alone` holds beyond the model to `arena`, operands mapped
// but in their order; returns where each node of `alone` now is.
std::vector<std::uint32_t> merge(Builder<double>& arena, Builder<double> const& alone, std::uint32_t model_nodes) {
  std::vector<std::uint32_t> moved(alone.nodes.size());
  for (std::uint32_t i = 0; i < model_nodes; ++i) moved[i] = i;
  for (std::size_t i = model_nodes; i < alone.nodes.size(); ++i) {
    Node node = alone.nodes[i];
    for (std::uint32_t* operand : {&node.a, &node.b, &node.c}) {
      if (*operand != none) *operand = moved[*operand];
    }
    moved[i] = arena.intern(node);
  }
  return moved;
}

void move_nodes(std::vector<std::uint32_t> const& moved, std::uint32_t& node) {
  if (node != none) node = moved[node];
}

void move_nodes(std::vector<std::uint32_t> const& moved, std::vector<std::uint32_t>& nodes) {
  for (std::uint32_t& node : nodes) move_nodes(moved, node);
}

// Each record built alone that `records` lacks, moved into it.
void adopt_records(std::vector<std::uint32_t> const& moved, DerivativeRecords& built, DerivativeRecords& records,
                   std::span<std::uint32_t const> outputs) {
  if (built.jacobian && !records.jacobian) {
    JacobianPattern& j = *built.jacobian;
    move_nodes(moved, j.value);
    move_nodes(moved, j.partial);
    move_nodes(moved, j.zero);
    records.jacobian = std::move(built.jacobian);
  }
  if (built.hessians && !covers(records.hessians, outputs)) {
    for (HessianColoring& h : *built.hessians) {
      move_nodes(moved, h.value);
      move_nodes(moved, h.partial);
      move_nodes(moved, h.compressed);
      move_nodes(moved, h.zero);
    }
    records.hessians = std::move(built.hessians);
  }
  if (built.hvp && !records.hvp) {
    move_nodes(moved, built.hvp->value);
    move_nodes(moved, built.hvp->partial);
    move_nodes(moved, built.hvp->product);
    records.hvp = std::move(built.hvp);
  }
  for (auto [from, to] : {std::pair{&built.vjp, &records.vjp}, std::pair{&built.jvp, &records.jvp}}) {
    if (!*from || *to) continue;
    move_nodes(moved, (*from)->value);
    move_nodes(moved, (*from)->product);
    *to = std::move(*from);
  }
}

// Runs `build` as if the arena held only the model (see DerivativeRecords).
// An arena that holds only the model is built in directly: the same nodes.
void build_alone(Builder<double>& arena, std::span<std::uint32_t const> outputs, DerivativeRecords& records,
                 void (*build)(Builder<double>&, std::span<std::uint32_t const>, DerivativeRecords&)) {
  std::uint32_t const model_nodes = records.model_nodes;
  if (model_nodes == none || arena.nodes.size() <= model_nodes) return build(arena, outputs, records);
  Builder<double> alone = model_only(arena, model_nodes);
  DerivativeRecords built;
  built.model_nodes = model_nodes;
  build(alone, outputs, built);
  adopt_records(merge(arena, alone, model_nodes), built, records, outputs);
}

// For builders that start with the jacobian record: an arena holding the model
// and then that record's nodes alone holds what an arena of their own would
// once it had built that record, so they build in it directly, the same nodes.
void build_after_jacobian(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                          DerivativeRecords& records,
                          void (*build)(Builder<double>&, std::span<std::uint32_t const>, DerivativeRecords&)) {
  if (arena.nodes.size() == records.jacobian_end) return build(arena, outputs, records);
  build_alone(arena, outputs, records, build);
}

HvpRecord const& hvp_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                            DerivativeRecords& records) {
  if (!records.hvp) build_after_jacobian(arena, outputs, records, build_hvp);
  return *records.hvp;
}

ProductRecord const& vjp_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                                DerivativeRecords& records) {
  if (!records.vjp) build_alone(arena, outputs, records, build_vjp);
  return *records.vjp;
}

ProductRecord const& jvp_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                                DerivativeRecords& records) {
  if (!records.jvp) build_alone(arena, outputs, records, build_jvp);
  return *records.jvp;
}

}  // namespace

JacobianPattern const& jacobian_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                                       DerivativeRecords& records) {
  if (!records.jacobian) build_alone(arena, outputs, records, build_jacobian);
  return *records.jacobian;
}

std::vector<HessianColoring> const& hessians_record(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                                                    DerivativeRecords& records) {
  if (!covers(records.hessians, outputs)) build_after_jacobian(arena, outputs, records, build_hessians);
  return *records.hessians;
}

ProgramBlocks build_blocks(Builder<double>& arena, std::span<std::uint32_t const> outputs,
                           DerivativeRecords& records, Want want) {
  ProgramBlocks program;
  auto& [values, first, second] = program.blocks;
  if (want != Want::Gradient) values.assign(outputs.begin(), outputs.end());
  auto const jacobian_shaped = [&] {
    JacobianPattern const& jacobian = jacobian_record(arena, outputs, records);
    first = jacobian.partial;
    program.pattern = jacobian.pattern;
  };
  switch (want) {
    case Want::Value: break;
    case Want::Jacobian:
    case Want::Gradient: jacobian_shaped(); break;
    case Want::Hessian: {
      jacobian_shaped();
      HessianColoring const& hessian = hessians_record(arena, outputs, records).front();
      second = hessian.compressed;
      program.coloring = hessian.coloring;
      break;
    }
    case Want::Hvp:
      jacobian_shaped();
      second = hvp_record(arena, outputs, records).product;
      break;
    case Want::Vjp: first = vjp_record(arena, outputs, records).product; break;
    case Want::Jvp: first = jvp_record(arena, outputs, records).product; break;
  }
  return program;
}

}  // namespace zuv::rt
