/*
 * Turns column lists of row numbers into flat adjacency lists, transposes them and orders a
 * graph's vertices for greedy colouring. List i runs from start[i] to start[i + 1], so `start` is
 * kept one longer than the number of lists, even with no columns. The hash table packs a pair of
 * 32-bit numbers into one 64-bit key, and its probing relies on a power-of-two size with free
 * slots left.
 */
#include "libzuv/color/lists.h"

#include <algorithm>
#include <bit>

namespace zuv::rt::detail {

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

Lists transpose(Lists const& lists, std::size_t n) {
  Lists out;
  out.start.assign(n + 1, 0);
  // Items must be below n. Counts go one place up, so the running sum turns start[k] into the
  // number of entries before row k: columns {0, 1} and {1} give 0, 1, 2, then starts 0, 1, 3.
  for (auto const k : lists.item) ++out.start[k + 1];
  for (std::size_t k = 0; k < n; ++k) out.start[k + 1] += out.start[k];
  out.item.resize(lists.item.size());
  auto next = out.start;
  for (std::size_t j = 0; j < n; ++j) {
    for (auto const k : lists[j]) out.item[next[k]++] = static_cast<std::uint32_t>(j);
  }
  return out;
}

std::size_t longest(Lists const& lists) {
  std::size_t most = 0;
  for (std::size_t i = 0; i + 1 < lists.start.size(); ++i) most = std::max(most, lists.start[i + 1] - lists.start[i]);
  return most;
}

// Buckets by remaining degree are doubly linked lists, so each step costs its
// vertex's neighbours.
std::vector<std::uint32_t> smallest_last(Lists const& graph, std::size_t n) {
  // Needs a symmetric graph with no neighbour listed twice; otherwise the degrees would fall out
  // of step with the lists.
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
  // No remaining vertex has a degree below `lowest` and at least one remains, so the upward scan
  // stops inside `head`.
  for (std::size_t step = 0; step < n; ++step) {
    while (head[lowest] == absent) ++lowest;
    auto const j = head[lowest];
    remove(j);
    gone[j] = true;
    order[n - 1 - step] = j;
    for (auto const other : graph[j]) {
      if (gone[other]) continue;
      // Unlinking looks up the bucket by degree, so the degree may change only between remove and
      // insert.
      remove(other);
      --degree[other];
      insert(other);
    }
    // Setting one vertex aside lowers its neighbours' degrees by one at most.
    if (lowest > 0) --lowest;
  }
  return order;
}

namespace {

// Marks a free slot, so the pair (absent, absent) can't be stored.
constexpr std::uint64_t empty = std::numeric_limits<std::uint64_t>::max();

std::uint64_t key_of(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; }

}  // namespace

std::size_t PairTable::slot(std::uint64_t key) const {
  auto const mask = key_.size() - 1;
  // Fibonacci hashing: the product's top bits spread consecutive vertices and colours over the table.
  auto at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - std::countr_zero(key_.size())));
  while (key_[at] != empty && key_[at] != key) at = (at + 1) & mask;
  return at;
}

std::uint32_t PairTable::find(std::uint32_t a, std::uint32_t b) const {
  // An empty table has no slot to probe.
  if (key_.empty()) return absent;
  auto const at = slot(key_of(a, b));
  return key_[at] == empty ? absent : value_[at];
}

std::pair<std::uint32_t, bool> PairTable::insert(std::uint32_t a, std::uint32_t b, std::uint32_t value) {
  // Grows before probing, so a free slot always ends the search: with 16 slots and 8 pairs, 18 >
  // 16 gives 32. Slots depend on the table's size, so the old keys are placed afresh.
  if (2 * (size_ + 1) > key_.size()) {
    auto const old_key = std::move(key_);
    auto const old_value = std::move(value_);
    key_.assign(std::max<std::size_t>(16, std::bit_ceil(2 * (size_ + 1))), empty);
    value_.assign(key_.size(), 0);
    for (std::size_t i = 0; i < old_key.size(); ++i) {
      if (old_key[i] == empty) continue;
      auto const at = slot(old_key[i]);
      key_[at] = old_key[i];
      value_[at] = old_value[i];
    }
  }
  auto const key = key_of(a, b);
  auto const at = slot(key);
  if (key_[at] == key) return {value_[at], false};
  key_[at] = key;
  value_[at] = value;
  ++size_;
  return {value, true};
}

}  // namespace zuv::rt::detail
