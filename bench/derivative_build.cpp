// How long building symbolic derivatives takes as models grow: the gradient
// (the Jacobian record), the compressed Hessian and the Hessian want's Graph
// of three sparse models (block diagonal, tridiagonal, arrowhead) with 1,000
// to 100,000 symbols, or the sizes given. Building should grow about linearly
// with n. The block-diagonal model is built twice: in a loop, scalar by
// scalar, and as an array trace builds it, one operation over all elements
// at a time and then a balanced sum.
//
//   derivative_build [rosenbrock|rosenbrock-arrays|chained|arwhead] [n ...]
//
// Prints a Markdown table: CPU milliseconds per phase and the arena's node count
// after each. The Hessian phase includes its pattern and colouring, which are
// also timed on their own afterwards.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "libzuv/color/color.h"
#include "zuv/rt/array.h"
#include "zuv/rt/bulk.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/expr.h"
#include "zuv/rt/hessian.h"

namespace {

using namespace zuv::rt;

Expr num(double v) { return Expr::number(v); }
Expr add(Expr p, Expr q) { return binary_expr(Op::add, p, q); }
Expr mul(Expr p, Expr q) { return binary_expr(Op::mul, p, q); }
Expr sub(Expr p, Expr q) { return subtract_expr(p, q); }
Expr pow(Expr p, double q) { return binary_expr(Op::pow, p, num(q)); }

std::vector<Expr> symbols(Builder<double>& arena, std::size_t n) {
  std::vector<Expr> x;
  x.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "x%07zu", i);
    x.push_back(Expr::at(&arena, arena.intern_symbol(name)));
  }
  return x;
}

// Sum over pairs of 100 (x[2i+1] - x[2i]^2)^2 + (1 - x[2i])^2: 2x2 blocks.
Expr extended_rosenbrock(std::vector<Expr> const& x) {
  Expr f = num(0.0);
  for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
    Expr const bend = mul(num(100.0), pow(sub(x[i + 1], pow(x[i], 2.0)), 2.0));
    f = add(f, add(bend, pow(sub(num(1.0), x[i]), 2.0)));
  }
  return f;
}

// The same terms, each operation applied to every pair before the next, in
// the order NumPy evaluates 100 (b - a^2)^2 + (1 - a)^2 over a = x[0::2] and
// b = x[1::2]; then their balanced sum tree.
Expr extended_rosenbrock_arrays(std::vector<Expr> const& x) {
  std::size_t const pairs = x.size() / 2;
  auto layer = [&](auto term) {
    std::vector<Expr> out;
    out.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) out.push_back(term(i));
    return out;
  };
  std::vector<Expr> const square = layer([&](std::size_t i) { return pow(x[2 * i], 2.0); });
  std::vector<Expr> const gap = layer([&](std::size_t i) { return sub(x[2 * i + 1], square[i]); });
  std::vector<Expr> const gap_squared = layer([&](std::size_t i) { return pow(gap[i], 2.0); });
  std::vector<Expr> const bend = layer([&](std::size_t i) { return mul(num(100.0), gap_squared[i]); });
  std::vector<Expr> const offset = layer([&](std::size_t i) { return sub(num(1.0), x[2 * i]); });
  std::vector<Expr> const offset_squared = layer([&](std::size_t i) { return pow(offset[i], 2.0); });
  std::vector<Expr> const terms = layer([&](std::size_t i) { return add(bend[i], offset_squared[i]); });
  Builder<double>& arena = *x.front().arena;
  Bulk bulk(arena);
  std::vector<Term> leaves;
  leaves.reserve(pairs);
  for (Expr const& t : terms) leaves.push_back(Term::at(t.node));
  bulk.output(tree(bulk, Op::add, leaves));
  return Expr::at(&arena, bulk.run().front());
}

// Sum of (x[i] - 1)^2 + sin(x[i] x[i+1]) + 0.5 (x[i+1] - x[i])^4: tridiagonal.
Expr chained(std::vector<Expr> const& x) {
  Expr f = num(0.0);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    Expr const square = pow(sub(x[i], num(1.0)), 2.0);
    Expr const wave = unary_expr(Op::sin, mul(x[i], x[i + 1]));
    Expr const quartic = mul(num(0.5), pow(sub(x[i + 1], x[i]), 4.0));
    f = add(f, add(add(square, wave), quartic));
  }
  return f;
}

// Sum of (x[i]^2 + x[n-1]^2)^2 - 4 x[i] + 3: an arrowhead, one dense row and column.
Expr arwhead(std::vector<Expr> const& x) {
  Expr const last = pow(x.back(), 2.0);
  Expr f = num(0.0);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    Expr const square = pow(add(pow(x[i], 2.0), last), 2.0);
    f = add(f, add(sub(square, mul(num(4.0), x[i])), num(3.0)));
  }
  return f;
}

// CPU time: on a shared machine the wall clock counts other people's work too.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double since(double start) { return cpu_ms() - start; }

void run(char const* name, std::function<Expr(std::vector<Expr> const&)> const& model, std::size_t n) {
  Builder<double> arena;
  auto start = cpu_ms();
  std::vector<std::uint32_t> const outputs{node_of(arena, model(symbols(arena, n)))};
  double const trace_ms = since(start);
  std::size_t const model_nodes = arena.nodes.size();

  DerivativeRecords records;
  start = cpu_ms();
  build_blocks(arena, outputs, records, Want::Gradient);
  double const gradient_ms = since(start);
  std::size_t const gradient_nodes = arena.nodes.size();

  start = cpu_ms();
  ProgramBlocks program = build_blocks(arena, outputs, records, Want::Hessian);
  double const hessian_ms = since(start);
  HessianColoring const& hessian = records.hessians->front();

  start = cpu_ms();
  Graph<double> const graph = make_graph(arena, std::move(program.blocks), std::move(program.coloring),
                                         std::move(program.pattern), true);
  double const graph_ms = since(start);

  start = cpu_ms();
  HessianPattern const pattern = hessian_pattern(arena, outputs[0]);
  double const pattern_ms = since(start);
  // The colouring the record holds: a distance-2 one on a dense row needs n colours and n^2 cells.
  start = cpu_ms();
  if (hessian.starred()) {
    star_color(pattern);
  } else {
    color_columns(pattern);
  }
  double const color_ms = since(start);

  std::printf("| %s | %zu | %.1f | %zu | %.1f | %zu | %.1f | %zu | %zu | %zu | %.1f | %zu | %.1f | %.1f |\n", name,
              n, trace_ms, model_nodes, gradient_ms, gradient_nodes, hessian_ms, arena.nodes.size(),
              hessian_colors(hessian), hessian.compressed.size(), graph_ms, graph.instructions.size(), pattern_ms,
              color_ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000, 10000, 100000};
  std::string only;
  int first = 1;
  if (argc > 1 && (argv[1][0] < '0' || argv[1][0] > '9')) only = argv[first++];
  if (argc > first) {
    sizes.clear();
    for (int i = first; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  std::printf("| model | n | trace ms | nodes | gradient ms | nodes | Hessian ms | nodes | colours | entries | "
              "graph ms | instructions | pattern ms | colouring ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::pair<char const*, Expr (*)(std::vector<Expr> const&)> const models[] = {
      {"rosenbrock", extended_rosenbrock},
      {"rosenbrock-arrays", extended_rosenbrock_arrays},
      {"chained", chained},
      {"arwhead", arwhead}};
  for (auto const& [name, model] : models) {
    if (only.empty() || only == name) {
      for (std::size_t n : sizes) run(name, model, n);
    }
  }
}
