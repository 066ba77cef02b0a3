#include "zuv/io/compact_hessian.h"

#include <algorithm>
#include <span>

namespace zuv::io {
namespace {

// Every colour below `colors` is some symbol's, and no symbol's is above.
template <class C>
bool gapless(std::span<C const> color, std::size_t colors) {
  std::vector<bool> used(colors, false);
  for (C const c : color) {
    if (c >= colors) return false;
    used[static_cast<std::size_t>(c)] = true;
  }
  return std::ranges::all_of(used, [](bool u) { return u; });
}

std::uint64_t color_of(rt::HessianColoring const& hessian, std::size_t j) {
  return hessian.starred() ? hessian.star.color[j] : hessian.coloring.color[j];
}

struct Entry {
  std::uint32_t row;
  std::int32_t column;
  std::uint32_t node;
  std::uint8_t transposed;
};

// The entries in compressed-row order.
std::vector<Entry> entries_of(rt::HessianColoring const& hessian) {
  std::vector<Entry> entries;
  entries.reserve(hessian.compressed.size());
  if (hessian.starred()) {
    rt::SparsePattern const& rows = hessian.rows;
    for (std::size_t k = 0; k + 1 < rows.rowptr.size(); ++k) {
      for (std::uint64_t e = rows.rowptr[k]; e < rows.rowptr[k + 1]; ++e) {
        entries.push_back({static_cast<std::uint32_t>(k), rows.col[e], hessian.compressed[e], hessian.star.transposed[e]});
      }
    }
    return entries;
  }
  std::size_t const n = hessian.partial.size();
  rt::ColumnColoring const& coloring = hessian.coloring;
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    if (coloring.scatter[p] == -1) continue;
    entries.push_back({static_cast<std::uint32_t>(p % n), static_cast<std::int32_t>(coloring.scatter[p]),
                       hessian.compressed[static_cast<std::size_t>(coloring.cell[p])], 0});
  }
  std::ranges::sort(entries, [](Entry const& a, Entry const& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  return entries;
}

// The checks of `expand` that need no table.
bool holds(CompactHessian const& c, std::size_t n) {
  std::size_t const listed = c.symbols.size();
  std::size_t const entries = c.col.size();
  if (c.partial.size() != listed || c.color.size() != listed || c.row_entries.size() != listed ||
      c.compressed.size() != entries || c.transposed.size() != (c.starred ? entries : 0) || (c.starred && n == 0)) {
    return false;
  }
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < listed; ++t) {
    if (c.symbols[t] >= n || (t > 0 && c.symbols[t] <= c.symbols[t - 1])) return false;
    if (c.partial[t] == c.zero && c.color[t] == 0 && c.row_entries[t] == 0) return false;
    total += c.row_entries[t];
  }
  if (total != entries) return false;
  std::uint64_t e = 0;
  for (std::size_t t = 0; t < listed; ++t) {
    for (std::uint64_t const first = e; e < first + c.row_entries[t]; ++e) {
      auto const j = static_cast<std::uint32_t>(c.col[e]);
      if (j >= n || (e > first && j <= static_cast<std::uint32_t>(c.col[e - 1]))) return false;
    }
  }
  // At most one colour per listed symbol, and 0 for the others: a colour
  // beyond that leaves a gap, and would size the tables beyond the file.
  std::uint32_t const top = listed == 0 ? 0 : std::ranges::max(c.color);
  if (top > listed) return false;
  std::vector<bool> used(top + 1, false);
  used[0] = listed < n;
  for (std::uint32_t const color : c.color) used[color] = true;
  return n == 0 || std::ranges::all_of(used, [](bool u) { return u; });
}

}  // namespace

bool compactable(rt::HessianColoring const& hessian) {
  std::size_t const n = hessian.partial.size();
  if (hessian.starred()) {
    rt::StarColoring const& star = hessian.star;
    std::size_t const entries = hessian.rows.col.size();
    return n > 0 && hessian.rows.columns == n && hessian.rows.rowptr.size() == n + 1 && star.color.size() == n &&
           hessian.compressed.size() == entries && star.transposed.size() == entries &&
           gapless(std::span<std::uint32_t const>(star.color), star.colors);
  }
  rt::ColumnColoring const& coloring = hessian.coloring;
  if (coloring.color.size() != n || coloring.cell.size() != coloring.scatter.size()) return false;
  if (n == 0) return coloring.scatter.empty() && hessian.compressed.empty();
  if (coloring.scatter.size() % n != 0 ||
      !gapless(std::span<std::uint64_t const>(coloring.color), coloring.scatter.size() / n)) {
    return false;
  }
  std::int64_t next = 0;
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    std::int64_t const j = coloring.scatter[p];
    if (j == -1) continue;
    if (j < 0 || static_cast<std::size_t>(j) >= n || coloring.color[static_cast<std::size_t>(j)] != p / n ||
        coloring.cell[p] != next++) {
      return false;
    }
  }
  return static_cast<std::size_t>(next) == hessian.compressed.size();
}

CompactHessian compact_of(rt::HessianColoring const& hessian) {
  CompactHessian out;
  out.value = hessian.value;
  out.zero = hessian.zero;
  out.starred = hessian.starred();
  std::vector<Entry> const entries = entries_of(hessian);
  std::size_t at = 0;
  for (std::size_t j = 0; j < hessian.partial.size(); ++j) {
    std::size_t const first = at;
    while (at < entries.size() && entries[at].row == j) ++at;
    auto const color = static_cast<std::uint32_t>(color_of(hessian, j));
    if (hessian.partial[j] == hessian.zero && color == 0 && at == first) continue;
    out.symbols.push_back(static_cast<std::uint32_t>(j));
    out.partial.push_back(hessian.partial[j]);
    out.color.push_back(color);
    out.row_entries.push_back(static_cast<std::uint32_t>(at - first));
  }
  out.col.reserve(entries.size());
  out.compressed.reserve(entries.size());
  for (Entry const& entry : entries) {
    out.col.push_back(entry.column);
    out.compressed.push_back(entry.node);
    if (out.starred) out.transposed.push_back(entry.transposed);
  }
  return out;
}

std::optional<rt::HessianColoring> expand(CompactHessian const& c, std::size_t n) {
  if (!holds(c, n)) return {};
  rt::HessianColoring hessian;
  hessian.value = c.value;
  hessian.zero = c.zero;
  hessian.partial.assign(n, c.zero);
  std::vector<std::uint32_t> color(n, 0);
  for (std::size_t t = 0; t < c.symbols.size(); ++t) {
    hessian.partial[c.symbols[t]] = c.partial[t];
    color[c.symbols[t]] = c.color[t];
  }
  std::size_t const colors = n == 0 ? 0 : std::ranges::max(color) + 1;
  if (c.starred) {
    hessian.rows.columns = n;
    hessian.rows.rowptr.assign(n + 1, 0);
    for (std::size_t t = 0; t < c.symbols.size(); ++t) hessian.rows.rowptr[c.symbols[t] + 1] = c.row_entries[t];
    for (std::size_t k = 0; k < n; ++k) hessian.rows.rowptr[k + 1] += hessian.rows.rowptr[k];
    hessian.rows.col = c.col;
    hessian.compressed = c.compressed;
    hessian.star.color = std::move(color);
    hessian.star.colors = static_cast<std::uint32_t>(colors);
    hessian.star.transposed = c.transposed;
    return hessian;
  }
  rt::ColumnColoring& coloring = hessian.coloring;
  coloring.color.assign(color.begin(), color.end());
  coloring.scatter.assign(colors * n, -1);
  coloring.cell.assign(colors * n, -1);
  std::uint64_t e = 0;
  for (std::size_t t = 0; t < c.symbols.size(); ++t) {
    std::size_t const k = c.symbols[t];
    for (std::uint64_t last = e + c.row_entries[t]; e < last; ++e) {
      auto const j = static_cast<std::size_t>(c.col[e]);
      std::size_t const p = color[j] * n + k;
      if (coloring.scatter[p] != -1) return {};
      coloring.scatter[p] = static_cast<std::int64_t>(j);
      coloring.cell[p] = static_cast<std::int64_t>(e);
    }
  }
  hessian.compressed.resize(c.compressed.size());
  std::int64_t next = 0;
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    if (coloring.scatter[p] == -1) continue;
    hessian.compressed[static_cast<std::size_t>(next)] = c.compressed[static_cast<std::size_t>(coloring.cell[p])];
    coloring.cell[p] = next++;
  }
  return hessian;
}

}  // namespace zuv::io
