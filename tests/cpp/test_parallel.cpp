/*
 * Checks how work is split into blocks, run on several threads and joined again. The first tests
 * cover thread count parsing, block_points and run_blocks on their own: coverage, exceptions and
 * concurrent callers. The last one evaluates a random graph through the interpreter and through
 * compiled kernels and requires the bits of a one-thread run. The thread count is global state, so
 * tests change it through the scoped Threads class, which puts the old count back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "libzuv/jit/compiler.h"
#include "random_graph.h"
#include "zuv/rt/evaluate.h"
#include "zuv/rt/make_graph.h"
#include "zuv/rt/parallel.h"

namespace zuv::rt {
namespace {

// Sets the thread count for the scope's life.
class Threads {
 public:
  // The old count is read in the initializer, before the body changes it. Nested scopes must end
  // in reverse order, as locals do, for the outer count to come back.
  explicit Threads(std::size_t count) : previous_(thread_count()) { set_thread_count(count); }
  ~Threads() { set_thread_count(previous_); }
  Threads(Threads const&) = delete;
  Threads& operator=(Threads const&) = delete;

 private:
  std::size_t previous_;
};

TEST(ParallelThreads, ParsesCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> count;
  };
  // Whitespace around the digits is accepted; signs, fractions, prefixes and trailing letters are
  // not. The range is 1 to 1024, and a number too large for the integer type gives no count
  // instead of wrapping.
  for (Case const c : {Case{"1", 1}, Case{"8", 8}, Case{" 3\n", 3}, Case{"1024", 1024}, Case{"0", {}},
                       Case{"1025", {}}, Case{"-1", {}}, Case{"+2", {}}, Case{"2.0", {}}, Case{"2x", {}},
                       Case{"", {}}, Case{"  ", {}}, Case{"99999999999999999999999", {}}, Case{"0x10", {}}}) {
    EXPECT_EQ(parse_thread_count(c.text), c.count) << "'" << c.text << "'";
  }
}

TEST(ParallelThreads, UsableCoresAtLeastOne) { EXPECT_GE(usable_cores(), 1u); }

// A block is either every point or a multiple of the grain, and little work stays in one block.
TEST(ParallelThreads, BlocksFallOnTheGrain) {
  Threads const threads(4);
  for (std::size_t const grain : {8, 24, 64}) {
    for (std::size_t const cost : {1, 7, 300, 100000}) {
      for (std::size_t const count : {0, 1, 7, 64, 1000, 4097, 100003, 10000000}) {
        std::size_t const block = block_points(count, cost, grain);
        // One block for all points is exempt from the grain rule, which also covers a count of 0.
        if (block == count) continue;
        EXPECT_LT(block, count);
        EXPECT_EQ(block % grain, 0u) << count << " points of cost " << cost;
        // A split block must carry at least 65536 units of work. At cost 7 and grain 8 that takes
        // 9363 points, so the smallest block allowed is 9368.
        EXPECT_GE(block * cost, std::size_t{1} << 16) << count << " points of cost " << cost;
      }
    }
  }
  // 1000 points of cost 10 are 10000 units, too little to split.
  EXPECT_EQ(block_points(1000, 10, 8), 1000u);
  // Shadows the count of 4 until the test ends; with one thread even a large job stays whole.
  Threads const one(1);
  EXPECT_EQ(block_points(10000000, 100, 8), 10000000u);
}

// Every index is visited exactly once, whatever the count, block and threads.
TEST(ParallelThreads, EveryPointOnce) {
  for (std::size_t const count : {1, 2, 63, 64, 65, 1000, 12345}) {
    for (std::size_t const block : {1, 8, 64, 999}) {
      for (std::size_t const threads : {1, 2, 3, 8}) {
        Threads const set(threads);
        // Atomic counters, so that a point wrongly given to two threads is counted twice and not
        // lost in a data race.
        std::vector<std::atomic<int>> visits(count);
        run_blocks(count, block, [&](std::size_t first, std::size_t last) {
          // With 1000 points in blocks of 64, fourteen blocks hold 64 points and the last runs
          // from 896 to 1000, 104 points. A remainder joins the last block and never forms a short
          // one. A call that covers everything is exempt, since the count may be below the block
          // size.
          if (last - first != count) {  // blocks of `block`, the last one up to twice that
            EXPECT_EQ(first % block, 0u);
            EXPECT_GE(last - first, block);
            EXPECT_LT(last - first, last == count ? 2 * block : block + 1);
          }
          for (std::size_t i = first; i < last; ++i) ++visits[i];
        });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i], 1) << count << "/" << block << "/" << threads;
      }
    }
  }
}

// A block's exception reaches the caller once every begun block has ended,
// and the pool serves the next call.
TEST(ParallelThreads, FailureReachesTheCaller) {
  Threads const threads(4);
  std::atomic<int> inside = 0;
  // Counts the blocks now running. The throwing block leaves the count first, so a nonzero value
  // after run_blocks returns can only mean that a block is still at work.
  auto const failing = [&](std::size_t first, std::size_t) {
    ++inside;
    if (first == 64 * 5) {
      --inside;
      throw std::runtime_error("block 5");
    }
    // Gives other threads a chance to run while this block is still counted, so an early return
    // would be noticed.
    std::this_thread::yield();
    --inside;
  };
  EXPECT_THROW(run_blocks(64 * 100, 64, failing), std::runtime_error);
  EXPECT_EQ(inside, 0);
  std::atomic<std::size_t> sum = 0;
  // Adding up the block lengths shows that the failure left nothing behind that makes a later call
  // skip or repeat work.
  run_blocks(1000, 10, [&](std::size_t first, std::size_t last) { sum += last - first; });
  EXPECT_EQ(sum, 1000u);
}

// Callers in several threads at once each get their own points, all of them.
TEST(ParallelThreads, ConcurrentCallers) {
  Threads const threads(3);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Counts differ between callers and rounds, from 1000 to 1160, so ranges mixed up between
        // two calls would show as missed or repeated points.
        std::size_t const count = 1000 + 37 * t + round;
        // Plain ints suffice here: each point belongs to one block, and the caller reads them only
        // after run_blocks has returned.
        std::vector<int> visits(count);
        run_blocks(count, 16, [&](std::size_t first, std::size_t last) {
          for (std::size_t i = first; i < last; ++i) ++visits[i];
        });
        for (int v : visits) wrong += v != 1;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
}

// Points around the block size, through the interpreter and through kernels
// whose vector passes call glibc's vector functions: every thread count gives
// the bits of one thread.
TEST(ParallelThreads, EvaluationEqualsOneThread) {
  auto compiler = jit::Compiler::create();
  ASSERT_TRUE(compiler);
  std::mt19937_64 rng(29);
  testing::RandomProgram random = testing::random_program(rng, 3, 0, 300);
  // The first program has no kernel and so stands for the interpreter; the compiled ones below
  // start as copies of it.
  auto const interpreted = std::make_shared<detail::Compiled<double>>();
  interpreted->graph =
      std::make_shared<Graph<double> const>(make_graph(random.arena, std::move(random.blocks), {}, {}, true));
  Graph<double> const& graph = *interpreted->graph;
  std::vector<std::shared_ptr<detail::Compiled<double> const>> programs{interpreted};
  for (std::uint32_t const lanes : {0u, 4u, 3u}) {
    jit::Options options;
    options.retain_object = false;
    options.codegen.veclib = jit::VecLib::LIBMVEC;
    options.codegen.lanes.width_ = lanes;
    // get() waits for the compilation, so the kernels are built one after another before anything
    // is evaluated.
    jit::KernelResult const kernel = compiler->compile_async(interpreted->graph, options).get();
    ASSERT_TRUE(kernel);
    // The copy keeps the same graph, so one set of inputs and one result layout fit all programs.
    auto compiled = std::make_shared<detail::Compiled<double>>(*interpreted);
    compiled->kernel = *kernel;
    programs.push_back(compiled);
  }

  // Must be in force before block_points is asked below, because with one thread it would never
  // split and the search would not end.
  Threads const threads(3);
  // For each grain the programs have (8, lcm(3, 8), 64), the smallest block
  // and point counts around it: one block, two, two and a point, several.
  std::size_t const cost = graph.instructions.size() + graph.input_count() + graph.results.size();
  std::vector<std::size_t> counts;
  for (std::size_t const grain : {8, 24, 64}) {
    // Grows in steps of the grain until block_points first splits the points; the block size found
    // there sets the counts to test.
    std::size_t n = 2 * grain;
    while (block_points(n, cost, grain) == n) n += grain;
    std::size_t const block = block_points(n, cost, grain);
    // Keeps the data small: the largest count is five blocks and 7 points, at most 50002.
    ASSERT_LT(block, 10000u);
    counts.insert(counts.end(), {2 * block - 1, 2 * block, 2 * block + 1, 3 * block + 3, 5 * block + 7});
  }
  for (std::size_t const count : counts) {
    // All programs and thread counts read the same columns, so a difference can only come from how
    // the points were evaluated.
    std::vector<std::vector<double>> columns(graph.input_count(), std::vector<double>(count));
    for (auto& column : columns) {
      for (double& value : column) value = std::uniform_real_distribution<double>(-3.0, 3.0)(rng);
    }
    std::vector<double const*> inputs;
    for (auto const& column : columns) inputs.push_back(column.data());
    for (auto const& program : programs) {
      auto const run = [&](std::size_t thread_count_used) {
        Threads const set(thread_count_used);
        std::vector<double> results(graph.results.size() * count, -1.0);
        std::array<std::vector<double*>, 3> blocks;
        // k runs on through the three result blocks, so result k fills the cells from count * k.
        // With 127 points the second result starts at cell 127, whichever block it belongs to.
        for (std::size_t b = 0, k = 0; b < 3; ++b) {
          for (std::size_t i = 0; i < result_block(graph, b).size(); ++i) blocks[b].push_back(&results[count * k++]);
        }
        evaluate_uncached(*program, inputs, {blocks[0], blocks[1], blocks[2]}, {}, count, {});
        return results;
      };
      // The reference is the same program on one thread. Kernels are not compared with the
      // interpreter, whose bits may differ.
      std::vector<double> const one = run(1);
      for (std::size_t const t : {2, 3, 5}) {
        std::vector<double> const many = run(t);
        std::size_t differ = 0;
        // Compares bits, so a changed zero sign or NaN payload counts, and adds up the differences
        // to report one failure instead of thousands.
        for (std::size_t i = 0; i < one.size(); ++i) differ += std::bit_cast<std::uint64_t>(one[i]) != std::bit_cast<std::uint64_t>(many[i]);
        EXPECT_EQ(differ, 0u) << count << " points, " << t << " threads, kernel " << (program->kernel ? "yes" : "no");
      }
    }
  }
}

}  // namespace
}  // namespace zuv::rt
