/*
 * Builds graph images from sample models and takes them through stages that depend on one another:
 * find_fault and validate_image judge an image, restore_parts turns a validated one into an arena
 * with outputs and records, and the program builders then run on the result. The refusal tests are
 * table driven: a Mutation damages a copy of a sound image and names the fault expected for it.
 * The fuzz tests damage encoded bytes instead, and whatever still opens must satisfy
 * expect_usable. Since restore_parts takes a ValidatedImage, validation has to come first, and the
 * validated image is moved into the restoration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fuzz.h"
#include "sample_image.h"
#include "zuv/io/graph_file.h"
#include "zuv/io/payload.h"
#include "zuv/io/restore.h"
#include "zuv/io/validate.h"
#include "zuv/rt/interpret.h"
#include "zuv/rt/make_graph.h"

namespace zuv::io {
namespace {

using rt::Node;
using rt::Op;
using Bytes = std::vector<std::byte>;

// The base for the mutation table. It has to contain each operation and record that the table
// edits, the Hvp, Vjp and Jvp records, a seed node and at least two objects among them, because
// the mutations index into these without checking.
GraphImage sample_full() {
  testing::SampleModel model;
  testing::build_sample(model);
  return testing::full_image(model);
}

// Index of the lowest node with this operation. If there is none the result equals nodes.size(),
// which is no valid subscript, so callers that index with it rely on the sample containing the
// operation.
std::uint32_t first(GraphImage const& image, Op op) {
  auto const at = std::ranges::find_if(image.nodes, [op](Node const& n) { return n.op == op; });
  return static_cast<std::uint32_t>(at - image.nodes.begin());
}

// The smallest index that is out of range. Using it rather than a huge number tests the boundary
// itself: with 40 nodes the last valid index is 39 and this gives 40.
std::uint32_t past_end(GraphImage const& image) { return static_cast<std::uint32_t>(image.nodes.size()); }

// Turns the optional fault into text so that a failed comparison prints both names; an image
// without a fault reads "none".
std::string fault_name(std::optional<ImageFault> fault) { return fault ? std::string(name(*fault)) : "none"; }

TEST(Validate, ImagesOfRealEquationsPass) {
  testing::SampleModel model;
  testing::build_sample(model);
  GraphImage const saved = testing::saved_image(model);
  EXPECT_EQ(fault_name(find_fault(saved)), "none");
  EXPECT_EQ(fault_name(find_fault(testing::full_image(model))), "none");

  // No symbols: a constant output, a 0-column pattern, colourings of nothing.
  rt::Builder<double> arena;
  std::vector<std::uint32_t> const outputs{arena.intern(Node{.op = Op::constant, .value = 3.0})};
  rt::DerivativeRecords records;
  GraphImage const constant = make_image(arena, outputs, records, {}, 1, {});
  EXPECT_EQ(fault_name(find_fault(constant)), "none");
  EXPECT_TRUE(validate_image(constant).has_value());
}

// One way to damage a sound image. The text in what labels a failed expectation, change edits the
// image in place, and fault is the one find_fault must report even if the edit upsets other rules
// as well.
struct Mutation {
  char const* what;
  std::function<void(GraphImage&)> change;
  ImageFault fault;
};

// The literals assume the sample's 4 symbols and 5 roots: a var slot or column of 4 is the first
// invalid one, and a seed slot is invalid from max(4, 5) = 5. Where a table mirrors another, a
// case changes both so that the intended fault is the one reported; the root reading a seed, for
// instance, also replaces jacobian.value[0], which must equal the root.
std::vector<Mutation> mutations() {
  using enum ImageFault;
  auto const node = [](GraphImage& g, Op op) -> Node& { return g.nodes[first(g, op)]; };
  return {
      {"symbols out of order", [](GraphImage& g) { std::swap(g.symbols[0], g.symbols[1]); }, symbols_unsorted},
      {"a symbol twice", [](GraphImage& g) { g.symbols[1] = g.symbols[0]; }, symbols_unsorted},
      {"an unknown operation", [&](GraphImage& g) { node(g, Op::sin).op = static_cast<Op>(35); }, node_operation},
      {"an operand referring forward", [&](GraphImage& g) { node(g, Op::sin).a = first(g, Op::sin); }, node_operand},
      {"an operand beyond the nodes", [&](GraphImage& g) { node(g, Op::div).b = past_end(g) + 7; }, node_operand},
      {"an operand none within the arity", [&](GraphImage& g) { node(g, Op::div).b = rt::none; }, node_operand},
      {"an operand beyond the arity", [&](GraphImage& g) { node(g, Op::sin).b = 0; }, node_operand},
      {"select without its third operand", [&](GraphImage& g) { node(g, Op::select).c = rt::none; }, node_operand},
      {"a slot on an operation", [&](GraphImage& g) { node(g, Op::exp).slot = 1; }, node_unused_field},
      {"a value on a var", [&](GraphImage& g) { node(g, Op::var).value = -0.0; }, node_unused_field},
      {"a slot on a constant", [&](GraphImage& g) { node(g, Op::constant).slot = 2; }, node_unused_field},
      {"a var slot at the symbol count", [&](GraphImage& g) { node(g, Op::var).slot = 4; }, var_slot},
      {"a seed slot at max(symbols, roots)", [&](GraphImage& g) { node(g, Op::seed).slot = 5; }, seed_slot},
      {"add with a above b",
       [&](GraphImage& g) {
         // The operands of an add are kept in ascending order, so exchanging them breaks the order
         // while both still refer to earlier nodes. The chosen add needs two different operands,
         // or the swap would change nothing.
         Node& n = node(g, Op::add);
         std::swap(n.a, n.b);
       },
       operand_order},
      {"two var nodes of one symbol", [&](GraphImage& g) { node(g, Op::var).slot = g.nodes[first(g, Op::var) + 1].slot; },
       symbol_var},
      {"a symbol without a var node",
       [](GraphImage& g) {
         // The new name must sort after the existing ones, or symbols_unsorted would be the fault.
         // The Jacobian pattern still has 4 columns for what are now 5 symbols, yet the missing
         // var node is what must be reported.
         g.symbols.push_back("zz");
       },
       symbol_var},
      {"two equal nodes",
       [&](GraphImage& g) {
         // The copy goes to the end, where its operand still refers backward, so it is a
         // well-formed node in every respect but being a repeat.
         std::uint32_t const n = first(g, Op::exp);
         g.nodes.push_back(g.nodes[n]);
       },
       node_duplicate},
      {"no roots",
       [](GraphImage& g) {
         // The tables with one item per root are emptied along with the roots. Row starts number
         // one more than the rows, so zero rows leave the single start 0.
         g.roots.clear();
         g.jacobian.value.clear();
         g.jacobian.pattern.rowptr = {0};
         g.hessians.clear();
       },
       no_roots},
      {"a root beyond the nodes", [](GraphImage& g) { g.roots[1] = past_end(g); }, root_range},
      {"a jacobian partial beyond the nodes", [](GraphImage& g) { g.jacobian.partial[0] = past_end(g); },
       jacobian_nodes},
      {"jacobian zero none", [](GraphImage& g) { g.jacobian.zero = rt::none; }, jacobian_nodes},
      {"jacobian values other than the roots", [](GraphImage& g) { std::swap(g.jacobian.value[0], g.jacobian.value[1]); },
       jacobian_nodes},
      {"a row start missing", [](GraphImage& g) { g.jacobian.pattern.rowptr.pop_back(); }, jacobian_pattern},
      {"row starts decreasing", [](GraphImage& g) { std::swap(g.jacobian.pattern.rowptr[1], g.jacobian.pattern.rowptr[2]); },
       jacobian_pattern},
      {"rows past the entries", [](GraphImage& g) { g.jacobian.pattern.rowptr.back() += 1; }, jacobian_pattern},
      {"a col at the symbol count", [](GraphImage& g) { g.jacobian.pattern.col[0] = 4; }, jacobian_pattern},
      {"a negative col", [](GraphImage& g) { g.jacobian.pattern.col[0] = -1; }, jacobian_pattern},
      {"cols not ascending in a row", [](GraphImage& g) { std::swap(g.jacobian.pattern.col[0], g.jacobian.pattern.col[1]); },
       jacobian_pattern},
      {"columns other than the symbols", [](GraphImage& g) { g.jacobian.pattern.columns = 5; }, jacobian_pattern},
      {"a col per partial", [](GraphImage& g) { g.jacobian.partial.push_back(0); }, jacobian_pattern},
      {"fewer hessians than roots", [](GraphImage& g) { g.hessians.pop_back(); }, hessian_count},
      {"a hessian of another root", [](GraphImage& g) { std::swap(g.hessians[0], g.hessians[1]); }, hessian_nodes},
      {"a hessian partial missing", [](GraphImage& g) { g.hessians[0].partial.pop_back(); }, hessian_nodes},
      {"a hessian entry beyond the nodes", [](GraphImage& g) { g.hessians[0].compressed[0] = past_end(g); },
       hessian_nodes},
      {"a hessian entry too many", [](GraphImage& g) { g.hessians[0].compressed.push_back(0); }, hessian_nodes},
      {"hessian zero beyond the nodes", [](GraphImage& g) { g.hessians[2].zero = past_end(g); }, hessian_nodes},
      {"a colour at the colour count",
       [](GraphImage& g) { g.hessians[0].coloring.color[0] = g.hessians[0].coloring.scatter.size() / 4; },
       hessian_coloring},
      {"scatter not a multiple of the symbols",
       [](GraphImage& g) {
         // Scatter holds one stretch of 4 positions per colour. One more unused position in both
         // tables keeps their lengths equal, so what breaks is divisibility: 8 positions would
         // become 9.
         g.hessians[0].coloring.scatter.push_back(-1);
         g.hessians[0].coloring.cell.push_back(-1);
       },
       hessian_coloring},
      {"scatter and cell of different lengths", [](GraphImage& g) { g.hessians[0].coloring.cell.pop_back(); },
       hessian_coloring},
      {"a scatter column beyond the symbols",
       [](GraphImage& g) {
         // A position of -1 holds no column, so the search looks for a used one. The 4 put there
         // is the symbol count, one more than the highest valid column.
         auto& s = g.hessians[0].coloring.scatter;
         *std::ranges::find_if(s, [](std::int64_t v) { return v != -1; }) = 4;
       },
       hessian_coloring},
      {"a scatter column of another colour",
       [](GraphImage& g) {
         // Moves the column found in the first used position to the next colour, while scatter
         // keeps listing it under the old one.
         auto& c = g.hessians[0].coloring;
         auto const at = std::ranges::find_if(c.scatter, [](std::int64_t v) { return v != -1; });
         c.color[static_cast<std::size_t>(*at)] += 1;
         // Wraps around so that the new colour stays in range and the mismatch is the sole error.
         // With 8 positions there are 2 colours, and colour 1 becomes 2, then 0. With a single
         // colour the result would be the old colour again, so the record needs at least two.
         c.color[static_cast<std::size_t>(*at)] %= c.scatter.size() / 4;
       },
       hessian_coloring},
      {"a cell beyond the entries",
       [](GraphImage& g) {
         // A used cell is an index into the entry nodes; 1000 works as long as the sample's record
         // has no more than that many.
         auto& c = g.hessians[0].coloring.cell;
         *std::ranges::find_if(c, [](std::int64_t v) { return v != -1; }) = 1000;
       },
       hessian_coloring},
      {"a cell without its scatter",
       [](GraphImage& g) {
         // Scatter and cell are parallel: a position is either used in both or -1 in both. This
         // takes a position without a column and gives it a cell, with 0 as an index that is
         // itself in range.
         auto& c = g.hessians[0].coloring;
         auto const p = std::ranges::find(c.scatter, -1) - c.scatter.begin();
         c.cell[static_cast<std::size_t>(p)] = 0;
       },
       hessian_coloring},
      {"a scatter without its cell",
       [](GraphImage& g) {
         // The reverse mismatch: the column stays and its cell is cleared.
         auto& c = g.hessians[0].coloring;
         auto const p = std::ranges::find_if(c.scatter, [](std::int64_t v) { return v != -1; }) - c.scatter.begin();
         c.cell[static_cast<std::size_t>(p)] = -1;
         // One entry node goes together with the cell, so both counts fall by one. A surplus entry
         // is a different fault, hessian_nodes, as the case with an entry too many shows.
         g.hessians[0].compressed.pop_back();
       },
       hessian_coloring},
      {"a cell used twice",
       [](GraphImage& g) {
         // Collects the addresses of the used cells so that the second can be given the first
         // one's index. The vector is not resized meanwhile, so the pointers stay valid; the
         // record needs at least two used cells.
         auto& c = g.hessians[0].coloring.cell;
         std::vector<std::int64_t*> used;
         for (auto& v : c) {
           if (v != -1) used.push_back(&v);
         }
         *used[1] = *used[0];
       },
       hessian_coloring},
      {"hvp value beyond the nodes", [](GraphImage& g) { g.hvp.value = past_end(g); }, hvp_record},
      {"hvp half set",
       [](GraphImage& g) {
         // Clears value and partial but leaves product filled. A record is either wholly unset,
         // which is accepted, or whole.
         g.hvp.value = rt::none;
         g.hvp.partial.clear();
       },
       hvp_record},
      {"an hvp product missing", [](GraphImage& g) { g.hvp.product.pop_back(); }, hvp_record},
      {"vjp values other than one per root", [](GraphImage& g) { g.vjp.value.pop_back(); }, vjp_record},
      {"a vjp product beyond the nodes", [](GraphImage& g) { g.vjp.product[0] = rt::none; }, vjp_record},
      {"jvp products one per symbol", [](GraphImage& g) { g.jvp.product.resize(4, 0); }, jvp_record},
      {"an object of want 7", [](GraphImage& g) { g.objects[1].want = 7; }, object_want},
      {"a root reading a seed", [&](GraphImage& g) { g.roots[0] = first(g, Op::seed); g.jacobian.value[0] = g.roots[0]; g.hessians.clear(); },
       records_read_seeds},
  };
}

// Counterpart of sample_full for the star-coloured form, with 6 symbols. Its table of mutations is
// separate because these records keep their pattern in rows and their colours in star, not in
// coloring.
GraphImage sample_star() {
  testing::SampleModel model;
  testing::build_star_sample(model);
  return testing::saved_image(model);
}

// Star-coloured records: the arrowhead's row 0 holds columns 0 and 5.
std::vector<Mutation> star_mutations() {
  using enum ImageFault;
  // All star cases edit the record of the first root, so the numbers in the table refer to that
  // record alone.
  auto const first_record = [](GraphImage& g) -> rt::HessianColoring& { return g.hessians[0]; };
  // With 6 symbols, column 6 is the first invalid one and 7 colours are one too many. For the
  // missing transpose, row 0 changes from columns 0, 5 to 0, 4: still ascending and in range, but
  // row 4 has no entry in column 0, since row 0 had none in column 4, so the pattern is no longer
  // symmetric.
  return {
      {"a row start missing", [=](GraphImage& g) { first_record(g).rows.rowptr.pop_back(); }, hessian_rows},
      {"rows over another column count", [=](GraphImage& g) { first_record(g).rows.columns = 7; }, hessian_rows},
      {"row starts decreasing", [=](GraphImage& g) { std::swap(first_record(g).rows.rowptr[1], first_record(g).rows.rowptr[2]); },
       hessian_rows},
      {"a column beyond the symbols", [=](GraphImage& g) { first_record(g).rows.col[1] = 6; }, hessian_rows},
      {"a negative column", [=](GraphImage& g) { first_record(g).rows.col[1] = -1; }, hessian_rows},
      {"columns out of order", [=](GraphImage& g) { std::swap(first_record(g).rows.col[0], first_record(g).rows.col[1]); },
       hessian_rows},
      {"an entry without its transpose", [=](GraphImage& g) { first_record(g).rows.col[1] = 4; }, hessian_rows},
      {"a colour at the colour count", [=](GraphImage& g) { first_record(g).star.color[2] = first_record(g).star.colors; },
       hessian_star},
      {"no colours", [=](GraphImage& g) { first_record(g).star.colors = 0; }, hessian_star},
      {"more colours than symbols", [=](GraphImage& g) { first_record(g).star.colors = 7; }, hessian_star},
      {"a colour per symbol missing", [=](GraphImage& g) { first_record(g).star.color.pop_back(); }, hessian_star},
      {"a flag per entry missing", [=](GraphImage& g) { first_record(g).star.transposed.pop_back(); }, hessian_star},
      {"a flag of 2", [=](GraphImage& g) { first_record(g).star.transposed[0] = 2; }, hessian_star},
      {"distance-2 tables beside the star", [=](GraphImage& g) { first_record(g).coloring.color.assign(6, 0); },
       hessian_star},
      {"an entry node missing", [=](GraphImage& g) { first_record(g).compressed.pop_back(); }, hessian_nodes},
      {"an entry node beyond the nodes", [=](GraphImage& g) { first_record(g).compressed[3] = past_end(g); },
       hessian_nodes},
  };
}

// Checks each case twice: find_fault must give the precise name, while validate_image must refuse
// with archive_corrupt whatever the fault was.
TEST(Validate, EveryBrokenInvariantIsNamedAndRefused) {
  GraphImage const base = sample_full();
  // The mutations contain these sizes as literals. If the sample changes, the test stops here
  // rather than failing case by case for an unrelated reason.
  ASSERT_EQ(base.symbols.size(), 4u);
  ASSERT_EQ(base.roots.size(), 5u);
  for (Mutation const& m : mutations()) {
    // A fresh copy per case, so that no damage carries over to the next.
    GraphImage image = base;
    m.change(image);
    EXPECT_EQ(fault_name(find_fault(image)), name(m.fault)) << m.what;
    // Comes after find_fault because the image is moved away here.
    auto const validated = validate_image(std::move(image));
    ASSERT_FALSE(validated.has_value()) << m.what;
    EXPECT_EQ(validated.error(), errc::archive_corrupt) << m.what;
  }
}

TEST(Validate, EveryBrokenStarRecordIsNamedAndRefused) {
  GraphImage const base = sample_star();
  // A fault already present in the base could be reported in place of the one a mutation adds, so
  // the base must pass first.
  ASSERT_EQ(fault_name(find_fault(base)), "none");
  ASSERT_TRUE(std::ranges::all_of(base.hessians, &rt::HessianColoring::starred));
  ASSERT_EQ(base.symbols.size(), 6u);
  for (Mutation const& m : star_mutations()) {
    GraphImage image = base;
    m.change(image);
    EXPECT_EQ(fault_name(find_fault(image)), name(m.fault)) << m.what;
    EXPECT_EQ(validate_image(std::move(image)).error(), errc::archive_corrupt) << m.what;
  }
  // A distance-2 record carries nothing of the star form.
  GraphImage image = sample_full();
  // The record is otherwise sound, so the colour count alone must be enough to have it refused.
  image.hessians[0].star.colors = 1;
  EXPECT_EQ(fault_name(find_fault(image)), "hessian_star");
}

// Optional parts may be left out altogether: the product records, all the Hessians together and
// the objects. Leaving out some of the Hessians is refused, as the case with fewer Hessians than
// roots shows.
TEST(Validate, UnsetRecordsAndAbsentHessiansPass) {
  GraphImage image = sample_full();
  image.hvp = {};
  image.vjp = {};
  image.jvp = {};
  image.hessians.clear();
  image.objects.clear();
  EXPECT_EQ(fault_name(find_fault(image)), "none");
  image.jvp.value = image.roots;  // a set record must be whole
  EXPECT_EQ(fault_name(find_fault(image)), "jvp_record");
}

// Duplicates are found by comparing values, and a NaN compares unequal to itself, so two identical
// NaN nodes are legal. Other constants must stay unique.
TEST(Validate, NaNConstantsAreNeverEqualNodes) {
  GraphImage image = sample_full();
  Node const nan{.op = Op::constant, .value = std::numeric_limits<double>::quiet_NaN()};
  image.nodes.push_back(nan);
  image.nodes.push_back(nan);
  EXPECT_EQ(fault_name(find_fault(image)), "none");
  image.nodes.push_back(Node{.op = Op::constant, .value = -0.0});
  image.nodes.push_back(Node{.op = Op::constant, .value = 0.0});
  EXPECT_EQ(fault_name(find_fault(image)), "node_duplicate");  // the sample holds both zeros already
}

TEST(Restore, RebuildsTheArenaAsInterningBuiltIt) {
  testing::SampleModel model;
  testing::build_sample(model);
  GraphImage const image = testing::full_image(model);
  // The image is const and passed without a move, since the restored parts are compared with it
  // further down.
  auto validated = validate_image(image);
  ASSERT_TRUE(validated.has_value());
  RestoredEquation restored = restore_parts(std::move(*validated));
  rt::Builder<double>& arena = *restored.arena;

  EXPECT_TRUE(arena.sealed);
  EXPECT_EQ(arena.names, model.arena.names);
  EXPECT_EQ(arena.symbol_nodes, model.arena.symbol_nodes);
  ASSERT_EQ(arena.nodes.size(), model.arena.nodes.size());
  for (std::uint32_t i = 0; i < arena.nodes.size(); ++i) {
    Node const& n = arena.nodes[i];
    // A NaN cannot be looked up, because it equals no stored constant; interning it would append a
    // node and spoil the size check after the loop. Var nodes are left out too and are reached
    // through intern_symbol instead.
    bool const nan = n.op == Op::constant && std::isnan(n.value);
    if (n.op != Op::var && !nan) {
      EXPECT_EQ(arena.intern(n), i);  // the index finds every node
    }
  }
  // Interning a node that the index misses would have added one, so an unchanged size confirms
  // that the loop made nothing but lookups.
  EXPECT_EQ(arena.nodes.size(), model.arena.nodes.size());
  EXPECT_EQ(arena.intern_symbol("x"), model.arena.symbol_nodes[1]);
  // A sealed arena still finds its known symbols but answers a new name with none instead of
  // adding it.
  EXPECT_EQ(arena.intern_symbol("new"), rt::none);

  EXPECT_EQ(restored.outputs, model.outputs);
  EXPECT_EQ(restored.model_nodes, model.model_nodes);
  ASSERT_TRUE(restored.records.jacobian && restored.records.hessians);
  EXPECT_EQ(restored.records.jacobian->partial, model.records.jacobian->partial);
  EXPECT_EQ(restored.records.hessians->size(), model.outputs.size());
  // The full image carries these three records, but restoration leaves them unset.
  EXPECT_FALSE(restored.records.hvp || restored.records.vjp || restored.records.jvp);
  EXPECT_TRUE(restored.options.cache_dir.empty() && restored.options.device.empty());
  EXPECT_EQ(restored.options.codegen, image.options.codegen);
  EXPECT_EQ(restored.objects, image.objects);
}

// A file may carry no Hessian colourings: the Hessian want builds them on
// first need, and finds the very nodes the saving process had built.
TEST(Restore, AbsentHessiansAreBuiltOnFirstNeed) {
  testing::SampleModel model;
  testing::build_sample(model);
  GraphImage image = testing::full_image(model);
  image.hessians.clear();
  auto validated = validate_image(std::move(image));
  ASSERT_TRUE(validated.has_value());
  RestoredEquation restored = restore_parts(std::move(*validated));
  // Taken before build_blocks, which may intern nodes into the arena. The same size afterwards
  // means that each node the Hessian needed was already in the image.
  std::size_t const nodes = restored.arena->nodes.size();
  rt::ProgramBlocks const blocks =
      rt::build_blocks(*restored.arena, restored.outputs, restored.records, rt::Want::Hessian);
  // build_blocks writes the Hessian records it had to build back into the records it was given,
  // one per output.
  ASSERT_TRUE(restored.records.hessians.has_value());
  EXPECT_EQ(restored.records.hessians->size(), restored.outputs.size());
  EXPECT_EQ(blocks.blocks.second, model.records.hessians->front().compressed);
  EXPECT_EQ(restored.arena->nodes.size(), nodes);
}

// Starts from a call that matches and then alters one argument at a time, so each refusal can be
// put down to that argument. The order of the outputs counts, not just the set of them.
TEST(Restore, DescribesComparesRootsAndModel) {
  testing::SampleModel model;
  testing::build_sample(model);
  GraphImage const image = testing::saved_image(model);
  auto const& arena = model.arena;
  EXPECT_TRUE(describes(image, arena.names, arena.nodes, model.model_nodes, model.outputs));
  std::vector<std::uint32_t> reordered = model.outputs;
  std::swap(reordered[0], reordered[1]);
  EXPECT_FALSE(describes(image, arena.names, arena.nodes, model.model_nodes, reordered));
  // The first four of the five outputs agree with the image's roots, so this fails on the count
  // alone: a matching prefix is not enough.
  EXPECT_FALSE(describes(image, arena.names, arena.nodes, model.model_nodes, std::span(model.outputs).first(4)));
  EXPECT_FALSE(describes(image, arena.names, arena.nodes, model.model_nodes + 1, model.outputs));
  std::vector<std::string> names = arena.names;
  names[0] = "v";
  EXPECT_FALSE(describes(image, names, arena.nodes, model.model_nodes, model.outputs));
}

// ---- Mutation fuzzing of real files.

// Every invariant restoration and the derivative builders rely on, checked
// on their own, then every want's program built and run at one point.
void expect_usable(RestoredEquation& restored) {
  // The ASSERT macros return from this function only, which is also why it must return void.
  // Callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  rt::Builder<double>& arena = *restored.arena;
  std::size_t const z = arena.nodes.size();
  std::size_t const s = arena.names.size();
  ASSERT_EQ(arena.symbol_nodes.size(), s);
  for (std::size_t k = 0; k < s; ++k) {
    ASSERT_LT(arena.symbol_nodes[k], z);
    // Together with the bound above, this ties the two directions: symbol k names a node, and that
    // node's slot names symbol k.
    ASSERT_EQ(arena.nodes[arena.symbol_nodes[k]].slot, k);
  }
  for (std::size_t i = 0; i < z; ++i) {
    Node const& n = arena.nodes[i];
    // Must precede the operand loop, which passes the operation to arity.
    ASSERT_LT(static_cast<std::size_t>(n.op), rt::op_count);
    std::uint32_t const operand[] = {n.a, n.b, n.c};
    // Operands lie strictly below their node, so the nodes are in evaluation order and cannot form
    // a cycle. Just the operands within the arity are tested, as the others are none: sin has one,
    // so b and c are skipped.
    for (std::size_t j = 0; j < rt::arity(n.op); ++j) ASSERT_LT(operand[j], i);
  }
  for (std::uint32_t const r : restored.outputs) ASSERT_LT(r, z);
  // The wants share one arena and one set of records, so a later want works with what an earlier
  // one built.
  for (rt::Want const want : {rt::Want::Value, rt::Want::Jacobian, rt::Want::Hessian, rt::Want::Hvp, rt::Want::Vjp,
                              rt::Want::Jvp, rt::Want::Gradient}) {
    rt::ProgramBlocks p = rt::build_blocks(arena, restored.outputs, restored.records, want);
    for (auto const* block : {&p.blocks.value, &p.blocks.partial, &p.blocks.second}) {
      // The size is read anew rather than taken from z, because building a want may have added
      // nodes. The check stands before make_graph, into which the blocks are moved.
      for (std::uint32_t const node : *block) ASSERT_LT(node, arena.nodes.size());
    }
    rt::Graph<double> const graph =
        rt::make_graph(arena, std::move(p.blocks), std::move(p.coloring), std::move(p.pattern), true);
    // Each input gets the same value and no result is compared: the aim is that the program runs
    // to its end. The interpreter gets one slot per graph node to write into.
    std::vector<double> const point(graph.input_count(), 0.75);
    std::vector<double> slots(graph.nodes.size());
    rt::interpret_one(graph, point.data(), graph.instructions, slots.data());
  }
  // Can be dereferenced even if the image had no Hessians, because the Hessian want in the loop
  // above has filled the records by now.
  rt::HessianColoring const& hessian = restored.records.hessians->front();
  for (std::size_t row = 0; row < s; ++row) {
    // Covers all s * s positions, so entries outside the pattern must lead to a valid node too,
    // not just the stored ones.
    for (std::size_t column = 0; column < s; ++column) ASSERT_LT(rt::hessian_entry(hessian, row, column), z);
  }
}

// Mutated payloads are framed with a valid container so that the decoder and
// the validation see them (a mutated container mostly fails its checksum).
// Some go through the whole file path with the original header, the others
// are decoded and validated directly, so model nodes are reached too.
void fuzz_from(GraphImage const& image, std::uint32_t format) {
  Bytes const payload = encode_payload(image, format);
  rt::FileHeader const header = header_of(image, format);
  testing::SampleModel other;
  testing::build_sample(other);
  // The donor comes from the ordinary sample in the default format of encode_payload, whichever
  // image and format are being fuzzed.
  Bytes const donor = encode_payload(testing::saved_image(other));
  Bytes const file = rt::detail::Container::pack(graph_kind, header, payload);

  // The format version is part of the seed, so different formats get different random sequences.
  std::mt19937_64 rng(fuzz::seed(20240611 + header.format_version));
  int decoded = 0;
  int restored_count = 0;
  for (int iteration = 0, n = fuzz::cases(3000); iteration < n; ++iteration) {
    Bytes const changed = fuzz::mutate(payload, rng, donor);
    // Starts as a refusal, so a payload that decode_payload rejects falls through to the error
    // check without a branch of its own.
    std::expected<ValidatedImage, errc> opened = std::unexpected(errc::archive_corrupt);
    // Every fourth case takes the whole file path: of 3000 iterations 750 do so, and 2250 are
    // decoded directly. Only the direct ones can raise decoded.
    if (iteration % 4 == 0) {
      opened = open_graph_bytes(rt::detail::Container::pack(graph_kind, header, changed));
    } else if (auto image_back = decode_payload(changed, header.format_version)) {
      ++decoded;
      opened = validate_image(std::move(*image_back));
    }
    if (!opened) {
      // Damaged input may be refused with either of these two errors; any other one fails the
      // test.
      ASSERT_TRUE(opened.error() == errc::archive_corrupt || opened.error() == errc::bad_archive) << iteration;
      continue;
    }
    ++restored_count;
    RestoredEquation restored = restore_parts(std::move(*opened));
    ASSERT_NO_FATAL_FAILURE(expect_usable(restored)) << iteration;
  }
  for (int iteration = 0, n = fuzz::cases(500); iteration < n; ++iteration) {
    // Here the mutation can strike the container and header as well as the payload. A refusal
    // needs no further check; a file that opens must still be usable.
    auto const opened = open_graph_bytes(fuzz::mutate(file, rng, donor));
    if (opened) {
      RestoredEquation restored = restore_parts(std::move(*const_cast<ValidatedImage*>(&*opened)));
      ASSERT_NO_FATAL_FAILURE(expect_usable(restored)) << iteration;
    }
  }
  // The mutations reach past the decoder into the validation and restoration.
  EXPECT_GT(decoded, 100);
  // Counts restorations by both routes of the first loop, not those from whole files. If the
  // number of cases is cut so far that 20 or fewer restore, this fails.
  EXPECT_GT(restored_count, 20);
}

// Seeds: a file of format 3 with every record, one of format 4 with
// star-coloured Hessian records, and both again in format 5, their Hessian
// records in the compact form.
TEST(Fuzz, MutatedFilesAreRefusedOrRestoreIntoUsableEquations) { fuzz_from(sample_full(), graph_format_version); }
TEST(Fuzz, MutatedStarFilesAreRefusedOrRestoreIntoUsableEquations) { fuzz_from(sample_star(), star_format_version); }
TEST(Fuzz, MutatedCompactFilesAreRefusedOrRestoreIntoUsableEquations) {
  // Two runs in one format, so that both kinds of Hessian record pass through the compact
  // encoding. Both start from the same seed but mutate different payloads.
  fuzz_from(sample_full(), compact_format_version);
  fuzz_from(sample_star(), compact_format_version);
}

}  // namespace
}  // namespace zuv::io
