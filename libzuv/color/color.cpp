#include "libzuv/color/color.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

namespace zuv::rt {
namespace {

constexpr std::uint32_t absent = std::numeric_limits<std::uint32_t>::max();

// One list per index, stored back to back.
struct Lists {
  std::vector<std::size_t> start{0};
  std::vector<std::uint32_t> item;

  std::span<std::uint32_t const> operator[](std::size_t i) const {
    return std::span(item).subspan(start[i], start[i + 1] - start[i]);
  }
  void close() { start.push_back(item.size()); }
};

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

// The transpose, by counting sort: the columns of every row, ascending.
Lists transpose(Lists const& lists, std::size_t n) {
  Lists out;
  out.start.assign(n + 1, 0);
  for (auto const k : lists.item) ++out.start[k + 1];
  for (std::size_t k = 0; k < n; ++k) out.start[k + 1] += out.start[k];
  out.item.resize(lists.item.size());
  auto next = out.start;
  for (std::size_t j = 0; j < n; ++j) {
    for (auto const k : lists[j]) out.item[next[k]++] = static_cast<std::uint32_t>(j);
  }
  return out;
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

// Columns in the order they are coloured: the reverse of the order in which
// a column of fewest remaining conflicts is set aside. Buckets by remaining
// degree are doubly linked lists, so each step costs its column's conflicts.
std::vector<std::uint32_t> smallest_last(Lists const& graph, std::size_t n) {
  std::vector<std::size_t> degree(n);
  std::size_t highest = 0;
  for (std::size_t j = 0; j < n; ++j) {
    degree[j] = graph[j].size();
    highest = std::max(highest, degree[j]);
  }
  std::vector<std::uint32_t> head(highest + 1, absent), next(n, absent), previous(n, absent);
  auto const insert = [&](std::uint32_t j) {
    next[j] = head[degree[j]];
    previous[j] = absent;
    if (next[j] != absent) previous[next[j]] = j;
    head[degree[j]] = j;
  };
  auto const remove = [&](std::uint32_t j) {
    if (previous[j] != absent) next[previous[j]] = next[j];
    else head[degree[j]] = next[j];
    if (next[j] != absent) previous[next[j]] = previous[j];
  };
  for (std::size_t j = 0; j < n; ++j) insert(static_cast<std::uint32_t>(j));

  std::vector<bool> gone(n, false);
  std::vector<std::uint32_t> order(n);
  std::size_t lowest = 0;
  for (std::size_t step = 0; step < n; ++step) {
    while (head[lowest] == absent) ++lowest;
    auto const j = head[lowest];
    remove(j);
    gone[j] = true;
    order[n - 1 - step] = j;
    for (auto const other : graph[j]) {
      if (gone[other]) continue;
      remove(other);
      --degree[other];
      insert(other);
    }
    // Setting one column aside lowers its neighbours' degrees by one at most.
    if (lowest > 0) --lowest;
  }
  return order;
}

ColumnColoring color_rows(Lists const& rows, std::size_t n) {
  auto const graph = conflicts(rows, transpose(rows, n), n);

  constexpr auto uncolored = std::numeric_limits<std::uint64_t>::max();
  ColumnColoring out;
  out.color.assign(n, uncolored);
  // taken[c] == j: colour c is used by a coloured neighbour of column j.
  std::vector<std::size_t> taken(n + 1, std::numeric_limits<std::size_t>::max());
  std::uint64_t count = 0;
  for (auto const j : smallest_last(graph, n)) {
    for (auto const other : graph[j]) {
      if (out.color[other] != uncolored) taken[out.color[other]] = j;
    }
    std::uint64_t c = 0;
    while (taken[c] == j) ++c;
    out.color[j] = c;
    count = std::max(count, c + 1);
  }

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

// The rows of every column, as given, without those at n or beyond.
Lists rows_of_lists(std::vector<std::vector<std::uint32_t>> const& columns) {
  auto const n = columns.size();
  Lists rows;
  rows.start.reserve(n + 1);
  for (auto const& column : columns) {
    for (auto const k : column) {
      if (k < n) rows.item.push_back(k);
    }
    rows.close();
  }
  return rows;
}

}  // namespace

ColumnColoring color_columns(std::vector<boost::dynamic_bitset<>> const& pattern) {
  return color_rows(rows_of_columns(pattern), pattern.size());
}

ColumnColoring color_columns(std::vector<std::vector<std::uint32_t>> const& columns) {
  return color_rows(rows_of_lists(columns), columns.size());
}

}  // namespace zuv::rt
