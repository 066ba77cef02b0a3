/*
 * Tests that cached, uncached and compiled evaluation agree with interpreting a program from
 * scratch. program_of wraps a random graph, fresh interprets it in full for the expected results,
 * and cached sends a point through evaluate_cached with an entry and an index that the caller
 * keeps between calls. Since that state carries over, the order of calls in a test decides whether
 * a call hits, updates or starts over. The remaining tests cover column counts, sharing between
 * threads, and the slot that holds a program and its kernel request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "libzuv/jit/compiler.h"
#include "random_graph.h"
#include "zuv/jit/kernel_slot.h"
#include "zuv/rt/evaluate.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/make_graph.h"

namespace zuv::rt {
namespace {

using testing::random_value;
using Program = detail::Compiled<double>;

// Comparing integers tells -0.0 from 0.0 and lets a NaN equal itself, neither of which == on
// doubles does.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

std::shared_ptr<Program const> program_of(testing::RandomProgram random) {
  auto program = std::make_shared<Program>();
  // Only the graph is set, not the kernel, so these programs are interpreted.
  program->graph = std::make_shared<Graph<double> const>(make_graph(random.arena, std::move(random.blocks), {}, {}, true));
  return program;
}

// One point: an input column per value, and the output columns of every block.
struct Point {
  // inputs points into values and columns points into results, so neither vector may be resized
  // after construction, and a copied Point would still refer to the original's storage.
  std::vector<double> values;
  std::vector<double const*> inputs;
  std::vector<double> results;
  std::array<std::vector<double*>, 3> columns;

  Point(Graph<double> const& graph, std::vector<double> point) : values(std::move(point)), results(graph.results.size(), -1.0) {
    // The reference matters: a copy would make each stored pointer refer to the loop variable.
    for (double const& v : values) inputs.push_back(&v);
    // k runs on across the blocks, because results holds them end to end. Blocks of sizes 2, 1 and
    // 0 get results 0 and 1, then result 2, then nothing.
    std::size_t k = 0;
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t i = 0; i < result_block(graph, b).size(); ++i) columns[b].push_back(&results[k++]);
    }
  }
  OutputBlocks blocks() const { return {columns[0], columns[1], columns[2]}; }
};

// What interpret_one gives at `point` from scratch.
std::vector<double> fresh(Graph<double> const& graph, std::vector<double> const& point) {
  std::vector<double> slots(graph.nodes.size());
  interpret_one(graph, point.data(), graph.instructions, slots.data());
  std::vector<double> results;
  // graph.results holds node numbers, which select the results from the one slot per node.
  for (std::uint32_t node : graph.results) results.push_back(slots[node]);
  return results;
}

// With `any_nan`, two NaNs match whatever their sign and payload: which NaN an
// operation passes on when two meet is the compiled code's choice.
void expect_same_bits(std::vector<double> const& expected, std::vector<double> const& actual, bool any_nan = false) {
  // A size mismatch leaves this function before the loop can index past the shorter vector, but
  // the calling test carries on.
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // Both sides must be NaN to be skipped; a NaN against a number still fails.
    if (any_nan && std::isnan(expected[k]) && std::isnan(actual[k])) continue;
    EXPECT_EQ(bits(expected[k]), bits(actual[k])) << "result " << k;
  }
}

std::vector<double> cached(Program const& program, LastValueEntry& entry, DependencyIndex& index,
                           std::vector<double> const& values) {
  // Each call gets new output columns filled with -1.0, so results can't be left over from an
  // earlier call. Only entry and index carry state.
  Point point(*program.graph, values);
  evaluate_cached(program, entry, index, point.inputs, point.blocks(), {});
  return point.results;
}

// Random walks that change 1 to k inputs at a time, special values included:
// every step equals a fresh evaluation bit for bit, whether it hit, re-ran
// only what changed, or started over.
TEST(Evaluate, IncrementalEqualsFresh) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    auto const program = program_of(testing::random_program(rng, 1 + rng() % 12, rng() % 4, 20 + rng() % 200));
    Graph<double> const& graph = *program->graph;
    // A new entry per trial makes step 0 a full evaluation; the later steps build on what the
    // earlier ones stored.
    LastValueEntry entry;
    DependencyIndex index;
    std::vector<double> point(graph.input_count());
    for (double& v : point) v = random_value(rng);
    for (int step = 0; step < 40; ++step) {
      // Steps 4, 9, 14 and so on leave the point as it was, which exercises the exact repeat. In
      // other steps an input may be picked twice, so changes is an upper limit.
      if (!point.empty() && step % 5 != 4) {
        std::size_t const changes = 1 + rng() % point.size();
        for (std::size_t c = 0; c < changes; ++c) point[rng() % point.size()] = random_value(rng);
      }
      expect_same_bits(fresh(graph, point), cached(*program, entry, index, point));
      EXPECT_TRUE(entry.valid);
    }
  }
}

TEST(Evaluate, HitsOnlyOnTheSameBits) {
  std::mt19937_64 rng(3);
  auto const program = program_of(testing::random_program(rng, 2, 0, 40));
  Graph<double> const& graph = *program->graph;
  ASSERT_FALSE(graph.results.empty());
  LastValueEntry entry;
  DependencyIndex index;
  double const nan = std::bit_cast<double>(0x7ff8000000000123ull);
  // Under == the NaN point would never match itself, so its hit shows that points are compared by
  // their bits.
  for (std::vector<double> const& point : {std::vector{0.0, 1.5}, std::vector{nan, 2.0}}) {
    cached(*program, entry, index, point);
    // A hit returns what the entry holds without evaluating.
    std::ranges::fill(entry.outputs, 42.0);
    EXPECT_EQ(cached(*program, entry, index, point), std::vector<double>(graph.results.size(), 42.0));
    entry.valid = false;  // the outputs no longer belong to the slots
  }
  // -0.0 is not +0.0, and a NaN of another payload is another point: a miss stores it.
  for (std::vector<double> const& point : {std::vector{-0.0, 2.0}, std::vector{std::bit_cast<double>(0x7ff8000000000456ull), 2.0}}) {
    // Stores +0.0 first, so that the next point differs from the entry only in the bits of input
    // 0. A comparison by value would take -0.0 for a hit and leave +0.0 in entry.point.
    cached(*program, entry, index, std::vector{0.0, 2.0});
    expect_same_bits(fresh(graph, point), cached(*program, entry, index, point));
    EXPECT_EQ(bits(entry.point[0]), bits(point[0]));
  }
}

TEST(Evaluate, AnotherGraphStartsTheEntryOver) {
  std::mt19937_64 rng(11);
  LastValueEntry entry;
  DependencyIndex index;
  auto first = program_of(testing::random_program(rng, 3, 1, 60));
  std::vector<double> const point{0.5, -1.0, 2.0, 3.0};
  cached(*first, entry, index, point);
  cached(*first, entry, index, {0.5, -1.0, 2.5, 3.0});  // builds the index for the first graph
  for (int i = 0; i < 5; ++i) {
    // A new Graph may reuse the old one's memory; it is still another program.
    first.reset();
    auto const next = program_of(testing::random_program(rng, 3, 1, 60));
    // The entry still holds a point of the previous graph that differs from this one in a single
    // input. Mistaking the graphs would therefore rerun only part of the program over slots of the
    // old one.
    expect_same_bits(fresh(*next->graph, point), cached(*next, entry, index, point));
    std::vector<double> moved = point;
    moved[1] = 4.0;
    // A one-input change on the new graph needs dependencies taken from that graph, not from the
    // index built for the last one.
    expect_same_bits(fresh(*next->graph, moved), cached(*next, entry, index, moved));
    // Leaves first as the sole owner once next goes out of scope, so the reset in the next pass
    // frees this graph just before another is allocated.
    first = next;
  }
}

// A busy entry is never waited for: the caller evaluates without it.
TEST(Evaluate, BusyEntryIsBypassed) {
  std::mt19937_64 rng(5);
  auto const program = program_of(testing::random_program(rng, 4, 0, 80));
  Graph<double> const& graph = *program->graph;
  LastValueEntry entry;
  DependencyIndex index;
  std::vector<double> const point{1.0, 2.0, 3.0, 4.0};
  cached(*program, entry, index, point);
  std::vector<double> const moved{1.0, 2.0, 3.0, 5.0};
  {
    std::unique_lock const exclusive(entry.lock);
    std::vector<double> results;
    // The call needs a thread of its own, because a thread must not try to lock a
    // std::shared_mutex it already holds. The join happens while the lock is held, so a call that
    // waited for the entry would hang here.
    std::thread([&] { results = cached(*program, entry, index, moved); }).join();
    expect_same_bits(fresh(graph, moved), results);
  }
  {
    // A shared holder still lets others read the entry, but moved is not the stored point, and the
    // entry can't be rewritten while someone reads it.
    std::shared_lock const shared(entry.lock);
    std::vector<double> results;
    std::thread([&] { results = cached(*program, entry, index, moved); }).join();
    expect_same_bits(fresh(graph, moved), results);
  }
  EXPECT_EQ(entry.point, point);  // untouched while busy
}

// Columns as wants supply them; a program may read fewer seeds than given.
TEST(Evaluate, ColumnsFit) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const y = arena.intern_symbol("y");
  std::uint32_t const seed = testing::intern_seed(arena, 0);
  std::uint32_t const product = testing::intern_op(arena, Op::mul, seed, x);
  // The blocks have sizes 1, 1 and 0. The three inputs are x, y and seed 0.
  Graph<double> const jvp = make_graph(arena, {{y}, {product}, {}}, {}, {}, true);
  std::vector<double*> one(1), two(2);
  OutputBlocks const blocks{one, one, {}};
  EXPECT_EQ(jvp.input_count(), 3u);
  // Two variables under Jvp take 2 * 2 = 4 columns: x, y and two seeds, of which the program reads
  // only the first. Three columns don't split into equal halves, and two would leave room for just
  // one variable.
  EXPECT_TRUE(columns_fit(jvp, Want::Jvp, 1, 4, blocks));
  EXPECT_FALSE(columns_fit(jvp, Want::Jvp, 1, 3, blocks));
  EXPECT_FALSE(columns_fit(jvp, Want::Jvp, 1, 2, blocks));
  // Each block must match in size: here the second has a column too many, next the first has none,
  // and then the third has one where the program has no result.
  EXPECT_FALSE(columns_fit(jvp, Want::Jvp, 1, 4, {one, two, {}}));
  EXPECT_FALSE(columns_fit(jvp, Want::Jvp, 1, 4, OutputBlocks{{{}, one, {}}}));
  EXPECT_FALSE(columns_fit(jvp, Want::Jvp, 1, 4, {one, one, one}));
  // The same program as a Value program would read a seed nobody supplies.
  EXPECT_FALSE(columns_fit(jvp, Want::Value, 1, 2, blocks));
  // Vjp takes its seed count from the third argument, so 2 variables and 2 seeds again make 4
  // columns.
  EXPECT_TRUE(columns_fit(jvp, Want::Vjp, 2, 4, blocks));
}

TEST(Evaluate, WantColumns) {
  EXPECT_EQ(want_columns(Want::Value, 3, 2), 3u);
  EXPECT_EQ(want_columns(Want::Gradient, 3, 2), 3u);
  EXPECT_EQ(want_columns(Want::Hessian, 3, 2), 3u);
  // Jvp and Hvp add one seed per variable, 3 + 3 = 6, whereas Vjp adds the last argument, 3 + 2 =
  // 5. The other wants take no seeds.
  EXPECT_EQ(want_columns(Want::Jvp, 3, 2), 6u);
  EXPECT_EQ(want_columns(Want::Hvp, 3, 2), 6u);
  EXPECT_EQ(want_columns(Want::Vjp, 3, 2), 5u);
}

// Many threads on one entry: each gets its own point's results, whether it
// used the entry or went around it.
TEST(Evaluate, ThreadsShareAnEntry) {
  std::mt19937_64 rng(13);
  auto const program = program_of(testing::random_program(rng, 6, 2, 300));
  Graph<double> const& graph = *program->graph;
  LastValueEntry entry;
  DependencyIndex index;
  // Threads only count mismatches here; the total is checked once they have all been joined.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, since a standard engine can't be shared without
      // locking. The starting points differ too, from 0 to 0.75, so the threads compete to store
      // different points.
      std::mt19937_64 local(100 + t);
      std::vector<double> point(graph.input_count(), 0.25 * t);
      for (int step = 0; step < 300; ++step) {
        point[local() % point.size()] = std::uniform_real_distribution<double>(-3, 3)(local);
        std::vector<double> const expected = fresh(graph, point);
        std::vector<double> const actual = cached(*program, entry, index, point);
        for (std::size_t k = 0; k < expected.size(); ++k) wrong += bits(expected[k]) != bits(actual[k]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// A program that carries a kernel is computed by it, on both paths; an entry
// filled by the interpreter starts over when the kernel arrives.
TEST(Evaluate, KernelComputesWhenPresent) {
  auto compiler = jit::Compiler::create();
  ASSERT_TRUE(compiler);
  std::mt19937_64 rng(17);
  auto const interpreted = program_of(testing::random_program(rng, 4, 1, 150));
  Graph<double> const& graph = *interpreted->graph;
  jit::Options options;
  options.retain_object = false;
  // get() blocks until the asynchronous compilation has finished.
  jit::KernelResult const kernel = compiler->compile_async(interpreted->graph, options).get();
  ASSERT_TRUE(kernel);
  auto compiled = std::make_shared<Program>();
  // Both programs share one graph, so the graph alone can't tell the entry that it was filled by
  // the other one.
  compiled->graph = interpreted->graph;
  compiled->kernel = *kernel;
  ASSERT_NE(compiled->entry(), nullptr);

  auto ordinary = [&] { return std::uniform_real_distribution<double>(-2, 2)(rng); };
  // Eleven is not a multiple of 2, 4 or 8, so a kernel working in lanes of such a width has points
  // left over, such as 3 after a group of 8.
  std::size_t const count = 11;
  // Stored by input, then by point: columns[i][j] is input i at point j. The results use the same
  // layout.
  std::vector<std::vector<double>> columns(graph.input_count(), std::vector<double>(count));
  for (auto& column : columns) std::ranges::generate(column, ordinary);
  std::vector<double const*> inputs;
  for (auto const& column : columns) inputs.push_back(column.data());
  std::vector<std::vector<double>> results(graph.results.size(), std::vector<double>(count, -1.0));
  std::array<std::vector<double*>, 3> blocks;
  for (std::size_t b = 0, k = 0; b < 3; ++b) {
    for (std::size_t i = 0; i < result_block(graph, b).size(); ++i) blocks[b].push_back(results[k++].data());
  }
  evaluate_uncached(*compiled, inputs, {blocks[0], blocks[1], blocks[2]}, {}, count, {});
  // Gathers point j across the columns, because fresh takes one point at a time. NaNs may differ
  // in their bits here, as the values come from compiled code.
  for (std::size_t j = 0; j < count; ++j) {
    std::vector<double> point, column_values;
    for (auto const& column : columns) point.push_back(column[j]);
    for (auto const& result : results) column_values.push_back(result[j]);
    expect_same_bits(fresh(graph, point), column_values, true);
  }

  LastValueEntry entry;
  DependencyIndex index;
  std::vector<double> point(graph.input_count());
  std::ranges::generate(point, ordinary);
  // The interpreter fills the entry first, so the first compiled call below meets slots that the
  // kernel doesn't keep.
  expect_same_bits(fresh(graph, point), cached(*interpreted, entry, index, point));
  for (int step = 0; step < 5; ++step) {
    point[rng() % point.size()] = ordinary();
    expect_same_bits(fresh(graph, point), cached(*compiled, entry, index, point), true);
    // With a kernel the entry keeps no slots per node, so there is nothing to rerun in part after
    // a change.
    EXPECT_EQ(entry.slot_count, 0u);
    EXPECT_TRUE(entry.slots.empty());
    // Repeats the same point, so this call can be answered from the entry.
    expect_same_bits(fresh(graph, point), cached(*compiled, entry, index, point), true);
  }
}

TEST(KernelSlot, BuildsTheProgramOnce) {
  jit::KernelSlot slot;
  int builds = 0;
  auto build = [&](jit::KernelSlot& s, Want, jit::KernelRequest const&) {
    ++builds;
    // The maker returns nothing and hands over its program by storing it in the slot, where the
    // second call finds it.
    s.program = std::make_shared<Program const>();
  };
  jit::KernelRequest const request = jit::kernel_request({});
  jit::Program const first = jit::acquire_kernel(slot, Want::Value, 0, request, jit::ProgramMaker(build));
  // The differing third argument, 5 after 0, doesn't cause a second build.
  jit::Program const second = jit::acquire_kernel(slot, Want::Value, 5, request, jit::ProgramMaker(build));
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(first, second);
}

TEST(KernelSlot, OneLaneForFewPointsUnlessStated) {
  jit::Options options;
  // With default options the width is set to one lane. With 8 points it is left unstated, and a
  // width stated by the caller is kept even for a single point.
  EXPECT_EQ(jit::kernel_request(options).options.codegen.lanes.width_, 1u);
  options.points = 8;
  EXPECT_FALSE(jit::kernel_request(options).options.codegen.lanes.stated());
  options.points = 1;
  options.codegen.lanes.width_ = 4;
  EXPECT_EQ(jit::kernel_request(options).options.codegen.lanes.width_, 4u);
}

}  // namespace
}  // namespace zuv::rt
