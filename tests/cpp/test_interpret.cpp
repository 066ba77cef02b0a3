/*
 * Checks that the two interpreters of a Graph compute the right bits. Programs are built in a
 * Builder, frozen by make_graph, then run through interpret_one for a single point and
 * interpret_batch for whole columns. Small programs are held to the fold functions or to
 * hand-worked numbers; random ones are held to interpret_one, whose results one_by_one lays out in
 * the same shape as the batched output. Inputs and Outputs own the columns and keep raw pointers
 * into them, so they must outlive each run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "random_graph.h"
#include "zuv/rt/fold.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/interpret_batch.h"
#include "zuv/rt/make_graph.h"

namespace zuv::rt {
namespace {

using testing::intern_op;
using testing::random_value;
using testing::special_values;

// Comparing representations tells -0.0 from 0.0 and one NaN payload from another, which == on
// doubles cannot do.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The same bits, except that any NaN matches any NaN: when two NaNs of
// different sign or payload meet in add or mul, which one comes out depends on
// the operand order the compiler chose for that instruction (IEEE 754 leaves it
// open, and fold.cpp's own add disagrees with other code on it). A single NaN
// operand propagates the same way everywhere; the per-operation test holds that exactly.
::testing::AssertionResult same_result(double expected, double actual) {
  if (bits(expected) == bits(actual) || (std::isnan(expected) && std::isnan(actual))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << expected << " vs " << actual;
}

// Columns of values, with the OutputBlocks that point into them.
struct Outputs {
  // Indexed by block, then output within the block, then point.
  std::array<std::vector<std::vector<double>>, 3> columns;
  // These address the heap buffers of the inner vectors. Moving an Outputs keeps them valid, but a
  // copy would still point into the original's columns.
  std::array<std::vector<double*>, 3> pointers;

  Outputs(Graph<double> const& graph, std::size_t rows, double fill) {
    for (std::size_t b = 0; b < 3; ++b) {
      // The fill value is what a column shows wherever the interpreter did not write, so a test
      // can choose one that stands out.
      columns[b].assign(result_block(graph, b).size(), std::vector<double>(rows, fill));
      for (auto& column : columns[b]) pointers[b].push_back(column.data());
    }
  }
  OutputBlocks blocks() const { return {pointers[0], pointers[1], pointers[2]}; }
};

struct Inputs {
  std::vector<std::vector<double>> columns;
  std::vector<double const*> pointers;

  // The pointers are taken from the member after the move, not from the argument. As with Outputs,
  // moving the object keeps them valid and copying it does not.
  explicit Inputs(std::vector<std::vector<double>> values) : columns(std::move(values)) {
    for (auto const& column : columns) pointers.push_back(column.data());
  }
  // Gathers one row across the columns, the layout interpret_one reads: with columns {1, 2} and
  // {3, 4}, point(1) is {2, 4}.
  std::vector<double> point(std::size_t j) const {
    std::vector<double> p;
    for (auto const& column : columns) p.push_back(column[j]);
    return p;
  }
};

// What interpret_one gives, point by point, laid out as Outputs.
Outputs one_by_one(Graph<double> const& graph, Inputs const& inputs, std::size_t count) {
  Outputs expected(graph, count, 0.0);
  // One slot per node, indexed by node number. The same slots serve every point, so each run has
  // to overwrite what the previous point left.
  std::vector<double> slots(graph.nodes.size());
  for (std::size_t j = 0; j < count; ++j) {
    interpret_one(graph, inputs.point(j).data(), graph.instructions, slots.data());
    for (std::size_t b = 0; b < 3; ++b) {
      auto const nodes = result_block(graph, b);
      // A result block lists node numbers, not values, so each output is looked up in the slots
      // after the run.
      for (std::size_t i = 0; i < nodes.size(); ++i) expected.columns[b][i][j] = slots[nodes[i]];
    }
  }
  return expected;
}

// An ASSERT inside a helper returns from the helper alone: the first mismatch ends this
// comparison, while the calling test goes on.
void expect_same_bits(Outputs const& expected, Outputs const& actual, std::size_t count) {
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t i = 0; i < expected.columns[b].size(); ++i) {
      for (std::size_t j = 0; j < count; ++j) {
        ASSERT_TRUE(same_result(expected.columns[b][i][j], actual.columns[b][i][j]))
            << "block " << b << " output " << i << " point " << j;
      }
    }
  }
}

// Every operation, on every pair (and for select every triple) of special
// values, gives the reference result through both interpreters.
TEST(Interpret, EveryOperationGivesTheReferenceResult) {
  std::vector<double> values = special_values();
  values.insert(values.end(), {0.25, -0.75, 1.5, 7.0, -1e-5, 1e5});
  for (std::size_t o = 0; o < op_count; ++o) {
    auto const op = static_cast<Op>(o);
    // Operations without operands have nothing to feed special values into; leaves are covered by
    // EmptyListAndLeaves.
    if (arity(op) == 0) continue;
    SCOPED_TRACE(info(op).name);
    Builder<double> arena;
    // All three symbols are interned whatever the arity, and three columns are always supplied;
    // unused operands are simply filled with 0.0.
    std::uint32_t const x = arena.intern_symbol("x"), y = arena.intern_symbol("y"), z = arena.intern_symbol("z");
    std::uint32_t const node = intern_op(arena, op, x, arity(op) > 1 ? y : none, arity(op) > 2 ? z : none);
    Graph<double> const graph = make_graph(arena, {{node}, {}, {}}, {}, {}, true);

    std::vector<std::vector<double>> columns(3);
    std::vector<double> expected;
    auto const add = [&](double a, double b, double c) {
      columns[0].push_back(a);
      columns[1].push_back(b);
      columns[2].push_back(c);
      expected.push_back(arity(op) == 1   ? fold_unary(op, a)
                         : arity(op) == 2 ? fold_binary(op, a, b)
                                          : semantics::select(a, b, c));
    };
    for (double a : values) {
      if (arity(op) == 1) {
        add(a, 0.0, 0.0);
        continue;
      }
      // For select the third operand is -b, which differs from b in the sign bit even when b is
      // zero or NaN, so taking the wrong branch changes the bits.
      for (double b : values) add(a, b, op == Op::select ? -b : 0.0);
    }
    std::size_t const count = expected.size();
    Inputs const inputs(columns);

    // Exact bits unless two NaNs meet (see same_result).
    auto const check = [&](std::size_t j, double actual) {
      // A NaN beside 1.0 must come out bit for bit; only NaN beside NaN is relaxed. Unary
      // operations carry 0.0 in the second column, so they are always compared exactly.
      std::size_t const nans = std::isnan(columns[0][j]) + std::isnan(columns[1][j]);
      if (nans < 2) {
        EXPECT_EQ(bits(expected[j]), bits(actual)) << columns[0][j] << ", " << columns[1][j];
      } else {
        EXPECT_TRUE(same_result(expected[j], actual));
      }
    };
    std::vector<double> slots(graph.nodes.size());
    for (std::size_t j = 0; j < count; ++j) {
      interpret_one(graph, inputs.point(j).data(), graph.instructions, slots.data());
      check(j, slots[node]);
    }
    Outputs batched(graph, count, 0.0);
    interpret_batch(graph, inputs.pointers, batched.blocks(), count);
    for (std::size_t j = 0; j < count; ++j) check(j, batched.columns[0][0][j]);
  }
}

TEST(Interpret, FusedInstructionsRoundOnce) {
  // Doubles just below 1 are 2^-53 apart, so the 2^-60 is lost when the product is rounded by
  // itself. Adding -1 then gives 0, whereas a fused instruction keeps the exact product and gives
  // -2^-60.
  double const a = 1.0 + 0x1p-30, b = 1.0 - 0x1p-30;  // a*b = 1 - 2^-60, which rounds to 1
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x"), y = arena.intern_symbol("y"), z = arena.intern_symbol("z");
  std::uint32_t const xy = intern_op(arena, Op::mul, x, y);
  std::uint32_t const plus = intern_op(arena, Op::add, xy, z);
  // The subtraction z - x*y is written as an add of a neg, so fusing it has to absorb the negation
  // too: 1 - (1 - 2^-60) = 2^-60.
  std::uint32_t const minus = intern_op(arena, Op::add, z, intern_op(arena, Op::neg, xy));
  struct Case {
    std::uint32_t node;
    double addend;
    bool contract;
    double expected;
  };
  Case const cases[] = {
      {plus, -1.0, true, -0x1p-60},
      {minus, 1.0, true, 0x1p-60},
      {plus, -1.0, false, 0.0},
      {minus, 1.0, false, 0.0},
  };
  for (auto const& c : cases) {
    // The graph is rebuilt for each case because contraction is decided in make_graph, not when
    // the program runs.
    Graph<double> const graph = make_graph(arena, {{c.node}, {}, {}}, {}, {}, c.contract);
    Inputs const inputs(std::vector<std::vector<double>>{std::vector<double>(9, a), std::vector<double>(9, b),
                                                         std::vector<double>(9, c.addend)});
    std::vector<double> slots(graph.nodes.size());
    interpret_one(graph, inputs.point(0).data(), graph.instructions, slots.data());
    EXPECT_EQ(bits(slots[c.node]), bits(c.expected)) << slots[c.node];
    Outputs batched(graph, 9, 0.0);
    interpret_batch(graph, inputs.pointers, batched.blocks(), 9);
    EXPECT_EQ(bits(batched.columns[0][0][8]), bits(c.expected));
  }
}

TEST(Interpret, EmptyListAndLeaves) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x");
  std::uint32_t const k = intern_constant(arena, -0.0);
  // Only seed 1 is interned, yet seed 0 still takes an input position, which is why three inputs
  // are expected below.
  std::uint32_t const s = testing::intern_seed(arena, 1);
  std::uint32_t const sum = intern_op(arena, Op::add, intern_op(arena, Op::mul, x, k), s);
  Graph<double> const graph = make_graph(arena, {{sum, k, s, x}, {}, {}}, {}, {}, true);
  ASSERT_EQ(graph.input_count(), 3u);

  // The 42.0 marks every slot, so the run with an empty instruction list can be seen to write
  // nothing, not even constants.
  std::vector<double> slots(graph.nodes.size(), 42.0);
  // The 100.0 sits in the position of seed 0, which no node reads; it would surface in the results
  // if the seed were looked up one place too early.
  double const point[] = {3.0, 100.0, -5.0};
  interpret_one(graph, point, {}, slots.data());
  EXPECT_EQ(slots, std::vector<double>(graph.nodes.size(), 42.0));
  interpret_one(graph, point, graph.instructions, slots.data());
  EXPECT_EQ(slots[x], 3.0);
  EXPECT_EQ(bits(slots[k]), bits(-0.0));
  EXPECT_EQ(slots[s], -5.0);  // seed 1 follows the one symbol and seed 0
  // 3 * -0.0 is -0.0, and adding the seed leaves -5.
  EXPECT_EQ(slots[sum], -5.0);

  // A program without inputs still fills every point.
  for (std::size_t count : {3, 9}) {
    Builder<double> bare;
    std::uint32_t const two = intern_constant(bare, 2.0);
    Graph<double> const program = make_graph(bare, {{two}, {}, {}}, {}, {}, true);
    ASSERT_EQ(program.input_count(), 0u);
    Outputs out(program, count, 0.0);
    // With no input columns, the number of points can come only from the count argument.
    interpret_batch(program, {}, out.blocks(), count);
    EXPECT_EQ(out.columns[0][0], std::vector<double>(count, 2.0));
  }
}

// Only points [0, count) of the given columns are written; missing columns are skipped.
TEST(Interpret, WritesOnlyTheGivenPointsAndColumns) {
  Builder<double> arena;
  std::uint32_t const x = arena.intern_symbol("x"), y = arena.intern_symbol("y");
  std::uint32_t const sum = intern_op(arena, Op::add, x, y), product = intern_op(arena, Op::mul, x, y);
  std::uint32_t const sine = intern_op(arena, Op::sin, x);
  // The middle block is left empty, so the sine is found at columns[2][0].
  Graph<double> const graph = make_graph(arena, {{sum, product}, {}, {sine}}, {}, {}, true);

  for (std::size_t count : {0, 1, 7, 8, 9, 17}) {
    SCOPED_TRACE(count);
    // Three spare points follow the counted ones, to catch writes past the end.
    std::vector<double> xs(count + 3), ys(count + 3);
    for (std::size_t j = 0; j < xs.size(); ++j) xs[j] = 0.5 * double(j), ys[j] = 2.0 - double(j);
    Inputs const inputs({xs, ys});
    Outputs out(graph, count + 3, -1.0);
    // Only the pointer goes; the column itself stays in out.columns, so the loop below can check
    // that it was left alone.
    out.pointers[0].pop_back();  // no column for the product
    interpret_batch(graph, inputs.pointers, out.blocks(), count);
    for (std::size_t j = 0; j < count + 3; ++j) {
      bool const written = j < count;
      EXPECT_EQ(out.columns[0][0][j], written ? xs[j] + ys[j] : -1.0);
      EXPECT_EQ(out.columns[0][1][j], -1.0);
      EXPECT_EQ(out.columns[2][0][j], written ? std::sin(xs[j]) : -1.0);
    }
  }
}

// Draws from the shared generator column by column, so with a fixed seed the values depend on
// everything drawn before this call.
Inputs random_inputs(std::mt19937_64& rng, std::size_t input_count, std::size_t count) {
  std::vector<std::vector<double>> columns(input_count, std::vector<double>(count));
  for (auto& column : columns) {
    for (double& v : column) v = random_value(rng);
  }
  return Inputs(std::move(columns));
}

TEST(Interpret, BatchedEqualsOneByOneOnRandomPrograms) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    auto program = testing::random_program(rng, 1 + rng() % 4, rng() % 3, 10 + rng() % 150);
    // Odd rounds contract multiply-adds and even rounds do not, so both forms of program are
    // covered.
    Graph<double> const graph = make_graph(program.arena, program.blocks, {}, {}, round % 2);
    // The counts fall on either side of 8 and 16, with an empty run and a long one added.
    for (std::size_t count : {0, 1, 7, 8, 9, 17, 300}) {
      SCOPED_TRACE(count);
      Inputs const inputs = random_inputs(rng, graph.input_count(), count);
      Outputs const expected = one_by_one(graph, inputs, count);
      Outputs actual(graph, count, 0.0);
      interpret_batch(graph, inputs.pointers, actual.blocks(), count);
      expect_same_bits(expected, actual, count);
    }
  }
}

// Buffers are per thread; the graph alone carries the program, so the arena
// may change (here: vanish) while programs run.
TEST(Interpret, ThreadsShareAGraphButNotTheArena) {
  std::mt19937_64 rng(99);
  auto program = testing::random_program(rng, 3, 2, 400);
  Graph<double> const graph = make_graph(program.arena, program.blocks, {}, {}, true);
  program.arena.nodes.clear();
  // Clearing alone would keep the storage and the old nodes in it, so a stale read could go
  // unnoticed; shrinking asks for the memory to be given back.
  program.arena.nodes.shrink_to_fit();

  std::vector<Inputs> inputs;
  std::vector<Outputs> expected;
  // Each thread gets its own count, so the runs in progress together differ in size.
  std::size_t const counts[] = {5, 64, 333, 1000};
  for (std::size_t count : counts) {
    inputs.push_back(random_inputs(rng, graph.input_count(), count));
    expected.push_back(one_by_one(graph, inputs.back(), count));
  }
  std::vector<Outputs> actual;
  // All outputs are in place before the first thread starts, since growing this vector later would
  // move elements that threads are using.
  for (std::size_t t = 0; t < 4; ++t) actual.emplace_back(graph, counts[t], 0.0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Repeating makes it likelier that the threads overlap, and runs each thread's batch again
      // after its earlier ones.
      for (int repeat = 0; repeat < 20; ++repeat) {
        interpret_batch(graph, inputs[t].pointers, actual[t].blocks(), counts[t]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < 4; ++t) expect_same_bits(expected[t], actual[t], counts[t]);
}

}  // namespace
}  // namespace zuv::rt
