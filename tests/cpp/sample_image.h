// Graph images of a small real model, built through the arena, the value
// operations and the derivative builders as an equation would build them:
// four symbols named out of order, outputs over most operation kinds (a NaN
// and a -0.0 constant among the nodes, one constant output with an empty
// Jacobian row), and every derivative record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "zuv/io/graph_image.h"
#include "zuv/jit/retained.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/make_graph.h"

namespace zuv::io::testing {

struct SampleModel {
  rt::Builder<double> arena;
  std::vector<std::uint32_t> outputs;
  rt::DerivativeRecords records;
  std::uint32_t model_nodes = 0;
};

inline void build_sample(SampleModel& model) {
  using rt::Expr;
  using rt::Op;
  rt::Builder<double>& arena = model.arena;
  auto const sym = [&arena](char const* name) { return Expr::at(&arena, arena.intern_symbol(name)); };
  auto const un = [](Op op, Expr x) { return rt::unary_expr(op, x); };
  auto const bin = [](Op op, Expr x, Expr y) { return rt::binary_expr(op, x, y); };
  auto const num = [](double v) { return Expr::number(v); };
  Expr const y = sym("y");
  Expr const x = sym("x");
  Expr const z = sym("z");
  Expr const w = sym("w");
  Expr const f0 = bin(Op::add, bin(Op::mul, un(Op::sin, x), y), bin(Op::div, un(Op::exp, z), x));
  Expr const f1 = rt::subtract_expr(bin(Op::add, bin(Op::pow, x, y), bin(Op::max, y, z)),
                                    bin(Op::hypot, x, num(0.5)));
  Expr const f2 = bin(Op::add,
                      rt::select_expr(bin(Op::lt, x, y), bin(Op::mul, x, x), bin(Op::atan2, z, y)),
                      bin(Op::mul, un(Op::erf, y), un(Op::sqrt, un(Op::abs, bin(Op::min, w, num(-0.0))))));
  Expr const f3 = bin(Op::add, bin(Op::le, x, num(std::numeric_limits<double>::quiet_NaN())), un(Op::cbrt, z));
  for (Expr const f : {f0, f1, f2, f3, num(2.5)}) model.outputs.push_back(rt::node_of(arena, f));
  model.model_nodes = static_cast<std::uint32_t>(arena.nodes.size());
}

// A model whose first output is an arrowhead over six symbols, star-coloured
// in two colours where a distance-2 colouring needs six, beside two outputs
// whose distance-2 records are kept in the star form with it: what `save`
// writes in format 4.
inline void build_star_sample(SampleModel& model) {
  using rt::Expr;
  using rt::Op;
  rt::Builder<double>& arena = model.arena;
  std::vector<Expr> x;
  for (char const* name : {"a", "b", "c", "d", "e", "f"}) x.push_back(Expr::at(&arena, arena.intern_symbol(name)));
  auto const bin = [](Op op, Expr p, Expr q) { return rt::binary_expr(op, p, q); };
  Expr const last = bin(Op::mul, x[5], x[5]);
  Expr arrow = Expr::number(0.0);
  for (std::size_t i = 0; i < 5; ++i) {
    Expr const inner = bin(Op::add, bin(Op::mul, x[i], x[i]), last);
    arrow = bin(Op::add, arrow, bin(Op::mul, inner, inner));
  }
  Expr const chain = bin(Op::add, bin(Op::mul, x[0], x[1]), rt::unary_expr(Op::sin, x[2]));
  for (Expr const f : {arrow, chain, bin(Op::div, x[3], x[4])}) model.outputs.push_back(rt::node_of(arena, f));
  model.model_nodes = static_cast<std::uint32_t>(arena.nodes.size());
}

// What `save` writes: jacobian and hessians built, the other records unset.
inline GraphImage saved_image(SampleModel& model) {
  return make_image(model.arena, model.outputs, model.records, {}, model.model_nodes, {});
}

// Every field away from its default: all five records, options, two objects.
inline GraphImage full_image(SampleModel& model) {
  for (rt::Want const want : {rt::Want::Hvp, rt::Want::Vjp, rt::Want::Jvp}) {
    rt::build_blocks(model.arena, model.outputs, model.records, want);
  }
  rt::ProgramBlocks jacobian = rt::build_blocks(model.arena, model.outputs, model.records, rt::Want::Jacobian);
  rt::Graph<double> const program = rt::make_graph(model.arena, std::move(jacobian.blocks), std::move(jacobian.coloring),
                                                   std::move(jacobian.pattern), true);

  jit::Options options;
  options.backend = jit::Backend::COMPILE;
  options.points = 7;
  options.codegen = {.lanes = {4}, .opt_level = jit::Level::O2, .codegen_level = jit::Level::O3, .slp = true,
                     .loop_vectorize = true, .veclib = jit::VecLib::LIBMVEC, .contract = false, .stated = {}};
  options.warm_points = 12345;
  options.hot_points = (std::uint64_t{1} << 40) + 3;
  options.time_passes = true;
  options.retain_object = false;
  options.cache_dir = "kept in memory only";
  options.device = "neither";

  jit::RetainedObject kernel;
  kernel.want = 1;
  kernel.symbol = "zuv_kernel_1.mac";
  kernel.host = "x86_64|znver3|+avx2|19.1";
  kernel.digest = jit::graph_digest(program);
  kernel.codegen = options.codegen;
  for (int b = 0; b < 300; ++b) kernel.code.push_back(static_cast<std::byte>(b));
  jit::RetainedObject gradient;
  gradient.want = 6;
  std::vector<jit::RetainedObject> objects{kernel, gradient};

  GraphImage image = make_image(model.arena, model.outputs, model.records, options, model.model_nodes,
                                std::move(objects));
  image.hvp = *model.records.hvp;
  image.vjp = *model.records.vjp;
  image.jvp = *model.records.jvp;
  return image;
}

}  // namespace zuv::io::testing
