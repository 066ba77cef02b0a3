#include "zuv/rt/sparse_hessian.h"

#include <algorithm>

namespace zuv::rt {

namespace {

// Compressed rows from (row, column, value) triples, sorted by row then column.
struct Triple {
  std::uint32_t row;
  std::uint32_t column;
  std::uint32_t value;
};

void sort_into_rows(std::vector<Triple>& triples, std::size_t n, SparsePattern& pattern) {
  std::ranges::sort(triples, [](Triple const& p, Triple const& q) {
    return p.row != q.row ? p.row < q.row : p.column < q.column;
  });
  pattern.columns = n;
  pattern.rowptr.assign(n + 1, 0);
  pattern.col.clear();
  pattern.col.reserve(triples.size());
  for (Triple const& t : triples) {
    ++pattern.rowptr[t.row + 1];
    pattern.col.push_back(static_cast<std::int32_t>(t.column));
  }
  for (std::size_t k = 0; k < n; ++k) pattern.rowptr[k + 1] += pattern.rowptr[k];
}

}  // namespace

HessianRows hessian_rows(HessianColoring const& hessian) {
  if (hessian.starred()) {
    HessianRows rows{.pattern = hessian.rows, .entry = std::vector<std::uint32_t>(hessian.compressed.size())};
    for (std::size_t e = 0; e < rows.entry.size(); ++e) rows.entry[e] = static_cast<std::uint32_t>(e);
    return rows;
  }
  std::size_t const n = hessian.partial.size();
  ColumnColoring const& coloring = hessian.coloring;
  std::vector<Triple> triples;
  triples.reserve(hessian.compressed.size());
  for (std::size_t p = 0; p < coloring.scatter.size(); ++p) {
    if (coloring.scatter[p] == -1) continue;
    triples.push_back({static_cast<std::uint32_t>(p % n), static_cast<std::uint32_t>(coloring.scatter[p]),
                       static_cast<std::uint32_t>(coloring.cell[p])});
  }
  HessianRows rows;
  sort_into_rows(triples, n, rows.pattern);
  rows.entry.reserve(triples.size());
  for (Triple const& t : triples) rows.entry.push_back(t.value);
  return rows;
}

std::vector<std::uint32_t> entries_within(SparsePattern const& within, HessianRows const& rows) {
  std::vector<std::uint32_t> entries(within.col.size(), none);
  for (std::size_t k = 0; k + 1 < rows.pattern.rowptr.size(); ++k) {
    std::uint64_t t = within.rowptr[k];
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
  HessianRows rows = hessian_rows(hessian);
  std::vector<std::uint32_t> compressed;
  compressed.reserve(rows.entry.size());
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
    if (hessian.first[t] != none) columns[hessian.first[t]] = data + t * points;
  }
}

}  // namespace zuv::rt
