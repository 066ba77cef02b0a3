/*
 * Checks the compact form of Hessian records at three levels: the record itself through compact_of
 * and expand, the payload through encode_payload and decode_payload, and the whole graph file
 * through graph_file_bytes and read_graph_file. Small expression generators build the models, each
 * model is saved as an image, and the image's records are compared after the trip. The tests also
 * pin when format_of picks the compact format, that a record which would not come back exactly
 * keeps its own form, and that expand refuses damaged records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sample_image.h"
#include "zuv/io/compact_hessian.h"
#include "zuv/io/graph_file.h"
#include "zuv/io/payload.h"
#include "zuv/io/restore.h"
#include "zuv/rt/format.h"

namespace zuv::io {
namespace {

using rt::Expr;
using rt::Op;
using Bytes = std::vector<std::byte>;

// Compares stored arrays, not meaning: two records of the same Hessian whose entries are numbered
// differently count as different.
bool same_record(rt::HessianColoring const& a, rt::HessianColoring const& b) {
  return a.value == b.value && a.partial == b.partial && a.compressed == b.compressed && a.coloring == b.coloring &&
         a.zero == b.zero && a.rows.rowptr == b.rows.rowptr && a.rows.col == b.rows.col &&
         a.rows.columns == b.rows.columns && a.star == b.star;
}

// A model over `n` symbols x00000, x00001, ... whose outputs `outputs` makes.
using Outputs = std::function<std::vector<Expr>(std::vector<Expr> const&)>;

// The symbols are interned before `outputs` runs, and their names are padded to five digits, so
// text order and index order agree up to 100,000 symbols. The expressions point into the local
// model's arena, so they must not outlive this call. The node count is taken last, so that it
// covers the symbols and every output.
GraphImage image_of(std::size_t n, Outputs const& outputs) {
  testing::SampleModel model;
  std::vector<Expr> x;
  for (std::size_t i = 0; i < n; ++i) x.push_back(Expr::at(&model.arena, model.arena.intern_symbol(zuv::format("x{:05}", i))));
  for (Expr const f : outputs(x)) model.outputs.push_back(rt::node_of(model.arena, f));
  model.model_nodes = static_cast<std::uint32_t>(model.arena.nodes.size());
  return testing::saved_image(model);
}

Expr mul(Expr a, Expr b) { return rt::binary_expr(Op::mul, a, b); }
Expr add(Expr a, Expr b) { return rt::binary_expr(Op::add, a, b); }

// Output i: x_i * x_{i+1}. Each record holds every symbol and a colour table
// over all of them, for two entries.
std::vector<Expr> neighbour_products(std::vector<Expr> const& x) {
  // n symbols give n - 1 outputs, and fewer than two give none. Writing the bound as i + 1 < size
  // also keeps an empty list from wrapping below zero.
  std::vector<Expr> out;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) out.push_back(mul(x[i], x[i + 1]));
  return out;
}

// Three outputs over the same symbols: a couples x_i with x_{i+1}, b couples the pairs within
// three consecutive symbols, and c couples x_i with x_{i+2}. No entry lies more than two places
// from the diagonal in index order.
std::vector<Expr> banded(std::vector<Expr> const& x) {
  Expr a = Expr::number(0.0), b = Expr::number(0.0), c = Expr::number(0.0);
  for (std::size_t i = 0; i + 2 < x.size(); ++i) {
    a = add(a, rt::unary_expr(Op::sin, mul(x[i], x[i + 1])));
    b = add(b, mul(mul(x[i], x[i + 1]), x[i + 2]));
    c = add(c, rt::unary_expr(Op::exp, rt::subtract_expr(x[i + 2], x[i])));
  }
  return {a, b, c};
}

// Needs at least 36 symbols, read as a 6 by 6 grid row by row. Each is multiplied by its right and
// its lower neighbour where they exist: x[7] (i = 1, j = 1) meets x[8] and x[13]. That makes 30
// products in each direction, 60 in all.
std::vector<Expr> grid6(std::vector<Expr> const& x) {
  Expr sum = Expr::number(0.0);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      Expr const here = x[6 * i + j];
      if (j + 1 < 6) sum = add(sum, mul(here, x[6 * i + j + 1]));
      if (i + 1 < 6) sum = add(sum, mul(here, x[6 * i + j + 6]));
    }
  }
  return {sum};
}

// One output holds all the products, so a single record has 2(n - 1) entries, against one record
// of two entries per product in neighbour_products.
std::vector<Expr> tridiagonal(std::vector<Expr> const& x) {
  Expr sum = Expr::number(0.0);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) sum = add(sum, mul(x[i], x[i + 1]));
  return {sum};
}

// A star-coloured arrowhead beside neighbour products.
std::vector<Expr> arrowhead_among_products(std::vector<Expr> const& x) {
  Expr arrow = Expr::number(0.0);
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    // Squaring the sum is what couples x_i with the last symbol: the mixed second derivative of
    // (x_i^2 + x_last^2)^2 is 8 x_i x_last, while the plain sum would leave only diagonal entries.
    // Two different x_i are never coupled, so only the last row and column are full.
    Expr const inner = add(mul(x[i], x[i]), mul(x.back(), x.back()));
    arrow = add(arrow, mul(inner, inner));
  }
  std::vector<Expr> out = neighbour_products(x);
  out.push_back(arrow);
  return out;
}

// A row of the table below: `symbols` and `outputs` make the image, while `large` and `format` are
// what the test expects of it.
struct Model {
  char const* what;
  std::size_t symbols;
  Outputs outputs;
  bool large;  // records over 1 MiB in their own form
  std::uint32_t format;
};

// Small models and those whose records hold about as many entries as cells
// keep their own form byte for byte; many outputs over many symbols do not.
TEST(CompactHessian, LargeRecordsOfManyOutputsAreWrittenCompact) {
  // Size alone does not decide. The 30,000-symbol output is large, but its 59,998 entries nearly
  // fill a table of two colours. The 400 neighbour products need at least 400 * 401 = 160,400
  // cells for 800 entries, so almost every cell is empty.
  Model const models[] = {
      {"three banded outputs", 30, banded, false, graph_format_version},
      {"a 6x6 grid", 36, grid6, false, graph_format_version},
      {"a tridiagonal output over 30,000 symbols", 30000, tridiagonal, true, graph_format_version},
      {"400 neighbour products", 401, neighbour_products, true, compact_format_version},
      {"an arrowhead among 300 neighbour products", 301, arrowhead_among_products, true, compact_format_version},
  };
  for (Model const& m : models) {
    GraphImage const image = image_of(m.symbols, m.outputs);
    ASSERT_EQ(format_of(image), m.format) << m.what;
    bool const starred = std::ranges::any_of(image.hessians, &rt::HessianColoring::starred);
    // The format the image would have without compacting. A single star-coloured record moves the
    // whole image to the star format, so the sizes below must be measured in that one.
    std::uint32_t const own = starred ? star_format_version : graph_format_version;
    GraphImage bare = image;
    bare.hessians.clear();
    // The difference of two encodings, with and without the Hessians, leaves only what the records
    // cost; symbols and nodes cancel out.
    std::size_t const records = encode_payload(image, own).size() - encode_payload(bare, own).size();
    EXPECT_EQ(records > (1u << 20), m.large) << m.what;
    Bytes const file = graph_file_bytes(image);
    if (m.format == graph_format_version) {
      // The expected file is packed by hand with the literal 3, so the bytes are pinned without
      // going through graph_format_version.
      EXPECT_EQ(file, rt::detail::Container::pack(graph_kind, header_of(image, 3), encode_payload(image, 3))) << m.what;
      continue;
    }
    // The whole file, framing included, must take less than a quarter of the payload in its own
    // form.
    EXPECT_LT(4 * file.size(), encode_payload(image, own).size()) << m.what;

    auto const read = read_graph_file(file);
    ASSERT_TRUE(read.has_value()) << m.what;
    EXPECT_EQ(read->header.format_version, compact_format_version);
    EXPECT_EQ(read->header.schema, schema_fingerprint(compact_format_version));
    GraphImage const& back = read->image;
    ASSERT_EQ(back.hessians.size(), image.hessians.size()) << m.what;
    for (std::size_t i = 0; i < back.hessians.size(); ++i) {
      ASSERT_TRUE(same_record(back.hessians[i], image.hessians[i])) << m.what << " output " << i;
    }
    EXPECT_EQ(encode_payload(back), encode_payload(image)) << m.what;
    // Restored, the records are used as they stand: no node is added.
    auto opened = open_graph_bytes(file);
    ASSERT_TRUE(opened.has_value()) << m.what;
    RestoredEquation restored = restore_parts(std::move(*opened));
    // Counted after restoring and before build_blocks, so that any node build_blocks interns would
    // show in the comparison at the end.
    std::size_t const nodes = restored.arena->nodes.size();
    rt::ProgramBlocks const blocks =
        rt::build_blocks(*restored.arena, restored.outputs, restored.records, rt::Want::Hessian);
    // Node numbers are compared, not values: the second-order block must repeat those stored in
    // the first record.
    EXPECT_EQ(blocks.blocks.second, image.hessians[0].compressed) << m.what;
    EXPECT_EQ(restored.arena->nodes.size(), nodes) << m.what;
  }
}

GraphImage sample(void (*build)(testing::SampleModel&)) {
  testing::SampleModel model;
  build(model);
  return testing::saved_image(model);
}

// The output is the constant 3.0, so the payload checks run with zero symbols.
GraphImage no_symbols() {
  rt::Builder<double> arena;
  std::vector<std::uint32_t> const outputs{arena.intern(rt::Node{.op = Op::constant, .value = 3.0})};
  rt::DerivativeRecords records;
  return make_image(arena, outputs, records, {}, 1, {});
}

// Any equation's records, distance-2 or star-coloured, travel in the compact
// form and come back exactly, whatever format_of would choose for them.
TEST(CompactHessian, EveryRecordComesBackExactly) {
  struct Case {
    char const* what;
    GraphImage image;
  };
  Case const cases[] = {
      {"distance-2 records over most operations", sample(testing::build_sample)},
      {"star-coloured records", sample(testing::build_star_sample)},
      {"no symbols", no_symbols()},
  };
  for (Case const& c : cases) {
    for (rt::HessianColoring const& hessian : c.image.hessians) {
      // `exact` is compact_of's own promise that expand gives the record back; the lines after it
      // check that promise independently. expand needs the image's symbol count because a compact
      // record lists only the symbols it has something to say about.
      Compacted const made = compact_of(hessian);
      ASSERT_TRUE(made.exact) << c.what;
      auto const back = expand(made.record, c.image.symbols.size());
      ASSERT_TRUE(back.has_value()) << c.what;
      EXPECT_TRUE(same_record(*back, hessian)) << c.what;
    }
    Bytes const payload = encode_payload(c.image, compact_format_version);
    auto const decoded = decode_payload(payload, compact_format_version);
    ASSERT_TRUE(decoded.has_value()) << c.what;
    // Encoding the decoded image again must give the same bytes, so a file that is read and saved
    // does not change.
    EXPECT_EQ(encode_payload(*decoded, compact_format_version), payload) << c.what;
    EXPECT_TRUE(validate_image(*decoded).has_value()) << c.what;
  }
}

// A record that expand would not give back as it is stays in its own form.
TEST(CompactHessian, RecordsItCannotRebuildKeepTheirOwnForm) {
  GraphImage image = image_of(401, neighbour_products);
  ASSERT_EQ(format_of(image), compact_format_version);
  // The same record with its two entries numbered the other way round.
  std::vector<std::int64_t>& cell = image.hessians[7].coloring.cell;
  // Numbers 0 and 1 trade places in `cell`, and the two nodes trade places in `compressed`, so
  // each entry still leads to its own node. The record stays a correct description of the same
  // Hessian, only not in the numbering expand produces.
  std::iter_swap(std::ranges::find(cell, 0), std::ranges::find(cell, 1));
  std::swap(image.hessians[7].compressed[0], image.hessians[7].compressed[1]);
  EXPECT_FALSE(compact_of(image.hessians[7]).exact);
  // One such record among 400 is enough to keep the whole image in the ordinary format.
  EXPECT_EQ(format_of(image), graph_format_version);
}

// A named way to damage a valid record; `change` edits the copy it is given in place.
struct Break {
  char const* what;
  std::function<void(CompactHessian&)> change;
};

// Each check of the form refuses what it names; validation sees the rest.
TEST(CompactHessian, BrokenFormsDoNotExpand) {
  GraphImage const distance2 = sample(testing::build_sample);
  GraphImage const starred = sample(testing::build_star_sample);
  CompactHessian const d2 = compact_of(distance2.hessians[0]).record;
  CompactHessian const star = compact_of(starred.hessians[0]).record;
  std::size_t const d2_symbols = distance2.symbols.size(), star_symbols = starred.symbols.size();
  // Guards that keep the breaks below meaningful: swapping neighbours needs several symbols, and
  // with a single colour, setting all colours to 0 would change nothing.
  ASSERT_GE(d2.symbols.size(), 3u);
  ASSERT_TRUE(std::ranges::any_of(d2.color, [](std::uint32_t c) { return c > 0; }));
  Break const breaks[] = {
      {"a per-symbol list one short", [](CompactHessian& c) { c.partial.pop_back(); }},
      {"colours one short", [](CompactHessian& c) { c.color.pop_back(); }},
      {"row counts one short", [](CompactHessian& c) { c.row_entries.pop_back(); }},
      {"nodes one short of the entries", [](CompactHessian& c) { c.compressed.pop_back(); }},
      {"symbols not ascending", [](CompactHessian& c) { std::swap(c.symbols[0], c.symbols[1]); }},
      {"a symbol listed twice", [](CompactHessian& c) { c.symbols[1] = c.symbols[0]; }},
      {"a symbol past the last", [](CompactHessian& c) { c.symbols.back() = 1000; }},
      {"row counts adding up to more", [](CompactHessian& c) { ++c.row_entries.back(); }},
      {"a column past the last", [](CompactHessian& c) { c.col.back() = 1000; }},
      {"a negative column", [](CompactHessian& c) { c.col.back() = -1; }},
      {"columns not ascending in a row", [](CompactHessian& c) {
         // Walks to the first row with two or more entries, with e as the position of that row in
         // `col`. With row_entries {1, 0, 3} the loop stops at t = 2 and e = 1, and col[1] and
         // col[2] are swapped. The record must have such a row.
         std::size_t e = 0, t = 0;
         while (c.row_entries[t] < 2) e += c.row_entries[t++];
         std::swap(c.col[e], c.col[e + 1]);
       }},
      {"a colour beyond one per listed symbol", [](CompactHessian& c) { c.color[0] = 1000; }},
      {"a colour gap", [](CompactHessian& c) {
         // Moves the highest colour up by one: {0, 1, 2} becomes {0, 1, 3}, which leaves 2 unused.
         std::uint32_t const top = std::ranges::max(c.color);
         std::ranges::replace(c.color, top, top + 1);
       }},
      {"flags on a distance-2 record or none on a star-coloured one",
       [](CompactHessian& c) { c.transposed.resize(c.starred ? 0 : c.col.size()); }},
      {"a flag short", [](CompactHessian& c) {
         // Wrong by one for both kinds: a star-coloured record loses a flag, and a distance-2
         // record, which carries none, gains one.
         if (c.starred) c.transposed.pop_back();
         else c.transposed.push_back(0);
       }},
  };
  for (Break const& b : breaks) {
    for (auto const& [record, symbols] : {std::pair{d2, d2_symbols}, std::pair{star, star_symbols}}) {
      // Each break starts from a fresh copy, so a refusal comes from that break alone.
      CompactHessian broken = record;
      b.change(broken);
      EXPECT_FALSE(expand(broken, symbols).has_value()) << b.what << (record.starred ? " (star)" : " (distance-2)");
    }
  }
  EXPECT_FALSE(expand(star, 0).has_value()) << "a star-coloured record without symbols";
  // A symbol listed with nothing to say: its partial zero, colour 0, no entries.
  for (auto const& [record, symbols] :
       {std::pair{d2, d2_symbols}, std::pair{compact_of(starred.hessians[1]).record, star_symbols}}) {
    // The record must leave out at least one symbol; otherwise the search below would end at an
    // index that is out of range, and the refusal would have another cause.
    ASSERT_LT(record.symbols.size(), symbols);
    std::uint32_t free = 0;
    while (std::ranges::binary_search(record.symbols, free)) ++free;
    CompactHessian broken = record;
    // The place that keeps the list ascending: with symbols {0, 1, 3}, free is 2 and so is `at`,
    // giving {0, 1, 2, 3}. All per-symbol lists grow at this same place, so lengths and order stay
    // right and only the idle symbol is left to refuse. Accepting it would let two compact forms
    // describe one record.
    auto const at = std::ranges::lower_bound(broken.symbols, free) - broken.symbols.begin();
    broken.symbols.insert(broken.symbols.begin() + at, free);
    broken.partial.insert(broken.partial.begin() + at, broken.zero);
    broken.color.insert(broken.color.begin() + at, 0);
    broken.row_entries.insert(broken.row_entries.begin() + at, 0);
    EXPECT_FALSE(expand(broken, symbols).has_value()) << (record.starred ? "star" : "distance-2");
  }
  // Two columns of one colour in a row cannot both be read from its product.
  CompactHessian one_colour = d2;
  // Colour 0 everywhere is in range and leaves no gap, so only the clash within a row is wrong.
  std::ranges::fill(one_colour.color, 0u);
  EXPECT_FALSE(expand(one_colour, d2_symbols).has_value());
  // The untouched records still expand, which shows that the refusals above come from the changes.
  EXPECT_TRUE(expand(d2, d2_symbols).has_value() && expand(star, star_symbols).has_value());
}

}  // namespace
}  // namespace zuv::io
