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

SparsePattern union_pattern(std::span<HessianColoring const> hessians, std::size_t n) {
  std::vector<Triple> triples;
  for (HessianColoring const& hessian : hessians) {
    HessianRows const rows = hessian_rows(hessian);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::uint64_t e = rows.pattern.rowptr[k]; e < rows.pattern.rowptr[k + 1]; ++e) {
        triples.push_back({static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(rows.pattern.col[e]), 0});
      }
    }
  }
  SparsePattern pattern;
  sort_into_rows(triples, n, pattern);
  if (hessians.size() > 1) {
    // Drop repeats row by row, moving the kept columns down.
    std::vector<std::uint64_t> rowptr{0};
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
      for (std::uint64_t e = pattern.rowptr[k]; e < pattern.rowptr[k + 1]; ++e) {
        if (e > pattern.rowptr[k] && pattern.col[e] == pattern.col[e - 1]) continue;
        pattern.col[kept++] = pattern.col[e];
      }
      rowptr.push_back(kept);
    }
    pattern.col.resize(kept);
    pattern.rowptr = std::move(rowptr);
  }
  return pattern;
}

std::vector<std::uint32_t> entries_within(SparsePattern const& within, HessianRows const& rows) {
  std::vector<std::uint32_t> entries(within.col.size(), none);
  for (std::size_t k = 0; k + 1 < rows.pattern.rowptr.size(); ++k) {
    std::uint64_t t = within.rowptr[k];
    for (std::uint64_t e = rows.pattern.rowptr[k]; e < rows.pattern.rowptr[k + 1]; ++e) {
      while (within.col[t] != rows.pattern.col[e]) ++t;
      entries[t] = rows.entry[e];
    }
  }
  return entries;
}

SparseHessian sparse_hessian(std::span<HessianColoring const> hessians, std::size_t n) {
  SparseHessian hessian;
  hessian.pattern = union_pattern(hessians, n);
  if (!hessians.empty()) hessian.first = entries_within(hessian.pattern, hessian_rows(hessians.front()));
  return hessian;
}

void place_sparse_hessian(SparseHessian const& hessian, std::size_t points, double* data, std::span<double*> columns) {
  for (std::size_t t = 0; t < hessian.first.size(); ++t) {
    if (hessian.first[t] != none) columns[hessian.first[t]] = data + t * points;
  }
}

}  // namespace zuv::rt
