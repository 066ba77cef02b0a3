/*
 * Checks how make_graph turns an arena and its blocks of result nodes into a Graph: a copy of the
 * nodes with their operand edges, the set of nodes the results need, and the instructions that
 * compute them in ascending order of target. Small arenas built by hand pin down single outcomes,
 * above all which product is fused into which add, and random programs then check the rules that
 * must hold for a graph of any shape. Fusing is what sets the instructions apart from live_order:
 * a product absorbed by an add stays live but may lose its own instruction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "random_graph.h"
#include "zuv/rt/make_graph.h"

namespace zuv::rt {
namespace {

using testing::intern_op;
using testing::intern_seed;

// x, y, z, u, v in that (sorted) order, so slots 0 to 4.
struct Arena {
  // The builder has to be declared before the symbols, whose initialisers use it. u, v, x, y and z
  // become nodes 0 to 4 in declaration order, which fixes the order of targets in the tests.
  Builder<double> b;
  std::uint32_t u = b.intern_symbol("u");
  std::uint32_t v = b.intern_symbol("v");
  std::uint32_t x = b.intern_symbol("x");
  std::uint32_t y = b.intern_symbol("y");
  std::uint32_t z = b.intern_symbol("z");

  // Operands stay in the order given, which the fusing cases need: they tell position 0 of an add
  // from position 1. Places an operation does not use are none.
  std::uint32_t op(Op o, std::uint32_t a, std::uint32_t b2 = none, std::uint32_t c = none) {
    return intern_op(b, o, a, b2, c);
  }
};

// All results go into the value block; the other two blocks, the coloring and the pattern stay
// empty.
Graph<double> graph_of(Arena const& arena, std::vector<std::uint32_t> values, bool contract = true) {
  return make_graph(arena.b, {std::move(values), {}, {}}, {}, {}, contract);
}

std::vector<std::uint32_t> targets(Graph<double> const& graph) {
  std::vector<std::uint32_t> out;
  for (auto const& instruction : graph.instructions) out.push_back(instruction.target);
  return out;
}

void expect_instruction(Instruction const& actual, Instruction const& expected) {
  EXPECT_EQ(actual.target, expected.target);
  EXPECT_EQ(actual.a, expected.a);
  EXPECT_EQ(actual.b, expected.b);
  EXPECT_EQ(actual.c, expected.c);
  EXPECT_EQ(actual.negate, expected.negate);
}

TEST(Graph, SnapshotsNodesEdgesAndBlocks) {
  Arena arena;
  std::uint32_t const k = intern_constant(arena.b, 2.5);
  std::uint32_t const s = intern_seed(arena.b, 1);
  // The three operands of the select are all different, so the position labels checked further
  // down cannot be mixed up unnoticed.
  std::uint32_t const sel = arena.op(Op::select, arena.z, arena.x, k);
  std::uint32_t const m = arena.op(Op::mul, sel, s);
  SparsePattern pattern{{0, 1}, {3}, 5};
  Graph<double> const graph =
      make_graph(arena.b, {{m}, {sel, k}, {s}}, ColumnColoring{{0}, {0}, {0}}, pattern, true);

  ASSERT_EQ(graph.nodes.size(), arena.b.nodes.size());
  EXPECT_EQ(graph.nodes[k].op, Op::constant);
  EXPECT_EQ(graph.nodes[k].value, 2.5);
  EXPECT_EQ(graph.nodes[s].slot, 1u);
  EXPECT_EQ(graph.nodes[arena.z].slot, 4u);
  EXPECT_EQ(graph.symbols, (std::vector<std::string>{"u", "v", "x", "y", "z"}));
  // The three blocks are laid end to end, values first. Block 1 therefore starts at index
  // value_count, here 1, and holds partial_count entries, sel and k.
  EXPECT_EQ(graph.results, (std::vector<std::uint32_t>{m, sel, k, s}));
  EXPECT_EQ(graph.value_count, 1u);
  EXPECT_EQ(graph.partial_count, 2u);
  EXPECT_EQ(graph.second_count, 1u);
  EXPECT_EQ(graph.pattern.col, pattern.col);
  EXPECT_EQ(graph.pattern.columns, 5u);
  EXPECT_EQ(graph.coloring.color.size(), 1u);
  // This is the highest live seed slot plus one, not the number of seeds: the single seed has slot
  // 1, which gives 2. With the five symbols that makes 7 inputs.
  EXPECT_EQ(graph.seed_count, 2u);
  EXPECT_EQ(graph.input_count(), 7u);
  EXPECT_EQ(std::vector<std::uint32_t>(result_block(graph, 1).begin(), result_block(graph, 1).end()),
            (std::vector<std::uint32_t>{sel, k}));

  // One edge per operand, in operand order, labelled by position.
  EXPECT_EQ(boost::num_vertices(graph.edges), arena.b.nodes.size());
  // The select brings three edges and the multiply two; symbols, constants and seeds have none.
  EXPECT_EQ(boost::num_edges(graph.edges), 5u);
  std::vector<std::pair<std::size_t, unsigned>> row;
  for (auto [e, end] = boost::out_edges(std::size_t{sel}, graph.edges); e != end; ++e) {
    row.emplace_back(boost::target(*e, graph.edges), graph.edges[*e]);
  }
  EXPECT_EQ(row, (std::vector<std::pair<std::size_t, unsigned>>{{arena.z, 0}, {arena.x, 1}, {k, 2}}));
  EXPECT_EQ(boost::out_degree(std::size_t{arena.x}, graph.edges), 0u);
}

TEST(Graph, SymbolAloneAndResultListedTwice) {
  Arena arena;
  // A symbol that is itself a result needs an instruction too, as it has to be written to its slot
  // like a computed value.
  Graph<double> const one = graph_of(arena, {arena.y});
  EXPECT_EQ(one.results, std::vector<std::uint32_t>{arena.y});
  EXPECT_EQ(targets(one), std::vector<std::uint32_t>{arena.y});
  EXPECT_FALSE(one.instructions[0].fused());
  EXPECT_EQ(one.seed_count, 0u);
  EXPECT_EQ(one.live_order, std::vector<std::uint32_t>{arena.y});

  std::uint32_t const e = arena.op(Op::exp, arena.x);
  // Listing e in two blocks keeps both entries in results, each at its place, but e is computed
  // once. The instructions follow node order, so x comes before e although e is listed first.
  Graph<double> const twice = make_graph(arena.b, {{e, arena.x}, {e}, {}}, {}, {}, true);
  EXPECT_EQ(twice.results, (std::vector<std::uint32_t>{e, arena.x, e}));
  EXPECT_EQ(targets(twice), (std::vector<std::uint32_t>{arena.x, e}));
}

TEST(Graph, FusedMatching) {
  struct Case {
    char const* name;
    // Builds the result; returns it and the instruction expected for it.
    Instruction (*build)(Arena&);
    // The names are compared in instruction order, with the target itself left out.
    std::vector<char const*> unfused;  // nodes that keep their own instruction, besides the symbols
  };
  // An Instruction lists target, a, b, c and negate. Fused, it stands for a * b + c, or for c - a
  // * b when negate is 1, as z + -(x * y) shows.
  Case const cases[] = {
      {"product first",
       [](Arena& g) {
         std::uint32_t const r = g.op(Op::add, g.op(Op::mul, g.x, g.y), g.z);
         return Instruction{r, g.x, g.y, g.z, 0};
       },
       {}},
      {"product second",
       [](Arena& g) {
         std::uint32_t const r = g.op(Op::add, g.z, g.op(Op::mul, g.x, g.y));
         return Instruction{r, g.x, g.y, g.z, 0};
       },
       {}},
      {"negated product second",
       [](Arena& g) {
         std::uint32_t const r = g.op(Op::add, g.z, g.op(Op::neg, g.op(Op::mul, g.x, g.y)));
         return Instruction{r, g.x, g.y, g.z, 1};
       },
       {}},
      {"negated product first",
       [](Arena& g) {
         std::uint32_t const r = g.op(Op::add, g.op(Op::neg, g.op(Op::mul, g.y, g.x)), g.z);
         return Instruction{r, g.y, g.x, g.z, 1};
       },
       {}},
      {"two products: position 0 wins, the other is the addend",
       [](Arena& g) {
         // u * v is interned first and has the smaller index, yet x * y is fused: the position in
         // the add decides, not the age of the node.
         std::uint32_t const uv = g.op(Op::mul, g.u, g.v);
         std::uint32_t const r = g.op(Op::add, g.op(Op::mul, g.x, g.y), uv);
         return Instruction{r, g.x, g.y, uv, 0};
       },
       {"mul"}},
      {"neg of a non-product at position 0 is the addend",
       [](Arena& g) {
         // The neg at position 0 wraps no product, so matching moves on to position 1 and leaves
         // the neg to be computed on its own.
         std::uint32_t const nz = g.op(Op::neg, g.z);
         std::uint32_t const r = g.op(Op::add, nz, g.op(Op::mul, g.x, g.y));
         return Instruction{r, g.x, g.y, nz, 0};
       },
       {"neg"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    Instruction const expected = c.build(arena);
    Graph<double> const graph = graph_of(arena, {expected.target});
    ASSERT_FALSE(graph.instructions.empty());
    // The target was interned last and has the highest index, so its instruction stands at the
    // end.
    expect_instruction(graph.instructions.back(), expected);
    std::vector<std::string> own;
    for (auto const& instruction : graph.instructions) {
      Op const op = graph.nodes[instruction.target].op;
      if (op != Op::var && instruction.target != expected.target) own.emplace_back(info(op).name);
    }
    EXPECT_EQ(own, std::vector<std::string>(c.unfused.begin(), c.unfused.end()));
    // Every node was built for the result: those without an instruction stay live.
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      // Symbols are skipped because the arena holds all five, and a case that uses x, y and z
      // leaves u and v dead.
      if (graph.nodes[i].op != Op::var) {
        EXPECT_TRUE(graph.live[i]) << i;
      }
    }
  }
}

TEST(Graph, NoFusingWithoutContractOrWhenTheProductIsNeeded) {
  Arena arena;
  std::uint32_t const xy = arena.op(Op::mul, arena.x, arena.y);
  std::uint32_t const sum = arena.op(Op::add, arena.z, arena.op(Op::neg, xy));
  // Interning finds the neg that sum already uses, so n is that same node and not a second copy.
  std::uint32_t const n = arena.op(Op::neg, xy);

  Graph<double> const plain = graph_of(arena, {sum}, false);
  // Without fusing, each live node has exactly one instruction, in the same order.
  EXPECT_EQ(targets(plain), plain.live_order);
  EXPECT_TRUE(std::none_of(plain.instructions.begin(), plain.instructions.end(),
                           [](Instruction const& i) { return i.fused(); }));

  // The negated product is also a result: it and its product keep their instructions.
  Graph<double> const shared = graph_of(arena, {sum, n});
  EXPECT_EQ(targets(shared), (std::vector<std::uint32_t>{arena.x, arena.y, arena.z, xy, n, sum}));
  // The add is still fused and reads x, y and z directly, even though the negated product is now
  // computed as well.
  expect_instruction(shared.instructions.back(), {sum, arena.x, arena.y, arena.z, 1});

  // A product that is itself a result keeps its instruction.
  std::uint32_t const fma = arena.op(Op::add, xy, arena.u);
  Graph<double> const product_too = graph_of(arena, {fma, xy});
  EXPECT_EQ(targets(product_too), (std::vector<std::uint32_t>{arena.u, arena.x, arena.y, xy, fma}));
}

TEST(Graph, DeadNodesAndUnusedSeeds) {
  Arena arena;
  std::uint32_t const s0 = intern_seed(arena.b, 0);
  std::uint32_t const value = arena.op(Op::mul, arena.x, s0);
  // Another want's derivative nodes, appended later, with a higher seed.
  std::uint32_t const s3 = intern_seed(arena.b, 3);
  std::uint32_t const other = arena.op(Op::sin, arena.op(Op::add, s3, arena.y));
  Graph<double> const graph = graph_of(arena, {value});

  EXPECT_EQ(graph.nodes.size(), arena.b.nodes.size());
  // Edges cover the whole arena, dead nodes included; only live, live_order and the instructions
  // depend on the results.
  EXPECT_EQ(boost::out_degree(std::size_t{other}, graph.edges), 1u);
  EXPECT_FALSE(graph.live[other]);
  EXPECT_FALSE(graph.live[s3]);
  EXPECT_FALSE(graph.live[arena.y]);
  EXPECT_EQ(targets(graph), (std::vector<std::uint32_t>{arena.x, s0, value}));
  EXPECT_EQ(graph.live_order, targets(graph));
  // Only the seed in slot 0 is live. Counting the dead seed in slot 3 would have given 4.
  EXPECT_EQ(graph.seed_count, 1u);
  EXPECT_EQ(graph_of(arena, {arena.x}).seed_count, 0u);
}

// The operand rows are those Boost builds from the edge list, each node's
// operands in operand order, labelled by position.
void expect_boost_edges(Builder<double> const& arena, GraphEdges const& edges) {
  std::vector<std::pair<std::size_t, std::size_t>> list;
  std::vector<unsigned> positions;
  for (std::size_t i = 0; i < arena.nodes.size(); ++i) {
    Node const& node = arena.nodes[i];
    std::uint32_t const operand[3] = {node.a, node.b, node.c};
    // Reading stops at the arity, since the places after it hold none and would name a node that
    // does not exist.
    for (unsigned j = 0; j < arity(node.op); ++j) {
      list.emplace_back(i, operand[j]);
      positions.push_back(j);
    }
  }
  // edges_are_sorted requires the list to be ordered by source node, which the loop over ascending
  // i ensures.
  GraphEdges const expected(boost::edges_are_sorted, list.begin(), list.end(), positions.begin(), arena.nodes.size());
  ASSERT_EQ(boost::num_vertices(edges), boost::num_vertices(expected));
  ASSERT_EQ(boost::num_edges(edges), boost::num_edges(expected));
  for (std::size_t v = 0; v < boost::num_vertices(expected); ++v) {
    std::vector<std::pair<std::size_t, unsigned>> row, expected_row;
    for (auto [e, end] = boost::out_edges(v, edges); e != end; ++e) row.emplace_back(boost::target(*e, edges), edges[*e]);
    for (auto [e, end] = boost::out_edges(v, expected); e != end; ++e) {
      expected_row.emplace_back(boost::target(*e, expected), expected[*e]);
    }
    EXPECT_EQ(row, expected_row) << "node " << v;
  }
}

// The stated invariants, over random programs with and without fusing.
TEST(Graph, RandomProgramsKeepTheInvariants) {
  // The fixed seed repeats the same sequence of draws on each run, so a failing round can be run
  // again.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto program = testing::random_program(rng, 1 + rng() % 4, rng() % 3, 5 + rng() % 60);
    // Odd rounds fuse and even ones do not, 100 programs each.
    bool const contract = round % 2;
    Graph<double> const graph = make_graph(program.arena, program.blocks, {}, {}, contract);
    SCOPED_TRACE(round);
    expect_boost_edges(program.arena, graph.edges);
    ASSERT_EQ(graph.results.size(), graph.value_count + graph.partial_count + graph.second_count);
    for (std::uint32_t r : graph.results) EXPECT_TRUE(graph.live[r]);
    // greater_equal finds a neighbour that is not strictly larger. Finding none proves ascending
    // order and the absence of duplicates at once.
    EXPECT_TRUE(std::adjacent_find(graph.live_order.begin(), graph.live_order.end(), std::greater_equal<>()) ==
                graph.live_order.end());
    // Together with the order above, equal counts leave no room for a repeated entry to hide a
    // missing one.
    EXPECT_EQ(std::size_t(std::count(graph.live.begin(), graph.live.end(), true)), graph.live_order.size());

    std::vector<bool> written(graph.nodes.size());
    std::uint64_t seeds = 0;
    // Each slot read must have been written by an earlier instruction, so one pass from front to
    // back can compute the graph.
    auto const read = [&](std::size_t slot) { EXPECT_TRUE(written[slot]) << "slot " << slot; };
    for (std::size_t i = 0; i < graph.instructions.size(); ++i) {
      Instruction const& instruction = graph.instructions[i];
      EXPECT_TRUE(graph.live[instruction.target]);
      if (i > 0) {
        EXPECT_LT(graph.instructions[i - 1].target, instruction.target);
      }
      if (instruction.fused()) {
        EXPECT_TRUE(contract);
        EXPECT_EQ(graph.nodes[instruction.target].op, Op::add);
        // A fused add is checked by the operands of its instruction, not of its node: the
        // product's slot may never be written.
        read(instruction.a);
        read(instruction.b);
        read(instruction.c);
      } else {
        for (std::size_t m : operands(graph.edges, instruction.target)) read(m);
        if (graph.nodes[instruction.target].op == Op::seed) {
          // Collects the highest seed slot plus one among the instructions, to be compared with
          // seed_count.
          seeds = std::max<std::uint64_t>(seeds, graph.nodes[instruction.target].slot + 1);
        }
      }
      // The mark is set after the reads, so an instruction that read its own target would fail.
      written[instruction.target] = true;
    }
    for (std::uint32_t r : graph.results) EXPECT_TRUE(written[r]);
    EXPECT_EQ(graph.seed_count, seeds);
    if (!contract) {
      EXPECT_EQ(targets(graph), graph.live_order);
    }
  }
}

}  // namespace
}  // namespace zuv::rt
