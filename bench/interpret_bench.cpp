// The batched interpreter against the scalar one, point by point, on three
// models. Prints a Markdown table of per-point times from one run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "zuv/rt/interpret.h"
#include "zuv/rt/interpret_batch.h"
#include "zuv/rt/make_graph.h"

namespace {

using namespace zuv::rt;

constexpr std::size_t point_count = 10000;
constexpr int repeats = 25;

// An arena with the ids of the nodes to evaluate. The helpers return node ids that are valid only
// in this arena, and a build function must fill `outputs` before `measure` makes the graph.
struct Model {
  char const* name;
  Builder<double> arena;
  std::vector<std::uint32_t> outputs;

  // Operands left at `none` are absent, so one helper serves unary, binary and three-operand
  // nodes.
  std::uint32_t op(Op o, std::uint32_t a, std::uint32_t b = none, std::uint32_t c = none) {
    return arena.intern(Node{.op = o, .a = a, .b = b, .c = c});
  }
  std::uint32_t constant(double v) { return arena.intern(Node{.op = Op::constant, .value = v}); }
  // Written as a + (-b), so a subtraction asks the arena for two nodes, a negation and an
  // addition.
  std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return op(Op::add, a, op(Op::neg, b)); }
  std::vector<std::uint32_t> symbols(std::size_t count) {
    std::vector<std::uint32_t> nodes;
    for (std::size_t i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "x%04zu", i);  // zero-padded, so slot order is creation order
      nodes.push_back(arena.intern_symbol(name));
    }
    return nodes;
  }
};

// Robertson's stiff chemistry: three species, three rates.
void robertson(Model& m) {
  auto const s = m.symbols(3);
  std::uint32_t const a = s[0], b = s[1], c = s[2];
  std::uint32_t const slow = m.op(Op::mul, m.constant(0.04), a);
  std::uint32_t const fast = m.op(Op::mul, m.constant(1e4), m.op(Op::mul, b, c));
  std::uint32_t const square = m.op(Op::mul, m.constant(3e7), m.op(Op::mul, b, b));
  // The three rates are -slow + fast, slow - fast - square and square, which add up to zero.
  // `slow`, `fast` and `square` are built once and shared between the outputs.
  m.outputs = {m.op(Op::add, m.op(Op::neg, slow), fast), m.sub(m.sub(slow, fast), square), square};
}

// Extended Rosenbrock: sum of 100 (x[2i+1] - x[2i]^2)^2 + (1 - x[2i])^2.
void rosenbrock(Model& m) {
  auto const x = m.symbols(100);
  // The terms are chained one after another rather than summed as a balanced tree, so each
  // addition depends on the one before it.
  std::uint32_t sum = m.constant(0.0);
  for (std::size_t i = 0; i < 50; ++i) {
    std::uint32_t const t = m.sub(x[2 * i + 1], m.op(Op::mul, x[2 * i], x[2 * i]));
    std::uint32_t const u = m.sub(m.constant(1.0), x[2 * i]);
    std::uint32_t const term =
        m.op(Op::add, m.op(Op::mul, m.constant(100.0), m.op(Op::mul, t, t)), m.op(Op::mul, u, u));
    sum = m.op(Op::add, sum, term);
  }
  m.outputs = {sum};
}

// About a thousand instructions: sums of small terms over 20 symbols, mostly
// arithmetic with the usual share of functions, comparisons and selects.
void mixed(Model& m) {
  auto const s = m.symbols(20);
  // The fixed seed repeats the model from run to run of one build. Where a term calls
  // `coefficient` twice within one expression, C++ leaves open which call draws first, so another
  // compiler may build a different model.
  std::mt19937_64 rng(1);
  auto pick = [&] { return s[rng() % s.size()]; };
  auto coefficient = [&] { return m.constant(std::uniform_real_distribution<double>(-3.0, 3.0)(rng)); };
  auto add = [&](std::uint32_t a, std::uint32_t b) { return m.op(Op::add, a, b); };
  auto mul = [&](std::uint32_t a, std::uint32_t b) { return m.op(Op::mul, a, b); };
  std::vector<std::uint32_t> sums(10, m.constant(0.0));
  // The limit counts everything in the arena, symbols and constants included, and not terms. It is
  // tested between terms, so the last one may carry the arena a few nodes past 1100.
  for (std::size_t n = 0; m.arena.nodes.size() < 1100; ++n) {
    std::uint32_t const x = pick(), y = pick(), z = pick();
    std::uint32_t term = 0;
    switch (rng() % 10) {
      case 0: term = add(mul(coefficient(), mul(x, y)), mul(coefficient(), z)); break;
      case 1: term = mul(m.op(Op::sin, x), m.op(Op::cos, y)); break;
      case 2: term = m.op(Op::exp, m.op(Op::neg, mul(x, y))); break;
      case 3: term = m.op(Op::log, add(m.constant(1.0), mul(x, x))); break;
      case 4: term = m.op(Op::sqrt, add(mul(x, x), mul(y, y))); break;
      case 5: term = m.op(Op::div, x, add(m.constant(1.0), mul(y, z))); break;
      case 6: term = m.sub(m.op(Op::max, x, y), m.op(Op::min, y, z)); break;
      case 7: term = m.op(Op::select, m.op(Op::lt, x, y), mul(x, y), add(x, z)); break;
      case 8: term = mul(coefficient(), mul(add(x, coefficient()), add(y, z))); break;
      default: term = m.op(Op::div, m.sub(x, y), add(mul(z, z), m.constant(2.0))); break;
    }
    // Terms are dealt out in turn: terms 0, 10, 20 and so on go to the first sum, terms 1, 11, 21
    // to the second.
    std::uint32_t& sum = sums[n % sums.size()];
    sum = add(sum, term);
  }
  m.outputs = sums;
}

template <class F>
double seconds(F run) {
  auto const start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Compares exactly, with no tolerance. NaN is unequal even to itself, so two NaNs at the same
// place are accepted by an explicit test. The loops take their bounds from `x`, so `y` must have
// at least the same shape.
bool same_results(std::vector<std::vector<double>> const& x, std::vector<std::vector<double>> const& y) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    for (std::size_t j = 0; j < x[i].size(); ++j) {
      if (x[i][j] != y[i][j] && !(std::isnan(x[i][j]) && std::isnan(y[i][j]))) return false;
    }
  }
  return true;
}

void measure(void (*build)(Model&), char const* name) {
  Model m{name, {}, {}};
  build(m);
  Graph<double> const graph = make_graph(m.arena, {m.outputs, {}, {}}, {}, {}, true);

  std::mt19937_64 rng(3);
  // Stored by input and then by point: `inputs[i][j]` is input i at point j.
  std::vector<std::vector<double>> inputs(graph.input_count(), std::vector<double>(point_count));
  for (auto& column : inputs) {
    // Every draw is at least 0.5, which keeps the divisors and the arguments of log and sqrt in
    // the mixed model positive.
    for (double& v : column) v = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
  }
  std::vector<double const*> input_columns;
  for (auto const& column : inputs) input_columns.push_back(column.data());

  // The columns get their final size before their addresses are taken, since a later resize could
  // move them. Addresses are appended without clearing `pointers`, so each pair of vectors is
  // meant for one call.
  auto outputs_for = [&](std::vector<std::vector<double>>& columns, std::vector<double*>& pointers) {
    columns.assign(m.outputs.size(), std::vector<double>(point_count));
    for (auto& column : columns) pointers.push_back(column.data());
    return OutputBlocks{pointers, {}, {}};
  };
  // The two interpreters write to separate buffers, so both sets of results are still there to
  // compare after the timing.
  std::vector<std::vector<double>> one_columns, batch_columns;
  std::vector<double*> one_pointers, batch_pointers;
  OutputBlocks const one_out = outputs_for(one_columns, one_pointers);
  OutputBlocks const batch_out = outputs_for(batch_columns, batch_pointers);

  // Alternating runs, the best of each, so that load from elsewhere falls on both alike.
  double one = 1e30, batch = 1e30;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    // One timing covers the whole loop over the points, call overhead included, because a single
    // point is too short to time by itself.
    one = std::min(one, seconds([&] {
      for (std::size_t j = 0; j < point_count; ++j) interpret_point(graph, input_columns, one_out, j);
    }));
    batch = std::min(batch, seconds([&] { interpret_batch(graph, input_columns, batch_out, point_count); }));
  }
  // Checks what the last repeat left in the buffers. A difference marks the table row but does not
  // stop the program or change its exit status.
  char const* const check = same_results(one_columns, batch_columns) ? "" : " results differ!";
  // Seconds for all points become nanoseconds per point: 0.001 s over 10,000 points prints as 100.
  // A last ratio above 1 means the batched interpreter was faster.
  std::printf("| %s | %zu | %.1f | %.1f | %.2f |%s\n", name, graph.instructions.size(), one / point_count * 1e9,
              batch / point_count * 1e9, one / batch, check);
}

}  // namespace

int main() {
  std::printf("%zu points, best of %d runs\n\n", point_count, repeats);
  std::printf("| model | instructions | interpret_one (ns/point) | interpret_batch (ns/point) | one / batch |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  measure(robertson, "Robertson, 3 symbols");
  measure(rosenbrock, "extended Rosenbrock, 100 symbols");
  measure(mixed, "mixed model, 20 symbols");
}
