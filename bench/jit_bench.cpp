// The JIT: compile latency by program size at default options, and kernel
// throughput against the batched interpreter over a million points. Checks
// that kernels and interpreter agree, then prints Markdown tables from one run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libzuv/jit/compiler.h"
#include "zuv/rt/interpret_batch.h"
#include "zuv/rt/make_graph.h"

namespace {

using namespace zuv;
using rt::Op;

// Programs built straight into an arena: `terms` random terms of a few
// instructions each, summed into `outputs` results over `symbols` inputs.
struct Generator {
  rt::Builder<double> arena;
  std::mt19937_64 rng;
  std::vector<std::uint32_t> inputs;

  // Zero padding gives names such as v00007, so their alphabetical order is the order of creation
  // up to 100,000 symbols.
  Generator(std::size_t symbols, std::uint64_t seed) : rng(seed) {
    for (std::size_t i = 0; i < symbols; ++i) inputs.push_back(arena.intern_symbol(zuv::format("v{:05}", i)));
  }
  std::uint32_t node(Op op, std::uint32_t a, std::uint32_t b = rt::none, std::uint32_t c = rt::none) {
    return arena.intern(rt::Node{.op = op, .a = a, .b = b, .c = c});
  }
  std::uint32_t number() {
    // Constants are at least 0.1, so the divisor x * x + number and the log argument number + y *
    // y in `term` stay above zero.
    return arena.intern(rt::Node{.op = Op::constant, .value = std::uniform_real_distribution<double>(0.1, 2.0)(rng)});
  }
  std::uint32_t input() { return inputs[rng() % inputs.size()]; }

  // Mostly arithmetic, with a share of functions and branch-free choices, as
  // derivative programs of ordinary models are.
  std::uint32_t term(std::uint32_t previous, bool transcendental) {
    // `previous` is the result so far, and every case uses it in at least one operand, so repeated
    // calls build a chain of dependent terms.
    std::uint32_t const x = input(), y = previous;
    // A modulus of 5 reaches only the arithmetic cases 0 to 4. A modulus of 8 adds three with sin
    // and cos, exp or log, the "3 in 8 terms" of the latency table.
    switch (rng() % (transcendental ? 8 : 5)) {
      case 0: return node(Op::add, node(Op::mul, number(), x), y);
      case 1: return node(Op::mul, node(Op::add, x, number()), y);
      case 2: return node(Op::div, node(Op::add, x, y), node(Op::add, node(Op::mul, x, x), number()));
      case 3: return node(Op::max, node(Op::mul, x, y), node(Op::neg, y));
      case 4: return node(Op::select, node(Op::lt, x, y), node(Op::add, x, y), node(Op::mul, x, number()));
      case 5: return node(Op::mul, node(Op::sin, x), node(Op::cos, y));
      // The exponent is never positive, so the result cannot exceed 1 however large x * y becomes.
      case 6: return node(Op::exp, node(Op::neg, node(Op::abs, node(Op::mul, x, y))));
      default: return node(Op::log, node(Op::add, number(), node(Op::mul, y, y)));
    }
  }

  std::shared_ptr<rt::Graph<double> const> program(std::size_t instructions, std::size_t outputs,
                                                   bool transcendental) {
    // Each output starts as a random input and is then extended by one term at a time.
    std::vector<std::uint32_t> results(outputs);
    for (auto& result : results) result = input();
    std::size_t k = 0;
    std::size_t step = instructions / 8;
    // Grow until the instruction list reaches the size asked for, in ever smaller steps.
    while (true) {
      // `k` carries on from one growth step to the next, so the terms stay evenly spread over the
      // outputs. With 8 outputs, terms 0, 8 and 16 all extend the first.
      for (std::size_t i = 0; i < step; ++i, ++k) results[k % outputs] = term(results[k % outputs], transcendental);
      rt::Graph<double> built = rt::make_graph(arena, {results, {}, {}}, {}, {}, true);
      // The graph returned has at least the number of instructions asked for, and may have a few
      // more from the last terms.
      if (built.instructions.size() >= instructions)
        return std::make_shared<rt::Graph<double> const>(std::move(built));
      // A term creates at most five nodes, so adding a sixth of the gap in terms tends to stop
      // short of the target. With 1000 asked for and 400 built, the next step is 100 terms. The
      // minimum of 1 keeps the loop moving once the gap is below six.
      step = std::max<std::size_t>(1, (instructions - built.instructions.size()) / 6);
    }
  }
};

template <class F>
double seconds(F&& run) {
  auto const start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

jit::Kernel compile(jit::Compiler& compiler, std::shared_ptr<rt::Graph<double> const> const& graph,
                    jit::Options const& options) {
  // `get` waits for the asynchronous job, so a caller timing this function measures the
  // compilation through to its result.
  auto const result = compiler.compile_async(graph, options).get();
  if (!result) {
    std::fprintf(stderr, "compilation failed: %s\n", result.error().message.c_str());
    // A failure ends the whole program, so no table row is ever printed for a kernel that did not
    // compile.
    std::exit(1);
  }
  return *result;
}

void latency(jit::Compiler& compiler) {
  std::printf("## Compile latency (default options: IR O3, codegen O1, %u lanes)\n\n", compiler.native_lanes());
  std::printf("| instructions | transcendental share | compile ms (median) | runs |\n|---:|---|---:|---:|\n");
  for (std::size_t size : {100, 1000, 10000}) {
    for (bool transcendental : {false, true}) {
      // The number of symbols grows with the program: 7 for 100 instructions, 52 for 1000, 502 for
      // 10,000. The size is also the seed, so each program can be reproduced.
      Generator generator(size / 20 + 2, size);
      auto const graph = generator.program(size, 8, transcendental);
      // Both counts are odd, so the element at half the size of the sorted list is the true
      // median: index 3 of 7, or 1 of 3.
      int const runs = size >= 10000 ? 3 : 7;
      std::vector<double> times;
      for (int run = 0; run < runs; ++run) times.push_back(seconds([&] { compile(compiler, graph, {}); }));
      std::sort(times.begin(), times.end());
      std::printf("| %zu | %s | %.1f | %d |\n", graph->instructions.size(), transcendental ? "3 in 8 terms" : "none",
                  1e3 * times[times.size() / 2], runs);
    }
  }
  std::printf("\n");
}

// Owns the columns and the array of their addresses that interpreter and kernel take. A copy of
// the object would still carry pointers into the original's columns, so pass it by reference.
struct Columns {
  std::vector<std::vector<double>> values;
  std::vector<double*> pointers;
  Columns(std::size_t count, std::size_t points) : values(count, std::vector<double>(points)) {
    for (auto& column : values) pointers.push_back(column.data());
  }
};

void throughput(jit::Compiler& compiler) {
  constexpr std::size_t points = 1000000;
  std::printf("## Kernel throughput over %zu points (ns per point, best of 3)\n\n", points);
  std::printf("| model | instructions | interpret_batch | kernel, 1 lane | kernel, %u lanes | batch / kernel | "
              "kernel, %u lanes, libmvec |\n",
              compiler.native_lanes(), compiler.native_lanes());
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  struct Case {
    char const* name;
    std::size_t symbols, instructions, outputs;
    bool transcendental;
  };
  for (Case const c : {Case{"arithmetic, 4 inputs", 4, 60, 2, false}, Case{"arithmetic, 40 inputs", 40, 1000, 8, false},
                       Case{"with sin/cos/exp/log, 10 inputs", 10, 300, 4, true}}) {
    Generator generator(c.symbols, 7);
    auto const graph = generator.program(c.instructions, c.outputs, c.transcendental);
    Columns inputs(graph->input_count(), points);
    std::mt19937_64 rng(5);
    for (auto& column : inputs.values)
      for (double& v : column) v = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
    // The interpreter and the kernels take pointers to const data, so the mutable column pointers
    // are converted once here, outside the timing.
    std::vector<double const*> in(inputs.pointers.begin(), inputs.pointers.end());
    Columns expected(graph->value_count, points), actual(graph->value_count, points);

    // Converts the fastest of three runs to nanoseconds per point: 0.02 s over a million points
    // gives 20.
    auto best = [&](auto&& run) {
      double time = 1e9;
      for (int i = 0; i < 3; ++i) time = std::min(time, seconds(run));
      return 1e9 * time / points;
    };
    // Besides the time, this leaves the reference results in `expected`, so it has to run before
    // the kernels are checked against them.
    double const batch = best([&] {
      rt::interpret_batch(*graph, in, {std::span<double* const>(expected.pointers), {}, {}}, points);
    });
    std::vector<double> per_lane;
    // The order matters, because the table reads `per_lane` by position: one lane, native lanes,
    // then the libmvec run. The 0 also serves as the marker for that last run in the tests below.
    for (unsigned lanes : {1u, compiler.native_lanes(), 0u}) {
      jit::Options options;
      options.codegen.lanes.width_ = lanes;
      // Last: glibc's vector functions, which may differ by a few ulps, so unchecked.
      if (lanes == 0) options.codegen.veclib = jit::VecLib::LIBMVEC;
      jit::Kernel const kernel = compile(compiler, graph, options);
      per_lane.push_back(best([&] { kernel.entry(in.data(), actual.pointers.data(), nullptr, nullptr, points); }));
      if (lanes == 0) continue;
      // Results must match exactly, with NaN on both sides taken as equal. `actual` is reused by
      // every kernel, so the check has to come before the next one overwrites it.
      for (std::size_t r = 0; r < expected.values.size(); ++r)
        for (std::size_t j = 0; j < points; ++j)
          if (expected.values[r][j] != actual.values[r][j] &&
              !(std::isnan(expected.values[r][j]) && std::isnan(actual.values[r][j]))) {
            std::fprintf(stderr, "%s: kernel and interpreter disagree\n", c.name);
            // A disagreement exits before this model's row is printed, so a printed row means both
            // checked kernels matched the interpreter at every point.
            std::exit(1);
          }
    }
    // The ratio compares the interpreter with the native-lane kernel, and above 1 the kernel is
    // faster. The libmvec time stands apart, with no ratio and no check of its results.
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f | %.1f |\n", c.name, graph->instructions.size(), batch,
                per_lane[0], per_lane[1], batch / per_lane[1], per_lane[2]);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  auto compiler = jit::Compiler::create();
  // Creation can fail, and the compiler may only be dereferenced after this test. Both benchmarks
  // then share the one instance.
  if (!compiler) {
    std::fprintf(stderr, "no compiler: %s\n", compiler.error().message.c_str());
    return 1;
  }
  std::printf("Host: %s\n\n", std::string(compiler->host_identity()).c_str());
  latency(*compiler);
  throughput(*compiler);
}
