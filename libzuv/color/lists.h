// What both colourings build on: flat adjacency lists, the smallest-last
// vertex order, and a hash table keyed by (vertex, colour), which lets a
// colouring remember per vertex the colours around it in memory that follows
// the entries, never colours x n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace zuv::rt::detail {

inline constexpr std::uint32_t absent = std::numeric_limits<std::uint32_t>::max();

// One list per index, stored back to back.
struct Lists {
  std::vector<std::size_t> start{0};
  std::vector<std::uint32_t> item;

  std::span<std::uint32_t const> operator[](std::size_t i) const {
    return std::span(item).subspan(start[i], start[i + 1] - start[i]);
  }
  void close() { start.push_back(item.size()); }
};

// The rows of every column, as given, without those at n or beyond.
Lists rows_of_lists(std::vector<std::vector<std::uint32_t>> const& columns);

// The transpose, by counting sort: the columns of every row, ascending.
Lists transpose(Lists const& lists, std::size_t n);

// The length of the longest list.
std::size_t longest(Lists const& lists);

// Vertices in the order they are coloured: the reverse of the order in which
// a vertex of fewest remaining neighbours is set aside. Costs n plus the
// graph's entries.
std::vector<std::uint32_t> smallest_last(Lists const& graph, std::size_t n);

// A distance-2 colouring of the columns whose rows are given (by_row, the
// transpose): the colour of each column, numbered from 0 without gaps. Costs
// the sum of the squared row counts.
std::vector<std::uint64_t> distance2_colors(Lists const& rows, Lists const& by_row);

// A map from pairs of 32-bit numbers to 32-bit values: open addressing with
// linear probing, grown to stay at most half full.
class PairTable {
 public:
  // The value stored for (a, b); absent when there is none.
  std::uint32_t find(std::uint32_t a, std::uint32_t b) const;
  // Stores `value` for (a, b) unless the pair is there; either way gives the
  // pair's value and whether it was stored now.
  std::pair<std::uint32_t, bool> insert(std::uint32_t a, std::uint32_t b, std::uint32_t value);

 private:
  std::size_t slot(std::uint64_t key) const;

  std::vector<std::uint64_t> key_;
  std::vector<std::uint32_t> value_;
  std::size_t size_ = 0;
};

}  // namespace zuv::rt::detail
