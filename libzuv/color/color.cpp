#include "libzuv/color/color.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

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

// A binary max-heap of vertices that knows where each one sits, so that a
// vertex whose rank changes moves in log n steps.
template <class Below>
class Heap {
 public:
  Heap(std::size_t n, Below below) : place_(n), below_(below) {
    for (std::uint32_t j = 0; j < n; ++j) {
      item_.push_back(j);
      place_[j] = j;
      up(j);
    }
  }
  bool empty() const { return item_.empty(); }
  std::uint32_t pop() {
    auto const top = item_.front();
    put(0, item_.back());
    item_.pop_back();
    if (!item_.empty()) down(0);
    place_[top] = absent;
    return top;
  }
  // After j's rank changed; j must still be in the heap.
  void update(std::uint32_t j) { down(up(place_[j])); }

 private:
  void put(std::size_t at, std::uint32_t j) {
    item_[at] = j;
    place_[j] = static_cast<std::uint32_t>(at);
  }
  std::size_t up(std::size_t at) {
    auto const j = item_[at];
    for (; at > 0 && below_(item_[(at - 1) / 2], j); at = (at - 1) / 2) put(at, item_[(at - 1) / 2]);
    put(at, j);
    return at;
  }
  void down(std::size_t at) {
    auto const j = item_[at];
    for (;;) {
      auto child = 2 * at + 1;
      if (child >= item_.size()) break;
      if (child + 1 < item_.size() && below_(item_[child], item_[child + 1])) ++child;
      if (!below_(j, item_[child])) break;
      put(at, item_[child]);
      at = child;
    }
    put(at, j);
  }

  std::vector<std::uint32_t> item_, place_;
  Below below_;
};

// Saturation order: the next column is the one whose coloured neighbours show
// the most distinct colours (ties: the one with most uncoloured neighbours),
// and it takes the smallest colour they leave free. The distinct colours
// around each column sit in a hash table, so the cost is the graph's entries
// times log n. Gives up once it would need `limit` colours.
std::optional<std::vector<std::uint64_t>> saturation(Lists const& graph, std::size_t n, std::uint64_t limit) {
  std::vector<std::uint32_t> saturated(n, 0), open(n);
  for (std::size_t j = 0; j < n; ++j) open[j] = static_cast<std::uint32_t>(graph[j].size());
  Heap heap(n, [&](std::uint32_t a, std::uint32_t b) {
    return saturated[a] != saturated[b] ? saturated[a] < saturated[b] : open[a] < open[b];
  });
  detail::PairTable seen;
  std::vector<std::uint64_t> color(n, uncolored);
  std::vector<std::size_t> taken(limit, std::numeric_limits<std::size_t>::max());
  while (!heap.empty()) {
    auto const j = heap.pop();
    for (auto const other : graph[j]) {
      if (color[other] != uncolored) taken[color[other]] = j;
    }
    std::uint64_t c = 0;
    while (c < limit && taken[c] == j) ++c;
    if (c + 1 >= limit) return std::nullopt;
    color[j] = c;
    for (auto const other : graph[j]) {
      if (color[other] != uncolored) continue;
      --open[other];
      if (seen.insert(other, static_cast<std::uint32_t>(c), 0).second) ++saturated[other];
      heap.update(other);
    }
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

// Smallest-last first; the saturation order only where smallest-last stays
// above the lower bound, and only if it needs fewer colours.
std::vector<std::uint64_t> detail::distance2_colors(Lists const& rows, Lists const& by_row) {
  auto const n = rows.start.size() - 1;
  auto const graph = conflicts(rows, by_row, n);
  auto color = greedy(graph, smallest_last(graph, n));
  std::uint64_t const count = n == 0 ? 0 : *std::ranges::max_element(color) + 1;
  if (count > std::max<std::size_t>(longest(by_row), 1)) {
    if (auto fewer = saturation(graph, n, count)) color = std::move(*fewer);
  }
  return color;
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
