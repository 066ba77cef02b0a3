// Where handing a block to the pool starts to pay: a many-point call cut in
// two blocks and run on two threads, against the same points on the caller
// alone, for growing work per block (in instruction-points, the unit of the
// pool's block threshold: program instructions, inputs and results, times
// points). Work comes from real programs through the kernel and through the
// batched interpreter, since what a block costs per instruction-point differs
// between them. Interleaved calls, medians; prints a Markdown table.
//
//   parallel_blocks [calls]
//
// On a machine others load, a woken worker waits for a core and the table
// shows that wait, not the hand-over: `chrt -f 10 parallel_blocks` (as root)
// lets the pool's threads take a core the moment they wake.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "libzuv/jit/compiler.h"
#include "zuv/rt/interpret_batch.h"
#include "zuv/rt/make_graph.h"
#include "zuv/rt/parallel.h"

namespace {

using namespace zuv;
using rt::Op;

struct Model {
  char const* name;
  rt::Builder<double> arena;
  std::vector<std::uint32_t> outputs;

  std::uint32_t op(Op o, std::uint32_t a, std::uint32_t b = rt::none) {
    return arena.intern(rt::Node{.op = o, .a = a, .b = b});
  }
  std::uint32_t constant(double v) { return arena.intern(rt::Node{.op = Op::constant, .value = v}); }
};

// Robertson's chemistry, three outputs of plain arithmetic: the least time per instruction.
void robertson(Model& m) {
  std::uint32_t const a = m.arena.intern_symbol("y1"), b = m.arena.intern_symbol("y2"), c = m.arena.intern_symbol("y3");
  std::uint32_t const slow = m.op(Op::mul, m.constant(0.04), a);
  std::uint32_t const fast = m.op(Op::mul, m.constant(1e4), m.op(Op::mul, b, c));
  std::uint32_t const square = m.op(Op::mul, m.constant(3e7), m.op(Op::mul, b, b));
  m.outputs = {m.op(Op::add, m.op(Op::neg, slow), fast),
               m.op(Op::add, m.op(Op::add, slow, m.op(Op::neg, fast)), m.op(Op::neg, square)), square};
}

// sin(x) y + exp(z / 2) x - sqrt(y^2 + 1): calls into the C library.
void transcendental(Model& m) {
  std::uint32_t const x = m.arena.intern_symbol("x"), y = m.arena.intern_symbol("y"), z = m.arena.intern_symbol("z");
  std::uint32_t const first = m.op(Op::mul, m.op(Op::sin, x), y);
  std::uint32_t const second = m.op(Op::mul, m.op(Op::exp, m.op(Op::mul, z, m.constant(0.5))), x);
  std::uint32_t const root = m.op(Op::sqrt, m.op(Op::add, m.op(Op::mul, y, y), m.constant(1.0)));
  m.outputs = {m.op(Op::add, m.op(Op::add, first, second), m.op(Op::neg, root))};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Column storage for `count` columns of `points` values.
struct Columns {
  std::vector<std::vector<double>> values;
  std::vector<double*> pointers;
  Columns(std::size_t count, std::size_t points) : values(count, std::vector<double>(points)) {
    for (auto& column : values) pointers.push_back(column.data());
  }
};

// Evaluates points [first, last) of the columns, as evaluate_uncached's blocks do.
using Engine = void (*)(void const* context, double const* const* inputs, double* const* outputs, std::size_t points);

struct Case {
  std::size_t inputs, outputs;
  Engine engine;
  void const* context;
};

void block_of(Case const& c, std::vector<double*> const& in, std::vector<double*> const& out, std::size_t first,
              std::size_t last) {
  std::vector<double const*> block_in;
  std::vector<double*> block_out;
  for (double* column : in) block_in.push_back(column + first);
  for (double* column : out) block_out.push_back(column + first);
  c.engine(c.context, block_in.data(), block_out.data(), last - first);
}

void kernel_engine(void const* context, double const* const* inputs, double* const* outputs, std::size_t points) {
  static_cast<jit::Kernel const*>(context)->entry(inputs, outputs, nullptr, nullptr, points);
}

void interpreter_engine(void const* context, double const* const* inputs, double* const* outputs,
                        std::size_t points) {
  auto const& graph = *static_cast<rt::Graph<double> const*>(context);
  rt::interpret_batch(graph, {inputs, graph.input_count()}, {std::span<double* const>(outputs, graph.value_count), {}, {}},
                      points);
}

void rows(char const* model, char const* engine, Case const& c, std::size_t cost, int calls) {
  constexpr std::size_t grain = 64;
  for (std::size_t work = std::size_t{1} << 11; work <= std::size_t{1} << 22; work *= 2) {
    std::size_t const block = std::max<std::size_t>((work / cost + grain - 1) / grain * grain, grain);
    std::size_t const count = 2 * block;
    Columns in(c.inputs, count), out(c.outputs, count);
    std::mt19937_64 rng(1);
    for (auto& column : in.values)
      for (double& v : column) v = std::uniform_real_distribution<double>(0.1, 1.0)(rng);
    std::vector<double> one, two;
    for (int k = 0; k < calls; ++k) {
      for (std::size_t threads : {1, 2}) {
        rt::set_thread_count(threads);
        auto const start = std::chrono::steady_clock::now();
        rt::run_blocks(count, block, [&](std::size_t first, std::size_t last) {
          block_of(c, in.pointers, out.pointers, first, last);
        });
        (threads == 1 ? one : two).push_back(seconds_since(start));
      }
    }
    std::ranges::sort(one);
    std::ranges::sort(two);
    double const t1 = one[one.size() / 2], t2 = two[two.size() / 2];
    std::printf("| %s | %s | %zu | %zu | %.2f | %.1f | %.1f | %.2f |\n", model, engine, block * cost, block,
                t1 / (double(count) * double(cost)) * 1e9, t1 * 1e6, t2 * 1e6, t1 / t2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int const calls = argc > 1 ? std::atoi(argv[1]) : 101;
  auto compiler = jit::Compiler::create();
  if (!compiler) {
    std::fprintf(stderr, "no compiler: %s\n", compiler.error().message.c_str());
    return 1;
  }
  std::printf("%zu usable cores; %d interleaved calls per row, medians\n\n", rt::usable_cores(), calls);
  std::printf("| model | engine | instruction-points per block | points per block | ns per instruction-point | "
              "1 thread us | 2 threads us | ratio |\n|---|---|---:|---:|---:|---:|---:|---:|\n");
  for (auto make : {robertson, transcendental}) {
    Model m;
    make(m);
    m.name = make == robertson ? "Robertson value" : "transcendental value";
    auto const graph = std::make_shared<rt::Graph<double> const>(rt::make_graph(m.arena, {m.outputs, {}, {}}, {}, {}, true));
    std::size_t const cost = graph->instructions.size() + graph->input_count() + graph->results.size();
    auto const result = compiler->compile_async(graph, {}).get();
    if (!result) {
      std::fprintf(stderr, "compilation failed: %s\n", result.error().message.c_str());
      return 1;
    }
    jit::Kernel const kernel = *result;
    rows(m.name, "kernel", {graph->input_count(), graph->value_count, kernel_engine, &kernel}, cost, calls);
    rows(m.name, "interpreter", {graph->input_count(), graph->value_count, interpreter_engine, graph.get()}, cost, calls);
  }
  return 0;
}
