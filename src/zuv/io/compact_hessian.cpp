/*
 * Converts a Hessian colouring between its full tables and a compact list that leaves out symbols
 * with nothing to record. Going compact, the entries of either kind of colouring are first brought
 * into one row-by-row list, and the layout is compared with the one expansion produces. Going
 * back, the compact record is checked before any table is sized from it, then the star or the
 * column form is rebuilt. Both directions rely on entries ordered by row and then column, and on
 * colours numbered from 0 without gaps.
 */
#include "zuv/io/compact_hessian.h"

#include <algorithm>
#include <utility>

namespace zuv::io {
namespace {

// One stored second derivative in a form common to both colourings; transposed is 0 for those from
// a column colouring.
struct Entry {
  std::uint32_t row;
  std::int32_t column;
  std::uint32_t node;
  std::uint8_t transposed;
};

// A record's entries in compressed-row order, with whether the record is one
// expand rebuilds (its colour count aside); none when its tables do not hold
// together.
std::optional<std::pair<std::vector<Entry>, bool>> entries_of(rt::HessianColoring const& hessian) {
  std::size_t const n = hessian.partial.size();
  std::vector<Entry> entries;
  entries.reserve(hessian.compressed.size());
  if (hessian.starred()) {
    rt::SparsePattern const& rows = hessian.rows;
    rt::StarColoring const& star = hessian.star;
    std::size_t const count = rows.col.size();
    if (rows.rowptr.size() != n + 1 || rows.rowptr.back() != count || star.color.size() != n ||
        hessian.compressed.size() != count || star.transposed.size() != count) {
      return {};
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (rows.rowptr[k] > rows.rowptr[k + 1]) return {};
      for (std::uint64_t e = rows.rowptr[k]; e < rows.rowptr[k + 1]; ++e) {
        entries.push_back({static_cast<std::uint32_t>(k), rows.col[e], hessian.compressed[e], star.transposed[e]});
      }
    }
    // expand sets columns to n, and holds refuses a starred record without symbols, so a record
    // that differs in either could not come back the same.
    return std::pair{std::move(entries), n > 0 && rows.columns == n};
  }
  rt::ColumnColoring const& coloring = hessian.coloring;
  // scatter is one table of n rows per colour, laid end to end, so its length must be a multiple
  // of n. Zero symbols are handled apart because a remainder by 0 is undefined.
  if (coloring.color.size() != n || coloring.cell.size() != coloring.scatter.size() ||
      (n == 0 ? !coloring.scatter.empty() : coloring.scatter.size() % n != 0)) {
    return {};
  }
  bool exact = true;
  std::int64_t next = 0;
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    std::int64_t const j = coloring.scatter[p];
    std::int64_t const cell = coloring.cell[p];
    if (j == -1) continue;
    if (j < 0 || static_cast<std::size_t>(j) >= n || cell < 0 || static_cast<std::size_t>(cell) >= hessian.compressed.size()) {
      return {};
    }
    // Cells numbered in table order, each column in its own colour's table.
    exact = exact && cell == next++ && coloring.color[static_cast<std::size_t>(j)] == p / n;
    // The position encodes row and colour: with n = 3, p = 5 is row 2 in the table of colour 1.
    entries.push_back({static_cast<std::uint32_t>(p % n), static_cast<std::int32_t>(j),
                       hessian.compressed[static_cast<std::size_t>(cell)], 0});
  }
  // The scan above went colour by colour, but the compact form needs each row's entries together
  // with ascending columns.
  std::ranges::sort(entries, [](Entry const& a, Entry const& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  // next has counted the cells in use, so comparing it with the size finds compressed values that
  // no cell refers to.
  return std::pair{std::move(entries), exact && static_cast<std::size_t>(next) == hessian.compressed.size()};
}

// The checks of `expand` that need no table.
bool holds(CompactHessian const& c, std::size_t n) {
  std::size_t const listed = c.symbols.size();
  std::size_t const entries = c.col.size();
  if (c.partial.size() != listed || c.color.size() != listed || c.row_entries.size() != listed ||
      c.compressed.size() != entries || c.transposed.size() != (c.starred ? entries : 0) || (c.starred && n == 0)) {
    return false;
  }
  // Summed in 64 bits, so that large 32-bit row counts cannot wrap round to the expected total.
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < listed; ++t) {
    // Strictly ascending symbols below n rule out duplicates and keep the indexing in expand
    // within its tables.
    if (c.symbols[t] >= n || (t > 0 && c.symbols[t] <= c.symbols[t - 1])) return false;
    // A symbol with only default values must be left out, as compact_of does, so that a record has
    // one compact spelling.
    if (c.partial[t] == c.zero && c.color[t] == 0 && c.row_entries[t] == 0) return false;
    total += c.row_entries[t];
  }
  // The loop below indexes col by these row counts, so the total has to match first.
  if (total != entries) return false;
  std::uint64_t e = 0;
  for (std::size_t t = 0; t < listed; ++t) {
    for (std::uint64_t const first = e; e < first + c.row_entries[t]; ++e) {
      // As unsigned, -1 becomes 4294967295, so the one test against n turns down negative columns
      // as well, for n up to 2^31.
      auto const j = static_cast<std::uint32_t>(c.col[e]);
      if (j >= n || (e > first && j <= static_cast<std::uint32_t>(c.col[e - 1]))) return false;
    }
  }
  // At most one colour per listed symbol, and 0 for the others: a colour
  // beyond that leaves a gap, and would size the tables beyond the file.
  std::uint32_t const top = listed == 0 ? 0 : std::ranges::max(c.color);
  if (top > listed) return false;
  std::vector<bool> used(top + 1, false);
  // Unlisted symbols have colour 0. When all are listed, one of them must carry it: three symbols
  // coloured 1, 2 and 3 are refused.
  used[0] = listed < n;
  for (std::uint32_t const color : c.color) used[color] = true;
  return n == 0 || std::ranges::all_of(used, [](bool u) { return u; });
}

}  // namespace

Compacted compact_of(rt::HessianColoring const& hessian) {
  Compacted out;
  CompactHessian& c = out.record;
  c.value = hessian.value;
  c.zero = hessian.zero;
  c.starred = hessian.starred();
  auto const found = entries_of(hessian);
  if (!found) return out;
  auto const& [entries, exact] = *found;
  std::size_t const n = hessian.partial.size();
  // Colours from 0 without a gap: expand counts them from the largest.
  std::size_t const colors = hessian_colors(hessian);
  std::vector<bool> used(colors, false);
  bool colors_hold = true;
  // Entries are sorted by row, so one index moving forward finds each symbol's run, and an empty
  // row leaves it where it was.
  std::size_t at = 0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t const first = at;
    while (at < entries.size() && entries[at].row == j) ++at;
    std::uint64_t const color = c.starred ? hessian.star.color[j] : hessian.coloring.color[j];
    if (color < colors) used[static_cast<std::size_t>(color)] = true;
    else colors_hold = false;
    // expand restores exactly these defaults (the zero node, colour 0, no entries), so dropping
    // the symbol loses nothing.
    if (hessian.partial[j] == hessian.zero && color == 0 && at == first) continue;
    c.symbols.push_back(static_cast<std::uint32_t>(j));
    c.partial.push_back(hessian.partial[j]);
    c.color.push_back(static_cast<std::uint32_t>(color));
    c.row_entries.push_back(static_cast<std::uint32_t>(at - first));
  }
  c.col.reserve(entries.size());
  c.compressed.reserve(entries.size());
  for (Entry const& entry : entries) {
    c.col.push_back(entry.column);
    c.compressed.push_back(entry.node);
    if (c.starred) c.transposed.push_back(entry.transposed);
  }
  out.exact = exact && colors_hold && std::ranges::all_of(used, [](bool u) { return u; });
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
  // Colours have no gaps, so the largest plus one is their number. The maximum of an empty range
  // is undefined, hence the case for n == 0.
  std::size_t const colors = n == 0 ? 0 : std::ranges::max(color) + 1;
  if (c.starred) {
    hessian.rows.columns = n;
    hessian.rows.rowptr.assign(n + 1, 0);
    // Counts go one place to the right, and the running sum then makes them offsets: with n = 3,
    // symbols {0, 2} and counts {2, 1}, {0, 2, 0, 1} becomes {0, 2, 2, 3}.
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
      // Two columns of one colour with an entry in the same row would share this position, so the
      // colouring cannot hold them both.
      if (coloring.scatter[p] != -1) return {};
      coloring.scatter[p] = static_cast<std::int64_t>(j);
      // For now the cell holds the entry's place in row order; the pass below replaces it.
      coloring.cell[p] = static_cast<std::int64_t>(e);
    }
  }
  hessian.compressed.resize(c.compressed.size());
  std::int64_t next = 0;
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    if (coloring.scatter[p] == -1) continue;
    // Renumbers the values in table order, the order entries_of tests for. For a full 2 by 2
    // matrix with colours 0 and 1, the row-order entries 0, 1, 2, 3 are taken as 0, 2, 1, 3. The
    // old cell must be read before the next line overwrites it.
    hessian.compressed[static_cast<std::size_t>(next)] = c.compressed[static_cast<std::size_t>(coloring.cell[p])];
    coloring.cell[p] = next++;
  }
  return hessian;
}

}  // namespace zuv::io
