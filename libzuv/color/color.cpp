#include "libzuv/color/color.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "libzuv/color/lists.h"

namespace zuv::rt {
namespace {

using detail::absent;
using detail::Lists;

// The rows of every column: the bit sets are walked once.
Lists rows_of_columns(std::vector<boost::dynamic_bitset<>> const& pattern) {
  auto const n = pattern.size();
  Lists rows;
  rows.start.reserve(n + 1);
  for (auto const& column : pattern) {
    for (auto k = column.find_first(); k < n; k = column.find_next(k)) rows.item.push_back(static_cast<std::uint32_t>(k));
    rows.close();
  }
  return rows;
}

// For every column, the other columns that share a row with it, each once.
Lists conflicts(Lists const& rows, Lists const& columns, std::size_t n) {
  std::vector<std::uint32_t> seen(n, absent);
  Lists out;
  out.start.reserve(n + 1);
  for (std::size_t j = 0; j < n; ++j) {
    seen[j] = static_cast<std::uint32_t>(j);
    for (auto const k : rows[j]) {
      for (auto const other : columns[k]) {
        if (seen[other] == j) continue;
        seen[other] = static_cast<std::uint32_t>(j);
        out.item.push_back(other);
      }
    }
    out.close();
  }
  return out;
}

constexpr auto uncolored = std::numeric_limits<std::uint64_t>::max();

// Each column in turn takes the smallest colour its coloured neighbours leave
// free. A column set aside by smallest-last with d neighbours left meets at
// most d coloured ones, so the count is at most one more than the degeneracy.
std::vector<std::uint64_t> greedy(Lists const& graph, std::vector<std::uint32_t> const& order) {
  auto const n = order.size();
  std::vector<std::uint64_t> color(n, uncolored);
  // taken[c] == j: colour c is used by a coloured neighbour of column j.
  std::vector<std::size_t> taken(n + 1, std::numeric_limits<std::size_t>::max());
  for (auto const j : order) {
    for (auto const other : graph[j]) {
      if (color[other] != uncolored) taken[color[other]] = j;
    }
    std::uint64_t c = 0;
    while (taken[c] == j) ++c;
    color[j] = c;
  }
  return color;
}

ColumnColoring tables(Lists const& rows, std::vector<std::uint64_t> color) {
  auto const n = color.size();
  ColumnColoring out;
  out.color = std::move(color);
  std::uint64_t const count = n == 0 ? 0 : *std::ranges::max_element(out.color) + 1;
  out.scatter.assign(count * n, -1);
  for (std::size_t j = 0; j < n; ++j) {
    for (auto const k : rows[j]) out.scatter[out.color[j] * n + k] = static_cast<std::int64_t>(j);
  }
  out.cell.assign(count * n, -1);
  std::int64_t entry = 0;
  for (std::size_t i = 0; i < out.scatter.size(); ++i) {
    if (out.scatter[i] != -1) out.cell[i] = entry++;
  }
  return out;
}

ColumnColoring color_rows(Lists const& rows, std::size_t n) {
  return tables(rows, detail::distance2_colors(rows, detail::transpose(rows, n)));
}

}  // namespace

std::vector<std::uint64_t> detail::distance2_colors(Lists const& rows, Lists const& by_row) {
  auto const n = rows.start.size() - 1;
  auto const graph = conflicts(rows, by_row, n);
  return greedy(graph, smallest_last(graph, n));
}

ColumnColoring color_columns(std::vector<boost::dynamic_bitset<>> const& pattern) {
  return color_rows(rows_of_columns(pattern), pattern.size());
}

ColumnColoring color_columns(std::vector<std::vector<std::uint32_t>> const& columns) {
  return color_rows(detail::rows_of_lists(columns), columns.size());
}

std::size_t largest_row_count(std::vector<std::vector<std::uint32_t>> const& columns) {
  auto const n = columns.size();
  std::vector<std::size_t> count(n, 0);
  for (auto const& column : columns) {
    for (auto const k : column) {
      if (k < n) ++count[k];
    }
  }
  return n == 0 ? 0 : *std::ranges::max_element(count);
}

}  // namespace zuv::rt
