#include <algorithm>
#include <cstdint>

#include "libzuv/color/color.h"
#include "libzuv/color/lists.h"

namespace zuv::rt {
namespace {

using detail::absent;
using detail::Lists;

// The pattern as a graph: j and k are neighbours when (k, j) or (j, k) is an
// entry and k != j, each neighbour listed once.
Lists neighbours(Lists const& rows, Lists const& by_row, std::size_t n) {
  std::vector<std::uint32_t> seen(n, absent);
  Lists out;
  out.start.reserve(n + 1);
  for (std::uint32_t j = 0; j < n; ++j) {
    seen[j] = j;
    for (auto const list : {rows[j], by_row[j]}) {
      for (auto const k : list) {
        if (seen[k] == j) continue;
        seen[k] = j;
        out.item.push_back(k);
      }
    }
    out.close();
  }
  return out;
}

// For every vertex, the colours among its coloured neighbours: how many carry
// each, and which one when it is one. A vertex has at most as many colours
// around it as neighbours, so its slots fit in its stretch of the graph's
// lists. Most vertices see a few colours and are searched in place; those
// that see many are indexed by a hash table.
class Around {
 public:
  explicit Around(Lists const& graph)
      : first_(graph.start), used_(graph.start.size() - 1, 0), color_(graph.item.size()),
        count_(graph.item.size()), witness_(graph.item.size()) {}

  struct Slot {
    std::uint32_t color, count, witness;
  };

  // Neighbour `from` of `v` has taken colour c.
  void add(std::uint32_t v, std::uint32_t c, std::uint32_t from) {
    if (auto const slot = find(v, c); slot != absent) {
      ++count_[slot];
      return;
    }
    auto const slot = first_[v] + used_[v]++;
    color_[slot] = c;
    count_[slot] = 1;
    witness_[slot] = from;
    if (used_[v] > scanned) {
      for (auto s = used_[v] == scanned + 1 ? first_[v] : slot; s <= slot; ++s) index_.insert(v, color_[s], static_cast<std::uint32_t>(s));
    }
  }
  std::uint32_t count(std::uint32_t v, std::uint32_t c) const {
    auto const slot = find(v, c);
    return slot == absent ? 0 : count_[slot];
  }
  template <class Visit>
  void each(std::uint32_t v, Visit visit) const {
    for (auto slot = first_[v]; slot < first_[v] + used_[v]; ++slot) visit(Slot{color_[slot], count_[slot], witness_[slot]});
  }

 private:
  static constexpr std::uint32_t scanned = 8;

  std::uint32_t find(std::uint32_t v, std::uint32_t c) const {
    if (used_[v] > scanned) return index_.find(v, c);
    for (auto slot = first_[v]; slot < first_[v] + used_[v]; ++slot) {
      if (color_[slot] == c) return static_cast<std::uint32_t>(slot);
    }
    return absent;
  }

  detail::PairTable index_;
  std::vector<std::size_t> first_;
  std::vector<std::uint32_t> used_, color_, count_, witness_;
};

// Greedy star colouring: each vertex in turn takes the smallest colour that
// keeps the colouring proper and every two-coloured path on four vertices
// out, so that every two-coloured piece of the graph stays a star. Colour c
// is barred for v when
// - a neighbour w has colour c;
// - v has two neighbours of colour d, one of them w, and w has a neighbour of
//   colour c (v would sit inside a path c-d-c-d);
// - a neighbour w of colour d has exactly one neighbour x of colour c, and x
//   has another neighbour of colour d (v would end a path v-w-x-y).
// Had w two neighbours of colour c, neither could have another neighbour of
// colour d, so the last rule looks at single ones only. Each step costs v's
// neighbours and the colours around them, never their neighbours' lists.
struct Star {
  std::vector<std::uint32_t> color;
  Around around;
};

Star star(Lists const& graph, std::vector<std::uint32_t> const& order) {
  auto const n = order.size();
  Star out{std::vector<std::uint32_t>(n, absent), Around(graph)};
  auto& around = out.around;
  std::vector<std::uint32_t> barred(n + 1, absent), twice(n + 1, absent);
  for (auto const v : order) {
    around.each(v, [&](Around::Slot s) {
      barred[s.color] = v;
      if (s.count > 1) twice[s.color] = v;
    });
    for (auto const w : graph[v]) {
      auto const d = out.color[w];
      if (d == absent) continue;
      around.each(w, [&](Around::Slot s) {
        if (twice[d] == v || (s.count == 1 && around.count(s.witness, d) > 1)) barred[s.color] = v;
      });
    }
    std::uint32_t c = 0;
    while (barred[c] == v) ++c;
    out.color[v] = c;
    for (auto const w : graph[v]) around.add(w, c, v);
  }
  return out;
}

// The pattern's graph with every column's own row: columns of one colour in a
// distance-2 colouring of it are never two apart, so every two-coloured piece
// is a single entry, a star colouring in which every entry is read directly.
Lists with_diagonal(Lists const& graph) {
  Lists out;
  out.start.reserve(graph.start.size());
  for (std::uint32_t j = 0; j + 1 < graph.start.size(); ++j) {
    out.item.push_back(j);
    out.item.insert(out.item.end(), graph[j].begin(), graph[j].end());
    out.close();
  }
  return out;
}

// The conflict lists of the distance-2 colouring cost the sum of the squared
// row counts; above this many times the entries they are not built.
constexpr std::size_t conflicts_per_entry = 64;

}  // namespace

StarColoring star_color(std::vector<std::vector<std::uint32_t>> const& columns) {
  auto const n = columns.size();
  auto const rows = detail::rows_of_lists(columns);
  auto const by_row = detail::transpose(rows, n);
  auto const graph = neighbours(rows, by_row, n);
  auto const best = star(graph, detail::smallest_last(graph, n));

  StarColoring out;
  out.color = best.color;
  out.colors = n == 0 ? 0 : *std::ranges::max_element(out.color) + 1;
  // No distance-2 colouring needs fewer colours than the largest row.
  std::size_t squares = 0;
  for (std::size_t j = 0; j < n; ++j) squares += (graph[j].size() + 1) * (graph[j].size() + 1);
  if (out.colors > detail::longest(graph) + 1 && squares <= conflicts_per_entry * (graph.item.size() + n)) {
    auto const closed = with_diagonal(graph);
    auto const color = detail::distance2_colors(closed, detail::transpose(closed, n));
    auto const colors = static_cast<std::uint32_t>(*std::ranges::max_element(color) + 1);
    if (colors < out.colors) {
      out.color.assign(color.begin(), color.end());
      out.colors = colors;
      out.transposed.assign(by_row.item.size(), 0);
      return out;
    }
  }
  // Row k reads (k, j) from colour color[j]'s product unless another column of
  // that colour has an entry in row k; then k is a star's centre, j one of its
  // leaves, and row j of colour color[k]'s product holds the entry.
  out.transposed.reserve(by_row.item.size());
  for (std::uint32_t k = 0; k < n; ++k) {
    for (auto const j : by_row[k]) out.transposed.push_back(j != k && best.around.count(k, out.color[j]) > 1);
  }
  return out;
}

}  // namespace zuv::rt
