/*
 * Turns coloured Hessian records into compressed rows, keeping for each entry its index in
 * `compressed`. `hessian_rows` does the sorting and the others build on it: `to_star_form`
 * reorders the record itself into row order, while `sparse_hessian` leaves the record alone and
 * returns the index map, which `place_sparse_hessian` uses to aim output columns into a buffer.
 */
#include "zuv/rt/sparse_hessian.h"

#include <algorithm>

namespace zuv::rt {

namespace {

// An entry on its way into its row: its column and its index in `compressed`.
struct Placed {
  std::uint32_t column;
  std::uint32_t entry;
};

}  // namespace

// Each colour gives a row at most one entry, so the rows are counted, filled
// colour by colour, and each sorted by column on its own: short sorts, where
// one sort of every entry costs log nnz each.
HessianRows hessian_rows(HessianColoring const& hessian) {
  if (hessian.starred()) {
    HessianRows rows{.pattern = hessian.rows, .entry = std::vector<std::uint32_t>(hessian.compressed.size())};
    // A starred record keeps `compressed` in row order already, so the map is the identity.
    for (std::size_t e = 0; e < rows.entry.size(); ++e) rows.entry[e] = static_cast<std::uint32_t>(e);
    return rows;
  }
  std::size_t const n = hessian.partial.size();
  ColumnColoring const& coloring = hessian.coloring;
  std::size_t const colors = hessian_colors(hessian);
  HessianRows rows;
  SparsePattern& pattern = rows.pattern;
  pattern.columns = n;
  pattern.rowptr.assign(n + 1, 0);
  for (std::size_t c = 0; c < colors; ++c) {
    // Row k is counted one place up, so that the running sum below leaves row starts: counts 2, 0,
    // 3 become 0, 2, 2, 5.
    for (std::size_t k = 0; k < n; ++k) pattern.rowptr[k + 1] += coloring.scatter[c * n + k] != -1 ? 1 : 0;
  }
  for (std::size_t k = 0; k < n; ++k) pattern.rowptr[k + 1] += pattern.rowptr[k];
  std::vector<Placed> placed(pattern.rowptr[n]);
  // The write position of each row moves in this copy, since `rowptr` itself must still bound the
  // rows for the sorts.
  std::vector<std::uint64_t> next(pattern.rowptr);
  for (std::size_t c = 0; c < colors; ++c) {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t const p = c * n + k;
      if (coloring.scatter[p] == -1) continue;
      placed[next[k]++] = {static_cast<std::uint32_t>(coloring.scatter[p]), static_cast<std::uint32_t>(coloring.cell[p])};
    }
  }
  pattern.col.reserve(placed.size());
  rows.entry.reserve(placed.size());
  for (std::size_t k = 0; k < n; ++k) {
    auto const first = placed.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[k]);
    auto const last = placed.begin() + static_cast<std::ptrdiff_t>(pattern.rowptr[k + 1]);
    std::sort(first, last, [](Placed const& p, Placed const& q) { return p.column < q.column; });
    for (auto at = first; at != last; ++at) {
      pattern.col.push_back(static_cast<std::int32_t>(at->column));
      rows.entry.push_back(at->entry);
    }
  }
  return rows;
}

std::vector<std::uint32_t> entries_within(SparsePattern const& within, HessianRows const& rows) {
  std::vector<std::uint32_t> entries(within.col.size(), none);
  for (std::size_t k = 0; k + 1 < rows.pattern.rowptr.size(); ++k) {
    std::uint64_t t = within.rowptr[k];
    // Both rows ascend, so `t` never steps back. With columns 1, 4, 7 in `within` and 4, 9 in
    // `rows`, 4 is matched, 9 runs off the end and is dropped, and the places of 1 and 7 stay
    // none.
    for (std::uint64_t e = rows.pattern.rowptr[k]; e < rows.pattern.rowptr[k + 1]; ++e) {
      while (t < within.rowptr[k + 1] && within.col[t] < rows.pattern.col[e]) ++t;
      if (t < within.rowptr[k + 1] && within.col[t] == rows.pattern.col[e]) entries[t] = rows.entry[e];
    }
  }
  return entries;
}

void to_star_form(HessianColoring& hessian) {
  std::size_t const n = hessian.partial.size();
  if (hessian.starred() || n == 0) return;
  std::size_t const colors = hessian_colors(hessian);
  // Taken while the distance-2 colouring is still there, as it is read here and emptied at the
  // end.
  HessianRows rows = hessian_rows(hessian);
  std::vector<std::uint32_t> compressed;
  compressed.reserve(rows.entry.size());
  // Gathered into row order, which the identity map in `hessian_rows` relies on from then on.
  for (std::uint32_t const e : rows.entry) compressed.push_back(hessian.compressed[e]);
  hessian.star.color.assign(hessian.coloring.color.begin(), hessian.coloring.color.end());
  hessian.star.colors = static_cast<std::uint32_t>(colors);
  hessian.star.transposed.assign(compressed.size(), 0);
  hessian.compressed = std::move(compressed);
  hessian.rows = std::move(rows.pattern);
  hessian.coloring = {};
}

void one_form(std::vector<HessianColoring>& hessians) {
  if (std::ranges::none_of(hessians, &HessianColoring::starred)) return;
  for (HessianColoring& hessian : hessians) to_star_form(hessian);
}

SparseHessian sparse_hessian(HessianColoring const& hessian) {
  HessianRows rows = hessian_rows(hessian);
  return {std::move(rows.pattern), std::move(rows.entry)};
}

void place_sparse_hessian(SparseHessian const& hessian, std::size_t points, double* data, std::span<double*> columns) {
  for (std::size_t t = 0; t < hessian.first.size(); ++t) {
    // Each pattern entry owns `points` consecutive elements: with 100 points, `first[3]` of 5 sets
    // `columns[5]` to `data + 300`. Entries marked none set no column.
    if (hessian.first[t] != none) columns[hessian.first[t]] = data + t * points;
  }
}

}  // namespace zuv::rt
