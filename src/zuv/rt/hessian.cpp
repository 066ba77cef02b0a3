#include "zuv/rt/hessian.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <utility>

#include "zuv/lib/runtime.h"
#include "zuv/rt/derivatives.h"
#include "zuv/rt/expand.h"

namespace zuv::rt {

namespace {

using Bits = boost::dynamic_bitset<>;

// The symbols a node depends on: a sorted list while short, n bits once the
// list would outweigh them. Sparse models stay linear in their size; a long
// sum turns into bits that its last reader extends in place. The bits are
// held apart, as few sets ever have them: a record per cone node, 32 bytes
// rather than 56, is fresh memory the size of the model.
struct Dependencies {
  std::vector<std::uint32_t> members;  // sorted; unused once dense
  std::unique_ptr<Bits> bits;          // null until dense

  bool dense() const { return bits != nullptr; }
  std::size_t weight(std::size_t n) const { return dense() ? n : members.size(); }
};

Dependencies copy_of(Dependencies const& d) {
  return {d.members, d.dense() ? std::make_unique<Bits>(*d.bits) : nullptr};
}

void densify_if_heavy(Dependencies& d, std::size_t n) {
  if (d.dense() || d.members.size() * 32 <= n) return;
  d.bits = std::make_unique<Bits>(n);
  for (std::uint32_t const k : d.members) d.bits->set(k);
  d.members = {};
}

template <class F>
void for_each_member(Dependencies const& d, F f) {
  if (d.dense()) {
    for (std::size_t k = d.bits->find_first(); k != Bits::npos; k = d.bits->find_next(k)) f(k);
  } else {
    for (std::uint32_t const k : d.members) f(k);
  }
}

// The pattern's columns, collected by appending. A column is sorted and its
// repeats dropped whenever it has doubled since, so it never holds more than
// about twice its distinct rows.
class PatternBuilder {
 public:
  explicit PatternBuilder(std::size_t n) : columns_(n), settled_(n, 0) {}

  void add(std::size_t j, Dependencies const& d) {
    std::vector<std::uint32_t>& column = columns_[j];
    for_each_member(d, [&](std::size_t k) { column.push_back(static_cast<std::uint32_t>(k)); });
    if (column.size() > 2 * settled_[j] + 64) settle(j);
  }

  HessianPattern finish() && {
    for (std::size_t j = 0; j < columns_.size(); ++j) settle(j);
    return std::move(columns_);
  }

 private:
  void settle(std::size_t j) {
    std::vector<std::uint32_t>& column = columns_[j];
    std::ranges::sort(column);
    column.erase(std::unique(column.begin(), column.end()), column.end());
    settled_[j] = column.size();
  }

  HessianPattern columns_;
  std::vector<std::size_t> settled_;
};

void unite(Dependencies& into, Dependencies const& from, std::size_t n) {
  if (from.dense()) {
    if (into.dense()) {
      *into.bits |= *from.bits;
      return;
    }
    std::vector<std::uint32_t> const mine = std::exchange(into.members, {});
    into.bits = std::make_unique<Bits>(*from.bits);
    for (std::uint32_t const k : mine) into.bits->set(k);
    return;
  }
  if (into.dense()) {
    for (std::uint32_t const k : from.members) into.bits->set(k);
    return;
  }
  std::vector<std::uint32_t> merged;
  merged.reserve(into.members.size() + from.members.size());
  std::ranges::set_union(into.members, from.members, std::back_inserter(merged));
  into.members = std::move(merged);
  densify_if_heavy(into, n);
}

// Sets U x V and V x U in the pattern.
void couple(PatternBuilder& pattern, Dependencies const& u, Dependencies const& v) {
  for_each_member(u, [&](std::size_t j) { pattern.add(j, v); });
  if (&u == &v) return;
  for_each_member(v, [&](std::size_t k) { pattern.add(k, u); });
}

bool couples(Op op) { return coupling(op) != Coupling::linear && coupling(op) != Coupling::flat; }

// The operands whose dependency sets make up a node's: a for unary, b and c
// for select, none for a flat operation, a and b otherwise; a repeat counted once.
struct Reads {
  std::array<std::uint32_t, 2> node{};
  std::uint8_t count = 0;
};

Reads reads_of(Node const& node) {
  switch (arity(node.op)) {
    case 1: return {{node.a, 0}, 1};
    case 2:
      if (coupling(node.op) == Coupling::flat) return {};
      return node.a == node.b ? Reads{{node.a, 0}, 1} : Reads{{node.a, node.b}, 2};
    case 3: return node.b == node.c ? Reads{{node.b, 0}, 1} : Reads{{node.b, node.c}, 2};
    default: return {};
  }
}

// The union of the operands' sets. The set of an operand read here for the
// last time is taken over rather than copied.
Dependencies gather(std::vector<Dependencies>& sets, std::vector<std::uint32_t> const& readers, Reads reads,
                    std::size_t n) {
  if (reads.count == 0) return {};
  auto const last_read = [&](std::size_t r) { return readers[reads.node[r]] == 1; };
  std::size_t base = 0;
  if (reads.count == 2) {
    if (last_read(0) != last_read(1)) {
      base = last_read(1) ? 1 : 0;
    } else {
      base = sets[reads.node[1]].weight(n) > sets[reads.node[0]].weight(n) ? 1 : 0;
    }
  }
  Dependencies& source = sets[reads.node[base]];
  Dependencies d = last_read(base) ? std::move(source) : copy_of(source);
  if (reads.count == 2) unite(d, sets[reads.node[1 - base]], n);
  return d;
}

}  // namespace

// Only nodes whose sets something reads get one: an operand of a coupling
// node, or of a node whose own set is read. A sum's set is never formed unless
// a non-linear node sits above it, and sets are freed after their last read.
// Everything is indexed by position in the output's cone, which the scratch
// table maps nodes to while the pattern is built.
HessianPattern hessian_pattern(Builder<double> const& arena, std::span<std::uint32_t const> outputs,
                               ReverseScratch& scratch) {
  std::size_t const n = arena.names.size();
  PatternBuilder pattern(n);
  std::vector<std::uint32_t> const cone = cone_nodes(arena, outputs, scratch);
  fit_table(scratch, arena.nodes.size());
  std::size_t const count = cone.size();
  for (std::size_t p = 0; p < count; ++p) scratch.table[cone[p]] = static_cast<std::uint32_t>(p);
  auto const local = [&](Reads reads) {
    for (std::uint8_t r = 0; r < reads.count; ++r) reads.node[r] = scratch.table[reads.node[r]];
    return reads;
  };

  Bits needed(count);
  std::vector<std::uint32_t> readers(count, 0);
  for (std::size_t p = count; p-- > 0;) {
    Node const& node = arena.nodes[cone[p]];
    if (!needed.test(p) && !couples(node.op)) continue;
    Reads const reads = local(reads_of(node));
    for (std::uint8_t r = 0; r < reads.count; ++r) {
      needed.set(reads.node[r]);
      ++readers[reads.node[r]];
    }
  }

  std::vector<Dependencies> sets(count);
  for (std::size_t p = 0; p < count; ++p) {
    Node const& node = arena.nodes[cone[p]];
    if (!needed.test(p) && !couples(node.op)) continue;
    if (node.op == Op::var) {
      sets[p].members = {node.slot};
      densify_if_heavy(sets[p], n);
      continue;
    }
    std::uint8_t const operands = arity(node.op);
    Dependencies const& a = sets[operands > 0 ? scratch.table[node.a] : 0];
    Dependencies const& b = sets[operands > 1 ? scratch.table[node.b] : 0];
    // Coupling first: gather may take over an operand's set.
    Coupling const kind = coupling(node.op);
    if (kind == Coupling::product || kind == Coupling::quotient) couple(pattern, a, b);
    if (kind == Coupling::quotient) couple(pattern, b, b);
    if (kind == Coupling::whole && operands == 1) couple(pattern, a, a);
    Reads const reads = local(reads_of(node));
    bool const whole = kind == Coupling::whole && operands == 2;
    if (needed.test(p) || whole) {
      Dependencies d = gather(sets, readers, reads, n);
      if (whole) couple(pattern, d, d);
      if (needed.test(p)) sets[p] = std::move(d);
    }
    for (std::uint8_t r = 0; r < reads.count; ++r) {
      if (--readers[reads.node[r]] == 0) sets[reads.node[r]] = {};
    }
  }
  for (std::uint32_t const i : cone) scratch.table[i] = none;
  return std::move(pattern).finish();
}

HessianPattern hessian_pattern(Builder<double> const& arena, std::uint32_t output) {
  ReverseScratch scratch;
  return hessian_pattern(arena, std::span{&output, 1}, scratch);
}

SparsePattern pattern_rows(HessianPattern const& pattern) {
  SparsePattern rows;
  rows.columns = pattern.size();
  rows.rowptr.reserve(pattern.size() + 1);
  rows.rowptr.push_back(0);
  for (std::vector<std::uint32_t> const& column : pattern) {
    rows.col.insert(rows.col.end(), column.begin(), column.end());
    rows.rowptr.push_back(rows.col.size());
  }
  return rows;
}

namespace {

// For each colour in turn, the gradient of the sum of the output's first
// partials over the colour's columns, handed to `use`.
void colour_products(Builder<double>& arena, HessianColoring const& hessian,
                                                         std::span<std::uint32_t const> color, std::size_t colors,
                                                         ReverseScratch& scratch, auto&& use) {
  std::vector<std::vector<std::uint32_t>> columns(colors);
  for (std::size_t j = 0; j < color.size(); ++j) columns[color[j]].push_back(static_cast<std::uint32_t>(j));
  for (std::size_t c = 0; c < colors; ++c) {
    Expr s = Expr::number(0.0);
    for (std::uint32_t const j : columns[c]) s = binary_expr(Op::add, s, Expr::at(&arena, hessian.partial[j]));
    use(c, reverse_gradient(arena, node_of(arena, s), scratch).partial);
  }
}

// Entry (k, j) of a star colouring comes from row k of colour color[j]'s
// product, or transposed from row j of colour color[k]'s.
void fill_starred(Builder<double>& arena, HessianColoring& hessian, ReverseScratch& scratch) {
  SparsePattern const& rows = hessian.rows;
  StarColoring const& star = hessian.star;
  std::vector<std::vector<std::uint32_t>> reads(star.colors);  // per colour, the entries it gives
  for (std::size_t k = 0; k + 1 < rows.rowptr.size(); ++k) {
    for (std::uint64_t e = rows.rowptr[k]; e < rows.rowptr[k + 1]; ++e) {
      auto const j = static_cast<std::size_t>(rows.col[e]);
      reads[star.color[star.transposed[e] ? k : j]].push_back(static_cast<std::uint32_t>(e));
    }
  }
  std::vector<std::uint32_t> row_of(rows.col.size());
  for (std::size_t k = 0; k + 1 < rows.rowptr.size(); ++k) {
    for (std::uint64_t e = rows.rowptr[k]; e < rows.rowptr[k + 1]; ++e) row_of[e] = static_cast<std::uint32_t>(k);
  }
  colour_products(arena, hessian, star.color, star.colors, scratch, [&](std::size_t c, std::vector<std::uint32_t> const& h) {
    for (std::uint32_t const e : reads[c]) {
      std::size_t const read = star.transposed[e] ? static_cast<std::size_t>(rows.col[e]) : row_of[e];
      hessian.compressed[e] = h[read];
    }
  });
}

}  // namespace

HessianColoring hessian_coloring(Builder<double>& arena, std::uint32_t output, ReverseScratch& scratch) {
  return hessian_coloring(arena, output, reverse_gradient(arena, output, scratch).partial, scratch);
}

HessianColoring hessian_coloring(Builder<double>& arena, std::uint32_t output, std::vector<std::uint32_t> partial,
                                 ReverseScratch& scratch) {
  std::size_t const n = arena.names.size();
  HessianColoring hessian;
  hessian.value = output;
  hessian.partial = std::move(partial);
  HessianPattern const pattern = hessian_pattern(arena, std::span{&output, 1}, scratch);
  // Star-coloured only where that at least halves the colours: a saved colour
  // or two on a small model is not worth entries read from the other
  // triangle (equal only up to rounding) and a record files cannot hold.
  StarColoring star = star_color(pattern);
  if (2 * std::size_t{star.colors} <= largest_row_count(pattern) && star.colors > 0) {
    hessian.rows = pattern_rows(pattern);
    hessian.star = std::move(star);
    hessian.zero = intern_constant(arena, 0.0);
    hessian.compressed.assign(hessian.rows.col.size(), hessian.zero);
    fill_starred(arena, hessian, scratch);
    return hessian;
  }
  hessian.coloring = color_columns(pattern);
  hessian.zero = intern_constant(arena, 0.0);

  ColumnColoring const& coloring = hessian.coloring;
  auto const nnz = std::ranges::count_if(coloring.cell, [](std::int64_t e) { return e != -1; });
  hessian.compressed.assign(static_cast<std::size_t>(nnz), hessian.zero);

  std::vector<std::uint32_t> color(coloring.color.begin(), coloring.color.end());
  colour_products(arena, hessian, color, hessian_colors(hessian), scratch,
                  [&](std::size_t c, std::vector<std::uint32_t> const& h) {
                    for (std::size_t k = 0; k < n; ++k) {
                      std::int64_t const cell = coloring.cell[c * n + k];
                      if (coloring.scatter[c * n + k] != -1) hessian.compressed[static_cast<std::size_t>(cell)] = h[k];
                    }
                  });
  return hessian;
}

HessianColoring hessian_coloring(Builder<double>& arena, std::uint32_t output) {
  ReverseScratch scratch;
  return hessian_coloring(arena, output, scratch);
}

void place_entries(HessianColoring const& hessian, std::size_t points, std::span<double> dense,
                   std::span<double*> columns, bool zeroed) {
  std::size_t const n = hessian.partial.size();
  if (!hessian.starred()) return place_hessian(hessian.coloring, n, points, dense, columns, zeroed);
  if (!zeroed) std::ranges::fill(dense, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::uint64_t e = hessian.rows.rowptr[k]; e < hessian.rows.rowptr[k + 1]; ++e) {
      columns[e] = dense.data() + (k * n + static_cast<std::size_t>(hessian.rows.col[e])) * points;
    }
  }
}

std::size_t hessian_colors(HessianColoring const& hessian) {
  if (hessian.starred()) return hessian.star.colors;
  std::size_t const n = hessian.partial.size();
  return n == 0 ? 0 : hessian.coloring.scatter.size() / n;
}

std::uint32_t hessian_entry(HessianColoring const& hessian, std::size_t row, std::size_t column) {
  if (hessian.starred()) {
    auto const first = hessian.rows.col.begin() + static_cast<std::ptrdiff_t>(hessian.rows.rowptr[row]);
    auto const last = hessian.rows.col.begin() + static_cast<std::ptrdiff_t>(hessian.rows.rowptr[row + 1]);
    auto const at = std::lower_bound(first, last, static_cast<std::int32_t>(column));
    if (at == last || *at != static_cast<std::int32_t>(column)) return hessian.zero;
    return hessian.compressed[static_cast<std::size_t>(at - hessian.rows.col.begin())];
  }
  ColumnColoring const& coloring = hessian.coloring;
  std::size_t const p = coloring.color[column] * hessian.partial.size() + row;
  if (coloring.scatter[p] != static_cast<std::int64_t>(column)) return hessian.zero;
  return hessian.compressed[static_cast<std::size_t>(coloring.cell[p])];
}

}  // namespace zuv::rt
